#pragma once

#include <QColor>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtXml/QDomDocument>

#include <memory>
#include <mutex>

// A colour palette of the 2D views: forty colours numbered 0 to 39.
class colorSetting : public QSettings
{
public:
    colorSetting();
    colorSetting(const colorSetting &other);
    colorSetting &operator=(const colorSetting &other);

    quint8 paletteIndex = 0;
    QColor colors[40];
};

// The settings of one user and one edition, kept in config.xml. Every getter
// creates a missing key with the caller's default. Getters and setters may be
// called from any thread.
class ConfigFileHandler : public QSettings
{
    Q_OBJECT

public:
    static std::shared_ptr<ConfigFileHandler> getInstance(const QString &path = QString());
    // Makes the process's store one of the standard values, held in memory:
    // no user's settings file is read, created or written, and reads are not
    // warned of. For programs whose work must not depend on a user's
    // settings (the drawing converter makes element records with their
    // built-in defaults). False when the store was made before.
    static bool useStandardValuesOnly();

    explicit ConfigFileHandler(const QString &path);
    ~ConfigFileHandler() override;

    bool getBool(const QString &key, bool def);
    qint64 getInt(const QString &key, qint64 def);
    double getDouble(const QString &key, double def);
    QString getQString(const QString &key, const QString &def);
    QColor getQColor(const QString &key, const QColor &def);
    QStringList getQStringList(const QString &key, const QStringList &def);
    QMap<QString, QVariant> getQVariantMap(const QString &key, const QMap<QString, QVariant> &def);

    void setBool(const QString &key, bool value);
    void setInt(const QString &key, qint64 value);
    void setDouble(const QString &key, double value);
    void setQString(const QString &key, const QString &value);
    void setQColor(const QString &key, const QColor &value);
    void setQStringList(const QString &key, const QStringList &value);
    void setQVariantMap(const QString &key, const QMap<QString, QVariant> &value);

    bool getWaitFlag(quint64 flag);
    void setWaitFlag(quint64 flag, bool on);

    bool saveXMLFile(const QString &path = QString());
    // The config.xml this store reads and writes; its folder is the settings
    // folder that also holds the user's style sheets.
    QString getFilePath() const;

    void standardValues(bool save);
    bool checkUpdateConfig();
    void changeStandardUnits2Imperial(bool save);

    std::shared_ptr<colorSetting> getColorSetting(bool first);

    // The version of the key set that the defaults and the upgrade bring a
    // file to.
    static constexpr double kConfigVersion = 4.0;

signals:
    void propertyChange(QString key);

private:
    enum class Kind
    {
        Bool,
        Int,
        Double,
        String,
        Color,
        List,
        Map
    };

    struct StandardValuesOnly
    {
    };
    explicit ConfigFileHandler(StandardValuesOnly);
    // Logs a read by a program other than the editions, of a user's settings.
    void checkReader(const QString &key) const;

    void newDocument(const QString &encoding);
    void loadOrCreate();
    void setAside(const QString &reason);
    void stampVersion(double version);

    // Under m_mutex: find the key's element, or store def when it is missing
    // (created is then true). Returns the stored value.
    QVariant readOrCreate(const QString &key, Kind kind, const QVariant &def, bool &created);
    void writeLocked(const QString &key, Kind kind, const QVariant &value);
    void set(const QString &key, Kind kind, const QVariant &value);

    // std::mutex rather than QMutex: ThreadSanitizer sees every hand-over of
    // a pthread mutex, not those inside the Qt library.
    mutable std::mutex m_mutex; // guards doc and filePath, and serialises saves
    std::once_flag m_paletteOnce;
    // False for a store of the standard values alone (useStandardValuesOnly).
    const bool userSettings;

    QDomDocument doc;
    std::shared_ptr<colorSetting> palette1;
    std::shared_ptr<colorSetting> palette0;
    QString filePath;
};

// Logs when the store is read by a program other than the main editions.
void checkMireveld(const QString &key);
