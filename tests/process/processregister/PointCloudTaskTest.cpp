/*
 * Runs the shared PointCloudTask on whole elements and judges it by its error code, its log and
 * the layers left in the caches. Rendered rooms supply scans and caches, a relative element joins
 * two of them, and the task goes from depth over patchlets to the pair matcher. Scan poses and
 * child lists must come out unchanged.
 */
#include <gtest/gtest.h>

#include "CImgCache.h"
#include "LayerFixture.h"
#include "PanoScene.h"
#include "Patchlet.h"
#include "PointCloudTask.h"
#include "TestSupport.h"
#include "elements/ElementCorrespondence.h"
#include "elements/ElementGHMRelative.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

namespace {

// Blocks until the task has finished, for at most ten minutes, since callers read the error code
// and log right afterwards and the next run uses the same instance. A failed ASSERT leaves only
// this helper, not the calling test.
void runTask(std::shared_ptr<Element> element)
{
    auto task = PointCloudTask::getInstance();
    task->setElement(element);
    task->start();
    ASSERT_TRUE(task->wait(600000));
}

// A room seen from a scanner standing at offset in the room's frame.
std::shared_ptr<CImgCache> renderRoom(const cv::Vec3d &offset, std::shared_ptr<ElementScan> &scan)
{
    panoscene::Scene scene;
    scene.cols = 2000;
    scene.full = true;
    // The scene is given in the scanner's frame, so the room moves against the offset: for (1.5,
    // 1.0, 0) it spans -7.5 to 5.5 in x. The scan's motion below takes it back.
    scene.roomMin = cv::Vec3d(-6, -5, -1.6) - offset;
    scene.roomMax = cv::Vec3d(7, 4, 3.0) - offset;
    scan = panoscene::makeScan(scene);
    scan->setMotion(
        cv::params2Motion((cv::Mat_<double>(6, 1) << offset[0], offset[1], offset[2], 0, 0, 0)));
    auto cache = layerfixture::newCache();
    EXPECT_TRUE(panoscene::render(scene, *cache));
    return cache;
}

TEST(PointCloudTask, ComparesTwoScansAndWritesNothingBack)
{
    auto relative = std::make_shared<ElementGHMRelative12>();
    std::shared_ptr<ElementScan> a, b;
    relative->cacheRef = renderRoom({0, 0, 0}, a);
    relative->cacheTar = renderRoom({1.5, 1.0, 0}, b);
    relative->scanRef = a;
    relative->scanTar = b;
    // Copies of a cv::Mat share their data; without clone() a pose changed in place would still
    // compare equal.
    const cv::Mat poseA = a->getMotion().clone(), poseB = b->getMotion().clone();

    LogCapture log;
    runTask(relative);
    EXPECT_EQ(PointCloudTask::getInstance()->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(log.contains("Ground Truth Motion"));
    EXPECT_TRUE(log.contains("Depth Computation"));
    EXPECT_TRUE(log.contains("Final Results PairMatcher"));
    EXPECT_EQ(cv::norm(a->getMotion() - poseA), 0.0);
    EXPECT_EQ(cv::norm(b->getMotion() - poseB), 0.0);
    EXPECT_TRUE(a->getChildList().isEmpty());
    EXPECT_TRUE(b->getChildList().isEmpty());
    EXPECT_TRUE(relative->cacheRef->hasLayer(ktdefs::TCL_PANONORMALS));
    EXPECT_TRUE(relative->cacheTar->hasLayer(ktdefs::TCL_PANOSUPERPIX));

    // The layers made once are reused; the plane extraction runs again.
    log.clear();
    const auto patchlets = PointCloudTask::computePatchlets(a, relative->cacheRef);
    EXPECT_GE(patchlets.size(), 2);
    EXPECT_FALSE(log.contains("Depth Computation"));
    EXPECT_FALSE(log.contains("Normal Computation"));
    EXPECT_TRUE(log.contains("Patchlet Computation"));
}

TEST(PointCloudTask, CorrespondenceSearchElementDoesNothing)
{
    LogCapture log;
    runTask(std::make_shared<ElementSearchCorres>());
    EXPECT_EQ(PointCloudTask::getInstance()->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    // The comparison logs this line when it begins, so its absence shows that the element was
    // passed over.
    EXPECT_FALSE(log.contains("Scan A/B: "));
}

TEST(PointCloudTask, MissingCacheEndsBeforeMatching)
{
    // The scans are set but both caches are left out, so the run begins and ends before any
    // patchlets are computed.
    auto relative = std::make_shared<ElementGHMRelative12>();
    relative->scanRef = std::make_shared<ElementScan>();
    relative->scanTar = std::make_shared<ElementScan>();
    LogCapture log;
    runTask(relative);
    EXPECT_TRUE(log.contains("Scan A/B: "));
    EXPECT_FALSE(log.contains("Patchlet Computation"));
    EXPECT_FALSE(log.contains("Final Results PairMatcher"));
}

} // namespace
