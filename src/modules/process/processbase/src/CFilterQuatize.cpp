/*
 * Turns a layer of doubles into integer levels and tidies each tile in place. For a tile, compute
 * quantises the pixels, lets singleFillInt replace isolated levels, lets medianFillInt close the
 * gaps, and then adds the levels that remain to the shared set. Single fill has to come first, so
 * that a stray level is dealt with before the gap filling could spread it. Both fills see one tile
 * only, so neighbours beyond a tile's edge do not count.
 */
#include "CFilterQuatize.h"

#include "CImgCache.h"
#include "Tile.h"
#include "foundation/cputimer.h"
#include "matrix/matrixhelpSeq.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <climits>
#include <cmath>
#include <vector>

namespace {

constexpr int kNoData = INT_MIN;

// The value of rank n / 2 among the n collected values.
int median(std::vector<double> &values)
{
    // Needs at least one value. singleFillInt's block holds the pixel itself, and medianFillInt
    // tests for an empty block first.
    if (values.size() == 1)
        return int(values[0]);
    return int(
        cv::quickSelect(values.data(), unsigned(values.size()), unsigned(values.size() / 2)));
}

// The block is cut off at the matrix border, so it covers 9 pixels inside, 6 at an edge and 4 in a
// corner. The centre is collected too when it holds data.
void collectBlock(const cv::Mat_<int> &m, int r, int c, std::vector<double> &out)
{
    out.clear();
    for (int rr = std::max(0, r - 1); rr <= std::min(m.rows - 1, r + 1); ++rr)
        for (int cc = std::max(0, c - 1); cc <= std::min(m.cols - 1, c + 1); ++cc)
            if (m(rr, cc) != kNoData)
                out.push_back(m(rr, cc));
}

} // namespace

CFilterQuatize::CFilterQuatize(const QString &name) : CFilter(name)
{}

CFilterQuatize::~CFilterQuatize() = default;

double CFilterQuatize::getOffset()
{
    return offset;
}

void CFilterQuatize::setOffset(double value)
{
    offset = value;
}

double CFilterQuatize::getStep()
{
    return step;
}

void CFilterQuatize::setStep(double value)
{
    step = value;
}

bool CFilterQuatize::getSingleFill()
{
    return singleFill;
}

void CFilterQuatize::setSingleFill(bool value)
{
    singleFill = value;
}

bool CFilterQuatize::getMedianFill()
{
    return medianFill;
}

void CFilterQuatize::setMedianFill(bool value)
{
    medianFill = value;
}

// Works in place in row order, so a pixel visited later already sees the replacements made before
// it. A 9 surrounded by eight 5s has no equal neighbour and becomes 5; a level with no data around
// it gets its own value back but is still counted.
int CFilterQuatize::singleFillInt(cv::Mat_<int> &m)
{
    std::vector<double> block;
    block.reserve(9);
    int isolated = 0;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            const int p = m(r, c);
            if (p == kNoData)
                continue;
            int equal = 0;
            for (int rr = std::max(0, r - 1); rr <= std::min(m.rows - 1, r + 1); ++rr)
                for (int cc = std::max(0, c - 1); cc <= std::min(m.cols - 1, c + 1); ++cc)
                    if ((rr != r || cc != c) && m(rr, cc) == p)
                        ++equal;
            // One equal neighbour is not enough: both pixels of a lone pair count as isolated when
            // they are tested.
            if (equal > 1)
                continue;
            collectBlock(m, r, c, block);
            m(r, c) = median(block);
            ++isolated;
        }
    return isolated;
}

// Each pass marks first and fills afterwards, so data grows by one pixel per pass: a row holding 7
// and three gaps takes three passes. Filling while scanning would drag the 7 along the whole row
// at once. The loop ends because every marked pixel has a data neighbour and becomes data; a tile
// without any data marks nothing and returns at once.
bool CFilterQuatize::medianFillInt(cv::Mat_<int> &m)
{
    std::vector<double> block;
    block.reserve(9);
    std::vector<cv::Point> marked;
    for (;;) {
        marked.clear();
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) {
                if (m(r, c) != kNoData)
                    continue;
                bool nextToData = false;
                for (int rr = std::max(0, r - 1); rr <= std::min(m.rows - 1, r + 1) && !nextToData;
                     ++rr)
                    for (int cc = std::max(0, c - 1); cc <= std::min(m.cols - 1, c + 1); ++cc)
                        if (m(rr, cc) != kNoData) {
                            nextToData = true;
                            break;
                        }
                if (nextToData)
                    marked.emplace_back(c, r);
            }
        if (marked.empty())
            return true;
        // Pixels filled earlier in this pass already count in the blocks of those that follow.
        for (const cv::Point &p : marked) {
            collectBlock(m, p.y, p.x, block);
            if (!block.empty())
                m(p.y, p.x) = median(block);
        }
    }
}

bool CFilterQuatize::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    const int type = cache->determineLayerType(sourceLayer);
    if (type != CV_64F)
        return false;
    if (!refuseSameLayers())
        return false;
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    // Set before the walk, because pixels without data are not written below and keep what the
    // destination tile holds when it is checked out.
    cache->setIgnorer(destinationLayer, cv::Scalar(kNoData, 0, 0, 0));
    const QString text = QCoreApplication::translate("CFilter", "Quantize %1 of %2");
    return walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int x, int y) {
            if (!cache->hasTile(x, y, sourceLayer))
                return true;
            std::shared_ptr<Tile> src, dst;
            cv::Mat S, D;
            if (!checkOut(x, y, sourceLayer, type, src, S))
                return false;
            if (!checkOut(x, y, destinationLayer, CV_32S, dst, D)) {
                cache->freeTile(x, y, sourceLayer);
                return false;
            }
            if (D.type() == CV_32S && D.size() == S.size() && S.type() == CV_64F) {
                // One running index covers the whole tile, which needs both matrices to be stored
                // without gaps between their rows.
                const size_t n = S.total();
                const double *in = S.ptr<double>();
                int *out = D.ptr<int>();
                for (size_t i = 0; i < n; ++i) {
                    const double v = in[i];
                    if (v == ignorer)
                        continue;
                    // Cutting towards zero with offset 0 and step 0.5 turns 1.3 into 2 and -1.3
                    // into -2. Level 0 therefore takes all values between -0.5 and 0.5, twice the
                    // width of the other levels.
                    const double q = std::trunc((v + offset) / step);
                    // Converting a double outside the int range is undefined in C++, so the range
                    // is tested first. Infinity and NaN, as from a step of 0, fail the test and
                    // become no-data.
                    out[i] = (q >= double(INT_MIN) && q <= double(INT_MAX)) ? int(q) : kNoData;
                }
                // This header shares the tile's memory, so the fills change the tile itself and
                // out shows their result below.
                cv::Mat_<int> levelsTile(D);
                if (singleFill) {
                    tic();
                    const int count = singleFillInt(levelsTile);
                    toc(QStringLiteral("Single Filter %1").arg(count));
                }
                tic();
                if (medianFill)
                    medianFillInt(levelsTile);
                toc(QStringLiteral("Median Fill"));
                QSet<int> found;
                for (size_t i = 0; i < n; ++i)
                    if (out[i] != kNoData)
                        found.insert(out[i]);
                // The tile's levels are gathered without the lock, which then covers only the
                // union into the set shared by the workers.
                std::lock_guard<std::mutex> merge(mergeMutex());
                levels.unite(found);
            }
            S.release();
            D.release();
            cache->freeTile(x, y, sourceLayer);
            cache->freeTile(x, y, destinationLayer);
            return true;
        },
        text);
}
