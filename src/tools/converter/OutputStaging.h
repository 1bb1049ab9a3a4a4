#pragma once

#include "PackNote.h"

#include <QHash>
#include <QString>
#include <QStringList>

// Where a run builds its result: a folder of its own beside the output, so
// that an old project or index with its scans stays as it was until the whole
// run has succeeded, and a failed or killed run leaves it byte for byte.
// commit() moves the result into place (the index or project file last);
// discard() drops it.
//
// Putting several files in place cannot be one step. Before its first move a
// commit writes a journal of its moves into the stage; a run killed while it
// commits leaves that journal behind, and the next run into the same place
// (or a check of it) settles it before anything else: the moves are taken
// back, or completed when the index or project file was already in place.
// The old files wait in the stage until one of the two has happened.
//
// Other programs may save into the old project or index while the run works
// (the desktop, a converter serving a client). What the commit would replace
// is noted when the run begins; a commit finds it otherwise, it replaces
// nothing and says which scans and files changed, as the scans saved
// meanwhile are in no result of this run.
class OutputStaging
{
public:
    OutputStaging() = default;
    ~OutputStaging();
    OutputStaging(const OutputStaging &) = delete;
    OutputStaging &operator=(const OutputStaging &) = delete;

    // Prepares the stage for the output (a ".vyxx" index or a ".ktp"
    // project), after settling what killed runs into it left. False when the
    // stage cannot be made, when a killed run's commit cannot be settled, or
    // when the output names an existing file that is no project of ours;
    // why, when given, then says which.
    bool begin(const QString &output, QString *why = nullptr);
    bool isActive() const { return !stageRoot.isEmpty(); }

    // Settles the commits of killed runs into output and removes their
    // stages. False when one cannot be settled; its stage then stays, with
    // the old files in it, for a later run.
    static bool recover(const QString &output);

    // A path below the output's folder as it lies in the stage, and back.
    QString toStage(const QString &finalPath) const;
    QString toFinal(const QString &stagedPath) const;

    // Moves everything built into place, replacing what it replaces; on a
    // failure everything moved is moved back. The stage is gone afterwards,
    // unless the old files could not all be moved back: then it stays for
    // the next run to finish that.
    bool commit();
    // Removes the stage and what was built in it.
    void discard();
    // Why the last commit replaced nothing, when another program changed
    // the output since begin(); empty otherwise.
    QString refusal() const { return refused; }

private:
    QString output;    // the index or project file asked for
    QString finalRoot; // the folder it lies in
    QString stageRoot; // the stage beside it
    bool project = false;
    // What the commit replaces, relative to finalRoot, as it was at begin().
    QStringList replaced;
    vyx::packnote::Listing replacedBefore;
    QString indexFile;                   // the index among them
    QHash<QString, QString> scansBefore; // its scan entries: key -> canonical text
    QString refused;

    bool changedSinceBegin();
};
