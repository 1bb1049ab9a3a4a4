// One scan's panorama view on an open project, offscreen: tiles per layer,
// the layer switch, its items, and loads that fail or end late.

#include "ProjectOperationsFixture.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "PanoFixtures.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTile.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "items2d/Viewer2dVisBase.h"
#include "views/MVCPanoViewer2d.h"
#include "views/ScanBackgroundLoader.h"
#include "widgets/QControlOverlay.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// The sizes settle what the tests expect: 1300 columns do not divide by 512 and leave a narrow
// rest, while 60 rows fit into one row of tiles.
const int kRows = 60;
const int kCols = 1300;

// The tests follow one order: addRoom() writes scans into the index, open() opens the project,
// makeView() attaches the view, then openScan() starts a load and settle() waits for it. A test
// that skips settle() does so to catch a load still on its way.
class PanoViewer : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        // Both values are written again for each test, because the config is one shared instance
        // and some tests change it. A test that needs another value sets it before makeView().
        config()->setBool(QStringLiteral("ScanBackGroundLoader"), true);
        config()->setQString(QStringLiteral("PanoramaViewLayerPreSelection"),
                             QStringLiteral("Reflectivity"));
    }

    void TearDown() override
    {
        // The view leaves the model before it is deleted, so the model keeps no pointer to a dead
        // view. The pointer is null if the test made no view or deleted it itself, and deleting
        // null does nothing. The base fixture goes last because the model is still needed here.
        if (view)
            model->unregisterView(view);
        delete view;
        OpenProjectTest::TearDown();
    }

    static std::shared_ptr<ConfigFileHandler> config() { return ConfigFileHandler::getInstance(); }

    // The id also goes into the pose, so scans with ids 0, 5 and 40 stand 5 and 40 away from the
    // first. A failed ASSERT in here ends only this helper, and the test itself goes on.
    void addRoom(qint64 id, const QString &name, int cols = kCols)
    {
        ASSERT_TRUE(panofixture::writeRoomScan(*index, id, name, dir.file("index/" + name + ".vyx"),
                                               kRows, cols, pose(0, double(id), 0, 0), -1));
    }

    void makeView()
    {
        view = new MVCPanoViewer2d;
        view->resize(600, 300);
        view->show();
        model->registerView(view);
        view->setModel(model);
    }

    // Gives the first scan with exactly this name, or null if there is none.
    std::shared_ptr<ElementScan> scanNamed(const QString &name)
    {
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            if (e->getName() == name)
                return std::dynamic_pointer_cast<ElementScan>(e);
        return nullptr;
    }

    // Lets the loads run and their queued ends arrive.
    void settle()
    {
        // Each round handles events for at most 20 ms, and the whole wait ends after 60 s. Running
        // out of time is not reported here; it shows in the expectations that follow. The last
        // call delivers what was queued just as the loop ended.
        QElapsedTimer total;
        total.start();
        while (view->isLoading() && total.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
    }

    // Owned by the fixture. A test that deletes the view has to set this to null, or TearDown()
    // would delete it a second time.
    MVCPanoViewer2d *view = nullptr;
};

TEST_F(PanoViewer, ReflectanceIsCutIntoTilesOfTheScan)
{
    addRoom(0, QStringLiteral("room"));
    open();
    makeView();
    const auto scan = scanNamed("room");
    ASSERT_TRUE(view->openScan(scan));
    settle();

    const auto tiles = scan->getChildren(ElementType::Tile, false);
    // 1300 columns: two full tile columns and one of 276; one tile row.
    ASSERT_EQ(tiles.size(), 3);
    int narrow = 0;
    for (const auto &e : tiles) {
        auto tile = std::dynamic_pointer_cast<ElementTile>(e);
        // The image goes to the tile item's pyramid; the corners keep its size.
        const cv::Mat c = tile->getCorners();
        ASSERT_EQ(c.size(), cv::Size(4, 4));
        // Each column of the matrix is one corner, with x in row 0 and y in row 1. Corners 1 and 2
        // span the height, corners 0 and 1 the width. The height is 512 although the scan has only
        // 60 rows.
        EXPECT_EQ(c.at<double>(1, 2) - c.at<double>(1, 1), 512)
            << "the last row is always 512 high";
        if (c.at<double>(0, 1) - c.at<double>(0, 0) == 276)
            ++narrow;
        EXPECT_TRUE(tile->getName().startsWith("PanoTile_0_"));
    }
    EXPECT_EQ(narrow, 1);
    // Entry 0 is the reflectance layer preselected in SetUp(); further down, entry 1 stands for
    // colour and entry 2 for distance.
    EXPECT_EQ(view->getControlOverlay()->layerCombo_->currentIndex(), 0);
    // The second pass brought the points for the readout.
    EXPECT_TRUE(view->getBackgroundLoader()->getImgCache()->hasLayer(ktdefs::TCL_PANOPOINTS));
}

// A piece of the layer whose tile lost its swap file is left out and the
// rest still drawn; the view says so in one line, not a line per piece.
struct LostPieceCase
{
    const char *name;
    int tile; // of the three pieces of 512 columns, one cache tile each
};

// PanoViewer is already a test class, so only the parameter interface is added to it.
class PanoViewerLostPiece : public PanoViewer, public ::testing::WithParamInterface<LostPieceCase>
{
};

TEST_P(PanoViewerLostPiece, RestIsDrawnAndTheLossToldOnce)
{
    const LostPieceCase &c = GetParam();
    addRoom(0, QStringLiteral("room"));
    open();
    makeView();
    const auto scan = scanNamed("room");
    ASSERT_TRUE(scan);
    const quint64 layer = ktdefs::TCL_PANOREFLECTION;
    auto cache = CImgCacheFactory::getInstance()->createCache();
    // Cache tiles of 512 columns match the pieces the view cuts: 0 to 511, 512 to 1023 and 1024 to
    // 1299. One lost cache tile therefore costs exactly one piece.
    cache->setTileSize(layer, QSize(512, kRows));
    cv::Mat grey(kRows, kCols, CV_8UC1, cv::Scalar(90));
    ASSERT_TRUE(cache->requestTile(0, 0, layer, CV_8UC1));
    ASSERT_TRUE(cache->freeTile(0, 0, layer));
    QRectF all(0, 0, kCols, kRows);
    ASSERT_TRUE(cache->setRect(layer, grey, all, false));
    // After this limit and the request and release below, the tile must lie in a swap file. The
    // removal that follows is asserted, so the test stops if no such file was written.
    cache->setMemLimit(-1);
    ASSERT_TRUE(cache->requestTile(c.tile, 0, layer, CV_8UC1));
    ASSERT_TRUE(cache->freeTile(c.tile, 0, layer));
    // The file name is made of the layer number, the tile column and row 0, so the last piece ends
    // in "_2_0.tmp".
    ASSERT_TRUE(QFile::remove(cache->getTempPath() +
                              QStringLiteral("/%1_%2_0.tmp").arg(layer).arg(c.tile)));

    // Capturing starts only now, so messages from filling the cache are not counted.
    LogCapture log;
    // The layer is handed over directly, without the loader, so there is nothing to wait for. The
    // call reports success although one piece is missing.
    EXPECT_TRUE(view->setPanoramaLayer(scan, cache, layer));
    EXPECT_EQ(scan->getChildren(ElementType::Tile, false).size(), 2);
    const QStringList told =
        log.lines().filter(QStringLiteral("could not all be read: 1 of 3 pieces"));
    EXPECT_EQ(told.size(), 1) << log.lines().join('\n').toStdString();
}

// Piece 0 is a full one of 512 columns, piece 2 the narrow one of 276.
INSTANTIATE_TEST_SUITE_P(Pieces, PanoViewerLostPiece,
                         ::testing::Values(LostPieceCase{"first", 0}, LostPieceCase{"last", 2}),
                         vyxtest::CaseName());

TEST_F(PanoViewer, SwitchingToDistanceReplacesTheTiles)
{
    // 180 columns fit into a single tile, so there is one tile before the switch and one after it.
    addRoom(0, QStringLiteral("room"), 180);
    open();
    makeView();
    const auto scan = scanNamed("room");
    view->openScan(scan);
    settle();
    const auto before = scan->getChildren(ElementType::Tile, false);
    ASSERT_EQ(before.size(), 1);

    view->getControlOverlay()->layerCombo_->setCurrentIndex(2);
    settle();
    const auto after = scan->getChildren(ElementType::Tile, false);
    ASSERT_EQ(after.size(), 1);
    // The list taken before still holds the old tile, so its address cannot have been used again
    // and different pointers do mean a new tile.
    EXPECT_NE(after.first(), before.first());
    // The whole value is compared, so the last load was for distance and no other layer.
    EXPECT_EQ(view->getBackgroundLoader()->getLayers(), quint64(ktdefs::TCL_PANODEPTH));
    EXPECT_TRUE(view->getBackgroundLoader()->getImgCache()->hasLayer(ktdefs::TCL_PANODEPTH));
}

TEST_F(PanoViewer, ReadoutGivesThePointUnderTheCursor)
{
    config()->setQString(QStringLiteral("GlobalUnit"), QStringLiteral("meter"));
    addRoom(0, QStringLiteral("room"), 180);
    open();
    makeView();
    view->openScan(scanNamed("room"));
    settle();
    ASSERT_TRUE(view->getBackgroundLoader()->getImgCache()->hasLayer(ktdefs::TCL_PANOPOINTS));

    const int row = 30, col = 60;
    // The expected range comes from the room's geometry for this cell, not from the view or its
    // cache.
    const double range = panofixture::roomDepth(panofixture::cellDirection(row, col, kRows, 180));
    // Adding 0.5 aims at the middle of the cell. The point takes x first, so the column comes
    // before the row.
    const QStringList lines = view->readoutLines(QPointF(col + 0.5, row + 0.5));
    ASSERT_EQ(lines.size(), 4);
    // Points are stored in single precision.
    EXPECT_TRUE(lines[3].endsWith(" : D [m]    ")) << lines[3].toStdString();
    // The number is what stands before the first blank. The tolerance of 1e-3 covers both single
    // precision and the rounding to four decimals.
    EXPECT_NEAR(lines[3].section(' ', 0, 0).toDouble(), range, 1e-3);
    EXPECT_EQ(lines[3].section(' ', 0, 0).section('.', 1).size(), 4) << "four decimals";
    EXPECT_TRUE(lines[0].endsWith(" : X [m]    ")) << lines[0].toStdString();

    // A column of the room scan without points.
    const QStringList hole = view->readoutLines(QPointF(5 + 0.5, row + 0.5));
    // A dash replaces the number, and these lines end in five blanks where lines with a value end
    // in four.
    EXPECT_EQ(hole, QStringList(
                        {"- : X [m]     ", "- : Y [m]     ", "- : Z [m]     ", "- : D [m]     "}));
}

TEST_F(PanoViewer, ColourOfAScanWithoutColourShowsReflectance)
{
    addRoom(0, QStringLiteral("room"), 180);
    open();
    makeView();
    view->openScan(scanNamed("room"));
    settle();
    view->getControlOverlay()->layerCombo_->setCurrentIndex(1);
    settle();
    EXPECT_EQ(view->getBackgroundLoader()->getLayers(), quint64(ktdefs::TCL_PANOREFLECTION));
}

TEST_F(PanoViewer, NearRegisteredNeighbourGetsAnItemAFarOneNone)
{
    addRoom(0, QStringLiteral("room"), 180);
    addRoom(5, QStringLiteral("near"), 180);
    addRoom(40, QStringLiteral("far"), 180);
    open();
    makeView();
    const auto room = scanNamed("room");
    // The bit is added to the status, so whatever else the status holds stays.
    room->setRegStatus(room->getRegStatus() | REGSTATUS_REGISTERED);
    view->openScan(room);
    settle();
    EXPECT_FALSE(view->createViewItem(room)) << "the shown scan itself";
    QGBaseItem *near = view->createViewItem(scanNamed("near"));
    EXPECT_TRUE(near);
    // The caller owns the item it gets, so the test has to delete it.
    delete near;
    EXPECT_FALSE(view->createViewItem(scanNamed("far")));

    // Only this bit is cleared. The neighbour and its distance are the same as above, so the
    // missing item is due to the shown scan's status.
    room->setRegStatus(room->getRegStatus() & ~REGSTATUS_REGISTERED);
    EXPECT_FALSE(view->createViewItem(scanNamed("near"))) << "unregistered, neighbour not extern";
}

TEST_F(PanoViewer, FailedPointsLoadIsTriedOncePerScan)
{
    addRoom(0, QStringLiteral("room"), 180);
    open();
    makeView();
    const auto scan = scanNamed("room");
    // The scan's file goes: every load from now on fails.
    ASSERT_TRUE(QFile::remove(dir.file("index/room.vyx")));
    // A file of the same name is there again, so the load finds something to open but no scan in
    // it.
    ASSERT_TRUE(writeAll(dir.file("index/room.vyx"), "not a scan"));
    // Connected before openScan(), so the first start is counted as well.
    QSignalSpy started(view->getBackgroundLoader().get(), &QThread::started);
    view->openScan(scan);
    settle();
    // Gives an unwanted further load time to start before the starts are counted.
    QThread::msleep(200);
    QCoreApplication::processEvents();
    // The visible layer, then the points once: no endless reloading.
    EXPECT_LE(started.count(), 2);
    EXPECT_FALSE(view->getBackgroundLoader()->isRunning());
}

TEST_F(PanoViewer, LateEndOfAnEarlierLoadIsIgnored)
{
    // The two signals counted at the end belong to this setting.
    config()->setBool(QStringLiteral("ScanBackGroundLoader"), false);
    addRoom(0, QStringLiteral("first"), 180);
    addRoom(1, QStringLiteral("second"), 180);
    open();
    makeView();
    const auto first = scanNamed("first");
    const auto second = scanNamed("second");
    // The wait below blocks this thread without handling events, so the end of this load cannot be
    // delivered before the second scan is opened.
    view->openScan(first);
    // The first load ends, its finished() still queued when the next scan
    // is opened.
    view->getBackgroundLoader()->wait();
    // Created after the first openScan(), so signals sent during that call are not in the count.
    QSignalSpy changed(view, &MVCPanoViewer2d::backGroundChanged);
    view->openScan(second);
    settle();
    // The switch to the second scan's cache, then its own load: the first
    // load's late end adds nothing.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(second->getChildren(ElementType::Tile, false).size(), 1);
    EXPECT_TRUE(first->getChildren(ElementType::Tile, false).isEmpty());
}

TEST_F(PanoViewer, UnsupportedElementsGetNoItem)
{
    addRoom(0, QStringLiteral("room"), 180);
    open();
    makeView();
    const auto scan = scanNamed("room");
    view->openScan(scan);
    settle();
    auto text = ElementFactory::getInstance()->createElement(ElementType::Text);
    // Text and distance hang under the same scan, so the different results come from their types
    // alone.
    scan->addChild(text);
    EXPECT_FALSE(view->createViewItem(text));
    auto distance = ElementFactory::getInstance()->createElement(ElementType::Dist);
    scan->addChild(distance);
    QGBaseItem *item = view->createViewItem(distance);
    EXPECT_TRUE(item) << "a distance measured on the shown scan";
    delete item;
}

TEST_F(PanoViewer, FeaturesOfTheScanAreDrawnAboveItsTiles)
{
    addRoom(0, QStringLiteral("room"), 180);
    open();
    makeView();
    const auto scan = scanNamed("room");
    view->openScan(scan);
    settle();
    for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                     ElementType::PointFeature, ElementType::PlaneFeature}) {
        auto feature = ElementFactory::getInstance()->createElement(type);
        ASSERT_TRUE(feature) << type;
        scan->addChild(feature);
        model->addElement(feature, false);
        QGBaseItem *item = view->createViewItem(feature);
        ASSERT_TRUE(item) << type;
        // The section view's tests expect the same value for these features, and -1 for tiles.
        EXPECT_EQ(item->zValue(), 2) << type;
        delete item;
    }
}

TEST_F(PanoViewer, ClosingDuringALoadStopsTheLoader)
{
    addRoom(0, QStringLiteral("room"));
    open();
    makeView();
    // This copy keeps the loader alive after the view is gone, so it can still be asked whether it
    // runs.
    const std::shared_ptr<ScanBackgroundLoader> loader = view->getBackgroundLoader();
    view->openScan(scanNamed("room"));
    model->unregisterView(view);
    delete view;
    view = nullptr;
    EXPECT_FALSE(loader->isRunning());
}

} // namespace
