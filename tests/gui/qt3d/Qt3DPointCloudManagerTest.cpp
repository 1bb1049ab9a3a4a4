// The point-cloud manager: which blocks a camera sees, how a frame is cut to
// the point budget, the coarse and full frames of a camera change, and a scan
// streamed from its level-of-detail set into a full frame.

#include "qt3d/Qt3DPointCloudManager.h"
#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "elements/Element3DView.h"
#include "elements/ElementRegisterScan.h"
#include "qt3d/FrameBlockUpdate.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/Qt3DPointCloudUpdater.h"
#include "qt3d/Qt3DScanEntity.h"

#include <Qt3DCore/QTransform>
#include <Qt3DRender/QEffect>
#include <Qt3DRender/QParameter>

#include <QElapsedTimer>
#include <QPointer>
#include <Qt3DRender/QCamera>

#include <gtest/gtest.h>

using qt3dtest::makeBlock;

namespace {

// A camera at the origin looking down -z in a window of 800 x 600 pixels:
// camera space is world space.
std::unique_ptr<Qt3DRender::QCamera> windowCamera()
{
    // Perspective comes from the lens: 45 degrees upright at aspect 4:3. Top and bottom add the
    // window height, 300 - (-300) = 600 pixels, which the pixel sizes in the visibility cases rest
    // on: a 2 m block at 10 m gives 2 / (2 * 10 * 0.4142) * 600 = 145.
    auto camera = std::make_unique<Qt3DRender::QCamera>();
    camera->setPosition(QVector3D(0, 0, 0));
    camera->setViewCenter(QVector3D(0, 0, -1));
    camera->setUpVector(QVector3D(0, 1, 0));
    camera->lens()->setPerspectiveProjection(45.0f, 800.0f / 600.0f, 0.1f, 10000.0f);
    camera->setTop(300);
    camera->setBottom(-300);
    return camera;
}

struct VisibilityCase
{
    const char *name;
    double size;
    // The cases pin how far a centre may lie beyond the edge of the view. At 10 m the view reaches
    // 5.52 m sideways, so a centre at 7 (1.48 m beyond) still counts and one at 7.6 (2.08 m
    // beyond) does not. Upwards the reach is 4.14 m, with 6.0 kept and 6.2 dropped. A block can
    // therefore count as visible although its box lies just outside.
    QVector3D centre; // in camera space
    int level;
    bool visible;
};

class BlockVisibility : public ::testing::TestWithParam<VisibilityCase>
{
};

// The two cases near 72 m bracket the size limit: 1200 / (2 * 72.5 * 0.4142) is 19.98 pixels and
// is refused, while at 72.3 m it is 20.04 and passes. Moving either distance by a few tenths of a
// metre would make the pair miss the limit.
TEST_P(BlockVisibility, FollowsTheViewAndTheScreenSize)
{
    const VisibilityCase &c = GetParam();
    auto camera = windowCamera();
    // makeBlock takes the lowest corner of the box, not its centre, so half an edge is taken off
    // along each axis. A 2 m block centred at (0, 0, -10) starts at (-1, -1, -11).
    const float h = float(c.size / 2);
    std::unique_ptr<Qt3DPointCloudBlockEntity> block(
        makeBlock(0, c.level, c.size, c.centre - QVector3D(h, h, h), 10));
    QList<Qt3DPointCloudBlockEntity *> list;
    // The identity matrix leaves the block where it was built. The last argument is the deepest
    // level the frame may use: 7 lets a level 3 block through, and the level 8 case fails although
    // its place and size equal those of the first case.
    const bool visible =
        Qt3DPointCloudManager::isBlockVisible(block.get(), camera.get(), QMatrix4x4(), list, 7);
    EXPECT_EQ(visible, c.visible);
    // The list receives the block when it is visible and stays empty otherwise, so the return
    // value and the list have to agree.
    EXPECT_EQ(list.size(), c.visible ? 1 : 0);
}

// tan(22.5 deg) = 0.4142 up and down; 0.5523 sideways at aspect 4:3. A 2 m
// block 10 m away spans 145 px.
INSTANTIATE_TEST_SUITE_P(
    Camera, BlockVisibility,
    ::testing::Values(VisibilityCase{"straightAhead", 2, {0, 0, -10}, 3, true},
                      VisibilityCase{"straightAheadFarStillLargeEnough", 2, {0, 0, -70}, 3, true},
                      VisibilityCase{"below20Pixels", 2, {0, 0, -72.5f}, 3, false},
                      VisibilityCase{"above20Pixels", 2, {0, 0, -72.3f}, 3, true},
                      VisibilityCase{"sidewaysInsideTheWideView", 2, {7, 0, -10}, 3, true},
                      VisibilityCase{"sidewaysOutsideTheWideView", 2, {7.6f, 0, -10}, 3, false},
                      VisibilityCase{"leftOutsideTheWideView", 2, {-7.6f, 0, -10}, 3, false},
                      VisibilityCase{"upInsideTheView", 2, {0, 6.0f, -10}, 3, true},
                      VisibilityCase{"upOutsideTheView", 2, {0, 6.2f, -10}, 3, false},
                      VisibilityCase{"offsetByLessThanItsEdge", 2, {1.9f, -1.9f, -50}, 3, true},
                      VisibilityCase{"onTheCameraPlane", 2, {0, 0, 0}, 3, false},
                      VisibilityCase{"behindTheCamera", 2, {0, 0, 10}, 3, false},
                      VisibilityCase{"largeBehindTheCamera", 64, {0, 0, 60}, 1, false},
                      VisibilityCase{"aroundTheCamera", 256, {0, 0, 5}, 0, true},
                      VisibilityCase{"deeperThanTheFrameLevel", 2, {0, 0, -10}, 7 + 1, false}),
    vyxtest::CaseName());

TEST(BlockVisibility, WalksVisibleChildrenOnlyAndKeepsHiddenSubtrees)
{
    auto camera = windowCamera();
    // Parent 8 m at 20 m; a near child of 4 m and one far beside the view.
    auto *parent = makeBlock(0, 5, 8, QVector3D(-4, -4, -24), 10);
    // This child fills the corner from (-4, -4, -24) to (0, 0, -20) and stays in view. The next
    // one has its centre at x = 42, while at 22 m depth the view ends near 12 m.
    auto *seen = makeBlock(1, 6, 4, QVector3D(-4, -4, -24), 10);
    auto *aside = makeBlock(2, 6, 4, QVector3D(40, -4, -24), 10);
    auto *belowAside = makeBlock(3, 7, 2, QVector3D(40, -4, -24), 10);
    seen->setParent(parent);
    aside->setParent(parent);
    belowAside->setParent(aside);
    // The enabled flags start out opposite to what the walk should set, so the checks below prove
    // that it writes them. The grandchild starts enabled and must stay so: the walk turns off its
    // hidden parent and goes no deeper.
    belowAside->setEnabled(true);
    aside->setEnabled(true);
    seen->setEnabled(false);
    QList<Qt3DPointCloudBlockEntity *> list;
    ASSERT_TRUE(Qt3DPointCloudManager::isBlockVisible(parent, camera.get(), QMatrix4x4(), list, 7));
    EXPECT_EQ(list, (QList<Qt3DPointCloudBlockEntity *>{parent, seen}));
    EXPECT_TRUE(seen->isEnabled());
    EXPECT_FALSE(aside->isEnabled());
    EXPECT_TRUE(belowAside->isEnabled()) << "not visited";
    // The children hang below the parent as Qt children, so this one delete frees the whole tree.
    delete parent;
}

// The block is centred on the origin, which is the camera plane and would be refused by itself.
// Moved by -10 along z it becomes the plain case straight ahead, and by +10 it lies behind the
// camera. Ignoring the matrix would fail the first check.
TEST(BlockVisibility, TheParentMatrixPlacesTheBlock)
{
    auto camera = windowCamera();
    std::unique_ptr<Qt3DPointCloudBlockEntity> block(makeBlock(0, 3, 2, QVector3D(-1, -1, -1), 1));
    QMatrix4x4 away;
    away.translate(0, 0, -10);
    QList<Qt3DPointCloudBlockEntity *> list;
    EXPECT_TRUE(Qt3DPointCloudManager::isBlockVisible(block.get(), camera.get(), away, list, 7));
    QMatrix4x4 behind;
    behind.translate(0, 0, 10);
    EXPECT_FALSE(Qt3DPointCloudManager::isBlockVisible(block.get(), camera.get(), behind, list, 7));
}

struct BudgetBlock
{
    const char *tag;
    double size;
    qint64 points;
};

// Survivors keep their frame order. With a budget of 250 and blocks a, b and c of 100 points each,
// the sum of 300 is too high; a and b share the smallest size, the later b goes, and 200 points
// remain as "ac".
struct BudgetCase
{
    const char *name;
    QList<BudgetBlock> frame;
    qint64 budget;
    const char *kept; // tags in the resulting order
};

class PointBudget : public ::testing::TestWithParam<BudgetCase>
{
};

// Blocks go one at a time until the sum fits. In the case with budget 15 the sum starts at 30,
// dropping the 2 m block leaves 20, dropping the 8 m block leaves 10, and the 16 m block stays. A
// sum equal to the budget already fits, which is why a block without points survives a budget of
// zero.
TEST_P(PointBudget, DropsTheSmallestBlocksFirst)
{
    const BudgetCase &c = GetParam();
    Qt3DPointCloudManager manager;
    manager.setPointNumber(c.budget);
    QList<Qt3DPointCloudBlockEntity *> list;
    // The frame list holds plain pointers, so this vector owns the blocks. It also keeps the
    // dropped ones alive, as their enabled flag is checked after the cut.
    std::vector<std::unique_ptr<Qt3DPointCloudBlockEntity>> owned;
    for (const BudgetBlock &b : c.frame) {
        owned.emplace_back(makeBlock(0, 1, b.size, QVector3D(), b.points));
        owned.back()->setObjectName(b.tag);
        owned.back()->setEnabled(true);
        list.append(owned.back().get());
    }
    // The list is changed in place, and a block that leaves it is disabled too. Without that, a
    // dropped block would go on being drawn.
    manager.applyPointBudget(list);
    QString kept;
    for (Qt3DPointCloudBlockEntity *b : list)
        kept += b->objectName();
    EXPECT_EQ(kept, QString(c.kept));
    // Looking up a tag inside the joined string works because the tags are single, distinct
    // letters. With longer tags, one could be found within another.
    for (const auto &b : owned)
        EXPECT_EQ(b->isEnabled(), kept.contains(b->objectName())) << b->objectName().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PointBudget,
    ::testing::Values(BudgetCase{"sumEqualToTheBudgetKeepsOrder",
                                 {{"a", 2, 50}, {"b", 8, 100}, {"c", 4, 50}},
                                 200,
                                 "abc"},
                      BudgetCase{"laterOfEqualSizesDropsFirst",
                                 {{"a", 4, 100}, {"b", 4, 100}, {"c", 8, 100}},
                                 250,
                                 "ac"},
                      BudgetCase{"overBudgetKeepsTheCoarsest",
                                 {{"a", 16, 10}, {"b", 2, 10}, {"c", 8, 10}},
                                 15,
                                 "a"},
                      BudgetCase{"zeroBudgetDropsAll", {{"a", 16, 10}, {"b", 2, 10}}, 0, ""},
                      BudgetCase{"emptyBlocksFitAZeroBudget", {{"a", 16, 0}}, 0, "a"}),
    vyxtest::CaseName());

// A scan entity with a chain of blocks of levels 0 to 7 around the origin,
// all in view of a camera 10 m away.
struct ChainScene
{
    // The order matters: the camera and the budget are set first, and the entity must exist before
    // blocks can hang below it. The chain has 8 blocks of 10 points, 80 in total, so the budget of
    // 1000000 never cuts a frame and the level limit alone decides its length.
    ChainScene()
    {
        camera = windowCamera();
        camera->setPosition(QVector3D(0, 0, 10));
        camera->setViewCenter(QVector3D(0, 0, 0));
        scan = std::make_shared<ElementScan>();
        scan->setName("chain");
        scan->setShown3D(true);
        manager.setCamera(camera.get());
        manager.setPointNumber(1000000);
        entity = manager.updateScanEntity(scan);
        Qt3DCore::QNode *parent = entity;
        for (int level = 0; level <= 7; ++level) {
            // The edge halves with each level, from 256 m at level 0 to 2 m at level 7. The origin
            // at minus half the edge centres each block on the point the camera looks at. The
            // smallest one still spans 145 pixels at 10 m, well above the 20 pixel limit.
            const double size = 256.0 / (1 << level);
            auto *b = makeBlock(level, level, size, QVector3D(-1, -1, -1) * float(size / 2), 10);
            b->setParent(parent);
            parent = b;
        }
    }
    Qt3DPointCloudManager manager;
    std::unique_ptr<Qt3DRender::QCamera> camera;
    std::shared_ptr<ElementScan> scan;
    Qt3DScanEntity *entity = nullptr;
};

// Gives -1 for a frame without blocks, so an empty frame can't be mistaken for one that stops at
// level 0.
int deepest(const sptr_<FrameBlockUpdate> &frame)
{
    int level = -1;
    for (const auto &b : frame->blocks)
        level = std::max(level, b->getLevel());
    return level;
}

// The coarse frame ends at level 2 and the full one at level 7. The clock starts after the camera
// change and is read once the second frame is in, so it measures the delay of the full frame. The
// lower bound of 450 ms catches a full frame sent without waiting for the camera to rest.
TEST(PointCloudFrames, OneCameraChangeGivesACoarseThenAFullFrame)
{
    ChainScene scene;
    QList<int> levels;
    QObject::connect(&scene.manager, &Qt3DPointCloudManager::updateFrameRequest,
                     [&levels](sptr_<FrameBlockUpdate> f) { levels.append(deepest(f)); });
    scene.manager.onCameraChange();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(qt3dtest::waitFor([&] { return levels.size() >= 2; }, 5000));
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_EQ(levels, (QList<int>{2, 7}));
}

TEST(PointCloudFrames, AMovingCameraGetsNoFullFrame)
{
    ChainScene scene;
    QList<int> levels;
    QObject::connect(&scene.manager, &Qt3DPointCloudManager::updateFrameRequest,
                     [&levels](sptr_<FrameBlockUpdate> f) { levels.append(deepest(f)); });
    QElapsedTimer clock;
    clock.start();
    // The camera changes about every 30 ms for 800 ms, longer than the full frame waits after a
    // single change. A delay that ran on from the first change, instead of starting anew, would
    // bring level 7 within the loop.
    while (clock.elapsed() < 800) {
        scene.manager.onCameraChange();
        vyxtest::pumpEvents(30);
    }
    // Coarse frames must still arrive during the movement. Without this check the next one would
    // also pass if no frame came at all.
    EXPECT_FALSE(levels.isEmpty());
    EXPECT_FALSE(levels.contains(7));
}

// The list counts blocks per frame here, not levels. No events are pumped, so computeFrame has to
// emit before it returns. Level 0 holds the outermost block of the chain alone, which gives 1.
TEST(PointCloudFrames, ADirectCallUsesLevelZeroAndHiddenScansAreLeftOut)
{
    ChainScene scene;
    QList<int> levels;
    QObject::connect(&scene.manager, &Qt3DPointCloudManager::updateFrameRequest,
                     [&levels](sptr_<FrameBlockUpdate> f) { levels.append(f->blocks.size()); });
    scene.manager.computeFrame();
    // Changing the flag on the scan is followed by updateScanEntity, so that the manager takes it
    // up. The next frame is still sent, with no blocks, and still records its level limit of 7.
    scene.scan->setShown3D(false);
    scene.manager.updateScanEntity(scene.scan);
    scene.manager.computeFrame(7);
    EXPECT_EQ(levels, (QList<int>{1, 0}));
    EXPECT_EQ(scene.manager.getLastFrameLOD(), 7);
}

// Shared setup for scans that are really streamed from disk. A test starts a load with
// updateElement and then polls with waitFor, as index, blocks and frames arrive through the event
// loop.
class StreamedScan : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scan = qt3dtest::writeLevelOfDetailScan(folder.path());
        ASSERT_TRUE(scan);
        camera = windowCamera();
        camera->setPosition(QVector3D(4, 2, 20));
        camera->setViewCenter(QVector3D(4, 2, 0.5f));
        manager = std::make_unique<Qt3DPointCloudManager>();
        manager->setCamera(camera.get());
        // A fixed 8 GiB stands for the free memory, so the result does not depend on the machine.
        // With a low value, blocks outside a frame could be freed again while a test waits for
        // their meshes.
        manager->getUpdater()->setFreeMemorySource([] { return qint64(8) << 30; });
        auto settings = std::make_shared<Element3DView>();
        settings->setType(ElementType::View3D);
        // The budget is far above the 800 * 400 = 320000 points of the set, so no block is dropped
        // for its points and a full frame can hold the whole hierarchy.
        settings->setPointNumber(15000000);
        manager->updateElement(settings);
        scan->setType(ElementType::Scan);
    }

    // Safe to poll from the first moment: before the hierarchy exists the updater has no blocks
    // for the scan and the count is 0.
    int blocksWithMesh()
    {
        int n = 0;
        for (Qt3DPointCloudBlockEntity *b : manager->getUpdater()->getBlocks(scan))
            n += b->hasMesh() ? 1 : 0;
        return n;
    }

    TempFolder folder;
    std::shared_ptr<ElementScan> scan;
    std::unique_ptr<Qt3DRender::QCamera> camera;
    std::unique_ptr<Qt3DPointCloudManager> manager;
};

TEST_F(StreamedScan, FillsAFullFrameFromItsLevelOfDetailSet)
{
    manager->updateElement(scan);
    ASSERT_TRUE(qt3dtest::waitFor([&] { return manager->getUpdater()->getSuperBlock(scan); }));
    // The count is checked as soon as the super block is there, so the hierarchy has to arrive as
    // a whole. It has one block at each edge from 256 m down to 8 m, which is 6, then 2 of 4 m and
    // 8 of 2 m.
    ASSERT_EQ(manager->getUpdater()->getBlocks(scan).size(), 16);
    ASSERT_TRUE(qt3dtest::waitFor([&] { return blocksWithMesh() == 16; }))
        << "blocks with a mesh: " << blocksWithMesh();
    Qt3DScanEntity *entity = manager->getScanEntity(scan);
    ASSERT_TRUE(entity);
    Qt3DPointCloudBlockEntity *superBlock = manager->getUpdater()->getSuperBlock(scan);
    EXPECT_EQ(superBlock->parentNode(), entity);
    EXPECT_EQ(manager->getLastFrameLOD(), 7);
    qint64 loaded = 0;
    for (Qt3DPointCloudBlockEntity *b : manager->getUpdater()->getBlocks(scan)) {
        EXPECT_TRUE(b->isEnabled());
        // A vertex takes 19 bytes: three floats for the position (12), three colour bytes and one
        // float for the cell index (4).
        EXPECT_EQ(b->vertexData.size(), b->getPointCount() * 19);
        loaded += b->getPointCount();
    }
    // The sum runs over the blocks of all levels and still equals the grid of 800 by 400 cells. A
    // point stored in both a coarse and a fine block would raise it.
    EXPECT_EQ(loaded, 800 * 400);
}

// The same scan goes through all three stages, so the later rounds also show that a removed scan
// can be loaded again.
TEST_F(StreamedScan, RemovedWhileLoadingLeavesNothingBehind)
{
    // Removed at every stage of its load: while the index is read, once the
    // super block is in, and while its blocks load.
    for (int stage = 0; stage < 3; ++stage) {
        SCOPED_TRACE(stage);
        manager->updateElement(scan);
        if (stage >= 1) {
            ASSERT_TRUE(
                qt3dtest::waitFor([&] { return manager->getUpdater()->getSuperBlock(scan); }));
        }
        if (stage == 2) {
            // The result is left unchecked on purpose: the wait just brings the load to a point
            // where some meshes are in, and the removal has to work however far it got.
            qt3dtest::waitFor([&] { return blocksWithMesh() > 2; });
        }
        // A QPointer turns null when its object is destroyed. The check right after removeElement,
        // with no events in between, shows that the entity is deleted at once and not later.
        QPointer<Qt3DScanEntity> entity = manager->getScanEntity(scan);
        manager->removeElement(scan);
        EXPECT_TRUE(entity.isNull());
        EXPECT_FALSE(manager->getScanEntity(scan));
        EXPECT_TRUE(manager->getUpdater()->getBlocks(scan).isEmpty());
        // Late results and frames on their way find nothing.
        qt3dtest::waitFor([&] { return !manager->getUpdater()->isLoading(scan); }, 5000);
        // 700 ms outlasts the delay of a full frame, so one requested before the removal would
        // come due here and show up in the checks below.
        vyxtest::pumpEvents(700);
        EXPECT_TRUE(manager->getUpdater()->getRunningBlocks().isEmpty());
        EXPECT_FALSE(manager->getScanEntity(scan));
    }
}

TEST_F(StreamedScan, ShownAndRemovedOverAndOverStaysConsistent)
{
    // Removals land at every moment of a load: before the request is handled,
    // while the index is read, while blocks load and after.
    QElapsedTimer clock;
    clock.start();
    // The wait grows by 7 ms and wraps at 60: 0, 7, ... 56, 3, 10 and so on. As 7 and 60 share no
    // factor, the 24 rounds get 24 different waits. The limit of 30 seconds ends the loop early on
    // a slow machine.
    for (int round = 0; round < 24 && clock.elapsed() < 30000; ++round) {
        manager->updateElement(scan);
        vyxtest::pumpEvents((round * 7) % 60);
        manager->removeElement(scan);
    }
    // Reading an index and loading blocks are tracked separately, so both must have ended before
    // the final state is checked.
    ASSERT_TRUE(qt3dtest::waitFor(
        [&] {
            return !manager->getUpdater()->isLoading(scan) &&
                   manager->getUpdater()->getRunningBlocks().isEmpty();
        },
        20000));
    vyxtest::pumpEvents(600);
    EXPECT_FALSE(manager->getScanEntity(scan));
    EXPECT_TRUE(manager->getUpdater()->getBlocks(scan).isEmpty());
    // And it still streams afterwards.
    manager->updateElement(scan);
    ASSERT_TRUE(qt3dtest::waitFor([&] { return blocksWithMesh() == 16; }));
}

TEST_F(StreamedScan, AClearedManagerStreamsAgain)
{
    manager->updateElement(scan);
    ASSERT_TRUE(qt3dtest::waitFor([&] { return manager->getUpdater()->getSuperBlock(scan); }));
    // clearViewBase makes the manager forget its entities without deleting them, so the pointer is
    // fetched beforehand and deleted here. Clearing comes first, so the manager holds no pointer
    // to a deleted entity.
    Qt3DScanEntity *old = manager->getScanEntity(scan);
    manager->clearViewBase();
    delete old;
    // An updater left in the stopped state starts no block loads, and the wait for 16 meshes below
    // would then run out.
    EXPECT_FALSE(manager->getUpdater()->isTryStop());
    manager->updateElement(scan);
    ASSERT_TRUE(qt3dtest::waitFor([&] { return blocksWithMesh() == 16; }));
}

struct MarkerRuleCase
{
    const char *name;
    bool rectLinear;
    bool pose;
    // A set of bits. With 4 alone the marker is made; 1 | 4 = 5 also carries bit 1 and suppresses
    // it.
    int status;
    bool marker;
};

class ScanEntity : public ::testing::TestWithParam<MarkerRuleCase>
{
};

// The marker needs three things together: a rectilinear scan, a pose, and a status without bit 1.
// Each negative case breaks exactly one of them.
TEST_P(ScanEntity, GetsAPositionMarkerOnlyWhenPosedAndEnabled)
{
    const MarkerRuleCase &c = GetParam();
    Qt3DPointCloudManager manager;
    auto scan = std::make_shared<ElementScan>();
    scan->setName("s1");
    scan->setRectLinear(c.rectLinear);
    scan->setRegStatus(c.status);
    if (c.pose)
        scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    std::unique_ptr<Qt3DScanEntity> entity(manager.updateScanEntity(scan));
    EXPECT_EQ(entity->findChild<Qt3DPositionScanEntity *>() != nullptr, c.marker);
    EXPECT_EQ(entity->objectName(), QString("s1"));
    // Made once: a later update finds the same entity and adds no marker.
    scan->setRectLinear(true);
    // The scan now meets the full rule, yet the expected value stays c.marker. A scan that began
    // without a pose still has no marker, because the choice is made when the entity is created.
    scan->setRegStatus(0);
    scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_EQ(manager.updateScanEntity(scan), entity.get());
    EXPECT_EQ(entity->findChild<Qt3DPositionScanEntity *>() != nullptr, c.marker);
    // The test owns the entity, and it is destroyed before the manager when the function ends. The
    // manager has to let go of it first.
    manager.clearViewBase();
}

INSTANTIATE_TEST_SUITE_P(Scans, ScanEntity,
                         ::testing::Values(MarkerRuleCase{"posed", true, true, 4, true},
                                           MarkerRuleCase{"disabledInRegistration", true, true,
                                                          1 | 4, false},
                                           MarkerRuleCase{"notRectilinear", false, true, 4, false},
                                           MarkerRuleCase{"withoutPose", true, false, 4, false}),
                         vyxtest::CaseName());

// The numbers tell the two orders apart. Shift times pose gives x = 1005 - 1000 = 5 and leaves y
// at 0. Pose times shift would turn the shift by 90 degrees and give (1005, -1000, 2).
TEST(ScanEntityPose, OriginMotionGoesInFrontOfThePose)
{
    Qt3DPointCloudManager manager;
    cv::Mat shift = cv::Mat::eye(4, 4, CV_64F);
    shift.at<double>(0, 3) = -1000;
    manager.setOriginMotion(shift);
    auto scan = std::make_shared<ElementScan>();
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    pose.at<double>(0, 0) = pose.at<double>(1, 1) = 0;
    pose.at<double>(0, 1) = -1;
    pose.at<double>(1, 0) = 1; // 90 degrees about z
    pose.at<double>(0, 3) = 1005;
    pose.at<double>(2, 3) = 2;
    scan->setMotion(pose);
    // A scan that is not rectilinear gets no marker child, so the transform found below is the one
    // that carries the pose.
    scan->setRectLinear(false);
    std::unique_ptr<Qt3DScanEntity> entity(manager.updateScanEntity(scan));
    auto *t = entity->findChild<Qt3DCore::QTransform *>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->translation(), QVector3D(5, 0, 2));
    // The first column of the pose is (0, 1, 0), so the x axis must turn into the y axis. The
    // small tolerance allows for rounding in the rotation.
    const QVector3D turned = t->rotation().rotatedVector(QVector3D(1, 0, 0));
    EXPECT_NEAR(turned.x(), 0, 1e-6);
    EXPECT_NEAR(turned.y(), 1, 1e-6);
    manager.clearViewBase();
}

TEST(PointCloudSettings, PointSizeModeOneSelectsAdaptiveSizes)
{
    Qt3DPointCloudManager manager;
    auto settings = std::make_shared<Element3DView>();
    settings->setType(ElementType::View3D);
    settings->setPointSize(2.5);
    QVariant size;
    // The material is shared through the object buffer, not held by the manager, so the value is
    // read from there. Without a parameter of this name the result is an invalid QVariant and the
    // comparison fails.
    auto read = [&] {
        auto *m = Qt3DExtrasKT::Qt3DObjectBuffer::getInstance()->getPointCloudMaterial();
        for (auto *p : m->effect()->parameters())
            if (p->name() == "pointSize")
                return p->value();
        return QVariant();
    };
    // In mode 1 the parameter becomes 0.5 whatever point size is set; back in mode 0 the 2.5 from
    // the settings applies again.
    settings->setPointSizeMode(1);
    manager.updateElement(settings);
    EXPECT_EQ(read(), QVariant(0.5f));
    EXPECT_EQ(manager.getPointNumber(), settings->getPointNumber());
    settings->setPointSizeMode(0);
    manager.updateElement(settings);
    EXPECT_EQ(read(), QVariant(2.5f));
}

} // namespace
