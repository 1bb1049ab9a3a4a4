// The panorama task on scans of a synthetic room: the images of a scan, a
// group of scans saved one file each, and virtual panoramas rendered from the
// project's scans, stopped, and failing on bad input.

#include "PanoTask.h"
#include "CImgCache.h"
#include "FakeScanSource.h"
#include "PanoFixtures.h"
#include "PanoTaskFixture.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <cstring>

using namespace panofixture;

namespace {

// A view is at least half as high as it is wide, so this 60 x 180 scan gives images of 90 x 180 in
// which rows 60 to 89 are padding. The checks on rows past kRows need kRows to stay below kCols /
// 2.
const int kRows = 60;
const int kCols = 180;

// Common ground of the suites here: a project on disk holding one measured scan with id 0, an
// index read from it, and a task. Tests describe a scan as an element tied to that index, hand it
// to the task, and then look at the views, the files written or the index entry. Id 7 is kept for
// virtual scans and is absent from the index until one is written.
class PanoTaskTest : public ::testing::Test
{
protected:
    // The test framework calls this once for each suite, the derived ones included, while the
    // manager is shared by the whole process. The check for plug-ins already present keeps a later
    // suite from loading them a second time.
    static void SetUpTestSuite()
    {
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }

    // The project is built and saved through a separate index object, then read back, so the tests
    // work on what the file holds and not on state left in memory by the writing.
    void SetUp() override
    {
        task = freshPanoTask();
        indexPath = dir.file("project.vyxx");
        vyx::VYXx fresh;
        ASSERT_TRUE(fresh.createNew(indexPath));
        ASSERT_TRUE(writeRoomScan(fresh, 0, QStringLiteral("room"), dir.file("room.vyx"), kRows,
                                  kCols, pose, -1));
        ASSERT_TRUE(fresh.saveXMLFile());
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(indexPath));
    }

    void TearDown() override { releasePanoTask(*task); }

    // Nothing here checks that the id is in the index, which lets a test ask for a scan that does
    // not exist. The types become the layer mask of the request. The size is that of the fixture's
    // room, so a test with a scan of another size has to set rows and columns afterwards.
    std::shared_ptr<ElementScan> realScan(qint64 id, qint64 types)
    {
        auto scan = std::make_shared<ElementScan>();
        scan->setScanID(id);
        scan->setName(index->getScanName(id));
        scan->setVYXx(index);
        scan->setPanoLayerTypes(types);
        scan->setRowCount(kRows);
        scan->setColCount(kCols);
        return scan;
    }

    // The name holds a colon and a slash on purpose, since the preview's file name is derived from
    // it. Copies of a cv::Mat share their data, so the pose is cloned to keep a change to the
    // scan's motion from reaching the fixture.
    std::shared_ptr<ElementScan> virtualScan(const QString &output)
    {
        return virtualPanoScan(7, QStringLiteral("Virtual: 1/a"), kRows, kCols, pose.clone(),
                               indexPath, index, output);
    }

    std::shared_ptr<ScanSource> vyxxSource()
    {
        return ScanReaderPlugInManager::getInstance()->getScanSource(QStringLiteral("vyxx"));
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlives the
    // fixture's hold on the index and the task that work on files in it.
    TempFolder dir;
    QString indexPath;
    std::shared_ptr<vyx::VYXx> index;
    std::shared_ptr<PanoTask> task;
    // The measured scan is written with this pose and the virtual camera stands at it too. That is
    // why a virtual render with the pose unchanged can be compared cell by cell with the room
    // scan.
    const cv::Mat pose = poseOf(0.4, 10.0, -3.0, 1.2);
};

// The keys are compared with QMap::keys(), which is sorted, so they have to be listed in ascending
// order of the layer values and not in the order they were asked for.
struct MaskCase
{
    const char *name;
    qint64 mask;
    QList<quint64> keys;
};

class PanoViews : public PanoTaskTest, public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(PanoViews, HoldTheLayersTheMaskAsksFor)
{
    const MaskCase &tc = GetParam();
    auto scan = realScan(0, tc.mask);
    const QMap<quint64, cv::Mat> views = task->createPanoViews(scan);
    EXPECT_EQ(views.keys(), tc.keys);
    for (const cv::Mat &image : views) {
        // Images are at least half as high as wide; rows beyond the scan's
        // own stay zero.
        EXPECT_EQ(image.rows, kCols / 2);
        EXPECT_EQ(image.cols, kCols);
    }
    if (views.contains(ktdefs::TCL_PANOVALID)) {
        const cv::Mat valid = views[ktdefs::TCL_PANOVALID];
        EXPECT_EQ(valid.at<uchar>(10, 5), 0); // a hole of the scan
        EXPECT_NE(valid.at<uchar>(10, 6), 0);
        EXPECT_EQ(cv::countNonZero(valid.rowRange(kRows, valid.rows)), 0);
    }
    if (views.contains(ktdefs::TCL_PANODEPTH)) {
        // The typed matrix converts an image of another depth when it is made from it, so the
        // lines below test the distances and not the element type. A hole has distance 0.
        const cv::Mat_<double> d = views[ktdefs::TCL_PANODEPTH];
        EXPECT_NEAR(d(30, 40), roomDepth(cellDirection(30, 40, kRows, kCols)), 1e-3);
        EXPECT_EQ(d(10, 5), 0.0);
    }
    if (views.contains(ktdefs::TCL_PANOPOINTS)) {
        const cv::Mat_<cv::Vec3d> p = views[ktdefs::TCL_PANOPOINTS];
        // The expected point is the viewing direction times the depth, with no pose applied: the
        // points image is in the scanner's own coordinates, not in those of the project.
        const cv::Vec3d d = cellDirection(30, 40, kRows, kCols);
        EXPECT_LT(cv::norm(p(30, 40) - d * roomDepth(d)), 1e-3);
    }
}

// Depth or points alone also bring the valid layer, as their zeros need it to be told from
// measurements. A colour request on a scan without colour gives no key at all, not a key with an
// empty image.
INSTANTIATE_TEST_SUITE_P(
    Masks, PanoViews,
    ::testing::Values(
        MaskCase{"reflection", ktdefs::TCL_PANOREFLECTION, {ktdefs::TCL_PANOREFLECTION}},
        MaskCase{
            "depth_alone", ktdefs::TCL_PANODEPTH, {ktdefs::TCL_PANODEPTH, ktdefs::TCL_PANOVALID}},
        MaskCase{"points_alone",
                 ktdefs::TCL_PANOPOINTS,
                 {ktdefs::TCL_PANOVALID, ktdefs::TCL_PANOPOINTS}},
        MaskCase{"colour_on_scan_without_colour", ktdefs::TCL_PANOCOLOR, {}},
        MaskCase{"nothing", 0, {}}),
    vyxtest::CaseName());

struct ThreadCase
{
    const char *name;
    qint64 mask;
    bool flipHorizontal, flipVertical;
    int maxVisRows, maxVisCols; // size limits of the 8-bit images; 0 for none
};

class PanoViewThreads : public PanoTaskTest, public ::testing::WithParamInterface<ThreadCase>
{
};

// Size and type are compared first, so that the byte count taken from one image also fits the
// other. The bytes are read as one run, which needs matrices without gaps between rows, so a range
// of columns must be cloned before it is passed in. There is no tolerance: values that differ in
// the last bit count as different.
bool sameImage(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The images of a scan with colour, read on one thread and on several whose
// bands of columns cut through its blocks, are the same; distance and points
// are those formed from the whole coordinate images.
TEST_P(PanoViewThreads, OneThreadAndSeveralGiveTheSameImages)
{
    const ThreadCase &tc = GetParam();
    const int rows = 70, cols = 200;
    {
        // The existing project is read before the second scan is added, so the saved file holds
        // scans 0 and 1. The fixture's index has to be read again afterwards, as it still knows
        // scan 0 only.
        vyx::VYXx fresh;
        ASSERT_TRUE(fresh.readXMLFile(indexPath));
        ASSERT_TRUE(writeRoomScan(fresh, 1, QStringLiteral("colour"), dir.file("colour.vyx"), rows,
                                  cols, pose, -1, [](const cv::Vec3d &p) {
                                      return cv::Vec3b(uchar(40 * p[0] + 128), uchar(40 * p[1]),
                                                       uchar(30 * p[2] + 90));
                                  }));
        ASSERT_TRUE(fresh.saveXMLFile());
        ASSERT_TRUE(index->readXMLFile(indexPath));
    }
    auto scan = realScan(1, tc.mask);
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setPanoMaxVisRow(tc.maxVisRows);
    scan->setPanoMaxVisCol(tc.maxVisCols);
    task->setFlipHorizontal(tc.flipHorizontal);
    task->setFlipVertical(tc.flipVertical);
    // The thread count is put back before the first ASSERT that follows the change, because a
    // failing ASSERT leaves the test at once and would skip the restoring.
    const int threads = task->getThreads();
    QMap<quint64, cv::Mat> views[2];
    const int counts[2] = {1, 5};
    for (int i = 0; i < 2; ++i) {
        task->setThreads(counts[i]);
        views[i] = task->createPanoViews(scan);
    }
    task->setThreads(1);
    // These images serve as the reference and come without the task's flips, which is why the loop
    // below applies them by hand. They are read on one thread, so they do not depend on how
    // columns are shared out.
    QList<cv::Mat> coordinates = task->getPano(scan, {1, 2, 3, 8});
    task->setThreads(threads);

    ASSERT_FALSE(views[0].isEmpty());
    ASSERT_EQ(views[0].keys(), views[1].keys());
    for (quint64 key : views[0].keys())
        EXPECT_TRUE(sameImage(views[0][key], views[1][key])) << key;

    for (cv::Mat &image : coordinates) {
        // The list is indexed by data type, so types that were not asked for leave empty entries
        // between the others. cv::flip does not accept an empty image.
        if (image.empty())
            continue;
        if (tc.flipVertical)
            cv::flip(image, image, 0);
        if (tc.flipHorizontal)
            cv::flip(image, image, 1);
    }
    // Comparing the views of the five-thread run is enough, since they have just been compared
    // with those of the single thread. A missing layer comes back from value() as an empty image
    // and fails on its size.
    if (tc.mask & ktdefs::TCL_PANODEPTH) {
        EXPECT_TRUE(sameImage(views[1].value(ktdefs::TCL_PANODEPTH),
                              PanoTask::createDepthImage(coordinates)));
    }
    if (tc.mask & ktdefs::TCL_PANOPOINTS) {
        EXPECT_TRUE(sameImage(views[1].value(ktdefs::TCL_PANOPOINTS),
                              PanoTask::createPointsImage(coordinates)));
    }
}

// The last case sets limits of 40 x 60 on a scan of 70 x 200, so they do bear on colour and
// reflection, while its depth must still match the coordinate images bit for bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanoViewThreads,
    ::testing::Values(
        ThreadCase{"points_depth_valid",
                   ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID, false,
                   false, 0, 0},
        ThreadCase{"every_layer_flipped",
                   ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID |
                       ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR,
                   true, true, 0, 0},
        ThreadCase{"colour_reflection_limited",
                   ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR | ktdefs::TCL_PANODEPTH, true,
                   false, 40, 60}),
    vyxtest::CaseName());

// Normals leave every other layer out, whatever else the mask asks for. The
// room scan's azimuth falls with the column, so its normals face the scanner.
TEST_F(PanoTaskTest, NormalPanoramaFollowsTheWalls)
{
    auto scan = realScan(0, ktdefs::TCL_PANONORMALS | ktdefs::TCL_PANOCOLOR);
    const QMap<quint64, cv::Mat> views = task->createPanoViews(scan);
    ASSERT_EQ(views.keys(), (QList<quint64>{ktdefs::TCL_PANOVALID, ktdefs::TCL_PANONORMALS}));
    const cv::Mat_<cv::Vec3f> n = views[ktdefs::TCL_PANONORMALS];
    // Unlike the other layers, normals keep the scan's own height: 60 rows here, not the 90 of a
    // padded view. The valid layer that comes with them has the same size.
    ASSERT_EQ(n.rows, kRows);
    ASSERT_EQ(n.cols, kCols);
    EXPECT_EQ(views[ktdefs::TCL_PANOVALID].size(), n.size());
    struct Probe
    {
        int row, col;
        cv::Vec3f normal;
    } probes[] = {
        {50, 40, {0, 0, 1}}, {50, 120, {0, 0, 1}}, {30, 40, {0, 1, 0}}, {8, 60, {0, 0, -1}}};
    for (const Probe &p : probes) {
        const cv::Vec3d d = cellDirection(p.row, p.col, kRows, kCols);
        // This guards the choice of probes: a cosine above 0.3 means the ray meets the surface
        // less than about 73 degrees off its normal, so no probe sits on a grazing view. The
        // absolute value is needed because a normal facing the scanner points against the ray.
        ASSERT_GT(std::abs(cv::Vec3d(p.normal[0], p.normal[1], p.normal[2]).dot(d)), 0.3);
        EXPECT_LT(cv::norm(n(p.row, p.col) - p.normal), 1e-3) << p.row << "," << p.col;
    }
    EXPECT_EQ(n(10, 5), cv::Vec3f(0, 0, 0)); // a hole of the scan
    // The outermost rows and columns hold no normal and stay zero, the first and last column
    // included, so columns are not joined across the seam. The reshape to one channel is there
    // because countNonZero takes no other.
    EXPECT_EQ(cv::countNonZero(n.row(0).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(n.row(kRows - 1).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(n.col(0).clone().reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(n.col(kCols - 1).clone().reshape(1)), 0);

    ASSERT_TRUE(task->createNormals(scan));
    ASSERT_TRUE(task->getImgCache());
    EXPECT_TRUE(task->getImgCache()->hasLayer(ktdefs::TCL_PANONORMALS));
    EXPECT_TRUE(task->getImgCache()->hasLayer(ktdefs::TCL_PANOVALID));
    task->setImgCache(nullptr);
}

TEST_F(PanoTaskTest, NormalsOfAScanMissingFromItsIndexAreEmpty)
{
    // The index knows only scan 0. The keys are there all the same and it is the normals image
    // that is empty, so a caller has to test the image and not the presence of the key.
    auto scan = realScan(5, ktdefs::TCL_PANONORMALS);
    const QMap<quint64, cv::Mat> views = task->createPanoViews(scan);
    ASSERT_EQ(views.keys(), (QList<quint64>{ktdefs::TCL_PANOVALID, ktdefs::TCL_PANONORMALS}));
    EXPECT_TRUE(views[ktdefs::TCL_PANONORMALS].empty());
    EXPECT_FALSE(task->createNormals(scan));
}

TEST_F(PanoTaskTest, BothFlipsTurnTheImageHalfRound)
{
    auto scan = realScan(0, ktdefs::TCL_PANOREFLECTION);
    // The plain image has to be made first, as the flips stay set on the task. The expected image
    // is turned as a whole, padding included: rows 60 to 89 of the plain view end up as rows 29 to
    // 0.
    const cv::Mat plain = task->createPanoViews(scan)[ktdefs::TCL_PANOREFLECTION];
    task->setFlipHorizontal(true);
    task->setFlipVertical(true);
    const cv::Mat turned = task->createPanoViews(scan)[ktdefs::TCL_PANOREFLECTION];
    cv::Mat expected;
    cv::flip(plain, expected, -1);
    EXPECT_EQ(cv::norm(turned, expected, cv::NORM_INF), 0.0);
}

TEST_F(PanoTaskTest, SingleScanFillsViewsAndWritesItsFile)
{
    auto scan = realScan(0, ktdefs::TCL_PANOREFLECTION);
    task->setElement(scan);
    task->setOutputFiles({dir.file("one.png")});
    runAndWait(*task);
    EXPECT_FALSE(task->isError());
    EXPECT_TRUE(task->panoViews.contains(ktdefs::TCL_PANOREFLECTION));
    EXPECT_EQ(QImage(dir.file("one.png")).size(), QSize(kCols, kCols / 2));
}

TEST_F(PanoTaskTest, GroupWritesFileIFromScanI)
{
    auto group = std::make_shared<Element>();
    // The skipped child uses up neither a file name nor a step of the progress: the first file
    // still belongs to scan 1 and the status ends at 3 of 3, not 4.
    group->addChild(std::make_shared<Element>()); // not a scan: skipped
    QStringList files;
    for (int i = 1; i <= 3; ++i) {
        // Each scan gets a grey of its own, 40, 80 and 120, so a file written from the wrong scan
        // shows in a single pixel. PNG keeps the values exactly, which allows a comparison without
        // tolerance.
        ASSERT_TRUE(writeRoomScan(*index, i, QStringLiteral("room%1").arg(i),
                                  dir.file(QStringLiteral("room%1.vyx").arg(i)), kRows, kCols, pose,
                                  40 * i));
        group->addChild(realScan(i, ktdefs::TCL_PANOREFLECTION));
        files << dir.file(QStringLiteral("pano%1.png").arg(i));
    }
    task->setElement(group);
    task->setOutputFiles(files);
    runAndWait(*task);
    EXPECT_FALSE(task->isError());
    // A group leaves its images in the files only; the views are filled for a single measured
    // scan.
    EXPECT_TRUE(task->panoViews.isEmpty());
    for (int i = 1; i <= 3; ++i) {
        const QImage image(files[i - 1]);
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_EQ(qGray(image.pixel(20, 20)), 40 * i) << i;
    }
    QString text;
    float progress = 0, total = 0;
    task->getStatus(text, progress, total);
    EXPECT_EQ(text, QStringLiteral("Panorama 3 of 3"));
    EXPECT_EQ(progress, 3.0f);
    EXPECT_EQ(total, 3.0f);
}

TEST_F(PanoTaskTest, NoImageToSaveFailsTheJob)
{
    auto scan = realScan(0, ktdefs::TCL_PANOCOLOR); // the scan has no colour
    task->setElement(scan);
    task->setOutputFiles({dir.file("none.png")});
    runAndWait(*task);
    EXPECT_TRUE(task->getErrorCode() & ktdefs::STATUSERROR_SAVE);
    EXPECT_FALSE(QFile::exists(dir.file("none.png")));
}

// The room seen from the scan's own pose: every measured cell comes back
// with its depth and as valid, every hole as a hole, read with the VYX
// reader; the scan gets its index entry and preview and is not rendered
// again.
TEST_F(PanoTaskTest, VirtualScanFromItsOwnPoseGivesTheRoomBack)
{
    auto scan = virtualScan(dir.file("virtual.vyx"));
    task->setScanSource(vyxxSource());
    ASSERT_TRUE(task->getScanSource());
    task->setElement(scan);
    runAndWait(*task);
    ASSERT_FALSE(task->isError()) << ktdefs::jobStatusText(task->getErrorCode()).toStdString();
    EXPECT_TRUE(task->panoViews.isEmpty());
    // The equality also shows that the unimported flag is gone. That flag is what makes a request
    // render the scan instead of reading its file.
    EXPECT_EQ(scan->getRegStatus(), int(REGSTATUS_VIRTUAL));
    EXPECT_EQ(scan->getPanoLayerTypes(), 0x1B00000);
    EXPECT_EQ(scan->getScanRangeMax(), 200.0);

    vyx::VYXReader reader;
    ASSERT_TRUE(reader.open(dir.file("virtual.vyx")));
    reader.setDataTypes({1, 2, 3, 5, 8});
    auto area = reader.getVYXBlock(QRectF(0, 0, kCols, kRows));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->X.rows, kRows);
    ASSERT_EQ(area->X.cols, kCols);
    int compared = 0;
    for (int r = 1; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            ASSERT_EQ(area->valid(r, c) != 0, !isHole(r, c)) << r << "," << c;
            if (isHole(r, c))
                continue;
            const double d =
                std::sqrt(area->X(r, c) * area->X(r, c) + area->Y(r, c) * area->Y(r, c) +
                          area->Z(r, c) * area->Z(r, c));
            // Quantised once on the way in and once on the way out.
            ASSERT_NEAR(d, roomDepth(cellDirection(r, c, kRows, kCols)), 2e-3) << r << "," << c;
            ++compared;
        }
    // This keeps the loop from passing on a nearly empty comparison. Rows 1 to 59 have 10620 cells
    // and more than 9720 must have been compared, so fewer than 900 may be holes.
    EXPECT_GT(compared, kRows * kCols * 9 / 10);

    // Canonical paths resolve links, so a temporary folder reached through one still compares
    // equal.
    EXPECT_EQ(QFileInfo(index->getScanFilePath(7)).canonicalFilePath(),
              QFileInfo(dir.file("virtual.vyx")).canonicalFilePath());
    int rows = 0, cols = 0;
    index->getRowColCount(7, rows, cols);
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(cols, kCols);
    EXPECT_TRUE(index->hasDataType(7, 1));
    EXPECT_TRUE(index->hasDataType(7, 8));
    EXPECT_TRUE(index->isVirtual(7));
    const QString preview = index->getPreview(7, true);
    // The colon and the slash of the scan's name are each replaced by an underscore and the space
    // is kept. The preview has a fixed size, whatever the 60 x 180 of the render.
    EXPECT_EQ(QFileInfo(preview).fileName(), QStringLiteral("Virtual_ 1_a.png"));
    EXPECT_EQ(QImage(preview).size(), QSize(1000, 500));
    EXPECT_FALSE(QFile::exists(dir.file("virtual.vyx.rendering")));

    // Rendered: the next request reads the file rather than rendering again.
    task->setScanSource(nullptr);
    scan->setPanoLayerTypes(ktdefs::TCL_PANODEPTH);
    task->setElement(scan);
    runAndWait(*task);
    EXPECT_FALSE(task->isError());
    EXPECT_TRUE(task->panoViews.contains(ktdefs::TCL_PANODEPTH));
}

// A render again, as the user asks for it after the first, reads the scans
// of the project, not the virtual scan's own output: the same panorama comes
// back, not one grown by its own points.
TEST_F(PanoTaskTest, VirtualScanRenderedAgainIsNotRenderedFromItself)
{
    auto scan = virtualScan(dir.file("virtual.vyx"));
    // Without the clone the shift would be written into the fixture's pose as well, since the copy
    // would share its data.
    cv::Mat moved = pose.clone();
    moved.at<double>(0, 3) += 0.5;
    moved.at<double>(1, 3) -= 0.3;
    scan->setMotion(moved);
    // Asked for with every scan of the project, the virtual one among them
    // once it has been rendered.
    const auto render = [&] {
        // The first render clears the unimported flag, so it is set again each time; otherwise the
        // second call would read the finished file and prove nothing. The list of used scans is 0
        // at first and 0 and 7 the second time, and the task is expected to take 7 out of it.
        scan->setRegStatus(REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED);
        scan->setUsedScans(index->getScanIDs());
        task->setScanSource(vyxxSource());
        task->setElement(scan);
        runAndWait(*task);
        EXPECT_FALSE(task->isError()) << ktdefs::jobStatusText(task->getErrorCode()).toStdString();
        // The checks in here are EXPECT, since ASSERT returns without a value and cannot stand in
        // a lambda that returns an image. A failed read gives an empty image, which the callers
        // catch.
        vyx::VYXReader reader;
        EXPECT_TRUE(reader.open(dir.file("virtual.vyx")));
        reader.setDataTypes({1, 2, 3, 5, 8});
        auto area = reader.getVYXBlock(QRectF(0, 0, kCols, kRows));
        return area ? cv::Mat(area->valid).clone() : cv::Mat();
    };
    const cv::Mat first = render();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(index->getScanIDs().contains(7));
    const cv::Mat second = render();
    ASSERT_EQ(second.size(), first.size());
    EXPECT_FALSE(scan->getUsedScans().contains(7));
    EXPECT_EQ(cv::countNonZero(second), cv::countNonZero(first));
    // Equal counts alone would also hold if pixels had moved, so the two masks are compared pixel
    // by pixel as well.
    EXPECT_EQ(cv::countNonZero(second != first), 0);
}

TEST_F(PanoTaskTest, StopDuringVirtualRenderKeepsTheOldFile)
{
    const QByteArray old("an older panorama");
    ASSERT_TRUE(writeAll(dir.file("virtual.vyx"), old));
    auto source = std::make_shared<FakeScanSource>();
    source->scans.append(FakeScanSource::Scan());
    source->scans[0].cols = 40;
    // Setting the stop from inside a read makes it fall in the middle of the render, when some
    // blocks have already been delivered.
    source->beforeRead = [this](qint64, int block) {
        if (block == 2)
            task->setTryStop(true);
    };
    auto scan = virtualScan(dir.file("virtual.vyx"));
    task->setScanSource(source);
    // A stop is not a failure: the call returns true although no new panorama was put in place.
    // The return value therefore does not tell whether the file was replaced; the flag that stays
    // unimported does.
    EXPECT_TRUE(task->createVirtualPano(scan));
    EXPECT_EQ(readAll(dir.file("virtual.vyx")), old);
    EXPECT_FALSE(QFile::exists(dir.file("virtual.vyx.rendering")));
    EXPECT_FALSE(index->getScanIDs().contains(7));
    EXPECT_TRUE(scan->getRegStatus() & REGSTATUS_UNIMPORTED);
    EXPECT_EQ(scan->getScanRangeMax(), 200.0);
}

// One way for a virtual render to fail and the status bit it must raise. An empty background
// leaves the scan's background image unset.
struct BadCase
{
    const char *name;
    const char *output;     // relative to the test folder
    const char *background; // relative to the test folder, or empty
    bool refuse;            // the scan source refuses the input
    quint32 code;
};

class VirtualPanoFailures : public PanoTaskTest, public ::testing::WithParamInterface<BadCase>
{
};

TEST_P(VirtualPanoFailures, FailTheJobAndKeepTheOldFile)
{
    const BadCase &tc = GetParam();
    class Refusing : public FakeScanSource
    {
    public:
        int open(QStringList &) override { return 0x400; }
    };
    std::shared_ptr<FakeScanSource> source =
        tc.refuse ? std::make_shared<Refusing>() : std::make_shared<FakeScanSource>();
    source->scans.append(FakeScanSource::Scan());
    const QByteArray old("an older panorama");
    ASSERT_TRUE(writeAll(dir.file("virtual.vyx"), old));
    auto scan = virtualScan(dir.file(tc.output));
    if (*tc.background)
        scan->setPanoBackgroundImage(dir.file(tc.background));
    task->setScanSource(source);
    task->setElement(scan);
    runAndWait(*task);
    EXPECT_TRUE(task->isError());
    // The error code is a set of flags, so the expected bit is tested and others may be set beside
    // it.
    EXPECT_TRUE(task->getErrorCode() & tc.code) << task->getErrorCode();
    EXPECT_EQ(readAll(dir.file("virtual.vyx")), old);
    EXPECT_FALSE(index->getScanIDs().contains(7));
    // The flag has to survive a failure, so that the next request renders again instead of taking
    // the older file for the result.
    EXPECT_TRUE(scan->getRegStatus() & REGSTATUS_UNIMPORTED);
}

INSTANTIATE_TEST_SUITE_P(Cases, VirtualPanoFailures,
                         ::testing::Values(BadCase{"unwritable_target", "no/such/folder/v.vyx", "",
                                                   false, ktdefs::STATUSERROR_SAVE},
                                           BadCase{"missing_background", "virtual.vyx",
                                                   "missing.png", false,
                                                   ktdefs::STATUSERROR_INPUTERROR},
                                           BadCase{"source_refuses_input", "virtual.vyx", "", true,
                                                   ktdefs::STATUSERROR_FETCH}),
                         vyxtest::CaseName());

} // namespace

namespace {

class PanoScanEntry : public PanoTaskTest
{
};

// The entry describes the scan as it stands; its file path is relative to
// the index, and a preview is named only when it was written.
TEST_F(PanoScanEntry, DescribesTheScanAndItsPreview)
{
    // The entry is written without any render, and no panorama exists at this path: what it says
    // comes from the element alone.
    auto scan = virtualScan(dir.file("scans/v.vyx"));
    scan->setRegStatus(REGSTATUS_VIRTUAL | REGSTATUS_DISABLED);
    // With no layers set, the valid type is the one entry left in the list. The background of
    // blanks counts as none, so no References element appears.
    scan->setPanoLayerTypes(0);
    scan->setPanoBackgroundImage(QStringLiteral("   "));
    PanoTask::writePanoScan(scan, cv::Mat());
    QDomElement entry = index->getScanElement(7);
    EXPECT_EQ(entry.attribute(QStringLiteral("datatype")), QStringLiteral("rectlinear"));
    EXPECT_EQ(entry.attribute(QStringLiteral("status")), QStringLiteral("virtual"));
    EXPECT_EQ(entry.attribute(QStringLiteral("enabled")), QStringLiteral("false"));
    EXPECT_EQ(entry.firstChildElement(QStringLiteral("FilePath")).text(),
              QStringLiteral("scans/v.vyx"));
    const QDomElement types = entry.firstChildElement(QStringLiteral("DataTypes"));
    EXPECT_EQ(types.childNodes().size(), 1);
    EXPECT_EQ(types.firstChildElement().attribute(QStringLiteral("type")), QStringLiteral("valid"));
    EXPECT_TRUE(entry.firstChildElement(QStringLiteral("References")).isNull());
    EXPECT_TRUE(entry.firstChildElement(QStringLiteral("Preview")).isNull());

    // "Previews" taken by a file: the preview cannot be written and is not
    // named; the entry is still replaced as a whole.
    ASSERT_TRUE(writeAll(dir.file("Previews"), "not a folder"));
    // A new uuid shows that the second call built a fresh entry instead of editing the old one,
    // and the count below that it took the old one's place and was not added beside it.
    const QString oldUuid = entry.attribute(QStringLiteral("uuid"));
    PanoTask::writePanoScan(scan, cv::Mat(50, 100, CV_8UC3, cv::Scalar::all(9)));
    entry = index->getScanElement(7);
    EXPECT_NE(entry.attribute(QStringLiteral("uuid")), oldUuid);
    EXPECT_TRUE(entry.firstChildElement(QStringLiteral("Preview")).isNull());
    EXPECT_EQ(index->getScanIDs().count(7), 1);
}

} // namespace

namespace {

// Blocks pass from the provider through the splitter to the renderer on
// three threads; repeated renders must all hold every block's points.
TEST_F(PanoTaskTest, RepeatedRendersLoseNoBlock)
{
    // The scan has 8 x 60 = 480 points and is handed out two columns at a time, which makes 30
    // small blocks and many handovers between the threads.
    auto source = std::make_shared<FakeScanSource>();
    source->scans.append(FakeScanSource::Scan());
    source->scans[0].rows = 8;
    source->scans[0].cols = 60;
    source->scans[0].chunkCols = 2;
    task->setScanSource(source);
    int expected = -1;
    for (int run = 0; run < 20; ++run) {
        // A new element for each run starts out as not yet rendered, so every pass renders anew
        // and replaces the file of the pass before.
        auto scan = virtualScan(dir.file("virtual.vyx"));
        scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
        // Fine columns, so that most points keep a pixel of their own.
        scan->setColCount(3600);
        ASSERT_TRUE(task->createVirtualPano(scan)) << run;
        vyx::VYXReader reader;
        ASSERT_TRUE(reader.open(dir.file("virtual.vyx")));
        reader.setDataTypes({8});
        auto area = reader.getVYXBlock(QRectF(0, 0, 3600, kRows));
        ASSERT_TRUE(area);
        const int hits = cv::countNonZero(area->valid);
        if (expected < 0)
            expected = hits;
        // The first run sets the count for the others, so a loss that happened in all of them
        // alike would pass the comparison; this lower bound is there to catch it.
        ASSERT_GT(hits, 150);
        ASSERT_EQ(hits, expected) << run;
    }
}

} // namespace
