#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QByteArray>
#include <QFile>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr quint64 kLayer = 2;
constexpr int kTileW = 64;
constexpr int kTileH = 48;
constexpr double kIgnorer = -7;
constexpr double kFill = -9;

qint64 floorDiv(qint64 a, qint64 b)
{
    return qint64(std::floor(double(a) / double(b)));
}

std::shared_ptr<CImgCache> newCache(int yDown)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setYDown(yDown);
    return cache;
}

// Gives the layer its tile size, no-data value and the first tile that fixes
// its type, as every user of the area operations does.
void prepareLayer(CImgCache &cache, quint64 layer, int type, QSize size = QSize(kTileW, kTileH))
{
    cache.setTileSize(layer, size);
    cache.setIgnorer(layer, cv::Scalar::all(kIgnorer));
    ASSERT_TRUE(cache.requestTile(0, 0, layer, type));
    ASSERT_TRUE(cache.freeTile(0, 0, layer));
}

std::set<std::pair<qint64, qint64>> tileSet(CImgCache &cache, quint64 layer)
{
    std::set<std::pair<qint64, qint64>> out;
    const cv::Mat list = cache.getTileList(layer);
    for (int r = 0; r < list.rows; ++r)
        out.emplace(list.ptr<qint64>(r)[0], list.ptr<qint64>(r)[1]);
    return out;
}

double maxDiff(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return 1e300;
    if (a.empty())
        return 0;
    return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}

// A plain matrix of a part of the layer, indexed by ascending layer y, next
// to the tile grid the cache should have.
struct PlainLayer
{
    QRect region;
    cv::Mat values;
    std::set<std::pair<qint64, qint64>> tiles;

    PlainLayer(QRect r, int type)
        : region(r), values(r.height(), r.width(), type, cv::Scalar::all(kIgnorer))
    {
        tiles.emplace(0, 0);
    }

    // data is in image order of the cache's row direction.
    void write(const cv::Mat &data, QRect rect, bool yDown)
    {
        for (int r = 0; r < rect.height(); ++r) {
            const int y = yDown ? rect.y() + r : rect.y() + rect.height() - 1 - r;
            data.row(r).copyTo(
                values(cv::Rect(rect.x() - region.x(), y - region.y(), rect.width(), 1)));
        }
        for (qint64 ty = floorDiv(rect.y(), kTileH); ty <= floorDiv(rect.bottom(), kTileH); ++ty)
            for (qint64 tx = floorDiv(rect.x(), kTileW); tx <= floorDiv(rect.right(), kTileW); ++tx)
                tiles.emplace(tx, ty);
    }

    // What the cache should answer for rect, in image order.
    cv::Mat read(QRect rect, bool yDown) const
    {
        cv::Mat out(rect.height(), rect.width(), values.type(), cv::Scalar::all(kFill));
        for (int r = 0; r < rect.height(); ++r) {
            const int y = yDown ? rect.y() + r : rect.y() + rect.height() - 1 - r;
            for (int c = 0; c < rect.width(); ++c) {
                const int x = rect.x() + c;
                if (!tiles.count({floorDiv(x, kTileW), floorDiv(y, kTileH)}))
                    continue;
                values(cv::Rect(x - region.x(), y - region.y(), 1, 1))
                    .copyTo(out(cv::Rect(c, r, 1, 1)));
            }
        }
        return out;
    }
};

struct AreaCase
{
    const char *name;
    QRect write;
    QRect read;
};

const AreaCase kAreaCases[] = {
    {"insideOneTile", QRect(5, 5, 20, 10), QRect(0, 0, 64, 48)},
    {"acrossFourTiles", QRect(40, 30, 50, 40), QRect(30, 20, 80, 60)},
    {"negativeCoordinates", QRect(-100, -70, 130, 90), QRect(-120, -80, 200, 150)},
    {"readBeyondTheTiles", QRect(0, 0, 64, 48), QRect(-10, -60, 100, 160)},
    {"singlePixelOnACorner", QRect(63, 47, 1, 1), QRect(62, 46, 3, 3)},
};

struct TypeCase
{
    const char *name;
    int type;
};

const TypeCase kTypes[] = {
    {"gray8", CV_8UC1}, {"rgb8", CV_8UC3}, {"float32", CV_32F}, {"points", CV_64FC3}};

using AreaParam = std::tuple<AreaCase, TypeCase, bool>;

class LayerArea : public ::testing::TestWithParam<AreaParam>
{
};

} // namespace

// Writes a block across tile borders and reads a rectangle around it back:
// every pixel equals the plain matrix, the pixels of missing tiles are the
// fill value, and exactly the touched tiles exist.
TEST_P(LayerArea, MatchesAPlainMatrix)
{
    const AreaCase c = std::get<0>(GetParam());
    const int type = std::get<1>(GetParam()).type;
    const bool yDown = std::get<2>(GetParam());
    auto cache = newCache(yDown);
    prepareLayer(*cache, kLayer, type);

    cv::Mat data(c.write.height(), c.write.width(), type);
    cv::randu(data, cv::Scalar::all(0), cv::Scalar::all(200));
    PlainLayer plain(QRect(-300, -300, 700, 700), type);
    plain.write(data, c.write, yDown);

    QRectF rect(c.write);
    ASSERT_TRUE(cache->setRect(kLayer, data, rect, false));
    EXPECT_EQ(tileSet(*cache, kLayer), plain.tiles);

    const cv::Mat got = cache->getRect(kLayer, QRectF(c.read), false, cv::Scalar::all(kFill));
    EXPECT_EQ(maxDiff(got, plain.read(c.read, yDown)), 0.0);
    EXPECT_EQ(cache->getIgnorer(kLayer), cv::Scalar::all(kIgnorer));

    // Read into a matrix of the caller's that holds other values, and into a
    // view of a larger one: every pixel is written, in place, and nothing
    // around the view.
    cv::Mat reused(c.read.height(), c.read.width(), type, cv::Scalar::all(77));
    const uchar *kept = reused.data;
    ASSERT_TRUE(cache->getRect(kLayer, QRectF(c.read), false, cv::Scalar::all(kFill), reused));
    EXPECT_EQ(reused.data, kept);
    EXPECT_EQ(maxDiff(reused, got), 0.0);
    cv::Mat outer(c.read.height() + 2, c.read.width() + 2, type, cv::Scalar::all(77));
    cv::Mat view = outer(cv::Rect(1, 1, c.read.width(), c.read.height()));
    kept = view.data;
    ASSERT_TRUE(cache->getRect(kLayer, QRectF(c.read), false, cv::Scalar::all(kFill), view));
    EXPECT_EQ(view.data, kept);
    EXPECT_EQ(maxDiff(view, got), 0.0);
    view.setTo(cv::Scalar::all(77));
    EXPECT_EQ(maxDiff(outer, cv::Mat(outer.size(), type, cv::Scalar::all(77))), 0.0);

    // A reader of the layer gives the same, from the tiles it took on its
    // first read as from the cache on its second; so do its views, laid
    // together, the blocks without a tile being the fill value's.
    {
        CImgCache::AreaReader reader(*cache, kLayer);
        for (int pass = 0; pass < 2; ++pass) {
            cv::Mat read(1, 1, CV_8U);
            ASSERT_TRUE(reader.getRect(QRectF(c.read), false, cv::Scalar::all(kFill), read));
            EXPECT_EQ(maxDiff(read, got), 0.0) << "pass " << pass;
        }
        std::vector<CImgCache::AreaReader::Block> blocks;
        ASSERT_TRUE(reader.viewRect(QRectF(c.read), blocks));
        cv::Mat laid(got.size(), got.type(), cv::Scalar::all(77));
        cv::Mat covered = cv::Mat::zeros(got.size(), CV_8U);
        for (const auto &block : blocks) {
            const cv::Rect at(block.col, block.row, block.cols, block.rows);
            covered(at) += 1;
            if (block.data.empty())
                laid(at).setTo(cv::Scalar::all(kFill));
            else
                block.data.copyTo(laid(at));
        }
        EXPECT_EQ(cv::countNonZero(covered != 1), 0) << "each pixel in exactly one block";
        EXPECT_EQ(maxDiff(laid, got), 0.0);
    }

    if (type == CV_32F) {
        for (const QPoint p : {c.write.topLeft(), c.write.bottomRight(), c.read.topLeft()}) {
            bool ok = false;
            const double v = cache->getPixel(p.x(), p.y(), kLayer, ok);
            const float expected = plain.read(QRect(p, QSize(1, 1)), yDown).at<float>(0);
            EXPECT_EQ(ok, expected != kFill) << p.x() << "," << p.y();
            EXPECT_EQ(v, ok ? double(expected) : 0.0) << p.x() << "," << p.y();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Areas, LayerArea,
                         ::testing::Combine(::testing::ValuesIn(kAreaCases),
                                            ::testing::ValuesIn(kTypes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<AreaParam> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "_yDown" : "_yUp");
                         });

TEST(LayerAreaRange, GetAreaOverLayersAndClippedToRect)
{
    auto cache = newCache(1);
    cache->setTileSize(kLayer, QSize(100, 100));
    cache->setTileSize(4, QSize(100, 100));
    for (int x = 0; x < 4; ++x) {
        ASSERT_TRUE(cache->requestTile(x, 0, kLayer, CV_8UC1));
        cache->freeTile(x, 0, kLayer);
    }
    ASSERT_TRUE(cache->requestTile(-2, 5, 4, CV_8UC1));
    cache->freeTile(-2, 5, 4);

    qint64 minX, minY, maxX, maxY;
    ASSERT_TRUE(cache->getArea(minX, minY, maxX, maxY, kLayer, QRectF(0, 0, 100, 100)));
    EXPECT_EQ(std::make_tuple(minX, minY, maxX, maxY), std::make_tuple(0, 0, 1, 0))
        << "a rectangle ending on a tile border includes the next tile";

    ASSERT_TRUE(cache->getArea(minX, minY, maxX, maxY, 0, QRectF()));
    EXPECT_EQ(std::make_tuple(minX, minY, maxX, maxY), std::make_tuple(-2, 0, 3, 5));

    EXPECT_FALSE(cache->getArea(minX, minY, maxX, maxY, 8, QRectF()));
    EXPECT_EQ(std::make_tuple(minX, minY, maxX, maxY), std::make_tuple(0, 0, -1, -1));

    cache->removeTile(-2, 5, 4);
    ASSERT_TRUE(cache->getArea(minX, minY, maxX, maxY, 4, QRectF()));
    EXPECT_EQ(std::make_tuple(minX, minY, maxX, maxY),
              std::make_tuple(qint64(INT_MAX), qint64(INT_MAX), qint64(INT_MIN), qint64(INT_MIN)));
}

// The whole layer is read when no rectangle is given: all 200 x 200 pixels of
// four 100 x 100 tiles, not one row and column less.
TEST(LayerAreaRange, EmptyRectangleReadsTheWholeLayer)
{
    auto cache = newCache(0);
    prepareLayer(*cache, kLayer, CV_32F, QSize(100, 100));
    cv::Mat data(200, 200, CV_32F);
    cv::randu(data, 0, 100);
    QRectF rect(0, 0, 200, 200);
    ASSERT_TRUE(cache->setRect(kLayer, data, rect, false));
    const cv::Mat got = cache->getRect(kLayer, QRectF(), false, cv::Scalar::all(kFill));
    EXPECT_EQ(maxDiff(got, data), 0.0);
}

TEST(LayerAreaRange, ExtentTestAllowsOnePixelAround)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_8UC1, QSize(100, 100));
    struct Probe
    {
        QRectF rect;
        bool valid;
    };
    for (const Probe &p :
         {Probe{QRectF(-5, -5, 4.5, 4.5), true}, Probe{QRectF(100.5, 0, 3, 3), true},
          Probe{QRectF(101.5, 0, 3, 3), false}, Probe{QRectF(0, -10, 5, 8.5), false}}) {
        EXPECT_EQ(cache->isValidRect(kLayer, p.rect), p.valid) << p.rect.x() << "," << p.rect.y();
        EXPECT_EQ(cache->getRect(kLayer, p.rect, true, cv::Scalar(0)).empty(), !p.valid);
    }
    EXPECT_FALSE(cache->isValidRect(8, QRectF(0, 0, 10, 10)));
    EXPECT_TRUE(cache->getRect(8, QRectF(0, 0, 10, 10), false, cv::Scalar(0)).empty());

    CImgCache::AreaReader reader(*cache, kLayer);
    for (const Probe &p :
         {Probe{QRectF(-5, -5, 4.5, 4.5), true}, Probe{QRectF(100.5, 0, 3, 3), true},
          Probe{QRectF(101.5, 0, 3, 3), false}, Probe{QRectF(0, -10, 5, 8.5), false}}) {
        cv::Mat read;
        EXPECT_EQ(reader.isValidRect(p.rect), p.valid) << p.rect.x() << "," << p.rect.y();
        EXPECT_EQ(reader.getRect(p.rect, true, cv::Scalar(0), read), p.valid);
    }
    CImgCache::AreaReader missing(*cache, 8);
    cv::Mat read;
    EXPECT_FALSE(missing.isValidRect(QRectF(0, 0, 10, 10)));
    EXPECT_FALSE(missing.getRect(QRectF(0, 0, 10, 10), false, cv::Scalar(0), read));
}

// A reader holds the tiles it read until it goes: only then can a writer
// have them, and a new reader sees what was written.
TEST(LayerAreaRange, ReaderLetsItsTilesGoWhenDone)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_32F);
    cache->setRequestTimeout(50);
    cv::Mat ones(kTileH, kTileW, CV_32F, cv::Scalar(1));
    QRectF tile(0, 0, kTileW, kTileH);
    ASSERT_TRUE(cache->setRect(kLayer, ones, tile, false));
    cv::Mat read;
    {
        CImgCache::AreaReader reader(*cache, kLayer);
        ASSERT_TRUE(reader.getRect(QRectF(3, 4, 5, 6), false, cv::Scalar(0), read));
        EXPECT_EQ(cv::norm(read, cv::Mat(6, 5, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0);
        // Other readers share the tile meanwhile; a writer waits for it in vain.
        EXPECT_EQ(cache->getRect(kLayer, QRectF(3, 4, 5, 6), false, cv::Scalar(0)).at<float>(0),
                  1.0f);
        EXPECT_FALSE(cache->requestTile(0, 0, kLayer, CV_32F));
    }
    cache->setRequestTimeout(60000);
    cv::Mat twos(kTileH, kTileW, CV_32F, cv::Scalar(2));
    ASSERT_TRUE(cache->setRect(kLayer, twos, tile, false));
    CImgCache::AreaReader reader(*cache, kLayer);
    ASSERT_TRUE(reader.getRect(QRectF(3, 4, 5, 6), false, cv::Scalar(0), read));
    EXPECT_EQ(cv::norm(read, cv::Mat(6, 5, CV_32F, cv::Scalar(2)), cv::NORM_INF), 0.0);
}

// Under a tile budget a reader holds only the last tiles it read: one that
// read a whole row of tiles leaves the first of them to a writer, and what
// it read stays what it read.
TEST(LayerAreaRange, ReaderUnderABudgetHoldsOnlyItsLastTiles)
{
    auto cache = newCache(1);
    cache->setTileBudget(qint64(64) << 20);
    prepareLayer(*cache, kLayer, CV_32F);
    constexpr int kTiles = 6;
    cv::Mat ones(kTileH, kTiles * kTileW, CV_32F, cv::Scalar(1));
    QRectF row(0, 0, kTiles * kTileW, kTileH);
    ASSERT_TRUE(cache->setRect(kLayer, ones, row, false));
    cache->setRequestTimeout(50);
    CImgCache::AreaReader reader(*cache, kLayer);
    cv::Mat read;
    for (int t = 0; t < kTiles; ++t) {
        ASSERT_TRUE(reader.getRect(QRectF(t * kTileW + 3, 4, 5, 6), false, cv::Scalar(0), read));
        EXPECT_EQ(cv::norm(read, cv::Mat(6, 5, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0) << t;
    }
    ASSERT_TRUE(cache->requestTile(0, 0, kLayer, CV_32F));
    cache->freeTile(0, 0, kLayer);
    EXPECT_FALSE(cache->requestTile(kTiles - 1, 0, kLayer, CV_32F));
    ASSERT_TRUE(reader.getRect(QRectF(3, 4, 5, 6), false, cv::Scalar(0), read));
    EXPECT_EQ(cv::norm(read, cv::Mat(6, 5, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0);
}

// A reader that cannot have a tile at once lets go of those it holds before
// it waits: a writer waiting for one of them gets it, although the tile the
// reader waits for comes free only once that writer is done. A reader that
// waited holding its tile would keep the three of them waiting until the
// cache gave up.
TEST(LayerAreaRange, ReaderWaitsHoldingNothing)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_32F);
    cv::Mat ones(kTileH, 2 * kTileW, CV_32F, cv::Scalar(1));
    QRectF both(0, 0, 2 * kTileW, kTileH);
    ASSERT_TRUE(cache->setRect(kLayer, ones, both, false));
    CImgCache::AreaReader reader(*cache, kLayer);
    cv::Mat first, second;
    ASSERT_TRUE(reader.getRect(QRectF(3, 4, 5, 6), false, cv::Scalar(0), first));
    ASSERT_TRUE(cache->requestTile(1, 0, kLayer, CV_32F));
    std::atomic<bool> read{false}, written{false};
    std::thread readerThread(
        [&] { read = reader.getRect(QRectF(kTileW + 3, 4, 5, 6), false, cv::Scalar(0), second); });
    std::thread writer([&] {
        if (cache->requestTile(0, 0, kLayer, CV_32F)) {
            written = true;
            cache->freeTile(0, 0, kLayer);
        }
    });
    writer.join();
    cache->freeTile(1, 0, kLayer);
    readerThread.join();
    EXPECT_TRUE(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(cv::norm(second, cv::Mat(6, 5, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(first, cv::Mat(6, 5, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0);
}

struct ViewCase
{
    const char *name;
    bool budget;     // the reader holds only its last tile
    bool readerGone; // the blocks outlive their reader
};

class ReaderViews : public ::testing::TestWithParam<ViewCase>
{
};

// A writer that has a tile the blocks of a view show, once the reader let it
// go, changes a copy of its own: the blocks keep what they showed and the
// layer has what was written.
TEST_P(ReaderViews, KeepWhatTheyShowWhileATileIsWritten)
{
    const ViewCase c = GetParam();
    auto cache = newCache(1);
    if (c.budget)
        cache->setTileBudget(qint64(64) << 20);
    prepareLayer(*cache, kLayer, CV_32F);
    cache->setRequestTimeout(50);
    cv::Mat ones(kTileH, 2 * kTileW, CV_32F, cv::Scalar(1));
    QRectF both(0, 0, 2 * kTileW, kTileH);
    ASSERT_TRUE(cache->setRect(kLayer, ones, both, false));

    std::vector<CImgCache::AreaReader::Block> blocks;
    auto reader = std::make_unique<CImgCache::AreaReader>(*cache, kLayer);
    ASSERT_TRUE(reader->viewRect(both, blocks));
    ASSERT_EQ(blocks.size(), 2u);
    if (c.readerGone)
        reader.reset();
    cv::Mat twos(kTileH, kTileW, CV_32F, cv::Scalar(2));
    QRectF first(0, 0, kTileW, kTileH);
    ASSERT_TRUE(cache->setRect(kLayer, twos, first, false));

    EXPECT_EQ(
        cv::norm(blocks[0].data, cv::Mat(kTileH, kTileW, CV_32F, cv::Scalar(1)), cv::NORM_INF),
        0.0);
    reader.reset();
    blocks.clear();
    EXPECT_EQ(cv::norm(cache->getRect(kLayer, first, false, cv::Scalar(0)), twos, cv::NORM_INF),
              0.0);
}

INSTANTIATE_TEST_SUITE_P(Holds, ReaderViews,
                         ::testing::Values(ViewCase{"readerGone", false, true},
                                           ViewCase{"lastTileUnderABudget", true, false}),
                         vyxtest::CaseName());

// A released tile whose blocks a caller still views stays resident and
// counted: swapping it out would free nothing. It is no failed write: the
// pass goes on to the next tile, and a pass after its views are gone swaps
// it out.
TEST(LayerAreaRange, ViewedTileStaysCountedUntilItsViewsGo)
{
    auto cache = newCache(1);
    const qint64 tileBytes = qint64(kTileW) * kTileH * qint64(sizeof(float));
    cache->setTileBudget(2 * tileBytes);
    prepareLayer(*cache, kLayer, CV_32F);
    const QString viewedFile = cache->getTempPath() + QStringLiteral("/2_0_0.tmp");
    const auto addTile = [&](int tx) {
        ASSERT_TRUE(cache->requestTile(tx, 0, kLayer, CV_32F));
        ASSERT_TRUE(cache->freeTile(tx, 0, kLayer));
    };

    std::vector<CImgCache::AreaReader::Block> blocks;
    {
        CImgCache::AreaReader reader(*cache, kLayer);
        ASSERT_TRUE(reader.viewRect(QRectF(0, 0, kTileW, kTileH), blocks));
    }
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0].keep) << "a resident tile is viewed, not copied";
    LogCapture log;
    addTile(1);
    EXPECT_EQ(cache->getTileSwaps(), 1) << "the tile after the viewed one went";
    EXPECT_EQ(cache->getMemUsed(), tileBytes);
    EXPECT_FALSE(QFile::exists(viewedFile));
    EXPECT_FALSE(log.contains("could not be written"));
    EXPECT_EQ(maxDiff(blocks[0].data, cv::Mat(kTileH, kTileW, CV_32F, cv::Scalar(kIgnorer))), 0.0);

    blocks.clear();
    addTile(2);
    EXPECT_EQ(cache->getTileSwaps(), 2);
    EXPECT_EQ(cache->getMemUsed(), tileBytes);
    EXPECT_TRUE(QFile::exists(viewedFile)) << "the tile once viewed went first";
}

// A read that waits for a tile held past the timeout gives up when the
// timeout has passed once: its last word is a single further attempt, not
// a second wait as long. Each refusal is counted although the cache's code
// already says the same.
TEST(LayerAreaRange, ReadGivesUpOnItsOwnTimeout)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_32F);
    cache->setRequestTimeout(50);
    ASSERT_TRUE(cache->requestTile(0, 0, kLayer, CV_32F));
    cache->setErrorCode(ktdefs::STATUSERROR_FETCH);
    const CImgCache::TileFaults before = cache->getTileFaults();
    LogCapture log;
    const cv::Mat got = cache->getRect(kLayer, QRectF(3, 4, 5, 6), false, cv::Scalar(kFill));
    EXPECT_EQ(cv::norm(got, cv::Mat(6, 5, CV_32F, cv::Scalar(kFill)), cv::NORM_INF), 0.0);
    EXPECT_TRUE(log.contains(QStringLiteral("gave up after 1 attempts")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    cv::Mat read;
    {
        CImgCache::AreaReader reader(*cache, kLayer);
        log.clear();
        ASSERT_TRUE(reader.getRect(QRectF(3, 4, 5, 6), false, cv::Scalar(kFill), read));
        EXPECT_TRUE(log.contains(QStringLiteral("gave up after 1 attempts")))
            << log.lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(cache->getTileFaults().fetch, before.fetch + 2);
    EXPECT_EQ(cache->getTileFaults().memory, before.memory);
    EXPECT_EQ(cache->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    cache->freeTile(0, 0, kLayer);
}

// A read that reloads a tile first makes room for it, as a request does,
// and counts it before it reads: in a budget of three tiles that holds a
// held tile and a released one, the released one is swapped out before the
// reload begins. The reload is caught in the middle by a pipe in place of
// the tile's file, which the test fills only once it has seen what the
// cache holds then.
TEST(LayerAreaRange, ReloadForAReadStaysWithinTheBudget)
{
    auto cache = newCache(1);
    const qint64 tileBytes = qint64(kTileW) * kTileH * qint64(sizeof(float));
    cache->setTileBudget(3 * tileBytes);
    prepareLayer(*cache, kLayer, CV_32F);
    const auto fill = [&](int tx, float value) {
        auto tile = cache->requestTile(tx, 0, kLayer, CV_32F);
        ASSERT_TRUE(tile);
        static_cast<MatTile *>(tile.get())->getData().setTo(value);
    };
    fill(0, 1);
    ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
    fill(1, 3);
    ASSERT_TRUE(cache->freeTile(1, 0, kLayer));
    fill(2, 5); // held until the end
    ASSERT_EQ(cache->getTileSwaps(), 1) << "tile 0 went to its file, counted ahead of tile 2";
    ASSERT_EQ(cache->getMemUsed(), 2 * tileBytes) << "tile 1 released, tile 2 held";

    const QString file = cache->getTempPath() + QStringLiteral("/2_0_0.tmp");
    const QByteArray bytes = readAll(file);
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_EQ(mkfifo(QFile::encodeName(file).constData(), 0600), 0);

    std::atomic<bool> done{false};
    cv::Mat got;
    std::thread reader([&] {
        got = cache->getRect(kLayer, QRectF(0, 0, kTileW, kTileH), false, cv::Scalar(kFill));
        done = true;
    });
    // Opening the pipe for writing succeeds once the reload opened it.
    int fd = -1;
    while (fd < 0 && !done) {
        fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::yield();
    }
    if (fd < 0) {
        reader.join();
        FAIL() << "the read did not load the tile";
    }
    EXPECT_EQ(cache->getTileSwaps(), 2) << "the released tile went before the reload";
    EXPECT_LE(cache->getMemUsed() + tileBytes, cache->getMemLimit());
    // Closing the pipe ends the reload, whatever was written.
    EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    for (qint64 at = 0, n = 1; at < bytes.size() && n > 0; at += n)
        n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
    ::close(fd);
    reader.join();
    EXPECT_EQ(cv::norm(got, cv::Mat(kTileH, kTileW, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0);
    ASSERT_TRUE(cache->freeTile(2, 0, kLayer));
    EXPECT_LT(cache->getMemUsed(), cache->getMemLimit());
}

// Memory held beside the tiles for a while: the released tiles make room
// for it at once, the reads meanwhile keep to the budget less it, and once
// it is given back the tiles have the whole budget again.
TEST(LayerAreaRange, ReservationKeepsTheTilesBelowTheBudgetLessItself)
{
    auto cache = newCache(1);
    const qint64 tileBytes = qint64(kTileW) * kTileH * qint64(sizeof(float));
    cache->setTileBudget(4 * tileBytes);
    prepareLayer(*cache, kLayer, CV_32F);
    for (int tx = 0; tx < 3; ++tx) {
        auto tile = cache->requestTile(tx, 0, kLayer, CV_32F);
        ASSERT_TRUE(tile);
        static_cast<MatTile *>(tile.get())->getData().setTo(float(tx));
        ASSERT_TRUE(cache->freeTile(tx, 0, kLayer));
    }
    ASSERT_EQ(cache->getMemUsed(), 3 * tileBytes);
    const auto readTiles = [&] {
        for (int tx = 0; tx < 3; ++tx) {
            const cv::Mat got = cache->getRect(kLayer, QRectF(tx * kTileW, 0, kTileW, kTileH),
                                               false, cv::Scalar(kFill));
            ASSERT_EQ(got.rows, kTileH);
            EXPECT_EQ(got.at<float>(0, 0), float(tx));
        }
    };
    {
        const CImgCache::Reservation room(*cache, 2 * tileBytes);
        EXPECT_LT(cache->getMemUsed(), 2 * tileBytes);
        readTiles();
        EXPECT_LE(cache->getMemUsed(), 2 * tileBytes);
    }
    readTiles();
    EXPECT_EQ(cache->getMemUsed(), 3 * tileBytes);
}

// A read that takes a few rows or columns of a swapped-out neighbour around
// a resident tile (the margin of a search's band), or a small read within
// a swapped-out tile (a window about a candidate), reads them from the
// tile's file: the pixels are the layer's, and nothing resident is swapped
// out to make room for the tile, which stays in its file.
struct MarginCase
{
    const char *name;
    QRect read;
    bool yDown;
};

class MarginOfASwappedTile : public ::testing::TestWithParam<MarginCase>
{
};

TEST_P(MarginOfASwappedTile, IsReadFromItsFileAndLeftThere)
{
    const MarginCase &c = GetParam();
    auto cache = newCache(c.yDown ? 1 : 0);
    const qint64 tileBytes = qint64(kTileW) * kTileH * qint64(sizeof(cv::Vec3d));
    cache->setTileBudget(tileBytes * 5 / 2);
    prepareLayer(*cache, kLayer, CV_64FC3);
    const QRect region(0, -kTileH, 2 * kTileW, 3 * kTileH);
    PlainLayer plain(region, CV_64FC3);
    cv::Mat values(region.height(), region.width(), CV_64FC3);
    cv::randu(values, cv::Scalar::all(-50), cv::Scalar::all(50));
    QRectF written(region);
    ASSERT_TRUE(cache->setRect(kLayer, values, written, false));
    plain.write(values, region, c.yDown);
    // Tile (0, 0) and one away from every neighbour read are resident.
    const QRect own(0, 0, kTileW, kTileH), other(kTileW, kTileH, kTileW, kTileH);
    for (const QRect &tile : {own, other})
        ASSERT_EQ(maxDiff(cache->getRect(kLayer, QRectF(tile), false, cv::Scalar::all(kFill)),
                          plain.read(tile, c.yDown)),
                  0.0);
    const int swaps = cache->getTileSwaps();

    const cv::Mat got = cache->getRect(kLayer, QRectF(c.read), false, cv::Scalar::all(kFill));
    EXPECT_EQ(maxDiff(got, plain.read(c.read, c.yDown)), 0.0);
    EXPECT_EQ(cache->getTileSwaps(), swaps) << "the neighbour was read back whole";
    EXPECT_EQ(cache->getMemUsed(), 2 * tileBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Margins, MarginOfASwappedTile,
    ::testing::Values(MarginCase{"columnsOfTheNext", QRect(0, 0, kTileW + 2, kTileH), true},
                      MarginCase{"rowsOfTheNext", QRect(0, 0, kTileW, kTileH + 2), true},
                      MarginCase{"rowsBefore", QRect(0, -3, kTileW, kTileH + 3), true},
                      MarginCase{"rowsOfTheNextUpward", QRect(0, 0, kTileW, kTileH + 2), false},
                      MarginCase{"rowsBeforeUpward", QRect(0, -3, kTileW, kTileH + 3), false},
                      MarginCase{"smallWithinTheNext", QRect(kTileW + 1, 2, 3, 2), true},
                      MarginCase{"smallAcrossTwoSwapped", QRect(kTileW - 1, -2, 2, 3), false}),
    [](const auto &info) { return std::string(info.param.name); });

// Without yDown the rows of a rectangle run from its highest y down.
TEST(LayerAreaRange, UpwardRowsPutTheHighestRowFirst)
{
    auto cache = newCache(0);
    prepareLayer(*cache, kLayer, CV_32S, QSize(10, 100));
    ASSERT_TRUE(cache->requestTile(0, 1, kLayer, CV_32S));
    cache->freeTile(0, 1, kLayer);
    for (int y = 0; y < 200; ++y) {
        cv::Mat row(1, 10, CV_32S, cv::Scalar(y));
        QRectF rect(0, y, 10, 1);
        ASSERT_TRUE(cache->setRect(kLayer, row, rect, true));
    }
    const cv::Mat got = cache->getRect(kLayer, QRectF(0, 50, 10, 100), false, cv::Scalar(0));
    ASSERT_EQ(got.rows, 100);
    EXPECT_EQ(got.at<qint32>(0, 0), 149);
    EXPECT_EQ(got.at<qint32>(99, 0), 50);
}

TEST(LayerAreaRange, ColourTilesAreReadIntoAnAlphaLayer)
{
    auto cache = newCache(1);
    cache->setTileSize(kLayer, QSize(4, 4));
    auto first = cache->requestTile(0, 0, kLayer, CV_8UC4);
    static_cast<MatTile *>(first.get())->getData().setTo(cv::Scalar(1, 2, 3, 4));
    cache->freeTile(0, 0, kLayer);
    auto second = cache->requestTile(1, 0, kLayer, CV_8UC3);
    static_cast<MatTile *>(second.get())->getData().setTo(cv::Scalar(5, 6, 7));
    cache->freeTile(1, 0, kLayer);

    const cv::Mat got = cache->getRect(kLayer, QRectF(2, 0, 4, 1), false, cv::Scalar::all(0));
    ASSERT_EQ(got.type(), CV_8UC4);
    EXPECT_EQ(got.at<cv::Vec4b>(0, 1), cv::Vec4b(1, 2, 3, 4));
    EXPECT_EQ(got.at<cv::Vec4b>(0, 2), cv::Vec4b(5, 6, 7, 255));
}

TEST(LayerAreaRange, SetRectExistingOnlyAndUnpreparedLayers)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_8UC1, QSize(10, 10));
    cv::Mat data(5, 30, CV_8UC1, cv::Scalar(9));
    QRectF outside(0, 0, 30, 5);
    EXPECT_FALSE(cache->setRect(kLayer, data, outside, true)) << "reaches beyond the extent";
    EXPECT_EQ(tileSet(*cache, kLayer).size(), 1u);

    cv::Mat small(5, 5, CV_8UC1, cv::Scalar(9));
    QRectF inside(2, 2, 5, 5);
    EXPECT_TRUE(cache->setRect(kLayer, small, inside, true));
    bool ok = false;
    EXPECT_EQ(cache->getPixel(4, 4, kLayer, ok), 9.0);
    EXPECT_TRUE(ok);

    cache->setTileSize(8, QSize(10, 10));
    QRectF any(0, 0, 5, 5);
    EXPECT_FALSE(cache->setRect(8, small, any, false)) << "a layer without tiles has no type";
}

TEST(LayerAreaRange, GetPixelRoundsAndTellsMissingTiles)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_64F, QSize(10, 10));
    ASSERT_TRUE(cache->requestTile(-1, 0, kLayer, CV_64F));
    cache->freeTile(-1, 0, kLayer);
    cv::Mat values(1, 12, CV_64F);
    for (int i = 0; i < 12; ++i)
        values.at<double>(i) = i - 2;
    QRectF row(-2, 0, 12, 1);
    ASSERT_TRUE(cache->setRect(kLayer, values, row, false));

    struct Probe
    {
        double x, y;
        bool ok;
        double value;
    };
    for (const Probe &p :
         {Probe{2.5, -0.5, true, 3}, Probe{-0.6, 0, true, -1}, Probe{2.4, 0.4, true, 2},
          Probe{0, 10, false, 0}, Probe{25, 0, false, 0}}) {
        bool ok = !p.ok;
        EXPECT_EQ(cache->getPixel(p.x, p.y, kLayer, ok), p.value) << p.x << "," << p.y;
        EXPECT_EQ(ok, p.ok) << p.x << "," << p.y;
    }

    cache->setTileSize(4, QSize(10, 10));
    ASSERT_TRUE(cache->requestTile(0, 0, 4, CV_8UC3));
    cache->freeTile(0, 0, 4);
    bool ok = false;
    EXPECT_EQ(cache->getPixel(1, 1, 4, ok), -1.0);
    EXPECT_TRUE(ok);
}

// Values encode their own position, so the polygon's pixels can be checked
// for being inside it and in row-major order.
TEST(LayerAreaRange, PolygonCollectsThePixelsInside)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_64F, QSize(16, 16));
    cv::Mat values(64, 64, CV_64F);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            values.at<double>(y, x) = x + 1000.0 * y;
    QRectF all(0, 0, 64, 64);
    ASSERT_TRUE(cache->setRect(kLayer, values, all, false));

    const cv::Mat square = cache->getPolygon(
        QPolygonF({QPointF(10, 10), QPointF(20, 10), QPointF(20, 20), QPointF(10, 20)}), kLayer);
    ASSERT_EQ(square.rows, 1);
    EXPECT_EQ(square.cols, 100) << "the block is the bounding rectangle, 10 x 10 pixels";
    EXPECT_EQ(square.at<double>(0, 0), 10 + 10000.0);
    EXPECT_EQ(square.at<double>(0, 99), 19 + 19000.0);

    const cv::Mat triangle =
        cache->getPolygon(QPolygonF({QPointF(5, 5), QPointF(45, 5), QPointF(5, 45)}), kLayer);
    ASSERT_EQ(triangle.rows, 1);
    EXPECT_GT(triangle.cols, 40 * 40 / 2 - 40);
    EXPECT_LT(triangle.cols, 41 * 41 / 2 + 41);
    double previous = -1;
    for (int i = 0; i < triangle.cols; ++i) {
        const double v = triangle.at<double>(0, i);
        const int x = int(std::fmod(v, 1000.0));
        const int y = int(v / 1000.0);
        EXPECT_GT(v, previous);
        EXPECT_LE((x - 5) + (y - 5), 41) << x << "," << y;
        previous = v;
    }
}

// A read lends its fill value to no one: tiles created by other threads
// while it runs start with the layer's own no-data value.
TEST(LayerAreaRange, ReadsLeaveTheNoDataValueOfTheLayer)
{
    auto cache = newCache(1);
    prepareLayer(*cache, kLayer, CV_32F, QSize(8, 8));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            cache->getRect(kLayer, QRectF(-16, -16, 64, 64), false, cv::Scalar(5));
    });
    for (int i = 1; i < 400; ++i) {
        auto tile = cache->requestTile(i, 0, kLayer, CV_32F);
        ASSERT_TRUE(tile);
        double lo, hi;
        cv::minMaxLoc(static_cast<MatTile *>(tile.get())->getData(), &lo, &hi);
        EXPECT_EQ(lo, kIgnorer);
        EXPECT_EQ(hi, kIgnorer);
        cache->freeTile(i, 0, kLayer);
    }
    done = true;
    reader.join();
}

// Workers writing strips of the same tiles that do not exist yet, as the
// normal layer's workers do: a tile is made once while the others wait for
// it, and every strip lands in the one the layer keeps.
TEST(LayerAreaRange, StripsWrittenAtOnceIntoNewTilesAllLand)
{
    constexpr int kStrip = 4;
    constexpr int kWorkers = 8;
    const QRect area(0, 0, 3 * kTileW, 2 * kTileH);
    for (int round = 0; round < 20; ++round) {
        auto cache = newCache(1);
        cache->setRequestTimeout(30000);
        prepareLayer(*cache, kLayer, CV_32F);
        std::atomic<int> next{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&] {
                for (int x = next++ * kStrip; x < area.width(); x = next++ * kStrip) {
                    cv::Mat strip(area.height(), kStrip, CV_32F, cv::Scalar(x + 1));
                    QRectF rect(x, 0, kStrip, area.height());
                    if (!cache->setRect(kLayer, strip, rect, false))
                        ++failures;
                }
            });
        for (std::thread &t : workers)
            t.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        const cv::Mat got = cache->getRect(kLayer, QRectF(area), false, cv::Scalar::all(kFill));
        cv::Mat expected(area.height(), area.width(), CV_32F);
        for (int c = 0; c < area.width(); ++c)
            expected.col(c).setTo(cv::Scalar(c / kStrip * kStrip + 1));
        ASSERT_EQ(maxDiff(got, expected), 0.0) << "round " << round;
        EXPECT_EQ(tileSet(*cache, kLayer).size(), 6u);
    }
}
