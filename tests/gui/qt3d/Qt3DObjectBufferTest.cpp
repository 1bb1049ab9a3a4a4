// The shared object buffer and the entity helpers: material caching, shared
// render states, transforms of ancestors, labels and camera placement.

#include "qt3d/Qt3DObjectBuffer.h"
#include "TestSupport.h"
#include "matrix/matrixhelp.h"
#include "qt3d/QColorizedLineMaterial.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DLineMesh.h"
#include "qt3d/Qt3DLogicActions.h"

#include <QFont>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QPhongAlphaMaterial>
#include <Qt3DExtras/QPhongMaterial>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QCullFace>
#include <Qt3DRender/QEffect>
#include <Qt3DRender/QGeometry>
#include <Qt3DRender/QParameter>
#include <Qt3DRender/QRenderPass>
#include <Qt3DRender/QTechnique>

#include <gtest/gtest.h>

#include <cstring>

using Qt3DExtrasKT::Qt3DObjectBuffer;

namespace {

// Walks technique, pass and state. A state used by several passes is listed once for each, so a
// size of 1 means that a single pass carries it.
QList<Qt3DRender::QRenderState *> statesNamed(Qt3DRender::QMaterial *m, const QString &name)
{
    QList<Qt3DRender::QRenderState *> found;
    for (auto *t : m->effect()->techniques())
        for (auto *p : t->renderPasses())
            for (auto *s : p->renderStates())
                if (s->objectName() == name)
                    found.append(s);
    return found;
}

// Gives the value of the first effect parameter with that name. An invalid QVariant means there is
// none, which lets a test check that a parameter is absent.
QVariant parameter(Qt3DRender::QMaterial *m, const QString &name)
{
    for (auto *p : m->effect()->parameters())
        if (p->name() == name)
            return p->value();
    return QVariant();
}

// The key is made of the arguments as passed, not of the resulting look: (c, none, 0) and (c, c,
// 0) give two materials. A local buffer starts with its own cache, apart from the shared instance.
TEST(ObjectBuffer, CachesOneMaterialPerKey)
{
    Qt3DObjectBuffer buffer;
    const QColor c(10, 20, 30);
    auto *one = buffer.getPhongMaterial(c, QColor(), 0);
    EXPECT_EQ(buffer.getPhongMaterial(c, QColor(), 0), one);
    auto *same = buffer.getPhongMaterial(c, c, 0);
    EXPECT_NE(same, one) << "another key, the same look";
    EXPECT_TRUE(qobject_cast<Qt3DExtras::QPhongMaterial *>(one));
    EXPECT_TRUE(one->isShareable());
}

// Alpha below 255 in either colour selects the alpha material: 128 in the first for a, 10 in the
// second for b, whose first colour is opaque. Comparing the state pointers shows that both
// materials use one cull face object rather than equal copies.
TEST(ObjectBuffer, TranslucentMaterialsShareOneCullFace)
{
    Qt3DObjectBuffer buffer;
    auto *a = qobject_cast<Qt3DExtras::QPhongAlphaMaterial *>(
        buffer.getPhongMaterial(QColor(255, 0, 0, 128), QColor(), 0));
    auto *b = qobject_cast<Qt3DExtras::QPhongAlphaMaterial *>(
        buffer.getPhongMaterial(QColor(0, 255, 0), QColor(0, 0, 255, 10), 0));
    ASSERT_TRUE(a && b);
    const auto fa = statesNamed(a, "cullface"), fb = statesNamed(b, "cullface");
    ASSERT_FALSE(fa.isEmpty());
    ASSERT_FALSE(fb.isEmpty());
    EXPECT_EQ(fa.first(), fb.first());
}

// Alpha is part of the key, so the same RGB with alpha 64 gives a second material. A width update
// must reach each line material already handed out, while the Phong material of the same colour
// gains no such parameter.
TEST(ObjectBuffer, LineMaterialsPerColourAndWidth)
{
    Qt3DObjectBuffer buffer;
    auto *opaque = qobject_cast<QColorizedLineMaterial *>(buffer.getLineMaterial(QColor(1, 2, 3)));
    auto *faint =
        qobject_cast<QColorizedLineMaterial *>(buffer.getLineMaterial(QColor(1, 2, 3, 64)));
    ASSERT_TRUE(opaque && faint);
    EXPECT_NE(opaque, faint);
    EXPECT_EQ(statesNamed(opaque, "cullface").size(), 1);
    auto *phong = buffer.getPhongMaterial(QColor(1, 2, 3), QColor(), 0);
    buffer.updateVecLineWidth(3.5);
    EXPECT_EQ(parameter(opaque, "linewidth"), QVariant(3.5f));
    EXPECT_EQ(parameter(faint, "linewidth"), QVariant(3.5f));
    EXPECT_EQ(parameter(faint, "overwriteColor").value<QColor>(), QColor(1, 2, 3, 64));
    EXPECT_FALSE(parameter(qobject_cast<Qt3DRender::QMaterial *>(phong), "linewidth").isValid());
}

// The default height range ends close to the largest float, about 3.4e38, so the comparison uses
// 3e38 as a bound instead of an exact value. Values are set as doubles but stored as floats; 1.5,
// -1.5 and 2.5 are exact in both, which allows testing for equality.
TEST(ObjectBuffer, NewMaterialsStartWithTheirDefaults)
{
    QColorizedLineMaterial line;
    EXPECT_EQ(parameter(&line, "overwriteColor").value<QColor>(), QColor(0, 0, 0));
    EXPECT_EQ(parameter(&line, "linewidth"), QVariant(2.0f));
    line.setLineWidth(1.5);
    EXPECT_EQ(parameter(&line, "linewidth"), QVariant(1.5f));

    QColorizedPointCloudMaterial points;
    EXPECT_EQ(parameter(&points, "pointSize"), QVariant(1.0f));
    EXPECT_GT(parameter(&points, "maxZ").toFloat(), 3e38f);
    EXPECT_LT(parameter(&points, "minZ").toFloat(), -3e38f);
    points.setMinMaxZ(-1.5, 2.5);
    EXPECT_EQ(parameter(&points, "minZ"), QVariant(-1.5f));
    EXPECT_EQ(parameter(&points, "maxZ"), QVariant(2.5f));
    EXPECT_FALSE(points.effect()->techniques().isEmpty());
}

// Runs on the shared instance, which other tests in the process may have used already. The count
// of 1 therefore also shows that asking for the material again does not stack up states.
TEST(ObjectBuffer, ThePointMaterialCarriesOnePointSizeState)
{
    auto buffer = Qt3DObjectBuffer::getInstance();
    EXPECT_EQ(Qt3DObjectBuffer::getInstance(), buffer);
    EXPECT_EQ(statesNamed(buffer->getPointCloudMaterial(), "pointsize").size(), 1);
}

// The return value tells whether an older state was replaced, not whether the new one was added:
// the first call returns false, yet its state is there for the second call to replace. States are
// matched by object name, so one without a name replaces nothing.
TEST(RenderStates, ReplacesAStateOfTheSameName)
{
    QColorizedLineMaterial material;
    auto *first = new Qt3DRender::QCullFace();
    first->setObjectName("cullface");
    EXPECT_FALSE(Qt3DExtrasKT::AddRenderState(&material, first, true));
    auto *replacement = new Qt3DRender::QCullFace();
    replacement->setObjectName("cullface");
    EXPECT_TRUE(Qt3DExtrasKT::AddRenderState(&material, replacement, true));
    EXPECT_EQ(statesNamed(&material, "cullface"), QList<Qt3DRender::QRenderState *>{replacement});
    auto *unnamed = new Qt3DRender::QCullFace();
    EXPECT_FALSE(Qt3DExtrasKT::AddRenderState(&material, unnamed, true));
    EXPECT_FALSE(Qt3DExtrasKT::AddRenderState(nullptr, unnamed, true));
    // A plain QMaterial has no effect until one is set, so the helper has to cope with a null
    // effect as well as a null material.
    Qt3DRender::QMaterial empty;
    EXPECT_FALSE(Qt3DExtrasKT::AddRenderState(&empty, unnamed, true));
}

// Ancestor translations add up, (1, 2, 3) + (10, 0, 0) = (11, 2, 3), while the leaf's own 100 is
// left out. An entity without a parent gives the identity.
TEST(EntityHelpers, ParentMatrixCombinesTheAncestors)
{
    auto *top = new Qt3DCore::QEntity();
    auto *mid = new Qt3DCore::QEntity(top);
    auto *leaf = new Qt3DCore::QEntity(mid);
    EXPECT_EQ(Qt3DExtrasKT::getParentMatrix(top), QMatrix4x4());
    auto *t1 = new Qt3DCore::QTransform();
    t1->setTranslation(QVector3D(1, 2, 3));
    top->addComponent(t1);
    auto *t2 = new Qt3DCore::QTransform();
    t2->setTranslation(QVector3D(10, 0, 0));
    mid->addComponent(t2);
    auto *own = new Qt3DCore::QTransform();
    own->setTranslation(QVector3D(100, 0, 0));
    leaf->addComponent(own);
    EXPECT_EQ(Qt3DExtrasKT::getParentMatrix(leaf).map(QVector3D()), QVector3D(11, 2, 3));
    EXPECT_EQ(Qt3DExtrasKT::getTransform(leaf), own);
    EXPECT_FALSE(Qt3DExtrasKT::getTransform(nullptr));
    EXPECT_FALSE(Qt3DExtrasKT::getMaterial(leaf));
    // Deletes the child entities too, and the transforms, which addComponent gave to their
    // entities because they had no parent.
    delete top;
}

// Two vertices of three floats take 2 * 3 * 4 = 24 bytes, so the fourth, homogeneous row is not
// stored. The bytes are copied into a float array before they are compared.
TEST(EntityHelpers, LineMeshTakesTheFirstThreeRows)
{
    Qt3DLineMesh mesh;
    mesh.setLine(cv::createHomPoint(1, 2, 3, 1), cv::createHomPoint(4, 5, 6, 1));
    EXPECT_EQ(mesh.vertexCount(), 2);
    EXPECT_EQ(mesh.primitiveType(), Qt3DRender::QGeometryRenderer::Lines);
    const QByteArray data = mesh.geometry()->attributes().first()->buffer()->data();
    ASSERT_EQ(data.size(), 24);
    float f[6];
    std::memcpy(f, data.constData(), sizeof f);
    EXPECT_EQ(QVector<float>(f, f + 6), (QVector<float>{1, 2, 3, 4, 5, 6}));
}

// With AlignTop the anchor's y, 0.6, becomes the upper edge of the text; with AlignHCenter its x
// becomes the middle. The check on the bounding box comes first because an empty shape would make
// the later ones meaningless.
TEST(EntityHelpers, TextLabelIsAnchoredByItsAlignment)
{
    std::unique_ptr<Qt3DCore::QEntity> label(Qt3DExtrasKT::createTextEntity(
        "Scan 12", Qt::white, nullptr, cv::createHomPoint(0, 0.6, 0, 1),
        Qt::AlignHCenter | Qt::AlignTop, QFont("Arial", 24)));
    auto *mesh = Qt3DExtrasKT::getGeometryRenderer(label.get());
    ASSERT_TRUE(mesh && mesh->geometry());
    Qt3DRender::QAttribute *positions = nullptr;
    // Geometry may also hold an index attribute, so the first one of vertex type is taken as the
    // positions.
    for (auto *a : mesh->geometry()->attributes())
        if (a->attributeType() == Qt3DRender::QAttribute::VertexAttribute && !positions)
            positions = a;
    ASSERT_TRUE(positions);
    double minX, maxX, minY, maxY, minZ, maxZ;
    Qt3DExtrasKT::getBoundingBox(positions, minX, maxX, minY, maxY, minZ, maxZ, false);
    ASSERT_LT(minX, maxX) << "the text has a shape";
    // The tolerance is 5 % of the text's width, so it grows with the size of the font.
    EXPECT_NEAR(maxY, 0.6, 1e-5);
    // Centred on x 0 up to the glyphs' own left bearing.
    EXPECT_NEAR((minX + maxX) / 2, 0.0, 0.05 * (maxX - minX));
    EXPECT_EQ(Qt3DExtrasKT::getTransform(label.get())->scale(), 0.8249192f);
    EXPECT_EQ(label->components().size(), 3) << "no camera, no facing component";
}

// The camera starts 30 units from its view centre, and setCameraView keeps that distance: from z =
// 3 the centre lands at 3 - 30 = -27. The pan beforehand turns the camera away, so the test fails
// if the old direction is carried over.
TEST(EntityHelpers, CameraViewAtZeroAnglesLooksDownMinusZ)
{
    Qt3DRender::QCamera camera;
    camera.setPosition(QVector3D(0, 0, 20));
    camera.setViewCenter(QVector3D(0, 0, -10));
    camera.setUpVector(QVector3D(0, 1, 0));
    camera.pan(30);
    Qt3DExtrasKT::setCameraView(&camera, 1, 2, 3, 0, 0, 0);
    EXPECT_EQ(camera.position(), QVector3D(1, 2, 3));
    EXPECT_TRUE(qFuzzyCompare(camera.viewCenter(), QVector3D(1, 2, -27)));
    EXPECT_TRUE(qFuzzyCompare(camera.viewVector().normalized(), QVector3D(0, 0, -1)));
}

// The camera looks down minus z with y up, so a label facing it needs no rotation in world space.
// Its parent is turned by 90 degrees about z, and the label must therefore turn by -90 to cancel
// that. Its scale has to survive the change of rotation.
TEST(FrameActions, LabelsTurnAgainstTheirAncestorsAndTheCamera)
{
    Qt3DRender::QCamera camera;
    camera.setPosition(QVector3D(0, 0, 10));
    camera.setViewCenter(QVector3D(0, 0, 0));
    camera.setUpVector(QVector3D(0, 1, 0));
    auto *top = new Qt3DCore::QEntity();
    auto *turned = new Qt3DCore::QTransform();
    turned->setRotation(QQuaternion::fromAxisAndAngle(0, 0, 1, 90));
    top->addComponent(turned);
    auto *bare = new Qt3DCore::QEntity(top);
    auto *label = new Qt3DCore::QEntity(top);
    auto *t = new Qt3DCore::QTransform();
    t->setScale(0.5f);
    label->addComponent(t);
    // One component serves both entities. The bare one has no transform and comes first, so the
    // action must pass over it and still reach the label.
    auto *face = new Qt3DLogicFrontCameraFace(top);
    bare->addComponent(face);
    label->addComponent(face);
    face->performCameraFrontFacing(0.016f);
    EXPECT_TRUE(t->rotation() == QQuaternion()) << "no camera yet";
    face->setCamera(&camera);
    face->performCameraFrontFacing(0.016f);
    const QQuaternion expected = QQuaternion::fromAxisAndAngle(0, 0, 1, -90);
    // A quaternion and its negative describe the same rotation, so the absolute dot product is
    // compared with 1.
    EXPECT_NEAR(std::abs(QQuaternion::dotProduct(t->rotation(), expected)), 1.0, 1e-5);
    EXPECT_EQ(t->scale(), 0.5f);
    delete top;
}

} // namespace
