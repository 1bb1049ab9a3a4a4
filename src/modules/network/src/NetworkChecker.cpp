#include "NetworkChecker.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"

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
    if (MireveldApplication *app = MireveldApplication::instance())
        return app->installerUrl;
    return QString();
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
    downloader.getFile(probe, int(seconds * 1000));
    return downloader.isNetworkAvailable();
}
