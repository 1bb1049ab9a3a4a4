#pragma once

// Drawing helpers the project item families share: labels, units, matrix
// values, pens, markers and polygons. Internal to the 2D items.

#include "PyramideImageCache.h"
#include "PyramideImageRunnable.h"
#include "QImageTile.h"
#include "elements/ElementAngle.h"
#include "elements/ElementAreaAdapter.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementDist.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementSelect.h"
#include "elements/ElementSpaceWarp.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementVolume.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Curve.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/ZybFileHandler.h"
#include <QDebug>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QLocale>
#include <QPainter>
#include <QRadialGradient>
#include <QScopeGuard>
#include <QStyleOptionGraphicsItem>
#include <cmath>

namespace viewer2d {

// The label of a measurement, filled from the element and placed by notify.
inline void updateLabel(QGTextItem *label, const std::shared_ptr<ElementText> &text,
                        const std::shared_ptr<colorSetting> &palette, double vres)
{
    label->setColorSetting(palette);
    label->setViewResolution(vres);
    label->notify(text);
}

// A measurement's label: a text item under the owner that is not selectable
// on its own, and the text it shows, flipped upright for the view.
inline std::shared_ptr<ElementText> attachLabel(QGraphicsItem *owner, QGTextItem *label,
                                                int pointSize)
{
    label->setParentItem(owner);
    label->setFlag(QGraphicsItem::ItemIsSelectable, false);
    auto text = viewer2d::makeLabelText();
    text->setScaleY(-1);
    text->setFont(QFont("Arial", pointSize));
    text->setFlags(0x1010);
    return text;
}

inline ktdefs::UNITS globalUnit()
{
    return ktdefs::unitFromString(
        ConfigFileHandler::getInstance()->getQString("GlobalUnit", "meter"));
}

inline int point3DPrecision()
{
    return int(ConfigFileHandler::getInstance()->getInt("Point3DPrecision", 4));
}

inline bool parentIsScan(const std::shared_ptr<Element> &elem)
{
    auto parent = elem->getParent();
    return parent && parent->getType() == ElementType::Scan;
}

inline double matAt(const cv::Mat &m, int r, int c)
{
    return m.at<double>(r, c);
}

inline cv::Mat toDouble(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// Makes or drops markers of type 1 until there is one per vertex.
inline void fitMarkerCount(QList<QGMarkerItem *> &markers, int n, QGraphicsItem *owner,
                           const std::shared_ptr<colorSetting> &palette)
{
    while (markers.size() > std::max(n, 0)) {
        // Deleting takes the marker out of its parent and the scene.
        delete markers.takeFirst();
    }
    while (markers.size() < n) {
        auto *m = new QGMarkerItem(1, owner);
        m->setColorSetting(palette);
        markers.append(m);
    }
}

inline void drawOpenPolygon(QPainter *painter, const QPolygonF &P, QPointF pending, bool closed,
                            bool intersects, const QColor &red, const QColor &normal, double w)
{
    painter->setPen(
        QPen(intersects ? red : normal, w, Qt::DashDotLine, Qt::RoundCap, Qt::RoundJoin));
    for (int i = 0; i + 1 < P.size(); ++i) {
        painter->drawLine(P[i], P[i + 1]);
    }
    painter->drawLine(P.isEmpty() ? pending : P.last(), pending);
    if (!closed && P.size() > 1) {
        painter->setPen(Qt::NoPen);
        QPolygonF preview = P;
        preview << pending << P.first();
        painter->drawPolygon(preview);
    }
}

// The tile's corners in the view: columns 0 origin, 1 along the image's x
// axis, 2 along its y axis. Empty when the tile has fewer than three corners.
inline cv::Mat tileCorners(const std::shared_ptr<ElementTile> &tile,
                           const std::shared_ptr<ElementViewAble> &view)
{
    const cv::Mat corners = toDouble(tile->getCorners());
    if (corners.rows != 4 || corners.cols < 3) {
        return cv::Mat();
    }
    return viewer2d::viewMatrixOf(view) * corners;
}

// The pyramid level that draws the tile with the given corners at the view
// resolution vres; -1 when there is none.
inline int pyramidLevel(const ElementTile &tile, const cv::Mat &C, double vres)
{
    if (tile.getPixWidth() <= 0 || C.empty()) {
        return -1;
    }
    const double s = std::abs(C.at<double>(0, 0) - C.at<double>(0, 1)) / tile.getPixWidth();
    if (vres <= 0 || s <= 0) {
        return -1;
    }
    const int level = int(std::floor(std::log2(vres / s)));
    return std::clamp(level, 0, 4);
}

inline bool isProcessed(const std::shared_ptr<Element> &elem)
{
    auto *proc = dynamic_cast<ElementProcessable *>(elem.get());
    return proc && proc->getStatus() == 2;
}

inline bool hasHandle(const ElementBaseSection &section, int id)
{
    return !homPoint(section.getHandle(id)).empty();
}

inline cv::Mat handleOf(const ElementBaseSection &section, int id)
{
    return homPoint(section.getHandle(id));
}

inline double lengthXY(const cv::Mat &a, const cv::Mat &b)
{
    const QPointF d = xyOf(a) - xyOf(b);
    return std::hypot(d.x(), d.y());
}

inline double length4(const cv::Mat &a, const cv::Mat &b)
{
    return cv::norm(a, b);
}

inline QPen pen(const QColor &colour, double width, Qt::PenStyle style, bool rounded)
{
    return QPen(QBrush(colour), width, style, rounded ? Qt::RoundCap : Qt::SquareCap,
                rounded ? Qt::RoundJoin : Qt::BevelJoin);
}

// The control points of an unfolded section in the view; points that hold
// no position are left out.
inline QPolygonF viewPolygon(const QList<cv::Mat> &points)
{
    QPolygonF out;
    for (const cv::Mat &p : points) {
        if (!homPoint(p).empty()) {
            out << xyOf(p);
        }
    }
    return out;
}

inline QList<cv::Mat> validPoints(const QList<cv::Mat> &points)
{
    QList<cv::Mat> out;
    for (const cv::Mat &p : points) {
        const cv::Mat h = homPoint(p);
        if (!h.empty()) {
            out << h;
        }
    }
    return out;
}

inline double tangentAngle(const PolyBezierCurve &curve, double t)
{
    const cv::Mat d = curve.getTangent(t);
    if (d.total() < 2) {
        return 0;
    }
    const QPointF v = xyOf(d);
    return std::atan2(v.y(), v.x());
}

// Makes or drops markers until there is one per vertex; the surplus markers
// are taken out of the item and freed.
inline void fitVertexMarkers(QList<QGMarkerItem *> &markers, int n, QGraphicsItem *owner,
                             const std::shared_ptr<colorSetting> &palette)
{
    n = std::max(n, 0);
    while (markers.size() > n) {
        QGMarkerItem *m = markers.takeLast();
        m->setParentItem(nullptr);
        delete m;
    }
    while (markers.size() < n) {
        auto *m = new QGMarkerItem(1, owner);
        m->setColorSetting(palette);
        m->setVisible(false);
        markers.append(m);
    }
}

} // namespace viewer2d
