#include "qt3d/Qt3DShaderResources.h"

#include <QtGlobal>

#include <mutex>

static void registerShaders()
{
    Q_INIT_RESOURCE(qt3dshaders);
}

namespace Qt3DExtrasKT {

void initShaderResources()
{
    static std::once_flag once;
    std::call_once(once, registerShaders);
}

} // namespace Qt3DExtrasKT
