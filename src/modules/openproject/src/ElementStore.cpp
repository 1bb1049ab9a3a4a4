/*
 * Keeps a project's elements in a map sorted by uuid hash and, apart from it, a list of top-level
 * elements. Neither follows the other: insert() and remove() touch only the map, addTopLevel() and
 * removeTopLevel() only the list, so a caller that wants both must call both. Only clear() empties
 * the two together.
 */
#include "ElementStore.h"

#include "elements/Elements.h"

#include <QHash>

ElementStore::Key ElementStore::keyOf(const QUuid &uuid)
{
    // The fixed seed 0 gives a uuid the same hash in every run, and with it the same place in
    // values().
    return Key(qHash(uuid, 0), uuid);
}

bool ElementStore::insert(const std::shared_ptr<Element> &element)
{
    if (!element)
        return false;
    // The key is taken once, here: an element whose uuid changed later would still be filed under
    // the old one.
    const Key key = keyOf(element->getUuid());
    std::lock_guard<std::mutex> lock(mutex);
    const bool known = elements.contains(key);
    elements.insert(key, element);
    return known;
}

bool ElementStore::contains(const QUuid &uuid) const
{
    const Key key = keyOf(uuid);
    std::lock_guard<std::mutex> lock(mutex);
    return elements.contains(key);
}

std::shared_ptr<Element> ElementStore::find(const QUuid &uuid) const
{
    const Key key = keyOf(uuid);
    std::lock_guard<std::mutex> lock(mutex);
    // An unknown uuid gives a null pointer.
    return elements.value(key);
}

bool ElementStore::remove(const QUuid &uuid)
{
    const Key key = keyOf(uuid);
    std::lock_guard<std::mutex> lock(mutex);
    return elements.remove(key) > 0;
}

bool ElementStore::addTopLevel(const std::shared_ptr<Element> &element)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!element || topLevelElements.contains(element))
        return false;
    topLevelElements.append(element);
    return true;
}

bool ElementStore::removeTopLevel(const std::shared_ptr<Element> &element)
{
    std::lock_guard<std::mutex> lock(mutex);
    return topLevelElements.removeOne(element);
}

QList<std::shared_ptr<Element>> ElementStore::topLevel() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return topLevelElements;
}

QList<std::shared_ptr<Element>> ElementStore::values() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return elements.values();
}

QList<std::shared_ptr<Element>> ElementStore::ofType(int type) const
{
    // values() takes and releases the lock itself. Holding the mutex here as well would deadlock,
    // since it is not recursive.
    QList<std::shared_ptr<Element>> all = values();
    QList<std::shared_ptr<Element>> found;
    for (const auto &e : qAsConst(all))
        if (e->getType() == type)
            found << e;
    return found;
}

int ElementStore::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return elements.size();
}

void ElementStore::clear()
{
    // The elements are released after the lock: their destructors may free
    // whole trees.
    QMap<Key, std::shared_ptr<Element>> gone;
    QList<std::shared_ptr<Element>> goneTop;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone.swap(elements);
        goneTop.swap(topLevelElements);
    }
}
