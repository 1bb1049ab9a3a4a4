#pragma once

#include <QList>
#include <QString>

#include <memory>

class ScanSource;

// The process-wide registry of scan-source plug-ins: loads the libraries of
// one folder once, keeps one instance per plug-in and hands out the one that
// reads a file suffix.
class ScanReaderPlugInManager : public std::enable_shared_from_this<ScanReaderPlugInManager>
{
public:
    // The folder is fixed here; an empty folder means "plugins" beside the
    // executable. Tests build their own manager on a folder of their choice.
    explicit ScanReaderPlugInManager(const QString &folder = QString());
    ~ScanReaderPlugInManager();

    ScanReaderPlugInManager(const ScanReaderPlugInManager &) = delete;
    ScanReaderPlugInManager &operator=(const ScanReaderPlugInManager &) = delete;

    // Created on the first call with that folder; later calls ignore it.
    static std::shared_ptr<ScanReaderPlugInManager> getInstance(const QString &folder = QString());
    static QString defaultFolder();

    bool loadPlugins();
    std::shared_ptr<ScanSource> getScanSource(const QString &suffix);
    QString getPluginFilter();
    bool unloadPlugins();

    QString getFolder() const { return m_folder; }
    QList<std::shared_ptr<ScanSource>> getPlugins() const { return m_plugins; }

private:
    QString m_folder;
    QList<std::shared_ptr<ScanSource>> m_plugins;
};
