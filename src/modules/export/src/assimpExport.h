#pragma once

// The 3D-scene entry points: each makes one AssImpExporter on its output
// path, adds one kind of content and saves. The file suffix chooses the
// format; DWG and DXF go through the drawing converter instead.

#include <QString>

#include <memory>

class ElementMerger;
class ElementPhotoMatch;
class Mesh;
class ZybFileHandler;

namespace ktdefs {

// format: the element export codes 2 (.dae), 13 (.x), 15 (.3ds), 16 (.stp),
// written beside the element's output image. False when nothing was written.
bool exportMergerAssimp(std::shared_ptr<ElementMerger> merger, int format);
bool exportPhotoMatchAssimp(std::shared_ptr<ElementPhotoMatch> photoMatch, int format);
// The mesh as one node "Mesh_1"; with a layout its tiles texture the parts.
bool writeMeshAssimp(QString outPath, std::shared_ptr<Mesh> mesh,
                     std::shared_ptr<ZybFileHandler> layout);
// Sections and distances of the project's standard layouts.
bool exportAnnotationsAssimp(QString ktpPath, QString outPath);

} // namespace ktdefs
