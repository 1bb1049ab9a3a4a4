/*
 * Gives view windows their type and title, and records the elements that have been shown. The
 * constructors pass themselves through one template, so docks and plain widgets take the same
 * path. The update and remove calls keep a list without duplicates, plus the element given last.
 */
#include "StandInViews.h"

#include "elements/Elements.h"

void StandInViewState::updateElement(std::shared_ptr<Element> element)
{
    // A null element is still remembered as the last one, but it does not enter the list.
    last = element;
    if (element && !shown.contains(element))
        shown << element;
}

void StandInViewState::removeElement(std::shared_ptr<Element> element)
{
    shown.removeOne(element);
}

namespace {

template <class T> void typed(T *view, int type, const QString &title)
{
    view->setViewType(type);
    view->setWindowTitle(title);
}

} // namespace

MVCJobList::MVCJobList(QWidget *parent) : QDockWidget(parent)
{
    typed(this, WTypeJobList, tr("Job List"));
}

MVCJobEditorDock::MVCJobEditorDock(QWidget *parent) : QDockWidget(parent)
{
    typed(this, WTypeJobEdit, tr("Job Editor"));
}

MVCHistoryViewDock::MVCHistoryViewDock(QWidget *parent) : QDockWidget(parent)
{
    typed(this, WTypeHistory, tr("History"));
}

MVCImportView::MVCImportView(QWidget *parent) : QDockWidget(parent)
{
    typed(this, WTypeAdvImporter, tr("Import"));
}

MVCViewer3D::MVCViewer3D(QWidget *parent) : QWidget(parent)
{
    typed(this, WType3dView, tr("3D View"));
}

MVCRegistrationView::MVCRegistrationView(QWidget *parent) : QWidget(parent)
{
    typed(this, WTypeRegSplit, tr("Registration Editor"));
}
