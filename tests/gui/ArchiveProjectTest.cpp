// The main window's "Archive project" beside another program that saves into
// the project while the user is asked whether to delete it: what that program
// saved is not in the archive, so the project stays and the user is told why;
// a project nobody wrote to goes, as asked.

#include "LivedProject.h"
#include "MainWindowFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ScanSourceType.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "project/ProjectPresence.h"
#include "projectfiles/KtpFileHandler.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace mainwindowtest;

const qint64 kNewScan = 7;

// What the other program saves into the project while question 243 is shown.
enum class Write
{
    Nothing,
    NewScan,    // a scan of its own: its file, then its entry
    ChangedPose // a new pose of a scan the project holds
};

// The other program: the project's index read, changed and saved through the
// scan index library, as a second desktop or a converter serving a client
// saves it.
bool saveBeside(const QString &indexPath, Write w)
{
    if (w == Write::Nothing)
        return true;
    vyx::VYXx index;
    if (!index.readXMLFile(indexPath))
        return false;
    if (w == Write::NewScan &&
        !livedproject::writeRoom(index, QFileInfo(indexPath).absolutePath(), kNewScan))
        return false;
    if (w == Write::ChangedPose)
        index.setScanMotion(index.getScanIDs().first(), livedproject::motionOf(kNewScan));
    return index.saveXMLFile();
}

struct ArchiveCase
{
    const char *name;
    Write write;
    bool zipBeside;       // the archive in the project's folder, else elsewhere
    bool twoIndexes;      // a second scan index beside the first, named by the project
    const char *named[2]; // what the message names as kept
};

class ArchiveProject : public AttachedWindow
{
protected:
    void SetUp() override
    {
        AttachedWindow::SetUp();
        folder = dir.file("raw");
        ktp = folder + "/room.ktp";
        index = folder + "/room_PointCloud/room.vyxx";
    }

    // A copy of the converter's project of the sample scan, registered with
    // its standard views or not.
    bool copyProject(const QString &source = fixtures().raw)
    {
        if (source.isEmpty())
            return false;
        folder = dir.file(QFileInfo(source).dir().dirName());
        ktp = folder + "/room.ktp";
        index = folder + "/room_PointCloud/room.vyxx";
        return QProcess::execute("cp", {"-a", QFileInfo(source).absolutePath(), dir.path()}) == 0 &&
               QFileInfo::exists(index);
    }

    // Archives the open project into zip, calls beforeYes when question 243
    // is shown and then answers it with yes; every other message is answered
    // and kept in told.
    bool archive(const QString &zip, const std::function<void()> &beforeYes)
    {
        QTimer answers;
        QObject::connect(&answers, &QTimer::timeout, [&] {
            QMessageBox *box = nullptr;
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *b = qobject_cast<QMessageBox *>(top); b && b->isVisible())
                    box = b;
            if (!box)
                return;
            const bool question = box->text().contains("archived to the zip file");
            if (question && !asked) {
                asked = true;
                questionText = box->text();
                beforeYes();
            }
            for (QAbstractButton *b : box->buttons()) {
                const QString text = b->text().remove('&');
                if (text == (question ? "Yes" : "OK")) {
                    if (!question) {
                        told << box->text();
                        if (!indexFolderFree())
                            toldUnderLock << box->text();
                    }
                    b->click();
                    return;
                }
            }
        });
        answers.start(10);
        return window->archiveProject(zip);
    }

    // Whether another program could lock the index's folder to save into
    // it now (as the folder is gone once the project is deleted).
    bool indexFolderFree() const
    {
        const int fd = ::open(QFile::encodeName(QFileInfo(index).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    TempFolder dir;
    QString folder, ktp, index;
    bool asked = false;
    QString questionText;
    QStringList told;
    // What was told while the index's folder was locked: every other
    // program's read or save of the index waited for the answer.
    QStringList toldUnderLock;
};

class ArchiveBesideWriter : public ArchiveProject, public ::testing::WithParamInterface<ArchiveCase>
{
};

// The other program saves once the archive is made and the user is asked,
// and the user answers yes only after that save.
TEST_P(ArchiveBesideWriter, ASaveAfterThePackingKeepsTheProject)
{
    const ArchiveCase &c = GetParam();
    ASSERT_TRUE(copyProject());
    if (c.twoIndexes) {
        // One folder, locked once: locked through a second descriptor it
        // would wait for the program itself.
        const QString extra = folder + "/room_PointCloud/extra.vyxx";
        ASSERT_TRUE(QFile::copy(index, extra));
        KtpFileHandler project;
        ASSERT_TRUE(project.readXMLFile(ktp));
        project.addScanSourcePath(extra, SST_VYXX);
        ASSERT_TRUE(project.saveXMLFile());
    }
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    const QString zip = c.zipBeside ? folder + "/room.zip" : dir.file("archives/room.zip");
    QDir().mkpath(QFileInfo(zip).absolutePath());

    bool saved = false;
    const bool archived = archive(zip, [&] { saved = saveBeside(index, c.write); });

    ASSERT_TRUE(asked);
    ASSERT_TRUE(saved) << "the other program's save was refused";
    EXPECT_TRUE(QFileInfo(zip).isFile()) << "the archive stays in every case";
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
    // No removal is left noted for a later opener to complete.
    EXPECT_TRUE(QDir(folder).entryList({".room.packed-*"}, QDir::Files | QDir::Hidden).isEmpty());
    if (c.write == Write::Nothing) {
        EXPECT_TRUE(archived) << told.join("|").toStdString();
        EXPECT_FALSE(QFileInfo::exists(ktp));
        EXPECT_FALSE(QFileInfo::exists(folder + "/room_Results"));
        EXPECT_FALSE(QFileInfo::exists(folder + "/room_PointCloud"));
        return;
    }
    EXPECT_FALSE(archived);
    EXPECT_TRUE(toldUnderLock.isEmpty()) << toldUnderLock.join("|").toStdString();
    ASSERT_TRUE(QFileInfo::exists(ktp)) << "the project with the other program's save was deleted";
    for (const char *part : c.named)
        if (part) {
            EXPECT_TRUE(anyContains(told, part))
                << part << " not named in: " << told.join("|").toStdString();
        }
    vyx::VYXx kept;
    ASSERT_TRUE(kept.readXMLFile(index));
    if (c.write == Write::NewScan) {
        EXPECT_TRUE(kept.getScanIDs().contains(kNewScan));
        EXPECT_TRUE(QFileInfo::exists(folder + "/room_PointCloud/room7.vyx"));
    } else {
        QFile text(index);
        ASSERT_TRUE(text.open(QIODevice::ReadOnly));
        EXPECT_TRUE(
            text.readAll().contains(QByteArray::number(livedproject::roomX(kNewScan), 'f', 16)));
    }
    // The kept project is whole: the converter's check passes it.
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(vyxtest::besideTests(VYX_CONVERTER_EXE), {"-i", ktp, "-p"});
    ASSERT_TRUE(check.waitForFinished(vyxtest::patient(120000)));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, ArchiveBesideWriter,
    ::testing::Values(
        ArchiveCase{"nothingSavedBesideZipBeside", Write::Nothing, true, false, {nullptr, nullptr}},
        ArchiveCase{
            "nothingSavedBesideZipElsewhere", Write::Nothing, false, false, {nullptr, nullptr}},
        ArchiveCase{"nothingSavedBesideTwoIndexesInOneFolder",
                    Write::Nothing,
                    true,
                    true,
                    {nullptr, nullptr}},
        ArchiveCase{"newScan",
                    Write::NewScan,
                    true,
                    false,
                    {"changed room_PointCloud/room.vyxx", "added room_PointCloud/room7.vyx"}},
        ArchiveCase{"newScanTwoIndexesInOneFolder",
                    Write::NewScan,
                    false,
                    true,
                    {"changed room_PointCloud/room.vyxx", "added room_PointCloud/room7.vyx"}},
        ArchiveCase{"changedPose",
                    Write::ChangedPose,
                    false,
                    false,
                    {"changed room_PointCloud/room.vyxx", nullptr}}),
    vyxtest::CaseName());

struct ViewsCase
{
    const char *name;
    bool closeAllViews; // Views > Close all views before the archive
    Write write;
    // The other program is a desktop whose save writes its open layouts
    // again, the same bytes into new files, beside its save of the index.
    bool layoutsRewritten;
};

class ArchiveWithStandardViews : public ArchiveProject,
                                 public ::testing::WithParamInterface<ViewsCase>
{
protected:
    // The layout files of the project's results, by name, with their bytes.
    QMap<QString, QByteArray> layouts() const
    {
        QMap<QString, QByteArray> found;
        QDirIterator it(folder + "/room_Results", {"*.zyb"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                found.insert(it.fileName(), file.readAll());
        }
        return found;
    }
};

// The registered project opens with its standard views, whose layouts the
// close before the deletion writes again as they are: the project goes when
// no other program saved into it, and a save of another program is named
// alone, with the layouts kept as they were.
TEST_P(ArchiveWithStandardViews, OnlyAnotherProgramsSaveKeepsTheProject)
{
    const ViewsCase &c = GetParam();
    ASSERT_TRUE(copyProject(fixtures().registered));
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    ASSERT_EQ(pm()->views().subWindows().size(), 3);
    if (c.closeAllViews) {
        ModalAnswers answers;
        window->getMenuAction("closeAllViews")->trigger();
    }
    const QMap<QString, QByteArray> before = layouts();
    ASSERT_EQ(before.size(), 3);

    bool saved = false;
    const bool archived = archive(folder + "/room.zip", [&] {
        saved = saveBeside(index, c.write);
        if (c.layoutsRewritten)
            for (auto it = before.cbegin(); it != before.cend(); ++it) {
                const QString path = folder + "/room_Results/Orthophotos/" + it.key();
                saved = saved && writeAll(path + ".new", it.value()) && QFile::remove(path) &&
                        QFile::rename(path + ".new", path);
            }
    });

    ASSERT_TRUE(asked);
    ASSERT_TRUE(saved) << "the other program's save was refused";
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
    if (c.write == Write::Nothing) {
        EXPECT_TRUE(archived) << told.join("|").toStdString();
        EXPECT_FALSE(QFileInfo::exists(ktp));
        EXPECT_FALSE(QFileInfo::exists(folder + "/room_Results"));
        return;
    }
    EXPECT_FALSE(archived);
    EXPECT_TRUE(anyContains(told, "changed room_PointCloud/room.vyxx"))
        << told.join("|").toStdString();
    EXPECT_FALSE(anyContains(told, ".zyb"))
        << "a layout named as changed: " << told.join("|").toStdString();
    EXPECT_EQ(layouts(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, ArchiveWithStandardViews,
    ::testing::Values(ViewsCase{"alone", false, Write::Nothing, false},
                      ViewsCase{"aloneViewsClosed", true, Write::Nothing, false},
                      ViewsCase{"besideASave", false, Write::ChangedPose, false},
                      ViewsCase{"besideASaveViewsClosed", true, Write::ChangedPose, false},
                      ViewsCase{"besideADesktopsSave", false, Write::ChangedPose, true}),
    vyxtest::CaseName());

// A program that writes a scan file beside the index while the packer runs,
// here the packer's own first step: the archive holds what was not listed,
// passes for nothing and goes; the project stays open, and nothing is asked.
TEST_F(ArchiveProject, AFileWrittenWhilePackingLeavesNoArchive)
{
    ASSERT_TRUE(copyProject());
    const QString packer = QStandardPaths::findExecutable("7za");
    ASSERT_FALSE(packer.isEmpty());
    const QString bin = dir.file("bin");
    QDir().mkpath(bin);
    const QString late = folder + "/room_PointCloud/late.vyx";
    QFile script(bin + "/7za");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\n"
                                "if [ \"$1\" = a ]; then echo scan > '%1'; fi\n"
                                "exec '%2' \"$@\"\n")
                     .arg(late, packer)
                     .toUtf8());
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ':' + path);
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    const QString zip = folder + "/room.zip";
    const bool archived = archive(zip, [] {});
    qputenv("PATH", path);

    EXPECT_FALSE(archived);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(anyContains(told, "did not hold the project")) << told.join("|").toStdString();
    EXPECT_FALSE(QFileInfo::exists(zip));
    EXPECT_TRUE(QFileInfo::exists(late));
    ASSERT_NE(pm()->getKtpHandler(), nullptr);
    EXPECT_EQ(pm()->getKtpHandler()->getFilePath(), ktp);
    EXPECT_EQ(vyx::VYXx(index).getScanIDs().size(), 2);
}

// A job still waiting when the user says yes to the deletion: the queue ends
// before the project closes, as with every other close, and nothing of the
// deleted project is left to start later.
TEST_F(ArchiveProject, TheDeletionEndsTheJobQueueFirst)
{
    ASSERT_TRUE(copyProject());
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    auto *jobs = qobject_cast<MVCJobList *>(window->getDock(DockJobList));
    ASSERT_NE(jobs, nullptr);
    JobProcessHelper *runner = jobs->getJobHelper();
    ASSERT_TRUE(runner->enqueue(pm()->getRegistrationElement()));

    EXPECT_TRUE(archive(folder + "/room.zip", [] {}));
    EXPECT_TRUE(asked);
    EXPECT_FALSE(QFileInfo::exists(ktp));
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
    EXPECT_TRUE(runner->queued().isEmpty()) << "a job of the deleted project waits";
    EXPECT_FALSE(runner->isRunning());
}

// Another program has the project open when the user is asked whether to
// delete it: the question says so, as the other program was told on opening
// it.
TEST_F(ArchiveProject, TheDeletionQuestionSaysAnotherProgramHasTheProjectOpen)
{
    ASSERT_TRUE(copyProject());
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    {
        ProjectPresence other;
        other.take(ktp);
        archive(folder + "/room.zip", [] {});
    }
    ASSERT_TRUE(asked);
    EXPECT_TRUE(questionText.contains("Another program has the project open"))
        << questionText.toStdString();
}

TEST_F(ArchiveProject, TheDeletionQuestionSaysNothingOfOthersWhenNoneHasItOpen)
{
    ASSERT_TRUE(copyProject());
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    archive(folder + "/room.zip", [] {});
    ASSERT_TRUE(asked);
    EXPECT_FALSE(questionText.contains("Another program")) << questionText.toStdString();
}

struct GoneCase
{
    const char *name;
    bool quit; // File > Quit, else File > Close project
};

class ProjectArchivedElsewhere : public ArchiveProject,
                                 public ::testing::WithParamInterface<GoneCase>
{
};

// Another program archived the project and deleted it while it is open here
// with its standard views and an unsaved change: Close project and Quit
// close it after saying that it no longer exists, offer no reload, write
// nothing into the folders that went with it, and leave what is still on
// disk (the archive beside it) as it is.
TEST_P(ProjectArchivedElsewhere, ClosesAndSaysWhatHappened)
{
    ASSERT_TRUE(copyProject(fixtures().registered));
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    ASSERT_EQ(pm()->views().subWindows().size(), 3);
    // The unsaved change: a scan moved.
    auto scan = std::dynamic_pointer_cast<ElementScan>(
        pm()->getModel()->getElementsOfType(ElementType::Scan).value(0));
    ASSERT_TRUE(scan);
    scan->setMotion(livedproject::motionOf(kNewScan));
    pm()->getModel()->addElement(scan, false);

    // What the other program's archive leaves: the zip, and the project gone.
    const QString zip = folder + "/room.zip";
    ASSERT_TRUE(writeAll(zip, "archive"));
    for (const QString &part : {QStringLiteral("room_Results"), QStringLiteral("room_PointCloud")})
        ASSERT_TRUE(QDir(folder + "/" + part).removeRecursively());
    ASSERT_TRUE(QFile::remove(ktp));

    ModalAnswers answers({"Close project", "OK"});
    if (GetParam().quit) {
        window->getMenuAction("quit")->trigger();
        ASSERT_TRUE(window->isClosing());
        // The window ends the program's event loop; the test's stands in.
        QCoreApplication::exec();
    } else {
        window->getMenuAction("closeProject")->trigger();
    }
    EXPECT_EQ(pm()->getKtpHandler(), nullptr) << answers.texts.join(" | ").toStdString();
    EXPECT_TRUE(anyContains(answers.texts, "no longer exists"))
        << answers.texts.join(" | ").toStdString();
    EXPECT_FALSE(anyContains(answers.texts, "Reload project"))
        << answers.texts.join(" | ").toStdString();
    EXPECT_FALSE(anyContains(answers.texts, "could not be saved"))
        << answers.texts.join(" | ").toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + "/room_Results"))
        << "a folder of the project came back";
    EXPECT_FALSE(QFileInfo::exists(folder + "/room_PointCloud"));
    EXPECT_FALSE(QFileInfo::exists(ktp));
    EXPECT_TRUE(QFileInfo::exists(zip));
}

INSTANTIATE_TEST_SUITE_P(WaysOut, ProjectArchivedElsewhere,
                         ::testing::Values(GoneCase{"closeProject", false}, GoneCase{"quit", true}),
                         vyxtest::CaseName());

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}
