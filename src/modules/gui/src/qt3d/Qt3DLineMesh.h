#pragma once

#include <Qt3DRender/QGeometryRenderer>

namespace cv {
class Mat;
}
namespace Qt3DRender {
class QAttribute;
class QBuffer;
class QGeometry;
} // namespace Qt3DRender

// The geometry of one straight segment, drawn as a line primitive.
class Qt3DLineMesh : public Qt3DRender::QGeometryRenderer
{
    Q_OBJECT

public:
    explicit Qt3DLineMesh(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DLineMesh() override;

    // from and to are CV_64F columns; only their first three rows are read.
    void setLine(const cv::Mat &from, const cv::Mat &to);

private:
    Qt3DRender::QGeometry *meshGeometry = nullptr;
    Qt3DRender::QAttribute *positionAttribute = nullptr;
    Qt3DRender::QBuffer *vertexBuffer = nullptr;
};
