/*
 * Sends files as one zip in a multipart POST and reports how that ended. uploadFilePHPScript runs
 * on the caller's thread: it checks, zips, builds the body and then starts the thread. run creates
 * the manager, timer and reply on the worker, and its event loop ends when replyFinished or
 * onTimeOut calls exit. Caller and worker share url, body, answer and the proxy credentials
 * without a lock, so the inputs must be set before the start and answer read after uploadSuccess.
 */
#include "NetworkUploader.h"

#include "NetworkChecker.h"
#include "NetworkProxyChoice.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

NetworkUploader::NetworkUploader() : QThread(nullptr)
{
    // The setting is in seconds: the default 5 gives 5000 ms.
    timeOutMs = int(
        ConfigFileHandler::getInstance()->getInt(QStringLiteral("ConnectionTimeOut"), 5) * 1000);
}

NetworkUploader::~NetworkUploader()
{
    // A QThread must not be destroyed while it runs, so this blocks until the reply or the
    // time-out has ended run.
    wait();
}

QByteArray NetworkUploader::buildMultipartBody(QByteArray data, QString fileName)
{
    // The server script parses these bytes as they stand: the boundary, the
    // field order and CR LF after every line, the payload's included.
    const QByteArray crlf("\r\n");
    QByteArray body;
    // Two dashes plus the boundary open a part; "margin" must match the boundary named in the
    // Content-Type header in run.
    body += QString("--margin").toLatin1() + crlf;
    const char *fields[][2] = {{"transmissiontype", "file"},
                               {"encrypt", "raw"},
                               {"replyencoded", "raw"},
                               {"reference", "uploaded"}};
    for (int i = 0; i < 4; ++i) {
        // The first delimiter is already written, so the loop adds one only ahead of the second to
        // fourth field.
        if (i > 0)
            body += QByteArray("--margin") + crlf;
        body += QString("Content-Disposition: form-data; name=\"%1\"").arg(fields[i][0]).toUtf8() +
                crlf + crlf;
        body += QByteArray(fields[i][1]) + crlf;
    }
    body += QByteArray("--margin") + crlf;
    body += QString("Content-Disposition: form-data; name=\"uploaded\"; filename=\"%1\"")
                .arg(fileName)
                .toUtf8() +
            crlf;
    body += QByteArray("Content-Type: application/octet-stream") + crlf + crlf;
    body += data + crlf;
    body += QByteArray("--margin--") + crlf;
    return body;
}

bool NetworkUploader::uploadFilePHPScript(QUrl target, QStringList files, QString zipPath)
{
    if (files.isEmpty())
        return false;
    // The worker reads url and body while it runs; replacing them now would change a transfer
    // under way.
    if (isRunning()) {
        qWarning() << Q_FUNC_INFO << "an upload is still running";
        return false;
    }
    if (!NetworkChecker::getInstance()->checkNetwork()) {
        qDebug() << "NetworkUploader::uploadFilePHPScript"
                 << "No Network availible";
        return false;
    }
    if (zipPath.isEmpty()) {
        QString tmpName;
        if (MireveldApplication *app = MireveldApplication::instance())
            tmpName = app->tmpFolderName;
        zipPath = QStandardPaths::standardLocations(QStandardPaths::TempLocation).value(0) +
                  tmpName + QStringLiteral("/") + QUuid::createUuid().toString() +
                  QStringLiteral(".zip");
    }
    if (!ktdefs::createTMPZipFile(zipPath, files)) {
        qDebug() << "Unable to create Zip File";
        return false;
    }
    qDebug() << "Zip File creation Successful: " << zipPath;

    url = target;
    QFile zip(zipPath);
    if (!zip.open(QIODevice::ReadOnly)) {
        qDebug() << "NetworkUploader::uploadFilePHPScript"
                 << "Unable to read file";
        return false;
    }
    // The whole archive is held in memory, so the worker has no need of the zip file.
    body = buildMultipartBody(zip.readAll(), QFileInfo(zipPath).fileName());
    zip.close();
    if (body.isEmpty())
        return false;
    start(QThread::InheritPriority);
    return true;
}

QString NetworkUploader::getProxyUser()
{
    return proxyUser;
}

void NetworkUploader::setProxyUser(QString user)
{
    proxyUser = user;
}

QString NetworkUploader::getProxyPassword()
{
    return proxyPassword;
}

void NetworkUploader::setProxyPassword(QString password)
{
    proxyPassword = password;
}

void NetworkUploader::run()
{
    // Created here rather than in the constructor because network objects and timers belong to the
    // thread that makes them, and their events must reach this thread's loop.
    manager = new QNetworkAccessManager();
    const vyxnet::ProxyChoice choice = vyxnet::chooseProxy(
        QStringLiteral("NetworkUploader"), getProxyUser(), getProxyPassword(), false);
    if (choice.changed)
        proxy = choice.proxy;
    manager->setProxy(proxy);

    timer = new QTimer();
    timer->setSingleShot(true);
    // This object lives in the thread that created it, so a default connection would queue the
    // slots there; direct ones run them on the worker, next to the objects they touch.
    connect(timer, &QTimer::timeout, this, &NetworkUploader::onTimeOut, Qt::DirectConnection);
    connect(manager, &QNetworkAccessManager::finished, this, &NetworkUploader::replyFinished,
            Qt::DirectConnection);

    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=margin");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    answer.clear();
    reply = manager->post(request, body);
    reply->setReadBufferSize(0);
    // Error and progress use the default connection and are thus delivered in this object's own
    // thread.
    connect(reply, &QNetworkReply::errorOccurred, this, &NetworkUploader::onNetworkError);
    connect(reply, &QNetworkReply::uploadProgress, this, &NetworkUploader::onUploadProgress);
    // Not restarted by progress: the whole exchange must end in time.
    timer->start(timeOutMs);

    QCoreApplication::processEvents();
    qDebug() << "QNetworkReply init LoD " << body.size() << "... ready";
    exec();

    timer->disconnect();
    delete timer;
    timer = nullptr;
    // After replyFinished the pointer is null; after a time-out the reply is still here and goes
    // before the manager, its parent, which would otherwise delete it and leave the pointer
    // dangling.
    if (reply) {
        reply->disconnect();
        delete reply;
        reply = nullptr;
    }
    manager->disconnect();
    delete manager;
    manager = nullptr;
}

void NetworkUploader::replyFinished(QNetworkReply *finished)
{
    if (timer)
        timer->stop();
    answer.clear();
    const QNetworkReply::NetworkError error = finished->error();
    if (error != QNetworkReply::NoError) {
        qDebug() << "Reply Error String: " << finished->errorString() << int(error);
        if (error != QNetworkReply::ConnectionRefusedError &&
            error != QNetworkReply::OperationCanceledError)
            qDebug() << "NetworkUploader::replyFinished"
                     << " Unknown error";
        emit uploadSuccess(false);
    } else {
        const QByteArray received = finished->readAll();
        qDebug() << "Length of Data received: " << received.size();
        // Stored before the signal goes out, so a receiver of uploadSuccess(true) finds the answer
        // in place.
        answer = received;
        qDebug() << "NetworkUploader::replyFinished"
                 << "Raw: " << answer.size() << " ... Successful";
        emit uploadSuccess(true);
    }
    finished->disconnect();
    // The manager is still emitting its signal for this reply, so deletion is deferred.
    finished->deleteLater();
    if (finished == reply)
        reply = nullptr;
    exit(0);
}

void NetworkUploader::onTimeOut()
{
    qDebug() << "NetworkUploader timed out";
    if (reply)
        reply->disconnect();
    // The manager's finished would still report the reply when it is
    // deleted; a time-out is the only outcome of this transfer.
    if (manager)
        manager->disconnect(this);
    answer.clear();
    emit timeOut(false);
    exit(0);
}

void NetworkUploader::onNetworkError(QNetworkReply::NetworkError error)
{
    qDebug() << "NetworkUploader::onNetworkError"
             << "We got a networkerror:"
             << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    emit networkErrorCode(error);
}

void NetworkUploader::onUploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    emit uploadProgress(bytesSent, bytesTotal);
}
