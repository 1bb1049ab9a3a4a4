/*
 * Checks how section outlines, cloud exports, unfolded sections, meshes, volumes, photo matches
 * and vectorizer results appear as items in a 2D view. A typical test fills a data element, passes
 * it to the view to get its graphics item, and compares marker positions, visibility and sampled
 * pixels with values that follow from the element's geometry. Later changes go through the
 * element's setters and take effect for the checks after view.updateElement. Distances that stay
 * fixed on the screen are multiples of view.getViewRes(), the scene units one screen pixel covers.
 * Bézier paths and the choice of a photo's pyramid level are checked without a view.
 */
#include "items2d/Viewer2dVisPro.h"
#include "PyramideImageCache.h"
#include "PyramideImageRunnable.h"
#include "QImageTile.h"
#include "Viewer2dItemView.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementCurveSection.h"
#include "elements/ElementCylindricalSection.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementPolySection.h"
#include "elements/ElementText.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementVolume.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Curve.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QPointer>

#include <cmath>
#include <memory>

namespace {

using viewer2dtest::ItemView;
using viewer2dtest::point3;

// ---- section and layout outlines ----

// A box around the origin: 80 long in x, 20 deep in y, 10 high in z.
std::shared_ptr<ElementBaseSection> boxSection(int projection)
{
    auto s = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    s->setProjection(projection);
    // The handles come in opposite pairs around the origin: 2 and 3 in x, 4 and 5 in y, 6 and 7 in
    // z. Their order within a pair matters, because swapping 2 and 3 reverses the direction in
    // which the section is drawn.
    s->setHandle(2, point3(40, 0, 0));
    s->setHandle(3, point3(-40, 0, 0));
    s->setHandle(4, point3(0, 10, 0));
    s->setHandle(5, point3(0, -10, 0));
    s->setHandle(6, point3(0, 0, 5));
    s->setHandle(7, point3(0, 0, -5));
    // Two dots in the name let the label test tell dropping the last extension, which gives
    // "plan.v2", from cutting at the first dot, which would give "plan".
    s->setName("plan.v2.zyb");
    return s;
}

// Marker positions are in the item's own coordinates. Mapping them to the parent makes them
// comparable with section coordinates even when the item is shifted or turned.
QPointF handleAt(QGBaseSectionItem *item, int i)
{
    return item->mapToParent(item->getHandleMarker(i)->getPosition());
}

TEST_F(ItemView, TopSectionShowsItsBoxFivePixelsDeepUntilSelected)
{
    auto s = boxSection(1);
    s->setMarked(true);
    auto *item = add<QGBaseSectionItem>(s);
    ASSERT_NE(item, nullptr);
    // One screen pixel in scene units, so 5 * r below is a distance of five pixels at the current
    // zoom.
    const double r = view.getViewRes();
    EXPECT_NEAR(handleAt(item, 2).y(), -5 * r, 1e-9) << "handles 5 px beside the cut line";
    EXPECT_NEAR(handleAt(item, 3).y(), 5 * r, 1e-9);
    // The marker numbers differ from the element's handle numbers here: the ends in x were set as
    // handles 2 and 3, but appear at markers 4 and 5, while markers 2 and 3 lie across the cut
    // line.
    EXPECT_NEAR(handleAt(item, 4).x(), 40, 1e-9);
    EXPECT_NEAR(handleAt(item, 5).x(), -40, 1e-9);
    for (int i : {0, 2, 3, 4, 5}) {
        EXPECT_TRUE(item->getHandleMarker(i)->isVisible()) << i;
    }
    // The samples bracket the edge of the unselected strip: 3 pixels from the cut line is inside
    // its 5 pixels, 8 pixels is outside, and x = 50 lies past the end at 40.
    EXPECT_TRUE(isOrange(colourAt(QPointF(20, 3 * r))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(20, 8 * r))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(50, 0))));
    // A dash-dot line has gaps, so the test counts dark pixels along it instead of probing one
    // point. The stretch stops at 35, short of the end handles at 40.
    EXPECT_GT(darkPixelsAlong(QPointF(-35, 0), QPointF(35, 0)), 20) << "the dash-dot cut line";
    EXPECT_EQ(item->getLabelText()->getText(), "plan.v2") << "the last extension is dropped";
    EXPECT_TRUE(item->getLabelItem()->isVisible());

    s->setSelected(true);
    view.updateElement(s);
    // The absolute value leaves open on which side handle 2 lies; the distance is now 5 scene
    // units and no longer depends on the zoom.
    EXPECT_NEAR(std::abs(handleAt(item, 2).y()), 5, 1e-9) << "at the Z faces once selected";
    EXPECT_TRUE(isYellow(colourAt(QPointF(20, 4))));
}

TEST_F(ItemView, FrontLayoutDrawnLeftwardsIsTurnedAndItsNameStaysUpright)
{
    // View and section both use projection 16, so the section is drawn as one of this view's own
    // and stays selectable, unlike in the next test.
    viewFrom(16, frontMatrix());
    auto s = boxSection(16);
    // Swaps the two ends set by boxSection, so the line runs from right to left.
    s->setHandle(2, point3(-40, 0, 0));
    s->setHandle(3, point3(40, 0, 0));
    auto *item = add<QGBaseSectionItem>(s);
    ASSERT_NE(item, nullptr);
    // Mapping the point (1, 0) applies the item's shift as well as its rotation. The result is a
    // plain direction because the box is centred on the origin: half a turn takes x = 1 to cos(pi)
    // = -1.
    const QPointF x = item->transform().map(QPointF(1, 0));
    EXPECT_NEAR(x.x(), -1, 1e-9) << "the item is turned by half a turn";
    // The text's own half turn adds to that of the item and makes a full turn, which keeps the
    // name from standing on its head.
    EXPECT_NEAR(item->getLabelText()->getAngle(), M_PI, 1e-6);
    EXPECT_EQ(item->getLabelText()->getScaleY(), -1);
    EXPECT_TRUE(item->flags() & QGraphicsItem::ItemIsSelectable);
}

TEST_F(ItemView, SectionOfAnotherProjectionShowsItsExtentOnlyWhileSelected)
{
    // Projection 16 in a view that was not switched to it: the section counts as foreign here, so
    // it cannot be picked and draws nothing until it is selected.
    auto s = boxSection(16);
    auto *item = add<QGBaseSectionItem>(s);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_FALSE(item->getLabelItem()->isVisible());
    EXPECT_TRUE(isWhite(colourAt(QPointF(20, 5)))) << "no rectangle";
    EXPECT_EQ(darkPixelsAlong(QPointF(-35, 0), QPointF(35, 0)), 0) << "no cut line";
    s->setSelected(true);
    view.updateElement(s);
    EXPECT_TRUE(isYellow(colourAt(QPointF(20, 5)))) << "the whole box from above";
    // The box reaches 10 from the origin in y, so y = 15 must stay empty while y = 5 is filled.
    EXPECT_TRUE(isWhite(colourAt(QPointF(20, 15))));
}

TEST_F(ItemView, ProcessedSectionIsGreenWithOnlyTheCentreHandleWhileSelected)
{
    auto s = boxSection(1);
    s->setMarked(true);
    // Status 2 marks an element as processed in these tests. It outranks the marking, so the
    // handles that a marked section would show are hidden.
    s->setStatus(2);
    auto *item = add<QGBaseSectionItem>(s);
    ASSERT_NE(item, nullptr);
    const double r = view.getViewRes();
    EXPECT_TRUE(isGreen(colourAt(QPointF(20, 3 * r))));
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(item->getHandleMarker(i)->isVisible()) << i;
    }
    s->setSelected(true);
    view.updateElement(s);
    // Selecting brings back marker 0 alone; the loop makes sure that the seven others, which would
    // change the outline, stay hidden.
    EXPECT_TRUE(item->getHandleMarker(0)->isVisible());
    for (int i = 1; i < 8; ++i) {
        EXPECT_FALSE(item->getHandleMarker(i)->isVisible()) << i;
    }
}

// ---- cloud exports ----

std::shared_ptr<ElementCloudExport> cloudExport(const QVector<QPointF> &outline)
{
    // The outline is taken as given, and nothing closes it here. A caller who wants a closed
    // export repeats the first point at the end; leaving that out gives one that is still being
    // drawn.
    auto exp = std::make_shared<ElementCloudExport>();
    exp->setProjection(1);
    exp->setPolygon(QPolygonF(outline));
    return exp;
}

TEST_F(ItemView, CloudExportBeingDrawnShowsItsPreviewAndOneHandlePerPoint)
{
    auto exp = cloudExport({{-60, -60}, {0, -60}});
    // The pending point completes the triangle (-60, -60), (0, -60), (0, 0) for the preview
    // without becoming a vertex, so the marker count stays at 2.
    exp->setPendingPoint(QPointF(0, 0));
    exp->setMarked(true);
    auto *item = add<QGCloudExportItem>(exp);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->getVertexMarkers().size(), 2);
    EXPECT_EQ(item->mapToParent(item->getVertexMarkers()[1]->getPosition()), QPointF(0, -60));
    // The two samples mirror each other across the sloping side y = x: (-15, -45) lies below it
    // inside the triangle, (-45, -15) above it outside.
    EXPECT_TRUE(isOrange(colourAt(QPointF(-15, -45)))) << "the triangle with the pending point";
    EXPECT_TRUE(isWhite(colourAt(QPointF(-45, -15))));
}

TEST_F(ItemView, ClosedCloudExportFollowsItsFirstVertexAndLosesHandlesWhenProcessed)
{
    auto exp = cloudExport({{10, 10}, {50, 10}, {50, 50}, {10, 50}, {10, 10}});
    exp->setMarked(true);
    auto *item = add<QGCloudExportItem>(exp);
    ASSERT_NE(item, nullptr);
    // The item's origin sits on the first vertex. Position and transform shift are added, so this
    // check holds whichever of the two carries the offset.
    EXPECT_EQ(item->pos() + QPointF(item->transform().dx(), item->transform().dy()),
              QPointF(10, 10));
    // Five points but four markers, because the last point repeats the first to close the outline
    // and must not get a second handle on the same spot.
    ASSERT_EQ(item->getVertexMarkers().size(), 4);
    EXPECT_TRUE(isOrange(colourAt(QPointF(30, 30))));

    // Moves the whole square by -60 in x and y, so the first vertex goes from (10, 10) to (-50,
    // -50). An item that kept its old origin would draw the new outline in the wrong place.
    exp->setPolygon(
        QPolygonF(QVector<QPointF>{{-50, -50}, {-10, -50}, {-10, -10}, {-50, -10}, {-50, -50}}));
    view.updateElement(exp);
    EXPECT_EQ(QPointF(item->transform().dx(), item->transform().dy()), QPointF(-50, -50));
    EXPECT_EQ(item->mapToParent(item->getVertexMarkers()[2]->getPosition()), QPointF(-10, -10));
    EXPECT_TRUE(isOrange(colourAt(QPointF(-30, -30))));
    // The centre of the old square must be empty again, which shows that the fill moved and was
    // not merely added at the new place.
    EXPECT_TRUE(isWhite(colourAt(QPointF(30, 30))));

    exp->setStatus(2);
    view.updateElement(exp);
    EXPECT_TRUE(isGreen(colourAt(QPointF(-30, -30))));
    for (QGMarkerItem *m : item->getVertexMarkers()) {
        EXPECT_FALSE(m->isVisible());
    }
}

TEST_F(ItemView, CloudExportSeenFromTheFrontIsAnUprightRectangleOverItsHeights)
{
    viewFrom(16, frontMatrix());
    auto exp = cloudExport({{10, 10}, {50, 10}, {50, 50}, {10, 50}, {10, 10}});
    // Seen from the front, the height range takes the place of the outline's y extent: the
    // rectangle runs over x from 10 to 50 and upwards from -20 to 30.
    exp->setLower(-20);
    exp->setUpper(30);
    exp->setMarked(true);
    auto *item = add<QGCloudExportItem>(exp);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_FALSE(item->getCenterMarker()->isVisible());
    EXPECT_TRUE(item->getUpperMarker()->isVisible());
    const QPointF top = item->mapToParent(item->getUpperMarker()->getPosition());
    const QPointF bottom = item->mapToParent(item->getLowerMarker()->getPosition());
    // The upper and lower handles sit in the middle of the width: (10 + 50) / 2 = 30.
    EXPECT_NEAR(top.x(), 30, 1e-9);
    EXPECT_NEAR(top.y(), 30, 1e-9);
    EXPECT_NEAR(bottom.y(), -20, 1e-9);
    EXPECT_TRUE(isWhite(colourAt(QPointF(30, 0)))) << "drawn only while selected";
    exp->setSelected(true);
    view.updateElement(exp);
    // The first sample is inside the rectangle; the next two are past its right side at 50 and
    // above its top at 30.
    EXPECT_TRUE(isYellow(colourAt(QPointF(20, 20))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(60, 20))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(30, 40))));
}

// ---- unfolded sections ----

// An ellipse of semi-axes 40 and 30 along x around the origin, band from
// 10 inside to 10 outside.
std::shared_ptr<ElementCylindricalSection> cylinder(bool clockwise)
{
    auto c = std::make_shared<ElementCylindricalSection>();
    c->getCurve()->setInner(-10);
    c->getCurve()->setOuter(10);
    // Five points in general position determine an ellipse. They are spaced evenly by angle
    // parameter, and the start at 0.3 keeps each of them off the axes.
    for (int i = 0; i < 5; ++i) {
        const double t = 2 * M_PI * i / 5 + 0.3;
        c->addControlPoint(point3(40 * std::cos(t), 30 * std::sin(t), 0));
    }
    c->setClockwise(clockwise);
    // An ASSERT cannot be used here, as the fatal gtest macros need a function that returns void.
    // A failed fit is therefore recorded, and the calling test goes on.
    EXPECT_TRUE(c->recreateHandles());
    return c;
}

TEST_F(ItemView, CylindricalSectionFillsTheRingOfItsBand)
{
    auto c = cylinder(true);
    auto *item = add<QGCylidricalSectionItem>(c);
    ASSERT_NE(item, nullptr);
    // Along x the band runs from 40 - 10 = 30 to 40 + 10 = 50, along y from 20 to 40. So 45 and 35
    // are in the ring, y = 10 is in its hole and x = 55 is beyond it.
    EXPECT_TRUE(isOrange(colourAt(QPointF(45, 0))));
    EXPECT_TRUE(isOrange(colourAt(QPointF(0, 35))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(0, 10)))) << "inside the ring";
    EXPECT_TRUE(isWhite(colourAt(QPointF(55, 0))));
}

// Adds the parameter through WithParamInterface because ItemView is already a fixture;
// TestWithParam would bring in a second testing::Test base.
class DirectionArrow : public ItemView, public ::testing::WithParamInterface<bool>
{
};

TEST_P(DirectionArrow, HeadSitsOnTheSideOfTheTurn)
{
    const bool clockwise = GetParam();
    auto c = cylinder(clockwise);
    c->setSelected(true);
    auto *item = add<QGCylidricalSectionItem>(c);
    ASSERT_NE(item, nullptr);
    auto curve = std::dynamic_pointer_cast<EllipseCurve>(c->getCurve());
    const double r = view.getViewRes();
    QTransform T;
    // The sample points are given in the ellipse's own frame. Turning them by its angle keeps them
    // on the arrow head whatever axis direction the fit returns.
    T.rotateRadians(curve->getAngle());
    // Inside the arrow head, away from the arc it ends.
    const QPointF inHead(-3.8 * r, 21.2 * r);
    // The two directions use mirrored sample points: a clockwise turn expects the head at y = 21.2
    // pixels before the rotation, a counterclockwise one at -21.2. The other point of the pair
    // must then be free of it.
    const QPointF there = T.map(clockwise ? inHead : QPointF(inHead.x(), -inHead.y()));
    const QPointF mirror = T.map(clockwise ? QPointF(inHead.x(), -inHead.y()) : inHead);
    const QColor head = colourAt(there);
    // The test compares channels instead of an exact colour: white and grey have equal red and
    // green, so a gap above 60 can come only from a reddish pixel.
    EXPECT_GT(head.red() - head.green(), 60) << "the head is filled red";
    const QColor none = colourAt(mirror);
    EXPECT_LT(none.red() - none.green(), 60) << "no head on the other side";
}

// The generator gives readable test names in place of the index gtest would append. Such names
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Turns, DirectionArrow, ::testing::Values(true, false),
                         [](const auto &info) {
                             return std::string(info.param ? "clockwise" : "counterClockwise");
                         });

TEST_F(ItemView, ProcessedCylindricalSectionKeepsOnlyItsCentreAndDirection)
{
    auto c = cylinder(true);
    c->setMarked(true);
    c->setStatus(2);
    auto *item = add<QGCylidricalSectionItem>(c);
    ASSERT_NE(item, nullptr);
    // The markers are hidden and not removed, so there are still five, one for each control point.
    ASSERT_EQ(item->getControlPointMarkers().size(), 5);
    for (QGMarkerItem *m : item->getControlPointMarkers()) {
        EXPECT_FALSE(m->isVisible());
    }
    EXPECT_FALSE(item->getBoundNeMarker()->isVisible());
    EXPECT_FALSE(item->getBoundPoMarker()->isVisible());
    // Centre and direction show without a selection here, whereas a processed box section shows
    // its centre marker only once it is selected.
    EXPECT_TRUE(item->getCenterMarker()->isVisible());
    EXPECT_TRUE(item->getDirectionMarker()->isVisible());
    EXPECT_TRUE(isGreen(colourAt(QPointF(45, 0))));
}

TEST_F(ItemView, CylindricalSectionSeenFromTheFrontIsAnUprightRectangle)
{
    viewFrom(16, frontMatrix());
    auto c = cylinder(true);
    c->setMarked(true);
    auto *item = add<QGCylidricalSectionItem>(c);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->flags() & QGraphicsItem::ItemIsSelectable);
    const QPointF up = item->mapToParent(item->getUpperMarker()->getPosition());
    // cylinder() sets no height and puts its points at z = 0, so the upper handle is expected at
    // the default half height above zero.
    EXPECT_NEAR(up.y(), ElementCylindricalSection::DEFAULT_HALF_HEIGHT, 1e-6);
    EXPECT_TRUE(item->getLowerMarker()->isVisible());
    c->setSelected(true);
    view.updateElement(c);
    // From the front the ring is as wide as its outer edge, 40 + 10 = 50 to each side. So x = 35
    // is inside and x = 60 outside.
    EXPECT_TRUE(isYellow(colourAt(QPointF(35, 5))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(60, 5))));
}

std::shared_ptr<ElementPolySection> polyline(const QVector<QPointF> &points)
{
    auto p = std::make_shared<ElementPolySection>();
    // Opposite signs put the two edges on either side of the polyline, which gives a band 20 wide
    // with the line in its middle.
    p->getCurve()->setInner(-10);
    p->getCurve()->setOuter(10);
    for (const QPointF &q : points) {
        p->addControlPoint(point3(q.x(), q.y(), 0));
    }
    p->recreateHandles();
    return p;
}

TEST_F(ItemView, PolygonalSectionBandsBothSidesOfEverySegment)
{
    auto p = polyline({{-60, -40}, {0, -40}, {0, 40}});
    p->setMarked(true);
    auto *item = add<QGPolySectionItem>(p);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->getControlPointMarkers().size(), 3);
    EXPECT_TRUE(item->getDirectionMarker()->isVisible());
    // The direction marker sits halfway along the first segment: (-60 + 0) / 2 = -30.
    EXPECT_NEAR(item->getDirectionMarker()->getPosition().x(), -30, 1e-9);
    // The samples lie 5 to either side of the first segment at y = -40, then 5 beside the second
    // one at x = 0. The white ones are 15 below the first segment and 30 away from the second,
    // both beyond the band's 10.
    EXPECT_TRUE(isOrange(colourAt(QPointF(-30, -35))));
    EXPECT_TRUE(isOrange(colourAt(QPointF(-30, -45))));
    EXPECT_TRUE(isOrange(colourAt(QPointF(5, 10))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(-30, -55))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(-30, 0))));

    p->setSelected(true);
    view.updateElement(p);
    EXPECT_TRUE(isYellow(colourAt(QPointF(-30, -35))));

    auto handles = p->getControlPoints(cv::Mat());
    // Dropping a point shows that the item takes surplus markers away as well as adding new ones;
    // the two points left still form one segment.
    handles.removeLast();
    p->setControlPoints(handles, cv::Mat());
    view.updateElement(p);
    EXPECT_EQ(item->getControlPointMarkers().size(), 2) << "one handle fewer";
}

TEST_F(ItemView, CurveSectionFillsTheBandBetweenItsOffsetCurves)
{
    auto c = std::make_shared<ElementCurveSection>();
    c->getCurve()->setInner(-10);
    c->getCurve()->setOuter(10);
    // With the points in a straight line the offset curves run along y = -10 and y = 10, so the
    // expected colours can be read off without evaluating the curve.
    for (double x : {-60.0, -20.0, 20.0, 60.0}) {
        c->addControlPoint(point3(x, 0, 0));
    }
    ASSERT_TRUE(c->recreateHandles());
    auto *item = add<QGCurveSectionItem>(c);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->getCurvePath().isEmpty());
    EXPECT_TRUE(isOrange(colourAt(QPointF(-30, 5))));
    EXPECT_TRUE(isOrange(colourAt(QPointF(30, -5))));
    EXPECT_TRUE(isWhite(colourAt(QPointF(0, 20))));
    c->setSelected(true);
    view.updateElement(c);
    EXPECT_TRUE(isYellow(colourAt(QPointF(-30, 5))));
}

// One start point and three more for each cubic make a chain, so n points give (n - 1) / 3
// segments, rounded down: 3 points give 0, 4 and 6 give 1, and 7 give 2. Points left over at the
// end draw nothing.
struct BezierCase
{
    const char *name;
    int points;
    int expectedCurves; // cubic segments drawn
};

class PathFromCurve : public ::testing::TestWithParam<BezierCase>
{
};

TEST_P(PathFromCurve, DrawsOnlyCompleteCubicSegments)
{
    const BezierCase &c = GetParam();
    auto curve = Curve::create(CurveCubicBezier);
    QList<cv::Mat> points;
    for (int i = 0; i < c.points; ++i) {
        points << point3(i, i % 2, 0);
    }
    curve->setControlPoints(points);
    const QPainterPath path = pathFromCurve(curve);
    int curves = 0;
    for (int i = 0; i < path.elementCount(); ++i) {
        // QPainterPath stores a cubic as one CurveToElement followed by two data elements of
        // another type, so counting the first type counts each segment once.
        curves += path.elementAt(i).type == QPainterPath::CurveToElement ? 1 : 0;
    }
    EXPECT_EQ(curves, c.expectedCurves);
}

INSTANTIATE_TEST_SUITE_P(Counts, PathFromCurve,
                         ::testing::Values(BezierCase{"threePointsEmpty", 3, 0},
                                           BezierCase{"fourPointsOne", 4, 1},
                                           BezierCase{"sixPointsOne", 6, 1},
                                           BezierCase{"sevenPointsTwo", 7, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- meshes and volumes ----

std::shared_ptr<Mesh> oneTriangle(double size)
{
    // Spans the corners (-size, -size), (size, -size) and (0, size), so the lower edge is level
    // and easy to probe at y = -size.
    auto tri = std::make_shared<Triangle>();
    tri->vertexA = cv::Mat_<double>(point3(-size, -size, 0));
    tri->vertexB = cv::Mat_<double>(point3(size, -size, 0));
    tri->vertexC = cv::Mat_<double>(point3(0, size, 0));
    auto mesh = std::make_shared<Mesh>();
    mesh->triangles.append(QList<std::shared_ptr<Triangle>>{tri});
    return mesh;
}

TEST_F(ItemView, MeshAreaBeingDrawnHasOneHandlePerPoint)
{
    auto mesh = std::make_shared<ElementMesh>();
    mesh->setProjection(1);
    mesh->setPolygon(QPolygonF(QVector<QPointF>{{-40, -40}, {40, -40}, {40, 40}}));
    // The pending point is the fourth corner of the square but gets no handle while it is pending.
    mesh->setPendingPoint(QPointF(-40, 40));
    mesh->setMarked(true);
    auto *item = add<QGMeshItem>(mesh);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->getVertexMarkers().size(), 3);
    EXPECT_EQ(item->getVertexMarkers()[2]->getPosition(), QPointF(40, 40));
    // The point (0, 20) lies above the diagonal y = x, outside the triangle of the three fixed
    // points, so it is filled only if the pending corner takes part.
    EXPECT_TRUE(isOrange(colourAt(QPointF(0, 20)))) << "filled with the pending point";

    mesh->setPolygon(QPolygonF(QVector<QPointF>{{-40, -40}, {40, -40}}));
    view.updateElement(mesh);
    EXPECT_EQ(item->getVertexMarkers().size(), 2);
}

TEST_F(ItemView, ProcessedMeshShowsItsEdgesAndTheVerticesWhenCloseEnough)
{
    auto mesh = std::make_shared<ElementMesh>();
    mesh->setProjection(1);
    mesh->setPolygon(
        QPolygonF(QVector<QPointF>{{-40, -40}, {40, -40}, {40, 40}, {-40, 40}, {-40, -40}}));
    mesh->setStatus(2);
    mesh->setMarked(true);
    mesh->setMesh(oneTriangle(40));
    auto *item = add<QGMeshItem>(mesh);
    ASSERT_NE(item, nullptr);
    // Edges are kept as pairs of end points, 3 * 2 = 6, while the corners they share are listed
    // once each.
    EXPECT_EQ(item->getEdgePoints().size(), 6);
    EXPECT_EQ(item->getVertexPoints().size(), 3);
    for (QGMarkerItem *m : item->getVertexMarkers()) {
        EXPECT_FALSE(m->isVisible());
    }
    // At y = -10 the slanted edges are at x = -25 and 25, so this sample is well clear of the
    // lines and would show a fill if there were one.
    EXPECT_TRUE(isWhite(colourAt(QPointF(0, -10)))) << "no fill once meshed";
    EXPECT_LT(darkestAround(QPointF(0, -40)).red(), 200) << "the edge line";

    // The element stays the same and only its mesh is replaced, so the points the item holds from
    // the first mesh must be given up on update. (20, -20) is a corner of the smaller triangle
    // alone.
    mesh->setMesh(oneTriangle(20));
    view.updateElement(mesh);
    EXPECT_TRUE(item->getVertexPoints().contains(QPointF(20, -20))) << "rebuilt from the new mesh";
}

TEST_F(ItemView, ProcessedVolumeLabelsItsVolumeInTheProjectUnit)
{
    auto volume = std::make_shared<ElementVolume>();
    volume->setProjection(1);
    volume->setPolygon(
        QPolygonF(QVector<QPointF>{{-40, -40}, {40, -40}, {40, 40}, {-40, 40}, {-40, -40}}));
    volume->setMethod(1);
    volume->setVolume(12.5);
    auto *item = add<QGVolumeItem>(volume);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->getLabelItem()->isVisible()) << "no label before processing";

    volume->setStatus(2);
    view.updateElement(volume);
    // The expected text is built with the program's own unit helpers and the current locale, so
    // the test does not depend on the decimal sign of the machine it runs on.
    const ktdefs::UNITS meter = ktdefs::unitFromString("meter");
    const QString unit = QString(" [%1]").arg(ktdefs::unit2shortQString(meter, 3));
    EXPECT_TRUE(item->getLabelItem()->isVisible());
    EXPECT_EQ(item->getLabelText()->getText(),
              "(REB_P) " + QLocale().toString(12.5, 'f', ktdefs::unitPrec(3, meter, 3)) + unit);
    EXPECT_EQ(item->getLabelText()->getPos(), QPointF(0, 0)) << "centred on the area";

    // A value close to the largest double stands for a missing result and must read "---" instead
    // of a number with hundreds of digits.
    volume->setVolume(0.9 * std::numeric_limits<double>::max());
    view.updateElement(volume);
    EXPECT_EQ(item->getLabelText()->getText(), "---" + unit);
    EXPECT_TRUE(isGreen(colourAt(QPointF(-30, -30))));
}

// ---- photo matches ----

std::shared_ptr<ElementPhotoMatch> photoMatch(const cv::Mat &H)
{
    auto photo = std::make_shared<ElementPhotoMatch>();
    photo->setHomography(H);
    return photo;
}

TEST_F(ItemView, PhotoNotLoadedYetIsItsRectangleThroughTheHomography)
{
    // Scales by 0.5 and shifts by (10, 20). Without an image the item assumes 100 by 100 pixels:
    // corner 3 lands at 0.5 * 100 + 10 = 60 and 0.5 * 100 + 20 = 70, the centre at (35, 45).
    auto photo = photoMatch((cv::Mat_<double>(3, 3) << 0.5, 0, 10, 0, 0.5, 20, 0, 0, 1));
    photo->setMarked(true);
    auto *item = add<QGPhotoMatchItem>(photo);
    ASSERT_NE(item, nullptr);
    // Orange (255, 165, 0) mixed half and half with the white ground gives green (165 + 255) / 2 =
    // 210 and blue 255 / 2, rounded to 128.
    EXPECT_TRUE(near(colourAt(QPointF(20, 30)), 255, 210, 128)) << "orange at half transparency";
    EXPECT_TRUE(isWhite(colourAt(QPointF(65, 45))));
    EXPECT_EQ(item->getCornerMarker(3)->getPosition(), QPointF(60, 70));
    EXPECT_EQ(item->getCenterMarker()->getPosition(), QPointF(35, 45));
    EXPECT_EQ(item->getCenterMarker()->parentItem(), view.getRootItem())
        << "beside the photo, not distorted by it";
    EXPECT_TRUE(item->getCenterMarker()->isVisible());
}

TEST_F(ItemView, PhotoCornerFollowsAPerspectiveHomography)
{
    // The non-zero first entries of the last row make this a true perspective, which scaling,
    // rotation and shear cannot reproduce.
    const cv::Mat H = (cv::Mat_<double>(3, 3) << 0.6, 0.1, -40, 0.05, 0.5, -30, 0.002, 0.001, 1);
    auto photo = photoMatch(H);
    auto image = std::make_shared<QImage>(100, 100, QImage::Format_RGB32);
    image->fill(QColor(0, 0, 255));
    photo->rawImage = image;
    photo->drawImage = image;
    photo->setTransparency(0);
    photo->setMarked(true);
    auto *item = add<QGPhotoMatchItem>(photo);
    ASSERT_NE(item, nullptr);
    // Applies the homography by hand, including the division by w. For (100, 100), w is 0.2 + 0.1
    // + 1 = 1.3, so the corner is at about (30 / 1.3, 25 / 1.3) = (23.1, 19.2); without the
    // division it would be (30, 25).
    auto map = [&](double x, double y) {
        const double w = 0.002 * x + 0.001 * y + 1;
        return QPointF((0.6 * x + 0.1 * y - 40) / w, (0.05 * x + 0.5 * y - 30) / w);
    };
    const QPointF corner = map(100, 100);
    EXPECT_NEAR(item->getCornerMarker(3)->getPosition().x(), corner.x(), 1e-9);
    EXPECT_NEAR(item->getCornerMarker(3)->getPosition().y(), corner.y(), 1e-9);
    EXPECT_TRUE(near(colourAt(map(95, 95)), 0, 0, 255)) << "just inside the far corner";
    EXPECT_TRUE(isWhite(colourAt(map(106, 106)))) << "just outside it";
}

// Expected levels: the full image, level 0, serves while fewer than four image pixels fall on a
// screen pixel. From there each doubling goes one level up, 4 to 1, 8 to 2 and 16 to 3, until
// level 4 is the limit.
struct LevelCase
{
    const char *name;
    double pixelsPerScreenPixel;
    int level;
};

class PhotoLevel : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(PhotoLevel, CoarserLevelOnceAScreenPixelCoversFourImagePixels)
{
    QGPhotoMatchItem item;
    // The view resolution passed next is the case's factor times this base, so their ratio gives
    // back the number of image pixels per screen pixel.
    item.baseResolution = 0.01;
    EXPECT_EQ(item.levelFor(GetParam().pixelsPerScreenPixel * 0.01), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Zooms, PhotoLevel,
                         ::testing::Values(LevelCase{"closeUp", 0.5, 0}, LevelCase{"three", 3, 0},
                                           LevelCase{"four", 4, 1}, LevelCase{"eight", 8, 2},
                                           LevelCase{"sixteen", 16, 3},
                                           LevelCase{"farAwayAtMostFour", 1000, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ItemView, PhotoIsDrawnFromThePyramidLevelTheZoomAsks)
{
    auto image = std::make_shared<QImage>(400, 400, QImage::Format_RGB32);
    image->fill(QColor(0, 0, 255));
    // At 0.05 units per image pixel the 400 pixels span 20 units, from -10 to 10, so the sample at
    // the origin hits the middle of the photo.
    auto photo = photoMatch((cv::Mat_<double>(3, 3) << 0.05, 0, -10, 0, 0.05, -10, 0, 0, 1));
    photo->rawImage = image;
    photo->drawImage = image;
    photo->setTransparency(0);
    section->addChild(photo);
    // The item is put together by hand so that baseResolution, which matches the scale in the
    // homography, is set before notify hands over the photo.
    auto *item = new QGPhotoMatchItem(nullptr);
    item->baseResolution = 0.05;
    item->setViewAbleElement(section);
    item->setColorSetting(view.getColorSetting());
    QObject::connect(&view, &MVCViewer2d::changedViewRes, item, &QGBaseItem::setViewResolution);
    // The connection above reports later zoom changes only, so the resolution that already applies
    // has to be passed once directly.
    item->setViewResolution(view.getViewRes());
    item->setParentItem(view.getRootItem());
    item->notify(photo);
    ASSERT_EQ(item->levelFor(view.getViewRes()), 1);
    auto pyramid = item->getPyramid();
    ASSERT_NE(pyramid, nullptr);
    std::shared_ptr<QImage> level1;
    // The level may not be ready at the first request, so the request is repeated for up to 20
    // seconds while Qt events are processed. Each request that yields a tile is paired with a
    // release, and level1 keeps the image beyond it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto tile = std::dynamic_pointer_cast<QImageTile>(pyramid->requestTile(1));
            if (tile) {
                level1 = tile->getData();
                pyramid->releaseTile(1);
            }
            return level1 != nullptr;
        },
        20000));
    // Marks the level, so the drawing tells which one was used.
    level1->fill(QColor(255, 0, 0));
    EXPECT_TRUE(near(colourAt(QPointF(0, 0)), 255, 0, 0)) << "level 1 when zoomed out";
    // Zooming in brings the ratio below four image pixels per screen pixel. The red level 1 must
    // then give way to the blue full image.
    zoom(6);
    ASSERT_EQ(item->levelFor(view.getViewRes()), 0);
    EXPECT_TRUE(near(colourAt(QPointF(0, 0)), 0, 0, 255)) << "the full image up close";
    // Deleting a graphics item takes it out of its parent's children, so the root item will not
    // delete it a second time.
    delete item;
}

TEST_F(ItemView, PhotoInHandleModeShowsCornerHandlesOnlyAndAProcessedOneNone)
{
    auto photo = photoMatch(cv::Mat::eye(3, 3, CV_64F));
    photo->setHandleMode(true);
    photo->setMarked(true);
    auto *item = add<QGPhotoMatchItem>(photo);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->getCenterMarker()->isVisible());
    for (int i = 0; i < 4; ++i) {
        QGMarkerItem *m = item->getCornerMarker(i);
        EXPECT_TRUE(m->isVisible());
        EXPECT_EQ(m->getMarkerType(), 2);
        // The corner markers need a palette of their own: entry 15 is replaced by the view's entry
        // 3. The check after the loop proves that this happened in a copy, since a shared palette
        // would have changed for the whole view.
        EXPECT_EQ(m->getColorSetting()->colors[15], view.getColorSetting()->colors[3]);
    }
    EXPECT_NE(view.getColorSetting()->colors[15], view.getColorSetting()->colors[3])
        << "the view's own palette is left alone";
    // Handle mode stays switched on, yet the processed status hides the corners.
    photo->setStatus(2);
    view.updateElement(photo);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(item->getCornerMarker(i)->isVisible());
    }
}

TEST_F(ItemView, PhotoWithANewDrawImageGetsANewPyramid)
{
    auto photo = photoMatch(cv::Mat::eye(3, 3, CV_64F));
    photo->drawImage = std::make_shared<QImage>(64, 64, QImage::Format_RGB32);
    photo->drawImage->fill(Qt::red);
    auto *item = add<QGPhotoMatchItem>(photo);
    ASSERT_NE(item, nullptr);
    auto first = item->getPyramid();
    ASSERT_NE(first, nullptr);
    view.updateElement(photo);
    EXPECT_EQ(item->getPyramid(), first) << "the same image keeps its pyramid";
    // Same size and format as before, so the item cannot tell the images apart by their dimensions
    // and has to notice that the image object itself was exchanged.
    photo->drawImage = std::make_shared<QImage>(64, 64, QImage::Format_RGB32);
    photo->drawImage->fill(Qt::green);
    view.updateElement(photo);
    EXPECT_NE(item->getPyramid(), first);
}

// ---- vectorizer results ----

// A group holding a line from (-40, 0) to (40, 0) on the given layer.
struct VectorLine
{
    std::shared_ptr<ElementVectorizerGroup> group = std::make_shared<ElementVectorizerGroup>();
    std::shared_ptr<ElementVecLine> line = std::make_shared<ElementVecLine>();
    std::shared_ptr<ElementVecPoint> a = std::make_shared<ElementVecPoint>();
    std::shared_ptr<ElementVecPoint> b = std::make_shared<ElementVecPoint>();

    explicit VectorLine(const QString &layer, QPointF from = {-40, 0}, QPointF to = {40, 0})
    {
        // Clears whatever colours a new group starts with, so that "walls" is the one layer with a
        // known colour.
        group->layerColors.clear();
        group->layerColors.insert("walls", "#00c000");
        a->setPosition(from.x(), from.y(), 0);
        b->setPosition(to.x(), to.y(), 0);
        group->addChild(line);
        // The group gives a new line its current layer.
        line->setLayerName(layer);
        line->addChild(a);
        line->addChild(b);
    }
};

TEST_F(ItemView, VectorLineTakesItsLayerColourAndTheSelectionColour)
{
    VectorLine v("walls");
    section->addChild(v.group);
    auto *item = add<QGVecLineItem>(v.line);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getLineColor(), QColor("#00c000"));
    const QColor drawn = colourAt(QPointF(0, 0));
    // The layer colour has green 192 and red 0. The margin of 100 leaves room for the smoothed
    // edges of a thin line.
    EXPECT_GT(drawn.green(), drawn.red() + 100);

    v.line->setSelected(true);
    view.updateElement(v.line);
    EXPECT_EQ(item->getLineColor(), view.getColorSetting()->colors[39]);
    v.line->setSelected(false);
    view.updateElement(v.line);
    EXPECT_EQ(item->getLineColor(), QColor("#00c000")) << "back to the layer's colour";

    // The status is set on the group but the line is the element updated, so the line has to look
    // up its parent's status when it is redrawn.
    v.group->setStatus(2);
    view.updateElement(v.line);
    const QColor grey = colourAt(QPointF(0, 0));
    EXPECT_LT(std::abs(grey.red() - grey.green()), 20) << "grey once the group is processed";
}

TEST_F(ItemView, VectorLineOfCoincidentEndsStaysDrawable)
{
    VectorLine v("walls", {10, 10}, {10, 10});
    section->addChild(v.group);
    auto *item = add<QGVecLineItem>(v.line);
    ASSERT_NE(item, nullptr);
    // Ends that coincide would give a line of length zero with an empty shape, which could not be
    // picked. The item stretches it to 1e-5, too short to be seen.
    EXPECT_DOUBLE_EQ(item->getLocalLine().length(), 1e-5);
    EXPECT_FALSE(item->shape().isEmpty());
}

TEST_F(ItemView, VectorPointIsACircleOrWhereLinesMeetASquare)
{
    VectorLine v("walls");
    section->addChild(v.group);
    // The point hangs under its line only, so it has one parent.
    view.updateElement(v.b);
    auto *end = itemOf<QGVecPointItem>(v.b);
    ASSERT_NE(end, nullptr);
    const double r = view.getViewRes();
    // Inside the square of the symbol, outside its circle.
    const QPointF corner(40 + 3.4 * r, 3.4 * r);
    EXPECT_GT(colourAt(corner).red(), 150) << "outside the circle";
    EXPECT_TRUE(near(colourAt(QPointF(40, 0)), 159, 159, 255)) << "a light circle";

    auto other = std::make_shared<ElementVecLine>();
    v.group->addChild(other);
    // The end point now has two lines as parents, which is what turns its symbol from a light
    // circle into a dark square.
    other->addChild(v.b);
    view.updateElement(v.b);
    EXPECT_TRUE(near(colourAt(QPointF(40, 0)), 63, 63, 159)) << "dark where two lines meet";
    EXPECT_LT(colourAt(corner).red(), 100) << "and square";

    v.group->setStatus(2);
    view.updateElement(v.b);
    // Half of 7 pixels is 3.5; the other 2 pixels are the margin that the bounding rectangle adds
    // around the symbol.
    EXPECT_NEAR(end->boundingRect().width() / r, 3.5 + 2, 1e-6) << "half the size, processed";
    other->clearLinks();
}

TEST_F(ItemView, VectorCurveIsDrawnInTheLineColour)
{
    auto curve = std::make_shared<ElementVecCurve>();
    curve->curve = Curve::create(CurvePolygon);
    // Two points give a straight line at y = 20, so its middle at x = 0 is certain to be on the
    // curve.
    curve->curve->setControlPoints({point3(-40, 20, 0), point3(40, 20, 0)});
    auto *item = add<QGVecCurveItem>(curve);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(near(colourAt(QPointF(0, 20)), 255, 64, 255, 20)) << "palette entry 38";
}

TEST_F(ItemView, PointSearchCrossIsHiddenWithoutResultAndKeepsItsScreenSize)
{
    auto find = std::make_shared<ElementLinePointFind>();
    auto *item = add<QGVecPointFindItem>(find);
    ASSERT_NE(item, nullptr);
    // No motion has been set yet, so there is no place to draw the cross.
    EXPECT_FALSE(item->isVisible());
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    // The last column of the 4 by 4 motion holds the shift, which places the cross at (20, -30).
    M.at<double>(0, 3) = 20;
    M.at<double>(1, 3) = -30;
    find->setMotion(M);
    view.updateElement(find);
    EXPECT_TRUE(item->isVisible());
    zoom(-2);
    EXPECT_NEAR(item->mapToParent(QPointF(0, 0)).x(), 20, 1e-9);
    // Dividing by the new resolution turns the width back into pixels. It must still be 40 after
    // zooming out, while the position in the scene has not moved.
    EXPECT_NEAR(item->sceneBoundingRect().width() / view.getViewRes(), 40, 1e-6);
}

TEST_F(ItemView, ContourVectorizerAreaIsFramedInTheProcessColours)
{
    auto contour = std::make_shared<ElementContourVectorizer>();
    // The area spans x from -50 to 10 and y from -30 to 10, so the sample at (-20, -10) is its
    // centre.
    contour->setSelectedArea(QRectF(-50, -30, 60, 40));
    auto *item = add<QGContourItem>(contour);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->zValue(), 3);
    EXPECT_TRUE(isOrange(colourAt(QPointF(-20, -10))));
    contour->setSelected(true);
    view.updateElement(contour);
    EXPECT_TRUE(isYellow(colourAt(QPointF(-20, -10))));
}

TEST_F(ItemView, AutoVectorizerShowsItsAreaWithTwoHandles)
{
    auto vec = std::make_shared<ElementAutoVectorizer>();
    vec->setSelectedArea(QRectF(-50, -30, 60, 40));
    vec->setMarked(true);
    auto *item = add<QGAutoVectorizerItem>(vec);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(isOrange(colourAt(QPointF(-20, -10))));
    // Two opposite corners are enough to resize the rectangle: marker 0 has the smallest x and
    // largest y, marker 3 the reverse. Marker 1 is left without a parent and so is not part of the
    // item.
    EXPECT_EQ(item->getCornerMarker(0)->getPosition(), QPointF(-50, 10));
    EXPECT_EQ(item->getCornerMarker(3)->getPosition(), QPointF(10, -30));
    EXPECT_EQ(item->getCornerMarker(0)->parentItem(), item);
    EXPECT_EQ(item->getCornerMarker(1)->parentItem(), nullptr);
}

} // namespace
