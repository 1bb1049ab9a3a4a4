#pragma once

#include <QString>
#include <QtGlobal>

// Accumulating wall-clock timers keyed by a 64-bit id. A negative id stands
// for the calling thread, so most callers pass -1 and get one timer per thread.
double tic(const QString &name = QString(), qint64 id = -1);
double tac(const QString &name = QString(), qint64 id = -1);
double toc(const QString &name = QString(), qint64 id = -1);

// Sleeps ms milliseconds when ms > 0; returns ms unchanged.
int msleep(int ms);

// Times the enclosing scope and logs one line "<text>.... Time <value> <unit>"
// when it ends.
class TicTocHelper
{
public:
    explicit TicTocHelper(const QString &text, bool logStart = false);
    virtual ~TicTocHelper();

    TicTocHelper(const TicTocHelper &) = delete;
    TicTocHelper &operator=(const TicTocHelper &) = delete;

    void setText(const QString &text);
    void appendText(const QString &text);
    double elapsed();

private:
    qint64 id() const;

    QString m_text;
};
