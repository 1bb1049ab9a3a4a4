/*
 * Implements an outline that lives as 3D points but is edited and saved in the 2D plane of the
 * element's pose. map2dTo3d and map3dTo2d are the two directions between those forms, and the
 * polygon code of the adapter base calls them for each point. Reading, writing and copying all go
 * through the 2D form, so the pose has to be in place before an outline is set. applyTransform
 * works on the stored 3D points directly.
 */
#include "elements/ElementArea.h"

#include "foundation/ktdefsLists.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

#include <cstdlib>

namespace {

bool isMotion(const cv::Mat &m)
{
    return m.rows == 4 && m.cols == 4;
}

} // namespace

ElementArea::ElementArea()
{
    type = ElementType::Area;
    flags |= 0x10;
    name = QString("Area_%1").arg(std::rand());
    font = QFont("Arial", 11);
}

ElementArea::~ElementArea() = default;

cv::Mat ElementArea::map2dTo3d(QPointF p)
{
    const cv::Mat point = cv::createHomPoint(p.x(), p.y(), 0, 1);
    if (!isMotion(projectionMatrix)) {
        return point;
    }
    cv::Mat inverse;
    // The pose leads from project to plane coordinates, so its inverse is needed here. With a pose
    // that adds 5 to x, the plane point (6, 2) is stored as (1, 2, 0, 1), and map3dTo2d brings it
    // back to (6, 2).
    cv::invertMotion(projectionMatrix, false).convertTo(inverse, CV_64F);
    return cv::Mat(inverse * point);
}

QPointF ElementArea::map3dTo2d(cv::Mat point)
{
    // A matrix too small to hold x and y gives the point (0, 0) instead of reading past its end.
    if (point.rows < 2 || point.cols < 1) {
        return QPointF();
    }
    cv::Mat p;
    point.convertTo(p, CV_64F);
    // Without a pose, or for a point that is not homogeneous, x and y are taken as they are.
    if (!isMotion(projectionMatrix) || p.rows != 4) {
        return QPointF(p.at<double>(0), p.at<double>(1));
    }
    cv::Mat pose;
    projectionMatrix.convertTo(pose, CV_64F);
    // Only the first two rows of the pose are applied, so the distance from the plane is dropped.
    const cv::Mat q = pose.rowRange(0, 2) * p.col(0);
    return QPointF(q.at<double>(0), q.at<double>(1));
}

void ElementArea::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    QStringList points;
    for (const QPointF &p : getPolygon()) {
        points << QString("(%1, %2)").arg(p.x()).arg(p.y());
    }
    qDebug().noquote() << "Poly: " + points.join(", ");
}

void ElementArea::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementArea>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setPendingPoint(pendingPoint);
    // The outline crosses over in 2D: flattened by this element's pose, then mapped back by the
    // pose the target holds at this moment. That is why it comes after Element::copyTo. Any depth
    // off the plane is lost on the way.
    other->setPolygon(getPolygon());
    other->setFont(font);
}

int ElementArea::forceProjectionIndex(QString name)
{
    return ktdefs::FORCE_PROJECTIONS.indexOf(name);
}

QString ElementArea::forceProjectionName(int index)
{
    // An index outside the list (an unknown name was read) is written as none.
    return ktdefs::FORCE_PROJECTIONS.value(index, ktdefs::FORCE_PROJECTIONS.first());
}

QDomElement ElementArea::point2dElement(QDomDocument &doc, QPointF p)
{
    QDomElement e = doc.createElement("Point2d");
    e.setAttribute("x", p.x());
    e.setAttribute("y", p.y());
    return e;
}

QPolygonF ElementArea::readPoint2dList(const QDomElement &parent, bool deep)
{
    QPolygonF polygon;
    if (deep) {
        const QDomNodeList nodes = parent.elementsByTagName("Point2d");
        for (int i = 0; i < nodes.size(); ++i) {
            const QDomElement e = nodes.at(i).toElement();
            polygon << QPointF(e.attribute("x").toDouble(), e.attribute("y").toDouble());
        }
        return polygon;
    }
    for (QDomElement e = parent.firstChildElement("Point2d"); !e.isNull();
         e = e.nextSiblingElement("Point2d")) {
        polygon << QPointF(e.attribute("x").toDouble(), e.attribute("y").toDouble());
    }
    return polygon;
}

QDomElement ElementArea::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "area");
    QDomElement c = doc.createElement("Color");
    // Written with alpha, since the fill is normally translucent.
    c.setAttribute("areacolor", color.name(QColor::HexArgb));
    e.appendChild(c);
    for (const QPointF &p : getPolygon()) {
        e.appendChild(point2dElement(doc, p));
    }
    QDomElement f = doc.createElement("Font");
    f.setAttribute("family", font.family());
    f.setAttribute("pointsize", font.pointSize());
    e.appendChild(f);
    return e;
}

bool ElementArea::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    // Has to run before setPolygon below, which maps the points read from the file through the
    // element's pose.
    Element::fromDomElement(doc, element, basePath);
    pointList.clear();
    const QDomElement c = element.firstChildElement("Color");
    if (!c.isNull()) {
        color.setNamedColor(c.attribute("areacolor"));
    }
    const QPolygonF polygon = readPoint2dList(element, false);
    setPolygon(polygon);
    if (!polygon.isEmpty()) {
        pendingPoint = polygon.first();
    }
    const QDomElement f = element.firstChildElement("Font");
    if (!f.isNull()) {
        font = QFont(f.attribute("family"), f.attribute("pointsize").toInt());
    }
    return true;
}

bool ElementArea::applyTransform(cv::Mat M)
{
    if (!isMotion(M)) {
        qWarning() << Q_FUNC_INFO << "not a 4x4 motion:" << M.rows << "x" << M.cols;
        return false;
    }
    cv::Mat motion;
    M.convertTo(motion, CV_64F);
    QList<cv::Mat> moved;
    // Builds new matrices instead of changing the stored ones, because lists handed out by
    // getPointList share their data. A shift of 1 along x turns (2, 3, 0, 1) into (3, 3, 0, 1). An
    // entry that is not 4x1 is kept unmoved. The pose itself is not touched.
    for (const cv::Mat &p : qAsConst(pointList)) {
        cv::Mat point;
        p.convertTo(point, CV_64F);
        moved << (point.rows == 4 && point.cols == 1 ? cv::Mat(motion * point) : point);
    }
    setPointList(moved);
    return true;
}
