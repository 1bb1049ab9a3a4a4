#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterFeature.h"
#include "CFilterFindSphereCand.h"
#include "CImgCache.h"
#include "LayerFixture.h"
#include "PanoScene.h"
#include "TestSupport.h"
#include "elements/ElementFeatures.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <string>

namespace {

using layerfixture::newCache;

std::shared_ptr<CCommand> depthOf(std::shared_ptr<CImgCache> cache)
{
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    auto depth = std::make_shared<CFilterCreateDepth>("CreateDepth");
    depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
    depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
    EXPECT_TRUE(depth->compute(command));
    return command;
}

// A sphere of 0.0725 m whose apex distance makes it span 49.5 columns of an
// 8000-column panorama; tiles of 1024 pixels round the width up to 8192,
// where it would span 50.7.
struct WidthCase
{
    const char *name;
    bool scanGiven;
    int rows; // expected height of the rectangle
};

class SphereSize : public ::testing::TestWithParam<WidthCase>
{
};

TEST_P(SphereSize, ColumnsComeFromScan)
{
    const WidthCase &p = GetParam();
    panoscene::Scene scene;
    scene.cols = 8000;
    scene.tile = 1024;
    scene.noise = 0;
    const double R = 0.0725;
    const double beta = 49.5 * 2 * M_PI / 8000;
    const double apex = R / std::tan(beta / 2) - R;
    const double az = (1000.5) * 360.0 / 8000, el = 90 - 2000.5 * 180.0 / 4000;
    // Two more spheres near the first and last column: the tiles then span
    // the whole width, as they do for a full scan.
    scene.spheres = {{panoscene::place(apex + R, az, el), R},
                     {panoscene::place(5, 1, el), R},
                     {panoscene::place(5, 359, el), R}};
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto command = depthOf(cache);

    ConfigFileHandler::getInstance()->setQStringList("RegisterSphereDiameter", {"0.145"});
    auto checker = std::make_shared<CFilterFastSphereChecker>("FastSphereChecker");
    ASSERT_EQ(checker->Radi.size(), 1);
    EXPECT_DOUBLE_EQ(checker->Radi[0], R);
    if (p.scanGiven)
        checker->setElement(panoscene::makeScan(scene));
    checker->setSourceLayer(ktdefs::TCL_PANODEPTH);
    checker->candidatePoints = {QPointF(1000, 2000)};
    ASSERT_TRUE(checker->compute(command));
    ASSERT_EQ(checker->candidates.size(), 1);
    const auto s = checker->candidates.first();
    EXPECT_DOUBLE_EQ(s->getRadius(), R);
    EXPECT_EQ(s->getProjectRect().height(), p.rows);
    EXPECT_EQ(s->getProjectRect().center(), QPointF(1000.5, 2000.5));
    EXPECT_GE(s->getCorrelation(), 0.85);
    EXPECT_GE(s->getCorrelation2(), 0.85);
}

INSTANTIATE_TEST_SUITE_P(Panoramas, SphereSize,
                         ::testing::Values(WidthCase{"scanColumns", true, 49},
                                           WidthCase{"tileExtentWithoutScan", false, 51}),
                         [](const auto &info) { return std::string(info.param.name); });

// A noise-free wall gives constant profiles whose correlation is not a
// number; that is no sphere.
TEST(SphereChecker, FlatWallYieldsNoSphere)
{
    auto cache = newCache();
    cv::Mat depth(256, 256, CV_64F, cv::Scalar(5.0));
    layerfixture::writeLayer(*cache, ktdefs::TCL_PANODEPTH, depth, 256);
    ConfigFileHandler::getInstance()->setQStringList("RegisterSphereDiameter",
                                                     {"0.060", "0.145", "0.200"});
    auto checker = std::make_shared<CFilterFastSphereChecker>("FastSphereChecker");
    // Rows at the horizon of a panorama of 16000 columns: spheres 5 m away
    // span 30 to 100 pixels.
    auto scan = std::make_shared<ElementScan>();
    scan->setColCount(16000);
    scan->setRowCount(256);
    scan->setThetaMap(cv::Mat(256, 1, CV_64F, cv::Scalar(M_PI / 2)));
    checker->setElement(scan);
    checker->setSourceLayer(ktdefs::TCL_PANODEPTH);
    checker->candidatePoints = {QPointF(128, 128), QPointF(100, 120)};
    ASSERT_TRUE(checker->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_TRUE(checker->candidates.isEmpty());
}

TEST(SphereCandidates, ApexOfEachSphereIsACandidate)
{
    panoscene::Scene scene;
    const double R = 0.0725;
    scene.spheres = {{panoscene::place(5, 20, 0), R}, {panoscene::place(25, 100, -10), R}};
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto command = depthOf(cache);
    auto finder = std::make_shared<CFilterFindSphereCand>("FindSphereCand");
    finder->setSourceLayer(ktdefs::TCL_PANODEPTH);
    ASSERT_TRUE(finder->compute(command));
    for (const panoscene::Sphere &s : std::as_const(scene.spheres)) {
        // The apex faces the scanner: the pixel towards the centre. Near it
        // the sphere is flatter than the noise, so the minimum wanders a
        // few pixels.
        const QPointF apex = scene.pixelOf(s.centre);
        bool near = false;
        for (const QPointF &c : std::as_const(finder->candidatePoints))
            near = near || (std::abs(c.x() - apex.x()) <= 6 && std::abs(c.y() - apex.y()) <= 6);
        EXPECT_TRUE(near) << cv::norm(s.centre);
    }
    // Nothing farther than the largest distance asked for.
    finder->MaxDist = 4;
    ASSERT_TRUE(finder->compute(command));
    EXPECT_TRUE(finder->candidatePoints.isEmpty());
}

struct PatchCase
{
    const char *name;
    int yDown;
    // Rows this far above and below the minimum lean off the wall.
    int leaning;
    bool found;
};

class SpherePatch : public ::testing::TestWithParam<PatchCase>
{
};

// A minimum is kept only where the points of its own 3 x 3 pixels face the
// scanner: read in either row direction and across the corner of four
// tiles, rows leaning off the wall one row beyond them leave it a
// candidate, and in its own rows they drop it.
TEST_P(SpherePatch, ChecksTheMinimumsOwnPixels)
{
    const PatchCase &p = GetParam();
    const int rows = 128, cols = 128, tile = 64, r0 = 63, c0 = 64;
    cv::Mat points(rows, cols, CV_64FC3), depth(rows, cols, CV_64F);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // A wall 5 m ahead, nearest at (r0, c0).
            const cv::Vec3d x(5, (c - c0) * 0.01, (r0 - r) * 0.01);
            depth.at<double>(r, c) = cv::norm(x);
            const double lean = r == r0 - p.leaning ? 0.05 : r == r0 + p.leaning ? -0.05 : 0;
            points.at<cv::Vec3d>(r, c) = x + cv::Vec3d(lean, 0, 0);
        }
    auto cache = newCache();
    cache->setYDown(p.yDown);
    layerfixture::writeLayer(*cache, ktdefs::TCL_PANOPOINTS, points, tile);
    layerfixture::writeLayer(*cache, ktdefs::TCL_PANODEPTH, depth, tile);
    auto finder = std::make_shared<CFilterFindSphereCand>("FindSphereCand");
    finder->setSourceLayer(ktdefs::TCL_PANODEPTH);
    ASSERT_TRUE(finder->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    // The wall's nearest point is its only minimum.
    EXPECT_EQ(finder->candidatePoints.size(), p.found ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SpherePatch,
                         ::testing::Values(PatchCase{"downOutside", 1, 2, true},
                                           PatchCase{"downInside", 1, 1, false},
                                           PatchCase{"upOutside", 0, 2, true},
                                           PatchCase{"upInside", 0, 1, false}),
                         vyxtest::CaseName());

TEST(SphereCandidates, DepthStepBoundary)
{
    // Binary-exact distances: a neighbour exactly one step farther keeps the
    // centre.
    cv::Mat dist(5, 5, CV_64F, cv::Scalar(0.5625));
    dist.at<double>(2, 2) = 0.5;
    const int centre = 2 * 5 + 2;
    struct
    {
        double neighbour;
        bool kept;
    } cases[] = {{0.625, true}, {0.6250001, false}};
    for (const auto &c : cases) {
        dist.at<double>(1, 1) = c.neighbour;
        QList<int> indices = {centre, 0};
        CFilterFindSphereCand::filterDepthSteps(dist, indices, 0.125);
        EXPECT_EQ(indices.contains(centre), c.kept) << c.neighbour;
        // The outermost pixels stay without the test.
        EXPECT_TRUE(indices.contains(0));
    }
}

} // namespace
