#pragma once

#include <QList>
#include <QPair>
#include <QString>

// Where a run builds its result: a folder of its own beside the output, so
// that an old project or index with its scans stays as it was until the whole
// run has succeeded, and a failed or killed run leaves it byte for byte.
// commit() moves the result into place (the index or project file last);
// discard() drops it.
class OutputStaging
{
public:
    OutputStaging() = default;
    ~OutputStaging();
    OutputStaging(const OutputStaging &) = delete;
    OutputStaging &operator=(const OutputStaging &) = delete;

    // Prepares the stage for the output (a ".vyxx" index or a ".ktp"
    // project). False when the stage cannot be made, or when the output names
    // an existing file that is no project of ours.
    bool begin(const QString &output);
    bool isActive() const { return !stageRoot.isEmpty(); }

    // A path below the output's folder as it lies in the stage, and back.
    QString toStage(const QString &finalPath) const;
    QString toFinal(const QString &stagedPath) const;

    // Moves everything built into place, replacing what it replaces; on a
    // failure everything moved is moved back. The stage is gone afterwards.
    bool commit();
    // Removes the stage and what was built in it.
    void discard();

private:
    bool moveAside(const QString &finalPath, QList<QPair<QString, QString>> &moved);
    void rollBack(const QList<QPair<QString, QString>> &placed,
                  const QList<QPair<QString, QString>> &aside);

    QString output;    // the index or project file asked for
    QString finalRoot; // the folder it lies in
    QString stageRoot; // the stage beside it
    bool project = false;
};
