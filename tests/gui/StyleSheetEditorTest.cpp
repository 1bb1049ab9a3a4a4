/*
 * Drives the style sheet editor through its own widgets and slots, and checks the files it writes
 * and the look it gives the running application. Sheets are files in the editor's settings folder,
 * and the applied sheet, font and style belong to the whole application. The fixture therefore
 * creates the folder before a test, then removes the sheets and resets the application's style
 * sheet after it.
 */
#include "dialogs/StyleSheetEditor.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

namespace {

class StyleSheets : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = StyleSheetEditor::settingsFolder();
        QDir().mkpath(folder);
    }
    void TearDown() override
    {
        // Removes every sheet and backup in the folder, not just those the test wrote.
        for (const QString &name : QDir(folder).entryList({"*.qss", "*.qss.bak"}, QDir::Files))
            QFile::remove(folder + "/" + name);
        qApp->setStyleSheet(QString());
    }
    QString file(const QString &name) const { return folder + "/" + name; }

    QString folder;
};

TEST_F(StyleSheets, SavedSheetKeepsTheOldestBackupAndLoadsBack)
{
    // Written before the editor is made, so that the editor's list already contains it.
    ASSERT_TRUE(writeAll(file("dark.qss"), "QLabel { color: red; }"));
    StyleSheetEditor editor;
    // Index 0 is taken by "Default" and a missing entry gives -1, so a listed file is found at 1
    // or later.
    ASSERT_GE(editor.cb_styleSheet->findText("dark.qss"), 1);
    EXPECT_EQ(editor.cb_styleSheet->itemText(0), "Default");

    editor.cb_styleSheet->setCurrentText("dark.qss");
    editor.onLoadStyleSheet("dark.qss");
    EXPECT_EQ(editor.styleTextEdit->toPlainText(), "QLabel { color: red; }");
    EXPECT_EQ(qApp->styleSheet(), "QLabel { color: red; }");

    editor.styleTextEdit->setPlainText("QLabel { color: blue; }");
    QTest::mouseClick(editor.pb_saveAndApply, Qt::LeftButton);
    editor.styleTextEdit->setPlainText("QLabel { color: green; }");
    // The second save must not renew the backup. The first one put red aside, and copying again
    // would replace it with blue and lose the original.
    QTest::mouseClick(editor.pb_saveAndApply, Qt::LeftButton);

    EXPECT_EQ(readAll(file("dark.qss")), "QLabel { color: green; }");
    EXPECT_EQ(readAll(file("dark.qss.bak")), "QLabel { color: red; }");
    EXPECT_EQ(qApp->styleSheet(), "QLabel { color: green; }");
}

TEST_F(StyleSheets, ApplyWithDefaultSelectedWritesNothing)
{
    StyleSheetEditor editor;
    editor.styleTextEdit->setPlainText("QWidget { margin: 1px; }");
    QTest::mouseClick(editor.pb_saveAndApply, Qt::LeftButton);
    EXPECT_EQ(qApp->styleSheet(), "QWidget { margin: 1px; }");
    // The pattern with a trailing * also catches a .qss.bak file.
    EXPECT_TRUE(QDir(folder).entryList({"*.qss*"}, QDir::Files).isEmpty());

    editor.styleTextEdit->setPlainText("QWidget { margin: 2px; }");
    QTest::mouseClick(editor.pb_apply, Qt::LeftButton);
    EXPECT_EQ(qApp->styleSheet(), "QWidget { margin: 2px; }");
}

TEST_F(StyleSheets, LoadingStopsAtANulByteAndAMissingFileClearsTheSheet)
{
    // The length is given because a plain C string would end at the NUL: 9 characters, the NUL and
    // 7 more make 17.
    ASSERT_TRUE(writeAll(file("nul.qss"), QByteArray("QLabel {}\0garbage", 17)));
    StyleSheetEditor editor;
    editor.onLoadStyleSheet("nul.qss");
    EXPECT_EQ(editor.styleTextEdit->toPlainText(), "QLabel {}");

    editor.onLoadStyleSheet("missing.qss");
    EXPECT_TRUE(editor.styleTextEdit->toPlainText().isEmpty());
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

TEST_F(StyleSheets, LoadingAppliesTheConfiguredFontSize)
{
    ConfigFileHandler::getInstance()->setInt("FontSize", 13);
    StyleSheetEditor editor;
    editor.onLoadStyleSheet("Default");
    EXPECT_EQ(QApplication::font().pointSize(), 13);
}

TEST_F(StyleSheets, FindNextMatchesWholeWordsAndWraps)
{
    StyleSheetEditor editor;
    editor.styleTextEdit->setPlainText("QLabelX {}\nQLabel { a }\nQLabel { b }");
    editor.le_searchtext->setText("qlabel");
    QTest::mouseClick(editor.pb_findnext, Qt::LeftButton);
    // The search ignores case but wants whole words, so QLabelX is passed over. Its line takes 11
    // characters with the line break, which puts the first match at 11, and the next line's 13 put
    // the second at 24.
    EXPECT_EQ(editor.styleTextEdit->textCursor().selectionStart(), 11);
    QTest::mouseClick(editor.pb_findnext, Qt::LeftButton);
    EXPECT_EQ(editor.styleTextEdit->textCursor().selectionStart(), 24);
    QTest::mouseClick(editor.pb_findnext, Qt::LeftButton);
    EXPECT_EQ(editor.styleTextEdit->textCursor().selectionStart(), 11);

    editor.le_replacetext->setText("QFrame");
    // The match at 11 is selected, yet the one at 24 is replaced: the button acts on the next
    // match after the selection.
    QTest::mouseClick(editor.pb_replace, Qt::LeftButton);
    EXPECT_EQ(editor.styleTextEdit->toPlainText(), "QLabelX {}\nQLabel { a }\nQFrame { b }");
}

TEST_F(StyleSheets, CurrentStyleIsSelectedAndAnotherCanBeApplied)
{
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    StyleSheetEditor editor;
    EXPECT_EQ(editor.cb_style->currentText(), "Fusion");
    editor.onStyle("Windows");
    EXPECT_EQ(QString(QApplication::style()->metaObject()->className()), "QWindowsStyle");
    // The style is application-wide, so the test puts Fusion back. QApplication takes ownership of
    // the created style.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
}

} // namespace
