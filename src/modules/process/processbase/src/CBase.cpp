/*
 * Links processing nodes into a directed graph and passes commands along it. addDestination and
 * removeDestination keep both directions in step, the forward link strong and the backward one
 * weak. send hands a command to the destinations' compute one after another on the caller's
 * thread. The queue and its capacity are guarded by mutex and the activity count by a mutex of its
 * own, while the links are read and changed without a lock. A node has to be owned by a shared
 * pointer before it is linked or sends, because both use shared_from_this.
 */
#include "CBase.h"

#include "CCommand.h"

#include <QDebug>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>

CBase::CBase(int type) : m_type(type), m_threads(std::max(1, cv::getNumberOfCPUs() - 1))
{}

CBase::~CBase() = default;

void CBase::print()
{
    qDebug() << "Component ----- ";
    qDebug() << "Type: " << m_type;
    qDebug() << "Name: " << m_name;
}

bool CBase::init(const QString &name)
{
    m_name = name;
    return true;
}

// Sets the backward link only; addDestination calls it to complete a pair. Duplicates are not
// filtered out.
bool CBase::addSource(std::shared_ptr<CBase> node)
{
    m_sources.append(node);
    return true;
}

bool CBase::removeSource(std::shared_ptr<CBase> node)
{
    // Removes the first match only, so a source added twice has to be removed twice.
    for (int i = 0; i < m_sources.size(); ++i) {
        if (m_sources.at(i).lock() == node) {
            m_sources.removeAt(i);
            break;
        }
    }
    return true;
}

bool CBase::addDestination(std::shared_ptr<CBase> node)
{
    m_destinations.append(node);
    node->addSource(shared_from_this());
    return true;
}

bool CBase::removeDestination(std::shared_ptr<CBase> node)
{
    const int i = m_destinations.indexOf(node);
    if (i >= 0)
        m_destinations.removeAt(i);
    node->removeSource(shared_from_this());
    return true;
}

bool CBase::hasRoom()
{
    QMutexLocker lock(&mutex);
    // With a capacity of 16 there is room at 15 queued commands and none at 16. The answer holds
    // only while the lock does; another thread may fill the queue right after.
    return queue.size() < queueCapacity;
}

bool CBase::reservedQuery()
{
    return false;
}

void CBase::send(std::shared_ptr<CCommand> command)
{
    // The destinations share this one command object, so getSource names whoever sent it last.
    command->setSource(shared_from_this());
    // Iterates over a copy, so a compute that changes the links does not disturb the loop.
    const QList<std::shared_ptr<CBase>> destinations = m_destinations;
    for (const std::shared_ptr<CBase> &destination : destinations)
        destination->compute(command);
}

QString CBase::getName()
{
    return m_name;
}

void CBase::setName(const QString &name)
{
    m_name = name;
}

int CBase::getType()
{
    return m_type;
}

void CBase::setType(int type)
{
    m_type = type;
}

int CBase::getQueueCapacity()
{
    QMutexLocker lock(&mutex);
    return queueCapacity;
}

void CBase::setQueueCapacity(int capacity)
{
    {
        QMutexLocker lock(&mutex);
        queueCapacity = capacity;
    }
    // A larger capacity may be what a waiting source needs. The lock is released first, so a woken
    // source can enter hasRoom at once.
    notifySourcesOfRoom();
}

int CBase::getThreads()
{
    return m_threads;
}

void CBase::setThreads(int threads)
{
    m_threads = threads;
}

void CBase::setElement(std::shared_ptr<Element> element)
{
    m_element = element;
}

std::shared_ptr<Element> CBase::getElement() const
{
    return m_element;
}

QList<std::shared_ptr<CBase>> CBase::getSources() const
{
    QList<std::shared_ptr<CBase>> result;
    // Sources that no longer exist are skipped; those returned stay alive as long as the caller
    // keeps the list.
    for (const std::weak_ptr<CBase> &source : m_sources)
        if (std::shared_ptr<CBase> node = source.lock())
            result.append(node);
    return result;
}

QList<std::shared_ptr<CBase>> CBase::getDestinations() const
{
    return m_destinations;
}

QList<std::shared_ptr<CBase>> CBase::getSourcesOfType(int type) const
{
    QList<std::shared_ptr<CBase>> result;
    for (const std::shared_ptr<CBase> &node : getSources())
        if (node->getType() == type)
            result.append(node);
    return result;
}

QList<std::shared_ptr<CBase>> CBase::getDestinationsOfType(int type) const
{
    QList<std::shared_ptr<CBase>> result;
    for (const std::shared_ptr<CBase> &node : m_destinations)
        if (node->getType() == type)
            result.append(node);
    return result;
}

bool CBase::destinationsHaveRoom()
{
    const QList<std::shared_ptr<CBase>> destinations = m_destinations;
    for (const std::shared_ptr<CBase> &destination : destinations)
        if (!destination->hasRoom())
            return false;
    // Also reached without destinations, so the last node of a graph is never held back.
    return true;
}

int CBase::queuedCount()
{
    QMutexLocker lock(&mutex);
    return queue.size();
}

quint64 CBase::activityCount()
{
    std::lock_guard<std::mutex> lock(m_activityMutex);
    return m_activityCount;
}

void CBase::signalActivity()
{
    {
        // The count changes under the lock, so a signal cannot slip in between a waiter's test and
        // its sleep.
        std::lock_guard<std::mutex> lock(m_activityMutex);
        ++m_activityCount;
    }
    m_activity.notify_all();
}

void CBase::waitForActivity(quint64 seen, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_activityMutex);
    // Tests for a difference from seen, not for a new signal: if the caller read 5 and the count
    // became 6 before this call, it returns without sleeping.
    auto moved = [this, seen] { return m_activityCount != seen; };
    if (timeoutMs < 0)
        m_activity.wait(lock, moved);
    else
        m_activity.wait_for(lock, std::chrono::milliseconds(timeoutMs), moved);
}

void CBase::notifySourcesOfRoom()
{
    for (const std::shared_ptr<CBase> &source : getSources())
        source->signalActivity();
}
