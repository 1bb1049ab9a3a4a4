#pragma once

namespace Qt3DCore {
class QNode;
}
namespace Qt3DRender {
class QShaderProgram;
class QTechnique;
} // namespace Qt3DRender

namespace Qt3DExtrasKT {
// Registers the shader sources compiled into this library; a static library's
// own registration may be left out by the linker, so every material calls it.
void initShaderResources();
// The technique of the forward-rendered materials: one pass of program,
// blended by source alpha, on OpenGL 4.0 core; its nodes belong to parent.
Qt3DRender::QTechnique *forwardBlendTechnique(Qt3DRender::QShaderProgram *program,
                                              Qt3DCore::QNode *parent);
} // namespace Qt3DExtrasKT
