/*
 * Keeps the elements a view was told of, each once, with the latest update beside them.
 */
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
