// One project open in two programs at once. This test program is the first
// of them, its main window in this process; the second is this same program
// started again as a process of its own (OtherProgram), which disables a scan
// in its own main window, saves and quits.

#include "MainWindowFixtures.h"
#include "OtherProgram.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTypes.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>

namespace {

using namespace mainwindowtest;

std::shared_ptr<ElementScan> scanNamed(const QString &name)
{
    if (!pm()->getModel())
        return nullptr;
    for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Scan))
        if (e->getName() == name)
            return std::dynamic_pointer_cast<ElementScan>(e);
    return nullptr;
}

// A scan disabled as the import view's check box does it: the model's
// scan changed, the views told, nothing saved.
void disable(const std::shared_ptr<ElementScan> &scan)
{
    scan->setRegStatus(scan->getRegStatus() | REGSTATUS_DISABLED);
    pm()->getModel()->addElement(scan, false);
}

// The scan moved by a metre along x, as a registration edit here would.
void shift(const std::shared_ptr<ElementScan> &scan)
{
    cv::Mat motion;
    scan->getMotion().convertTo(motion, CV_64F);
    motion.at<double>(0, 3) += 1.0;
    scan->setMotion(motion);
    pm()->getModel()->addElement(scan, false);
}

// A scan as the file or the model holds it, and the registration's weak
// angle as the file holds it.
struct ScanState
{
    bool present = false;
    int status = 0;
    cv::Mat motion;
    bool upright = false;
    QString cluster;
    QString weak;
};

std::string describe(const ScanState &s)
{
    if (!s.present)
        return "no scan";
    std::string text = "status " + std::to_string(s.status) + ", upright " +
                       std::to_string(s.upright) + ", cluster '" + s.cluster.toStdString() +
                       "', weak '" + s.weak.toStdString() + "', x ";
    return text +
           (s.motion.empty() ? std::string("none") : std::to_string(s.motion.at<double>(0, 3)));
}

// The scan's entries alike (an empty cluster is the base cluster); the weak
// angle only where both name one.
bool alike(const ScanState &a, const ScanState &b)
{
    const auto cluster = [](const QString &c) { return c.isEmpty() ? QStringLiteral("Base") : c; };
    if (!a.present || !b.present)
        return a.present == b.present;
    return a.status == b.status && a.upright == b.upright &&
           cluster(a.cluster) == cluster(b.cluster) && a.motion.size() == b.motion.size() &&
           (a.motion.empty() || cv::norm(a.motion - b.motion) < 1e-6) &&
           (a.weak.isEmpty() || b.weak.isEmpty() || a.weak == b.weak);
}

class TwoPrograms : public AttachedWindow
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fixtures().registered.isEmpty());
        // No update check: the test has no network, and the other program
        // reads the same settings.
        auto config = ConfigFileHandler::getInstance();
        config->setInt("UpdateCheckLast", QDateTime::currentSecsSinceEpoch());
        config->saveXMLFile();
        AttachedWindow::SetUp();
        window->resize(1200, 800);
        window->show();
        const QString name = QFileInfo(fixtures().registered).dir().dirName();
        ASSERT_EQ(QProcess::execute(
                      "cp", {"-a", QFileInfo(fixtures().registered).absolutePath(), dir.path()}),
                  0);
        ktp = dir.file(name + "/room.ktp");
        ModalAnswers answers;
        ASSERT_TRUE(window->openKtpProject(ktp, true));
        ASSERT_FALSE(anyContains(answers.texts, "open in another program"));
        for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Scan))
            names << e->getName();
        names.sort();
        ASSERT_EQ(names.size(), 2);
    }

    void TearDown() override
    {
        {
            ModalAnswers answers({"Close without saving", "OK", "Yes"});
            pm()->closeProject(ProjectManager::IndexOnClose::Drop);
        }
        AttachedWindow::TearDown();
    }

    // The other program's run on the project, with the change it makes to
    // the scan; what it was told.
    QStringList runOtherProgram(const QString &scanName,
                                otherprogram::Change change = otherprogram::Change::Disable)
    {
        const otherprogram::Result other = otherprogram::start(ktp, scanName, change);
        EXPECT_EQ(other.exitCode, 0) << other.told.join('\n').toStdString();
        return other.told;
    }

    // What the index file holds now of the scan and the registration.
    ScanState onDisk(const QString &scanName)
    {
        KtpFileHandler project;
        vyx::VYXx index;
        ScanState result;
        if (!project.readXMLFile(ktp) || !index.readXMLFile(project.getScanSourcePaths().value(0)))
            return result;
        for (qint64 id : index.getScanIDs())
            if (index.getScanName(id) == scanName) {
                result.present = true;
                result.status = index.getScanStatus(id);
                index.getScanMotion(id, index.getProjectMotion()).convertTo(result.motion, CV_64F);
                result.upright = index.isUpright(id);
                result.cluster = index.getScanCluster(id);
            }
        result.weak = index.getDocument()
                          .documentElement()
                          .firstChildElement("Registration")
                          .firstChildElement("Process")
                          .attribute("weak");
        return result;
    }

    // What the model here shows of the scan.
    static ScanState inModel(const QString &scanName)
    {
        ScanState result;
        const std::shared_ptr<ElementScan> scan = scanNamed(scanName);
        if (!scan)
            return result;
        result.present = true;
        result.status = scan->getRegStatus();
        scan->getMotion().convertTo(result.motion, CV_64F);
        result.upright = scan->isUpright();
        result.cluster = scan->getParent() ? scan->getParent()->getName() : QString();
        return result;
    }

    static bool disabled(int status) { return (status & REGSTATUS_DISABLED) != 0; }

    TempFolder dir;
    QString ktp;
    QStringList names;
};

struct ChangeCase
{
    const char *name;
    otherprogram::Change change;
    bool shownInTheModel; // the registration's settings stay the file's only
};

class TheOtherProgramsChange : public TwoPrograms, public ::testing::WithParamInterface<ChangeCase>
{
};

// A changes the first scan (or the registration) and saves; B, open all the
// while, disables the second scan and saves: the file holds both, and B's
// model shows A's change. B's next save and its close write only what B
// changed, so A's change stays.
TEST_P(TheOtherProgramsChange, StaysThroughTheSavesHere)
{
    const ChangeCase &c = GetParam();
    const QString first = names.at(0), second = names.at(1);
    const ScanState before = onDisk(first);
    const QStringList told = runOtherProgram(first, c.change);
    EXPECT_TRUE(anyContains(told, "open in another program"))
        << "the other program was not told that the project is open here: "
        << told.join('\n').toStdString();
    const ScanState theirs = onDisk(first);
    ASSERT_FALSE(alike(theirs, before) && theirs.weak == before.weak) << describe(theirs);

    disable(scanNamed(second));
    {
        ModalAnswers answers;
        window->getMenuAction("save")->trigger();
        EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join('\n').toStdString();
    }
    EXPECT_TRUE(disabled(onDisk(second).status));
    EXPECT_TRUE(alike(onDisk(first), theirs)) << describe(onDisk(first));
    if (c.shownInTheModel) {
        EXPECT_TRUE(alike(inModel(first), theirs))
            << "the model does not show the other program's change the save took in: "
            << describe(inModel(first)) << " for " << describe(theirs);
    }

    // A save with nothing changed here, then the close: the other program's
    // change stays in the file.
    {
        ModalAnswers answers;
        window->getMenuAction("save")->trigger();
    }
    EXPECT_TRUE(alike(onDisk(first), theirs))
        << "the second save undid it: " << describe(onDisk(first));
    {
        ModalAnswers answers;
        window->getMenuAction("closeProject")->trigger();
        EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join('\n').toStdString();
    }
    EXPECT_FALSE(pm()->getKtpHandler());
    EXPECT_TRUE(alike(onDisk(first), theirs)) << "the close undid it: " << describe(onDisk(first));
    EXPECT_TRUE(disabled(onDisk(second).status));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TheOtherProgramsChange,
    ::testing::Values(ChangeCase{"disabled", otherprogram::Change::Disable, true},
                      ChangeCase{"moved", otherprogram::Change::Move, true},
                      ChangeCase{"upright", otherprogram::Change::Upright, true},
                      ChangeCase{"cluster", otherprogram::Change::Cluster, true},
                      ChangeCase{"removed", otherprogram::Change::Remove, true},
                      ChangeCase{"registration", otherprogram::Change::Registration, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The ways out of the window after a save the index refused, and what the
// user answers to the question that follows.
enum class WayOut
{
    CloseProject,
    Quit,
    WindowClose
};

void leave(MainWindowMireveld &window, WayOut way)
{
    switch (way) {
    case WayOut::CloseProject:
        window.getMenuAction("closeProject")->trigger();
        break;
    case WayOut::Quit: {
        // The platform's quit keys (Ctrl+Q on X11); a platform that binds
        // none leaves the menu entry.
        QAction *quit = window.getMenuAction("quit");
        if (quit->shortcut().isEmpty()) {
            quit->trigger();
            break;
        }
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QTest::keySequence(&window, quit->shortcut());
        break;
    }
    case WayOut::WindowClose:
        window.close();
        break;
    }
}

struct LeaveCase
{
    const char *name;
    WayOut way;
    const char *answer;
    bool reopened;
};

class LeavingAfterARefusal : public TwoPrograms, public ::testing::WithParamInterface<LeaveCase>
{
};

// A disables the first scan and saves while B moves it: B's save is refused
// (message 392) and every way out asks how to leave. Reload opens the project
// as A left it; Close without saving closes it. Either way A's change stays
// in the file and B's move is gone.
TEST_P(LeavingAfterARefusal, OffersReloadOrCloseWithoutSaving)
{
    const LeaveCase &c = GetParam();
    const QString first = names.at(0);
    runOtherProgram(first);
    const ScanState before = onDisk(first);
    ASSERT_TRUE(disabled(before.status));
    shift(scanNamed(first));

    {
        ModalAnswers answers({"OK", QString::fromLatin1(c.answer)});
        leave(*window, c.way);
        ASSERT_TRUE(anyContains(answers.texts, "was not saved into the project's scan index"))
            << answers.texts.join('\n').toStdString();
        ASSERT_TRUE(anyContains(answers.texts, "Reload project: the project opens again"))
            << "no question how to leave: " << answers.texts.join('\n').toStdString();
    }
    const ScanState after = onDisk(first);
    EXPECT_TRUE(disabled(after.status));
    EXPECT_LT(cv::norm(after.motion - before.motion), 1e-9) << "the move made here was written";
    if (!c.reopened) {
        EXPECT_FALSE(pm()->getKtpHandler()) << "the project is still open";
        if (c.way != WayOut::CloseProject) {
            // The program ends: its quit ends the application's event loop
            // (the bound is only a guard against a hang).
            QTimer bound;
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
            bound.start(300000);
            EXPECT_EQ(QCoreApplication::exec(), 0) << "the program did not quit";
        }
        return;
    }
    ASSERT_TRUE(pm()->getKtpHandler()) << "the project was not opened again";
    const std::shared_ptr<ElementScan> scan = scanNamed(first);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(disabled(scan->getRegStatus()));
    cv::Mat motion;
    scan->getMotion().convertTo(motion, CV_64F);
    EXPECT_LT(cv::norm(motion - before.motion), 1e-6) << "the reloaded model keeps the move";
    // Reloaded, the project closes as any other.
    ModalAnswers answers;
    window->getMenuAction("closeProject")->trigger();
    EXPECT_FALSE(pm()->getKtpHandler());
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, LeavingAfterARefusal,
    ::testing::Values(
        LeaveCase{"closeProjectReloads", WayOut::CloseProject, "Reload project", true},
        LeaveCase{"closeProjectDrops", WayOut::CloseProject, "Close without saving", false},
        LeaveCase{"quitReloads", WayOut::Quit, "Reload project", true},
        LeaveCase{"quitDrops", WayOut::Quit, "Close without saving", false},
        LeaveCase{"windowCloseReloads", WayOut::WindowClose, "Reload project", true},
        LeaveCase{"windowCloseDrops", WayOut::WindowClose, "Close without saving", false}),
    [](const auto &info) { return std::string(info.param.name); });

class CancelAfterARefusal : public TwoPrograms, public ::testing::WithParamInterface<WayOut>
{
};

// A job waits in the job list when B's save is refused and the user, asked
// how to leave, cancels: the project stays open as the question promises,
// and so does its job queue.
TEST_P(CancelAfterARefusal, KeepsTheProjectAndItsJobs)
{
    const QString first = names.at(0);
    runOtherProgram(first);
    shift(scanNamed(first));
    auto *jobs = qobject_cast<MVCJobList *>(window->getDock(DockJobList));
    ASSERT_NE(jobs, nullptr);
    JobProcessHelper *runner = jobs->getJobHelper();
    const std::shared_ptr<ElementBaseSection> front = pm()->getStandardView(16);
    ASSERT_TRUE(front);
    // Queued and not started: it waits for as long as the test needs.
    ASSERT_TRUE(runner->enqueue(front));

    {
        ModalAnswers answers({"OK", "Cancel"});
        leave(*window, GetParam());
        ASSERT_TRUE(anyContains(answers.texts, "Reload project: the project opens again"))
            << "no question how to leave: " << answers.texts.join('\n').toStdString();
    }
    EXPECT_TRUE(pm()->getKtpHandler()) << "the project was closed";
    EXPECT_TRUE(runner->queued().contains(front)) << "the cancel took the waiting job off";
    runner->takeQueued(front);
}

std::string wayName(const ::testing::TestParamInfo<WayOut> &info)
{
    switch (info.param) {
    case WayOut::CloseProject:
        return "closeProject";
    case WayOut::Quit:
        return "quit";
    case WayOut::WindowClose:
        break;
    }
    return "windowClose";
}

INSTANTIATE_TEST_SUITE_P(WaysOut, CancelAfterARefusal,
                         ::testing::Values(WayOut::CloseProject, WayOut::Quit, WayOut::WindowClose),
                         wayName);

} // namespace

int main(int argc, char **argv)
{
    if (otherprogram::isAsked(argc, argv))
        return otherprogram::run(argc, argv);
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}
