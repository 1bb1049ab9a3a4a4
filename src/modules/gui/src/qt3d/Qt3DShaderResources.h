#pragma once

namespace Qt3DExtrasKT {
// Registers the shader sources compiled into this library; a static library's
// own registration may be left out by the linker, so every material calls it.
void initShaderResources();
} // namespace Qt3DExtrasKT
