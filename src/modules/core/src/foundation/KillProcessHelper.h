#pragma once

#include <QStringList>
#include <QtGlobal>

#include <string>
#include <vector>

// Process, crash and memory services of the own process and of other
// programs on the machine.

// What a crash handler learns about the fault: the signal that ended the
// thread (SIGABRT for an uncaught exception) and the faulting address.
struct EXCEPTION_POINTERS
{
    int signal = 0;
    const void *address = nullptr;
};

using CrashHandler = long (*)(EXCEPTION_POINTERS *);

// Makes handler the crash handler of the process: fatal signals (on an
// alternate stack, so a stack overflow is caught too) and std::terminate reach
// it. The first installation decides for the whole process; later calls (task
// threads starting their run) keep that choice and only prepare the calling
// thread's alternate stack. The dump path is fixed at the first installation.
void installCrashHandler(CrashHandler handler);

// Writes a text dump (fault and backtrace) to the dump file; only
// async-signal-safe calls once installCrashHandler has run.
void CreateMiniDump(EXCEPTION_POINTERS *info);
// Dump, then the bug-report program when it lies beside the executable, then
// the end of the process with exit code 1.
long kill_Exception_handler(EXCEPTION_POINTERS *info);
// Dump, then the end of the process with exit code 1.
long kill_Exception_handlerDumpOnly(EXCEPTION_POINTERS *info);
// Raises an access fault for testing the crash path.
int testCrash();

// The dump file: home + settings folder + application name + "64.dmp".
QString crashDumpPath();

struct ThreadEntry
{
    quint32 threadId = 0;
    quint32 ownerProcessId = 0;
};

// Process names are compared as given; a ".exe" suffix is ignored.
bool checkUACInstance(std::string exeName);
bool isRunningInstances(const QStringList &names);
bool killRunningInstances(const QString &name);
// Asks the process to end, and ends it by force when it does not.
bool killRunningPid(int pid);
bool listProcesses(std::vector<std::wstring> &names, std::vector<quint32> &pids);
std::vector<ThreadEntry> listThreads(int pid);
int runningThreadCount();

// Free bytes for the caller on the file system of path; a drive root such as
// "C:\" means the temporary folder's file system. 0 on failure.
qint64 getDiskFreeSpace(std::string path);
qint64 getFreeMemory();
qint64 getTotalMemory();
// 0 idle, 1 end of background mode, 2 below normal, 3 normal, 4 above normal,
// 5 high, 6 realtime; other levels do nothing.
void setProcessPriority(int level);
qint64 cpuId(int leaf);
std::wstring toWideString(const std::string &text);

// The environment report written at start-up.
void writeEnvironmentReport();
