/*
 * Checks the tile filters by running them over a cache layer cut into tiles and comparing the
 * outcome with the same work done on one plain matrix, or with small values worked out by hand.
 * FilterTest fills the source layer and keeps the matching matrix; a test then sets a filter's
 * layers and options, hands it the cache inside a CCommand and reads back the destination layer or
 * the filter's results. Further tests cover the walk over the tile range, refused input, tiles
 * that are held or lost, memory use, saved files and stop requests. Layer and tile size must be
 * set up before a filter computes.
 */
#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterConvert2Gray.h"
#include "CFilterFindBounds.h"
#include "CFilterFindMinMax.h"
#include "CFilterQuatize.h"
#include "CFilterSave.h"
#include "CFilterSpike.h"
#include "CFilterStatistics.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr quint64 kSource = 256;
constexpr quint64 kDest = 8;
// Marks a cell without a value. It is copied and never calculated with, so comparing with == is
// exact.
constexpr double kNoData = -1.6179238213760842e308;
// Tile edge in pixels; the fixture's layer of 3 x 2 tiles is therefore 96 wide and 64 high.
constexpr int kTile = 32;

// A layer of 3 x 2 square tiles holding a smooth surface with no-data holes
// and a few spikes, and the same values as one plain matrix.
class FilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cache = CImgCacheFactory::getInstance()->createCache();
        cache->setMinFreeProcessingMem(qint64(1) << 62);
        cache->setYDown(1);
        whole = cv::Mat(2 * kTile, 3 * kTile, CV_64F);
        // The fixed seed gives the same holes and spikes on each run, so a failure can be
        // repeated.
        cv::RNG rng(7);
        for (int r = 0; r < whole.rows; ++r)
            for (int c = 0; c < whole.cols; ++c)
                whole.at<double>(r, c) = 10 + 0.2 * r - 0.1 * c + rng.uniform(0.0, 0.3);
        for (int i = 0; i < 40; ++i)
            whole.at<double>(rng.uniform(0, whole.rows), rng.uniform(0, whole.cols)) = kNoData;
        // A spike that falls on a hole leaves it a hole: near 1.6e308 neighbouring doubles lie
        // about 2e292 apart, so adding 25 changes nothing. A cell drawn twice rises by 50.
        for (int i = 0; i < 15; ++i)
            whole.at<double>(rng.uniform(0, whole.rows), rng.uniform(0, whole.cols)) += 25;
        write(kSource, whole);
    }

    // Puts a matrix into a layer with its corner at pixel (0, 0). Tile size and no-data value come
    // first, then a request for tile (0, 0) brings the layer into being with the matrix's type.
    // That tile is freed at once, since a tile still held would be in the way of later requests.
    void write(quint64 layer, cv::Mat values)
    {
        cache->setTileSize(layer, QSize(kTile, kTile));
        cache->setIgnorer(layer, cv::Scalar(kNoData));
        ASSERT_TRUE(cache->requestTile(0, 0, layer, values.type()));
        cache->freeTile(0, 0, layer);
        QRectF rect(0, 0, values.cols, values.rows);
        ASSERT_TRUE(cache->setRect(layer, values, rect, false));
    }

    // The command is how a filter gets its input: the cache is passed as the parent object, and a
    // filter refuses a parent that is null or something else.
    std::shared_ptr<CCommand> command()
    {
        return std::make_shared<CCommand>(cache, CommandType::Plain);
    }

    // Reads the area of the fixture's matrix, whatever the layer, so the result can be compared
    // with a matrix of that size.
    cv::Mat read(quint64 layer, cv::Scalar fill = cv::Scalar::all(0))
    {
        return cache->getRect(layer, QRectF(0, 0, whole.cols, whole.rows), false, fill);
    }

    std::shared_ptr<CImgCache> cache;
    // The source layer's values in one piece, from which the tests derive what they expect.
    cv::Mat whole;
};

// Largest difference of two matrices over all cells and channels. Different sizes or types give
// 1e300, so a check for 0.0 fails plainly where cv::norm would throw.
double maxDiff(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return 1e300;
    return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}

} // namespace

// Every per-pixel filter over a multi-tile layer equals the same operation
// on the whole matrix.
TEST_F(FilterTest, GreyConversionEqualsTheWholeMatrix)
{
    auto filter = std::make_shared<CFilterConvert2Gray>(QStringLiteral("gray"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    // The surface runs from below 9 upwards, so some cells lie outside the ramp and have to take
    // the background 7, as the holes do.
    filter->ramp = {qMakePair(9.0, uchar(0)), qMakePair(12.0, uchar(100)),
                    qMakePair(40.0, uchar(254))};
    filter->setBackground(7);
    filter->setThreads(3);
    ASSERT_TRUE(filter->compute(command()));
    cv::Mat expected(whole.size(), CV_8UC1);
    // The expected image comes from the filter's own mapping function, so this test proves the
    // walk over the tiles and the threads; the mapping itself is checked with fixed numbers in the
    // next test.
    CFilterConvert2Gray::computeMap(whole, expected, 7, filter->ramp);
    EXPECT_EQ(maxDiff(read(kDest), expected), 0.0);
}

TEST_F(FilterTest, GreyMappingAndColourAverages)
{
    cv::Mat values = (cv::Mat_<double>(1, 5) << kNoData, 0, 5, 10, 11);
    cv::Mat grey(1, 5, CV_8UC1);
    // Both ends of the ramp belong to it: 0 gives 0 and 10 gives 254. Halfway, 5 gives 254 * 0.5 =
    // 127. The value 11 lies above the ramp and the no-data value far below it, so both take the
    // background 3.
    CFilterConvert2Gray::computeMap(values, grey, 3,
                                    {qMakePair(0.0, uchar(0)), qMakePair(10.0, uchar(254))});
    EXPECT_EQ(maxDiff(grey, (cv::Mat_<uchar>(1, 5) << 3, 0, 127, 254, 3)), 0.0);

    cv::Mat colour =
        (cv::Mat_<cv::Vec4b>(1, 2) << cv::Vec4b(30, 60, 90, 0), cv::Vec4b(30, 60, 90, 255));
    cv::Mat out(1, 2, CV_8UC1);
    // The fourth channel decides: with 0 the pixel takes the background 200, with 255 it takes the
    // average (30 + 60 + 90) / 3 = 60.
    CFilterConvert2Gray::convertColor(colour, out, 200);
    EXPECT_EQ(out.at<uchar>(0), 200);
    EXPECT_EQ(out.at<uchar>(1), 60);
}

TEST_F(FilterTest, MinMaxEqualsTheWholeMatrix)
{
    auto filter = std::make_shared<CFilterFindMinMax>(QStringLiteral("minmax"));
    filter->setSourceLayer(kSource);
    filter->setIgnorer(kNoData);
    ASSERT_TRUE(filter->compute(command()));
    double lo, hi;
    cv::matrixMinMaxIgnore(whole, lo, hi, kNoData);
    EXPECT_EQ(filter->getMin(), lo);
    EXPECT_EQ(filter->getMax(), hi);

    // With no valid value the results keep their starting values, a minimum far above the maximum,
    // which is how a caller can tell an empty layer. Using the same filter again also shows that
    // the results of the first compute do not linger.
    write(16, cv::Mat(8, 8, CV_64F, cv::Scalar(kNoData)));
    filter->setSourceLayer(16);
    ASSERT_TRUE(filter->compute(command()));
    EXPECT_EQ(filter->getMin(), 1.6179238213760842e308);
    EXPECT_EQ(filter->getMax(), -1.6179238213760842e308);
}

TEST_F(FilterTest, QuantisationEqualsTheWholeMatrix)
{
    auto filter = std::make_shared<CFilterQuatize>(QStringLiteral("quantise"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    filter->setIgnorer(kNoData);
    filter->setStep(0.5);
    filter->setOffset(-10);
    // Both fills alter cells by their neighbours, so they are off while the plain formula is
    // compared.
    filter->setSingleFill(false);
    filter->setMedianFill(false);
    ASSERT_TRUE(filter->compute(command()));
    cv::Mat expected(whole.size(), CV_32S);
    std::set<int> levels;
    for (int i = 0; i < int(whole.total()); ++i) {
        const double v = whole.at<double>(i);
        // The offset is added before the division by the step, and the cut goes towards zero: 12.3
        // gives 2.3 / 0.5 = 4.6, level 4. Values of 9.8 and 10.2 both give level 0, which is
        // therefore twice as wide as the others. INT_MIN stands for no data in the integer layer.
        expected.at<int>(i) = v == kNoData ? INT_MIN : int(std::trunc((v - 10) / 0.5));
        if (v != kNoData)
            levels.insert(expected.at<int>(i));
    }
    EXPECT_EQ(maxDiff(read(kDest), expected), 0.0);
    // The filter gathers the levels it met over all tiles and workers; INT_MIN is not among them.
    EXPECT_EQ(std::set<int>(filter->levels.begin(), filter->levels.end()), levels);

    // The destination just written holds integers, which makes it a source of the wrong type.
    filter->setSourceLayer(kDest);
    filter->setDestinationLayer(32);
    EXPECT_FALSE(filter->compute(command())) << "only double layers are quantised";
}

TEST(QuantiseFills, IsolatedLevelsAndHoles)
{
    // The lone 9 is surrounded by eight cells of 7 and takes their level; the return value counts
    // the one changed cell.
    cv::Mat_<int> sevens(3, 3, 7);
    sevens(1, 1) = 9;
    EXPECT_EQ(CFilterQuatize::singleFillInt(sevens), 1);
    EXPECT_EQ(cv::countNonZero(sevens != 7), 0);

    // A single known level in the corner is enough to fill all 30 cells, so the fill has to go on
    // from cells it has filled itself. With no level at all there is nothing to spread: the call
    // still succeeds and the holes stay.
    cv::Mat_<int> holes(5, 6, INT_MIN);
    holes(4, 0) = 4;
    EXPECT_TRUE(CFilterQuatize::medianFillInt(holes));
    EXPECT_EQ(cv::countNonZero(holes != 4), 0);

    cv::Mat_<int> empty(3, 3, INT_MIN);
    EXPECT_TRUE(CFilterQuatize::medianFillInt(empty));
    EXPECT_EQ(empty(1, 1), INT_MIN);
}

// The spike filter reads each tile with a margin, so its result over the
// tiles equals the filter run once over the whole matrix.
TEST_F(FilterTest, SpikeRemovalEqualsTheWholeMatrix)
{
    auto filter = std::make_shared<CFilterSpike>(QStringLiteral("spike"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    filter->setIgnorer(kNoData);
    // An even size is raised to the next odd one, so that the window has a middle cell; 4 becomes
    // 5.
    filter->setKernelSize(4);
    filter->setMaxDistance(2.0);
    filter->setThreads(4);
    ASSERT_TRUE(filter->compute(command()));
    EXPECT_EQ(filter->getKernelSize(), 5);

    // Half of the kernel of 5, rounded down. A rim of two no-data cells around the matrix stands
    // for the empty space that the outer tiles see beyond the layer's edge.
    const int h = 2;
    cv::Mat padded(whole.rows + 2 * h, whole.cols + 2 * h, CV_64F, cv::Scalar(kNoData));
    whole.copyTo(padded(cv::Rect(h, h, whole.cols, whole.rows)));
    // Starting from a copy gives the result the input value wherever the filter writes nothing.
    cv::Mat out = padded.clone();
    filter->spikeDouble(padded, out);
    const cv::Mat expected = out(cv::Rect(h, h, whole.cols, whole.rows)).clone();
    EXPECT_EQ(maxDiff(read(kDest, cv::Scalar(kNoData)), expected), 0.0);
    // Guards against a comparison that would also hold if the filter did nothing: the spikes were
    // raised by 25, so taking them out must show as a large change.
    EXPECT_GT(maxDiff(expected, whole), 20.0) << "the fixture's spikes were removed";
}

TEST_F(FilterTest, StatisticsOfAFewValues)
{
    cv::Mat values(4, 4, CV_64F, cv::Scalar(kNoData));
    values.at<double>(0, 0) = 1;
    values.at<double>(1, 2) = 2;
    values.at<double>(3, 3) = 3;
    write(16, values);
    auto filter = std::make_shared<CFilterStatistics>(QStringLiteral("stats"));
    filter->setSourceLayer(16);
    filter->setIgnorer(kNoData);
    ASSERT_TRUE(filter->compute(command()));
    EXPECT_EQ(filter->getCount(), 3);
    EXPECT_DOUBLE_EQ(filter->getMean(), 2);
    EXPECT_DOUBLE_EQ(filter->getAve(), 2);
    // The root mean square is taken about zero, (1 + 4 + 9) / 3 = 14 / 3 under the root. The
    // standard deviation divides by one less than the count: the squares about the mean 2 add up
    // to 2, and 2 / (3 - 1) = 1.
    EXPECT_DOUBLE_EQ(filter->getRms(), std::sqrt(14.0 / 3));
    EXPECT_DOUBLE_EQ(filter->getStd(), 1);
    EXPECT_EQ(filter->getMin(), 1);
    EXPECT_EQ(filter->getMax(), 3);
    EXPECT_DOUBLE_EQ(filter->valueBinWidth, 0.6);
    // Row 1 of each histogram holds the counts, so its sum must be the number of valid values. A
    // value left out at either end would show here.
    EXPECT_EQ(cv::sum(filter->normHistogram.row(1))[0], 3);
    EXPECT_EQ(cv::sum(filter->valueHistogram.row(1))[0], 3);
    EXPECT_EQ(filter->valueHistogram.at<double>(1, 10), 1) << "the maximum lands in the last bin";
}

TEST_F(FilterTest, StatisticsEqualTheWholeMatrix)
{
    auto filter = std::make_shared<CFilterStatistics>(QStringLiteral("stats"));
    filter->setSourceLayer(kSource);
    filter->setIgnorer(kNoData);
    ASSERT_TRUE(filter->compute(command()));
    const cv::Mat mask = whole != kNoData;
    cv::Scalar mean, stddev;
    cv::meanStdDev(whole, mean, stddev, mask);
    const int n = cv::countNonZero(mask);
    EXPECT_EQ(filter->getCount(), n);
    EXPECT_NEAR(filter->getMean(), mean[0], 1e-9);
    // OpenCV divides by n, the filter by n - 1, and the factor turns one into the other. The small
    // tolerance allows for sums made tile by tile, which round differently from one long sum.
    EXPECT_NEAR(filter->getStd(), stddev[0] * std::sqrt(double(n) / (n - 1)), 1e-9);
}

struct BoundsCase
{
    const char *name;
    int yDown;
    QRect data; // x, y, width, height in layer pixels
    int threshold;
};

// The parameter interface is added to the fixture instead of TestWithParam because FilterTest
// already derives from Test, which may be a base only once.
class FindBounds : public FilterTest, public ::testing::WithParamInterface<BoundsCase>
{
};

TEST_P(FindBounds, EnclosesTheData)
{
    const BoundsCase c = GetParam();
    // The fixture has chosen a direction in its own set-up, so the case's choice has to be made
    // before layer 16 is written.
    cache->setYDown(c.yDown);
    write(16, cv::Mat(2 * kTile, 3 * kTile, CV_8UC1, cv::Scalar(0)));
    if (!c.data.isEmpty()) {
        cv::Mat block(c.data.height(), c.data.width(), CV_8UC1, cv::Scalar(200));
        QRectF rect(c.data);
        ASSERT_TRUE(cache->setRect(16, block, rect, true));
    }
    auto filter = std::make_shared<CFilterFindBounds>(QStringLiteral("bounds"));
    filter->setSourceLayer(16);
    filter->threshold = c.threshold;
    ASSERT_TRUE(filter->compute(command()));
    if (c.data.isEmpty()) {
        // An empty layer leaves the bounds turned inside out: left 96 and top 64 lie past right
        // and bottom at -1. Built from two corner points, the rectangle keeps these values as they
        // are.
        EXPECT_EQ(filter->bounds, QRect(QPoint(3 * kTile, 2 * kTile), QPoint(-1, -1)));
    } else {
        // QRect counts its last pixel as inside, so right is left + width - 1: the inner block
        // runs from 20 to 69 across and from 10 to 49 down. The bounds follow the same rule.
        EXPECT_EQ(filter->bounds.left(), c.data.left());
        EXPECT_EQ(filter->bounds.right(), c.data.right());
        EXPECT_EQ(filter->bounds.top(), c.data.top()) << "bottom";
        EXPECT_EQ(filter->bounds.bottom(), c.data.bottom()) << "top";
    }
}

// The inner block touches all six tiles, so its bounds must be put together from several of them.
// The single pixel (40, 33) lies in tile (1, 1) at (8, 1), so an offset lost between tile and
// layer would show.
INSTANTIATE_TEST_SUITE_P(Layers, FindBounds,
                         ::testing::Values(BoundsCase{"full", 0, QRect(0, 0, 96, 64), 1},
                                           BoundsCase{"inner", 0, QRect(20, 10, 50, 40), 1},
                                           BoundsCase{"innerDown", 1, QRect(20, 10, 50, 40), 1},
                                           BoundsCase{"onePixel", 1, QRect(40, 33, 1, 1), 1},
                                           BoundsCase{"empty", 0, QRect(), 1}),
                         vyxtest::CaseName());

TEST_F(FilterTest, RefusesBadSourcesAndItsOwnLayer)
{
    auto filter = std::make_shared<CFilterSpike>(QStringLiteral("spike"));
    filter->setSourceLayer(kSource);
    // Writing into the source would change cells that neighbouring tiles still have to read as
    // their margin.
    filter->setDestinationLayer(kSource);
    filter->setIgnorer(kNoData);
    EXPECT_FALSE(filter->compute(command())) << "destination equal to the source";

    auto gray = std::make_shared<CFilterConvert2Gray>(QStringLiteral("gray"));
    // First a parent that is null, then one that is a valid object but of the wrong kind; both
    // must end in a plain false.
    EXPECT_FALSE(gray->compute(std::make_shared<CCommand>(nullptr, CommandType::Plain)));
    EXPECT_FALSE(gray->compute(std::make_shared<CCommand>(filter, CommandType::Plain)))
        << "not a cache";
}

// A destination tile that someone else keeps is given up on after the
// cache's request timeout; the filter reports the failure.
TEST_F(FilterTest, GivesUpOnATileHeldElsewhere)
{
    // Shortened so that the test does not sit out the usual wait.
    cache->setRequestTimeout(200);
    cache->setTileSize(kDest, QSize(kTile, kTile));
    // This request is kept open on purpose until the end of the test, which makes the tile
    // unavailable to the filter's workers.
    ASSERT_TRUE(cache->requestTile(1, 1, kDest, CV_8UC1));
    auto filter = std::make_shared<CFilterConvert2Gray>(QStringLiteral("gray"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    EXPECT_FALSE(filter->compute(command()));
    EXPECT_TRUE(filter->isError());
    cache->freeTile(1, 1, kDest);
}

// A source tile whose swap file went while it was swapped out is not worked
// on as a tile without values, nor read as a margin of no data around its
// neighbour: the filter fails, as the cache does.
namespace {

struct LostTileCase
{
    const char *name;
    // A plain function pointer, to which a lambda without captures converts. The filter is thus
    // made inside the test, and each run gets a fresh one.
    std::shared_ptr<CFilter> (*make)();
    // Only tile (0, 0) is filtered; the lost tile (1, 0) is then read as
    // its neighbour only.
    bool firstTileOnly;
};

class LostSourceTile : public FilterTest, public ::testing::WithParamInterface<LostTileCase>
{
};

} // namespace

TEST_P(LostSourceTile, FailsTheFilter)
{
    const LostTileCase &c = GetParam();
    // Even an empty cache is over a limit below zero, so freeing the tile sends it to disk at once
    // and there is a swap file to remove.
    cache->setMemLimit(-1);
    ASSERT_TRUE(cache->requestTile(1, 0, kSource, CV_64F));
    ASSERT_TRUE(cache->freeTile(1, 0, kSource));
    // Swap files are named by layer, tile x and tile y. The assertion also proves that the tile
    // really was swapped out.
    ASSERT_TRUE(QFile::remove(cache->getTempPath() + QStringLiteral("/256_1_0.tmp")));
    const std::shared_ptr<CFilter> filter = c.make();
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    filter->setIgnorer(kNoData);
    if (c.firstTileOnly)
        filter->setTileRange(0, 0, 0, 0);
    EXPECT_FALSE(filter->compute(command()));
    EXPECT_EQ(filter->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    // The failed read is counted once in the cache as well, so the loss can be seen there and not
    // only on the filter.
    EXPECT_EQ(cache->getTileFaults().fetch, 1u);
}

INSTANTIATE_TEST_SUITE_P(Filters, LostSourceTile,
                         ::testing::Values(LostTileCase{"minMaxOverIt",
                                                        [] {
                                                            return std::shared_ptr<CFilter>(
                                                                std::make_shared<CFilterFindMinMax>(
                                                                    QStringLiteral("minmax")));
                                                        },
                                                        false},
                                           LostTileCase{"spikeBesideIt",
                                                        [] {
                                                            auto f = std::make_shared<CFilterSpike>(
                                                                QStringLiteral("spike"));
                                                            // A kernel of 5 needs two pixels beyond the tile's
                                                            // edge, so tile (0, 0) cannot be filtered without
                                                            // reading from tile (1, 0).
                                                            f->setKernelSize(5);
                                                            return std::shared_ptr<CFilter>(f);
                                                        },
                                                        true}),
                         vyxtest::CaseName());

// Filters over a layer far larger than the budget keep the cache's count
// near its limit: released tiles go to disk while the walk goes on.
TEST(FilterMemory, StaysWithinTheBudget)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    const int side = 512; // 2 MiB per double tile
    cache->setTileSize(kSource, QSize(side, side));
    // 80 tiles of 2 MiB make 160 MiB. Each tile holds the single value x + y, from 0 to 9 + 7 =
    // 16, which gives the 17 levels expected at the end.
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 8; ++y) {
            auto tile = cache->requestTile(x, y, kSource, CV_64F);
            ASSERT_TRUE(tile);
            // The values must be written before freeTile, as a released tile may go to disk at any
            // time.
            static_cast<MatTile *>(tile.get())->getData().setTo(double(x + y));
            cache->freeTile(x, y, kSource);
        }
    std::atomic<bool> done{false};
    std::atomic<qint64> peak{0};
    std::thread watch([&] {
        while (!done) {
            // Only this thread writes the peak, so reading and then storing it loses no update. It
            // samples the count, and a spike between two samples can go unseen.
            peak = std::max<qint64>(peak, cache->getMemUsed());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto filter = std::make_shared<CFilterQuatize>(QStringLiteral("quantise"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    filter->setThreads(4);
    filter->setMedianFill(false);
    filter->setSingleFill(false);
    // The result is kept and checked only after the join: a failing ASSERT returns at once, and
    // destroying a thread that can still be joined ends the whole program.
    const bool ok = filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain));
    done = true;
    watch.join();
    ASSERT_TRUE(ok);
    // One worker holds a source tile of 8 bytes and a destination tile of 4 bytes per pixel,
    // together 3 * 4 bytes, or 3 MiB. The bound below allows twice that for each of the four
    // workers, 24 MiB above the limit.
    const qint64 perWorker = 3 * qint64(side) * side * 4;
    EXPECT_LT(peak.load(), cache->getMemLimit() + 2 * 4 * perWorker);
    // Without swaps the budget was never under pressure and the bound would prove nothing.
    EXPECT_GT(cache->getTileSwaps(), 0);
    EXPECT_EQ(filter->levels.size(), 17);
}

TEST_F(FilterTest, SaveLayerWritesGreyTiles)
{
    QTemporaryDir dir;
    cv::Mat levels(2 * kTile, kTile, CV_32S);
    // The levels run from 3 to 9 and are stretched to the greys 0 to 254. The layer is one tile
    // wide and two high, so two files are expected.
    for (int r = 0; r < levels.rows; ++r)
        for (int c = 0; c < levels.cols; ++c)
            levels.at<int>(r, c) = 3 + (r + c) % 7;
    levels.at<int>(5, 5) = INT_MIN;
    write(1024, levels);
    auto filter = std::make_shared<CFilterFindMinMax>(QStringLiteral("any"));
    filter->setSourceLayer(kSource);
    // The filter knows its cache only from a compute, so saving before the first one has to fail.
    // The layer saved need not be the one computed.
    EXPECT_FALSE(filter->saveLayer(dir.filePath(QStringLiteral("levels.png")), 1024, INT_MIN))
        << "no cache before a compute";
    ASSERT_TRUE(filter->compute(command()));
    ASSERT_TRUE(filter->saveLayer(dir.filePath(QStringLiteral("levels.png")), 1024, INT_MIN));
    // The layer used in between for the grey image must be gone again after the save.
    EXPECT_FALSE(cache->hasLayer(0x80000));

    cv::Mat first, second;
    // The file name gets the tile's number in the list, then its x and y, before the suffix.
    ASSERT_TRUE(cv::imreadUni(dir.filePath(QStringLiteral("levels_0_0_0.png")), first));
    ASSERT_TRUE(cv::imreadUni(dir.filePath(QStringLiteral("levels_1_0_1.png")), second));
    EXPECT_EQ(first.at<uchar>(0, 0), 0) << "level 3";
    EXPECT_EQ(first.at<uchar>(0, 6), 254) << "level 9";
    EXPECT_EQ(first.at<uchar>(5, 5), 0) << "no data";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

    EXPECT_FALSE(
        filter->saveLayer(dir.filePath(QStringLiteral("missing/levels.png")), 1024, INT_MIN))
        << "a folder that does not exist";
    // Layer 4096 was never written, so there is nothing to save.
    EXPECT_FALSE(filter->saveLayer(dir.filePath(QStringLiteral("levels.png")), 4096, INT_MIN));
}

TEST_F(FilterTest, SaveKeepsDoublesAsQuantisedMatrices)
{
    QTemporaryDir dir;
    auto save = std::make_shared<CFilterSave>(QStringLiteral("save"));
    save->setSourceLayer(kSource);
    save->namePattern = dir.filePath(QStringLiteral("surface_%1_%2_%3"));
    ASSERT_TRUE(save->compute(command()));
    cv::Mat tile;
    ASSERT_TRUE(
        cv::LoadBlockQuantization(dir.filePath(QStringLiteral("surface_3_1_1.qdim")), tile));
    const cv::Mat expected = whole(cv::Rect(kTile, kTile, kTile, kTile));
    const cv::Mat valid = expected != kNoData;
    cv::Mat diff;
    cv::absdiff(tile, expected, diff);
    double worst;
    // The mask leaves the holes out, since only valid values have to come back within the rounding
    // error. The bound of 0.0005 is half of a step of 0.001.
    cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, valid);
    EXPECT_LE(worst, 0.0005 + 1e-9);
}

struct SaveNameCase
{
    const char *name;
    // The tile edge in metres of the filter's section element; negative for
    // a filter without an element.
    double edge;
    // The file of tile (2, 1), the sixth of the list.
    const char *file;
};

class SaveNames : public FilterTest, public ::testing::WithParamInterface<SaveNameCase>
{
};

TEST_P(SaveNames, GiveTheTileCornerInMetres)
{
    const SaveNameCase c = GetParam();
    QTemporaryDir dir;
    auto save = std::make_shared<CFilterSave>(QStringLiteral("save"));
    save->setSourceLayer(kSource);
    save->namePattern = dir.filePath(QStringLiteral("surface_%1_%2_%3"));
    // A negative edge leaves the filter without an element, which is a different case from an
    // element whose edge is 0.
    if (c.edge >= 0) {
        auto section = std::make_shared<ElementBaseSection>();
        section->setImgTileSize(c.edge);
        save->setElement(section);
    }
    ASSERT_TRUE(save->compute(command()));
    // One file for each of the six tiles; two tiles given the same name would overwrite each other
    // and lower the count.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 6);
    cv::Mat tile;
    ASSERT_TRUE(cv::LoadBlockQuantization(dir.filePath(QString::fromLatin1(c.file)), tile))
        << QDir(dir.path()).entryList(QDir::Files).join(' ').toStdString();
    const cv::Mat expected = whole(cv::Rect(2 * kTile, kTile, kTile, kTile));
    cv::Mat diff;
    cv::absdiff(tile, expected, diff);
    double worst;
    cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, expected != kNoData);
    EXPECT_LE(worst, 0.0005 + 1e-9);
}

// The tile's indices are multiplied by the edge: tile (2, 1) becomes 40 and 20 with an edge of 20,
// and 1 and 0.5 with half a metre. An edge of 0 would put all tiles at the same corner, so the
// plain indices are used, as they are without an element.
INSTANTIATE_TEST_SUITE_P(Sections, SaveNames,
                         ::testing::Values(SaveNameCase{"noElement", -1, "surface_5_2_1.qdim"},
                                           SaveNameCase{"layout", 20, "surface_5_40_20.qdim"},
                                           SaveNameCase{"halfMetre", 0.5, "surface_5_1_0.5.qdim"},
                                           SaveNameCase{"noTileEdge", 0, "surface_5_2_1.qdim"}),
                         vyxtest::CaseName());

// The tile range of a filter: filled from the layer once, kept for later
// computes, set by hand in (minX, minY, maxX, maxY) order; every entry of the
// range counts in the progress, also where the layer has no tile.
TEST(FilterRange, WalksTheRangeItWasGiven)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setTileSize(kSource, QSize(4, 4));
    for (int x = 0; x < 5; ++x)
        for (int y = 4; y < 9; ++y) {
            // The gap in the layer: 5 x 5 places less this one make 24 tiles.
            if (x == 3 && y == 6)
                continue;
            ASSERT_TRUE(cache->requestTile(x, y, kSource, CV_64F));
            cache->freeTile(x, y, kSource);
        }
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    auto filter = std::make_shared<CFilterQuatize>(QStringLiteral("quantise"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    filter->setThreads(2);
    // Both ends count, so x from 2 to 3 and y from 5 to 7 give six entries. Five get a destination
    // tile, as (3, 6) has no source, but the progress still reaches 6 of 6.
    filter->setTileRange(2, 5, 3, 7);
    ASSERT_TRUE(filter->compute(command));
    std::set<std::pair<qint64, qint64>> written;
    const cv::Mat list = cache->getTileList(kDest);
    for (int r = 0; r < list.rows; ++r)
        written.emplace(list.ptr<qint64>(r)[0], list.ptr<qint64>(r)[1]);
    const std::set<std::pair<qint64, qint64>> expected{{2, 5}, {2, 6}, {2, 7}, {3, 5}, {3, 7}};
    EXPECT_EQ(written, expected);
    QString text;
    float progress = 0, total = 0;
    filter->getStatus(text, progress, total);
    EXPECT_EQ(progress, 6.0f);
    EXPECT_EQ(total, 6.0f);

    // A fresh filter takes the whole layer and keeps that range.
    auto fresh = std::make_shared<CFilterQuatize>(QStringLiteral("quantise"));
    fresh->setSourceLayer(kSource);
    fresh->setDestinationLayer(32);
    ASSERT_TRUE(fresh->compute(command));
    EXPECT_EQ(cache->getTileList(32).rows, 24);
    cache->setTileSize(64, QSize(4, 4));
    ASSERT_TRUE(cache->requestTile(9, 9, 64, CV_64F));
    cache->freeTile(9, 9, 64);
    // The range kept from the first compute is x 0 to 4 and y 4 to 8. The new layer's only tile
    // lies outside it, so the compute succeeds without writing anything; a filter meant for
    // another layer needs its range set again.
    fresh->setSourceLayer(64);
    fresh->setDestinationLayer(128);
    ASSERT_TRUE(fresh->compute(command));
    EXPECT_FALSE(cache->hasLayer(128)) << "tile (9, 9) lies outside the first layer's range";
}

// A stop request ends each worker's share after the tile it is working on.
TEST_F(FilterTest, SpikeRemovalStopsOnRequest)
{
    auto filter = std::make_shared<CFilterSpike>(QStringLiteral("spike"));
    filter->setSourceLayer(kSource);
    filter->setDestinationLayer(kDest);
    filter->setIgnorer(kNoData);
    // With one worker there is one share, so exactly one tile is written although the stop was set
    // before the compute. More workers could each finish a tile of their own.
    filter->setThreads(1);
    filter->setTryStop(true);
    // A stopped compute still returns true, so a caller has to look at the stop request to know
    // that the layer is incomplete.
    ASSERT_TRUE(filter->compute(command()));
    EXPECT_EQ(cache->getTileList(kDest).rows, 1);
}
