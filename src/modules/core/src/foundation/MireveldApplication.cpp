#include "foundation/MireveldApplication.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <QTime>

#include <cerrno>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct EditionInfo
{
    const char *name;
    double version;
    double revision;
    const char *settingsFolder;
    const char *tmpFolderName;
};

// The settings of an edition live in its own folder below ~/.config.
const EditionInfo kEditions[] = {
    {"Mireveld", 3.0, 0.0, "Mireveld 3.x", "/Mireveld3_tmp"},
    {"MireveldSceneApps", 1.1, 16.0, "MireveldSceneApps 1.x", "/MireveldSceneApp_tmp"},
    {"VelmoraDraw", 3.0, 4.0, "VelmoraDraw", "/VelmoraDraw_tmp"},
};

// How long createTmp keeps trying for a fresh folder: long enough for the
// millisecond stamp to move on, short enough to report an unwritable
// temporary location instead of trying for ever.
constexpr int kCreateTmpAttempts = 2000;

enum class MakeResult
{
    Made,
    Exists,
    Foreign,
    Failed
};

// Makes one folder private to the user (mode 0700). An existing folder that
// is not a real folder of ours (another user's, or a link) is reported as
// Foreign, so nobody writes into a folder that someone else controls.
MakeResult makePrivateDir(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) == 0)
        return MakeResult::Made;
    if (errno != EEXIST)
        return MakeResult::Failed;
    struct stat st;
    if (::lstat(p.constData(), &st) != 0)
        return MakeResult::Failed;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return MakeResult::Foreign;
    return MakeResult::Exists;
}

} // namespace

MireveldApplication::MireveldApplication(int &argc, char **argv, int edition_)
    : QApplication(argc, argv)
{
    mainThreadId = QThread::currentThreadId();
    // Threads come and go with every project (scan loaders, cache builds,
    // the 3D renderer's jobs): with an arena of their own each, the C
    // library keeps what they freed in arenas it cannot give back, and
    // every open and close of a project left megabytes resident. Two arenas
    // keep the allocation of a thread pool little contended; what a closed
    // project freed is given back after closing (ProjectManager).
    mallopt(M_ARENA_MAX, 2);
    if (edition_ < 0 || edition_ > 2) {
        qWarning() << "MireveldApplication: unknown edition" << edition_ << "- using edition 0";
        edition_ = 0;
    }
    edition = edition_;
    appDir = QCoreApplication::applicationDirPath();
    QCoreApplication::addLibraryPath(appDir + QStringLiteral("/plugins"));

    QCoreApplication::setOrganizationName(QStringLiteral("Mireveld"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("mireveld.example"));
    webAddress = QStringLiteral("www.mireveld.example");
    installerUrl = QStringLiteral("https://update.mireveld.example/Mireveld-v3-64bit.zip");
    linksUrl = QStringLiteral("https://update.mireveld.example/mireveldlinks/");
    supportEmail = QStringLiteral("support@mireveld.example");
    supportPhone = QStringLiteral("+00 000 0000000");
    shortcutsFile = QStringLiteral("shortcuts_Mireveld.pdf");

    const EditionInfo &info = kEditions[edition];
    QCoreApplication::setApplicationName(QString::fromLatin1(info.name));
    version = info.version;
    revision = info.revision;
    settingsSubPath = QStringLiteral("/.config/%1/").arg(QString::fromLatin1(info.settingsFolder));
    tmpFolderName = QString::fromLatin1(info.tmpFolderName);
    if (edition == 2) {
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("velmora.example"));
        webAddress = QStringLiteral("www.velmora.example");
        installerUrl = QStringLiteral("https://update.velmora.example/VelmoraDraw-64bit.zip");
        linksUrl = QStringLiteral("https://update.velmora.example/velmoralinks/");
        supportEmail = QStringLiteral("support@velmora.example");
        supportPhone = QStringLiteral("+00 000 0000001");
        shortcutsFile = QStringLiteral("shortcuts_VelmoraDraw.pdf");
    }
    QCoreApplication::setApplicationVersion(QString::number(version));
}

MireveldApplication::~MireveldApplication() = default;

MireveldApplication *MireveldApplication::instance()
{
    return qobject_cast<MireveldApplication *>(QCoreApplication::instance());
}

QString MireveldApplication::getTmpPath()
{
    QString base = QStandardPaths::standardLocations(QStandardPaths::TempLocation).value(0);
    const QString configured = ktdefs::fromStoredPath(
        ConfigFileHandler::getInstance()->getQString(QStringLiteral("TempPath"), QString()));
    if (ktdefs::isForeignAbsolutePath(configured))
        qWarning() << "MireveldApplication::getTmpPath"
                   << "TempPath" << configured << "is a path of another system, not used";
    else if (!configured.isEmpty())
        base = configured;

    QString path = base + tmpFolderName;
    ktdefs::warnBackslashes("MireveldApplication::getTmpPath", path);
    MakeResult made = makePrivateDir(path);
    if (made == MakeResult::Foreign) {
        // Another user has the shared name: keep a folder of our own beside it.
        path += QStringLiteral("-%1").arg(::getuid());
        made = makePrivateDir(path);
    }
    if (made != MakeResult::Made && made != MakeResult::Exists)
        qWarning() << "Failed to create Tmp Data path" << path;
    return path;
}

QString MireveldApplication::createTmp(const QString &name)
{
    std::lock_guard<std::mutex> lock(tmpMutex);
    QString tmp = getTmpPath();
    ktdefs::warnBackslashes("MireveldApplication::createTmp", tmp);
    if (!name.isEmpty()) {
        if (!QFileInfo::exists(tmp))
            tmp = getTmpPath();
        if (QDir(tmp).mkdir(name))
            createdTmp << tmp + QLatin1Char('/') + name;
        return tmp + QLatin1Char('/') + name;
    }
    QString previous;
    for (int attempt = 0; attempt < kCreateTmpAttempts; ++attempt) {
        const QString stamp = QTime::currentTime().toString(QStringLiteral("hhmmsszzz"));
        if (stamp == previous) {
            // The same millisecond as the folder just taken: let the clock move on.
            QThread::usleep(500);
            continue;
        }
        previous = stamp;
        const QString path = tmp + QLatin1Char('/') + stamp;
        const QByteArray p = QFile::encodeName(path);
        if (::mkdir(p.constData(), 0700) == 0) {
            createdTmp << path;
            return path;
        }
        // Another process that ended removed the shared folder, empty, in
        // between: it is made again.
        if (errno == ENOENT) {
            tmp = getTmpPath();
            continue;
        }
        if (errno != EEXIST)
            break;
    }
    qWarning() << "MireveldApplication::createTmp"
               << "Failed to create Tmp Data path" << tmp;
    return QString();
}

void MireveldApplication::removeEmptyTmpFolders()
{
    QStringList folders;
    {
        std::lock_guard<std::mutex> lock(tmpMutex);
        folders.swap(createdTmp);
    }
    // rmdir removes only an empty folder: whatever a run left inside stays.
    // The shared folder above goes too when no run has anything left in it;
    // a run that is about to use it makes it again (createTmp).
    QSet<QString> shared;
    for (const QString &folder : folders) {
        ::rmdir(QFile::encodeName(folder).constData());
        shared.insert(QFileInfo(folder).absolutePath());
    }
    for (const QString &folder : qAsConst(shared))
        ::rmdir(QFile::encodeName(folder).constData());
}

bool MireveldApplication::checkMainThread()
{
    if (QThread::currentThreadId() == mainThreadId)
        return true;
    QApplication::beep();
    qWarning() << "Warning: Not in Main Thread";
    return false;
}

void MireveldApplication::printEnv()
{
    writeEnvironmentReport();
}

void MireveldApplication::printExitCodes(int code)
{
    bool help = false;
    const char *text = "ERROR: Unknow Code";
    switch (code) {
    case 0:
        text = "Normal Exit";
        break;
    case 1:
        text = "QCrash Exit";
        break;
    case 2:
        text = "ERROR: Not parsable";
        help = true;
        break;
    case 3:
        text = "ERROR: Missing input";
        help = true;
        break;
    case 4:
        text = "ERROR: Failed to create .zip file";
        break;
    case 5:
        text = "ERROR: Failed to remove Mireveld structure after creating zip file";
        break;
    case 6:
        text = "ERROR: Failed to create Tmp Data path";
        break;
    case 7:
        text = "ERROR: Wrong input";
        help = true;
        break;
    case 8:
        text = "ERROR: Wrong output";
        help = true;
        break;
    case 9:
        text = "ERROR: Failed to create the output path or - file";
        break;
    case 11:
        text = "ERROR: Restart application automatically";
        break;
    default:
        break;
    }
    qDebug().noquote() << text;
    if (help)
        qDebug().noquote() << "For Help use -?";
}

bool MireveldApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        qCritical() << "MireveldApplication::notify"
                    << "exception in an event handler:" << e.what();
    } catch (...) {
        qCritical() << "MireveldApplication::notify"
                    << "exception in an event handler";
    }
    QCoreApplication::exit(1);
    return false;
}
