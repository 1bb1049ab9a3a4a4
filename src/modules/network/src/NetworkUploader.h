#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

class QNetworkAccessManager;
class QTimer;

// Posts a set of files, packed into one zip archive, as a multipart message
// to a server-side script on a thread of its own. The outcome comes as
// uploadSuccess or timeOut; the server's answer is kept.
class NetworkUploader : public QThread
{
    Q_OBJECT

public:
    NetworkUploader();
    ~NetworkUploader() override;

    // True when the transfer was started; false (without a signal) when
    // there is nothing to send, no network, or the zip cannot be made.
    bool uploadFilePHPScript(QUrl url, QStringList files, QString zipPath);

    // The message the server script expects: boundary "margin", four form
    // fields and the payload as the file "uploaded".
    static QByteArray buildMultipartBody(QByteArray data, QString fileName);

    // The answer of the last upload, to be read after uploadSuccess(true).
    QByteArray getAnswer() const { return answer; }
    int getTimeOut() const { return timeOutMs; }

    virtual QString getProxyUser();
    virtual void setProxyUser(QString user);
    virtual QString getProxyPassword();
    virtual void setProxyPassword(QString password);

signals:
    void timeOut(bool ok);
    void uploadSuccess(bool ok);
    void uploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void networkErrorCode(QNetworkReply::NetworkError networkError);

public slots:
    void run() override;
    void replyFinished(QNetworkReply *reply);
    void onTimeOut();
    void onNetworkError(QNetworkReply::NetworkError error);
    void onUploadProgress(qint64 bytesSent, qint64 bytesTotal);

private:
    QByteArray answer;
    int timeOutMs = 5000;
    QString proxyUser;
    QString proxyPassword;
    QUrl url;
    QByteArray body;
    QNetworkAccessManager *manager = nullptr;
    QNetworkProxy proxy;
    QNetworkReply *reply = nullptr;
    QTimer *timer = nullptr;
};
