// The map tile tree of a layer rectangle: the zoom levels, which base tiles
// are cut, their padding, and that every level put back together shows the
// layer.

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "TestSupport.h"
#include "WebTask.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace {

const quint64 kLayer = 1;

// Distinct values per pixel so a shifted or turned tile shows.
cv::Mat pattern(int rows, int cols)
{
    cv::Mat m(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(c % 251), uchar(r % 241), uchar((r + c) / 7));
    return m;
}

std::shared_ptr<CImgCache> cacheWith(const cv::Mat &picture)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setTileSize(kLayer, QSize(64, 64));
    if (cache->requestTile(0, 0, kLayer, picture.type()))
        cache->freeTile(0, 0, kLayer);
    QRectF rect(0, 0, picture.cols, picture.rows);
    cv::Mat copy = picture.clone();
    cache->setRect(kLayer, copy, rect, false);
    return cache;
}

// The level's tiles side by side, missing tiles left black.
cv::Mat stitch(const QString &level, int count)
{
    cv::Mat all(count * 256, count * 256, CV_8UC3, cv::Scalar::all(0));
    for (int c = 0; c < count; ++c)
        for (int r = 0; r < count; ++r) {
            cv::Mat tile;
            if (cv::imreadUni(level + QStringLiteral("/%1/%2.png").arg(c).arg(r), tile))
                tile.copyTo(all(cv::Rect(c * 256, r * 256, 256, 256)));
        }
    return all;
}

struct PyramidCase
{
    const char *name;
    int width;
    int height;
    int levels;
    // Base tiles written, as "column/row".
    QStringList baseTiles;
};

class TilePyramid : public ::testing::TestWithParam<PyramidCase>
{
};

TEST_P(TilePyramid, LevelsShowTheLayerAndOnlyItsTiles)
{
    const PyramidCase &tc = GetParam();
    TempFolder dir;
    const cv::Mat picture = pattern(tc.height, tc.width);
    auto cache = cacheWith(picture);
    auto task = WebTask::getInstance();
    const QString folder = dir.file("pyramid");
    const cv::Scalar fill(9, 8, 7);
    const int L = task->createLeafletTileGroup(cache, kLayer, QRectF(0, 0, tc.width, tc.height),
                                               folder, 256, fill, false);
    ASSERT_EQ(L, tc.levels);

    QStringList written;
    const QString base = folder + QStringLiteral("/%1").arg(L - 1);
    for (const QString &column : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString &file : QDir(base + QLatin1Char('/') + column).entryList(QDir::Files))
            written << column + QLatin1Char('/') + QFileInfo(file).baseName();
    written.sort();
    QStringList expected = tc.baseTiles;
    expected.sort();
    EXPECT_EQ(written, expected);
    for (int z = 0; z < L; ++z)
        EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/%1/0/0.png").arg(z)).isFile()) << z;
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/tmp_0")));

    // The base level put back together is the layer, with the fill value
    // beyond its edges inside written tiles.
    const int count = 1 << (L - 1);
    const cv::Mat stitched = stitch(base, count);
    EXPECT_EQ(cv::norm(stitched(cv::Rect(0, 0, tc.width, tc.height)), picture, cv::NORM_INF), 0);
    if (tc.width % 256) {
        EXPECT_EQ(stitched.at<cv::Vec3b>(0, tc.width), cv::Vec3b(9, 8, 7));
    }

    // Each coarser level is the finer one halved.
    for (int z = L - 2; z >= 0; --z) {
        const int n = 1 << z;
        const cv::Mat coarse = stitch(folder + QStringLiteral("/%1").arg(z), n);
        const cv::Mat fine = stitch(folder + QStringLiteral("/%1").arg(z + 1), 2 * n);
        cv::Mat halved;
        cv::resize(fine, halved, coarse.size(), 0, 0, cv::INTER_AREA);
        const int w = std::max(1, tc.width >> (L - 1 - z)) - 2;
        const int h = std::max(1, tc.height >> (L - 1 - z)) - 2;
        const cv::Rect inner(0, 0, std::max(1, w), std::max(1, h));
        EXPECT_LT(cv::norm(coarse(inner), halved(inner), cv::NORM_L1) / inner.area(), 24.0) << z;
    }
}

INSTANTIATE_TEST_SUITE_P(Rectangles, TilePyramid,
                         ::testing::Values(
                             // A tile whose top edge lies on R's lower edge holds nothing of R.
                             PyramidCase{"wide600x256", 600, 256, 3, {"0/0", "1/0", "2/0"}},
                             PyramidCase{"oneTile256", 256, 256, 1, {"0/0"}},
                             PyramidCase{"small100x40", 100, 40, 1, {"0/0"}},
                             PyramidCase{"padded1000x700",
                                         1000,
                                         700,
                                         3,
                                         {"0/0", "0/1", "0/2", "1/0", "1/1", "1/2", "2/0", "2/1",
                                          "2/2", "3/0", "3/1", "3/2"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TilePyramidTest, StopLeavesNoLevels)
{
    TempFolder dir;
    auto cache = cacheWith(pattern(300, 300));
    auto task = WebTask::getInstance();
    task->setTryStop(true);
    const int L = task->createLeafletTileGroup(cache, kLayer, QRectF(0, 0, 300, 300), dir.file("p"),
                                               256, cv::Scalar::all(0), false);
    task->setTryStop(false);
    EXPECT_EQ(L, 0);
    EXPECT_FALSE(QFileInfo::exists(dir.file("p/0")));
}

// A tile of the layer that cannot be read, its swap file lost or the tile
// held past the timeout, ends the build with the read's error and no levels:
// the tree an earlier build left stays as it was, where the tile was cut as
// background.
struct UnreadCase
{
    const char *name;
    int tileX;
    int tileY;
    bool held;
};

class TilePyramidUnreadTile : public ::testing::TestWithParam<UnreadCase>
{
};

TEST_P(TilePyramidUnreadTile, FailsAndKeepsTheEarlierTree)
{
    const UnreadCase &c = GetParam();
    TempFolder dir;
    auto cache = cacheWith(pattern(300, 300));
    cache->setMemLimit(-1);
    cache->setRequestTimeout(50);
    ASSERT_TRUE(cache->requestTile(c.tileX, c.tileY, kLayer, CV_8UC3));
    if (!c.held) {
        ASSERT_TRUE(cache->freeTile(c.tileX, c.tileY, kLayer));
        ASSERT_TRUE(
            QFile::remove(cache->getTempPath() +
                          QStringLiteral("/%1_%2_%3.tmp").arg(kLayer).arg(c.tileX).arg(c.tileY)));
    }
    const QString folder = dir.file("p");
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/0/0")));
    ASSERT_TRUE(writeAll(folder + QStringLiteral("/0/0/0.png"), "earlier tile"));
    auto task = WebTask::getInstance();
    task->setErrorCode(0);
    const int L = task->createLeafletTileGroup(cache, kLayer, QRectF(0, 0, 300, 300), folder, 256,
                                               cv::Scalar::all(0), false);
    if (c.held)
        cache->freeTile(c.tileX, c.tileY, kLayer);
    EXPECT_EQ(L, 0);
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    EXPECT_EQ(readAll(folder + QStringLiteral("/0/0/0.png")), QByteArray("earlier tile"));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/1")));
    task->setErrorCode(0);
}

INSTANTIATE_TEST_SUITE_P(Tiles, TilePyramidUnreadTile,
                         ::testing::Values(UnreadCase{"firstLost", 0, 0, false},
                                           UnreadCase{"lastLost", 4, 4, false},
                                           UnreadCase{"heldElsewhere", 2, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TilePyramidTest, ProgressCountsEveryBasePosition)
{
    TempFolder dir;
    auto cache = cacheWith(pattern(256, 600));
    auto task = WebTask::getInstance();
    task->createLeafletTileGroup(cache, kLayer, QRectF(0, 0, 600, 256), dir.file("p"), 256,
                                 cv::Scalar::all(0), true);
    QString text;
    float progress = 0, total = 0;
    task->getStatus(text, progress, total);
    EXPECT_EQ(total, 21.0f);
    // 16 base positions and 4 + 1 coarser tiles, reported before each.
    EXPECT_EQ(progress, 20.0f);
}

} // namespace
