#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QString>
#include <QThread>

#include <mutex>

class QNetworkAccessManager;
class QTimer;

// Fetches one URL into memory on a thread of its own. The caller waits in
// getFile, which keeps its own event loop turning; the flag tells success.
class NetworkDownloader : public QThread
{
    Q_OBJECT

public:
    NetworkDownloader();
    ~NetworkDownloader() override;

    // Fetches url; timeoutMs 0 waits for the reply however long it takes.
    QByteArray getFile(QString url, int timeoutMs);
    // Ends a running transfer as a time-out would; only logs when none runs.
    bool abortDownload();

    virtual bool isNetworkAvailable();
    virtual void setNetworkAvailable(bool available);

signals:
    void isNetwork(bool available);
    void downloadProgress(qint64 bytesRead, qint64 totalBytes);
    void networkErrorCode(QNetworkReply::NetworkError networkError);

public slots:
    void run() override;
    void replyFinished(QNetworkReply *reply);
    void onTimeOut();
    void onNetworkError(QNetworkReply::NetworkError error);
    void onDownloadProgress(qint64 bytesRead, qint64 totalBytes);

private:
    bool networkAvailable = false;
    QString url;
    QByteArray data;
    QString proxyUser;
    QString proxyPassword;
    QNetworkAccessManager *manager = nullptr;
    QNetworkProxy proxy;
    QNetworkReply *reply = nullptr;
    QTimer *timer = nullptr;
    int timeOut = 0;
    // Guards timer against abortDownload from the caller's thread; the
    // timer is the worker thread's handle for posting the abort there.
    std::mutex workerMutex;
    // An abort that came before the worker had its timer: the transfer is
    // not started at all (else it would run until its time-out, or forever).
    bool abortPending = false;
};
