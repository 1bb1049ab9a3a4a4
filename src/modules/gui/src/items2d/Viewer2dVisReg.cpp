/*
 * Turns registration elements into 2D scene graphics: sphere, target and point features, and the
 * axes or elastic field of a transformation. A notify call reads the element, works out
 * rectangles, markers, labels and point lists, and requests a redraw. The paint methods then draw
 * from that stored state and read little more than selection and motion from the element. Sizes
 * given as multiples of viewRes stay constant on screen, so notify has to run again when the
 * resolution changes. Without an element or a palette the items add nothing to what the base item
 * paints.
 */
#include "items2d/Viewer2dVisReg.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementText.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/ElasticGrid.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <cmath>

namespace {

// Gives null both for a null element and for a parent that is absent or not a scan, so callers
// have to test the result before using it.
std::shared_ptr<ElementScan> scanOf(const std::shared_ptr<Element> &elem)
{
    return elem ? std::dynamic_pointer_cast<ElementScan>(elem->getParent()) : nullptr;
}

QPen solidPen(const QColor &colour, double width)
{
    return QPen(QBrush(colour), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

// Both notify and paint of QGAlignItem branch on this test. They have to agree, because the
// elastic branch fills the node and point lists while the linear one fills the axis vectors.
bool isNonlinear(const ElementTransform &transform)
{
    const int t = transform.getTransformType();
    return t == ElementTransform::T2DNL || t == ElementTransform::T3DNL;
}

// Returns a 4x4 double matrix whatever the transformation holds. An empty or differently sized
// motion becomes the identity, so callers can invert the result and multiply it with double points
// without OpenCV throwing on size or type.
cv::Mat motionOf(const ElementTransform &transform)
{
    cv::Mat m = transform.getMotion();
    if (m.rows != 4 || m.cols != 4) {
        return cv::Mat::eye(4, 4, CV_64F);
    }
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

} // namespace

// ---- feature items ----

QGFeatureItem::QGFeatureItem(QGraphicsItem *parent, int type, int labelEntry)
    : QGBaseItem(parent, type)
{
    colorSet = ConfigFileHandler::getInstance()->getColorSetting(false);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(16);
    labelText->setPos(QPointF(0, 0));
    labelText->setAngle(0);
    labelText->setShadow(true);
    labelText->setShadowColor(Qt::black);
    labelText->setFont(QGuiApplication::font());
    labelText->setColor(paletteColor(labelEntry));
    labelItem = viewer2d::childLabel(this);
    labelItem->setColorSetting(colorSet);
    labelItem->notify(labelText);
    setFlag(ItemIsSelectable, true);
    setAcceptHoverEvents(false);
    // Siblings with a lower Z value are drawn beneath the feature.
    setZValue(2);
}

QGFeatureItem::~QGFeatureItem() = default;

void QGFeatureItem::orientLabel(const std::shared_ptr<Element> &feature)
{
    auto scan = scanOf(feature);
    // A feature without a scan as its parent is treated like one on an upright scan.
    if (!scan || scan->isUpright()) {
        labelText->setScaleY(1);
    } else {
        // The panorama view turns such scans by half a turn.
        labelText->setScaleX(-1);
        // Negating both axes is a rotation by 180 degrees, not a mirror image: a glyph point at
        // (3, 1) lands at (-3, -1), so the text stays readable once the view has turned the scan.
        labelText->setScaleY(-1);
    }
}

// The label position is written only together with the rectangle, so an unchanged rectangle costs
// no geometry update. qFuzzyCompare is relative: a value of exactly zero matches only zero, and a
// tiny shift away from it counts as a change.
void QGFeatureItem::takeRect(const QRectF &rect)
{
    if (!qFuzzyCompare(rect.x(), boundRect.x()) || !qFuzzyCompare(rect.y(), boundRect.y()) ||
        !qFuzzyCompare(rect.width(), boundRect.width()) ||
        !qFuzzyCompare(rect.height(), boundRect.height())) {
        QRectF r = rect;
        setBoundRect(r, false, 10);
        labelText->setPos(r.center());
    }
}

// The base item is painted before the check, so that part appears even when the result is false.
// Callers must return at once on false, because they dereference the element without testing it
// again.
bool QGFeatureItem::beginPaint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                               QWidget *widget, const char *who)
{
    QGBaseItem::paint(painter, option, widget);
    if (!element || !colorSet) {
        qDebug() << who << " No Element Set";
        return false;
    }
    return true;
}

// Hands the finished labelText to the label item, so text, position and scale have to be set
// before this call. The palette is passed again each time. False leaves the label's visibility as
// it is rather than hiding it.
void QGFeatureItem::showLabel(bool visible)
{
    labelItem->setColorSetting(colorSet);
    labelItem->notify(labelText);
    if (visible) {
        labelItem->setVisible(true);
    }
    invalidateScene();
}

QGSphereRectItem::QGSphereRectItem(QGraphicsItem *parent)
    : QGFeatureItem(parent, ElementType::SphereFeature, 29)
{}

QGSphereRectItem::~QGSphereRectItem() = default;

// Chooses between two coordinate systems: on a rectilinear scan the sphere takes its projected
// rectangle, otherwise its global centre goes through the view matrix.
void QGSphereRectItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto sphere = std::dynamic_pointer_cast<ElementSphereFeature>(elem);
    if (!sphere) {
        return;
    }
    // The radius is in metres and the label gives the diameter in millimetres: 0.0725 becomes 2 *
    // 0.0725 * 1000 = 145, shown as "145 mm" without decimals.
    labelText->setText(sphere->getName() + "\n" +
                       QLocale().toString(2 * sphere->getRadius() * 1000, 'f', 0) + " mm");
    auto scan = scanOf(elem);
    if (scan && scan->isRectLinear()) {
        orientLabel(elem);
        takeRect(sphere->getProjectRect());
    } else {
        const cv::Mat P = viewer2d::mapPoint(viewer2d::viewMatrixOf(viewAbleElement),
                                             sphere->getGlobalPosition());
        const QPointF p = viewer2d::xyOf(P);
        const double r = sphere->getRadius();
        // The radius is used unscaled, which fits a view matrix that keeps lengths. A centre at
        // (2, 3) with radius 0.1 gives the square from (1.9, 2.9) with side 0.2.
        takeRect(QRectF(p.x() - r, p.y() - r, 2 * r, 2 * r));
        labelText->setScaleY(-1);
    }
    labelItem->setViewResolution(viewRes);
    showLabel(true);
}

void QGSphereRectItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                             QWidget *widget)
{
    if (!beginPaint(painter, option, widget, "QGSphereRectItem::paint")) {
        return;
    }
    // Selection is read from the element, not from the scene item's own selection flag.
    const bool selected = element->isSelected();
    const double w = 2 * viewRes;
    painter->setBrush(paletteColor(selected ? 33 : 32));
    painter->setPen(solidPen(QColor(0, 0, 0, 128), w));
    painter->drawEllipse(boundRect);
    auto scan = scanOf(element);
    const double half = (!scan || scan->isRectLinear()) ? 5 : 5 * viewRes;
    const QPointF c = boundRect.center();
    painter->drawLine(c - QPointF(half, 0), c + QPointF(half, 0));
    painter->drawLine(c - QPointF(0, half), c + QPointF(0, half));
    if (selected) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(solidPen(QColor(255, 255, 255, 128), w));
        painter->drawRect(boundRect);
    }
}

QGTargetRectItem::QGTargetRectItem(QGraphicsItem *parent)
    : QGFeatureItem(parent, ElementType::TargetFeature, 30)
{}

QGTargetRectItem::~QGTargetRectItem() = default;

// The rectangle comes from the element's projection in every case; there is no branch for metric
// views as there is for spheres.
void QGTargetRectItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto target = std::dynamic_pointer_cast<ElementFeature>(elem);
    if (!target) {
        return;
    }
    orientLabel(elem);
    labelText->setText(target->getName());
    labelItem->setViewResolution(viewRes);
    takeRect(target->getProjectRect());
    showLabel(true);
}

void QGTargetRectItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                             QWidget *widget)
{
    if (!beginPaint(painter, option, widget, "QGTargetRectItem::paint")) {
        return;
    }
    const bool selected = element->isSelected();
    painter->setBrush(paletteColor(selected ? 33 : 32));
    painter->setPen(QPen(QColor(0, 0, 0, 128), 1));
    // Inset by one unit on each side, so the outline, which is one unit wide, stays within the
    // bounding rectangle.
    painter->drawRect(boundRect.adjusted(1, 1, -1, -1));
    const QPen white = solidPen(QColor(255, 255, 255, 128), 2 * viewRes);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(white);
    if (selected) {
        painter->drawRect(boundRect);
    }
    const QPointF c = boundRect.center();
    painter->drawLine(QPointF(boundRect.left(), c.y()), QPointF(boundRect.right(), c.y()));
    painter->drawLine(QPointF(c.x(), boundRect.top()), QPointF(c.x(), boundRect.bottom()));
}

QGPointRectItem::QGPointRectItem(QGraphicsItem *parent)
    : QGFeatureItem(parent, ElementType::PointFeature, 31)
{
    QRectF r(-5, -5, 11, 11);
    setBoundRect(r, true, 10);
    unsetCursor();
}

QGPointRectItem::~QGPointRectItem() = default;

// The rectangle is fixed around the local origin and the item's transform carries the position and
// the zoom, unlike the other features, which keep their position in boundRect.
void QGPointRectItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto point = std::dynamic_pointer_cast<ElementFeature>(elem);
    if (!point) {
        return;
    }
    labelText->setText(point->getName());
    orientLabel(elem);
    labelText->setPos(QPointF(0, 0));
    // The item's transform already scales by viewRes, so the label must use a resolution of 1;
    // otherwise the zoom would be applied twice.
    labelItem->setViewResolution(1);
    QRectF r(-5, -5, 11, 11);
    setBoundRect(r, false, 10);
    // One item unit is one screen pixel at every zoom.
    const QPointF c = point->getProjectRect().center();
    // Qt applies the scale to a point first and the translation after it. With the centre at (100,
    // 50) and viewRes 0.5, the arm end (4, 0) lands at (102, 50), four pixels from the centre.
    QTransform t;
    t.translate(c.x(), c.y());
    t.scale(viewRes, viewRes);
    setTransform(t);
    showLabel(false);
}

void QGPointRectItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                            QWidget *widget)
{
    if (!beginPaint(painter, option, widget, "QGPointRectItem::paint")) {
        return;
    }
    auto cross = [painter] {
        painter->drawLine(QPointF(0, -4), QPointF(0, 4));
        painter->drawLine(QPointF(-4, 0), QPointF(4, 0));
    };
    // The wide black cross lies under the narrower coloured one and shows as a rim of half a unit
    // on each side, (2.5 - 1.5) / 2.
    painter->setPen(solidPen(Qt::black, 2.5));
    cross();
    if (element->isSelected()) {
        const QPen red = QPen(paletteColor(0), 1);
        painter->setPen(red);
        painter->setBrush(paletteColor(0));
        painter->drawRect(boundRect.adjusted(1, 1, -1, -1));
        cross();
    } else {
        painter->setPen(solidPen(paletteColor(3), 1.5));
        cross();
    }
}

// ---- QGAlignItem ----

QGAlignItem::QGAlignItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Transform)
{
    // The markers are child items, so Qt deletes them together with this item and the destructor
    // has nothing to free.
    originMarker = new QGMarkerItem(2, this);
    static const char *names[3] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i) {
        axisMarkers[i] = new QGMarkerItem(16, this);
        axisLabels[i] = viewer2d::childLabel(this);
        labelTexts[i] = viewer2d::makeLabelText();
        labelTexts[i]->setFlags(16);
        labelTexts[i]->setPos(QPointF(0, 0));
        labelTexts[i]->setAngle(0);
        labelTexts[i]->setText(names[i]);
        labelTexts[i]->setScaleY(-1);
        labelTexts[i]->setFont(QGuiApplication::font());
    }
    setFlag(ItemIsSelectable, true);
}

QGAlignItem::~QGAlignItem() = default;

void QGAlignItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    if (!elem) {
        return;
    }
    auto parent = elem->getParent();
    if (!parent) {
        qDebug() << "QGAlignItem::notify"
                 << "No Parent";
        return;
    }
    auto transform = std::dynamic_pointer_cast<ElementTransform>(elem);
    if (!transform) {
        return;
    }
    // The elastic test comes first, so such a transformation shows its field whatever its parent
    // is. A linear one is laid out only below a section; below a scan only the scan size is
    // logged.
    if (isNonlinear(*transform)) {
        notifyElastic(*transform);
    } else if (parent->getType() == ElementType::Section) {
        notifyAxes(*transform);
    } else if (parent->getType() == ElementType::Scan) {
        notifyScan(elem);
    }
    invalidateScene();
}

void QGAlignItem::notifyScan(std::shared_ptr<Element> elem)
{
    auto scan = scanOf(elem);
    if (scan) {
        qDebug() << "Scan Rows/Cols: " << scan->getRowCount() << scan->getColCount();
    }
}

// Computes the nodes, their displaced positions and the point pairs. All lists are emptied before
// the first early return, so a view without a usable box leaves nothing old for paint to draw.
void QGAlignItem::notifyElastic(ElementTransform &transform)
{
    originMarker->setVisible(false);
    for (QGMarkerItem *m : axisMarkers) {
        m->setVisible(false);
    }
    firstPoints.clear();
    secondPoints.clear();
    gridNodes = cv::Mat();
    warpedNodes = cv::Mat();

    // The field is shown over the box of the section the view shows; other
    // views have no box and show no field.
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(viewAbleElement);
    if (!section) {
        return;
    }
    QList<cv::Mat> faces;
    for (int id = 2; id <= 7; ++id) {
        const cv::Mat h = viewer2d::homPoint(section->getHandle(id));
        if (!h.empty()) {
            faces << h;
        }
    }
    // Handles without a position were left out above. Columns 0 and 6 of the result serve as
    // opposite ends of the box diagonal.
    const cv::Mat box = cv::boundingBoxCorners(faces, 0);
    if (box.rows != 4 || box.cols != 8) {
        return;
    }
    const double x0 = box.at<double>(0, 0), y0 = box.at<double>(1, 0);
    const double x6 = box.at<double>(0, 6), y6 = box.at<double>(1, 6);
    // The origin moves to the middle of the box, while nodes and points keep their section
    // coordinates. Corners (10, 20) and (14, 26) give a shift of (12, 23) and a rectangle from
    // (-2, -3) of size 4 by 6.
    setTransform(QTransform::fromTranslate((x0 + x6) / 2, (y0 + y6) / 2));
    QRectF r(-(x6 - x0) / 2, -(y6 - y0) / 2, x6 - x0, y6 - y0);
    setBoundRect(r, true, 10);

    // Correspondences are pairs: only as many as both lists hold.
    const int n = int(std::min(transform.targetPoints.size(), transform.sourcePoints.size()));
    for (int i = 0; i < n; ++i) {
        const cv::Mat a = viewer2d::homPoint(transform.targetPoints[i]);
        const cv::Mat b = viewer2d::homPoint(transform.sourcePoints[i]);
        // A pair is dropped as a whole when either end is unusable, so equal indices in the two
        // lists always belong together.
        if (!a.empty() && !b.empty()) {
            firstPoints << a;
            secondPoints << b;
        }
    }
    // Without correspondences the field moves nothing; an empty product
    // would throw.
    cv::Mat S(4, 0, CV_64F);
    cv::Mat T(4, 0, CV_64F);
    if (!secondPoints.isEmpty()) {
        S = cv::pointList2Mat(secondPoints);
        // The target points are taken back through the inverse motion, so the field describes only
        // the displacement that remains after the rigid part. Column i of S corresponds to column
        // i of T.
        T = cv::invertMotion(motionOf(transform)) * cv::pointList2Mat(firstPoints);
    }

    auto grid = std::make_shared<ElasticGrid>();
    grid->setInfluence(transform.getNLInfluence());
    grid->setLengthWeight(transform.getNLLengthInfluence());
    grid->setSmoothing(transform.getNLSmoothing());
    grid->setData(S, T, QList<QPair<int, int>>());
    // Both Z limits are zero, so the grid lies flat in the plane of the section.
    grid->setBoundingBox(x0, y0, 0, x6, y6, 0);
    gridNodes = grid->createGridNodes(transform.getNLGridSize());
    warpedNodes = grid->warpPoints(gridNodes);
}

void QGAlignItem::notifyAxes(ElementTransform &transform)
{
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const cv::Mat O = V * transform.getHandlePosition(0);
    static const int handles[3] = {2, 4, 6};
    double r = 0;
    for (int i = 0; i < 3; ++i) {
        const cv::Mat A = V * transform.getHandlePosition(handles[i]);
        // The difference of two points drops the view's translation. An origin at (5, 5) and an
        // axis tip at (8, 9) give the vector (3, 4), whose length 5 then enters r.
        axisVectors[i] = viewer2d::xyOf(A - O);
        r = std::max(r, std::hypot(axisVectors[i].x(), axisVectors[i].y()));
    }
    const QPointF o = viewer2d::xyOf(O);
    setTransform(QTransform::fromTranslate(o.x(), o.y()));
    QRectF rect(-r, -r, 2 * r, 2 * r);
    setBoundRect(rect, true, 10);

    const QPointF zero(0, 0);
    // The outline runs from the origin to each tip and back, so no edge joins two tips and the
    // widened pick area follows the axes alone.
    const QPolygonF star(QVector<QPointF>{zero, axisVectors[0], axisVectors[0], zero,
                                          axisVectors[1], axisVectors[1], zero, axisVectors[2],
                                          axisVectors[2], zero});
    shapePath = QPainterPath();
    // The axes can be picked within 8 pixels.
    shapePath.addPolygon(cv::offsetPolygon(star, 8 * viewRes));

    originMarker->setColorSetting(colorSet);
    originMarker->setVisible(transform.isMarked());
    originMarker->setFullTransform(zero, 0, viewRes);
    // Each arrow sits at the tip of its axis, turned by half a turn from the axis direction: for
    // (1, 0) the angle is pi. Its visibility test uses the Manhattan length, so a slanted axis
    // passes slightly earlier than its true length would.
    for (int i = 0; i < 3; ++i) {
        const QPointF v = axisVectors[i];
        axisMarkers[i]->setColorSetting(colorSet);
        axisMarkers[i]->setFullTransform(v, std::atan2(v.y(), v.x()) + M_PI, viewRes);
        // An arrow shorter than 20 pixels would hide its own axis.
        axisMarkers[i]->setVisible(v.manhattanLength() > 20 * viewRes);
        labelTexts[i]->setPos(v);
        labelTexts[i]->setColor(paletteColor(18));
        axisLabels[i]->setColorSetting(colorSet);
        axisLabels[i]->setViewResolution(viewRes);
        axisLabels[i]->notify(labelTexts[i]);
    }
}

void QGAlignItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    QGBaseItem::paint(painter, option, widget);
    auto transform = std::dynamic_pointer_cast<ElementTransform>(element);
    if (!transform || !colorSet) {
        return;
    }
    const double r = viewRes;
    auto roundPen = [](const QColor &c, double w) {
        return QPen(QBrush(c), w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    };
    // A linear transformation needs only the axis vectors, which start at the item's origin.
    if (!isNonlinear(*transform)) {
        painter->setPen(roundPen(paletteColor(isSelected() ? 11 : 10), 2 * r));
        for (const QPointF &v : axisVectors) {
            painter->drawLine(QPointF(0, 0), v);
        }
        return;
    }
    // Nodes and points are in section coordinates, so the item's translation is subtracted before
    // drawing. This is enough because notifyElastic sets a pure translation. The explicit this is
    // needed since the local variable hides the method.
    const QPointF shift(this->transform().dx(), this->transform().dy());
    auto at = [&](const cv::Mat &points, int i) {
        return QPointF(points.at<double>(0, i), points.at<double>(1, i)) - shift;
    };
    // An empty matrix has no rows and is skipped here; the type test guards the double access in
    // the helper above.
    if (gridNodes.rows >= 2 && gridNodes.type() == CV_64F) {
        painter->setBrush(Qt::red);
        painter->setPen(roundPen(Qt::magenta, r));
        for (int i = 0; i < gridNodes.cols; ++i) {
            painter->drawRect(QRectF(at(gridNodes, i) - QPointF(r, r), QSizeF(2 * r, 2 * r)));
        }
        // Each line joins a node to its displaced position by index, so the lines are drawn only
        // when both matrices have the same number of columns.
        const bool warped = warpedNodes.rows >= 2 && warpedNodes.cols == gridNodes.cols &&
                            warpedNodes.type() == CV_64F;
        painter->setPen(roundPen(Qt::blue, r));
        for (int i = 0; warped && i < gridNodes.cols; ++i) {
            painter->drawLine(at(gridNodes, i), at(warpedNodes, i));
        }
    }
    const cv::Mat inverse = cv::invertMotion(motionOf(*transform));
    painter->setPen(roundPen(Qt::blue, 2 * r));
    const int n = int(std::min(firstPoints.size(), secondPoints.size()));
    for (int i = 0; i < n; ++i) {
        const cv::Mat s = secondPoints[i];
        // The same inverse motion as in notifyElastic, so each line shows the remaining
        // displacement. The square marks the source end.
        const cv::Mat t = inverse * firstPoints[i];
        const QPointF ps = at(s, 0);
        painter->drawLine(ps, at(t, 0));
        painter->drawRect(QRectF(ps - QPointF(3 * r, 3 * r), QSizeF(6 * r, 6 * r)));
    }
}
