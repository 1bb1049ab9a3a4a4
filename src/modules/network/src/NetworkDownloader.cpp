/*
 * Runs one GET on a worker thread for a getFile call, while the calling thread polls for its end
 * and processes events. run creates the manager, timer and reply on the worker, enters the event
 * loop and tears them down; replyFinished and onTimeOut leave that loop through exit. workerMutex
 * guards the timer pointer and abortPending, by which abortDownload reaches the worker from
 * another thread. The network objects are new for each transfer, while the proxy and its
 * credentials carry over.
 */
#include "NetworkDownloader.h"

#include "NetworkProxyChoice.h"
#include "foundation/cputimer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

NetworkDownloader::NetworkDownloader() : QThread(nullptr)
{}

NetworkDownloader::~NetworkDownloader()
{
    // The thread has to end before its QThread object goes; abortDownload only asks for that, wait
    // makes sure of it.
    if (isRunning()) {
        abortDownload();
        wait();
    }
}

QByteArray NetworkDownloader::getFile(QString url, int timeoutMs)
{
    // A slot run by processEvents in the loop below can call getFile again; that inner call ends
    // here with an empty array.
    if (isRunning()) {
        qWarning() << Q_FUNC_INFO << "a transfer is still running";
        return QByteArray();
    }
    timeOut = timeoutMs;
    data.clear();
    // A time-out says nothing of the network; an earlier success must not
    // stand for this transfer.
    networkAvailable = false;
    this->url = url;
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        abortPending = false;
    }
    start(QThread::InheritPriority);
    // Bounded waits on the thread's end keep the caller's events flowing.
    qint64 waited = 0;
    // Each round waits at most 1 ms, so the count is only roughly milliseconds, as event handling
    // adds its own time.
    while (!wait(1)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ++waited;
        if (waited % 2000 == 0)
            qDebug() << "Wait File Download: " << waited << " ms";
    }
    // One more round delivers what the worker queued just before it ended.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return data;
}

bool NetworkDownloader::abortDownload()
{
    std::unique_lock<std::mutex> lock(workerMutex);
    QTimer *t = timer;
    if (!t && isRunning() && QThread::currentThread() != this) {
        // The worker has not set up its transfer yet; it looks at this first.
        abortPending = true;
        return true;
    }
    if (!t || QThread::currentThread() == this) {
        // Released before the direct call: onTimeOut emits isNetwork, a slot of which may come
        // back here, and one thread cannot lock a std::mutex twice.
        lock.unlock();
        if (QThread::currentThread() == this)
            onTimeOut();
        else
            qDebug() << "Download Timed out!\n\n";
        return true;
    }
    // The reply lives on the worker thread: the abort runs there.
    QMetaObject::invokeMethod(
        t, [this]() { onTimeOut(); }, Qt::QueuedConnection);
    return true;
}

bool NetworkDownloader::isNetworkAvailable()
{
    return networkAvailable;
}

void NetworkDownloader::setNetworkAvailable(bool available)
{
    networkAvailable = available;
}

void NetworkDownloader::run()
{
    TicTocHelper tictoc(QStringLiteral("Check Network "));
    manager = new QNetworkAccessManager();
    const vyxnet::ProxyChoice choice =
        vyxnet::chooseProxy(QStringLiteral("NetworkDownloader"), proxyUser, proxyPassword, true);
    if (choice.systemUsed) {
        proxyUser = choice.systemUser;
        proxyPassword = choice.systemPassword;
    }
    // Without a change the proxy of the previous transfer stays, and it is set again because the
    // manager is new.
    if (choice.changed)
        proxy = choice.proxy;
    manager->setProxy(proxy);

    // Created here so that it belongs to the worker; abortDownload uses it as the context that
    // brings its queued call to this thread.
    QTimer *t = new QTimer();
    t->setSingleShot(true);
    {
        // The test and the publishing of the timer share one lock. An abort is therefore either
        // seen here or finds the timer, with no gap between.
        std::lock_guard<std::mutex> lock(workerMutex);
        if (abortPending) {
            qDebug() << "Download aborted before it started";
            timer = nullptr;
            delete t;
            delete manager;
            manager = nullptr;
            networkAvailable = false;
            return;
        }
        timer = t;
    }

    reply = manager->get(QNetworkRequest(QUrl(url)));
    reply->setReadBufferSize(0);
    // This object belongs to the thread that created it, not to the worker. The direct connections
    // make both slots run on the worker, beside the reply and timer they touch.
    connect(timer, &QTimer::timeout, this, &NetworkDownloader::onTimeOut, Qt::DirectConnection);
    connect(manager, &QNetworkAccessManager::finished, this, &NetworkDownloader::replyFinished,
            Qt::DirectConnection);
    // These two are queued to the object's own thread and run once it processes events.
    connect(reply, &QNetworkReply::downloadProgress, this, &NetworkDownloader::onDownloadProgress);
    connect(reply, &QNetworkReply::errorOccurred, this, &NetworkDownloader::onNetworkError);
    // Zero or less means no time limit.
    if (timeOut > 0)
        timer->start(timeOut);

    qDebug() << "QNetworkReply init ... ready";
    exec();

    {
        // The pointer is withdrawn before the timer is deleted, so an abort from another thread
        // cannot post to a dead object.
        std::lock_guard<std::mutex> lock(workerMutex);
        timer = nullptr;
    }
    t->disconnect();
    delete t;
    // Null after replyFinished, which has released the reply itself; still set after a time-out.
    if (reply) {
        reply->disconnect();
        delete reply;
        reply = nullptr;
    }
    manager->disconnect();
    delete manager;
    manager = nullptr;
    tictoc.appendText(QStringLiteral("Status: %1").arg(networkAvailable ? 1 : 0));
}

void NetworkDownloader::replyFinished(QNetworkReply *finished)
{
    // Stopped first, so a time-out cannot fire for a reply that has ended.
    if (timer)
        timer->stop();
    const QNetworkReply::NetworkError error = finished->error();
    if (error != QNetworkReply::NoError) {
        qDebug() << "Reply Error String: " << finished->errorString();
        if (error != QNetworkReply::ConnectionRefusedError &&
            error != QNetworkReply::OperationCanceledError)
            qDebug() << "NetworkDownloader::replyFinished"
                     << " Unknown error";
        networkAvailable = false;
    } else {
        networkAvailable = true;
    }
    // Read after an error too, so getFile may return the body of an error page; isNetworkAvailable
    // tells the difference.
    data = finished->readAll();
    emit isNetwork(networkAvailable);
    finished->disconnect();
    finished->deleteLater();
    if (finished == reply)
        reply = nullptr;
    exit(0);
}

void NetworkDownloader::onTimeOut()
{
    qDebug() << "Download Timed out!\n\n";
    if (reply && reply->isRunning()) {
        // The reply's finished signal would come from inside abort and set
        // the flag from a cancelled reply; take it off first.
        manager->disconnect(this);
        reply->abort();
        networkAvailable = false;
        emit isNetwork(false);
    }
    // Also reached when no reply is running; the flag then keeps its value and only the loop ends.
    exit(0);
}

void NetworkDownloader::onNetworkError(QNetworkReply::NetworkError error)
{
    qDebug() << "NetworkDownloader::onNetworkError"
             << "We got a networkerror:"
             << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    emit networkErrorCode(error);
}

void NetworkDownloader::onDownloadProgress(qint64 bytesRead, qint64 totalBytes)
{
    // totalBytes is -1 when the size is unknown and is passed on like that.
    emit downloadProgress(bytesRead, totalBytes);
}
