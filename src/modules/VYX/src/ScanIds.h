#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace vyx {

// The largest scan id a new scan may take: "ProjectInfo" lists ids as 32-bit
// signed numbers, so a larger one would be listed as another scan's.
constexpr qint64 kMaxScanId = 2147483647;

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
