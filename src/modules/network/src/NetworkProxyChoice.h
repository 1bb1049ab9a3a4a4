#pragma once

#include <QNetworkProxy>
#include <QString>

namespace vyxnet {

// What the settings ask of a worker's proxy. credentialsUser/Password are the
// worker's own credentials for a manual proxy; a system proxy brings its own.
struct ProxyChoice
{
    bool changed = false;    // proxy below is to be used
    QNetworkProxy proxy;     // the chosen proxy when changed
    bool systemUsed = false; // a system HTTP proxy was taken
    QString systemUser;      // its credentials, for the worker to keep
    QString systemPassword;
};

// Reads "ProxyUse", "ProxyIP" and "ProxyPort" and picks the proxy for url.
// A system HTTP proxy that is taken is written back to "ProxyIP" and
// "ProxyPort" on the GUI thread, so worker threads never write settings.
ProxyChoice chooseProxy(const QString &who, const QString &manualUser,
                        const QString &manualPassword, bool logNoProxy);

// Writes a setting from the thread of the application object; called on
// another thread it queues the write there.
void setSettingOnGuiThread(const QString &key, const QVariant &value);

} // namespace vyxnet
