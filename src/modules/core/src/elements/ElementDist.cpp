/*
 * Measures, copies, stores and redraws a distance between two points. Each point exists twice, in
 * project coordinates and in view coordinates, linked by the pose in projectionMatrix: view = pose
 * * project. Only the view points are written to XML, and loading recovers the project points
 * through the inverse pose. Transforming goes the other way and recomputes the view points from
 * the project points.
 */
#include "elements/ElementDist.h"

#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

#include <cmath>

namespace {

// Tests the shape only, not whether the matrix is a rigid motion. An empty matrix fails, which is
// how an unset pose is recognised.
bool isMotion(const cv::Mat &m)
{
    return m.rows == 4 && m.cols == 4;
}

bool isPoint(const cv::Mat &m)
{
    return m.rows == 4 && m.cols == 1;
}

// Stores x and y only. A missing point is written as (0, 0), so that an element always has two
// Point2d children for the reader to find.
QDomElement point2d(QDomDocument &doc, const cv::Mat &p)
{
    QDomElement e = doc.createElement("Point2d");
    cv::Mat q;
    if (p.rows >= 2 && p.cols >= 1) {
        // at<double> reads the raw buffer, so a float matrix has to be converted first.
        p.convertTo(q, CV_64F);
        e.setAttribute("x", q.at<double>(0));
        e.setAttribute("y", q.at<double>(1));
    } else {
        e.setAttribute("x", 0.0);
        e.setAttribute("y", 0.0);
    }
    return e;
}

} // namespace

ElementDist::ElementDist()
{
    type = ElementType::Dist;
    // Sets bits 9, 10, 11 and 15 and keeps those the base constructor set.
    flags |= 0x8e00;
}

ElementDist::~ElementDist() = default;

double ElementDist::getLength() const
{
    // Points of different shapes count as missing too, since cv::norm would throw on them.
    if (startPoint.empty() || endPoint.empty() || startPoint.size() != endPoint.size()) {
        return 0;
    }
    cv::Mat a, b;
    startPoint.convertTo(a, CV_64F);
    endPoint.convertTo(b, CV_64F);
    // The norm covers all four components; equal fourth ones cancel. From (0, 0, 0, 1) to (3, 4,
    // 0, 1) it gives 5.
    return cv::norm(a, b, cv::NORM_L2);
}

void ElementDist::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "StartPoint        : " << startPoint;
    qDebug() << "EndPoint          : " << endPoint;
    qDebug() << "StartPointProj    : " << startPointProj;
    qDebug() << "EndPointProj      : " << endPointProj;
    qDebug() << "Color             : " << color;
    qDebug() << "Font              : " << font;
}

void ElementDist::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementDist>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setColor(color);
    // Cloned because cv::Mat copies share their data: otherwise writing into one element's point
    // would move the other's.
    other->setStartPoint(startPoint.clone());
    other->setEndPoint(endPoint.clone());
    other->setStartPointProj(startPointProj.clone());
    other->setEndPointProj(endPointProj.clone());
}

QDomElement ElementDist::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    // The string under which ElementFactory creates this class again.
    e.setAttribute("type", "dist");
    QDomElement c = doc.createElement("Color");
    c.setAttribute("linecolor", color.name(QColor::HexArgb));
    e.appendChild(c);
    // Start before end: both children have the same tag, and the reader tells them apart by order
    // alone.
    e.appendChild(point2d(doc, startPointProj));
    e.appendChild(point2d(doc, endPointProj));
    QDomElement f = doc.createElement("Font");
    f.setAttribute("family", font.family());
    f.setAttribute("pointsize", font.pointSize());
    e.appendChild(f);
    return e;
}

bool ElementDist::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement c = element.firstChildElement("Color");
    if (!c.isNull()) {
        color.setNamedColor(c.attribute("linecolor"));
    }
    // Without a pose the view is the project's own x-y plane.
    cv::Mat inverse = cv::Mat::eye(4, 4, CV_64F);
    // The pose must be in projectionMatrix by now, as both project points below depend on it.
    if (isMotion(projectionMatrix)) {
        cv::invertMotion(projectionMatrix, false).convertTo(inverse, CV_64F);
    }
    const QDomElement first = element.firstChildElement("Point2d");
    const QDomElement second = first.nextSiblingElement("Point2d");
    startPointProj =
        cv::createHomPoint(first.attribute("x").toDouble(), first.attribute("y").toDouble(), 0, 1);
    // Undoes the pose: if it shifts x by 10, a stored x of 12 becomes 2 in the project. The view
    // point is given z = 0, so the restored point lies in the view's plane.
    startPoint = inverse * startPointProj;
    endPointProj = cv::createHomPoint(second.attribute("x").toDouble(),
                                      second.attribute("y").toDouble(), 0, 1);
    endPoint = inverse * endPointProj;
    const QDomElement f = element.firstChildElement("Font");
    if (!f.isNull()) {
        font = QFont(f.attribute("family"), f.attribute("pointsize").toInt());
    }
    return true;
}

bool ElementDist::applyTransform(cv::Mat M)
{
    if (!isMotion(M) || !isPoint(startPoint) || !isPoint(endPoint)) {
        qWarning() << Q_FUNC_INFO << "needs a 4x4 motion and both points";
        return false;
    }
    // Everything is brought to CV_64F, because matrix products need equal element types. Without a
    // 4x4 pose the identity stands in.
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F), motion, a, b;
    if (isMotion(projectionMatrix)) {
        projectionMatrix.convertTo(pose, CV_64F);
    }
    M.convertTo(motion, CV_64F);
    startPoint.convertTo(a, CV_64F);
    endPoint.convertTo(b, CV_64F);
    // M acts first, then the pose: x = 2 with shifts of 1 and 10 is drawn at 13. As the project
    // point is not changed, repeated calls replace one another and do not add up.
    startPointProj = pose * motion * a;
    endPointProj = pose * motion * b;
    return true;
}
