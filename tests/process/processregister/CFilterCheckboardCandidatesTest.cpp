/*
 * Tests the checkerboard search from its smallest step up to the whole job. Hand-made rings of
 * grey values exercise the yes-or-no ring check, and a patch with two marked pixels fixes where
 * ring samples are taken. Then a panorama with one board at a known corner pixel is rendered into
 * a cache and searched, first by the filter alone and then by the task that attaches targets to a
 * scan. Both runs must give that corner once. A cache holding reflection only must be refused.
 */
#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterCheckboardCandidates.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "FeatureFindTask.h"
#include "LayerFixture.h"
#include "PanoScene.h"
#include "TestSupport.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace {

using layerfixture::newCache;

// ---------------------------------------------------------------- rings

struct RingCase
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char *name;
    std::vector<int> arcs; // lengths, alternating light and dark
    bool checker;
};

class CheckerRing : public ::testing::TestWithParam<RingCase>
{
};

TEST_P(CheckerRing, NeedsFourBalancedArcs)
{
    const RingCase &p = GetParam();
    std::vector<uchar> values;
    // Even arcs are light, odd ones dark. Rotating {9, 9, 9, 9} by two leaves 7 light samples in
    // front and 2 at the end, so the check must join both ends of the ring to count four arcs.
    for (size_t i = 0; i < p.arcs.size(); ++i)
        values.insert(values.end(), size_t(p.arcs[i]), i % 2 ? 40 : 210);
    // The ring starts inside an arc.
    std::rotate(values.begin(), values.begin() + std::min<size_t>(2, values.size()), values.end());
    // The matrix only points into values, which must therefore outlive it and keep its size.
    const cv::Mat ring(1, int(values.size()), CV_8U, values.data());
    EXPECT_EQ(CFilterCheckboardCandidates::isCheckerRing(ring), p.checker);
}

// Opposite arcs are compared first: {8, 10, 10, 8} differs by 2 and passes, {8, 10, 11, 7} by 3
// and fails. In {4, 14, 4, 14} the opposite arcs are equal, but the light pair sums to 8 against
// 28 for the dark one.
INSTANTIATE_TEST_SUITE_P(
    Arcs, CheckerRing,
    ::testing::Values(RingCase{"equal", {9, 9, 9, 9}, true},
                      RingCase{"nearlyEqual", {8, 10, 10, 8}, true},
                      RingCase{"oppositeDifferByThree", {8, 10, 11, 7}, false},
                      RingCase{"pairsBeyondFactorTwo", {4, 14, 4, 14}, false},
                      RingCase{"pairsBeyondFactorTwoSwapped", {14, 4, 14, 4}, false},
                      RingCase{"twoArcs", {18, 18}, false},
                      RingCase{"sixArcs", {6, 6, 6, 6, 6, 6}, false},
                      RingCase{"uniform", {36}, false}, RingCase{"oneSample", {1}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CheckerRing, SamplesRowsByCosine)
{
    cv::Mat patch(9, 9, CV_8U, cv::Scalar(0));
    patch.at<uchar>(7, 4) = 11; // angle 0: three rows down
    patch.at<uchar>(4, 7) = 22; // a quarter turn: three columns right
    const cv::Mat ring = CFilterCheckboardCandidates::sampleRing(patch, 4, 4, 3, 4);
    ASSERT_EQ(ring.cols, 4);
    EXPECT_EQ(ring.at<uchar>(0), 11);
    EXPECT_EQ(ring.at<uchar>(1), 22);
}

// ---------------------------------------------------------------- boards

// A board 5 m away whose corner pixel lies three columns into a tile, so the
// neighbouring tile sees it in its margin too.
struct BoardScene
{
    panoscene::Scene scene;
    // Column 2563 is close to a tile's left edge, while row 4000 = 15 * 256 + 160 lies well away
    // from a multiple of 256, so only the sideways neighbour matters.
    QPointF corner{10 * 256 + 3, 4000};
};

BoardScene boardScene()
{
    BoardScene b;
    b.scene.noise = 0.0005;
    // The half pixel aims at the pixel's centre. Columns span 360 degrees and rows 180, with
    // elevation falling from 90 at the top row.
    const double az = (b.corner.x() + 0.5) * 360.0 / b.scene.cols;
    const double el = 90 - (b.corner.y() + 0.5) * 180.0 / b.scene.rows();
    b.scene.boards = {{panoscene::place(5, az, el), 0.2}};
    return b;
}

// The neighbouring tile sees the corner in its margin, but only the tile
// whose pixel it is gives it.
TEST(CheckerboardTargets, CornerInANeighboursMarginFoundOnce)
{
    const BoardScene b = boardScene();
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(b.scene, *cache));
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    // The depth layer has to be computed from the points before the search runs, since the filter
    // needs more than the reflection layer.
    auto depth = std::make_shared<CFilterCreateDepth>("CreateDepth");
    depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
    depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
    ASSERT_TRUE(depth->compute(command));
    auto filter = std::make_shared<CFilterCheckboardCandidates>("FindCheckBoard");
    filter->setSourceLayer(ktdefs::TCL_PANOREFLECTION);
    // The angle one column covers, in radians.
    filter->setAngularStep(2 * M_PI / b.scene.cols);
    ASSERT_TRUE(filter->compute(command));
    EXPECT_EQ(filter->candidatePoints.size(), 1);
    for (const QPointF &p : std::as_const(filter->candidatePoints)) {
        EXPECT_NEAR(p.x(), b.corner.x(), 1.5);
        EXPECT_NEAR(p.y(), b.corner.y(), 1.5);
    }
}

TEST(CheckerboardTargets, JobAttachesCornerOnce)
{
    const BoardScene b = boardScene();
    auto scan = panoscene::makeScan(b.scene);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(b.scene, *cache));
    auto job = std::make_shared<ElementFeatureFind>();
    job->setScan(scan);
    job->setSearchSpheres(false);
    job->setSearchTargets(true);
    auto task = FeatureFindTask::getInstance();
    // The task comes from getInstance(), so the job and cache are set anew before start(), and
    // results are read only once wait() has succeeded.
    task->setElement(job);
    task->setImgCache(cache);
    task->setThreads(3);
    task->start();
    ASSERT_TRUE(task->wait(600000));
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    const auto targets = scan->getChildren(ElementType::TargetFeature, false);
    ASSERT_EQ(targets.size(), 1);
    auto t = std::dynamic_pointer_cast<ElementTargetFeature>(targets.first());
    ASSERT_TRUE(t);
    const cv::Mat p = t->getPosition();
    // Homogeneous coordinates: four values, of which the first three are compared with the true
    // corner.
    ASSERT_EQ(p.total(), 4u);
    const cv::Vec3d truth = b.scene.boards.first().corner;
    EXPECT_LT(cv::norm(cv::Vec3d(p.at<double>(0), p.at<double>(1), p.at<double>(2)) - truth), 0.01);
    EXPECT_EQ(t->getProjectRect().size(), QSizeF(21, 21));
    // The target is handed over to the scan and must not remain in the job's list as well.
    EXPECT_TRUE(job->foundFeatures.isEmpty());
}

TEST(CheckerboardTargets, RefusesCacheWithoutDistances)
{
    auto cache = newCache();
    cv::Mat refl(16, 16, CV_8U, cv::Scalar(100));
    layerfixture::writeLayer(*cache, ktdefs::TCL_PANOREFLECTION, refl, 16);
    auto filter = std::make_shared<CFilterCheckboardCandidates>("FindCheckBoard");
    filter->setSourceLayer(ktdefs::TCL_PANOREFLECTION);
    // A missing layer must be reported as failure, not as a successful search that found no board.
    EXPECT_FALSE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_TRUE(filter->candidatePoints.isEmpty());
}

} // namespace
