#include <gtest/gtest.h>

#include "CImgCache.h"
#include "ConstellationTask.h"
#include "FeatureFindTask.h"
#include "LayerFixture.h"
#include "OpenProject.h"
#include "PanoScene.h"
#include "ScanFileFixture.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"

#include <QDomDocument>
#include <QFileInfo>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>

// The normal of a checkerboard is known in memory only: the target search
// sets it from the points around the corner, and the constellation search
// derives it from the scan file for boards read from a project.

namespace {

constexpr double kDegree = M_PI / 180.0;

cv::Vec3d direction(const cv::Mat &normal)
{
    cv::Mat_<double> n;
    normal.reshape(1, int(normal.total())).convertTo(n, CV_64F);
    return cv::Vec3d(n(0), n(1), n(2));
}

double angleBetween(const cv::Vec3d &a, const cv::Vec3d &b)
{
    return std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0));
}

TEST(BoardNormalFromTargetSearch, FacesTheScanner)
{
    panoscene::Scene scene;
    scene.boards = {{panoscene::place(4, 100, -10), 0.2}};
    auto scan = panoscene::makeScan(scene);
    auto cache = layerfixture::newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto job = std::make_shared<ElementFeatureFind>();
    job->setScan(scan);
    job->setSearchSpheres(false);
    job->setSearchTargets(true);
    job->setSearchPlanes(false);
    auto task = FeatureFindTask::getInstance();
    ASSERT_FALSE(task->isRunning());
    task->setElement(job);
    task->setImgCache(cache);
    task->setThreads(3);
    task->start();
    ASSERT_TRUE(task->wait(600000));

    const auto targets = scan->getChildren(ElementType::TargetFeature, false);
    ASSERT_EQ(targets.size(), 1);
    auto board = std::dynamic_pointer_cast<ElementTargetFeature>(targets.first());
    ASSERT_TRUE(board);
    ASSERT_FALSE(board->getNormal().empty());
    // The scene's board faces the scanner square on.
    const cv::Vec3d corner = scene.boards.first().corner;
    EXPECT_LT(angleBetween(direction(board->getNormal()), -corner), 1.0 * kDegree);
    EXPECT_NEAR(cv::norm(direction(board->getNormal())), 1.0, 1e-9);

    // Copies carry it; the stored form does not.
    auto copy = std::make_shared<ElementTargetFeature>();
    board->copyTo(copy);
    EXPECT_EQ(cv::norm(copy->getNormal(), board->getNormal(), cv::NORM_INF), 0.0);
    QDomDocument doc;
    QDomElement stored = board->toDomElement(doc, QString());
    auto read = std::make_shared<ElementTargetFeature>();
    ASSERT_TRUE(read->fromDomElement(doc, stored, QString()));
    EXPECT_TRUE(read->getNormal().empty());
}

// ---------------------------------------------------------------- from the scan file

constexpr int kRows = 60, kCols = 120;

// The wall x = 5 + 0.3 y seen over a quarter turn with 1 mm of range noise;
// the top left 40 x 30 pixels hold no points.
bool writeSlantedWallScan(const QString &path)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.001);
    return scanfilefixture::writeGridScan(path, kRows, kCols, [&](int r, int c, cv::Vec3d &p) {
        if (r < 30 && c < 40)
            return false;
        const double y = (c - kCols / 2) * 0.02;
        p = cv::Vec3d(5 + 0.3 * y + noise(rng), y, (kRows / 2 - r) * 0.02);
        return true;
    });
}

class BoardNormalFromScanFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString path = dir.file("slanted.vyx");
        ASSERT_TRUE(writeSlantedWallScan(path));
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->createNew(dir.file("project.vyxx")));
        index->getScanElement(3);
        index->setScanFilePath(3, QFileInfo(path).fileName());
    }
    void TearDown() override { OpenProject::getInstance()->setVYXx(nullptr); }

    static std::shared_ptr<ElementTargetFeature> board(const std::shared_ptr<ElementScan> &scan,
                                                       QRectF rect)
    {
        auto b = std::make_shared<ElementTargetFeature>();
        b->setProjectRect(rect);
        scan->addChild(b);
        return b;
    }

    TempFolder dir;
    std::shared_ptr<vyx::VYXx> index;
};

TEST_F(BoardNormalFromScanFile, FromThePointsInsideTheRectangle)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(3);
    // As the target search leaves it: 21 pixels about the corner.
    auto onWall = board(scan, QRectF(80, 30, 21, 21));
    // Where the scan has no points, and beyond the scan.
    auto noPoints = board(scan, QRectF(5, 5, 21, 21));
    auto outside = board(scan, QRectF(500, 400, 21, 21));
    auto known = board(scan, QRectF(80, 30, 21, 21));
    const cv::Mat given = (cv::Mat_<double>(4, 1) << 0.0, 0.0, 1.0, 0.0);
    known->setNormal(given);

    // No project open: nothing to read, every board keeps the four-feature
    // rule.
    EXPECT_EQ(ConstellationTask::deriveBoardNormals({scan}), 0);
    EXPECT_TRUE(onWall->getNormal().empty());

    OpenProject::getInstance()->setVYXx(index);
    EXPECT_EQ(ConstellationTask::deriveBoardNormals({scan}), 1);
    ASSERT_FALSE(onWall->getNormal().empty());
    // Facing the scan origin, off the wall's normal by the fit's noise only.
    const cv::Vec3d truth(-1.0, 0.3, 0.0);
    EXPECT_LT(angleBetween(direction(onWall->getNormal()), truth), 0.5 * kDegree);
    ASSERT_EQ(onWall->getNormal().total(), size_t(4));
    EXPECT_EQ(cv::Mat_<double>(onWall->getNormal())(3), 0.0);
    EXPECT_TRUE(noPoints->getNormal().empty());
    EXPECT_TRUE(outside->getNormal().empty());
    EXPECT_EQ(cv::norm(known->getNormal(), given, cv::NORM_INF), 0.0);

    // A scan the index does not hold has no file to read.
    auto other = std::make_shared<ElementScan>();
    other->setScanID(4);
    auto elsewhere = board(other, QRectF(80, 30, 21, 21));
    EXPECT_EQ(ConstellationTask::deriveBoardNormals({other}), 0);
    EXPECT_TRUE(elsewhere->getNormal().empty());
    EXPECT_EQ(index->getScanIDs(), QList<qint64>{3});
}

} // namespace
