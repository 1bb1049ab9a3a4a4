#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

// One GET on the caller's own event loop, started at construction.
class FileDownloader : public QObject
{
    Q_OBJECT

public:
    explicit FileDownloader(QUrl url, QObject *parent = nullptr);
    ~FileDownloader() override;

    QByteArray downloadedData() const;
    // Waits up to ms milliseconds, keeping events flowing; true once the
    // reply finished, whatever its outcome.
    bool waitForDownload(int ms);
    // The reply's error; anything but NoError means the data is not the
    // resource (an error page, or nothing).
    QNetworkReply::NetworkError error() const { return replyError; }

signals:
    void downloaded();

private slots:
    void fileDownloaded(QNetworkReply *pReply);

private:
    std::shared_ptr<QNetworkAccessManager> manager;
    QByteArray data;
    bool isDownloaded = false;
    QNetworkReply::NetworkError replyError = QNetworkReply::NoError;
};
