/*
 * Turns a list of triangles into vertex and index buffers that Qt 3D can draw. setTriangles checks
 * each triangle, logs and skips unusable ones, and writes three interleaved vertices for each of
 * the others into byte arrays sized for the full list. The arrays are then trimmed to what was
 * written and described by attributes, and the finished geometry is handed to the renderer last.
 */
#include "qt3d/Qt3DTriangleMesh.h"

#include "geometry/Triangle.h"

#include <QByteArray>
#include <QDebug>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>

#include <cstring>

using namespace Qt3DRender;

namespace {

// Position and normal, three floats each.
constexpr int kVertexBytes = 6 * int(sizeof(float));

// Tests only the element count, so row and column vectors both pass, as do four-element
// homogeneous points, of which putVertex reads the first three.
bool hasCorner(const cv::Mat &m)
{
    return !m.empty() && m.total() >= 3;
}

// Advances out by six floats, so consecutive calls fill the buffer without gaps. The Mat_<double>
// parameters convert corners of another element type on the way in.
void putVertex(float *&out, const cv::Mat_<double> &p, const cv::Mat_<double> &n)
{
    for (int i = 0; i < 3; ++i)
        *out++ = float(p(i));
    for (int i = 0; i < 3; ++i)
        *out++ = float(n(i));
}

void reportSkipped(const Triangle &t)
{
    qDebug() << "Qt3DTriangleMesh::setTriangles"
             << "Upps...";
    auto row = [](const cv::Mat &m) {
        cv::Mat r = m.empty() ? m : cv::Mat(m.t());
        QStringList parts;
        // The type check keeps at<double> from misreading other element types; such a matrix is
        // printed as empty text.
        for (int i = 0; i < int(r.total()) && r.type() == CV_64F; ++i)
            parts << QString::number(r.at<double>(i));
        return parts.join(QLatin1Char(' '));
    };
    qDebug() << row(t.vertexA) << row(t.vertexB) << row(t.vertexC) << t.indexA << t.indexB
             << t.indexC;
}

} // namespace

Qt3DTriangleMesh::Qt3DTriangleMesh(Qt3DCore::QNode *parent) : QGeometryRenderer(parent)
{}

Qt3DTriangleMesh::~Qt3DTriangleMesh() = default;

void Qt3DTriangleMesh::setTriangles(const QList<std::shared_ptr<Triangle>> &triangles)
{
    // An empty list returns before any member is touched, so it keeps the current geometry rather
    // than clearing it.
    if (triangles.isEmpty()) {
        qDebug() << "Qt3DTriangleMesh::setTriangles" << triangles.size();
        return;
    }
    // A new geometry is built on each call, so fetch the buffers from the getters again
    // afterwards; pointers taken earlier refer to the previous geometry.
    meshGeometry = new QGeometry(this);
    vertexBuffer = new QBuffer(meshGeometry);
    indexBuffer = new QBuffer(meshGeometry);

    // Sized for the case that no triangle is skipped: 3 vertices of 24 bytes and 3 indices of 4
    // bytes, so 5 triangles reserve 360 and 60 bytes.
    QByteArray vertexBytes(triangles.size() * 3 * kVertexBytes, Qt::Uninitialized);
    QByteArray indexBytes(triangles.size() * 3 * int(sizeof(quint32)), Qt::Uninitialized);
    auto *v = reinterpret_cast<float *>(vertexBytes.data());
    auto *idx = reinterpret_cast<quint32 *>(indexBytes.data());
    quint32 count = 0;
    for (const std::shared_ptr<Triangle> &t : triangles) {
        if (!t)
            continue;
        if (!hasCorner(t->vertexA) || !hasCorner(t->vertexB) || !hasCorner(t->vertexC)) {
            reportSkipped(*t);
            continue;
        }
        cv::Mat normal = t->getNormal();
        if (normal.empty() || normal.total() < 3) {
            reportSkipped(*t);
            continue;
        }
        cv::Mat_<double> n;
        // The factor -1 does the negation, so (0, 0, 1) becomes (0, 0, -1). The reshape makes a
        // single column, which lets putVertex index a row or a column normal alike.
        normal.convertTo(n, CV_64F, -1.0);
        n = n.reshape(1, int(n.total()));
        // Second and third corner swapped with the normal negated: winding
        // and normal agree, both facing away from the triangle's own side.
        putVertex(v, t->vertexA, n);
        putVertex(v, t->vertexC, n);
        putVertex(v, t->vertexB, n);
        // The count moves on only for triangles that were written, so the indices stay contiguous
        // across skipped ones.
        for (int i = 0; i < 3; ++i)
            *idx++ = count++;
    }
    // Cuts off the uninitialised tail left by skipped triangles: with one of 5 skipped, count is
    // 12 and 288 and 48 bytes remain.
    vertexBytes.resize(int(count) * kVertexBytes);
    indexBytes.resize(int(count) * int(sizeof(quint32)));
    vertexBuffer->setData(vertexBytes);
    indexBuffer->setData(indexBytes);

    positionAttribute = new QAttribute(meshGeometry);
    positionAttribute->setName(QAttribute::defaultPositionAttributeName());
    positionAttribute->setAttributeType(QAttribute::VertexAttribute);
    positionAttribute->setVertexBaseType(QAttribute::Float);
    positionAttribute->setVertexSize(3);
    positionAttribute->setBuffer(vertexBuffer);
    positionAttribute->setByteStride(kVertexBytes);
    positionAttribute->setByteOffset(0);
    positionAttribute->setCount(count);

    normalAttribute = new QAttribute(meshGeometry);
    normalAttribute->setName(QAttribute::defaultNormalAttributeName());
    normalAttribute->setAttributeType(QAttribute::VertexAttribute);
    normalAttribute->setVertexBaseType(QAttribute::Float);
    normalAttribute->setVertexSize(3);
    normalAttribute->setBuffer(vertexBuffer);
    normalAttribute->setByteStride(kVertexBytes);
    // The normal follows the three position floats, 12 bytes into each 24-byte vertex.
    normalAttribute->setByteOffset(3 * sizeof(float));
    normalAttribute->setCount(count);

    indexAttribute = new QAttribute(meshGeometry);
    indexAttribute->setAttributeType(QAttribute::IndexAttribute);
    indexAttribute->setVertexBaseType(QAttribute::UnsignedInt);
    indexAttribute->setBuffer(indexBuffer);
    indexAttribute->setByteStride(12);
    indexAttribute->setByteOffset(0);
    indexAttribute->setCount(count);

    meshGeometry->addAttribute(positionAttribute);
    meshGeometry->addAttribute(normalAttribute);
    meshGeometry->addAttribute(indexAttribute);
    meshGeometry->setBoundingVolumePositionAttribute(positionAttribute);

    setFirstInstance(0);
    setFirstVertex(0);
    setIndexOffset(0);
    setPrimitiveRestartEnabled(false);
    setRestartIndexValue(-1);
    setInstanceCount(1);
    // For indexed drawing this is the number of indices, which equals the number of vertices
    // because no vertex is shared.
    setVertexCount(int(count));
    setPrimitiveType(QGeometryRenderer::Triangles);
    setGeometry(meshGeometry);
}
