#pragma once

// A view that only keeps what the model tells it: the part of a view the
// frame works with, for views whose own window is built elsewhere.

#include "mvc/MVCBase.h"

#include <QList>

#include <memory>

// What a stand-in view was told last; enough for the frame to work with it.
class StandInViewState : public MVCViewBase
{
public:
    void clearViewBase() override { shown.clear(); }
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    QList<std::shared_ptr<Element>> shownElements() const { return shown; }
    std::shared_ptr<Element> lastUpdated() const { return last; }

protected:
    QList<std::shared_ptr<Element>> shown;
    std::shared_ptr<Element> last;
};
