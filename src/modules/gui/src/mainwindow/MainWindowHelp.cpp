// Help, language, units, update check, view modes and the window title.

#include "mainwindow/mainwindow.h"

#include "dialogs/Updater.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/StandardMessages.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>

namespace {

// The position ties this list to the menu: onSetLanguage stores the code at the index of the
// chosen entry in languageActions, so index 5 stores "de". Both lists must keep the same order,
// and languageActions must not grow longer than this array.
const char *const kLanguageCodes[] = {"detect", "ar", "zh_CN", "en", "fr", "de", "he", "it",
                                      "ja",     "pl", "pt",    "ro", "ru", "es", "tr", "vn"};
// One number with three uses in onUnits2Imperial: the wait flag, the message to show, and the
// answer that means yes.
constexpr quint64 kImperialOffer = 0x4000;
// Seven days in seconds (7 * 86400), the unit of the stored check time.
constexpr qint64 kUpdateInterval = 604800;

} // namespace

// An empty result means there is no executable tool beside the application; onHelp treats that
// like a failed start.
QString MainWindowMireveld::bugReportProgram()
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/BugReport");
    return QFileInfo(path).isExecutable() ? path : QString();
}

// Base and page are joined without a separator, so linksUrl has to bring its own ending slash.
// Without an application object the result is only the relative part.
QString MainWindowMireveld::handbookUrl(const QString &language)
{
    const MireveldApplication *app = MireveldApplication::instance();
    const QString base = app ? app->linksUrl : QString();
    return base + QStringLiteral("handbook.php?lang=%1&app=%2")
                      .arg(language, QCoreApplication::applicationName());
}

// One slot serves several help actions and tells them apart by sender(). Called directly, outside
// a signal, it has no sender and does nothing.
void MainWindowMireveld::onHelp()
{
    QObject *from = sender();
    const MireveldApplication *app = MireveldApplication::instance();
    if (from && from == bugReportAction) {
        qDebug() << "Start Bug Report Tool";
        const QString program = bugReportProgram();
        // The empty name is tested first, so no start is tried without a program. A detached
        // process keeps running when this application ends.
        if (program.isEmpty() || !QProcess::startDetached(program, {})) {
            qWarning() << Q_FUNC_INFO << "cannot start" << program;
            StandardMessages::getInstance()->showMessage(370, nullptr,
                                                         {QVariant(tr("Bug report tool"))});
        }
    } else if (from && from == shortcutsAction) {
        const QString folder = app ? app->appDir : QCoreApplication::applicationDirPath();
        const QString file = app ? app->shortcutsFile : QString();
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(folder).filePath(file)))) {
            qDebug() << " Can not Open URL: " << file << " in APPDIRPATH: " << folder;
            StandardMessages::getInstance()->showMessage(233);
        }
    } else if (from && from == handbookAction) {
        QString language =
            ConfigFileHandler::getInstance()->getQString(QStringLiteral("Language"), QString());
        if (language == QLatin1String("detect"))
            language = ktdefs::getSystemLanguage();
        qDebug() << "Handbook Language: " << language;
        if (!QDesktopServices::openUrl(QUrl(handbookUrl(language))))
            StandardMessages::getInstance()->showMessage(233);
    } else if (from && from == updateCheckAction) {
        // Unlike onUpdateCheck, a check asked for by hand does not look at the weekly interval and
        // does not write UpdateCheckLast here.
        Updater updater(true, nullptr);
        updater.startCheck();
        updater.exec();
    } else if (from && from == supportAction) {
        qDebug() << "MainWindowMireveld::onHelp"
                 << "Could not Start the Support Tool";
    }
}

// The entry is found by the sending action or by its index. An index of zero or more only stores
// and checks the entry; a negative one, which matches no entry by itself, leaves the choice to the
// sender and goes on to the restart question.
void MainWindowMireveld::onSetLanguage(int language)
{
    QObject *from = sender();
    // All are cleared first, so that only the entry matched below ends up checked.
    for (QAction *a : qAsConst(languageActions))
        a->setChecked(false);
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // The test for a null sender matters: value(0) of an empty list is null too and would
    // otherwise match a call without a sender.
    if ((from && from == languageActions.value(0)) || language == 0) {
        config->setQString(QStringLiteral("Language"), QStringLiteral("detect"));
        languageActions.value(0)->setChecked(true);
    } else {
        for (int i = 1; i < languageActions.size(); ++i)
            if ((from && from == languageActions.at(i)) || language == i) {
                config->setQString(QStringLiteral("Language"),
                                   QString::fromLatin1(kLanguageCodes[i]));
                languageActions.at(i)->setChecked(true);
                break;
            }
    }
    config->saveXMLFile();
    if (language >= 0)
        return;
    // The texts are written in English and no translation is shipped: a
    // restart would show the same texts, which the user should not have to
    // find out alone.
    QString code = config->getQString(QStringLiteral("Language"), QStringLiteral("detect"));
    // The setting keeps "detect"; only this local copy is resolved, so that the test below sees a
    // real language. It compares the start only, so "en_US" counts as English.
    if (code == QLatin1String("detect"))
        code = ktdefs::getSystemLanguage();
    if (!code.startsWith(QLatin1String("en")))
        QMessageBox::information(
            QApplication::activeWindow(), tr("Language"),
            tr("%1 has no translation into this language yet; its texts stay in English.")
                .arg(QCoreApplication::applicationName()));
    askRestart();
}

// Makes the offer while its wait flag is set and returns silently afterwards.
void MainWindowMireveld::onUnits2Imperial()
{
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    if (!config->getWaitFlag(kImperialOffer))
        return;
    std::shared_ptr<StandardMessages> messages = StandardMessages::getInstance();
    messages->showMessage(int(kImperialOffer), QApplication::activeWindow());
    const int answer = messages->finalize(int(kImperialOffer));
    // Cleared whatever the answer was, so a refusal is remembered as well.
    config->setWaitFlag(kImperialOffer, false);
    if (answer == int(kImperialOffer)) {
        config->changeStandardUnits2Imperial(true);
        askRestart();
    }
    config->saveXMLFile();
}

void MainWindowMireveld::onUpdateCheck()
{
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    const qint64 last = config->getInt(QStringLiteral("UpdateCheckLast"), 0);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A check never made reads as 0 and is therefore due at once. A difference of exactly 604800
    // still waits; 604801 runs the check.
    if (now - last <= kUpdateInterval)
        return;
    // Stored before the check runs, so a check that fails or is cancelled also waits for the next
    // interval.
    config->setInt(QStringLiteral("UpdateCheckLast"), now);
    config->saveXMLFile();
    // Over the window, not behind it, where a box waiting for an answer
    // would hold every menu of the window.
    Updater updater(false, this);
    updater.startCheck();
    updater.exec();
}

void MainWindowMireveld::onViewModeChanged(int mode)
{
    if (mode != 0 && mode != 1)
        return;
    // setChecked would emit toggled and could lead back into the mode change. The earlier blocking
    // state is kept and put back at the end, so a caller's own block survives.
    const bool tabBlocked = tabbedViewAction->blockSignals(true);
    const bool subBlocked = subWindowViewAction->blockSignals(true);
    if (mode == 1) {
        viewModeAction->setIcon(QIcon(QStringLiteral(":/img/Icon_Set_Blue/button_tiled.png")));
        viewModeAction->setText(tr("Tiled View"));
    } else {
        viewModeAction->setIcon(QIcon(QStringLiteral(":/img/Icon_Set_Blue/button_tabbed.png")));
        viewModeAction->setText(tr("Tabbed View"));
    }
    tabbedViewAction->setChecked(mode == 1);
    subWindowViewAction->setChecked(mode == 0);
    tabbedViewAction->blockSignals(tabBlocked);
    subWindowViewAction->blockSignals(subBlocked);
}

void MainWindowMireveld::updateWindowTitle()
{
    const MireveldApplication *app = MireveldApplication::instance();
    const double version = app ? app->version : 0.0;
    const double revision = app ? app->revision : 0.0;
    // The version has one decimal, while the revision drops trailing zeros: 2 and 7.0 give "2.0 R
    // 7".
    QString title = QStringLiteral("%1 %2 R %3")
                        .arg(QCoreApplication::applicationName(), QString::number(version, 'f', 1))
                        .arg(revision, 0, 'g');
    // An odd whole part marks a beta: 7 and 7.5 do, 8 does not.
    if (int(revision) % 2 != 0)
        title += QStringLiteral(" Beta");
    if (std::shared_ptr<KtpFileHandler> ktp = openKtp())
        title += QStringLiteral(" - ") + ktdefs::PROJECTTYPE_NAMES.value(ktp->getProjectType()) +
                 QStringLiteral(" - ") + QFileInfo(ktp->getFilePath()).completeBaseName();
    setWindowTitle(title);
}
