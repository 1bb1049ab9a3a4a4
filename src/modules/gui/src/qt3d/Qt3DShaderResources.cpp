/*
 * Makes the compiled-in shader sources available and assembles the technique that forward-rendered
 * materials share. A material calls initShaderResources before its shaders are read, then passes
 * its program to forwardBlendTechnique and adds the returned technique to its own effect.
 */
#include "qt3d/Qt3DShaderResources.h"

#include <Qt3DRender/QBlendEquation>
#include <Qt3DRender/QBlendEquationArguments>
#include <Qt3DRender/QFilterKey>
#include <Qt3DRender/QGraphicsApiFilter>
#include <Qt3DRender/QRenderPass>
#include <Qt3DRender/QShaderProgram>
#include <Qt3DRender/QTechnique>
#include <QtGlobal>

#include <mutex>

// Kept at global scope because Q_INIT_RESOURCE declares an external function and fails to link
// from inside a namespace.
static void registerShaders()
{
    Q_INIT_RESOURCE(qt3dshaders);
}

namespace Qt3DExtrasKT {

void initShaderResources()
{
    // Repeated calls, also from several threads, register the resources once.
    static std::once_flag once;
    std::call_once(once, registerShaders);
}

Qt3DRender::QTechnique *forwardBlendTechnique(Qt3DRender::QShaderProgram *program,
                                              Qt3DCore::QNode *parent)
{
    using namespace Qt3DRender;
    auto *technique = new QTechnique(parent);
    auto *renderPass = new QRenderPass(parent);
    auto *filterKey = new QFilterKey(parent);
    auto *blendArguments = new QBlendEquationArguments(parent);
    auto *blendEquation = new QBlendEquation(parent);

    // The key must match the one the forward renderer's technique filter asks for, or the
    // technique is not selected.
    filterKey->setName(QStringLiteral("renderingStyle"));
    filterKey->setValue(QStringLiteral("forward"));

    // With alpha 0.25, a source of 0.8 over 0.4 gives 0.2 + 0.3 = 0.5.
    blendArguments->setSourceRgb(QBlendEquationArguments::SourceAlpha);
    blendArguments->setDestinationRgb(QBlendEquationArguments::OneMinusSourceAlpha);
    blendEquation->setBlendFunction(QBlendEquation::Add);

    renderPass->setShaderProgram(program);
    renderPass->addRenderState(blendArguments);
    renderPass->addRenderState(blendEquation);

    technique->graphicsApiFilter()->setApi(QGraphicsApiFilter::OpenGL);
    technique->graphicsApiFilter()->setMajorVersion(4);
    technique->graphicsApiFilter()->setMinorVersion(0);
    technique->graphicsApiFilter()->setProfile(QGraphicsApiFilter::CoreProfile);
    technique->addRenderPass(renderPass);
    technique->addFilterKey(filterKey);
    return technique;
}

} // namespace Qt3DExtrasKT
