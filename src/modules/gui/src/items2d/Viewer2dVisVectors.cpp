/*
 * Draws the vectorizer results in the 2D view: selection areas, vectorized lines, curves and
 * points, and the cross of the point search. Each item works in two stages: notify() turns the
 * element into geometry held by the item (bounds, transform, paths), and paint() draws from that
 * geometry without measuring it again. Sizes meant in pixels are multiplied by viewRes, so what
 * notify() derives from viewRes stays as it was until the next notify(). Lines, curves and points
 * also look up their vectorizer group, whose status 2 switches them to a subdued look.
 */
#include "items2d/Viewer2dVisVectors.h"
#include "items2d/Viewer2dVisSections.h"

#include "items2d/Viewer2dVisHelpers.h"

using namespace viewer2d;

// ---- vectorizer items ----

QGVectorizerAreaItem::QGVectorizerAreaItem(QGraphicsItem *parent, int type)
    : QGBaseItem(parent, type)
{
    for (int i = 0; i < 4; ++i) {
        // Only the handles at the lower left and upper right are shown.
        cornerMarkers[i] = new QGMarkerItem(1, (i == 0 || i == 3) ? this : nullptr);
    }
    setFlag(ItemIsSelectable, true);
}

// Markers 0 and 3 are child items, which Qt deletes together with their parent. Markers 1 and 2
// were created without a parent, so they must be deleted here; deleting them all the same way or
// dropping a line would break this split of ownership.
QGVectorizerAreaItem::~QGVectorizerAreaItem()
{
    delete cornerMarkers[1];
    delete cornerMarkers[2];
}

// Tries both vectorizer types in turn, since one base class serves both items. normalized() makes
// width and height non-negative, so an area dragged from right to left gives the same rectangle as
// one dragged the other way. With no element or another type the result is a null rectangle.
QRectF QGVectorizerAreaItem::area() const
{
    if (auto autoVec = std::dynamic_pointer_cast<ElementAutoVectorizer>(element)) {
        return autoVec->getSelectedArea().normalized();
    }
    if (auto contour = std::dynamic_pointer_cast<ElementContourVectorizer>(element)) {
        return contour->getSelectedArea().normalized();
    }
    return QRectF();
}

void QGVectorizerAreaItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    if (!elem) {
        return;
    }
    const QRectF R = area();
    QRectF r = R;
    setBoundRect(r, true, 1);
    // The order has to match the constructor: indices 0 and 3, the two markers with a parent, fall
    // on diagonally opposite corners.
    const QPointF at[4] = {R.bottomLeft(), R.topLeft(), R.bottomRight(), R.topRight()};
    for (int i = 0; i < 4; ++i) {
        cornerMarkers[i]->setColorSetting(colorSet);
        cornerMarkers[i]->setFullTransform(at[i], 0, viewRes);
        cornerMarkers[i]->setVisible(elem->isMarked());
    }
    invalidateScene();
}

QGAutoVectorizerItem::QGAutoVectorizerItem(QGraphicsItem *parent)
    : QGVectorizerAreaItem(parent, ElementType::AutoVectorizer)
{}

QGAutoVectorizerItem::~QGAutoVectorizerItem() = default;

void QGAutoVectorizerItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                                 QWidget *)
{
    auto autoVec = std::dynamic_pointer_cast<ElementAutoVectorizer>(element);
    if (!autoVec || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setRenderHint(QPainter::Antialiasing, true);
    const double d = viewRes;
    painter->setPen(pen(paletteColor(13), d, Qt::SolidLine, false));
    painter->setBrush(paletteColor(isSelected() ? 3 : 4));
    // The frame is inset by one viewRes on each side, so a pen of that width, centred on the edge,
    // stays inside boundRect.
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
    painter->setPen(pen(paletteColor(36), 1.5 * d, Qt::SolidLine, false));
    painter->setBrush(Qt::NoBrush);
    // Points have no size of their own; the pen set above, 1.5 pixels wide, decides how large they
    // appear.
    const QVector<QPointF> points = autoVec->getMarkerPoints();
    painter->drawPoints(points.data(), points.size());
}

QGContourItem::QGContourItem(QGraphicsItem *parent)
    : QGVectorizerAreaItem(parent, ElementType::ContourVectorizer)
{}

QGContourItem::~QGContourItem() = default;

void QGContourItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setRenderHint(QPainter::Antialiasing, true);
    const double d = viewRes;
    painter->setPen(pen(paletteColor(isSelected() ? 5 : 7), d, Qt::SolidLine, false));
    painter->setBrush(paletteColor(isSelected() ? 3 : 4));
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
}

namespace {

// Lines and curves are direct children of the group, so one step up is enough. The result is null
// for a null element or when the parent is of another type; callers then use the look of an
// unprocessed group.
std::shared_ptr<ElementVectorizerGroup> groupOf(const std::shared_ptr<Element> &elem)
{
    return elem ? std::dynamic_pointer_cast<ElementVectorizerGroup>(elem->getParent()) : nullptr;
}

double vectorizerSetting(const char *key, double def)
{
    return ConfigFileHandler::getInstance()->getDouble(key, def);
}

// A vectorized line or curve of a processed group is drawn dotted grey,
// otherwise solid in its own colour.
QPen vectorPen(const std::shared_ptr<ElementVectorizerGroup> &group, const QColor &live,
               double width)
{
    if (group && group->getStatus() == 2) {
        return pen(QColor(0, 0, 0, 128), width, Qt::DotLine, false);
    }
    return pen(live, width, Qt::SolidLine, false);
}

} // namespace

QGVecLineItem::QGVecLineItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::VecLine)
{
    setFlag(ItemIsSelectable, true);
}

QGVecLineItem::~QGVecLineItem() = default;

// Stores the line in local coordinates along the x axis, from 0 to its length, and leaves position
// and direction to the item transform. The colour is also chosen here, so a change of selection or
// marking shows only after another notify().
void QGVecLineItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto line = std::dynamic_pointer_cast<ElementVecLine>(elem);
    if (!line) {
        return;
    }
    // With fewer than two end points there is no line to build, and the earlier geometry is kept.
    const auto ends = line->getChildren(ElementType::VecPoint, false);
    if (ends.size() < 2) {
        return;
    }
    auto position = [](const std::shared_ptr<Element> &e) {
        auto p = std::dynamic_pointer_cast<ElementVecPoint>(e);
        const cv::Mat h = p ? homPoint(p->getPosition()) : cv::Mat();
        return h.empty() ? QPointF() : xyOf(h);
    };
    const QPointF S = position(ends[0]);
    const QPointF d = position(ends[1]) - S;
    double L = std::hypot(d.x(), d.y());
    double a = std::atan2(d.y(), d.x());
    // Coinciding end points give no direction, so the line gets a tiny length along x instead of a
    // zero length.
    if (d.x() == 0 && d.y() == 0) {
        L = 1e-5;
        a = 0;
    }
    localLine = QLineF(0, 0, L, 0);

    if (line->isSelected() || line->isMarked()) {
        lineColor = paletteColor(39);
    } else {
        QColor layerColour;
        auto group = groupOf(elem);
        if (group && group->layerColors.contains(line->getLayerName())) {
            layerColour.setNamedColor(group->layerColors.value(line->getLayerName()).toString());
        }
        // A layer without a usable colour entry draws in the line colour of
        // the palette, never in an invalid colour.
        lineColor = layerColour.isValid() ? layerColour : paletteColor(38);
    }

    QTransform t;
    // QTransform applies the later call first: a local point is rotated, then moved to S. For ends
    // (2, 1) and (2, 4), L is 3 and the angle is 90 degrees; local (3, 0) turns into (0, 3) and
    // lands on (2, 4).
    t.translate(S.x(), S.y());
    t.rotateRadians(a);
    setTransform(t);
    QRectF r(QPointF(0, 0), QPointF(L, 0));
    setBoundRect(r, true, 10);
    const double e = 8 * viewRes;
    shapePath = QPainterPath();
    // The shape is a strip 12 pixels high that stops 8 pixels short of both ends. On lines shorter
    // than 16 pixels the two limits swap, which normalized() repairs: at viewRes 1 and L 10, x
    // runs from 8 to 2 and becomes 2 to 8.
    shapePath.addRect(QRectF(QPointF(e, -6 * viewRes), QPointF(L - e, 6 * viewRes)).normalized());
    lineWidth = vectorizerSetting("Vectorizer_LineWidth", 3);
    invalidateScene();
}

void QGVecLineItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setPen(vectorPen(groupOf(element), lineColor, lineWidth * viewRes));
    painter->drawLine(localLine);
}

QGVecCurveItem::QGVecCurveItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::VecCurve)
{
    setFlag(ItemIsSelectable, true);
}

QGVecCurveItem::~QGVecCurveItem() = default;

// Keeps two outlines: curvePath, which is drawn, and shapePath, built from the curve's polygon
// shifted by 20 pixels to either side. A polygon of fewer than two points has no direction to
// offset, so shapePath stays empty.
void QGVecCurveItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto curve = std::dynamic_pointer_cast<ElementVecCurve>(elem);
    if (!curve) {
        return;
    }
    curvePath = pathFromCurve(curve->curve);
    QRectF r = curvePath.boundingRect();
    setBoundRect(r, true, 1);
    lineWidth = vectorizerSetting("Vectorizer_LineWidth", 3);
    const QPolygonF Q = curve->getPolygon();
    shapePath = QPainterPath();
    if (Q.size() >= 2) {
        shapePath.addPolygon(cv::offsetPolygon(Q, -20 * viewRes));
        shapePath.addPolygon(cv::offsetPolygon(Q, 20 * viewRes));
        shapePath.closeSubpath();
    }
    invalidateScene();
}

void QGVecCurveItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setBrush(Qt::NoBrush);
    // Unlike for lines, the state is read at paint time, so a repaint is enough to show a changed
    // selection or marking.
    const bool hot = element->isSelected() || element->isMarked();
    painter->setPen(vectorPen(groupOf(element), paletteColor(hot ? 39 : 38), lineWidth * viewRes));
    painter->drawPath(curvePath);
}

QGVecPointItem::QGVecPointItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::VecPoint)
{
    setFlag(ItemIsSelectable, true);
}

QGVecPointItem::~QGVecPointItem() = default;

namespace {

// A point's group: the parent of the line it belongs to.
std::shared_ptr<ElementVectorizerGroup> pointGroup(const std::shared_ptr<Element> &point)
{
    auto line = point ? point->getParent() : nullptr;
    return line ? std::dynamic_pointer_cast<ElementVectorizerGroup>(line->getParent()) : nullptr;
}

} // namespace

void QGVecPointItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto point = std::dynamic_pointer_cast<ElementVecPoint>(elem);
    if (!point) {
        return;
    }
    const cv::Mat h = homPoint(point->getPosition());
    const QPointF p = h.empty() ? QPointF() : xyOf(h);
    double s = vectorizerSetting("Vectorizer_PointSize", 7);
    auto group = pointGroup(elem);
    if (group && group->getStatus() == 2) {
        // Points of a processed group shrink to half size. With a setting of 7 and viewRes 0.01,
        // half is 0.035, or 0.0175 once processed.
        s *= 0.5;
    }
    const double half = s * 0.5 * viewRes;
    QRectF r(QPointF(-half, -half), QPointF(half, half));
    setBoundRect(r, true, 1);
    // The rectangle is centred on the local origin, so only a changed position needs a new
    // transform; a new size alone does not.
    if (p != lastPosition) {
        lastPosition = p;
        setTransform(QTransform::fromTranslate(p.x(), p.y()));
    }
    invalidateScene();
    update();
}

void QGVecPointItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    auto group = pointGroup(element);
    QColor c;
    if (element->getParent() && group && group->getStatus() == 2) {
        c = QColor(0, 0, 0, 192);
    } else {
        c = paletteColor(isSelected() ? 37 : 36);
    }
    painter->setPen(pen(c, 2 * viewRes, Qt::SolidLine, false));
    const double d = viewRes;
    const QRectF r = boundRect.adjusted(d, d, -d, -d);
    // A point with fewer than two parents is drawn as a circle; one shared by several parents,
    // such as a joint between lines, as a square.
    if (element->getParentList().size() < 2) {
        painter->setBrush(c.lighter(150));
        painter->drawEllipse(r);
    } else {
        painter->setBrush(c.darker(200));
        painter->drawRect(r);
    }
}

QGVecPointFindItem::QGVecPointFindItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::LinePointFind)
{
    setFlag(ItemIsSelectable, false);
}

QGVecPointFindItem::~QGVecPointFindItem() = default;

void QGVecPointFindItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto find = std::dynamic_pointer_cast<ElementLinePointFind>(elem);
    if (!find) {
        return;
    }
    // The matrix is converted to double because at<double>() below requires that element type. An
    // empty motion hides the cross.
    const cv::Mat M = toDouble(find->getMotion());
    setVisible(!M.empty());
    if (M.rows == 4 && M.cols == 4) {
        double omega = 0, phi = 0, kappa = 0;
        cv::rotation2Angles(M, omega, phi, kappa);
        QTransform t;
        // Column 3 of the 4x4 motion holds the translation, and of the three angles only kappa,
        // the rotation within the view plane, is used.
        t.translate(M.at<double>(0, 3), M.at<double>(1, 3));
        t.rotateRadians(kappa);
        // The cross is drawn in pixels.
        t.scale(viewRes, viewRes);
        setTransform(t);
        QRectF r(-20, -20, 40, 40);
        setBoundRect(r, false, 10);
    }
    invalidateScene();
}

void QGVecPointFindItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setBrush(Qt::NoBrush);
    // Pen width and arm length carry no viewRes factor, because the item transform already scales
    // by it. At viewRes 0.05 an arm of 20 covers 1 scene unit.
    painter->setPen(pen(paletteColor(39), 2, Qt::DotLine, false));
    painter->drawLine(QPointF(-20, 0), QPointF(20, 0));
    painter->drawLine(QPointF(0, -20), QPointF(0, 20));
}
