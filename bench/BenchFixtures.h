#pragma once

// Inputs the benchmarks write for themselves: an ordered PTX scan and an
// unordered PTS cloud, in the text the scanners' own software writes.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchfixtures {

// Writes through a large buffer: the fixtures are hundreds of megabytes.
class TextOut
{
public:
    explicit TextOut(const QString &path) : f(std::fopen(QFile::encodeName(path).constData(), "w"))
    {
        buf.reserve(kFlush + 256);
    }
    ~TextOut() { close(); }
    bool isOpen() const { return f != nullptr; }
    template <typename... Args> void print(const char *format, Args... args)
    {
        char line[256];
        const int n = std::snprintf(line, sizeof(line), format, args...);
        buf.insert(buf.end(), line, line + n);
        if (buf.size() >= kFlush)
            flush();
    }
    bool close()
    {
        if (!f)
            return false;
        flush();
        const bool ok = !failed && std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }

private:
    void flush()
    {
        failed = failed || std::fwrite(buf.data(), 1, buf.size(), f) != buf.size();
        buf.clear();
    }
    static constexpr size_t kFlush = 1 << 22;
    std::FILE *f;
    std::vector<char> buf;
    bool failed = false;
};

// Rows x cols cells on a sphere-like surface around the scanner, column after
// column, with intensity and colour; every 37th cell is not measured. Returns
// the number of measured cells, -1 when the file cannot be written.
inline qint64 writePtx(const QString &path, int rows, int cols)
{
    TextOut out(path);
    if (!out.isOpen())
        return -1;
    out.print("%d\n%d\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n10 20 0 1\n", cols,
              rows);
    qint64 valid = 0;
    for (int c = 0; c < cols; ++c) {
        const double phi = 2 * M_PI * c / cols;
        for (int r = 0; r < rows; ++r) {
            if ((qint64(c) * rows + r) % 37 == 0) {
                out.print("0 0 0 0 0 0 0\n");
                continue;
            }
            const double theta = 0.2 + 2.6 * r / rows;
            const double range = 12 + 3 * std::sin(3 * phi) * std::cos(2 * theta);
            out.print("%.4f %.4f %.4f %.3f %d %d %d\n", range * std::sin(theta) * std::cos(phi),
                      range * std::sin(theta) * std::sin(phi), range * std::cos(theta),
                      0.2 + 0.6 * (r % 100) / 100.0, (c / 16) % 256, (r / 16) % 256, 128);
            ++valid;
        }
    }
    return out.close() ? valid : -1;
}

// An unordered cloud of n random points over 400 m x 400 m of a projected
// system, with intensity and colour. Returns n, -1 when it cannot be written.
inline qint64 writePts(const QString &path, qint64 n)
{
    TextOut out(path);
    if (!out.isOpen())
        return -1;
    out.print("%lld\n", static_cast<long long>(n));
    quint64 s = 88172645463325252ull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return double(s >> 11) / double(1ull << 53);
    };
    for (qint64 i = 0; i < n; ++i) {
        const double x = 500000 + 400 * next(), y = 5400000 + 400 * next();
        const double z = 300 + 5 * std::sin(x / 30) + 0.05 * next();
        out.print("%.3f %.3f %.3f %d %d %d %d\n", x, y, z, int(next() * 4000) - 2000, 90, 120,
                  int(next() * 255));
    }
    return out.close() ? n : -1;
}

// A message handler for benchmarks whose tasks log every step: warnings
// and errors still reach stderr, the figures are what is asked for.
inline void quietLog(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The whole number after a command line option, at least lowest; fallback
// when the option is not given.
inline int intOption(const QStringList &args, const char *name, int fallback, int lowest = 1)
{
    const int at = args.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < args.size() ? std::max(lowest, args[at + 1].toInt()) : fallback;
}

// Seconds of processor time the process has used so far, on every core.
inline double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The process's peak resident memory in MiB; 0 where the kernel does not say.
inline double peakMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Gives what the process freed back to the system, so that it does not count
// in a later case's peak: the C library's heap is trimmed, and where the
// program carries jemalloc (looked up at run time, as sanitizer builds link
// without it), its arenas are purged, which the trim does not reach.
inline void releaseFreed()
{
    malloc_trim(0);
    using Control = int (*)(const char *, void *, size_t *, void *, size_t);
    if (const auto control = reinterpret_cast<Control>(dlsym(RTLD_DEFAULT, "mallctl"))) {
        // Every arena at once (MALLCTL_ARENAS_ALL).
        control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    }
}

// Starts the kernel's high-water mark of the resident set afresh, so that
// peakMiB gives the peak of what follows; false where the kernel refuses.
inline bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// How a program the benchmark started ran: its exit code (-1 when it did
// not start or end normally), wall and processor seconds and its own peak
// resident memory, measured from outside.
struct ChildRun
{
    int exitCode = -1;
    double wall = 0, cpu = 0, peakMiB = 0;
};

// Runs exe with args, both its outputs into the file at output (emptied
// first), and waits for it.
inline ChildRun runChild(const QByteArray &exe, const std::vector<QByteArray> &args,
                         const QByteArray &output = QByteArrayLiteral("/dev/null"))
{
    ChildRun run;
    std::vector<char *> argv{const_cast<char *>(exe.constData())};
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wall = double(clock.nsecsElapsed()) / 1e9;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace benchfixtures
