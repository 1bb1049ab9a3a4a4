#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// Status, progress, stop and error reporting of a long-running object. Adapters
// form an acyclic graph: status and error codes travel up to the masters, stop
// requests travel down to the slaves. Calls into partners are made with no
// mutex held (a copy of the link list is taken first), and detach waits until
// calls already under way through this adapter have returned, so a partner
// may be destroyed once it has been detached.
class CStatusAdapter
{
public:
    CStatusAdapter();
    virtual ~CStatusAdapter();

    CStatusAdapter(const CStatusAdapter &) = delete;
    CStatusAdapter &operator=(const CStatusAdapter &) = delete;

    virtual void print();
    virtual void setTryStop(bool stop);
    virtual void getStatus(QString &text, float &progress, float &total);
    // "None" keeps the text, a negative progress or total keeps the value.
    virtual void setStatus(QString text, float progress, float total);

    void setErrorCode(quint32 code);
    quint32 getErrorCode();
    bool isError();
    bool isTryStop() const { return m_tryStop.load(std::memory_order_relaxed); }
    bool isTerminated();
    // Estimated seconds left; negative when no estimate exists yet.
    qint64 getRemainingSeconds();

    void addMaster(CStatusAdapter *master);
    void addSlave(CStatusAdapter *slave);
    // Removes every link between a and b, or every link of a when b is null.
    static void detach(CStatusAdapter *a, CStatusAdapter *b);

private:
    // Stores code OR the current code and passes the result further up.
    void mergeErrorCode(quint32 code);
    void forwardStatus(const QList<CStatusAdapter *> &masters, const QString &text, float progress,
                       float total);

    // Outbound call bookkeeping: see the class comment.
    void beginOutbound();
    void endOutbound();
    void waitOutbound();

    QElapsedTimer m_timer;
    QList<CStatusAdapter *> m_masters;
    QList<CStatusAdapter *> m_slaves;
    // std::mutex rather than QMutex: ThreadSanitizer does not see Qt's
    // contended hand-overs and would report the fields below as racing.
    std::mutex m_mutex;
    QString m_statusText;
    float m_progress = 0.0f;
    float m_total = 1.0f;
    std::atomic<bool> m_tryStop{false};
    bool m_terminated = false;
    bool m_error = false;
    quint32 m_errorCode = 0;

    int m_outbound = 0;
    std::condition_variable m_outboundDone;
};

// Links a slave under a master for the lifetime of a scope and keeps the slave
// alive while the link exists.
class StatusSlaveHelper
{
public:
    StatusSlaveHelper(CStatusAdapter *master, std::shared_ptr<CStatusAdapter> slave);
    virtual ~StatusSlaveHelper();

    StatusSlaveHelper(const StatusSlaveHelper &) = delete;
    StatusSlaveHelper &operator=(const StatusSlaveHelper &) = delete;

private:
    CStatusAdapter *m_master;
    std::shared_ptr<CStatusAdapter> m_slave;
};
