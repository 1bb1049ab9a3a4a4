/*
 * Builds image pyramids through the process-wide cache and checks their level sizes, pixels, swap
 * files, tile check-out and failed runs. A test creates a pyramid, passes it to computed(), which
 * queues it and blocks until finished is emitted, then reads levels between requestTile() and
 * releaseTile(). Runs that are expected not to emit finished are awaited with becomesIdle()
 * instead. The cache and the configuration handler are singletons shared by the tests, so pyramids
 * are removed and settings put back at the end of their use.
 */
#include <gtest/gtest.h>

#include "PyramideImageCache.h"
#include "PyramideImageRunnable.h"
#include "QImageTile.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QThread>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

// A grey picture with structure at every scale.
std::shared_ptr<QImage> picture(int w, int h)
{
    auto image = std::make_shared<QImage>(w, h, QImage::Format_Grayscale8);
    // Values wrap at 256: x = 40, y = 30 gives 280 + 90 + 8 * 10 = 450, stored as 194. Rows are
    // addressed through scanLine() because QImage pads them to four bytes.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image->scanLine(y)[x] = uchar((x * 7 + y * 3 + (x / 5) * (y / 3)) & 0xff);
    return image;
}

// Queues the pyramid and waits until it is published.
bool computed(const std::shared_ptr<PyramideImageRunnable> &pyramid)
{
    // The slot shares ownership of the promise, so a signal that arrives after the timeout still
    // finds it alive. A second emission would make set_value() throw, so a pyramid may finish only
    // once.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    // Connected before queueing, so a fast run cannot finish unnoticed. The direct connection runs
    // the slot in the emitting thread; this thread blocks below without an event loop, so a queued
    // call to it would not be delivered.
    QObject::connect(
        pyramid.get(), &PyramideImageRunnable::finished, pyramid.get(),
        [done] { done->set_value(); }, Qt::DirectConnection);
    PyramideImageCache::getInstance()->addPyramideImage(pyramid);
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Polls every 5 ms and gives up after 30 s.
bool becomesIdle()
{
    const QDeadlineTimer deadline(30000);
    while (!PyramideImageCache::getInstance()->isIdle()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Returns a null image, of size 0 x 0, when the level is refused or holds no data. The QImage copy
// shares the pixels by reference count and so stays valid after the release, without which the
// next request for this level would fail.
QImage level(const std::shared_ptr<PyramideImageRunnable> &pyramid, int k)
{
    std::shared_ptr<Tile> tile = pyramid->requestTile(k);
    if (!tile)
        return QImage();
    const std::shared_ptr<QImage> image = static_cast<QImageTile *>(tile.get())->getData();
    QImage copy = image ? *image : QImage();
    pyramid->releaseTile(k);
    return copy;
}

// sizes lists the base first and is longer than levelCount, the number passed at creation: 5 goes
// with 7 sizes and 2 with 4.
struct LevelCase
{
    const char *name;
    int width;
    int height;
    int levelCount;
    bool fromFile;
    std::vector<QSize> sizes;
};

class PyramidLevels : public ::testing::TestWithParam<LevelCase>
{
};

} // namespace

// An odd side rounds up, so 601 becomes 301, 151, 76, 38, 19 and 10, and a side of 1 stays 1.
TEST_P(PyramidLevels, HalveRoundingUp)
{
    const LevelCase c = GetParam();
    TempFolder dir;
    auto image = picture(c.width, c.height);
    auto cache = PyramideImageCache::getInstance();
    std::shared_ptr<PyramideImageRunnable> pyramid;
    if (c.fromFile) {
        ASSERT_TRUE(image->save(dir.file(QStringLiteral("base.png"))));
        pyramid = cache->createPyramideImage(dir.file(QStringLiteral("base.png")), c.levelCount);
    } else {
        pyramid = cache->createPyramideImageFromImage(image, c.levelCount, false);
    }
    ASSERT_TRUE(computed(pyramid));
    ASSERT_EQ(pyramid->getLevelCount(), int(c.sizes.size()));
    for (int k = 0; k < int(c.sizes.size()); ++k)
        EXPECT_EQ(level(pyramid, k).size(), c.sizes[size_t(k)]) << "level " << k;
    cache->removePyramideImage(pyramid);
}

INSTANTIATE_TEST_SUITE_P(
    Images, PyramidLevels,
    ::testing::Values(
        LevelCase{"oddSizesFromMemory",
                  1000,
                  601,
                  5,
                  false,
                  {QSize(1000, 601), QSize(500, 301), QSize(250, 151), QSize(125, 76),
                   QSize(63, 38), QSize(32, 19), QSize(16, 10)}},
        LevelCase{"oddSizesFromFile",
                  1000,
                  601,
                  5,
                  true,
                  {QSize(1000, 601), QSize(500, 301), QSize(250, 151), QSize(125, 76),
                   QSize(63, 38), QSize(32, 19), QSize(16, 10)}},
        LevelCase{
            "onePixel", 1, 1, 2, false, {QSize(1, 1), QSize(1, 1), QSize(1, 1), QSize(1, 1)}}),
    vyxtest::CaseName());

// With smooth resizing every level is the 2 x 2 mean of the one before, as
// a pyramid reduction of the base would give it.
TEST(PyramidContent, SmoothLevelsAverageTheLevelBefore)
{
    // The setting is 1 only around the creation, so the test relies on the pyramid taking it there
    // and not during the computation. It is reset before the first assertion, which could leave
    // the test early.
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("ImageResizeMethod"), 1);
    auto cache = PyramideImageCache::getInstance();
    auto pyramid = cache->createPyramideImageFromImage(picture(128, 96), 2, false);
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("ImageResizeMethod"), 0);
    ASSERT_TRUE(computed(pyramid));
    // The sides stay even down to 16 x 12, so halving is exact and area interpolation is a plain 2
    // x 2 mean.
    for (int k = 0; k < 3; ++k) {
        const QImage from = level(pyramid, k).convertToFormat(QImage::Format_Grayscale8);
        const QImage to = level(pyramid, k + 1).convertToFormat(QImage::Format_Grayscale8);
        ASSERT_EQ(to.size(), from.size() / 2);
        // The matrices wrap the QImage memory without copying, so both images must outlive them,
        // and the row step has to include the padding.
        const cv::Mat src(from.height(), from.width(), CV_8UC1, const_cast<uchar *>(from.bits()),
                          size_t(from.bytesPerLine()));
        const cv::Mat got(to.height(), to.width(), CV_8UC1, const_cast<uchar *>(to.bits()),
                          size_t(to.bytesPerLine()));
        cv::Mat expected;
        cv::resize(src, expected, got.size(), 0, 0, cv::INTER_AREA);
        // The largest single-pixel difference counts. Two grey levels are allowed for rounding,
        // which does not add up because each level is compared with the actual one before it.
        EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 2.0) << "level " << k + 1;
    }
    cache->removePyramideImage(pyramid);
}

// Level 0 of an image in memory is written where it can be loaded again:
// before the computation with the save flag, at its swap-out without.
TEST(PyramidContent, InMemoryLevelZeroCanBeReloaded)
{
    auto cache = PyramideImageCache::getInstance();
    for (const bool save : {true, false}) {
        auto image = picture(40, 30);
        auto pyramid = cache->createPyramideImageFromImage(image, 1, save);
        const QString file = pyramid->getTileFileName(0);
        EXPECT_TRUE(file.endsWith(QStringLiteral("/singlePyrImage.png")));
        ASSERT_TRUE(computed(pyramid));
        // Without the flag the file must still be absent here, which proves that the one found
        // below came from the swap-out.
        EXPECT_EQ(QFile::exists(file), save);

        std::shared_ptr<Tile> tile = pyramid->requestTile(0);
        ASSERT_TRUE(tile);
        ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
        EXPECT_TRUE(QFile::exists(file));
        // The swap-out dropped the pixels, so this call has to load them again. PNG is lossless,
        // hence the exact comparison.
        const std::shared_ptr<QImage> back = static_cast<QImageTile *>(tile.get())->getData();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *image) << (save ? "saved" : "written at swap-out");
        pyramid->releaseTile(0);
        cache->removePyramideImage(pyramid);
    }
}

TEST(PyramidContent, HalfSizeLevelIsSwappedToItsFile)
{
    auto cache = PyramideImageCache::getInstance();
    auto pyramid = cache->createPyramideImageFromImage(picture(40, 30), 1, false);
    ASSERT_TRUE(computed(pyramid));
    std::shared_ptr<Tile> tile = pyramid->requestTile(1);
    ASSERT_TRUE(tile);
    // Level 0 has a file name of its own, so level 1 carries the number 0.
    EXPECT_TRUE(tile->getFileName().endsWith(QStringLiteral("_0.png")));
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    // Read straight from disk, so the file itself is checked and not the tile's reloading.
    EXPECT_EQ(QImage(tile->getFileName()).size(), QSize(20, 15));
    pyramid->releaseTile(1);
    cache->removePyramideImage(pyramid);
}

TEST(PyramidCheckout, OneHolderPerLevel)
{
    auto cache = PyramideImageCache::getInstance();
    auto pyramid = cache->createPyramideImageFromImage(picture(16, 16), 1, false);
    ASSERT_TRUE(computed(pyramid));
    // The returned pointer is discarded at once, yet the level stays held: only releaseTile() ends
    // a hold.
    EXPECT_TRUE(pyramid->requestTile(1));
    EXPECT_FALSE(pyramid->requestTile(1)) << "held already";
    EXPECT_TRUE(pyramid->releaseTile(1));
    EXPECT_TRUE(pyramid->requestTile(1));
    pyramid->releaseTile(1);
    // A levelCount of 1 gives levels 0 to 2, so -1 and 3 lie just outside.
    EXPECT_FALSE(pyramid->requestTile(-1));
    EXPECT_FALSE(pyramid->requestTile(3));
    EXPECT_TRUE(pyramid->getTileFileName(3).isEmpty());
    cache->removePyramideImage(pyramid);
}

TEST(PyramidFailures, UnreadableAndRemovedPyramidsPublishNothing)
{
    auto cache = PyramideImageCache::getInstance();
    bool published = false;
    // A missing file still yields a pyramid; the failure shows only when it runs.
    auto missing = cache->createPyramideImage(QStringLiteral("/nonexistent/base.png"), 3);
    QObject::connect(
        missing.get(), &PyramideImageRunnable::finished, missing.get(),
        [&published] { published = true; }, Qt::DirectConnection);
    auto removed = cache->createPyramideImageFromImage(picture(64, 64), 3, false);
    QObject::connect(
        removed.get(), &PyramideImageRunnable::finished, removed.get(),
        [&published] { published = true; }, Qt::DirectConnection);
    // Removed before it is queued, so the run meets a removed pyramid every time, not depending on
    // thread timing.
    cache->removePyramideImage(removed);
    cache->addPyramideImage(missing);
    cache->addPyramideImage(removed);
    ASSERT_TRUE(becomesIdle());
    // The runs have ended; a new pyramid passes through the same batches.
    ASSERT_TRUE(computed(cache->createPyramideImageFromImage(picture(8, 8), 0, false)));
    EXPECT_FALSE(published);
    // Only the base level counts, as no smaller level was published.
    EXPECT_EQ(missing->getLevelCount(), 1);
    EXPECT_EQ(removed->getLevelCount(), 1);
    EXPECT_TRUE(missing->requestTile(0)) << "level 0 is given back after the failed run";
}
