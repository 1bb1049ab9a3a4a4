#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr quint64 kLayer = 2;

MatTile *mat(const std::shared_ptr<Tile> &tile)
{
    return static_cast<MatTile *>(tile.get());
}

bool sameData(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF) == 0.0;
}

class CacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cache = CImgCacheFactory::getInstance()->createCache();
        // Whatever the machine has free, the limit stays at its floor.
        cache->setMinFreeProcessingMem(qint64(1) << 62);
    }
    // Every released tile is swapped out at once.
    void swapEverything() { cache->setMemLimit(-1); }

    std::shared_ptr<CImgCache> cache;
};

struct KindCase
{
    const char *name;
    int type;
};

class CacheTileKinds : public CacheTest, public ::testing::WithParamInterface<KindCase>
{
};

} // namespace

TEST_P(CacheTileKinds, SwapOutAndReload)
{
    const KindCase c = GetParam();
    swapEverything();
    cache->setTileSize(kLayer, QSize(24, 10));

    auto tile = cache->requestTile(3, -1, kLayer, c.type);
    ASSERT_TRUE(tile);
    cv::Mat data = mat(tile)->getData();
    ASSERT_EQ(data.type(), c.type);
    cv::randu(data, cv::Scalar::all(0), cv::Scalar::all(250));
    const cv::Mat expected = data.clone();
    const qint64 bytes = qint64(expected.total() * expected.elemSize());
    data.release();
    EXPECT_EQ(cache->getMemUsed(), bytes);

    ASSERT_TRUE(cache->freeTile(3, -1, kLayer));
    const QString file = cache->getTempPath() + QStringLiteral("/2_3_-1.tmp");
    EXPECT_EQ(tile->getFileName(), file);
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(cache->getTileSwaps(), 1);
    EXPECT_EQ(cache->getMemUsed(), 0);

    tile = cache->requestTile(3, -1, kLayer, c.type);
    ASSERT_TRUE(tile);
    EXPECT_TRUE(sameData(mat(tile)->getData(), expected));
    EXPECT_EQ(cache->getMemUsed(), bytes);
    ASSERT_TRUE(cache->freeTile(3, -1, kLayer));

    cache->removeTile(3, -1, kLayer);
    tile.reset();
    EXPECT_FALSE(QFile::exists(file)) << "a removed tile deletes its swap file";
    EXPECT_EQ(cache->getMemUsed(), 0);
}

// A swap file whose header names another type than its tile (a damaged
// disk) is not handed out as the tile's data: its readers would walk past the
// end of it.
TEST_F(CacheTest, ASwapFileOfAnotherTypeIsNotHandedOut)
{
    swapEverything();
    cache->setTileSize(kLayer, QSize(24, 10));
    auto tile = cache->requestTile(0, 0, kLayer, CV_64FC3);
    ASSERT_TRUE(tile);
    mat(tile)->getData().setTo(cv::Scalar::all(1.0));
    ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
    const QString file = tile->getFileName();
    ASSERT_TRUE(QFile::exists(file));
    ASSERT_TRUE(cv::SaveRawMatrix(file, cv::Mat(10, 24, CV_8UC1, cv::Scalar(7))));

    tile = cache->requestTile(0, 0, kLayer, CV_64FC3);
    ASSERT_TRUE(tile);
    const cv::Mat data = mat(tile)->getData();
    EXPECT_TRUE(data.empty() || data.type() == CV_64FC3);
    ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
}

// A swap file damaged behind the cache's back. Read back after the tile
// went to it, it fails every read that asks for the tile (a holder's, an
// area read, a small read straight from the file, an area reader's copy and
// views), counted once each and logged with the file, instead of handing out
// zeros as the tile's values or a block that reads as no tile; a prefetch
// that met the loss first adds no count of its own. Damaged while
// the tile is resident, or unwritable at a swap-out, it costs nothing: the
// tile is written again, or stays in memory.
namespace {

enum class DamageAt
{
    SwapOut,  // once the tile is in its file
    ReadBack, // while a reader has it back and the file is still current
    Write     // the swap-out's own write
};

struct DamageCase
{
    const char *name;
    DamageAt at;
    bool lost;
    bool (*damage)(const QString &file);
    // Brought in ahead of the reads, as a filter's next tile is.
    bool prefetched;
};

class DamagedSwapFile : public CacheTest, public ::testing::WithParamInterface<DamageCase>
{
};

bool cutTo(const QString &file, qint64 bytes)
{
    return QFile::resize(file, bytes);
}

} // namespace

TEST_P(DamagedSwapFile, FailsItsReadsOrCostsNothing)
{
    const DamageCase &c = GetParam();
    swapEverything();
    cache->setYDown(1);
    cache->setTileSize(kLayer, QSize(24, 10));
    auto tile = cache->requestTile(0, 0, kLayer, CV_64FC3);
    ASSERT_TRUE(tile);
    cv::Mat values(10, 24, CV_64FC3);
    cv::randu(values, cv::Scalar::all(1), cv::Scalar::all(100));
    values.copyTo(mat(tile)->getData());
    const QString file = tile->getFileName();
    if (c.at == DamageAt::Write) {
        ASSERT_TRUE(c.damage(file));
    }
    ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
    if (c.at == DamageAt::ReadBack) {
        tile = cache->requestTile(0, 0, kLayer, CV_64FC3);
        ASSERT_TRUE(tile);
        ASSERT_FALSE(mat(tile)->readData().empty());
        ASSERT_TRUE(c.damage(file));
        ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
    }
    if (c.at == DamageAt::SwapOut) {
        ASSERT_TRUE(c.damage(file));
    }

    const CImgCache::TileFaults before = cache->getTileFaults();
    LogCapture log;
    if (c.prefetched)
        cache->bringIn(0, 0, kLayer, CV_64FC3, false);
    tile = cache->requestTile(0, 0, kLayer, CV_64FC3);
    ASSERT_TRUE(tile);
    const cv::Mat held = mat(tile)->readData().clone();
    ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
    tile.reset();
    const cv::Mat whole = cache->getRect(kLayer, QRectF(0, 0, 24, 10), false, cv::Scalar::all(0));
    const cv::Mat small = cache->getRect(kLayer, QRectF(5, 3, 2, 1), false, cv::Scalar::all(0));
    cv::Mat copied;
    std::vector<CImgCache::AreaReader::Block> blocks;
    bool readerCopied = false, readerViewed = false;
    {
        CImgCache::AreaReader reader(*cache, kLayer);
        readerCopied = reader.getRect(QRectF(0, 0, 24, 10), false, cv::Scalar::all(0), copied);
        readerViewed = reader.viewRect(QRectF(0, 0, 24, 10), blocks);
    }

    if (c.lost) {
        EXPECT_TRUE(held.empty());
        EXPECT_TRUE(whole.empty()) << "no tile's fill value in the lost tile's place";
        EXPECT_TRUE(small.empty());
        EXPECT_FALSE(readerCopied);
        EXPECT_FALSE(readerViewed);
        EXPECT_TRUE(blocks.empty());
        EXPECT_EQ(cache->getTileFaults().fetch, before.fetch + 5) << "every read fails, once";
        EXPECT_EQ(cache->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
        EXPECT_TRUE(log.contains(file));
    } else {
        EXPECT_TRUE(sameData(held, values));
        EXPECT_TRUE(sameData(whole, values));
        EXPECT_TRUE(sameData(small, values(cv::Rect(5, 3, 2, 1))));
        EXPECT_TRUE(readerCopied);
        EXPECT_TRUE(sameData(copied, values));
        EXPECT_TRUE(readerViewed);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_TRUE(sameData(blocks[0].data, values));
        EXPECT_EQ(cache->getTileFaults().fetch, before.fetch);
    }
    EXPECT_EQ(cache->getTileFaults().memory, before.memory);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedSwapFile,
    ::testing::Values(
        DamageCase{"removed", DamageAt::SwapOut, true,
                   [](const QString &f) { return QFile::remove(f); }, false},
        DamageCase{"removedThenPrefetched", DamageAt::SwapOut, true,
                   [](const QString &f) { return QFile::remove(f); }, true},
        DamageCase{"cutShort", DamageAt::SwapOut, true,
                   [](const QString &f) { return cutTo(f, QFileInfo(f).size() / 2); }, false},
        DamageCase{"headerOnly", DamageAt::SwapOut, true,
                   [](const QString &f) { return cutTo(f, 12); }, false},
        DamageCase{"fewerRows", DamageAt::SwapOut, true,
                   [](const QString &f) {
                       return cv::SaveRawMatrix(f, cv::Mat(4, 24, CV_64FC3, cv::Scalar::all(0)));
                   },
                   false},
        DamageCase{"unreadable", DamageAt::SwapOut, true,
                   [](const QString &f) { return QFile::remove(f) && QDir().mkdir(f); }, false},
        DamageCase{"cutShortWhileReadBack", DamageAt::ReadBack, false,
                   [](const QString &f) { return cutTo(f, QFileInfo(f).size() / 2); }, false},
        // A disk that is full: the swap-out writes through a partial file.
        DamageCase{"diskFullOnWrite", DamageAt::Write, false,
                   [](const QString &f) {
                       const QFileInfo info(f);
                       return QFile::link(QStringLiteral("/dev/full"),
                                          info.path() + QLatin1Char('/') + info.completeBaseName() +
                                              QStringLiteral(".part.tmp"));
                   },
                   false}),
    vyxtest::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Types, CacheTileKinds,
    ::testing::Values(KindCase{"gray8", CV_8UC1}, KindCase{"colour8", CV_8UC3},
                      KindCase{"colourAlpha8", CV_8UC4}, KindCase{"twoChannel8", CV_8UC2},
                      KindCase{"gray16u", CV_16UC1}, KindCase{"colour16s", CV_16SC3},
                      KindCase{"int32", CV_32S}, KindCase{"float32", CV_32F},
                      KindCase{"double64", CV_64F}, KindCase{"colourDouble64", CV_64FC3},
                      KindCase{"twoChannelFloat32", CV_32FC2}),
    vyxtest::CaseName());

// More released tiles than the budget holds: the oldest releases go to disk,
// the count never stays at the limit, and every tile comes back intact.
TEST_F(CacheTest, StaysWithinTheBudget)
{
    const int side = 512; // 1 MiB per CV_32F tile
    const int count = 130;
    cache->setTileSize(kLayer, QSize(side, side));
    for (int i = 0; i < count; ++i) {
        auto tile = cache->requestTile(i, 0, kLayer, CV_32F);
        ASSERT_TRUE(tile);
        mat(tile)->getData().setTo(float(i));
        ASSERT_TRUE(cache->freeTile(i, 0, kLayer));
        ASSERT_LT(cache->getMemUsed(), cache->getMemLimit()) << i;
    }
    EXPECT_EQ(cache->getMemLimit(), 104857600);
    EXPECT_GE(cache->getTileSwaps(), count - 100);
    // The oldest release went first.
    EXPECT_FALSE(QFile::exists(cache->getTempPath() + "/2_129_0.tmp"));
    EXPECT_TRUE(QFile::exists(cache->getTempPath() + "/2_0_0.tmp"));

    for (int i = 0; i < count; ++i) {
        auto tile = cache->requestTile(i, 0, kLayer, CV_32F);
        ASSERT_TRUE(tile);
        cv::Mat data = mat(tile)->getData();
        ASSERT_EQ(data.rows, side);
        double lo, hi;
        cv::minMaxLoc(data, &lo, &hi);
        EXPECT_EQ(lo, double(i));
        EXPECT_EQ(hi, double(i));
        data.release();
        ASSERT_TRUE(cache->freeTile(i, 0, kLayer));
        ASSERT_LT(cache->getMemUsed(), cache->getMemLimit()) << i;
    }
}

// A swap file that cannot be written leaves the tile in memory and queued;
// once the folder is back, the next collection writes it.
TEST_F(CacheTest, FailedSwapWriteKeepsTheTile)
{
    swapEverything();
    const QString folder = cache->getTempPath();
    cache->setTileSize(kLayer, QSize(16, 16));
    auto tile = cache->requestTile(0, 0, kLayer, CV_64F);
    ASSERT_TRUE(tile);
    mat(tile)->getData().setTo(7.5);
    const qint64 bytes = 16 * 16 * 8;

    ASSERT_TRUE(QDir(folder).removeRecursively());
    LogCapture log;
    ASSERT_TRUE(cache->freeTile(0, 0, kLayer));
    EXPECT_EQ(cache->getTileSwaps(), 0);
    EXPECT_EQ(cache->getMemUsed(), bytes);
    EXPECT_TRUE(log.contains("could not be written"));

    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(cache->collectGarbage());
    EXPECT_EQ(cache->getTileSwaps(), 1);
    EXPECT_EQ(cache->getMemUsed(), 0);

    tile = cache->requestTile(0, 0, kLayer, CV_64F);
    ASSERT_TRUE(tile);
    EXPECT_EQ(mat(tile)->getData().at<double>(15, 15), 7.5);
    cache->freeTile(0, 0, kLayer);
}

// The used count is the sum of the resident tiles' bytes through requests,
// reloads, replaced data, swap-outs and every kind of removal, including the
// removal of a tile somebody still holds.
TEST_F(CacheTest, MemoryCountStaysExact)
{
    swapEverything();
    const quint64 other = 256;
    cache->setTileSize(kLayer, QSize(10, 10));
    cache->setTileSize(other, QSize(4, 5));

    auto a = cache->requestTile(0, 0, kLayer, CV_8UC1); // 100
    auto b = cache->requestTile(1, 0, kLayer, CV_32F);  // 400
    auto c = cache->requestTile(0, 0, other, CV_64F);   // 160
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(cache->getMemUsed(), 660);

    mat(a)->setData(cv::Mat(20, 10, CV_8UC1, cv::Scalar(1)));
    EXPECT_EQ(cache->getMemUsed(), 760);

    cache->freeTile(0, 0, kLayer); // swapped out
    EXPECT_EQ(cache->getMemUsed(), 560);
    cache->freeTile(0, 0, kLayer); // queued twice: the second entry finds nothing
    EXPECT_EQ(cache->getMemUsed(), 560);
    a = cache->requestTile(0, 0, kLayer, CV_8UC1);
    EXPECT_EQ(mat(a)->getData().rows, 20);
    EXPECT_EQ(cache->getMemUsed(), 760);

    // b is removed while held: its later changes belong to nobody.
    cache->removeTile(1, 0, kLayer);
    EXPECT_EQ(cache->getMemUsed(), 360);
    ASSERT_EQ(mat(b)->swapOut(), Tile::Swap::Dropped);
    EXPECT_FALSE(mat(b)->getData().empty());
    mat(b)->setData(cv::Mat(50, 50, CV_32F));
    EXPECT_EQ(cache->getMemUsed(), 360);
    LogCapture log;
    EXPECT_FALSE(cache->freeTile(1, 0, kLayer));
    EXPECT_TRUE(log.contains("hash not in this layer"));

    cache->removeTileLayer(other);
    EXPECT_EQ(cache->getMemUsed(), 200);
    mat(c)->setData(cv::Mat(1, 1, CV_64F));
    EXPECT_EQ(cache->getMemUsed(), 200);

    cache->clear();
    EXPECT_EQ(cache->getMemUsed(), 0);
    EXPECT_FALSE(mat(a)->getData().empty());
    EXPECT_EQ(cache->getMemUsed(), 0);
}

TEST_F(CacheTest, ResidentReleasedTileIsHandedOutAgain)
{
    cache->setTileSize(kLayer, QSize(8, 8));
    auto tile = cache->requestTile(5, 6, kLayer, CV_32S);
    const uchar *buffer = mat(tile)->getData().data;
    cache->freeTile(5, 6, kLayer);
    EXPECT_TRUE(cache->isTileFree(5, 6, kLayer));

    auto again = cache->requestTile(5, 6, kLayer, CV_32S);
    EXPECT_EQ(again, tile);
    EXPECT_EQ(mat(again)->getData().data, buffer);
    EXPECT_EQ(cache->getTileSwaps(), 0);
    EXPECT_FALSE(cache->isTileFree(5, 6, kLayer));
    // No longer queued: swapping everything now leaves it alone.
    swapEverything();
    cache->collectGarbage();
    EXPECT_EQ(cache->getTileSwaps(), 0);
    cache->freeTile(5, 6, kLayer);
    EXPECT_EQ(cache->getTileSwaps(), 1);
}

// Collected down to a number of bytes, for work about to hold memory of its
// own, the cache swaps out its oldest released tiles while it holds that
// many or more, whatever room its limit leaves; held tiles stay.
TEST_F(CacheTest, CollectingDownToBytesSwapsOldestReleasedFirst)
{
    cache->setMemLimit(qint64(1) << 40);
    cache->setTileSize(kLayer, QSize(10, 10));
    std::vector<std::shared_ptr<Tile>> tiles;
    for (int i = 0; i < 5; ++i) {
        tiles.push_back(cache->requestTile(i, 0, kLayer, CV_32F)); // 400 bytes each
        ASSERT_TRUE(tiles.back());
        mat(tiles.back())->getData().setTo(float(i));
    }
    for (int i = 0; i < 4; ++i)
        cache->freeTile(i, 0, kLayer);
    EXPECT_FALSE(cache->collectGarbage(qint64(2001)));
    EXPECT_EQ(cache->getTileSwaps(), 0);

    EXPECT_TRUE(cache->collectGarbage(qint64(900)));
    EXPECT_EQ(cache->getTileSwaps(), 3);
    EXPECT_EQ(cache->getMemUsed(), 800);
    EXPECT_EQ(mat(tiles[2])->getByteSize(), 0);
    EXPECT_GT(mat(tiles[3])->getByteSize(), 0);

    // Below nothing: every released tile goes, the held one stays.
    EXPECT_TRUE(cache->collectGarbage(qint64(-5)));
    EXPECT_EQ(cache->getMemUsed(), 400);
    EXPECT_GT(mat(tiles[4])->getByteSize(), 0);
    cache->freeTile(4, 0, kLayer);
    auto back = cache->requestTile(1, 0, kLayer, CV_32F);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sameData(mat(back)->getData(), cv::Mat(10, 10, CV_32F, cv::Scalar(1.f))));
    cache->freeTile(1, 0, kLayer);
}

// A tile brought in ahead of its readers is resident and released, with
// its data as written; a missing one is made only when asked to.
TEST_F(CacheTest, BringInReadsBackOrMakesAndReleases)
{
    cache->setTileSize(kLayer, QSize(8, 8));
    cache->setIgnorer(kLayer, cv::Scalar(-1));
    auto tile = cache->requestTile(1, 0, kLayer, CV_32F);
    mat(tile)->getData().setTo(7.f);
    cache->freeTile(1, 0, kLayer);
    swapEverything();
    cache->collectGarbage();
    ASSERT_EQ(mat(tile)->getByteSize(), 0);
    cache->setMemLimit(qint64(1) << 40);

    cache->bringIn(1, 0, kLayer, CV_32F, false);
    EXPECT_GT(mat(tile)->getByteSize(), 0);
    EXPECT_TRUE(cache->isTileFree(1, 0, kLayer));
    EXPECT_TRUE(sameData(mat(cache->requestTile(1, 0, kLayer, CV_32F))->getData(),
                         cv::Mat(8, 8, CV_32F, cv::Scalar(7.f))));
    cache->freeTile(1, 0, kLayer);

    cache->bringIn(2, 0, kLayer, CV_32F, false);
    EXPECT_FALSE(cache->hasTile(2, 0, kLayer));
    cache->bringIn(2, 0, kLayer, CV_32F, true);
    ASSERT_TRUE(cache->hasTile(2, 0, kLayer));
    EXPECT_TRUE(cache->isTileFree(2, 0, kLayer));
    EXPECT_TRUE(sameData(mat(cache->requestTile(2, 0, kLayer, CV_32F))->getData(),
                         cv::Mat(8, 8, CV_32F, cv::Scalar(-1.f))));
    cache->freeTile(2, 0, kLayer);

    // A held tile is left to its holder at once, with no fault.
    cache->setRequestTimeout(100);
    auto held = cache->requestTile(2, 0, kLayer, CV_32F);
    cache->bringIn(2, 0, kLayer, CV_32F, true);
    EXPECT_FALSE(cache->isTileFree(2, 0, kLayer));
    EXPECT_EQ(cache->getTileFaults().fetch, 0u);
    cache->freeTile(2, 0, kLayer);
}

TEST_F(CacheTest, NewTilesHoldTheIgnorer)
{
    cache->setTileSize(256, QSize(4, 4));
    cache->setTileSize(1024, QSize(4, 4));
    auto e = cache->requestTile(0, 0, 256, CV_64F);
    auto i = cache->requestTile(0, 0, 1024, CV_32S);
    EXPECT_EQ(mat(e)->getData().at<double>(3, 3), -1.6179238213760842e308);
    EXPECT_EQ(mat(i)->getData().at<int>(0, 0), std::numeric_limits<int>::min());
    EXPECT_EQ(CImgCache::getDefaultIgnorer(256), -1.6179238213760842e308);
    EXPECT_EQ(CImgCache::getDefaultIgnorer(1024), -2147483648.0);
    EXPECT_EQ(CImgCache::getDefaultIgnorer(2), 0.0);

    cache->clear();
    EXPECT_EQ(cache->getIgnorer(256)[0], -1.6179238213760842e308) << "clear keeps ignorers";
    EXPECT_EQ(cache->getIgnorer(7), cv::Scalar::all(0));
}

// A request that cannot succeed ends with an error instead of retrying forever.
TEST_F(CacheTest, HopelessRequestsGiveUpWithAnError)
{
    LogCapture log;
    EXPECT_EQ(cache->requestTile(0, 0, kLayer, CV_8UC1), nullptr);
    EXPECT_TRUE(log.contains(" ERROR: No TileSize set: "));
    EXPECT_EQ(cache->getErrorCode(), 0x100000u);

    cache->setErrorCode(0);
    cache->setTileSize(kLayer, QSize(4, 4));
    EXPECT_EQ(cache->requestTile(0, 0, kLayer, -1), nullptr);
    EXPECT_FALSE(cache->hasTile(0, 0, kLayer));

    cache->setErrorCode(0);
    auto held = cache->requestTile(0, 0, kLayer, CV_8UC1);
    ASSERT_TRUE(held);
    cache->setRequestTimeout(30);
    EXPECT_EQ(cache->requestTile(0, 0, kLayer, CV_8UC1), nullptr);
    EXPECT_TRUE(log.contains("gave up"));
    EXPECT_EQ(cache->getErrorCode(), 0x100000u);
}

TEST_F(CacheTest, SecondRequesterWaitsForTheHolder)
{
    cache->setTileSize(kLayer, QSize(4, 4));
    auto first = cache->requestTile(1, 1, kLayer, CV_32F);
    ASSERT_TRUE(first);
    mat(first)->getData().setTo(3.0f);

    std::shared_ptr<Tile> second;
    std::thread waiter([&] { second = cache->requestTile(1, 1, kLayer, CV_32F); });
    cache->freeTile(1, 1, kLayer);
    waiter.join();
    ASSERT_EQ(second, first);
    EXPECT_EQ(mat(second)->getData().at<float>(0, 0), 3.0f);
}

TEST_F(CacheTest, ReleaseAndRemoveBookkeeping)
{
    cache->setTileSize(kLayer, QSize(4, 4));
    cache->setTileSize(1, QSize(2, 2));
    for (quint64 layer : {kLayer, quint64(1)}) {
        cache->requestTile(0, 1, layer, CV_8UC1);
        cache->freeTile(0, 1, layer);
    }
    {
        LogCapture log;
        EXPECT_TRUE(cache->freeTile(0, 0, 99));
        EXPECT_TRUE(log.contains(" No such layer : "));
        EXPECT_TRUE(cache->removeTile(0, 0, 99));
        EXPECT_TRUE(log.contains(" ........ no such layer"));
        EXPECT_TRUE(cache->removeTile(5, 5, kLayer));
        EXPECT_TRUE(log.contains(" ........ no such tile"));
    }
    EXPECT_EQ(cache->determineLayerType(kLayer), CV_8UC1);
    EXPECT_EQ(cache->getTileSize(0), QSize(2, 2)) << "layer 0: the smallest layer id";

    cache->removeTile(0, 1, 0);
    EXPECT_FALSE(cache->hasTile(0, 1, kLayer));
    EXPECT_FALSE(cache->hasTile(0, 1, 1));
    EXPECT_TRUE(cache->hasLayer(kLayer));
    {
        LogCapture log;
        EXPECT_EQ(cache->determineLayerType(kLayer), -1);
        EXPECT_TRUE(log.contains(" lmap size cannot be zero "));
        EXPECT_EQ(cache->determineLayerType(77), -1);
        EXPECT_TRUE(log.contains(" Layer not available: "));
    }
    cache->removeTileLayer(kLayer);
    EXPECT_FALSE(cache->hasLayer(kLayer));
    EXPECT_EQ(cache->getTileSize(kLayer), QSize(0, 0));
    cache->clear();
    EXPECT_EQ(cache->getTileSize(0), QSize(0, 0));
}

TEST_F(CacheTest, TileListInKeyOrder)
{
    cache->setTileSize(kLayer, QSize(4, 4));
    for (auto xy : {std::pair<int, int>(0, 0), {-1, 2}, {0, -3}}) {
        cache->requestTile(xy.first, xy.second, kLayer, CV_8UC1);
        cache->freeTile(xy.first, xy.second, kLayer);
    }
    const cv::Mat list = cache->getTileList(kLayer);
    ASSERT_EQ(list.rows, 3);
    ASSERT_EQ(list.type(), CV_64F);
    // x signed first, then y as an unsigned 32-bit number.
    const qint64 expected[3][2] = {{-1, 2}, {0, 0}, {0, -3}};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(list.ptr<qint64>(r)[0], expected[r][0]) << r;
        EXPECT_EQ(list.ptr<qint64>(r)[1], expected[r][1]) << r;
    }
    EXPECT_TRUE(cache->getTileList(5).empty());
}

TEST_F(CacheTest, CoordinatesRoundTrip)
{
    const struct
    {
        int yDown;
        qint64 x, y;
        qint64 tileX, tileY, px, py;
    } cases[] = {
        {0, -1, 0, -1, 0, 99, 49},    {0, 0, 0, 0, 0, 0, 49},      {1, -1, 0, -1, 0, 99, 0},
        {1, 250, -51, 2, -2, 50, 49}, {0, 250, -51, 2, -2, 50, 0}, {1, -200, 49, -2, 0, 0, 49},
    };
    cache->setTileSize(kLayer, QSize(100, 50));
    for (const auto &c : cases) {
        cache->setYDown(c.yDown);
        qint64 x = c.x, y = c.y, tx = 0, ty = 0;
        cache->toTileCoordinates(x, y, tx, ty, QSize(100, 50));
        EXPECT_EQ(tx, c.tileX) << c.x << c.y << c.yDown;
        EXPECT_EQ(ty, c.tileY) << c.x << c.y << c.yDown;
        EXPECT_EQ(x, c.px) << c.x << c.y << c.yDown;
        EXPECT_EQ(y, c.py) << c.x << c.y << c.yDown;
        qint64 lx = 0, ly = 0;
        cache->toLayerCoordinates(kLayer, int(tx), int(ty), int(x), int(y), lx, ly);
        EXPECT_EQ(lx, c.x);
        EXPECT_EQ(ly, c.y);
    }
}

TEST_F(CacheTest, LayerMaximumOnlyGrows)
{
    EXPECT_EQ(cache->getLayerMaximum(kLayer), 0.0f);
    cache->updateLayerMaximum(kLayer, -3.0f);
    EXPECT_EQ(cache->getLayerMaximum(kLayer), 0.0f);
    cache->updateLayerMaximum(kLayer, 4.5f);
    cache->updateLayerMaximum(kLayer, 2.0f);
    EXPECT_EQ(cache->getLayerMaximum(kLayer), 4.5f);
}

TEST(CImgCacheFactory, DropsCachesNobodyElseHolds)
{
    auto factory = CImgCacheFactory::getInstance();
    std::weak_ptr<CImgCache> watched;
    QString folder;
    {
        auto cache = factory->createCache();
        watched = cache;
        folder = cache->getTempPath();
        EXPECT_TRUE(folder.contains("/CI_"));
        cache->setTileSize(kLayer, QSize(4, 4));
        cache->requestTile(0, 0, kLayer, CV_32F);
        cache->freeTile(0, 0, kLayer);
        factory->cleanUp();
        EXPECT_FALSE(watched.expired()) << "still held here";
    }
    factory->cleanUp();
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(QDir(folder).exists()) << "no cache deletes its folder";
}

TEST(CImgCacheFactory, OneInstanceForEveryThread)
{
    std::vector<CImgCacheFactory *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = CImgCacheFactory::getInstance().get(); });
    for (auto &t : threads)
        t.join();
    for (auto *f : seen)
        EXPECT_EQ(f, CImgCacheFactory::getInstance().get());
}

// Workers check tiles out, mark them, check the mark survived their hold and
// release them, while every release swaps out and every request may reload.
// A second holder, a lost mark or a drifting count is a failure. Run it under
// the thread sanitizer (-DVYX_SANITIZE=thread) as well.
TEST_F(CacheTest, ConcurrentStress)
{
    swapEverything();
    const int tilesPerSide = 3;
    const int workers = 6;
    const int rounds = 300;
    cache->setTileSize(kLayer, QSize(16, 16));
    cache->setTileSize(256, QSize(8, 8));

    std::atomic<int> holders[tilesPerSide * tilesPerSide * 2];
    int marks[tilesPerSide * tilesPerSide * 2] = {};
    for (auto &h : holders)
        h = 0;
    std::atomic<int> failures{0};

    auto work = [&](int id) {
        std::mt19937 rng(unsigned(id) * 7919u);
        for (int r = 0; r < rounds; ++r) {
            const int x = int(rng() % tilesPerSide);
            const int y = int(rng() % tilesPerSide);
            const bool elevation = rng() % 2 == 0;
            const quint64 layer = elevation ? 256 : kLayer;
            const int slot = (elevation ? tilesPerSide * tilesPerSide : 0) + x * tilesPerSide + y;
            auto tile = cache->requestTile(x, y, layer, elevation ? CV_64F : CV_32S);
            if (!tile) {
                ++failures;
                continue;
            }
            if (holders[slot].fetch_add(1) != 0)
                ++failures;
            cv::Mat data = mat(tile)->getData();
            const double before = elevation ? data.at<double>(0, 0) : data.at<int>(0, 0);
            const int expected = marks[slot];
            if (expected != 0 && before != double(expected))
                ++failures;
            const int mark = id * 100000 + r + 1;
            data.setTo(double(mark));
            marks[slot] = mark;
            data.release();
            holders[slot].fetch_sub(1);
            if (!cache->freeTile(x, y, layer))
                ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(work, i + 1);
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(cache->getTileSwaps(), 0);
    EXPECT_EQ(cache->getMemUsed(), 0) << "everything released is swapped out";
    cache->clear();
    EXPECT_EQ(cache->getMemUsed(), 0);
}

// A new tile's matrix is made outside the cache's lock. A layer removed and
// given another tile size meanwhile must not receive a tile of the old size:
// every tile a layer holds has the layer's size. Racy by nature, so many
// rounds, each waiting for new tiles made under the new size.
TEST_F(CacheTest, TilesMadeWhileTheLayerIsRetiledTakeItsSize)
{
    const QSize sizes[2] = {QSize(256, 256), QSize(8, 8)};
    cache->setTileSize(kLayer, sizes[0]);
    std::atomic<bool> done{false};
    std::atomic<int> made{0};
    std::thread maker([&] {
        for (int i = 0; !done; ++i) {
            const int x = i % 16;
            // Between the removal and the new size the layer has none.
            if (cache->getTileSize(kLayer).isEmpty())
                continue;
            if (cache->requestTile(x, 0, kLayer, CV_32S)) {
                cache->freeTile(x, 0, kLayer);
                ++made;
            }
        }
    });
    int wrong = 0;
    for (int round = 1; round <= 150; ++round) {
        const QSize size = sizes[round % 2];
        cache->removeTileLayer(kLayer);
        cache->setTileSize(kLayer, size);
        for (const int seen = made.load(); made.load() < seen + 4;)
            std::this_thread::yield();
        const cv::Mat list = cache->getTileList(kLayer);
        for (int r = 0; r < list.rows; ++r) {
            const int x = int(list.ptr<qint64>(r)[0]), y = int(list.ptr<qint64>(r)[1]);
            auto tile = cache->requestTile(x, y, kLayer, CV_32S);
            if (!tile)
                continue;
            if (mat(tile)->getData().size() != cv::Size(size.width(), size.height()))
                ++wrong;
            cache->freeTile(x, y, kLayer);
        }
    }
    done = true;
    maker.join();
    EXPECT_EQ(wrong, 0);
}
