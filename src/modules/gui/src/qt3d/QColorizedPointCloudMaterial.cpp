/*
 * Builds the point-cloud material from a vertex and a fragment shader read from Qt resources, fed
 * by six parameters. The constructor creates the parameters, attaches them to the effect and
 * installs it; the setters later write into those same parameter objects, so one call affects all
 * entities that share the material.
 */
#include "qt3d/QColorizedPointCloudMaterial.h"

#include "qt3d/Qt3DShaderResources.h"

#include <QUrl>
#include <Qt3DRender/QEffect>
#include <Qt3DRender/QParameter>
#include <Qt3DRender/QShaderProgram>
#include <Qt3DRender/QTechnique>

#include <cstring>

namespace {

// Copies the bit pattern instead of converting the number: 0x7F666666 becomes 1.8 * 2^127, about
// 3.06e38, where a cast would give about 2.1e9.
float floatFromBits(quint32 bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

using namespace Qt3DRender;

QColorizedPointCloudMaterial::QColorizedPointCloudMaterial(Qt3DCore::QNode *parent)
    : QMaterial(parent)
{
    Qt3DExtrasKT::initShaderResources();
    materialEffect = new QEffect();
    overwriteColor = new QParameter(QStringLiteral("overwriteColor"), QColor(0, 0, 0, 255), this);
    minDist = new QParameter(QStringLiteral("minDist"), 5.0f, this);
    maxDist = new QParameter(QStringLiteral("maxDist"), 1000.0f, this);
    // Nearly the float range, so the clip test never cuts until a range is set.
    minZ = new QParameter(QStringLiteral("minZ"), floatFromBits(0xFF666666u), this);
    maxZ = new QParameter(QStringLiteral("maxZ"), floatFromBits(0x7F666666u), this);
    pointSize = new QParameter(QStringLiteral("pointSize"), 1.0f, this);
    shaderProgram = new QShaderProgram(this);

    shaderProgram->setVertexShaderCode(QShaderProgram::loadSource(
        QUrl(QStringLiteral("qrc:/modules/gui/src/qt3d/shaders/colorpc_gl3.vert"))));
    shaderProgram->setFragmentShaderCode(QShaderProgram::loadSource(
        QUrl(QStringLiteral("qrc:/modules/gui/src/qt3d/shaders/colorpc_gl3.frag"))));

    materialEffect->addTechnique(Qt3DExtrasKT::forwardBlendTechnique(shaderProgram, this));
    // A parameter reaches the shaders only through the effect; one left out of this list would
    // make its setter do nothing visible.
    for (QParameter *p : {overwriteColor, minDist, maxDist, minZ, maxZ, pointSize})
        materialEffect->addParameter(p);
    setEffect(materialEffect);
}

QColorizedPointCloudMaterial::~QColorizedPointCloudMaterial() = default;

void QColorizedPointCloudMaterial::setColorOverwrite(QColor color)
{
    overwriteColor->setValue(color);
}

void QColorizedPointCloudMaterial::setMinMaxDist(double minValue, double maxValue)
{
    minDist->setValue(float(minValue));
    maxDist->setValue(float(maxValue));
}

// Narrowing to float costs digits on large heights: 16777217 arrives as 16777216.
void QColorizedPointCloudMaterial::setMinMaxZ(double minValue, double maxValue)
{
    minZ->setValue(float(minValue));
    maxZ->setValue(float(maxValue));
}

void QColorizedPointCloudMaterial::setPointSize(double value)
{
    pointSize->setValue(float(value));
}
