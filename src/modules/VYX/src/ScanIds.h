#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QDomDocument;

namespace vyx {

// The largest scan id a new scan may take: "ProjectInfo" lists ids as 32-bit
// signed numbers, so a larger one would be listed as another scan's.
constexpr qint64 kMaxScanId = 2147483647;

// Why the scan entries of an index cannot each be told by its id: an entry
// whose id is no whole number from 0 to kMaxScanId (written by an older
// build or by another program) would be listed as another scan's, and a new
// scan's id would be counted from it. Names the first such scan; empty when
// every entry's id is sound (an entry without an id is scan 0, as ever;
// the blocks of a level-of-detail set keep their cell keys).
QString storedScanIdProblem(const QDomDocument &index);
// The same for the index file at indexPath; empty also when it does not read.
QString storedScanIdProblem(const QString &indexPath);

// Reading an index refuses it while an entry's id is no scan id. A merge
// gives every scan it takes in an id of its own within the bound, so it
// reads the indexes it merges while one of these lives on its thread.
class MergedIdsRenumbered
{
public:
    MergedIdsRenumbered();
    ~MergedIdsRenumbered();
    MergedIdsRenumbered(const MergedIdsRenumbered &) = delete;
    MergedIdsRenumbered &operator=(const MergedIdsRenumbered &) = delete;
    static bool active();
};

// The scan ids the jobs and elements of the project at ktpPath name (their
// "UsedScans" in the project's layout files), also of scans removed since: a
// newcomer under one of them would be read in the removed scan's place.
QList<qint64> scanIdsProjectNames(const QString &ktpPath);

// The same for every project that lists the index at indexPath as a scan
// source and lies where projects keep their index (the index's folder and the
// one above it), and for the projects given.
QList<qint64> scanIdsNamedAround(const QString &indexPath,
                                 const QStringList &projects = QStringList());

} // namespace vyx
