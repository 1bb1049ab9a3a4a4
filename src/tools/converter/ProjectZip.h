#pragma once

#include <QString>
#include <QStringList>

// Packing a KTP project into a zip archive beside it, and removing the
// project only once the archive is known to hold all of it.
namespace projectzip {

// Packs the ".ktp" file at ktpPath with its result and point-cloud folders
// into the ".zip" of the same base name, tests the archive, compares its
// listing with the files on disk and then removes the project. The archive is
// written under a name of its own and takes the final name only once it holds
// all of the project; before the first part of the project goes, a note
// beside it says what is to be removed, so that a run killed while removing
// leaves a removal that the next opener completes (vyx::packnote::settle).
// The folders of the project's indexes stay locked from the listing to the
// removal: other programs' saves wait, and what they wrote beside meanwhile
// keeps the project. Returns the converter's exit code: 0 done, 4 no archive
// that holds the whole project as it is (nothing removed), 5 the project
// could not be removed; why, when given, then says what stopped it.
int packProject(const QString &ktpPath, QString *why = nullptr);

// The scan indexes the project at ktpPath names, read without touching the
// project (the project handler writes normalised paths back and makes
// missing folders). False with the reason when the file is no project; a
// project may name none.
bool projectIndexes(const QString &ktpPath, QStringList &indexes, QString &why);

} // namespace projectzip
