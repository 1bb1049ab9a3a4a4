#pragma once

#include <QColor>
#include <Qt3DRender/QMaterial>

namespace Qt3DRender {
class QEffect;
class QParameter;
class QShaderProgram;
} // namespace Qt3DRender

// The one material of every streamed point-cloud block: round point sprites in
// the points' own colours or one overwrite colour, clipped to a height range,
// with a fixed size or, below 1, a size that grows with the depth.
class QColorizedPointCloudMaterial : public Qt3DRender::QMaterial
{
    Q_OBJECT

public:
    explicit QColorizedPointCloudMaterial(Qt3DCore::QNode *parent = nullptr);
    ~QColorizedPointCloudMaterial() override;

public slots:
    void setColorOverwrite(QColor color);
    void setMinMaxDist(double minDist, double maxDist);
    void setMinMaxZ(double minZ, double maxZ);
    void setPointSize(double pointSize);

private:
    Qt3DRender::QEffect *materialEffect = nullptr;
    Qt3DRender::QParameter *overwriteColor = nullptr;
    Qt3DRender::QParameter *minDist = nullptr;
    Qt3DRender::QParameter *maxDist = nullptr;
    Qt3DRender::QParameter *minZ = nullptr;
    Qt3DRender::QParameter *maxZ = nullptr;
    Qt3DRender::QParameter *pointSize = nullptr;
    Qt3DRender::QShaderProgram *shaderProgram = nullptr;
};
