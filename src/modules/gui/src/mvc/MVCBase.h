#pragma once

#include "elements/ElementTypes.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTransform>

#include <memory>

class Element;
class ElementStore;
class ElementViewAble;
class MVCControllerBase;
class MVCModelBase;
class ProjectSession;

// The shared pointer of an element as the signal system knows it: the
// model's signals carry it under the name "sptr_<Element>".
template <class T> using sptr_ = std::shared_ptr<T>;
#ifndef VYX_ELEMENT_PTR_METATYPE
#define VYX_ELEMENT_PTR_METATYPE
Q_DECLARE_METATYPE(std::shared_ptr<Element>)
#endif

// One bit per kind of view; MDI sub-windows carry the type of their view and
// the project manager finds views by it.
enum WType : int
{
    WTypeNone = 0,
    WTypeStandard = 1,
    WTypeLayout = 2,
    WType3dView = 4,
    WType3dPano = 8,
    WType2dPano = 16,
    WTypeCylindricalSection = 32,
    WTypePolySection = 64,
    WTypeCurveSection = 128,
    WTypeRegSplit = 256,
    WTypeRegC2C = 1024,
    WTypeJobEdit = 2048,
    WTypeJobList = 4096,
    WTypeAdvImporter = 8192,
    WTypeHistory = 0x4000,
    WTypeTransform = 0x8000,
    WTypeAdvertisement = 0x10000,
    WTypeSappImport = 0x20000,
    WTypeSappGeodetic = 0x40000,
    WTypeSappGeoRef = 0x80000,
    WTypeSapp2Cad = 0x100000
};

// The name of one view type; combinations and unknown bits are
// "Unknown View Type".
QString viewTypeName(int type);

// The view side of the model/view contract. Not a QObject: every view has it
// as its second base beside its widget, and is destroyed through that widget,
// so there is deliberately no virtual destructor. Model and controller are
// never owned.
class MVCViewBase
{
public:
    MVCViewBase();
    ~MVCViewBase();

    virtual void clearViewBase() = 0;
    // Created and changed elements alike; views ignore what they do not show.
    virtual void updateElement(std::shared_ptr<Element> element) = 0;
    virtual void removeElement(std::shared_ptr<Element> element) = 0;
    // false before a batch of updateElement calls; endUpdate after it.
    virtual void beginUpdate(bool enabled);
    virtual void endUpdate();
    virtual void setModel(MVCModelBase *model);
    virtual MVCModelBase *getModel();
    virtual std::shared_ptr<Element> getViewElement();
    virtual void setViewElement(std::shared_ptr<Element> element);
    virtual int getViewType();
    virtual void setViewType(int type);

    void setController(MVCControllerBase *controller);
    MVCControllerBase *getController() const { return controller; }
    std::shared_ptr<ElementViewAble> getViewAbleElement();
    QString getViewTypeName();
    // The open project this view works on: the one it was handed, else its
    // model's; null for a view outside a project.
    ProjectSession *getSession() const;
    void setSession(ProjectSession *value) { session = value; }
    // Brings the whole scene into view; the project manager asks it of a
    // view it opened or added points to. Views without a camera ignore it.
    virtual void showAll() {}

protected:
    std::shared_ptr<Element> viewElement;
    int viewType = WTypeNone;
    MVCModelBase *model = nullptr;
    MVCControllerBase *controller = nullptr;
    ProjectSession *session = nullptr;
};

// A layout view that can draw in user coordinates: the project manager sets
// them on every top view at once.
class MVCUcsView
{
public:
    virtual bool isUCSEnabled() = 0;
    virtual void setUCSEnabled(bool on) = 0;
    virtual void setUCSTransform(QTransform transform) = 0;
    virtual void fitInView() = 0;

protected:
    ~MVCUcsView() = default;
};

// The active drawing tool as the main window asks about it.
class MVCTool
{
public:
    virtual ~MVCTool() = default;
    virtual int getToolType() const = 0;
    // An interaction of the tool is in progress.
    virtual bool isToolBusy() const = 0;
};

// Holds the current drawing tool and the selection and receives the views'
// input. What the project manager and the model need of it is here; the
// drawing tools themselves belong to the views that bring them.
class MVCControllerBase : public QObject
{
    Q_OBJECT

public:
    // Tool ids: element type ids, with these two special ones.
    static constexpr int NoTool = ElementType::Abstract;
    static constexpr int SelectTool = ElementType::Select;

    explicit MVCControllerBase(QObject *parent = nullptr);
    ~MVCControllerBase() override;

    // Duplicates are listed twice, as the callers rely on.
    void registerView(MVCViewBase *view);
    bool unregisterView(MVCViewBase *view);
    QList<MVCViewBase *> getViews() const { return views; }

    virtual void setModel(MVCModelBase *model);
    MVCModelBase *getModel() const { return model; }
    // Makes the element type id the current tool and announces the change.
    virtual void setTool(int tool, std::shared_ptr<Element> element);
    virtual void resetTool();
    virtual std::shared_ptr<MVCTool> getCurrentTool();
    int getCurrentToolType() const { return currentTool; }

signals:
    void selectedChange();
    void toolChanged(int tool);

protected:
    QList<MVCViewBase *> views;
    MVCModelBase *model = nullptr;
    int currentTool = NoTool;
};

// One recorded action of the model's history.
class MVCHistoryItem
{
public:
    enum ActionType : int
    {
        None = 0,
        Add = 1,
        Remove = 2,
        Change = 3
    };

    // parent: where a removed element stood, to put it back there.
    MVCHistoryItem(int actionType, std::shared_ptr<Element> element,
                   std::shared_ptr<Element> parent = nullptr);
    virtual ~MVCHistoryItem();
    // Reverts the action on the model.
    virtual void undo(MVCModelBase *model);

    QString getActionName() const;
    int getActionType() const { return actionType; }
    std::shared_ptr<Element> getElement() const { return element; }

protected:
    int actionType = None;
    std::shared_ptr<Element> element;
    std::shared_ptr<Element> parent;
};

// The actions of one user edit, taken back together, newest first; named
// after its first action.
class MVCHistoryGroup : public MVCHistoryItem
{
public:
    explicit MVCHistoryGroup(QList<std::shared_ptr<MVCHistoryItem>> items);
    void undo(MVCModelBase *model) override;

private:
    QList<std::shared_ptr<MVCHistoryItem>> items;
};

// The model's undo history, oldest entry first.
class MVCHistoryAdapter
{
public:
    MVCHistoryAdapter();
    virtual ~MVCHistoryAdapter();

    virtual int getMaxDepth();
    virtual void setMaxDepth(int depth);
    virtual bool isEnabled();
    virtual void setEnabled(bool value);

    // Records the action while recording is on; beyond the depth the oldest
    // entry goes.
    void addHistoryItem(std::shared_ptr<MVCHistoryItem> item);
    // Undoes and drops the newest entry; false when there is none.
    bool undoLast(MVCModelBase *model);
    // Drops every entry without undoing it.
    void clearHistory() { entries.clear(); }
    QList<std::shared_ptr<MVCHistoryItem>> getEntries() const { return entries; }

protected:
    QList<std::shared_ptr<MVCHistoryItem>> entries;
    int maxDepth = 100;
    bool enabled = true;
};

// The element model of the open project: every element once, by its uuid,
// the top-level elements in order, and the views that are told of every
// created, changed and removed element. Lives on the GUI thread; its element
// store may be read from task threads (see ElementStore).
class MVCModelBase : public QObject, public MVCHistoryAdapter
{
    Q_OBJECT

public:
    explicit MVCModelBase(QObject *parent = nullptr);
    ~MVCModelBase() override;

    // A user's own edit: what the model adds and removes while one lives
    // (and recording is on) becomes one history entry that Undo takes back.
    // Opening a project, tasks and refreshes record nothing.
    class UserEdit
    {
    public:
        explicit UserEdit(MVCModelBase *model);
        ~UserEdit();
        UserEdit(const UserEdit &) = delete;
        UserEdit &operator=(const UserEdit &) = delete;

    private:
        MVCModelBase *model;
    };

    virtual void printElements(int type);
    virtual void registerView(MVCViewBase *view);
    virtual void unregisterView(MVCViewBase *view);
    virtual void addElement(std::shared_ptr<Element> element, bool withChildren);
    virtual void removeElement(std::shared_ptr<Element> element, std::shared_ptr<Element> parent,
                               bool removeChildren);
    virtual void removeElements(QList<std::shared_ptr<Element>> elements);
    // An empty list means every element of the model.
    virtual void updateView(MVCViewBase *view, QList<std::shared_ptr<Element>> elements);
    virtual void updateElements(QList<std::shared_ptr<Element>> elements);
    virtual bool containsElementName(QString name);
    virtual void clearModel(bool notifyViews);
    virtual QList<std::shared_ptr<Element>> getSelectedElements();
    virtual QList<std::shared_ptr<Element>> getMarkedElements();
    virtual bool isViewUpdateEnabled();
    virtual void setViewUpdateEnabled(bool value);

    QList<std::shared_ptr<Element>> getElementsOfType(int type);
    QList<std::shared_ptr<Element>> getAllElements(bool withChildren);
    bool containsElement(const std::shared_ptr<Element> &element) const;
    QList<MVCViewBase *> getViews() const { return views; }
    // The store task threads read; it lives as long as anyone holds it.
    std::shared_ptr<ElementStore> getElementStore() const { return store; }
    // The open project the model belongs to; set by the project's session.
    ProjectSession *getSession() const { return session; }
    void setSession(ProjectSession *value) { session = value; }

    void numberNewElements(QList<std::shared_ptr<Element>> elements);
    // Raises the counters above every number in use; they never go down.
    void updateCounters();
    qint64 getScanCounter() const { return scanCounter; }
    int getFeatureCounter() const { return featureCounter; }

signals:
    void elementCreatedSignal(sptr_<Element> element);
    void elementChangedSignal(sptr_<Element> element);
    void elementRemovedSignal(sptr_<Element> element);
    // A user's edit became an entry of the history.
    void historyChanged();

protected:
    bool viewUpdateEnabled = true;
    QList<MVCViewBase *> views;
    std::shared_ptr<ElementStore> store;
    ProjectSession *session = nullptr;
    // Open user edits and the actions they recorded so far.
    int userEdits = 0;
    QList<std::shared_ptr<MVCHistoryItem>> editItems;
    qint64 scanCounter = 0;
    int featureCounter = 1000;
};
