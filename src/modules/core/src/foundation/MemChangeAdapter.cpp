/*
 * Keeps a running byte total and its budget under one mutex, so several threads can report and
 * read; used and limit are read under separate locks, not as one snapshot.
 */
#include "foundation/MemChangeAdapter.h"

MemChangeAdapter::MemChangeAdapter(qint64 limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
}

void MemChangeAdapter::addMemChange(qint64 delta)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used += delta;
}

qint64 MemChangeAdapter::getMemLimit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

void MemChangeAdapter::setMemLimit(qint64 limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
}

qint64 MemChangeAdapter::getMemUsed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}
