// A scan-source plug-in for the manager's tests, built twice under two names
// that read the same suffix.

#include "FakeScanSource.h"

#include <QObject>

class FakePlugin : public QObject, public FakeScanSource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    QString getName() override { return QStringLiteral(FAKE_NAME); }
    QString getFilterDescription() override { return QStringLiteral(FAKE_NAME); }
    QStringList getExtensions() override
    {
        return QStringLiteral(FAKE_EXTENSIONS).split(QLatin1Char(','));
    }
};

#include "FakePlugin.moc"
