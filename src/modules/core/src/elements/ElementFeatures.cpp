/*
 * Stores, reloads, copies and prints the features used to register scans, and measures the outline
 * of plane features. The base class converts the shared attributes and matrices to and from XML;
 * each kind creates its own tag, lets the base fill it and then adds its own parts. Covariance is
 * not part of the XML, so the readers of spheres, targets and points put in a fixed one. Copying
 * runs from the base class down and clones the matrices, because assigned cv::Mat objects share
 * one buffer. For planes, position holds the plane itself rather than a point.
 */
#include "elements/ElementFeatures.h"

#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDomDocument>
#include <QPolygonF>

#include <cmath>

namespace {

// Element i of a matrix of any shape, as double.
double elementAt(const cv::Mat &m, int i)
{
    // The conversion allocates a fresh, continuous matrix, so the reshape below works for a row, a
    // column or a cut-out of a larger matrix. The index is not checked here; callers test the size
    // first.
    cv::Mat d;
    m.convertTo(d, CV_64F);
    d = d.reshape(1, static_cast<int>(d.total()));
    return d.at<double>(i);
}

// Text of the first three elements, or nothing when they are all 0. Shorter
// matrices can come from hand-edited files; they are left out rather than
// read past their end.
QString firstThreeText(const cv::Mat &m, const char *what)
{
    if (m.empty()) {
        return QString();
    }
    // Channels count too: a single element with three channels passes, and elementAt flattens it
    // to three doubles.
    if (m.total() * m.channels() < 3) {
        qWarning() << Q_FUNC_INFO << what << "has fewer than three elements, not written";
        return QString();
    }
    const double x = elementAt(m, 0);
    const double y = elementAt(m, 1);
    const double z = elementAt(m, 2);
    if (x == 0 && y == 0 && z == 0) {
        return QString();
    }
    // A fourth element is dropped here; for an offset the reader puts it back as 0.
    return cv::mat2QString(cv::createVec3(x, y, z), -1);
}

void appendText(QDomDocument &doc, QDomElement &parent, const QString &tag, const QString &text)
{
    QDomElement e = doc.createElement(tag);
    e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
}

// The attribute names must match those in rectFromDom, since a missing attribute is read there as
// 0 without an error.
QDomElement rectToDom(QDomDocument &doc, const QRectF &r)
{
    QDomElement e = doc.createElement("RectLinearProjection");
    e.setAttribute("x", r.x());
    e.setAttribute("y", r.y());
    e.setAttribute("w", r.width());
    e.setAttribute("h", r.height());
    return e;
}

QRectF rectFromDom(const QDomElement &e)
{
    return QRectF(e.attribute("x").toDouble(), e.attribute("y").toDouble(),
                  e.attribute("w").toDouble(), e.attribute("h").toDouble());
}

// Variance is the square of the standard deviation: 0.001 per axis gives 0.000001 on the diagonal,
// and the zeros elsewhere mean uncorrelated axes.
cv::Mat standardCovariance()
{
    return cv::Mat::eye(3, 3, CV_64F) * (0.001 * 0.001);
}

// Lets column vectors print as one row. An empty matrix is handed back as it is, so unset values
// can be printed too.
cv::Mat transposed(const cv::Mat &m)
{
    return m.empty() ? m : cv::Mat(m.t());
}

void printTypeLine(const Element &e)
{
    qDebug().noquote() << "Element Type: " + e.typeName();
}

// Target and point features are read alike.
bool readMarkedPoint(ElementFeature &feature, QDomElement &element)
{
    feature.featureFromDom(element);
    feature.setCovariance(standardCovariance());
    // Without the child element the attributes are empty strings that convert to 0, so the
    // rectangle becomes (0, 0, 0, 0) and replaces the earlier one.
    feature.setProjectRect(rectFromDom(element.firstChildElement("RectLinearProjection")));
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// ElementFeature

ElementFeature::ElementFeature()
    : position(0, 0, CV_64F), offset(cv::Mat::zeros(4, 1, CV_64F)), covariance(0, 0, CV_64F),
      globalPosition(0, 0, CV_64F), residual(0, 0, CV_64F)
{}

ElementFeature::~ElementFeature() = default;

// Fills an element the caller has created, so each kind keeps its own tag name. An empty or
// all-zero offset or residual gets no child element, and the reader then leaves the current value
// alone.
void ElementFeature::featureToDom(QDomDocument &doc, QDomElement &element)
{
    element.setAttribute("id", QString::number(featureId));
    element.setAttribute("name", name);
    // Only bit 0x4 of the status is stored: a status of 5 (4 + 1) writes the attribute, the
    // initial 1 does not.
    if (status & 0x4) {
        element.setAttribute("fix", "true");
    }
    if (!position.empty()) {
        appendText(doc, element, "Position", cv::mat2QString(position, -1));
    }
    const QString offsetText = firstThreeText(offset, "Offset");
    if (!offsetText.isEmpty()) {
        appendText(doc, element, "Offset", offsetText);
    }
    const QString residualText = firstThreeText(residual, "Residual");
    if (!residualText.isEmpty()) {
        appendText(doc, element, "Residuals", residualText);
    }
}

// Goes through the virtual setters, so a subclass that overrides one sees the loaded value. A
// missing id becomes 0, not the initial -1, because toInt returns 0 for an empty string.
void ElementFeature::featureFromDom(QDomElement &element)
{
    setName(element.attribute("name"));
    setFeatureId(element.attribute("id").toInt(nullptr, 10));
    if (ktdefs::stringToBool(element.attribute("fix", "false"))) {
        // The bit is added and the others are kept, so 1 becomes 5. Nothing here clears it:
        // fix="false" leaves an already fixed feature fixed.
        setStatus(getStatus() | 0x4);
    }
    setPosition(ktdefs::parseMat(element.firstChildElement("Position")));
    const QDomElement offsetElement = element.firstChildElement("Offset");
    if (!offsetElement.isNull()) {
        const cv::Mat o = ktdefs::parseMat(offsetElement);
        if (o.total() >= 3) {
            // The last argument 0 makes the offset a homogeneous direction, which a translation
            // does not move, unlike a point with 1.
            setOffset(cv::createHomPoint(elementAt(o, 0), elementAt(o, 1), elementAt(o, 2), 0));
        } else {
            qWarning() << Q_FUNC_INFO << "Offset needs three numbers, offset left unchanged";
        }
    }
    const QDomElement residualElement = element.firstChildElement("Residuals");
    if (!residualElement.isNull()) {
        setResidual(ktdefs::parseMat(residualElement));
    }
}

// Hands over the general element data first, so a target of another kind still receives that part
// before the cast fails and the method returns. The projection rectangle is left to the sphere and
// target overrides.
void ElementFeature::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementFeature>(target);
    if (!other) {
        return;
    }
    other->setFeatureId(featureId);
    other->setExpAccuracy(expAccuracy);
    other->setSig0(sig0);
    // An empty matrix is skipped, so the target keeps its own value; the same holds for the three
    // matrices below.
    if (!position.empty()) {
        other->setPosition(position.clone());
    }
    if (!globalPosition.empty()) {
        other->setGlobalPosition(globalPosition.clone());
    }
    if (!offset.empty()) {
        other->setOffset(offset.clone());
    }
    if (!covariance.empty()) {
        other->setCovariance(covariance.clone());
    }
}

void ElementFeature::print(bool verbose)
{
    qDebug() << "---> Feature Candidate <---";
    if (verbose) {
        Element::print(verbose);
    } else {
        printTypeLine(*this);
    }
    qDebug() << "ID            : " << featureId;
    qDebug().noquote() << "Name          : " + name;
    qDebug() << "Status        : " << status;
    qDebug() << "Dist from xyz : " << (position.empty() ? 0.0 : cv::norm(position));
    qDebug() << "3D-Pos        : " << transposed(position);
    qDebug() << "3D-Pos Cpp    : " << covariance;
    qDebug() << "Sig0          : " << sig0;
    qDebug() << "Offset        : " << transposed(offset);
    qDebug() << "GlobalPos     : " << transposed(globalPosition);
    qDebug() << "ProjectRect   : " << projectRect;
    // The centre is the corner plus half the size: x 10 and width 4 give 12.
    qDebug() << "PRectCenter   : " << projectRect.x() + projectRect.width() / 2
             << projectRect.y() + projectRect.height() / 2;
    qDebug() << "Residual      : " << transposed(residual);
    qDebug() << "ExpAccuracy   : " << expAccuracy;
    qDebug() << "AutoFit       : " << autoFit;
}

// ---------------------------------------------------------------------------
// ElementSphereFeature

ElementSphereFeature::ElementSphereFeature() : spherePoints(0, 0, CV_64F)
{
    type = ElementType::SphereFeature;
}

ElementSphereFeature::~ElementSphereFeature() = default;

QDomElement ElementSphereFeature::toDomElement(QDomDocument &doc, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = doc.createElement("Sphere");
    e.setAttribute("radius", radius);
    featureToDom(doc, e);
    const auto scan = std::dynamic_pointer_cast<ElementScan>(getParentOfType(ElementType::Scan));
    // The rectangle is written only below a scan that reports isRectLinear. Without a parent scan
    // the cast gives null and the rectangle is left out, so the reader treats it as optional.
    if (scan && scan->isRectLinear()) {
        e.appendChild(rectToDom(doc, projectRect));
    }
    return e;
}

bool ElementSphereFeature::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(basePath)
    featureFromDom(element);
    setRadius(element.attribute("radius").toDouble());
    setCovariance(standardCovariance());
    // Unlike for targets and points, a missing rectangle leaves the current one in place.
    const QDomElement rect = element.firstChildElement("RectLinearProjection");
    if (!rect.isNull()) {
        setProjectRect(rectFromDom(rect));
    }
    return true;
}

void ElementSphereFeature::copyTo(std::shared_ptr<Element> target)
{
    ElementFeature::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementSphereFeature>(target);
    if (!other) {
        return;
    }
    other->setProjectRect(projectRect);
    other->setRadius(radius);
    other->setCorrelation(correlation);
    other->setCorrelation2(correlation2);
    if (!spherePoints.empty()) {
        other->setSpherePoints(spherePoints.clone());
    }
    other->setSearchRadii(searchRadii);
}

void ElementSphereFeature::print(bool verbose)
{
    if (verbose) {
        ElementFeature::print(verbose);
    } else {
        printTypeLine(*this);
    }
    qDebug() << "SRadius      : " << searchRadii;
    qDebug() << "Radius       : " << radius;
    qDebug() << "Correlation  : " << correlation << correlation2;
    if (!spherePoints.empty()) {
        // The matrix holds one point per column.
        qDebug() << "Point Numbers: " << spherePoints.cols;
    }
}

// ---------------------------------------------------------------------------
// ElementTargetFeature

ElementTargetFeature::ElementTargetFeature()
{
    type = ElementType::TargetFeature;
    // Replaces the initial value from the base class, so a new target follows the setting as it
    // stands at construction.
    autoFit = ConfigFileHandler::getInstance("")->getBool("RegisterAutoFitTargets", true);
}

ElementTargetFeature::~ElementTargetFeature() = default;

QDomElement ElementTargetFeature::toDomElement(QDomDocument &doc, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = doc.createElement("Target");
    featureToDom(doc, e);
    // Written whatever the scan's projection; without it readMarkedPoint would reset the rectangle
    // to zeros.
    e.appendChild(rectToDom(doc, projectRect));
    return e;
}

bool ElementTargetFeature::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(basePath)
    return readMarkedPoint(*this, element);
}

void ElementTargetFeature::copyTo(std::shared_ptr<Element> target)
{
    ElementFeature::copyTo(target);
    if (auto other = std::dynamic_pointer_cast<ElementTargetFeature>(target)) {
        other->setProjectRect(projectRect);
        // An empty normal is passed on as well, unlike the matrices in the base class; otherwise
        // the target could keep a normal that belongs to its earlier position.
        other->setNormal(normal.empty() ? cv::Mat() : normal.clone());
    }
}

void ElementTargetFeature::print(bool verbose)
{
    if (verbose) {
        qDebug() << "---> Feature Target <---";
        ElementFeature::print(verbose);
    } else {
        printTypeLine(*this);
    }
    qDebug() << "RectF        : " << projectRect;
}

// ---------------------------------------------------------------------------
// ElementPointFeature

ElementPointFeature::ElementPointFeature()
{
    type = ElementType::PointFeature;
}

ElementPointFeature::~ElementPointFeature() = default;

QDomElement ElementPointFeature::toDomElement(QDomDocument &doc, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = doc.createElement("Point3d");
    featureToDom(doc, e);
    e.appendChild(rectToDom(doc, projectRect));
    return e;
}

bool ElementPointFeature::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(basePath)
    return readMarkedPoint(*this, element);
}

void ElementPointFeature::print(bool verbose)
{
    if (verbose) {
        qDebug() << "---> Point Feature <---";
        ElementFeature::print(verbose);
    } else {
        printTypeLine(*this);
    }
    qDebug() << "RectF        : " << projectRect;
}

// ---------------------------------------------------------------------------
// ElementPlaneFeature

ElementPlaneFeature::ElementPlaneFeature()
{
    type = ElementType::PlaneFeature;
    // Yellow at about half opacity: alpha 128 of 255.
    color = QColor(255, 255, 0, 128);
}

ElementPlaneFeature::~ElementPlaneFeature() = default;

// Takes plane coordinates as x and y with z = 0: (2.5, 1) becomes (2.5, 1, 0, 1), and map3dTo2d
// turns that back into (2.5, 1).
cv::Mat ElementPlaneFeature::map2dTo3d(QPointF p)
{
    return cv::createHomPoint(p.x(), p.y(), 0, 1);
}

QPointF ElementPlaneFeature::map3dTo2d(cv::Mat point)
{
    // A matrix that is too short yields (0, 0), which a caller cannot tell from a real point
    // there.
    if (point.total() < 2) {
        return QPointF();
    }
    return QPointF(elementAt(point, 0), elementAt(point, 1));
}

QDomElement ElementPlaneFeature::toDomElement(QDomDocument &doc, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = doc.createElement("Plane");
    featureToDom(doc, e);
    // The two polygons are independent: this list goes to Polygon2d, the outline to Polygon3d, and
    // an empty list leaves out its element.
    const QList<cv::Mat> polygon = getPointList();
    if (!polygon.isEmpty()) {
        QDomElement p2 = doc.createElement("Polygon2d");
        writePoint3dList(doc, p2, polygon);
        e.appendChild(p2);
    }
    if (!outline.isEmpty()) {
        QDomElement p3 = doc.createElement("Polygon3d");
        writePoint3dList(doc, p3, outline);
        e.appendChild(p3);
    }
    return e;
}

bool ElementPlaneFeature::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(basePath)
    qDebug() << "ElementPlaneFeature::fromDomElement";
    featureFromDom(element);
    QDomElement p2 = element.firstChildElement("Polygon2d");
    if (!p2.isNull()) {
        QList<cv::Mat> points;
        // A list without a readable point is only logged, and the points held so far are kept.
        if (readPoint3dList(p2, points) > 0) {
            setPointList(points);
        } else {
            qDebug() << "ElementPlaneFeature::fromDomElement"
                     << "Error: Reading Point3D from Dom";
        }
    }
    QDomElement p3 = element.firstChildElement("Polygon3d");
    if (!p3.isNull()) {
        QList<cv::Mat> points;
        if (readPoint3dList(p3, points) > 0) {
            setOutline(points);
        } else {
            qDebug() << "ElementPlaneFeature::fromDomElement"
                     << "Error: Reading Point3D from Dom";
        }
    }
    // The result depends on both polygon elements being there, not on their content. Name, id,
    // position and a polygon that could be read are already set when it is false.
    return !p2.isNull() && !p3.isNull();
}

// Changes to a frame whose axes u and v lie in the plane and measures the outline there as a 2D
// polygon. The first three numbers of position serve as the normal n and must have length 1, since
// they enter the matrix unscaled. With n = (1, 0, 0), u is (0, 1, 0) and v is (0, 0, 1), so the
// outline point (5, 2, 3, 1) becomes (2, 3).
bool ElementPlaneFeature::getPerimeterAndArea(double &perimeter, double &area)
{
    // Cleared before the checks, so both results are 0 when the method returns false.
    perimeter = 0;
    area = 0;
    if (position.empty() || position.total() < 3 || outline.size() < 3) {
        return false;
    }
    const cv::Mat n =
        cv::createVec3(elementAt(position, 0), elementAt(position, 1), elementAt(position, 2));
    const cv::Mat z = cv::createVec3(0, 0, 1);
    // This product is the cross product z x n, a horizontal vector in the plane. Its length nears
    // 0 as n nears the z axis, hence the threshold before the division.
    cv::Mat u = cv::skewSymmetric(z, 3) * n;
    const double uLength = cv::norm(u);
    if (uLength < 1e-12) {
        // A horizontal plane: z x n vanishes, any frame in the plane will
        // do, and the x axis lies in it.
        u = cv::createVec3(1, 0, 0);
    } else {
        u /= uLength;
    }
    cv::Mat v = cv::skewSymmetric(n, 3) * u;
    v /= cv::norm(v);

    // The matrix has no translation, so the plane's distance from the origin stays in the third
    // coordinate, which is dropped below.
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    for (int r = 0; r < 3; ++r) {
        M.at<double>(r, 0) = u.at<double>(r);
        M.at<double>(r, 1) = v.at<double>(r);
        M.at<double>(r, 2) = n.at<double>(r);
    }
    const cv::Mat inverse = cv::invertMotion(M, false);
    QPolygonF polygon;
    for (const cv::Mat &p : qAsConst(outline)) {
        // Outline points are homogeneous; any other size (from a damaged
        // file) is no point of the outline.
        if (p.total() != 4) {
            continue;
        }
        cv::Mat pd;
        p.convertTo(pd, CV_64F);
        // The reshape turns a 1 x 4 point into a column, as the product with a 4 x 4 matrix needs
        // four rows.
        const cv::Mat q = inverse * pd.reshape(1, 4);
        polygon.append(QPointF(q.at<double>(0), q.at<double>(1)));
    }
    perimeter = cv::polylineLength(polygon);
    area = cv::polygonArea(polygon);
    return true;
}

void ElementPlaneFeature::projectOutlineOntoPlane()
{
    if (position.empty()) {
        return;
    }
    const cv::Mat origin = cv::createHomPoint(0, 0, 0, 1);
    for (cv::Mat &p : outline) {
        // The access below reads the raw data as double, so size and type must fit first.
        if (p.total() < 4 || p.type() != CV_64F) {
            qWarning() << Q_FUNC_INFO << "outline point is not a 4x1 double point, left as it is";
            continue;
        }
        // With w = 0 the point becomes a direction from the origin, so the line runs along its
        // ray. For the plane x = 4, a point at (2, 1, 0) lands at (4, 2, 0).
        p.at<double>(3) = 0;
        p = cv::intersectLinePlane(position, origin, p);
    }
}

void ElementPlaneFeature::print(bool verbose)
{
    if (verbose) {
        qDebug() << "---> Plane Feature <---";
        ElementFeature::print(verbose);
    } else {
        printTypeLine(*this);
    }
    qDebug() << "Plane        : " << transposed(position);
    QStringList points;
    for (const cv::Mat &p : qAsConst(pointList)) {
        const QPointF q = map3dTo2d(p);
        points << QString("(%1, %2)").arg(q.x()).arg(q.y());
    }
    qDebug().noquote() << "PlanePoly    : " + points.join(", ");
}

// ---------------------------------------------------------------------------
// ElementGeodeticPoint

ElementGeodeticPoint::ElementGeodeticPoint()
{
    type = ElementType::GeodeticPoint;
    // 5 is the initial 1 plus the fixed bit 4, so featureToDom writes fix="true". Reading only
    // adds that bit, so a control point stays fixed even when the attribute is missing.
    status = 5;
}

ElementGeodeticPoint::~ElementGeodeticPoint() = default;

QDomElement ElementGeodeticPoint::toDomElement(QDomDocument &doc, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = doc.createElement("Point3d");
    // ElementPointFeature uses the same Point3d tag without a type, so this attribute is what
    // tells the two apart in the XML.
    e.setAttribute("type", "geodetic");
    featureToDom(doc, e);
    return e;
}

bool ElementGeodeticPoint::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(basePath)
    featureFromDom(element);
    setCovariance(standardCovariance());
    return true;
}

void ElementGeodeticPoint::print(bool verbose)
{
    if (verbose) {
        ElementFeature::print(verbose);
    } else {
        printTypeLine(*this);
        // The short form skips the base print but still identifies the point by id and position.
        qDebug() << "ID           : " << featureId;
        qDebug() << "3D-Pos       : " << position;
    }
}
