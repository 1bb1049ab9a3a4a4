#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <functional>

#include <gtest/gtest.h>

#include <string>

// A private folder for one test, removed when the test ends.
class TempFolder
{
public:
    TempFolder();
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }
    bool isValid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;
};

// Collects Qt log messages while it lives, for tests that check what was logged.
// Messages are still passed on to the previous handler.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &text) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    QtMessageHandler m_previous;
};

// Runs action once when a log message containing text is written: the point
// in a run where a stop request or a damage is to arrive. Messages are passed on.
class OnLogMessage
{
public:
    OnLogMessage(const QString &text, std::function<void()> action)
    {
        watched() = text;
        pending() = std::move(action);
        previous() = qInstallMessageHandler(&OnLogMessage::handler);
    }
    ~OnLogMessage()
    {
        qInstallMessageHandler(previous());
        pending() = nullptr;
    }
    OnLogMessage(const OnLogMessage &) = delete;
    OnLogMessage &operator=(const OnLogMessage &) = delete;

private:
    static QString &watched()
    {
        static QString text;
        return text;
    }
    static std::function<void()> &pending()
    {
        static std::function<void()> action;
        return action;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        if (pending() && msg.contains(watched())) {
            const std::function<void()> action = std::move(pending());
            pending() = nullptr;
            action();
        }
        if (previous())
            previous()(type, context, msg);
    }
};

// The process's peak resident memory since the object was made (or reset):
// the kernel's high-water mark is reset, so earlier tests do not count.
class PeakMemory
{
public:
    PeakMemory() { reset(); }
    void reset();
    qint64 bytes() const;
};

// Reads a whole file, or an empty array when it cannot be read.
QByteArray readAll(const QString &path);
// Writes a whole file; returns false on any failure.
bool writeAll(const QString &path, const QByteArray &data);
// Parses an XML file; a null document when it cannot be read or parsed.
QDomDocument readXml(const QString &path);
// Every file and folder below root (relative paths) with the bytes of each file
// ("<dir>" for folders), to show that a failed operation changed nothing on disk.
QMap<QString, QByteArray> snapshot(const QString &root);

namespace vyxtest {
// Gives the process a private HOME, XDG folders and TMPDIR under
// $VYX_TEST_ROOT (or /tmp) and selects the offscreen platform. Call before any
// Qt object exists.
void isolateEnvironment();

// A wait's limit made generous: the tests must pass on a machine loaded at
// twice its cores, so every limit on a condition is a guard against a hang,
// never a measure of speed. VYX_TEST_PATIENCE scales it (default 10).
int patient(int ms);

// Processes events until done() holds; false if it still does not after
// patient(ms). A wait on a condition, not on time.
bool waitFor(const std::function<bool()> &done, int ms = 5000);

// Processes events for ms, unscaled: lets pending work and stray signals
// arrive where a test checks that something does not happen.
void pumpEvents(int ms);

// A path relative to the folder of the running test program, where the build
// puts the programs and plug-ins the tests run.
QString besideTests(const char *relative);

// Turns a case's text into a test-name part (letters, digits and single
// underscores), so ctest lists "Ranges/QuantisePlanes.RoundTrip/metres".
std::string identifier(const std::string &text);

// Names a parameterised case after the `name` it carries.
struct CaseName
{
    template <class Info> std::string operator()(const Info &info) const
    {
        return identifier(info.param.name);
    }
};

// Names a parameterised case after what it prints as (its PrintTo).
struct PrintedName
{
    template <class Info> std::string operator()(const Info &info) const
    {
        return identifier(::testing::PrintToString(info.param));
    }
};
} // namespace vyxtest
