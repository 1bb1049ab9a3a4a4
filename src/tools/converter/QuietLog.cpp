/*
 * Drops Qt's debug and info messages until passDebug(true), and hands everything else to the
 * handler that install() replaced.
 */
#include "QuietLog.h"

#include <QtGlobal>

#include <atomic>

namespace quietlog {

namespace {

std::atomic<bool> passing{false};
QtMessageHandler qtHandler = nullptr;

void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if ((type == QtDebugMsg || type == QtInfoMsg) && !passing.load())
        return;
    if (qtHandler)
        qtHandler(type, context, message);
}

} // namespace

// Call once: a second call would store filter as its own qtHandler, and the next message passed on
// would recurse without end.
void install()
{
    qtHandler = qInstallMessageHandler(filter);
}

void passDebug(bool pass)
{
    passing.store(pass);
}

} // namespace quietlog
