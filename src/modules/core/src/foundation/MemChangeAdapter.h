#pragma once

#include <QtGlobal>

#include <mutex>

// Counts the bytes an owner holds against a budget. The owner reports every
// piece it takes or gives back; the count is not checked here.
class MemChangeAdapter
{
public:
    explicit MemChangeAdapter(qint64 limit);

    virtual int getTag() const { return m_tag; }
    virtual void setTag(int tag) { m_tag = tag; }

    void addMemChange(qint64 delta);
    qint64 getMemLimit();
    void setMemLimit(qint64 limit);
    qint64 getMemUsed();

protected:
    // Destroyed only as part of its owner.
    ~MemChangeAdapter() = default;

private:
    int m_tag = 0;
    qint64 m_limit = 0;
    qint64 m_used = 0;
    // std::mutex rather than QMutex: ThreadSanitizer does not see Qt's
    // contended hand-overs and would report the count as racing.
    std::mutex m_mutex;
};
