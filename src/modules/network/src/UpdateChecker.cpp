/*
 * Turns a downloaded package list into a verdict on whether a newer release exists, and an archive
 * into an unpacked folder. evaluate() fills a Release; its hash is what verifyArchive() compares
 * the archive's bytes with, and its numbers are what newVersionText() prints. The functions do not
 * call one another, so checking the bytes before unpack() is up to the caller.
 */
#include "UpdateChecker.h"

#include "foundation/MireveldApplication.h"
#include "foundation/XMLFileHandler.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <cstdlib>

UpdateChecker::State UpdateChecker::evaluate(const QByteArray &packageList,
                                             const QString &application, double version,
                                             double revision, Release &release, QString *error)
{
    // Every failure leaves through here before release is written, so a Failed result keeps the
    // caller's release as it was.
    auto fail = [error](const char *why) {
        qDebug() << "UpdateChecker::evaluate" << why;
        if (error)
            *error = QString::fromLatin1(why);
        return State::Failed;
    };
    QDomDocument doc;
    if (packageList.isEmpty() || !XMLFileHandler::parseChecked(packageList, doc))
        return fail("Error: can not set content");
    if (doc.documentElement().tagName() != QLatin1String("ZYB"))
        return fail("XML Query failed");
    QDomElement entry;
    for (QDomElement e = doc.documentElement().firstChildElement(QStringLiteral("Packages"));
         !e.isNull(); e = e.nextSiblingElement(QStringLiteral("Packages")))
        if (e.attribute(QStringLiteral("application")) == application) {
            entry = e;
            break;
        }
    if (entry.isNull())
        return fail("XML Query failed");
    if (!entry.hasAttribute(QStringLiteral("version")) ||
        !entry.hasAttribute(QStringLiteral("revision")) ||
        !entry.hasAttribute(QStringLiteral("url")))
        return fail("Main attributes in XML missing");
    release.version = entry.attribute(QStringLiteral("version")).toDouble();
    release.revision = entry.attribute(QStringLiteral("revision")).toDouble();
    release.url = entry.attribute(QStringLiteral("url"));
    release.sha256 = entry.attribute(QStringLiteral("sha256")).trimmed().toLower().toLatin1();
    // The revision decides only between equal versions. With 2.5 revision 100 running, 2.5
    // revision 120 and 2.6 revision 1 are new, while 2.4 revision 900 is not.
    if (release.version > version || (release.version == version && release.revision > revision))
        return State::New;
    return State::UpToDate;
}

QString UpdateChecker::newVersionText(const Release &release)
{
    return QCoreApplication::translate("Updater", "New Version %1 Revision %2 available!")
        .arg(release.version, 0, 'g', 6)
        .arg(release.revision, 0, 'g', 6);
}

bool UpdateChecker::verifyArchive(const QByteArray &data, const QByteArray &sha256Hex)
{
    // An archive the list gives no hash for is not trusted either.
    if (sha256Hex.size() != 64)
        return false;
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() ==
           sha256Hex.toLower();
}

bool UpdateChecker::isValidProxyHost(const QString &text)
{
    // \z matches only at the very end, where $ would also let a trailing newline through. An
    // address with a port does not match.
    static const QRegularExpression ip(
        QStringLiteral("\\A[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\z"));
    return ip.match(text).hasMatch();
}

QString UpdateChecker::packageListUrl()
{
    MireveldApplication *app = MireveldApplication::instance();
    if (!app || app->installerUrl.isEmpty())
        return QString();
    // Resolving swaps the last path segment: an installer path /setup/app.zip gives
    // /setup/packages.xml.
    return QUrl(app->installerUrl).resolved(QUrl(QStringLiteral("packages.xml"))).toString();
}

QString UpdateChecker::unpack(const QString &zipPath, const QString &parent, int timeoutMs)
{
    // A fresh folder of our own, so nothing another user placed beside the
    // archive can be mistaken for its contents.
    QByteArray templ = QFile::encodeName(parent + QStringLiteral("/update-XXXXXX"));
    // mkdtemp needs an existing parent and writes the final name over the X's in templ, so the
    // folder name is read from templ afterwards.
    if (!QDir().mkpath(parent) || !mkdtemp(templ.data())) {
        qWarning() << Q_FUNC_INFO << "cannot make a folder below" << parent;
        return QString();
    }
    const QString folder = QFile::decodeName(templ);
    QProcess p;
    p.setProgram(QStringLiteral("7za"));
    // -y answers the prompts nobody could see here, -o takes its folder without a space, and --
    // keeps a path that begins with a dash from being read as a switch.
    p.setArguments({QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + folder,
                    QStringLiteral("--"), zipPath});
    p.start();
    const bool started = p.waitForStarted(10000);
    QElapsedTimer clock;
    clock.start();
    // Waiting in 25 ms slices lets events run in between, so other slots can run before this call
    // returns. The clock starts after the wait for the start, which may add up to 10 s to
    // timeoutMs.
    while (started && p.state() != QProcess::NotRunning && clock.elapsed() < timeoutMs) {
        p.waitForFinished(25);
        QCoreApplication::processEvents();
    }
    if (!started || p.state() != QProcess::NotRunning || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        qWarning() << Q_FUNC_INFO << "7za failed on" << zipPath << p.errorString()
                   << p.readAllStandardError();
        // Still running means the time ran out: 7za is stopped before the folder goes, or it could
        // write into it during the removal.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
        QDir(folder).removeRecursively();
        return QString();
    }
    return folder;
}
