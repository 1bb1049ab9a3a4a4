#include "mvc/StandInViews.h"

#include "elements/Elements.h"

void StandInViewState::updateElement(std::shared_ptr<Element> element)
{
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

MVCJobEditorDock::MVCJobEditorDock(QWidget *parent) : QDockWidget(parent)
{
    typed(this, WTypeJobEdit, tr("Job Editor"));
}
