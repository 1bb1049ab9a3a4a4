/*
 * Starts one GET in the constructor and keeps the body or the error once the manager reports the
 * end. Either outcome sets the flag that waitForDownload polls, so callers need error() to tell
 * them apart.
 */
#include "FileDownloader.h"

#include "foundation/cputimer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

FileDownloader::FileDownloader(QUrl url, QObject *parent)
    : QObject(parent), manager(std::make_shared<QNetworkAccessManager>())
{
    connect(manager.get(), &QNetworkAccessManager::finished, this, &FileDownloader::fileDownloaded);
    manager->get(QNetworkRequest(url));
}

FileDownloader::~FileDownloader() = default;

void FileDownloader::fileDownloaded(QNetworkReply *pReply)
{
    replyError = pReply->error();
    if (replyError == QNetworkReply::NoError) {
        data = pReply->readAll();
    } else {
        // An error page is not the file that was asked for.
        qWarning() << Q_FUNC_INFO << pReply->url().toString() << pReply->errorString();
        data.clear();
    }
    pReply->deleteLater();
    // Set before the signal, so a connected slot already sees the finished state.
    isDownloaded = true;
    emit downloaded();
}

QByteArray FileDownloader::downloadedData() const
{
    return data;
}

bool FileDownloader::waitForDownload(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // The reply arrives through this thread's event loop, so sleeping alone would never end the
    // wait.
    while (clock.elapsed() < ms && !isDownloaded) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (isDownloaded)
            break;
        msleep(25);
    }
    return isDownloaded;
}
