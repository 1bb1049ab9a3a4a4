/*
 * Stands between Qt's logging and the handler that was there before, passing on the first message
 * of a kind and counting the rest. Kinds and their order are filled together under one lock, and
 * summarise reports and clears them.
 */
#include "RepeatLog.h"

#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace repeatlog {

namespace {

struct Kind
{
    QtMsgType type = QtDebugMsg;
    QString first;
    qint64 count = 0;
};

std::mutex lock;
QtMessageHandler qtHandler = nullptr;
QHash<QString, Kind> kinds;
// Kinds in the order they first came, so the summary reads like the log.
QStringList order;

// "point 12 at -3.5" becomes "point # at #", so sign and decimals do not make a new kind.
QString kindOf(const QString &message)
{
    static const QRegularExpression number(QStringLiteral("[-+]?[0-9]+([.,][0-9]+)?"));
    QString key = message;
    key.replace(number, QStringLiteral("#"));
    return key;
}

void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        const QString key = kindOf(message);
        Kind &k = kinds[key];
        if (k.count++ > 0)
            return;
        k.type = type;
        k.first = message;
        order << key;
    }
    // Called after the lock is released, as a handler that logs would otherwise wait on itself.
    if (qtHandler)
        qtHandler(type, context, message);
}

} // namespace

void install()
{
    // Call once: a second call would store filter as its own target.
    qtHandler = qInstallMessageHandler(filter);
}

void summarise()
{
    QList<Kind> repeated;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const QString &key : std::as_const(order)) {
            const Kind &k = kinds.value(key);
            if (k.count > 1)
                repeated << k;
        }
        kinds.clear();
        order.clear();
    }
    if (!qtHandler)
        return;
    for (const Kind &k : std::as_const(repeated))
        qtHandler(k.type, QMessageLogContext(),
                  QStringLiteral("(%1 more like: %2)").arg(k.count - 1).arg(k.first));
}

} // namespace repeatlog
