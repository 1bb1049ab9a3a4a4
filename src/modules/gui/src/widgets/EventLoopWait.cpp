#include "widgets/EventLoopWait.h"

#include <QEventLoop>
#include <QThread>

#include <memory>

void waitHandlingEvents(const std::function<void()> &blockingWait)
{
    QEventLoop loop;
    std::unique_ptr<QThread> helper(QThread::create(blockingWait));
    // Connected before the start: the end cannot slip by unseen. The queued
    // quit is taken only inside exec below.
    QObject::connect(helper.get(), &QThread::finished, &loop, &QEventLoop::quit,
                     Qt::QueuedConnection);
    helper->start();
    loop.exec();
    helper->wait();
}
