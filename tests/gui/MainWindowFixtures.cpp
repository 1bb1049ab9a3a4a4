/*
 * Builds the sample projects that the main-window tests copy, and answers the message boxes those
 * tests raise. fixtures() runs the sample and converter programs, derives an unregistered and a
 * registered project in one temporary folder, and has the standard views rendered through a local
 * window and runJob(). ModalAnswers works from a timer while a modal call blocks its caller, so an
 * instance has to exist before the call that opens the box. The project manager from pm() is
 * shared by all windows and tests, so each window is attached before use and detached after its
 * project is closed.
 */
#include "MainWindowFixtures.h"

#include "LayoutTask.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QThread>

namespace mainwindowtest {

std::shared_ptr<ProjectManager> pm()
{
    return ProjectManager::getInstance();
}

ModalAnswers::ModalAnswers(QStringList buttons) : buttons(std::move(buttons))
{
    // The timer fires inside the nested event loop of a modal window, so the answer arrives while
    // the caller is still blocked. The connection ends with the timer, a member, and so cannot
    // outlive this.
    QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
    timer.start(10);
}

void ModalAnswers::poll()
{
    // A message box may sit on a progress page that is modal itself: the box
    // is answered first.
    QWidget *modal = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(top) && top->isVisible())
            modal = top;
    if (!modal)
        modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    QString text;
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        text = box->text();
    // Only the first visible label with a text counts: once text is filled, later labels no longer
    // replace it.
    for (QLabel *label : modal->findChildren<QLabel *>())
        if (label->isVisibleTo(modal) && text.isEmpty())
            text = label->text();
    // The order of the wanted texts is their priority: with {"Yes", "OK"}, a window showing both
    // gets Yes. "&Yes" matches "Yes" once its mnemonic mark is removed. A window without a match
    // stays open and is tried again at the next tick.
    for (const QString &wanted : qAsConst(buttons))
        for (QAbstractButton *b : modal->findChildren<QAbstractButton *>())
            if (b->isVisibleTo(modal) && b->text().remove('&') == wanted) {
                texts << text;
                b->click();
                // Leaves at once, as the click may have destroyed the window whose buttons are
                // being walked.
                return;
            }
}

bool anyContains(const QStringList &texts, const QString &part)
{
    for (const QString &t : texts)
        if (t.contains(part))
            return true;
    return false;
}

qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // From a line like "VmRSS:  12345 kB" the six-character label is cut, the rest trimmed to
    // "12345 kB" and split at the blank, which gives 12345.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

void runJob(const std::shared_ptr<ElementBaseSection> &job)
{
    auto task = LayoutTask::getInstance();
    task->setElement(job);
    task->setMode(LayoutTask::FETCH | LayoutTask::LAYOUT);
    task->initScanSource();
    task->start();
    // Events are handled between waits of at most 50 ms, so what the task's thread posts to this
    // one is delivered during the run.
    while (!task->isFinished()) {
        QCoreApplication::processEvents();
        task->wait(50);
    }
    task->setElement(nullptr);
    task->releaseScanSource();
}

// f.raw marks the projects as built. It is set only after both index files were saved, so a call
// that fails earlier leaves it empty and the next call tries again. f.registered stays empty
// unless exactly three section jobs were found.
const Fixtures &fixtures()
{
    static TempFolder folder;
    static Fixtures f;
    if (!f.raw.isEmpty())
        return f;
    // The layout task reads the scans through the scan-index plug-in.
    ScanReaderPlugInManager::getInstance(QString())->loadPlugins();
    const QString ptx = folder.file("room.ptx");
    if (QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE), {ptx, "60", "120"}) != 0)
        return f;
    const QString out = folder.file("raw/room.ktp");
    if (QProcess::execute(vyxtest::besideTests(VYX_CONVERTER_EXE), {"-c", "-i", ptx, "-o", out}) !=
        0)
        return f;
    // The converter places its scans from outside; the raw project has them
    // waiting for registration.
    vyx::VYXx rawIndex;
    KtpFileHandler rawKtp;
    if (!rawKtp.readXMLFile(out) || !rawIndex.readXMLFile(rawKtp.getScanSourcePaths().value(0)))
        return f;
    for (qint64 id : rawIndex.getScanIDs())
        rawIndex.setScanStatus(id, 0);
    rawIndex.saveXMLFile();

    // Copied after the raw index was saved, so the copy starts with the same status 0 and only its
    // own scans are then set to registered.
    QProcess::execute("cp", {"-a", folder.file("raw"), folder.file("reg")});
    const QString ktpPath = folder.file("reg/room.ktp");
    KtpFileHandler ktp;
    if (!ktp.readXMLFile(ktpPath))
        return f;
    vyx::VYXx index;
    if (!index.readXMLFile(ktp.getScanSourcePaths().value(0)))
        return f;
    for (qint64 id : index.getScanIDs())
        index.setScanStatus(id, vyx::VYXxBase::ScanRegistered);
    index.saveXMLFile();
    f.raw = out;

    // Opening without standard views adds their jobs; the layout task
    // renders them as the job list would.
    auto *const caller = qobject_cast<MainWindowMireveld *>(pm()->views().host());
    // Attaching this local window takes the manager over, so the window attached until now is kept
    // in caller and attached again at the end. It is null when there was none.
    MainWindowMireveld window;
    window.attachProject(pm().get());
    {
        ModalAnswers answers;
        window.openKtpProject(ktpPath, true);
    }
    QList<std::shared_ptr<ElementBaseSection>> jobs;
    if (pm()->getModel())
        for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Section))
            jobs << std::dynamic_pointer_cast<ElementBaseSection>(e);
    // The job list starts on the new views by itself; the layout task is one
    // thread, so its run ends before the rest are rendered here.
    if (auto *jobList = qobject_cast<MVCJobList *>(window.getDock(DockJobList))) {
        QElapsedTimer clock;
        clock.start();
        // Events are handled before the first isRunning() check, which gives the job list the
        // chance to start. The wait ends after five minutes at the latest.
        do {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        } while (jobList->getJobHelper()->isRunning() && clock.elapsed() < 300000);
    }
    for (const auto &job : qAsConst(jobs))
        if (job->getStatus() != 2)
            runJob(job);
    pm()->closeProject();
    window.detachProject();
    if (caller)
        caller->attachProject(pm().get());
    if (jobs.size() == 3)
        f.registered = ktpPath;
    return f;
}

AttachedWindow::~AttachedWindow() = default;

void AttachedWindow::SetUpTestSuite()
{
    if (!pm()->getController())
        pm()->setController(new MVCControllerBase);
}

void AttachedWindow::SetUp()
{
    window = std::make_unique<MainWindowMireveld>();
    window->attachProject(pm().get());
}

void AttachedWindow::TearDown()
{
    // Has to exist before closeProject(), whose questions would otherwise block the test. The
    // window is detached after the close and destroyed last, so the manager is not left with a
    // window that is gone.
    ModalAnswers answers;
    pm()->closeProject();
    if (window)
        window->detachProject();
    window.reset();
}

} // namespace mainwindowtest
