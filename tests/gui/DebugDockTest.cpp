/*
 * Logs from the main thread and from a worker, then looks for both lines, marked D and W, in the
 * dock's text box.
 */
#include <gtest/gtest.h>

#include "foundation/DebugConsole.h"
#include "widgets/DebugDock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTextEdit>

#include <thread>

TEST(DebugDock, ShowsMessagesOfEveryThreadHeadless)
{
    auto *dock = new DebugDock();
    auto *text = dock->findChild<QTextEdit *>("DebugDockText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(dock->widget(), text);
    EXPECT_EQ(dock->objectName(), "DebugDock");

    qDebug() << "from the main thread";
    std::thread worker([] { qWarning() << "from a worker"; });
    worker.join();
    // Events are run before the text is read, since a worker may not touch the widget itself and
    // its line can arrive as a queued event.
    QCoreApplication::processEvents();
    const QString shown = text->toPlainText();
    EXPECT_TRUE(shown.contains("D: from the main thread")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("W: from a worker")) << shown.toStdString();

    // The console outlives the dock and stops feeding the destroyed widget.
    delete dock;
    qDebug() << "after the dock";
    QCoreApplication::processEvents();
    EXPECT_EQ(DebugConsole::getInstance().get(),
              DebugConsole::getInstance("other", nullptr, true).get());
}
