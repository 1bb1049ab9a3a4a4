#include "CSplitter.h"

#include "CCommandBool.h"
#include "foundation/KillProcessHelper.h"

#include <QRandomGenerator>

CSplitter::CSplitter() : CBase(ComponentType::Splitter)
{}

void CSplitter::wakeDestinations()
{
    send(std::make_shared<CCommandBool>(CommandType::Bool));
}

bool CSplitter::hasRoom()
{
    // Every query wakes the stages, so one that ended its pass early picks up
    // what arrived since.
    wakeDestinations();

    QMutexLocker lock(&mutex);
    if (mode == 2) {
        const qint64 total = getTotalMemory();
        if (total > 0 && double(getFreeMemory()) / double(total) < 0.25)
            queueCapacity = 16;
        const int queued = queue.size();
        if (queued >= 17 && queued <= 255 && queued < queueCapacity - 1)
            ++queueCapacity;
    }
    return queue.size() < queueCapacity;
}

bool CSplitter::compute(std::shared_ptr<CCommand> command)
{
    if (command && command->getType() == CommandType::ScanData) {
        QMutexLocker lock(&mutex);
        queue.append(command);
    }
    wakeDestinations();
    return true;
}

bool CSplitter::takeCommand(std::shared_ptr<CCommand> &out, std::shared_ptr<CBase> requester)
{
    {
        // A plain lock: nobody calls out while holding this mutex, so the
        // wait is short, and a stage never ends its pass on a busy queue
        // with blocks still in it.
        QMutexLocker lock(&mutex);
        if (queue.isEmpty())
            return false;
        int index = 0;
        if (mode == 2 && queue.size() >= 2)
            index = int(QRandomGenerator::global()->bounded(quint32(queue.size())));
        else if (mode == 1)
            index = queue.size() - 1;
        out = queue.takeAt(index);
    }
    notifySourcesOfRoom();
    return true;
}
