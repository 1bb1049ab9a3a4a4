// The main window's new-project, import-finished and archive slots,
// offscreen, on copies of the converter's sample projects.

#include "MainWindowFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "foundation/MireveldApplication.h"
#include "import/ImportDlg.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace mainwindowtest;

// Each test gets a new window on the shared project manager and its own temporary folder for
// project copies. The folder is a member, so it still exists while TearDown() closes the project.
class MainWindowImport : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
    }

    void SetUp() override
    {
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
    }

    void TearDown() override
    {
        ModalAnswers answers;
        pm()->closeProject();
        window->detachProject();
        window.reset();
    }

    // For ".../raw/room.ktp" the folder name is "raw": the whole folder is copied into dir, and
    // the path of raw/room.ktp there is returned. A second copy of the same project in one test
    // would land on the first.
    QString copy(const QString &ktp)
    {
        const QString name = QFileInfo(ktp).dir().dirName();
        EXPECT_EQ(QProcess::execute("cp", {"-a", QFileInfo(ktp).absolutePath(), dir.path()}), 0);
        return dir.file(name + "/room.ktp");
    }

    TempFolder dir;
    std::unique_ptr<MainWindowMireveld> window;
};

TEST_F(MainWindowImport, AProjectIsArchivedToOneZipAndDeleted)
{
    const QString ktp = copy(fixtures().raw);
    const QString folder = QFileInfo(ktp).absolutePath();
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    const QString zip = dir.file("room_archive");
    {
        ModalAnswers answers({"Yes", "OK"});
        EXPECT_TRUE(window->archiveProject(zip));
    }
    // The name gets its extension; the zip holds the project file, its
    // results and its scan folder.
    ASSERT_TRUE(QFileInfo::exists(zip + ".zip"));
    QProcess list;
    // The listing comes from the 7z program, which has to be on the search path.
    list.start("7z", {"l", zip + ".zip"});
    ASSERT_TRUE(list.waitForFinished(30000));
    const QString listing = QString::fromLocal8Bit(list.readAllStandardOutput());
    EXPECT_TRUE(listing.contains("room.ktp"));
    EXPECT_TRUE(listing.contains("room_Results"));
    EXPECT_TRUE(listing.contains(".vyx"));
    EXPECT_FALSE(QFileInfo::exists(ktp));
    EXPECT_FALSE(QFileInfo::exists(folder + "/room_Results"));
    EXPECT_FALSE(QFileInfo::exists(folder + "/room_PointCloud"));
    // Archiving with deletion also closes the project, so no handler may be left that points to
    // the deleted file.
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
}

TEST_F(MainWindowImport, AnArchiveInsideTheProjectIsRefused)
{
    const QString ktp = copy(fixtures().raw);
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    // The target lies in the project's results folder, which is itself part of the archive. The
    // refusal has to leave no zip behind and the project file in place.
    const QString zip = QFileInfo(ktp).absolutePath() + "/room_Results/room.ZIP";
    ModalAnswers answers({"OK"});
    EXPECT_FALSE(window->archiveProject(zip));
    EXPECT_TRUE(anyContains(answers.texts, "can not be copied into itself"));
    EXPECT_FALSE(QFileInfo::exists(zip));
    EXPECT_TRUE(QFileInfo::exists(ktp));
}

TEST_F(MainWindowImport, AnUnregisteredImportOpensTheRegistration)
{
    const QString ktp = copy(fixtures().raw);
    ModalAnswers answers;
    EXPECT_TRUE(window->onImportFinished(3, ktp));
    ASSERT_NE(pm()->getKtpHandler(), nullptr);
    EXPECT_EQ(pm()->getKtpHandler()->getFilePath(), ktp);
    // isVisibleTo() tells whether the dock would show if the window did. The window is not shown
    // in this test, so isVisible() would be false in either case.
    EXPECT_TRUE(window->getDock(DockImporter)->isVisibleTo(window.get()));
    EXPECT_TRUE(window->getDock(DockJobList)->isVisibleTo(window.get()));
    EXPECT_FALSE(window->onImportFinished(2, ktp));
}

TEST_F(MainWindowImport, AProjectThatDoesNotOpenIsReported)
{
    ModalAnswers answers({"OK"});
    // The slot returns true although no project opens. The failure shows in the message and in the
    // missing handler.
    EXPECT_TRUE(window->onImportFinished(0, dir.file("missing/none.ktp")));
    EXPECT_TRUE(anyContains(answers.texts, "could not be read"))
        << answers.texts.join("|").toStdString();
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
}

TEST_F(MainWindowImport, ANewProjectKeepsTheOpenOneWhenTheUserSaysNo)
{
    const QString ktp = copy(fixtures().raw);
    ASSERT_TRUE(window->openKtpProject(ktp, false));
    // Only No is clicked, so the refusal has to end the slot before the import dialog comes up.
    ModalAnswers answers({"No"});
    EXPECT_FALSE(window->onImportScanProject());
    ASSERT_NE(pm()->getKtpHandler(), nullptr);
    EXPECT_EQ(pm()->getKtpHandler()->getFilePath(), ktp);
}

TEST_F(MainWindowImport, EscapeInTheNewProjectDialogOpensNothingAndSaysNothing)
{
    QStringList shown;
    bool escaped = false;
    QTimer answers;
    // ModalAnswers can only click buttons, so this test has its own timer, which sends the key to
    // the import dialog and notes the text of any message box that follows.
    QObject::connect(&answers, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto *dlg = qobject_cast<ImportDlg *>(modal)) {
            escaped = true;
            QTest::keyClick(dlg, Qt::Key_Escape);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            shown << box->text();
            box->done(QMessageBox::Ok);
        } else {
            // Any other modal window is closed, since it would keep onImportScanProject() from
            // returning.
            modal->close();
        }
    });
    answers.start(20);
    EXPECT_FALSE(window->onImportScanProject());
    // Without this check the test would also pass if the dialog had never appeared.
    EXPECT_TRUE(escaped);
    EXPECT_TRUE(shown.isEmpty()) << shown.join("|").toStdString();
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
}

struct ReplaceCase
{
    const char *name;
    const char *answer;
    bool replaced;
};

class NewEmptyProject : public MainWindowImport, public ::testing::WithParamInterface<ReplaceCase>
{
};

// The scan list tells the two outcomes apart: a new empty project has no scan ids, while the kept
// sample project still has its two.
TEST_P(NewEmptyProject, ReplacesAnExistingProjectOnlyOnTheUsersWord)
{
    const QString ktp = copy(fixtures().raw);
    const QString index = QFileInfo(ktp).absolutePath() + "/room_PointCloud/room.vyxx";
    ASSERT_TRUE(QFileInfo::exists(index));
    // The import dialog's advanced button asks for an empty project, the
    // file dialog names the existing one and the question is answered. Every
    // window is answered again while it stays open: a file dialog may not
    // take its file at the first try while its folder still loads.
    const QString answer = QString::fromLatin1(GetParam().answer);
    QTimer answers;
    // One handler serves all three windows and tells them apart by type, because
    // onImportScanProject() does not return until the last of them is answered.
    QObject::connect(&answers, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto *dlg = qobject_cast<ImportDlg *>(modal)) {
            emit dlg->pb_advanced->pressed();
        } else if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            // The name typed in the dialog's own line, as a user does.
            files->setDirectory(QFileInfo(ktp).absolutePath());
            if (auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(QFileInfo(ktp).fileName());
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(files, "accept");
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // OK is clicked besides the answer of the case, so a plain notice does not hold up the
            // run.
            for (QAbstractButton *b : box->buttons())
                if (b->text().remove('&') == answer || b->text() == QLatin1String("OK"))
                    b->click();
        }
    });
    answers.start(20);
    const bool made = window->onImportScanProject();
    EXPECT_EQ(made, GetParam().replaced);
    if (GetParam().replaced) {
        ASSERT_NE(pm()->getKtpHandler(), nullptr);
        EXPECT_TRUE(
            vyx::VYXx(pm()->getKtpHandler()->getScanSourcePaths().value(0)).getScanIDs().isEmpty());
    } else {
        // Read from disk through the path noted before the dialogs ran, so the check does not
        // depend on which project is open now.
        EXPECT_EQ(vyx::VYXx(index).getScanIDs().size(), 2) << "the old project is untouched";
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, NewEmptyProject,
                         ::testing::Values(ReplaceCase{"yes_replaces", "Yes", true},
                                           ReplaceCase{"no_keeps", "No", false}),
                         vyxtest::CaseName());

} // namespace

int main(int argc, char **argv)
{
    // Comes before the application object is made, because that may already read settings and
    // paths from the environment.
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}
