#pragma once

// Shared fixtures of the 3D tests: a level-of-detail set built by the
// level-of-detail task from a scan written here, and hand-made blocks.

#include <QList>
#include <QString>
#include <QVector3D>

#include <functional>
#include <memory>

class ElementScan;
class Qt3DPointCloudBlockEntity;

namespace qt3dtest {

// A plane of points at z = 0.5 over x in [0, 8), y in [0, 4), 1 cm apart,
// with reflectance only: its cache holds one block of each level 0 to 5, two
// of level 6 (4 m) and eight of level 7 (2 m). The scan index and the cache
// go below folder; the returned scan has its level-of-detail index set.
std::shared_ptr<ElementScan> writeLevelOfDetailScan(const QString &folder,
                                                    const QString &name = "plane");

// A parentless block with the given fields.
Qt3DPointCloudBlockEntity *makeBlock(qint64 id, int level, double size, QVector3D origin,
                                     qint64 points);

// Runs the event loop until done() holds or timeoutMs has passed.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000);

} // namespace qt3dtest
