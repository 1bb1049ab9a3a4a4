/*
 * Keeps guarded pointers to the main window's parts and a table of view factories, and answers
 * with null or an empty list for what was not set or has been destroyed.
 */
#include "project/ViewRegistry.h"

#include "mvc/MVCBase.h"

void ViewRegistry::attachWindow(QWidget *host, QCustomMdiArea *area)
{
    host_ = host;
    area_ = area;
}

void ViewRegistry::forget()
{
    host_.clear();
    area_.clear();
    visibilityEditor_.clear();
    docks_.clear();
    factories_.clear();
}

QList<QCustomMdiSubWindow *> ViewRegistry::subWindows() const
{
    QList<QCustomMdiSubWindow *> found;
    if (!area_)
        return found;
    for (QMdiSubWindow *sub : area_->subWindowList(QMdiArea::CreationOrder))
        if (auto *window = qobject_cast<QCustomMdiSubWindow *>(sub))
            found << window;
    return found;
}

void ViewRegistry::setDock(int id, QWidget *dock)
{
    docks_.insert(id, dock);
}

QWidget *ViewRegistry::dock(int id) const
{
    // An unknown id and a dock destroyed meanwhile both read as null.
    return docks_.value(id);
}

MVCViewBase *ViewRegistry::dockView(int id) const
{
    // Null as well for a dock whose widget is not a view.
    return dynamic_cast<MVCViewBase *>(dock(id));
}

void ViewRegistry::setFactory(int viewType, Factory factory)
{
    factories_.insert(viewType, std::move(factory));
}

MVCViewBase *ViewRegistry::makeView(int viewType, QWidget *parent) const
{
    const auto found = factories_.constFind(viewType);
    return found == factories_.constEnd() ? nullptr : (*found)(parent);
}
