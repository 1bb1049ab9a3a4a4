// Triangle lists as flat-shaded vertex and index buffers.

#include "qt3d/Qt3DTriangleMesh.h"
#include "geometry/Triangle.h"

#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Corners are homogeneous 4x1 columns of doubles with w = 1.
std::shared_ptr<Triangle> tri(cv::Vec3d a, cv::Vec3d b, cv::Vec3d c)
{
    auto t = std::make_shared<Triangle>();
    t->vertexA = (cv::Mat_<double>(4, 1) << a[0], a[1], a[2], 1);
    t->vertexB = (cv::Mat_<double>(4, 1) << b[0], b[1], b[2], 1);
    t->vertexC = (cv::Mat_<double>(4, 1) << c[0], c[1], c[2], 1);
    return t;
}

// Copies the raw buffer into floats. The element count is the byte size divided by four, so bytes
// of an incomplete last float would be dropped.
QVector<float> floats(Qt3DRender::QBuffer *buffer)
{
    const QByteArray bytes = buffer->data();
    QVector<float> out(bytes.size() / int(sizeof(float)));
    std::memcpy(out.data(), bytes.constData(), size_t(out.size()) * sizeof(float));
    return out;
}

// Same copy for 32-bit indices; the element type must match what the mesh writes, or the numbers
// come out as nonsense.
QVector<quint32> indices(Qt3DRender::QBuffer *buffer)
{
    const QByteArray bytes = buffer->data();
    QVector<quint32> out(bytes.size() / int(sizeof(quint32)));
    std::memcpy(out.data(), bytes.constData(), size_t(out.size()) * sizeof(quint32));
    return out;
}

TEST(TriangleMesh, CornersSwappedAndNormalNegated)
{
    Qt3DTriangleMesh mesh;
    // In the given order the normal is (1, 0, 0) x (0, 1, 0) = (0, 0, 1). Swapping b and c
    // reverses the winding, so the normal must turn to (0, 0, -1) with it.
    mesh.setTriangles({tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
    const QVector<float> v = floats(mesh.getVertexBuffer());
    // a, c, b, each with the normal (0, 0, -1).
    EXPECT_EQ(v, (QVector<float>{0, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, -1, 1, 0, 0, 0, 0, -1}));
    EXPECT_EQ(indices(mesh.getIndexBuffer()), (QVector<quint32>{0, 1, 2}));
    ASSERT_NE(mesh.geometry(), nullptr);
    const QVector<Qt3DRender::QAttribute *> attributes = mesh.geometry()->attributes();
    ASSERT_EQ(attributes.size(), 3);
    EXPECT_EQ(attributes[0]->name(), Qt3DRender::QAttribute::defaultPositionAttributeName());
    // Position and normal are interleaved: three floats of position take 12 bytes, and the normal
    // starts right after them.
    EXPECT_EQ(attributes[1]->byteOffset(), 12u);
    EXPECT_EQ(attributes[2]->attributeType(), Qt3DRender::QAttribute::IndexAttribute);
    EXPECT_EQ(mesh.primitiveType(), Qt3DRender::QGeometryRenderer::Triangles);
}

TEST(TriangleMesh, UnusableTrianglesAreLeftOut)
{
    auto noCorner = tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    // An empty matrix stands for a corner that was not set.
    noCorner->vertexB = cv::Mat_<double>();
    Qt3DTriangleMesh mesh;
    // The second triangle has its corners on one line, so its cross product is zero and gives no
    // normal. It and the one without a corner are dropped, leaving the first and the last.
    mesh.setTriangles({tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), tri({0, 0, 0}, {1, 1, 1}, {2, 2, 2}),
                       noCorner, tri({0, 0, 1}, {0, 1, 1}, {1, 0, 1})});
    EXPECT_EQ(indices(mesh.getIndexBuffer()), (QVector<quint32>{0, 1, 2, 3, 4, 5}));
    // Two triangles of three unshared corners make six vertices, each with six floats: 36 in
    // total. The indices stay consecutive across the gap.
    EXPECT_EQ(floats(mesh.getVertexBuffer()).size(), 6 * 6);
    for (Qt3DRender::QAttribute *a : mesh.geometry()->attributes())
        EXPECT_EQ(a->count(), 6u);
    EXPECT_EQ(mesh.vertexCount(), 6);
}

TEST(TriangleMesh, EmptyListMakesNoGeometry)
{
    Qt3DTriangleMesh mesh;
    mesh.setTriangles({});
    EXPECT_EQ(mesh.geometry(), nullptr);
}

} // namespace
