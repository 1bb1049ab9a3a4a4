/*
 * Checks what MVCModelBase reports to its views and signals, and what it holds afterwards, as
 * elements are added, changed, removed, cleared, numbered and undone. The table-driven part fills
 * a model from a small set of elements, empties the log and runs one operation, so view calls and
 * signals land in one list whose order is compared. Later tests each start from a fresh model and
 * look at its collections, its counters or its undo history. The last ones cover the type names of
 * a view and the registration of views with a controller.
 */
#include "TestSupport.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "mvc/MVCBase.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <functional>

namespace {

// A view that writes every call of the model into a shared log.
class RecordingView : public MVCViewBase
{
public:
    // The log is kept by reference and must outlive the view. Several views may share one log; the
    // tag then tells them apart, so tag "2:" turns an update of a into "2:update:a".
    explicit RecordingView(QStringList &log, const QString &tag = QString()) : log(log), tag(tag) {}
    void clearViewBase() override { log << tag + "clear"; }
    void updateElement(std::shared_ptr<Element> e) override
    {
        // A null element is logged as "-", so such a call would show up in the comparison as an
        // entry of its own.
        log << tag + "update:" + (e ? e->getName() : QString("-"));
    }
    void removeElement(std::shared_ptr<Element> e) override
    {
        log << tag + "remove:" + e->getName();
    }
    // The flag is written as a number: a batch begun with false reads "begin:0".
    void beginUpdate(bool enabled) override { log << tag + QString("begin:%1").arg(enabled); }
    void endUpdate() override { log << tag + "end"; }

private:
    QStringList &log;
    QString tag;
};

std::shared_ptr<Element> element(const QString &name)
{
    auto e = std::make_shared<Element>();
    e->setName(name);
    return e;
}

// Sorting makes the comparison independent of the order in which the model returns its elements.
// Pass false where that order is itself under test, as for the top-level list.
QStringList names(const QList<std::shared_ptr<Element>> &list, bool sorted = true)
{
    QStringList out;
    for (const auto &e : list)
        out << e->getName();
    if (sorted)
        out.sort();
    return out;
}

// Holds the elements of one case by name, so that setup and act work on the same objects. Looking
// up a name that was not filled in yields a null pointer, because QMap inserts a default value for
// a missing key.
struct Tree
{
    QMap<QString, std::shared_ptr<Element>> e;
    std::shared_ptr<Element> operator[](const char *name) { return e[name]; }
};

struct ModelCase
{
    const char *name;
    // Builds the elements and fills the model before the log starts.
    std::function<void(Tree &, MVCModelBase &)> setup;
    // The one operation under test; its calls alone are compared with the expected log.
    std::function<void(Tree &, MVCModelBase &)> act;
    QStringList calls;
    // Names of everything the model knows, descendants included, in sorted order.
    QStringList map;
    // Names of the elements without a parent in the model's list, in the model's own order.
    QStringList topLevel;
};

class ModelCalls : public ::testing::TestWithParam<ModelCase>
{
};

// Signals and view calls go into the same list, so a case fixes not only which notifications come
// but also how they interleave. Log, model and view are declared in this order because they are
// destroyed in reverse, which leaves the log valid until both writers are gone.
TEST_P(ModelCalls, ViewsSignalsAndMapInOrder)
{
    const ModelCase &c = GetParam();
    QStringList log;
    MVCModelBase model;
    RecordingView view(log);
    model.registerView(&view);
    // A lambda connected without a context object runs directly inside the emit, so its log entry
    // stands exactly where the signal was sent among the view calls.
    QObject::connect(&model, &MVCModelBase::elementCreatedSignal,
                     [&](std::shared_ptr<Element> e) { log << "created:" + e->getName(); });
    QObject::connect(&model, &MVCModelBase::elementChangedSignal,
                     [&](std::shared_ptr<Element> e) { log << "changed:" + e->getName(); });
    QObject::connect(&model, &MVCModelBase::elementRemovedSignal,
                     [&](std::shared_ptr<Element> e) { log << "removed:" + e->getName(); });
    Tree t;
    for (const char *n : {"a", "b", "c", "p1", "p2", "x"})
        t.e[n] = element(n);
    c.setup(t, model);
    // Drops what the setup caused; without this the expected calls would have to begin with those
    // of filling the model.
    log.clear();
    c.act(t, model);
    EXPECT_EQ(log, c.calls);
    // Asking for the abstract type returns elements of the whole tree, not just top-level ones: in
    // "withChildren", b and c are found although only a was passed to the model.
    EXPECT_EQ(names(model.getElementsOfType(ElementType::Abstract)), c.map);
    EXPECT_EQ(names(model.getAllElements(false), false), c.topLevel);
}

// Setup for cases that start from an empty model.
auto nothing = [](Tree &, MVCModelBase &) {};

// Two rules show only by comparing cases. Clearing gives the view a single clear call and no
// removal per element. Switching view updates off silences the view calls alone: the created
// signal still comes and the element is still stored.
INSTANTIATE_TEST_SUITE_P(
    Operations, ModelCalls,
    ::testing::Values(
        ModelCase{"create",
                  nothing,
                  [](Tree &t, MVCModelBase &m) { m.addElement(t["a"], false); },
                  {"update:a", "created:a"},
                  {"a"},
                  {"a"}},
        ModelCase{"change",
                  [](Tree &t, MVCModelBase &m) { m.addElement(t["a"], false); },
                  [](Tree &t, MVCModelBase &m) { m.addElement(t["a"], false); },
                  {"update:a", "changed:a"},
                  {"a"},
                  {"a"}},
        ModelCase{"withChildren",
                  [](Tree &t, MVCModelBase &) {
                      // Builds the chain a, b, c. Adding a with its children updates the view for
                      // all three, parent first, but the created signal is sent just for a, the
                      // element passed in.
                      t["a"]->addChild(t["b"]);
                      t["b"]->addChild(t["c"]);
                  },
                  [](Tree &t, MVCModelBase &m) { m.addElement(t["a"], true); },
                  {"update:a", "created:a", "update:b", "update:c"},
                  {"a", "b", "c"},
                  {"a"}},
        ModelCase{"twoParentRemoval",
                  [](Tree &t, MVCModelBase &m) {
                      // Both parents are added with their children, so the model meets x twice
                      // before the log starts; the map still lists it once.
                      t["p1"]->addChild(t["x"]);
                      t["p2"]->addChild(t["x"]);
                      m.addElement(t["p1"], true);
                      m.addElement(t["p2"], true);
                  },
                  [](Tree &t, MVCModelBase &m) { m.removeElement(t["x"], nullptr, true); },
                  // Still linked under p2: no view removal, and it stays.
                  {"removed:x"},
                  {"p1", "p2", "x"},
                  {"p1", "p2"}},
        ModelCase{"removeChildrenFalse",
                  [](Tree &t, MVCModelBase &m) {
                      // Removing a without its children keeps b and c in the map but does not
                      // promote them: the top-level list ends up empty.
                      t["a"]->addChild(t["b"]);
                      t["a"]->addChild(t["c"]);
                      // One child is selected and the other marked, so each has a state to lose.
                      // Both are updated and announced as changed before a leaves the view.
                      t["b"]->setSelected(true);
                      t["c"]->setMarked(true);
                      m.addElement(t["a"], true);
                  },
                  [](Tree &t, MVCModelBase &m) { m.removeElement(t["a"], nullptr, false); },
                  {"removed:a", "update:b", "changed:b", "update:c", "changed:c", "remove:a"},
                  {"b", "c"},
                  {}},
        ModelCase{"removeChildrenTrue",
                  [](Tree &t, MVCModelBase &m) {
                      // Removal with children runs from the top down, and for each element the
                      // signal comes before the view call. Unlike adding, it sends a signal for
                      // every descendant.
                      t["a"]->addChild(t["b"]);
                      t["b"]->addChild(t["c"]);
                      m.addElement(t["a"], true);
                  },
                  [](Tree &t, MVCModelBase &m) { m.removeElement(t["a"], nullptr, true); },
                  {"removed:a", "remove:a", "removed:b", "remove:b", "removed:c", "remove:c"},
                  {},
                  {}},
        ModelCase{"updateElementsBatches",
                  [](Tree &t, MVCModelBase &m) {
                      m.addElement(t["a"], false);
                      m.addElement(t["b"], false);
                  },
                  [](Tree &t, MVCModelBase &m) {
                      // The list is given in the reverse of the adding order, and the log follows
                      // the list. All changed signals come first, then one begin and end pair
                      // encloses the view updates.
                      m.updateElements({t["b"], t["a"]});
                  },
                  {"changed:b", "changed:a", "begin:0", "update:b", "update:a", "end"},
                  {"a", "b"},
                  {"a", "b"}},
        ModelCase{"clearWithNotification",
                  [](Tree &t, MVCModelBase &m) { m.addElement(t["a"], false); },
                  [](Tree &, MVCModelBase &m) { m.clearModel(true); },
                  {"clear"},
                  {},
                  {}},
        ModelCase{"viewUpdatesOff",
                  [](Tree &, MVCModelBase &m) { m.setViewUpdateEnabled(false); },
                  [](Tree &t, MVCModelBase &m) { m.addElement(t["a"], false); },
                  {"created:a"},
                  {"a"},
                  {"a"}}),
    vyxtest::CaseName());

TEST(ModelBehaviour, DescendantsRemovedWithoutChildrenAreDeselected)
{
    MVCModelBase model;
    auto a = element("a"), b = element("b");
    a->addChild(b);
    // The flags are set before the model knows b, so it has to pick them up while adding a with
    // its children.
    b->setSelected(true);
    b->setMarked(true);
    model.addElement(a, true);
    EXPECT_EQ(names(model.getSelectedElements()), QStringList{"b"});
    EXPECT_EQ(names(model.getMarkedElements()), QStringList{"b"});
    model.removeElement(a, nullptr, false);
    EXPECT_TRUE(model.getSelectedElements().isEmpty());
    EXPECT_TRUE(model.getMarkedElements().isEmpty());
}

TEST(ModelBehaviour, ElementsWhoseUuidHashesCollideAreBothKept)
{
    MVCModelBase model;
    auto a = element("a"), b = element("b");
    // QUuid's hash combines the two four-byte halves of the last eight bytes by XOR, so swapping
    // 1,2,3,4 with 5,6,7,8 gives a different id with the same hash.
    a->setUuid(QUuid(1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8));
    b->setUuid(QUuid(1, 2, 3, 5, 6, 7, 8, 1, 2, 3, 4));
    // Guards the premise: should the hashes differ, the rest would pass without testing a
    // collision.
    ASSERT_EQ(qHash(a->getUuid(), 0), qHash(b->getUuid(), 0));
    int created = 0;
    QObject::connect(&model, &MVCModelBase::elementCreatedSignal, [&] { ++created; });
    model.addElement(a, false);
    model.addElement(b, false);
    EXPECT_EQ(created, 2);
    EXPECT_EQ(names(model.getElementsOfType(ElementType::Abstract)), (QStringList{"a", "b"}));
    // Removing one of two elements with equal hashes must take the right one and leave the other
    // findable.
    model.removeElement(a, nullptr, true);
    EXPECT_EQ(names(model.getElementsOfType(ElementType::Abstract)), QStringList{"b"});
}

TEST(ModelBehaviour, ViewsRegisterOnceAndRefreshAlone)
{
    QStringList log;
    MVCModelBase model;
    RecordingView one(log, "1:"), two(log, "2:");
    model.registerView(&one);
    model.registerView(&one);
    model.registerView(&two);
    EXPECT_EQ(model.getViews().size(), 2);
    // With updates off, adding the element reaches neither view, so whatever the log holds
    // afterwards comes from updateView. That call works in spite of the switch, addresses one view
    // only, and takes an empty list to mean the whole model.
    model.setViewUpdateEnabled(false);
    model.addElement(element("a"), false);
    model.updateView(&two, {});
    EXPECT_EQ(log, (QStringList{"2:begin:0", "2:update:a", "2:end"}));
    model.unregisterView(&one);
    // Unregistering a view that is no longer registered changes nothing.
    model.unregisterView(&one);
    EXPECT_EQ(model.getViews().size(), 1);
}

TEST(ModelBehaviour, AllElementsWithChildrenListsDescendantsFromTheLastTopLevel)
{
    MVCModelBase model;
    auto a = element("a"), b = element("b"), a1 = element("a1"), b1 = element("b1");
    a->addChild(a1);
    b->addChild(b1);
    model.addElement(a, true);
    model.addElement(b, true);
    // Top-level elements come first in adding order; their descendants follow, beginning with
    // those of the last one, hence b1 before a1.
    EXPECT_EQ(names(model.getAllElements(true), false), (QStringList{"a", "b", "b1", "a1"}));
    EXPECT_TRUE(model.containsElementName("b1"));
    EXPECT_FALSE(model.containsElementName("B1"));
}

// ------------------------------------------------------------ numbering

struct NumberCase
{
    const char *name;
    int type;
    // A negative id marks a feature without a number, which makes the model assign one.
    int id;
    const char *givenName;
    int expectedId;
    const char *expectedName;
};

class FeatureNumbering : public ::testing::TestWithParam<NumberCase>
{
};

// Each case adds one feature of a given kind after a first sphere has used number 1000, and checks
// its number, its name and the counter.
TEST_P(FeatureNumbering, NewFeaturesTakeTheNextNumberAndTheirName)
{
    const NumberCase &c = GetParam();
    MVCModelBase model;
    // One unnumbered feature before, so numbers visibly go on from 1000.
    auto first = std::make_shared<ElementSphereFeature>();
    model.addElement(first, false);
    ASSERT_EQ(first->getName(), "S1000");

    std::shared_ptr<ElementFeature> f;
    switch (c.type) {
    case ElementType::SphereFeature:
        f = std::make_shared<ElementSphereFeature>();
        break;
    case ElementType::TargetFeature:
        f = std::make_shared<ElementTargetFeature>();
        break;
    case ElementType::PointFeature:
        f = std::make_shared<ElementPointFeature>();
        break;
    case ElementType::PlaneFeature:
        f = std::make_shared<ElementPlaneFeature>();
        break;
    default:
        f = std::make_shared<ElementGeodeticPoint>();
    }
    f->setFeatureId(c.id);
    f->setName(c.givenName);
    model.addElement(f, false);
    EXPECT_EQ(f->getFeatureId(), c.expectedId);
    EXPECT_EQ(f->getName(), c.expectedName);
    // An unnumbered feature uses 1001 and moves the counter to 1002. The feature that brings
    // number 77 uses none, so the counter stays at 1001.
    EXPECT_EQ(model.getFeatureCounter(), c.id < 0 ? 1002 : 1001);
}

// A newly numbered sphere, target, point or plane is named after its number, even over a given
// name: "x" becomes "T1001". A geodetic point keeps the name it was given but still uses up a
// number. A feature that already has a number keeps both number and name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FeatureNumbering,
    ::testing::Values(
        NumberCase{"sphere", ElementType::SphereFeature, -1, "", 1001, "S1001"},
        NumberCase{"target", ElementType::TargetFeature, -1, "x", 1001, "T1001"},
        NumberCase{"point", ElementType::PointFeature, -1, "", 1001, "P1001"},
        NumberCase{"plane", ElementType::PlaneFeature, -1, "", 1001, "A1001"},
        NumberCase{"geodeticNamed", ElementType::GeodeticPoint, -1, "GP17", 1001, "GP17"},
        NumberCase{"geodeticUnnamed", ElementType::GeodeticPoint, -1, "", 1001, "G1001"},
        NumberCase{"alreadyNumbered", ElementType::SphereFeature, 77, "mine", 77, "mine"}),
    vyxtest::CaseName());

TEST(ScanNumbering, CountersFollowTheNumbersInUse)
{
    MVCModelBase model;
    auto scan = [](qint64 id) {
        auto s = std::make_shared<ElementScan>();
        s->setScanID(id);
        return s;
    };
    // Zero is a valid scan number, not a sign for "unnumbered": the scan keeps it and the counter
    // moves to 1.
    auto zero = scan(0);
    model.addElement(zero, false);
    EXPECT_EQ(model.getScanCounter(), 1);
    // Scan 5 raises the counter to 6, leaving 2 to 4 unused. The unnumbered scan then takes 6, not
    // a gap, and the counter goes to 7.
    auto five = scan(5), fresh = scan(-1);
    model.addElement(five, false);
    EXPECT_EQ(model.getScanCounter(), 6);
    model.addElement(fresh, false);
    EXPECT_EQ(fresh->getScanID(), 6);
    EXPECT_EQ(model.getScanCounter(), 7);

    // Features loaded with their numbers, counters raised afterwards.
    model.setViewUpdateEnabled(false);
    auto loaded = std::make_shared<ElementPointFeature>();
    loaded->setFeatureId(1450);
    model.addElement(loaded, false);
    EXPECT_EQ(model.getFeatureCounter(), 1000);
    // Until this call the counter is still at its start of 1000 although 1450 is in use.
    // Afterwards it stands one past that number, while the scan counter, already right, does not
    // move.
    model.updateCounters();
    EXPECT_EQ(model.getFeatureCounter(), 1451);
    EXPECT_EQ(model.getScanCounter(), 7);
}

// -------------------------------------------------------------- history

TEST(History, UndoesTheNewestEntryAndRefusesAnEmptyHistory)
{
    MVCModelBase model;
    EXPECT_FALSE(model.undoLast(&model));
    auto a = element("a");
    model.addElement(a, false);
    model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, a));
    // While the history is disabled, new items are dropped rather than kept for later, so the
    // Change entry never appears and the undo below meets the Add.
    model.setEnabled(false);
    model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Change, a));
    model.setEnabled(true);
    ASSERT_EQ(model.getEntries().size(), 1);
    EXPECT_TRUE(model.undoLast(&model));
    EXPECT_TRUE(model.getElementsOfType(ElementType::Abstract).isEmpty());
    EXPECT_FALSE(model.undoLast(&model));

    // With room for two entries, adding 1, 2 and 3 pushes out the oldest. The list runs from
    // oldest to newest, so its first entry is now "2".
    model.setMaxDepth(2);
    for (const char *n : {"1", "2", "3"})
        model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, element(n)));
    ASSERT_EQ(model.getEntries().size(), 2);
    EXPECT_EQ(model.getEntries().first()->getElement()->getName(), "2");
}

// What the model adds and removes during a user's edit is one history entry;
// Undo takes all of it back and puts a removed element under its parent again.
TEST(History, AUserEditIsOneStepOfTheHistory)
{
    MVCModelBase model;
    auto parent = element("parent");
    model.addElement(parent, false);
    EXPECT_TRUE(model.getEntries().isEmpty()) << "outside an edit nothing is recorded";

    auto first = element("first");
    auto child = element("child");
    first->addChild(child);
    auto second = element("second");
    {
        // The braces matter: the edit has to end before the entries are read.
        MVCModelBase::UserEdit edit(&model);
        // The link is made before the addition, so undo has to detach first from its parent as
        // well as take it out of the model.
        parent->addChild(first);
        model.addElement(first, true);
        {
            // An edit opened inside another adds no entry of its own; what it covers joins the
            // outer one.
            MVCModelBase::UserEdit inner(&model);
            model.addElement(second, false);
        }
        // The parent was in the model before the edit, so this is a change and not an addition.
        // Undo must leave it in place.
        model.addElement(parent, false);
    }
    ASSERT_EQ(model.getEntries().size(), 1);
    EXPECT_EQ(model.getEntries().first()->getElement(), first);
    ASSERT_TRUE(model.undoLast(&model));
    EXPECT_FALSE(model.containsElement(first));
    EXPECT_FALSE(model.containsElement(child));
    EXPECT_FALSE(model.containsElement(second));
    EXPECT_TRUE(model.containsElement(parent));
    EXPECT_TRUE(parent->getChildList().isEmpty());
    EXPECT_TRUE(model.getEntries().isEmpty());

    // Taking the addition back took the child off its parent too.
    first->addChild(child);
    parent->addChild(first);
    // Added outside an edit and therefore not recorded, which leaves the removal below as the only
    // entry.
    model.addElement(first, true);
    {
        MVCModelBase::UserEdit edit(&model);
        // Takes the child out too, so one undo has to restore both elements and both parent links.
        model.removeElement(first, nullptr, true);
    }
    ASSERT_EQ(model.getEntries().size(), 1);
    EXPECT_EQ(model.getEntries().first()->getActionType(), MVCHistoryItem::Remove);
    ASSERT_TRUE(model.undoLast(&model));
    EXPECT_TRUE(model.containsElement(first));
    EXPECT_TRUE(model.containsElement(child));
    EXPECT_EQ(first->getParent(), parent);
    EXPECT_EQ(child->getParent(), first);

    model.setEnabled(false);
    {
        MVCModelBase::UserEdit edit(&model);
        model.addElement(element("unrecorded"), false);
    }
    EXPECT_TRUE(model.getEntries().isEmpty()) << "recording switched off";
}

TEST(History, ActionNames)
{
    const QStringList expected{"None", "Add", "Remove", "Change", "Unknown"};
    // The value 7 stands for any type outside the known 0 to 3. The names depend on the type
    // alone, so a null element will do.
    const int types[] = {0, 1, 2, 3, 7};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(MVCHistoryItem(types[i], nullptr).getActionName(), expected[i]);
}

// ------------------------------------------------- views and controller

TEST(ViewContract, TypeNames)
{
    QStringList log;
    RecordingView view(log);
    EXPECT_EQ(view.getViewTypeName(), "WType-None");
    // A type is matched as a whole value: 3, with two bits set, has no name of its own. The
    // differing case of the prefixes is part of the expected text.
    const std::pair<int, const char *> cases[] = {
        {512, "Unknown View Type"}, {3, "Unknown View Type"}, {0x10000, "WTYPE-Advertisement"},
        {0x4000, "WType-History"},  {256, "WType-Reg-Split"}, {0x100000, "WType-SAPP_2CAD"}};
    for (const auto &c : cases) {
        view.setViewType(c.first);
        EXPECT_EQ(view.getViewTypeName(), c.second) << c.first;
    }
    // Having an element is not enough: the answer is false without one and for a plain element,
    // and turns true for a scan.
    EXPECT_FALSE(view.getViewAbleElement());
    view.setViewElement(element("plain"));
    EXPECT_FALSE(view.getViewAbleElement());
    view.setViewElement(std::make_shared<ElementScan>());
    EXPECT_TRUE(view.getViewAbleElement());
}

TEST(ViewContract, ControllerListsDuplicatesAndDestroyedViewsLeaveItAlone)
{
    QStringList log;
    MVCControllerBase controller;
    MVCModelBase model;
    {
        RecordingView view(log);
        view.setController(&controller);
        view.setModel(&model);
        // The controller, unlike the model, keeps a view as often as it is registered. Each
        // unregister takes out one entry and returns true until none is left.
        controller.registerView(&view);
        controller.registerView(&view);
        EXPECT_EQ(controller.getViews().size(), 2);
        EXPECT_TRUE(controller.unregisterView(&view));
        EXPECT_EQ(controller.getViews().size(), 1);
        EXPECT_TRUE(controller.unregisterView(&view));
        EXPECT_FALSE(controller.unregisterView(&view));
    }
    int tools = 0;
    QObject::connect(&controller, &MVCControllerBase::toolChanged, [&](int t) { tools = t; });
    // The tool type is announced and stored even when no tool object comes with it. The call also
    // shows that the controller still works after a view tied to it was destroyed.
    controller.setTool(ElementType::Select, nullptr);
    EXPECT_EQ(tools, 1018);
    EXPECT_EQ(controller.getCurrentToolType(), 1018);
    EXPECT_FALSE(controller.getCurrentTool());
}

} // namespace
