// The update dialog against a loopback server: the states a package list
// leads to, the archive's way from download to an opened private folder, the
// proxy fields and the remote-support program.

#include "dialogs/Updater.h"
#include "LoopbackHttpServer.h"
#include "NetworkChecker.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "mainwindow/mainwindow.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStateMachine>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Usable only after main has constructed the application object. The fixtures change its fields
// directly, so a change stays visible to later tests until it is put back.
MireveldApplication *app()
{
    return MireveldApplication::instance();
}

std::shared_ptr<ConfigFileHandler> config()
{
    return ConfigFileHandler::getInstance();
}

// Takes the addresses the dialog hands to the desktop instead of a browser
// or file manager.
class OpenedUrls : public QObject
{
    Q_OBJECT

public:
    // URL handlers are registered per scheme for the whole process, so only one instance should
    // live at a time: a second would take over the schemes, and its destructor would unregister
    // them for both.
    OpenedUrls()
    {
        for (const char *scheme : {"file", "http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~OpenedUrls() override
    {
        // The handlers hold a pointer to this object, so they have to go before it does. Otherwise
        // the next address opened would reach a destroyed receiver.
        for (const char *scheme : {"file", "http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> urls;

public slots:
    // Qt calls this slot by the name "open" given at registration, so renaming it compiles but
    // loses the addresses. The lookup by name also needs Q_OBJECT and the moc include at the end.
    void open(const QUrl &url) { urls << url; }
};

// Answers every message box that shows while it lives with the button given
// (OK where the box has no such button), keeping what each one said. The
// update dialog is modal itself, so the next modal widget is not the box.
class BoxAnswerer
{
public:
    // A modal box keeps its caller blocked in a nested event loop, but timers still fire there.
    // Polling from a timer therefore answers boxes opened inside the very call a test is waiting
    // for.
    explicit BoxAnswerer(QMessageBox::StandardButton button)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, button] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                // A box that has been answered is hidden, so this test also keeps a later tick
                // from recording it twice. The size of texts thus equals the number of boxes
                // shown.
                if (!box || !box->isVisible())
                    continue;
                // Read before the click, because the click closes the box and its owner may then
                // destroy it.
                texts << box->text();
                QAbstractButton *b = box->button(button);
                if (!b)
                    b = box->button(QMessageBox::Ok);
                // A box with neither button is closed with result 0, so that its nested loop ends
                // and the test cannot hang on it.
                if (b)
                    b->click();
                else
                    box->done(0);
            }
        });
        // The interval is 10 ms, so code that expects a box must leave the event loop running a
        // little longer than that before it looks at texts.
        timer.start(10);
    }
    QStringList texts;

private:
    // The lambda captures this. As a member the timer dies with the answerer, so no tick can come
    // after it.
    QTimer timer;
};

// Records the end of the application instead of ending the test program.
class TestUpdater : public Updater
{
public:
    using Updater::Updater;
    // A counter rather than a flag, so that ending the application twice differs from ending it
    // once.
    int ended = 0;

protected:
    // Closes the dialog with result 0, so a caller waiting for it to finish goes on while the test
    // program keeps running.
    void endApplication() override
    {
        ++ended;
        done(0);
    }
};

// Looks the machine up by object name and returns the first named state of its configuration. That
// set is unordered, so the answer is definite only while a single active state has a name. An
// empty string means that there is no machine or no named active state, as after the machine has
// stopped.
QString activeState(Updater &updater)
{
    auto *machine = updater.findChild<QStateMachine *>(QStringLiteral("updateMachine"));
    if (!machine)
        return QString();
    for (QAbstractState *s : machine->configuration())
        if (!s->objectName().isEmpty())
            return s->objectName();
    return QString();
}

// Gives null when no child has both this name and this type. Callers use the result unchecked, so
// the names in the tests must follow those of the dialog's widgets.
template <class T> T *child(Updater &updater, const char *name)
{
    return updater.findChild<T *>(QString::fromLatin1(name));
}

// Builds a list whose first entry belongs to another application with version and revision 9, so
// code that took the first or the highest entry would fail. The unknown note attribute and the
// nested Notes element must not disturb the reading. Nothing is escaped here, so the arguments may
// hold no quotes, ampersands or angle brackets.
QByteArray packageList(const QString &application, const char *version, const char *revision,
                       const QString &url, const QByteArray &sha256)
{
    return "<ZYB><Packages application=\"Other\" version=\"9\" revision=\"9\" url=\"x\"/>"
           "<Packages application=\"" +
           application.toUtf8() + "\" version=\"" + version + "\" revision=\"" + revision +
           "\" url=\"" + url.toUtf8() + "\" sha256=\"" + sha256 +
           "\" note=\"ignored\"><Notes/></Packages></ZYB>";
}

// Each test runs against its own server, which the application object's
// update service points to.
class UpdaterFixture : public ::testing::Test
{
protected:
    // Saves the shared values before replacing them. Revision 4 is what the lists of the tests are
    // measured against, and the server's address takes the place of the real one before a dialog
    // is constructed.
    void SetUp() override
    {
        savedInstaller = app()->installerUrl;
        savedRevision = app()->revision;
        app()->installerUrl = server.url(QStringLiteral("/Mireveld-64bit.zip"));
        app()->revision = 4.0;
        // 0 is the choice the rb_noproxy button stores, so a manual proxy set by an earlier test
        // does not carry over into this one.
        config()->setInt(QStringLiteral("ProxyUse"), 0);
        config()->setInt(QStringLiteral("ConnectionTimeOut"), 3);
    }
    // Only the two application fields are restored. Configuration values stay as a test left them,
    // so each test has to set the keys it depends on itself.
    void TearDown() override
    {
        app()->installerUrl = savedInstaller;
        app()->revision = savedRevision;
    }

    // The test framework constructs a new fixture for each test, so files served and requests
    // recorded by one test are not seen by the next.
    LoopbackHttpServer server;
    QString savedInstaller;
    double savedRevision = 0.0;
};

// One row: what the server offers, how the dialog is opened, and the state, text and button that
// must follow.
struct CheckCase
{
    const char *name;
    const char *application;
    const char *revision; // of the list; the running revision is 4
    bool listServed;      // otherwise the server answers "thanks"
    // Passed to the dialog's constructor. With false, a check that finds nothing newer closes the
    // dialog instead of showing a result.
    bool interactive;
    const char *state; // empty: the machine has stopped
    const char *text;
    // Usable means enabled and visible together.
    bool continueUsable;
};

class UpdaterCheck : public UpdaterFixture, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(UpdaterCheck, PackageListLeadsToItsState)
{
    const CheckCase &c = GetParam();
    if (c.listServed)
        server.serveFile("/packages.xml",
                         packageList(QString::fromLatin1(c.application), "3.0", c.revision,
                                     QStringLiteral("https://example.invalid/a.zip"), "00"));
    TestUpdater updater(c.interactive);
    updater.startCheck();
    const QString expected = QString::fromLatin1(c.state);
    if (expected.isEmpty()) {
        // qWaitFor keeps the event loop running, so the network replies and the state changes
        // arrive during the wait. It returns as soon as the condition holds, and 10000 ms is only
        // the upper limit.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !updater.isVisible(); }, 10000));
    } else {
        EXPECT_TRUE(QTest::qWaitFor([&] { return activeState(updater) == expected; }, 10000))
            << activeState(updater).toStdString();
    }
    // The dialog stays open exactly when a state is expected, and in both cases its result is
    // still 0.
    EXPECT_EQ(updater.isVisible(), !expected.isEmpty());
    EXPECT_EQ(updater.result(), 0);
    // A dialog that has closed itself has no state left whose label and button could be compared.
    if (expected.isEmpty())
        return;
    // The list's version "3.0" and revision "16" appear as "Version 3 Revision 16": the version is
    // shown as a number, without its trailing zero.
    EXPECT_EQ(child<QLabel>(updater, "sl_info")->text(), QString::fromLatin1(c.text));
    auto *next = child<QPushButton>(updater, "b_continue");
    EXPECT_EQ(next->isEnabled() && next->isVisible(), c.continueUsable);
    if (expected == QLatin1String("New")) {
        EXPECT_EQ(next->text(), QStringLiteral("Download and install"));
    }
    // The list is also expected on disk where it holds no entry for the application, as storing it
    // does not depend on finding one.
    if (c.listServed) {
        const QString local =
            QDir::homePath() + app()->settingsSubPath + QStringLiteral("packages.xml");
        EXPECT_TRUE(QFileInfo::exists(local));
    }
}

// Against running revision 4, a 16 leads to New, while a 4 leads to UpToDate or, without
// interaction, to a closed dialog. With "Other2" the list has two entries and neither fits. In the
// last row nothing is served, so its application and revision are not used.
INSTANTIATE_TEST_SUITE_P(
    Lists, UpdaterCheck,
    ::testing::Values(
        CheckCase{"newerRevision", "Mireveld", "16", true, true, "New",
                  "<font color='red'>New Version 3 Revision 16 available!</font>", true},
        CheckCase{"sameRevisionShowsUpToDate", "Mireveld", "4", true, true, "UpToDate",
                  "Your Mireveld version is up to date.", false},
        CheckCase{"sameRevisionAutomaticCloses", "Mireveld", "4", true, false, "", "", false},
        CheckCase{"noEntryForTheApplication", "Other2", "16", true, true, "DownloadFailed",
                  "<font color='red'>Something went wrong!</font>", true},
        CheckCase{"listNotXml", "Mireveld", "16", false, true, "DownloadFailed",
                  "<font color='red'>Something went wrong!</font>", true}),
    vyxtest::CaseName());

TEST_F(UpdaterFixture, FailedCheckOffersANewCheck)
{
    // Nothing is served yet, so the first check has to fail. The same dialog must then recover
    // without being constructed anew.
    TestUpdater updater(true);
    updater.startCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return activeState(updater) == "DownloadFailed"; }, 10000));
    // Version 3.1 comes with revision 0, which is below the running 4, and still has to lead to
    // New. Comparing the revisions alone would not find this update.
    server.serveFile("/packages.xml",
                     packageList(QStringLiteral("Mireveld"), "3.1", "0",
                                 QStringLiteral("https://example.invalid/a.zip"), "00"));
    QTest::mouseClick(child<QPushButton>(updater, "b_continue"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activeState(updater) == "New"; }, 10000));
}

TEST_F(UpdaterFixture, NetworkCheckProbesThePackageList)
{
    // Reset first, so that an address left by an earlier check cannot decide which path is asked
    // for.
    NetworkChecker::getInstance()->setProbeUrl(QString());
    server.serveFile("/packages.xml", "<ZYB/>");
    EXPECT_TRUE(NetworkChecker::getInstance()->checkNetwork());
    // Stops the test here when nothing was requested, because back() on an empty list is
    // undefined.
    ASSERT_FALSE(server.requests().empty());
    // The space after the path is part of the comparison: it ends the path in a request line, so a
    // longer name with the same start does not match.
    EXPECT_TRUE(server.requests().back().requestLine.startsWith("GET /packages.xml "));
    // SetUp named only the installer on this server, so the checker must have worked out the
    // list's address from that.
    EXPECT_EQ(NetworkChecker::getInstance()->probeUrl(),
              server.url(QStringLiteral("/packages.xml")));
}

// Good is a real zip packed by the test. Broken is plain bytes that cannot be unpacked, though
// their hash can still be correct.
enum class Archive
{
    Good,
    Broken
};

struct InstallCase
{
    const char *name;
    Archive archive;
    // Whether the list carries the hash of the served bytes or one that differs in a digit.
    bool hashMatches;
    // Handed to the server as the last argument of serveFile. With false the download comes
    // without a total size, which has to count as a failure.
    bool withLength;
    const char *state;
    // Also decides which folder must have been opened: the unpacked one when true, the one with
    // the archive when false.
    bool ended;
    const char *message; // start of the box's text; empty: none
};

class UpdaterInstall : public UpdaterFixture, public ::testing::WithParamInterface<InstallCase>
{
};

// Serves an archive and a list that points to it, lets the dialog go through New and the download,
// then compares the state, the boxes, the temporary folder and the opened addresses. Each row
// breaks at most one condition, so a failure points to the check concerned.
TEST_P(UpdaterInstall, ArchiveReachesTheUserOnlyWhenSound)
{
    const InstallCase &c = GetParam();
    TempFolder dir;
    QByteArray archive = "PK but not an archive";
    if (c.archive == Archive::Good) {
        const QString payload = dir.file(QStringLiteral("setup.run"));
        ASSERT_TRUE(ktdefs::writeFileByteArray(payload, "installer"));
        const QString zip = dir.file(QStringLiteral("release.zip"));
        QProcess zipper;
        // Needs 7za in the search path; without it the wait below fails and the test stops. The
        // payload is given by its full path but is expected later directly in the unpacked folder.
        zipper.start(QStringLiteral("7za"),
                     {QStringLiteral("a"), QStringLiteral("-tzip"), zip, payload});
        ASSERT_TRUE(zipper.waitForFinished(30000));
        ASSERT_EQ(zipper.exitCode(), 0);
        archive = ktdefs::readFileByteArray(zip);
    }
    // Taken from the bytes actually served, so the broken archive passes the hash check and fails
    // only when it is unpacked.
    QByteArray hash = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    // Changes one digit and keeps the length and the hex form, so only the comparison can reject
    // it. A hash starting "a3" then starts "03", and one starting "03" starts "13".
    if (!c.hashMatches)
        hash[0] = hash[0] == '0' ? '1' : '0';
    server.serveFile("/release.zip", archive, c.withLength);
    server.serveFile("/packages.xml",
                     packageList(QStringLiteral("Mireveld"), "3.0", "16",
                                 server.url(QStringLiteral("/release.zip")), hash));
    const QString tmp = app()->getTmpPath();
    // The temporary folder may hold entries from elsewhere. A list taken beforehand lets the test
    // judge only what this run added.
    const QStringList before = QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // Both helpers have to be in place before the click on Continue, since boxes and opened
    // folders can appear while that click is still being handled.
    OpenedUrls opened;
    BoxAnswerer boxes(QMessageBox::Ok);
    TestUpdater updater(true);
    updater.startCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return activeState(updater) == "New"; }, 10000));
    QTest::mouseClick(child<QPushButton>(updater, "b_continue"), Qt::LeftButton);
    const QString expected = QString::fromLatin1(c.state);
    // Waits for the state and for the box where one is expected. Install is reached both by a
    // sound archive and by one that cannot be unpacked, so the state alone could be seen before
    // its box has been answered.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return activeState(updater) == expected &&
                   (c.message[0] == '\0' || !boxes.texts.isEmpty());
        },
        30000))
        << activeState(updater).toStdString();

    EXPECT_EQ(updater.ended, c.ended ? 1 : 0);
    if (c.message[0] == '\0') {
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join(" | ").toStdString();
    } else {
        // Exactly one box, and an assertion rather than an expectation because first() needs an
        // element.
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts.first().contains(QString::fromLatin1(c.message)))
            << boxes.texts.first().toStdString();
    }
    // New entries are those listed now minus those listed before. Folders count too, so a leftover
    // unpack folder would show as well as a leftover archive.
    QStringList added = QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &name : before)
        added.removeAll(name);
    if (expected == QLatin1String("DownloadFailed")) {
        // Nothing that failed the checks is kept, let alone opened.
        EXPECT_TRUE(added.isEmpty()) << added.join(" ").toStdString();
        EXPECT_TRUE(opened.urls.isEmpty());
        EXPECT_EQ(child<QLabel>(updater, "sl_info")->text(),
                  QStringLiteral("<font color='red'>Something went wrong!</font>"));
        return;
    }
    // One address in total: opening both the archive's folder and the unpacked one would fail
    // here.
    ASSERT_EQ(opened.urls.size(), 1);
    const QString shown = opened.urls.first().toLocalFile();
    if (c.ended) {
        // A fresh private folder holding what the archive held.
        EXPECT_TRUE(shown.startsWith(tmp + QStringLiteral("/update-")));
        // Reading the payload back proves that the archive was unpacked and not merely that a
        // folder was made.
        EXPECT_EQ(ktdefs::readFileByteArray(shown + QStringLiteral("/setup.run")),
                  QByteArray("installer"));
        // None of these bits may be set: mode 0700 gives 0 here, while 0755 leaves the read bits
        // of group and others.
        EXPECT_EQ(QFileInfo(shown).permissions() &
                      (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                  0);
    } else {
        // The archive's own folder, for the user to unpack it by hand.
        EXPECT_EQ(shown, tmp);
        // The state is still Install, but Continue must be off, so the same archive cannot be
        // tried again from here.
        EXPECT_FALSE(child<QPushButton>(updater, "b_continue")->isEnabled());
    }
}

// The rows follow the order of the checks: all sound, a wrong hash, an unknown size, and an
// archive that passes both checks but does not unpack. Only the first may end the application, and
// only the first and last show a box.
INSTANTIATE_TEST_SUITE_P(
    Archives, UpdaterInstall,
    ::testing::Values(
        InstallCase{"soundArchiveOpensItsFolder", Archive::Good, true, true, "Install", true,
                    "will be closed automatically via installation"},
        InstallCase{"wrongHashFails", Archive::Good, false, true, "DownloadFailed", false, ""},
        InstallCase{"noTotalSizeFails", Archive::Good, true, false, "DownloadFailed", false, ""},
        InstallCase{"unpackFailureKeepsTheProgram", Archive::Broken, true, true, "Install", false,
                    "cannot be downloaded"}),
    vyxtest::CaseName());

// Close must work while a transfer is under way: the dialog goes away in time and the application
// is not ended.
TEST_F(UpdaterFixture, CloseDuringTheDownloadAbortsAndCloses)
{
    server.serveFile("/packages.xml", packageList(QStringLiteral("Mireveld"), "3.0", "16",
                                                  server.url(QStringLiteral("/silent")), "00"));
    TestUpdater updater(true);
    updater.startCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return activeState(updater) == "New"; }, 10000));
    // Queued before Continue is clicked, so it still fires if that click returns only when the
    // download is over. With the dialog as context, the call is dropped should the dialog be gone
    // first.
    QTimer::singleShot(500, &updater, [&] {
        QTest::mouseClick(child<QPushButton>(updater, "b_close"), Qt::LeftButton);
    });
    // Started ahead of the click because the limit of qWaitFor does not cover time spent inside
    // mouseClick. The clock measures both.
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(child<QPushButton>(updater, "b_continue"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !updater.isVisible(); }, 10000));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(updater.ended, 0);
}

struct HostCase
{
    const char *name;
    const char *text;
    // True when the text must reach the configuration, false when a box must reject it and the
    // stored values stay.
    bool stored;
};

class UpdaterProxyHost : public UpdaterFixture, public ::testing::WithParamInterface<HostCase>
{
};

// Types a host, presses Return and compares the field with the configuration. A rejected text
// changes the field but not the stored proxy.
TEST_P(UpdaterProxyHost, OnlyFourDottedDigitGroupsAreStored)
{
    // Set before the dialog is constructed, as it fills its fields from here. 2 is the manual
    // choice, which enables the host field for the key press below.
    config()->setInt(QStringLiteral("ProxyUse"), 2);
    config()->setQString(QStringLiteral("ProxyIP"), QStringLiteral("10.0.0.1"));
    config()->setInt(QStringLiteral("ProxyPort"), 8080);
    TestUpdater updater(true);
    updater.show();
    // The click and key events need a window that is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&updater));
    auto *host = child<QLineEdit>(updater, "le_httpproxy");
    EXPECT_EQ(host->text(), QStringLiteral("10.0.0.1"));
    // Changed before the host, to show that the port is stored together with an accepted host:
    // 3128 is kept with a good address, while a bad one leaves 8080.
    child<QSpinBox>(updater, "sp_httpproxyport")->setValue(3128);
    BoxAnswerer boxes(QMessageBox::Ok);
    host->setFocus();
    host->setText(QString::fromLatin1(GetParam().text));
    QTest::keyClick(host, Qt::Key_Return);
    QTest::qWait(100);
    if (GetParam().stored) {
        EXPECT_TRUE(boxes.texts.isEmpty());
        EXPECT_EQ(config()->getQString(QStringLiteral("ProxyIP"), QString()),
                  QString::fromLatin1(GetParam().text));
        EXPECT_EQ(config()->getInt(QStringLiteral("ProxyPort"), 0), 3128);
    } else {
        // The box has to be there before first() is called below, so a missing one stops the test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.texts.isEmpty(); }, 5000));
        // One Return may report just one error. The extra wait gives a second box time to appear
        // and be counted.
        QTest::qWait(100);
        EXPECT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts.first().contains(QStringLiteral("IP address")));
        // After a rejection the field falls back to the loopback address, while the configuration
        // keeps 10.0.0.1.
        EXPECT_EQ(host->text(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(config()->getQString(QStringLiteral("ProxyIP"), QString()),
                  QStringLiteral("10.0.0.1"));
        EXPECT_EQ(config()->getInt(QStringLiteral("ProxyPort"), 0), 8080);
    }
}

// Three groups are too few. The trailing x shows that the match must reach the end of the text,
// and "192.168x0.1" that only a real dot separates: a pattern whose dot stood for any character
// would accept it as four groups.
INSTANTIATE_TEST_SUITE_P(Hosts, UpdaterProxyHost,
                         ::testing::Values(HostCase{"fourGroups", "192.168.0.10", true},
                                           HostCase{"threeGroups", "192.168.0", false},
                                           HostCase{"letterAfterTheLast", "192.168.0.1x", false},
                                           HostCase{"letterForADot", "192.168x0.1", false}),
                         vyxtest::CaseName());

struct ChoiceCase
{
    const char *name;
    const char *button;
    // The value the button must store, and the one a new dialog must read back as this button.
    qint64 proxyUse;
    bool fieldsEnabled;
};

class UpdaterProxyChoice : public UpdaterFixture, public ::testing::WithParamInterface<ChoiceCase>
{
};

// Presses one button, expects the value in the configuration at once, and then constructs a second
// dialog to see that the choice is read back.
TEST_P(UpdaterProxyChoice, ButtonStoresTheChoice)
{
    const ChoiceCase &c = GetParam();
    // Start from another choice than the one pressed.
    config()->setInt(QStringLiteral("ProxyUse"), c.proxyUse == 2 ? 0 : 2);
    TestUpdater updater(true);
    updater.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&updater));
    // The fields are enabled exactly when the start value is 2, that is for the rows 0 and 1. Each
    // row thus sees the fields change with the click: on to off, or off to on for the manual row.
    EXPECT_EQ(child<QWidget>(updater, "w_proxy")->isEnabled(), c.proxyUse != 2);
    auto *radio = child<QRadioButton>(updater, c.button);
    // On the indicator: the rest of the row is no part of the button.
    QTest::mouseClick(radio, Qt::LeftButton, Qt::NoModifier, QPoint(4, radio->height() / 2));
    // The fallback -1 matches no row, so a missing key cannot pass for a stored choice.
    EXPECT_EQ(config()->getInt(QStringLiteral("ProxyUse"), -1), c.proxyUse);
    EXPECT_EQ(child<QWidget>(updater, "w_proxy")->isEnabled(), c.fieldsEnabled);
    // Need not be shown, as the button is already set when the dialog is constructed.
    TestUpdater again(true);
    EXPECT_TRUE(child<QRadioButton>(again, c.button)->isChecked());
}

INSTANTIATE_TEST_SUITE_P(Choices, UpdaterProxyChoice,
                         ::testing::Values(ChoiceCase{"none", "rb_noproxy", 0, false},
                                           ChoiceCase{"system", "rb_sysproxy", 1, false},
                                           ChoiceCase{"manual", "rb_manproxy", 2, true}),
                         vyxtest::CaseName());

TEST_F(UpdaterFixture, ChangelogAndWeeklyCheck)
{
    // Both keys are set before the dialog exists: the language must turn up in the address below,
    // and the weekly check must start out ticked.
    config()->setQString(QStringLiteral("Language"), QStringLiteral("de"));
    config()->setBool(QStringLiteral("UpdateCheck"), true);
    OpenedUrls opened;
    TestUpdater updater(true);
    updater.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&updater));
    QTest::mouseClick(child<QPushButton>(updater, "pb_changelog"), Qt::LeftButton);
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.first().toString(), app()->linksUrl + "changelog.php?lang=de");
    auto *weekly = child<QAbstractButton>(updater, "cb_weeklycheck");
    EXPECT_TRUE(weekly->isChecked());
    // Aimed at the tick box itself, near the left edge at half height, for the same reason as with
    // the radio buttons.
    QTest::mouseClick(weekly, Qt::LeftButton, Qt::NoModifier, QPoint(2, weekly->height() / 2));
    // The fallback is true, so only a stored false passes; a key that was never written would
    // fail.
    EXPECT_FALSE(config()->getBool(QStringLiteral("UpdateCheck"), true));
}

// The weekly check of a start against a server that has no package list,
// as without network: the window's open must not wait on a box that nobody
// asked for and that may lie behind the window.
TEST_F(UpdaterFixture, FailedWeeklyCheckLeavesTheWindowFree)
{
    MainWindowMireveld window;
    window.show();
    // Set to 0 so that the last expectation can tell that this check has written a new value.
    config()->setInt(QStringLiteral("UpdateCheckLast"), 0);
    bool failedBoxShown = false;
    // If onUpdateCheck waits on a dialog, this timer still fires in the nested event loop. It is
    // the only means of noticing the dialog and releasing the call.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<Updater *>(w);
            if (!box || !box->isVisible())
                continue;
            if (activeState(*box) == QLatin1String("DownloadFailed")) {
                failedBoxShown = true;
                // Closed here so that the check returns at all.
                child<QPushButton>(*box, "b_close")->click();
            }
        }
    });
    watch.start(10);
    // Runs to its end here. Whatever the watch noticed during the call is judged afterwards, once
    // control is back.
    window.onUpdateCheck();
    EXPECT_FALSE(failedBoxShown) << "the failed check waited for an answer";
    // A failed check also counts as made, so the time of the last check must have moved on from 0.
    EXPECT_GT(config()->getInt(QStringLiteral("UpdateCheckLast"), 0), 0);
}

struct SupportCase
{
    const char *name;
    bool running;
    // The button pressed if a box shows. Rows that expect no box do not use it.
    QMessageBox::StandardButton answer;
    bool programThere;
    // What startSupport must return: true when the program was started, false when the user
    // refused or there is no program.
    bool result;
    bool asked;
    bool stillRunning;
};

// Not based on the server fixture, since these tests never start an update check.
class UpdaterSupport : public ::testing::TestWithParam<SupportCase>
{
};

// Optionally starts an instance, lets startSupport run with a prepared answer, then compares its
// result, the question and the fate of the earlier instance.
TEST_P(UpdaterSupport, EndsOnlyWhatTheUserAllows)
{
    const SupportCase &c = GetParam();
    TempFolder dir;
    // A real program of its own path, so the running instance is found by
    // its executable as the support program would be.
    const QString tool = dir.file(QStringLiteral("supporttool"));
    if (c.programThere) {
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), tool));
    }
    config()->setQString(QStringLiteral("SupportToolPath"), tool);
    QProcess earlier;
    if (c.running) {
        // Sleeps 30 seconds, well beyond the waits here, so an early end means that startSupport
        // ended it.
        earlier.start(tool, {QStringLiteral("30")});
        ASSERT_TRUE(earlier.waitForStarted(5000));
        // A started process is not necessarily found by its executable yet. Without this wait
        // startSupport could miss it and not ask at all.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return Updater::ownProcessesOf(tool).contains(int(earlier.processId())); },
            5000));
    }
    BoxAnswerer boxes(c.answer);
    TestUpdater updater(false);
    // May block on the question; the answerer's timer replies from within.
    EXPECT_EQ(updater.startSupport(), c.result);
    EXPECT_EQ(boxes.texts.size(), c.asked ? 1 : 0);
    if (c.asked) {
        EXPECT_TRUE(boxes.texts.first().contains(QStringLiteral("TeamViewer is running")));
    }
    if (c.running) {
        if (!c.stillRunning) {
            // Waiting also brings the state of the QProcess up to date; without it state() could
            // still say Running for a process that has ended.
            EXPECT_TRUE(earlier.waitForFinished(5000));
        }
        EXPECT_EQ(earlier.state() == QProcess::Running, c.stillRunning);
    }
    // After a refusal the sleep is still running. It is ended before the folder that holds its
    // executable is removed.
    earlier.kill();
    earlier.waitForFinished(5000);
    // The path leads into a folder that goes away with this test, so it must not stay in the
    // shared configuration.
    config()->setQString(QStringLiteral("SupportToolPath"), QString());
}

// Only a running instance leads to a question. No keeps it and gives false; Yes ends it and starts
// the program anew. A missing program gives false without a box.
INSTANTIATE_TEST_SUITE_P(
    Instances, UpdaterSupport,
    ::testing::Values(
        SupportCase{"runningAndNoKeepsIt", true, QMessageBox::No, true, false, true, true},
        SupportCase{"runningAndYesEndsIt", true, QMessageBox::Yes, true, true, true, false},
        SupportCase{"notRunningStartsIt", false, QMessageBox::Yes, true, true, false, false},
        SupportCase{"missingProgram", false, QMessageBox::Yes, false, false, false, false}),
    vyxtest::CaseName());

} // namespace

// The environment is isolated before the application object can read any settings. That object
// then outlives the whole run, as the widgets and app() depend on it.
int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}

#include "UpdaterTest.moc"
