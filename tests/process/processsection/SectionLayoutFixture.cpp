/*
 * Builds layouts on disk and section elements on top of them, so that tests work on tiles with
 * known pixels. writeLayout() cuts pictures into tile files and records them in a layout file;
 * makeSection() takes that file's path, and makeMerger() hangs an output element below the
 * section. pattern() supplies 8-bit pictures to cut. Failures come back as an empty path or a null
 * pointer, without an assertion, so a caller has to check each result before passing it on.
 */
#include "SectionLayoutFixture.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementMerger.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDir>

namespace sectiontest {

namespace {

// Homogeneous 4x1 column with w = 1, so that a 4x4 matrix can also translate it.
cv::Mat point(double x, double y, double z = 0)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

// Bits of a whole pixel, channels added up: CV_8UC3 gives 3 * 8 = 24. Types not listed count as 8,
// which fits CV_8UC1.
int bitsOf(int type)
{
    switch (type) {
    case CV_8UC3:
        return 24;
    case CV_8UC4:
        return 32;
    case CV_64FC1:
        return 64;
    default:
        return 8;
    }
}

} // namespace

QString writeLayout(const QString &folder, const QString &name, const LayoutDescription &desc)
{
    const QString results = name + QStringLiteral("_results");
    if (!QDir(folder).mkpath(results))
        return QString();
    const QString path = QDir(folder).filePath(name + QStringLiteral(".zyb"));
    ZybFileHandler zyb(path);
    // With the defaults a tile is 0.05 * 40 = 2 m wide. The corners below use the same width, so
    // neighbouring tiles share their edges.
    const double width = desc.resolution * desc.tilePixels;
    for (int index = 0; index < desc.layers.size(); ++index) {
        const LayerPicture &l = desc.layers[index];
        const int t = desc.tilePixels;
        // Partial tiles are refused: a side of 100 pixels with tiles of 40 leaves 20 and ends the
        // call. Tile files of earlier layers are on disk by then.
        if (l.picture.rows % t || l.picture.cols % t)
            return QString();
        const int uCount = l.picture.cols / t, vCount = l.picture.rows / t;
        if (!zyb.setActiveLayer(index))
            return QString();
        zyb.setLayerType(l.id);
        zyb.setProjection(desc.projection);
        zyb.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
        zyb.setSize(uCount, vCount);
        zyb.setTileWidth(width);
        zyb.setTileResolution(desc.resolution);
        zyb.setImageBitDepth(bitsOf(l.picture.type()));
        zyb.setBackColor(desc.background);
        zyb.setScanRange(desc.scanRange);
        for (int u = 0; u < uCount; ++u)
            for (int v = 0; v < vCount; ++v) {
                const int id = zyb.getTileIndex(u, v);
                const double x = desc.originX + u * width, y = desc.originY + v * width;
                // The order is lower-left, upper-right, upper-left, lower-right. Corners are set
                // before the missing check, so a tile without a file still has its place in the
                // layout.
                zyb.setTileCorners(id, point(x, y), point(x + width, y + width),
                                   point(x, y + width), point(x + width, y));
                if (l.missing.contains(qMakePair(u, v)))
                    continue;
                // Tile v = 0 is the bottom row of tiles: the picture's last rows.
                const cv::Mat tile = l.picture(cv::Rect(u * t, (vCount - 1 - v) * t, t, t)).clone();
                const bool elevation = l.picture.depth() == CV_64F;
                const QString file = QStringLiteral("%1/L%2_%3_%4.%5")
                                         .arg(results)
                                         .arg(l.id)
                                         .arg(u)
                                         .arg(v)
                                         .arg(elevation ? "qdim" : "png");
                const QString full = QDir(folder).filePath(file);
                const bool written =
                    elevation
                        ? cv::SaveBlockQuantization(full, tile, 0.001, -1.6179238213760842e308, t)
                        : cv::imwriteUni(full, tile);
                if (!written)
                    return QString();
                // The stored path is relative to folder, where the layout file lies too.
                zyb.setTileFilePath(id, QStringLiteral("./") + file, true);
            }
    }
    if (!zyb.saveXMLFile(QString(), false))
        return QString();
    return path;
}

// Null if the factory gives no such element. The handles span x from 0 to 6, y from -1 to 5 and z
// from 0.5 to 2.
std::shared_ptr<ElementBaseSection> makeSection(const QString &layoutPath, QColor background)
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    if (!section)
        return section;
    section->setName(QStringLiteral("Plan"));
    section->setLayoutFile(layoutPath);
    section->setOutputFile(layoutPath);
    section->setBackground(background);
    section->setProjection(1);
    // A box around (3, 2, 1.5): 3 m along x and y, 0.5 m up, 1 m down.
    section->setHandle(2, point(6, 2, 1.5));
    section->setHandle(3, point(0, 2, 1.5));
    section->setHandle(4, point(3, 5, 1.5));
    section->setHandle(5, point(3, -1, 1.5));
    section->setHandle(6, point(3, 2, 2.0));
    section->setHandle(7, point(3, 2, 0.5));
    return section;
}

std::shared_ptr<ElementMerger> makeMerger(std::shared_ptr<ElementBaseSection> section,
                                          const QList<QPointF> &outline, const QString &product)
{
    auto merger = std::dynamic_pointer_cast<ElementMerger>(
        ElementFactory::getInstance()->createElement(ElementType::Merger));
    if (!merger)
        return merger;
    merger->setPolygon(QPolygonF(outline.toVector()));
    merger->close3d();
    merger->setOutputFile(product);
    merger->setLayerTypes(1);
    merger->setCut(true);
    merger->setGrid(false);
    merger->setScaler(false);
    merger->setScanMarker(false);
    merger->setTransparent(false);
    merger->setLogo(QString());
    // The CAD and 3D exports are asked for only where a test says so.
    for (int type : merger->getExportTypes())
        merger->setExportType(type, type == 14);
    // A null section is allowed and leaves the merger without a parent.
    if (section)
        section->addChild(merger);
    return merger;
}

cv::Mat pattern(int rows, int cols, int type)
{
    cv::Mat m(rows, cols, type, cv::Scalar::all(0));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Steps in bytes, one per channel, so the type has to be 8 bits deep. Values run from
            // 1 to 251 and never meet the 0 of an empty picture: row 1, column 2 gives 27 + 1 = 28
            // in channel 0 and 88 + 1 = 89 in channel 1.
            uchar *p = m.ptr<uchar>(r) + size_t(c) * m.elemSize();
            for (int k = 0; k < m.channels(); ++k)
                p[k] = uchar((c * 7 + r * 13 + k * 61) % 251 + 1);
            if (m.channels() == 4)
                p[3] = 255;
        }
    return m;
}

} // namespace sectiontest
