#pragma once

#include "mvc/QCustomMdiArea.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class MVCViewBase;

// Keys of the main window's docks, in the window and in the registry.
enum DockId : int
{
    DockPanelA = 0,
    DockPanelB = 1,
    DockJobList = 2,
    DockPanelC = 3,
    DockJobEditor = 4,
    DockHistory = 5,
    DockProjectInfo = 6,
    DockImporter = 7
};

// Where the project's views live, as the main window hands it over: the
// window, its MDI area and its docks, and how the view kinds opened on
// demand are made. The project manager finds, opens and closes views
// through it without knowing the window; empty while no window is attached,
// and then no view opens.
class ViewRegistry
{
public:
    using Factory = std::function<MVCViewBase *(QWidget *parent)>;

    void attachWindow(QWidget *host, QCustomMdiArea *area);
    // Forgets the window, its docks and the factories.
    void forget();
    bool isAttached() const { return !area_.isNull(); }

    QWidget *host() const { return host_; }
    QCustomMdiArea *area() const { return area_; }
    // The area's sub-windows of the frame's own kind, in creation order.
    QList<QCustomMdiSubWindow *> subWindows() const;

    void setDock(int id, QWidget *dock);
    QWidget *dock(int id) const;
    MVCViewBase *dockView(int id) const;

    void setVisibilityEditor(QWidget *editor) { visibilityEditor_ = editor; }
    QWidget *visibilityEditor() const { return visibilityEditor_; }

    void setFactory(int viewType, Factory factory);
    bool canCreate(int viewType) const { return factories_.contains(viewType); }
    // Null for a kind without a factory.
    MVCViewBase *makeView(int viewType, QWidget *parent) const;

private:
    QPointer<QWidget> host_;
    QPointer<QCustomMdiArea> area_;
    QPointer<QWidget> visibilityEditor_;
    QHash<int, QPointer<QWidget>> docks_;
    QHash<int, Factory> factories_;
};
