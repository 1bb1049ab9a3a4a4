#pragma once

#include <QList>

#include <memory>

class ElementMerger;
class ElementPhotoMatch;

// The merger task's road to its CAD (0 DWG, 1 DXF) and 3D (2 Collada,
// 13 DirectX, 15 3DS) exports. CAD goes through the drawing converter, which
// writes DXF only: a DWG request still gets the DXF but fails, as do the 3D
// exports, whose converters are not part of this build, so a missing file is
// never reported as written.
namespace mergerexports {

bool writeCad(std::shared_ptr<ElementMerger> merger, QList<int> formats);
bool writeCad(std::shared_ptr<ElementPhotoMatch> photoMatch, QList<int> formats);
bool write3D(std::shared_ptr<ElementMerger> merger, int format);
bool write3D(std::shared_ptr<ElementPhotoMatch> photoMatch, int format);

} // namespace mergerexports
