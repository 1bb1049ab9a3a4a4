/*
 * Writes a crash dump when the program faults, and reports on and controls the processes, memory,
 * disk and priorities of the machine. installCrashHandler fills g_crash in normal context and
 * hooks the fatal signals and std::terminate; a crash then runs through runCrashHandler to the
 * stored handler, which calls CreateMiniDump and ends the process. The crash path draws on those
 * prepared buffers, so installation has to come first. The process functions are built on
 * listProcesses, which reads /proc, and writeEnvironmentReport logs figures gathered by the query
 * helpers.
 */
#include "foundation/KillProcessHelper.h"

#include "foundation/MireveldApplication.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QStandardPaths>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Crash handling. Everything the handler needs is prepared at installation:
// inside a signal handler only async-signal-safe calls are allowed, so no
// allocation, no Qt, no locks.

constexpr size_t kPathMax = 4096;

// Fixed-size buffers in static storage, so that the dump code can read its paths and the program
// name without allocating or calling Qt while the process is crashing.
struct CrashState
{
    // Set once by compare-exchange in installCrashHandler and not changed after that.
    std::atomic<CrashHandler> handler{nullptr};
    // Becomes true after the three buffers are filled, so whoever reads true can rely on their
    // contents.
    std::atomic<bool> prepared{false};
    char dumpPath[kPathMax];
    char bugReportPath[kPathMax];
    char appName[256];
};

CrashState g_crash;
// Kernel id of the thread that is handling a crash; 0 means none, which works because thread ids
// are positive.
std::atomic<long> g_crashingThread{0};
std::once_flag g_installOnce;

// Uses the raw system call, which does not depend on the C library offering a wrapper. The ids are
// the same numbers that listThreads finds under /proc.
long currentThreadId()
{
    return long(syscall(SYS_gettid));
}

// Loops because write may take only part of the text: after 3 of 10 bytes it goes on with the
// remaining 7. An interrupted call is repeated; another error, or a write of nothing, gives up
// silently, as there is nowhere left to report it.
void writeText(int fd, const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= size_t(n);
    }
}

// Formats by hand because printf is not async-signal-safe. Digits are filled in from the end of
// the buffer: -42 stores '2', then '4', then '-', and p ends up at the start of "-42". A 64-bit
// value needs at most 20 digits, a sign and the terminator, which fits in 32 bytes.
void writeNumber(int fd, long long value)
{
    char buf[32];
    char *p = buf + sizeof(buf);
    *--p = '\0';
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing, since its
    // magnitude has no signed counterpart.
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    // A do loop, so that 0 still yields one digit.
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = '-';
    writeText(fd, p);
}

void writeHex(int fd, uintptr_t value)
{
    // Room for the "0x" prefix, two digits per byte and the terminator: 19 bytes for a 64-bit
    // address.
    char buf[2 + 2 * sizeof(uintptr_t) + 1];
    char *p = buf + sizeof(buf);
    *--p = '\0';
    // Takes four bits at a time from the low end: 0x1f stores 'f', then '1', and the prefix goes
    // in front of them. A null address comes out as "0x0".
    do {
        *--p = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    writeText(fd, p);
}

// The crash path logs to standard error: the message handler may be the very
// code that faulted, or hold a lock the faulting thread cannot get.
void crashLog(const char *text)
{
    writeText(STDERR_FILENO, text);
    writeText(STDERR_FILENO, "\n");
}

// Cuts a path that is too long to size - 1 bytes and always terminates it; size must be at least
// 1. encodeName gives the bytes the file system calls expect.
void copyPath(char *dest, size_t size, const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    const size_t n = std::min(size - 1, size_t(bytes.size()));
    std::memcpy(dest, bytes.constData(), n);
    dest[n] = '\0';
}

// Runs in normal context, because it uses Qt, allocates and creates the dump folder.
// applicationDirPath needs an existing QCoreApplication, so the first installCrashHandler call
// belongs after its construction. The name and paths are copies: changing the application name
// later does not alter the dump path.
void prepareCrashState()
{
    if (g_crash.prepared.load())
        return;
    const QString dump = crashDumpPath();
    QDir().mkpath(QFileInfo(dump).absolutePath());
    copyPath(g_crash.dumpPath, kPathMax, dump);
    copyPath(g_crash.bugReportPath, kPathMax,
             QCoreApplication::applicationDirPath() + QStringLiteral("/BugReport"));
    copyPath(g_crash.appName, sizeof(g_crash.appName), QCoreApplication::applicationName());
    // The first backtrace loads the unwinder; do it now, not in the handler.
    void *frame[1];
    backtrace(frame, 1);
    // Stored last; setting it earlier would let CreateMiniDump read half-filled buffers.
    g_crash.prepared.store(true);
}

// Common end of both crash routes, signal and terminate. The compare-exchange lets the first
// thread through and, when it fails, leaves the id of the thread already crashing in expected,
// which tells a nested fault from one in another thread.
[[noreturn]] void runCrashHandler(int signal, const void *address)
{
    const long self = currentThreadId();
    long expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        // A fault inside the handler ends at once; a second thread faulting
        // meanwhile waits for the first to end the process.
        if (expected == self)
            _exit(1);
        for (;;)
            pause();
    }
    EXCEPTION_POINTERS info;
    info.signal = signal;
    info.address = address;
    CrashHandler handler = g_crash.handler.load();
    if (handler)
        handler(&info);
    // _exit skips static destructors and atexit functions, which could touch the damaged state or
    // block on a held lock.
    _exit(1);
}

void onFatalSignal(int signal, siginfo_t *si, void *)
{
    runCrashHandler(signal, si ? si->si_addr : nullptr);
}

// Reached when an exception goes uncaught. No signal was raised here, so it is reported as SIGABRT
// without an address.
void onTerminate()
{
    runCrashHandler(SIGABRT, nullptr);
}

// One alternate signal stack per thread, removed when the thread ends.
struct AltStack
{
    char *memory = nullptr;
    size_t size = 0;

    // Gives the calling thread a separate stack for signal handlers. After a stack overflow the
    // normal stack has no room left, and the handler could not run on it. Repeated calls do
    // nothing once a stack is registered; after a failure memory is null again, so a later call
    // retries.
    void ensure()
    {
        if (memory)
            return;
        // Takes the larger of the two sizes, as the dump code keeps its frame array on this stack:
        // a SIGSTKSZ of 8192 still gives 65536 bytes.
        size = std::max<size_t>(size_t(SIGSTKSZ), 64 * 1024);
        memory = static_cast<char *>(std::malloc(size));
        if (!memory)
            return;
        stack_t ss{};
        ss.ss_sp = memory;
        ss.ss_size = size;
        ss.ss_flags = 0;
        if (sigaltstack(&ss, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
        }
    }
    ~AltStack()
    {
        if (!memory)
            return;
        // Switches the stack off only if it is still the registered one, since other code may have
        // set its own in the meantime. This has to happen before the free, or a late signal would
        // run on released memory.
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        std::free(memory);
    }
};

thread_local AltStack t_altStack;

void installSignalHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = &onFatalSignal;
    // SA_SIGINFO passes the fault address to onFatalSignal; SA_ONSTACK selects the stack that
    // AltStack registered, and without it that stack would go unused.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask, a different fatal signal raised inside the handler is still delivered
    // and reaches the nested-fault check in runCrashHandler.
    sigemptyset(&sa.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(signal, &sa, nullptr);
    std::set_terminate(&onTerminate);
}

// ---------------------------------------------------------------------------
// Process list.

QString stripExe(const QString &name)
{
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        return name.left(name.size() - 4);
    return name;
}

// Ignores an .exe ending on either side, but the rest is case-sensitive: "tool.exe" matches
// "tool", while "Tool" does not.
bool sameProgram(const QString &processName, const QString &wanted)
{
    return stripExe(processName) == stripExe(wanted);
}

// The executable's file name: from /proc/<pid>/exe, or, where that link may
// not be read (other users' processes), from the first command-line word.
QString processName(const QString &pidDir)
{
    QString target = QFile::symLinkTarget(pidDir + QStringLiteral("/exe"));
    if (!target.isEmpty()) {
        // The kernel appends this ten-character mark when the program file was removed or replaced
        // while running; left in place, it would spoil the name comparison.
        if (target.endsWith(QLatin1String(" (deleted)")))
            target.chop(10);
        return QFileInfo(target).fileName();
    }
    QFile cmdline(pidDir + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    // The arguments are separated by zero bytes, so the first piece is the program as it was
    // called. An empty command line gives an empty name, which listProcesses skips.
    const QByteArray first = cmdline.read(4096).split('\0').value(0);
    return QFileInfo(QFile::decodeName(first)).fileName();
}

// Entries such as "self" fail the conversion and drop out. Sorting the numbers is needed because
// the folder listing is ordered by name, where "10" comes before "9". A folder that has vanished
// gives an empty list.
QList<int> numericEntries(const QString &folder)
{
    QList<int> ids;
    const QStringList entries = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const int id = entry.toInt(&ok);
        if (ok && id > 0)
            ids << id;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The colon in the prefix stops a key from matching a longer one that starts the same. A line
// "MemTotal: 16384 kB" yields 16384 * 1024 = 16777216 bytes; a missing key or an unreadable number
// yields 0.
qint64 memInfoBytes(const char *key)
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // Files under /proc report a size of 0, so read to the end rather than
    // trusting atEnd.
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        const QList<QByteArray> parts = line.mid(prefix.size()).simplified().split(' ');
        bool ok = false;
        const qint64 kb = parts.value(0).toLongLong(&ok);
        return ok ? kb * 1024 : 0;
    }
    return 0;
}

// Returns a descriptor that stands for the process itself rather than its number. Where the system
// call is not defined the result is -1, and killRunningPid then gives up before sending a signal.
int pidfdOpen(int pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Waits on the process's descriptor until it ends or the time runs out.
bool waitForExit(int pidfd, int timeoutMs)
{
    pollfd p{};
    p.fd = pidfd;
    p.events = POLLIN;
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        // The descriptor turns readable when the process terminates, even if its parent has not
        // collected it yet. A result of 0 is the timeout.
        return r > 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------

QString crashDumpPath()
{
    // The parts are joined without adding separators, so settingsSubPath has to bring its own
    // leading and trailing slash. With the default "/" and an application named App, a 64-bit
    // build gives App64.dmp directly in the home folder.
    const QStringList homes = QStandardPaths::standardLocations(QStandardPaths::HomeLocation);
    const QString home = homes.isEmpty() ? QDir::homePath() : homes.first();
    QString sub = QStringLiteral("/");
    if (MireveldApplication *app = MireveldApplication::instance())
        if (!app->settingsSubPath.isEmpty())
            sub = app->settingsSubPath;
    const char *suffix = sizeof(void *) == 8 ? "64.dmp" : "32.dmp";
    return home + sub + QCoreApplication::applicationName() + QLatin1String(suffix);
}

// Call it in each thread that should survive a stack overflow long enough to write a dump: signal
// actions are process-wide and set once, but the alternate stack belongs to the calling thread. A
// null handler is ignored.
void installCrashHandler(CrashHandler handler)
{
    if (!handler)
        return;
    // The first choice stands: the converter's dump-only handler is not
    // replaced by the full one that every task thread installs.
    CrashHandler none = nullptr;
    if (g_crash.handler.compare_exchange_strong(none, handler)) {
        prepareCrashState();
    }
    std::call_once(g_installOnce, installSignalHandlers);
    t_altStack.ensure();
}

// Writes a plain text report with the signal, the address and the backtrace; info may be null,
// which leaves out the signal and address. A previous dump at the same path is overwritten.
void CreateMiniDump(EXCEPTION_POINTERS *info)
{
    if (!g_crash.prepared.load())
        prepareCrashState();
    if (std::strchr(g_crash.dumpPath, '\\')) {
        crashLog("\n\nCreateMiniDump");
        crashLog("Warning: we have backslashes\n\n");
    }
    // Mode 0600 keeps a newly created dump readable by its owner alone, and O_CLOEXEC keeps the
    // descriptor from passing to a program started later.
    const int fd = ::open(g_crash.dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        writeText(STDERR_FILENO, "CreateFile MiniDump failed Error: ");
        writeNumber(STDERR_FILENO, errno);
        writeText(STDERR_FILENO, "\n");
        return;
    }
    writeText(fd, "Crash of ");
    writeText(fd, g_crash.appName);
    writeText(fd, "\nProcess: ");
    writeNumber(fd, getpid());
    writeText(fd, "\nThread: ");
    writeNumber(fd, currentThreadId());
    if (info) {
        writeText(fd, "\nSignal: ");
        writeNumber(fd, info->signal);
        writeText(fd, "\nAddress: ");
        writeHex(fd, reinterpret_cast<uintptr_t>(info->address));
    }
    writeText(fd, "\nBacktrace:\n");
    void *frames[128];
    const int count = backtrace(frames, 128);
    // Writes straight to the descriptor; backtrace_symbols would allocate its result, which the
    // heap may no longer allow.
    backtrace_symbols_fd(frames, count, fd);
    // EINVAL means the target does not support syncing, as with a special file, and does not count
    // as a failure.
    if (fsync(fd) != 0 && errno != EINVAL) {
        writeText(STDERR_FILENO, "MiniDumpWriteDump failed. Error: ");
        writeNumber(STDERR_FILENO, errno);
        writeText(STDERR_FILENO, "\n");
    }
    ::close(fd);
    crashLog("FileDump created");
}

static void crashBanner()
{
    crashLog("***********************************");
    crashLog("***** Crash Exception Handler *****");
    crashLog("***********************************\n");
}

// Does not return despite its result type: after the dump it starts the report tool, if that is
// executable, and exits.
long kill_Exception_handler(EXCEPTION_POINTERS *info)
{
    crashBanner();
    CreateMiniDump(info);
    bool started = false;
    if (access(g_crash.bugReportPath, X_OK) == 0) {
        const pid_t child = fork();
        if (child == 0) {
            // A session of its own detaches the tool from the terminal of the dying process.
            setsid();
            execl(g_crash.bugReportPath, g_crash.bugReportPath, static_cast<char *>(nullptr));
            // Reached when execl fails. The child must end here, or it would carry on as a second
            // copy of the crashing program.
            _exit(127);
        }
        // Tells that the fork worked, not that the tool itself could be started.
        started = child > 0;
    }
    crashLog(started ? "Start Bug Report Tool" : "Failed Bug Report Tool");
    _exit(1);
}

long kill_Exception_handlerDumpOnly(EXCEPTION_POINTERS *info)
{
    crashBanner();
    CreateMiniDump(info);
    _exit(1);
}

// Exercises the installed crash path on purpose. Without an installed handler, the default action
// of SIGSEGV ends the process.
int testCrash()
{
    qDebug().noquote().nospace() << "Test Crash";
    std::raise(SIGSEGV);
    return 0;
}

bool checkUACInstance(std::string exeName)
{
    QString name = QString::fromLocal8Bit(exeName.c_str());
    if (!name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name += QLatin1String(".exe");
    qDebug().noquote().nospace() << "Check UAC of: " << name;

    std::vector<std::wstring> names;
    std::vector<quint32> pids;
    if (!listProcesses(names, pids))
        return false;
    // "Elevated" on this platform: the process runs as root.
    for (size_t n = 1; n < names.size(); ++n) {
        const QString processName = QString::fromStdWString(names[n]);
        // Unlike sameProgram, this comparison ignores case.
        if (stripExe(processName).compare(stripExe(name), Qt::CaseInsensitive) != 0)
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pids[n]));
        if (!status.open(QIODevice::ReadOnly | QIODevice::Text)) {
            qDebug().noquote().nospace() << "Faild to open: " << processName;
            // A matching process whose status cannot be opened is reported as elevated.
            return true;
        }
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (!line.startsWith("Uid:"))
                continue;
            const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
            // The fields are the real, effective, saved and file system user id, so index 1 is the
            // effective one: "1000 0 0 0" counts as root. A match under another user only ends the
            // line loop, and the search goes on with the next process.
            if (ids.value(1) == "0")
                return true;
            break;
        }
    }
    return false;
}

// An empty list counts as running. A single name is looked up among the processes; a longer list
// is trimmed and checked name by name through this same function, stopping at the first hit.
bool isRunningInstances(const QStringList &names)
{
    if (names.isEmpty())
        return true;
    if (names.size() == 1) {
        std::vector<std::wstring> processes;
        std::vector<quint32> pids;
        if (!listProcesses(processes, pids))
            return false;
        for (const std::wstring &p : processes)
            if (sameProgram(QString::fromStdWString(p), names.first()))
                return true;
        return false;
    }
    for (const QString &name : names) {
        qDebug().noquote().nospace() << "Checking for " << name.trimmed();
        if (isRunningInstances(QStringList{name.trimmed()}))
            return true;
    }
    return false;
}

// Works through the matches in ascending pid order and blocks while each one ends, so several
// stubborn processes add up their waits. No match gives false.
bool killRunningInstances(const QString &name)
{
    std::vector<std::wstring> names;
    std::vector<quint32> pids;
    if (!listProcesses(names, pids))
        return false;
    bool result = false;
    for (size_t n = 0; n < names.size(); ++n) {
        if (!sameProgram(QString::fromStdWString(names[n]), name))
            continue;
        qDebug().noquote().nospace() << "Kill Running PID: " << pids[n] << " -> " << name;
        result = killRunningPid(int(pids[n]));
        if (!result)
            qDebug().noquote().nospace() << "Failed to kill " << name;
    }
    return result;
}

// Asks with SIGTERM first and uses SIGKILL if the process is still there after 3 seconds, so a
// call can block for about 6. The descriptor is opened before the signal so that the wait stays
// tied to that process even if its number is reused.
bool killRunningPid(int pid)
{
    // 0 and negative ids address whole process groups; never signal those.
    const int pidfd = pid > 0 ? pidfdOpen(pid) : -1;
    if (pidfd < 0) {
        qDebug().noquote().nospace() << "killRunningPid"
                                     << " Error: OpenProcess PID " << pid;
        return false;
    }
    bool ended = false;
    if (::kill(pid, SIGTERM) == 0) {
        ended = waitForExit(pidfd, 3000);
        if (!ended && ::kill(pid, SIGKILL) == 0)
            ended = waitForExit(pidfd, 3000);
    }
    if (!ended) {
        qDebug().noquote().nospace() << "killRunningPid"
                                     << " Error: TerminateProcess PID " << pid;
        ::close(pidfd);
        return false;
    }
    if (::close(pidfd) != 0) {
        qDebug().noquote().nospace() << "killRunningPid"
                                     << " Error: CloseHandle PID " << pid;
        return false;
    }
    return true;
}

// Fills two parallel lists, where the same index means the same process; a skipped entry is left
// out of both. Old contents are cleared even when the result is false. The calling process is
// listed too.
bool listProcesses(std::vector<std::wstring> &names, std::vector<quint32> &pids)
{
    names.clear();
    pids.clear();
    if (!QFileInfo(QStringLiteral("/proc/self")).exists())
        return false;
    for (int pid : numericEntries(QStringLiteral("/proc"))) {
        const QString name = processName(QStringLiteral("/proc/%1").arg(pid));
        if (name.isEmpty())
            continue; // ended meanwhile, or a kernel thread without a program
        names.push_back(name.toStdWString());
        pids.push_back(quint32(pid));
    }
    return true;
}

std::vector<ThreadEntry> listThreads(int pid)
{
    std::vector<ThreadEntry> threads;
    if (pid <= 0)
        return threads;
    // Each thread of a process has a folder here named by its id. A process that has already ended
    // gives an empty list.
    for (int tid : numericEntries(QStringLiteral("/proc/%1/task").arg(pid))) {
        ThreadEntry entry;
        entry.threadId = quint32(tid);
        entry.ownerProcessId = quint32(pid);
        threads.push_back(entry);
    }
    return threads;
}

int runningThreadCount()
{
    return int(listThreads(int(getpid())).size());
}

qint64 getDiskFreeSpace(std::string path)
{
    QString folder = QString::fromLocal8Bit(path.c_str());
    // Callers ask for a drive root ("C:\"); here that is the file system that
    // holds the temporary folder.
    if (folder.size() <= 3 && folder.size() >= 2 && folder.at(1) == QLatin1Char(':'))
        folder = QDir::tempPath();
    struct statvfs info;
    if (folder.isEmpty() || statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return 0;
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can still
    // write: 1000 blocks of 4096 bytes give 4096000.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

qint64 getFreeMemory()
{
    return memInfoBytes("MemAvailable");
}

qint64 getTotalMemory()
{
    return memInfoBytes("MemTotal");
}

// Levels are positions in the table: 0 maps to nice 19, the lowest priority, and 6 to -20, the
// highest. A level outside 0 to 6 changes nothing. Threads started later inherit the value of the
// thread that creates them.
void setProcessPriority(int level)
{
    // Nice values for the levels; lowering one below the current value needs
    // privileges, so those levels are logged and skipped for ordinary users.
    static const int kNice[] = {19, 0, 10, 0, -5, -10, -20};
    if (level < 0 || level > 6)
        return;
    const int nice = kNice[level];
    // Linux keeps the priority per thread: set it on every thread there is.
    for (const ThreadEntry &t : listThreads(int(getpid()))) {
        // getpriority can return -1 as a genuine nice value, so only errno, cleared beforehand,
        // tells an error from a result.
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, id_t(t.threadId));
        if (errno == 0 && current == nice)
            continue;
        if (setpriority(PRIO_PROCESS, id_t(t.threadId), nice) != 0) {
            qDebug().noquote().nospace()
                << "setProcessPriority: level " << level << " needs privileges, skipped ("
                << std::strerror(errno) << ")";
            return;
        }
    }
}

qint64 cpuId(int leaf)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(unsigned(leaf), 0, eax, ebx, ecx, edx);
    const quint64 high = quint64(edx) << 32;
    // The low half is sign-extended before the addition, so a set top bit in eax takes one from
    // the upper half: edx 1 with eax 0xFFFFFFFF gives 0x00000000FFFFFFFF. Comparing with stored
    // ids depends on keeping this form.
    const quint64 low = quint64(qint64(qint32(eax)));
    return qint64(high + low);
#else
    Q_UNUSED(leaf);
    return 0;
#endif
}

std::wstring toWideString(const std::string &text)
{
    return QString::fromLocal8Bit(text.c_str()).toStdWString();
}

void writeEnvironmentReport()
{
    const QString desktop = QGuiApplication::desktopFileName();
    qDebug().noquote().nospace() << "FName/AppName: " << desktop << " / "
                                 << QCoreApplication::applicationName();
    qDebug().noquote().nospace() << "CpuID        : " << cpuId(1);
    qDebug().noquote().nospace() << "SSE2/4 AVX/2 : " << cv::checkHardwareSupport(CV_CPU_SSE2)
                                 << " " << cv::checkHardwareSupport(CV_CPU_SSE4_2) << " "
                                 << cv::checkHardwareSupport(CV_CPU_AVX) << " "
                                 << cv::checkHardwareSupport(CV_CPU_AVX2);
    qDebug().noquote().nospace() << "ProcessID    : " << QCoreApplication::applicationPid();
    // The drive root makes getDiskFreeSpace measure the file system of the temporary folder. The
    // division drops the remainder: 3145727 bytes show as 2 MB.
    qDebug().noquote().nospace() << "DiskFree     : " << getDiskFreeSpace("C:\\") / 1048576
                                 << " MB";
    qDebug().noquote().nospace() << "MemFree      : " << getFreeMemory() / 1048576 << " MB";
    qDebug().noquote().nospace() << "QT           : "
                                 << "5.13.1";
    qDebug().noquote().nospace() << "Language     : " << QLocale::system().bcp47Name();
}
