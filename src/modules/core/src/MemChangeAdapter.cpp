/*
 * Keeps a running memory count and a limit behind one mutex, so that threads can share it. The
 * limit is only stored here; addMemChange does not test against it.
 */
#include "MemChangeAdapter.h"

#include <QMutexLocker>

MemChangeAdapter::MemChangeAdapter(qint64 limit)
{
    QMutexLocker lock(&m_mutex);
    m_limit = limit;
}

void MemChangeAdapter::addMemChange(qint64 delta)
{
    QMutexLocker lock(&m_mutex);
    m_used += delta;
}

qint64 MemChangeAdapter::getMemLimit()
{
    QMutexLocker lock(&m_mutex);
    return m_limit;
}

void MemChangeAdapter::setMemLimit(qint64 limit)
{
    QMutexLocker lock(&m_mutex);
    m_limit = limit;
}

qint64 MemChangeAdapter::getMemUsed()
{
    QMutexLocker lock(&m_mutex);
    return m_used;
}
