/*
 * Builds a line material from three shader stages read from Qt resources and exposes its colour
 * and width as shader parameters. The constructor wires everything once; afterwards the setters
 * only change parameter values, so the shader program stays as built.
 */
#include "qt3d/QColorizedLineMaterial.h"

#include "qt3d/Qt3DShaderResources.h"

#include <QUrl>
#include <Qt3DRender/QEffect>
#include <Qt3DRender/QParameter>
#include <Qt3DRender/QShaderProgram>
#include <Qt3DRender/QTechnique>

using namespace Qt3DRender;

QColorizedLineMaterial::QColorizedLineMaterial(Qt3DCore::QNode *parent) : QMaterial(parent)
{
    Qt3DExtrasKT::initShaderResources();
    // Created without a parent; the setEffect call at the end makes this material its owner.
    materialEffect = new QEffect();
    // Qt 3D binds parameters to uniforms by name, so these strings have to match the names used in
    // the shaders.
    colorParameter = new QParameter(QStringLiteral("overwriteColor"), QColor(0, 0, 0, 255), this);
    lineWidthParameter = new QParameter(QStringLiteral("linewidth"), 2.0f, this);
    shaderProgram = new QShaderProgram(this);

    const QString base = QStringLiteral("qrc:/modules/gui/src/qt3d/shaders/line_gl3.");
    shaderProgram->setVertexShaderCode(QShaderProgram::loadSource(QUrl(base + "vert")));
    shaderProgram->setGeometryShaderCode(QShaderProgram::loadSource(QUrl(base + "geom")));
    shaderProgram->setFragmentShaderCode(QShaderProgram::loadSource(QUrl(base + "frag")));

    materialEffect->addTechnique(Qt3DExtrasKT::forwardBlendTechnique(shaderProgram, this));
    materialEffect->addParameter(colorParameter);
    materialEffect->addParameter(lineWidthParameter);
    setEffect(materialEffect);
}

QColorizedLineMaterial::~QColorizedLineMaterial() = default;

void QColorizedLineMaterial::setColorOverwrite(QColor color)
{
    colorParameter->setValue(color);
}

void QColorizedLineMaterial::setLineWidth(double lineWidth)
{
    lineWidthParameter->setValue(float(lineWidth));
}
