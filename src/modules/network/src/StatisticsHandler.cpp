/*
 * Counts how the program is used in an XML file per month and uploads the files of earlier months.
 * Callers put a path and a value into a queue with addToQueue; a timer has processQueue drain it
 * every five seconds, turn the entries into counts, sets or crash checks in the document and save
 * it. The mutex guards the queue and the pause flag, while the document, month and uploadFiles are
 * used without it and so belong to the handler's own thread. At construction, finished months are
 * renamed as pending, sent by NetworkUploader, and then deleted or renamed back in uploadResult.
 */
#include "StatisticsHandler.h"

#include "NetworkUploader.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementMerger.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QStandardPaths>
#include <QTimer>

namespace {

const char *kDefaultEndpoint = "https://stats.mireveld.example/reports/StatisticFileUpload.php";

// Without an application object the sub-path falls back to a fixed one; cleanPath removes doubled
// slashes where home and sub-path meet.
QString defaultSettingsFolder()
{
    const QString home = QStandardPaths::standardLocations(QStandardPaths::HomeLocation).value(0);
    MireveldApplication *app = MireveldApplication::instance();
    const QString sub = app ? app->settingsSubPath : QStringLiteral("/.config/Mireveld 3.x/");
    return QDir::cleanPath(home + sub);
}

// An importer's suffix as an element name: first letter upper case, "3ds"
// as "Ds3", and whatever else is no valid XML name made into one.
QString importerName(const QString &value)
{
    QString name = value.trimmed().toLower();
    if (name == QLatin1String("3ds"))
        name = QStringLiteral("ds3");
    // Characters outside a-z, 0-9 and the underscore are dropped: ".e57" becomes "e57" here and
    // "E57" at the end.
    QString clean;
    for (QChar c : name)
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_'))
            clean += c;
    if (clean.isEmpty())
        return QStringLiteral("None");
    // A digit cannot start an XML name, so "7z" becomes "_7z". A leading underscore is doubled,
    // which keeps "_7z" apart from it as "__7z".
    if (clean[0].isDigit() || clean[0] == QLatin1Char('_'))
        clean.prepend(QLatin1Char('_'));
    else
        clean[0] = clean[0].toUpper();
    return clean;
}

// checkCrash splits this text at the dots and expects six numbers, so format and parser must
// change together.
QString crashTimeText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss"));
}

} // namespace

std::shared_ptr<StatisticsHandler> StatisticsHandler::getInstance()
{
    // The first call builds the handler and starts its timer, so it has to come from a thread that
    // runs an event loop.
    static std::shared_ptr<StatisticsHandler> instance = std::make_shared<StatisticsHandler>();
    return instance;
}

StatisticsHandler::StatisticsHandler(const QString &settings, const QUrl &uploadUrl)
    : QObject(nullptr), month(QDate::currentDate()),
      settingsFolder(settings.isEmpty() ? defaultSettingsFolder() : settings),
      endpoint(uploadUrl.isEmpty() ? QUrl(QString::fromLatin1(kDefaultEndpoint)) : uploadUrl)
{
    qRegisterMetaType<std::shared_ptr<Element>>("std::shared_ptr<Element>");
    statisticsFolder = QFileInfo(settingsFolder + QStringLiteral("/Statistics"));
    // mkdir makes one level, so the settings folder itself must exist; a Statistics folder already
    // there is left as it is.
    QDir(settingsFolder).mkdir(QStringLiteral("Statistics"));

    monthFile = getStatisticFileOfTheMonth(month);
    // Without a month file the handler stays idle: no document, no timer and no upload.
    if (monthFile.isEmpty()) {
        qDebug() << "StatisticsHandler::StatisticsHandler"
                 << " getStatisticFileOfTheMonth ... returns empty string";
        return;
    }
    // processElement ignores types missing here; a new type needs an entry, and a case in its
    // switch if more than a count is wanted.
    elementTypes = {
        ElementType::Dist,           ElementType::Area,           ElementType::Text,
        ElementType::Section,        ElementType::Angle,          ElementType::Volume,
        ElementType::Mesh,           ElementType::HeightPoint,    ElementType::Merger,
        ElementType::WebExport,      ElementType::Transform,      ElementType::CylindricalSection,
        ElementType::PolySection,    ElementType::CurveSection,   ElementType::Registration,
        ElementType::CloudExport,    ElementType::PhotoMatch,     ElementType::SphereFeature,
        ElementType::TargetFeature,  ElementType::PlaneFeature,   ElementType::FeatureFind,
        ElementType::Correspondence, ElementType::AutoVectorizer, ElementType::VectorizerGroup,
        ElementType::ProfileLines,   ElementType::Colorize};
    // monthFile must be set before this, since loadXMLFile compares its path with it and may clear
    // it.
    xml = std::make_shared<XMLFileHandler>(loadXMLFile(monthFile));
    queueStartUpEntries();
    uploadStatFiles();
    timer = std::make_shared<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, &StatisticsHandler::processQueue);
    timer->start(5000);
}

StatisticsHandler::~StatisticsHandler()
{
    // The uploader signals into this object, so it is waited for before the members go.
    if (uploader)
        uploader->wait();
}

// Runs at construction and again after a change of month, so a new file gets its own languages,
// unit and country, and a run across months queues a StartUp entry for both.
void StatisticsHandler::queueStartUpEntries()
{
    auto config = ConfigFileHandler::getInstance();
    addToQueue(QStringLiteral("/Statistics/System/Crash"), QVariant());
    addToQueue(QStringLiteral("/Statistics/System/Languages"),
               config->getQString(QStringLiteral("Language"), QString()));
    addToQueue(QStringLiteral("/Statistics/System/StartUp"), QVariant());
    QString unit = config->getQString(QStringLiteral("GlobalUnit"), QString());
    addToQueue(QStringLiteral("/Statistics/System/GuiUnit"),
               ktdefs::unit2shortQString(
                   unit.isEmpty() ? ktdefs::METER : ktdefs::unitFromString(unit), 1));
    addToQueue(QStringLiteral("/Statistics/System/Country"), ktdefs::getSystemLanguage());
}

bool StatisticsHandler::isPaused()
{
    std::lock_guard<std::mutex> lock(mutex);
    return paused;
}

// Under the mutex: lockers live on other threads than the callers of
// addToQueue.
void StatisticsHandler::setPaused(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    paused = on;
}

void StatisticsHandler::addToQueue(QString xPath, QVariant value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Entries offered during a pause are dropped, not kept for later; those already queued are
    // still processed.
    if (paused)
        return;
    // Path and value share an index in two lists, so both appends stay under one lock.
    xPaths.append(xPath);
    queue.append(value);
}

QDomDocument StatisticsHandler::newDocument()
{
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    doc.appendChild(doc.implementation().createDocumentType(QStringLiteral("Statistics"), QString(),
                                                            QString()));
    QDomElement root = doc.createElement(QStringLiteral("Statistics"));
    // loadXMLFile rejects a root without a version, so a file written without it would be set
    // aside at the next start.
    root.setAttribute(QStringLiteral("version"), QString::number(1.0));
    doc.appendChild(root);
    return doc;
}

QString StatisticsHandler::getStatisticFileOfTheMonth(QDate m)
{
    // March 2024 gives "032024.stats", the form splitStr2Components reads back.
    const QString path = statisticsFolder.absoluteFilePath() + QLatin1Char('/') +
                         m.toString(QStringLiteral("MMyyyy")) + QStringLiteral(".stats");
    if (!QFileInfo::exists(path)) {
        qInfo() << "This month file does not exist yet";
        QDomDocument doc = newDocument();
        if (!ktdefs::saveDomToFile(doc, path, 2)) {
            qDebug() << "Creating new xml for statistics failed: " << path;
            return QString();
        }
    }
    return path;
}

QDomDocument StatisticsHandler::loadXMLFile(QString path)
{
    // The shared reader refuses what is no regular file (a pipe would block
    // the start) and what is too large before reading it.
    QDomDocument doc;
    QString error;
    if (XMLFileHandler::readChecked(path, doc, &error) &&
        doc.documentElement().tagName() == QLatin1String("Statistics") &&
        !doc.documentElement().attribute(QStringLiteral("version")).isEmpty())
        return doc;
    qDebug() << "StatisticsHandler::loadXMLFile"
             << "Error: cannot read the statistics file" << path << error;
    // The counts of a file we cannot read are the user's; they are kept
    // aside (under a name the upload does not pick) rather than overwritten.
    const QString aside =
        path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentSecsSinceEpoch());
    if (QFile::exists(path) && !QFile::rename(path, aside)) {
        qWarning() << Q_FUNC_INFO << "cannot keep" << path << "aside; it is not written";
        // With an empty monthFile processQueue does not save, so the file that could not be moved
        // keeps its content.
        if (path == monthFile)
            monthFile.clear();
    }
    return newDocument();
}

// Has two uses: a valid date is just compared with today, while an invalid one stands for the
// handler's month and moves it forward when a new one has begun.
bool StatisticsHandler::isNewMonth(QDate date)
{
    const QDate today = QDate::currentDate();
    const QDate compared = date.isValid() ? date : month;
    // Year times 100 plus month orders across years: January 2025 is 202501 and exceeds 202412 for
    // December 2024.
    const bool newer =
        today.year() * 100 + today.month() > compared.year() * 100 + compared.month();
    if (!date.isValid() && newer) {
        qDebug() << "StatisticsHandler::isNewMonth"
                 << "Is true. Create new file.";
        month = today;
    }
    return newer;
}

QDomElement StatisticsHandler::lookup(const QString &key)
{
    const QList<QDomNode> nodes = xml->getXPathDom(key);
    // A path without a match gives a null element, which addCount and addValueToSet pass over.
    return nodes.isEmpty() ? QDomElement() : nodes.first().toElement();
}

QDomElement StatisticsHandler::child(QDomElement parent, const QString &name)
{
    return xml->getOrCreateElement(parent, name);
}

void StatisticsHandler::addCount(QDomElement element, const QString &attribute, int increment)
{
    if (element.isNull())
        return;
    bool ok = false;
    // A missing or unreadable number counts as 0, so the first increment of 1 writes "1". The
    // element is a handle on the document's node, so the by-value parameter still changes the
    // document.
    const int current = element.attribute(attribute).toInt(&ok);
    element.setAttribute(attribute, QString::number((ok ? current : 0) + increment));
}

void StatisticsHandler::addValueToSet(QDomElement element, const QString &value)
{
    // An empty value (a setting never made) is no member of the set.
    if (element.isNull() || value.isEmpty())
        return;
    // The set is kept as sorted text: adding "en" to "de, fr" gives "de, en, fr", and adding it
    // again changes nothing. A value must not contain the separator, or it would be split on the
    // next read.
    QStringList values = element.text().split(QStringLiteral(", "), Qt::SkipEmptyParts);
    if (!values.contains(value))
        values.append(value);
    values.sort(Qt::CaseSensitive);
    const QString text = values.join(QStringLiteral(", "));
    // Child elements may follow the text, so just the first text node is replaced; if there is
    // none, the new one goes in front, also when the element is empty.
    QDomNode first = element.firstChild();
    if (first.isText())
        first.setNodeValue(text);
    else
        element.insertBefore(element.ownerDocument().createTextNode(text), first);
}

void StatisticsHandler::processQueue()
{
    QStringList keys;
    QList<QVariant> values;
    {
        // Swapping with empty lists keeps the lock short: callers of addToQueue never wait for the
        // XML work or the save.
        std::lock_guard<std::mutex> lock(mutex);
        keys.swap(xPaths);
        values.swap(queue);
    }
    if (values.isEmpty() || !xml)
        return;
    if (keys.size() != values.size()) {
        qDebug() << "queueProcess & xPathsProcess are not equal of size";
        return;
    }
    for (int i = 0; i < keys.size(); ++i) {
        const QString &key = keys[i];
        const QVariant &value = values[i];
        // The first group whose name occurs in the key decides; a key of no group is dropped.
        if (key.contains(groupElements)) {
            if (value.canConvert<std::shared_ptr<Element>>()) {
                auto element = value.value<std::shared_ptr<Element>>();
                if (element)
                    processElement(element, key);
            }
        } else if (key.contains(groupImporter)) {
            addCount(lookup(key + QLatin1Char('/') + importerName(value.toString())),
                     countAttribute, 1);
        } else if (key.contains(groupSystem)) {
            QDomElement element = lookup(key);
            // A null element has an empty tag and ends in addCount, where it is ignored.
            const QString tag = element.tagName();
            if (tag == QLatin1String("Crash"))
                checkCrash(key);
            else if (tag == QLatin1String("Languages") || tag == QLatin1String("GuiUnit") ||
                     tag == QLatin1String("Country"))
                addValueToSet(element, value.toString());
            else
                addCount(element, countAttribute, 1);
        }
    }
    QDomDocument doc = xml->getDocument();
    // On failure the counts stay in the document and are written with the next batch that saves.
    if (monthFile.isEmpty() || !ktdefs::saveDomToFile(doc, monthFile, 2)) {
        qDebug() << "Saving xml for statistics failed";
        return;
    }
    // Checked after the save, so this batch still goes to the old month's file. isNewMonth has by
    // then moved month, from which the next file is named.
    if (isNewMonth(QDate())) {
        monthFile = getStatisticFileOfTheMonth(month);
        if (monthFile.isEmpty()) {
            qDebug() << "StatisticsHandler::processQueue"
                     << "XML file empty";
            return;
        }
        xml = std::make_shared<XMLFileHandler>(loadXMLFile(monthFile));
        queueStartUpEntries();
    }
}

void StatisticsHandler::checkCrash(QString key)
{
    // A missing dump file gives an invalid time, which the checks below rely on.
    const QDateTime dump =
        QFileInfo(settingsFolder + QStringLiteral("/Mireveld64.dmp")).lastModified();
    QDomElement crash = lookup(key);
    QDomElement last = lookup(key + QStringLiteral("/LastCrash"));
    if (last.isNull())
        return;
    const QString text = last.text();
    auto setText = [&last](const QString &t) {
        QDomNode first = last.firstChild();
        if (first.isText())
            first.setNodeValue(t);
        else
            last.appendChild(last.ownerDocument().createTextNode(t));
    };
    // The first check sets a starting point without counting: a dump already there may be from
    // before this file.
    if (text.isEmpty()) {
        setText(crashTimeText(dump.isValid() ? dump : QDateTime::currentDateTime()));
        return;
    }
    // Year to second, as in "2024.03.05.14.07.09"; other text is left as found, and no crash is
    // counted.
    const QStringList f = text.split(QLatin1Char('.'));
    if (f.size() != 6) {
        qWarning() << Q_FUNC_INFO << "unreadable LastCrash" << text;
        return;
    }
    int n[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        n[i] = f[i].toInt(&ok);
        if (!ok) {
            qWarning() << Q_FUNC_INFO << "unreadable LastCrash" << text;
            return;
        }
    }
    const QDateTime stored(QDate(n[0], n[1], n[2]), QTime(n[3], n[4], n[5]));
    // secsTo is negative when the stored time is earlier: stored 14:00:00 and dump 14:00:10 give
    // -10. A dump equal to the stored time gives 0 and is not counted twice.
    if (dump.isValid() && stored.isValid() && dump.secsTo(stored) < 0) {
        setText(crashTimeText(dump));
        addCount(crash, countAttribute, 1);
    }
}

void StatisticsHandler::processElement(std::shared_ptr<Element> element, QString key)
{
    const int type = element->getType();
    if (!elementTypes.contains(type))
        return;
    QString name = element->typeName().replace(QLatin1Char(' '), QLatin1Char('_'));
    // One type number covers both kinds; a section with a projection other than 1 is counted as
    // Layout.
    if (type == ElementType::Section && element->getProjection() != 1)
        name = QStringLiteral("Layout");
    QDomElement typeElement = lookup(key + QLatin1Char('/') + name);
    if (typeElement.isNull())
        return;
    // The type's own count goes up first; the switch then adds details in child elements.
    addCount(typeElement, countAttribute, 1);

    switch (type) {
    case ElementType::Section:
    case ElementType::CylindricalSection:
    case ElementType::PolySection:
    case ElementType::CurveSection:
        addUnits(typeElement, element);
        addExportTypes(typeElement, element);
        addImageResolution(typeElement, element);
        addImageFileFormat(typeElement, element);
        break;
    case ElementType::Mesh:
        addUnits(typeElement, element);
        addExportTypes(typeElement, element);
        break;
    case ElementType::Merger:
        addUnits(typeElement, element);
        addExportTypes(typeElement, element);
        if (auto *m = dynamic_cast<ElementMerger *>(element.get()))
            addCount(child(typeElement, QStringLiteral("ImageFileFormat")),
                     ktdefs::imageType2QString(m->getImageType()), 1);
        break;
    case ElementType::WebExport:
        if (auto *w = dynamic_cast<ElementWeb *>(element.get())) {
            static const QStringList modes{"none", "planar", "bubble", "pointcloud"};
            const int mode = w->getPanoViewType();
            // A mode outside the list has no name; it is counted as such.
            addCount(child(typeElement, QStringLiteral("Panorama")),
                     mode >= 0 && mode < modes.size() ? modes[mode] : QStringLiteral("unknown"), 1);
            // Adds the number of files, not 1, so the attribute is a running total.
            addCount(child(typeElement, QStringLiteral("ExternFiles")), countAttribute,
                     w->getCustomFiles().size());
        }
        addExportTypes(typeElement, element);
        break;
    case ElementType::Registration: {
        QList<std::shared_ptr<ElementScan>> scans;
        for (const auto &e : element->getChildren(ElementType::Scan, true))
            if (auto s = std::dynamic_pointer_cast<ElementScan>(e))
                scans.append(s);
        addCount(child(typeElement, QStringLiteral("Scans")), countAttribute,
                 countUsableScans(scans));
        break;
    }
    case ElementType::CloudExport:
        if (auto *c = dynamic_cast<ElementCloudExport *>(element.get())) {
            static const QStringList filters{"scanpoints", "octree", "elevation", "separatescans"};
            const int f = c->getFilter();
            // Filter 1 counts as "octree", 4 or -1 as "unknown".
            addCount(child(typeElement, QStringLiteral("Filter")),
                     f >= 0 && f < filters.size() ? filters[f] : QStringLiteral("unknown"), 1);
        }
        addExportTypes(typeElement, element);
        break;
    case ElementType::FeatureFind:
        if (auto *f = dynamic_cast<ElementFeatureFind *>(element.get())) {
            if (f->isSearchSpheres())
                addCount(child(typeElement, QStringLiteral("Spheres")), countAttribute, 1);
            if (f->isSearchTargets())
                addCount(child(typeElement, QStringLiteral("Targets")), countAttribute, 1);
            if (f->isSearchPlanes())
                addCount(child(typeElement, QStringLiteral("Planes")), countAttribute, 1);
        }
        break;
    case ElementType::VectorizerGroup:
        addLines(typeElement, element);
        addCurves(typeElement, element);
        addPoints(typeElement, element);
        addUnits(typeElement, element);
        addExportTypes(typeElement, element);
        break;
    case ElementType::ProfileLines:
        addLines(typeElement, element);
        addCurves(typeElement, element);
        addPoints(typeElement, element);
        break;
    default:
        break;
    }
}

void StatisticsHandler::addUnits(QDomElement typeElement, std::shared_ptr<Element> element)
{
    // The attribute is named after the unit, so usage is counted by unit.
    if (auto *p = dynamic_cast<ElementProcessable *>(element.get()))
        addCount(child(typeElement, QStringLiteral("Units")),
                 ktdefs::unit2shortQString(ktdefs::UNITS(p->getUnit()), 1), 1);
}

void StatisticsHandler::addExportTypes(QDomElement typeElement, std::shared_ptr<Element> element)
{
    auto *p = dynamic_cast<ElementProcessable *>(element.get());
    if (!p)
        return;
    QDomElement e = child(typeElement, QStringLiteral("Export"));
    for (int t : p->getExportTypes()) {
        // An index outside the suffix list has no name to count under and is skipped.
        if (t < 0 || t >= ktdefs::EXPORT_SUFFIXES.size())
            continue;
        // An XML name cannot start with a digit.
        addCount(e, t == 15 ? QStringLiteral("ds3") : ktdefs::EXPORT_SUFFIXES[t], 1);
    }
}

void StatisticsHandler::addImageResolution(QDomElement typeElement,
                                           std::shared_ptr<Element> element)
{
    // The leading m makes a valid attribute name of a number: 0.005 is counted as "m0.005".
    if (auto *s = dynamic_cast<ElementBaseSection *>(element.get()))
        addCount(child(typeElement, QStringLiteral("ImageResolution")),
                 QStringLiteral("m%1").arg(s->getTileRes(), 0, 'g', 6), 1);
}

void StatisticsHandler::addImageFileFormat(QDomElement typeElement,
                                           std::shared_ptr<Element> element)
{
    if (auto *s = dynamic_cast<ElementBaseSection *>(element.get()))
        addCount(child(typeElement, QStringLiteral("ImageFileFormat")),
                 ktdefs::imageType2QString(s->getImgExt()), 1);
}

void StatisticsHandler::addLines(QDomElement typeElement, std::shared_ptr<Element> element)
{
    addCount(child(typeElement, QStringLiteral("Lines")), countAttribute,
             element->getChildren(ElementType::VecLine, false).size());
}

void StatisticsHandler::addCurves(QDomElement typeElement, std::shared_ptr<Element> element)
{
    addCount(child(typeElement, QStringLiteral("Curves")), countAttribute,
             element->getChildren(ElementType::VecCurve, false).size());
}

void StatisticsHandler::addPoints(QDomElement typeElement, std::shared_ptr<Element> element)
{
    // A point shared by two lines is one point.
    QMap<QUuid, int> points;
    // The map's keys are the distinct ids; lines A-B and B-C give three points. Points of curves
    // are not looked at.
    for (const auto &line : element->getChildren(ElementType::VecLine, false))
        for (const auto &p : line->getChildren(ElementType::VecPoint, false))
            points.insert(p->getUuid(), 0);
    addCount(child(typeElement, QStringLiteral("Points")), countAttribute, points.size());
}

// ---- upload of earlier months ----

bool StatisticsHandler::uploadAllowed(const QUrl &url)
{
    // Usage data leaves the machine encrypted only; a loopback address never
    // leaves it.
    if (url.scheme() == QLatin1String("https"))
        return true;
    // A numeric loopback address passes; a host name other than localhost parses to a null address
    // and is refused over http, without a lookup.
    return url.scheme() == QLatin1String("http") &&
           (url.host() == QLatin1String("localhost") || QHostAddress(url.host()).isLoopback());
}

bool StatisticsHandler::splitStr2Components(QString fileName, QDate &m)
{
    // Cuts at the first dot and then the first underscore, so "032024.stats" and the pending
    // "032024_.stats" both give "032024".
    const QString first = fileName.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('_'), 0, 0);
    bool okMonth = false, okYear = false;
    const int mm = first.left(2).toInt(&okMonth);
    const int yyyy = first.right(4).toInt(&okYear);
    // The length check matters because left(2) and right(4) would also read "03x2024" as March
    // 2024. "132024" has no such month and gives an invalid date.
    m = (okMonth && okYear && first.size() == 6) ? QDate(yyyy, mm, 1) : QDate();
    if (!m.isValid()) {
        qDebug() << "StatisticsHandler::splitStr2Components"
                 << "Faild to parse: " << fileName;
        return false;
    }
    return true;
}

QStringList StatisticsHandler::getStatFiles(int filter)
{
    QDir dir(statisticsFolder.absoluteFilePath());
    if (!dir.exists())
        QDir(settingsFolder).mkdir(QStringLiteral("Statistics"));
    QStringList names;
    for (const QFileInfo &info :
         dir.entryInfoList(QDir::Files | QDir::Readable | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        // A file set aside by loadXMLFile ends in ".unreadable-" and a number, so its suffix is
        // not stats.
        if (info.suffix().toLower() != QLatin1String("stats"))
            continue;
        // "032024_" splits into two fields and is pending; "032024" is one field and a month file.
        // Filter 2 picks the former, 3 the latter if its month is over.
        const QStringList fields = info.completeBaseName().split(QLatin1Char('_'));
        if (filter == 2 && fields.size() == 2) {
            names << info.fileName();
        } else if (filter == 3 && fields.size() == 1) {
            QDate m;
            if (splitStr2Components(info.fileName(), m) && isNewMonth(m))
                names << info.fileName();
        }
    }
    return names;
}

bool StatisticsHandler::uploadStatFiles()
{
    // These checks come before the renaming, so a refused upload leaves the files under their
    // month names.
    if (!ConfigFileHandler::getInstance()->getBool(QStringLiteral("UploadStatisticFile"), true))
        return false;
    if (MireveldApplication *app = MireveldApplication::instance())
        if (int(app->revision) % 2 != 0)
            return false;
    if (!uploadAllowed(endpoint)) {
        qWarning() << Q_FUNC_INFO << "refusing an unencrypted upload to" << endpoint.toString();
        return false;
    }

    for (const QString &name : getStatFiles(3)) {
        QDate m;
        if (!splitStr2Components(name, m))
            continue;
        const QFileInfo file(getStatisticFileOfTheMonth(m));
        const QString pending = file.absolutePath() + QLatin1Char('/') + file.completeBaseName() +
                                QStringLiteral("_.") + file.suffix();
        // "032024.stats" becomes "032024_.stats", which takes it out of the month files while it
        // is under way.
        if (QFile::rename(file.absoluteFilePath(), pending))
            uploadFiles << pending;
        else
            qDebug() << "StatisticsHandler::uploadStatFiles"
                     << "Renaming was not successful. ";
    }
    if (uploadFiles.isEmpty())
        return true;

    TicTocHelper tictoc(QStringLiteral("StatisticsHandler::uploadStatFiles"));
    // A former uploader may still run; it is waited for before the pointer is replaced.
    if (uploader)
        uploader->wait();
    uploader = std::make_shared<NetworkUploader>();
    // The signals come from the worker thread, so uploadResult is queued to this object's thread
    // and uploadFiles needs no lock.
    connect(uploader.get(), &NetworkUploader::uploadSuccess, this,
            &StatisticsHandler::uploadResult);
    // A server that does not answer in time has not got the files: they
    // are offered again at the next start.
    connect(uploader.get(), &NetworkUploader::timeOut, this, &StatisticsHandler::uploadResult);
    // A false return comes without a signal, so uploadResult is called by hand to give the files
    // their names back.
    if (!uploader->uploadFilePHPScript(endpoint, uploadFiles, QString())) {
        qDebug() << "StatisticsHandler::uploadStatFiles"
                 << "Starting File upload thread was not successful.";
        uploadResult(false);
        return false;
    }
    return true;
}

void StatisticsHandler::uploadResult(bool success)
{
    qDebug() << "StatisticsHandler::uploadResult"
             << "Was success: " << success;
    const QString folder = statisticsFolder.absoluteFilePath();
    if (success) {
        uploadFiles.clear();
        for (const QString &name : getStatFiles(2))
            QFile::remove(folder + QLatin1Char('/') + name);
        return;
    }
    for (const QString &path : uploadFiles) {
        const QFileInfo info(path);
        // Undoes the renaming: the base name "032024_" is cut at the underscore, which gives
        // "032024.stats" again.
        const QString restored = info.absolutePath() + QLatin1Char('/') +
                                 info.completeBaseName().section(QLatin1Char('_'), 0, 0) +
                                 QStringLiteral(".stats");
        if (!QFile::rename(path, restored))
            qDebug() << "StatisticsHandler::uploadResult"
                     << "Rename not successful";
    }
    // Restored files are month files again; they are not pending any more.
    uploadFiles.clear();
}

StatisticsHandleLocker::StatisticsHandleLocker()
{
    // The pause is a flag, not a count, so it ends with the first locker destroyed.
    StatisticsHandler::getInstance()->setPaused(true);
}

StatisticsHandleLocker::~StatisticsHandleLocker()
{
    StatisticsHandler::getInstance()->setPaused(false);
}
