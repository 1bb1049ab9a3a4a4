/*
 * Holds the settings of a web and PDF export, stores them as XML and removes the files an export
 * produced. Defaults come from the configuration and a loaded file overrides them. The export area
 * is a rectangle in the frame of the pose; the file holds its corners moved back by the inverse
 * pose, and reading applies the pose again. Upgrading old nodes changes only the XML tree and not
 * the object, so it takes effect when the node is read afterwards.
 */
#include "elements/ElementWeb.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixMotions.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>

#include <cmath>

namespace {

// Position in panoModes that stands in for a missing or unknown mode, on writing as well as on
// reading.
constexpr int DEFAULT_PANO = 1;
// Far beyond any point budget, and exactly representable below 2^63.
constexpr double kMaxPointAmount = 1e18;

// Gives a 4x4 double matrix in every case: a pose of any other size counts as the identity, so the
// area is then stored unmoved. The conversion lets the callers multiply it with double matrices.
cv::Mat_<double> poseOf(const cv::Mat &m)
{
    if (m.rows != 4 || m.cols != 4)
        return cv::Mat_<double>::eye(4, 4);
    cv::Mat_<double> d;
    m.convertTo(d, CV_64F);
    return d;
}

} // namespace

ElementWeb::ElementWeb()
{
    type = ElementType::WebExport;
    auto config = ConfigFileHandler::getInstance();
    scanRangeMax = config->getDouble(QStringLiteral("ScanRange"), 100);
    const QString name =
        config->getQString(QStringLiteral("HTML-Template"), QStringLiteral("Mireveld.html"))
            .trimmed();
    // The template is looked for next to the program. A setting that holds only blanks is empty
    // after trimming and falls back to the default name; otherwise the path would end at the
    // folder.
    htmlTemplate = QCoreApplication::applicationDirPath() +
                   QStringLiteral("/plugins/htmlexport/%1")
                       .arg(name.isEmpty() ? QStringLiteral("Mireveld.html") : name);
    layerTypes = 0x1;
    panoViewType = static_cast<int>(config->getInt(QStringLiteral("WebExport_Pano"), 1));
    pdfPoses = config->getBool(QStringLiteral("PDF-ScanPos"), false);
    pdfNames = config->getBool(QStringLiteral("PDF-ScanNames"), false);
    pdfInfo = config->getBool(QStringLiteral("PDF-ScanInfo"), true);
    // The running application object may be of another kind or absent, which gives a null pointer
    // here; the default link is then empty.
    const MireveldApplication *app = MireveldApplication::instance();
    setLinkPath(
        config->getQString(QStringLiteral("WebExport_Link"), app ? app->webAddress : QString()));
    // 6 is the HTML export and 7 the PDF, as print labels them.
    setExportType(6, true);
    setExportType(7, true);
}

ElementWeb::~ElementWeb() = default;

// The three base parts are copied first, so a target of another type still receives these. The
// rest needs an ElementWeb and is skipped when the target is this element itself.
void ElementWeb::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    ElementProcessable::copyTo(target);
    copyPDFTo(target);
    auto other = std::dynamic_pointer_cast<ElementWeb>(target);
    if (!other || other.get() == this)
        return;
    other->setSRect(sRect);
    other->setPanoViewType(panoViewType);
    other->setUseColorPanos(useColorPanos);
    other->setPointAmount(pointAmount);
    other->setPointSize(pointSize);
    other->setPointSizing(pointSizing);
    other->setPDFPoses(pdfPoses);
    other->setPDFInfo(pdfInfo);
    other->setPDFNames(pdfNames);
    other->setPDFAnnotations(pdfAnnotations);
}

void ElementWeb::print(bool full)
{
    if (full) {
        Element::print(full);
        ElementProcessable::print(true);
        printPDF();
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "Element SRect: " << sRect;
    qDebug() << "ExpHTML: " << getExportType(6);
    qDebug() << "ExpPDF: " << getExportType(7);
    qDebug() << "PanoViewType: " << panoViewType;
    qDebug() << "UseColorPanos: " << useColorPanos;
    qDebug() << "point Size: " << pointSize;
    qDebug() << "point Sizing: " << pointSizing;
    qDebug() << "PDF_Poses: " << pdfPoses;
    qDebug() << "PDF_Info: " << pdfInfo;
    qDebug() << "PDF_Names: " << pdfNames;
    qDebug() << "PDF_Annotations: " << pdfAnnotations;
}

QDomElement ElementWeb::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute(QStringLiteral("type"), QStringLiteral("webexport"));

    QDomElement process = writeProcess(doc, basePath);
    process.appendChild(writeUsedScans(doc));
    // The configured number is not checked when it is set, so a value outside the list is written
    // as the default mode.
    process.setAttribute(QStringLiteral("pano"),
                         panoModes.value(panoViewType, panoModes.at(DEFAULT_PANO)));
    process.setAttribute(QStringLiteral("color"), ktdefs::bool2QString(useColorPanos));
    process.setAttribute(QStringLiteral("layer"),
                         ktdefs::layerTypeNames(static_cast<quint64>(layerTypes)));
    e.appendChild(process);

    QDomElement geometry = doc.createElement(QStringLiteral("Geometry"));
    geometry.setAttribute(QStringLiteral("range"), scanRangeMax);
    // Takes the corners out of the frame of the pose. With a pose that shifts by (100, 50, 0), the
    // corner (110, 70) is stored as (10, 20, 0, 1).
    const cv::Mat_<double> inverse = cv::invertMotion(poseOf(projectionMatrix));
    QList<cv::Mat> points;
    // The corners go round the rectangle, starting at the top left. The reader rebuilds it from
    // entries 0 and 2 alone, which must therefore stay opposite corners.
    const QPointF corners[] = {sRect.topLeft(), QPointF(sRect.x(), sRect.y() + sRect.height()),
                               QPointF(sRect.x() + sRect.width(), sRect.y() + sRect.height()),
                               QPointF(sRect.x() + sRect.width(), sRect.y())};
    for (const QPointF &c : corners)
        points.append(cv::Mat(inverse * (cv::Mat_<double>(4, 1) << c.x(), c.y(), 0.0, 1.0)));
    // A failure is only logged; the Geometry node is still appended, because the reader gives up
    // without one.
    if (writePoint3dList(doc, geometry, points) <= 0)
        qDebug() << "ElementWeb::toDomElement"
                 << "Error: Writing Point3D to Dom";
    e.appendChild(geometry);

    QDomElement exportNode = writeExportTypes(doc);
    QDomElement pdf = doc.createElement(QStringLiteral("PDF"));
    const int format = getPaperFormat();
    pdf.setAttribute(
        QStringLiteral("papersize"),
        ktdefs::PAPER_FORMATS.value(format, ktdefs::PAPER_FORMATS.at(DEFAULT_PAPER_FORMAT)));
    pdf.setAttribute(QStringLiteral("paperdpi"), getDPI());
    pdf.setAttribute(QStringLiteral("markers"), ktdefs::bool2QString(pdfPoses));
    pdf.setAttribute(QStringLiteral("infos"), ktdefs::bool2QString(pdfInfo));
    pdf.setAttribute(QStringLiteral("names"), ktdefs::bool2QString(pdfNames));
    pdf.setAttribute(QStringLiteral("drawelements"), ktdefs::bool2QString(pdfAnnotations));
    exportNode.appendChild(pdf);

    QDomElement html = doc.createElement(QStringLiteral("HTML"));
    html.setAttribute(QStringLiteral("filecount"), customFiles.size());
    html.setAttribute(QStringLiteral("pointamount"), QString::number(pointAmount));
    html.setAttribute(QStringLiteral("pointsize"), pointSize);
    html.setAttribute(QStringLiteral("pointsizing"), pointSizing);
    // The names are numbered from 0 without gaps: two files give filecount 2 with path_0 and
    // path_1, and the reader asks for exactly these names.
    for (int i = 0; i < customFiles.size(); ++i) {
        QDomElement p = doc.createElement(QStringLiteral("path_%1").arg(i));
        p.appendChild(doc.createTextNode(customFiles.at(i)));
        html.appendChild(p);
    }
    exportNode.appendChild(html);
    // The dates have no time of day, so the start of the day is written and the reader takes only
    // the date part back.
    exportNode.appendChild(writeCustomInfo(
        doc, getTitle(), getTeam(), QDateTime(getDateFrom().startOfDay()),
        QDateTime(getDateTo().startOfDay()), getLogoPath(), getLinkPath(), getComment()));
    e.appendChild(exportNode);
    return e;
}

// Fails when the Process part cannot be read or Geometry is missing. What was read before that
// point stays in the element. A missing Export node is no failure and keeps the current export
// settings.
bool ElementWeb::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    flags &= ~0x200u;

    const QDomElement process = element.firstChildElement(QStringLiteral("Process"));
    if (!readProcess(process, basePath))
        return false;
    readUsedScans(process);
    const int pano = panoModes.indexOf(process.attribute(QStringLiteral("pano")));
    panoViewType = pano < 0 ? DEFAULT_PANO : pano;
    useColorPanos = ktdefs::stringToBool(process.attribute(QStringLiteral("color")));
    // A file without the attribute reads as layer 0x1, the value the constructor sets.
    layerTypes = static_cast<qint64>(ktdefs::layerTypeFromString(
        process.attribute(QStringLiteral("layer"), ktdefs::layerTypeNames(0x1))));

    QDomElement geometry = element.firstChildElement(QStringLiteral("Geometry"));
    if (geometry.isNull())
        return false;
    QList<cv::Mat> points;
    if (readPoint3dList(geometry, points) <= 0)
        qDebug() << "ElementWeb::fromDomElement"
                 << "Error: Reading Point3D from Dom";
    // The corners are homogeneous points; any other size is damage, which
    // leaves the rectangle as it was rather than aborting the reader.
    const bool corners =
        points.size() >= 3 && points.at(0).total() == 4 && points.at(2).total() == 4;
    if (points.size() >= 3 && !corners)
        qWarning() << Q_FUNC_INFO << "corner points are not homogeneous points: the export area "
                   << "is not read";
    // Two opposite corners are enough to restore the rectangle. They are mapped with the pose,
    // which undoes the inverse applied on writing: (10, 20) with a shift of (100, 50) becomes
    // (110, 70) again.
    if (corners) {
        const cv::Mat_<double> pose = poseOf(projectionMatrix);
        // The stored point may be a row or a column; reshape makes it 4x1, as the 4x4 product
        // needs. This works only for exactly four values, which the check above ensures.
        auto mapped = [&pose](const cv::Mat &p) {
            cv::Mat_<double> d;
            p.convertTo(d, CV_64F);
            return cv::Mat_<double>(pose * d.reshape(1, 4));
        };
        const cv::Mat_<double> a = mapped(points.at(0)), b = mapped(points.at(2));
        sRect = QRectF(QPointF(a(0), a(1)), QPointF(b(0), b(1)));
    }
    // A missing range reads as 30, not as the configured ScanRange.
    scanRangeMax = geometry.attribute(QStringLiteral("range"), QStringLiteral("30")).toDouble();

    const QDomElement exportNode = element.firstChildElement(QStringLiteral("Export"));
    if (!exportNode.isNull()) {
        readExportTypes(exportNode);
        // If the PDF node is missing, all its attributes read as empty: the paper format falls
        // back to its default and the resolution is passed on as 0.
        const QDomElement pdf = exportNode.firstChildElement(QStringLiteral("PDF"));
        const int format =
            ktdefs::PAPER_FORMATS.indexOf(pdf.attribute(QStringLiteral("papersize")));
        setPaperFormat(format < 0 ? DEFAULT_PAPER_FORMAT : format);
        setDPI(pdf.attribute(QStringLiteral("paperdpi")).toInt());
        pdfPoses = ktdefs::stringToBool(pdf.attribute(QStringLiteral("markers")));
        pdfInfo = ktdefs::stringToBool(pdf.attribute(QStringLiteral("infos")));
        pdfNames = ktdefs::stringToBool(pdf.attribute(QStringLiteral("names")));
        pdfAnnotations = ktdefs::stringToBool(pdf.attribute(QStringLiteral("drawelements")));

        const QDomElement html = exportNode.firstChildElement(QStringLiteral("HTML"));
        // A count is bounded by the children present, so a damaged count
        // cannot make the list huge.
        const int count = qBound(0, html.attribute(QStringLiteral("filecount")).toInt(),
                                 html.childNodes().size());
        // Converting a double beyond the range of qint64 is undefined: a
        // damaged amount keeps the one the element has.
        const double amount = html.attribute(QStringLiteral("pointamount")).toDouble();
        // NaN and infinity are sorted out first. "5000000" is taken, "1e19" keeps the present
        // amount, and a missing attribute converts to 0 and is taken as 0.
        if (std::isfinite(amount) && amount >= 0.0 && amount < kMaxPointAmount)
            pointAmount = static_cast<qint64>(amount);
        else
            qWarning() << Q_FUNC_INFO << "point amount out of range, kept" << pointAmount << ":"
                       << html.attribute(QStringLiteral("pointamount"));
        pointSize = html.attribute(QStringLiteral("pointsize")).toDouble();
        pointSizing = html.attribute(QStringLiteral("pointsizing"));
        customFiles.clear();
        // Entries are fetched by name, not by position. With a count of 2 and the children path_0
        // and path_2, the second entry becomes an empty text.
        for (int i = 0; i < count; ++i)
            customFiles << html.firstChildElement(QStringLiteral("path_%1").arg(i)).text();

        QString title, team, logo, link, comment;
        QDateTime from, to;
        // The values go through local variables so that the dates can be checked before they are
        // set. Texts replace the present ones even when empty.
        readCustomInfo(exportNode, title, team, from, to, logo, link, comment);
        setTitle(title);
        setTeam(team);
        setLogoPath(logo);
        setLinkPath(link);
        setComment(comment);
        // A date that is missing or unreadable keeps the one the element has.
        if (from.isValid())
            setDateFrom(from.date());
        if (to.isValid())
            setDateTo(to.date());
    }
    return true;
}

// Removes the files of an earlier export, found by the name of outputFile. Returns false when no
// output is set or a removal fails, and true when there was nothing to remove. It stops at the
// first failure; files removed until then stay removed, and a later call passes over them.
bool ElementWeb::cleanProcessed()
{
    if (outputFile.isEmpty())
        return false;
    const QFileInfo info(outputFile);
    // Path without the last suffix: "/out/site.html" gives "/out/site", from which the names of
    // the PDF, batch and HTML files are built.
    const QString stem = info.path() + QLatin1Char('/') + info.completeBaseName();
    const QString html = stem + QStringLiteral(".html");
    for (const QString &file : {stem + QStringLiteral(".pdf"), stem + QStringLiteral(".bat")}) {
        if (QFile::exists(file) && !QFile::remove(file)) {
            qDebug() << "Failed to remove: " << file;
            return false;
        }
    }
    // The data folder is only looked at while the HTML file exists. The page is therefore removed
    // last: if cleaning the folder fails, it is still there and the next call tries the folder
    // again.
    if (QFile::exists(html)) {
        const QString folder =
            info.path() + QLatin1Char('/') + QFileInfo(html).baseName() + ktdefs::FOLDER_WEB;
        if (!ktdefs::cleanDir(folder, true, QRegExp())) {
            qDebug() << "Failed to remove: " << folder;
            return false;
        }
        if (!QFile::remove(html)) {
            qDebug() << "Failed to remove: " << html;
            return false;
        }
    }
    return true;
}

void ElementWeb::updateDomElement(QDomElement &element, double fileVersion)
{
    qDebug() << "ElementWeb::updateDomElement";
    // Every file up to the current version may hold old web export nodes.
    if (!(fileVersion <= 3.3 + 1e-9))
        return;
    QDomElement pdf = element.firstChildElement(QStringLiteral("Export"))
                          .firstChildElement(QStringLiteral("PDF"));
    // A PDF node that already names its file is left alone, so running the update twice adds
    // nothing.
    if (pdf.isNull() || !pdf.firstChildElement(QStringLiteral("FilePath")).isNull())
        return;
    // The PDF's path is derived from the main output by changing its suffix, so without an output
    // there is nothing to derive it from.
    const QString output = element.firstChildElement(QStringLiteral("Process"))
                               .firstChildElement(QStringLiteral("FilePath"))
                               .text();
    if (output.isEmpty())
        return;
    // Qt's DOM classes are handles on shared nodes: this is the element's own document, not a
    // copy, and appending below changes the tree the caller holds.
    QDomDocument doc = element.ownerDocument();
    QDomElement file = doc.createElement(QStringLiteral("FilePath"));
    file.appendChild(doc.createTextNode(ktdefs::changeSuffix(output, QStringLiteral("pdf"))));
    pdf.appendChild(file);
}
