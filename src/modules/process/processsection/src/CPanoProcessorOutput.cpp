// Depth filters and the VYX output of a rendered virtual panorama.

#include "CPanoProcessor.h"

#include "ParallelWorkers.h"
#include "VYXchunk.h"
#include "VYXwriter.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QFile>
#include <QObject>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

// Rounds to the nearest integer with halves going up, so 2.5 gives 3 and -2.5 gives -2.
int floorHalf(double v)
{
    return int(std::floor(v + 0.5));
}

// Pixels per metre of arc at unit distance: a patch of a given size spans
// this many pixels divided by its distance.
double pixelsPerRadian(int cols)
{
    // For 8000 columns this is about 1273; half a 0.1 patch seen from distance 5 then covers 1273
    // * 0.05 / 5 = 12.7, rounded to 13 pixels.
    return cols / (2.0 * M_PI);
}

} // namespace

// Takes a majority vote around each hit: the pixel loses its depth when more hits in its window
// differ from it by maxDiff or more than lie closer. Only depth changes; X, Y, Z and the colours
// keep their values, so depth alone tells which pixels still count. Returns the number of pixels
// removed.
int CPanoProcessor::singlePointFilter(double patchSize, double maxDiff)
{
    TicTocHelper timer(
        QStringLiteral("SinglePointFilter: %1 %2 #: %3").arg(patchSize).arg(maxDiff).arg(0));
    if (patchSize <= 0 || depth.empty())
        return 0;
    const double half = patchSize / 2.0;
    const int R = depth.rows, C = depth.cols;
    // A header on the same pixels, not a copy. Votes read src while removals go to the clone, so a
    // pixel already removed still votes and the result does not depend on the thread count.
    const cv::Mat src = depth;
    cv::Mat out = depth.clone();
    const float diff = float(maxDiff);
    std::atomic<int> rowsDone{0};
    std::atomic<int> removed{0};
    runWorkers(getThreads(), [&](int t, int workers) {
        int mine = 0;
        // Rows are dealt out in turn, worker t starting at row t + 1. The outermost rows and
        // columns are left out because even the smallest window, 3 x 3, does not fit around them.
        for (int d = t + 1; d <= R - 2; d += workers) {
            if (isTryStop())
                break;
            // Counts rows finished by all workers together, so the progress rises steadily
            // although each worker strides through the image.
            const int e = ++rowsDone;
            if (e % 50 == 0)
                setStatus(QObject::tr("Filter single %1 of %2").arg(e).arg(R), e, R);
            if (e % 500 == 0)
                qDebug() << "SinglePoint Fill Filter Row: " << e << "of" << R;
            for (int c = 1; c <= C - 2; ++c) {
                const float t0 = src.at<float>(d, c);
                if (t0 == kNoHit)
                    continue;
                const int w = std::max(1, floorHalf(pixelsPerRadian(C) * half / t0));
                // The window does not wrap round the panorama's seam; a pixel whose window would
                // cross an edge keeps its depth.
                if (c - w < 0 || c + w >= C || d - w < 0 || d + w >= R)
                    continue;
                // The centre votes too, and counts as near for any positive maxDiff. A lone hit
                // with one differing neighbour is thus a 1:1 tie and stays; two differing
                // neighbours remove it.
                int near = 0, far = 0;
                const int side = 2 * w + 1;
                int left = side * side;
                for (int y = d - w; y <= d + w; ++y) {
                    const float *row = src.ptr<float>(y);
                    for (int x = c - w; x <= c + w; ++x) {
                        const float v = row[x];
                        if (v == kNoHit)
                            continue;
                        if (std::fabs(v - t0) < diff)
                            ++near;
                        else
                            ++far;
                    }
                    // Stop once the rows left cannot change the verdict.
                    left -= side;
                    // The tests are uneven because a tie keeps the pixel. In a 3 x 3 window with 5
                    // near and 1 far after two rows, 5 >= 1 + 3 settles it without the third.
                    if (near >= far + left || far > near + left)
                        break;
                }
                if (near < far) {
                    out.at<float>(d, c) = kNoHit;
                    ++mine;
                }
            }
        }
        removed += mine;
    });
    // After a stop this still holds a full image: rows not reached are as they were in the clone.
    depth = out;
    timer.setText(QStringLiteral("SinglePointFilter: %1 %2 #: %3")
                      .arg(half)
                      .arg(maxDiff)
                      .arg(removed.load()));
    return removed.load();
}

// Gives an empty pixel the mean depth of the hits around it. The rings find a nearby hit, whose
// distance then sets the size of the window to average. The result lies in depth and, when
// present, X, Y and Z; the return value is 0 on every path.
int CPanoProcessor::fillPointFilter(double patchSize)
{
    TicTocHelper timer(QStringLiteral("FillPointFilter: %1 %2").arg(patchSize).arg(0));
    if (patchSize <= 0 || depth.empty())
        return 0;
    const double half = patchSize / 2.0;
    const int R = depth.rows, C = depth.cols;
    // The search reach is the window's half width at distance 1. Hits farther away than that give
    // windows no wider than this reach.
    const int n = std::max(1, floorHalf(pixelsPerRadian(C) * half));
    qDebug() << "Minimum Rings: " << n;
    // Ring k: bottom edge leftwards, left edge upwards, top edge rightwards,
    // right edge downwards; (row, column) offsets, built once per call.
    std::vector<std::vector<cv::Point>> rings(size_t(n) + 1);
    // Each side has 2k offsets and leaves one corner to the next side, so ring k visits its 8k
    // pixels once each. cv::Point takes x first, hence the column offset comes before the row
    // offset.
    for (int k = 1; k <= n; ++k) {
        std::vector<cv::Point> &ring = rings[size_t(k)];
        for (int dc = k; dc > -k; --dc)
            ring.emplace_back(dc, k);
        for (int dr = k; dr > -k; --dr)
            ring.emplace_back(-k, dr);
        for (int dc = -k; dc < k; ++dc)
            ring.emplace_back(dc, -k);
        for (int dr = -k; dr < k; ++dr)
            ring.emplace_back(k, dr);
    }
    const cv::Mat src = depth;
    cv::Mat out = depth.clone();
    const bool points = !X.empty() && !Y.empty() && !Z.empty();
    std::atomic<int> rowsDone{0};
    runWorkers(getThreads(), [&](int t, int workers) {
        for (int f = t + 1; f <= R - 2; f += workers) {
            if (isTryStop())
                break;
            const int e = ++rowsDone;
            if (e % 50 == 0)
                setStatus(QObject::tr("Filter fill-in %1 of %2").arg(e).arg(R), e, R);
            if (e % 500 == 0)
                qDebug() << "Fill Filter Row: " << e << "of" << R;
            for (int j = 1; j <= C - 2; ++j) {
                if (src.at<float>(f, j) != kNoHit)
                    continue;
                float u = kNoHit;
                // Goes outwards and ends with the first ring that holds a hit; within a ring the
                // order of the offsets decides which hit is taken.
                for (int k = 1; k <= n && u == kNoHit; ++k) {
                    for (const cv::Point &o : rings[size_t(k)]) {
                        const int y = f + o.y, x = j + o.x;
                        if (y < 0 || y >= R || x < 0 || x >= C)
                            continue;
                        // Reads src, so pixels filled in this call never seed or feed other fills.
                        const float v = src.at<float>(y, x);
                        if (v != kNoHit) {
                            u = v;
                            break;
                        }
                    }
                }
                if (u == kNoHit)
                    continue;
                // With 8000 columns, a patch of 0.02 and a hit at distance 5, 1273 * 0.01 / 5 =
                // 2.55 gives 3, a 7 x 7 window.
                const int E = std::max(1, floorHalf(pixelsPerRadian(C) * half / u));
                if (j - E < 0 || j + E >= C || f - E < 0 || f + E >= R)
                    continue;
                float sum = 0.0f;
                int count = 0;
                for (int y = f - E; y <= f + E; ++y) {
                    const float *row = src.ptr<float>(y);
                    for (int x = j - E; x <= j + E; ++x)
                        if (row[x] != kNoHit) {
                            sum += row[x];
                            ++count;
                        }
                }
                // The hit that set the size may lie outside the window, for instance on ring 10
                // when E is 3. With no hit inside, the pixel stays empty.
                if (count == 0)
                    continue;
                const float m = sum / float(count);
                out.at<float>(f, j) = m;
                if (points) {
                    // The point is placed on the ray of its pixel. The angle is negative because
                    // columns run against the azimuth, as in drawBand. Writing X, Y and Z in place
                    // needs no lock: each pixel belongs to one worker and the loop never reads
                    // them.
                    const double alpha = -2.0 * M_PI * (j + 0.5) / C;
                    const double theta = M_PI * (f + 0.5) / R;
                    X.at<double>(f, j) = m * std::cos(alpha) * std::sin(theta);
                    Y.at<double>(f, j) = m * std::sin(alpha) * std::sin(theta);
                    Z.at<double>(f, j) = m * std::cos(theta);
                }
            }
        }
    });
    depth = out;
    timer.setText(QStringLiteral("FillPointFilter: %1 %2").arg(half).arg(0));
    return 0;
}

bool CPanoProcessor::finalizeCurrentScan()
{
    TicTocHelper timer(QStringLiteral("Finalize Pano Scan"));
    std::shared_ptr<ElementScan> s = std::dynamic_pointer_cast<ElementScan>(getElement());
    if (!s || reflectance.empty() || color.empty()) {
        qWarning() << Q_FUNC_INFO << "no scan or nothing rendered";
        return false;
    }
    // Strays go first, so they neither seed a fill nor enter its mean, and the holes they leave
    // can be filled in turn. A patch size of zero or less skips the filter.
    singlePointFilter(s->getPanoSinglePointPatchSize(), 0.1);
    fillPointFilter(s->getPanoFillPatchSize());

    const QString path = s->getOutputFile();
    if (path.trimmed().isEmpty()) {
        qWarning() << "Can not create VYXFile: " << path;
        return false;
    }
    const int R = reflectance.rows, C = reflectance.cols;
    const bool points = !X.empty() && !depth.empty();
    // Halves the block width until a block has at most 0x100000 pixels: 4000 rows by 8000 columns
    // come down to 250 columns, 32 blocks in all. The 64-bit product cannot overflow for large
    // panoramas, and the floor of 16 keeps the width from reaching zero for very tall ones.
    int w = C;
    while (qint64(R) * w > 0x100000)
        w /= 2;
    w = std::max(w, 16);

    // The new file is made complete beside the old one and only then takes
    // its place, so a stop or a failure leaves the old panorama intact.
    const QString temp = path + QStringLiteral(".rendering");
    bool ok = true;
    {
        const float version = float(ConfigFileHandler::getInstance()->getDouble(
            QStringLiteral("Import_VYXCompression"), 1.0));
        vyx::VYXWriter writer(version, 9);
        writer.setThreadCount(getThreads());
        writer.setPipelineDepth(std::max(1, std::min(4, getThreads())));
        if (!writer.createNewVYXFile(temp, false)) {
            qWarning() << "Can not create VYXFile: " << path;
            return false;
        }
        for (int col0 = 0; col0 < C;) {
            if (isTryStop())
                break;
            auto block = std::make_shared<vyx::ScanLineBlock>();
            // colEnd is inclusive while the end of cv::Range is exclusive, so the first block of
            // width 250 has colEnd 249 and the range 0 to 250.
            const int colEnd = std::min(C - 1, col0 + w - 1);
            const cv::Range cols(col0, colEnd + 1);
            block->isOrigin = true;
            block->scanID = s->getScanID();
            block->rows = R;
            block->cols = C;
            block->rowStart = 0;
            block->rowEnd = R - 1;
            block->colStart = col0;
            block->colEnd = colEnd;
            // The writer's own threads encode the blocks before; the copies
            // of the next one are made side by side meanwhile.
            const int layers = points ? 6 : 3;
            // Each layer number goes to one worker and fills a different member of the block, so
            // the workers share it without a lock.
            runWorkers(std::min(getThreads(), layers), [&](int t, int workers) {
                for (int layer = t; layer < layers; layer += workers) {
                    switch (layer) {
                    case 0:
                        block->reflectance = reflectance.colRange(cols).clone();
                        break;
                    case 1:
                        block->color = color.colRange(cols).clone();
                        break;
                    case 2:
                        // The comparison yields 255 or 0, which the division turns into 1 or 0.
                        // Filled pixels count as valid, removed ones do not; without points the
                        // whole mask is zero.
                        if (points)
                            block->valid = (depth.colRange(cols) != kNoHit) / 255;
                        else
                            block->valid = cv::Mat_<uchar>::zeros(R, colEnd - col0 + 1);
                        break;
                    case 3:
                        block->X = X.colRange(cols).clone();
                        break;
                    case 4:
                        block->Y = Y.colRange(cols).clone();
                        break;
                    default:
                        block->Z = Z.colRange(cols).clone();
                        break;
                    }
                }
            });
            if (writer.writeScanLineBlock(block) < 0) {
                ok = false;
                break;
            }
            col0 = colEnd + 1;
        }
        // Reached after a stop or a failed block as well, so the writer is closed before the
        // temporary file is removed or renamed.
        if (!writer.close())
            ok = false;
    }
    // Tested before ok, so a write that fails during a stop is not reported as an error.
    if (isTryStop()) {
        QFile::remove(temp);
        return true;
    }
    if (!ok) {
        qWarning() << Q_FUNC_INFO << "cannot write" << temp;
        QFile::remove(temp);
        return false;
    }
    // rename(2) replaces the old file in one step; a reader that still maps
    // it keeps its pages.
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) !=
        0) {
        qWarning() << Q_FUNC_INFO << "cannot replace" << path;
        QFile::remove(temp);
        return false;
    }
    // Set only once the new file is in place; a stop or failure leaves the scan's layer types as
    // they were.
    s->setPanoLayerTypes(points ? 0x1B00000 : 0xB00000);
    return true;
}
