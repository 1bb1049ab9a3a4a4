#include "foundation/DebugConsole.h"

#include <QFileInfo>
#include <QWidget>

#include <cstdio>

namespace {

// Logs larger than this are started afresh when the console is created.
constexpr qint64 kMaxLogSize = 10000000;

std::mutex g_instanceMutex;
std::shared_ptr<DebugConsole> g_instance;

QString kindPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("D: ");
    case QtWarningMsg:
        return QStringLiteral("W: ");
    case QtCriticalMsg:
        return QStringLiteral("C: ");
    case QtFatalMsg:
        return QStringLiteral("F: ");
    default:
        return QStringLiteral("?: ");
    }
}

// Our own code logs without a closing line break; one is added so that every
// message stays one entry in the file and one line for the process that reads
// the echo. Messages that bring their own get none extra.
QString endLine(const QString &text)
{
    if (text.endsWith(QLatin1Char('\n')))
        return text;
    return text + QLatin1Char('\n');
}

} // namespace

std::shared_ptr<DebugConsole> DebugConsole::getInstance(const QString &logFile, QObject *target,
                                                        bool echo)
{
    std::shared_ptr<DebugConsole> console;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        if (g_instance)
            return g_instance;
        g_instance = std::make_shared<DebugConsole>(target, logFile, echo);
        console = g_instance;
    }
    // Installed only once the console is reachable: the handler looks it up.
    console->installHandler();
    return console;
}

DebugConsole::DebugConsole(QObject *target, const QString &logFile, bool echo) : m_echo(echo)
{
    if (!logFile.isEmpty()) {
        m_logFile.setFileName(logFile);
        if (QFileInfo(logFile).size() > kMaxLogSize)
            m_logFile.remove();
        if (m_logFile.open(QIODevice::WriteOnly | QIODevice::Append))
            m_stream.setDevice(&m_logFile);
    }
    setTarget(target);
}

DebugConsole::~DebugConsole()
{
    if (m_installed)
        qInstallMessageHandler(nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logFile.isOpen()) {
        m_stream.flush();
        m_logFile.close();
    }
}

void DebugConsole::installHandler()
{
    m_installed = true;
    qInstallMessageHandler(&DebugConsole::messageHandler);
}

void DebugConsole::setTarget(QObject *target)
{
    QObject *old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_target.data();
        if (target == old)
            return;
        if (target)
            m_target = target;
        else
            m_target.clear();
    }
    if (target) {
        // A previous target stays connected; the same one is connected once.
        connect(this, SIGNAL(appendString(QString)), target, SLOT(append(QString)),
                Qt::UniqueConnection);
        return;
    }
    if (old) {
        if (auto *widget = qobject_cast<QWidget *>(old))
            widget->hide();
        disconnect(this, nullptr, old, nullptr);
    }
}

bool DebugConsole::getSpareFlag() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spare;
}

void DebugConsole::setSpareFlag(bool value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spare = value;
}

bool DebugConsole::isLineInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lineInfo;
}

void DebugConsole::setLineInfo(bool lineInfo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lineInfo = lineInfo;
}

void DebugConsole::messageHandler(QtMsgType type, const QMessageLogContext &context,
                                  const QString &message)
{
    std::shared_ptr<DebugConsole> console;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        console = g_instance;
    }
    if (console)
        console->handleMessage(type, context, message);
}

void DebugConsole::handleMessage(QtMsgType type, const QMessageLogContext &context,
                                 const QString &message)
{
    bool lineInfo;
    bool hasTarget;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lineInfo = m_lineInfo;
        hasTarget = !m_target.isNull();
    }

    QString line = kindPrefix(type) + message;
    if (lineInfo && context.line != 0) {
        line = line.simplified() + QStringLiteral("   ......   L: %1 F: %2\r\n")
                                       .arg(context.line)
                                       .arg(QString::fromUtf8(context.function));
    } else {
        line = endLine(line);
    }

    // Emitted with no lock held: a widget in this thread receives it directly.
    if (hasTarget)
        emit appendString(line);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logFile.isOpen()) {
        m_stream << line;
        m_stream.flush();
    }
    if (m_echo) {
        const QByteArray out = (echoPrefix + endLine(message)).toLocal8Bit();
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
    }
}
