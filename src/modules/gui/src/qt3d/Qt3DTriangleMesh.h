#pragma once

#include <QList>
#include <Qt3DRender/QGeometryRenderer>

#include <memory>

class Triangle;
namespace Qt3DRender {
class QAttribute;
class QBuffer;
class QGeometry;
} // namespace Qt3DRender

// A flat-shaded triangle set: every triangle brings its own three vertices
// (position and normal, interleaved) and the indices count them in order.
class Qt3DTriangleMesh : public Qt3DRender::QGeometryRenderer
{
    Q_OBJECT

public:
    explicit Qt3DTriangleMesh(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DTriangleMesh() override;

    // Triangles without all three corners, or without a normal (collinear
    // corners), are left out with a log line.
    void setTriangles(const QList<std::shared_ptr<Triangle>> &triangles);

    Qt3DRender::QBuffer *getVertexBuffer() const { return vertexBuffer; }
    Qt3DRender::QBuffer *getIndexBuffer() const { return indexBuffer; }

private:
    Qt3DRender::QGeometry *meshGeometry = nullptr;
    Qt3DRender::QAttribute *positionAttribute = nullptr;
    Qt3DRender::QAttribute *normalAttribute = nullptr;
    Qt3DRender::QAttribute *indexAttribute = nullptr;
    Qt3DRender::QBuffer *vertexBuffer = nullptr;
    Qt3DRender::QBuffer *indexBuffer = nullptr;
};
