/*
 * Turns two points into a Qt 3D geometry of two vertices and sets it on the renderer. setLine does
 * all the work; until it is called the mesh has no geometry.
 */
#include "qt3d/Qt3DLineMesh.h"

#include <QByteArray>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>
#include <opencv2/core.hpp>

using namespace Qt3DRender;

Qt3DLineMesh::Qt3DLineMesh(Qt3DCore::QNode *parent) : QGeometryRenderer(parent)
{}

Qt3DLineMesh::~Qt3DLineMesh() = default;

void Qt3DLineMesh::setLine(const cv::Mat &from, const cv::Mat &to)
{
    meshGeometry = new QGeometry(this);
    positionAttribute = new QAttribute();
    vertexBuffer = new QBuffer(meshGeometry);

    // Six floats: from fills 0 to 2 and to fills 3 to 5, so no byte stays uninitialized.
    QByteArray bytes(6 * int(sizeof(float)), Qt::Uninitialized);
    auto *f = reinterpret_cast<float *>(bytes.data());
    for (int i = 0; i < 3; ++i) {
        f[i] = float(from.at<double>(i, 0));
        f[3 + i] = float(to.at<double>(i, 0));
    }
    vertexBuffer->setData(bytes);

    positionAttribute->setName(QAttribute::defaultPositionAttributeName());
    positionAttribute->setAttributeType(QAttribute::VertexAttribute);
    positionAttribute->setVertexBaseType(QAttribute::Float);
    positionAttribute->setVertexSize(3);
    positionAttribute->setCount(2);
    // Three floats of 4 bytes make a vertex, so the second one starts at byte 12 of 24.
    positionAttribute->setByteStride(12);
    positionAttribute->setByteOffset(0);
    positionAttribute->setBuffer(vertexBuffer);
    meshGeometry->addAttribute(positionAttribute);
    meshGeometry->setBoundingVolumePositionAttribute(positionAttribute);

    setFirstInstance(0);
    setFirstVertex(0);
    setIndexOffset(0);
    setInstanceCount(1);
    setPrimitiveRestartEnabled(false);
    setRestartIndexValue(0);
    setVertexCount(2);
    setPrimitiveType(QGeometryRenderer::Lines);
    // Set last, once buffer, attribute and counts are complete.
    setGeometry(meshGeometry);
}
