#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QUuid>

#include <memory>
#include <mutex>

class Element;

// The elements of one project model: every element once, by its uuid, and the
// top-level elements in the order they came. The desktop application changes
// it on its GUI thread while processing tasks read it from theirs, so every
// call takes the store's lock and queries hand out copies.
class ElementStore
{
public:
    ElementStore() = default;
    ElementStore(const ElementStore &) = delete;
    ElementStore &operator=(const ElementStore &) = delete;

    // Stores the element under its uuid; true when an element with that uuid
    // was there already (it is replaced).
    bool insert(const std::shared_ptr<Element> &element);
    bool contains(const QUuid &uuid) const;
    std::shared_ptr<Element> find(const QUuid &uuid) const;
    bool remove(const QUuid &uuid);

    // Appends the element to the top-level list unless it is listed already;
    // true when it was appended.
    bool addTopLevel(const std::shared_ptr<Element> &element);
    bool removeTopLevel(const std::shared_ptr<Element> &element);
    QList<std::shared_ptr<Element>> topLevel() const;

    // All elements in the order of the 32-bit hash of their uuids (the order
    // views and saved lists have always had), equal hashes by uuid.
    QList<std::shared_ptr<Element>> values() const;
    QList<std::shared_ptr<Element>> ofType(int type) const;
    int size() const;
    void clear();

private:
    // The hash keeps the established order; the uuid beside it keeps two
    // elements whose hashes collide apart.
    using Key = QPair<uint, QUuid>;
    static Key keyOf(const QUuid &uuid);

    mutable std::mutex mutex;
    QMap<Key, std::shared_ptr<Element>> elements;
    QList<std::shared_ptr<Element>> topLevelElements;
};
