/*
 * Runs the update check as a state machine inside a dialog. startCheck builds the states,
 * onStateEntered does the work of the state just entered, and the signals emitted by checkPackages
 * and download choose the next state, so a full update goes through Check, New, Download and
 * Install. Results pass between the steps in fields: checkPackages leaves the URL and hash for
 * download, which leaves the path of the verified archive for installMireveld. onButton writes the
 * settings independently of the states, and startSupport uses neither.
 */
#include "dialogs/Updater.h"

#include "NetworkDownloader.h"
#include "UpdateChecker.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "project/ProjectManager.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFinalState>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kUnpackTimeoutMs = 30000;
// With the 500 ms sleep in startSupport, six rounds make a wait of at most about 3 seconds.
constexpr int kSupportKillRounds = 6;

std::shared_ptr<ConfigFileHandler> config()
{
    return ConfigFileHandler::getInstance();
}

// The parts are joined without adding a separator, and callers append a file name directly, so
// settingsSubPath has to start and end with a slash. Without an application object, a home of
// /home/u gives /home/u/ and the list lands in /home/u/packages.xml.
QString settingsFolder()
{
    const QString home = QStandardPaths::standardLocations(QStandardPaths::HomeLocation).value(0);
    MireveldApplication *app = MireveldApplication::instance();
    return home + (app ? app->settingsSubPath : QStringLiteral("/"));
}

// Looks texts up in the context "UpdaterForm", while tr() in this class uses "Updater". A text
// moved from one to the other loses its translation until the catalogues follow.
QString formText(const char *text)
{
    return QCoreApplication::translate("UpdaterForm", text);
}

} // namespace

// buildForm has to come first, since the rest of the constructor dereferences the widgets it
// creates. Loading the stored settings does not write them back: setChecked, setText and setValue
// emit none of the signals that are connected to onButton.
Updater::Updater(bool interactive_, QWidget *parent)
    : QDialog(parent), machine(this), interactive(interactive_)
{
    machine.setObjectName(QStringLiteral("updateMachine"));
    buildForm();
    progressBar->setFormat(QString());
    progressBar->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
    // Minimum and maximum both 0 make Qt show a busy indicator; a later maximum of 1 or 100 ends
    // it.
    progressBar->setMinimum(0);
    progressBar->setMaximum(0);
    le_httpproxy->setText(config()->getQString(QStringLiteral("ProxyIP"), QString()));
    sp_httpproxyport->setValue(int(config()->getInt(QStringLiteral("ProxyPort"), 0)));

    // The check box needs clicked, not pressed: onButton reads isChecked, which has its new value
    // only once the click is complete.
    connect(cb_weeklycheck, &QCheckBox::clicked, this, &Updater::onButton);
    // These buttons are told apart by sender alone, so pressed is early enough. For b_close it
    // also means that a running download is aborted before clicked triggers the transition to the
    // final state.
    for (QAbstractButton *b :
         {static_cast<QAbstractButton *>(rb_manproxy), static_cast<QAbstractButton *>(rb_noproxy),
          static_cast<QAbstractButton *>(rb_sysproxy), static_cast<QAbstractButton *>(pb_changelog),
          static_cast<QAbstractButton *>(b_close)})
        connect(b, &QAbstractButton::pressed, this, &Updater::onButton);
    connect(le_httpproxy, &QLineEdit::editingFinished, this, &Updater::onButton);
    connect(sp_httpproxyport, &QSpinBox::editingFinished, this, &Updater::onButton);

    cb_weeklycheck->setChecked(config()->getBool(QStringLiteral("UpdateCheck"), true));
    // ProxyUse holds 1 for the system proxy and 2 for the manual one; 0 and any other value select
    // no proxy. onButton writes the same numbers, so both places must change together.
    const qint64 proxyUse = config()->getInt(QStringLiteral("ProxyUse"), 0);
    if (proxyUse == 1) {
        rb_sysproxy->setChecked(true);
    } else if (proxyUse == 2) {
        rb_manproxy->setChecked(true);
        w_proxy->setEnabled(true);
    } else {
        rb_noproxy->setChecked(true);
    }
}

Updater::~Updater() = default;

// Creates the widgets and their layouts; each widget has a parent in the dialog, so Qt deletes
// them and the fields are plain pointers.
void Updater::buildForm()
{
    setObjectName(QStringLiteral("UpdaterForm"));
    setWindowTitle(formText("Update Check"));
    setWindowModality(Qt::WindowModal);
    setModal(true);
    resize(386, 362);

    auto *top = new QVBoxLayout(this);
    groupBox = new QGroupBox(formText("Update check"), this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    auto *check = new QVBoxLayout(groupBox);
    progressBar = new QProgressBar(groupBox);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setValue(100);
    progressBar->setAlignment(Qt::AlignCenter);
    progressBar->setTextVisible(true);
    check->addWidget(progressBar);
    sl_info = new QLabel(groupBox);
    sl_info->setObjectName(QStringLiteral("sl_info"));
    sl_info->setTextFormat(Qt::RichText);
    check->addWidget(sl_info);

    auto *buttons = new QHBoxLayout;
    cb_weeklycheck = new QCheckBox(formText("Weekly check"), groupBox);
    cb_weeklycheck->setObjectName(QStringLiteral("cb_weeklycheck"));
    buttons->addWidget(cb_weeklycheck);
    buttons->addStretch();
    b_continue = new QPushButton(formText("Check"), groupBox);
    b_continue->setObjectName(QStringLiteral("b_continue"));
    // Stays disabled until the machine enters New or DownloadFailed, the states in which a click
    // has a transition.
    b_continue->setEnabled(false);
    buttons->addWidget(b_continue);
    b_close = new QPushButton(formText("Close"), groupBox);
    b_close->setObjectName(QStringLiteral("b_close"));
    b_close->setMinimumWidth(120);
    buttons->addWidget(b_close);
    check->addLayout(buttons);
    pb_changelog = new QPushButton(formText("View Changelog"), groupBox);
    pb_changelog->setObjectName(QStringLiteral("pb_changelog"));
    pb_changelog->setMinimumWidth(120);
    check->addWidget(pb_changelog, 0, Qt::AlignRight);
    top->addWidget(groupBox);

    groupBox_2 = new QGroupBox(formText("Proxy configuration"), this);
    groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
    auto *proxy = new QVBoxLayout(groupBox_2);
    rb_noproxy = new QRadioButton(formText("No proxy"), groupBox_2);
    rb_noproxy->setObjectName(QStringLiteral("rb_noproxy"));
    rb_sysproxy = new QRadioButton(formText("System Proxy"), groupBox_2);
    rb_sysproxy->setObjectName(QStringLiteral("rb_sysproxy"));
    rb_manproxy = new QRadioButton(formText("Manual proxy"), groupBox_2);
    rb_manproxy->setObjectName(QStringLiteral("rb_manproxy"));
    proxy->addWidget(rb_noproxy);
    proxy->addWidget(rb_sysproxy);
    proxy->addWidget(rb_manproxy);
    w_proxy = new QWidget(groupBox_2);
    w_proxy->setObjectName(QStringLiteral("w_proxy"));
    // The host and port row is usable only with the manual proxy; the constructor and onButton
    // switch it on.
    w_proxy->setEnabled(false);
    auto *row = new QGridLayout(w_proxy);
    auto *label_3 = new QLabel(w_proxy);
    label_3->setObjectName(QStringLiteral("label_3"));
    label_3->setMinimumWidth(30);
    row->addWidget(label_3, 0, 0);
    row->setColumnStretch(0, 100);
    auto *label = new QLabel(formText("Http proxy:"), w_proxy);
    label->setObjectName(QStringLiteral("label"));
    row->addWidget(label, 0, 1);
    le_httpproxy = new QLineEdit(w_proxy);
    le_httpproxy->setObjectName(QStringLiteral("le_httpproxy"));
    row->addWidget(le_httpproxy, 0, 2);
    auto *label_2 = new QLabel(formText("Port:"), w_proxy);
    label_2->setObjectName(QStringLiteral("label_2"));
    label_2->setMinimumWidth(50);
    label_2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(label_2, 0, 3);
    sp_httpproxyport = new QSpinBox(w_proxy);
    sp_httpproxyport->setObjectName(QStringLiteral("sp_httpproxyport"));
    sp_httpproxyport->setAlignment(Qt::AlignRight);
    sp_httpproxyport->setRange(0, 100000);
    row->addWidget(sp_httpproxyport, 0, 4);
    proxy->addWidget(w_proxy);
    top->addWidget(groupBox_2);

    setTabOrder(cb_weeklycheck, b_continue);
    setTabOrder(b_continue, b_close);
    setTabOrder(b_close, pb_changelog);
    setTabOrder(pb_changelog, rb_noproxy);
    setTabOrder(rb_noproxy, rb_manproxy);
    setTabOrder(rb_manproxy, le_httpproxy);
    setTabOrder(le_httpproxy, sp_httpproxyport);
}

// Builds the states and their transitions anew and starts the machine. The start is asynchronous,
// so the network request is made from the event loop after this method has returned.
void Updater::startCheck()
{
    if (machine.isRunning()) {
        qWarning() << Q_FUNC_INFO << "the check runs already";
        return;
    }
    TicTocHelper tictoc(QStringLiteral("Updater::startCheck"));
    MireveldApplication *app = MireveldApplication::instance();
    qDebug().noquote().nospace() << "Check for update " << (app ? app->version : 0.0) << " R "
                                 << (app ? app->revision : 0.0);
    // Showing the dialog and handling pending events here lets it appear before the check begins.
    show();
    QCoreApplication::processEvents();

    QFont bold = sl_info->font();
    bold.setWeight(75);

    // The working states are children of one parent state, so the single Close transition on that
    // parent holds for all of them.
    auto *topState = new QState();
    // The object name is what onStateEntered compares, so a state renamed here without changing it
    // there would be entered without doing its work.
    auto makeState = [this, topState](const char *name) {
        auto *state = new QState(topState);
        state->setObjectName(QString::fromLatin1(name));
        connect(state, &QState::entered, this, &Updater::onStateEntered);
        return state;
    };
    QState *check = makeState("Check");
    QState *fresh = makeState("New");
    QState *upToDate = makeState("UpToDate");
    QState *failed = makeState("DownloadFailed");
    QState *loading = makeState("Download");
    QState *install = makeState("Install");
    auto *final = new QFinalState();
    final->setObjectName(QStringLiteral("Final"));

    // The machine does not restore properties on leaving a state by default, so an assigned value
    // lasts until something else sets it. That is why DownloadFailed has to make b_continue
    // visible again after download has hidden it.
    fresh->assignProperty(b_continue, "enabled", true);
    fresh->assignProperty(b_continue, "text", tr("Download and install"));
    fresh->assignProperty(progressBar, "maximum", 1);
    fresh->assignProperty(sl_info, "font", bold);
    upToDate->assignProperty(b_continue, "enabled", false);
    upToDate->assignProperty(b_continue, "visible", false);
    upToDate->assignProperty(
        sl_info, "text",
        tr("Your %1 version is up to date.").arg(QCoreApplication::applicationName()));
    upToDate->assignProperty(sl_info, "font", bold);
    failed->assignProperty(progressBar, "maximum", 1);
    failed->assignProperty(b_continue, "enabled", true);
    failed->assignProperty(b_continue, "visible", true);
    install->assignProperty(b_continue, "enabled", false);
    install->assignProperty(progressBar, "value", 0);

    check->addTransition(this, &Updater::newVersion, fresh);
    check->addTransition(this, &Updater::upToDateVersion, upToDate);
    check->addTransition(this, &Updater::downloadFailed, failed);
    loading->addTransition(this, &Updater::downloadFailed, failed);
    // A retry goes back to Check instead of Download, so the package list is fetched again and the
    // URL and hash are renewed with it.
    failed->addTransition(b_continue, &QPushButton::clicked, check);
    fresh->addTransition(b_continue, &QPushButton::clicked, loading);
    loading->addTransition(this, &Updater::downloadSuccess, install);
    // The final state is a direct child of the machine, so reaching it emits finished, which
    // closes the dialog through onStateEntered.
    topState->addTransition(b_close, &QPushButton::clicked, final);

    machine.addState(topState);
    machine.addState(final);
    topState->setInitialState(check);
    machine.setInitialState(topState);
    // The machine outlives a run, so a later startCheck would connect this signal a second time
    // without UniqueConnection.
    connect(&machine, &QStateMachine::finished, this, &Updater::onStateEntered,
            Qt::UniqueConnection);
    machine.start();
}

// Relies on sender(), so it has to be called through a signal: the machine itself means that the
// run has finished, a state is recognised by its object name. Signals emitted by the work done
// here are acted on by the machine after this slot returns.
void Updater::onStateEntered()
{
    if (sender() == &machine) {
        done(0);
        return;
    }
    const QString name = sender() ? sender()->objectName() : QString();
    // Leaves early because checkPackages sets the progress bar itself, or may already have closed
    // the dialog.
    if (name == QLatin1String("Check")) {
        checkPackages();
        return;
    }
    if (name == QLatin1String("UpToDate")) {
        // An automatic check with nothing to report closes by itself. Stopping the machine emits
        // stopped and not finished, so done has to be called here.
        if (!interactive) {
            machine.stop();
            done(0);
        }
    } else if (name == QLatin1String("DownloadFailed")) {
        sl_info->setText(QStringLiteral("<font color='red'>") + tr("Something went wrong!") +
                         QStringLiteral("</font>"));
    } else if (name == QLatin1String("Download")) {
        download();
    } else if (name == QLatin1String("Install")) {
        installMireveld();
    }
    progressBar->setFormat(QString());
}

// Fetches the package list, stores a copy and compares it with the running version. Every path
// ends in newVersion, upToDateVersion or checkFailed, otherwise the machine would remain in Check.
void Updater::checkPackages()
{
    MireveldApplication *app = MireveldApplication::instance();
    const QString local = settingsFolder() + QStringLiteral("packages.xml");
    // The setting is in seconds and is passed on in milliseconds: the default 5 becomes 5000.
    const qint64 seconds = config()->getInt(QStringLiteral("ConnectionTimeOut"), 5);
    NetworkDownloader fetcher;
    const QByteArray list = fetcher.getFile(UpdateChecker::packageListUrl(), int(seconds * 1000));
    QDir().mkpath(QFileInfo(local).absolutePath());
    // An empty reply is caught before the write, so it does not replace the stored list. A failed
    // write fails the check too, even though the evaluation needs just the bytes.
    if (list.isEmpty() || !ktdefs::writeFileByteArray(local, list)) {
        qDebug() << "Updater::onStateEntered"
                 << "Can not write tmp package.xml";
        checkFailed();
        return;
    }

    // The list is kept beside the settings; it is judged from the bytes in
    // hand rather than read back from there.
    UpdateChecker::Release release;
    const UpdateChecker::State state =
        UpdateChecker::evaluate(list, QCoreApplication::applicationName(), app ? app->version : 0.0,
                                app ? app->revision : 0.0, release);
    if (state == UpdateChecker::State::Failed) {
        checkFailed();
        return;
    }
    // Stored before newVersion is emitted, because download reads both fields when the user
    // continues.
    downloadUrl = release.url;
    downloadSha256 = release.sha256;
    if (state == UpdateChecker::State::New) {
        sl_info->setText(QStringLiteral("<font color='red'>") +
                         UpdateChecker::newVersionText(release) + QStringLiteral("</font>"));
        emit newVersion();
    } else {
        emit upToDateVersion();
    }
    // UpToDate assigns no maximum of its own, so this is what ends the busy indicator there.
    progressBar->setMaximum(1);
    progressBar->setFormat(QString());
}

// With interactive set, the signal leads to DownloadFailed, where b_continue offers another check.
void Updater::checkFailed()
{
    if (interactive) {
        emit downloadFailed();
        return;
    }
    // Nobody asked for the automatic check: a failed one (no network, as at
    // a first start offline) is logged and leaves no box waiting for an
    // answer in front of the user's work.
    qWarning() << Q_FUNC_INFO << "the update check failed; it is tried again next week";
    machine.stop();
    done(0);
}

// Runs while the Download state is being entered. The archive has to pass the size check, the hash
// check and the write, in this order, before downloadSuccess lets Install start; each failure
// emits downloadFailed instead.
void Updater::download()
{
    b_continue->setEnabled(false);
    b_continue->hide();
    qDebug().noquote() << "Download from: " << downloadUrl;
    // Each download measures its own archive; a retry may meet another one.
    downloadSize = 0;
    // Kept in a field so that onButton can abort the transfer while getFile is waiting. The
    // progress signal is connected before getFile, since the size check below depends on the total
    // it reports.
    downloadWorker = std::make_shared<NetworkDownloader>();
    connect(downloadWorker.get(), &NetworkDownloader::downloadProgress, this,
            &Updater::updateDataReadProgress);
    // Keep the worker alive through its own nested wait, even when Close
    // makes a later state replace the field.
    const std::shared_ptr<NetworkDownloader> worker = downloadWorker;
    QByteArray data = worker->getFile(downloadUrl, 0);

    MireveldApplication *app = MireveldApplication::instance();
    const QString folder =
        app ? app->getTmpPath()
            : QStandardPaths::standardLocations(QStandardPaths::TempLocation).value(0);
    // A fresh UUID gives each download its own file, so a retry does not write over an earlier
    // archive.
    zipPath = folder + QLatin1Char('/') + QUuid::createUuid().toString() + QStringLiteral(".zip");
    qDebug().noquote() << "Save file to:" << zipPath;
    qDebug().noquote().nospace() << "Size2Download | Downloaded size: " << downloadSize << " | "
                                 << data.size();
    // Catches a transfer that broke off: with 5000000 bytes announced and 4000000 received it
    // fails here. If no total was reported, downloadSize is still 0 and only empty data gets past,
    // to be judged by the hash check.
    if (data.size() != downloadSize) {
        qDebug() << "Saving downloaded file failed!";
        emit downloadFailed();
        return;
    }
    // The list names the archive's hash: anything else that arrives, or an
    // archive the list gives no hash for, is not trusted.
    if (!UpdateChecker::verifyArchive(data, downloadSha256)) {
        qWarning() << Q_FUNC_INFO << "the archive does not match the package list";
        emit downloadFailed();
        return;
    }
    if (!saveToDisk(zipPath, data)) {
        qDebug() << "Saving downloaded file failed!";
        emit downloadFailed();
        return;
    }
    qDebug() << "Download and process file completed!";
    emit downloadSuccess();
}

// Shows the progress and records the expected size for download. For 3145728 of 12582912 bytes the
// bar stands at 25 and the text reads "3 of 12 MB", as the megabytes are whole-number divisions by
// 1048576.
void Updater::updateDataReadProgress(qint64 bytesRead, qint64 totalBytes)
{
    qDebug().noquote().nospace() << "Download-Data: " << bytesRead << " of " << totalBytes;
    // The first total other than 0 is kept; later reports do not change it.
    if (downloadSize == 0)
        downloadSize = totalBytes;
    if (progressBar->maximum() != 100)
        progressBar->setMaximum(100);
    // An unknown total, 0 or negative, would give a meaningless percentage, so the bar keeps its
    // value and the text shows 0 MB as the total.
    if (totalBytes > 0)
        progressBar->setValue(int(double(bytesRead) * 100.0 / double(totalBytes)));
    progressBar->setFormat(QStringLiteral("%1 of %2 MB")
                               .arg(bytesRead / 1048576)
                               .arg(totalBytes > 0 ? totalBytes / 1048576 : 0));
}

// Creates missing parent folders first. The result of mkpath is not looked at, because a folder
// that could not be made shows up as a failed write.
bool Updater::saveToDisk(const QString &path, QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ktdefs::writeFileByteArray(path, data);
}

// Expects zipPath to name the archive that download has verified and written. Tasks are stopped
// before unpacking, since success ends the application; each early return leaves it running with
// the dialog in Install, where Close still works.
void Updater::installMireveld()
{
    if (!ProjectManager::stopAllTasks(true)) {
        // The running tasks were told already why nothing happens.
        qWarning() << Q_FUNC_INFO << "tasks still run, the update is not unpacked";
        return;
    }
    qDebug().noquote() << "Zip File: " << zipPath;
    MireveldApplication *app = MireveldApplication::instance();
    const QString parent =
        app ? app->getTmpPath()
            : QStandardPaths::standardLocations(QStandardPaths::TempLocation).value(0);
    // An empty result means failure; otherwise it is the folder holding the unpacked files.
    const QString folder = UpdateChecker::unpack(zipPath, parent, kUnpackTimeoutMs);
    if (folder.isEmpty()) {
        // The archive itself is sound (its hash matched): the user may unpack
        // it by hand from its folder.
        qDebug() << "Error: the archive could not be unpacked";
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(zipPath).absolutePath()));
        qDebug() << "Download File Failed";
        StandardMessages::getInstance()->showMessage(223, this);
        return;
    }
    // NoDotAndDotDot is needed here: with the two dot entries in the list, an empty folder would
    // not look empty.
    if (QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) {
        qDebug() << "Download File Failed";
        StandardMessages::getInstance()->showMessage(223, this);
        return;
    }
    // The installer is the user's to start: nothing downloaded runs here.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        qDebug() << "Failed to open the update folder" << folder;
        StandardMessages::getInstance()->showMessage(223, this);
        return;
    }
    qDebug().noquote() << "Download File success: " << folder;
    StandardMessages::getInstance()->showMessage(222, this);
    // Comes last, after the folder is open and the message has been shown, because it ends the
    // event loop.
    endApplication();
}

// Closes the dialog, then asks the event loop to leave. exit returns to its caller, so the rest of
// installMireveld and onStateEntered still runs and the dialog must not be deleted here.
void Updater::endApplication()
{
    done(0);
    QCoreApplication::exit(0);
}

// One slot for all the form's controls, told apart by sender(). Settings are written as soon as a
// control is used, without a separate confirmation.
void Updater::onButton()
{
    QObject *from = sender();
    if (from == le_httpproxy || from == sp_httpproxyport) {
        // Host and port are stored together and only with a valid host, so a new port beside an
        // invalid host is not saved either.
        if (UpdateChecker::isValidProxyHost(le_httpproxy->text())) {
            qDebug() << "Host is Valid, set proxy";
            config()->setQString(QStringLiteral("ProxyIP"), le_httpproxy->text());
            config()->setInt(QStringLiteral("ProxyPort"), sp_httpproxyport->value());
        } else {
            // The box takes the focus, which would finish the editing again
            // and ask a second time.
            const QSignalBlocker lineBlock(le_httpproxy);
            const QSignalBlocker portBlock(sp_httpproxyport);
            StandardMessages::getInstance()->showMessage(231, this);
            le_httpproxy->setText(QStringLiteral("127.0.0.1"));
        }
    } else if (from == rb_manproxy) {
        qDebug() << "Manual proxy";
        config()->setInt(QStringLiteral("ProxyUse"), 2);
        w_proxy->setEnabled(true);
    } else if (from == rb_noproxy) {
        qDebug() << "NO proxy";
        config()->setInt(QStringLiteral("ProxyUse"), 0);
        w_proxy->setEnabled(false);
    } else if (from == rb_sysproxy) {
        qDebug() << "sys proxy";
        config()->setInt(QStringLiteral("ProxyUse"), 1);
        w_proxy->setEnabled(false);
    } else if (from == cb_weeklycheck) {
        qDebug() << "Weekly update check? " << cb_weeklycheck->isChecked();
        config()->setBool(QStringLiteral("UpdateCheck"), cb_weeklycheck->isChecked());
    } else if (from == pb_changelog) {
        QString language = config()->getQString(QStringLiteral("Language"), QString());
        // "detect" is a setting and not a language code, so the system's language is put into the
        // query instead; "de" would give changelog.php?lang=de.
        if (language == QLatin1String("detect"))
            language = ktdefs::getSystemLanguage();
        MireveldApplication *app = MireveldApplication::instance();
        const QString links = app ? app->linksUrl : QString();
        QDesktopServices::openUrl(
            QUrl(links + QStringLiteral("changelog.php?lang=%1").arg(language)));
    } else if (from == b_close) {
        // The worker is null until the first download starts.
        if (downloadWorker)
            downloadWorker->abortDownload();
    }
}

// The setting is trimmed, so one made of blanks counts as unset and the default path is used.
// Whether the file exists is left to startSupport.
QString Updater::supportProgramPath()
{
    const QString configured =
        config()->getQString(QStringLiteral("SupportToolPath"), QString()).trimmed();
    if (!configured.isEmpty())
        return configured;
    return settingsFolder() + QStringLiteral("tmp/TeamViewer/TeamViewer");
}

// Finds processes through /proc by comparing the executable behind each one with the given file.
// Ended or unreadable processes are skipped, so the list is a snapshot that may be outdated when
// it is used.
QList<int> Updater::ownProcessesOf(const QString &path)
{
    QList<int> pids;
    // Links are resolved because /proc/<pid>/exe points to the real file. A path that does not
    // exist gives an empty string and so an empty list; otherwise processes with an unreadable
    // link would match it.
    const QString program = QFileInfo(path).canonicalFilePath();
    if (program.isEmpty())
        return pids;
    const uid_t me = ::getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        // Leaves out entries such as "self" and "net", which are not process numbers.
        const int pid = entry.toInt(&number);
        if (!number || pid <= 0)
            continue;
        const QString proc = QStringLiteral("/proc/") + entry;
        struct stat st;
        // The owner of the /proc entry is the user the process runs as. stat fails if the process
        // has ended since the listing, and the entry is skipped.
        if (::stat(QFile::encodeName(proc).constData(), &st) != 0 || st.st_uid != me)
            continue;
        // The program's own file, not a name anyone may give a process.
        if (QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget() == program)
            pids << pid;
    }
    return pids;
}

// The same path is used to find running instances and to start the program. It returns false if
// the user declines, the program is not available or the start fails.
bool Updater::startSupport()
{
    qDebug() << "Updater::startSupport";
    const QString path = supportProgramPath();
    if (!ownProcessesOf(path).isEmpty()) {
        qDebug() << "The support tool is already running...";
        if (QuestionMessage::question(509, this, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return false;
        for (int round = kSupportKillRounds; round > 0; --round) {
            // Looked up again in every round, so the loop ends as soon as no instance is left and
            // processes started in the meantime are included.
            const QList<int> running = ownProcessesOf(path);
            if (running.isEmpty())
                break;
            for (int pid : running)
                killRunningPid(pid);
            // Gives the processes time to end; the calling thread is blocked meanwhile.
            QThread::msleep(500);
            qDebug().noquote().nospace() << "............ sleep ... " << round / 2 << "s";
        }
    }
    qDebug().noquote() << "Support tool path:" << path;
    const QFileInfo program(path);
    // isFile is needed as well, because a folder normally has the executable permission too.
    if (!program.isFile() || !program.isExecutable()) {
        qDebug() << "The support tool is not available on this computer";
        return false;
    }
    // Detached, so the program goes on running after this application ends.
    const bool started = QProcess::startDetached(program.absoluteFilePath(), QStringList());
    if (!started)
        qDebug() << "Failed to Start Support Tool";
    return started;
}
