#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// A file of two hundred thousand scans makes a reader say the same thing two
// hundred thousand times, a line each. Warnings of one kind (the text with
// its numbers taken out) are said the first few times; how many more came
// is told once, with the first of them, when the fold is summarised (at the
// latest when it ends).
class WarningFold
{
public:
    explicit WarningFold(int shown = 10);
    ~WarningFold();
    WarningFold(const WarningFold &) = delete;
    WarningFold &operator=(const WarningFold &) = delete;

    void warn(const QString &message);
    // Tells "(N more like: first)" for every kind that came more often than
    // it was said, in the order the kinds first came, and starts afresh.
    void summarise();

    // The kind of a message: every number in it replaced by '#'.
    static QString kindOf(const QString &message);

private:
    struct Kind
    {
        QString first;
        qint64 count = 0;
    };
    int m_shown;
    QHash<QString, Kind> m_kinds;
    QStringList m_order;
};
