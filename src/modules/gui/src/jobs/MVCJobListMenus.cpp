// The job list's context menus: one for the job under the mouse, one for
// several selected jobs.

#include "dialogs/DuplicateDlg.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementPDFAdapter.h"
#include "elements/Elements.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobEditorDock.h"
#include "jobs/MVCJobList.h"
#include "mvc/JobTableModel.h"
#include "project/ProjectManager.h"
#include "widgets/StandardMessages.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QUrl>

namespace {

constexpr unsigned kHidden = 0x8;
// Rights carried by the element, one bit each: flags of 0x140 permit renaming and deleting but not
// duplicating.
constexpr unsigned kMayRename = 0x40;
constexpr unsigned kMayDelete = 0x100;
constexpr unsigned kMayDuplicate = 0x200;

// Null and elements that cannot be processed give 0, the same as a job not yet processed, so
// callers that care must test the element as well.
int statusOf(const std::shared_ptr<Element> &elem)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    return processable ? processable->getStatus() : 0;
}

} // namespace

void MVCJobList::onContextMenuRequest(QPoint pos)
{
    // A right click outside the selection is about the job under the mouse
    // alone, as in any list; inside it, about all selected jobs.
    const int row = tableView_->rowAt(pos.y());
    if (std::shared_ptr<Element> under = row >= 0 ? jobModel_->getElement(row) : nullptr)
        if (!under->isSelected() && statusOf(under) != 1 &&
            std::dynamic_pointer_cast<ElementProcessable>(under))
            selectJobs(under, Qt::NoModifier);
    QList<std::shared_ptr<Element>> jobs;
    if (MVCModelBase *m = projectModel())
        jobs = m->getSelectedElements();
    // The selection belongs to the whole project and may hold elements that are not jobs. One job
    // selected along with two such elements therefore gets the single menu. Going backwards keeps
    // the remaining indexes valid.
    for (int i = int(jobs.size()) - 1; i >= 0; --i)
        if (!std::dynamic_pointer_cast<ElementProcessable>(jobs.at(i)))
            jobs.removeAt(i);
    if (jobs.size() < 2)
        onContextMenuRequestSingle(pos);
    else
        onContextMenuRequestMulti(pos, jobs);
}

void MVCJobList::deleteJobs(const QList<std::shared_ptr<Element>> &jobs)
{
    StandardMessages::getInstance()->showMessage(4096, this);
    // One question covers the whole list and comes before the first removal; any answer but Yes
    // leaves all the jobs in place.
    if (StandardMessages::getInstance()->finalize(4096) != QMessageBox::Yes)
        return;
    MVCModelBase *m = projectModel();
    if (!m)
        return;
    for (const std::shared_ptr<Element> &job : jobs) {
        // A job without the right to be deleted is passed over silently while the others still go.
        if (!(job->getFlags() & kMayDelete))
            continue;
        // The two setEnabled calls belong together: leaving the loop between them would keep the
        // model switched off.
        m->setEnabled(false);
        m->removeElement(job, nullptr, true);
        m->setEnabled(true);
        // The cast gives null for a job that is not a section, and unlistLayout is called with it
        // all the same, so it has to accept null.
        if (ProjectSession *s = getSession())
            s->unlistLayout(std::dynamic_pointer_cast<ElementBaseSection>(job));
    }
}

void MVCJobList::onContextMenuRequestMulti(const QPoint &, QList<std::shared_ptr<Element>> &jobs)
{
    qDebug() << "MVCJobList::onContextMenuRequestMulti: " << jobs.size();
    QMenu menu(this);
    QAction *remove = menu.addAction(tr("&Delete"));
    // The action follows the view mode and not the single jobs: in the normal list all chosen jobs
    // get the flag, in the hidden list all lose it.
    QAction *hide = menu.addAction(isShowHidden() ? tr("&Show") : tr("&Hide"));
    QAction *chosen = menu.exec(QCursor::pos());
    MVCControllerBase *ctrl = projectController();
    // Takes the tool off whatever job it was working on before any job is deleted or hidden. This
    // happens even when the menu is dismissed.
    if (ctrl)
        ctrl->setTool(MVCControllerBase::SelectTool, nullptr);
    if (!chosen)
        return;
    if (chosen == remove) {
        deleteJobs(jobs);
    } else if (chosen == hide) {
        qDebug() << "Hide/unhide Elements";
        for (const std::shared_ptr<Element> &job : std::as_const(jobs)) {
            // Only the one bit changes and the rights are kept: 0x340 becomes 0x348 when hidden
            // and 0x340 again when shown.
            if (isShowHidden())
                job->setFlags(job->getFlags() & ~kHidden);
            else
                job->setFlags(job->getFlags() | kHidden);
            updateViewMode();
            notify(job);
        }
    }
    if (ctrl)
        ctrl->resetTool();
}

void MVCJobList::onContextMenuRequestSingle(const QPoint &pos)
{
    // A click below the last row gives -1. The job then stays null, and of all the entries only
    // the switch between normal and hidden list is enabled.
    const int row = tableView_->rowAt(pos.y());
    std::shared_ptr<Element> job;
    QString displayFile;
    MVCControllerBase *ctrl = projectController();
    if (row != -1) {
        job = jobModel_->getElement(row);
        auto processable = std::dynamic_pointer_cast<ElementProcessable>(job);
        // No menu at all opens for a job with status 1.
        if (!processable || processable->getStatus() == 1)
            return;
        if (ctrl)
            ctrl->resetTool();
        job->setSelected(true);
        notify(job);
        // A job without an output file falls back to its name here, and showInFolder later
        // receives this text.
        displayFile =
            processable->getOutputFile().isEmpty() ? job->getName() : processable->getOutputFile();
    }
    const int status = statusOf(job);
    const unsigned flags = job ? job->getFlags() : 0;

    QMenu menu(this);
    QAction *edit = menu.addAction(tr("&Edit"));
    // Edit and Open need status 2, while Rename and Start processing need any other. A job with
    // status 0 is edited by clicking its row instead.
    edit->setEnabled(job && status == 2);
    QAction *duplicate = menu.addAction(tr("Dupli&cate"));
    duplicate->setEnabled(job && (flags & kMayDuplicate));
    QAction *rename = menu.addAction(tr("&Rename"));
    rename->setEnabled(job && status != 2 && (flags & kMayRename));
    QAction *remove = menu.addAction(tr("&Delete"));
    remove->setEnabled(job && (flags & kMayDelete));
    // Stays null unless the job under the mouse has status 0, which is why the comparison further
    // down tests it first.
    QAction *removeWaiting = nullptr;
    if (job && status == 0)
        removeWaiting = menu.addAction(tr("Delete non processed"));
    QAction *folder = menu.addAction(tr("&Show in Folder"));
    folder->setEnabled(bool(job));
    QAction *hide = menu.addAction(isShowHidden() ? tr("&Unhide") : tr("&Hide"));
    hide->setEnabled(bool(job));
    QAction *mode = menu.addAction(isShowHidden() ? tr("Show Job List") : tr("Show hidden"));
    menu.addSeparator();
    QAction *start = nullptr;
    QAction *open = nullptr;
    if (job) {
        start = menu.addAction(tr("Start processing"));
        start->setEnabled(status != 2);
        open = menu.addAction(tr("Open"));
        open->setEnabled(status == 2);
    }

    // The menu runs its own event loop, so a job can change while it is open. The shared pointer
    // keeps the element alive, and openJobResult checks the status again before it opens anything.
    QAction *chosen = menu.exec(QCursor::pos());
    if (!chosen)
        return;
    if (chosen == edit) {
        onEditJob(job);
    } else if (chosen == duplicate) {
        if (ProjectManager *manager = hub())
            manager->onDuplicateElement(job);
    } else if (chosen == rename) {
        RenameDlg dialog(getSession(), QApplication::activeWindow());
        dialog.setElement(job);
        dialog.exec();
    } else if (chosen == remove) {
        // The tool lets go of the job before it can be removed.
        if (ctrl)
            ctrl->setTool(MVCControllerBase::SelectTool, nullptr);
        deleteJobs({job});
    } else if (removeWaiting && chosen == removeWaiting) {
        deleteNonProcessed();
    } else if (chosen == folder) {
        showInFolder(job, displayFile);
    } else if (chosen == hide) {
        qDebug() << "Hide/unhide Element";
        if (isShowHidden())
            job->setFlags(job->getFlags() & ~kHidden);
        else
            job->setFlags(job->getFlags() | kHidden);
        updateViewMode();
        notify(job);
    } else if (chosen == mode) {
        setShowHidden(!isShowHidden());
        updateViewMode();
    } else if (start && chosen == start) {
        // Passes the element and not the row found earlier, since rows may have shifted while the
        // menu was open.
        onProcessElem(job);
    } else if (open && chosen == open) {
        openJobResult(job);
    }
}

// Turns a finished job back into one that can be edited and run again. A registration is handled
// on its own path: its results are cleared in the session and the function ends there.
void MVCJobList::onEditJob(std::shared_ptr<Element> job)
{
    ProjectSession *s = getSession();
    if (!s)
        return;
    MVCControllerBase *ctrl = s->getController();
    if (ctrl)
        ctrl->resetTool();
    if (job->getType() == ElementType::Registration) {
        if (QuestionMessage::question(500, this) != QMessageBox::Yes)
            return;
        s->clearRegistration();
        s->clearFeatures(nullptr);
        // Returns to the normal list in case the hidden jobs were being shown.
        setShowHidden(false);
        updateViewMode();
        return;
    }
    QMessageBox box(QMessageBox::Question, tr("Question"),
                    tr("Job files will be overwritten if you edit. To avoid that simply duplicate "
                       "the job instead.<br><br>Are you sure?"),
                    QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
    // This button has no standard code, so the answer is told by comparing the clicked button and
    // not by the result of exec.
    QPushButton *duplicate = box.addButton(tr("Duplicate"), QMessageBox::ActionRole);
    box.exec();
    if (box.clickedButton() == duplicate) {
        s->getManager()->onDuplicateElement(job);
        return;
    }
    // Escape and closing the box do not count as Yes, so the job is left as it was.
    if (box.clickedButton() != box.button(QMessageBox::Yes))
        return;
    // The cast is used unchecked: the menu enables Edit only at status 2, and statusOf gives that
    // only for a processable element.
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(job);
    // Without this reset preProcess would refuse to run the job again.
    processable->setStatus(0);
    // A view that has the output open is closed before cleanElement works on the job.
    if (s->isLockedFile(processable->getOutputFile()))
        s->getManager()->closeView(processable->getOutputFile());
    jobHelper_->cleanElement(job);
    // Leaves the job as a single click on an unprocessed row would: selected, marked and with its
    // tool set, and announced only after that.
    job->setSelected(true);
    job->setMarked(true);
    if (ctrl)
        ctrl->setTool(job->getType(), job);
    notify(job);
    // The user chose to edit the job: its settings are put in front of them.
    if (auto *editor =
            qobject_cast<MVCJobEditorDock *>(s->getManager()->views().dock(DockJobEditor))) {
        editor->showElement(job);
        editor->show();
        editor->raise();
    }
}

// Ignores the selection and goes through all rows, including those the current view mode does not
// show.
void MVCJobList::deleteNonProcessed()
{
    // Gathered first and removed in one go, so that no row shifts while the loop is counting.
    QList<std::shared_ptr<Element>> waiting;
    for (int row = 0; row < jobModel_->rowCount(); ++row) {
        const std::shared_ptr<Element> job = jobModel_->getElement(row);
        if (job && statusOf(job) == 0 && (job->getFlags() & kMayDelete))
            waiting << job;
    }
    // With nothing to delete the user is not asked.
    if (waiting.isEmpty())
        return;
    if (QuestionMessage::question(505, QApplication::activeWindow()) != QMessageBox::Yes)
        return;
    if (MVCModelBase *m = getModel())
        m->removeElements(waiting);
}

void MVCJobList::showInFolder(std::shared_ptr<Element> elem, const QString &displayFile)
{
    QString file = displayFile;
    const int type = elem->getType();
    // For these types the folder shown is that of the PDF, when the element has one to name, and
    // not that of the text passed in.
    if (ElementType::isUnrolled(type))
        if (auto pdf = std::dynamic_pointer_cast<ElementPDFAdapter>(elem))
            file = pdf->getPDFFilePath();
    // The file name is cut off and the folder opened: /data/job/plan.pdf leads to /data/job.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}
