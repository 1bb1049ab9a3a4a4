/*
 * Reads and creates the XML documents behind project and layout files, and converts the file paths
 * they hold. On reading, the bytes are fetched, decoded if they look like UTF-16 and handed to the
 * XML parser, with the ways of failing kept apart for the caller. storedForm turns a path into the
 * text that goes into a file, and findOnDisk repairs the letter case of a path that is not on disk
 * as written. The attribute tables are built on first use and then shared; nothing else is kept
 * between calls.
 */
#include "projectfiles/projectFiles.h"

#include "foundation/MireveldApplication.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCodec>

#include <algorithm>

namespace projectfiles {

namespace {

// Without a byte order mark, an XML document in UTF-16 starts with "<" and a
// zero byte in one order or the other; the parser's own detection would take
// such bytes for UTF-8.
const char *utf16CodecWithoutBom(const QByteArray &bytes)
{
    // Both tests below look at two bytes; a shorter file goes to the parser as it is.
    if (bytes.size() < 2)
        return nullptr;
    // The bytes 3C 00 are a little-endian "<" and 00 3C a big-endian one. UTF-8 text such as 3C 3F
    // and the byte order mark FF FE have no zero in the first two bytes, so they are left to the
    // parser.
    if (bytes.at(0) != '\0' && bytes.at(1) == '\0')
        return "UTF-16LE";
    if (bytes.at(0) == '\0' && bytes.at(1) != '\0')
        return "UTF-16BE";
    return nullptr;
}

} // namespace

const QHash<QString, QStringList> &projectAttributeOrder()
{
    // As the project file's table of elements lists them.
    static const QHash<QString, QStringList> order = {
        {QStringLiteral("SourceFile"), {QStringLiteral("type"), QStringLiteral("relative")}},
        {QStringLiteral("FilePath"), {QStringLiteral("type"), QStringLiteral("relative")}},
    };
    return order;
}

const QHash<QString, QStringList> &layoutAttributeOrder()
{
    // As the layout file's table of elements lists them, and for the
    // annotations as the elements write theirs: the common element
    // attributes first, then the type.
    static const QStringList matrix = {QStringLiteral("rows"), QStringLiteral("cols"),
                                       QStringLiteral("type")};
    // The sequence inside a list is what counts: moving a name changes the bytes of saved layouts
    // that hold the element.
    static const QHash<QString, QStringList> order = {
        {QStringLiteral("SourceFile"), {QStringLiteral("type"), QStringLiteral("relative")}},
        {QStringLiteral("FilePath"), {QStringLiteral("type"), QStringLiteral("relative")}},
        {QStringLiteral("LogoFilePath"), {QStringLiteral("type"), QStringLiteral("relative")}},
        {QStringLiteral("Scan"),
         {QStringLiteral("id"), QStringLiteral("valid"), QStringLiteral("name")}},
        {QStringLiteral("Motion"), matrix},
        {QStringLiteral("ProjectionMatrix"), matrix},
        {QStringLiteral("AdditionalTileProjectionMatrix"), matrix},
        {QStringLiteral("Point3d"), QStringList{QStringLiteral("id")} + matrix},
        {QStringLiteral("Layer"),
         {QStringLiteral("id"), QStringLiteral("type"), QStringLiteral("projection"),
          QStringLiteral("unit"), QStringLiteral("background"), QStringLiteral("amplifying"),
          QStringLiteral("mix"), QStringLiteral("baseshift"), QStringLiteral("model")}},
        {QStringLiteral("Size"), {QStringLiteral("u"), QStringLiteral("v")}},
        {QStringLiteral("TileGeometry"),
         {QStringLiteral("width"), QStringLiteral("resolution"), QStringLiteral("minvalue"),
          QStringLiteral("maxvalue")}},
        {QStringLiteral("ScanGeometry"),
         {QStringLiteral("range"), QStringLiteral("low"), QStringLiteral("high")}},
        {QStringLiteral("TileColorSettings"),
         {QStringLiteral("backcolor"), QStringLiteral("imagebitdepth"),
          QStringLiteral("mixintensity"), QStringLiteral("mixcolor")}},
        {QStringLiteral("Element"),
         {QStringLiteral("name"), QStringLiteral("flags"), QStringLiteral("time"),
          QStringLiteral("uuid"), QStringLiteral("type")}},
        {QStringLiteral("Geometry"), {QStringLiteral("resolution"), QStringLiteral("range")}},
        {QStringLiteral("Export"),
         {QStringLiteral("html"), QStringLiteral("pdf"), QStringLiteral("dxf"),
          QStringLiteral("dwg"), QStringLiteral("dae"), QStringLiteral("autodesk3ds"),
          QStringLiteral("stp"), QStringLiteral("stl"), QStringLiteral("xyz"),
          QStringLiteral("unit"), QStringLiteral("extension"), QStringLiteral("extra")}},
        {QStringLiteral("ColorRamp"), {QStringLiteral("discrete"), QStringLiteral("dynamic")}},
    };
    return order;
}

ReadResult readDomFile(const QString &path, QDomDocument &doc, QString *error)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one. Asking for the link itself makes
    // that case Unreadable instead of Missing, so the caller does not start a new document in its
    // place.
    if (path.isEmpty() || (!info.exists() && !info.isSymLink()))
        return ReadResult::Missing;
    QFile file(path);
    if (!ktdefs::isRegularFile(path) || !file.open(QIODevice::ReadOnly))
        return ReadResult::Unreadable;
    const QByteArray bytes = file.readAll();
    // A read that breaks off still returns the bytes it got; without this check the cut text would
    // be reported as Unparsable.
    if (file.error() != QFileDevice::NoError)
        return ReadResult::Unreadable;

    QString message;
    bool parsed = false;
    if (const char *codec = utf16CodecWithoutBom(bytes)) {
        const QString text = QTextCodec::codecForName(codec)->toUnicode(bytes);
        parsed = XMLFileHandler::parseChecked(text, doc, &message);
    } else {
        parsed = XMLFileHandler::parseChecked(bytes, doc, &message);
    }
    if (!parsed) {
        if (error)
            *error = message;
        return ReadResult::Unparsable;
    }
    return ReadResult::Ok;
}

QDomDocument newDocument(const QString &root)
{
    // The name goes into the document type only. The root element is not created here, so the
    // caller has to append it after the declaration.
    QDomDocument doc(root);
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    return doc;
}

QString creationText()
{
    // These values stand when there is no application object. The 'g' format drops trailing zeros,
    // so the text then ends in "3 R 0".
    double version = 3.0;
    double revision = 0.0;
    if (const MireveldApplication *app = MireveldApplication::instance()) {
        version = app->version;
        revision = app->revision;
    }
    return QStringLiteral("%1 %2 R %3")
        .arg(QCoreApplication::applicationName(), QString::number(version, 'g', 6),
             QString::number(revision, 'g', 6));
}

QString storedForm(const QString &filePath, const QString &path, bool *relative)
{
    if (relative)
        *relative = true;
    if (ktdefs::isForeignAbsolutePath(path)) {
        if (relative)
            *relative = false;
        return path;
    }
    // The base is the folder of filePath, not filePath itself: for /a/b/p.xml the path /a/c/x.tif
    // becomes ../c/x.tif.
    return QDir(QFileInfo(filePath).absolutePath()).relativeFilePath(path);
}

QString findOnDisk(const QString &path)
{
    if (path.isEmpty() || QFileInfo::exists(path) || !QDir::isAbsolutePath(path) ||
        ktdefs::isForeignAbsolutePath(path))
        return path;
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString found;
    for (const QString &part : parts) {
        const QString exact = found + QLatin1Char('/') + part;
        // An exact match wins over one that differs in case, and the choice is final: if both Scan
        // and scan exist, only the one spelled as in the path is searched further.
        if (QFileInfo::exists(exact)) {
            found = exact;
            continue;
        }
        const QStringList entries =
            QDir(found.isEmpty() ? QStringLiteral("/") : found)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name);
        // The entries are sorted by name, so of several that differ only in case the first in that
        // order is taken.
        const auto match = std::find_if(entries.begin(), entries.end(), [&part](const QString &e) {
            return e.compare(part, Qt::CaseInsensitive) == 0;
        });
        if (match == entries.end())
            return path;
        found += QLatin1Char('/') + *match;
    }
    return found;
}

bool restoreFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // Returning before commit() makes QSaveFile discard its temporary file; a short write counts
    // as a failure too.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

} // namespace projectfiles
