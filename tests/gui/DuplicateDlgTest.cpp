// Duplicating and renaming elements, elevations of height points from an open
// layout and the split of mergers too large to be merged.

#include "dialogs/DuplicateDlg.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "dialogs/PropertyHP.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementDist.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/QFileTypeSelection.h"
#include "widgets/QMetricDoubleSpinBox.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Homogeneous column of four doubles with weight 1, so that 4 x 4 poses apply to it and
// coordinates are read back with at<double>.
cv::Mat point(double x, double y, double z = 0)
{
    return cv::Mat((cv::Mat_<double>(4, 1) << x, y, z, 1));
}

// Gives each test an empty project in the shared ProjectManager and a main window attached to it,
// though never shown. Output files are mostly paths only; nothing has to exist on disk unless a
// test creates it.
class DuplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The manager outlives the tests, so the controller is made once and kept for the next
        // ones.
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        model = pm()->requestNewModel();
        pm()->setKtpHandler(std::make_shared<KtpFileHandler>());
    }
    void TearDown() override
    {
        // The project is closed while the window is still attached, and the window is detached
        // before it is destroyed.
        pm()->closeProject();
        window->detachProject();
        window.reset();
    }
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    // A layout whose first layer holds tiles of 5 m over 0..25 x 0..15.
    QString layout(const QString &name, double resolution = 0.01, int u = 5, int v = 3)
    {
        const QString path = dir.file(name + ".zyb");
        ZybFileHandler zyb(path);
        // The setters below act on the active layer, so it is chosen first. EXPECT is used because
        // ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(zyb.setActiveLayer(0));
        zyb.setLayerType(1);
        zyb.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
        zyb.setSize(u, v);
        zyb.setTileWidth(5);
        zyb.setTileResolution(resolution);
        zyb.setImageBitDepth(8);
        for (int i = 0; i < u; ++i)
            for (int j = 0; j < v; ++j) {
                const int id = zyb.getTileIndex(i, j);
                // The corners come as two diagonals, not around the edge: tile (1, 2) passes (5,
                // 10), (10, 15), (5, 15) and (10, 10).
                zyb.setTileCorners(id, point(i * 5, j * 5), point(i * 5 + 5, j * 5 + 5),
                                   point(i * 5, j * 5 + 5), point(i * 5 + 5, j * 5));
                // Only the path is entered; no image is written, as these tests need the tiles'
                // geometry alone.
                zyb.setTileFilePath(id, QStringLiteral("./t%1_%2.png").arg(i).arg(j), true);
            }
        EXPECT_TRUE(zyb.saveXMLFile(QString(), false));
        return path;
    }

    // Adding the section to the model is what makes its output file count as taken when names are
    // chosen.
    std::shared_ptr<ElementBaseSection> section(const QString &output)
    {
        auto s = std::make_shared<ElementBaseSection>();
        s->setOutputFile(output);
        s->setName(QFileInfo(output).completeBaseName());
        model->addElement(s, false);
        return s;
    }

    TempFolder dir;
    std::unique_ptr<MainWindowMireveld> window;
    MVCModelBase *model = nullptr;
};

// ------------------------------------------------------------------ naming

struct NamingCase
{
    const char *name;
    QString typed;
    int quantity;
    QStringList taken; // further output files in use
    QStringList expected;
};

class CopyNaming : public DuplicationTest, public ::testing::WithParamInterface<NamingCase>
{
};

TEST_P(CopyNaming, NumbersOnlyWhereNeeded)
{
    const NamingCase &c = GetParam();
    auto source = section(dir.file("Section_3.zyb"));
    for (const QString &file : c.taken)
        section(dir.file(file));
    // Carried through the calls, starting at -1. No copy joins the model inside the loop and the
    // arguments stay the same, so the numbers advance through this counter alone.
    int counter = -1;
    QStringList names;
    for (int k = 0; k < c.quantity; ++k) {
        const QStringList out = DuplicateDlg::getNewOutputs(source, c.typed, c.quantity, counter);
        names << out.at(0);
        EXPECT_EQ(out.at(1), dir.file(out.at(0) + ".zyb"));
    }
    EXPECT_EQ(names, c.expected);
}

// Section_3 belongs to the source, so one copy becomes Section_3_1, while three are numbered from
// 0. Level2 is kept while it is free; with Level2 and Level2_1 in use the first free number is 2.
// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Copies, CopyNaming,
    ::testing::Values(
        NamingCase{"proposedOnce", "Section_3", 1, {}, {"Section_3_1"}},
        NamingCase{
            "proposedThrice", "Section_3", 3, {}, {"Section_3_0", "Section_3_1", "Section_3_2"}},
        NamingCase{"typedFree", "Level2", 1, {}, {"Level2"}},
        NamingCase{"typedTaken", "Level2", 1, {"Level2.zyb", "Level2_1.zyb"}, {"Level2_2"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------------- cloud exports

class CloudExportDuplication : public DuplicationTest
{
protected:
    // The outline is a closed ring, so its first point is repeated at the end; without it the
    // export's point list stays empty. The parent section supplies the layout whose extent is
    // divided into blocks.
    std::shared_ptr<ElementCloudExport> cloud(const QString &layoutFile, bool withOutline = true)
    {
        auto parent = section(layoutFile);
        auto c = std::make_shared<ElementCloudExport>();
        c->setOutputFile(dir.file("Cloud_2.xyz"));
        if (withOutline)
            c->setPointList({point(1, 1, 4), point(2, 1, 4), point(2, 2, 4), point(1, 1, 4)});
        parent->addChild(c);
        model->addElement(c, false);
        return c;
    }
    DuplicateDlg dialog{&pm()->session()};
};

// The layout spans 25 x 15 m, so blocks of 10 m start at x 0, 10, 20 and at y 0, 10, which makes 3
// * 2 = 6. Names carry the block's lower corner and a running number, with y advancing first.
TEST_F(CloudExportDuplication, BlocksCoverTheLayoutColumnByColumn)
{
    auto source = cloud(layout(QStringLiteral("Plan")));
    // A quantity of 0 asks for blocks, and the next argument is then their side length.
    const auto blocks = dialog.duplicateCloudExport(source, 0, 10, QStringLiteral("Cloud"));
    QStringList names, files;
    for (const auto &b : blocks) {
        names << b->getName();
        files << QFileInfo(std::dynamic_pointer_cast<ElementProcessable>(b)->getOutputFile())
                     .fileName();
    }
    EXPECT_EQ(names, (QStringList{"Cloud_0_0_1", "Cloud_0_10_2", "Cloud_10_0_3", "Cloud_10_10_4",
                                  "Cloud_20_0_5", "Cloud_20_10_6"}));
    EXPECT_EQ(files.value(0), QStringLiteral("Cloud_0_0_1.xyz"));
    ASSERT_EQ(blocks.size(), 6);
    auto last = std::dynamic_pointer_cast<ElementCloudExport>(blocks.last());
    const QList<cv::Mat> corners = last->getPointList();
    ASSERT_EQ(corners.size(), 5);
    EXPECT_DOUBLE_EQ(corners.at(2).at<double>(0), 30) << "not clipped at the layout";
    EXPECT_EQ(last->getParent(), source->getParent());
}

TEST_F(CloudExportDuplication, ClonesStartAtOne)
{
    auto source = cloud(layout(QStringLiteral("Plan")));
    const auto copies = dialog.duplicateCloudExport(source, 1, 10, QStringLiteral("Cloud"));
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(copies.first()->getName(), QStringLiteral("Cloud_1"));
}

struct RefusedCase
{
    const char *name;
    double blockSize;
    bool outline;
    bool message;
};

class RefusedBlocks : public CloudExportDuplication,
                      public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedBlocks, NothingIsMade)
{
    auto source = cloud(layout(QStringLiteral("Plan")), GetParam().outline);
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); }, 1000);
    const auto blocks =
        dialog.duplicateCloudExport(source, 0, GetParam().blockSize, QStringLiteral("Cloud"));
    EXPECT_TRUE(blocks.isEmpty());
    EXPECT_EQ(seen->seen, GetParam().message);
}

// At 0.1 m the 25 x 15 m layout would need 250 * 150 = 37500 blocks. The second case uses 10 m, a
// size that works with an outline, so only the missing outline can be the cause.
INSTANTIATE_TEST_SUITE_P(Exports, RefusedBlocks,
                         ::testing::Values(RefusedCase{"tooManyBlocks", 0.1, true, true},
                                           RefusedCase{"noOutline", 10, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CloudExportDuplication, ALayoutWithoutTilesMakesNoBlock)
{
    const QString empty = dir.file("Empty.zyb");
    ASSERT_TRUE(ZybFileHandler::createZybFile(empty, false, false));
    auto source = cloud(empty);
    EXPECT_TRUE(dialog.duplicateCloudExport(source, 0, 10, QStringLiteral("Cloud")).isEmpty());
}

// --------------------------------------------------------- other elements

TEST_F(DuplicationTest, ASectionWithoutBoxIsSkippedWithAMessage)
{
    auto source = section(dir.file("Section_1.zyb"));
    // Removing this entry is what makes the section unfit for copying; the output path and name
    // stay as they are.
    source->getHandleMap().remove(7);
    DuplicateDlg dialog(&pm()->session());
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); }, 2000);
    EXPECT_TRUE(dialog.duplicateSection(source, 2, 1, QStringLiteral("S")).isEmpty());
    EXPECT_TRUE(seen->seen);
}

TEST_F(DuplicationTest, TransformCopiesHaveTheirOwnFileAndAreNotProcessed)
{
    auto parent = section(dir.file("Section_1.zyb"));
    auto source = std::make_shared<ElementTransform>();
    source->setOutputFile(dir.file("Moved.ktp"));
    // Set to something other than 0 so that the check on the copies shows a reset.
    source->setStatus(2);
    source->setMotion(cv::Mat::eye(4, 4, CV_64F));
    parent->addChild(source);
    model->addElement(source, false);
    DuplicateDlg dialog(&pm()->session());
    const auto copies = dialog.duplicateTransform(source, 2, 1, QString());
    ASSERT_EQ(copies.size(), 2);
    QStringList files;
    for (const auto &c : copies) {
        auto t = std::dynamic_pointer_cast<ElementTransform>(c);
        EXPECT_EQ(t->getStatus(), 0);
        // Element (1, 3) is the shift in y. Both copies get 2 * 1 = 2, since the factor is the
        // quantity and not the copy's number as it is for scans.
        EXPECT_DOUBLE_EQ(t->getMotion().at<double>(1, 3), 2) << "quantity times the offset";
        files << t->getOutputFile();
    }
    EXPECT_FALSE(files.contains(source->getOutputFile()));
    EXPECT_NE(files.at(0), files.at(1));
}

TEST_F(DuplicationTest, ScanCopiesStandAlongTheOffset)
{
    auto source = std::make_shared<ElementScan>();
    source->setOutputFile(dir.file("Scan_7.vyx"));
    source->setMotion(cv::Mat::eye(4, 4, CV_64F));
    model->addElement(source, false);
    DuplicateDlg dialog(&pm()->session());
    const auto copies =
        dialog.duplicateScan(source, 3, (cv::Mat_<double>(3, 1) << 10, 0, 0), QString());
    ASSERT_EQ(copies.size(), 3);
    for (int k = 0; k < 3; ++k) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(copies.at(k));
        // Copy k stands k + 1 offsets from the source: 10, 20 and 30 along x. Its name carries the
        // same number.
        EXPECT_DOUBLE_EQ(scan->getMotion().at<double>(0, 3), 10.0 * (k + 1));
        EXPECT_TRUE(scan->getRegStatus() & 0x80);
        EXPECT_TRUE(scan->getName().endsWith(QStringLiteral("_%1").arg(k + 1)))
            << scan->getName().toStdString();
        EXPECT_EQ(QFileInfo(scan->getOutputFile()).suffix(), QStringLiteral("vyx"));
    }
}

TEST_F(DuplicationTest, DistanceCopiesMoveToTheLeftEvenWithoutPose)
{
    auto parent = section(dir.file("Section_1.zyb"));
    auto source = std::make_shared<ElementDist>();
    // The distance runs along +x, so its left is +y and an offset of 3 puts the copies at y 3 and
    // 6. No motion is set on the source, which must not stop the copying.
    source->setStartPoint(point(0, 0));
    source->setEndPoint(point(10, 0));
    parent->addChild(source);
    DuplicateDlg dialog(&pm()->session());
    const auto copies = dialog.duplicateDist(source, 2, 3, QString());
    ASSERT_EQ(copies.size(), 2);
    for (int k = 0; k < 2; ++k) {
        auto d = std::dynamic_pointer_cast<ElementDist>(copies.at(k));
        EXPECT_NEAR(d->getStartPoint().at<double>(1), 3.0 * (k + 1), 1e-9);
        EXPECT_NEAR(d->getEndPoint().at<double>(0), 10, 1e-9);
        EXPECT_NEAR(d->getEndPointProj().at<double>(1), 3.0 * (k + 1), 1e-9);
    }
}

TEST_F(DuplicationTest, TheDialogCopiesAMeshUnderItsName)
{
    auto parent = section(dir.file("Section_1.zyb"));
    auto mesh = std::make_shared<ElementMesh>();
    mesh->setOutputFile(dir.file("Mesh_4.obj"));
    parent->addChild(mesh);
    model->addElement(mesh, false);
    DuplicateDlg dialog(&pm()->session());
    dialog.setElement(mesh);
    // A mesh is copied in place, so the offset is locked at 0.
    EXPECT_FALSE(dialog.sp_duplicateoffset->isEnabled());
    EXPECT_DOUBLE_EQ(dialog.sp_duplicateoffset->metricValue(), 0);
    EXPECT_EQ(dialog.le_name->text(), QStringLiteral("Mesh_4"));
    QTest::mouseClick(dialog.pb_ok, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), 1);
    const auto meshes = model->getElementsOfType(ElementType::Mesh);
    ASSERT_EQ(meshes.size(), 2);
    const auto copy = meshes.first() == mesh ? meshes.last() : meshes.first();
    EXPECT_EQ(copy->getName(), QStringLiteral("Mesh_4_1"));
    EXPECT_EQ(copy->getParent(), parent);
}

// ------------------------------------------------------------------ rename

TEST_F(DuplicationTest, RenameRepointsTheOutputFileOnly)
{
    // A real, empty file, so that the last check can tell that renaming leaves the disk alone.
    const QString old = dir.file("Section_3.zyb");
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto job = section(old);
    section(dir.file("Taken.zyb"));

    // Pressing OK with the name unchanged is treated like a cancel and ends with 0.
    RenameDlg same(&pm()->session());
    same.setElement(job);
    EXPECT_EQ(same.le_name->text(), QStringLiteral("Section_3"));
    QTest::mouseClick(same.pb_ok, Qt::LeftButton);
    EXPECT_EQ(same.result(), 0);

    RenameDlg clash(&pm()->session());
    clash.setElement(job);
    clash.le_name->setText(QStringLiteral("Taken"));
    // Shown, so that isVisible afterwards tells whether OK closed the dialog.
    clash.show();
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); });
    QTest::mouseClick(clash.pb_ok, Qt::LeftButton);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(clash.isVisible()) << "left open to correct the name";
    EXPECT_EQ(job->getName(), QStringLiteral("Section_3"));

    RenameDlg rename(&pm()->session());
    rename.setElement(job);
    // The blanks are cut off before the name is used, and the folder and the extension of the
    // output file are kept.
    rename.le_name->setText(QStringLiteral(" Ground "));
    QTest::mouseClick(rename.pb_ok, Qt::LeftButton);
    EXPECT_EQ(rename.result(), 1);
    EXPECT_EQ(job->getName(), QStringLiteral("Ground"));
    EXPECT_EQ(job->getOutputFile(), dir.file("Ground.zyb"));
    EXPECT_TRUE(QFile::exists(old)) << "nothing is moved";
}

TEST_F(DuplicationTest, WithoutAProjectTheDialogsChangeNothing)
{
    auto parent = section(dir.file("Section_1.zyb"));
    auto mesh = std::make_shared<ElementMesh>();
    mesh->setOutputFile(dir.file("Mesh_4.obj"));
    mesh->setName(QStringLiteral("Mesh_4"));
    parent->addChild(mesh);
    model->addElement(mesh, false);
    ProjectSession *const noProject = nullptr;

    DuplicateDlg duplicate(noProject);
    duplicate.setElement(mesh);
    QTest::mouseClick(duplicate.pb_ok, Qt::LeftButton);
    EXPECT_EQ(duplicate.result(), 0);
    EXPECT_EQ(model->getElementsOfType(ElementType::Mesh).size(), 1);
    // A copy would be linked in two places, the model and the parent, so both are counted.
    EXPECT_EQ(parent->getChildList().size(), 1);

    RenameDlg rename(noProject);
    rename.setElement(mesh);
    rename.le_name->setText(QStringLiteral("Ground"));
    QTest::mouseClick(rename.pb_ok, Qt::LeftButton);
    EXPECT_EQ(rename.result(), 0);
    EXPECT_EQ(mesh->getName(), QStringLiteral("Mesh_4"));
    EXPECT_EQ(mesh->getOutputFile(), dir.file("Mesh_4.obj"));
}

// --------------------------------------------------------------- elevation

constexpr double kNoData = -ktdefs::INFINITE_COORD;

// Opens a layout in a subwindow whose cache holds one tile of 20 x 20 pixels of 0.01 m, covering 0
// to 0.2 m in x and y. updateElevation gets the layout's path and has to find this subwindow,
// since the heights exist in its cache only. A test draws into values, calls write and then
// updates points.
class Elevation : public DuplicationTest
{
protected:
    void SetUp() override
    {
        DuplicationTest::SetUp();
        layoutPath = dir.file("Plan.zyb");
        auto zyb = std::make_shared<ZybFileHandler>(layoutPath);
        EXPECT_TRUE(zyb->setActiveLayer(0));
        zyb->setLayerType(256);
        zyb->setTileResolution(0.01);
        EXPECT_TRUE(zyb->saveXMLFile(QString(), false));
        auto *sub = new QCustomMdiSubWindow(window.get());
        sub->zybHandler_ = zyb;
        cache = CImgCacheFactory::getInstance()->createCache();
        sub->setImgCache(cache);
        window->getMdiArea()->addCustomSubWindow(sub);
        cache->setTileSize(256, QSize(20, 20));
        cache->freeTile(0, 0, 256);
        auto tile = cache->requestTile(0, 0, 256, CV_64F);
        ASSERT_TRUE(tile);
        cache->freeTile(0, 0, 256);
        values = cv::Mat(20, 20, CV_64F, cv::Scalar(kNoData));
    }
    // The cache's rows run from the largest y down.
    cv::Mat pixels(int x, int y, int w, int h) { return values(cv::Rect(x, 20 - y - h, w, h)); }
    // Has to follow the drawing, as pixels changes values and not the cache.
    void write()
    {
        QRectF all(0, 0, 20, 20);
        ASSERT_TRUE(cache->setRect(256, values, all, true));
    }
    // Positions are in metres, so 0.10 falls on pixel 10. z is a mark that shows whether the
    // height was replaced or kept.
    std::shared_ptr<ElementHeightPoint> pointAt(double x, double y, double z, double size)
    {
        auto hp = std::make_shared<ElementHeightPoint>();
        hp->setPoint3d(point(x, y, z));
        hp->setInterpolationSize(size);
        return hp;
    }
    QString layoutPath;
    std::shared_ptr<CImgCache> cache;
    // pixels returns a view into this matrix, so setTo on it changes the matrix itself.
    cv::Mat values;
};

struct MeanCase
{
    const char *name;
    double size;
    double z;
};

class MeanSquare : public Elevation, public ::testing::WithParamInterface<MeanCase>
{
};

TEST_P(MeanSquare, SideRoundsUpToOdd)
{
    // 0 over the 5 x 5 pixels around (10, 10), 10 on the ring around them.
    pixels(7, 7, 7, 7).setTo(10);
    // Drawn after the larger square, since the other order would overwrite the zeros. The squares
    // cover pixels 7 to 13 and 8 to 12, both centred on 10.
    pixels(8, 8, 5, 5).setTo(0);
    write();
    QList<std::shared_ptr<Element>> points = {pointAt(0.10, 0.10, 99, GetParam().size)};
    EXPECT_TRUE(PropHP::updateElevation(&pm()->session(), layoutPath, points, true));
    auto hp = std::dynamic_pointer_cast<ElementHeightPoint>(points.first());
    EXPECT_NEAR(hp->getPoint3d().at<double>(2), GetParam().z, 1e-9);
    EXPECT_EQ(hp->getInterpolation(), int(PropHP::Mean));
}

// At 0.01 m a pixel, 0.04 is 4 pixels and becomes 5, which sees zeros only. 0.051 is 5.1 pixels,
// so the side becomes 7: of 49 pixels 24 hold 10, and the mean is 240 / 49, about 4.9.
INSTANTIATE_TEST_SUITE_P(Sizes, MeanSquare,
                         ::testing::Values(MeanCase{"evenFourBecomesFive", 0.04, 0},
                                           MeanCase{"five", 0.05, 0},
                                           MeanCase{"justAboveFiveIsSeven", 0.051, 240.0 / 49}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Elevation, NearestValueFirstInTheScanWins)
{
    pixels(7, 10, 1, 1).setTo(1);  // three to the left
    pixels(13, 10, 1, 1).setTo(2); // three to the right
    write();
    // Both values are three pixels from (10, 10), so distance alone does not decide; the left one
    // is met first and gives 1.
    QList<std::shared_ptr<Element>> points = {pointAt(0.10, 0.10, 99, 0)};
    EXPECT_TRUE(PropHP::updateElevation(&pm()->session(), layoutPath, points, false));
    auto hp = std::dynamic_pointer_cast<ElementHeightPoint>(points.first());
    EXPECT_DOUBLE_EQ(hp->getPoint3d().at<double>(2), 1);
    EXPECT_EQ(hp->getInterpolation(), int(PropHP::Nearest));
}

TEST_F(Elevation, AnInvalidPointKeepsItsHeight)
{
    write();
    auto kept = pointAt(0.10, 0.10, 99, 0);
    // At 3 m it lies far outside the tile, which ends at 0.2 m; the other point is inside, but the
    // pixels there have no value.
    auto outside = pointAt(3.0, 3.0, 7, 0);
    QList<std::shared_ptr<Element>> points = {kept, outside};
    EXPECT_TRUE(PropHP::updateElevation(&pm()->session(), layoutPath, points, false));
    EXPECT_EQ(points.size(), 2);
    EXPECT_DOUBLE_EQ(kept->getPoint3d().at<double>(2), 99);
    EXPECT_EQ(kept->getInterpolation(), int(PropHP::Invalid));
    EXPECT_DOUBLE_EQ(outside->getPoint3d().at<double>(2), 7);

    // The same points with true as the last argument: those without a height are taken off the
    // list, and as none is left the result is false.
    EXPECT_FALSE(PropHP::updateElevation(&pm()->session(), layoutPath, points, true));
    EXPECT_TRUE(points.isEmpty());
    EXPECT_FALSE(PropHP::updateElevation(&pm()->session(), dir.file("NotOpen.zyb"), points, false));
}

TEST(FileTypeSelection, ChecksByIdAndAnnounces)
{
    QFileTypeSelection list;
    list.addFileType(7, true);
    list.addFileType(0, false);
    QList<int> changed;
    // Connected after the types are added, so only later changes are recorded.
    QObject::connect(&list, &QFileTypeSelection::checkStateChanged, [&](int id) { changed << id; });
    EXPECT_TRUE(list.isChecked(7));
    EXPECT_FALSE(list.isChecked(0));
    EXPECT_FALSE(list.isChecked(17));
    // Row 1 holds the type with id 0; the signal has to give the id, not the row.
    list.item(1)->setCheckState(Qt::Checked);
    EXPECT_EQ(changed, QList<int>{0});
    list.clear();
    EXPECT_FALSE(list.isChecked(7));
}

// ------------------------------------------------------------- merger split

class MergerSplit : public DuplicationTest
{
protected:
    // A merger of 300 x 100 m whose image would be 2.4 GB at the layout's
    // resolution; each half is 1.2 GB.
    std::shared_ptr<ElementMerger> merger(double height = 100, double width = 300)
    {
        // Solves width * height / res^2 = 2.4e9 for the pixel size: 30000 square metres give about
        // 0.0035 m. The lower bound of 1 keeps the size above zero when the height is 0.
        const double res = std::sqrt(std::max(width * height, 1.0) / 2.4e9);
        auto parent = section(layout(QStringLiteral("Big"), res));
        auto m = std::make_shared<ElementMerger>();
        m->setOutputFile(dir.file("Merger_1.png"));
        m->setPolygon(QPolygonF({QPointF(0, 0), QPointF(0, height), QPointF(width, height),
                                 QPointF(width, 0), QPointF(0, 0)}));
        parent->addChild(m);
        model->addElement(m, false);
        return m;
    }
    bool split(const std::shared_ptr<ElementMerger> &m, const QString &answer)
    {
        // Set up first, as splitMerger blocks in its question. An empty answer closes the question
        // without a button; otherwise the text names the button to press, with its & included.
        auto seen = guitest::answerNextModal([answer](QWidget *w) {
            if (answer.isEmpty())
                guitest::closeWindow(w);
            else
                guitest::press(w, answer);
        });
        return pm()->splitMerger(m);
    }
};

TEST_F(MergerSplit, HalvesAcrossTheLongerSide)
{
    auto m = merger();
    // Fetched now, because the merger leaves the model when it is split and the pieces are looked
    // up under this parent.
    auto parent = m->getParent();
    ASSERT_TRUE(split(m, QStringLiteral("&Yes")));
    EXPECT_FALSE(model->containsElement(m));
    const auto pieces = parent->getChildren(ElementType::Merger, false);
    ASSERT_EQ(pieces.size(), 2);
    QStringList names;
    for (const auto &p : pieces) {
        names << p->getName();
        EXPECT_TRUE(model->containsElement(p));
    }
    EXPECT_EQ(names, (QStringList{"Merger_1_split_0", "Merger_1_split_1"}));
    auto left = std::dynamic_pointer_cast<ElementMerger>(pieces.at(0));
    EXPECT_EQ(left->getOutputFile(), dir.file("Merger_1_split_0.png"));
    // The width of 300 is the longer side, so the cut is at x = 150. At 1.2 GB each the halves are
    // not divided further.
    EXPECT_EQ(left->getPolygon().boundingRect(), QRectF(0, 0, 150, 100));
}

TEST_F(MergerSplit, ASquareIsCutAcrossItsWidth)
{
    auto m = merger(100, 100);
    auto parent = m->getParent();
    ASSERT_TRUE(split(m, QStringLiteral("&Yes")));
    const auto pieces = parent->getChildren(ElementType::Merger, false);
    ASSERT_EQ(pieces.size(), 2);
    auto right = std::dynamic_pointer_cast<ElementMerger>(pieces.at(1));
    // With equal sides the width is the one divided, at x = 50.
    EXPECT_EQ(right->getPolygon().boundingRect(), QRectF(50, 0, 50, 100));
}

TEST_F(MergerSplit, AnyAnswerButYesLeavesTheMerger)
{
    auto m = merger();
    EXPECT_FALSE(split(m, QString()));
    EXPECT_TRUE(model->containsElement(m));
}

TEST_F(MergerSplit, StopsWithAMessageWhenNoPieceCanShrink)
{
    auto m = merger(0);
    auto seen =
        guitest::answerNextModal([](QWidget *w) { guitest::press(w, QStringLiteral("&Yes")); });
    std::shared_ptr<guitest::SeenModal> message;
    // The question and the message follow each other inside one splitMerger call. The second
    // helper is set up 200 ms later, by a timer running in the open dialog's event loop, so that
    // it does not take the question as well.
    QTimer::singleShot(200, [&] {
        message = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); });
    });
    EXPECT_FALSE(pm()->splitMerger(m));
    EXPECT_TRUE(model->containsElement(m));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->seen);
    EXPECT_TRUE(seen->seen);
}

} // namespace
