/*
 * Makes a separate crash program fail in chosen ways and checks what its handler leaves behind,
 * then checks the functions that list and end processes, count threads and report on the machine.
 * The crash cases run in child processes, each with a temporary folder as HOME, so that the dump
 * can be read back from there. The process cases start copies of a sleep program under a name
 * built from this test's pid and poll until the process list shows them. The remaining cases ask
 * about this process itself and compare return values, the nice value and captured log lines.
 */
#include <gtest/gtest.h>

#include "foundation/KillProcessHelper.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The crash program must lie in the same folder as the test binary. The folder is known only once
// the application object exists, so this must not be called from a static initialiser.
QString crashChildPath()
{
    return QCoreApplication::applicationDirPath() + "/crashChild";
}

struct ChildResult
{
    // The value stays at -1 when the child does not start or finish in time, so a test that
    // expects 0 or 1 fails instead of passing on an unset result.
    int exitCode = -1;
    bool crashedBySignal = false;
    QByteArray err;
};

ChildResult runChild(const QString &program, const QString &home, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The rest of the environment is inherited; only HOME changes, which sends the dump into the
    // caller's temporary folder.
    env.insert("HOME", home);
    p.setProcessEnvironment(env);
    p.start(program, args);
    ChildResult r;
    if (!p.waitForFinished(60000))
        return r;
    r.exitCode = p.exitCode();
    // CrashExit means that a signal ended the child. A handler that catches the fault and exits
    // with code 1 counts as a normal exit, and that is what the tests ask for.
    r.crashedBySignal = p.exitStatus() == QProcess::CrashExit;
    r.err = p.readAllStandardError();
    return r;
}

// Waits for a file that a detached process writes; the process is not ours to wait on.
bool appears(const QString &path)
{
    // 500 polls with 10 ms between them give the file about five seconds to appear.
    for (int n = 0; n < 500; ++n) {
        if (QFile::exists(path))
            return true;
        QThread::msleep(10);
    }
    return false;
}

} // namespace

TEST(CrashHandler, FaultWritesDumpAndEndsWithCodeOne)
{
    struct Case
    {
        const char *mode;
        const char *fault;
        const char *signal;
    };
    // Signal 11 is a segmentation fault and 6 is an abort. An uncaught exception reaches
    // std::terminate, which aborts, so "throw" expects 6 as well. Running out of stack is a
    // segmentation fault in which a handler can run only on a stack of its own.
    const Case cases[] = {
        {"dumponly", "segv", "Signal: 11"},
        {"full", "abort", "Signal: 6"},
        {"dumponly", "throw", "Signal: 6"},
        {"full", "stack", "Signal: 11"},
    };
    for (const Case &c : cases) {
        // A new folder for each case keeps the dump of an earlier case from satisfying the checks
        // of the next one.
        TempFolder home;
        const ChildResult r = runChild(crashChildPath(), home.path(), {c.mode, c.fault});
        EXPECT_FALSE(r.crashedBySignal) << c.mode << " " << c.fault;
        EXPECT_EQ(r.exitCode, 1) << c.mode << " " << c.fault << "\n" << r.err.toStdString();
        const QByteArray dump = readAll(home.file("CrashChild64.dmp"));
        EXPECT_TRUE(dump.startsWith("Crash of CrashChild")) << c.fault;
        EXPECT_TRUE(dump.contains(c.signal)) << c.fault << "\n" << dump.toStdString();
        EXPECT_TRUE(dump.contains("Backtrace:\n")) << c.fault;
        EXPECT_GT(dump.count('\n'), 6) << "no frames in the backtrace";
        EXPECT_TRUE(r.err.contains("***** Crash Exception Handler *****"));
        EXPECT_TRUE(r.err.contains("FileDump created"));
    }
}

TEST(CrashHandler, NoFaultNoDump)
{
    TempFolder home;
    const ChildResult r = runChild(crashChildPath(), home.path(), {"full", "none"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(QFile::exists(home.file("CrashChild64.dmp")));
}

// The program is copied into a folder of its own, so each case decides whether a tool named
// BugReport lies beside it. The tool is a shell script that creates a marker file in the HOME it
// inherits, which proves that it really ran and was not merely announced on stderr.
TEST(CrashHandler, BugReportOnlyBesideTheProgramAndOnlyForTheFullHandler)
{
    struct Case
    {
        const char *mode;
        bool withTool;
        bool started;
    };
    const Case cases[] = {
        {"full", true, true},
        {"full", false, false},
        // The converter's dump-only choice stands although the task thread
        // installs the full handler.
        {"dumponly-then-full", true, false},
    };
    for (const Case &c : cases) {
        TempFolder home;
        const QString bin = home.file("bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        const QString program = bin + "/crashChild";
        ASSERT_TRUE(QFile::copy(crashChildPath(), program));
        const QString marker = home.file("bugreport-ran");
        if (c.withTool) {
            const QString tool = bin + "/BugReport";
            ASSERT_TRUE(writeAll(tool, QByteArray("#!/bin/sh\ntouch \"$HOME/bugreport-ran\"\n")));
            // A newly written file has no execute permission, and without it the script could not
            // be started.
            QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        }
        const ChildResult r = runChild(program, home.path(), {c.mode, "segv"});
        EXPECT_EQ(r.exitCode, 1) << c.mode;
        EXPECT_TRUE(QFile::exists(home.file("CrashChild64.dmp"))) << c.mode;
        if (c.started) {
            EXPECT_TRUE(r.err.contains("Start Bug Report Tool")) << r.err.toStdString();
            EXPECT_TRUE(appears(marker));
        } else {
            EXPECT_FALSE(r.err.contains("Start Bug Report Tool")) << c.mode;
            EXPECT_FALSE(QFile::exists(marker)) << c.mode;
        }
    }
}

// A program with a name no other process has, so that ending it by name
// cannot touch anything else on the machine.
class ProcessServices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // With pid 1234 the program is called "vyxsleeper1234", so parallel runs of this test do
        // not find or end each other's processes.
        name = QString("vyxsleeper%1").arg(getpid());
        program = tmp.file(name);
        ASSERT_TRUE(QFile::copy("/bin/sleep", program));
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    void TearDown() override
    {
        // kill() cannot be ignored, so it also ends children that ignore the polite request.
        // Waiting collects them before the QProcess objects are deleted and the temporary folder
        // goes away.
        for (QProcess *p : children) {
            p->kill();
            p->waitForFinished(5000);
            delete p;
        }
    }
    QProcess *start(bool ignoreTerm = false)
    {
        auto *p = new QProcess;
        // An ignored signal stays ignored across exec, while a handler function would be reset.
        // The exec also replaces the shell, so the process keeps its pid and appears under the
        // program's name.
        if (ignoreTerm)
            p->start("/bin/sh", {"-c", "trap '' TERM; exec " + program + " 60"});
        else
            p->start(program, {"60"});
        p->waitForStarted(5000);
        children << p;
        return p;
    }
    // Waits until count processes show up in the process list under the name.
    bool listed(size_t count = 1)
    {
        // Polling is needed because a child begun through the shell has the shell's name until its
        // exec has happened.
        for (int n = 0; n < 500; ++n) {
            std::vector<std::wstring> names;
            std::vector<quint32> pids;
            listProcesses(names, pids);
            if (size_t(std::count(names.begin(), names.end(), name.toStdWString())) >= count)
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    TempFolder tmp;
    QString name;
    QString program;
    QList<QProcess *> children;
};

TEST_F(ProcessServices, FindsProgramsByExactNameIgnoringExe)
{
    QProcess *p = start();
    ASSERT_TRUE(listed());

    struct Case
    {
        QStringList names;
        bool running;
    };
    // An empty list counts as running, and one match in a list is enough. Letter case matters, but
    // surrounding spaces and a final ".exe" do not: " name.exe " finds "name", while "namex" does
    // not.
    const Case cases[] = {
        {{}, true},
        {{name}, true},
        {{name + ".exe"}, true},
        {{name.toUpper()}, false},
        {{name + "x"}, false},
        {{"no-such-program-here", " " + name + ".exe "}, true},
        {{"no-such-program-here", "nor-this-one"}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isRunningInstances(c.names), c.running) << c.names.join(",").toStdString();

    // Elevated here means running as root, as this very test may.
    EXPECT_EQ(checkUACInstance(name.toStdString()), geteuid() == 0);

    std::vector<std::wstring> names;
    std::vector<quint32> pids;
    ASSERT_TRUE(listProcesses(names, pids));
    ASSERT_EQ(names.size(), pids.size());
    bool found = false;
    // Both vectors are parallel: the pid at an index belongs to the name at the same index, so
    // both must match in the same entry.
    for (size_t n = 0; n < names.size(); ++n)
        found = found || (pids[n] == quint32(p->processId()) && names[n] == name.toStdWString());
    EXPECT_TRUE(found);
}

TEST_F(ProcessServices, EndsProgramsByNameAndByPid)
{
    QProcess *polite = start();
    // One that ignores the request to end is ended by force.
    QProcess *stubborn = start(true);
    ASSERT_TRUE(listed(2));

    LogCapture log;
    EXPECT_FALSE(killRunningInstances("no-such-program-here"));
    EXPECT_TRUE(log.lines().isEmpty());

    EXPECT_TRUE(killRunningInstances(name + ".exe"));
    // Waiting also collects the ended child. Until its parent does so, a dead process keeps its
    // entry in the system's process table, so the check for running instances comes afterwards.
    EXPECT_TRUE(polite->waitForFinished(5000));
    EXPECT_TRUE(stubborn->waitForFinished(5000));
    EXPECT_TRUE(log.contains("Kill Running PID: "));
    EXPECT_FALSE(isRunningInstances({name}));

    // For the POSIX kill call, 0 means the caller's own process group and -1 every process it may
    // signal, so these values must be refused before they get that far. The third is above the
    // highest pid Linux hands out.
    for (int pid : {0, -1, 999999999}) {
        log.clear();
        EXPECT_FALSE(killRunningPid(pid)) << pid;
        EXPECT_TRUE(log.contains("Error: OpenProcess PID")) << pid;
    }
}

TEST(ProcessServicesOwn, ThreadCountFollowsTheThreads)
{
    const int before = runningThreadCount();
    EXPECT_GE(before, 1);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> threads;
    // The threads block on the condition until released, so all three are still alive while they
    // are counted.
    for (int n = 0; n < 3; ++n)
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
        });
    EXPECT_EQ(runningThreadCount(), before + 3);
    const std::vector<ThreadEntry> entries = listThreads(int(getpid()));
    for (const ThreadEntry &e : entries)
        EXPECT_EQ(e.ownerProcessId, quint32(getpid()));
    {
        // The flag changes under the mutex, so no thread can miss the wake-up between testing it
        // and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(listThreads(-5).empty());
}

TEST(ProcessServicesOwn, MemoryDiskAndProcessor)
{
    const qint64 total = getTotalMemory();
    const qint64 free = getFreeMemory();
    EXPECT_GT(total, 0);
    EXPECT_GT(free, 0);
    EXPECT_LE(free, total);

    // A drive-letter path still yields a figure here, while a missing folder and an empty path
    // yield 0.
    EXPECT_GT(getDiskFreeSpace("C:\\"), 0);
    EXPECT_GT(getDiskFreeSpace(QDir::tempPath().toStdString()), 0);
    EXPECT_EQ(getDiskFreeSpace("/no/such/folder/here"), 0);
    EXPECT_EQ(getDiskFreeSpace(""), 0);

#if defined(__x86_64__) || defined(__i386__)
    EXPECT_NE(cpuId(1), 0);
#endif
    EXPECT_EQ(toWideString("abc"), std::wstring(L"abc"));
}

TEST(ProcessServicesOwn, PriorityLevels)
{
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    // Levels outside the known ones, above as well as below, must leave the priority as it was.
    setProcessPriority(7);
    setProcessPriority(-1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);

    std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(0)); });
    // Level 2 corresponds to nice value 10, and level 3 further down to 0.
    setProcessPriority(2);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 10);
    other.join();
    // Raising the priority again needs privileges: it is done or logged.
    LogCapture log;
    setProcessPriority(3);
    EXPECT_TRUE(getpriority(PRIO_PROCESS, 0) == 0 || log.contains("needs privileges"));
}

TEST(ProcessServicesOwn, ElevationCheckNamesAndLogs)
{
    struct Case
    {
        const char *name;
        const char *logged;
    };
    // The suffix is added only when it is missing, whatever its letter case: the first name gains
    // ".exe", the second is logged as given.
    const Case cases[] = {{"no-such-program", "Check UAC of: no-such-program.exe"},
                          {"NO-SUCH-PROGRAM.EXE", "Check UAC of: NO-SUCH-PROGRAM.EXE"}};
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_FALSE(checkUACInstance(c.name));
        EXPECT_TRUE(log.lines().contains(c.logged)) << log.lines().join("|").toStdString();
    }
}

TEST(ProcessServicesOwn, EnvironmentReportHasItsEightLines)
{
    LogCapture log;
    writeEnvironmentReport();
    const QStringList labels = {
        "FName/AppName: ", "CpuID        : ", "SSE2/4 AVX/2 : ", "ProcessID    : ",
        "DiskFree     : ", "MemFree      : ", "QT           : ", "Language     : "};
    const QStringList lines = log.lines();
    // The sizes must agree before the loop and the fixed indexes 3 and 4 below may read the lines.
    // The order of the labels is part of the check.
    ASSERT_EQ(lines.size(), labels.size());
    for (int n = 0; n < labels.size(); ++n)
        EXPECT_TRUE(lines[n].startsWith(labels[n])) << lines[n].toStdString();
    EXPECT_EQ(lines[3], "ProcessID    : " + QString::number(QCoreApplication::applicationPid()));
    EXPECT_TRUE(lines[4].endsWith(" MB"));
}
