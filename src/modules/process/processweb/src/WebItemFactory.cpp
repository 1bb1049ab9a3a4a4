/*
 * Keeps one process-wide table from type id to a pair of callbacks, guarded by a single mutex. A
 * lookup copies the callback out under the lock and calls it after the lock is released, so a
 * maker or notifier may use the factory again without a deadlock.
 */
#include "WebItemFactory.h"

#include <QMap>

#include <mutex>

namespace {

struct Entry
{
    WebItemFactory::Maker maker;
    WebItemFactory::Notify notify;
};

std::mutex &registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

QMap<int, Entry> &registry()
{
    static QMap<int, Entry> entries;
    return entries;
}

} // namespace

void WebItemFactory::registerItem(int typeId, Maker maker, Notify notify)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    // A second registration for the same id replaces the first.
    registry().insert(typeId, Entry{std::move(maker), std::move(notify)});
}

void WebItemFactory::unregisterItem(int typeId)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().remove(typeId);
}

bool WebItemFactory::has(int typeId)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry().contains(typeId);
}

QGraphicsItem *WebItemFactory::create(int typeId, const std::shared_ptr<Element> &element,
                                      const Context &context)
{
    Maker maker;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        // For an unknown id, value() gives an empty Entry without storing it, so the result is
        // null.
        maker = registry().value(typeId).maker;
    }
    return maker ? maker(element, context) : nullptr;
}

void WebItemFactory::notify(int typeId, QGraphicsItem *item,
                            const std::shared_ptr<Element> &element)
{
    Notify notify;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        notify = registry().value(typeId).notify;
    }
    if (notify && item)
        notify(item, element);
}
