/*
 * Checks how ElementStore keeps elements by uuid and in its top-level list, and how the
 * OpenProject singleton behaves with and without such a store. The store tests each build their
 * own store. The OpenProject tests share one instance for the whole process, so they rely on no
 * project or store having been left set before them.
 */
#include "ElementStore.h"
#include "OpenProject.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"

#include <gtest/gtest.h>

#include <QHash>

#include <thread>
#include <vector>

namespace {

// The uuid is random unless given; tests pass one to force a collision or a replacement.
std::shared_ptr<Element> named(const QString &name, const QUuid &uuid = QUuid::createUuid())
{
    auto e = std::make_shared<Element>();
    e->setName(name);
    e->setUuid(uuid);
    return e;
}

} // namespace

TEST(ElementStore, KeepsTwoElementsWhoseUuidHashesCollide)
{
    // Swapping the two halves of the last eight bytes leaves the 32-bit hash.
    const QUuid a(1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8);
    // The halves are XORed: 0x01020304 ^ 0x05060708 is 0x0404040C in either order.
    const QUuid b(1, 2, 3, 5, 6, 7, 8, 1, 2, 3, 4);
    ASSERT_NE(a, b);
    ASSERT_EQ(qHash(a, 0), qHash(b, 0));

    ElementStore store;
    // insert() returns true only when it replaces an element of the same uuid.
    EXPECT_FALSE(store.insert(named("a", a)));
    EXPECT_FALSE(store.insert(named("b", b)));
    EXPECT_EQ(store.size(), 2);
    EXPECT_EQ(store.find(a)->getName(), "a");
    EXPECT_EQ(store.find(b)->getName(), "b");
    EXPECT_TRUE(store.remove(a));
    EXPECT_EQ(store.find(b)->getName(), "b");
}

TEST(ElementStore, ListsByHashOrderAndReplacesTheSameUuid)
{
    ElementStore store;
    QList<QUuid> uuids;
    for (int i = 0; i < 20; ++i) {
        uuids << QUuid::createUuid();
        store.insert(named(QString::number(i), uuids.last()));
    }
    EXPECT_TRUE(store.insert(named("again", uuids[3])));
    EXPECT_EQ(store.find(uuids[3])->getName(), "again");
    uint last = 0;
    for (const auto &e : store.values()) {
        // Less-or-equal, because different uuids may share a hash.
        EXPECT_LE(last, qHash(e->getUuid(), 0));
        last = qHash(e->getUuid(), 0);
    }
    EXPECT_EQ(store.values().size(), 20);
}

TEST(ElementStore, TopLevelListHoldsEachElementOnce)
{
    ElementStore store;
    auto a = named("a");
    EXPECT_TRUE(store.addTopLevel(a));
    EXPECT_FALSE(store.addTopLevel(a));
    EXPECT_EQ(store.topLevel().size(), 1);
    EXPECT_TRUE(store.removeTopLevel(a));
    EXPECT_TRUE(store.topLevel().isEmpty());
}

TEST(OpenProject, IsMadeOnceWhicheverThreadAsksFirst)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes only its own slot and no lock is needed.
    std::vector<OpenProject *> seen(8, nullptr);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = OpenProject::getInstance().get(); });
    // All threads are joined before seen is read.
    for (auto &t : threads)
        t.join();
    for (OpenProject *p : seen)
        EXPECT_EQ(p, seen.front());
    EXPECT_FALSE(OpenProject::getInstance()->isOpen());
    EXPECT_TRUE(OpenProject::getInstance()->getElementsOfType(ElementType::Scan).isEmpty());
    EXPECT_FALSE(OpenProject::getInstance()->lockVYXx());
}

TEST(OpenProject, VirtualScansTransformIsMadeOnceUnderOneRegistration)
{
    auto open = OpenProject::getInstance();
    // Without a store there is nothing to hold the transform, so none is made.
    EXPECT_EQ(open->getVirtualScansTransform(), nullptr);
    auto store = std::make_shared<ElementStore>();
    open->setElementStore(store);
    const auto first = open->getVirtualScansTransform();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getName(), "Virtual Scans");
    EXPECT_EQ(open->getVirtualScansTransform(), first);
    // Two calls so far must have left a single registration, the transform's parent.
    const auto registrations = store->ofType(1027);
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(first->getParent(), registrations.first());
    // Detaches the store from the shared instance, so later tests start without one.
    open->setElementStore(nullptr);
}
