#include "CMain.h"

#include "CCommandScanData.h"

#include <QDebug>
#include <QThread>

namespace {
// Destinations that free room tell the driver; this bound only matters for a
// destination that does not, and re-asks its room (which also wakes its stages).
const int kRoomRecheckMs = 50;
} // namespace

CMain::CMain() : CBase(ComponentType::Main)
{}

bool CMain::compute(std::shared_ptr<CCommand> command)
{
    if (!command || command->getType() != CommandType::ScanData)
        return true;
    auto data = std::static_pointer_cast<CCommandScanData>(command);
    if (!data->block) {
        qWarning() << "------------------ Error in CMain: ScanData zero pointer";
        return true;
    }
    {
        QMutexLocker lock(&mutex);
        queue.append(command);
    }
    signalActivity();
    return true;
}

void CMain::setTryStop(bool stop)
{
    CStatusAdapter::setTryStop(stop);
    signalActivity();
}

bool CMain::process()
{
    const QList<std::shared_ptr<CBase>> providers = getSourcesOfType(ComponentType::ScanProvider);
    QThread *provider =
        providers.isEmpty() ? nullptr : dynamic_cast<QThread *>(providers.first().get());
    if (!provider) {
        qWarning() << Q_FUNC_INFO << "no scan provider wired to" << getName();
        return false;
    }

    // The provider's end must wake the loop; finished is emitted on the
    // provider's thread once isRunning already answers false.
    std::weak_ptr<CBase> self = shared_from_this();
    const QMetaObject::Connection ended = QObject::connect(provider, &QThread::finished, [self] {
        if (std::shared_ptr<CBase> node = self.lock())
            node->signalActivity();
    });
    provider->start(QThread::InheritPriority);

    for (;;) {
        const quint64 seen = activityCount();
        if (isTryStop()) {
            // Stages stop taking blocks after a stop; dropping what waits here
            // keeps the provider from waiting for room that never comes.
            bool dropped = false;
            {
                QMutexLocker lock(&mutex);
                dropped = !queue.isEmpty();
                queue.clear();
            }
            if (dropped)
                notifySourcesOfRoom();
        }
        const int count = queuedCount();
        if (count > 0 && destinationsHaveRoom()) {
            std::shared_ptr<CCommand> command;
            {
                QMutexLocker lock(&mutex);
                if (!queue.isEmpty())
                    command = queue.takeFirst();
            }
            if (command) {
                notifySourcesOfRoom();
                send(command);
            }
            continue;
        }
        if (count == 0 && !provider->isRunning())
            break;
        waitForActivity(seen, count > 0 ? kRoomRecheckMs : -1);
    }
    QObject::disconnect(ended);
    provider->wait();
    return true;
}
