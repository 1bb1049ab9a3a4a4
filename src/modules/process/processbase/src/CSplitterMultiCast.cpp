/*
 * Gives each destination its own copy of the command stream by queueing the same shared pointer
 * once per destination. compute fills the queues and wakes the stages; takeCommand serves a stage
 * from its own queue, oldest first, then tells the sources there is room. The mutex guards the
 * queues throughout.
 */
#include "CSplitterMultiCast.h"

#include "CCommand.h"

CSplitterMultiCast::CSplitterMultiCast() = default;

bool CSplitterMultiCast::hasRoom()
{
    wakeDestinations();

    // Room only while every destination's queue has room: the slowest stage
    // holds back the feeder, so the blocks in flight stay bounded.
    QMutexLocker lock(&mutex);
    for (const QList<std::shared_ptr<CCommand>> &q : queues)
        if (q.size() >= queueCapacity)
            return false;
    return true;
}

bool CSplitterMultiCast::compute(std::shared_ptr<CCommand> command)
{
    {
        QMutexLocker lock(&mutex);
        // The number of queues is fixed here, so destinations must be connected before the first
        // call, even one with a null command.
        if (queues.isEmpty()) {
            const int n = getDestinations().size();
            for (int i = 0; i < n; ++i)
                queues.append(QList<std::shared_ptr<CCommand>>());
        }
        if (command && command->getType() == CommandType::ScanData)
            for (QList<std::shared_ptr<CCommand>> &q : queues)
                q.append(command);
    }
    wakeDestinations();
    return true;
}

bool CSplitterMultiCast::takeCommand(std::shared_ptr<CCommand> &out,
                                     std::shared_ptr<CBase> requester)
{
    const QList<std::shared_ptr<CBase>> destinations = getDestinations();
    const int index = destinations.indexOf(requester);
    {
        QMutexLocker lock(&mutex);
        // The position among the destinations selects the queue, so their order must not change.
        if (!requester || index < 0 || index >= queues.size() || queues.at(index).isEmpty())
            return false;
        out = queues[index].takeFirst();
    }
    notifySourcesOfRoom();
    return true;
}
