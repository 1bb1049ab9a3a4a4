/*
 * Loads the Qt plug-ins of one folder and finds the one whose extensions hold a file suffix.
 * loadPlugins() has to run first, since lookups go through the list it fills. The manager shares
 * each plug-in with those who asked for it, so unloadPlugins() gives up only the manager's share
 * and a plug-in lives until its last user lets go.
 */
#include "ScanReaderPlugInManager.h"

#include "ScanSource.h"
#include "foundation/cputimer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLibrary>
#include <QPluginLoader>
#include <QPointer>

#include <mutex>

ScanReaderPlugInManager::ScanReaderPlugInManager(const QString &folder)
    : m_folder(folder.isEmpty() ? defaultFolder() : folder)
{}

ScanReaderPlugInManager::~ScanReaderPlugInManager() = default;

// Needs the QCoreApplication to exist, so a manager on the default folder cannot be made before
// it.
QString ScanReaderPlugInManager::defaultFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/plugins");
}

std::shared_ptr<ScanReaderPlugInManager> ScanReaderPlugInManager::getInstance(const QString &folder)
{
    // call_once so that a first use from two threads still makes one manager.
    static std::once_flag once;
    static std::shared_ptr<ScanReaderPlugInManager> instance;
    std::call_once(once, [&folder] {
        instance = std::make_shared<ScanReaderPlugInManager>(folder);
        qDebug() << "---> Create ScanReaderPlugInManager Instance: " << instance.get();
    });
    return instance;
}

bool ScanReaderPlugInManager::loadPlugins()
{
    // While plug-ins are held, a second call loads nothing and returns false. After
    // unloadPlugins(), or a pass that found none, the folder is read again.
    if (!m_plugins.isEmpty())
        return false;

    QDir dir(m_folder);
    qDebug() << Q_FUNC_INFO << " Directory: " << dir.absolutePath();
    QString extensionLog;
    // In name order, so that of two plug-ins reading one suffix the same one
    // wins on every machine.
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
        // Judged by the file name's suffix alone; whether the file really is a plug-in shows when
        // the loader tries it.
        if (!QLibrary::isLibrary(file.fileName()))
            continue;
        // The log text is only complete once the plug-in has given its name, so the timer starts
        // with an empty one and gets it at the end of the pass.
        TicTocHelper timer{QString()};
        QString text;
        // The loader going out of scope does not unload the library, so the root object stays
        // usable after this pass.
        QPluginLoader loader(file.absoluteFilePath());
        QObject *root = loader.instance();
        if (!root)
            text += QStringLiteral("**** Dll FileName: ") + file.fileName() +
                    QStringLiteral(" ... ERROR: not a valid plugin ") + loader.errorString();
        text += QStringLiteral("**** Dll FileName: ") + file.fileName();
        ScanSource *source = root ? qobject_cast<ScanSource *>(root) : nullptr;
        if (source) {
            text += QStringLiteral(" ") + source->getName();
            // The last user deletes the root object; the library makes a new one
            // on the next load. Qt also deletes root objects when it unloads
            // libraries at exit, so delete only what is still alive.
            QPointer<QObject> guard(root);
            std::shared_ptr<ScanSource> plugin(source,
                                               [guard](ScanSource *) { delete guard.data(); });
            // shared_from_this() needs a manager that a shared_ptr already owns; one built on the
            // stack would throw here at its first plug-in.
            plugin->setPlugInManager(shared_from_this());
            m_plugins.append(plugin);
            if (plugin->hasFileExtensions())
                for (const QString &ext : plugin->getExtensions())
                    extensionLog += ext + QLatin1Char(' ');
        } else {
            text += QStringLiteral(" ... Not a ScanSource PlugIn");
        }
        timer.setText(text);
    }
    qDebug() << "LoadReaderPlugIn Extensions: " << extensionLog;
    // True says that the folder was gone through, even when it held no plug-in.
    return true;
}

std::shared_ptr<ScanSource> ScanReaderPlugInManager::getScanSource(const QString &suffix)
{
    if (m_plugins.isEmpty()) {
        qWarning() << "ScanReaderPlugInManager: No Plugins loaded. Please load plugins before "
                      "using the Manager";
        return nullptr;
    }
    // The match is exact and case-sensitive, without a dot: "PTX" or ".ptx" does not find a
    // plug-in that lists "ptx". The first match in loading order wins.
    for (const std::shared_ptr<ScanSource> &plugin : m_plugins)
        for (const QString &ext : plugin->getExtensions())
            if (ext == suffix)
                return plugin;
    return nullptr;
}

QString ScanReaderPlugInManager::getPluginFilter()
{
    // Builds a file dialog filter. One plug-in described as "Name" with the extensions a and b
    // gives "All supported (*.a; *.b; );; Name(*.a *.b)".
    QString head = QCoreApplication::translate("ScanReaderPlugInManager", "All supported") +
                   QStringLiteral(" (");
    QString tail;
    for (const std::shared_ptr<ScanSource> &plugin : m_plugins) {
        if (!plugin->hasFileExtensions())
            continue;
        const QStringList extensions = plugin->getExtensions();
        if (extensions.isEmpty())
            continue;
        QStringList patterns;
        for (const QString &ext : extensions) {
            head += QStringLiteral("*.%1; ").arg(ext);
            patterns << QStringLiteral("*.%1").arg(ext);
        }
        tail += QStringLiteral(";; ") + plugin->getFilterDescription() + QStringLiteral("(") +
                patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
    }
    return head + QStringLiteral(")") + tail;
}

bool ScanReaderPlugInManager::unloadPlugins()
{
    m_plugins.clear();
    return true;
}
