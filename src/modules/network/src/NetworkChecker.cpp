/*
 * Probes one address with a blocking transfer and reports whether it succeeded; an address set by
 * the caller wins over the package list.
 */
#include "NetworkChecker.h"

#include "UpdateChecker.h"
#include "foundation/ConfigFileHandler.h"

#include <QDebug>

std::shared_ptr<NetworkChecker> NetworkChecker::getInstance()
{
    static std::shared_ptr<NetworkChecker> instance(new NetworkChecker());
    return instance;
}

void NetworkChecker::setProbeUrl(const QString &probe)
{
    url = probe;
}

QString NetworkChecker::probeUrl() const
{
    if (!url.isEmpty())
        return url;
    return UpdateChecker::packageListUrl();
}

bool NetworkChecker::checkNetwork()
{
    const QString probe = probeUrl();
    if (probe.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "no address to probe";
        return false;
    }
    const qint64 seconds =
        ConfigFileHandler::getInstance()->getInt(QStringLiteral("ConnectionTimeOut"), 5);
    // The bytes are dropped; only the flag counts. 5 seconds become 5000 ms, and 0 means no time
    // limit.
    downloader.getFile(probe, int(seconds * 1000));
    return downloader.isNetworkAvailable();
}
