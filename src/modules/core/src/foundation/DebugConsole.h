#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextStream>

#include <memory>
#include <mutex>

// The process-wide sink of Qt's log messages: prefixes each message by kind,
// appends it to the log file, echoes it to standard output when asked and
// hands it to a text widget for display.
class DebugConsole : public QObject
{
    Q_OBJECT
public:
    // The first call creates the console from the arguments and makes it Qt's
    // message handler; later calls ignore them.
    static std::shared_ptr<DebugConsole> getInstance(const QString &logFile = QString(),
                                                     QObject *target = nullptr, bool echo = false);

    DebugConsole(QObject *target, const QString &logFile, bool echo);
    ~DebugConsole() override;

    // target: a QTextEdit (or anything with an append(QString) slot), or null
    // to release the current one.
    void setTarget(QObject *target);

    // A switch kept for the desktop's preferences; the console itself does
    // not look at it.
    virtual bool getSpareFlag() const;
    virtual void setSpareFlag(bool value);
    virtual bool isLineInfo() const;
    virtual void setLineInfo(bool lineInfo);

    static void messageHandler(QtMsgType type, const QMessageLogContext &context,
                               const QString &message);

    // Formats and writes one message as the installed handler does.
    void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Written before each echoed message; the owner assigns it directly.
    QString echoPrefix;

signals:
    void appendString(QString line);

private:
    void installHandler();

    bool m_spare = false;
    bool m_lineInfo = false;
    bool m_echo = false;
    QFile m_logFile;
    QTextStream m_stream;
    // std::mutex rather than QMutex: ThreadSanitizer does not see Qt's
    // contended hand-overs, and messages arrive from every thread.
    mutable std::mutex m_mutex;
    QPointer<QObject> m_target;
    bool m_installed = false;
};
