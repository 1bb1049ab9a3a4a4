/*
 * Feeds messages straight into DebugConsole::handleMessage() and compares the exact text that
 * arrives in the log file, on standard output or at a display object. Consoles that write to a
 * file or to standard output live in an inner block, so they are destroyed before the result is
 * read. Sink plays the display and declares Q_OBJECT in this source file, which is why its moc
 * output is included at the end.
 */
#include <gtest/gtest.h>

#include "foundation/DebugConsole.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTextEdit>

#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Counts what reaches a display target.
class Sink : public QObject
{
    Q_OBJECT
public:
    QStringList lines;
public slots:
    void append(const QString &line) { lines << line; }
};

const QMessageLogContext kNoContext;

} // namespace

// The limit is inclusive: a log of 10000000 bytes is appended to, while one byte more makes the
// new console start over, leaving just the new entry.
TEST(DebugConsole, OversizedLogIsRestartedAtCreation)
{
    struct Case
    {
        qint64 size;
        bool kept;
    };
    for (const Case &c : {Case{10000000, true}, Case{10000001, false}, Case{10, true}}) {
        TempFolder tmp;
        const QString path = tmp.file("log.txt");
        ASSERT_TRUE(writeAll(path, QByteArray(int(c.size), 'x')));
        {
            DebugConsole console(nullptr, path, false);
            console.handleMessage(QtDebugMsg, kNoContext, "next\n");
        }
        const QByteArray data = readAll(path);
        const QByteArray expected =
            c.kept ? QByteArray(int(c.size), 'x') + "D: next\n" : "D: next\n";
        EXPECT_EQ(data.size(), expected.size()) << c.size;
        // Compared as a bool so that a mismatch does not print ten million bytes.
        EXPECT_TRUE(data == expected) << c.size;
    }
}

TEST(DebugConsole, FileEntriesByKindAndLineInfo)
{
    struct Case
    {
        QtMsgType type;
        bool lineInfo;
        int line;
        const char *message;
        const char *entry;
    };
    // A missing line break is added, and an info message gets "?". Line info takes effect only
    // with a nonzero line: 42 collapses the spaces and ends the entry in "\r\n", while 0 leaves
    // the text as it came.
    const Case cases[] = {
        {QtDebugMsg, false, 7, "plain \n", "D: plain \n"},
        {QtWarningMsg, false, 0, "w", "W: w\n"},
        {QtCriticalMsg, false, 0, "c\n", "C: c\n"},
        {QtInfoMsg, false, 0, "i\n", "?: i\n"},
        {QtDebugMsg, true, 42, "  two   words \n",
         "D: two words   ......   L: 42 F: void CStatusAdapter::print()\r\n"},
        {QtDebugMsg, true, 0, "  kept   as is \n", "D:   kept   as is \n"},
    };
    for (const Case &c : cases) {
        TempFolder tmp;
        const QString path = tmp.file("log.txt");
        {
            DebugConsole console(nullptr, path, false);
            console.setLineInfo(c.lineInfo);
            EXPECT_EQ(console.isLineInfo(), c.lineInfo);
            const QMessageLogContext context("file.cpp", c.line, "void CStatusAdapter::print()",
                                             "default");
            console.handleMessage(c.type, context, c.message);
        }
        EXPECT_EQ(readAll(path), QByteArray(c.entry)) << c.message;
    }
}

TEST(DebugConsole, SpareFlagIsKeptAndChangesNoEntry)
{
    TempFolder tmp;
    const QString path = tmp.file("log.txt");
    {
        DebugConsole console(nullptr, path, false);
        EXPECT_FALSE(console.getSpareFlag());
        console.setSpareFlag(true);
        EXPECT_TRUE(console.getSpareFlag());
        EXPECT_FALSE(console.isLineInfo());
        console.handleMessage(QtDebugMsg, kNoContext, "plain\n");
    }
    EXPECT_EQ(readAll(path), QByteArray("D: plain\n"));
}

TEST(DebugConsole, EchoWritesPrefixAndBareMessage)
{
    TempFolder tmp;
    const QString out = tmp.file("stdout.txt");
    // Empties the buffer first, so that earlier test output does not end up in the file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = ::open(out.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    {
        DebugConsole console(nullptr, QString(), true);
        console.echoPrefix = "L->";
        console.handleMessage(QtDebugMsg, kNoContext, "Progress 5\n");
        console.handleMessage(QtWarningMsg, kNoContext, "no break");
    }
    // The echoed text must leave the buffer while descriptor 1 still points at the file; after the
    // next line it would go to the real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    // The echo carries the prefix in place of the "D: " or "W: " kind mark, and also gains a
    // missing line break.
    EXPECT_EQ(readAll(out), QByteArray("L->Progress 5\nL->no break\n"));
}

TEST(DebugConsole, UnopenableLogStillReachesTheDisplay)
{
    Sink sink;
    DebugConsole console(&sink, "/nonexistent-folder/log.txt", false);
    console.setTarget(&sink);
    console.handleMessage(QtDebugMsg, kNoContext, "shown\n");
    // No event loop runs here, so the line has to be delivered within handleMessage() itself.
    EXPECT_EQ(sink.lines, QStringList{"D: shown\n"});

    // Clearing the target stops delivery, so the count stays at 1.
    console.setTarget(nullptr);
    console.handleMessage(QtDebugMsg, kNoContext, "hidden\n");
    EXPECT_EQ(sink.lines.size(), 1);
}

#include "DebugConsoleTest.moc"
