#pragma once

// The docks and single views the project manager opens and registers, in the
// form they have until their own windows are built: each carries its view
// type, keeps what the model tells it, and has the calls the project manager
// makes on it. They move to files of their own when they grow real contents.

#include "mvc/MVCBase.h"

#include <QDockWidget>
#include <QWidget>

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

class MVCJobEditorDock : public QDockWidget, public StandInViewState
{
    Q_OBJECT
public:
    explicit MVCJobEditorDock(QWidget *parent = nullptr);
};
