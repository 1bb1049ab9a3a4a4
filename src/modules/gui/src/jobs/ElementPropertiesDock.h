#pragma once

#include "mvc/MVCBase.h"

#include <QDockWidget>
#include <QPointer>

#include <memory>

class ElementSettingsTree;
class QLabel;
class QStackedWidget;

// The Properties dock: the settings of the one element selected in the
// project, read-only, in the same tree as the job editor. The project
// manager hands it the selection; it follows changes and the removal of the
// element it shows through the project's model.
class ElementPropertiesDock : public QDockWidget, public MVCViewBase
{
    Q_OBJECT

public:
    explicit ElementPropertiesDock(ProjectSession *session, QWidget *parent = nullptr);

    void clearViewBase() override;
    // The selected element, or null when none or several are selected.
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;

    std::shared_ptr<Element> shownElement() const { return shown_; }
    ElementSettingsTree *settingsTree() const { return tree_; }
    QLabel *titleLabel() const { return title_; }
    bool isBlank() const;

private:
    void refresh();
    void followModel();

    std::shared_ptr<Element> shown_;
    QPointer<MVCModelBase> followed_;
    QStackedWidget *pages_ = nullptr;
    QLabel *blank_ = nullptr;
    QLabel *title_ = nullptr;
    ElementSettingsTree *tree_ = nullptr;
};
