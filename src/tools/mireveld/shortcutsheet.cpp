// Writes the keyboard-shortcut sheet that Help > "Shortcut list" opens. The
// keys are read from a main window built offscreen, so the sheet lists what
// the program binds and cannot drift from it. Run by the build:
//   shortcutsheet <output.pdf>

#include "foundation/MireveldApplication.h"
#include "mainwindow/mainwindow.h"
#include "widgets/QShortCutManager.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QSet>
#include <QTextDocument>
#include <QToolBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

// One titled table of the sheet. Both strings of a row are plain text; sheetHtml escapes them when
// it builds the page.
struct Group
{
    QString title;
    std::vector<std::pair<QString, QString>> rows; // text, keys
};

// Parks "&&" as the control character \x01 while the single ampersands go: "Cut && &Paste" becomes
// "Cut \x01 &Paste", then "Cut \x01 Paste", then "Cut & Paste".
QString plainText(QString text)
{
    // "&&" is a literal ampersand, a single one marks the mnemonic.
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Joins every non-empty shortcut, as in "Ctrl+S, F2". An action without keys gives an empty
// string, which collect takes as the sign to skip it.
QString keysOf(const QAction *action)
{
    QStringList keys;
    for (const QKeySequence &k : action->shortcuts())
        if (!k.isEmpty())
            keys << k.toString(QKeySequence::NativeText);
    return keys.join(QStringLiteral(", "));
}

// Adds the keyed actions not listed yet, in their order on screen.
void collect(const QString &title, const QList<QAction *> &actions, QSet<QAction *> &seen,
             std::vector<Group> &groups)
{
    // The title arrives with its mnemonics, since the recursion below appends raw submenu titles;
    // the whole path is cleaned here, so "&File > &Export" reads "File > Export".
    Group group{plainText(title), {}};
    for (QAction *a : actions) {
        if (a->isSeparator() || seen.contains(a))
            continue;
        // An action that opens a menu stands for its entries and gets no row itself. The nested
        // call pushes its own group, so a submenu's table comes before its parent's.
        if (QMenu *sub = a->menu()) {
            collect(title + QStringLiteral(" > ") + sub->title(), sub->actions(), seen, groups);
            continue;
        }
        const QString keys = keysOf(a);
        if (keys.isEmpty())
            continue;
        // Marked only once it has a row: an action that sits in a menu and on a toolbar is listed
        // where it is met first.
        seen.insert(a);
        group.rows.emplace_back(plainText(a->text()), keys);
    }
    if (!group.rows.empty())
        groups.push_back(std::move(group));
}

// The order of the passes decides where a shared action appears, because all of them use the same
// seen set: menus first, then toolbars, drawing tools and the rest.
std::vector<Group> keyedActions(MainWindowMireveld &window)
{
    std::vector<Group> groups;
    QSet<QAction *> seen;
    for (QAction *a : window.menuBar()->actions())
        if (QMenu *menu = a->menu())
            collect(menu->title(), menu->actions(), seen, groups);
    for (QToolBar *bar : window.findChildren<QToolBar *>())
        collect(bar->windowTitle(), bar->actions(), seen, groups);
    if (QActionGroup *tools = window.getToolActionGroup())
        collect(QCoreApplication::translate("shortcutsheet", "Drawing tools"), tools->actions(),
                seen, groups);
    // Keys that reach the window without a menu entry.
    QList<QAction *> others;
    const auto registered = QShortCutManager::instance()->getRegisteredActions();
    // An action without a parent widget, or whose parent belongs to another window, fails
    // isAncestorOf and is left out.
    for (auto it = registered.cbegin(); it != registered.cend(); ++it)
        if (it.value().first && window.isAncestorOf(it.key()->parentWidget()))
            others << it.key();
    // The entries are keyed by pointer, which gives no meaningful order; object names make the
    // table's order repeatable. Actions with equal names may still come in either order.
    std::sort(others.begin(), others.end(),
              [](QAction *a, QAction *b) { return a->objectName() < b->objectName(); });
    collect(QCoreApplication::translate("shortcutsheet", "Other"), others, seen, groups);
    return groups;
}

// The view commands' keys, as the settings' shortcut page lists them.
Group viewKeys()
{
    const std::shared_ptr<QShortCutManager> manager = QShortCutManager::instance();
    const auto defaults = manager->getDefaultShortCuts();
    Group group{QCoreApplication::translate("shortcutsheet", "In the views"), {}};
    // The outer loop sets the order of the rows, the inner one searches all defaults for that id.
    // An id with two keys therefore gets two rows, and one missing from defaultOrder gets none.
    for (const QString &id : manager->defaultOrder())
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
            if (it.value().first == id && !it.value().second.isEmpty())
                group.rows.emplace_back(it.value().second,
                                        it.key().toString(QKeySequence::NativeText));
    return group;
}

QString sheetHtml(const QString &heading, const std::vector<Group> &groups)
{
    QString html = QStringLiteral("<html><body><h1>%1</h1>").arg(heading.toHtmlEscaped());
    for (const Group &g : groups) {
        html += QStringLiteral("<h3>%1</h3>"
                               "<table width=\"100%\" border=\"1\" cellspacing=\"0\" "
                               "cellpadding=\"4\" style=\"border-collapse: collapse\">")
                    .arg(g.title.toHtmlEscaped());
        // The two-argument arg fills both places in one pass, so a "%2" inside an action's text is
        // not mistaken for the place of the keys.
        for (const auto &row : g.rows)
            html += QStringLiteral("<tr><td width=\"70%\">%1</td><td>%2</td></tr>")
                        .arg(row.first.toHtmlEscaped(), row.second.toHtmlEscaped());
        html += QStringLiteral("</table>");
    }
    return html + QStringLiteral("</body></html>");
}

// QSaveFile writes to a temporary file and replaces the target only in commit, so a failed run
// leaves an earlier sheet as it was.
bool writePdf(const QString &path, const QString &title, const QString &html)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path << file.errorString();
        return false;
    }
    {
        // The writer only borrows the file; this scope ends it before commit closes the device.
        QPdfWriter writer(&file);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter));
        writer.setTitle(title);
        writer.setCreator(QCoreApplication::applicationName());
        QTextDocument doc;
        doc.setHtml(html);
        doc.print(&writer);
    }
    // Write errors met while printing, such as a full disk, also surface here, because commit
    // fails after any of them.
    if (!file.commit()) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path << file.errorString();
        return false;
    }
    return true;
}

// The build must neither read a user's stored keys nor leave settings or
// temporary folders behind: the program runs in a home of its own.
struct PrivateHome
{
    // Stays empty until make has created the folder; the destructor removes nothing while it is
    // empty.
    std::string dir;

    // Must run before the application object exists, so that whatever looks up a home, settings or
    // temporary path finds these values.
    bool make()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/shortcutsheet-XXXXXX";
        // mkdtemp replaces the six X in place, hence the writable string; an unset or empty TMPDIR
        // falls back to /tmp.
        if (!mkdtemp(templ.data()))
            return false;
        dir = templ;
        const std::string home = dir + "/home";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); // mkdtemp made it 0700, as Qt wants
        setenv("TMPDIR", dir.c_str(), 1);
        return true;
    }

    ~PrivateHome()
    {
        if (!dir.empty())
            QDir(QString::fromStdString(dir)).removeRecursively();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2 || !*argv[1]) {
        std::fprintf(stderr, "usage: %s <output.pdf>\n", argc > 0 ? argv[0] : "shortcutsheet");
        return 2;
    }
    // Copied before the application is built, since Qt may remove arguments it recognises from
    // argv.
    const std::string output = argv[1];
    // Declared outside the application's scope, so the folder is deleted only after the
    // application and window that may use it are gone.
    PrivateHome home;
    if (!home.make()) {
        std::fprintf(stderr, "shortcutsheet: cannot make a private home folder\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's start-up chatter would only clutter the build's output.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "shortcutsheet: %s\n", qPrintable(text));
    });
    // Stays 1 unless the PDF has been committed; a wrong command line returns 2 instead.
    int code = 1;
    {
        MireveldApplication app(argc, argv, 0);
        QCoreApplication::setApplicationName(QStringLiteral("Mireveld"));
        QCoreApplication::setApplicationVersion(
            QStringLiteral("%1.%2").arg(app.version, 0, 'f', 1).arg(app.revision, 0, 'g'));
        std::vector<Group> groups;
        {
            MainWindowMireveld window;
            // The groups hold copies of the texts, not action pointers, so they outlive the
            // window.
            groups = keyedActions(window);
        }
        const Group views = viewKeys();
        if (!views.rows.empty())
            groups.push_back(views);
        if (groups.empty()) {
            qWarning() << "the window binds no keys; no sheet written";
        } else {
            const QString title =
                QCoreApplication::translate("shortcutsheet", "%1 %2 keyboard shortcuts")
                    .arg(QCoreApplication::applicationName(),
                         QCoreApplication::applicationVersion());
            if (writePdf(QString::fromStdString(output), title, sheetHtml(title, groups)))
                code = 0;
        }
    }
    return code;
}
