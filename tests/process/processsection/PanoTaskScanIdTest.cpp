// Panoramas on projects that have lived. A scan's panorama images are its
// own, found by its id. Rendered from the scans a virtual scan names by id,
// exactly those rooms come out; one that names none is rendered from the
// measured scans only, never from another virtual scan's rendered points;
// an id without a readable scan fails the render.

#include "LivedProject.h"
#include "PanoTask.h"
#include "PanoTaskFixture.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace livedproject;
using namespace panofixture;

namespace {

const int kPanoRows = 180;
const int kPanoCols = 720;

class PanoTaskLived : public LivedProjectTest
{
protected:
    void SetUp() override
    {
        task = freshPanoTask();
        indexPath = writeProject(folder.path(), GetParam());
        ASSERT_FALSE(indexPath.isEmpty());
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(indexPath));
    }

    void TearDown() override { releasePanoTask(*task); }

    // A virtual scan standing 40 m in front of the row of rooms, looking
    // at all of them side by side.
    std::shared_ptr<ElementScan> virtualScan(qint64 id, const QList<qint64> &used)
    {
        cv::Mat camera = cv::Mat::eye(4, 4, CV_64F);
        camera.at<double>(0, 3) = roomX(GetParam().ids.last()) / 2;
        camera.at<double>(1, 3) = -40.0;
        auto scan =
            virtualPanoScan(id, QStringLiteral("virtual%1").arg(id), kPanoRows, kPanoCols, camera,
                            indexPath, index, folder.file(QStringLiteral("virtual%1.vyx").arg(id)));
        scan->setUsedScans(used);
        return scan;
    }

    quint32 render(std::shared_ptr<ElementScan> scan)
    {
        task->setScanSource(
            ScanReaderPlugInManager::getInstance()->getScanSource(QStringLiteral("vyxx")));
        task->setElement(scan);
        runAndWait(*task);
        return task->getErrorCode();
    }

    // The rendered points of a virtual scan, in project coordinates.
    QList<Point> rendered(const std::shared_ptr<ElementScan> &scan)
    {
        QList<Point> out;
        vyx::VYXReader reader;
        if (!reader.open(scan->getOutputFile())) {
            ADD_FAILURE() << "no panorama at " << scan->getOutputFile().toStdString();
            return out;
        }
        reader.setDataTypes({vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_COLOR, vyx::LT_VALID});
        auto area = reader.getVYXBlock(QRectF(0, 0, kPanoCols, kPanoRows));
        if (!area || area->valid.empty() || area->color.empty()) {
            ADD_FAILURE() << "no points or colours in the panorama";
            return out;
        }
        const cv::Mat_<double> m = scan->getMotion();
        for (int r = 0; r < area->X.rows; ++r)
            for (int c = 0; c < area->X.cols; ++c) {
                if (!area->valid(r, c))
                    continue;
                const double p[3] = {area->X(r, c), area->Y(r, c), area->Z(r, c)};
                cv::Vec3d w;
                for (int k = 0; k < 3; ++k)
                    w[k] = m(k, 0) * p[0] + m(k, 1) * p[1] + m(k, 2) * p[2] + m(k, 3);
                out.append({w, area->color(r, c)});
            }
        return out;
    }

    static QList<qint64> roomsIn(const QList<Point> &points)
    {
        QList<qint64> rooms;
        for (const Point &p : points) {
            const qint64 room = roomOf(p.xyz[0]);
            if (!rooms.contains(room))
                rooms << room;
        }
        std::sort(rooms.begin(), rooms.end());
        return rooms;
    }

    QString indexPath;
    std::shared_ptr<vyx::VYXx> index;
    std::shared_ptr<PanoTask> task;
};

TEST_P(PanoTaskLived, TheNamedScansAreTheRoomsRendered)
{
    const QList<qint64> ids = enabled(GetParam());
    auto scan = virtualScan(20, ids);
    const quint32 code = render(scan);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();
    const QList<Point> points = rendered(scan);
    EXPECT_EQ(roomsIn(points), ids);
    EXPECT_EQ(tally(points, ids).wrong, 0) << "points in the wrong room or colour";
}

// A virtual scan already rendered stands in the index beside the measured
// ones (its points here in a room of their own, id 7, so that they show);
// a virtual scan that names no scans is rendered from the measured rooms
// alone.
TEST_P(PanoTaskLived, AnotherVirtualScanIsNeverASource)
{
    ASSERT_TRUE(writeRoom(*index, folder.path(), 7));
    index->setScanStatus(7, vyx::VYXxBase::ScanVirtual);
    ASSERT_TRUE(index->saveXMLFile());

    auto scan = virtualScan(20, {});
    const quint32 code = render(scan);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();
    const QList<Point> points = rendered(scan);
    EXPECT_EQ(roomsIn(points), enabled(GetParam()));
    EXPECT_EQ(tally(points, enabled(GetParam())).wrong, 0);
}

TEST_P(PanoTaskLived, AnIdWithoutAReadableScanFailsTheRender)
{
    const qint64 missing = unreadable(GetParam());
    LogCapture log;
    const quint32 code = render(virtualScan(20, {enabled(GetParam()).first(), missing}));
    EXPECT_TRUE(code & ktdefs::STATUSERROR_LOAD) << ktdefs::jobStatusText(code).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("scan %1").arg(missing)));
}

TEST_P(PanoTaskLived, PanoramaImagesOfAnIdAreThatScans)
{
    for (qint64 id : measured(GetParam())) {
        SCOPED_TRACE(id);
        auto scan = std::make_shared<ElementScan>();
        scan->setScanID(id);
        scan->setVYXx(index);
        const QList<cv::Mat> images = task->getPano(scan, {vyx::LT_COLOR});
        ASSERT_GT(images.size(), vyx::LT_COLOR);
        const cv::Mat colour = images[vyx::LT_COLOR];
        ASSERT_EQ(colour.type(), CV_8UC3);
        int seen = 0;
        for (int r = 0; r < colour.rows; ++r)
            for (int c = 0; c < colour.cols; ++c) {
                const cv::Vec3b v = colour.at<cv::Vec3b>(r, c);
                if (v == cv::Vec3b())
                    continue;
                ASSERT_EQ(v, colourOf(id)) << r << "," << c;
                ++seen;
            }
        EXPECT_GT(seen, colour.rows * colour.cols / 2);
    }
    const qint64 missing = unreadable(GetParam());
    const QList<qint64> before = index->getScanIDs();
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(missing);
    scan->setVYXx(index);
    for (const cv::Mat &image : task->getPano(scan, {vyx::LT_COLOR}))
        EXPECT_TRUE(image.empty());
    EXPECT_EQ(index->getScanIDs(), before) << "the images made an entry for the id";
}

INSTANTIATE_TEST_SUITE_P(Projects, PanoTaskLived, ::testing::ValuesIn(livedProjects()),
                         vyxtest::CaseName());

} // namespace
