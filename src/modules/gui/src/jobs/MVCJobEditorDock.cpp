/*
 * Keeps one element in shown_ and brings nearly everything visible up to date through refresh,
 * which fills the labels, loads the settings tree and locks or unlocks it. Model notifications
 * enter through updateElement and removeElement, while showElement switches elements and drops
 * unapplied edits. applyEdits passes the tree's edits to ElementSettingsChange and gives the
 * resulting change to the model's history. The message label lies outside refresh: a change of the
 * tree's modified state clears it, so a result text has to be set last.
 */
#include "jobs/MVCJobEditorDock.h"

#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/ElementSettingsChange.h"
#include "jobs/ElementSettingsTree.h"
#include "mvc/JobTableModel.h"
#include "project/ProjectSession.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDomDocument>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

MVCJobEditorDock::MVCJobEditorDock(QWidget *parent) : QDockWidget(parent)
{
    setViewType(WTypeJobEdit);
    setWindowTitle(tr("Job Editor"));

    pages_ = new QStackedWidget(this);
    blank_ = new QLabel(tr("No job selected"), pages_);
    blank_->setAlignment(Qt::AlignCenter);
    pages_->addWidget(blank_);

    auto *page = new QWidget(pages_);
    auto *form = new QFormLayout;
    name_ = new QLabel(page);
    kind_ = new QLabel(page);
    status_ = new QLabel(page);
    status_->setWordWrap(true);
    output_ = new QLabel(page);
    output_->setWordWrap(true);
    output_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(tr("Name:"), name_);
    form->addRow(tr("Type:"), kind_);
    form->addRow(tr("Status:"), status_);
    form->addRow(tr("Output file:"), output_);
    tree_ = new ElementSettingsTree(page);
    notice_ = new QLabel(page);
    notice_->setWordWrap(true);
    message_ = new QLabel(page);
    message_->setWordWrap(true);
    apply_ = new QPushButton(tr("&Apply"), page);
    revert_ = new QPushButton(tr("Re&vert"), page);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(revert_);
    buttons->addWidget(apply_);
    auto *layout = new QVBoxLayout(page);
    layout->addLayout(form);
    layout->addWidget(notice_);
    layout->addWidget(tree_, 1);
    layout->addWidget(message_);
    layout->addLayout(buttons);
    // Added after blank_, so this page has index 1, the number refresh uses to bring it up.
    pages_->addWidget(page);
    setWidget(pages_);

    connect(apply_, &QPushButton::clicked, this, &MVCJobEditorDock::applyEdits);
    connect(revert_, &QPushButton::clicked, this, &MVCJobEditorDock::revertEdits);
    // A result text speaks of the edits as they stood at the last Apply, so it goes when the
    // modified state changes.
    connect(tree_, &ElementSettingsTree::modifiedChanged, this, [this] {
        message_->clear();
        updateButtons();
    });
    // Comes last, because refresh uses the tree, the labels and both buttons.
    showElement(nullptr);
}

bool MVCJobEditorDock::isBlank() const
{
    return pages_->currentWidget() == blank_;
}

void MVCJobEditorDock::clearViewBase()
{
    showElement(nullptr);
}

void MVCJobEditorDock::updateElement(std::shared_ptr<Element> element)
{
    if (!element) {
        showElement(nullptr);
        return;
    }
    // Checked before the selection, so the shown element stays current even when it is no longer
    // selected, and edits being typed survive the update.
    if (element == shown_) {
        refresh(true);
        return;
    }
    if (!element->isSelected())
        return;
    // Without a model the element's own selected flag decides. With two elements selected the dock
    // stays on what it shows.
    MVCModelBase *m = getModel();
    if (m && m->getSelectedElements().size() != 1)
        return;
    showElement(element);
}

void MVCJobEditorDock::removeElement(std::shared_ptr<Element> element)
{
    if (element && element == shown_)
        showElement(nullptr);
}

void MVCJobEditorDock::showElement(std::shared_ptr<Element> element)
{
    shown_ = std::move(element);
    message_->clear();
    refresh(false);
}

QString MVCJobEditorDock::statusText(const std::shared_ptr<Element> &element)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable)
        return tr("Not a processing job");
    const int status = processable->getStatus();
    QString text;
    switch (status) {
    case 0:
        text = tr("Not processed");
        break;
    case ktdefs::JOB_RUNS:
        text = tr("Running");
        break;
    case ktdefs::JOB_DONE:
        text = tr("Done");
        break;
    case ktdefs::JOB_INTERRUPTED:
        text = tr("Stopped");
        break;
    case ktdefs::JOB_AUTOSTART:
        text = tr("Waiting to start");
        break;
    // Any other code is looked up as a failure; one without a failure text reads the same as
    // status 0.
    default:
        text = JobTableModel::failureText(status);
        if (text.isEmpty())
            text = tr("Not processed");
        break;
    }
    const QString note =
        status == ktdefs::JOB_RUNS ? QString() : processable->getProcText().trimmed();
    // A finished job with the note "3 files" gives "Done (3 files)". Both arguments are filled in
    // one pass, so a "%1" inside the note stays as it is.
    return note.isEmpty() ? text : tr("%1 (%2)").arg(text, note);
}

// The first reason that applies wins: a running registration reports that it is being processed,
// not that it has its own views. A stopped or failed job passes the status checks and can be
// edited unless its type forbids it.
QString MVCJobEditorDock::lockReason() const
{
    if (!shown_)
        return QString();
    if (auto processable = std::dynamic_pointer_cast<ElementProcessable>(shown_)) {
        const int status = processable->getStatus();
        if (status == ktdefs::JOB_RUNS || status == ktdefs::JOB_AUTOSTART)
            return tr("The job is being processed; its settings can be changed once it has "
                      "ended.");
        if (status == ktdefs::JOB_DONE)
            return tr("The job is done and its results belong to these settings. Use \"Edit\" "
                      "in the job list to change it.");
    }
    // Reading its form builds the registration's observations anew beside
    // the ones it holds; it is changed through the registration's views.
    if (shown_->getType() == ElementType::Registration)
        return tr("The registration is changed in its own views.");
    // The new element only tests whether the factory can build this type and is dropped at once.
    if (!ElementFactory::getInstance()->createElement(shown_->getType()))
        return tr("Elements of this kind cannot be edited here.");
    return QString();
}

QString MVCJobEditorDock::basePath() const
{
    if (ProjectSession *s = getSession())
        if (std::shared_ptr<KtpFileHandler> ktp = s->getKtpHandler())
            return ktp->getFilePath();
    return QString();
}

void MVCJobEditorDock::refresh(bool keepEdits)
{
    if (!shown_) {
        tree_->clearForm();
        pages_->setCurrentWidget(blank_);
        updateButtons();
        return;
    }
    pages_->setCurrentWidget(pages_->widget(1));
    name_->setText(shown_->getName());
    const QString kind = JobTableModel::jobKindText(shown_);
    // The text for a null element serves as the mark of "no job kind"; an element that gets the
    // same text shows its type name instead.
    kind_->setText(kind == JobTableModel::jobKindText(nullptr) ? shown_->typeName() : kind);
    status_->setText(statusText(shown_));
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(shown_);
    output_->setText(processable ? processable->getOutputFile() : QString());
    // What the user typed and has not applied yet stays; a task that changed
    // the element meanwhile does not take it away.
    if (!keepEdits || !tree_->isModified()) {
        QDomDocument doc;
        tree_->showForm(ElementSettingsChange::formOf(*shown_, doc, basePath()));
    }
    const QString locked = lockReason();
    tree_->setEditable(locked.isEmpty());
    notice_->setText(locked);
    notice_->setVisible(!locked.isEmpty());
    updateButtons();
}

void MVCJobEditorDock::updateButtons()
{
    const bool can = shown_ && tree_->isEditable() && tree_->isModified();
    apply_->setEnabled(can);
    // Revert does not ask for an editable tree: edits typed before a job started can still be
    // dropped while it runs, though not applied.
    revert_->setEnabled(shown_ && tree_->isModified());
}

bool MVCJobEditorDock::applyEdits()
{
    if (!shown_ || !tree_->isModified())
        return false;
    // The status may have changed since the tree was shown.
    refresh(true);
    if (!tree_->isEditable())
        return false;
    QString reason;
    std::shared_ptr<ElementSettingsChange> change =
        ElementSettingsChange::apply(shown_, tree_->edits(), basePath(), &reason);
    // On a refusal the edits stay in the tree, so the user can correct them and apply again.
    if (!change) {
        message_->setText(tr("Not applied: %1").arg(reason));
        return false;
    }
    // Held separately because the model calls below can come back into this dock and change
    // shown_.
    const std::shared_ptr<Element> element = shown_;
    // Reloads the form from the element, which now holds the applied values.
    refresh(false);
    MVCModelBase *m = getModel();
    // An element outside the model keeps the applied settings but gets no undo step.
    if (m && m->containsElement(element)) {
        m->addHistoryItem(change);
        m->addElement(element, false);
    }
    message_->setText(tr("Applied."));
    return true;
}

void MVCJobEditorDock::revertEdits()
{
    tree_->revert();
    message_->clear();
    // Updates that arrived while edits were pending left the form alone, so it is read anew from
    // the element here.
    refresh(false);
}
