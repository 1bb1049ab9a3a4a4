/*
 * Draws sections, cloud export regions and unfolded sections in the 2D view. Each notify compares
 * the view's projection with the element's: in its own projection the item shows the element's
 * outline, in others mostly a rectangle seen from the side. It then places handle markers and sets
 * bounds, and paint repeats the same choice and draws from those results. The polygonal and curved
 * sections inherit this dispatch from the cylindrical item and replace only single steps. Geometry
 * and markers have to be computed before paint can use them, and status 2 hides most handles
 * afterwards.
 */
#include "items2d/Viewer2dVisSections.h"

#include "items2d/Viewer2dVisHelpers.h"

using namespace viewer2d;

// ---- QGBaseSectionItem ----

QGBaseSectionItem::QGBaseSectionItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::Section)
{
    // The index is the slot of a handle: 0 and 1 sit at the centre, 2 and 3 at top and bottom, 4
    // and 5 at right and left, 6 and 7 at bottom and top. These are starting types; some slots
    // change type with the view.
    static const int types[8] = {4, 0x4000, 256, 256, 2, 2, 256, 256};
    for (int i = 0; i < 8; ++i) {
        handleMarkers[i] = new QGMarkerItem(types[i], this);
        // Markers stay hidden until a notify has given them a position.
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

// The position and angle are in item coordinates. The current palette and resolution are passed
// each time, so a marker follows changes of either.
void QGBaseSectionItem::placeMarker(int i, QPointF pos, double a, bool shown)
{
    QGMarkerItem *m = handleMarkers[i];
    m->setColorSetting(colorSet);
    m->setFullTransform(pos, a, viewRes);
    m->setVisible(shown);
}

// Lays out a section seen edge-on, as a line with some depth on both sides. The distances are
// measured from the centre; down is negated here, so callers pass lengths and not coordinates. The
// four edge points stored here are what extent and paint read later.
void QGBaseSectionItem::placeEdgeOnHandles(const ElementBaseSection &section, double up,
                                           double down, double halfWidth)
{
    const bool marked = section.isMarked();
    placeMarker(0, QPointF(0, 0), M_PI, marked);
    topPoint = QPointF(0, up);
    bottomPoint = QPointF(0, -down);
    placeMarker(2, topPoint, 0, marked);
    placeMarker(3, bottomPoint, 0, marked);
    rightPoint = QPointF(halfWidth, 0);
    leftPoint = QPointF(-halfWidth, 0);
    // The plan layout in notifyVertical gives these two slots another type, so they are switched
    // back when the item is laid out edge-on again.
    for (int i : {4, 5}) {
        if (handleMarkers[i]->getMarkerType() != 2) {
            handleMarkers[i]->setMarkerType(2);
        }
    }
    placeMarker(4, rightPoint, M_PI / 2, marked);
    placeMarker(5, leftPoint, M_PI / 2, marked);
}

// The first corner lies on the right, so the raw width is negative and normalized is needed. Right
// 3, left -3, top 2 and bottom -1 become the rectangle from (-3, -1) of size 6 by 3.
QRectF QGBaseSectionItem::extent() const
{
    return QRectF(QPointF(rightPoint.x(), topPoint.y()), QPointF(leftPoint.x(), bottomPoint.y()))
        .normalized();
}

// Sets the flag, the layout, the status override, the bounds and the label, in that order. An
// element that is not a section, or has no box centre, leaves the previous layout in place.
void QGBaseSectionItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(elem);
    if (!section || homPoint(section->getBoxCenter()).empty()) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    // Without a view the projection counts as 0.
    const int vp = viewAbleElement ? viewAbleElement->getViewProjection() : 0;
    const int sp = section->getProjection();
    // The section can be picked only in the view that shares its projection.
    setFlag(ItemIsSelectable, vp == sp);
    const double a = sp == 1 ? notifyHorizontal(*section, V, vp) : notifyVertical(*section, V, vp);

    // This must follow the layout calls, which set marker visibility from the marked state alone.
    // With status 2 only the centre handle can remain, and only for a selected section in its own
    // projection.
    if (section->getStatus() == 2) {
        for (int i = 1; i < 8; ++i) {
            handleMarkers[i]->setVisible(false);
        }
        handleMarkers[0]->setVisible(section->isSelected() && vp == sp);
    }

    // The bounds depend on the four edge points, so they are taken after the layout has stored
    // them.
    QRectF r = extent();
    setBoundRect(r, true, 10);

    // The label counters the item's rotation when that reaches a quarter turn or more. At 135
    // degrees the text turns by another 180 and ends at 315, a slope of -45 degrees. Exactly 90
    // degrees also gets the half turn.
    if (vp == sp) {
        // Drops the directory and the last suffix only: "a/cut.01.sec" is shown as "cut.01".
        labelText->setText(QFileInfo(section->getName()).completeBaseName());
        labelText->setPos(QPointF(0, 0));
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

// Lays out a section whose own projection is 1, either in that view or from another side, and
// returns the rotation the label has to counter. The rotation is zero in the other views.
double QGBaseSectionItem::notifyHorizontal(ElementBaseSection &section, const cv::Mat &V, int vp)
{
    const cv::Mat C = homPoint(section.getBoxCenter());
    const cv::Mat c = V * C;
    // A missing handle falls back to the centre. Its distance becomes zero and the shape collapses
    // on that side instead of the matrix arithmetic failing.
    auto p = [&](int id) {
        const cv::Mat m = mapPoint(V, section.getHandle(id));
        return m.empty() ? c.clone() : m;
    };
    const bool marked = section.isMarked();
    double a = 0;
    if (vp == 1) {
        // Handles 3 and 2 span the line of the section. With handle 3 at (0, 0) and handle 2 at
        // (4, 3) the angle is about 37 degrees and the half width 2.5.
        const QPointF d = xyOf(p(2)) - xyOf(p(3));
        a = std::atan2(d.y(), d.x());
        const bool sel = section.isSelected();
        // Only a selected section shows its true depth, taken from handles 6 and 7. Otherwise the
        // band is five pixels deep on each side, so it can still be seen and picked.
        placeEdgeOnHandles(section, sel ? length4(p(6), c) : 5 * viewRes,
                           sel ? length4(p(7), c) : 5 * viewRes, std::hypot(d.x(), d.y()) / 2);
    } else {
        placeMarker(1, QPointF(0, 0), M_PI, marked);
        bottomPoint = xyOf(p(4) - c);
        topPoint = xyOf(p(5) - c);
        // Offsets from the centre are taken before the view matrix is applied, and a missing
        // handle contributes a zero offset.
        auto rel = [&](int id) {
            const cv::Mat h = handleOf(section, id);
            return h.empty() ? cv::Mat(cv::Mat::zeros(4, 1, CV_64F)) : cv::Mat(h - C);
        };
        const cv::Mat d2 = rel(2), d6 = rel(6), d7 = rel(7);
        double lo = 0, hi = 0;
        bool first = true;
        // The four sums are the corners of the section's footprint relative to its centre. As
        // differences of points they carry no translation, so only the view's rotation acts on
        // them. Offsets with x of 3, 1 and -1 for handles 2, 6 and 7 give 4, -2, 2 and -4, so the
        // box runs from -4 to 4.
        for (const cv::Mat &d :
             {cv::Mat(d2 + d6), cv::Mat(-d2 + d6), cv::Mat(d2 + d7), cv::Mat(-d2 + d7)}) {
            const double x = cv::Mat(V * d).at<double>(0);
            // The first corner seeds both limits, so they do not depend on zero lying between
            // them.
            lo = first ? x : std::min(lo, x);
            hi = first ? x : std::max(hi, x);
            first = false;
        }
        rightPoint = QPointF(hi, 0);
        leftPoint = QPointF(lo, 0);
    }
    handleMarkers[6]->setMarkerType(256);
    handleMarkers[7]->setMarkerType(256);
    // Slots 6 and 7 repeat the bottom and top positions, so in the edge-on layout they share their
    // places with slots 3 and 2.
    placeMarker(6, bottomPoint, 0, marked);
    placeMarker(7, topPoint, 0, marked);

    QTransform t;
    // A local point is flipped first, then rotated, then moved to the centre. The flip applies
    // only in the section's own projection, where the positive local Y side ends up on the
    // opposite side of the line.
    t.translate(c.at<double>(0), c.at<double>(1));
    t.rotateRadians(a);
    if (vp == 1) {
        t.scale(1, -1);
    }
    setTransform(t);
    return a;
}

// Lays out sections of every other projection. Views 16 and 4 show them edge-on with the width of
// one handle pair; the remaining views show the face as a rectangle centred on the origin. The
// returned angle is either zero or pi.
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
        // View 16 takes its width from handles 2 and 3, view 4 from handles 4 and 5.
        const double w = vp == 16 ? lengthXY(p(2), p(3)) : lengthXY(p(4), p(5));
        const bool sel = section.isSelected();
        placeEdgeOnHandles(section, sel ? length4(p(6), c) : 5 * viewRes,
                           sel ? length4(p(7), c) : 5 * viewRes, w / 2);
        const cv::Mat h2 = handleOf(section, 2);
        const cv::Mat h3 = handleOf(section, 3);
        // The direction is read from the handles before the view matrix is applied. If either is
        // missing, or handle 2 does not lie further along X than handle 3, the item is turned by
        // half a turn.
        const bool rightwards = !h2.empty() && !h3.empty() && h2.at<double>(0) > h3.at<double>(0);
        a = rightwards ? 0 : M_PI;
    } else {
        // The face is symmetric about the centre. Handle distances of 6 and 4 put the right edge
        // at (3, 0) and the top at (0, 2), and the opposite points are their negatives.
        rightPoint = QPointF(lengthXY(p(2), p(3)) / 2, 0);
        leftPoint = -rightPoint;
        topPoint = QPointF(0, lengthXY(p(4), p(5)) / 2);
        bottomPoint = -topPoint;
        // Slots 4 and 5 may still have the edge-on type from an earlier layout.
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

// In a foreign projection an unselected section draws nothing. In its own projection it draws a
// filled box and, above it, the centre line.
void QGBaseSectionItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(element);
    if (!section || !colorSet) {
        return;
    }
    // Replaces the painter's clip rather than intersecting with it, so drawing is limited to the
    // exposed part of the item.
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    const int vp = viewAbleElement ? viewAbleElement->getViewProjection() : 0;
    const bool own = vp == section->getProjection();
    const QRectF R = extent();
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    // The fill follows the element's selection, while the centre line further down follows the
    // scene item's own selection flag.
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

// Also false while the element or the view is missing, so an item without a view takes the branch
// for other projections. Notify and paint both use this test and therefore stay in step.
bool QGCloudExportItem::inOwnProjection() const
{
    return element && viewAbleElement &&
           viewAbleElement->getViewProjection() == element->getProjection();
}

void QGCloudExportItem::notify(std::shared_ptr<Element> elem)
{
    // The base call comes first because the projection test reads the stored element, not the
    // argument.
    QGBaseItem::notify(elem);
    if (inOwnProjection()) {
        notifyOwnProjection(elem);
    } else {
        notifyOtherProjection(elem);
    }
}

// Builds the outline from the vertices, the pending point and a closing point, then keeps it
// relative to the first vertex. The shape used for picking includes the pending point while the
// polygon is still being drawn.
void QGCloudExportItem::notifyOwnProjection(std::shared_ptr<Element> elem)
{
    auto exp = std::dynamic_pointer_cast<ElementCloudExport>(elem);
    if (!exp) {
        return;
    }
    QPolygonF P = exp->getPolygon();
    // With this point the polygon has at least one entry, so P[0] below is valid even before the
    // first vertex is set.
    P << exp->getPendingPoint();
    // Two points form only a line, so closing starts with the third.
    if (P.size() > 2 && !exp->isClosed()) {
        P << P.first();
    }
    // The origin follows the first vertex, so local coordinates stay small.
    const QTransform t = transform();
    if (t.dx() != P[0].x() || t.dy() != P[0].y()) {
        setTransform(QTransform::fromTranslate(P[0].x(), P[0].y()));
    }
    // The inverse has to be taken after the transform was updated; otherwise bounds and shape
    // would be relative to the previous origin.
    const QTransform Ti = transform().inverted();
    QRectF r = Ti.mapRect(P.boundingRect());
    setBoundRect(r, true, 10);
    P = Ti.map(P);
    shapePath = QPainterPath();
    shapePath.addPolygon(P);

    // The pending point and the closing point get no marker. An open polygon of three vertices has
    // 3 + 1 + 1 = 5 points here and so three markers; with a single vertex the count is 2 - 2 = 0.
    fitVertexMarkers(vertexMarkers, P.size() - 2, this, colorSet);
    const bool shown = exp->isMarked() && exp->getStatus() != 2;
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setColorSetting(colorSet);
        vertexMarkers[i]->setFullTransform(P[i], 0, viewRes);
        vertexMarkers[i]->setVisible(shown);
    }
    invalidateScene();
}

// Shows the export box from the side as an upright rectangle around the midpoint between two
// opposite face centres. Unusable box corners end the update after the item was made unselectable
// and before bounds or transform change.
void QGCloudExportItem::notifyOtherProjection(std::shared_ptr<Element> elem)
{
    auto exp = std::dynamic_pointer_cast<ElementCloudExport>(elem);
    if (!exp) {
        return;
    }
    setFlag(ItemIsSelectable, false);
    cv::Mat pose = toDouble(elem->getProjectionMatrix());
    // A missing or malformed pose counts as the identity, so the product with the corners stays
    // defined.
    if (pose.rows != 4 || pose.cols != 4) {
        pose = cv::Mat::eye(4, 4, CV_64F);
    }
    const cv::Mat corners = toDouble(exp->getBoxCorners());
    if (corners.rows != 4 || corners.cols != 8) {
        return;
    }
    const cv::Mat B = cv::invertMotion(pose) * corners;
    const QList<cv::Mat> m = cv::boxFaceCenters(B);
    // Face centres up to index 6 are read below.
    if (m.size() < 7) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const cv::Mat Q = V * m[2];
    const cv::Mat P = V * m[4];
    const cv::Mat O = V * m[5];
    const cv::Mat N = V * m[6];
    // As the midpoint of both faces it makes up and down equal: faces 3 units apart give 1.5 for
    // each.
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
    // The wider of the two side distances is used on both sides, so the rectangle stays symmetric
    // about the origin.
    const double W = std::max(lengthXY(M, P), lengthXY(M, Q));
    QRectF r(QPointF(-W, -down), QPointF(W, up));
    setBoundRect(r, true, viewRes);
    QTransform t;
    t.translate(M.at<double>(0), M.at<double>(1));
    // Local +Y is to point at face centre 5. A view direction of (0, 1) has the angle pi / 2, and
    // subtracting pi / 2 leaves the item unrotated.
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
    // The polygon is read fresh from the element in view coordinates and brought into the item's
    // own with the transform that notify set.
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
    // A finished outline is filled as a polygon. Anything else goes to the open drawing, which
    // also gets the pending point and whether the new segment crosses the outline.
    if (A.size() > 1 && closed) {
        painter->drawPolygon(A, Qt::OddEvenFill);
        return;
    }
    drawOpenPolygon(painter, A, Ti.map(exp->getPendingPoint()), false, exp->newSegmentIntersects(),
                    paletteColor(12), paletteColor(13), w);
}

void QGCloudExportItem::paintOtherProjection(QPainter *painter)
{
    if (!element->isSelected()) {
        return;
    }
    const double d = viewRes;
    painter->setPen(pen(paletteColor(14), viewRes, Qt::SolidLine, true));
    painter->setBrush(paletteColor(3));
    // One pixel of inset keeps the border, whose pen is centred on the edge, inside the bounds.
    painter->drawRect(boundRect.adjusted(d, d, -d, -d));
}

// ---- unfolded sections ----

QPainterPath pathFromCurve(std::shared_ptr<Curve> curve)
{
    // The path stays empty for a null curve, an unknown curve type and a Bezier curve with fewer
    // than four control points, so callers can add it without a test.
    QPainterPath path;
    if (!curve) {
        return path;
    }
    const QPolygonF p = viewPolygon(curve->getControlPoints());
    switch (curve->getCurveType()) {
    case CurvePolygon:
        path.addPolygon(p);
        break;
    case CurveCubicBezier:
        if (p.size() < 4) {
            break;
        }
        // The first point starts the path and every further three add one segment. Seven points
        // give two segments; with six the loop stops after the first.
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

// Sets position, angle and visibility together, so a marker that is never passed here stays as
// hidden as the constructor left it.
void QGCylidricalSectionItem::placeMarker(QGMarkerItem *marker, QPointF pos, double a, bool shown)
{
    marker->setColorSetting(colorSet);
    marker->setFullTransform(pos, a, viewRes);
    marker->setVisible(shown);
}

// The element's selection takes precedence over its status.
QColor QGCylidricalSectionItem::bandFill(const ElementSpaceWarp &warp) const
{
    if (warp.isSelected()) {
        return paletteColor(3);
    }
    return paletteColor(warp.getStatus() == 2 ? 2 : 4);
}

// Control point markers are refreshed only in the section's own projection, before the step that
// subclasses may override. The status check comes last, because the steps before it set marker
// visibility from the marked state.
void QGCylidricalSectionItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto warp = std::dynamic_pointer_cast<ElementSpaceWarp>(elem);
    if (!warp) {
        return;
    }
    if (inOwnProjection()) {
        updateControlPointMarkers(warp);
        notifyOwnProjection(warp);
    } else {
        notifyOtherProjection(warp);
    }
    invalidateScene();
    if (warp->getStatus() == 2) {
        // qAsConst keeps the range loop from detaching the Qt list.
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
    // The control points are requested through the view matrix, so their positions need no further
    // mapping.
    const QPolygonF P =
        viewPolygon(warp->getControlPoints(viewer2d::viewMatrixOf(viewAbleElement)));
    for (int i = 0; i < P.size(); ++i) {
        // Existing markers are reused by index and new ones are added only at the end.
        if (i >= controlPointMarkers.size()) {
            auto *m = new QGMarkerItem(2, this);
            m->setVisible(false);
            controlPointMarkers.append(m);
        }
        placeMarker(controlPointMarkers[i], P[i], 0, warp->isMarked());
    }
    // Surplus markers go from the end: five markers and three points delete the last two. Each
    // leaves the list before it is deleted, so the list holds no dangling pointer.
    while (controlPointMarkers.size() > P.size()) {
        QGMarkerItem *m = controlPointMarkers.takeLast();
        m->setParentItem(nullptr);
        delete m;
    }
}

// Lays out the elliptical band in view coordinates around handle 1. Without that handle or an
// ellipse as its curve nothing is changed; the other handles are optional and placed only when
// present.
void QGCylidricalSectionItem::notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    auto curve = std::dynamic_pointer_cast<EllipseCurve>(warp->getCurve());
    if (!hasHandle(*warp, 1) || !curve) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    const double R1 = curve->getR1();
    const double R2 = curve->getR2();
    const double inner = curve->getInner();
    const double outer = curve->getOuter();
    const QPointF c = xyOf(mapPoint(V, warp->getHandle(1)));
    // The half side leaves room beyond the band. Radii 4 and 2 with an outer offset of 0.5 give 2
    // * 0.5 + 4 = 5, while the band reaches 4.5. Using the larger radius makes the square hold for
    // any rotation.
    const double h = 2 * outer + std::max(R1, R2);
    QRectF r(c.x() - h, c.y() - h, 2 * h, 2 * h);
    setBoundRect(r, true, 10);
    const bool marked = warp->isMarked();
    placeMarker(centerMarker, c, 0, marked);
    const double rot = warp->getBoxRotation();
    if (hasHandle(*warp, 4)) {
        // The direction marker is turned by half a turn when the section runs counterclockwise.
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
    // Two ellipses in one path with Qt's default odd-even rule leave only the band between them
    // filled. With R1 of 4 and offsets of -0.5 and 0.5 it covers 3.5 to 4.5 along the first axis.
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

// Shows the ellipse from the side: handles 6 and 7 give the vertical extent, the projected ellipse
// the width. All three handles are needed, since without them neither the axis nor the height is
// known.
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
    // These lengths are measured between the handles themselves, while the bounds below use the
    // mapped points. They match as long as the view matrix keeps lengths.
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
        cv::Mat R = cv::Mat::eye(4, 4, CV_64F);
        cv::angles2Rotation(0, 0, curve->getAngle(), R);
        const double ro1 = curve->getR1() + curve->getOuter();
        const double ro2 = curve->getR2() + curve->getOuter();
        // Half an ellipse is enough, since the other half mirrors it through the centre and the
        // absolute value covers both sides. Unrotated in an identity view, outer radii of 4.5 and
        // 2.5 give W = 4.5. A curve that is not an ellipse leaves W at zero.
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
    // Turns local +Y towards handle 6, which is why the rectangle and markers above can use plain
    // vertical offsets.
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
    // Nothing is drawn until the curve has at least five control points.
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

    // The same band as the pick shape from notify, but built here from the curve's current radii
    // and offsets.
    QPainterPath ring;
    ring.addEllipse(QPointF(0, 0), R1 + curve->getInner(), R2 + curve->getInner());
    ring.addEllipse(QPointF(0, 0), R1 + curve->getOuter(), R2 + curve->getOuter());
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    painter->setBrush(bandFill(warp));
    painter->drawPath(T.map(ring));

    // Without clearing the brush the centre ellipse would fill the inside of the ring as well.
    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(isSelected() ? 11 : 10), 2 * viewRes, Qt::DashDotLine, true));
    QPainterPath ellipse;
    ellipse.addEllipse(QPointF(0, 0), R1, R2);
    painter->drawPath(T.map(ellipse));

    // The start axis and the direction arrow appear only while the scene item itself is selected.
    if (!isSelected()) {
        return;
    }
    const double r = viewRes;
    const bool cw = warp.getClockwise();
    painter->setPen(pen(paletteColor(14), r, Qt::DashLine, false));
    QPainterPath axis;
    // The axis points to the angle of 180 degrees, the same angle at which the arc below starts.
    axis.moveTo(0, 0);
    axis.lineTo(-R1, 0);
    axis.closeSubpath();
    painter->drawPath(T.map(axis));
    QPainterPath arc;
    arc.moveTo(0, 0);
    // Qt measures angles with Y pointing down. Clockwise sweeps from 180 to 270 degrees and ends
    // at (0, 25 r), the other direction ends at 90 degrees and (0, -25 r). The factor s puts the
    // arrow head at the matching end.
    arc.arcTo(QRectF(-25 * r, -25 * r, 50 * r, 50 * r), 180, cw ? 90 : -90);
    arc.closeSubpath();
    painter->drawPath(T.map(arc));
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
    // The same distances that notify used for the markers, so the dashed axis ends at the upper
    // and lower handle. A missing handle shortens its side to zero.
    const double up = hasHandle(w, 6) ? length4(h1, handleOf(w, 6)) : 0;
    const double down = hasHandle(w, 7) ? length4(h1, handleOf(w, 7)) : 0;
    painter->drawLine(QPointF(0, up), QPointF(0, -down));
}

QGPolySectionItem::QGPolySectionItem(QGraphicsItem *parent) : QGCylidricalSectionItem(parent)
{
    // The base constructor has already set the cylindrical type, so it is replaced here.
    // notifyOtherProjection later depends on this type.
    setItemType(ElementType::PolySection);
}

QGPolySectionItem::~QGPolySectionItem() = default;

// Derives the band from the control polygon and keeps both for painting. Marker angles follow the
// first segment.
void QGPolySectionItem::notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    controlPolygon = viewPolygon(warp->getControlPoints(V));
    auto curve = warp->getCurve();
    // Without a curve the band is half a unit wide on each side.
    const double inner = curve ? curve->getInner() : -0.5;
    const double outer = curve ? curve->getOuter() : 0.5;
    // A copy is handed over, so controlPolygon remains what paint uses for the centre line.
    QPolygonF line = controlPolygon;
    bandPolygon = cv::bufferPolyline(line, outer, inner);
    // If no band could be built, the bounds fall back to the control polygon itself.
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
        // The midpoint of the first segment. Averaging two homogeneous points keeps their last
        // component at 1, so the view matrix still applies its translation.
        const cv::Mat mid = (handleOf(*warp, first) + handleOf(*warp, first + 1)) / 2;
        placeMarker(directionMarker, xyOf(V * mid), a, marked);
    } else {
        directionMarker->setVisible(false);
    }
    // The path starts empty, so a section without a band cannot be picked through an outdated
    // shape.
    shapePath = QPainterPath();
    if (!bandPolygon.isEmpty()) {
        shapePath.addPolygon(bandPolygon);
        shapePath.closeSubpath();
    }
}

// Sets up an item frame with its origin at handle 1 and Y running from handle 7 to handle 6, then
// measures heights and control points in that frame. The curved section inherits this step
// unchanged.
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
    const QPointF d = xyOf(u - l);
    // For an upright section the direction is (0, 1), its angle is pi / 2, and the item rotation
    // becomes zero.
    const double a = std::atan2(d.y(), d.x()) - M_PI / 2;
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0, 0, a, M);
    // With the rotation already in M, this completes the map from item to view. Its inverse brings
    // view points into the item, and the transform at the end is built from the same centre and
    // angle, so both must change together.
    M.at<double>(0, 3) = c.at<double>(0);
    M.at<double>(1, 3) = c.at<double>(1);
    const cv::Mat Mi = cv::invertMotion(M);
    const double uy = cv::Mat(Mi * u).at<double>(1);
    const double ly = cv::Mat(Mi * l).at<double>(1);
    // Only the X range of the control points is needed; the height comes from the handles. Invalid
    // points are removed first, and without a usable box the range stays at zero.
    const cv::Mat box = cv::boundingBoxCorners(validPoints(warp->getControlPoints(Mi * V)), 0);
    double x0 = 0, x1 = 0;
    if (box.rows == 4 && box.cols == 8) {
        x0 = box.at<double>(0, 0);
        x1 = box.at<double>(0, 6);
    }
    // The control points describe the centre line, so the band's offsets are added. A range of 2
    // to 5 with offsets -0.5 and 0.5 becomes 1.5 to 5.5. Curved sections keep the range of their
    // control points.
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
    // Status 2 is checked here because the inherited notify hides only the control point and bound
    // markers afterwards.
    const bool shown = warp->isMarked() && warp->getStatus() != 2;
    placeMarker(centerMarker, QPointF(0, 0), 0, shown);
    placeMarker(upperMarker, QPointF(0, uy), 0, shown);
    placeMarker(lowerMarker, QPointF(0, ly), 0, shown);
}

// A selected item draws the band with a joint at each inner vertex, an unselected one the stored
// shape. The centre line goes on top in both cases.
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
        // The outline runs along one side and back along the other, so point i lies opposite point
        // m - 1 - i. With four control points and eight outline points the loop joins 1 with 6 and
        // 2 with 5.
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
    // Written as i + 1 < size, the loop does nothing for an empty polygon or a single point.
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
    // This type makes the inherited notifyOtherProjection skip the widening by the band offsets.
    setItemType(ElementType::CurveSection);
}

QGCurveSectionItem::~QGCurveSectionItem() = default;

// Builds the band from two offset curves instead of a buffered polygon and turns the markers along
// the curve's tangent. A curve of another class leaves the previous state unchanged.
void QGCurveSectionItem::notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp)
{
    auto curve = std::dynamic_pointer_cast<PolyBezierCurve>(warp->getCurve());
    if (!curve) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    controlPolygon = viewPolygon(warp->getControlPoints(V));
    curvePath = pathFromCurve(curve);

    // Starts empty, so a failed offset on either side leaves no band instead of an old one.
    bandPath = QPainterPath();
    auto O = curve->createOffsetCurve(curve->getOuter());
    auto I = curve->createOffsetCurve(curve->getInner());
    const QPolygonF o = O ? viewPolygon(O->getControlPoints()) : QPolygonF();
    if (I) {
        // The inner edge has to run backwards, from the end of the section to its start, so that
        // it continues where the outer edge stops.
        I->reverse();
    }
    const QPolygonF in = I ? viewPolygon(I->getControlPoints()) : QPolygonF();
    if (!o.isEmpty() && !in.isEmpty()) {
        // The outline follows the outer edge, crosses to the inner edge at the far end, returns
        // along it and closes at the start. Both polygons must have points, because their first
        // points are used for the crossings.
        bandPath.addPath(pathFromCurve(O));
        bandPath.lineTo(in.first());
        bandPath.connectPath(pathFromCurve(I));
        bandPath.lineTo(o.first());
    }
    QRectF r = bandPath.boundingRect();
    setBoundRect(r, true, 1);

    // The tangent at the start turns the bound markers, the one at the middle turns the direction
    // marker at handle 1.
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
    if (hasHandle(*warp, 200)) {
        // This marker points against the start tangent and follows the section's visibility, not
        // its marked state as the others do.
        placeMarker(handle200Marker, xyOf(mapPoint(V, warp->getHandle(200))), a0 + M_PI,
                    warp->isVisible());
    }
    // Picking uses the band itself, so the area that reacts is the area that is filled.
    shapePath = bandPath;
}

void QGCurveSectionItem::paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp)
{
    painter->setPen(pen(paletteColor(10), viewRes, Qt::SolidLine, true));
    painter->setBrush(bandFill(warp));
    painter->drawPath(bandPath);
    // An open path would be filled as if its ends were joined, so the brush is cleared before the
    // centre curve is drawn.
    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(isSelected() ? 11 : 10), 2 * viewRes, Qt::DashDotLine, true));
    painter->drawPath(curvePath);
}
