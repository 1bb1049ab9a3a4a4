/*
 * Applies one batch of points to the layers of a single tile: heights, reflectance, colours and
 * density. The pool calls run, which calls updateStructureTiles; that borrows the layer matrices
 * from the cache, walks the points once and gives the tiles back through HeldTiles. The matrices
 * are changed in place with no lock here, so the code depends on the pool running batches of one
 * tile one after the other. Heights are updated before a point's colour is judged, so the order of
 * points affects the picture.
 */
#include "UpdateTileRunnable.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "TileRunnerThreadPool.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace {

const double kNoElevation = 1.6179238213760842e308;

// The tiles a batch holds; gives every one of them back when it goes, so a
// failing update never leaves a tile checked out (which would hold up every
// later batch of that tile until the cache's request timeout).
class HeldTiles
{
public:
    HeldTiles(CImgCache &cache, int x, int y) : m_cache(cache), m_x(x), m_y(y) {}
    ~HeldTiles()
    {
        for (quint64 layer : m_layers)
            m_cache.freeTile(m_x, m_y, layer);
    }
    // A copy would give the same tiles back twice.
    HeldTiles(const HeldTiles &) = delete;
    HeldTiles &operator=(const HeldTiles &) = delete;

    // The tile's matrix; empty when the tile could not be had or is not f x f.
    cv::Mat take(quint64 layer, int cvType, int f)
    {
        const std::shared_ptr<Tile> tile = m_cache.requestTile(m_x, m_y, layer, cvType);
        auto mat = std::dynamic_pointer_cast<MatTile>(tile);
        if (!tile)
            return cv::Mat();
        // Noted before the checks below, so a tile of the wrong kind or size is given back too.
        m_layers.push_back(layer);
        cv::Mat data = mat ? mat->getData() : cv::Mat();
        // Continuity matters because the caller addresses the whole tile from one pointer.
        if (data.rows != f || data.cols != f || data.type() != cvType || !data.isContinuous()) {
            qWarning() << "UpdateTileRunnable"
                       << "tile of layer" << layer << "is" << data.cols << "x" << data.rows
                       << "type" << data.type() << ", expected" << f << "x" << f << "type"
                       << cvType;
            return cv::Mat();
        }
        return data;
    }

private:
    CImgCache &m_cache;
    int m_x;
    int m_y;
    std::vector<quint64> m_layers;
};

} // namespace

// Rows 0, 1 and 2 hold x, y and z, with one column per point.
UpdateTileRunnable::UpdateTileRunnable() : pointBuffer(3, 8192, CV_64F)
{
    // Shared pointers own the batch; the thread pool must not delete it as well.
    setAutoDelete(false);
}

UpdateTileRunnable::~UpdateTileRunnable() = default;

qint64 UpdateTileRunnable::tileKey() const
{
    return CImgCache::tileKey(tileX, tileY);
}

// Turns summed density units back into weights, in a new CV_32F matrix; units is left unchanged.
cv::Mat UpdateTileRunnable::densityOf(const cv::Mat &units)
{
    cv::Mat weights;
    units.convertTo(weights, CV_32F, 1.0 / kDensityUnits);
    return weights;
}

// Must be owned by a shared_ptr, or shared_from_this fails. A stopped or failed batch still
// reaches the booking at the end; without it the tile would count as running and its waiting
// batches would be stuck.
void UpdateTileRunnable::run()
{
    // The pool's booking may drop the last other reference.
    const std::shared_ptr<UpdateTileRunnable> self = shared_from_this();
    if (!isTryStop()) {
        // An exception must not leave run, as it would skip the booking below.
        try {
            updateStructureTiles();
        } catch (const std::exception &e) {
            qDebug() << "Catch Error: updateStructureTiles in UpdateTileRunnable" << e.what();
        } catch (...) {
            qDebug() << "Catch Error: updateStructureTiles in UpdateTileRunnable";
        }
    }
    emit finished();
    TileRunnerThreadPool::instance().onFinished(self);
}

// Returns false when the batch could not be applied at all. A stop request during the loop still
// ends in true, with the points handled so far left in the tile.
bool UpdateTileRunnable::updateStructureTiles()
{
    if (!cache || !section)
        return false;
    if (pointCount <= 0 || pointCount > capacity || pointCount > pointBuffer.cols) {
        qDebug() << "Error: UpdateTileRunnable out of range: " << pointCount << capacity;
        // A count beyond the buffers would read past them.
        pointCount = std::clamp(pointCount, 0, std::min(capacity, pointBuffer.cols));
    }
    const int model = section->getElevationMode();
    const double T = section->getImgTileSize();
    const double p = section->getTileRes();
    // Written as !(p > 0) so that NaN is refused too.
    if (!(p > 0) || !(T > 0) || !std::isfinite(T / p)) {
        qWarning() << Q_FUNC_INFO << "section without tile geometry" << T << p;
        return false;
    }
    // Pixels per tile side, rounded because the quotient may fall just short: 25.6 / 0.1 gives
    // 256.
    const int f = int(std::floor(T / p + 0.5));
    if (f <= 0)
        return false;
    const int view = section->computeViewDirection();
    // Scanner position from the translation column of motion; it stays at 0, 0 if the matrix has
    // another shape or type.
    double sx = 0, sy = 0;
    if (motion.rows >= 2 && motion.cols >= 4 && motion.type() == CV_64F) {
        sx = motion.at<double>(0, 3);
        sy = motion.at<double>(1, 3);
    }

    const bool wantDensity = layerTypes & ktdefs::TCL_LAYOUT;
    // A layer with no input buffer is left out, so the loop does not read through a null pointer.
    const bool wantRefl = (layerTypes & ktdefs::TCL_REFLECTIVITY) && !reflectanceBuffer.empty();
    const bool wantColor = (layerTypes & ktdefs::TCL_COLOR) && !colorBuffer.empty();
    const bool wantIndex = (layerTypes & ktdefs::TCL_INDEXED) && !indexColorBuffer.empty();
    // The surface heights pick the points whose reflectance and colours are
    // drawn; the index colour is picked the same way, or it never lands.
    const bool wantElev = layerTypes & (ktdefs::TCL_REFLECTIVITY | ktdefs::TCL_COLOR |
                                        ktdefs::TCL_INDEXED | ktdefs::TCL_ELEVATION);

    HeldTiles held(*cache, tileX, tileY);
    cv::Mat density, refl, color, index, elev, elevMin, elevCount;
    bool ok = true;
    // After the first failure nothing more is requested; tiles taken before it go back when held
    // is destroyed.
    auto take = [&](bool want, quint64 layer, int type, cv::Mat &out) {
        if (!want || !ok)
            return;
        out = held.take(layer, type, f);
        ok = !out.empty();
    };
    take(wantDensity, ktdefs::TCL_FLOAT, CV_64F, density);
    take(wantRefl, ktdefs::TCL_FLOATREFLECTION, CV_32F, refl);
    take(wantColor, ktdefs::TCL_COLOR, CV_8UC3, color);
    take(wantIndex, ktdefs::TCL_INDEXED, CV_8UC3, index);
    take(wantElev, ktdefs::TCL_ELEVATION, CV_64F, elev);
    // Layer 257 keeps the lowest height per pixel, layer 258 the number of points summed in mode
    // 3.
    take(wantElev && (model == 1 || model == 4), 257, CV_64F, elevMin);
    take(wantElev && model == 3, 258, CV_32S, elevCount);
    if (!ok) {
        qWarning() << Q_FUNC_INFO << "tile" << tileX << tileY << "could not be had; batch of"
                   << pointCount << "points dropped";
        return false;
    }

    // Pixel (col, row) with row counting upwards sits in image row f-1-row.
    auto at = [f](int col, int row) { return size_t(col) + size_t(f) * size_t(f - 1 - row); };
    // A null pointer stands for a layer that is not drawn, and the loop tests these pointers.
    double *dens = density.empty() ? nullptr : density.ptr<double>();
    float *rf = refl.empty() ? nullptr : refl.ptr<float>();
    cv::Vec3b *col3 = color.empty() ? nullptr : color.ptr<cv::Vec3b>();
    cv::Vec3b *idx3 = index.empty() ? nullptr : index.ptr<cv::Vec3b>();
    double *ev = elev.empty() ? nullptr : elev.ptr<double>();
    double *evMin = elevMin.empty() ? nullptr : elevMin.ptr<double>();
    int *evCount = elevCount.empty() ? nullptr : elevCount.ptr<int>();
    const double *px = pointBuffer.ptr<double>(0);
    const double *py = pointBuffer.ptr<double>(1);
    const double *pz = pointBuffer.ptr<double>(2);
    const uchar *inRefl = wantRefl ? reflectanceBuffer.ptr<uchar>() : nullptr;
    const cv::Vec3b *inColor = wantColor ? colorBuffer.ptr<cv::Vec3b>() : nullptr;
    const cv::Vec3b *inIndex = wantIndex ? indexColorBuffer.ptr<cv::Vec3b>() : nullptr;
    // Pixel position of the tile's corner: tile 3 with f = 256 starts at 768, so x = 77.05 at 0.1
    // per pixel is 2.5 in the tile, which gives c = 2 and fx = 0.5.
    const double ox = double(tileX) * f;
    const double oy = double(tileY) * f;
    const bool topDown = view == ktdefs::TOP || view == ktdefs::BOTTOM;
    double maxUnits = 0;
    auto inside = [f](int c, int r) { return c >= 0 && c < f && r >= 0 && r < f; };

    for (int i = 0; i < pointCount && !isTryStop(); ++i) {
        const double x = px[i], y = py[i], z = pz[i];
        double g = 1.0;
        if (isOrigin) {
            // Weight by horizontal distance from the scanner: its square in top and bottom views,
            // its square root otherwise. At distance 4, s is 16 and g is 16 or 2.
            const double s = (x - sx) * (x - sx) + (y - sy) * (y - sy);
            g = topDown ? s : std::sqrt(std::sqrt(s));
        }
        const double cx = x / p - ox;
        const double cy = y / p - oy;
        // The bound keeps the conversion to int in range. Points slightly outside go on, since
        // part of their density may fall into this tile.
        if (!std::isfinite(cx) || !std::isfinite(cy) || std::abs(cx) > 4.0 * f ||
            std::abs(cy) > 4.0 * f)
            continue; // belongs to no pixel near this tile
        // floor rather than truncation: cx = -0.3 must give c = -1 and fx = 0.7, so that column 0
        // gets its share.
        const int c = int(std::floor(cx));
        const int r = int(std::floor(cy));
        const double fx = cx - c;
        const double fy = cy - r;
        const bool in = inside(c, r);
        const size_t e = in ? at(c, r) : 0;

        if (in && ev) {
            // Modes 1 and 4 keep the highest and lowest height, mode 2 the highest, and mode 3 a
            // sum with its count.
            if (model == 1 || model == 4) {
                ev[e] = std::max(ev[e], z);
                if (evMin)
                    evMin[e] = std::min(evMin[e], z);
            } else if (model == 2) {
                ev[e] = std::max(ev[e], z);
            } else if (model == 3) {
                // The marker for an empty cell has to be cleared before the first height is added,
                // or it would swamp the sum.
                if (ev[e] == -kNoElevation)
                    ev[e] = 0;
                ev[e] += z;
                if (evCount)
                    ++evCount[e];
            }
        }

        // Decides whether the point lies close enough to the surface known so far. Mode 1 takes
        // points less than scatterDist above the lowest height; the others take those less than
        // scatterDist below the mean or the stored height. With a stored height of 10.0 and
        // scatterDist 0.05, z = 9.97 is drawn and 9.90 is not.
        bool selected = false;
        if (in && (rf || col3 || idx3) && ev) {
            if (model == 1)
                selected = evMin && evMin[e] > z - scatterDist;
            else if (model == 3)
                // The running mean, not the sum, is the surface the band is
                // measured from.
                selected = evCount && evCount[e] > 0 && ev[e] / evCount[e] < z + scatterDist;
            else
                selected = ev[e] < z + scatterDist;
        }
        if (selected) {
            if (rf) {
                const float v = float(inRefl[i]) / 255.0f;
                rf[e] = v;
                // Fills gaps to the right, above and diagonally, where the value is still 0. A
                // later selected point in such a pixel overwrites the filler.
                const int nb[3][2] = {{c + 1, r}, {c, r + 1}, {c + 1, r + 1}};
                for (const auto &n : nb) {
                    if (inside(n[0], n[1]) && rf[at(n[0], n[1])] == 0.0f)
                        rf[at(n[0], n[1])] = v;
                }
                maxReflectance = std::max(maxReflectance, v);
            }
            if (col3) {
                const cv::Vec3b v = inColor[i];
                col3[e] = v;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        if ((dr || dc) && inside(c + dc, r + dr)) {
                            cv::Vec3b &t = col3[at(c + dc, r + dr)];
                            // Black counts as unfilled, so a pixel that was really drawn black can
                            // be overwritten by a neighbour.
                            if (t == cv::Vec3b(0, 0, 0))
                                t = v;
                        }
                    }
            }
            if (idx3)
                idx3[e] = inIndex[i];
        }

        if (dens) {
            // Bilinear shares that add up to g: fx = 0.25, fy = 0.5 and g = 1 give 0.375, 0.125,
            // 0.375 and 0.125. Points not selected above count as well.
            const double w[4] = {(1 - fx) * (1 - fy) * g, fx * (1 - fy) * g, (1 - fx) * fy * g,
                                 fx * fy * g};
            const int cc[4][2] = {{c, r}, {c + 1, r}, {c, r + 1}, {c + 1, r + 1}};
            for (int k = 0; k < 4; ++k) {
                if (!inside(cc[k][0], cc[k][1]))
                    continue;
                double &t = dens[at(cc[k][0], cc[k][1])];
                // Whole units add up exactly in a double up to 2^53, so the sum does not depend on
                // the order of points or batches.
                t += std::round(w[k] * kDensityUnits);
                maxUnits = std::max(maxUnits, t);
            }
        }
    }
    // Back from units to weights, the scale densityOf gives. Without a density layer this reports
    // 0.
    const float maxDensity = float(maxUnits / kDensityUnits);
    cache->updateLayerMaximum(ktdefs::TCL_FLOAT, maxDensity);
    cache->updateLayerMaximum(ktdefs::TCL_FLOATREFLECTION, maxReflectance);
    return true;
}
