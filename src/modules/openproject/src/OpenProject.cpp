#include "OpenProject.h"

#include "ElementStore.h"
#include "VYXx.h"
#include "projectfiles/KtpFileHandler.h"

std::shared_ptr<OpenProject> OpenProject::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<OpenProject> instance;
    std::call_once(once, [] { instance.reset(new OpenProject); });
    return instance;
}

bool OpenProject::isOpen() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return ktpHandler != nullptr;
}

std::shared_ptr<KtpFileHandler> OpenProject::getKtpHandler() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return ktpHandler;
}

void OpenProject::setKtpHandler(std::shared_ptr<KtpFileHandler> handler)
{
    // The old handler goes after the lock, and only once no reader holds it.
    std::lock_guard<std::mutex> guard(ktpMutex);
    std::lock_guard<std::mutex> lock(fieldsMutex);
    ktpHandler.swap(handler);
}

std::shared_ptr<vyx::VYXx> OpenProject::getVYXx() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return vyxx;
}

void OpenProject::setVYXx(std::shared_ptr<vyx::VYXx> index)
{
    std::lock_guard<std::mutex> guard(vyxxMutex);
    std::lock_guard<std::mutex> lock(fieldsMutex);
    vyxx.swap(index);
}

std::shared_ptr<ElementStore> OpenProject::getElementStore() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return store;
}

void OpenProject::setElementStore(std::shared_ptr<ElementStore> elements)
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    store.swap(elements);
}

LockedAccess<vyx::VYXx> OpenProject::lockVYXx() const
{
    std::unique_lock<std::mutex> guard(vyxxMutex);
    return LockedAccess<vyx::VYXx>(std::move(guard), getVYXx());
}

LockedAccess<KtpFileHandler> OpenProject::lockKtpHandler() const
{
    std::unique_lock<std::mutex> guard(ktpMutex);
    return LockedAccess<KtpFileHandler>(std::move(guard), getKtpHandler());
}

QList<std::shared_ptr<Element>> OpenProject::getElementsOfType(int type) const
{
    const std::shared_ptr<ElementStore> elements = getElementStore();
    return elements ? elements->ofType(type) : QList<std::shared_ptr<Element>>();
}
