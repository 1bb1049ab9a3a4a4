/*
 * Opens a shared library at run time, has it create one object, and forwards memory requests to
 * that object until both are torn down.
 */
#include "NCTechColourCloudSDK.h"

#include <dlfcn.h>

namespace nct {

NCTechColourCloudSDK::~NCTechColourCloudSDK()
{
    // The object must go before the module, because destroy is code inside it.
    if (object && destroy)
        destroy(object);
    if (module)
        dlclose(module);
}

bool NCTechColourCloudSDK::load(const std::string &libraryFile)
{
    if (isLoaded())
        return true;
    // A module left by a failed load made no object: nothing of it is in use.
    if (module && !object)
        dlclose(module);
    // Cleared so that a failed attempt leaves no pointers into a closed module.
    create = nullptr;
    destroy = nullptr;
    object = nullptr;
    module = dlopen(libraryFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) {
        create = reinterpret_cast<CreateColourCloudFn>(dlsym(module, "CreateColourCloud"));
        destroy = reinterpret_cast<DestroyColourCloudFn>(dlsym(module, "DestroyColourCloud"));
    }
    if (create && destroy)
        object = create();
    return isLoaded();
}

bool NCTechColourCloudSDK::isLoaded() const
{
    return module && create && destroy && object;
}

void NCTechColourCloudSDK::release(void *block)
{
    if (object)
        object->freeMemory(block);
}

void *NCTechColourCloudSDK::allocate(std::size_t bytes)
{
    return object ? object->allocateMemory(bytes) : nullptr;
}

SimpleImage::~SimpleImage()
{
    // The manager must still be alive when the image is destroyed.
    if (manager && data)
        manager->release(data);
}

} // namespace nct
