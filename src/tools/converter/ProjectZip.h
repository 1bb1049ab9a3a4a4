#pragma once

#include <QString>

// Packing a KTP project into a zip archive beside it, and removing the
// project only once the archive is known to hold all of it.
namespace projectzip {

// Packs the ".ktp" file at ktpPath with its result and point-cloud folders
// into the ".zip" of the same base name, tests the archive, compares its
// listing with the files on disk and then removes the project. Returns the
// converter's exit code: 0 done, 4 no archive that holds the whole project
// (nothing removed), 5 the project could not be removed.
int packProject(const QString &ktpPath);

} // namespace projectzip
