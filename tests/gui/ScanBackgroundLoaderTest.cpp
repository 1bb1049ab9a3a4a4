// The panorama view's loader on a scan of an open project: which layers a
// request imports and computes, and when finished() comes.

#include "ProjectOperationsFixture.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "PanoFixtures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "views/ScanBackgroundLoader.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// The finished() signals of one run, received queued on this thread as the
// view receives them.
int runAndCount(ScanBackgroundLoader &loader)
{
    // The lambda writes to this local by reference. That works because it runs in the event loop
    // below on this thread, and because the connection ends with receiver, so a later run of the
    // same loader can't touch an old counter.
    int count = 0;
    QEventLoop loop;
    QObject receiver;
    QObject::connect(
        &loader, &ScanBackgroundLoader::finished, &receiver,
        [&] {
            ++count;
            loop.quit();
        },
        Qt::QueuedConnection);
    // This bounds the wait at 60 seconds. If finished() never comes, the loop still ends and the
    // caller sees a count of 0 instead of a hanging test.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loader.start();
    loop.exec();
    // The signal can arrive before the thread has left its run. Waiting for the thread keeps the
    // next setLayers() and start() from meeting one that is still busy.
    loader.wait();
    // A second finished() of the same run would be queued by now.
    QCoreApplication::processEvents();
    return count;
}

// The four numbers are sets of layer bits. A bit in neither expectPresent nor expectAbsent is not
// checked, so a case states just the layers it is about.
struct LoadCase
{
    const char *name;
    quint64 requested;
    // With 0 the first run is skipped and the request meets an empty cache.
    quint64 cachedBefore; // loaded by a first run
    quint64 expectPresent;
    quint64 expectAbsent;
};

class ScanBackgroundLoaderTest : public OpenProjectTest,
                                 public ::testing::WithParamInterface<LoadCase>
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        ASSERT_TRUE(panofixture::writeRoomScan(*index, 0, QStringLiteral("room"),
                                               dir.file("index/room.vyx"), 60, 180,
                                               pose(0, 0, 0, 0), -1));
        // The scan has to be written to the index before the project is opened, as the next line
        // looks it up among the project's elements.
        open();
        scan = only<ElementScan>(ElementType::Scan);
        ASSERT_TRUE(scan);
        cache = CImgCacheFactory::getInstance()->createCache();
        cache->setYDown(1);
        loader.setImgCache(cache);
        loader.setScan(scan);
    }

    std::shared_ptr<ElementScan> scan;
    std::shared_ptr<CImgCache> cache;
    // Declared last, so it is destroyed first, while the fixture still holds the scan and the
    // cache it was given.
    ScanBackgroundLoader loader;
};

TEST_P(ScanBackgroundLoaderTest, ImportsAndComputesWhatTheRequestLacks)
{
    const LoadCase c = GetParam();
    if (c.cachedBefore) {
        loader.setLayers(c.cachedBefore);
        ASSERT_EQ(runAndCount(loader), 1);
    }
    loader.setLayers(c.requested);
    EXPECT_EQ(runAndCount(loader), 1) << "one finished() per run";
    // Testing bit by bit makes a failure name the layer concerned, where comparing whole masks
    // would give just a number.
    for (int bit = 0; bit < 64; ++bit) {
        const quint64 layer = quint64(1) << bit;
        if (c.expectPresent & layer) {
            EXPECT_TRUE(cache->hasLayer(layer)) << ktdefs::layerTypeNames(layer).toStdString();
        }
        if (c.expectAbsent & layer) {
            EXPECT_FALSE(cache->hasLayer(layer)) << ktdefs::layerTypeNames(layer).toStdString();
        }
    }
}

// The two super pixel cases belong together: requested alone, nothing appears in the cache, but
// after a first run has loaded points and validity, the same request also yields depth and
// normals.
INSTANTIATE_TEST_SUITE_P(
    Requests, ScanBackgroundLoaderTest,
    ::testing::Values(
        LoadCase{"reflectionBringsValidity", ktdefs::TCL_PANOREFLECTION, 0,
                 ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOVALID, ktdefs::TCL_PANOPOINTS},
        LoadCase{"superPixelsAloneImportNothing", ktdefs::TCL_PANOSUPERPIX, 0, 0,
                 ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANONORMALS |
                     ktdefs::TCL_PANOSUPERPIX},
        LoadCase{"superPixelsOverCachedPoints", ktdefs::TCL_PANOSUPERPIX,
                 ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOVALID,
                 ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANONORMALS | ktdefs::TCL_PANOSUPERPIX, 0},
        LoadCase{"superColourWithoutColourOnlyReflection", ktdefs::TCL_PANOGHDR, 0,
                 ktdefs::TCL_PANOREFLECTION, ktdefs::TCL_PANOGHDR | ktdefs::TCL_PANOCOLOR},
        LoadCase{"enhancedReflectanceFromNothing", ktdefs::TCL_PANOHISTEQ, 0,
                 ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANODEPTH |
                     ktdefs::TCL_PANONORMALS | ktdefs::TCL_PANOHISTEQ,
                 0},
        LoadCase{"everythingCachedAlready", ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANODEPTH,
                 ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANODEPTH,
                 ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANODEPTH, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScanBackgroundLoader, WithoutCacheFinishesAtOnce)
{
    ScanBackgroundLoader loader;
    // Neither a cache nor a scan is set. The run must still signal once, or a view waiting for
    // finished() would wait forever.
    loader.setLayers(ktdefs::TCL_PANOREFLECTION);
    EXPECT_EQ(runAndCount(loader), 1);
}

TEST(ScanBackgroundLoader, TellsWhichRunFinished)
{
    ScanBackgroundLoader loader;
    // The number is set before the start and read back after finished(), so a receiver can tell a
    // late signal of an older run from the current one.
    loader.setRun(7);
    ASSERT_EQ(runAndCount(loader), 1);
    EXPECT_EQ(loader.getFinishedRun(), 7u);
}

} // namespace
