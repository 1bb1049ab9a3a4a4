/*
 * Holds a project's elements in a shared store, passes changes to the registered views and
 * signals, and turns a user's edits into undo entries. Changes mostly run through addElement and
 * removeElement, which update store, views and signals in a fixed order. While a UserEdit lives,
 * both also collect history items, and the destructor of the outermost one files them as a single
 * entry. undoLast takes the newest entry off and reverts it through the same two methods. Views
 * are raw pointers, so the model's notification loops walk a copy of the list and check that a
 * view is still registered before calling it.
 */
#include "mvc/MVCBase.h"

#include "ElementStore.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"

#include <QDebug>
#include <QHash>
#include <QSet>

namespace {

QList<std::shared_ptr<Element>> descendants(const std::shared_ptr<Element> &element)
{
    return element->getChildren(ElementType::Abstract, true);
}

} // namespace

QString viewTypeName(int type)
{
    switch (type) {
    case WTypeNone:
        return QStringLiteral("WType-None");
    case WTypeStandard:
        return QStringLiteral("WType-Standard");
    case WTypeLayout:
        return QStringLiteral("WType-Layout");
    case WType3dView:
        return QStringLiteral("WType-3dView");
    case WType3dPano:
        return QStringLiteral("WType-3dPano");
    case WType2dPano:
        return QStringLiteral("WType-2dPano");
    case WTypeCylindricalSection:
        return QStringLiteral("WType-CylindricalSection");
    case WTypePolySection:
        return QStringLiteral("WType-PolySection");
    case WTypeCurveSection:
        return QStringLiteral("WType-CurveSection");
    case WTypeRegSplit:
        return QStringLiteral("WType-Reg-Split");
    case WTypeRegC2C:
        return QStringLiteral("WType-Reg-C2C");
    case WTypeJobEdit:
        return QStringLiteral("WType-JobEdit");
    case WTypeJobList:
        return QStringLiteral("WType-JobList");
    case WTypeAdvImporter:
        return QStringLiteral("WType-AdvImporter");
    case WTypeHistory:
        return QStringLiteral("WType-History");
    case WTypeTransform:
        return QStringLiteral("WType-Transform");
    case WTypeAdvertisement:
        return QStringLiteral("WTYPE-Advertisement");
    case WTypeSappImport:
        return QStringLiteral("WType-SAPP_Import");
    case WTypeSappGeodetic:
        return QStringLiteral("WType-SAPP_Geodetic");
    case WTypeSappGeoRef:
        return QStringLiteral("WType-SAPP_GeoRef");
    case WTypeSapp2Cad:
        return QStringLiteral("WType-SAPP_2CAD");
    default:
        return QStringLiteral("Unknown View Type");
    }
}

// ---------------------------------------------------------------- views

MVCViewBase::MVCViewBase() = default;

MVCViewBase::~MVCViewBase() = default;

// Does nothing by default, so a view that gains nothing from batching need not override it or
// endUpdate.
void MVCViewBase::beginUpdate(bool)
{}

void MVCViewBase::endUpdate()
{}

void MVCViewBase::setModel(MVCModelBase *value)
{
    model = value;
}

MVCModelBase *MVCViewBase::getModel()
{
    return model;
}

std::shared_ptr<Element> MVCViewBase::getViewElement()
{
    return viewElement;
}

void MVCViewBase::setViewElement(std::shared_ptr<Element> element)
{
    viewElement = std::move(element);
}

int MVCViewBase::getViewType()
{
    return viewType;
}

void MVCViewBase::setViewType(int type)
{
    viewType = type;
}

void MVCViewBase::setController(MVCControllerBase *value)
{
    controller = value;
}

// Null when there is no view element, and also when the one set is not an ElementViewAble, so
// callers have to test the result.
std::shared_ptr<ElementViewAble> MVCViewBase::getViewAbleElement()
{
    return std::dynamic_pointer_cast<ElementViewAble>(viewElement);
}

ProjectSession *MVCViewBase::getSession() const
{
    if (session)
        return session;
    return model ? model->getSession() : nullptr;
}

QString MVCViewBase::getViewTypeName()
{
    return viewTypeName(getViewType());
}

// ----------------------------------------------------------- controller

MVCControllerBase::MVCControllerBase(QObject *parent) : QObject(parent)
{}

MVCControllerBase::~MVCControllerBase() = default;

void MVCControllerBase::registerView(MVCViewBase *view)
{
    views.append(view);
}

bool MVCControllerBase::unregisterView(MVCViewBase *view)
{
    // Takes off one registration only: a view registered twice stays listed until it is
    // unregistered a second time.
    return views.removeOne(view);
}

void MVCControllerBase::setModel(MVCModelBase *value)
{
    model = value;
}

void MVCControllerBase::setTool(int tool, std::shared_ptr<Element>)
{
    // Stored before the signal, so that a slot asking getCurrentToolType already gets the new id.
    // The signal goes out even when the tool was current before.
    currentTool = tool;
    emit toolChanged(tool);
}

void MVCControllerBase::resetTool()
{}

// The base knows its tool only as an id, so callers must expect null here while getCurrentToolType
// still gives a value.
std::shared_ptr<MVCTool> MVCControllerBase::getCurrentTool()
{
    return nullptr;
}

// -------------------------------------------------------------- history

MVCHistoryItem::MVCHistoryItem(int type, std::shared_ptr<Element> e, std::shared_ptr<Element> p)
    : actionType(type), element(std::move(e)), parent(std::move(p))
{}

// The base is initialised before the member, so the list is still full when its first item lends
// the group its type and element; only then is it moved into items. An empty list gives None and a
// null element.
MVCHistoryGroup::MVCHistoryGroup(QList<std::shared_ptr<MVCHistoryItem>> list)
    : MVCHistoryItem(list.isEmpty() ? None : list.first()->getActionType(),
                     list.isEmpty() ? nullptr : list.first()->getElement()),
      items(std::move(list))
{}

void MVCHistoryGroup::undo(MVCModelBase *model)
{
    // Backwards, because later actions build on earlier ones. Removing A with its child B records
    // A, then B; undo first hangs B under A again and then adds A with its children.
    for (int i = items.size() - 1; i >= 0; --i)
        items.at(i)->undo(model);
}

MVCHistoryItem::~MVCHistoryItem() = default;

void MVCHistoryItem::undo(MVCModelBase *model)
{
    if (!model || !element)
        return;
    switch (actionType) {
    case Add:
        // The null parent makes removeElement use the element's current one; children of the added
        // element go with it, as they have no Add item of their own if they came in together.
        model->removeElement(element, nullptr, true);
        break;
    case Remove:
        // The link must be back before addElement runs, since that files any element without a
        // parent as top-level. The test keeps a child that is already there from being added
        // twice.
        if (parent && !parent->getChildList().contains(element))
            parent->addChild(element);
        model->addElement(element, true);
        break;
    default:
        break;
    }
}

QString MVCHistoryItem::getActionName() const
{
    switch (actionType) {
    case None:
        return QObject::tr("None");
    case Add:
        return QObject::tr("Add");
    case Remove:
        return QObject::tr("Remove");
    case Change:
        return QObject::tr("Change");
    default:
        return QObject::tr("Unknown");
    }
}

MVCHistoryAdapter::MVCHistoryAdapter() = default;

MVCHistoryAdapter::~MVCHistoryAdapter() = default;

int MVCHistoryAdapter::getMaxDepth()
{
    return maxDepth;
}

void MVCHistoryAdapter::setMaxDepth(int depth)
{
    maxDepth = depth;
}

bool MVCHistoryAdapter::isEnabled()
{
    return enabled;
}

void MVCHistoryAdapter::setEnabled(bool value)
{
    enabled = value;
}

void MVCHistoryAdapter::addHistoryItem(std::shared_ptr<MVCHistoryItem> item)
{
    if (!enabled || !item)
        return;
    entries.append(std::move(item));
    // A loop, because setMaxDepth does not trim: with 100 entries and the depth lowered to 10, the
    // next item makes 101 and 91 go. Depth 0 keeps nothing, a negative depth sets no limit.
    while (maxDepth >= 0 && entries.size() > maxDepth)
        entries.removeFirst();
}

bool MVCHistoryAdapter::undoLast(MVCModelBase *model)
{
    if (entries.isEmpty())
        return false;
    // Taken off first: an undo may record actions of its own.
    std::shared_ptr<MVCHistoryItem> item = entries.takeLast();
    item->undo(model);
    return true;
}

// ---------------------------------------------------------------- model

MVCModelBase::UserEdit::UserEdit(MVCModelBase *m) : model(m)
{
    // A count rather than a flag, so edits can nest; the inner ones add to the same list of items.
    if (model)
        ++model->userEdits;
}

MVCModelBase::UserEdit::~UserEdit()
{
    // Only the last open edit goes on: with two nested, the inner one brings the count from 2 to 1
    // and returns, the outer one reaches 0 and files the entry.
    if (!model || --model->userEdits > 0)
        return;
    QList<std::shared_ptr<MVCHistoryItem>> items;
    // Empties the model's list before anything else is called, so the next edit starts without
    // these items.
    items.swap(model->editItems);
    if (items.size() == 1)
        model->addHistoryItem(items.first());
    else if (!items.isEmpty())
        model->addHistoryItem(std::make_shared<MVCHistoryGroup>(items));
    // The views heard of the elements before the entry existed.
    if (!items.isEmpty())
        emit model->historyChanged();
}

MVCModelBase::MVCModelBase(QObject *parent)
    : QObject(parent), store(std::make_shared<ElementStore>())
{
    // Qt looks up argument types by the name written in the signal, so queued connections need the
    // alias registered as well as the type.
    qRegisterMetaType<std::shared_ptr<Element>>("sptr_<Element>");
}

MVCModelBase::~MVCModelBase()
{
    // Linked elements hold each other; the links go so that the trees can be
    // freed. Tasks that still hold the store see it empty.
    const QList<std::shared_ptr<Element>> all = store->values();
    for (const auto &top : store->topLevel())
        store->removeTopLevel(top);
    // The copy in all keeps each element alive through this loop, even when cutting links drops
    // the last other reference to it.
    for (const auto &e : all)
        e->clearLinks();
    store->clear();
}

void MVCModelBase::printElements(int type)
{
    // Abstract stands for no filter here and lists the top-level elements with their descendants.
    const QList<std::shared_ptr<Element>> list =
        type == ElementType::Abstract ? getAllElements(true) : getElementsOfType(type);
    for (const auto &e : list)
        e->print(false);
}

void MVCModelBase::registerView(MVCViewBase *view)
{
    // A second entry would update the view twice per change and would outlast a single
    // unregisterView, leaving a pointer to a view that may be gone.
    if (views.contains(view)) {
        qDebug() << "View already registered on model";
        return;
    }
    views.append(view);
}

void MVCModelBase::unregisterView(MVCViewBase *view)
{
    if (!views.removeOne(view) && view)
        qDebug() << "MVCModelBase::unregisterView"
                 << " Not registered Unregister View: " << view->getViewTypeName();
}

void MVCModelBase::addElement(std::shared_ptr<Element> element, bool withChildren)
{
    if (!element)
        return;
    // The element itself is work[0], its descendants follow; the last loop relies on this and
    // starts at 1.
    QList<std::shared_ptr<Element>> work{element};
    if (withChildren)
        work += descendants(element);
    // Before the views are told, so that they show the final number and name. Elements that
    // already have a number keep it.
    numberNewElements(work);

    // A user's edit records the elements it brings in: each new one whose
    // parent is not new itself (taking that one back takes its children).
    if (userEdits > 0 && isEnabled()) {
        QSet<const Element *> fresh;
        for (const auto &e : work)
            if (!store->contains(e->getUuid()))
                fresh.insert(e.get());
        // A second pass, because fresh has to be complete before a parent can be looked up in it,
        // whatever the order of work.
        for (const auto &e : work)
            if (fresh.contains(e.get()) && !fresh.contains(e->getParent().get()))
                editItems << std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, e,
                                                              e->getParent());
    }

    // Views first, then the signal, then the map: the slots behind the signal
    // tell a new element from a known one by the map.
    // A view may handle events while it shows an element, and be closed in
    // them: one no longer registered is not called again.
    if (viewUpdateEnabled)
        for (MVCViewBase *view : QList<MVCViewBase *>(views))
            if (views.contains(view))
                view->updateElement(element);
    if (store->contains(element->getUuid()))
        emit elementChangedSignal(element);
    else
        emit elementCreatedSignal(element);
    if (!element->getParent())
        store->addTopLevel(element);
    store->insert(element);

    // Descendants reach the views and the store but get no signal of their own; slots hear of the
    // top element alone and must look at its children themselves.
    for (int i = 1; i < work.size(); ++i) {
        if (viewUpdateEnabled)
            for (MVCViewBase *view : QList<MVCViewBase *>(views))
                if (views.contains(view))
                    view->updateElement(work[i]);
        store->insert(work[i]);
    }
}

void MVCModelBase::removeElement(std::shared_ptr<Element> element, std::shared_ptr<Element> parent,
                                 bool removeChildren)
{
    if (!element)
        return;
    // Every element of a removed subtree is recorded with its parent: the
    // removal takes the children off their parents too.
    if (userEdits > 0 && isEnabled() && store->contains(element->getUuid()))
        editItems << std::make_shared<MVCHistoryItem>(MVCHistoryItem::Remove, element,
                                                      parent ? parent : element->getParent());
    // Sent while the element is still stored and linked, so slots can still ask for its parent.
    emit elementRemovedSignal(element);
    if (!removeChildren)
        for (const auto &child : descendants(element)) {
            child->setSelected(false);
            child->setMarked(false);
            addElement(child, false);
        }
    if (!parent)
        parent = element->getParent();
    // An element under parents A and B stays in views and store when it is taken from A. Taken
    // from B later, it has one parent left, so the views drop it, and the empty parent list below
    // clears it from the store.
    if (element->getParentList().size() < 2)
        for (MVCViewBase *view : QList<MVCViewBase *>(views))
            if (views.contains(view))
                view->removeElement(element);
    if (parent)
        parent->removeChild(element);
    if (element->getParentList().isEmpty()) {
        store->removeTopLevel(element);
        store->remove(element->getUuid());
    }
    // Walks a copy, because each nested call takes its child off this element's list.
    if (removeChildren)
        for (const auto &child : QList<std::shared_ptr<Element>>(element->getChildList()))
            removeElement(child, element, true);
}

void MVCModelBase::removeElements(QList<std::shared_ptr<Element>> elements)
{
    for (const auto &e : elements)
        removeElement(e, nullptr, true);
}

// Brings one view up to date from the model: nothing is stored, numbered or signalled, and other
// views hear nothing.
void MVCModelBase::updateView(MVCViewBase *view, QList<std::shared_ptr<Element>> elements)
{
    if (!view)
        return;
    if (elements.isEmpty())
        elements = store->values();
    view->beginUpdate(false);
    for (const auto &e : elements)
        view->updateElement(e);
    view->endUpdate();
}

void MVCModelBase::updateElements(QList<std::shared_ptr<Element>> elements)
{
    if (elements.isEmpty())
        elements = store->values();
    const bool enabled = viewUpdateEnabled;
    // With view updates off, addElement only numbers, stores and signals; each view then gets all
    // elements in one batch below instead of one by one.
    viewUpdateEnabled = false;
    for (const auto &e : elements)
        addElement(e, false);
    for (MVCViewBase *view : QList<MVCViewBase *>(views)) {
        if (!views.contains(view))
            continue;
        view->beginUpdate(false);
        for (const auto &e : elements) {
            // The view may have been closed while handling the previous element.
            if (!views.contains(view))
                break;
            view->updateElement(e);
        }
        if (views.contains(view))
            view->endUpdate();
    }
    // Puts back the caller's setting, which may have been off already.
    viewUpdateEnabled = enabled;
}

bool MVCModelBase::containsElementName(QString name)
{
    for (const auto &e : store->values())
        if (e->getName() == name)
            return true;
    return false;
}

void MVCModelBase::clearModel(bool notifyViews)
{
    // Sends no elementRemovedSignal and leaves the number counters and the history as they are.
    store->clear();
    if (notifyViews)
        for (MVCViewBase *view : QList<MVCViewBase *>(views))
            if (views.contains(view))
                view->clearViewBase();
}

QList<std::shared_ptr<Element>> MVCModelBase::getSelectedElements()
{
    QList<std::shared_ptr<Element>> found;
    for (const auto &e : store->values())
        if (e->isSelected())
            found << e;
    return found;
}

QList<std::shared_ptr<Element>> MVCModelBase::getMarkedElements()
{
    QList<std::shared_ptr<Element>> found;
    for (const auto &e : store->values())
        if (e->isMarked())
            found << e;
    return found;
}

bool MVCModelBase::isViewUpdateEnabled()
{
    return viewUpdateEnabled;
}

void MVCModelBase::setViewUpdateEnabled(bool value)
{
    viewUpdateEnabled = value;
}

QList<std::shared_ptr<Element>> MVCModelBase::getElementsOfType(int type)
{
    return store->ofType(type);
}

QList<std::shared_ptr<Element>> MVCModelBase::getAllElements(bool withChildren)
{
    const QList<std::shared_ptr<Element>> top = store->topLevel();
    QList<std::shared_ptr<Element>> all = top;
    // For top-level A and B the result is A, B, B's descendants, then A's.
    if (withChildren)
        for (int i = top.size() - 1; i >= 0; --i)
            all += descendants(top[i]);
    return all;
}

bool MVCModelBase::containsElement(const std::shared_ptr<Element> &element) const
{
    // Compares the object, not just the uuid: another object with the same uuid does not count as
    // contained.
    return element && store->find(element->getUuid()) == element;
}

void MVCModelBase::numberNewElements(QList<std::shared_ptr<Element>> elements)
{
    for (const auto &e : elements) {
        const int type = e->getType();
        if (type == ElementType::Scan) {
            auto scan = std::dynamic_pointer_cast<ElementScan>(e);
            if (!scan)
                continue;
            const qint64 n = scan->getScanID();
            // With the counter at 3, a scan arriving as 7 moves it to 8, so later scans cannot
            // repeat 7. The counter is never negative, so a scan without an id skips this step and
            // is numbered next.
            if (n >= scanCounter)
                scanCounter = n + 1;
            if (n < 0)
                scan->setScanID(scanCounter++);
            continue;
        }
        if (type < ElementType::SphereFeature || type > ElementType::GeodeticPoint ||
            type == ElementType::FeatureFind)
            continue;
        auto feature = std::dynamic_pointer_cast<ElementFeature>(e);
        // Unlike a scan, a feature that brings its id does not raise the counter here;
        // updateCounters does that.
        if (!feature || feature->getFeatureId() >= 0)
            continue;
        const int n = featureCounter++;
        feature->setFeatureId(n);
        // Indexed by distance from SphereFeature, so its order must follow the type ids: the first
        // sphere gets id 1000 and the name S1000.
        static const char *const prefixes[] = {"S", "T", "P", "A", "", "G"};
        const QString name =
            QLatin1String(prefixes[type - ElementType::SphereFeature]) + QString::number(n);
        // A geodetic point keeps a name it already has; the other types are renamed even if they
        // had one.
        if (type != ElementType::GeodeticPoint || e->getName().isEmpty())
            e->setName(name);
    }
}

void MVCModelBase::updateCounters()
{
    for (const auto &e : store->values()) {
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(e)) {
            // An id of -1 gives 0 and changes nothing; a highest id of 12 gives 13.
            scanCounter = std::max(scanCounter, scan->getScanID() + 1);
        } else if (auto feature = std::dynamic_pointer_cast<ElementFeature>(e)) {
            const int type = e->getType();
            // Must stay the same range as in numberNewElements, or features numbered there would
            // be missed here.
            if (type >= ElementType::SphereFeature && type <= ElementType::GeodeticPoint &&
                type != ElementType::FeatureFind)
                featureCounter = std::max(featureCounter, feature->getFeatureId() + 1);
        }
    }
}
