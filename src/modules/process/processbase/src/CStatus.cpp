/*
 * Links status adapters into a graph in which stops travel down to slaves, while status and error
 * flags travel up to masters. Each adapter guards its state and its raw-pointer links with its own
 * mutex, and copies the links before calling a neighbour with the mutex released. Such calls are
 * counted as outbound, and detach waits for that count, so a partner can be destroyed once detach
 * returns. Links must not form a cycle, because the calls recurse without remembering where they
 * have been.
 */
#include "CStatus.h"

#include "foundation/ktdefsHelper.h"

#include <QDebug>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// Adapters whose outbound calls the current thread is making. A detach made
// from inside such a call (an override reacting to a stop, say) must not wait
// for the very call it runs in.
thread_local QList<const CStatusAdapter *> t_outbound;

bool isErrorCode(quint32 code)
{
    // JOB_RUNS, JOB_DONE and STATUSERROR_NONE alone are not errors.
    return !(code == 0 || code == 1 || code == 2 || code == 64);
}

} // namespace

CStatusAdapter::CStatusAdapter()
{
    m_timer.start();
}

// Links are not removed here, so a linked adapter has to be detached before it is destroyed.
CStatusAdapter::~CStatusAdapter() = default;

// Counting under the same lock that copied the links leaves no gap: a detach that removes a link
// afterwards already sees this call and waits for it.
void CStatusAdapter::beginOutbound()
{
    // Called with m_mutex held.
    ++m_outbound;
    t_outbound.append(this);
}

void CStatusAdapter::endOutbound()
{
    t_outbound.removeOne(this);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_outbound;
    // Notifying under the lock keeps a waiter from returning, and its caller from destroying the
    // adapter, while the condition variable is still in use.
    m_outboundDone.notify_all();
}

void CStatusAdapter::waitOutbound()
{
    // Calls this thread is itself inside cannot end before we return, so they are left out of the
    // wait. With 3 outbound calls of which 1 is our own, it waits until the count falls to 1.
    const int own = int(t_outbound.count(this));
    std::unique_lock<std::mutex> lock(m_mutex);
    m_outboundDone.wait(lock, [this, own] { return m_outbound <= own; });
}

void CStatusAdapter::print()
{
    quint32 code;
    bool terminated;
    float progress;
    float total;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        code = m_errorCode;
        terminated = m_terminated;
        progress = m_progress;
        total = m_total;
    }
    qDebug().nospace().noquote() << "ErrorCodes: " << ktdefs::jobStatusText(code);
    qDebug().nospace() << "IsTerminated: " << terminated;
    qDebug().nospace() << "IsTryStop: " << isTryStop();
    qDebug().nospace() << "Progress: " << progress << " of " << total;
}

void CStatusAdapter::setTryStop(bool stop)
{
    // The flag is set before any neighbour is called, so code reacting to the error below already
    // sees the stop. Passing false clears the flag here and in the slaves but leaves error codes
    // as they are.
    m_tryStop.store(stop, std::memory_order_relaxed);
    if (stop)
        setErrorCode(16); // JOB_INTERRUPTED

    QList<CStatusAdapter *> slaves;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_slaves.isEmpty())
            return;
        slaves = m_slaves;
        beginOutbound();
    }
    // The mutex must be free here: a stopping slave reports its error back through mergeErrorCode,
    // which locks this adapter again.
    for (CStatusAdapter *slave : std::as_const(slaves))
        slave->setTryStop(stop);
    endOutbound();
}

void CStatusAdapter::getStatus(QString &text, float &progress, float &total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    text = m_statusText;
    progress = m_progress;
    total = m_total;
}

// The text "None" and negative numbers mean "keep the stored value". Masters receive the stored
// values, not the arguments, so a partial update reaches them complete.
void CStatusAdapter::setStatus(QString text, float progress, float total)
{
    QList<CStatusAdapter *> masters;
    QString current;
    float p;
    float t;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (text != QLatin1String("None"))
            m_statusText = std::move(text);
        // Zero progress with a positive total marks a new pass, from which the remaining time is
        // measured.
        if (progress == 0.0f && total > 0.0f)
            m_timer.restart();
        if (progress >= 0.0f)
            m_progress = progress;
        if (total >= 0.0f)
            m_total = total;
        if (m_masters.isEmpty())
            return;
        masters = m_masters;
        current = m_statusText;
        p = m_progress;
        t = m_total;
        beginOutbound();
    }
    forwardStatus(masters, current, p, t);
    endOutbound();
}

void CStatusAdapter::forwardStatus(const QList<CStatusAdapter *> &masters, const QString &text,
                                   float progress, float total)
{
    for (CStatusAdapter *master : masters)
        master->setStatus(text, progress, total);
}

// Replaces the code of this adapter, whereas masters only merge it in: a master holding 4 that
// receives 16 ends up with 20.
void CStatusAdapter::setErrorCode(quint32 code)
{
    QList<CStatusAdapter *> masters;
    bool error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errorCode = code;
        m_error = error = isErrorCode(code);
        masters = m_masters;
        if (!masters.isEmpty())
            beginOutbound();
    }
    if (!masters.isEmpty()) {
        for (CStatusAdapter *master : std::as_const(masters))
            master->mergeErrorCode(code);
        endOutbound();
    }
    // On an error the text is emptied and progress restarts at 0 of 1, here and in the masters.
    if (error)
        setStatus(QString(), 0.0f, 1.0f);
}

void CStatusAdapter::mergeErrorCode(quint32 code)
{
    // Reading the current code and storing the merged one under one lock keeps
    // flags that two slaves report at the same time from overwriting each other.
    QList<CStatusAdapter *> masters;
    bool error;
    quint32 merged;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        merged = code | m_errorCode;
        m_errorCode = merged;
        m_error = error = isErrorCode(merged);
        masters = m_masters;
        if (!masters.isEmpty())
            beginOutbound();
    }
    if (!masters.isEmpty()) {
        for (CStatusAdapter *master : std::as_const(masters))
            master->mergeErrorCode(merged);
        endOutbound();
    }
    if (error)
        setStatus(QString(), 0.0f, 1.0f);
}

quint32 CStatusAdapter::getErrorCode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errorCode;
}

bool CStatusAdapter::isError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool CStatusAdapter::isTerminated()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_terminated;
}

// Extrapolates linearly: 10 s elapsed at progress 25 of 100 gives 10 * 100 / 25 - 10 = 30 s. The
// minimum qint64 stands for "no estimate".
qint64 CStatusAdapter::getRemainingSeconds()
{
    qint64 elapsedMs;
    float progress;
    float total;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        elapsedMs = m_timer.elapsed();
        progress = m_progress;
        total = m_total;
    }
    // Without progress there is nothing to extrapolate from; dividing by it
    // would turn an infinity into an integer.
    if (!(progress > 0.0f))
        return std::numeric_limits<qint64>::min();
    const float secs = float(elapsedMs / 1000);
    const float estimate = secs * total / progress - secs;
    if (!std::isfinite(estimate))
        return std::numeric_limits<qint64>::min();
    // Converting a float outside the qint64 range is undefined, so estimates close to 2^63 are
    // clamped first.
    if (estimate >= 9.2e18f)
        return std::numeric_limits<qint64>::max();
    if (estimate <= -9.2e18f)
        return std::numeric_limits<qint64>::min();
    return qint64(estimate);
}

void CStatusAdapter::addMaster(CStatusAdapter *master)
{
    if (!master || master == this)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_masters.contains(master))
            return;
        m_masters.append(master);
    }
    // Completes the pair from the other side; addSlave finds the master already listed here and
    // does not add it twice.
    master->addSlave(this);
}

void CStatusAdapter::addSlave(CStatusAdapter *slave)
{
    if (!slave || slave == this)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_slaves.contains(slave))
            return;
        m_slaves.append(slave);
    }
    // The two mutexes are taken one after the other, never together, so threads linking in
    // opposite directions cannot deadlock.
    std::lock_guard<std::mutex> lock(slave->m_mutex);
    if (!slave->m_masters.contains(this))
        slave->m_masters.append(this);
}

void CStatusAdapter::detach(CStatusAdapter *a, CStatusAdapter *b)
{
    if (!a)
        return;
    if (b) {
        CStatusAdapter *x = a;
        CStatusAdapter *y = b;
        // Removes the link from alternate sides until a pass finds nothing. For an ordinary pair,
        // the first pass clears a, the second clears b and the third ends the loop. If a holds no
        // link to b, it ends at once without looking at b.
        for (;;) {
            bool removed;
            {
                std::lock_guard<std::mutex> lock(x->m_mutex);
                const bool m = x->m_masters.removeOne(y);
                const bool s = x->m_slaves.removeOne(y);
                removed = m || s;
            }
            if (!removed)
                break;
            std::swap(x, y);
        }
        // Calls that copied the old links may still be running into the
        // partner; the caller may destroy it as soon as we return.
        a->waitOutbound();
        b->waitOutbound();
        return;
    }

    // Without a partner, every link of a is dropped, masters first. Each entry is already taken
    // from a, so the nested call starts at the partner, which still holds its side.
    for (QList<CStatusAdapter *> CStatusAdapter::*list :
         {&CStatusAdapter::m_masters, &CStatusAdapter::m_slaves}) {
        for (;;) {
            CStatusAdapter *partner;
            {
                std::lock_guard<std::mutex> lock(a->m_mutex);
                if ((a->*list).isEmpty())
                    break;
                partner = (a->*list).takeLast();
            }
            detach(partner, a);
        }
    }
    a->waitOutbound();
}

// Links the slave for the lifetime of this object. The master is a plain pointer and must outlive
// it.
StatusSlaveHelper::StatusSlaveHelper(CStatusAdapter *master, std::shared_ptr<CStatusAdapter> slave)
    : m_master(master), m_slave(std::move(slave))
{
    if (m_master && m_slave)
        m_master->addSlave(m_slave.get());
}

StatusSlaveHelper::~StatusSlaveHelper()
{
    if (m_master && m_slave) {
        CStatusAdapter::detach(m_master, m_slave.get());
        // The second call, with the sides swapped, catches a link that only the slave still holds.
        CStatusAdapter::detach(m_slave.get(), m_master);
    }
}
