/*
 * Produces enhanced image layers, tile by tile, from the layers of a shared tile cache. One filter
 * mixes reflection into the too dark and too bright pixels of a colour layer; the other stretches
 * contrast by histogram or corrects reflection for the angle at which the beam meets the surface.
 * The work follows one pattern: set the output layer's tile size, check out the input and output
 * tiles, compute into a separate matrix, hand it over with setData, then free every tile taken.
 * The public entry points run CFilter::compute first, and the methods that do the work hold the
 * filter's mutex throughout. The helpers they call do not take it again.
 */
#include "CFilterGHDR.h"

#include "CCommand.h"
#include "CImgCache.h"
#include "MatTile.h"
#include "ParallelWorkers.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Layer ids, used both to read the inputs and, for kHistEq, to address the output of the histogram
// and incidence methods.
constexpr quint64 kReflection = ktdefs::TCL_PANOREFLECTION;
constexpr quint64 kValid = ktdefs::TCL_PANOVALID;
constexpr quint64 kPoints = ktdefs::TCL_PANOPOINTS;
constexpr quint64 kNormals = ktdefs::TCL_PANONORMALS;
constexpr quint64 kHistEq = ktdefs::TCL_PANOHISTEQ;

// Lightness bands of the colour that count as under- and over-exposed.
constexpr double kDark = 0.4;
// 1 - kBright equals kDark, so both bands are 0.4 wide and the blend weight can divide by kDark
// for either. Changing one constant alone would let the weight jump at a band's edge or leave the
// range 0 to 1.
constexpr double kBright = 0.6;

using TileIndex = std::pair<int, int>;

// Every tile a layer holds, in key order.
std::vector<TileIndex> tilesOf(CImgCache &cache, quint64 layer)
{
    const cv::Mat list = cache.getTileList(layer);
    std::vector<TileIndex> out;
    out.reserve(size_t(list.rows));
    // Reading the cells as doubles would give meaningless numbers, so each row is reinterpreted as
    // 64-bit integers: the first is the tile's x, the second its y.
    for (int k = 0; k < list.rows; ++k) {
        // The indices are integers stored in the bits of the double cells.
        const auto *row = reinterpret_cast<const qint64 *>(list.ptr<double>(k));
        out.emplace_back(int(row[0]), int(row[1]));
    }
    return out;
}

uchar clampByte(double v)
{
    // Tested first because clamp passes NaN through, and converting NaN to an integer type is
    // undefined.
    if (std::isnan(v))
        return 0;
    // Rounds before clamping, halves away from zero: 126.5 gives 127, 300 gives 255 and -3 gives
    // 0.
    return uchar(std::clamp(std::round(v), 0.0, 255.0));
}

} // namespace

// ------------------------------------------------------------------ GHDR

CFilterCreateGHDRLayer::CFilterCreateGHDRLayer(const QString &name) : CFilter(name)
{}

CFilterCreateGHDRLayer::~CFilterCreateGHDRLayer() = default;

// Blends reflection into the lightness of badly exposed valid pixels and leaves their Lab colour
// components as they are. A tile that cannot be checked out makes its step return false, while a
// position without a source tile counts as done.
bool CFilterCreateGHDRLayer::compute(std::shared_ptr<CCommand> command)
{
    qDebug() << "CFilterCreateGHDRLayer::compute";
    TicTocHelper timer(QStringLiteral("Create GHDR Layer"));
    if (!CFilter::compute(command))
        return false;
    if (!refuseSameLayers())
        return false;
    QMutexLocker lock(&mutex);
    // Set before the walk, so that a destination tile covers the same pixels as the source tile
    // with the same indices.
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    return walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int x, int y) {
            if (!cache->hasTile(x, y, sourceLayer))
                return true;
            std::shared_ptr<Tile> valid, src, refl, dst;
            cv::Mat V, S, R, D;
            if (!checkOut(x, y, kValid, CV_8U, valid, V))
                return false;
            // Each failing checkout releases the tiles taken after the validity tile, which the
            // shared branch below releases. A new input needs the same treatment, or its tile
            // stays checked out on failure.
            bool ok = checkOut(x, y, sourceLayer, CV_8UC3, src, S);
            if (ok && !(ok = checkOut(x, y, kReflection, CV_8U, refl, R)))
                cache->freeTile(x, y, sourceLayer);
            if (ok && !(ok = checkOut(x, y, destinationLayer, CV_8UC3, dst, D))) {
                cache->freeTile(x, y, sourceLayer);
                cache->freeTile(x, y, kReflection);
            }
            if (!ok) {
                cache->freeTile(x, y, kValid);
                return false;
            }
            // Works on a copy so the cached source tile is not altered. Pixels without validity,
            // or outside the area common to the three inputs, keep their source colour.
            cv::Mat out = S.clone();
            const int rows = std::min({out.rows, V.rows, R.rows});
            const int cols = std::min({out.cols, V.cols, R.cols});
            for (int r = 0; r < rows; ++r) {
                const uchar *v = V.ptr<uchar>(r);
                const uchar *s = R.ptr<uchar>(r);
                uchar *o = out.ptr<uchar>(r);
                for (int c = 0; c < cols; ++c) {
                    if (!v[c])
                        continue;
                    uchar *rgb = o + 3 * c;
                    double lab[3];
                    ktdefs::rgb2Lab(rgb, lab);
                    const double L = lab[0];
                    // Distance from the nearer end of the lightness scale, or -1 for the well
                    // exposed middle from 0.4 to 0.6, which the test below skips.
                    const double d = L < kDark ? L : (L > kBright ? 1.0 - L : -1.0);
                    if (d >= 0) {
                        // The weight falls linearly from 1 at black or white to 0 at the edge of
                        // the band, so there is no visible step there. L = 0.1 gives d = 0.1 and w
                        // = 0.75; L = 0.9 gives the same. With reflection 255, L = 0.1 becomes
                        // 0.25 * 0.1 + 0.75 * 1 = 0.775.
                        const double w = std::pow(1.0 - d / kDark, 1.0);
                        lab[0] = (1.0 - w) * L + w * (s[c] / 255.0);
                    }
                    // Middle tones are written back as well, so they too pass through the Lab
                    // conversion and back.
                    ktdefs::lab2RGB(lab, rgb);
                }
            }
            static_cast<MatTile *>(dst.get())->setData(out);
            cache->freeTile(x, y, sourceLayer);
            cache->freeTile(x, y, kValid);
            cache->freeTile(x, y, kReflection);
            cache->freeTile(x, y, destinationLayer);
            return true;
        },
        QString(), true);
}

// ------------------------------------------------------------- HistEqual

CFilterHistEqual::CFilterHistEqual(const QString &) : CFilter(QStringLiteral("Filter"))
{}

CFilterHistEqual::~CFilterHistEqual() = default;

// Selects the method by number; any number other than 2 to 5 means CLAHE. CLAHE and method 2 go
// from the source layer to the destination layer, whereas 3, 4 and 5 read the reflection layer and
// write kHistEq.
bool CFilterHistEqual::createSharpedLayer(std::shared_ptr<CCommand> command, int method)
{
    TicTocHelper timer(QStringLiteral("Create Sharped Layer"));
    if (!CFilter::compute(command))
        return false;
    switch (method) {
    case 2:
        return computeTileHistEqual(command);
    case 3:
        return computeGlobalHistEqual(command);
    case 4:
        return computeIncidenceScaling(command);
    case 5:
        return computeIncidenceAtan(command);
    default:
        return computeCLAHE(command);
    }
}

// Sets up kHistEq and requests tile (0, 0) once, so a layer that cannot be created is reported
// before any tile is processed. The tile is released at once, as only the success of the request
// matters.
bool CFilterHistEqual::prepareOutput(QSize size)
{
    cache->setTileSize(kHistEq, size);
    cache->setIgnorer(kHistEq, cv::Scalar::all(0));
    if (!cache->requestTile(0, 0, kHistEq, CV_8U)) {
        qWarning() << Q_FUNC_INFO << getName() << "cannot create the enhanced layer";
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }
    cache->freeTile(0, 0, kHistEq);
    return true;
}

// Contrast-limited equalisation of each source tile from its own pixels alone, spread over the
// workers by mapTiles.
bool CFilterHistEqual::computeCLAHE(std::shared_ptr<CCommand>)
{
    QMutexLocker lock(&mutex);
    if (!cache || !refuseSameLayers())
        return false;
    const QSize size = cache->getTileSize(sourceLayer);
    if (!prepareOutput(size))
        return false;
    cache->setTileSize(destinationLayer, size);
    const std::vector<TileIndex> list = tilesOf(*cache, sourceLayer);
    const int type = cache->determineLayerType(sourceLayer);
    std::atomic<bool> result{true};
    const bool ok =
        mapTiles(list, sourceLayer, type, destinationLayer, [&](const cv::Mat &S, cv::Mat &out) {
            // Made anew for each tile because the object keeps working buffers, which workers
            // running at the same time must not share. The two setters below replace the values
            // given here, so a clip limit of 4 and a 4 x 4 grid apply.
            cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(40.0, cv::Size(8, 8));
            clahe->setClipLimit(4.0);
            clahe->setTilesGridSize(cv::Size(4, 4));
            clahe->apply(S, out);
            // mapTiles does not count a stop as a failure, so a stop seen after a tile is passed
            // on through this flag.
            result = !isTryStop();
        });
    return result && ok;
}

// Equalises the tiles one after another, each by its own histogram. Unlike the methods built on
// mapTiles, it gives up at the first failing tile, and an empty source layer or a stop also
// returns false. Tiles finished before that keep their new data.
bool CFilterHistEqual::computeTileHistEqual(std::shared_ptr<CCommand>)
{
    QMutexLocker lock(&mutex);
    if (!cache || !refuseSameLayers())
        return false;
    const QSize size = cache->getTileSize(sourceLayer);
    if (!prepareOutput(size))
        return false;
    cache->setTileSize(destinationLayer, size);
    const std::vector<TileIndex> list = tilesOf(*cache, sourceLayer);
    if (list.empty())
        return false;
    const int type = cache->determineLayerType(sourceLayer);
    for (const auto &[x, y] : list) {
        if (isTryStop())
            return false;
        std::shared_ptr<Tile> src, dst;
        cv::Mat S, D;
        if (!checkOut(x, y, sourceLayer, type, src, S))
            return false;
        if (!checkOut(x, y, destinationLayer, CV_8U, dst, D)) {
            cache->freeTile(x, y, sourceLayer);
            return false;
        }
        cv::Mat out;
        bool ok = true;
        try {
            cv::equalizeHist(S, out);
            static_cast<MatTile *>(dst.get())->setData(out);
        } catch (const cv::Exception &e) {
            qWarning() << Q_FUNC_INFO << getName() << "cannot equalise tile" << x << y << "of type"
                       << type << ":" << e.what();
            // Only noted here, so that both tiles are freed before the method returns.
            ok = false;
        }
        cache->freeTile(x, y, sourceLayer);
        cache->freeTile(x, y, destinationLayer);
        if (!ok)
            return false;
    }
    return true;
}

// Running sum over the bins, in an output of the same shape: counts 2, 0, 3 give 2, 2, 5. The
// input must be CV_32S, since the iterators read int.
cv::Mat CFilterHistEqual::cumulativeHistogram(const cv::Mat &histogram)
{
    cv::Mat out(histogram.size(), CV_32S);
    int sum = 0;
    auto o = out.begin<int>();
    for (auto it = histogram.begin<int>(); it != histogram.end<int>(); ++it, ++o) {
        sum += *it;
        *o = sum;
    }
    return out;
}

// Builds the table that spreads the counted values over 0 to 255 by their cumulative share. With 2
// pixels of value 10, 3 of 20 and 5 of 30 the sums are 2, 5 and 10 and the scale is 255 / 8; 10
// maps to 0, 20 to floor(95.6) = 95 and 30 to 255. A histogram of another size or type gives an
// all-zero table.
cv::Mat CFilterHistEqual::histogramToLut(const cv::Mat &histogram)
{
    cv::Mat lut = cv::Mat::zeros(1, 256, CV_32S);
    if (histogram.total() != 256 || histogram.type() != CV_32S)
        return lut;
    // Flattened to one row so that a 256 x 1 histogram works too and the sums can be indexed
    // through one pointer.
    const cv::Mat c = cumulativeHistogram(histogram.reshape(1, 1));
    const int *cs = c.ptr<int>();
    int *t = lut.ptr<int>();
    int i = 0;
    // Finds the lowest value that occurs. Its sum is the base subtracted below, so it maps to 0
    // however many pixels have it.
    while (i < 256 && cs[i] == 0)
        ++i;
    // Nothing was counted, so the table stays all zero.
    if (i == 256)
        return lut;
    const int cMin = cs[i];
    const int cMax = cs[255];
    // One counted value only: it is both the lowest and the highest, and the
    // highest maps to white as it does whenever there is a spread.
    if (cMax == cMin) {
        std::fill(t + i, t + 256, 255);
        return lut;
    }
    const float scale = 255.0f / float(cMax - cMin);
    // Entries below i keep their 0. A value that does not occur has the sum of the next lower one
    // that does, and so the same output.
    for (int j = i; j < 256; ++j)
        t[j] = std::clamp(int(std::floor(float(cs[j] - cMin) * scale)), 0, 255);
    return lut;
}

// Two passes over the reflection layer: the first counts the valid pixels of all tiles into one
// histogram, the second maps every tile through the one table made from it. Equal reflection
// values therefore come out equal in different tiles, which per-tile equalisation does not ensure.
bool CFilterHistEqual::computeGlobalHistEqual(std::shared_ptr<CCommand>)
{
    QMutexLocker lock(&mutex);
    if (!cache || !prepareOutput(cache->getTileSize(kReflection)))
        return false;
    const std::vector<TileIndex> list = tilesOf(*cache, kReflection);
    cv::Mat histogram = cv::Mat::zeros(1, 256, CV_32S);
    const int n = int(list.size());
    std::atomic<bool> failed{false};
    // Each worker counts its own tiles; the counts are summed at the end.
    runWorkers(getThreads(), [&](int worker, int workers) {
        int h[256] = {};
        // Workers take every workers-th tile, starting at their own number: worker 1 of 4 takes 1,
        // 5, 9 and so on. No tile is counted twice, and a failure in one worker ends the loops of
        // the others.
        for (int k = worker; k < n && !isTryStop() && !failed; k += workers) {
            const auto [x, y] = list[size_t(k)];
            // A tile without validity has no measured pixel to count.
            if (!cache->hasTile(x, y, kValid))
                continue;
            std::shared_ptr<Tile> refl, valid;
            cv::Mat R, V;
            if (!checkOut(x, y, kReflection, CV_8U, refl, R)) {
                failed = true;
                break;
            }
            if (!checkOut(x, y, kValid, CV_8U, valid, V)) {
                cache->freeTile(x, y, kReflection);
                failed = true;
                break;
            }
            const int rows = std::min(R.rows, V.rows);
            const int cols = std::min(R.cols, V.cols);
            for (int r = 0; r < rows; ++r) {
                const uchar *rr = R.ptr<uchar>(r);
                const uchar *vv = V.ptr<uchar>(r);
                for (int c = 0; c < cols; ++c)
                    if (vv[c])
                        ++h[rr[c]];
            }
            cache->freeTile(x, y, kReflection);
            cache->freeTile(x, y, kValid);
        }
        // The histogram is shared, so adding to it is serialised; the counting itself needs no
        // lock because h belongs to one worker.
        std::lock_guard<std::mutex> guard(mergeMutex());
        int *sum = histogram.ptr<int>();
        for (int i = 0; i < 256; ++i)
            sum[i] += h[i];
    });
    // A histogram with tiles left out by a failure would give a wrong table, so nothing is mapped.
    if (failed)
        return false;
    const cv::Mat lut = histogramToLut(histogram);
    const int *t = lut.ptr<int>();
    // Validity is not consulted here: pixels that were not counted go through the table as well. t
    // points into lut, which has to outlive this call.
    return mapTiles(list, kReflection, CV_8U, kHistEq, [t](const cv::Mat &R, cv::Mat &out) {
        out = cv::Mat::zeros(R.size(), CV_8U);
        for (int r = 0; r < R.rows; ++r) {
            const uchar *rr = R.ptr<uchar>(r);
            uchar *o = out.ptr<uchar>(r);
            for (int c = 0; c < R.cols; ++c)
                o[c] = uchar(t[rr[c]]);
        }
    });
}

// Runs map on each listed tile of one layer and stores the result under the same indices in
// another. map is called from several workers at once, so whatever it captures must be read-only
// or synchronised. A failing tile does not hold up the rest but makes the result false; a stop
// merely ends the loops and is not reported.
bool CFilterHistEqual::mapTiles(const std::vector<TileIndex> &list, quint64 from, int fromType,
                                quint64 to,
                                const std::function<void(const cv::Mat &, cv::Mat &)> &map)
{
    const int n = int(list.size());
    std::atomic<bool> failed{false};
    runWorkers(getThreads(), [&](int worker, int workers) {
        for (int k = worker; k < n && !isTryStop(); k += workers) {
            const auto [x, y] = list[size_t(k)];
            std::shared_ptr<Tile> src, dst;
            cv::Mat S, D;
            if (!checkOut(x, y, from, fromType, src, S)) {
                failed = true;
                continue;
            }
            if (!checkOut(x, y, to, CV_8U, dst, D)) {
                cache->freeTile(x, y, from);
                failed = true;
                continue;
            }
            cv::Mat out;
            try {
                // An exception is caught inside the worker so that the two tiles are still freed
                // below and the remaining ones are processed.
                map(S, out);
            } catch (const cv::Exception &e) {
                qWarning() << Q_FUNC_INFO << getName() << "cannot equalise tile" << x << y
                           << "of type" << fromType << ":" << e.what();
                failed = true;
            }
            // When map produced nothing, the destination tile is given no new data.
            if (!out.empty())
                static_cast<MatTile *>(dst.get())->setData(out);
            cache->freeTile(x, y, from);
            cache->freeTile(x, y, to);
        }
    });
    return !failed;
}

// Multiplies reflection by the cosine of the incidence angle: 200 at a cosine of 0.5 becomes 100.
bool CFilterHistEqual::computeIncidenceScaling(std::shared_ptr<CCommand>)
{
    return computeIncidence(false);
}

// Uses a much flatter curve than the linear scaling. The factor is atan(4) / (pi / 2), about 0.84,
// for a beam along the normal and rises to 1 as the cosine nears 0, so 200 becomes 169 head-on and
// stays 200 at grazing incidence.
bool CFilterHistEqual::computeIncidenceAtan(std::shared_ptr<CCommand>)
{
    return computeIncidence(true);
}

// Writes angle-corrected reflection to kHistEq, taking the angle between the beam and the surface
// normal at each valid pixel. The scanner is taken to be at the origin of the points, so the beam
// direction is the negated point.
bool CFilterHistEqual::computeIncidence(bool atanCurve)
{
    QMutexLocker lock(&mutex);
    if (!cache || !prepareOutput(cache->getTileSize(kReflection)))
        return false;
    const std::vector<TileIndex> list = tilesOf(*cache, kReflection);
    const int n = int(list.size());
    const quint64 inputs[] = {kValid, kPoints, kNormals};
    const int types[] = {CV_8U, CV_64FC3, CV_32FC3};
    std::atomic<bool> failed{false};
    runWorkers(getThreads(), [&](int worker, int workers) {
        for (int k = worker; k < n && !isTryStop(); k += workers) {
            const auto [x, y] = list[size_t(k)];
            // Slots follow the order of layers below: reflection, output, then the three inputs
            // from index 2. The release loop pairs held[i] with layers[i], so the two orders must
            // change together.
            std::shared_ptr<Tile> held[5];
            cv::Mat R, D, in[3];
            const quint64 layers[] = {kReflection, kHistEq, kValid, kPoints, kNormals};
            bool ok = checkOut(x, y, kReflection, CV_8U, held[0], R);
            ok = ok && checkOut(x, y, kHistEq, CV_8U, held[1], D);
            // A pixel whose validity, point or normal tile is missing has no
            // angle to correct by: it stays 0 like an unmeasured one.
            bool complete = true;
            // Stops at the first missing input tile, which clears complete but leaves ok set: the
            // output tile is then written as zeros and not counted as a failure.
            for (int i = 0; ok && i < 3; ++i) {
                complete = complete && cache->hasTile(x, y, inputs[i]);
                if (!complete)
                    break;
                ok = checkOut(x, y, inputs[i], types[i], held[2 + i], in[i]);
            }
            if (ok) {
                cv::Mat out = cv::Mat::zeros(R.size(), CV_8U);
                if (complete) {
                    // Limited to the area common to all four inputs; pixels beyond it keep 0.
                    const int rows = std::min({R.rows, in[0].rows, in[1].rows, in[2].rows});
                    const int cols = std::min({R.cols, in[0].cols, in[1].cols, in[2].cols});
                    for (int r = 0; r < rows; ++r) {
                        const uchar *rr = R.ptr<uchar>(r);
                        const uchar *vv = in[0].ptr<uchar>(r);
                        const cv::Vec3d *p = in[1].ptr<cv::Vec3d>(r);
                        const cv::Vec3f *nn = in[2].ptr<cv::Vec3f>(r);
                        uchar *o = out.ptr<uchar>(r);
                        for (int c = 0; c < cols; ++c) {
                            if (!vv[c])
                                continue;
                            // Towards the scanner, in single precision as
                            // the normals are.
                            const cv::Vec3d v(float(-p[c][0]), float(-p[c][1]), float(-p[c][2]));
                            const cv::Vec3d nd(nn[c][0], nn[c][1], nn[c][2]);
                            // The normal layer leaves a surface's normal on
                            // either side (it faces away from the scanner as
                            // computed); the beam meets the side it sees, so
                            // the normal is turned towards the scanner. A zero
                            // normal stays not a number and gives 0.
                            const double cosine =
                                std::abs(v.dot(nd) / (cv::norm(p[c]) * cv::norm(nd)));
                            const double value = atanCurve
                                                     ? std::atan(4.0 / std::pow(cosine, 0.3)) *
                                                           rr[c] / 1.5707963267948966
                                                     : rr[c] * std::pow(cosine, 1.0);
                            // Rounds to a byte and turns the NaN of a zero normal, or of a point
                            // at the origin, into 0.
                            o[c] = clampByte(value);
                        }
                    }
                }
                static_cast<MatTile *>(held[1].get())->setData(out);
            } else {
                failed = true;
            }
            // Frees only the slots that hold a tile, as the checkouts may have ended partway.
            for (int i = 0; i < 5; ++i)
                if (held[i])
                    cache->freeTile(x, y, layers[i]);
        }
    });
    return !failed;
}
