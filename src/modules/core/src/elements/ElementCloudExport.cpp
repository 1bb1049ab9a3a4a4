/*
 * Holds the settings of a point cloud export region: a plan outline with a lower and an upper
 * height, plus filter, separator, colour, intensity and output format. The constructor fills
 * defaults from the configuration, and reading from XML then replaces them with the stored values.
 * The same outline and heights feed the box corners, the bounding rectangle and the Geometry node.
 * Filter and format are kept as positions in shared name lists, so conversion between name and
 * index happens wherever settings or XML are touched.
 */
#include "elements/ElementCloudExport.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QFileInfo>

ElementCloudExport::ElementCloudExport()
{
    type = ElementType::CloudExport;
    flags |= 0x290;
    name = "New CloudExport";
    auto settings = ConfigFileHandler::getInstance();
    scanRangeMax = settings->getDouble("CloudExport_ScanRange", 50.0);
    filter = ktdefs::CLOUDEXPORT_FILTERS.indexOf(
        settings->getQString("CloudExport_FilterType", ktdefs::CLOUDEXPORT_FILTERS.first()));
    separator = settings->getQString("CloudExport_ASCIISeparator", " ");
    // The default above covers only a missing setting; one stored as empty text would still come
    // through, so it is replaced here.
    if (separator.isEmpty()) {
        separator = " ";
    }
    // Lower-casing lets a setting such as "RCP" match the suffix list entry "rcp".
    setExportType(ktdefs::EXPORT_SUFFIXES.indexOf(
                      settings->getQString("CloudExport_Format", "rcp").toLower()),
                  true);
}

ElementCloudExport::~ElementCloudExport() = default;

// Returns the box as eight homogeneous points, one per column: columns 0 to 3 at the lower height,
// 4 to 7 at the upper. An empty outline gives a 0x0 matrix, even under a scan, so callers must
// check the size before reading columns.
cv::Mat ElementCloudExport::getBoxCorners()
{
    const QPolygonF polygon = getPolygon();
    if (polygon.isEmpty()) {
        return cv::Mat(0, 0, CV_64F);
    }
    double x, y, w, h, lo = lower, hi = upper;
    const std::shared_ptr<Element> parent = getParent();
    if (parent && parent->getType() == ElementType::Scan) {
        // Scans export everything they hold: the box is as large as can be.
        x = -1000;
        y = -1000;
        w = 2000;
        h = 2000;
        lo = -1000;
        hi = 1000;
    } else {
        const QRectF r = polygon.boundingRect();
        x = r.x();
        y = r.y();
        w = r.width();
        h = r.height();
    }
    // With x=2, y=3, w=4, h=5 the four columns run (2,8), (2,3), (6,3), (6,8); i % 4 repeats them
    // for the upper face.
    const double xs[4] = {x, x, x + w, x + w};
    const double ys[4] = {y + h, y, y, y + h};
    cv::Mat corners(4, 8, CV_64F);
    for (int i = 0; i < 8; ++i) {
        corners.at<double>(0, i) = xs[i % 4];
        corners.at<double>(1, i) = ys[i % 4];
        corners.at<double>(2, i) = i < 4 ? lo : hi;
        corners.at<double>(3, i) = 1;
    }
    // Only x and y are overwritten; the heights and the homogeneous ones from the loop above stay.
    if (parent && parent->getType() == ElementType::Scan) {
        // Corners as the scan's box lists them: (-1000, -1000) first, turning
        // through (-1000, 1000).
        const double sx[4] = {-1000, -1000, 1000, 1000};
        const double sy[4] = {-1000, 1000, 1000, -1000};
        for (int i = 0; i < 8; ++i) {
            corners.at<double>(0, i) = sx[i % 4];
            corners.at<double>(1, i) = sy[i % 4];
        }
    }
    return corners;
}

// Maps the outline's rectangle through M times the inverse of projectionMatrix. A matrix that is
// not 4x4 is left out, so with neither given the rectangle comes back unchanged. If M shifts x by
// 10 and there is no projection, a rectangle from (0,0) to (2,3) becomes (10,0) to (12,3).
QRectF ElementCloudExport::getBoundingRect(cv::Mat M)
{
    const QRectF r = getPolygon().boundingRect().normalized();
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    if (M.rows == 4 && M.cols == 4) {
        M.convertTo(motion, CV_64F);
    }
    if (projectionMatrix.rows == 4 && projectionMatrix.cols == 4) {
        cv::Mat inverse;
        cv::invertMotion(projectionMatrix, false).convertTo(inverse, CV_64F);
        motion = motion * inverse;
    }
    const cv::Mat a = motion * cv::createHomPoint(r.x(), r.y(), lower, 1);
    const cv::Mat b = motion * cv::createHomPoint(r.x() + r.width(), r.y() + r.height(), upper, 1);
    // A rotation can swap the order of the two mapped corners; normalizing keeps width and height
    // non-negative.
    return QRectF(QPointF(a.at<double>(0), a.at<double>(1)),
                  QPointF(b.at<double>(0), b.at<double>(1)))
        .normalized();
}

void ElementCloudExport::print(bool verbose)
{
    if (verbose) {
        ElementArea::print(true);
        ElementProcessable::print(true);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "Lower: " << lower;
    qDebug() << "Upper: " << upper;
    qDebug() << "UseRe: " << useIntensity;
    qDebug() << "UseCo: " << useColor;
}

void ElementCloudExport::copyTo(std::shared_ptr<Element> target)
{
    ElementArea::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementCloudExport>(target);
    // The base parts have already been copied by now, so a target of another kind still receives
    // those.
    if (!other || other.get() == this) {
        return;
    }
    other->setDownsample(downsample);
    other->setLower(lower);
    other->setUpper(upper);
    other->setFilter(filter);
    other->setUseIntensity(useIntensity);
    other->setUseColor(useColor);
    other->setOctreeSize(octreeSize);
    other->setSeparator(separator);
    // Only the first active format is handed over; with none active the target keeps its own.
    const QList<int> on = getExportTypes();
    if (!on.isEmpty()) {
        other->setExportType(on.first(), true);
    }
}

QDomElement ElementCloudExport::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "cloudexport");
    QDomElement process = writeProcess(doc, basePath);
    // Scans are nested in the process node because reading looks for them there.
    process.appendChild(writeUsedScans(doc));
    e.appendChild(process);
    QDomElement geometry = doc.createElement("Geometry");
    geometry.setAttribute("lower", lower);
    geometry.setAttribute("upper", upper);
    geometry.setAttribute("range", scanRangeMax);
    if (writePoint3dList(doc, geometry, pointList) == 0) {
        qDebug() << "ElementCloudExport::toDomElement"
                 << "Error: Writing Point3D to Dom";
    }
    e.appendChild(geometry);
    QDomElement exp = doc.createElement("Export");
    // The name is stored, not the index; an index outside the list, such as -1, is written as the
    // first filter.
    exp.setAttribute(
        "filter", ktdefs::CLOUDEXPORT_FILTERS.value(filter, ktdefs::CLOUDEXPORT_FILTERS.first()));
    exp.setAttribute("intensity", ktdefs::bool2QString(useIntensity));
    exp.setAttribute("color", ktdefs::bool2QString(useColor));
    exp.setAttribute("downsample", downsample);
    exp.setAttribute("octreesize", octreeSize);
    exp.setAttribute("separator", separator);
    e.appendChild(exp);
    return e;
}

// Fails when the process node cannot be read or Geometry is missing, and whatever was read up to
// then stays in the element. Missing points or a missing Export node do not count as failure.
bool ElementCloudExport::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement process = element.firstChildElement("Process");
    if (!readProcess(process, basePath)) {
        return false;
    }
    readUsedScans(process);
    QDomElement geometry = element.firstChildElement("Geometry");
    if (geometry.isNull()) {
        return false;
    }
    // The format follows from the output file.
    setExportType(-1, false);
    // The suffix is the text after the last dot, so "hall.v2.RCP" is looked up as "rcp". An
    // unlisted suffix gives -1 and switches no format on.
    const int format = ktdefs::EXPORT_SUFFIXES.indexOf(QFileInfo(outputFile).suffix().toLower());
    if (format >= 0) {
        setExportType(format, true);
    }
    // The fallbacks apply to absent attributes only; text that is not a number reads as 0. An
    // absent range becomes 30, whatever the constructor took from the settings.
    lower = geometry.attribute("lower", "-1.0").toDouble();
    upper = geometry.attribute("upper", "1.0").toDouble();
    scanRangeMax = geometry.attribute("range", "30").toDouble();

    QList<cv::Mat> points;
    if (readPoint3dList(geometry, points) == 0) {
        // Nothing to close: the outline stays empty.
        qDebug() << "ElementCloudExport::fromDomElement"
                 << "Error: Reading Point3D from Dom";
        pointList.clear();
    } else {
        // Closes the outline: A, B, C becomes A, B, C, A. Ends are compared in plan only, so a
        // differing height does not add a point. The clone gives the closing point its own data,
        // since copies of a cv::Mat share theirs.
        if (!(map3dTo2d(points.first()) == map3dTo2d(points.last()))) {
            points << points.first().clone();
        }
        setPointList(points);
        pendingPoint = map3dTo2d(points.first());
    }

    // Without this node the current export options remain as they are.
    const QDomElement exp = element.firstChildElement("Export");
    if (!exp.isNull()) {
        useIntensity = ktdefs::stringToBool(exp.attribute("intensity", "true"));
        useColor = ktdefs::stringToBool(exp.attribute("color", "true"));
        downsample = exp.attribute("downsample", "1").toInt();
        separator = exp.attribute("separator", " ");
        octreeSize = exp.attribute("octreesize", "0.1").toDouble();
        filter = ktdefs::CLOUDEXPORT_FILTERS.indexOf(exp.attribute("filter", "downsample"));
    }
    return true;
}
