/*
 * Checks the application object made in main: its identity, its temporary folders, its exit code
 * texts and how it treats an exception from an event handler. The tests share that one object and
 * the one settings store, so a test that moves the temporary path does so through a guard object
 * that restores the old value. Folder tests look at the real file system, and message tests read
 * captured log lines.
 */
#include "foundation/MireveldApplication.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The pointer is dereferenced unchecked, so the application must have been made before the first
// test runs, as main does.
MireveldApplication &app()
{
    return *MireveldApplication::instance();
}

// Sets "TempPath" for one test and restores it afterwards.
class TempPathSetting
{
public:
    // The old value is read in the initialiser list, before the body overwrites it.
    explicit TempPathSetting(const QString &value)
        : m_old(ConfigFileHandler::getInstance()->getQString("TempPath", QString()))
    {
        ConfigFileHandler::getInstance()->setQString("TempPath", value);
    }
    ~TempPathSetting() { ConfigFileHandler::getInstance()->setQString("TempPath", m_old); }

private:
    QString m_old;
};

// Only the permission bits are kept. A path that cannot be examined gives 0, which never equals
// the 0700 the tests expect.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(MireveldApplication, IdentityOfTheMainEdition)
{
    ASSERT_NE(MireveldApplication::instance(), nullptr);
    EXPECT_EQ(app().edition, 0);
    EXPECT_EQ(QCoreApplication::applicationName(), "Mireveld");
    EXPECT_EQ(app().version, 3.0);
    EXPECT_EQ(app().settingsSubPath, "/.config/Mireveld 3.x/");
    EXPECT_EQ(app().tmpFolderName, "/Mireveld3_tmp");
    EXPECT_EQ(app().shortcutsFile, "shortcuts_Mireveld.pdf");
    EXPECT_EQ(app().appDir, QCoreApplication::applicationDirPath());
}

TEST(MireveldApplication, TmpPathIsPrivateAndFollowsTheSetting)
{
    const QString system = QStandardPaths::standardLocations(QStandardPaths::TempLocation).value(0);
    const QString tmp = app().getTmpPath();
    EXPECT_EQ(tmp, system + "/Mireveld3_tmp");
    EXPECT_TRUE(QFileInfo(tmp).isDir());
    EXPECT_EQ(modeOf(tmp), mode_t(0700));

    TempFolder elsewhere;
    {
        // The inner scope ends the guard, so the original setting is back before the next block
        // sets its own.
        TempPathSetting setting(elsewhere.path());
        EXPECT_EQ(app().getTmpPath(), elsewhere.path() + "/Mireveld3_tmp");
    }
    {
        // A drive-letter path of a Windows-made settings file is not a local folder.
        TempPathSetting setting("D:\\work");
        EXPECT_EQ(app().getTmpPath(), system + "/Mireveld3_tmp");
    }
}

TEST(MireveldApplication, TmpFolderOfAnotherUserIsNotShared)
{
    // Only root may give a folder away, so for other users the case is skipped, not failed.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempFolder base;
    const QString shared = base.path() + "/Mireveld3_tmp";
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), 65534, 65534), 0);
    TempPathSetting setting(base.path());
    // When the usual folder belongs to someone else, the user id is added to the name. As root
    // this gives "/Mireveld3_tmp-0" below the base, again with access for the owner alone.
    EXPECT_EQ(app().getTmpPath(), shared + QString("-%1").arg(::getuid()));
    EXPECT_EQ(modeOf(shared + QString("-%1").arg(::getuid())), mode_t(0700));
}

TEST(MireveldApplication, CreateTmpGivesFreshOrNamedFolders)
{
    QStringList made;
    // An empty name asks for a new folder on each call. The size check after removing duplicates
    // shows that no name came twice; each has nine characters.
    for (int i = 0; i < 5; ++i)
        made << app().createTmp(QString());
    made.removeDuplicates();
    EXPECT_EQ(made.size(), 5);
    for (const QString &m : made) {
        EXPECT_TRUE(QFileInfo(m).isDir()) << m.toStdString();
        EXPECT_EQ(QFileInfo(m).fileName().size(), 9);
    }

    const QString named = app().createTmp("cache_1");
    EXPECT_EQ(named, app().getTmpPath() + "/cache_1");
    EXPECT_TRUE(QFileInfo(named).isDir());
    // A given name is used as it stands, and a second call returns the existing folder instead of
    // failing or making another.
    EXPECT_EQ(app().createTmp("cache_1"), named);
}

TEST(MireveldApplication, EmptyFoldersOfThisProcessAreRemovedOthersStay)
{
    TempFolder base;
    TempPathSetting setting(base.path());
    // This folder is made directly and not through createTmp, so the application has no record of
    // it. It is empty too, yet it must survive the clean-up.
    const QString foreign = app().getTmpPath() + "/made_by_another_run";
    ASSERT_TRUE(QDir().mkpath(foreign));
    const QString empty = app().createTmp(QString());
    const QString emptyNamed = app().createTmp("cache_2");
    const QString used = app().createTmp(QString());
    ASSERT_TRUE(writeAll(used + "/left.tmp", "x"));
    // Of the three folders made through createTmp, the two empty ones go, one random and one
    // named. The third holds a file and stays with its content.
    app().removeEmptyTmpFolders();
    EXPECT_FALSE(QFileInfo::exists(empty));
    EXPECT_FALSE(QFileInfo::exists(emptyNamed));
    EXPECT_EQ(readAll(used + "/left.tmp"), QByteArray("x"));
    EXPECT_TRUE(QFileInfo(foreign).isDir());
    EXPECT_TRUE(QFileInfo(app().getTmpPath()).isDir());
}

TEST(MireveldApplication, CreateTmpFromManyThreadsNeverSharesAFolder)
{
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed here.
    std::vector<QString> made(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&made, i] { made[i] = app().createTmp(QString()); });
    for (auto &t : threads)
        t.join();
    QStringList all;
    for (const QString &m : made)
        all << m;
    all.removeDuplicates();
    EXPECT_EQ(all.size(), 16);
}

TEST(MireveldApplication, CreateTmpReportsAnUnusableLocation)
{
    TempFolder base;
    const QString file = base.file("plainfile");
    ASSERT_TRUE(writeAll(file, "x"));
    TempPathSetting setting(file); // the temporary folder would have to live inside a file
    LogCapture log;
    // Failure is reported by an empty path plus a log line, so callers have to test the result
    // before building file names from it.
    EXPECT_EQ(app().createTmp(QString()), QString());
    EXPECT_TRUE(log.contains("Failed to create Tmp Data path"));
}

TEST(MireveldApplication, ExitCodeTexts)
{
    // The help flag marks the codes that add a second line, here 2 and 8. The values -1, 10 and 12
    // have no text of their own and share the fallback.
    const struct
    {
        int code;
        const char *text;
        bool help;
    } cases[] = {{0, "Normal Exit", false},
                 {2, "ERROR: Not parsable", true},
                 {4, "ERROR: Failed to create .zip file", false},
                 {8, "ERROR: Wrong output", true},
                 {11, "ERROR: Restart application automatically", false},
                 {-1, "ERROR: Unknow Code", false},
                 {10, "ERROR: Unknow Code", false},
                 {12, "ERROR: Unknow Code", false}};
    for (const auto &c : cases) {
        LogCapture log;
        app().printExitCodes(c.code);
        QStringList expected = {c.text};
        if (c.help)
            expected << "For Help use -?";
        // Whole lists are compared, so an extra or missing line fails as well.
        EXPECT_EQ(log.lines(), expected) << c.code;
    }
}

TEST(MireveldApplication, MainThreadCheck)
{
    EXPECT_TRUE(app().checkMainThread());
    LogCapture log;
    // Starting from true makes sure that the false checked below was really written by the worker.
    // The join comes before the read.
    bool onWorker = true;
    std::thread([&onWorker] { onWorker = app().checkMainThread(); }).join();
    EXPECT_FALSE(onWorker);
    EXPECT_TRUE(log.contains("Warning: Not in Main Thread"));
}

TEST(MireveldApplication, EnvironmentReportNamesQtAndTheApplication)
{
    LogCapture log;
    app().printEnv();
    EXPECT_TRUE(log.contains("FName/AppName: "));
    EXPECT_TRUE(log.contains("QT           : "));
    EXPECT_TRUE(log.contains("Mireveld"));
}

TEST(MireveldApplication, CrashDumpLiesInTheSettingsFolder)
{
    // For the main edition this is "/.config/Mireveld 3.x/Mireveld64.dmp" below the home folder.
    const QString expected =
        QDir::homePath() + app().settingsSubPath + QCoreApplication::applicationName() + "64.dmp";
    EXPECT_EQ(crashDumpPath(), expected);
}

// Throws only for the User event and passes the others on, so the exception comes from exactly the
// event the test posts.
class Throwing : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("handler failed");
        return QObject::event(e);
    }
};

TEST(MireveldApplication, ExceptionInAHandlerEndsTheLoopWithCodeOne)
{
    Throwing target;
    // The queue takes ownership of the event, which must therefore be on the heap. It is delivered
    // only once exec() runs the loop.
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    // If the exception did not end the loop, this would end it with 0, and the test would fail
    // instead of hanging.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(0); }); // guard only
    EXPECT_EQ(QCoreApplication::exec(), 1);
}

} // namespace
