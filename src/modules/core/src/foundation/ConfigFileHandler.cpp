/*
 * Keeps the program's settings as one XML document in memory, in which each key is a child element
 * of the root. Callers of getInstance share one store, made by whichever of getInstance and
 * useStandardValuesOnly runs first. Loading either takes over the parsed file and upgrades it, or
 * fills a new document with the standard values. Typed getters and setters pass through
 * readOrCreate and writeLocked under one mutex, and propertyChange is emitted after that mutex is
 * released. Changes reach the disk through saveXMLFile.
 */
#include "foundation/ConfigFileHandler.h"

#include "foundation/MireveldApplication.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

namespace {

// loadOrCreate accepts a file only if its root element has this name, so changing it would make
// existing files count as corrupt.
const QString kRoot = QStringLiteral("ZYB");
const QString kVersion = QStringLiteral("version");
// The format version a fresh document carries.
constexpr double kFormatVersion = 3.3;

// The dot matters because readOrCreate parses numbers in the C locale. The default precision of
// six digits would turn 0.123456789 into 0.123457 on each save.
QString doubleText(double v)
{
    // The shortest text that reads back as the same double, always with a dot.
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// The order red, green, blue, alpha is the file format and must match colorFromText: QColor(45,
// 45, 100, 255) becomes "45 45 100 255".
QString colorText(const QColor &c)
{
    return QStringLiteral("%1 %2 %3 %4").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Reverses colorText and yields a valid colour for whatever text it gets. The parts are clamped
// because setRgb makes the colour invalid when a value lies outside 0 to 255: "300 -5 10" gives
// red 255, green 0, blue 10 and alpha 255. A part that is not a number reads as 0.
QColor colorFromText(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    // Missing parts read as 0, a missing alpha as opaque.
    auto part = [&parts](int i, int def) { return i < parts.size() ? parts.at(i).toInt() : def; };
    QColor c;
    c.setRgb(qBound(0, part(0, 0), 255), qBound(0, part(1, 0), 255), qBound(0, part(2, 0), 255),
             qBound(0, part(3, 255), 255));
    return c;
}

// Texts cross between the document and callers on other threads as
// unshared copies: the Xml library releases the texts it holds with atomics
// that ThreadSanitizer cannot see, so a shared text would look like a race.
QString detached(const QString &s)
{
    // The constructor from pointer and size copies the characters, whereas returning s itself
    // would only add a reference to the same buffer.
    return QString(s.constData(), s.size());
}

// The process's store, made once: by the first getInstance, or as a store
// of the standard values by useStandardValuesOnly.
struct Singleton
{
    // One flag serves both ways of making the store, so the first one decides and a later call of
    // the other leaves the store as it is.
    std::once_flag once;
    std::shared_ptr<ConfigFileHandler> store;
};

Singleton &singleton()
{
    // A function-local static is built on first use, so the store can also be requested while
    // other static objects are still being constructed.
    static Singleton instance;
    return instance;
}

} // namespace

// ---------------------------------------------------------------- colorSetting

colorSetting::colorSetting() = default;

// QSettings is a QObject and cannot be copied, so the base is built anew and only the palette
// index and the 40 colours are taken over.
colorSetting::colorSetting(const colorSetting &other)
    : QSettings(), paletteIndex(other.paletteIndex)
{
    for (int i = 0; i < 40; ++i)
        colors[i] = other.colors[i];
}

// Leaves the QSettings base untouched, for the same reason as in the copy constructor.
// Self-assignment merely copies each colour onto itself.
colorSetting &colorSetting::operator=(const colorSetting &other)
{
    paletteIndex = other.paletteIndex;
    for (int i = 0; i < 40; ++i)
        colors[i] = other.colors[i];
    return *this;
}

// ------------------------------------------------------------ singleton, load

std::shared_ptr<ConfigFileHandler> ConfigFileHandler::getInstance(const QString &path)
{
    Singleton &s = singleton();
    // The path counts only in the call that makes the store; later calls get the existing store
    // whatever path they pass. Other threads wait here until loading is done. Code that runs
    // during construction must not call getInstance, since re-entering the same once_flag
    // deadlocks.
    std::call_once(s.once, [&s, &path] { s.store = std::make_shared<ConfigFileHandler>(path); });
    return s.store;
}

// Has to run before the first getInstance to have an effect. False means a store existed already,
// possibly one holding the user's file, and that it stays in use.
bool ConfigFileHandler::useStandardValuesOnly()
{
    Singleton &s = singleton();
    bool made = false;
    std::call_once(s.once, [&s, &made] {
        s.store.reset(new ConfigFileHandler(StandardValuesOnly()));
        made = true;
    });
    return made;
}

// Reads no file and assigns no filePath, so nothing is saved. newDocument must come first because
// standardValues writes below the root element it creates.
ConfigFileHandler::ConfigFileHandler(StandardValuesOnly) : QSettings(), userSettings(false)
{
    newDocument(QStringLiteral("UTF-16"));
    standardValues(false);
}

// An empty path selects config.xml in the settings folder below the home folder; any other path is
// used as given. The store is usable even if the folder or file cannot be created, because the
// values live in the document.
ConfigFileHandler::ConfigFileHandler(const QString &path) : QSettings(), userSettings(true)
{
    QString p = path;
    if (p.isEmpty()) {
        const QString home =
            QStandardPaths::standardLocations(QStandardPaths::HomeLocation).value(0);
        const MireveldApplication *app = MireveldApplication::instance();
        // The pieces are joined without adding separators, so the sub path must begin and end with
        // a slash: /home/user gives /home/user/.config/Mireveld 3.x/config.xml.
        const QString sub = app ? app->settingsSubPath : QStringLiteral("/.config/Mireveld 3.x/");
        if (!app)
            qWarning() << "ConfigFileHandler::ConfigFileHandler"
                       << "no application object, using the main edition's settings folder";
        p = home + sub + QStringLiteral("config.xml");
    }
    if (p.contains(QLatin1Char('\\')))
        qDebug() << "\n\n"
                 << "ConfigFileHandler::ConfigFileHandler"
                 << "Warning: we have backslashes" << p << "\n\n";
    // Must be set before loadOrCreate, which reads this file and may write the defaults to it.
    filePath = p;
    const QString dir = QFileInfo(p).absolutePath();
    // mkpath also succeeds when the folder already exists, so the warning means a real failure.
    // Loading continues after it.
    if (!QDir().mkpath(dir))
        qWarning() << "ConfigFileHandler::ConfigFileHandler"
                   << "Error: can not create the settings folder" << dir;
    loadOrCreate();
}

ConfigFileHandler::~ConfigFileHandler() = default;

// Discards the whole document, all keys included, and starts one that has only a root element. It
// takes m_mutex, so the caller must not hold it.
void ConfigFileHandler::newDocument(const QString &encoding)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    doc = QDomDocument(QStringLiteral("ZYBConfigFile"));
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"%1\"").arg(encoding)));
    QDomElement root = doc.createElement(kRoot);
    // This 3.3 is provisional: standardValues stamps kConfigVersion over it. If it stayed, the
    // next load would run the steps from 3.5 on over fresh values.
    root.setAttribute(kVersion, doubleText(kFormatVersion));
    doc.appendChild(root);
}

// Copies instead of renaming, so filePath stays in place until the defaults are saved over it.
// QFile::copy does not overwrite an existing file; the milliseconds in the name keep repeated
// copies apart. A failed copy is logged and does not stop the load.
void ConfigFileHandler::setAside(const QString &reason)
{
    // Keep what the user had, so a damaged file can still be looked at or
    // mended by hand; the defaults then take its place.
    const QString aside =
        filePath + QStringLiteral(".corrupt-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
    if (QFile::copy(filePath, aside))
        qWarning() << "ConfigFileHandler::ConfigFileHandler" << reason << "- kept as" << aside;
    else
        qWarning() << "ConfigFileHandler::ConfigFileHandler" << reason
                   << "- could not keep a copy at" << aside;
}

void ConfigFileHandler::loadOrCreate()
{
    // config.xml has always been UTF-16; the declaration decides how it is saved.
    newDocument(QStringLiteral("UTF-16"));
    QFile file(filePath);
    if (!file.exists()) {
        qDebug() << "Error: Config file does not exists" << filePath;
        standardValues(true);
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Error: Can not open Config file" << filePath;
        standardValues(true);
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    QDomDocument loaded;
    QString error;
    const bool parsed = XMLFileHandler::parseChecked(bytes, loaded, &error);
    const QDomElement root = loaded.documentElement();
    // A root without a version also counts as corrupt, so the 3.3 that checkUpdateConfig assumes
    // for a missing version is not reached from here.
    if (!parsed || root.tagName() != kRoot || root.attribute(kVersion).isEmpty()) {
        qDebug() << "Error: Could not set XML Content, currupt file "
                 << "ConfigFileHandler::ConfigFileHandler" << error;
        // Has to come before standardValues(true), which writes the defaults to the same path.
        setAside(QStringLiteral("corrupt config file"));
        newDocument(QStringLiteral("utf-16"));
        standardValues(true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // QDomDocument copies are handles to the same tree, so this takes over the parsed tree
        // without duplicating it. The scope ends the lock before checkUpdateConfig, which locks
        // again.
        doc = loaded;
    }
    checkUpdateConfig();
}

// ------------------------------------------------------------ getters, setters

void checkMireveld(const QString &key)
{
    // Only logs and never blocks the access. The prefix is case-sensitive: "Mireveld 3" passes,
    // "mireveld" is reported.
    const QString name = QCoreApplication::applicationName();
    if (!name.startsWith(QLatin1String("Mireveld")))
        qDebug() << "Warning: CFH used in: " << name << " with " << key;
}

void ConfigFileHandler::checkReader(const QString &key) const
{
    // A store of the standard values holds no user's setting: whoever reads
    // it depends on nothing the user set.
    if (userSettings)
        checkMireveld(key);
}

// Looks a key up and, if it is missing, stores the default under the same lock, so two threads
// asking for a missing key cannot both create it. The first default wins: later callers get the
// stored value whatever default they pass. created tells the getter to emit propertyChange, which
// must wait until the lock is gone.
QVariant ConfigFileHandler::readOrCreate(const QString &key, Kind kind, const QVariant &def,
                                         bool &created)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QDomElement e = doc.documentElement().firstChildElement(key);
    created = e.isNull();
    if (created) {
        writeLocked(key, kind, def);
        return def;
    }
    switch (kind) {
    case Kind::Bool:
        // An element without the attribute for the requested kind reads as 0 or false, not as the
        // caller's default, because only a missing element counts as missing.
        return e.attribute(QStringLiteral("bool")).toLongLong() != 0;
    case Kind::Int:
        return e.attribute(QStringLiteral("long")).toLongLong();
    case Kind::Double:
        return QLocale::c().toDouble(e.attribute(QStringLiteral("double")));
    case Kind::String:
        return detached(e.text());
    case Kind::Color:
        return colorFromText(e.text());
    case Kind::List: {
        QStringList list;
        const QDomNodeList strings = e.elementsByTagName(QStringLiteral("string"));
        for (int i = 0; i < strings.count(); ++i)
            list << detached(strings.at(i).toElement().text());
        return list;
    }
    case Kind::Map: {
        QMap<QString, QVariant> map;
        const QDomNodeList items = e.elementsByTagName(QStringLiteral("item"));
        for (int i = 0; i < items.count(); ++i) {
            const QDomElement item = items.at(i).toElement();
            // Values come back as strings whatever type they had when stored. If a key occurs
            // twice in the file, the later item wins.
            map.insert(detached(item.firstChildElement(QStringLiteral("key")).text()),
                       detached(item.firstChildElement(QStringLiteral("value")).text()));
        }
        return map;
    }
    }
    return QVariant();
}

// The caller must hold m_mutex, and the key must be a valid XML name, since it becomes the
// element's tag. Numbers and texts are changed in place, while lists and maps are rebuilt and so
// move to the end of the root.
void ConfigFileHandler::writeLocked(const QString &key, Kind kind, const QVariant &value)
{
    const QString name = detached(key);
    QDomElement root = doc.documentElement();
    QDomElement e = root.firstChildElement(name);
    switch (kind) {
    // The value sits in an attribute named after its kind: setDouble("GridStep", 10) gives the
    // element GridStep a double attribute of "10". Writing a key with another numeric kind adds a
    // second attribute beside the first.
    case Kind::Bool:
    case Kind::Int:
    case Kind::Double:
        if (e.isNull())
            e = root.appendChild(doc.createElement(name)).toElement();
        if (kind == Kind::Bool)
            e.setAttribute(QStringLiteral("bool"), value.toBool() ? 1 : 0);
        else if (kind == Kind::Int)
            e.setAttribute(QStringLiteral("long"), value.toLongLong());
        else
            e.setAttribute(QStringLiteral("double"), doubleText(value.toDouble()));
        break;
    case Kind::String:
    case Kind::Color: {
        const QString s =
            kind == Kind::String ? detached(value.toString()) : colorText(value.value<QColor>());
        // An XML reader drops text that is only blanks (the one-blank ASCII
        // separator); inside CDATA it survives the next load.
        const QDomNode text = (!s.isEmpty() && s.trimmed().isEmpty())
                                  ? QDomNode(doc.createCDATASection(s))
                                  : QDomNode(doc.createTextNode(s));
        if (e.isNull()) {
            e = root.appendChild(doc.createElement(name)).toElement();
            e.appendChild(text);
        } else if (e.hasChildNodes()) {
            // Replacing is needed because text() joins all text below the element: appending "ft"
            // to "Meter" would read as "Meterft". The branch below serves elements without a
            // child, as an empty element has after loading.
            e.replaceChild(text, e.firstChild());
        } else {
            e.appendChild(text);
        }
        break;
    }
    case Kind::List:
    case Kind::Map:
        // Dropping the old element removes its entries as well, so a shorter list leaves none of
        // the former ones behind.
        if (!e.isNull())
            root.removeChild(e);
        e = root.appendChild(doc.createElement(name)).toElement();
        if (kind == Kind::List) {
            e.setAttribute(QStringLiteral("type"), QStringLiteral("stringlist"));
            for (const QString &s : value.toStringList()) {
                QDomElement item = doc.createElement(QStringLiteral("string"));
                item.appendChild(doc.createTextNode(detached(s)));
                e.appendChild(item);
            }
        } else {
            e.setAttribute(QStringLiteral("type"), QStringLiteral("variantmap"));
            // QMap iterates in key order, so the same map is always written in the same order.
            const QMap<QString, QVariant> map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                QDomElement item = doc.createElement(QStringLiteral("item"));
                QDomElement k = doc.createElement(QStringLiteral("key"));
                k.appendChild(doc.createTextNode(detached(it.key())));
                QDomElement v = doc.createElement(QStringLiteral("value"));
                v.appendChild(doc.createTextNode(detached(it.value().toString())));
                item.appendChild(k);
                item.appendChild(v);
                e.appendChild(item);
            }
        }
        break;
    }
}

// All typed setters end here. The signal is emitted even if the new value equals the old one.
void ConfigFileHandler::set(const QString &key, Kind kind, const QVariant &value)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writeLocked(key, kind, value);
    }
    // Outside the lock: receivers may read the store again.
    emit propertyChange(key);
}

// Reading can change the store: a missing key is added with def and announced through
// propertyChange. The other typed getters work the same way, so none of them may be called with
// m_mutex held.
bool ConfigFileHandler::getBool(const QString &key, bool def)
{
    checkReader(key);
    bool created = false;
    const bool v = readOrCreate(key, Kind::Bool, def, created).toBool();
    if (created)
        emit propertyChange(key);
    return v;
}

qint64 ConfigFileHandler::getInt(const QString &key, qint64 def)
{
    checkReader(key);
    bool created = false;
    const qint64 v = readOrCreate(key, Kind::Int, def, created).toLongLong();
    if (created)
        emit propertyChange(key);
    return v;
}

double ConfigFileHandler::getDouble(const QString &key, double def)
{
    checkReader(key);
    bool created = false;
    const double v = readOrCreate(key, Kind::Double, def, created).toDouble();
    if (created)
        emit propertyChange(key);
    return v;
}

// A key that exists with an empty text returns that empty text, not def; callers that need a value
// must test for it, as checkUpdateConfig does with HTML-Template.
QString ConfigFileHandler::getQString(const QString &key, const QString &def)
{
    checkReader(key);
    bool created = false;
    const QString v = readOrCreate(key, Kind::String, def, created).toString();
    if (created) {
        qDebug() << "cannot read in config" << key;
        emit propertyChange(key);
    }
    return v;
}

QColor ConfigFileHandler::getQColor(const QString &key, const QColor &def)
{
    checkReader(key);
    bool created = false;
    const QColor v = readOrCreate(key, Kind::Color, def, created).value<QColor>();
    if (created)
        emit propertyChange(key);
    return v;
}

QStringList ConfigFileHandler::getQStringList(const QString &key, const QStringList &def)
{
    checkReader(key);
    bool created = false;
    const QStringList v = readOrCreate(key, Kind::List, def, created).toStringList();
    if (created) {
        qDebug() << " Name: " << key << " .... not found";
        emit propertyChange(key);
    }
    return v;
}

// The call that creates the key returns def itself with its value types intact; later calls return
// the values as strings.
QMap<QString, QVariant> ConfigFileHandler::getQVariantMap(const QString &key,
                                                          const QMap<QString, QVariant> &def)
{
    checkReader(key);
    bool created = false;
    const QMap<QString, QVariant> v = readOrCreate(key, Kind::Map, def, created).toMap();
    if (created) {
        qDebug() << " Name: " << key << " .... not found";
        emit propertyChange(key);
    }
    return v;
}

void ConfigFileHandler::setBool(const QString &key, bool value)
{
    set(key, Kind::Bool, value);
}

void ConfigFileHandler::setInt(const QString &key, qint64 value)
{
    set(key, Kind::Int, value);
}

void ConfigFileHandler::setDouble(const QString &key, double value)
{
    set(key, Kind::Double, value);
}

void ConfigFileHandler::setQString(const QString &key, const QString &value)
{
    set(key, Kind::String, value);
}

void ConfigFileHandler::setQColor(const QString &key, const QColor &value)
{
    set(key, Kind::Color, value);
}

void ConfigFileHandler::setQStringList(const QString &key, const QStringList &value)
{
    set(key, Kind::List, value);
}

void ConfigFileHandler::setQVariantMap(const QString &key, const QMap<QString, QVariant> &value)
{
    set(key, Kind::Map, value);
}

// With several bits in flag, one set bit is enough for true; a flag of 0 is always false. A
// missing key is created as 0, so all flags read as off.
bool ConfigFileHandler::getWaitFlag(quint64 flag)
{
    return (quint64(getInt(QStringLiteral("WaitFlags"), 0)) & flag) != 0;
}

void ConfigFileHandler::setWaitFlag(quint64 flag, bool on)
{
    qDebug() << "Update WaitFlag: " << flag << " " << on;
    const QString key = QStringLiteral("WaitFlags");
    checkReader(key);
    {
        // Read and write under one lock, so two threads changing different
        // bits do not lose each other's change.
        std::lock_guard<std::mutex> lock(m_mutex);
        const QDomElement e = doc.documentElement().firstChildElement(key);
        // The file holds a signed number, so the bits go through qint64 both ways: clearing flag 4
        // in -1 stores -5, and setting it again restores -1.
        quint64 flags = e.isNull() ? 0 : quint64(e.attribute(QStringLiteral("long")).toLongLong());
        flags = on ? (flags | flag) : (flags & ~flag);
        writeLocked(key, Kind::Int, qint64(flags));
    }
    emit propertyChange(key);
}

// ------------------------------------------------------------------- saving

bool ConfigFileHandler::saveXMLFile(const QString &path)
{
    // Held through the write: the document's texts are shared with whatever
    // a copy would hold, and saves of the same file must not overlap. A
    // save is one write and one rename, so getters wait only briefly.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A given path becomes the store's path from now on, even if the write below fails; an empty
    // one means the current file.
    if (!path.isEmpty())
        filePath = path;
    if (filePath.isEmpty())
        return false;
    return ktdefs::saveDomToFile(doc, filePath, 2);
}

// Locked because saveXMLFile may be replacing the path on another thread.
QString ConfigFileHandler::getFilePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return filePath;
}

// Changes only the root's attribute and emits no signal. It locks for itself, so it must be called
// without m_mutex held.
void ConfigFileHandler::stampVersion(double version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    doc.documentElement().setAttribute(kVersion, doubleText(version));
}

// ----------------------------------------------------------------- palettes

std::shared_ptr<colorSetting> ConfigFileHandler::getColorSetting(bool first)
{
    // Both palettes are built once, so later changes to the Vectorizer_ colours in the store do
    // not reach them. getQColor may emit propertyChange in here; a receiver that called
    // getColorSetting at that moment would deadlock on the same flag.
    std::call_once(m_paletteOnce, [this] {
        static const int shared[][4] = {
            {255, 0, 0, 64},      {0, 0, 255, 64},      {0, 255, 0, 64},
            {255, 255, 0, 64},    {255, 164, 0, 64},    {255, 224, 224, 255},
            {224, 224, 255, 255}, {224, 255, 224, 255}, {255, 255, 0, 255},
        };
        // Slots 9-35: the first palette has light colours on black, the
        // second dark colours on white.
        static const int light[][4] = {
            {0, 0, 0, 255},       {255, 255, 255, 192}, {255, 128, 128, 192}, {255, 0, 0, 192},
            {255, 255, 255, 192}, {255, 128, 128, 192}, {128, 128, 255, 64},  {255, 0, 0, 192},
            {255, 255, 255, 192}, {255, 255, 255, 255}, {255, 0, 0, 128},     {255, 255, 255, 128},
            {0, 0, 255, 192},     {255, 255, 255, 128}, {192, 192, 192, 255}, {0, 0, 0, 92},
            {255, 0, 0, 92},      {128, 128, 128, 255}, {0, 255, 0, 64},      {0, 0, 255, 64},
            {255, 0, 255, 192},   {255, 255, 0, 192},   {0, 255, 255, 192},   {255, 0, 0, 64},
            {0, 0, 255, 64},      {255, 0, 255, 64},    {0, 0, 0, 64},
        };
        // Row n of this table and of light describe the same slot, 9 + n, so a slot has to be
        // added or moved in both.
        static const int dark[][4] = {
            {255, 255, 255, 255}, {0, 0, 0, 192},       {255, 0, 0, 192},     {255, 0, 0, 192},
            {0, 0, 0, 192},       {255, 0, 0, 192},     {0, 0, 255, 64},      {255, 0, 0, 64},
            {0, 0, 0, 192},       {0, 0, 0, 255},       {128, 128, 128, 128}, {0, 0, 0, 128},
            {0, 0, 255, 64},      {0, 0, 0, 128},       {192, 192, 192, 255}, {0, 0, 0, 92},
            {255, 0, 0, 92},      {128, 128, 128, 255}, {0, 255, 0, 64},      {0, 0, 255, 64},
            {255, 0, 255, 192},   {255, 255, 0, 192},   {0, 255, 255, 192},   {255, 0, 0, 64},
            {0, 0, 255, 64},      {255, 0, 255, 64},    {0, 255, 255, 64},
        };
        // own is a bare pointer without a length, so a table must have 27 rows: slot 9 reads row 0
        // and slot 35 reads row 26.
        auto make = [this](quint8 index, const int(*own)[4]) {
            auto p = std::make_shared<colorSetting>();
            p->paletteIndex = index;
            for (int i = 0; i < 9; ++i)
                p->colors[i].setRgb(shared[i][0], shared[i][1], shared[i][2], shared[i][3]);
            for (int i = 9; i < 36; ++i)
                p->colors[i].setRgb(own[i - 9][0], own[i - 9][1], own[i - 9][2], own[i - 9][3]);
            // The last four slots follow the user's settings and are the same in both palettes.
            // These defaults repeat those in standardValues and apply only when the key is
            // missing.
            p->colors[36] =
                getQColor(QStringLiteral("Vectorizer_PointColor"), QColor(0, 0, 255, 192));
            p->colors[37] =
                getQColor(QStringLiteral("Vectorizer_SelectedPointColor"), QColor(255, 0, 0, 192));
            p->colors[38] =
                getQColor(QStringLiteral("Vectorizer_LineColor"), QColor(255, 0, 255, 192));
            p->colors[39] =
                getQColor(QStringLiteral("Vectorizer_SelectedLineColor"), QColor(255, 0, 0, 192));
            return p;
        };
        palette0 = make(0, light);
        palette1 = make(1, dark);
    });
    // Callers share the palette object itself, so a change made through one pointer is seen by all
    // its holders.
    return first ? palette0 : palette1;
}
