/*
 * Turns the proxy settings into one decision that a network worker can apply. ProxyUse steers it:
 * 1 searches the system's proxies for an HTTP one, 2 builds a proxy from the stored host and port,
 * and other values leave the choice unchanged, so the caller keeps the proxy it has. Reading is
 * done on the calling thread, while a write is handed to the application object's thread.
 */
#include "NetworkProxyChoice.h"

#include "foundation/ConfigFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkProxyFactory>
#include <QThread>

namespace vyxnet {

namespace {

const char *proxyTypeText(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        return "Proxy is determined based on the application proxy set using "
               "setApplicationProxy()";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5 proxying is used";
    case QNetworkProxy::NoProxy:
        return "No proxying is used";
    case QNetworkProxy::HttpProxy:
        return "HTTP transparent proxying is used";
    case QNetworkProxy::HttpCachingProxy:
        return "Proxying for HTTP requests only";
    case QNetworkProxy::FtpCachingProxy:
        return "Proxying for FTP requests only";
    }
    return "Unknown proxy type";
}

// A string is stored as text and other values as integers through toLongLong, so the qint64 port
// from chooseProxy arrives as a number.
void writeSetting(const QString &key, const QVariant &value)
{
    auto config = ConfigFileHandler::getInstance();
    if (value.type() == QVariant::String)
        config->setQString(key, value.toString());
    else
        config->setInt(key, value.toLongLong());
}

} // namespace

void setSettingOnGuiThread(const QString &key, const QVariant &value)
{
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application object there is no event loop to queue into, so the write is done in
    // place, as it is on the application's own thread.
    if (!app || QThread::currentThread() == app->thread()) {
        writeSetting(key, value);
        return;
    }
    // The lambda owns copies of key and value because it runs after this call has returned; a
    // reader may therefore still see the old setting for a while.
    QMetaObject::invokeMethod(
        app, [key, value]() { writeSetting(key, value); }, Qt::QueuedConnection);
}

ProxyChoice chooseProxy(const QString &who, const QString &manualUser,
                        const QString &manualPassword, bool logNoProxy)
{
    ProxyChoice choice;
    auto config = ConfigFileHandler::getInstance();
    const int use = int(config->getInt(QStringLiteral("ProxyUse"), 0));

    const QList<QNetworkProxy> system =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery());
    if (!system.isEmpty() && use == 1) {
        for (const QNetworkProxy &p : system) {
            qDebug() << who << proxyTypeText(p.type());
            // SOCKS and direct entries are logged and passed over; a list without an HTTP proxy
            // leaves the choice unchanged.
            if (p.type() != QNetworkProxy::HttpProxy && p.type() != QNetworkProxy::HttpCachingProxy)
                continue;
            // With several HTTP proxies the last one wins.
            choice.changed = true;
            choice.systemUsed = true;
            choice.proxy = p;
            choice.systemUser = p.user();
            choice.systemPassword = p.password();
        }
        if (choice.systemUsed) {
            setSettingOnGuiThread(QStringLiteral("ProxyIP"), choice.proxy.hostName().trimmed());
            setSettingOnGuiThread(QStringLiteral("ProxyPort"), qint64(choice.proxy.port()));
        }
    } else {
        qDebug() << who << "No System Proxyies found";
    }

    if (use == 2) {
        const QString host = config->getQString(QStringLiteral("ProxyIP"), QString());
        const int port = int(config->getInt(QStringLiteral("ProxyPort"), 0));
        qDebug() << who << "Set Proxy to: " << host << " Port: " << port;
        // A manual proxy carries only the credentials given for it, never
        // those a system proxy brought along earlier.
        choice.changed = true;
        choice.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port), manualUser,
                                     manualPassword);
    } else if (logNoProxy && !choice.changed) {
        qDebug() << who << "Check Network without proxy";
    }
    return choice;
}

} // namespace vyxnet
