// The keyboard-shortcut sheet the build writes beside the desktop program:
// it lists the window's keyed actions with their keys, Help > Shortcut list
// opens it, and its generator fails cleanly without touching other files.

#include "TestSupport.h"
#include "foundation/MireveldApplication.h"
#include "mainwindow/mainwindow.h"
#include "widgets/QShortCutManager.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Takes folder and file name from the application object when there is one, and otherwise falls
// back to the test executable's folder and a fixed name. It only joins a path. Whether the file
// exists is for the callers to check.
QString shippedSheet()
{
    const MireveldApplication *app = MireveldApplication::instance();
    return QDir(app ? app->appDir : QCoreApplication::applicationDirPath())
        .filePath(app ? app->shortcutsFile : QStringLiteral("shortcuts_Mireveld.pdf"));
}

// The sheet's text, one table row a line; ligatures are spelled out so that
// "file" is found as typed.
QStringList sheetLines(const QString &pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    // waitForFinished is also false when pdftotext could not be started, so a missing tool, a
    // timeout and a bad exit code all give the empty list that SetUp rejects.
    if (!p.waitForFinished(vyxtest::patient(30000)) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput())
        .normalized(QString::NormalizationForm_KC)
        .split(QLatin1Char('\n'));
}

// Text and keys must stand on the same line, in any order and with any spacing between them,
// because -layout pads the table's columns. Both are matched as case-sensitive substrings.
bool listsRow(const QStringList &lines, const QString &text, const QString &keys)
{
    for (const QString &line : lines)
        if (line.contains(text) && line.contains(keys))
            return true;
    return false;
}

QString plainText(QString text)
{
    // Drops the mnemonic marks as a menu does. "&Open && close" becomes "Open & close": the first
    // mark goes, and of the pair the expression keeps the first, which has another & after it, and
    // drops the second. Three in a row leave two, which the replace folds into one.
    return text.remove(QRegularExpression(QStringLiteral("&(?!&)"))).replace("&&", "&");
}

// Joins all of the action's keys with ", ", so for an action with several keys the sheet must list
// them in the same order and with the same separator.
QString keysOf(const QAction *action)
{
    QStringList keys;
    for (const QKeySequence &k : action->shortcuts())
        keys << k.toString(QKeySequence::NativeText);
    return keys.join(QStringLiteral(", "));
}

class ShortcutSheet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so a machine without pdftotext
        // reports skipped tests rather than failures.
        if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            GTEST_SKIP() << "needs pdftotext to read the sheet";
        ASSERT_TRUE(QFileInfo::exists(shippedSheet())) << shippedSheet().toStdString();
        lines = sheetLines(shippedSheet());
        // A fatal failure here stops the test before its body, so the tests can rely on lines
        // holding the output of a successful run.
        ASSERT_FALSE(lines.isEmpty()) << "pdftotext cannot read " << shippedSheet().toStdString();
    }

    QStringList lines;
};

TEST_F(ShortcutSheet, LiesBesideTheProgramAsAPdf)
{
    const QFileInfo sheet(shippedSheet());
    EXPECT_TRUE(QFileInfo(sheet.dir().filePath(QStringLiteral("Mireveld"))).isExecutable())
        << "the sheet is not beside the desktop program";
    EXPECT_TRUE(readAll(sheet.filePath()).startsWith("%PDF"));
    // The title names the program and its version.
    const MireveldApplication *app = MireveldApplication::instance();
    // Fatal, because app is dereferenced for the version next.
    ASSERT_NE(app, nullptr);
    // The version is written with exactly one decimal, so a version of 3 is looked for as "3.0".
    const QString title =
        QCoreApplication::applicationName() + ' ' + QString::number(app->version, 'f', 1);
    EXPECT_TRUE(lines.join(' ').contains(title)) << title.toStdString();
}

TEST_F(ShortcutSheet, ListsEveryKeyedMenuActionWithItsKeys)
{
    MainWindowMireveld window;
    const QMap<QString, QVariant> stored = QShortCutManager::instance()->getStoredKeys();
    int keyed = 0;
    // A std::function rather than auto, because the lambda calls itself through the captured name
    // to go down into submenus.
    std::function<void(const QList<QAction *> &)> walk = [&](const QList<QAction *> &actions) {
        for (QAction *a : actions) {
            // An entry that opens a submenu is not checked itself, only the actions below it.
            if (QMenu *sub = a->menu()) {
                walk(sub->actions());
                continue;
            }
            // A key stored by this process's user is not the shipped default.
            if (a->shortcut().isEmpty() || stored.contains(a->objectName()))
                continue;
            ++keyed;
            EXPECT_TRUE(listsRow(lines, plainText(a->text()), keysOf(a)))
                << plainText(a->text()).toStdString() << " " << keysOf(a).toStdString();
        }
    };
    walk(window.menuBar()->actions());
    // Without this count a window whose menus bind no keys would pass, since the loop would
    // compare nothing.
    EXPECT_GT(keyed, 0) << "the window binds no keys to check";
}

struct KeyRow
{
    const char *name;
    const char *text;
    const char *key; // as the user reads it
};

// Joins the fixture with gtest's parameter interface, so SetUp reads the sheet anew for each row.
class ShortcutSheetRows : public ShortcutSheet, public ::testing::WithParamInterface<KeyRow>
{
};

TEST_P(ShortcutSheetRows, ListTheActionBesideItsKey)
{
    // The table holds portable key names. Passing them through QKeySequence gives the platform's
    // spelling, the same form keysOf produces.
    const QString keys = QKeySequence::fromString(QString::fromUtf8(GetParam().key))
                             .toString(QKeySequence::NativeText);
    EXPECT_TRUE(listsRow(lines, QString::fromUtf8(GetParam().text), keys))
        << GetParam().text << " " << keys.toStdString() << "\n"
        << lines.join('\n').toStdString();
}

// The last argument turns each row's name into the test's name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, ShortcutSheetRows,
    ::testing::Values(KeyRow{"open", "Open project file", "Ctrl+O"},
                      KeyRow{"save", "Save", "Ctrl+S"}, KeyRow{"handbook", "Handbook", "F1"},
                      KeyRow{"viewCommand", "Fit visible area into the view", "H"}),
    [](const auto &info) { return std::string(info.param.name); });

// Records what the desktop services are asked to open instead of starting a
// viewer.
class OpenedUrls : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Has to be a slot, because setUrlHandler finds it by its name "open" at run time. That is
    // also why the class needs Q_OBJECT and the file includes its own moc output.
    void open(const QUrl &url) { urls << url; }
};

TEST(ShortcutSheetHelp, ShortcutListOpensTheShippedSheet)
{
    ASSERT_TRUE(QFileInfo::exists(shippedSheet()));
    MainWindowMireveld window;
    QAction *action = window.getMenuAction(QStringLiteral("shortcutList"));
    ASSERT_NE(action, nullptr);
    OpenedUrls opened;
    // The handler is process-wide and points at a local object, so it is taken off again before
    // opened leaves scope.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    action->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(opened.urls.size(), 1);
    const QString path = opened.urls.first().toLocalFile();
    // Canonical paths make links and ".." compare equal. They are empty for a missing file, so the
    // existence check at the top keeps two empty paths from matching.
    EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(shippedSheet()).canonicalFilePath());
    EXPECT_TRUE(readAll(path).startsWith("%PDF")) << path.toStdString();
}

// The generator as the build runs it.
struct GeneratorCase
{
    const char *name;
    // The arguments, given the case's folder; the path that must end up a
    // PDF, or empty when the run must fail.
    std::function<QStringList(const QString &)> args;
    // Relative to the case's folder, as the snapshot's keys are.
    const char *sheet;
    int exitCode;
};

class ShortcutSheetGenerator : public ::testing::TestWithParam<GeneratorCase>
{
};

TEST_P(ShortcutSheetGenerator, WritesOnlyTheSheetOrFailsCleanly)
{
    TempFolder dir;
    ASSERT_TRUE(dir.isValid());
    // Serves twice: as the witness that other files stay untouched, and as the file standing where
    // folderIsAFile needs a folder.
    ASSERT_TRUE(writeAll(dir.file("plain.txt"), "kept"));
    const QMap<QString, QByteArray> before = snapshot(dir.path());

    QProcess p;
    // Passes the generator's own messages through to the test's output, where they help explain a
    // failed run.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(vyxtest::besideTests(VYX_SHORTCUTSHEET_EXE), GetParam().args(dir.path()));
    ASSERT_TRUE(p.waitForFinished(vyxtest::patient(60000)));
    // Checked apart from the exit code, which means nothing after a crash.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), GetParam().exitCode);

    QMap<QString, QByteArray> after = snapshot(dir.path());
    const QString sheet = QString::fromUtf8(GetParam().sheet);
    if (!sheet.isEmpty()) {
        ASSERT_TRUE(after.contains(sheet)) << "no sheet written";
        // take checks the sheet and removes it in one step, so what remains must equal the earlier
        // snapshot: {plain.txt, sheet.pdf} becomes {plain.txt}.
        EXPECT_TRUE(after.take(sheet).startsWith("%PDF"));
    }
    // Nothing else appears or changes: no temporary left behind.
    EXPECT_EQ(after, before);
}

// The two failures have different codes: 2 when no path is given, 1 when the sheet cannot be
// written.
INSTANTIATE_TEST_SUITE_P(
    Runs, ShortcutSheetGenerator,
    ::testing::Values(
        GeneratorCase{"writesTheSheet",
                      [](const QString &d) { return QStringList{d + "/sheet.pdf"}; }, "sheet.pdf",
                      0},
        GeneratorCase{"noPathGiven", [](const QString &) { return QStringList{}; }, "", 2},
        GeneratorCase{"folderIsAFile",
                      [](const QString &d) { return QStringList{d + "/plain.txt/sheet.pdf"}; }, "",
                      1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "ShortcutSheetTest.moc"
