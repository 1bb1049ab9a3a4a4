/*
 * Measures elapsed time in accumulating timers kept in one table shared by all threads. tic
 * toggles a timer between running and paused, tac reads it without stopping it, and toc stops it,
 * logs the total and removes the entry. Each of them locks the table, turns a negative id into one
 * for the current thread and returns seconds. TicTocHelper wraps a tic and toc pair around a
 * scope, with its own address as the id.
 */
#include "foundation/cputimer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMap>
#include <QThread>

#include <memory>
#include <mutex>

namespace {

// total holds the finished stretches only; the stretch still running is in timer until tic, tac or
// toc adds it.
struct AccInfo
{
    QElapsedTimer timer; // valid while running, invalid while paused
    qint64 total = 0;    // nanoseconds
};

// Logged with the table unlocked: the message handler may time itself.
void printTotal(const QString &name, qint64 total)
{
    QString line = name;
    if (line.size() < 50)
        line = line.leftJustified(50, QLatin1Char('.'));
    line += QStringLiteral(" Time ");
    // Dividing as a double keeps the fraction: 1500 ns prints as 1.5 in the next unit.
    const double t = static_cast<double>(total);
    if (total < 1000)
        line += QStringLiteral("%1 ns").arg(t);
    else if (total < 1000000)
        line += QStringLiteral("%1 ys").arg(t / 1000.0);
    else if (total < 1000000000)
        line += QStringLiteral("%1 ms").arg(t / 1000000.0);
    else
        line += QStringLiteral("%1 s").arg(t / 1000000000.0);
    qDebug().noquote() << line;
}

struct TimerTable
{
    // A std::mutex, whose hand-overs ThreadSanitizer sees (QMutex's contended
    // path it does not).
    std::mutex mutex;
    QMap<qint64, std::shared_ptr<AccInfo>> timers;

    // Goes at exit, on the main thread: a worker that timed itself last may
    // have ended without anyone waiting for it, and only the lock orders
    // its last touch of the table before the table goes.
    ~TimerTable()
    {
        std::lock_guard<std::mutex> lock(mutex);
        timers.clear();
    }
};

TimerTable &table()
{
    // Built on first use, which C++ guarantees to happen once even when several threads arrive
    // together.
    static TimerTable t;
    return t;
}

qint64 resolveId(qint64 id)
{
    if (id < 0)
        return static_cast<qint64>(reinterpret_cast<quintptr>(QThread::currentThread()));
    return id;
}

void logNotSet(qint64 id)
{
    qDebug() << "TicToc for id=" << id << " not set";
}

} // namespace

double tic(const QString &name, qint64 id)
{
    if (!name.isEmpty())
        qDebug().noquote() << name << " ... started";
    TimerTable &t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    id = resolveId(id);
    std::shared_ptr<AccInfo> &info = t.timers[id];
    if (!info)
        info = std::make_shared<AccInfo>();
    // A new entry has an invalid timer, so the first call starts it, the second adds the stretch
    // and pauses, and the third resumes. The result leaves out a stretch that has just begun.
    if (info->timer.isValid()) {
        info->total += info->timer.nsecsElapsed();
        info->timer.invalidate();
    } else {
        info->timer.start();
    }
    return static_cast<double>(info->total) / 1e9;
}

double tac(const QString &name, qint64 id)
{
    TimerTable &t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    id = resolveId(id);
    auto it = t.timers.find(id);
    if (it == t.timers.end()) {
        lock.unlock();
        logNotSet(id);
        return 0.0;
    }
    AccInfo &info = **it;
    if (info.timer.isValid()) {
        // The stretch is moved into total and the timer restarted, so the next reading does not
        // count it twice.
        info.total += info.timer.nsecsElapsed();
        info.timer.start();
    }
    const qint64 total = info.total;
    lock.unlock();
    if (!name.isEmpty())
        printTotal(name, total);
    return static_cast<double>(total) / 1e9;
}

double toc(const QString &name, qint64 id)
{
    TimerTable &t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    id = resolveId(id);
    auto it = t.timers.find(id);
    if (it == t.timers.end()) {
        lock.unlock();
        logNotSet(id);
        return 0.0;
    }
    // This copy keeps the record alive after the erase below, so its total can be read once the
    // lock is released.
    std::shared_ptr<AccInfo> info = *it;
    if (info->timer.isValid()) {
        info->total += info->timer.nsecsElapsed();
        info->timer.invalidate();
    }
    t.timers.erase(it);
    lock.unlock();
    // Unlike tac, this logs even when the name is empty.
    printTotal(name, info->total);
    return static_cast<double>(info->total) / 1e9;
}

int msleep(int ms)
{
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
    return ms;
}

// The timer starts in either case; an empty name merely suppresses the start message.
TicTocHelper::TicTocHelper(const QString &text, bool logStart) : m_text(text)
{
    tic(logStart ? m_text : QString(), id());
}

// Uses the text as it stands now, so setText and appendText can still shape the logged line while
// the scope runs.
TicTocHelper::~TicTocHelper()
{
    toc(m_text, id());
}

void TicTocHelper::setText(const QString &text)
{
    m_text = text;
}

void TicTocHelper::appendText(const QString &text)
{
    m_text += text;
}

double TicTocHelper::elapsed()
{
    return tac(QString(), id());
}

// The object cannot be copied or moved, so its address stays the same and is unique among living
// helpers.
qint64 TicTocHelper::id() const
{
    return static_cast<qint64>(reinterpret_cast<quintptr>(this));
}
