// What the job list does when the runner reports a started, finished or
// prepared job and the end of a run.

#include "ConstellationTask.h"
#include "StatisticsHandler.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementMerger.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mvc/JobTableModel.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"
#include "projectfiles/ZybFileHandler.h"
#include "views/QVisibilityEditor.h"
#include "widgets/StandardMessages.h"

#include <QDebug>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTextCodec>

namespace {

const char *const kStartIcon = ":/img/Icon_Set_Blue/button_start_R.png";
const char *const kStopIcon = ":/img/Icon_Set_Red/button_stop2.png";

// The scans taking part in a registration and what the follow-up needs to
// know of them.
struct RegistrationScans
{
    QList<std::shared_ptr<ElementScan>> scans;
    bool unused = false;
    bool unregistered = false;
};

RegistrationScans registrationScans(const std::shared_ptr<Element> &registration)
{
    RegistrationScans found;
    for (const std::shared_ptr<Element> &child :
         registration->getChildren(ElementType::Scan, true)) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(child);
        if (!scan || (scan->getRegStatus() & (0x1 | 0x80)))
            continue;
        found.scans << scan;
        if (scan->getRegStatus() & 0x100)
            found.unused = true;
        if (!(scan->getRegStatus() & 0x4))
            found.unregistered = true;
    }
    if (found.scans.size() == 1)
        found.unused = true;
    return found;
}

bool isLatin1(const QString &text)
{
    QTextCodec *codec = QTextCodec::codecForName("ISO-8859-1");
    return codec && codec->canEncode(text);
}

// Statuses that carry no error: not processed, running, done.
constexpr int kNoErrorBits = ktdefs::JOB_RUNS | ktdefs::JOB_DONE | ktdefs::STATUSERROR_NONE;
// A job that ran: done, or failed with no reason it could name.
constexpr int kRanBits = kNoErrorBits | ktdefs::JOB_FAILED;

} // namespace

void MVCJobList::onJobStateChanged(std::shared_ptr<Element> elem, JobProcessHelper::JobState state)
{
    ProjectSession *const s = getSession();
    switch (state) {
    case JobProcessHelper::JobStarted: {
        processButton_->setText(tr("Stop Processing"));
        processButton_->setIcon(QIcon(QString::fromLatin1(kStopIcon)));
        auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
        if (processable && s && s->isLockedFile(processable->getOutputFile()))
            s->getManager()->closeView(processable->getOutputFile());
        break;
    }
    case JobProcessHelper::RunEnded:
    case JobProcessHelper::RunStopped: {
        for (int row = 0; row < jobModel_->rowCount(); ++row) {
            const std::shared_ptr<Element> job = jobModel_->getElement(row);
            auto processable = std::dynamic_pointer_cast<ElementProcessable>(job);
            if (!processable || processable->getStatus() != ktdefs::JOB_RUNS)
                continue;
            processable->setStatus(0);
            jobModel_->updateJobRow(job);
            notify(job);
        }
        // Every job of the run has ended and was told of.
        disabledNamed_.clear();
        if (s)
            s->getManager()->saveAllElements(false);
        processButton_->setText(tr("Process all Jobs"));
        processButton_->setIcon(QIcon(QString::fromLatin1(kStartIcon)));
        jobModel_->setEnableAllJobs(true);
        tableView_->setEnabled(true);
        break;
    }
    case JobProcessHelper::RegistrationPrepared:
        if (elem && elem->getType() == ElementType::Registration)
            onRegistrationPrepared(elem);
        break;
    case JobProcessHelper::JobFinished:
        if (!s || !s->getModel())
            return;
        onJobFinished(elem);
        break;
    default:
        qDebug() << "MVCJobList::onJobStateChanged"
                 << " Unknown Code" << int(state);
        break;
    }
    update();
}

void MVCJobList::onRegistrationPrepared(std::shared_ptr<Element> elem)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    if (!processable)
        return;
    const int status = processable->getStatus();
    qDebug() << "Registration done ... prepared " << status;
    const RegistrationScans taking = registrationScans(elem);

    tellRegistrationFindings(status);

    processable->setStatus(0);
    if (ProjectSession *s = getSession())
        s->refreshScanColors();
    notify(elem, true);
    notify(elem);

    if (taking.scans.isEmpty() || taking.unused)
        return;
    const bool error = (status & ~kNoErrorBits) != 0;
    if (taking.unregistered) {
        StandardMessages::getInstance()->showMessage(1024, this);
        StandardMessages::getInstance()->finalize(1024);
    } else if (!error) {
        StandardMessages::getInstance()->showMessage(2048, this);
        StandardMessages::getInstance()->finalize(2048);
    }
}

bool MVCJobList::tellRegistrationFindings(int status)
{
    // Each reported finding gets its message, also when several come together.
    static const QList<QPair<int, int>> findings = {
        {ktdefs::STATUSERROR_UNINITSCANS, 371},
        {0x20000000, 373},
        {ktdefs::STATUSERROR_SAVE, 347},
        {ktdefs::STATUSERROR_INDEPENDENTGRAPH, 378},
        {int(ConstellationTask::STATUSERROR_AMBIGUOUS), 391},
    };
    bool told = false;
    for (const auto &finding : findings)
        if (status & finding.first) {
            StandardMessages::getInstance()->showMessage(finding.second, nullptr);
            told = true;
        }
    return told;
}

void MVCJobList::tellJobFailed(const std::shared_ptr<Element> &elem, int status)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    const QString output = processable ? processable->getOutputFile() : QString();
    const QString shown = output.isEmpty() ? elem->getName() : QFileInfo(output).fileName();
    // The status text is the number followed by the names of its bits; a
    // bit without a name is given as its code.
    QString reason =
        ktdefs::jobStatusText(quint32(status)).trimmed().section(QLatin1Char(' '), 1, -1);
    if (reason.isEmpty())
        reason = tr("code 0x%1").arg(quint32(status), 0, 16);
    QMessageBox box(QMessageBox::Warning, tr("Information"),
                    tr("%1 %2 has ended without a result: %3\n\nThe job stays in the list to "
                       "be started again.")
                        .arg(JobTableModel::jobKindText(elem), shown, reason),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void MVCJobList::onJobFinished(std::shared_ptr<Element> elem)
{
    ProjectSession *const s = getSession();
    MVCModelBase *mdl = s ? s->getModel() : nullptr;
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    if (!elem || !mdl)
        return;
    // Taken now: what follows may handle the end of the run meanwhile.
    const QStringList disabled = disabledNamed_.take(elem.get());
    const bool stopped = processable && processable->getStatus() == ktdefs::JOB_INTERRUPTED;
    // A stopped cache build stays stopped while the views hear of its end: a
    // 3D view that handles its events meanwhile and finds the job neither
    // queued nor stopped would start it again at once.
    if (stopped && elem->getType() != ElementType::View3D)
        processable->setStatus(0);
    // A job that stays in the list as the user stopped it, for the user to
    // start again.
    bool keepStopped = false;
    MVCControllerBase *ctrl = s->getController();
    const std::shared_ptr<MVCTool> tool = ctrl ? ctrl->getCurrentTool() : nullptr;
    if (!tool || !tool->isToolBusy())
        notify(elem);
    jobModel_->updateJobRow(elem);
    const int status = processable ? processable->getStatus() : 0;
    qDebug() << "Job Done: " << elem->getType() << status << ktdefs::jobStatusText(quint32(status));
    if (status == ktdefs::JOB_DONE)
        StatisticsHandler::getInstance()->addToQueue(QStringLiteral("/Statistics/Elements"),
                                                     QVariant::fromValue(elem));

    // What a job changed goes into the index; a save that another program's
    // change refuses is the user's to know.
    const auto saveRegistration = [this, s] {
        if (!s->saveRegistration() && s->getVYXx())
            indexsave::tell(*s->getVYXx(), tr("The registration after the finished job"), this);
    };
    bool split = false;
    // A job that could not run (its status holds a reason, not only that it
    // failed) says why, once: by the message of its kind below, else by the
    // reason its status gives.
    const bool failed = (status & ~kRanBits) != 0 && !(status & ktdefs::JOB_INTERRUPTED);
    bool told = false;
    switch (elem->getType()) {
    case ElementType::Section:
        if (status == ktdefs::JOB_DONE) {
            // Its layout is written: listed in the project, it comes back
            // with the project.
            s->listLayout(std::dynamic_pointer_cast<ElementBaseSection>(elem));
            autoOpenAndMerge(elem);
        }
        break;
    case ElementType::Scan: {
        auto scan = std::dynamic_pointer_cast<ElementScan>(elem);
        if (scan && (scan->getRegStatus() & 0x80) && status != ktdefs::JOB_DONE) {
            processable->setStatus(0);
            StandardMessages::getInstance()->showMessage(227, this);
            told = true;
        } else {
            saveRegistration();
        }
        notify(elem, true);
        break;
    }
    case ElementType::FeatureFind: {
        auto find = std::dynamic_pointer_cast<ElementFeatureFind>(elem);
        // A failed search found nothing to trust: it stays in the list to be
        // run again, and the registration is left as it was.
        if (!find || status != ktdefs::JOB_DONE)
            break;
        const std::shared_ptr<ElementScan> scan = find->getScan();
        if (scan) {
            for (const std::shared_ptr<ElementFeature> &feature :
                 std::as_const(find->foundFeatures))
                scan->addChild(feature);
            notify(scan, true);
        }
        find->foundFeatures.clear();
        mdl->removeElement(elem, nullptr, true);
        saveRegistration();
        break;
    }
    case ElementType::Registration:
        // A registration that could not start (no scan it can place, no
        // connected group) ends here, not as prepared: its findings are
        // told as after a prepared one.
        if (failed)
            told = tellRegistrationFindings(status);
        saveRegistration();
        s->refreshScanColors();
        if (status == ktdefs::JOB_DONE) {
            generateStandardViews();
            notify(elem, true);
        }
        break;
    case ElementType::View3D:
        // A stopped cache build keeps its row, stopped: the 3D views do not
        // start it again by themselves, the user does from here. A build
        // that ended leaves the list.
        if (processable && stopped) {
            processable->setStatus(ktdefs::JOB_INTERRUPTED);
            keepStopped = true;
        } else if (processable) {
            processable->setProcessable(false);
            processable->setStatus(0);
        }
        for (const std::shared_ptr<Element> &scan : mdl->getElementsOfType(ElementType::Scan))
            notify(scan, true);
        notify(elem, true);
        break;
    case ElementType::AutoVectorizer: {
        if (processable)
            processable->setProcessable(false);
        const std::shared_ptr<Element> parent = elem->getParent();
        if (auto group = std::dynamic_pointer_cast<ElementVectorizerGroup>(parent)) {
            notify(group, true);
            // Every vectorizer group is made to go once its last line went.
            if (group->getChildList().size() <= 1)
                mdl->removeElement(group, nullptr, true);
        }
        mdl->removeElement(elem, nullptr, true);
        break;
    }
    case ElementType::ContourVectorizer:
        qDebug() << "Missing: Contour job status post process";
        break;
    case ElementType::VectorizerGroup:
        notify(elem, true);
        break;
    case ElementType::Merger:
        if (status != ktdefs::JOB_DONE && status != 0) {
            split = s->getManager()->splitMerger(elem);
            told = true;
        }
        break;
    case ElementType::CylindricalSection:
    case ElementType::PolySection:
    case ElementType::CurveSection:
        if (status != 0 && status != ktdefs::JOB_DONE) {
            qDebug() << "MVCJobList::onJobStateChanged"
                     << "Element: " << elem->getName() << elem->typeName();
            StandardMessages::getInstance()->showMessage(219, this);
            told = true;
        }
        break;
    case ElementType::WebExport:
        if (status != 0 && status != ktdefs::JOB_DONE) {
            qDebug() << "MVCJobList::onJobStateChanged"
                     << "Element: " << elem->getName() << elem->typeName();
            auto web = std::dynamic_pointer_cast<ElementWeb>(elem);
            MireveldApplication *app = MireveldApplication::instance();
            const QString tmp = app ? app->getTmpPath() : QString();
            const bool cloudHtml = web && !isLatin1(tmp) && !isLatin1(web->getOutputFile()) &&
                                   web->getExportType(6) && web->getPanoViewType() == 3;
            StandardMessages::getInstance()->showMessage(cloudHtml ? 246 : 219, this);
            told = true;
        }
        break;
    case ElementType::Colorize:
        if (status == ktdefs::JOB_DONE) {
            auto colorize = std::dynamic_pointer_cast<ElementColorize>(elem);
            const std::shared_ptr<ElementScan> scan = colorize ? colorize->getScan() : nullptr;
            if (scan) {
                if (s->getVYXx())
                    s->getVYXx()->setDataType(scan->getScanID(), 7);
                saveRegistration();
                // The scan's features stay with it: only its place in the
                // tree is renewed, so that every view reloads it.
                const QList<std::shared_ptr<Element>> parents = scan->getParentList();
                mdl->removeElement(scan, nullptr, false);
                for (const std::shared_ptr<Element> &parent : parents)
                    parent->addChild(scan);
                notify(scan);
            }
            mdl->removeElement(elem, nullptr, true);
        }
        break;
    default:
        qDebug() << "MVCJobList::onJobStateChanged"
                 << "Code: Done "
                 << "Unknown Type: " << elem->typeName();
        break;
    }

    if (failed && !told)
        tellJobFailed(elem, status);
    showJobNote(elem, disabled);

    // A job that left the model (or the list) is not brought back by this.
    if (keepStopped)
        jobModel_->updateJobRow(elem);
    else if (!split && processable && processable->getStatus() != ktdefs::JOB_DONE &&
             processable->isProcessable() && mdl->containsElement(elem)) {
        processable->setStatus(0);
        notify(elem, true);
    }
}

void MVCJobList::showJobNote(const std::shared_ptr<Element> &elem, const QStringList &disabled)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    QString note = processable ? processable->getProcText().trimmed() : QString();
    if (!disabled.isEmpty()) {
        if (!note.isEmpty())
            note += QLatin1String("\n\n");
        note += tr("The job names scans that are disabled: %1. They were read as the job "
                   "names them; edit the job's scans to leave them out.")
                    .arg(disabled.join(QStringLiteral(", ")));
    }
    if (note.isEmpty())
        return;
    const QString output = processable->getOutputFile();
    const QString shown = output.isEmpty() ? elem->getName() : QFileInfo(output).fileName();
    QMessageBox box(
        QMessageBox::Information, tr("Information"),
        tr("%1 %2 has ended with a note:\n\n%3").arg(JobTableModel::jobKindText(elem), shown, note),
        QMessageBox::Ok, this);
    // Names and notes are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void MVCJobList::autoOpenAndMerge(std::shared_ptr<Element> elem)
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(elem);
    if (!section)
        return;
    const QString layout = section->getOutputFile();
    // A project that is closing opens no view: its controller has let go of
    // the model before the views go, whichever way the close came.
    const MVCControllerBase *ctrl = projectController();
    if (ending_ || (ctrl && !ctrl->getModel()))
        return;
    bool opened = false;
    if (section->isStandardView())
        opened = openLayoutFile(layout);
    if (!ConfigFileHandler::getInstance()->getBool(QStringLiteral("AutoMerge"), false))
        return;
    if (!opened && !openLayoutFile(layout))
        return;

    // The merger covers the tiles the layout holds; a layout without tiles
    // has nothing to merge.
    ZybFileHandler zyb;
    if (!zyb.readXMLFile(layout)) {
        qWarning() << Q_FUNC_INFO << "cannot read" << layout;
        return;
    }
    zyb.setActiveLayerType(1);
    cv::Mat lo, hi;
    zyb.getLayoutBounds(lo, hi);
    if (lo.empty() || hi.empty() || lo.at<double>(0) > hi.at<double>(0) ||
        lo.at<double>(1) > hi.at<double>(1)) {
        qWarning() << Q_FUNC_INFO << "no tiles in" << layout;
        return;
    }
    const double x0 = lo.at<double>(0), y0 = lo.at<double>(1);
    const double x1 = hi.at<double>(0), y1 = hi.at<double>(1);

    ProjectSession *s = getSession();
    if (!s)
        return;
    auto merger = std::dynamic_pointer_cast<ElementMerger>(
        ElementFactory::getInstance()->createElement(ElementType::Merger));
    if (!merger)
        return;
    s->initElement(merger);
    section->addChild(merger);
    merger->setProjection(section->getViewProjection());
    merger->setProjectionMatrix(section->getViewMatrix());
    merger->setSelected(false);
    merger->setMarked(false);
    merger->setCut(false);
    merger->setTransparent(false);
    if (auto *editor =
            qobject_cast<QVisibilityEditor *>(s->getManager()->views().visibilityEditor()))
        merger->setVisible(editor->isTypeVisible(ElementType::Merger));
    merger->setPendingPoint(QPointF(x0, y0));
    merger->setPolygon(QPolygonF(
        {QPointF(x0, y0), QPointF(x0, y1), QPointF(x1, y1), QPointF(x1, y0), QPointF(x0, y0)}));
    const QString folder = QFileInfo(merger->getOutputFile()).absolutePath();
    const QString output =
        folder + "/" + QFileInfo(layout).completeBaseName() +
        ConfigFileHandler::getInstance()->getQString(QStringLiteral("AutoMergeExtension"),
                                                     QStringLiteral("_AutoMerger")) +
        ".png";
    merger->setOutputFile(
        ktdefs::changeSuffix(output, ktdefs::imageType2QString(merger->getImageType())));
    notify(merger);
}
