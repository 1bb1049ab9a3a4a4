/*
 * Draws the overlays of a 2D viewer (distances, angles, areas, height points, scans, image tiles,
 * mergers, web export frames and the selection frame) as graphics items that mirror an Element.
 * notify() pulls the element's current data, sets bounds, transform, shape path, child markers and
 * label, and then invalidates the scene; paint() reads the element again and draws it with the
 * shared palette. Since bounds and transform come from notify() alone, it has to run before a
 * paint can land in the right place. Sizes meant in screen pixels are multiplied by viewRes, so
 * strokes and markers keep their size at any zoom. Tiles also hold an image pyramid from a shared
 * cache, which must be handed back when the item goes away.
 */
#include "items2d/Viewer2dVisPro.h"

#include "items2d/Viewer2dVisHelpers.h"

using namespace viewer2d;

// ---- QGDistItem ----

QGDistItem::QGDistItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Dist)
{
    labelItem = new QGTextItem(nullptr);
    startMarker = new QGMarkerItem(1, nullptr);
    endMarker = new QGMarkerItem(1, nullptr);
    setFlag(ItemIsSelectable, true);
    labelText = attachLabel(this, labelItem, 11);
    startMarker->setParentItem(this);
    endMarker->setParentItem(this);
}

// The markers were made children of this item with setParentItem(), and QGraphicsItem deletes its
// children, so nothing is deleted by hand here.
QGDistItem::~QGDistItem() = default;

// The line is drawn between the projected points, but the label shows the distance between the
// unprojected 3D points, so the two lengths can differ. For (0,0,0) to (3,4,12) the label says 13
// m, while a projection onto the first two axes is drawn 5 long. If either projected point has
// fewer than two components, the earlier geometry and label are kept.
void QGDistItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto dist = std::dynamic_pointer_cast<ElementDist>(elem);
    if (!dist) {
        return;
    }
    const cv::Mat sp = toDouble(dist->getStartPointProj());
    const cv::Mat ep = toDouble(dist->getEndPointProj());
    if (sp.total() < 2 || ep.total() < 2) {
        return;
    }
    startPoint2d = QPointF(sp.at<double>(0), sp.at<double>(1));
    endPoint2d = QPointF(ep.at<double>(0), ep.at<double>(1));
    QRectF r = QRectF(startPoint2d, endPoint2d).normalized();
    setBoundRect(r, true, 10);

    const QPointF d = endPoint2d - startPoint2d;
    const double a = std::atan2(d.y(), d.x());
    const double L = std::hypot(d.x(), d.y());
    // Ten screen pixels in item units: with viewRes 0.02 this is 0.2. It pads the shape path
    // around the line and sets the label's distance from it.
    const double m = 10 * viewRes;
    // QTransform applies the call made last first, so points are rotated by a and then moved to
    // the start point. That lets the outline be written as a plain box along the x axis, from -m
    // to L + m and 2m high, which also keeps a zero-length line from having an empty shape.
    QTransform frame;
    frame.translate(startPoint2d.x(), startPoint2d.y());
    frame.rotateRadians(a);
    shapePath = QPainterPath();
    shapePath.addPolygon(
        frame.map(QPolygonF(QVector<QPointF>{{-m, -m}, {-m, m}, {L + m, m}, {L + m, -m}})));
    shapePath.closeSubpath();

    const unsigned f = elem->getFlags();
    // Bit 0x800 picks the base type for both ends, and 0x1000 and 0x2000 add 16 for the start and
    // the end separately. Flags 0x1800 thus give type 17 at the start and type 1 at the end.
    const int t = (f & 0x800) ? 1 : 0;
    startMarker->setMarkerType((f & 0x1000) ? (t | 16) : t);
    endMarker->setMarkerType((f & 0x2000) ? (t | 16) : t);
    startMarker->setColorSetting(colorSet);
    endMarker->setColorSetting(colorSet);
    startMarker->setFullTransform(startPoint2d, a, viewRes);
    // The half turn makes the end marker point back along the line, as a mirror of the start
    // marker.
    endMarker->setFullTransform(endPoint2d, a + M_PI, viewRes);

    const QPointF mid = (startPoint2d + endPoint2d) / 2;
    // Unit vector at right angles to the line. When the line runs right to left or straight up or
    // down, the text is turned by half a turn and the offset changes sign with it. From (10,0) to
    // (0,0), a is pi and the normal is (0,-1), so subtracting it gives mid + (0,m), the same spot
    // as for the line drawn the other way round.
    const QPointF normal(-std::sin(a), std::cos(a));
    if (endPoint2d.x() > startPoint2d.x()) {
        labelText->setAngle(float(a));
        labelText->setPos(mid + m * normal);
    } else {
        labelText->setAngle(float(a + M_PI));
        labelText->setPos(mid - m * normal);
    }

    const cv::Mat s3 = toDouble(dist->getStartPoint());
    const cv::Mat e3 = toDouble(dist->getEndPoint());
    double sum = 0;
    // Components that either point lacks are left out of the sum, so an empty matrix gives a
    // distance of 0 and no out-of-range read.
    for (int i = 0; i < 3 && i < int(s3.total()) && i < int(e3.total()); ++i) {
        const double diff = e3.at<double>(i) - s3.at<double>(i);
        sum += diff * diff;
    }
    const double distance = std::sqrt(sum);

    if (parentIsScan(elem)) {
        labelText->setScaleY(1);
        labelText->setShadow(true);
        labelText->setShadowColor(Qt::black);
        auto scan = std::dynamic_pointer_cast<ElementScan>(elem->getParent());
        // Flipping both axes is a half turn, not a mirror image, so the text stays readable when
        // the scan is shown upside down.
        if (scan && !scan->isUpright()) {
            labelText->setScaleX(-1);
            labelText->setScaleY(-1);
        }
    }
    const ktdefs::UNITS u = globalUnit();
    const int decimals = ktdefs::unitPrec(point3DPrecision(), u, 1);
    labelText->setText(
        QLocale::system().toString(ktdefs::convertFromMeter(distance, u, 1), 'f', decimals) +
        QString(" [%1]").arg(ktdefs::unit2shortQString(u, 1)));
    labelText->setFont(elem->getFont());
    labelText->setColor(paletteColor(10));
    updateLabel(labelItem, labelText, colorSet, viewRes);
    // With coinciding ends the 0x400 flag is not applied, and the label keeps the visibility it
    // has at this point.
    if (L > 0) {
        labelItem->setVisible((f & 0x400) != 0);
    }
    invalidateScene();
}

void QGDistItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto dist = std::dynamic_pointer_cast<ElementDist>(element);
    if (!dist || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    // The translucent band is 6 pixels wide and is drawn first, so the 2 pixel line lies on top
    // and 2 pixels of red show on either side.
    if (isSelected()) {
        painter->setPen(
            QPen(QColor(255, 0, 0, 64), 6 * viewRes, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawLine(startPoint2d, endPoint2d);
    }
    const unsigned f = element->getFlags();
    QPen pen(dist->getColor(), 2 * viewRes, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // When both style bits are set, 0x8000 wins and the line is dash-dotted.
    if (f & 0x8000) {
        pen.setStyle(Qt::DashDotLine);
    } else if (f & 0x10000) {
        pen.setStyle(Qt::DotLine);
    }
    painter->setPen(pen);
    painter->drawLine(startPoint2d, endPoint2d);
}

// ---- QGAngleItem ----

QGAngleItem::QGAngleItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Angle)
{
    labelItem = new QGTextItem(nullptr);
    originMarker = new QGMarkerItem(1, nullptr);
    startMarker = new QGMarkerItem(1, nullptr);
    endMarker = new QGMarkerItem(1, nullptr);
    setFlag(ItemIsSelectable, true);
    labelText = attachLabel(this, labelItem, 11);
    labelText->setAngle(0);
    originMarker->setMarkerType(2);
    startMarker->setMarkerType(16);
    endMarker->setMarkerType(16);
    originMarker->setParentItem(this);
    startMarker->setParentItem(this);
    endMarker->setParentItem(this);
}

QGAngleItem::~QGAngleItem() = default;

// Moves the item so that the angle's origin point is (0,0), and works with both arms as offsets
// from it. paint() makes the same subtraction, so transform, markers and drawing must go on using
// the same origin.
void QGAngleItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto angle = std::dynamic_pointer_cast<ElementAngle>(elem);
    if (!angle) {
        return;
    }
    const QPointF O = angle->getOriginPoint();
    const QPointF S = angle->getStartPoint() - O;
    const QPointF E = angle->getEndPoint() - O;
    setTransform(QTransform::fromTranslate(O.x(), O.y()));
    // The largest absolute coordinate of both arm ends gives a square around the origin that holds
    // them both. Arms (3,-1) and (0,5) give r = 5.
    const double r = std::max({std::abs(S.x()), std::abs(S.y()), std::abs(E.x()), std::abs(E.y())});
    QRectF rect(QPointF(-r, -r), QPointF(r, r));
    setBoundRect(rect, true, 10);
    shapePath = QPainterPath();
    shapePath.addPolygon(QPolygonF(QVector<QPointF>{{0, 0}, S, E}));
    shapePath.closeSubpath();
    const unsigned f = elem->getFlags();
    labelItem->setVisible((f & 0x400) != 0);

    for (QGMarkerItem *m : {originMarker, startMarker, endMarker}) {
        m->setColorSetting(colorSet);
    }
    originMarker->setVisible(elem->isMarked());
    originMarker->setFullTransform(QPointF(0, 0), 0, viewRes);
    startMarker->setFullTransform(S, std::atan2(S.y(), S.x()) + M_PI, viewRes);
    endMarker->setFullTransform(E, std::atan2(E.y(), E.x()) + M_PI, viewRes);

    const double A = angle->getAngle();
    // Direction of the bisector in radians, counted counterclockwise on a y-down axis, which is
    // why the arm's atan2 is subtracted and the sine below is negated. With S = (4,0), E = (0,-4)
    // and A = 90, b is 45 degrees and the label lands at about (1.41,-1.41), between the arms.
    const double b = (A / 2 - std::atan2(S.y(), S.x()) * 180 / M_PI) * M_PI / 180;
    // Uses the shorter arm, measured by its larger coordinate, so the label sits halfway out on
    // that arm and not beyond it.
    const double d = std::min(std::max(std::abs(S.x()), std::abs(S.y())),
                              std::max(std::abs(E.x()), std::abs(E.y())));
    labelText->setPos(QPointF(std::cos(b) * d / 2, -std::sin(b) * d / 2));
    labelText->setText(QLocale::system().toString(A, 'f', 3) + QChar(0xB0));
    labelText->setFont(elem->getFont());
    labelText->setColor(paletteColor(10));
    updateLabel(labelItem, labelText, colorSet, viewRes);
    // Set again after updateLabel() so that the element's flag has the last word on visibility.
    labelItem->setVisible((f & 0x400) != 0);
    invalidateScene();
}

void QGAngleItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto angle = std::dynamic_pointer_cast<ElementAngle>(element);
    if (!angle || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    const QPointF O = angle->getOriginPoint();
    const QPointF S = angle->getStartPoint() - O;
    const QPointF E = angle->getEndPoint() - O;
    // Turns an arm into the angle drawPie() expects: counterclockwise from the positive x axis
    // with y pointing down, in the range 0 to 2 pi. An arm (0,-1) has atan2 -pi/2 and becomes
    // pi/2, a quarter turn.
    const auto direction = [](QPointF v) {
        double a = -std::atan2(v.y(), v.x());
        return a < 0 ? a + 2 * M_PI : a;
    };
    const double a1 = direction(S);
    const double a2 = direction(E);
    QPen pen(paletteColor(10), 2 * viewRes, Qt::DotLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    // Arms with the same direction get no pie, only the two lines. The radius stops 20 pixels
    // short of the shorter arm, which leaves its end marker clear. drawPie() counts in sixteenths
    // of a degree, so an angle of 30.5 degrees is passed as 488.
    if (a1 != a2) {
        const double R = std::sqrt(std::min(QPointF::dotProduct(E, E), QPointF::dotProduct(S, S))) -
                         20 * viewRes;
        painter->setBrush(isSelected() ? paletteColor(0) : paletteColor(2));
        painter->drawPie(QRectF(-R, -R, 2 * R, 2 * R), int(a1 * 180 / M_PI * 16),
                         int(angle->getAngle() * 16));
    }
    // The arms reuse the pen in solid style and come after the pie, so its fill does not cover
    // them.
    pen.setStyle(Qt::SolidLine);
    painter->setPen(pen);
    painter->drawLine(QPointF(0, 0), S);
    painter->drawLine(QPointF(0, 0), E);
}

// ---- QGAreaItem ----

QGAreaItem::QGAreaItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Area)
{
    labelItem = new QGTextItem(nullptr);
    setFlag(ItemIsSelectable, true);
    labelText = attachLabel(this, labelItem, 10);
}

QGAreaItem::~QGAreaItem() = default;

// Bounds are taken over the polygon plus the pending point, because paint() hands that point to
// drawOpenPolygon() while the outline is still open. The shape path holds just the fixed polygon,
// without the pending point.
void QGAreaItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto *area = dynamic_cast<ElementAreaAdapter *>(elem.get());
    if (!area) {
        return;
    }
    const QPolygonF polygon = area->getPolygon();
    QPolygonF P = polygon;
    P << area->getPendingPoint();
    QRectF r = P.boundingRect().normalized();
    setBoundRect(r, true, 10);

    // P has the pending point at its end, so size() - 1 is one marker for each polygon point:
    // three points make P four long and give three markers. The loop indexes P by marker number,
    // so the marker list must not grow longer than P.
    fitMarkerCount(vertexMarkers, P.size() - 1, this, colorSet);
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setFullTransform(P[i], 0, viewRes);
        vertexMarkers[i]->setVisible(elem->isSelected());
    }
    shapePath = QPainterPath();
    shapePath.addPolygon(polygon);

    const ktdefs::UNITS u = globalUnit();
    const bool panorama = parentIsScan(elem);
    // In a scan's panorama no area text is set and the visibility rule further down is skipped.
    // Elsewhere the area is converted with dimension 2, where length labels pass 1.
    if (panorama) {
        labelText->setScaleY(1);
    } else {
        const int decimals = ktdefs::unitPrec(point3DPrecision(), u, 2);
        labelText->setText(QLocale::system().toString(
                               ktdefs::convertFromMeter(area->getArea(), u, 2), 'f', decimals) +
                           QString(" [%1]").arg(ktdefs::unit2shortQString(u, 2)));
    }
    labelText->setPos(polygon.boundingRect().center());
    labelText->setColor(paletteColor(13));
    labelText->setFont(elem->getFont());
    updateLabel(labelItem, labelText, colorSet, viewRes);
    // Fewer than three points enclose no area, so the number stays hidden until the third point is
    // set.
    if (!panorama) {
        labelItem->setVisible(polygon.size() > 2);
    }
    invalidateScene();
}

void QGAreaItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto *area = dynamic_cast<ElementAreaAdapter *>(element.get());
    if (!area || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    const QPolygonF P = area->getPolygon();
    // An outline counts as closed when its last point repeats the first. A single point passes
    // this test too, which is why the fill below also asks for more than one point; a lone point
    // goes to drawOpenPolygon() instead.
    const bool closed = !P.isEmpty() && P.first() == P.last();
    const double w = 2 * viewRes;
    if (isSelected()) {
        painter->setPen(QPen(paletteColor(14), w, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->setBrush(paletteColor(0));
    } else {
        painter->setPen(QPen(paletteColor(13), w, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->setBrush(area->getColor());
    }
    if (P.size() > 1 && closed) {
        painter->drawPolygon(P, Qt::OddEvenFill);
        return;
    }
    drawOpenPolygon(painter, P, area->getPendingPoint(), closed, area->newSegmentIntersects(),
                    paletteColor(12), paletteColor(13), w);
}

// ---- QGHeightPointItem ----

QGHeightPointItem::QGHeightPointItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::HeightPoint)
{
    labelItem = new QGTextItem(nullptr);
    setFlag(ItemIsSelectable, true);
    setZValue(2);
    labelItem->setObjectName("HP_TextW");
    labelItem->setParentItem(this);
    labelItem->setFlag(ItemIsSelectable, false);
    labelItem->setFlag(ItemIsFocusable, false);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(0x10);
    // The setting is in degrees and setAngle() takes radians, so the default of -25 becomes about
    // -0.436. In section views this value stays in force, since notify() sets the angle again only
    // in its other branch.
    labelText->setAngle(
        float(ConfigFileHandler::getInstance()->getInt("ScanNameAngle", -25) * M_PI / 180));
    labelText->setText(QString());
    labelText->setScaleY(-1);
    labelText->setFont(QFont("Arial", 9));
    labelText->setPos(QPointF(0, 0));
}

QGHeightPointItem::~QGHeightPointItem() = default;

// Places the point in one of two ways. In a section view the 3D point goes through the view
// matrix; otherwise the centre of the element's rectangle is used. An element without a parent is
// ignored before even the base class sees it, because the parent decides how the label is turned.
void QGHeightPointItem::notify(std::shared_ptr<Element> elem)
{
    if (!elem || !elem->getParent()) {
        return;
    }
    QGBaseItem::notify(elem);
    auto hp = std::dynamic_pointer_cast<ElementHeightPoint>(elem);
    if (!hp) {
        return;
    }
    // Kept for paint(), which picks the inner symbol from it.
    interpolation = hp->getInterpolation();
    const auto cfg = ConfigFileHandler::getInstance();
    QPointF p;
    const QString name = elem->getName();
    const QString number = QString::number(hp->getNumber());
    const cv::Mat point = toDouble(hp->getPoint3d());
    if (dynamic_cast<ElementBaseSection *>(viewAbleElement.get())) {
        // The view matrix needs a homogeneous column of four. A stored four-vector is only
        // reshaped, while a three-vector gets a 1 appended so that the matrix's translation takes
        // effect. With fewer than three components p stays at (0,0).
        if (point.total() >= 4) {
            const cv::Mat q = viewer2d::viewMatrixOf(viewAbleElement) * point.reshape(1, 4);
            p = QPointF(q.at<double>(0), q.at<double>(1));
        } else if (point.total() >= 3) {
            cv::Mat h = (cv::Mat_<double>(4, 1) << point.at<double>(0), point.at<double>(1),
                         point.at<double>(2), 1);
            const cv::Mat q = viewer2d::viewMatrixOf(viewAbleElement) * h;
            p = QPointF(q.at<double>(0), q.at<double>(1));
        }
        const ktdefs::UNITS u = globalUnit();
        const QString sym = ktdefs::unit2shortQString(u, 1);
        // For this interpolation value dashes stand in for the coordinates, whatever the display
        // setting asks for.
        if (interpolation == 1) {
            labelText->setText(QString("%1|%2| %3 [%4]").arg(name, number, "---", sym));
        } else {
            const int decimals = point3DPrecision();
            // Entry 0 switches name and number, entries 1 to 3 switch x, y and z. A missing entry
            // counts as off, so a short list is harmless. The list 1,0,0,1 gives name, number, z
            // and the unit; the default gives name and number alone, as the unit appears only when
            // some coordinate is shown.
            const QStringList show =
                cfg->getQStringList("Point3DTextDisplay", {"1", "0", "0", "0"});
            const auto on = [&show](int i) { return i < show.size() && show[i] == "1"; };
            const QString N = on(0) ? QString("%1|%2| ").arg(name, number) : QString();
            QString xyz[3];
            bool any = false;
            for (int i = 0; i < 3; ++i) {
                if (on(i + 1) && int(point.total()) > i) {
                    xyz[i] = QLocale::system().toString(
                        ktdefs::convertFromMeter(point.at<double>(i), u, 1), 'f', decimals);
                    any = true;
                }
            }
            const QString U = any ? QString(" [%1]").arg(sym) : QString();
            labelText->setText(N + xyz[0] + "  " + xyz[1] + "  " + xyz[2] + U);
        }
        labelText->setShadow(false);
    } else {
        const QRectF r = hp->getRect();
        p = QPointF(r.x() + r.width() / 2, r.y() + r.height() / 2);
        labelText->setText(QString("%1|%2").arg(name, number));
        labelText->setScaleY(1);
        auto scan = std::dynamic_pointer_cast<ElementScan>(elem->getParent());
        if (scan && !scan->isUpright()) {
            labelText->setScaleX(-1);
            labelText->setScaleY(-1);
        }
        // The sign is opposite to the constructor's because the label's y scale is 1 here and not
        // -1. The default of -25 therefore becomes +25 degrees, and the text leans the same way in
        // both kinds of view.
        labelText->setAngle(float(-cfg->getInt("ScanNameAngle", -25) * M_PI / 180));
        labelText->setShadow(true);
        labelText->setShadowColor(Qt::black);
    }
    // Item units are pixels here. The disc in paint() has radius 6 and a pen of width 1, so it
    // reaches 6.5 and fits inside this box of 7; enlarge the box if the disc grows.
    QRectF r(-7, -7, 14, 14);
    setBoundRect(r, false);
    // Scaling is applied first and the move second, so p stays in view units while the symbol
    // keeps a fixed size on screen.
    QTransform t;
    t.translate(p.x(), p.y());
    t.scale(viewRes, viewRes);
    setTransform(t);
    labelText->setColor(paletteColor(18));
    // The item's transform already scales to pixels.
    updateLabel(labelItem, labelText, colorSet, 1);
    labelItem->setVisible(hp->getTextVisible());
    invalidateScene();
}

void QGHeightPointItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setBrush(isSelected() ? paletteColor(16) : paletteColor(15));
    painter->setPen(QPen(paletteColor(17), 1));
    painter->drawEllipse(QRectF(-6, -6, 12, 12));
    const QColor yellow(255, 255, 0, 64);
    // The inner symbol tells the interpolation kinds apart: a cross for 0, a square for 1, a
    // circle for 2 and both shapes for 3. Any other value leaves the plain disc.
    switch (interpolation) {
    case 0:
        painter->drawLine(QPointF(0, -3), QPointF(0, 3));
        painter->drawLine(QPointF(-3, 0), QPointF(3, 0));
        break;
    case 1:
        painter->setBrush(yellow);
        painter->drawRect(QRectF(-3, -3, 6, 6));
        break;
    case 2:
        painter->setBrush(yellow);
        painter->drawEllipse(QRectF(-3, -3, 6, 6));
        break;
    case 3:
        painter->setBrush(yellow);
        painter->drawEllipse(QRectF(-3, -3, 6, 6));
        painter->drawRect(QRectF(-3, -3, 6, 6));
        break;
    default:
        break;
    }
}

// ---- QGScanItem ----

QGScanItem::QGScanItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Scan)
{
    positionMarker = new QGMarkerItem(1, this);
    positionMarker->setMarkerType(32);
    labelItem = viewer2d::childLabel(this);
    labelText = viewer2d::makeLabelText();
    labelText->setScaleY(-1);
    labelText->setPos(QPointF(0, 0));
    labelText->setFlags(0x10);
}

QGScanItem::~QGScanItem() = default;

int QGScanItem::getDisplayState()
{
    return displayState;
}

// Only stores the mode. Position and bounds follow at the next notify(), so call that after a
// change. Zero places the scan by its pose in the view; any other value places it as a mark inside
// another scan's panorama.
void QGScanItem::setDisplayState(int state)
{
    displayState = state;
}

// Positions the scan by display state, then picks the marker from the registration status and
// refreshes the name label.
void QGScanItem::notify(std::shared_ptr<Element> elem)
{
    if (!elem) {
        return;
    }
    QGBaseItem::notify(elem);
    auto scan = std::dynamic_pointer_cast<ElementScan>(elem);
    if (!scan) {
        return;
    }
    const int s = scan->getRegStatus();
    // Without a valid pose there is no place to draw at, so both the element and this item are
    // hidden and the rest is skipped. Note that this changes the element itself, not just its
    // picture.
    if (!scan->hasValidPose()) {
        scan->setVisible(false);
        setVisible(false);
        return;
    }
    labelText->setColor(paletteColor(18));
    const cv::Mat pose = toDouble(scan->getMotion());
    const bool validPose = pose.rows == 4 && pose.cols == 4;
    if (displayState == 0) {
        // Only the translation column of the combined matrix goes into the transform. The item
        // stays unrotated, and paint() turns the sector and axes itself. A pose that is not 4x4
        // puts the item at the origin.
        cv::Mat P =
            validPose ? viewer2d::viewMatrixOf(viewAbleElement) * pose : cv::Mat::eye(4, 4, CV_64F);
        setTransform(QTransform::fromTranslate(matAt(P, 0, 3), matAt(P, 1, 3)));
        double h = 25 * viewRes;
        // This is the case in which paint() draws the view sector, whose radius is 65 pixels. The
        // larger half-size of 75 has to stay above that radius or the sector would be cut off.
        if (viewAbleElement && viewAbleElement->getViewProjection() == 1 &&
            !scan->getViewDirection().empty()) {
            h = 75 * viewRes;
        }
        QRectF r(-h, -h, 2 * h, 2 * h);
        setBoundRect(r, false);
    } else {
        labelText->setColor(paletteColor(12));
        labelText->setScaleY(1);
        auto viewScan = std::dynamic_pointer_cast<ElementScan>(viewAbleElement);
        const cv::Mat viewPose = viewScan ? toDouble(viewScan->getMotion()) : cv::Mat();
        // Without a viewing scan, or if either pose is not 4x4, the transform is left as it was.
        if (viewScan && validPose && viewPose.rows == 4 && viewPose.cols == 4) {
            const double W = double(viewScan->getColCount());
            const cv::Mat t = pose.col(3).clone();
            // Takes this scan's position into the frame of the scan being viewed. Of the polar
            // result, row 1 is used as the horizontal and row 2 as the vertical angle.
            const cv::Mat q = cv::invertMotion(viewPose) * t;
            const cv::Mat polar = cv::Points2Polar(q);
            const double phi = polar.at<double>(1, 0);
            const double theta = polar.at<double>(2, 0);
            // W columns cover a full turn and W/2 rows cover half a turn; adding 0.5 before
            // floor() rounds to the nearest row. With W = 1000 and theta = pi/2 the row is 250.
            const double row = std::floor(std::trunc(W / 2) * theta / M_PI + 0.5);
            const double c = std::floor(W * phi / (2 * M_PI) + 0.5);
            // Columns run against phi, and results off either edge wrap round. For W = 1000, phi =
            // pi/2 gives c = 250 and x = 749, while phi = -pi/2 gives c = -250, x = 1249 and after
            // wrapping 249.
            double x = std::trunc(W - 1 - c);
            if (x < 0) {
                x += W;
            } else if (x >= W) {
                x -= W;
            }
            setTransform(QTransform::fromTranslate(x, row));
        }
        const double h = 25 * viewRes;
        QRectF r(-h, -h, 2 * h, 2 * h);
        setBoundRect(r, false);
    }

    positionMarker->setColorSetting(colorSet);
    positionMarker->setViewResolution(viewRes);
    // Back to the default first, so that a type from an earlier status does not linger when none
    // of the bits below is set.
    positionMarker->setMarkerType(32);
    positionMarker->notify(scan);
    // Bit 0x40 takes precedence over 0x80, and 0x1 overrides both as it is tested last. A status
    // of 0x81 ends with marker type 64 but still gets the rectangular shape path.
    if (s & 0x40) {
        positionMarker->setMarkerType(8192);
    } else if (s & 0x80) {
        positionMarker->setMarkerType(scan->isSelected() ? 0x20000 : 0x10000);
        shapePath = QPainterPath();
        shapePath.addRect(boundRect);
    }
    if (s & 0x1) {
        positionMarker->setMarkerType(64);
    }

    const auto cfg = ConfigFileHandler::getInstance();
    labelText->setText(elem->getName());
    labelText->setAngle(float(cfg->getInt("ScanNameAngle", -25) * M_PI / 180));
    const int n = int(cfg->getInt("ScanNameFontSize", 11));
    // The font is replaced only when the size has changed. Size 0 is the setting for no label at
    // all: the font is left alone and the label is hidden below.
    if (labelText->getFont().pointSize() != n && n > 0) {
        labelText->setFont(QFont("Arial", n));
    }
    updateLabel(labelItem, labelText, colorSet, viewRes);
    labelItem->setVisible(n != 0);
    invalidateScene();
}

// Draws only the view sector and the selection axes, and only for display state 0 with view
// projection 1. In other cases just the child marker and label are seen.
void QGScanItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    if (!scan || !colorSet || displayState != 0) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    if (!viewAbleElement || viewAbleElement->getViewProjection() != 1) {
        return;
    }
    const cv::Mat pose = toDouble(scan->getMotion());
    if (pose.rows < 3 || pose.cols < 3) {
        return;
    }
    const cv::Mat R = pose(cv::Rect(0, 0, 3, 3));
    const cv::Mat view = toDouble(scan->getViewDirection());
    if (view.rows >= 3 && view.cols >= 3) {
        const double r = 65 * viewRes;
        double omega = 0;
        double phi = 0;
        double kappa = 0;
        // Only kappa, the turn within the drawing plane, is used; the other two angles are
        // required outputs. The sector is built around the x axis and then turned by kappa.
        cv::rotation2Angles(view(cv::Rect(0, 0, 3, 3)) * R, omega, phi, kappa);
        QRadialGradient gradient(QPointF(0, 0), r);
        gradient.setColorAt(0, QColor(255, 0, 0, 128));
        gradient.setColorAt(0.7, QColor(255, 0, 0, 64));
        gradient.setColorAt(1, QColor(255, 0, 0, 0));
        painter->setBrush(gradient);
        painter->setPen(
            QPen(paletteColor(13), 0.5 * viewRes, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The view angle is in radians, but arcTo() wants degrees. An angle of pi/2 gives an arc
        // from -45 over 90 degrees, centred on the dotted line drawn afterwards.
        const double fov = scan->getViewAngle() * 180 / M_PI;
        QPainterPath sector;
        sector.moveTo(0, 0);
        sector.arcTo(QRectF(-r, -r, 2 * r, 2 * r), -fov / 2, fov);
        sector.closeSubpath();
        QTransform rot;
        rot.rotateRadians(kappa);
        painter->drawPath(rot.map(sector));
        painter->setBrush(Qt::NoBrush);
        painter->setPen(
            QPen(paletteColor(18), 1.5 * viewRes, Qt::DotLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawLine(QPointF(0, 0), rot.map(QPointF(r, 0)));
    }
    // Shows the scan's own x axis in blue and y axis in green, 25 pixels long, turned by the pose
    // alone without the view direction.
    if (scan->isSelected()) {
        double omega = 0;
        double phi = 0;
        double kappa = 0;
        cv::rotation2Angles(R, omega, phi, kappa);
        QTransform rot;
        rot.rotateRadians(kappa);
        const double len = 25 * viewRes;
        painter->setPen(QPen(Qt::blue, 4 * viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->drawLine(QPointF(0, 0), rot.map(QPointF(len, 0)));
        painter->setPen(QPen(Qt::green, 4 * viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->drawLine(QPointF(0, 0), rot.map(QPointF(0, len)));
    }
}

// ---- QGTileItem ----

QGTileItem::QGTileItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Tile)
{
    // Qt can carry an argument through a queued connection only if its type is registered by name.
    qRegisterMetaType<int64_t>("int64_t");
    setFlag(ItemIsSelectable, false);
    setAcceptHoverEvents(false);
    labelItem = viewer2d::childLabel(this);
    labelItem->setZValue(2);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(0x10);
    labelText->setFont(QFont("Arial", 8));
    labelText->setVisible(false);
}

// Releases the pyramid while this item is still intact, so the cache is not left holding it on the
// item's behalf.
QGTileItem::~QGTileItem()
{
    stopPyramide();
}

// Geometry and pyramid are set up together, once. While a pyramid exists, later calls refresh only
// the name label, so a tile whose corners change keeps its old place until stopPyramide() has
// cleared the pyramid. If there is neither an image nor a file, no pyramid is made and the next
// call tries again.
void QGTileItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto tile = std::dynamic_pointer_cast<ElementTile>(elem);
    if (!tile) {
        return;
    }
    const cv::Mat C = tileCorners(tile, viewAbleElement);
    if (!pyramid && !C.empty()) {
        // Removes noise beyond ten decimals from the corner arithmetic: 2.00000000004 becomes 2.
        const auto round10 = [](double v) { return std::floor(v * 1e10 + 0.5) / 1e10; };
        const double w = round10(C.at<double>(0, 1) - C.at<double>(0, 0));
        const double h = round10(C.at<double>(1, 0) - C.at<double>(1, 2));
        const QPointF origin(round10(C.at<double>(0, 0)), round10(C.at<double>(1, 0)));
        QRectF r = QRectF(0, 0, std::abs(w), std::abs(h)).normalized();
        setBoundRect(r, true, 5);
        QTransform t;
        // The item's rectangle always starts at (0,0) with positive sides, and the scale signs
        // restore the real orientation. With corner 0 at (5,8), corner 1 at (9,8) and corner 2 at
        // y = 6, w is 4, h is 2 and y is flipped, so the item point (4,2) lands on (9,6).
        t.translate(origin.x(), origin.y());
        t.scale(w < 0 ? -1 : 1, h > 0 ? -1 : 1);
        setTransform(t);

        auto cache = PyramideImageCache::getInstance();
        if (tile->getImage()) {
            pyramid = cache->createPyramideImageFromImage(tile->getImage(), 5, true);
            // The file name has to be stored now, because pyrcomputed() drops the image; a pyramid
            // created again later is then built from the file.
            tile->setFileName(pyramid->getTileFileName(0));
        } else if (!tile->getFileName().isEmpty()) {
            pyramid = cache->createPyramideImage(tile->getFileName(), 5);
        } else {
            qDebug() << "QGTileItem::notify"
                     << "tile" << elem->getName() << "has neither an image nor a file";
        }
        if (pyramid) {
            // Connected before the pyramid is handed to the cache, so its finished signal cannot
            // be missed. The queued type makes the slot run in this item's thread.
            connect(pyramid.get(), &PyramideImageRunnable::finished, this, &QGTileItem::pyrcomputed,
                    Qt::QueuedConnection);
            cache->addPyramideImage(pyramid);
        }
    }
    // The tile's flag asks for the outline and name.
    const bool outlined = tile->getFlag();
    labelText->setVisible(outlined);
    labelItem->setVisible(outlined);
    if (outlined) {
        labelText->setText(QString("%1").arg(elem->getName()));
        labelText->setPos(QPointF(0, 0));
        labelText->setAngle(0);
        labelText->setColor(paletteColor(18));
        updateLabel(labelItem, labelText, colorSet, viewRes);
    }
    invalidateScene();
}

// Gives -1 when there is no tile; paint() reads any negative level as nothing to draw.
int QGTileItem::levelFor(double vres) const
{
    auto tile = std::dynamic_pointer_cast<ElementTile>(element);
    if (!tile) {
        return -1;
    }
    return pyramidLevel(*tile, tileCorners(tile, viewAbleElement), vres);
}

void QGTileItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto tile = std::dynamic_pointer_cast<ElementTile>(element);
    if (!tile) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    // Corners once a paint: the level and the target both come from them.
    const cv::Mat C = tileCorners(tile, viewAbleElement);
    const int L = pyramidLevel(*tile, C, viewRes);
    if (L < 0) {
        return;
    }
    const QRectF target(0, 0, std::abs(C.at<double>(0, 1) - C.at<double>(0, 0)),
                        std::abs(C.at<double>(1, 0) - C.at<double>(1, 2)));
    // A level that was obtained must be given back with releaseTile() after drawing, so do not add
    // an early return between the two. A null result means the level is not available, and the
    // grey fill at the end stands in for it.
    std::shared_ptr<Tile> level = pyramid ? pyramid->requestTile(L) : nullptr;
    if (level) {
        auto *imageTile = dynamic_cast<QImageTile *>(level.get());
        std::shared_ptr<QImage> image = imageTile ? imageTile->getData() : nullptr;
        if (image && !image->isNull()) {
            painter->save();
            // Smoothing the edges would blend them with the background and let thin seams show
            // between neighbouring tiles. save() and restore() keep this setting from reaching the
            // outline below.
            painter->setRenderHint(QPainter::Antialiasing, false);
            painter->setBrush(Qt::NoBrush);
            painter->setPen(Qt::NoPen);
            painter->drawImage(target, *image);
            painter->restore();
        }
        pyramid->releaseTile(L);
        if (tile->getFlag()) {
            // The pen is two pixels wide and centred on its path, so moving the rectangle in by
            // one pixel keeps the whole stroke inside the tile.
            const double d = viewRes;
            painter->setPen(
                QPen(paletteColor(0), 2 * viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(target.adjusted(d, d, -d, -d));
        }
        return;
    }
    painter->setPen(Qt::NoPen);
    painter->fillRect(target, QColor(128, 128, 128, 128));
}

// Disconnects first, then takes the pyramid out of the cache, and gives up the pointer last, as
// both earlier steps need it. Calling it without a pyramid does nothing.
void QGTileItem::stopPyramide()
{
    if (!pyramid) {
        return;
    }
    disconnect(pyramid.get(), &PyramideImageRunnable::finished, this, &QGTileItem::pyrcomputed);
    PyramideImageCache::getInstance()->removePyramideImage(pyramid);
    pyramid.reset();
}

void QGTileItem::pyrcomputed()
{
    // A call already queued when stopPyramide() ran can still arrive, so the pyramid may be gone.
    // Otherwise the signal has done its work and is disconnected.
    if (pyramid) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this, &QGTileItem::pyrcomputed);
    }
    if (auto tile = std::dynamic_pointer_cast<ElementTile>(element)) {
        // The source image is no longer needed once the pyramid is built, so the tile lets go of
        // it.
        tile->setImage(nullptr);
    }
    invalidateScene();
}

// ---- QGMergerItem ----

QGMergerItem::QGMergerItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Merger)
{
    setFlag(ItemIsSelectable, true);
}

QGMergerItem::~QGMergerItem() = default;

// Works like the area item, with the pending point included in the bounds but given no marker. An
// empty polygon returns early and leaves the previous bounds and shape in place.
void QGMergerItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto merger = std::dynamic_pointer_cast<ElementMerger>(elem);
    if (!merger) {
        return;
    }
    const QPolygonF polygon = merger->getPolygon();
    if (polygon.isEmpty()) {
        return;
    }
    QPolygonF P = polygon;
    P << merger->getPendingPoint();
    QRectF r = P.boundingRect().normalized();
    setBoundRect(r, true, 10);
    fitMarkerCount(vertexMarkers, P.size() - 1, this, colorSet);
    // Once the status is 2 the corner markers stay hidden, even if the element is marked.
    const bool processed = merger->getStatus() == 2;
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setFullTransform(P[i], 0, viewRes);
        vertexMarkers[i]->setVisible(!processed && elem->isMarked());
    }
    shapePath = QPainterPath();
    shapePath.addPolygon(polygon);
    invalidateScene();
}

void QGMergerItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
    if (!merger || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    const QPolygonF P = merger->getPolygon();
    const bool closed = !P.isEmpty() && P.first() == P.last();
    if (isSelected()) {
        QPolygonF Q = P;
        // An open outline is completed with the pending point, so the shaded part follows the
        // outline as it is being drawn. For a triangle (0,0), (4,0), (0,4) the shaded part is the
        // other half of the 4 by 4 box.
        if (!closed) {
            Q << merger->getPendingPoint();
        }
        // What the merged image will cut away.
        const QPolygonF outside = QPolygonF(Q.boundingRect()).subtracted(Q);
        painter->setPen(Qt::NoPen);
        painter->setBrush(paletteColor(4));
        painter->drawPolygon(outside, Qt::OddEvenFill);
    }
    const double w = 2 * viewRes;
    painter->setBrush(paletteColor(3));
    painter->setPen(QPen(paletteColor(13), w, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    if (P.size() > 1 && closed) {
        // A selected outline keeps the brush set above; otherwise the fill shows whether the
        // status is 2.
        if (!isSelected()) {
            painter->setBrush(merger->getStatus() == 2 ? paletteColor(2) : paletteColor(4));
        }
        painter->drawPolygon(P, Qt::OddEvenFill);
        return;
    }
    drawOpenPolygon(painter, P, merger->getPendingPoint(), closed, merger->newSegmentIntersects(),
                    paletteColor(12), paletteColor(13), w);
}

// ---- QGWebItem ----

QGWebItem::QGWebItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::WebExport)
{
    for (auto &m : cornerMarkers) {
        m = new QGMarkerItem(1, this);
    }
    setFlag(ItemIsSelectable, true);
}

QGWebItem::~QGWebItem() = default;

// Takes bounds and the four corner markers from the element's rectangle. Only the bounds use the
// normalized form; the corners are the same four points even when width or height is negative.
void QGWebItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto web = std::dynamic_pointer_cast<ElementWeb>(elem);
    if (!web) {
        return;
    }
    const QRectF rect = web->getSRect();
    QRectF b = rect.normalized();
    setBoundRect(b, true, 1);
    const QPointF corners[4] = {{rect.x(), rect.y() + rect.height()},
                                {rect.x(), rect.y()},
                                {rect.x() + rect.width(), rect.y() + rect.height()},
                                {rect.x() + rect.width(), rect.y()}};
    const bool processed = web->getStatus() == 2;
    for (int i = 0; i < 4; ++i) {
        cornerMarkers[i]->setColorSetting(colorSet);
        cornerMarkers[i]->setFullTransform(corners[i], 0, viewRes);
        cornerMarkers[i]->setVisible(!processed && elem->isMarked());
    }
    invalidateScene();
}

void QGWebItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto web = std::dynamic_pointer_cast<ElementWeb>(element);
    if (!web || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setRenderHint(QPainter::Antialiasing, true);
    if (isSelected()) {
        painter->setPen(
            QPen(paletteColor(5), viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->setBrush(paletteColor(3));
    } else {
        painter->setPen(
            QPen(paletteColor(7), viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->setBrush(web->getStatus() == 2 ? paletteColor(2) : paletteColor(4));
    }
    // Moves the frame in by one pixel, so the one pixel pen stays within the item's bounds and is
    // not clipped.
    const double d = viewRes;
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
}

// ---- QGSelectItem ----

QGSelectItem::QGSelectItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Select)
{
    setFlag(ItemIsSelectable, false);
}

QGSelectItem::~QGSelectItem() = default;

// Copies the selection rectangle into the bounds. paint() draws from boundRect and not from the
// element, so a changed rectangle shows only after this has run.
void QGSelectItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto select = std::dynamic_pointer_cast<ElementSelect>(elem);
    if (!select) {
        return;
    }
    QRectF r = select->getRect().normalized();
    setBoundRect(r, true, 1);
    invalidateScene();
}

void QGSelectItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(paletteColor(6), viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->setBrush(paletteColor(0));
    painter->drawRect(boundRect);
}
