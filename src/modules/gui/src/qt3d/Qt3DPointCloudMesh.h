#pragma once

#include <QByteArray>
#include <Qt3DRender/QGeometryRenderer>

namespace Qt3DRender {
class QAttribute;
class QBuffer;
class QGeometry;
} // namespace Qt3DRender

// The points of one level-of-detail block: the block's 19-byte vertex records
// read in place by three interleaved attributes.
class Qt3DPointCloudMesh : public Qt3DRender::QGeometryRenderer
{
    Q_OBJECT

public:
    // Bytes of one vertex record: position (3 floats), colour (3 bytes), cell index (float).
    static constexpr int kRecordSize = 19;

    explicit Qt3DPointCloudMesh(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DPointCloudMesh() override;

    void buildGeometry(const QByteArray &vertexRecords);

private:
    Qt3DRender::QGeometry *meshGeometry = nullptr;
    Qt3DRender::QAttribute *positionAttribute = nullptr;
    Qt3DRender::QAttribute *colorAttribute = nullptr;
    Qt3DRender::QAttribute *indexAttribute = nullptr;
    Qt3DRender::QBuffer *vertexBuffer = nullptr;
};
