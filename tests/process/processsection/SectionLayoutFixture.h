#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementBaseSection;
class ElementMerger;

namespace sectiontest {

// One layer of a layout file: a whole picture in image order (row 0 at the
// largest y), cut into square tiles of tilePixels, tile (0, 0) at the
// lower-left corner of the layout. Elevation pictures (CV_64F) go to QDIM
// files, the others to PNG.
struct LayerPicture
{
    quint64 id = 1;
    cv::Mat picture;
    // Tiles (u, v) left without a file.
    QList<QPair<int, int>> missing;
};

struct LayoutDescription
{
    double resolution = 0.05; // metres per pixel
    int tilePixels = 40;
    // Lower-left corner of tile (0, 0) in the layout plane, metres; a
    // multiple of the tile width.
    double originX = 0;
    double originY = 0;
    QColor background = Qt::white;
    int projection = 1; // top view
    double scanRange = 30;
    QList<LayerPicture> layers;
};

// Writes "<folder>/<name>.zyb" with its tiles below "<folder>/<name>_results";
// returns the layout file's path, empty on failure.
QString writeLayout(const QString &folder, const QString &name, const LayoutDescription &desc);

// A plan section whose layout file is path, with a box centred at
// (cx, cy, cz) reaching hz up and down.
std::shared_ptr<ElementBaseSection> makeSection(const QString &layoutPath, QColor background);

// A merger below section with the outline (layout-plane metres), closed.
std::shared_ptr<ElementMerger> makeMerger(std::shared_ptr<ElementBaseSection> section,
                                          const QList<QPointF> &outline, const QString &product);

// Distinct values in every pixel of an 8-bit picture, so that a misplaced,
// shifted or turned tile shows.
cv::Mat pattern(int rows, int cols, int type);

} // namespace sectiontest
