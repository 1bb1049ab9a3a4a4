/*
 * Shows the open project's processable elements as table rows and drives the runner that computes
 * them. Changes in the model arrive through updateElement and removeElement, which add, refresh or
 * drop rows. User actions go the other way: a button or click passes through preProcess and
 * enqueueJob into the runner's queue, and startQueue sets it going. The runner's signals then come
 * back to update progress and state. Status, flags and selection live on the elements themselves,
 * so code that changes one calls notify afterwards to make it known. The project actions need a
 * session, which setModel supplies, and are skipped without one.
 */
#include "jobs/MVCJobList.h"

#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/JobProcessHelper.h"
#include "mvc/JobTableModel.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const char *const kStartIcon = ":/img/Icon_Set_Blue/button_start_R.png";

// Gives null both for a null element and for one that cannot be processed, so callers need to test
// only one pointer.
std::shared_ptr<ElementProcessable> processableOf(const std::shared_ptr<Element> &elem)
{
    return std::dynamic_pointer_cast<ElementProcessable>(elem);
}

// The context menus set and clear this same bit through their own constant kHidden, so the two
// values must stay equal.
constexpr unsigned kHiddenFlag = 0x8;

} // namespace

MVCJobList::MVCJobList(QWidget *parent) : QDockWidget(parent)
{
    setViewType(WTypeJobList);
    setObjectName(QStringLiteral("MVCJobList"));
    jobHelper_ = new JobProcessHelper(this);
    jobModel_ = new JobTableModel(this);

    auto *body = new QWidget(this);
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(2, 2, 2, 2);
    tableView_ = new QTableView(body);
    tableView_->setModel(jobModel_);
    tableView_->setObjectName(QStringLiteral("tw_jobs"));
    // The table's own selection is off because being selected is a property of the element;
    // selectJobs works it out from the click and the modifier keys.
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    // Without this policy the view would not emit customContextMenuRequested, which opens the
    // menus.
    tableView_->setContextMenuPolicy(Qt::CustomContextMenu);
    tableView_->verticalHeader()->hide();
    tableView_->horizontalHeader()->setSectionResizeMode(JobTableModel::ButtonColumn,
                                                         QHeaderView::ResizeToContents);
    // Sized by fitJobColumn: the header's own fitting measures only the rows
    // on screen, and the name is a label placed in the cell.
    tableView_->horizontalHeader()->setSectionResizeMode(JobTableModel::LabelColumn,
                                                         QHeaderView::Interactive);
    tableView_->horizontalHeader()->setStretchLastSection(true);
    processButton_ =
        new QPushButton(QIcon(QString::fromLatin1(kStartIcon)), tr("Process all Jobs"), body);
    processButton_->setObjectName(QStringLiteral("pb_process"));
    layout->addWidget(tableView_);
    layout->addWidget(processButton_);
    setWidget(body);
    updateViewMode();

    // Queued, so the slot runs from the event loop after the runner's emitting code has moved on.
    // endQueue relies on this when it delivers the waiting calls itself.
    connect(jobHelper_, &JobProcessHelper::jobStateChanged, this, &MVCJobList::onJobStateChanged,
            Qt::QueuedConnection);
    connect(jobHelper_, &JobProcessHelper::updateStatusElement, this,
            &MVCJobList::onUpdateStatusElement);
    connect(jobModel_, &JobTableModel::startStopIndex, this, &MVCJobList::onProcessRow);
    connect(tableView_, &QTableView::customContextMenuRequested, this,
            &MVCJobList::onContextMenuRequest);
    // The lambda drops the button's checked flag, which would otherwise be passed on as the
    // element type to process.
    connect(processButton_, &QPushButton::clicked, this,
            [this] { onProcessAll(ElementType::Abstract); });
    // Qt emits clicked for the first click of a double click, so onSelected has already run on the
    // row by the time onOpen is called.
    connect(tableView_, &QTableView::clicked, this, &MVCJobList::onSelected);
    connect(tableView_, &QTableView::doubleClicked, this, &MVCJobList::onOpen);
}

MVCJobList::~MVCJobList()
{
    // The model may have gone with its project already; only the open
    // project's model is still there to be told. The session is asked, never
    // the model, which may be gone.
    if (model && session && model == session->getModel())
        model->unregisterView(this);
    // The runner's signals must not reach a half-destroyed list.
    jobHelper_->disconnect(this);
    // Deleted by hand although the dock is its parent: the base class would delete it only after
    // this class's members are destroyed.
    delete jobHelper_;
    jobHelper_ = nullptr;
}

// ------------------------------------------------------------ model view

void MVCJobList::setModel(MVCModelBase *value)
{
    MVCViewBase::setModel(value);
    if (ProjectSession *own = value ? value->getSession() : nullptr) {
        setSession(own);
        // The runner moves to the new session together with the list, so both work on the same
        // project.
        jobHelper_->setSession(own);
    }
}

// Asks the session on each call instead of keeping a pointer, so a model that has gone is not used
// by mistake while the list still holds its session.
MVCModelBase *MVCJobList::projectModel() const
{
    ProjectSession *s = getSession();
    return s ? s->getModel() : nullptr;
}

MVCControllerBase *MVCJobList::projectController() const
{
    ProjectSession *s = getSession();
    return s ? s->getController() : nullptr;
}

ProjectManager *MVCJobList::hub() const
{
    ProjectSession *s = getSession();
    return s ? s->getManager() : nullptr;
}

bool MVCJobList::isHidden(const std::shared_ptr<Element> &elem) const
{
    return elem && (elem->getFlags() & kHiddenFlag);
}

void MVCJobList::showRowFor(int row)
{
    const bool hidden = isHidden(jobModel_->getElement(row));
    // setRowHidden wants the opposite of "show", hence the flip: with showHidden_ on, a job that
    // carries the flag gives false and stays visible, and one without it gives true.
    tableView_->setRowHidden(row, showHidden_ ? !hidden : hidden);
    // Showing or hiding a row can change which visible name is the widest.
    fitJobColumn();
}

// Starts from the width the header title needs and raises it to the widest visible label, so the
// column can shrink as well as grow. With a title of 60 and visible labels of 80 and 120 the
// result is 120; a label of 200 in a hidden row does not count.
void MVCJobList::fitJobColumn()
{
    QHeaderView *header = tableView_->horizontalHeader();
    int width = header->sectionSizeHint(JobTableModel::LabelColumn);
    for (int row = 0; row < jobModel_->rowCount(); ++row)
        if (!tableView_->isRowHidden(row))
            if (const QLabel *label = jobModel_->getLabel(row))
                width = std::max(width, label->sizeHint().width());
    if (header->sectionSize(JobTableModel::LabelColumn) != width)
        header->resizeSection(JobTableModel::LabelColumn, width);
}

void MVCJobList::addRow(const std::shared_ptr<Element> &elem)
{
    const int row = jobModel_->addJob(elem);
    // The model holds the button, label and bar of a row, but index widgets belong to the view, so
    // they have to be placed cell by cell once the row exists.
    tableView_->setIndexWidget(jobModel_->index(row, JobTableModel::ButtonColumn),
                               jobModel_->getButton(row));
    tableView_->setIndexWidget(jobModel_->index(row, JobTableModel::LabelColumn),
                               jobModel_->getLabel(row));
    tableView_->setIndexWidget(jobModel_->index(row, JobTableModel::BarColumn),
                               jobModel_->getBar(row));
    // A job can arrive with the hidden flag already set, so the new row is matched to the current
    // view mode at once.
    showRowFor(row);
}

void MVCJobList::clearViewBase()
{
    jobModel_->clearJobs();
}

// Serves for insertion, update and removal alike: the element's present state decides whether it
// belongs in the list, and its row, negative when it has none, decides what has to be done.
void MVCJobList::updateElement(std::shared_ptr<Element> element)
{
    auto processable = processableOf(element);
    const int row = jobModel_->getRow(element);
    // A vectorizer group holds the lines of a drawing (imported, or traced by
    // a vectorizer job) and leaves with its layout or the annotation export:
    // no task writes it on its own, and as a job it could only fail.
    const bool job = processable && processable->isProcessable() &&
                     element->getType() != ElementType::VectorizerGroup;
    if (!job) {
        // A job whose processable flag was cleared leaves the list.
        if (row >= 0)
            jobModel_->removeJob(element);
        return;
    }
    if (row < 0) {
        addRow(element);
        return;
    }
    jobModel_->updateJobRow(element);
    // The row is looked up afresh rather than carried over the update, and a negative answer is
    // left alone.
    const int now = jobModel_->getRow(element);
    if (now >= 0)
        showRowFor(now);
}

void MVCJobList::removeElement(std::shared_ptr<Element> element)
{
    jobModel_->removeJob(element);
}

// Announces a change by handing the element to the model's addElement, also when the model already
// has it. Status, flags and selection must therefore be set before the call.
void MVCJobList::notify(const std::shared_ptr<Element> &elem, bool withChildren)
{
    if (MVCModelBase *m = projectModel())
        m->addElement(elem, withChildren);
}

// ------------------------------------------------------------ main window

bool MVCJobList::openLayoutFile(const QString &file)
{
    ProjectManager *manager = hub();
    return manager && manager->requestLayout(file, 1);
}

void MVCJobList::openSinglePanoView(std::shared_ptr<ElementScan> scan)
{
    if (ProjectManager *manager = hub())
        manager->requestPanorama(scan);
}

void MVCJobList::generateStandardViews()
{
    if (ProjectManager *manager = hub())
        manager->requestStandardViews(true);
}

void MVCJobList::openProject(const QString &ktpFile)
{
    if (ProjectManager *manager = hub())
        manager->requestProject(ktpFile, true);
}

// ------------------------------------------------------------ processing

bool MVCJobList::finishBusyTool()
{
    MVCControllerBase *ctrl = projectController();
    if (!ctrl)
        return false;
    const std::shared_ptr<MVCTool> tool = ctrl->getCurrentTool();
    if (!tool || !tool->isToolBusy())
        return false;
    // The true result makes onSelected and onProcessRow drop the click that led here: it ends the
    // tool's work and does nothing to the row, so the user clicks again to act on it.
    ctrl->resetTool();
    return true;
}

// One button both starts and stops: while a task runs the call stops everything, otherwise it
// queues the jobs of the given type, with Abstract standing for all types. Jobs with the hidden
// flag are left out even when the list is showing the hidden ones.
void MVCJobList::onProcessAll(int type)
{
    if (ProjectManager::isAnyTaskRunning() || jobHelper_->isRunning()) {
        qDebug() << "Stop all Processes";
        // Keeps clicks off the rows while the jobs are being stopped. This function does not
        // enable the table again.
        tableView_->setEnabled(false);
        jobHelper_->dequeueAndStop(nullptr);
        return;
    }
    if (ProjectManager *manager = hub())
        manager->saveAllElements(false);
    // Every job of this start reads the project as it is now, saved or not.
    const std::shared_ptr<const QString> state = jobHelper_->takeProjectState();
    // The row count is read on every pass because preparing a registration can add feature-find
    // jobs to the project while the loop runs.
    for (int row = 0; row < jobModel_->rowCount(); ++row) {
        const std::shared_ptr<Element> job = jobModel_->getElement(row);
        if (!job || (type != ElementType::Abstract && job->getType() != type) || isHidden(job))
            continue;
        // For a registration this may call onProcessAll again for the feature-find jobs and return
        // false; the nested call queues and starts those, then this loop carries on with its next
        // row.
        if (!preProcess(job))
            continue;
        if (!enqueueJob(job, state))
            continue;
        // JOB_RUNS is set on queueing, so it covers waiting jobs too. The cast cannot give null
        // here, since preProcess turns away anything that is not processable.
        processableOf(job)->setStatus(ktdefs::JOB_RUNS);
        job->setMarked(false);
        job->setSelected(false);
        jobModel_->updateJobRow(job);
        notify(job);
    }
    jobHelper_->startQueue();
    update();
}

void MVCJobList::onProcessElem(std::shared_ptr<Element> elem)
{
    int row = jobModel_->getRow(elem);
    // Asked for a job it was never shown (the model's views were not being
    // told when the job came in, or the job left the list when it last
    // ended): the list takes it in as it would have then.
    if (row < 0) {
        updateElement(elem);
        row = jobModel_->getRow(elem);
    }
    // If updateElement did not accept the element as a job there is still no row, and the request
    // is dropped.
    if (row >= 0)
        onProcessRow(row);
}

bool MVCJobList::onStartElem(std::shared_ptr<Element> elem)
{
    if (!elem)
        return false;
    // Must come before onProcessElem, because onProcessRow would take a job that is queued or
    // running off again.
    if (jobHelper_->getCurrent() == elem || jobHelper_->queued().contains(elem))
        return true;
    onProcessElem(elem);
    const auto processable = processableOf(elem);
    // onProcessElem returns nothing, so the outcome is read back from the runner and the status. A
    // waiting job whose request was used up by a busy tool is in neither place and gives false.
    return jobHelper_->getCurrent() == elem || jobHelper_->queued().contains(elem) ||
           (processable && processable->getStatus() == ktdefs::JOB_RUNS);
}

// Works as a toggle for one job: the current one is stopped, a queued one is taken back, and any
// other that passes preProcess is queued and started.
void MVCJobList::onProcessRow(int row)
{
    if (finishBusyTool())
        return;
    qDebug() << "Proc only one Row = " << row;
    const std::shared_ptr<Element> job = jobModel_->getElement(row);
    if (!job || !preProcess(job))
        return;
    auto processable = processableOf(job);
    if (jobHelper_->getCurrent() == job) {
        jobHelper_->dequeueAndStop(nullptr);
        return;
    }
    // The runner may pick the job up between the check above and this call. takeQueued then finds
    // nothing, and the second look at getCurrent catches it; without that look a job that had just
    // begun would be queued a second time.
    const bool wasQueued = jobHelper_->takeQueued(job);
    const bool becameCurrent = !wasQueued && jobHelper_->getCurrent() == job;
    if (becameCurrent)
        jobHelper_->dequeueAndStop(nullptr);
    if (wasQueued || becameCurrent) {
        // Back to 0, the status at which onSelected lets a job be edited.
        processable->setStatus(0);
        jobModel_->updateJobRow(job);
        update();
        return;
    }
    if (enqueueJob(job, jobHelper_->takeProjectState())) {
        qDebug() << "Job Helper Added Element: " << job->typeName();
        job->setMarked(false);
        job->setSelected(false);
        processable->setStatus(ktdefs::JOB_RUNS);
        jobModel_->updateJobRow(job);
        ProjectSession *s = getSession();
        if (s)
            s->getManager()->saveAllElements(false);
        notify(job);
        // Has to happen before startQueue: a view that still has the output file open is closed
        // before the job can begin to write it.
        if (s && s->isLockedFile(processable->getOutputFile()))
            s->getManager()->closeView(processable->getOutputFile());
        jobHelper_->startQueue();
    }
    update();
}

bool MVCJobList::enqueueJob(const std::shared_ptr<Element> &job,
                            const std::shared_ptr<const QString> &projectState)
{
    if (!jobHelper_->enqueue(job, projectState))
        return false;
    // A job that draws or exports scans keeps those it was made with; one
    // the user disabled since is still read, and the user hears of it.
    disabledNamed_.remove(job.get());
    auto processable = processableOf(job);
    ProjectSession *s = getSession();
    // Just these kinds of job are checked for disabled scans; for others the function reports
    // success here without a note.
    const bool readsScans = std::dynamic_pointer_cast<ElementBaseSection>(job) ||
                            job->getType() == ElementType::CloudExport;
    if (!processable || !s || !readsScans)
        return true;
    QStringList names;
    for (const std::shared_ptr<ElementScan> &scan : s->disabledScans(processable->getUsedScans()))
        names << scan->getName();
    // The key is a bare pointer that identifies the job without keeping it alive. An entry is made
    // only when there are names, so a missing key means there is nothing to tell.
    if (!names.isEmpty())
        disabledNamed_.insert(job.get(), names);
    return true;
}

// More than a check: for a registration the call can save, choose the origin scan or start other
// jobs. Call it only when the job is really about to be queued.
bool MVCJobList::preProcess(std::shared_ptr<Element> elem)
{
    auto processable = processableOf(elem);
    // A finished job is refused until its status is reset, as onEditJob does.
    if (!processable || processable->getStatus() == ktdefs::JOB_DONE)
        return false;
    if (elem->getType() == ElementType::Registration)
        return preProcessRegistration(elem);
    return true;
}

// Goes through its conditions in a fixed order, and the first that settles the matter returns.
// True means the registration can be queued now; false means it must wait, either for a save or
// for feature-find jobs.
bool MVCJobList::preProcessRegistration(std::shared_ptr<Element> elem)
{
    TicTocHelper timer(QStringLiteral("MVCJobList::preProcessRegistration"));
    ProjectSession *s = getSession();
    if (!s)
        return false;
    // The job starts from the registration as saved; when another program's
    // change refused the save, the user hears whose change was kept and the
    // job waits rather than compute from what was not written.
    if (!s->saveRegistration() && s->getVYXx() && !s->getVYXx()->getPath().isEmpty()) {
        // Reached only when getVYXx gives an object with a path; a save that fails without one
        // does not hold the job back.
        indexsave::tell(*s->getVYXx(), tr("The registration before the job"), this);
        return false;
    }
    // Feature-find children hold the registration back by being there; their status is not looked
    // at.
    if (!elem->getChildren(ElementType::FeatureFind, false).isEmpty())
        return false;
    const QList<std::shared_ptr<Element>> scans = elem->getChildren(ElementType::Scan, true);
    QList<std::shared_ptr<Element>> geodetic = elem->getChildren(ElementType::GeodeticPoint, false);
    // A lone scan with too few geodetic points simply becomes the origin, and no feature finding
    // is started. One scan and two points end here; one scan and three points go on to the steps
    // below.
    if (scans.size() == 1 && geodetic.size() < 3) {
        s->setOrigin(std::dynamic_pointer_cast<ElementScan>(scans.first()));
        return true;
    }
    // When jobs were added they are started in place of the registration, which this call leaves
    // unqueued.
    if (s->addFeatureFindJobs(false)) {
        onProcessAll(ElementType::FeatureFind);
        return false;
    }
    // Points with status bit 0x2 do not count towards the three asked for below: five points of
    // which three have the bit leave two. Running backwards keeps the indexes still to be visited
    // valid after a removal.
    for (int i = int(geodetic.size()) - 1; i >= 0; --i) {
        auto feature = std::dynamic_pointer_cast<ElementFeature>(geodetic.at(i));
        if (feature && (feature->getStatus() & 0x2))
            geodetic.removeAt(i);
    }
    if (geodetic.size() < 3 && !s->getOriginScan()) {
        for (const std::shared_ptr<Element> &candidate : scans) {
            auto scan = std::dynamic_pointer_cast<ElementScan>(candidate);
            // The first scan with neither bit becomes the origin: a status of 0x2 qualifies, 0x81
            // does not. If none qualifies, the registration still goes ahead without an origin set
            // here.
            if (scan && !(scan->getRegStatus() & (0x1 | 0x80))) {
                s->setOrigin(scan);
                break;
            }
        }
    }
    return true;
}

void MVCJobList::onSelected(QModelIndex index)
{
    if (finishBusyTool())
        return;
    const std::shared_ptr<Element> job = jobModel_->getElement(index.row());
    auto processable = processableOf(job);
    if (!processable || processable->getStatus() == ktdefs::JOB_RUNS)
        return;
    MVCControllerBase *ctrl = projectController();
    // Ends the work on the previously edited job before the selection changes under it.
    if (ctrl)
        ctrl->resetTool();
    selectJobs(job, QGuiApplication::keyboardModifiers());
    if (!job->isSelected())
        return;
    // Only a job alone in the selection is the one the user edits.
    MVCModelBase *m = projectModel();
    // A project without a model counts as a single selection. With three jobs selected the clicked
    // one stays selected but is neither marked nor given a tool.
    if (processable->getStatus() == 0 && (!m || m->getSelectedElements().size() == 1)) {
        job->setMarked(true);
        if (ctrl)
            ctrl->setTool(job->getType(), job);
    }
    // selectJobs leaves this notice to its caller when the job ends up selected, so it goes out
    // after the mark has been set.
    notify(job);
}

void MVCJobList::selectJobs(const std::shared_ptr<Element> &job, Qt::KeyboardModifiers keys)
{
    // As in any list: a plain click selects the job alone, Ctrl adds or
    // takes away one, Shift takes the shown rows from the last plain or Ctrl
    // click to this one. The selection is the elements' own, which the other
    // views show as well, so a plain click ends theirs too.
    QList<std::shared_ptr<Element>> wanted;
    const int row = jobModel_->getRow(job);
    const std::shared_ptr<Element> anchor = anchor_.lock();
    // An anchor that was deleted or has left the list gives -1, and the Shift click is then
    // treated as if Shift were not held.
    const int from = anchor ? jobModel_->getRow(anchor) : -1;
    if ((keys & Qt::ShiftModifier) && from >= 0 && row >= 0) {
        // Works in both directions: with the anchor in row 5 and a click in row 2, rows 2 to 5 are
        // taken, less those not shown.
        for (int r = std::min(from, row); r <= std::max(from, row); ++r)
            if (!tableView_->isRowHidden(r))
                if (std::shared_ptr<Element> e = jobModel_->getElement(r))
                    if (processableOf(e))
                        wanted << e;
    } else {
        // The anchor moves only in this branch, so several Shift clicks in a row all extend from
        // the same job.
        anchor_ = job;
        // A Ctrl click on a selected job leaves wanted empty, which is what takes the job out.
        if (!(keys & Qt::ControlModifier) || !job->isSelected())
            wanted << job;
    }
    QList<std::shared_ptr<Element>> current;
    if (MVCModelBase *m = projectModel())
        current = m->getSelectedElements();
    // Ctrl keeps the rest of the selection. Skipping the clicked job stops one just taken out from
    // coming back: with A and B selected, a Ctrl click on B leaves A alone.
    if (keys & Qt::ControlModifier) {
        for (const std::shared_ptr<Element> &e : qAsConst(current))
            if (e != job && !wanted.contains(e))
                wanted << e;
    }
    // What leaves the selection is announced before what joins it, so that
    // a view that follows a single selection sees it single.
    for (const std::shared_ptr<Element> &e : qAsConst(current))
        if (!wanted.contains(e)) {
            e->setSelected(false);
            notify(e);
        }
    job->setSelected(wanted.contains(job));
    for (const std::shared_ptr<Element> &e : qAsConst(wanted))
        if (e != job && !e->isSelected()) {
            e->setSelected(true);
            notify(e);
        }
    if (!job->isSelected())
        notify(job);
}

void MVCJobList::onOpen(QModelIndex index)
{
    openJobResult(jobModel_->getElement(index.row()));
}

void MVCJobList::endQueue()
{
    ending_ = true;
    jobHelper_->endRun();
    // The runner's notices come queued; those still waiting are handled
    // now, before the project's views and model go.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    ending_ = false;
}

// Shows a finished job's product in the way that suits its type: in a view of the program, in the
// desktop's own application, or as a folder. For any other status the call does nothing.
void MVCJobList::openJobResult(std::shared_ptr<Element> elem)
{
    auto processable = processableOf(elem);
    if (!processable || processable->getStatus() != ktdefs::JOB_DONE)
        return;
    const QString output = processable->getOutputFile();
    ProjectManager *manager = hub();
    switch (elem->getType()) {
    case ElementType::Scan:
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(elem)) {
            // The display settings are written to the scan first, because the request that follows
            // passes nothing but the scan.
            scan->setPanoMaxVisRow(4096);
            scan->setPanoMaxVisCol(8192);
            scan->setPanoLayerTypes(0x300000);
            scan->setPanoPlanar(ConfigFileHandler::getInstance()->getBool(
                QStringLiteral("PanoramaOpenPlanar"), true));
            openSinglePanoView(scan);
        }
        break;
    case ElementType::Section:
    case ElementType::CylindricalSection:
    case ElementType::PolySection:
    case ElementType::CurveSection:
        openLayoutFile(output);
        break;
    case ElementType::Merger:
    case ElementType::WebExport:
    case ElementType::Registration:
    case ElementType::CloudExport:
    case ElementType::PhotoMatch:
        QDesktopServices::openUrl(QUrl::fromLocalFile(output));
        break;
    case ElementType::Mesh:
        if (manager)
            manager->getSingletonView(WType3dView, nullptr);
        break;
    case ElementType::Volume:
        if (manager)
            manager->getSingletonView(WType3dView, nullptr);
        QDesktopServices::openUrl(QUrl::fromLocalFile(output));
        break;
    case ElementType::VectorizerGroup:
        // Opens the folder that holds the output, not the file itself.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(output).absolutePath()));
        break;
    case ElementType::FeatureFind:
        if (auto find = std::dynamic_pointer_cast<ElementFeatureFind>(elem))
            openSinglePanoView(find->getScan());
        break;
    case ElementType::Transform:
        // A transform job's product is a project of its own.
        endQueue();
        // The new project is opened only if the current one did close; on a refusal the product
        // stays unopened. The output path was read before closing.
        if (manager && manager->closeProject())
            openProject(output);
        break;
    default:
        break;
    }
}

void MVCJobList::onUpdateStatusElement(std::shared_ptr<Element> elem, QString msg, float part,
                                       float base)
{
    // Progress can still come in for a job that has left the list; it is dropped.
    const int row = jobModel_->getRow(elem);
    if (row < 0)
        return;
    auto *bar = qobject_cast<QProgressBar *>(
        tableView_->indexWidget(jobModel_->index(row, JobTableModel::BarColumn)));
    if (!bar)
        return;
    // The bar takes whole numbers, so both values are scaled by 100: part 1.5 of base 3 becomes
    // 150 of 300. The maximum goes first because Qt ignores a value outside the range.
    bar->setMaximum(int(base * 100));
    bar->setValue(int(part * 100));
    // Qt replaces %p, %v and %m in this text with the percentage, value and number of steps.
    bar->setFormat(msg);
}

// setShowHidden merely stores its flag; this call has to follow it to bring the rows and the title
// in line.
void MVCJobList::updateViewMode()
{
    for (int row = 0; row < jobModel_->rowCount(); ++row)
        showRowFor(row);
    setWindowTitle(showHidden_ ? tr("Job List (hidden)") : tr("Job List"));
}
