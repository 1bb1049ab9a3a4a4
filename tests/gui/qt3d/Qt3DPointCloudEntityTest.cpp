// Point-cloud entities: filing blocks into the octree, attaching and
// detaching their meshes, the mesh layout and the scan position marker.

#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "elements/ElementRegisterScan.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/Qt3DPointCloudMesh.h"
#include "qt3d/Qt3DScanEntity.h"

#include <QPointer>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QGeometry>
#include <Qt3DRender/QMaterial>

#include <gtest/gtest.h>

using qt3dtest::makeBlock;

namespace {

// Octree key of the octant path (one octant per level below the super block).
qint64 keyOf(std::initializer_list<int> octants)
{
    // Each octant takes three bits, from the top down: level 1 sits at bit 18, level 2 at bit 15
    // and level 7 at bit 0. So {5, 3} gives 5 << 18 | 3 << 15, plus level 2 in the bits from 56
    // up.
    quint64 key = 0;
    int level = 0;
    for (int o : octants) {
        ++level;
        key |= quint64(o) << (3 * (7 - level));
    }
    // Without the level, {5} and {5, 0} would have the same key, since octant 0 sets no bits.
    return qint64(key | (quint64(level) << 56));
}

// All blocks are offered to the root, which passes each down by its key: {5, 3} belongs under {5},
// not under {2}. The parent has to be filed before its child. Translations are relative, here (64,
// -64, 0) - (0, -128, 0) = (64, 64, 0). Once filed, blocks belong to the tree and go with the
// root.
TEST(BlockOctree, FilesABlockUnderItsParentOfTheLevelAbove)
{
    std::unique_ptr<Qt3DPointCloudBlockEntity> root(makeBlock(0, 0, 256, {-128, -128, -128}, 1));
    auto *one = makeBlock(keyOf({5}), 1, 128, {0, -128, 0}, 1);
    auto *other = makeBlock(keyOf({2}), 1, 128, {-128, 0, -128}, 1);
    auto *two = makeBlock(keyOf({5, 3}), 2, 64, {64, -64, 0}, 1);
    ASSERT_TRUE(root->addChildLOD(one));
    ASSERT_TRUE(root->addChildLOD(other));
    ASSERT_TRUE(root->addChildLOD(two));
    EXPECT_EQ(two->parentNode(), one);
    Qt3DCore::QTransform *t = Qt3DExtrasKT::getTransform(two);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->translation(), QVector3D(64, 64, 0)) << "origin minus the parent's origin";
}

// The key {4, 1} lies under octant 4, outside the range of {5}. That is a plain "not mine", so it
// returns false without a log line, and the refused block still belongs to the caller.
TEST(BlockOctree, RefusesBlocksOutsideItsKeyRangeSilently)
{
    std::unique_ptr<Qt3DPointCloudBlockEntity> one(makeBlock(keyOf({5}), 1, 128, {}, 1));
    std::unique_ptr<Qt3DPointCloudBlockEntity> stranger(makeBlock(keyOf({4, 1}), 2, 64, {}, 1));
    LogCapture log;
    EXPECT_FALSE(one->addChildLOD(stranger.get()));
    EXPECT_FALSE(stranger->parentNode());
    EXPECT_TRUE(log.lines().isEmpty());
}

// Here the key is inside the root's range, but the level 1 block {5} was not filed. The block is
// refused and stays with the caller as above, but this time the gap in the tree is logged.
TEST(BlockOctree, ABlockWithoutItsParentLevelIsLogged)
{
    std::unique_ptr<Qt3DPointCloudBlockEntity> root(makeBlock(0, 0, 256, {}, 1));
    std::unique_ptr<Qt3DPointCloudBlockEntity> orphan(makeBlock(keyOf({5, 3}), 2, 64, {}, 1));
    LogCapture log;
    EXPECT_FALSE(root->addChildLOD(orphan.get()));
    EXPECT_TRUE(log.contains("Error: insert block LOD "));
}

// One record has 19 bytes. For n = 5 the array has 102 bytes, and whole-number division by 19
// still gives 5, so the tail must not count as a point.
QByteArray records(int n)
{
    QByteArray data(n * 19 + 7, '\0'); // 7 bytes of an incomplete record
    return data;
}

// updateMesh brings the entity in line with vertexData: it attaches a mesh when there is data,
// removes it when there is none, and changes nothing when both already agree. The block is
// disabled first so that the later check shows that attaching enables it.
TEST(BlockMesh, AttachesWithDataAndDestroysTheMeshOnceFreed)
{
    std::unique_ptr<Qt3DPointCloudBlockEntity> block(makeBlock(0, 0, 8, {}, 5));
    block->setEnabled(false);
    block->updateMesh();
    EXPECT_FALSE(block->hasMesh()) << "no data, no mesh";

    block->vertexData = records(5);
    block->updateMesh();
    ASSERT_TRUE(block->hasMesh());
    EXPECT_TRUE(block->isEnabled());
    // QPointer turns null when its object is destroyed, which tells a deleted mesh from one that
    // was merely detached.
    QPointer<Qt3DRender::QGeometryRenderer> mesh = Qt3DExtrasKT::getGeometryRenderer(block.get());
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(Qt3DExtrasKT::getMaterial(block.get()));
    block->updateMesh();
    EXPECT_EQ(Qt3DExtrasKT::getGeometryRenderer(block.get()), mesh.data()) << "kept as it is";

    block->vertexData.clear();
    block->updateMesh();
    EXPECT_FALSE(block->hasMesh());
    EXPECT_TRUE(mesh.isNull()) << "a detached mesh holds a copy of the records";
    EXPECT_FALSE(Qt3DExtrasKT::getMaterial(block.get()));
    block->updateMesh();
    EXPECT_FALSE(block->hasMesh());

    block->vertexData = records(2);
    block->updateMesh();
    // Mesh and material make two; a leftover from the first load would raise the count.
    EXPECT_EQ(block->components().size(), 2) << "a reload finds no old mesh";
}

// The layout is interleaved: three position floats in bytes 0 to 11, three colour bytes in 12 to
// 14 and one float in 15 to 18, hence the stride of 19. The three attributes must point into one
// shared buffer.
TEST(BlockMesh, ReadsTheRecordsInPlace)
{
    Qt3DPointCloudMesh mesh;
    mesh.buildGeometry(records(4));
    EXPECT_EQ(mesh.vertexCount(), 4);
    EXPECT_EQ(mesh.primitiveType(), Qt3DRender::QGeometryRenderer::Points);
    const auto attributes = mesh.geometry()->attributes();
    ASSERT_EQ(attributes.size(), 3);
    struct Expected
    {
        QString name;
        Qt3DRender::QAttribute::VertexBaseType type;
        uint size, offset;
    };
    const Expected expected[] = {{"vertexPosition", Qt3DRender::QAttribute::Float, 3, 0},
                                 {"vertexColor", Qt3DRender::QAttribute::UnsignedByte, 3, 12},
                                 {"vertexIndex", Qt3DRender::QAttribute::Float, 1, 15}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attributes[i]->name(), expected[i].name);
        EXPECT_EQ(attributes[i]->vertexBaseType(), expected[i].type);
        EXPECT_EQ(attributes[i]->vertexSize(), expected[i].size);
        EXPECT_EQ(attributes[i]->byteOffset(), expected[i].offset);
        EXPECT_EQ(attributes[i]->byteStride(), 19u);
        EXPECT_EQ(attributes[i]->count(), 4u);
        EXPECT_EQ(attributes[i]->buffer(), attributes[0]->buffer());
    }
}

// One registration state and the colour its marker must have. Without a pose, no motion matrix is
// set on the scan.
struct MarkerCase
{
    const char *name;
    int status;
    bool pose;
    QColor colour;
};

class PositionMarker : public ::testing::TestWithParam<MarkerCase>
{
};

// The scan's colour has alpha 90, but the expected colours are all opaque, so its transparency
// must not reach the marker.
TEST_P(PositionMarker, ShowsTheRegistrationStateOpaque)
{
    ElementScan scan;
    scan.setColor(QColor(10, 200, 30, 90));
    scan.setRegStatus(GetParam().status);
    if (GetParam().pose)
        scan.setMotion(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_EQ(Qt3DPositionScanEntity::markerColor(scan), GetParam().colour);
}

// Status values are bit flags: 64 | 4 shows the scan's own colour, so bit 4 outranks 64. Both a
// missing status and a missing pose give red, even with bit 4 set.
INSTANTIATE_TEST_SUITE_P(
    Status, PositionMarker,
    ::testing::Values(MarkerCase{"originOnly", 64, true, QColor(255, 0, 255)},
                      MarkerCase{"virtualOnly", 128, true, QColor(0, 255, 255)},
                      MarkerCase{"originAndRegistered", 64 | 4, true, QColor(10, 200, 30)},
                      MarkerCase{"poseWithoutStatus", 0, true, QColor(255, 0, 0)},
                      MarkerCase{"registeredWithoutPose", 4, false, QColor(255, 0, 0)}),
    vyxtest::CaseName());

} // namespace
