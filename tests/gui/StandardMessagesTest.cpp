/*
 * Checks what the user is told and what the caller gets back when the program shows a numbered
 * message, from plain boxes and hint, question and progress pages to direct questions. Tables of
 * cases pair a code and its arguments with the expected text, title and answer. Since a modal
 * window blocks its caller, a test first arranges the reply with answerNextModal, then makes the
 * call, and afterwards reads what the window showed. The pages share one StandardMessages instance
 * with its dialog, and the stored WaitFlags decide whether a hint or question appears. Tests
 * therefore set the flags first and put ticked boxes back afterwards.
 */
#include "widgets/StandardMessages.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

using guitest::answerNextModal;
using guitest::press;

namespace {

std::shared_ptr<StandardMessages> messages()
{
    return StandardMessages::getInstance();
}

// The application name is known only once the application object exists,
// after the tables of cases were made.
std::string withApp(QString text)
{
    // Changes its own copy of the text, so the table's entry keeps the placeholder. A std::string
    // is returned because gtest prints it readably when a comparison fails.
    return text.replace("%APP", QCoreApplication::applicationName()).toStdString();
}

void setAllWaitFlags()
{
    // -1 has every bit set, so the hint of bit 16 and the question of bit 4096 are both switched
    // on, whatever an earlier test left behind.
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("WaitFlags"), -1);
}

// ------------------------------------------------------------ boxes

struct BoxCase
{
    const char *name;
    int code;
    // Values to fill into the message. A list of files is passed as one QVariant holding a
    // QStringList, not as one argument per file.
    QVector<QVariant> args;
    QMessageBox::Icon icon;
    const char *title;
    // Whether the text must begin with the line that links to the error code's page.
    bool link;
    // The text after the link line.
    QString text;
};

class MessageBoxes : public ::testing::TestWithParam<BoxCase>
{
};

TEST_P(MessageBoxes, ShowKindTitleLinkAndArguments)
{
    const BoxCase &c = GetParam();
    // Must come before showMessage, which does not return until the box is closed. The answer is
    // given from inside that call.
    auto seen = answerNextModal([](QWidget *w) { press(w, "OK"); });
    messages()->showMessage(c.code, nullptr, c.args);
    // Fatal, because without a box the recorded fields below would describe nothing.
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->className, "QMessageBox");
    EXPECT_EQ(seen->icon, c.icon);
    EXPECT_EQ(seen->title, c.title);
    const QString link = StandardMessages::linkLine(c.code);
    if (c.link) {
        EXPECT_TRUE(seen->text.startsWith(link)) << seen->text.toStdString();
        // Cuts the link line off the front, so the table needs to hold only the message itself.
        EXPECT_EQ(seen->text.mid(link.size()).toStdString(), withApp(c.text));
    } else {
        EXPECT_EQ(seen->text.toStdString(), withApp(c.text));
    }
}

// Filled in two steps: the table puts "%APP" in place of %1, and withApp later replaces that with
// the application's name.
const QString kUnknown = "An unknown error has occurred.<br>Restart %1 and try again.<br>If this "
                         "error persists, contact us at: ";

// The cases pin the formatting as well as the wording. Code 216 lists files by name only, with
// either kind of slash, so "C:\data\b.fls" shows as "b.fls", while 219 keeps the full path. Code
// 243 is a question elsewhere, but shown as a plain message it gets the same unknown-error text as
// 317.
INSTANTIATE_TEST_SUITE_P(
    Codes, MessageBoxes,
    ::testing::Values(
        BoxCase{"projectRead216Bare",
                216,
                {},
                QMessageBox::Information,
                "Error",
                true,
                "The project file could not be read, because the scan files are invalid or not "
                "available."},
        BoxCase{"projectRead216Files",
                216,
                {QVariant(QStringList{"/scans/a.fls", "C:\\data\\b.fls"})},
                QMessageBox::Information,
                "Error",
                true,
                "The project file could not be read, because the scan files are invalid or not "
                "available.<br><br>a.fls<br>b.fls"},
        BoxCase{"importFailed225",
                225,
                {QVariant(QStringList{"a", "b"})},
                QMessageBox::Critical,
                "Error",
                true,
                "Some scan files could not be imported.<br><br>a<br>b<br><br>Please check and "
                "reimport the missing scans."},
        BoxCase{"doubleScans250",
                250,
                {QVariant(QStringList{"/p/one.vyx"})},
                QMessageBox::Critical,
                "Error",
                true,
                "The project file contains double scans or names.<br><br>one.vyx<br><br>Project "
                "file has been repaired."},
        BoxCase{"written219",
                219,
                {QVariant("/tmp/x.zyb")},
                QMessageBox::Information,
                "Error",
                true,
                "The file could not be written. Please close the file in all "
                "applications.<br><br>/tmp/x.zyb"},
        BoxCase{"imported345",
                345,
                {QVariant(1200)},
                QMessageBox::Information,
                "Information",
                false,
                "1200 points successfully imported!"},
        BoxCase{"notSaved336",
                336,
                {},
                QMessageBox::Critical,
                "Error",
                true,
                "The project could not be saved!"},
        // A refused save names what was not written and carries the index's
        // account of the other program's change, as text, not markup.
        BoxCase{"indexSaveRefused392",
                392,
                {QVariant("The new coordinate system"),
                 QVariant("site.vyxx was changed by another program <Converter>")},
                QMessageBox::Critical,
                "Error",
                true,
                "The new coordinate system was not saved into the project's scan index.<br><br>"
                "site.vyxx was changed by another program &lt;Converter&gt;"},
        BoxCase{"spacewarp360",
                360,
                {},
                QMessageBox::Warning,
                "Information",
                true,
                "The metric in a spacewarp projection is not euclidean.<br>All metric values "
                "(e.g. angles, distances, coordinates) are invalid."},
        BoxCase{"unknown317", 317, {}, QMessageBox::Critical, "Error", true, kUnknown.arg("%APP")},
        BoxCase{"questionCodeOnly243",
                243,
                {},
                QMessageBox::Critical,
                "Error",
                true,
                kUnknown.arg("%APP")}),
    vyxtest::CaseName());

TEST(MessageLinks, LinkLineCarriesCodeAndLanguage)
{
    // The language is shared configuration, so it is cleared as soon as the link is built.
    // Otherwise later messages would carry "de" in their links.
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("Language"), QStringLiteral("de"));
    const QString link = StandardMessages::linkLine(215);
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("Language"), QString());
    EXPECT_TRUE(link.contains("errorcodes.php?code=215&lang=de\">")) << link.toStdString();
    EXPECT_TRUE(link.endsWith("Code:  215</a><br><br>")) << link.toStdString();
}

// --------------------------------------------------- hints and questions

TEST(MessagePages, HintOfBit16ShowsForMessage311AndIsSwitchedOffByItsBox)
{
    setAllWaitFlags();
    messages()->showMessage(311);
    // Finalizing with the message's own code just hides the page and returns 0. The hint appears
    // only when finalize is given the hint's bit, as below.
    EXPECT_EQ(messages()->finalize(311), 0);
    EXPECT_FALSE(messages()->getMessageDialog()->isVisible());

    messages()->showMessage(311);
    // Arranged before finalize(16), which is the call that waits for the hint's button.
    auto seen = answerNextModal([](QWidget *w) {
        guitest::tick(w, "cB_show2");
        press(w, "pb_ok2");
    });
    EXPECT_EQ(messages()->finalize(16), QMessageBox::Yes);
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, "Information");
    EXPECT_TRUE(seen->text.startsWith("Define a section")) << seen->text.toStdString();
    // Unticking the hint's box is stored in the configuration, as a cleared bit 16.
    EXPECT_FALSE(ConfigFileHandler::getInstance()->getWaitFlag(16));

    // Switched off: nothing shows, the answer is Yes.
    messages()->showMessage(311);
    EXPECT_FALSE(messages()->getMessageDialog()->isVisible());
    EXPECT_EQ(messages()->finalize(16), QMessageBox::Yes);
    // Clicks the box a second time to put it back, because the dialog and its box are shared with
    // later tests.
    guitest::tick(messages()->getMessageDialog().get(), "cB_show2");
}

struct QuestionCase
{
    const char *name;
    bool tickAsk;
    const char *button; // null: close the window
    // Values of QMessageBox::StandardButton: 0x4000 is Yes, 0x10000 is No, and 0 means the window
    // was closed without an answer.
    int answer;
    // Whether the question's bit in WaitFlags must still be set after the answer.
    bool askedAgain;
};

class QuestionPages : public ::testing::TestWithParam<QuestionCase>
{
};

TEST_P(QuestionPages, AnswerAndDoNotAskAgain)
{
    const QuestionCase &c = GetParam();
    // An earlier case may have switched the question off, and then finalize would have nothing to
    // show.
    setAllWaitFlags();
    auto dialog = messages()->getMessageDialog();
    messages()->showMessage(4096);
    // The question page is already visible after showMessage, but only finalize waits for the
    // answer and returns it.
    EXPECT_TRUE(dialog->isVisible());
    auto seen = answerNextModal([&c](QWidget *w) {
        if (c.tickAsk)
            guitest::tick(w, "cB_ask");
        if (c.button)
            press(w, c.button);
        else
            guitest::closeWindow(w);
    });
    EXPECT_EQ(messages()->finalize(4096), c.answer);
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->text, "Do you really want to delete this element(s)?<br>This can't be undone.");
    // The tick counts only together with Yes. yesDoNotAsk clears bit 4096, while
    // noDoNotAskStillAsks leaves it set, so a No is never remembered as the standing answer.
    EXPECT_EQ(ConfigFileHandler::getInstance()->getWaitFlag(4096), c.askedAgain);
    // The box keeps its state for later pages; leave it clear for the next case.
    if (c.tickAsk)
        guitest::tick(dialog.get(), "cB_ask");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, QuestionPages,
    ::testing::Values(QuestionCase{"yes", false, "pb_yes", 0x4000, true},
                      QuestionCase{"no", false, "pb_no", 0x10000, true},
                      QuestionCase{"closed", false, nullptr, 0, true},
                      QuestionCase{"yesDoNotAsk", true, "pb_yes", 0x4000, false},
                      QuestionCase{"noDoNotAskStillAsks", true, "pb_no", 0x10000, true}),
    vyxtest::CaseName());

// ----------------------------------------------------------- progress

TEST(MessageProgress, PageShowsUntilFinalizeAndBarIsReset)
{
    auto dialog = messages()->getMessageDialog();
    messages()->showMessage(228);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Close scan project");
    EXPECT_EQ(dialog->labelText(), "Please wait while the scan project is being closed.");
    // A maximum of 0 is how a QProgressBar shows that work goes on without a known length.
    EXPECT_EQ(dialog->progressBar()->maximum(), 0);
    // Progress is scaled to a range of 1000, so 3 of 10 gives a value of 3 * 1000 / 10 = 300.
    dialog->setProgress("Save %v", 3, 10);
    EXPECT_EQ(dialog->progressBar()->maximum(), 1000);
    EXPECT_EQ(dialog->progressBar()->value(), 300);
    EXPECT_EQ(messages()->finalize(228), 0);
    EXPECT_FALSE(dialog->isVisible());
    // The reset matters because the next progress page uses the same bar and must not begin with
    // the old range or format.
    EXPECT_EQ(dialog->progressBar()->maximum(), 0);
    EXPECT_TRUE(dialog->progressBar()->format().isEmpty());
    // Once finalized, the dialog belongs to no window. A Qt parent deletes its children, which
    // would destroy the dialog the singleton still uses.
    EXPECT_EQ(dialog->parent(), nullptr);
}

TEST(MessageProgress, BoxHidesAShownProgressPage)
{
    auto dialog = messages()->getMessageDialog();
    messages()->showMessage(237);
    EXPECT_EQ(dialog->groupTitle(), "Progress");
    auto seen = answerNextModal([](QWidget *w) { press(w, "OK"); });
    // A message box must not compete with a progress page, so showing it hides the page for good.
    // The later finalize(237) finds nothing to hide and still returns 0.
    messages()->showMessage(336);
    EXPECT_TRUE(seen->seen);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(messages()->finalize(237), 0);
    EXPECT_FALSE(dialog->isVisible());
}

TEST(MessageProgress, NestedHelperShowsNothing)
{
    auto dialog = messages()->getMessageDialog();
    {
        // The helper shows its page when constructed and finalizes it at the end of its scope, so
        // the braces here mark how long each page may be visible.
        StandardMessagesHelper outer(313);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowTitle(), "Open scan project");
        {
            // Made while another page is showing, so it leaves the outer title alone and its
            // destructor must not close the outer page.
            StandardMessagesHelper inner(228);
            EXPECT_EQ(dialog->windowTitle(), "Open scan project");
        }
        // The inner scope finalized nothing: the outer page still shows.
        EXPECT_TRUE(dialog->isVisible());
    }
    EXPECT_FALSE(dialog->isVisible());
}

// ----------------------------------------------------------- questions

struct AskCase
{
    const char *name;
    int code;
    QVector<QVariant> args;
    // The button's text including its & mark, or "Escape" or "Return" to press that key instead of
    // a button.
    const char *button;
    int answer;
    QString text;
};

class Questions : public ::testing::TestWithParam<AskCase>
{
};

TEST_P(Questions, TextAndAnswer)
{
    const AskCase &c = GetParam();
    // The key cases show which button the dialog takes as its default or its escape button, which
    // a click on a named button would not reveal.
    auto seen = answerNextModal([&c](QWidget *w) {
        if (QString(c.button) == "Escape")
            QTest::keyClick(w, Qt::Key_Escape);
        else if (QString(c.button) == "Return")
            QTest::keyClick(w, Qt::Key_Return);
        else
            press(w, c.button);
    });
    // Returns the chosen button's value, and blocks until the reply arranged above has been given.
    EXPECT_EQ(
        QuestionMessage::question(c.code, nullptr, QMessageBox::Yes | QMessageBox::No, c.args),
        c.answer);
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->text.toStdString(), withApp(c.text));
    // The title is compared only for cases answered through the plain Yes and No buttons, not for
    // key presses or choices with their own labels.
    if (QString(c.button) == "&Yes" || QString(c.button) == "&No") {
        EXPECT_EQ(seen->title, "Question");
    }
}

// Questions with their own button labels still answer with standard button values: "Current view"
// gives 0x4000 (Yes), "Selected" 0x8000 (YesToAll), and Escape on 515 gives 0x40000 (Abort).
// Return on 243 gives No, so No has to stay its default button.
INSTANTIATE_TEST_SUITE_P(
    Codes, Questions,
    ::testing::Values(
        AskCase{"sure505", 505, {}, "&Yes", 0x4000, "Are you sure?"},
        // Deleting the project after archiving it is never what a stray
        // Return means.
        AskCase{"deleteAfterArchive243ReturnKeeps",
                243,
                {},
                "Return",
                0x10000,
                "The project has been archived to the zip file.<br>Do you like to delete the "
                "project?"},
        AskCase{"sameName507Bare",
                507,
                {},
                "&No",
                0x10000,
                "A scan with this name already exists. Do you like to import the scan anyway?"},
        AskCase{"sameName507Named",
                507,
                {QVariant("scan_007")},
                "&No",
                0x10000,
                "A scan with this name already exists. Do you like to import the scan "
                "anyway?<br><br>scan_007"},
        AskCase{"update516",
                516,
                {},
                "&Yes",
                0x4000,
                QString("The project file needs to be updated. You are not able to open this "
                        "project in older versions of %1 anymore.<br><br>Are you sure?")
                    .arg("%APP")},
        AskCase{
            "close602", 602, {}, "&Yes", 0x4000, QString("Close %1.<br>Are you sure?").arg("%APP")},
        AskCase{"choiceSelected515",
                515,
                {},
                "Selected",
                0x8000,
                "Which 3D points you like to project onto the elevation model?"},
        AskCase{"choiceEscape515",
                515,
                {},
                "Escape",
                0x40000,
                "Which 3D points you like to project onto the elevation model?"},
        AskCase{"choiceFirst508",
                508,
                {},
                "Current view",
                0x4000,
                "Which 3D points you like to delete?"}),
    vyxtest::CaseName());

} // namespace
