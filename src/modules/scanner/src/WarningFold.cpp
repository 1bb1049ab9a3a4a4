/*
 * Prints the first few warnings of each kind and counts the rest; summarise, which the destructor
 * also runs, reports the surplus and empties the tables.
 */
#include "WarningFold.h"

#include <QDebug>

WarningFold::WarningFold(int shown) : m_shown(shown)
{}

WarningFold::~WarningFold()
{
    summarise();
}

QString WarningFold::kindOf(const QString &message)
{
    QString key;
    key.reserve(message.size());
    bool inNumber = false;
    for (const QChar c : message) {
        // A point or comma belongs to a number only after a digit, so "scan 12.5, bad" gives "scan
        // # bad".
        const bool digit =
            c.isDigit() || (inNumber && (c == QLatin1Char('.') || c == QLatin1Char(',')));
        if (digit && !inNumber)
            key += QLatin1Char('#');
        else if (!digit)
            key += c;
        inNumber = digit;
    }
    return key;
}

void WarningFold::warn(const QString &message)
{
    const QString key = kindOf(message);
    Kind &k = m_kinds[key];
    if (k.count++ == 0) {
        k.first = message;
        m_order << key;
    }
    if (k.count <= m_shown)
        qWarning().noquote() << message;
}

void WarningFold::summarise()
{
    for (const QString &key : qAsConst(m_order)) {
        const Kind &k = m_kinds[key];
        // With m_shown at 10, 13 messages of a kind leave 3 to tell.
        if (k.count > m_shown)
            qWarning().noquote()
                << QStringLiteral("(%1 more like: %2)").arg(k.count - m_shown).arg(k.first);
    }
    m_kinds.clear();
    m_order.clear();
}
