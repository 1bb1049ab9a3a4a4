#pragma once

#include <QColor>
#include <Qt3DRender/QMaterial>

namespace Qt3DRender {
class QEffect;
class QParameter;
class QShaderProgram;
} // namespace Qt3DRender

// Draws every segment as a screen-space band of a fixed width in pixels, in
// one opaque colour (a geometry stage widens the line).
class QColorizedLineMaterial : public Qt3DRender::QMaterial
{
    Q_OBJECT

public:
    explicit QColorizedLineMaterial(Qt3DCore::QNode *parent = nullptr);
    ~QColorizedLineMaterial() override;

public slots:
    void setColorOverwrite(QColor color);
    void setLineWidth(double lineWidth);

private:
    Qt3DRender::QEffect *materialEffect = nullptr;
    Qt3DRender::QParameter *colorParameter = nullptr;
    Qt3DRender::QParameter *lineWidthParameter = nullptr;
    Qt3DRender::QShaderProgram *shaderProgram = nullptr;
};
