/*
 * Puts a block's vertex records into one buffer and lets three attributes read it with a common
 * stride, drawn as points without an index buffer. The renderer owns the geometry, and the
 * geometry owns the buffer.
 */
#include "qt3d/Qt3DPointCloudMesh.h"

#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>

using namespace Qt3DRender;

Qt3DPointCloudMesh::Qt3DPointCloudMesh(Qt3DCore::QNode *parent) : QGeometryRenderer(parent)
{}

Qt3DPointCloudMesh::~Qt3DPointCloudMesh() = default;

void Qt3DPointCloudMesh::buildGeometry(const QByteArray &records)
{
    meshGeometry = new QGeometry(this);
    positionAttribute = new QAttribute();
    colorAttribute = new QAttribute();
    indexAttribute = new QAttribute();
    vertexBuffer = new QBuffer(meshGeometry);
    vertexBuffer->setData(records);

    // An incomplete last record is left out.
    const uint count = uint(records.size() / kRecordSize);
    // Position takes bytes 0 to 11, colour 12 to 14 and index 15 to 18, which fills the 19-byte
    // record; the stride leads each attribute to the next point. A buffer of 45 bytes gives a
    // count of 2, with 7 bytes unread.
    auto configure = [this, count](QAttribute *a, const QString &name,
                                   QAttribute::VertexBaseType type, uint size, uint offset) {
        a->setName(name);
        a->setAttributeType(QAttribute::VertexAttribute);
        a->setVertexBaseType(type);
        a->setVertexSize(size);
        a->setByteOffset(offset);
        a->setByteStride(kRecordSize);
        a->setCount(count);
        a->setBuffer(vertexBuffer);
    };
    configure(positionAttribute, QAttribute::defaultPositionAttributeName(), QAttribute::Float, 3,
              0);
    configure(colorAttribute, QAttribute::defaultColorAttributeName(), QAttribute::UnsignedByte, 3,
              12);
    // An ordinary per-vertex value for the shader, not the index attribute of an indexed draw.
    configure(indexAttribute, QStringLiteral("vertexIndex"), QAttribute::Float, 1, 15);
    meshGeometry->addAttribute(positionAttribute);
    meshGeometry->addAttribute(colorAttribute);
    meshGeometry->addAttribute(indexAttribute);
    meshGeometry->setBoundingVolumePositionAttribute(positionAttribute);

    setFirstInstance(0);
    setFirstVertex(0);
    setIndexOffset(0);
    setInstanceCount(1);
    setPrimitiveRestartEnabled(false);
    setRestartIndexValue(0);
    setVertexCount(int(count));
    setPrimitiveType(QGeometryRenderer::Points);
    setGeometry(meshGeometry);
}
