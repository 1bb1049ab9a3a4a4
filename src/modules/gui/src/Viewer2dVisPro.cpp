/*
 * Draws the measurement, scan, image, section and vectorizer elements of a 2D view as graphics
 * items. An item's notify takes the element, works out transform, bounds, pick shape, markers and
 * label, and stores them; paint then draws from that stored state and the element, so notify has
 * to come first. Sizes meant in pixels are multiplied by viewRes, the view units per pixel, so
 * stored geometry fits the resolution of the last notify. Markers and labels are separate items
 * that paint themselves. Tiles and photos also fetch scaled images from a shared pyramid cache.
 */
#include "Viewer2dVisPro.h"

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

namespace {

// The label of a measurement, filled from the element and placed by notify.
void updateLabel(QGTextItem *label, const std::shared_ptr<ElementText> &text,
                 const std::shared_ptr<colorSetting> &palette, double vres)
{
    // Palette and resolution go in before notify, so that the label is placed with the current
    // values and not with those of an earlier call.
    label->setColorSetting(palette);
    label->setViewResolution(vres);
    label->notify(text);
}

// A measurement's label: a text item under the owner that is not selectable
// on its own, and the text it shows, flipped upright for the view.
std::shared_ptr<ElementText> attachLabel(QGraphicsItem *owner, QGTextItem *label, int pointSize)
{
    label->setParentItem(owner);
    label->setFlag(QGraphicsItem::ItemIsSelectable, false);
    auto text = viewer2d::makeLabelText();
    text->setScaleY(-1);
    text->setFont(QFont("Arial", pointSize));
    text->setFlags(0x1010);
    return text;
}

ktdefs::UNITS globalUnit()
{
    // The unit is read from the configuration at each call, with meter as the fallback, so a
    // changed setting reaches a label at its item's next notify.
    return ktdefs::unitFromString(
        ConfigFileHandler::getInstance()->getQString("GlobalUnit", "meter"));
}

int point3DPrecision()
{
    return int(ConfigFileHandler::getInstance()->getInt("Point3DPrecision", 4));
}

bool parentIsScan(const std::shared_ptr<Element> &elem)
{
    // The element itself must not be null. One without a parent counts as not belonging to a scan.
    auto parent = elem->getParent();
    return parent && parent->getType() == ElementType::Scan;
}

double matAt(const cv::Mat &m, int r, int c)
{
    return m.at<double>(r, c);
}

cv::Mat toDouble(const cv::Mat &m)
{
    // Converts any element depth to double in a matrix of its own, so at<double> is valid on the
    // result and writing to it leaves the source alone. An empty matrix stays empty, which is why
    // callers check the size afterwards.
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// Makes or drops markers of type 1 until there is one per vertex.
void fitMarkerCount(QList<QGMarkerItem *> &markers, int n, QGraphicsItem *owner,
                    const std::shared_ptr<colorSetting> &palette)
{
    // The lower bound of 0 keeps a negative count from asking for a marker out of an empty list.
    // Callers pass the size of a polygon with the pending point appended, less one, which is the
    // number of vertices already set.
    while (markers.size() > std::max(n, 0)) {
        // Deleting takes the marker out of its parent and the scene.
        delete markers.takeFirst();
    }
    // New markers are children of the owner, which frees them with itself; the list holds plain
    // pointers and must not be used to delete them a second time after that.
    while (markers.size() < n) {
        auto *m = new QGMarkerItem(1, owner);
        m->setColorSetting(palette);
        markers.append(m);
    }
}

void drawOpenPolygon(QPainter *painter, const QPolygonF &P, QPointF pending, bool closed,
                     bool intersects, const QColor &red, const QColor &normal, double w)
{
    // The colour covers the whole outline: if the pending segment crosses the polygon, the
    // segments already set turn red as well.
    painter->setPen(
        QPen(intersects ? red : normal, w, Qt::DashDotLine, Qt::RoundCap, Qt::RoundJoin));
    for (int i = 0; i + 1 < P.size(); ++i) {
        painter->drawLine(P[i], P[i + 1]);
    }
    // With no vertex yet this is a line from the pending point to itself, which the round cap
    // turns into a dot under the cursor position.
    painter->drawLine(P.isEmpty() ? pending : P.last(), pending);
    if (!closed && P.size() > 1) {
        // The area the polygon would have if it were closed now. It is filled with the brush the
        // caller set beforehand and has no outline; it needs two vertices, as these and the
        // pending point make the first triangle. The painter is left without a pen.
        painter->setPen(Qt::NoPen);
        QPolygonF preview = P;
        preview << pending << P.first();
        painter->drawPolygon(preview);
    }
}

// The tile's corners in the view: columns 0 origin, 1 along the image's x
// axis, 2 along its y axis. Empty when the tile has fewer than three corners.
cv::Mat tileCorners(const std::shared_ptr<ElementTile> &tile,
                    const std::shared_ptr<ElementViewAble> &view)
{
    // The corners are homogeneous columns, hence the four rows, so that the 4x4 view matrix can be
    // applied to them in one product. Callers have to test the result for empty before reading an
    // element.
    const cv::Mat corners = toDouble(tile->getCorners());
    if (corners.rows != 4 || corners.cols < 3) {
        return cv::Mat();
    }
    return viewer2d::viewMatrixOf(view) * corners;
}

// The pyramid level that draws the tile with the given corners at the view
// resolution vres; -1 when there is none.
int pyramidLevel(const ElementTile &tile, const cv::Mat &C, double vres)
{
    // The width in view units divided by the pixel width gives s, the size of one image pixel, and
    // each level halves the resolution. A tile 10 units wide with 1000 pixels has s = 0.01; at
    // vres 0.05 the ratio is 5, its log2 is 2.32, and level 2 is drawn.
    if (tile.getPixWidth() <= 0 || C.empty()) {
        return -1;
    }
    const double s = std::abs(C.at<double>(0, 0) - C.at<double>(0, 1)) / tile.getPixWidth();
    if (vres <= 0 || s <= 0) {
        return -1;
    }
    const int level = int(std::floor(std::log2(vres / s)));
    // A view magnified beyond the image gives a negative logarithm and uses level 0; a very coarse
    // view stops at level 4. The -1 of the early returns therefore remains free to mean that
    // nothing can be drawn.
    return std::clamp(level, 0, 4);
}

} // namespace

// ---- QGDistItem ----

QGDistItem::QGDistItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Dist)
{
    // Label and markers are made without a parent and attached below. From then on they belong to
    // this item, and the base destructor frees them, so the defaulted destructor is enough.
    labelItem = new QGTextItem(nullptr);
    startMarker = new QGMarkerItem(1, nullptr);
    endMarker = new QGMarkerItem(1, nullptr);
    setFlag(ItemIsSelectable, true);
    labelText = attachLabel(this, labelItem, 11);
    startMarker->setParentItem(this);
    endMarker->setParentItem(this);
}

QGDistItem::~QGDistItem() = default;

// Sets no transform: line, markers and label are placed directly at the projected end points. The
// label's figure comes from the unprojected points instead, so it gives the length in space even
// where the view shortens the line.
void QGDistItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto dist = std::dynamic_pointer_cast<ElementDist>(elem);
    if (!dist) {
        return;
    }
    const cv::Mat sp = toDouble(dist->getStartPointProj());
    const cv::Mat ep = toDouble(dist->getEndPointProj());
    // Without two projected coordinates for both ends the previous geometry stays as it was.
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
    const double m = 10 * viewRes;
    // The pick shape is a strip around the line, built along the x axis and then turned into
    // place. With L = 100 and viewRes = 0.1 the margin m is 1, so the strip runs from -1 to 101
    // and is 2 high, that is 10 pixels to either side.
    QTransform frame;
    frame.translate(startPoint2d.x(), startPoint2d.y());
    frame.rotateRadians(a);
    shapePath = QPainterPath();
    shapePath.addPolygon(
        frame.map(QPolygonF(QVector<QPointF>{{-m, -m}, {-m, m}, {L + m, m}, {L + m, -m}})));
    shapePath.closeSubpath();

    const unsigned f = elem->getFlags();
    // Flag 0x800 chooses the base type of both markers, while 0x1000 and 0x2000 add 16 to the
    // start and to the end marker. Flags 0x1800 thus give type 17 at the start and type 1 at the
    // end.
    const int t = (f & 0x800) ? 1 : 0;
    startMarker->setMarkerType((f & 0x1000) ? (t | 16) : t);
    endMarker->setMarkerType((f & 0x2000) ? (t | 16) : t);
    startMarker->setColorSetting(colorSet);
    endMarker->setColorSetting(colorSet);
    startMarker->setFullTransform(startPoint2d, a, viewRes);
    // Turned by half a circle against the start marker, so the two ends mirror each other.
    endMarker->setFullTransform(endPoint2d, a + M_PI, viewRes);

    const QPointF mid = (startPoint2d + endPoint2d) / 2;
    const QPointF normal(-std::sin(a), std::cos(a));
    // Keeps the text readable and on one side of the line. For a line running straight left a is
    // pi, so the text is turned on to a full circle and the normal, then (0, -1), is subtracted:
    // the label lands at the same place as for the reverse line. A vertical line takes the second
    // branch.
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
    // The points may be homogeneous, so at most three components count, and fewer if either point
    // is shorter.
    for (int i = 0; i < 3 && i < int(s3.total()) && i < int(e3.total()); ++i) {
        const double diff = e3.at<double>(i) - s3.at<double>(i);
        sum += diff * diff;
    }
    const double distance = std::sqrt(sum);

    // A scan's image does not need the vertical flip set up in attachLabel. If the scan is not
    // upright, mirroring both axes turns the text by half a circle. The shadow sets the text off
    // against the image.
    if (parentIsScan(elem)) {
        labelText->setScaleY(1);
        labelText->setShadow(true);
        labelText->setShadowColor(Qt::black);
        auto scan = std::dynamic_pointer_cast<ElementScan>(elem->getParent());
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
    // Two coinciding end points leave the label's visibility as it was; otherwise flag 0x400
    // decides.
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
    // A translucent red line of 6 pixels goes below the actual one of 2 pixels, so 2 pixels show
    // on either side as a halo.
    if (isSelected()) {
        painter->setPen(
            QPen(QColor(255, 0, 0, 64), 6 * viewRes, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawLine(startPoint2d, endPoint2d);
    }
    const unsigned f = element->getFlags();
    QPen pen(dist->getColor(), 2 * viewRes, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // If both style flags are set, dash-dot wins over dotted.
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
    // The origin marker and the two leg markers differ in type for good; notify changes their
    // place, palette and visibility but not the type.
    originMarker->setMarkerType(2);
    startMarker->setMarkerType(16);
    endMarker->setMarkerType(16);
    originMarker->setParentItem(this);
    startMarker->setParentItem(this);
    endMarker->setParentItem(this);
}

QGAngleItem::~QGAngleItem() = default;

void QGAngleItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto angle = std::dynamic_pointer_cast<ElementAngle>(elem);
    if (!angle) {
        return;
    }
    // The item's transform moves the vertex to (0, 0), and the legs are kept relative to it. paint
    // repeats the same subtraction, so the two must stay in step.
    const QPointF O = angle->getOriginPoint();
    const QPointF S = angle->getStartPoint() - O;
    const QPointF E = angle->getEndPoint() - O;
    setTransform(QTransform::fromTranslate(O.x(), O.y()));
    // The largest coordinate of either leg gives a square around the vertex that holds both end
    // points, whichever way they lie.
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

    // The angle is in degrees and runs from the start leg towards decreasing atan2 values. The
    // label goes in the middle of it: with the start leg at 90 degrees and an angle of 60, b is
    // -60 degrees and the label lies in direction 60, halfway to the other leg at 30.
    const double A = angle->getAngle();
    const double b = (A / 2 - std::atan2(S.y(), S.x()) * 180 / M_PI) * M_PI / 180;
    // Half the reach of the shorter leg keeps the label between the legs. Reach is the larger
    // coordinate of a leg here, not its length.
    const double d = std::min(std::max(std::abs(S.x()), std::abs(S.y())),
                              std::max(std::abs(E.x()), std::abs(E.y())));
    labelText->setPos(QPointF(std::cos(b) * d / 2, -std::sin(b) * d / 2));
    labelText->setText(QLocale::system().toString(A, 'f', 3) + QChar(0xB0));
    labelText->setFont(elem->getFont());
    labelText->setColor(paletteColor(10));
    updateLabel(labelItem, labelText, colorSet, viewRes);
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
    // drawPie counts its angles counterclockwise on a y axis that points down, the opposite sense
    // of atan2, hence the minus sign. The result is moved into 0 to 2 pi: a leg along (0, 1) gives
    // -90 degrees and becomes 270.
    const auto direction = [](QPointF v) {
        double a = -std::atan2(v.y(), v.x());
        return a < 0 ? a + 2 * M_PI : a;
    };
    const double a1 = direction(S);
    const double a2 = direction(E);
    QPen pen(paletteColor(10), 2 * viewRes, Qt::DotLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    // Legs in the same direction span no sector, so the pie is left out and just the legs are
    // drawn. Otherwise its radius ends 20 pixels short of the shorter leg.
    if (a1 != a2) {
        const double R = std::sqrt(std::min(QPointF::dotProduct(E, E), QPointF::dotProduct(S, S))) -
                         20 * viewRes;
        painter->setBrush(isSelected() ? paletteColor(0) : paletteColor(2));
        // drawPie takes sixteenths of a degree, so a start direction of 270 degrees is passed as
        // 4320 and a span of 60 degrees as 960.
        painter->drawPie(QRectF(-R, -R, 2 * R, 2 * R), int(a1 * 180 / M_PI * 16),
                         int(angle->getAngle() * 16));
    }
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

// Bounds and markers include the point that is still being placed, while the pick shape and the
// label position use the vertices already set.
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

    // P ends with the pending point, so P.size() - 1 markers cover the set vertices, and P[i] in
    // the loop stays within the polygon.
    fitMarkerCount(vertexMarkers, P.size() - 1, this, colorSet);
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setFullTransform(P[i], 0, viewRes);
        vertexMarkers[i]->setVisible(elem->isSelected());
    }
    shapePath = QPainterPath();
    shapePath.addPolygon(polygon);

    const ktdefs::UNITS u = globalUnit();
    const bool panorama = parentIsScan(elem);
    // Inside a scan no area value is written and the label's visibility is left alone further
    // down; only its vertical flip is taken back.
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
    if (!panorama) {
        // An area needs at least three points, so a label for fewer is hidden.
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
    // A closed polygon repeats its first point at the end. The test for empty comes first because
    // first() and last() need an element.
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
    // The brush chosen above also fills the preview of the open polygon, so it has to be set
    // before this call.
    drawOpenPolygon(painter, P, area->getPendingPoint(), closed, area->newSegmentIntersects(),
                    paletteColor(12), paletteColor(13), w);
}

// ---- QGHeightPointItem ----

QGHeightPointItem::QGHeightPointItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::HeightPoint)
{
    labelItem = new QGTextItem(nullptr);
    setFlag(ItemIsSelectable, true);
    // The higher z value puts height points above sibling items that keep the default of 0.
    setZValue(2);
    labelItem->setObjectName("HP_TextW");
    labelItem->setParentItem(this);
    labelItem->setFlag(ItemIsSelectable, false);
    labelItem->setFlag(ItemIsFocusable, false);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(0x10);
    // The setting is in whole degrees and the label takes radians: the fallback of -25 becomes
    // about -0.436.
    labelText->setAngle(
        float(ConfigFileHandler::getInstance()->getInt("ScanNameAngle", -25) * M_PI / 180));
    labelText->setText(QString());
    labelText->setScaleY(-1);
    labelText->setFont(QFont("Arial", 9));
    labelText->setPos(QPointF(0, 0));
}

QGHeightPointItem::~QGHeightPointItem() = default;

void QGHeightPointItem::notify(std::shared_ptr<Element> elem)
{
    // Checked before the base class call, so an element without a parent changes nothing in this
    // item.
    if (!elem || !elem->getParent()) {
        return;
    }
    QGBaseItem::notify(elem);
    auto hp = std::dynamic_pointer_cast<ElementHeightPoint>(elem);
    if (!hp) {
        return;
    }
    interpolation = hp->getInterpolation();
    const auto cfg = ConfigFileHandler::getInstance();
    QPointF p;
    const QString name = elem->getName();
    const QString number = QString::number(hp->getNumber());
    const cv::Mat point = toDouble(hp->getPoint3d());
    // In a section's view the 3D point is projected and its coordinates can be shown. In other
    // views the place is the centre of the point's rectangle, and the label carries just name and
    // number.
    if (dynamic_cast<ElementBaseSection *>(viewAbleElement.get())) {
        if (point.total() >= 4) {
            const cv::Mat q = viewer2d::viewMatrixOf(viewAbleElement) * point.reshape(1, 4);
            p = QPointF(q.at<double>(0), q.at<double>(1));
        } else if (point.total() >= 3) {
            // A point with three components gets a 1 as the fourth, so that the translation in the
            // view matrix takes effect on it.
            cv::Mat h = (cv::Mat_<double>(4, 1) << point.at<double>(0), point.at<double>(1),
                         point.at<double>(2), 1);
            const cv::Mat q = viewer2d::viewMatrixOf(viewAbleElement) * h;
            p = QPointF(q.at<double>(0), q.at<double>(1));
        }
        const ktdefs::UNITS u = globalUnit();
        const QString sym = ktdefs::unit2shortQString(u, 1);
        // Interpolation 1 has dashes where the coordinates would be, whatever the display setting
        // says.
        if (interpolation == 1) {
            labelText->setText(QString("%1|%2| %3 [%4]").arg(name, number, "---", sym));
        } else {
            const int decimals = point3DPrecision();
            const QStringList show =
                cfg->getQStringList("Point3DTextDisplay", {"1", "0", "0", "0"});
            // Entry 0 of the setting switches name and number, entries 1 to 3 switch x, y and z. A
            // missing entry, or any text other than "1", counts as off. With 1, 0, 0, 1 the label
            // shows name, number and z, followed by the unit once.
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
        // This view is not flipped vertically, so the y scale returns to 1. With the flip gone the
        // sense of rotation turns round too, which is why the angle below is taken with the
        // opposite sign.
        labelText->setScaleY(1);
        auto scan = std::dynamic_pointer_cast<ElementScan>(elem->getParent());
        if (scan && !scan->isUpright()) {
            labelText->setScaleX(-1);
            labelText->setScaleY(-1);
        }
        labelText->setAngle(float(-cfg->getInt("ScanNameAngle", -25) * M_PI / 180));
        labelText->setShadow(true);
        labelText->setShadowColor(Qt::black);
    }
    // Bounds and drawing are in pixels, since the transform scales by viewRes: the circle of 12
    // with its pen of width 1 fits into the 14 by 14 square.
    QRectF r(-7, -7, 14, 14);
    setBoundRect(r, false);
    QTransform t;
    // QTransform applies the operation added last to a point first: the symbol is scaled around
    // its own centre and then moved to p. The other way round, p would be scaled as well.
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
    // The interpolation value selects the inner sign: a cross, a square, a circle, or circle and
    // square together. Any other value leaves the plain disc.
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

// Stores the state only; position, bounds and label colour follow at the next notify. State 0
// draws the scan at its place in the view, and other values place it in the image of another scan.
void QGScanItem::setDisplayState(int state)
{
    displayState = state;
}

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
    // Without a valid pose there is no place to draw at, so the element and the item are both
    // hidden and the steps below, which need a position, are skipped.
    if (!scan->hasValidPose()) {
        scan->setVisible(false);
        setVisible(false);
        return;
    }
    labelText->setColor(paletteColor(18));
    const cv::Mat pose = toDouble(scan->getMotion());
    const bool validPose = pose.rows == 4 && pose.cols == 4;
    if (displayState == 0) {
        // The fourth column of the product is the scanner's position in the view. A pose that is
        // not 4x4 is replaced by the identity, which puts the symbol at the origin.
        cv::Mat P =
            validPose ? viewer2d::viewMatrixOf(viewAbleElement) * pose : cv::Mat::eye(4, 4, CV_64F);
        setTransform(QTransform::fromTranslate(matAt(P, 0, 3), matAt(P, 1, 3)));
        double h = 25 * viewRes;
        // paint draws a view sector with a radius of 65 pixels in this case; the half side of 75
        // leaves room for it. Without the sector 25 pixels are enough for the marker.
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
        if (viewScan && validPose && viewPose.rows == 4 && viewPose.cols == 4) {
            const double W = double(viewScan->getColCount());
            const cv::Mat t = pose.col(3).clone();
            // Brings this scan's position into the frame of the scan whose image is shown. The
            // column taken from the pose already has its fourth component, so both rotation and
            // translation of the inverse apply.
            const cv::Mat q = cv::invertMotion(viewPose) * t;
            const cv::Mat polar = cv::Points2Polar(q);
            const double phi = polar.at<double>(1, 0);
            const double theta = polar.at<double>(2, 0);
            // The image covers 2 pi across W columns and pi down half as many rows. With W = 1000,
            // theta = pi / 2 gives row 250, and phi = pi / 2 gives c = 250 and column 749, because
            // the columns run against phi.
            const double row = std::floor(std::trunc(W / 2) * theta / M_PI + 0.5);
            const double c = std::floor(W * phi / (2 * M_PI) + 0.5);
            double x = std::trunc(W - 1 - c);
            // Angles at the seam leave the image by less than one width, so one step brings them
            // back. With W = 1000, phi = 2 pi gives x = -1, which becomes 999, and phi = -pi / 2
            // gives 1249, which becomes 249.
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
    positionMarker->setMarkerType(32);
    positionMarker->notify(scan);
    // The tests run in rising priority: bit 0x1 comes last and replaces the type chosen from 0x40
    // or 0x80. A status of 0x81 ends with type 64 but keeps the pick shape set for 0x80.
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
    // The font is replaced only when the size has changed. A size of 0 hides the label below and
    // leaves the font alone, and a negative size is not passed to the font.
    if (labelText->getFont().pointSize() != n && n > 0) {
        labelText->setFont(QFont("Arial", n));
    }
    updateLabel(labelItem, labelText, colorSet, viewRes);
    labelItem->setVisible(n != 0);
    invalidateScene();
}

void QGScanItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    // Marker and label paint themselves. What is left for this method is the view sector and the
    // axes of a selected scan, and both belong to display state 0 in a view of projection 1.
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
        // The product combines the view direction with the scan's own rotation. Of the three
        // angles only kappa, the turn in the drawing plane, is used.
        cv::rotation2Angles(view(cv::Rect(0, 0, 3, 3)) * R, omega, phi, kappa);
        QRadialGradient gradient(QPointF(0, 0), r);
        gradient.setColorAt(0, QColor(255, 0, 0, 128));
        gradient.setColorAt(0.7, QColor(255, 0, 0, 64));
        gradient.setColorAt(1, QColor(255, 0, 0, 0));
        painter->setBrush(gradient);
        painter->setPen(
            QPen(paletteColor(13), 0.5 * viewRes, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The opening angle is in radians and arcTo takes degrees. The sector is laid
        // symmetrically around the x axis, an angle of pi / 2 running from -45 over 90 degrees,
        // and is then turned by kappa together with its dotted centre line.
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
    // The scan's own x axis is drawn in blue and its y axis in green, 25 pixels long, turned by
    // the pose alone and without the view direction.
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
    // Makes the type known under this name, so that signals can carry it through a queued
    // connection.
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

QGTileItem::~QGTileItem()
{
    // The cache holds the pyramid too, so dropping this item's pointer would not be enough to take
    // it out of there.
    stopPyramide();
}

void QGTileItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto tile = std::dynamic_pointer_cast<ElementTile>(elem);
    if (!tile) {
        return;
    }
    const cv::Mat C = tileCorners(tile, viewAbleElement);
    // Placement and pyramid are made together and only while there is no pyramid. Later calls just
    // refresh outline and name; a tile that moves has to go through stopPyramide before it is
    // placed again. If no pyramid could be made, the next notify tries once more.
    if (!pyramid && !C.empty()) {
        // Rounding to ten decimals removes the noise of the matrix product: 1.00000000004 becomes
        // 1.
        const auto round10 = [](double v) { return std::floor(v * 1e10 + 0.5) / 1e10; };
        const double w = round10(C.at<double>(0, 1) - C.at<double>(0, 0));
        // h is positive when the image's y axis runs down in the view, and the y scale is then -1.
        // With the origin at y = 10 and the far corner at 4, h is 6, and the local point (0, 6)
        // lands at 10 - 6 = 4. w is treated likewise for x.
        const double h = round10(C.at<double>(1, 0) - C.at<double>(1, 2));
        const QPointF origin(round10(C.at<double>(0, 0)), round10(C.at<double>(1, 0)));
        QRectF r = QRectF(0, 0, std::abs(w), std::abs(h)).normalized();
        setBoundRect(r, true, 5);
        QTransform t;
        t.translate(origin.x(), origin.y());
        t.scale(w < 0 ? -1 : 1, h > 0 ? -1 : 1);
        setTransform(t);

        auto cache = PyramideImageCache::getInstance();
        if (tile->getImage()) {
            pyramid = cache->createPyramideImageFromImage(tile->getImage(), 5, true);
            // The tile takes over the file of level 0, because pyrcomputed lets go of the image in
            // memory; after that a new pyramid can still be made from the file.
            tile->setFileName(pyramid->getTileFileName(0));
        } else if (!tile->getFileName().isEmpty()) {
            pyramid = cache->createPyramideImage(tile->getFileName(), 5);
        } else {
            qDebug() << "QGTileItem::notify"
                     << "tile" << elem->getName() << "has neither an image nor a file";
        }
        if (pyramid) {
            // Connected before the pyramid is handed to the cache, so that its end cannot be
            // missed. The queued connection lets the slot run in this item's thread, whichever
            // thread emits the signal.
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

// The level paint would choose at the given resolution, or -1 if the element is no tile or cannot
// be drawn.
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
    // Must match the local rectangle of notify: it starts at (0, 0) with positive sides, and
    // direction and position are left to the transform.
    const QRectF target(0, 0, std::abs(C.at<double>(0, 1) - C.at<double>(0, 0)),
                        std::abs(C.at<double>(1, 0) - C.at<double>(1, 2)));
    // A level that is delivered has to be given back with releaseTile, also when it holds no
    // usable image. While it is not at hand, the grey area at the end takes its place.
    std::shared_ptr<Tile> level = pyramid ? pyramid->requestTile(L) : nullptr;
    if (level) {
        auto *imageTile = dynamic_cast<QImageTile *>(level.get());
        std::shared_ptr<QImage> image = imageTile ? imageTile->getData() : nullptr;
        if (image && !image->isNull()) {
            painter->save();
            // Smoothing would blend the tile's borders with the background and make seams visible
            // between neighbours.
            painter->setRenderHint(QPainter::Antialiasing, false);
            painter->setBrush(Qt::NoBrush);
            painter->setPen(Qt::NoPen);
            painter->drawImage(target, *image);
            painter->restore();
        }
        pyramid->releaseTile(L);
        if (tile->getFlag()) {
            const double d = viewRes;
            painter->setPen(
                QPen(paletteColor(0), 2 * viewRes, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            painter->setBrush(Qt::NoBrush);
            // The pen is 2 pixels wide and centred on the line, so an inset of one pixel keeps the
            // frame inside the tile.
            painter->drawRect(target.adjusted(d, d, -d, -d));
        }
        return;
    }
    painter->setPen(Qt::NoPen);
    painter->fillRect(target, QColor(128, 128, 128, 128));
}

void QGTileItem::stopPyramide()
{
    // May be called again at any time: without a pyramid there is nothing to do. After the reset,
    // the next notify places the tile anew and builds another pyramid.
    if (!pyramid) {
        return;
    }
    disconnect(pyramid.get(), &PyramideImageRunnable::finished, this, &QGTileItem::pyrcomputed);
    PyramideImageCache::getInstance()->removePyramideImage(pyramid);
    pyramid.reset();
}

void QGTileItem::pyrcomputed()
{
    if (pyramid) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this, &QGTileItem::pyrcomputed);
    }
    // The levels are ready, so the full image is no longer needed in memory. The connection is
    // removed first because this is to happen once for a pyramid.
    if (auto tile = std::dynamic_pointer_cast<ElementTile>(element)) {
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

void QGMergerItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto merger = std::dynamic_pointer_cast<ElementMerger>(elem);
    if (!merger) {
        return;
    }
    const QPolygonF polygon = merger->getPolygon();
    // An element without vertices leaves the earlier bounds, markers and shape in place.
    if (polygon.isEmpty()) {
        return;
    }
    QPolygonF P = polygon;
    P << merger->getPendingPoint();
    QRectF r = P.boundingRect().normalized();
    setBoundRect(r, true, 10);
    fitMarkerCount(vertexMarkers, P.size() - 1, this, colorSet);
    // Status 2 stands for a processed element throughout these items. Its vertices can no longer
    // be dragged, so their markers are hidden even while it is marked.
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
        // An open polygon is completed with the pending point, so that the area shown outside
        // follows the mouse while drawing.
        QPolygonF Q = P;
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
    // This brush serves a selected polygon as well as the preview of an open one; a closed polygon
    // that is not selected replaces it below according to its status.
    painter->setBrush(paletteColor(3));
    painter->setPen(QPen(paletteColor(13), w, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    if (P.size() > 1 && closed) {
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
    // Taken from the rectangle as stored, not from the normalized one, so a marker stays with its
    // corner even if width or height is negative. The bounds do need the normalized form.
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
    const double d = viewRes;
    // Drawn one pixel inside the bounds, so that the outline is not cut off at their edge.
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
}

// ---- QGSelectItem ----

QGSelectItem::QGSelectItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Select)
{
    // The selection frame must not become part of a selection itself.
    setFlag(ItemIsSelectable, false);
}

QGSelectItem::~QGSelectItem() = default;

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
    // Draws the bounds that notify has stored and not the element's current rectangle, so a change
    // of the element shows after the next notify.
    painter->drawRect(boundRect);
}

namespace {

using viewer2d::homPoint;
using viewer2d::mapPoint;
using viewer2d::xyOf;

bool isProcessed(const std::shared_ptr<Element> &elem)
{
    // Elements that have no processing status count as not processed.
    auto *proc = dynamic_cast<ElementProcessable *>(elem.get());
    return proc && proc->getStatus() == 2;
}

bool hasHandle(const ElementBaseSection &section, int id)
{
    // homPoint returns an empty matrix for a handle that holds no position. Testing this first
    // keeps callers from reading or multiplying an empty matrix.
    return !homPoint(section.getHandle(id)).empty();
}

cv::Mat handleOf(const ElementBaseSection &section, int id)
{
    return homPoint(section.getHandle(id));
}

double lengthXY(const cv::Mat &a, const cv::Mat &b)
{
    // The distance as it appears in the view; a difference in depth is left out.
    const QPointF d = xyOf(a) - xyOf(b);
    return std::hypot(d.x(), d.y());
}

double length4(const cv::Mat &a, const cv::Mat &b)
{
    // Takes in all components, depth included. For two homogeneous points with equal fourth
    // component that one cancels, which leaves the distance in space.
    return cv::norm(a, b);
}

QPen pen(const QColor &colour, double width, Qt::PenStyle style, bool rounded)
{
    return QPen(QBrush(colour), width, style, rounded ? Qt::RoundCap : Qt::SquareCap,
                rounded ? Qt::RoundJoin : Qt::BevelJoin);
}

// The control points of an unfolded section in the view; points that hold
// no position are left out.
QPolygonF viewPolygon(const QList<cv::Mat> &points)
{
    QPolygonF out;
    for (const cv::Mat &p : points) {
        if (!homPoint(p).empty()) {
            out << xyOf(p);
        }
    }
    return out;
}

// Keeps the points as homogeneous columns for further matrix work, where viewPolygon reduces them
// to x and y.
QList<cv::Mat> validPoints(const QList<cv::Mat> &points)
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

double tangentAngle(const PolyBezierCurve &curve, double t)
{
    const cv::Mat d = curve.getTangent(t);
    // Without a usable tangent the angle is 0, so markers placed by it lie along the x axis.
    if (d.total() < 2) {
        return 0;
    }
    const QPointF v = xyOf(d);
    return std::atan2(v.y(), v.x());
}

// Makes or drops markers until there is one per vertex; the surplus markers
// are taken out of the item and freed.
void fitVertexMarkers(QList<QGMarkerItem *> &markers, int n, QGraphicsItem *owner,
                      const std::shared_ptr<colorSetting> &palette)
{
    // Surplus markers go from the end of the list, so the remaining ones keep their vertex index.
    // New ones stay hidden until the caller has placed them, otherwise they would show up at the
    // origin.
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

} // namespace

// ---- QGBaseSectionItem ----

QGBaseSectionItem::QGBaseSectionItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::Section)
{
    // The marker index decides the type: 0 serves the centre in the section's own projection and 1
    // the centre elsewhere, 2 and 3 top and bottom, 4 and 5 right and left. Markers 6 and 7 mark
    // bottom and top of horizontal sections.
    static const int types[8] = {4, 0x4000, 256, 256, 2, 2, 256, 256};
    for (int i = 0; i < 8; ++i) {
        handleMarkers[i] = new QGMarkerItem(types[i], this);
        handleMarkers[i]->setVisible(false);
    }
    labelItem = viewer2d::childLabel(this);
    labelItem->setZValue(2);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(0x10);
    labelText->setFont(QFont("Arial", 8));
    setFlag(ItemIsSelectable, true);
    unsetCursor();
}

QGBaseSectionItem::~QGBaseSectionItem() = default;

// Palette, transform and visibility are set together, so a marker follows a change of palette or
// resolution at the next notify. The position is in the item's local coordinates.
void QGBaseSectionItem::placeMarker(int i, QPointF pos, double a, bool shown)
{
    QGMarkerItem *m = handleMarkers[i];
    m->setColorSetting(colorSet);
    m->setFullTransform(pos, a, viewRes);
    m->setVisible(shown);
}

void QGBaseSectionItem::placeEdgeOnHandles(const ElementBaseSection &section, double up,
                                           double down, double halfWidth)
{
    // For a section seen along its cutting plane: the centre is the local origin, the cut runs
    // along the x axis, and up and down are the distances to the two faces. The four side points
    // stored here are what extent and paint work from.
    const bool marked = section.isMarked();
    placeMarker(0, QPointF(0, 0), M_PI, marked);
    topPoint = QPointF(0, up);
    bottomPoint = QPointF(0, -down);
    placeMarker(2, topPoint, 0, marked);
    placeMarker(3, bottomPoint, 0, marked);
    rightPoint = QPointF(halfWidth, 0);
    leftPoint = QPointF(-halfWidth, 0);
    for (int i : {4, 5}) {
        // The view from another projection gives these two markers type 256, so they get type 2
        // back here.
        if (handleMarkers[i]->getMarkerType() != 2) {
            handleMarkers[i]->setMarkerType(2);
        }
    }
    placeMarker(4, rightPoint, M_PI / 2, marked);
    placeMarker(5, leftPoint, M_PI / 2, marked);
}

QRectF QGBaseSectionItem::extent() const
{
    // Spans the four side points; normalized because up is the larger y value, and the sides may
    // lie either way round.
    return QRectF(QPointF(rightPoint.x(), topPoint.y()), QPointF(leftPoint.x(), bottomPoint.y()))
        .normalized();
}

void QGBaseSectionItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(elem);
    if (!section || homPoint(section->getBoxCenter()).empty()) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const int vp = viewAbleElement ? viewAbleElement->getViewProjection() : 0;
    const int sp = section->getProjection();
    // A section can be picked only in the projection it was made in; in other projections it is an
    // outline that shows where it lies.
    setFlag(ItemIsSelectable, vp == sp);
    // Either method sets the transform, the side points and the markers, and returns the item's
    // rotation, which is needed for the label.
    const double a = sp == 1 ? notifyHorizontal(*section, V, vp) : notifyVertical(*section, V, vp);

    // Follows the placing above, which has just shown the markers of a marked section. Once
    // processed, a section loses its resize handles, and a selected one keeps marker 0 in its own
    // projection.
    if (section->getStatus() == 2) {
        for (int i = 1; i < 8; ++i) {
            handleMarkers[i]->setVisible(false);
        }
        handleMarkers[0]->setVisible(section->isSelected() && vp == sp);
    }

    // Has to come after the handles are placed, since the rectangle is made from the points stored
    // there.
    QRectF r = extent();
    setBoundRect(r, true, 10);

    if (vp == sp) {
        labelText->setText(QFileInfo(section->getName()).completeBaseName());
        labelText->setPos(QPointF(0, 0));
        // In projections 16 and 4 the item's transform has no flip, so the text is flipped here.
        // In projection 1 notifyHorizontal already mirrors the y axis.
        labelText->setScaleY((vp == 16 || vp == 4) ? -1 : 1);
        // The name never reads upside down.
        labelText->setAngle((a > -M_PI / 2 && a < M_PI / 2) ? 0.0F : float(M_PI));
        labelText->setColor(paletteColor(18));
        updateLabel(labelItem, labelText, colorSet, viewRes);
        labelItem->setVisible(true);
    } else {
        labelText->setVisible(section->isSelected());
        labelItem->setVisible(false);
    }
    invalidateScene();
}

double QGBaseSectionItem::notifyHorizontal(ElementBaseSection &section, const cv::Mat &V, int vp)
{
    const cv::Mat C = homPoint(section.getBoxCenter());
    const cv::Mat c = V * C;
    // A missing handle falls back to the centre, so the lengths worked out from it become 0 and no
    // empty matrix is used.
    auto p = [&](int id) {
        const cv::Mat m = mapPoint(V, section.getHandle(id));
        return m.empty() ? c.clone() : m;
    };
    const bool marked = section.isMarked();
    double a = 0;
    // Handles 3 and 2 are the ends of the cut and give its direction and width. Unless the section
    // is selected, its depth is drawn as 5 pixels to either side; a selected one shows the real
    // distances to handles 6 and 7.
    if (vp == 1) {
        const QPointF d = xyOf(p(2)) - xyOf(p(3));
        a = std::atan2(d.y(), d.x());
        const bool sel = section.isSelected();
        placeEdgeOnHandles(section, sel ? length4(p(6), c) : 5 * viewRes,
                           sel ? length4(p(7), c) : 5 * viewRes, std::hypot(d.x(), d.y()) / 2);
    } else {
        placeMarker(1, QPointF(0, 0), M_PI, marked);
        bottomPoint = xyOf(p(4) - c);
        topPoint = xyOf(p(5) - c);
        // Differences of two points have 0 as fourth component, so the view matrix turns them
        // without adding its translation.
        auto rel = [&](int id) {
            const cv::Mat h = handleOf(section, id);
            return h.empty() ? cv::Mat(cv::Mat::zeros(4, 1, CV_64F)) : cv::Mat(h - C);
        };
        const cv::Mat d2 = rel(2), d6 = rel(6), d7 = rel(7);
        double lo = 0, hi = 0;
        bool first = true;
        // The four corners of the box seen from the side, of which the smallest and the largest x
        // count. With x shares of 3 for d2, 1 for d6 and -1 for d7 they lie at 4, -2, 2 and -4, so
        // the rectangle reaches from -4 to 4.
        for (const cv::Mat &d :
             {cv::Mat(d2 + d6), cv::Mat(-d2 + d6), cv::Mat(d2 + d7), cv::Mat(-d2 + d7)}) {
            const double x = cv::Mat(V * d).at<double>(0);
            lo = first ? x : std::min(lo, x);
            hi = first ? x : std::max(hi, x);
            first = false;
        }
        rightPoint = QPointF(hi, 0);
        leftPoint = QPointF(lo, 0);
    }
    handleMarkers[6]->setMarkerType(256);
    handleMarkers[7]->setMarkerType(256);
    placeMarker(6, bottomPoint, 0, marked);
    placeMarker(7, topPoint, 0, marked);

    // Points are mirrored first, then turned, then moved to the centre. The mirroring applies in
    // projection 1 only, where the label relies on it.
    QTransform t;
    t.translate(c.at<double>(0), c.at<double>(1));
    t.rotateRadians(a);
    if (vp == 1) {
        t.scale(1, -1);
    }
    setTransform(t);
    return a;
}

double QGBaseSectionItem::notifyVertical(ElementBaseSection &section, const cv::Mat &V, int vp)
{
    const cv::Mat c = V * homPoint(section.getBoxCenter());
    auto p = [&](int id) {
        const cv::Mat m = mapPoint(V, section.getHandle(id));
        return m.empty() ? c.clone() : m;
    };
    const bool marked = section.isMarked();
    double a = 0;
    if (vp == 16 || vp == 4) {
        // Projection 16 takes the width from handles 2 and 3, projection 4 from handles 4 and 5.
        const double w = vp == 16 ? lengthXY(p(2), p(3)) : lengthXY(p(4), p(5));
        const bool sel = section.isSelected();
        placeEdgeOnHandles(section, sel ? length4(p(6), c) : 5 * viewRes,
                           sel ? length4(p(7), c) : 5 * viewRes, w / 2);
        const cv::Mat h2 = handleOf(section, 2);
        const cv::Mat h3 = handleOf(section, 3);
        // Compares the handles in space, not in the view. There are just two results, 0 and pi,
        // and a missing handle gives pi.
        const bool rightwards = !h2.empty() && !h3.empty() && h2.at<double>(0) > h3.at<double>(0);
        a = rightwards ? 0 : M_PI;
    } else {
        // In other projections the section appears as a rectangle around its centre, with handles
        // 2 and 3 giving the width and 4 and 5 the height. The side markers take type 256 here;
        // placeEdgeOnHandles undoes that for markers 4 and 5.
        rightPoint = QPointF(lengthXY(p(2), p(3)) / 2, 0);
        leftPoint = -rightPoint;
        topPoint = QPointF(0, lengthXY(p(4), p(5)) / 2);
        bottomPoint = -topPoint;
        for (int i = 2; i < 6; ++i) {
            handleMarkers[i]->setMarkerType(256);
        }
        placeMarker(4, rightPoint, M_PI / 2, marked);
        placeMarker(5, leftPoint, M_PI / 2, marked);
        placeMarker(2, topPoint, 0, marked);
        placeMarker(3, bottomPoint, 0, marked);
        placeMarker(1, QPointF(0, 0), 0, marked);
    }
    QTransform t;
    t.translate(c.at<double>(0), c.at<double>(1));
    t.rotateRadians(a);
    setTransform(t);
    return a;
}

void QGBaseSectionItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(element);
    if (!section || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    const int vp = viewAbleElement ? viewAbleElement->getViewProjection() : 0;
    const bool own = vp == section->getProjection();
    const QRectF R = extent();
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    // In a foreign projection the rectangle appears only while the section is selected. In its own
    // projection it is filled by status, and the cut itself is drawn over it as a dash-dot line.
    if (section->isSelected()) {
        painter->setBrush(paletteColor(3));
        painter->drawRect(R);
    } else if (own) {
        painter->setBrush(paletteColor(section->getStatus() == 2 ? 2 : 4));
        painter->drawRect(R);
    }
    if (own) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(
            pen(paletteColor(isSelected() ? 11 : 10), 2 * viewRes, Qt::DashDotLine, true));
        painter->drawLine(rightPoint, leftPoint);
    }
}

// ---- QGCloudExportItem ----

QGCloudExportItem::QGCloudExportItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::CloudExport)
{
    upperMarker = new QGMarkerItem(256, this);
    lowerMarker = new QGMarkerItem(256, this);
    centerMarker = new QGMarkerItem(0x4000, this);
    for (QGMarkerItem *m : {upperMarker, lowerMarker, centerMarker}) {
        m->setVisible(false);
    }
    setFlag(ItemIsSelectable, true);
    unsetCursor();
}

QGCloudExportItem::~QGCloudExportItem() = default;

bool QGCloudExportItem::inOwnProjection() const
{
    // notify and paint both branch on this test, so that the stored geometry and the drawing
    // belong to the same case. Without an element or a view the answer is the other projection.
    return element && viewAbleElement &&
           viewAbleElement->getViewProjection() == element->getProjection();
}

void QGCloudExportItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    if (inOwnProjection()) {
        notifyOwnProjection(elem);
    } else {
        notifyOtherProjection(elem);
    }
}

void QGCloudExportItem::notifyOwnProjection(std::shared_ptr<Element> elem)
{
    auto exp = std::dynamic_pointer_cast<ElementCloudExport>(elem);
    if (!exp) {
        return;
    }
    QPolygonF P = exp->getPolygon();
    P << exp->getPendingPoint();
    // Repeating the first point closes the outline for bounds and shape. An element that is closed
    // already has that repetition ahead of the pending point.
    if (P.size() > 2 && !exp->isClosed()) {
        P << P.first();
    }
    // The origin follows the first vertex, so local coordinates stay small.
    const QTransform t = transform();
    if (t.dx() != P[0].x() || t.dy() != P[0].y()) {
        setTransform(QTransform::fromTranslate(P[0].x(), P[0].y()));
    }
    // Read after the origin may have moved, because bounds, shape and markers are all mapped with
    // the new transform. The pending point makes sure that P has a first element.
    const QTransform Ti = transform().inverted();
    QRectF r = Ti.mapRect(P.boundingRect());
    setBoundRect(r, true, 10);
    P = Ti.map(P);
    shapePath = QPainterPath();
    shapePath.addPolygon(P);

    // Two points of P are no vertices: the pending point and the repeated first one. Three
    // vertices give five points whether the polygon is closed or still open, and so three markers.
    fitVertexMarkers(vertexMarkers, P.size() - 2, this, colorSet);
    const bool shown = exp->isMarked() && exp->getStatus() != 2;
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setColorSetting(colorSet);
        vertexMarkers[i]->setFullTransform(P[i], 0, viewRes);
        vertexMarkers[i]->setVisible(shown);
    }
    invalidateScene();
}

void QGCloudExportItem::notifyOtherProjection(std::shared_ptr<Element> elem)
{
    auto exp = std::dynamic_pointer_cast<ElementCloudExport>(elem);
    if (!exp) {
        return;
    }
    setFlag(ItemIsSelectable, false);
    cv::Mat pose = toDouble(elem->getProjectionMatrix());
    // Without a usable projection matrix the box is taken as lying in space already.
    if (pose.rows != 4 || pose.cols != 4) {
        pose = cv::Mat::eye(4, 4, CV_64F);
    }
    const cv::Mat corners = toDouble(exp->getBoxCorners());
    if (corners.rows != 4 || corners.cols != 8) {
        return;
    }
    // The corners are given in the export's own frame; the inverted matrix brings them back into
    // space, where the view matrix can be applied.
    const cv::Mat B = cv::invertMotion(pose) * corners;
    const QList<cv::Mat> m = cv::boxFaceCenters(B);
    if (m.size() < 7) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const cv::Mat Q = V * m[2];
    const cv::Mat P = V * m[4];
    const cv::Mat O = V * m[5];
    const cv::Mat N = V * m[6];
    // Face centres 5 and 6 are used as top and bottom, and the middle between them becomes the
    // local origin.
    const cv::Mat M = (O + N) / 2;
    const double up = length4(M, O);
    const double down = length4(M, N);
    for (QGMarkerItem *mk : {centerMarker, upperMarker, lowerMarker}) {
        mk->setColorSetting(colorSet);
    }
    centerMarker->setFullTransform(QPointF(0, 0), 0, viewRes);
    upperMarker->setFullTransform(QPointF(0, up), 0, viewRes);
    lowerMarker->setFullTransform(QPointF(0, -down), 0, viewRes);
    const bool shown = exp->isMarked() && exp->getStatus() != 2;
    upperMarker->setVisible(shown);
    lowerMarker->setVisible(shown);
    centerMarker->setVisible(false);

    const QPointF toTop = xyOf(O - M);
    const double a = std::atan2(toTop.y(), toTop.x());
    // The two side faces may appear at different distances from the middle; the wider one is
    // taken, to either side.
    const double W = std::max(lengthXY(M, P), lengthXY(M, Q));
    QRectF r(QPointF(-W, -down), QPointF(W, up));
    setBoundRect(r, true, viewRes);
    QTransform t;
    t.translate(M.at<double>(0), M.at<double>(1));
    // a points from the middle to the top. Less a quarter turn it becomes the rotation that lays
    // the local y axis on this direction: a top straight above has a = pi / 2 and gives no
    // rotation.
    t.rotateRadians(a - M_PI / 2);
    setTransform(t);
    invalidateScene();
}

void QGCloudExportItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    if (inOwnProjection()) {
        paintOwnProjection(painter);
    } else {
        paintOtherProjection(painter);
    }
}

void QGCloudExportItem::paintOwnProjection(QPainter *painter)
{
    auto exp = std::dynamic_pointer_cast<ElementCloudExport>(element);
    if (!exp) {
        return;
    }
    // The element's points are mapped at painting with the inverse of the transform notify has
    // set, as the painter works in local coordinates.
    const QTransform Ti = transform().inverted();
    const QPolygonF raw = exp->getPolygon();
    const bool closed = raw.isClosed();
    const QPolygonF A = Ti.map(raw);
    const double w = 2 * viewRes;
    if (isSelected()) {
        painter->setPen(pen(paletteColor(14), w, Qt::SolidLine, false));
        painter->setBrush(paletteColor(3));
    } else {
        painter->setPen(pen(paletteColor(13), w, Qt::SolidLine, false));
        painter->setBrush(paletteColor(exp->getStatus() == 2 ? 2 : 4));
    }
    if (A.size() > 1 && closed) {
        painter->drawPolygon(A, Qt::OddEvenFill);
        return;
    }
    // Passing false asks for the filled preview; closed polygons with more than one point have
    // returned before.
    drawOpenPolygon(painter, A, Ti.map(exp->getPendingPoint()), false, exp->newSegmentIntersects(),
                    paletteColor(12), paletteColor(13), w);
}

void QGCloudExportItem::paintOtherProjection(QPainter *painter)
{
    // In a foreign projection an export stays out of sight until it is selected.
    if (!element->isSelected()) {
        return;
    }
    const double d = viewRes;
    painter->setPen(pen(paletteColor(14), viewRes, Qt::SolidLine, true));
    painter->setBrush(paletteColor(3));
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
}

// ---- unfolded sections ----

QPainterPath pathFromCurve(std::shared_ptr<Curve> curve)
{
    QPainterPath path;
    if (!curve) {
        return path;
    }
    // The control points are used with their x and y as they are, without a view matrix, and a
    // null curve gives an empty path.
    const QPolygonF p = viewPolygon(curve->getControlPoints());
    switch (curve->getCurveType()) {
    case CurvePolygon:
        path.addPolygon(p);
        break;
    case CurveCubicBezier:
        // One start point and three more points make the first segment. Seven points give two
        // segments, and an eighth would be left over.
        if (p.size() < 4) {
            break;
        }
        path.moveTo(p[0]);
        // An incomplete last group of three is not drawn.
        for (int i = 1; i + 2 < p.size(); i += 3) {
            path.cubicTo(p[i], p[i + 1], p[i + 2]);
        }
        break;
    default:
        break;
    }
    return path;
}

QGCylidricalSectionItem::QGCylidricalSectionItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::CylindricalSection)
{
    // Children from the start, so the item frees them whether or not a
    // notify ever placed them.
    centerMarker = new QGMarkerItem(0x4000, this);
    directionMarker = new QGMarkerItem(4, this);
    handle200Marker = new QGMarkerItem(1, this);
    upperMarker = new QGMarkerItem(256, this);
    lowerMarker = new QGMarkerItem(256, this);
    boundNeMarker = new QGMarkerItem(256, this);
    boundPoMarker = new QGMarkerItem(256, this);
    for (QGMarkerItem *m : {centerMarker, directionMarker, handle200Marker, upperMarker,
                            lowerMarker, boundNeMarker, boundPoMarker}) {
        m->setVisible(false);
    }
    setFlag(ItemIsSelectable, true);
}

QGCylidricalSectionItem::~QGCylidricalSectionItem() = default;

bool QGCylidricalSectionItem::inOwnProjection() const
{
    return element && viewAbleElement &&
           viewAbleElement->getViewProjection() == element->getProjection();
}

void QGCylidricalSectionItem::placeMarker(QGMarkerItem *marker, QPointF pos, double a, bool shown)
{
    marker->setColorSetting(colorSet);
    marker->setFullTransform(pos, a, viewRes);
    marker->setVisible(shown);
}

// Selection takes precedence over the status: a selected processed section is filled like any
// other selected one.
QColor QGCylidricalSectionItem::bandFill(const ElementSpaceWarp &warp) const
{
    if (warp.isSelected()) {
        return paletteColor(3);
    }
    return paletteColor(warp.getStatus() == 2 ? 2 : 4);
}

void QGCylidricalSectionItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto warp = std::dynamic_pointer_cast<ElementSpaceWarp>(elem);
    if (!warp) {
        return;
    }
    // The polygon and curve sections use this notify unchanged and replace just the methods for
    // the two projections. The control point markers are refreshed in the own projection alone,
    // before that step.
    if (inOwnProjection()) {
        updateControlPointMarkers(warp);
        notifyOwnProjection(warp);
    } else {
        notifyOtherProjection(warp);
    }
    invalidateScene();
    // Stays at the end because the steps before show the markers again for a marked element.
    if (warp->getStatus() == 2) {
        for (QGMarkerItem *m : qAsConst(controlPointMarkers)) {
            m->setVisible(false);
        }
        boundNeMarker->setVisible(false);
        boundPoMarker->setVisible(false);
    }
}

void QGCylidricalSectionItem::updateControlPointMarkers(
    const std::shared_ptr<ElementSpaceWarp> &warp)
{
    const QPolygonF P =
        viewPolygon(warp->getControlPoints(viewer2d::viewMatrixOf(viewAbleElement)));
    // Markers are reused by index, created where there are too few and dropped from the end where
    // there are too many. A control point without a position is not in P and gets no marker.
    for (int i = 0; i < P.size(); ++i) {
        if (i >= controlPointMarkers.size()) {
            auto *m = new QGMarkerItem(2, this);
            m->setVisible(false);
            controlPointMarkers.append(m);
        }
        placeMarker(controlPointMarkers[i], P[i], 0, warp->isMarked());
    }
    while (controlPointMarkers.size() > P.size()) {
        QGMarkerItem *m = controlPointMarkers.takeLast();
        m->setParentItem(nullptr);
        delete m;
    }
}

void QGCylidricalSectionItem::notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    auto curve = std::dynamic_pointer_cast<EllipseCurve>(warp->getCurve());
    // Without a centre handle or an elliptical curve nothing can be placed, and the geometry from
    // before is kept.
    if (!hasHandle(*warp, 1) || !curve) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const double R1 = curve->getR1();
    const double R2 = curve->getR2();
    const double inner = curve->getInner();
    const double outer = curve->getOuter();
    const QPointF c = xyOf(mapPoint(V, warp->getHandle(1)));
    // A generous square around the ring: radii of 5 and 3 with an outer offset of 0.5 give 6,
    // where the band itself ends at 5.5.
    const double h = 2 * outer + std::max(R1, R2);
    QRectF r(c.x() - h, c.y() - h, 2 * h, 2 * h);
    setBoundRect(r, true, 10);
    const bool marked = warp->isMarked();
    placeMarker(centerMarker, c, 0, marked);
    const double rot = warp->getBoxRotation();
    if (hasHandle(*warp, 4)) {
        // The marker points along the box rotation for clockwise sections and the opposite way for
        // the others.
        placeMarker(directionMarker, xyOf(mapPoint(V, warp->getHandle(4))),
                    rot + (warp->getClockwise() ? 0 : M_PI), marked);
    }
    if (hasHandle(*warp, 100)) {
        placeMarker(boundNeMarker, xyOf(mapPoint(V, warp->getHandle(100))), rot + M_PI / 2, marked);
    }
    if (hasHandle(*warp, 101)) {
        placeMarker(boundPoMarker, xyOf(mapPoint(V, warp->getHandle(101))), rot + M_PI / 2, marked);
    }
    QTransform T;
    T.translate(c.x(), c.y());
    T.rotateRadians(curve->getAngle());
    // Two ellipses in one path: under the path's odd-even fill only the band between them counts
    // as inside, so a click in the middle does not hit the section. paintOwnProjection builds the
    // same ring and must be changed with it.
    QPainterPath ring;
    ring.addEllipse(QPointF(0, 0), R1 + inner, R2 + inner);
    ring.addEllipse(QPointF(0, 0), R1 + outer, R2 + outer);
    ring.closeSubpath();
    shapePath = T.map(ring);
    if (warp->getStatus() == 2) {
        boundNeMarker->setVisible(false);
        boundPoMarker->setVisible(false);
    }
}

void QGCylidricalSectionItem::notifyOtherProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    if (!hasHandle(*warp, 1) || !hasHandle(*warp, 6) || !hasHandle(*warp, 7)) {
        return;
    }
    setFlag(ItemIsSelectable, false);
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const cv::Mat h1 = handleOf(*warp, 1);
    const cv::Mat c = V * h1;
    const cv::Mat u = V * handleOf(*warp, 6);
    const cv::Mat l = V * handleOf(*warp, 7);
    // Measured between the handles in space, so the result does not depend on the view.
    const double up = length4(h1, handleOf(*warp, 6));
    const double down = length4(h1, handleOf(*warp, 7));
    const bool marked = warp->isMarked();
    placeMarker(centerMarker, QPointF(0, 0), 0, marked);
    placeMarker(upperMarker, QPointF(0, up), 0, marked);
    placeMarker(lowerMarker, QPointF(0, -down), 0, marked);
    if (warp->getStatus() == 2) {
        upperMarker->setVisible(false);
        lowerMarker->setVisible(false);
    }
    const QPointF toTop = xyOf(u - c);
    const double a = std::atan2(toTop.y(), toTop.x());

    // Half the width of the ellipse as the view sees it: directions only, so
    // the view's own origin does not widen it.
    double W = 0;
    if (auto curve = std::dynamic_pointer_cast<EllipseCurve>(warp->getCurve())) {
        // The outer ellipse is turned by the curve's angle, sampled and projected. Half a turn in
        // 101 samples is enough, since the ellipse is symmetric about its centre and the absolute
        // value is taken.
        cv::Mat R = cv::Mat::eye(4, 4, CV_64F);
        cv::angles2Rotation(0, 0, curve->getAngle(), R);
        const double ro1 = curve->getR1() + curve->getOuter();
        const double ro2 = curve->getR2() + curve->getOuter();
        for (int i = 0; i <= 100; ++i) {
            const double t = i * M_PI / 100;
            const cv::Mat q =
                V * R * (cv::Mat_<double>(4, 1) << std::cos(t) * ro1, std::sin(t) * ro2, 0, 0);
            W = std::max(W, std::abs(q.at<double>(0)));
        }
    }
    QRectF r(QPointF(-W, -length4(l, c)), QPointF(W, length4(u, c)));
    setBoundRect(r, true, 2 * viewRes);
    QTransform t;
    t.translate(c.at<double>(0), c.at<double>(1));
    // a points to the upper handle; less a quarter turn it lays the local y axis along the
    // section's height.
    t.rotateRadians(a - M_PI / 2);
    setTransform(t);
}

void QGCylidricalSectionItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
                                    QWidget *)
{
    auto warp = std::dynamic_pointer_cast<ElementSpaceWarp>(element);
    if (!warp || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    if (inOwnProjection()) {
        paintOwnProjection(painter, *warp);
    } else {
        paintOtherProjection(painter, *warp);
    }
}

void QGCylidricalSectionItem::paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp)
{
    auto curve = std::dynamic_pointer_cast<EllipseCurve>(warp.getCurve());
    const ElementSpaceWarp &w = warp;
    if (!curve || !hasHandle(w, 1) || curve->getControlPoints().size() < 5) {
        return;
    }
    const double R1 = curve->getR1();
    const double R2 = curve->getR2();
    // Where notify put the centre: the view's mapping of handle 1.
    const QPointF c = xyOf(mapPoint(viewer2d::viewMatrixOf(viewAbleElement), w.getHandle(1)));
    QTransform T;
    T.translate(c.x(), c.y());
    T.rotateRadians(curve->getAngle());

    QPainterPath ring;
    ring.addEllipse(QPointF(0, 0), R1 + curve->getInner(), R2 + curve->getInner());
    ring.addEllipse(QPointF(0, 0), R1 + curve->getOuter(), R2 + curve->getOuter());
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    painter->setBrush(bandFill(warp));
    painter->drawPath(T.map(ring));

    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(isSelected() ? 11 : 10), 2 * viewRes, Qt::DashDotLine, true));
    QPainterPath ellipse;
    ellipse.addEllipse(QPointF(0, 0), R1, R2);
    painter->drawPath(T.map(ellipse));

    // The direction sign below is shown for a selected section only.
    if (!isSelected()) {
        return;
    }
    const double r = viewRes;
    const bool cw = warp.getClockwise();
    painter->setPen(pen(paletteColor(14), r, Qt::DashLine, false));
    QPainterPath axis;
    // The local direction (-1, 0) is where the section starts; the dashed line runs from the
    // centre to the ellipse there.
    axis.moveTo(0, 0);
    axis.lineTo(-R1, 0);
    axis.closeSubpath();
    painter->drawPath(T.map(axis));
    QPainterPath arc;
    arc.moveTo(0, 0);
    arc.arcTo(QRectF(-25 * r, -25 * r, 50 * r, 50 * r), 180, cw ? 90 : -90);
    arc.closeSubpath();
    painter->drawPath(T.map(arc));
    // arcTo counts against a y axis that points down. From 180 degrees, 90 more end at 270, which
    // is the point (0, 25 r), and 90 less end at (0, -25 r); s puts the arrow head at the same
    // end.
    const double s = cw ? 1 : -1;
    const QPolygonF head(QVector<QPointF>{
        {0, s * 25 * r}, {-6 * r, s * 27 * r}, {-4 * r, s * 20 * r}, {0, s * 25 * r}});
    painter->setBrush(paletteColor(14));
    painter->drawPolygon(T.map(head));
}

void QGCylidricalSectionItem::paintOtherProjection(QPainter *painter, const ElementSpaceWarp &warp)
{
    auto curve = std::dynamic_pointer_cast<EllipseCurve>(warp.getCurve());
    const ElementSpaceWarp &w = warp;
    if (!curve || !hasHandle(w, 1) || curve->getControlPoints().size() < 5 || !warp.isSelected()) {
        return;
    }
    const double d = viewRes;
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    painter->setBrush(paletteColor(3));
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
    painter->setPen(pen(paletteColor(10), viewRes, Qt::DashLine, true));
    const cv::Mat h1 = handleOf(w, 1);
    // A missing upper or lower handle shortens the dashed axis to the centre on that side.
    const double up = hasHandle(w, 6) ? length4(h1, handleOf(w, 6)) : 0;
    const double down = hasHandle(w, 7) ? length4(h1, handleOf(w, 7)) : 0;
    painter->drawLine(QPointF(0, up), QPointF(0, -down));
}

QGPolySectionItem::QGPolySectionItem(QGraphicsItem *parent) : QGCylidricalSectionItem(parent)
{
    // The base constructor has entered its own type, so it is replaced once the base is complete.
    setItemType(ElementType::PolySection);
}

QGPolySectionItem::~QGPolySectionItem() = default;

void QGPolySectionItem::notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    // Control polygon and band are kept for paintOwnProjection, which draws from them without
    // asking the element again.
    controlPolygon = viewPolygon(warp->getControlPoints(V));
    auto curve = warp->getCurve();
    // Without a curve the band is taken as half a unit to either side, the same default as in the
    // other projection.
    const double inner = curve ? curve->getInner() : -0.5;
    const double outer = curve ? curve->getOuter() : 0.5;
    QPolygonF line = controlPolygon;
    bandPolygon = cv::bufferPolyline(line, outer, inner);
    // If no band could be made, the control points alone give the bounds.
    QRectF r = (bandPolygon.isEmpty() ? controlPolygon : bandPolygon).boundingRect();
    setBoundRect(r, true, 10);

    // The direction needs a first segment; a section of fewer than two
    // control points has none and shows no direction handle.
    const bool directed = controlPolygon.size() >= 2;
    double a = 0;
    if (directed) {
        const QPointF d = controlPolygon[1] - controlPolygon[0];
        a = std::atan2(d.y(), d.x());
    }
    const bool marked = warp->isMarked();
    if (hasHandle(*warp, 100)) {
        placeMarker(boundNeMarker, xyOf(mapPoint(V, warp->getHandle(100))), a, marked);
    }
    if (hasHandle(*warp, 101)) {
        placeMarker(boundPoMarker, xyOf(mapPoint(V, warp->getHandle(101))), a, marked);
    }
    const int first = ElementSpaceWarp::FIRST_CONTROL_POINT;
    if (directed && hasHandle(*warp, first) && hasHandle(*warp, first + 1)) {
        // The direction handle sits in the middle of the first segment. Averaging two homogeneous
        // points leaves the fourth component at 1, so the view matrix can be applied directly.
        const cv::Mat mid = (handleOf(*warp, first) + handleOf(*warp, first + 1)) / 2;
        placeMarker(directionMarker, xyOf(V * mid), a, marked);
    } else {
        directionMarker->setVisible(false);
    }
    shapePath = QPainterPath();
    if (!bandPolygon.isEmpty()) {
        shapePath.addPolygon(bandPolygon);
        shapePath.closeSubpath();
    }
}

void QGPolySectionItem::notifyOtherProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    if (!hasHandle(*warp, 6) || !hasHandle(*warp, 7) || !hasHandle(*warp, 1)) {
        return;
    }
    setFlag(ItemIsSelectable, false);
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const cv::Mat u = V * handleOf(*warp, 6);
    const cv::Mat l = V * handleOf(*warp, 7);
    const cv::Mat c = V * handleOf(*warp, 1);
    // The line from the lower to the upper handle gives the section's height in the view; less a
    // quarter turn it is the item's rotation.
    const QPointF d = xyOf(u - l);
    const double a = std::atan2(d.y(), d.x()) - M_PI / 2;
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0, 0, a, M);
    // M is the transform set on the item below, written as a matrix. Its inverse expresses the
    // handles in local coordinates, in which the bounds have to be given.
    M.at<double>(0, 3) = c.at<double>(0);
    M.at<double>(1, 3) = c.at<double>(1);
    const cv::Mat Mi = cv::invertMotion(M);
    const double uy = cv::Mat(Mi * u).at<double>(1);
    const double ly = cv::Mat(Mi * l).at<double>(1);
    // Mi * V takes the control points from space straight into local coordinates. Columns 0 and 6
    // of the box supply the left and right limits.
    const cv::Mat box = cv::boundingBoxCorners(validPoints(warp->getControlPoints(Mi * V)), 0);
    double x0 = 0, x1 = 0;
    if (box.rows == 4 && box.cols == 8) {
        x0 = box.at<double>(0, 0);
        x1 = box.at<double>(0, 6);
    }
    // The band offsets widen the rectangle here for polygon sections; a curve section, which
    // shares this method, leaves the limits as they are.
    if (getItemType() != ElementType::CurveSection) {
        auto curve = warp->getCurve();
        x0 += curve ? curve->getInner() : -0.5;
        x1 += curve ? curve->getOuter() : 0.5;
    }
    QRectF r(QPointF(x0, uy), QPointF(x1, ly));
    setBoundRect(r, true, 2 * viewRes);
    QTransform t;
    t.translate(c.at<double>(0), c.at<double>(1));
    t.rotateRadians(a);
    setTransform(t);
    const bool shown = warp->isMarked() && warp->getStatus() != 2;
    placeMarker(centerMarker, QPointF(0, 0), 0, shown);
    placeMarker(upperMarker, QPointF(0, uy), 0, shown);
    placeMarker(lowerMarker, QPointF(0, ly), 0, shown);
}

void QGPolySectionItem::paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp)
{
    const double r = viewRes;
    if (isSelected()) {
        painter->setPen(pen(paletteColor(10), r, Qt::SolidLine, true));
        painter->setBrush(paletteColor(3));
        painter->drawPolygon(bandPolygon, Qt::OddEvenFill);
        painter->setPen(pen(paletteColor(11), r, Qt::DashDotLine, true));
        // Joins the two offset sides at each inner vertex; never past the
        // middle of the outline.
        const int m = bandPolygon.size();
        // The outline runs along one side and back along the other, so index i faces m - 1 - i.
        // With four control points and an outline of eight points, 1 joins 6 and 2 joins 5.
        for (int i = 1; i <= controlPolygon.size() - 2 && i < m - 1 - i; ++i) {
            painter->drawLine(bandPolygon[i], bandPolygon[m - 1 - i]);
        }
    } else {
        painter->setPen(pen(paletteColor(10), r, Qt::SolidLine, true));
        painter->setBrush(bandFill(warp));
        painter->drawPath(shapePath);
    }
    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(isSelected() ? 11 : 10), 2 * r, Qt::DashDotLine, true));
    for (int i = 0; i + 1 < controlPolygon.size(); ++i) {
        painter->drawLine(controlPolygon[i], controlPolygon[i + 1]);
    }
}

void QGPolySectionItem::paintOtherProjection(QPainter *painter, const ElementSpaceWarp &warp)
{
    if (!warp.isSelected()) {
        return;
    }
    const double d = viewRes;
    painter->setPen(pen(paletteColor(14), viewRes, Qt::SolidLine, true));
    painter->setBrush(paletteColor(3));
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
}

QGCurveSectionItem::QGCurveSectionItem(QGraphicsItem *parent) : QGPolySectionItem(parent)
{
    // More than a name: notifyOtherProjection of the base asks for this type when it works out the
    // width.
    setItemType(ElementType::CurveSection);
}

QGCurveSectionItem::~QGCurveSectionItem() = default;

void QGCurveSectionItem::notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    auto curve = std::dynamic_pointer_cast<PolyBezierCurve>(warp->getCurve());
    if (!curve) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    controlPolygon = viewPolygon(warp->getControlPoints(V));
    curvePath = pathFromCurve(curve);

    bandPath = QPainterPath();
    auto O = curve->createOffsetCurve(curve->getOuter());
    auto I = curve->createOffsetCurve(curve->getInner());
    const QPolygonF o = O ? viewPolygon(O->getControlPoints()) : QPolygonF();
    // The inner curve is reversed so that the path can run out along the outer curve and back
    // along the inner one without crossing itself between them.
    if (I) {
        I->reverse();
    }
    const QPolygonF in = I ? viewPolygon(I->getControlPoints()) : QPolygonF();
    // Both sides are needed for a band. If either is missing, the path stays empty and bounds and
    // pick shape are empty with it.
    if (!o.isEmpty() && !in.isEmpty()) {
        bandPath.addPath(pathFromCurve(O));
        bandPath.lineTo(in.first());
        // connectPath goes on from the current point where addPath would begin a new part; the
        // band has to be one closed outline to be filled as an area.
        bandPath.connectPath(pathFromCurve(I));
        bandPath.lineTo(o.first());
    }
    QRectF r = bandPath.boundingRect();
    setBoundRect(r, true, 1);

    // Boundary handles follow the tangent at the start of the curve, and the direction handle the
    // tangent at its middle.
    const double a0 = tangentAngle(*curve, 0);
    const double aHalf = tangentAngle(*curve, 0.5);
    const bool marked = warp->isMarked();
    if (hasHandle(*warp, 100)) {
        placeMarker(boundNeMarker, xyOf(mapPoint(V, warp->getHandle(100))), a0, marked);
    }
    if (hasHandle(*warp, 101)) {
        placeMarker(boundPoMarker, xyOf(mapPoint(V, warp->getHandle(101))), a0, marked);
    }
    if (hasHandle(*warp, 1)) {
        placeMarker(directionMarker, xyOf(mapPoint(V, warp->getHandle(1))), aHalf, marked);
    }
    // This marker depends on the element being visible, not on its being marked like the others.
    if (hasHandle(*warp, 200)) {
        placeMarker(handle200Marker, xyOf(mapPoint(V, warp->getHandle(200))), a0 + M_PI,
                    warp->isVisible());
    }
    shapePath = bandPath;
}

void QGCurveSectionItem::paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp)
{
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    painter->setBrush(bandFill(warp));
    painter->drawPath(bandPath);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(isSelected() ? 11 : 10), 2 * viewRes, Qt::DashDotLine, true));
    painter->drawPath(curvePath);
}

// ---- QGMeshItem ----

QGMeshItem::QGMeshItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Mesh)
{
    setFlag(ItemIsSelectable, true);
    setZValue(2);
}

QGMeshItem::~QGMeshItem() = default;

void QGMeshItem::updateOutline(const std::shared_ptr<Element> &elem)
{
    // Shared with the volume item. The outline is the polygon, the pending point and, if it is
    // still open, the first point again; updateVertexMarkers counts on these two extra points.
    auto *area = dynamic_cast<ElementAreaAdapter *>(elem.get());
    if (!area) {
        return;
    }
    QPolygonF P = area->getPolygon();
    P << area->getPendingPoint();
    if (P.size() > 2 && !area->isClosed()) {
        P << P.first();
    }
    outlinePolygon = P;
    QRectF r = P.boundingRect();
    setBoundRect(r, true, 10);
}

void QGMeshItem::updateVertexMarkers()
{
    // Needs updateOutline to have run, because count and positions come from its polygon. With
    // fewer than two points the count is negative and is treated as 0.
    fitVertexMarkers(vertexMarkers, outlinePolygon.size() - 2, this, colorSet);
    const bool shown = element && element->isMarked() && !isProcessed(element);
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setColorSetting(colorSet);
        vertexMarkers[i]->setFullTransform(outlinePolygon[i], 0, viewRes);
        vertexMarkers[i]->setVisible(shown);
    }
}

void QGMeshItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto mesh = std::dynamic_pointer_cast<ElementMesh>(elem);
    if (!mesh) {
        return;
    }
    updateOutline(elem);
    shapePath = QPainterPath();
    shapePath.addPolygon(outlinePolygon);
    updateVertexMarkers();
    // The lines are cached for one mesh object. The same pointer keeps them; a different one, or
    // null, clears them, and buildMeshLines fills them again if there is a mesh.
    if (mesh->getMesh() != meshCache) {
        meshCache = mesh->getMesh();
        edgePoints.clear();
        vertexPoints.clear();
    }
    buildMeshLines();
    invalidateScene();
}

void QGMeshItem::buildMeshLines()
{
    // Lines that are already there are kept, so repeated notifies do not go through the triangles
    // again.
    if (!edgePoints.isEmpty() || !meshCache) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    for (const auto &part : qAsConst(meshCache->triangles)) {
        for (const auto &tri : part) {
            if (!tri) {
                continue;
            }
            const cv::Mat a = mapPoint(V, tri->vertexA);
            const cv::Mat b = mapPoint(V, tri->vertexB);
            const cv::Mat c = mapPoint(V, tri->vertexC);
            if (a.empty() || b.empty() || c.empty()) {
                continue;
            }
            const QPointF pa = xyOf(a), pb = xyOf(b), pc = xyOf(c);
            // drawLines takes the points in pairs, so a triangle adds six points: the edges ab, ac
            // and cb. A triangle with an unusable corner is left out completely.
            edgePoints << pa << pb << pa << pc << pc << pb;
        }
    }
    for (const cv::Mat_<double> &v : meshCache->getUniqueVertList()) {
        const cv::Mat p = mapPoint(V, v);
        if (!p.empty()) {
            vertexPoints << xyOf(p);
        }
    }
}

void QGMeshItem::paintOpenPolygon(QPainter *painter)
{
    auto *area = dynamic_cast<ElementAreaAdapter *>(element.get());
    if (!area) {
        return;
    }
    const QPolygonF A = area->getPolygon();
    // A finished polygon needs no such lines. For an open one the set segments keep their colour,
    // and just the line to the pending point changes when it would cross the polygon.
    if (A.size() >= 2 && A.isClosed()) {
        return;
    }
    const QPointF pending = area->getPendingPoint();
    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(13), 2 * viewRes, Qt::DashDotLine, true));
    for (int i = 0; i + 1 < A.size(); ++i) {
        painter->drawLine(A[i], A[i + 1]);
    }
    if (area->newSegmentIntersects()) {
        painter->setPen(pen(paletteColor(12), 2 * viewRes, Qt::DashDotLine, true));
    }
    painter->drawLine(A.isEmpty() ? pending : A.last(), pending);
}

void QGMeshItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    // Once there are mesh lines they replace the filled outline; until then the area is filled
    // according to selection and status.
    if (!edgePoints.isEmpty()) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(pen(paletteColor(isSelected() ? 14 : 22), viewRes, Qt::SolidLine, false));
        painter->drawLines(edgePoints);
        // Vertices appear only when zoomed in. The dots are 0.025 view units wide, so below 0.01
        // units per pixel they cover at least 2.5 pixels.
        if (viewRes < 0.01) {
            painter->setPen(pen(paletteColor(15), 0.025, Qt::SolidLine, false));
            painter->drawPoints(vertexPoints);
        }
    } else {
        painter->setBrush(paletteColor(isSelected() ? 3 : (isProcessed(element) ? 2 : 4)));
        if (outlinePolygon.size() > 2) {
            painter->setPen(Qt::NoPen);
            painter->drawPolygon(outlinePolygon, Qt::OddEvenFill);
        }
    }
    auto *area = dynamic_cast<ElementAreaAdapter *>(element.get());
    if (area && !area->getPolygon().isEmpty()) {
        paintOpenPolygon(painter);
    }
}

// ---- QGVolumeItem ----

QGVolumeItem::QGVolumeItem(QGraphicsItem *parent) : QGMeshItem(parent)
{
    // Replaces the mesh type set by the base constructor.
    setItemType(ElementType::Volume);
    labelItem = viewer2d::childLabel(this);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(0x1010);
    labelText->setScaleY(-1);
    labelText->setFont(QFont("Arial", 11));
}

QGVolumeItem::~QGVolumeItem() = default;

void QGVolumeItem::notify(std::shared_ptr<Element> elem)
{
    // Goes past QGMeshItem's notify to the base, because the element is tested for a volume here.
    // Outline and vertex markers are reused from the mesh item, while no mesh lines are built.
    QGBaseItem::notify(elem);
    auto volume = std::dynamic_pointer_cast<ElementVolume>(elem);
    if (!volume) {
        return;
    }
    updateOutline(elem);
    QPolygonF S = volume->getPolygon();
    S << volume->getPendingPoint();
    shapePath = QPainterPath();
    shapePath.addPolygon(S);
    updateVertexMarkers();

    labelText->setPos(boundRect.center());
    // The text is emptied at each call, so an earlier result does not linger when the volume is no
    // longer processed.
    labelText->setColor(paletteColor(18));
    labelText->setText("");
    // Only a processed volume has a result to show; for others the label is hidden below. The
    // prefix names the calculation method and is left out for unknown ones.
    const bool processed = volume->getStatus() == 2;
    if (processed) {
        const ktdefs::UNITS u = globalUnit();
        QString prefix;
        switch (volume->getMethod()) {
        case 0:
            prefix = "(REB) ";
            break;
        case 1:
            prefix = "(REB_P) ";
            break;
        case 2:
            prefix = "(S) ";
            break;
        default:
            break;
        }
        const QString unit = QString(" [%1]").arg(ktdefs::unit2shortQString(u, 3));
        const double v = volume->getVolume();
        // The not-computed value is 0.9 times the largest double.
        if (v < 1e300) {
            labelText->setText(prefix +
                               QLocale().toString(ktdefs::convertFromMeter(v, u, 3), 'f',
                                                  ktdefs::unitPrec(3, u, 3)) +
                               unit);
        } else {
            labelText->setText("---" + unit);
        }
    }
    updateLabel(labelItem, labelText, colorSet, viewRes);
    labelItem->setVisible(processed);
    invalidateScene();
}

void QGVolumeItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setBrush(paletteColor(isSelected() ? 3 : (isProcessed(element) ? 2 : 4)));
    if (outlinePolygon.size() > 2) {
        painter->setPen(Qt::NoPen);
        painter->drawPolygon(outlinePolygon, Qt::OddEvenFill);
    }
    paintOpenPolygon(painter);
}

// ---- QGPhotoMatchItem ----

QGPhotoMatchItem::QGPhotoMatchItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::PhotoMatch)
{
    // The markers have no parent yet. placeHandles puts them next to the photo as soon as that is
    // in a scene, and until then the destructor has to free them.
    centerMarker = new QGMarkerItem(1024, nullptr);
    centerMarker->setZValue(2);
    for (auto &m : cornerMarkers) {
        m = new QGMarkerItem(1, nullptr);
        m->setZValue(2);
    }
    setFlag(ItemIsSelectable, true);
}

QGPhotoMatchItem::~QGPhotoMatchItem()
{
    // Disconnected and taken out of the cache, so that neither a late signal nor the cache refers
    // to this photo's pyramid any longer.
    if (pyramid) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this,
                   &QGPhotoMatchItem::pyrcomputed);
        PyramideImageCache::getInstance()->removePyramideImage(pyramid);
    }
    // The markers sit beside the photo, not under it: free them here, those
    // in a scene once the scene is done with them, the others at once.
    QGMarkerItem *markers[5] = {centerMarker, cornerMarkers[0], cornerMarkers[1], cornerMarkers[2],
                                cornerMarkers[3]};
    for (QGMarkerItem *m : markers) {
        if (!m) {
            continue;
        }
        if (m->scene()) {
            m->deleteLater();
        } else {
            delete m;
        }
    }
}

int QGPhotoMatchItem::levelFor(double vres) const
{
    // Level 0, the full image, is used as long as the resolution of the layout is unknown.
    if (baseResolution <= 0 || vres <= 0) {
        return 0;
    }
    // One level finer than the ratio asks for. With a base of 0.005 and a view resolution of 0.05
    // the ratio is 10 and its log2 3.32, so 3 less 1 gives level 2.
    const int level = int(std::floor(std::log2(vres / baseResolution))) - 1;
    return std::clamp(level, 0, 4);
}

void QGPhotoMatchItem::notify(std::shared_ptr<Element> elem)
{
    // Held for the whole method, because paint reads the image rectangle, the pyramid and the base
    // resolution that are changed here.
    QMutexLocker lock(&paintMutex);
    QGBaseItem::notify(elem);
    auto photo = std::dynamic_pointer_cast<ElementPhotoMatch>(elem);
    if (!photo) {
        return;
    }
    auto S = std::dynamic_pointer_cast<ElementBaseSection>(elem->getParent());
    // The last known size is kept while the raw image is not loaded, so the photo does not lose
    // its bounds.
    if (photo->rawImage && !photo->rawImage->isNull()) {
        imageRect = photo->rawImage->rect();
    }
    // The layout file is read once: as soon as a positive resolution is known, later calls skip
    // it.
    if (baseResolution <= 0 && S && QFileInfo::exists(S->getLayoutFile())) {
        ZybFileHandler zyb(S->getLayoutFile());
        zyb.setActiveLayer(0);
        baseResolution = zyb.getTileResolution();
    }
    QRectF r(imageRect);
    setBoundRect(r, false, 10);

    cv::Mat H = toDouble(photo->getHomography());
    if (H.rows != 3 || H.cols != 3) {
        H = cv::Mat::eye(3, 3, CV_64F);
    }
    auto h = [&](int row, int col) { return H.at<double>(row, col); };
    // QTransform multiplies row vectors from the left, so the homography goes in transposed. Its
    // last element is not read but taken as 1, so the matrix has to be scaled accordingly.
    const QTransform T(h(0, 0), h(1, 0), h(2, 0), h(0, 1), h(1, 1), h(2, 1), h(0, 2), h(1, 2), 1);
    placeHandles(*photo, T);
    setTransform(T);

    // A pyramid of an older draw image is dropped and built again. The image
    // it was built from is kept, as its level 0 is not always at hand while
    // the levels are computed.
    if (pyramid && pyramidSource != photo->drawImage) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this,
                   &QGPhotoMatchItem::pyrcomputed);
        PyramideImageCache::getInstance()->removePyramideImage(pyramid);
        pyramid.reset();
        pyramidSource.reset();
    }
    if (photo->drawImage && !pyramid) {
        auto cache = PyramideImageCache::getInstance();
        pyramid = cache->createPyramideImageFromImage(photo->drawImage, 5, false);
        pyramidSource = photo->drawImage;
        if (pyramid) {
            connect(pyramid.get(), &PyramideImageRunnable::finished, this,
                    &QGPhotoMatchItem::pyrcomputed, Qt::QueuedConnection);
            cache->addPyramideImage(pyramid);
        }
    }
    invalidateScene();
}

void QGPhotoMatchItem::placeHandles(ElementPhotoMatch &photo, const QTransform &T)
{
    // The handles are placed with T itself and not through the item's transform, so they do not
    // depend on setTransform having run.
    QGMarkerItem *all[5] = {centerMarker, cornerMarkers[0], cornerMarkers[1], cornerMarkers[2],
                            cornerMarkers[3]};
    for (QGMarkerItem *m : all) {
        if (!m) {
            return;
        }
    }
    // value() returns (0, 0) for a point that is not there, so an incomplete set of points does no
    // harm to the lookup.
    const QPointF c3 = T.map(photo.imagePoints.value(3));
    const QPointF c2 = T.map(photo.imagePoints.value(2));
    const QPointF c4 = T.map(photo.imagePoints.value(4));
    const QPointF c5 = T.map(photo.imagePoints.value(5));
    // The mean of the mapped corners. Under a perspective mapping it differs from the mapped
    // centre of the image.
    const QPointF centre = (c3 + c2 + c4 + c5) / 4;

    const bool handleMode = photo.getHandleMode();
    std::shared_ptr<colorSetting> cornerPalette = colorSet;
    if (handleMode && colorSet) {
        // The colour is changed in a copy, because the palette is shared with other items, which
        // would otherwise change with it.
        cornerPalette = std::make_shared<colorSetting>(*colorSet);
        cornerPalette->colors[15] = cornerPalette->colors[3];
    }
    for (QGMarkerItem *m : cornerMarkers) {
        m->setMarkerType(handleMode ? 2 : 1);
        m->setColorSetting(cornerPalette);
    }
    centerMarker->setColorSetting(colorSet);

    // The markers join the scene together, so testing one is enough. As siblings of the photo they
    // are not distorted by its homography; that is also why they get positions already mapped by
    // T.
    if (scene() && !centerMarker->scene()) {
        for (QGMarkerItem *m : all) {
            if (parentItem()) {
                m->setParentItem(parentItem());
            } else {
                scene()->addItem(m);
            }
        }
    }
    centerMarker->setFullTransform(centre, 0, viewRes);
    const QPointF corners[4] = {c3, c5, c2, c4};
    for (int i = 0; i < 4; ++i) {
        cornerMarkers[i]->setFullTransform(corners[i], 0, viewRes);
        cornerMarkers[i]->setVisible(photo.isMarked());
    }
    centerMarker->setVisible(photo.isMarked() && !handleMode);
    // Comes last and overrides the visibility set above: a processed photo shows no handles.
    if (photo.getStatus() == 2) {
        for (QGMarkerItem *m : all) {
            m->setVisible(false);
        }
    }
}

void QGPhotoMatchItem::pyrcomputed()
{
    // The draw image is kept, unlike that of a tile: paint uses it for level 0 and as a fallback.
    if (pyramid) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this,
                   &QGPhotoMatchItem::pyrcomputed);
    }
    invalidateScene();
}

void QGPhotoMatchItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto photo = std::dynamic_pointer_cast<ElementPhotoMatch>(element);
    if (!photo || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    // A running notify is not waited for; the next frame draws.
    if (!paintMutex.tryLock()) {
        return;
    }
    // Releases the lock at any of the returns below.
    auto unlock = qScopeGuard([this] { paintMutex.unlock(); });

    std::shared_ptr<QImage> image = photo->drawImage;
    if (image && !image->isNull()) {
        if (viewRes == 0) {
            return;
        }
        const int level = levelFor(viewRes);
        // The level stays requested until it has been drawn and is then released once. If it
        // carries no usable image, the full draw image is used in its place.
        std::shared_ptr<Tile> tile;
        if (level > 0 && pyramid) {
            tile = pyramid->requestTile(level);
            auto imageTile = std::dynamic_pointer_cast<QImageTile>(tile);
            std::shared_ptr<QImage> data = imageTile ? imageTile->getData() : nullptr;
            if (data && !data->isNull()) {
                image = data;
            }
        }
        painter->save();
        painter->setOpacity(1 - photo->getTransparency());
        painter->setRenderHint(QPainter::Antialiasing, false);
        // Whatever level was chosen, its whole area is stretched over the same rectangle, so the
        // photo keeps size and place when levels change.
        painter->drawImage(QRectF(imageRect), *image, QRectF(image->rect()));
        painter->restore();
        if (tile) {
            pyramid->releaseTile(level);
        }
        // The two diagonals show that the photo is in handle mode.
        if (photo->getHandleMode()) {
            painter->setPen(pen(paletteColor(0), 5 * viewRes, Qt::DotLine, false));
            painter->setBrush(paletteColor(0));
            const double W = imageRect.width();
            const double H = imageRect.height();
            painter->drawLine(QPointF(0, 0), QPointF(W, H));
            painter->drawLine(QPointF(0, H), QPointF(W, 0));
        }
        return;
    }
    QColor fill;
    if (isSelected()) {
        painter->setPen(pen(paletteColor(5), viewRes, Qt::SolidLine, false));
        fill = paletteColor(3);
    } else {
        painter->setPen(pen(paletteColor(7), viewRes, Qt::SolidLine, false));
        fill = paletteColor(photo->getStatus() == 2 ? 2 : 4);
    }
    // setAlphaF accepts 0 to 1 only, hence the limits.
    fill.setAlphaF(std::clamp(photo->getTransparency(), 0.0, 1.0));
    painter->setBrush(fill);
    painter->drawRect(boundRect);
}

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

QGVectorizerAreaItem::~QGVectorizerAreaItem()
{
    // These two were made without a parent and are not added to a scene here, so nothing else
    // frees them. Markers 0 and 3 are children and go with the item.
    delete cornerMarkers[1];
    delete cornerMarkers[2];
}

// Serves both vectorizer types; for any other element the rectangle is empty.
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
    // The order has to fit the constructor, which made markers 0 and 3 children: they take the
    // bottom left and the top right corner.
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
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
    painter->setPen(pen(paletteColor(36), 1.5 * d, Qt::SolidLine, false));
    painter->setBrush(Qt::NoBrush);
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

std::shared_ptr<ElementVectorizerGroup> groupOf(const std::shared_ptr<Element> &elem)
{
    // Null if there is no element, no parent, or a parent of another type; vectorPen accepts that
    // and draws in the live colour.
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
    // Width is in view units, so callers multiply the configured pixel width by viewRes.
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

void QGVecLineItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto line = std::dynamic_pointer_cast<ElementVecLine>(elem);
    if (!line) {
        return;
    }
    const auto ends = line->getChildren(ElementType::VecPoint, false);
    // A line needs both end points. While one is missing, the previous geometry stays.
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
    // A line without length gets a tiny one and no rotation, so that bounds and transform remain
    // usable.
    if (d.x() == 0 && d.y() == 0) {
        L = 1e-5;
        a = 0;
    }
    // The line lies on the local x axis, and the transform supplies start and direction. From (1,
    // 1) to (4, 5) it is 5 long and turned by atan2(4, 3).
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
    t.translate(S.x(), S.y());
    t.rotateRadians(a);
    setTransform(t);
    QRectF r(QPointF(0, 0), QPointF(L, 0));
    setBoundRect(r, true, 10);
    // The pick area stops 8 pixels short of both ends, which leaves the end points free to be
    // picked. At viewRes 0.01 a line of 5 can be hit from 0.08 to 4.92 and 0.06 to either side. On
    // lines shorter than 16 pixels the limits swap, and normalized() puts them right.
    const double e = 8 * viewRes;
    shapePath = QPainterPath();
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
        // Two copies of the polygon, offset by 20 pixels to either side, form the pick area around
        // the thin curve. With fewer than two points there is nothing to offset and the shape
        // stays empty.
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
    // The group is two levels up, while groupOf looks one level up and so suits lines and curves.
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
        // Points of a processed group shrink to half: 7 pixels by default become 3.5.
        s *= 0.5;
    }
    const double half = s * 0.5 * viewRes;
    QRectF r(QPointF(-half, -half), QPointF(half, half));
    setBoundRect(r, true, 1);
    // The transform is touched only when the point has moved.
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
    // A point with fewer than two parents is a free end and is drawn as a light circle; one shared
    // by several lines is a darker square.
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
    const cv::Mat M = toDouble(find->getMotion());
    // Without a motion nothing has been found, so the cross disappears. A matrix of another size
    // than 4x4 leaves it where it was.
    setVisible(!M.empty());
    if (M.rows == 4 && M.cols == 4) {
        double omega = 0, phi = 0, kappa = 0;
        cv::rotation2Angles(M, omega, phi, kappa);
        QTransform t;
        t.translate(M.at<double>(0, 3), M.at<double>(1, 3));
        // Of the three angles only the turn in the drawing plane is used, so that the cross lies
        // along the direction found.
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
    painter->setPen(pen(paletteColor(39), 2, Qt::DotLine, false));
    // Lengths and pen width are plain pixel numbers, because the transform already contains
    // viewRes; multiplying by it here would scale twice.
    painter->drawLine(QPointF(-20, 0), QPointF(20, 0));
    painter->drawLine(QPointF(0, -20), QPointF(0, 20));
}
