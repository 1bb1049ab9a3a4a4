/*
 * Shows the settings of one element, switching a stacked widget between a blank label and a page
 * with title and tree. A new selection is stored in shown_, the session's current model is
 * followed, and refresh rebuilds the page from shown_. Signals from that model lead back to
 * refresh or removeElement, so the display has a single source.
 */
#include "jobs/ElementPropertiesDock.h"

#include "elements/Elements.h"
#include "jobs/ElementSettingsChange.h"
#include "jobs/ElementSettingsTree.h"
#include "mvc/JobTableModel.h"
#include "project/ProjectSession.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDomDocument>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

ElementPropertiesDock::ElementPropertiesDock(ProjectSession *s, QWidget *parent)
    : QDockWidget(tr("Properties"), parent)
{
    setSession(s);
    pages_ = new QStackedWidget(this);
    blank_ = new QLabel(tr("Nothing selected"), pages_);
    blank_->setAlignment(Qt::AlignCenter);
    pages_->addWidget(blank_);
    auto *page = new QWidget(pages_);
    title_ = new QLabel(page);
    title_->setWordWrap(true);
    tree_ = new ElementSettingsTree(page);
    tree_->setEditable(false);
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(title_);
    layout->addWidget(tree_, 1);
    pages_->addWidget(page);
    setWidget(pages_);
}

bool ElementPropertiesDock::isBlank() const
{
    return pages_->currentWidget() == blank_;
}

void ElementPropertiesDock::clearViewBase()
{
    updateElement(nullptr);
}

void ElementPropertiesDock::updateElement(std::shared_ptr<Element> element)
{
    shown_ = std::move(element);
    // The model is looked up anew at each update, since the session may have another one by now.
    followModel();
    refresh();
}

void ElementPropertiesDock::removeElement(std::shared_ptr<Element> element)
{
    if (element && element == shown_)
        updateElement(nullptr);
}

void ElementPropertiesDock::followModel()
{
    ProjectSession *s = getSession();
    MVCModelBase *m = s ? s->getModel() : nullptr;
    // Connecting the same model twice would refresh twice for each change.
    if (m == followed_)
        return;
    if (followed_)
        disconnect(followed_, nullptr, this, nullptr);
    followed_ = m;
    if (!m)
        return;
    connect(m, &MVCModelBase::elementChangedSignal, this, [this](std::shared_ptr<Element> e) {
        if (e && e == shown_)
            refresh();
    });
    connect(m, &MVCModelBase::elementRemovedSignal, this, &ElementPropertiesDock::removeElement);
    // A closing project takes its elements along.
    connect(m, &QObject::destroyed, this, [this] {
        // With shown_ null, refresh takes the blank branch and does not ask the session for the
        // model being destroyed.
        shown_.reset();
        refresh();
    });
}

void ElementPropertiesDock::refresh()
{
    if (!shown_) {
        tree_->clearForm();
        pages_->setCurrentWidget(blank_);
        return;
    }
    // Index 1 is the settings page, because the constructor adds it after the blank label.
    pages_->setCurrentWidget(pages_->widget(1));
    const QString kind = JobTableModel::jobKindText(shown_);
    // The text for a null element stands for "no job kind"; such elements show their type name
    // instead.
    title_->setText(tr("%1 (%2)").arg(shown_->getName(), kind == JobTableModel::jobKindText(nullptr)
                                                             ? shown_->typeName()
                                                             : kind));
    // Stays empty without a session or a project file handler.
    QString base;
    if (ProjectSession *s = getSession())
        if (std::shared_ptr<KtpFileHandler> ktp = s->getKtpHandler())
            base = ktp->getFilePath();
    QDomDocument doc;
    tree_->showForm(ElementSettingsChange::formOf(*shown_, doc, base));
    tree_->setEditable(false);
}
