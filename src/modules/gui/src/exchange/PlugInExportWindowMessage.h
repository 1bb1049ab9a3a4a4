#pragma once

#include <QString>
#include <QtGlobal>

class QDBusConnection;

// Our stand-in for the desktop's broadcast window messages: a signal on the
// session bus named after the message, with its two parameters, which a
// measuring program on the same desktop subscribes to.
namespace windowmessage {

// Interface and object path every message is sent on.
QString interfaceName();
QString objectPath();

// Sends the message on bus. Without a connected bus the log line is all
// that is left of it, and that is no failure of the sender.
bool broadcast(QDBusConnection &bus, const QString &name, quintptr wParam, qintptr lParam);

} // namespace windowmessage
