#include <gtest/gtest.h>

#include "CImgCache.h"
#include "FeatureFindTask.h"
#include "FeatureJobFixture.h"
#include "LayerFixture.h"
#include "OpenProject.h"
#include "PanoScene.h"
#include "Patchlet.h"
#include "ScanFileFixture.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"

#include <QFileInfo>
#include <QPolygonF>
#include <QStringList>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>

namespace {

// The plane n . x = distance as (a, b, c, d) with unit normal and d <= 0.
cv::Vec4d truePlane(const cv::Vec3d &n, double distance)
{
    const cv::Vec3d u = cv::normalize(n);
    return distance >= 0 ? cv::Vec4d(u[0], u[1], u[2], -distance)
                         : cv::Vec4d(-u[0], -u[1], -u[2], distance);
}

// count points on the plane scattered over 2 m x 2 m, with Gaussian noise
// along the normal; then outliers points between 5 and 50 cm off it.
cv::Mat_<double> planePoints(const cv::Vec3d &n, double distance, int count, double noise,
                             int outliers, unsigned seed = 3)
{
    cv::RNG rng(seed);
    const cv::Vec3d u = cv::normalize(n);
    const cv::Vec3d helper = std::abs(u[2]) < 0.9 ? cv::Vec3d(0, 0, 1) : cv::Vec3d(1, 0, 0);
    const cv::Vec3d a = cv::normalize(helper.cross(u)), b = u.cross(a);
    cv::Mat_<double> P(4, count + outliers);
    for (int i = 0; i < count + outliers; ++i) {
        double off = noise > 0 ? rng.gaussian(noise) : 0.0;
        if (i >= count)
            off = (rng.uniform(0, 2) ? 1 : -1) * rng.uniform(0.05, 0.5);
        const cv::Vec3d p =
            distance * u + rng.uniform(-1.0, 1.0) * a + rng.uniform(-1.0, 1.0) * b + off * u;
        for (int k = 0; k < 3; ++k)
            P(k, i) = p[k];
        P(3, i) = 1;
    }
    return P;
}

// Least-squares plane of the first count columns: the direction of least
// spread through their centroid.
cv::Vec4d svdPlane(const cv::Mat_<double> &P, int count)
{
    cv::Mat xyz = P(cv::Range(0, 3), cv::Range(0, count)).t();
    cv::Mat mean;
    cv::reduce(xyz, mean, 0, cv::REDUCE_AVG);
    cv::Mat centred = xyz - cv::repeat(mean, count, 1);
    cv::SVD svd(centred);
    const cv::Vec3d n(svd.vt.at<double>(2, 0), svd.vt.at<double>(2, 1), svd.vt.at<double>(2, 2));
    const cv::Vec3d m(mean.at<double>(0), mean.at<double>(1), mean.at<double>(2));
    return truePlane(n, n.dot(m));
}

cv::Vec4d asVec(const cv::Mat &m)
{
    return cv::Vec4d(m.at<double>(0), m.at<double>(1), m.at<double>(2), m.at<double>(3));
}

// ---------------------------------------------------------------- plane fit

struct FitCase
{
    const char *name;
    cv::Vec3d normal;
    double distance;
    int count;
    double noise;
    int outliers;
    bool fitted;
};

class PlaneFit : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(PlaneFit, FitsInliersLikeLeastSquares)
{
    const FitCase &p = GetParam();
    const cv::Mat_<double> P = planePoints(p.normal, p.distance, p.count, p.noise, p.outliers);
    auto feature = std::make_shared<ElementPlaneFeature>();
    ASSERT_EQ(FeatureFindTask::fitPlane(feature, P, 0.001, 5.0), p.fitted);
    if (!p.fitted) {
        EXPECT_TRUE(feature->getPosition().empty());
        EXPECT_TRUE(feature->getCovariance().empty());
        return;
    }
    const cv::Vec4d h = asVec(feature->getPosition());
    EXPECT_NEAR(cv::norm(cv::Vec3d(h[0], h[1], h[2])), 1.0, 1e-12);
    EXPECT_LE(h[3], 0.0);
    const cv::Vec4d expected = p.count > 3 ? svdPlane(P, p.count) : truePlane(p.normal, p.distance);
    // Points the start plane puts beyond the residual bound stay out of the
    // adjustment, so the fit may differ from the inliers' by well below the
    // noise: a millimetre over the 2 m patch.
    EXPECT_LT(cv::norm(h - expected), 1e-3) << h << " vs " << expected;
    const cv::Mat C = feature->getCovariance();
    ASSERT_EQ(C.rows, 4);
    ASSERT_EQ(C.cols, 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_GT(C.at<double>(k, k), 0.0);
    EXPECT_LT(cv::norm(C - C.t()), 1e-12 * (1 + cv::norm(C)));

    // The random draws come from the points: the same points, the same plane
    // to the last bit, whatever was fitted in between.
    ASSERT_TRUE(FeatureFindTask::fitPlane(std::make_shared<ElementPlaneFeature>(),
                                          planePoints({0, 1, 0}, 2.0, 500, 0.001, 200, 7), 0.001,
                                          5.0));
    auto again = std::make_shared<ElementPlaneFeature>();
    ASSERT_TRUE(FeatureFindTask::fitPlane(again, P, 0.001, 5.0));
    EXPECT_EQ(cv::norm(again->getPosition(), feature->getPosition(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(again->getCovariance(), C, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Points, PlaneFit,
    ::testing::Values(FitCase{"clean", {1, 0, 0}, 5.0, 400, 0.0005, 0, true},
                      FitCase{
                          "thirtyPercentOutliers", {0.3, -0.8, 0.2}, 7.0, 700, 0.0005, 300, true},
                      // Plane behind the origin along its normal: d flips sign.
                      FitCase{"negativeDistance", {0, 0, 1}, -1.6, 300, 0.0005, 0, true},
                      // More than the fit takes: a random subset of them.
                      FitCase{"thinnedSubset", {0.1, 0.2, 1}, 2.0, 12000, 0.0005, 1500, true},
                      FitCase{"threePoints", {0, 1, 0}, 3.0, 3, 0.0, 0, true},
                      FitCase{"twoPoints", {0, 1, 0}, 3.0, 2, 0.0, 0, false},
                      FitCase{"noPoints", {0, 1, 0}, 3.0, 0, 0.0, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PlaneFit, CollinearPointsFail)
{
    cv::Mat_<double> P(4, 50);
    for (int i = 0; i < P.cols; ++i) {
        P(0, i) = 1 + 0.1 * i;
        P(1, i) = 2 - 0.05 * i;
        P(2, i) = 0.5;
        P(3, i) = 1;
    }
    EXPECT_EQ(cv::norm(FeatureFindTask::robustPlane(P, 0.001, 5.0)), 0.0);
    auto feature = std::make_shared<ElementPlaneFeature>();
    EXPECT_FALSE(FeatureFindTask::fitPlane(feature, P, 0.001, 5.0));
    EXPECT_TRUE(feature->getPosition().empty());
}

// With a residual bound wide enough to keep every point, points spread far
// beyond the stated accuracy give a variance factor above 100: no plane.
TEST(PlaneFit, PointsFarBeyondTheirAccuracyFail)
{
    const cv::Mat_<double> P = planePoints({1, 1, 0}, 6.0, 300, 0.03, 0);
    auto feature = std::make_shared<ElementPlaneFeature>();
    LogCapture log;
    EXPECT_FALSE(FeatureFindTask::fitPlane(feature, P, 0.001, 1e4));
    EXPECT_TRUE(log.contains("Not converged"));
    EXPECT_TRUE(feature->getPosition().empty());
    // The same points with their true accuracy fit.
    EXPECT_TRUE(FeatureFindTask::fitPlane(feature, P, 0.03, 5.0));
}

TEST(PlaneFit, RansacStartIsTheInliersPlane)
{
    const cv::Mat_<double> P = planePoints({0, 1, 1}, 4.0, 500, 0.0005, 500);
    const cv::Vec4d h = asVec(FeatureFindTask::robustPlane(P, 0.001, 5.0));
    const cv::Vec4d t = truePlane({0, 1, 1}, 4.0);
    EXPECT_NEAR(cv::norm(cv::Vec3d(h[0], h[1], h[2])), 1.0, 1e-12);
    EXPECT_LT(std::abs(h[3] - t[3]), 0.005);
    EXPECT_GT(cv::Vec3d(h[0], h[1], h[2]).dot(cv::Vec3d(t[0], t[1], t[2])), 0.999);
}

// ---------------------------------------------------------------- patchlet plane

struct PatchletCase
{
    const char *name;
    int points, normals;
    bool fitted;
};

class PatchletPlane : public ::testing::TestWithParam<PatchletCase>
{
};

TEST_P(PatchletPlane, ThroughFirstPointWithFirstNormal)
{
    const PatchletCase &p = GetParam();
    auto patch = std::make_shared<Patchlet>();
    for (int i = 0; i < p.points; ++i)
        patch->points << cv::Vec3d(2 + i, 0, 1);
    for (int i = 0; i < p.normals; ++i)
        patch->normals << cv::Vec3d(-3 - i, 0, 0); // facing the scanner, not unit
    patch->plane = (cv::Mat_<double>(4, 1) << 9, 9, 9, 9);
    const cv::Mat before = patch->plane.clone();
    for (double tolerance : {0.002, 1.0}) {
        ASSERT_EQ(FeatureFindTask::fitPlane(patch, tolerance, tolerance), p.fitted);
        if (p.fitted) {
            EXPECT_LT(cv::norm(asVec(patch->plane) - cv::Vec4d(1, 0, 0, -2)), 1e-12);
        } else {
            EXPECT_EQ(cv::norm(patch->plane - before), 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, PatchletPlane,
                         ::testing::Values(PatchletCase{"pairs", 3, 3, true},
                                           PatchletCase{"moreNormals", 4, 5, false},
                                           PatchletCase{"morePoints", 5, 4, false},
                                           PatchletCase{"empty", 0, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- points from the scan file

constexpr int kRows = 40, kCols = 80;

// A scan of the wall x = 5 seen over a quarter turn, every fifth pixel
// without a point.
bool writeWallScan(const QString &path)
{
    return scanfilefixture::writeGridScan(path, kRows, kCols, [](int r, int c, cv::Vec3d &p) {
        if ((r * kCols + c) % 5 == 0)
            return false;
        p = cv::Vec3d(5, (c - kCols / 2) * 0.05, (kRows / 2 - r) * 0.05);
        return true;
    });
}

class ScanFilePoints : public scanfilefixture::ScanFileTest<writeWallScan>
{
};

TEST_F(ScanFilePoints, ReadsValidPixelsInsideOutline)
{
    const QPolygonF box({{10, 4}, {19, 4}, {19, 9}, {10, 9}, {10, 4}});
    const cv::Mat_<double> P = FeatureFindTask::getFast3dPointPolygon(box, path);
    // The block read is the outline's bounding rectangle, 9 x 5 pixels from
    // (10, 4): the far edges of the outline lie beyond it.
    int expected = 0;
    for (int r = 4; r < 9; ++r)
        for (int c = 10; c < 19; ++c)
            expected += (r * kCols + c) % 5 != 0;
    ASSERT_EQ(P.cols, expected);
    for (int i = 0; i < P.cols; ++i) {
        EXPECT_EQ(P(0, i), 5.0);
        EXPECT_EQ(P(3, i), 1.0);
        const double c = P(1, i) / 0.05 + kCols / 2, r = kRows / 2 - P(2, i) / 0.05;
        EXPECT_TRUE(c > 9.5 && c < 18.5 && r > 3.5 && r < 8.5) << r << ", " << c;
    }
}

TEST_F(ScanFilePoints, UnreadableFileOrAreaGivesNoPoints)
{
    const QPolygonF box({{10, 4}, {19, 4}, {19, 9}, {10, 9}});
    EXPECT_TRUE(FeatureFindTask::getFast3dPointPolygon(box, dir.file("missing.vyx")).empty());
    const QPolygonF outside({{500, 400}, {510, 400}, {510, 410}});
    EXPECT_EQ(FeatureFindTask::getFast3dPointPolygon(outside, path).cols, 0);
}

TEST_F(ScanFilePoints, FitWithoutPointsReadsTheScanOfTheOpenProject)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(3);
    auto feature = std::make_shared<ElementPlaneFeature>();
    feature->setPolygon(QPolygonF({{10, 4}, {40, 4}, {40, 30}, {10, 30}, {10, 4}}));
    scan->addChild(feature);
    {
        LogCapture log;
        // No project open: no file to read from.
        EXPECT_FALSE(FeatureFindTask::fitPlane(feature, cv::Mat_<double>(), 0.001, 5.0));
        EXPECT_TRUE(log.contains("Extract Points < 3: "));
    }
    auto index = std::make_shared<vyx::VYXx>();
    ASSERT_TRUE(index->createNew(dir.file("project.vyxx")));
    index->getScanElement(3);
    index->setScanFilePath(3, QFileInfo(path).fileName());
    OpenProject::getInstance()->setVYXx(index);
    ASSERT_TRUE(FeatureFindTask::fitPlane(feature, cv::Mat_<double>(), 0.001, 5.0));
    EXPECT_LT(cv::norm(asVec(feature->getPosition()) - cv::Vec4d(1, 0, 0, -5)), 1e-9);

    // A scan the open project's index no longer holds (removed from the
    // project) has no points, and the fit adds no entry for it.
    scan->setScanID(4);
    EXPECT_FALSE(FeatureFindTask::fitPlane(feature, cv::Mat_<double>(), 0.001, 5.0));
    EXPECT_EQ(index->getScanIDs(), QList<qint64>{3});
}

// ---------------------------------------------------------------- plane path

struct RoomFace
{
    cv::Vec3d normal; // in the room's frame, pointing away from the scanner
    double distance;
    double area;
};

TEST(FindPlanesJob, FindsEveryWallOfARoomOnce)
{
    panoscene::Scene scene;
    scene.cols = 2000;
    scene.full = true;
    // A room small enough that its floor and ceiling are nowhere seen at
    // grazing angles, where their cells scatter into bins of their own.
    scene.roomMin = {-6, -5, -1.6};
    scene.roomMax = {6, 5, 3.0};
    // A corner of the room on the panorama's seam, where the patchlet graph
    // does not wrap: every wall lies whole in the panorama.
    scene.roomYaw = -std::atan2(scene.roomMax[1], scene.roomMax[0]);
    auto scan = panoscene::makeScan(scene);
    auto cache = layerfixture::newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    ConfigFileHandler::getInstance()->setDouble("RegisterSearchPlanesMinimumArea", 1.0);

    const std::shared_ptr<ElementFeatureFind> job = featurejob::newJob(scan, false, false, true);
    EXPECT_EQ(featurejob::runJob(job, cache), quint32(ktdefs::STATUSERROR_NONE));
    // The normals are the job's own, gone once the cells are made of them.
    EXPECT_FALSE(cache->hasLayer(ktdefs::TCL_PANONORMALS));

    const cv::Vec3d lo = scene.roomMin, hi = scene.roomMax;
    const double X = hi[0] - lo[0], Y = hi[1] - lo[1], Z = hi[2] - lo[2];
    const RoomFace faces[] = {{{1, 0, 0}, hi[0], Y * Z}, {{-1, 0, 0}, -lo[0], Y * Z},
                              {{0, 1, 0}, hi[1], X * Z}, {{0, -1, 0}, -lo[1], X * Z},
                              {{0, 0, 1}, hi[2], X * Y}, {{0, 0, -1}, -lo[2], X * Y}};
    const double c = std::cos(scene.roomYaw), sn = std::sin(scene.roomYaw);
    const QList<std::shared_ptr<Element>> found =
        scan->getChildren(ElementType::PlaneFeature, false);
    int matched = 0;
    for (const RoomFace &f : faces) {
        const cv::Vec3d n(c * f.normal[0] - sn * f.normal[1], sn * f.normal[0] + c * f.normal[1],
                          f.normal[2]);
        int hits = 0;
        double largest = 0, sum = 0;
        for (const std::shared_ptr<Element> &e : found) {
            auto plane = std::dynamic_pointer_cast<ElementPlaneFeature>(e);
            ASSERT_TRUE(plane);
            const cv::Vec4d h = asVec(plane->getPosition());
            EXPECT_NEAR(cv::norm(cv::Vec3d(h[0], h[1], h[2])), 1.0, 1e-9);
            EXPECT_LE(h[3], 0.0);
            if (cv::Vec3d(h[0], h[1], h[2]).dot(n) < 0.999 || std::abs(h[3] + f.distance) > 0.01)
                continue;
            ++hits;
            double perimeter = 0, area = 0;
            ASSERT_TRUE(plane->getPerimeterAndArea(perimeter, area));
            largest = std::max(largest, area);
            sum += area;
        }
        SCOPED_TRACE(::testing::Message() << "face " << n << " at " << f.distance);
        if (f.normal[2] == 0) {
            // A wall's normals all fall into one bin or its neighbours.
            EXPECT_EQ(hits, 1);
            EXPECT_NEAR(largest, f.area, 0.2 * f.area);
        } else {
            // Normals about the pole spread over bins that are not all
            // neighbours of one another: which merge comes first (in no defined
            // order) may leave a few small pieces beside the large one, never
            // overlapping it.
            EXPECT_GE(hits, 1);
            EXPECT_NEAR(largest, f.area, 0.3 * f.area);
            EXPECT_LT(sum, 1.2 * f.area);
        }
        matched += hits;
    }
    EXPECT_EQ(found.size(), matched);
}

} // namespace

namespace {

// Everything a job leaves behind, in the order it left it: the scan's
// targets and planes with positions and outlines, then the new spheres.
QStringList featureRecord(const std::shared_ptr<ElementScan> &scan,
                          const std::shared_ptr<ElementFeatureFind> &job)
{
    auto values = [](const cv::Mat &m) {
        QStringList out;
        cv::Mat d;
        if (!m.empty())
            m.reshape(1, int(m.total())).convertTo(d, CV_64F);
        for (int i = 0; i < d.rows; ++i)
            out << QString::number(d.at<double>(i), 'g', 17);
        return out.join(' ');
    };
    QStringList record;
    for (const std::shared_ptr<Element> &e : scan->getChildren(ElementType::Abstract, false)) {
        auto feature = std::dynamic_pointer_cast<ElementFeature>(e);
        if (!feature)
            continue;
        QString line = QString::number(e->getType()) + ": " + values(feature->getPosition());
        if (auto plane = std::dynamic_pointer_cast<ElementPlaneFeature>(e))
            for (const QPointF &p : plane->getPolygon())
                line += QStringLiteral(" (%1 %2)").arg(p.x()).arg(p.y());
        record << line;
    }
    for (const std::shared_ptr<ElementFeature> &f : job->foundFeatures)
        record << QStringLiteral("sphere: ") + values(f->getPosition());
    return record;
}

} // namespace

struct SameFeaturesCase
{
    const char *name;
    // Panels standing in the room, each a plane of its own and a hole in
    // the walls behind it.
    int panels;
    // The fewest plane features the scene gives.
    int planes;
};

class SameFeatures : public ::testing::TestWithParam<SameFeaturesCase>
{
};

// The features of a scan depend on the scan alone: not on the run, not on
// how many threads find them, not on the order the threads finish in.
TEST_P(SameFeatures, OnEveryRunAndThreadCount)
{
    panoscene::Scene scene;
    scene.cols = 2000;
    scene.full = true;
    scene.noise = 0.0005;
    scene.roomMin = {-6, -5, -1.6};
    scene.roomMax = {6, 5, 3.0};
    for (int i = 0; i < 4; ++i)
        scene.spheres << panoscene::Sphere{panoscene::place(2.5 + i * 0.5, 20 + i * 85.0, -5),
                                           0.0725};
    for (int i = 0; i < 2; ++i)
        scene.boards << panoscene::Board{panoscene::place(3, 60 + i * 180.0, -10), 0.2};
    // Between the spheres and the walls, turned against the line of sight
    // by different angles, one of them a table top.
    for (int i = 0; i < GetParam().panels; ++i) {
        const double azimuth = 45 + i * 360.0 / GetParam().panels;
        if (i == 2) {
            scene.panels << panoscene::Panel{panoscene::place(2.2, azimuth, -40),
                                             cv::Vec3d(0, 0, 1), 0.8, 0.6};
            continue;
        }
        const cv::Vec3d centre = panoscene::place(4.2, azimuth, 5);
        const double f = (azimuth + 180 + 25 + 10 * i) * M_PI / 180, tilt = (i % 3 - 1) * 0.2;
        scene.panels << panoscene::Panel{
            centre,
            cv::Vec3d(std::cos(tilt) * std::cos(f), std::cos(tilt) * std::sin(f), std::sin(tilt)),
            0.9, 0.7};
    }
    ConfigFileHandler::getInstance()->setDouble("RegisterSearchPlanesMinimumArea", 1.0);
    ConfigFileHandler::getInstance()->setQStringList("RegisterSphereDiameter", {"0.145"});

    QStringList first;
    for (int threads : {1, 5, 5, 3}) {
        SCOPED_TRACE(threads);
        auto scan = panoscene::makeScan(scene);
        auto cache = layerfixture::newCache();
        ASSERT_TRUE(panoscene::render(scene, *cache));
        const std::shared_ptr<ElementFeatureFind> job = featurejob::newJob(scan, true, true, true);
        ASSERT_EQ(featurejob::runJob(job, cache, threads), quint32(ktdefs::STATUSERROR_NONE));
        const QStringList record = featureRecord(scan, job);
        if (first.isEmpty()) {
            // Something of every kind, or the comparison proves little.
            EXPECT_FALSE(job->foundFeatures.isEmpty());
            EXPECT_FALSE(scan->getChildren(ElementType::TargetFeature, false).isEmpty());
            EXPECT_GE(scan->getChildren(ElementType::PlaneFeature, false).size(),
                      GetParam().planes);
            first = record;
            continue;
        }
        EXPECT_EQ(record, first);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SameFeatures,
                         ::testing::Values(SameFeaturesCase{"room", 0, 4},
                                           SameFeaturesCase{"manyPlanes", 6, 10}),
                         [](const auto &info) { return std::string(info.param.name); });
