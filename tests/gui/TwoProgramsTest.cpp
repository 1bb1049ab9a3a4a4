// One project open in two programs at once. This test program is the first
// of them, its main window in this process; the second is this same program
// started again as a process of its own (OtherProgram), which disables a scan
// in its own main window, saves and quits.

#include "MainWindowFixtures.h"
#include "OtherProgram.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTypes.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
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

class TwoPrograms : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
    }

    void SetUp() override
    {
        ASSERT_FALSE(fixtures().registered.isEmpty());
        // No update check: the test has no network, and the other program
        // reads the same settings.
        auto config = ConfigFileHandler::getInstance();
        config->setInt("UpdateCheckLast", QDateTime::currentSecsSinceEpoch());
        config->saveXMLFile();
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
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
        ModalAnswers answers({"Close without saving", "OK", "Yes"});
        pm()->closeProject(ProjectManager::IndexOnClose::Drop);
        window->detachProject();
        window.reset();
    }

    // The other program's run on the project, with the scan it disables;
    // what it was told.
    QStringList runOtherProgram(const QString &scanName)
    {
        const otherprogram::Result other = otherprogram::start(ktp, scanName);
        EXPECT_EQ(other.exitCode, 0) << other.told.join('\n').toStdString();
        return other.told;
    }

    // The scan's status and pose as the index file holds them now.
    struct OnDisk
    {
        int status = 0;
        cv::Mat motion;
    };
    OnDisk onDisk(const QString &scanName)
    {
        KtpFileHandler project;
        vyx::VYXx index;
        OnDisk result;
        if (!project.readXMLFile(ktp) || !index.readXMLFile(project.getScanSourcePaths().value(0)))
            return result;
        for (qint64 id : index.getScanIDs())
            if (index.getScanName(id) == scanName) {
                result.status = index.getScanStatus(id);
                index.getScanMotion(id, cv::Mat()).convertTo(result.motion, CV_64F);
            }
        return result;
    }

    static bool disabled(int status) { return (status & REGSTATUS_DISABLED) != 0; }

    TempFolder dir;
    std::unique_ptr<MainWindowMireveld> window;
    QString ktp;
    QStringList names;
};

// A disables the first scan and saves; B, open all the while, disables the
// second and saves: the file holds both, and B's model shows A's change. B's
// next save and its close write only what B changed, so A's change stays.
TEST_F(TwoPrograms, TheSecondSaveKeepsTheOtherProgramsChange)
{
    const QString first = names.at(0), second = names.at(1);
    const QStringList told = runOtherProgram(first);
    EXPECT_TRUE(anyContains(told, "open in another program"))
        << "the other program was not told that the project is open here: "
        << told.join('\n').toStdString();
    ASSERT_TRUE(disabled(onDisk(first).status));

    disable(scanNamed(second));
    {
        ModalAnswers answers;
        window->getMenuAction("save")->trigger();
        EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join('\n').toStdString();
    }
    EXPECT_TRUE(disabled(onDisk(first).status));
    EXPECT_TRUE(disabled(onDisk(second).status));
    EXPECT_TRUE(disabled(scanNamed(first)->getRegStatus()))
        << "the model does not show the other program's change the save took in";

    // A save with nothing changed here, then the close: the other program's
    // change stays in the file.
    {
        ModalAnswers answers;
        window->getMenuAction("save")->trigger();
    }
    EXPECT_TRUE(disabled(onDisk(first).status)) << "the second save enabled the scan again";
    {
        ModalAnswers answers;
        window->getMenuAction("closeProject")->trigger();
        EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join('\n').toStdString();
    }
    EXPECT_FALSE(pm()->getKtpHandler());
    EXPECT_TRUE(disabled(onDisk(first).status)) << "the close enabled the scan again";
    EXPECT_TRUE(disabled(onDisk(second).status));
}

// The ways out of the window after a save the index refused, and what the
// user answers to the question that follows.
enum class WayOut
{
    CloseProject,
    Quit,
    WindowClose
};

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
    const OnDisk before = onDisk(first);
    ASSERT_TRUE(disabled(before.status));
    shift(scanNamed(first));

    {
        ModalAnswers answers({"OK", QString::fromLatin1(c.answer)});
        switch (c.way) {
        case WayOut::CloseProject:
            window->getMenuAction("closeProject")->trigger();
            break;
        case WayOut::Quit: {
            // The platform's quit keys (Ctrl+Q on X11); a platform that
            // binds none leaves the menu entry.
            QAction *quit = window->getMenuAction("quit");
            if (quit->shortcut().isEmpty()) {
                quit->trigger();
                break;
            }
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
            QTest::keySequence(window.get(), quit->shortcut());
            break;
        }
        case WayOut::WindowClose:
            window->close();
            break;
        }
        ASSERT_TRUE(anyContains(answers.texts, "was not saved into the project's scan index"))
            << answers.texts.join('\n').toStdString();
        ASSERT_TRUE(anyContains(answers.texts, "Reload project: the project opens again"))
            << "no question how to leave: " << answers.texts.join('\n').toStdString();
    }
    const OnDisk after = onDisk(first);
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
