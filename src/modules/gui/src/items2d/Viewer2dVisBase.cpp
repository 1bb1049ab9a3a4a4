/*
 * Supplies the shared state of the 2D scene items, the marker and text items built on it, and the
 * small matrix helpers that turn view matrices and points into scene positions. A palette and a
 * view resolution are stored first; notify then takes the element, copies its visibility and
 * selection, and rebuilds geometry from both, and painting later reads that stored state. A change
 * of resolution runs back through notify, except for markers, which just replace their transform.
 * A text item places and rotates the label, then hands palette, resolution and text element to its
 * child wrapper, which lays out and draws the characters.
 */
#include "items2d/Viewer2dVisBase.h"

#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementText.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTextDocument>

#include <cmath>

namespace viewer2d {

cv::Mat viewMatrixOf(const std::shared_ptr<ElementViewAble> &viewAble)
{
    if (viewAble) {
        cv::Mat m = viewAble->getViewMatrix();
        // Any other size, including an empty matrix, falls through to the identity, so callers can
        // multiply by a 4x4 point without checking.
        if (m.rows == 4 && m.cols == 4) {
            cv::Mat d;
            // The callers read elements as double, so a float matrix has to be converted; the
            // result is also a separate copy of the element's matrix.
            m.convertTo(d, CV_64F);
            return d;
        }
    }
    return cv::Mat::eye(4, 4, CV_64F);
}

cv::Mat homPoint(const cv::Mat &m)
{
    if (m.empty() || m.channels() != 1 || (m.total() != 3 && m.total() != 4)) {
        return cv::Mat();
    }
    cv::Mat d;
    // reshape cannot change the row count of a non-continuous matrix, such as one column of a
    // larger one, and clone makes the data continuous. A 1x3 row (2, 5, 7) ends as the column (2,
    // 5, 7, 1).
    m.clone().reshape(1, int(m.total())).convertTo(d, CV_64F);
    // Four values pass through with their own w, neither checked nor divided out; a w of 0
    // therefore stays a direction that a translation does not move.
    if (d.rows == 4) {
        return d;
    }
    return (cv::Mat_<double>(4, 1) << d.at<double>(0), d.at<double>(1), d.at<double>(2), 1.0);
}

cv::Mat mapPoint(const cv::Mat &V, const cv::Mat &m)
{
    // V has to be a 4x4 double matrix, as viewMatrixOf returns, because the product needs matching
    // element types.
    const cv::Mat p = homPoint(m);
    return p.empty() ? p : cv::Mat(V * p);
}

QPointF xyOf(const cv::Mat &p)
{
    // An empty result of homPoint or mapPoint ends up here as (0, 0), so callers that must tell a
    // missing point from the origin have to test for empty first.
    if (p.total() < 2) {
        return QPointF();
    }
    cv::Mat d;
    p.clone().reshape(1, int(p.total())).convertTo(d, CV_64F);
    return QPointF(d.at<double>(0), d.at<double>(1));
}

std::shared_ptr<ElementText> makeLabelText()
{
    auto text = std::dynamic_pointer_cast<ElementText>(
        ElementFactory::getInstance()->createElement(ElementType::Text));
    // The cast gives null when the factory returns nothing or another type; the fallback means
    // callers always get an element.
    return text ? text : std::make_shared<ElementText>();
}

QGTextItem *childLabel(QGraphicsItem *owner)
{
    auto *label = new QGTextItem(owner);
    // The text item's constructor switches these flags on, so they can be cleared only after it
    // has run.
    label->setFlag(QGraphicsItem::ItemIsSelectable, false);
    label->setFlag(QGraphicsItem::ItemIsFocusable, false);
    return label;
}

} // namespace viewer2d

// ---- QGBaseItem ----

QGBaseItem::QGBaseItem(QGraphicsItem *parent, int type) : QGraphicsObject(parent), itemType(type)
{}

QGBaseItem::~QGBaseItem() = default;

int QGBaseItem::getItemType()
{
    return itemType;
}

void QGBaseItem::setItemType(int type)
{
    // type() reports the same field, so this also changes the type the graphics scene sees.
    itemType = type;
}

void QGBaseItem::notify(std::shared_ptr<Element> elem)
{
    // Stored before the null test, so a null element detaches the item and setViewResolution then
    // returns false.
    element = elem;
    if (!elem) {
        return;
    }
    // Visibility first: a hidden item cannot be selected, so an element shown
    // again while selected would otherwise come back unselected.
    if (isVisible() != elem->isVisible()) {
        setVisible(elem->isVisible());
    }
    if (isSelected() != elem->isSelected()) {
        setSelected(elem->isSelected());
    }
}

std::shared_ptr<colorSetting> QGBaseItem::getColorSetting()
{
    return colorSet;
}

void QGBaseItem::setColorSetting(std::shared_ptr<colorSetting> setting)
{
    // Only stores the palette; nothing is rebuilt or repainted here, so set it before calling
    // notify.
    colorSet = setting;
}

std::shared_ptr<ElementViewAble> QGBaseItem::getViewAbleElement()
{
    return viewAbleElement;
}

void QGBaseItem::setViewAbleElement(std::shared_ptr<ElementViewAble> viewAble)
{
    viewAbleElement = viewAble;
}

QRectF QGBaseItem::boundingRect() const
{
    return boundRect;
}

QPainterPath QGBaseItem::shape() const
{
    // The scene uses the shape for hit tests. An item without its own path is hit anywhere in its
    // bounding rectangle, margin included.
    if (!shapePath.isEmpty()) {
        return shapePath;
    }
    QPainterPath path;
    path.addRect(boundingRect());
    return path;
}

void QGBaseItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (element && option) {
        // ReplaceClip discards any clip set before. The exposed rectangle is the whole bounding
        // rectangle unless the item sets ItemUsesExtendedStyleOption.
        painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    }
}

bool QGBaseItem::setViewResolution(double vres)
{
    // Kept even when there is no element yet, so the first notify already builds at the right
    // scale.
    viewRes = vres;
    if (!element) {
        return false;
    }
    // The call is virtual, so a derived item rebuilds all its geometry here.
    notify(element);
    return true;
}

void QGBaseItem::setBoundRect(QRectF &rec, bool resAdjust, double fac)
{
    // A rectangle dragged right to left has a negative width, and the margin below would then
    // shrink it instead of growing it.
    rec = rec.normalized();
    if (resAdjust) {
        // Pixels become item units: fac 10 at resolution 0.01 gives 0.1, so an empty rectangle at
        // the origin becomes 0.2 wide and high.
        const double d = fac * viewRes;
        rec.adjust(-d, -d, d, d);
    }
    if (rec != boundRect) {
        // Has to come before the assignment, because the scene's index still needs the old
        // rectangle to find the item.
        prepareGeometryChange();
        boundRect = rec;
    }
}

QColor QGBaseItem::paletteColor(int entry) const
{
    // Valid entries are 0 to 39; anything else gives black instead of reading past the palette.
    if (!colorSet || entry < 0 || entry >= 40) {
        return QColor(0, 0, 0);
    }
    return colorSet->colors[entry];
}

void QGBaseItem::invalidateScene()
{
    if (scene()) {
        // Unlike update, invalidate also discards cached background and foreground content under
        // the item.
        scene()->invalidate(sceneBoundingRect());
    }
}

// ---- QGMarkerItem ----

QGMarkerItem::QGMarkerItem(int markertype, QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::Marker)
{
    setMarkerType(markertype);
    setFlag(QGraphicsItem::ItemIsSelectable, false);
    QPolygonF hex;
    // Steps of 60 degrees from 0 to 360 give seven points, the last on top of the first, at radius
    // 6 pixels with the first corner at (0, 6).
    for (int a = 0; a <= 360; a += 60) {
        const double r = a * M_PI / 180.0;
        hex << QPointF(6 * std::sin(r), 6 * std::cos(r));
    }
    hexagon.addPolygon(hex);
    hexagon.closeSubpath();
}

QGMarkerItem::~QGMarkerItem() = default;

void QGMarkerItem::notify(std::shared_ptr<Element> elem)
{
    // The owner decides a marker's visibility and selection.
    element = elem;
    invalidateScene();
}

void QGMarkerItem::setMarkerType(int t)
{
    markerType = t;
    prepareGeometryChange();
    QRectF r;
    // The first matching test alone sets the rectangle; sizes of combined bits are not united.
    // Type 0x21 takes the 24 pixel square here, which also covers the smaller symbol of 0x1. When
    // adding a bit, place its test so that the larger symbol wins.
    if (t & (0x20 | 0x40)) {
        r = QRectF(-12, -12, 24, 24);
    } else if (t & 0x4) {
        r = QRectF(-13, -13, 27, 27);
    } else if (t & 0x4000) {
        r = QRectF(-5, -5, 11, 11);
    } else if (t & 0x8) {
        r = QRectF(-11, -6, 22, 12);
    } else if (t & 0x10) {
        r = QRectF(-1, -6, 17, 12);
    } else if (t & 0x80) {
        r = QRectF(-40, -40, 80, 80);
    } else if (t & 0x100) {
        r = QRectF(-11, -11, 22, 22);
    } else if (t & (0x200 | 0x400)) {
        r = QRectF(-10, -10, 20, 20);
    } else if (t & 0x8000) {
        r = QRectF(-5, -5, 11, 11);
    } else if (t & (0x1 | 0x2)) {
        r = QRectF(-6, -6, 12, 12);
    } else {
        return;
    }
    setBoundRect(r, true, 10);
}

void QGMarkerItem::setFullTransform(QPointF pos, double a, double vres)
{
    position = pos;
    angle = a;
    viewRes = vres;
    const double c = std::cos(a) * vres;
    const double s = std::sin(a) * vres;
    // Rotates by a, in radians, and scales pixels to parent units. With position (3, 4), angle 0
    // and resolution 0.01, the marker point (5, 0) lands at (3.05, 4).
    setTransform(QTransform(c, s, -s, c, pos.x(), pos.y()));
}

void QGMarkerItem::setPosition(QPointF pos)
{
    // Position, angle and resolution are kept as fields so that one can change while the transform
    // is rebuilt from all three.
    setFullTransform(pos, angle, viewRes);
}

void QGMarkerItem::setOrientation(double a)
{
    setFullTransform(position, a, viewRes);
}

bool QGMarkerItem::setViewResolution(double vres)
{
    setFullTransform(position, angle, vres);
    // Succeeds without an element too, unlike the base version, since a marker's geometry does not
    // depend on one.
    return true;
}

void QGMarkerItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (element && option) {
        painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    }
    if (!colorSet) {
        // A marker that was given no palette fetches the configured one at its first paint and
        // keeps it.
        colorSet = ConfigFileHandler::getInstance()->getColorSetting(false);
    }
    const auto &pal = colorSet->colors;
    // Symbols are drawn in the order of the tests below, later ones on top. Pen and brush carry
    // over from one to the next: with 0x4 and 0x8 both set, the rectangle is filled with the
    // arrow's entry 16 even when the marker is not selected.
    const int t = markerType;
    const QPen defaultPen(pal[17], 1);
    painter->setPen(defaultPen);
    painter->setBrush(isSelected() ? pal[16] : pal[15]);
    // Null for a missing element or one that is not a scan; the symbols that use a scan's colour
    // check for this.
    const auto *scan = dynamic_cast<const ElementScan *>(element.get());
    const auto cross = [painter](double h) {
        painter->drawLine(QPointF(0, -h), QPointF(0, h));
        painter->drawLine(QPointF(-h, 0), QPointF(h, 0));
    };
    if (t & 0x1) {
        painter->drawRect(QRectF(-5, -5, 10, 10));
        cross(3);
    }
    if (t & 0x8000) {
        cross(4);
    }
    if (t & 0x2) {
        painter->drawEllipse(QRectF(-5, -5, 10, 10));
        cross(3);
    }
    if (t & 0x4) {
        painter->setPen(QPen(pal[17], 1));
        painter->setBrush(pal[16]);
        const QPolygonF arrow(
            QVector<QPointF>{{0, 12}, {10, 0}, {3, 0}, {3, -10}, {-3, -10}, {-3, 0}, {-10, 0}});
        painter->drawPolygon(arrow, Qt::OddEvenFill);
    }
    if (t & 0x4000) {
        painter->setPen(QPen(pal[17], 1));
        painter->setBrush(pal[16]);
        painter->drawEllipse(QPointF(0, 0), 4, 4);
    }
    if (t & 0x8) {
        painter->drawRect(QRectF(-10, -5, 20, 10));
    }
    if (t & 0x10) {
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {15, 5}, {15, -5}}));
    }
    if (t & 0x20) {
        if (scan) {
            painter->setBrush(scan->getColor());
        }
        painter->setPen(QPen(pal[20], 1));
        painter->drawEllipse(QPointF(0, 0), 5, 5);
    }
    // Combined with 0x20, this circle has the same centre and radius and covers the one in the
    // scan's colour.
    if (t & 0x40) {
        painter->setPen(
            QPen(QColor(255, 0, 0, 128), 2.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->setBrush(pal[19]);
        painter->drawEllipse(QPointF(0, 0), 5, 5);
    }
    if (t & 0x80) {
        painter->setPen(QPen(pal[20], 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(QPointF(0, 0), 20, 20);
        painter->setBrush(pal[15]);
        painter->setPen(QPen(pal[17], 1));
        // Centred at (0, 20), so the small disc sits on the ring of radius 20.
        painter->drawEllipse(QRectF(-5, 15, 10, 10));
    }
    if (t & 0x100) {
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{-5, 2}, {5, 2}, {0, 10}}));
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{-5, -2}, {5, -2}, {0, -10}}));
    }
    if (t & 0x200) {
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {9, 5}, {9, -5}}));
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {-9, 5}, {-9, -5}}));
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {5, 9}, {-5, 9}}));
        painter->drawPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {5, -9}, {-5, -9}}));
    }
    if (t & 0x400) {
        painter->drawEllipse(QRectF(-6, -6, 12, 12));
        painter->drawEllipse(QRectF(-2, -2, 4, 4));
    }
    if (t & 0x800) {
        QPen pen(pal[24], 1, Qt::CustomDashLine, Qt::RoundCap, Qt::BevelJoin);
        pen.setDashPattern({3, 2});
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(QRectF(-6, -6, 12, 12));
        painter->setBrush(pal[24]);
        painter->setPen(QPen(QColor(0, 0, 0, 64), 1));
        painter->drawEllipse(QRectF(-4, -4, 8, 8));
    }
    if (t & 0x1000) {
        QPen pen(pal[32], 2, Qt::CustomDashLine, Qt::RoundCap, Qt::BevelJoin);
        // Dash lengths count in pen widths: at width 2 the dashes are 6 pixels and the gaps 4.
        pen.setDashPattern({3, 2});
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(QRectF(-8, -8, 16, 16));
    }
    if (t & 0x2000) {
        painter->setPen(QPen(pal[20], 1));
        painter->setBrush(pal[34]);
        painter->drawEllipse(QPointF(0, 0), 5, 5);
    }
    if (t & (0x10000 | 0x20000)) {
        painter->setPen(QPen(pal[20], 1));
        painter->setBrush(scan ? scan->getColor() : pal[35]);
        painter->drawPath(hexagon);
    }
}

// ---- QGTextItem ----

QGTextItem::QGTextItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Text)
{
    anchorMarker = new QGMarkerItem(1, nullptr);
    // As children, the marker and the wrapper are deleted together with this item, so the
    // destructor has nothing to free.
    anchorMarker->setParentItem(this);
    anchorMarker->setVisible(false);
    anchorMarker->setMarkerType(2);
    setFlags(ItemIsSelectable | ItemIsFocusable | ItemIsMovable);
    wrapper = new QGTextItemWrapper(nullptr);
    wrapper->setFlags(ItemIsSelectable | ItemIsFocusable | ItemIsMovable);
    wrapper->setAcceptHoverEvents(true);
    wrapper->setTextInteractionFlags(Qt::NoTextInteraction);
    wrapper->unsetCursor();
    wrapper->setParentItem(this);
}

QGTextItem::~QGTextItem() = default;

void QGTextItem::notify(std::shared_ptr<Element> elem)
{
    // Returns before the base version runs, so a null element leaves the previous one in place
    // here.
    if (!elem) {
        return;
    }
    if (colorSet) {
        // The wrapper draws nothing without a palette, so it gets one before it is notified.
        wrapper->setColorSetting(colorSet);
    }
    QGBaseItem::notify(elem);
    auto t = std::dynamic_pointer_cast<ElementText>(elem);
    if (!t) {
        return;
    }
    QRectF r(0, 0, 0, 0);
    // Covers just the anchor point and its margin; the wrapper is a separate item with its own
    // bounds for the text.
    setBoundRect(r, true, 10);
    QTransform tr;
    // Each QTransform call applies before the earlier ones, so text is scaled, then rotated, then
    // moved. With position (2, 3), angle 0 and a y scale of -1, the point (1, 1) lands at (3, 2):
    // the flip turns the text without moving its anchor.
    tr.translate(t->getPos().x(), t->getPos().y());
    tr.rotateRadians(t->getAngle());
    tr.scale(t->getScaleX(), t->getScaleY());
    setTransform(tr);
    // setViewResolution would notify the wrapper at once and lay the text out twice.
    wrapper->storeViewResolution(viewRes);
    wrapper->notify(wrapper->getTextElement() ? wrapper->getTextElement() : t);
    anchorMarker->setVisible(elem->isSelected());
    anchorMarker->setFullTransform(QPointF(0, 0), M_PI, viewRes);
    invalidateScene();
}

// ---- QGTextItemWrapper ----

QGTextItemWrapper::QGTextItemWrapper(QGraphicsItem *parent) : QGraphicsTextItem(parent)
{}

QGTextItemWrapper::~QGTextItemWrapper() = default;

void QGTextItemWrapper::notify(std::shared_ptr<Element> elem)
{
    // Without a scene not even the element is stored, so a label has to be in a scene before it is
    // filled.
    if (!scene() || !elem) {
        return;
    }
    auto t = std::dynamic_pointer_cast<ElementText>(elem);
    if (!t) {
        return;
    }
    textElement = t;
    // Zooms re-run notify on every label: the text is laid out again only
    // when text or font changed.
    if (toPlainText() != t->getText()) {
        setPlainText(t->getText());
    }
    QFont f = t->getFont();
    // Set before the comparison, because the font already in use carries this strategy; otherwise
    // the two could differ on every call and force a new layout.
    f.setStyleStrategy(QFont::PreferAntialias);
    if (font() != f) {
        setFont(f);
    }
    if (defaultTextColor() != t->getColor()) {
        setDefaultTextColor(t->getColor());
    }
    if (t->getShadow()) {
        auto *effect = qobject_cast<QGraphicsDropShadowEffect *>(graphicsEffect());
        if (!effect) {
            // The effect is created once and reused on later calls; the item owns it, and setting
            // a null effect deletes it.
            effect = new QGraphicsDropShadowEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setBlurRadius(3);
        effect->setOffset(1, 1);
        effect->setColor(t->getShadowColor());
    } else if (graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
    const QRectF r = QGraphicsTextItem::boundingRect();
    const QPointF c =
        (t->getFlags() & 0x1000) ? QPointF(r.width() / 2, r.height() / 2) : QPointF(0, 0);
    // Flag 0x10 keeps the size constant on screen. At resolution 0.02 the scale is 0.02, so text
    // 50 wide covers 1 scene unit, which is 50 pixels. Without the flag, or with a resolution of 0
    // or less, the scale is fixed at 1/100 and the same text covers 0.5 units at every zoom.
    const double b = ((t->getFlags() & 0x10) && viewRes > 0) ? 1.0 / viewRes : 100.0;
    QTransform tr;
    tr.scale(1.0 / b, 1.0 / b);
    // Acts before the scaling, so the centre offset is in layout units: for flag 0x1000 and text
    // 100 by 20 it is (50, 10), which puts the middle on the anchor.
    tr.translate(-c.x(), -c.y());
    setTransform(tr);
    if (scene()) {
        scene()->invalidate(sceneBoundingRect());
    }
}

std::shared_ptr<colorSetting> QGTextItemWrapper::getColorSetting()
{
    return colorSet;
}

void QGTextItemWrapper::setColorSetting(std::shared_ptr<colorSetting> setting)
{
    colorSet = setting;
}

bool QGTextItemWrapper::setViewResolution(double vres)
{
    viewRes = vres;
    if (!textElement) {
        return false;
    }
    notify(textElement);
    return true;
}

void QGTextItemWrapper::paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                              QWidget *widget)
{
    if (!textElement || !colorSet) {
        return;
    }
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                            QPainter::SmoothPixmapTransform);
    if (textElement->isMarked() || textElement->isSelected()) {
        painter->setBrush(colorSet->colors[0]);
        painter->setPen(
            QPen(colorSet->colors[14], 2 * viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // Drawn before the text so that the highlight lies behind it.
        painter->drawRect(boundingRect());
    }
    // Setting an equal colour again would schedule another repaint.
    if (defaultTextColor() != textElement->getColor()) {
        setDefaultTextColor(textElement->getColor());
    }
    QGraphicsTextItem::paint(painter, option, widget);
}

void QGTextItemWrapper::keyPressEvent(QKeyEvent *event)
{
    if (!textElement) {
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        clearFocus();
        // Until this point the edit exists only in this item, and a notify during it would put the
        // element's old text back. The key is not passed on, so no line break is inserted.
        textElement->setText(toPlainText());
        event->accept();
        return;
    }
    QGraphicsTextItem::keyPressEvent(event);
}
