/*
 * Sends a named message with two numbers as one D-Bus signal on a fixed path and interface, so
 * that receivers tell messages apart by the signal's name.
 */
#include "exchange/PlugInExportWindowMessage.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>

namespace windowmessage {

QString interfaceName()
{
    return QStringLiteral("local.mireveld.WindowMessage");
}

QString objectPath()
{
    return QStringLiteral("/");
}

bool broadcast(QDBusConnection &bus, const QString &name, quintptr wParam, qintptr lParam)
{
    if (name.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "a message without a name";
        return false;
    }
    if (!bus.isConnected()) {
        qDebug() << "Broadcast window message" << name << wParam << lParam << "(no session bus)";
        return true;
    }
    QDBusMessage signal = QDBusMessage::createSignal(objectPath(), interfaceName(), name);
    // Fixed 64-bit types keep the signal's signature the same whatever the pointer size of the
    // build.
    signal << quint64(wParam) << qint64(lParam);
    // Success means that the connection took the signal, not that a program heard it.
    if (!bus.send(signal)) {
        qWarning() << Q_FUNC_INFO << "cannot send" << name << bus.lastError().message();
        return false;
    }
    return true;
}

} // namespace windowmessage
