#pragma once

#include "NetworkDownloader.h"

#include <QObject>
#include <QString>

#include <memory>

// Answers whether the update service can be reached, by fetching its package
// list once. One per process.
class NetworkChecker : public QObject
{
    Q_OBJECT

public:
    static std::shared_ptr<NetworkChecker> getInstance();

    // Blocks (with event processing) for up to "ConnectionTimeOut" seconds.
    bool checkNetwork();

    // The address probed; by default the application's package list.
    void setProbeUrl(const QString &url);
    QString probeUrl() const;

private:
    NetworkChecker() = default;

    NetworkDownloader downloader;
    QString url;
};
