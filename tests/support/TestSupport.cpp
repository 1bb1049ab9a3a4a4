#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <mutex>

// The one absolute path of the source tree that the tests need, in a file of
// its own so that every other object of the support library is the same in
// any clone and comes from the compiler cache.
extern const char vyxLsanSuppressions[];

// Defaults of the sanitizer runtimes, read as a sanitizer build starts and
// called by nobody otherwise (ctest cannot hand a list of variables through
// test discovery here). Leaks are checked with full stacks against
// cmake/lsan.supp, which names Qt's offscreen plug-in only.
// Not instrumented: the runtime calls it before its shadow memory exists.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char *__lsan_default_options()
{
    // Called while the sanitizer runtime itself starts, before it can serve
    // an allocation or an intercepted library call: a fixed buffer, filled by hand.
    static char options[4096];
    if (!options[0]) {
        const char *parts[] = {"suppressions=", vyxLsanSuppressions, ":fast_unwind_on_malloc=0"};
        std::size_t n = 0;
        for (const char *p : parts)
            for (; *p && n + 1 < sizeof(options); ++p)
                options[n++] = *p;
        options[n] = '\0';
    }
    return options;
}

// Qt and the other libraries the tests load are not built with the thread
// sanitizer: their own locks are invisible to it, so the memory they hand
// between their threads (a thread pool's queue) is reported as a race unless
// the accesses of their calls into the runtime are left to them. Our code's
// accesses are all checked still.
extern "C" const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1";
}

namespace {
QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previous = nullptr;
} // namespace

TempFolder::TempFolder() : m_dir(QDir::tempPath() + QStringLiteral("/vyxtest-XXXXXX"))
{}

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    g_logLines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
    g_previous = m_previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    QMutexLocker lock(&g_logMutex);
    g_previous = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    QtMessageHandler previous;
    {
        QMutexLocker lock(&g_logMutex);
        g_logLines << msg;
        previous = g_previous;
    }
    if (previous)
        previous(type, context, msg);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_logLines;
}

bool LogCapture::contains(const QString &text) const
{
    QMutexLocker lock(&g_logMutex);
    for (const QString &l : g_logLines)
        if (l.contains(text))
            return true;
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_logMutex);
    g_logLines.clear();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size() && f.flush();
}

QDomDocument readXml(const QString &path)
{
    QDomDocument doc;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        doc.setContent(f.readAll());
    return doc;
}

QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        tree.insert(QDir(root).relativeFilePath(p),
                    QFileInfo(p).isDir() ? QByteArray("<dir>") : readAll(p));
    }
    return tree;
}

namespace vyxtest {

void isolateEnvironment()
{
    const char *base = std::getenv("VYX_TEST_ROOT");
    std::string root = base ? base : "/tmp";
    std::string templ = root + "/vyxhome-XXXXXX";
    std::string dir(templ);
    if (!mkdtemp(dir.data()))
        return;
    const std::string home = dir + "/home";
    const std::string tmp = dir + "/tmp";
    QDir().mkpath(QString::fromStdString(home));
    QDir().mkpath(QString::fromStdString(tmp));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); // mkdtemp made it 0700, as Qt wants
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace vyxtest

QString vyxtest::besideTests(const char *relative)
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QDir::cleanPath(QFileInfo(exe).absolutePath() + QLatin1Char('/') +
                           QString::fromUtf8(relative));
}

std::string vyxtest::identifier(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word)
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out.empty() ? std::string("empty") : out;
}

void PeakMemory::reset()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

qint64 PeakMemory::bytes() const
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

namespace vyxtest {

int patient(int ms)
{
    static const int factor = [] {
        const int given = qEnvironmentVariableIntValue("VYX_TEST_PATIENCE");
        return given > 0 ? given : 10;
    }();
    return ms > INT_MAX / factor ? INT_MAX : ms * factor;
}

void pumpEvents(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() <= ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    const int limit = patient(ms);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace vyxtest
