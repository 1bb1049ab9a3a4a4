#pragma once

#include "mvc/MVCBase.h"

#include <QDockWidget>

#include <memory>

class ElementSettingsTree;
class QLabel;
class QPushButton;
class QStackedWidget;

// The job editor dock: the one element selected in the project with its
// name, kind, status and output file, and its settings as an editable tree.
// Apply writes the edited settings into the element as one step the user can
// undo; Revert drops them.
//
// The model tells every registered view of every changed element, so the
// dock keeps to the element it shows: it refreshes that one, and takes
// another only when that one is the single selected element (the project
// manager's selection or the job list's Edit).
class MVCJobEditorDock : public QDockWidget, public MVCViewBase
{
    Q_OBJECT

public:
    explicit MVCJobEditorDock(QWidget *parent = nullptr);

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;

    // Shows the element whatever else is selected; null empties the dock.
    void showElement(std::shared_ptr<Element> element);
    std::shared_ptr<Element> shownElement() const { return shown_; }

    ElementSettingsTree *settingsTree() const { return tree_; }
    QLabel *nameLabel() const { return name_; }
    QLabel *kindLabel() const { return kind_; }
    QLabel *statusLabel() const { return status_; }
    QLabel *outputLabel() const { return output_; }
    // Why the settings cannot be changed now; empty when they can.
    QLabel *noticeLabel() const { return notice_; }
    // What became of the last Apply: why an edit was refused, or that it
    // was applied.
    QLabel *messageLabel() const { return message_; }
    QPushButton *applyButton() const { return apply_; }
    QPushButton *revertButton() const { return revert_; }
    // The empty page is showing.
    bool isBlank() const;

    // The status of a job in the user's words.
    static QString statusText(const std::shared_ptr<Element> &element);

public slots:
    // True when the element took the edits.
    bool applyEdits();
    void revertEdits();

private:
    void refresh(bool keepEdits);
    // Why the shown element's settings cannot be changed now; empty when
    // they can.
    QString lockReason() const;
    QString basePath() const;
    void updateButtons();

    std::shared_ptr<Element> shown_;
    QStackedWidget *pages_ = nullptr;
    QLabel *blank_ = nullptr;
    QLabel *name_ = nullptr;
    QLabel *kind_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *output_ = nullptr;
    QLabel *notice_ = nullptr;
    QLabel *message_ = nullptr;
    ElementSettingsTree *tree_ = nullptr;
    QPushButton *apply_ = nullptr;
    QPushButton *revert_ = nullptr;
};
