/*
 * Checks how the graphics items of the 2D view turn elements into geometry, labels, markers and
 * pixels. A typical test fills an element, passes it to add() of ItemView, which makes it a child
 * of the section and updates the view, and then reads the matching item or a grabbed pixel. A
 * later change to the element reaches the item through view.updateElement() or a direct notify(),
 * so one of them has to run before the next check. Other tests use bare items without a view,
 * where geometry alone matters. Settings live in the shared ConfigFileHandler instance, so tests
 * that change one put the usual value back at their end.
 */
#include "PyramideImageCache.h"
#include "PyramideImageRunnable.h"
#include "Viewer2dItemView.h"
#include "elements/ElementAngle.h"
#include "elements/ElementArea.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMerger.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementSelect.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "items2d/Viewer2dVisBase.h"
#include "items2d/Viewer2dVisPro.h"
#include "views/MVCViewer2d.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsEffect>
#include <QGraphicsScene>
#include <QLocale>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

using viewer2dtest::ItemView;
using viewer2dtest::point3;

// ---- item base ----

TEST(QGBaseItem, WithoutElementStoresResolutionOnly)
{
    QGBaseItem item(nullptr, ElementType::Dist);
    // The return value tells whether the item was rebuilt. With no element there is nothing to
    // rebuild from, so the call is false although the resolution is kept.
    EXPECT_FALSE(item.setViewResolution(0.5));
    EXPECT_EQ(item.getViewResolution(), 0.5);
    EXPECT_EQ(item.type(), 1005);
    EXPECT_TRUE(item.boundingRect().isNull());
}

// One input of setBoundRect() and the rectangle it must yield at the resolution a new item starts
// with.
struct BoundCase
{
    const char *name;
    QRectF given;
    // Switches the growth on; when false, fac has no effect and the rectangle is just normalised.
    bool resAdjust;
    // Growth per side in screen pixels, multiplied by the item's resolution to get item units.
    double fac;
    QRectF expected;
};

class BoundRect : public ::testing::TestWithParam<BoundCase>
{
};

TEST_P(BoundRect, NormalisedGrownAndStored)
{
    const BoundCase &c = GetParam();
    QGBaseItem item(nullptr, ElementType::Abstract);
    QRectF r = c.given;
    // The rectangle goes in by reference and is overwritten with the result, so the input is
    // copied from the constant parameter first.
    item.setBoundRect(r, c.resAdjust, c.fac);
    EXPECT_EQ(r, c.expected) << "the caller's rectangle receives the result";
    EXPECT_EQ(item.boundingRect(), c.expected);
    QPainterPath expectedShape;
    expectedShape.addRect(c.expected);
    EXPECT_EQ(item.shape(), expectedShape) << "without a path the shape is the rectangle";
}

// The expected values rest on a starting resolution of 0.001. Ten pixels add 10 * 0.001 = 0.01 per
// side, so the empty rectangle at the origin becomes 0.02 wide. In the last case (2, 2, -2, -2) is
// first normalised to (0, 0, 2, 2) and then grown by 0.001 per side, giving a width of 2.002.
INSTANTIATE_TEST_SUITE_P(Rectangles, BoundRect,
                         ::testing::Values(BoundCase{"pointGrowsTenPixels", QRectF(0, 0, 0, 0),
                                                     true, 10, QRectF(-0.01, -0.01, 0.02, 0.02)},
                                           BoundCase{"negativeWidthNormalised", QRectF(5, 1, -4, 2),
                                                     false, 10, QRectF(1, 1, 4, 2)},
                                           BoundCase{"negativeBothGrowOnePixel",
                                                     QRectF(2, 2, -2, -2), true, 1,
                                                     QRectF(-0.001, -0.001, 2.002, 2.002)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(QGBaseItem, NotifyCopiesSelectionAndVisibility)
{
    QGBaseItem item(nullptr, ElementType::Text);
    // Qt ignores setSelected(true) on an item without this flag, so the selection check below
    // would fail without it.
    item.setFlag(QGraphicsItem::ItemIsSelectable);
    auto text = std::make_shared<ElementText>();
    text->setSelected(true);
    text->setVisible(false);
    item.notify(text);
    EXPECT_FALSE(item.isVisible());
    // Qt also refuses to select an invisible item. The item is still hidden when this second
    // notify starts, so it has to copy the visibility before the selection; in the other order the
    // selection would be lost.
    text->setVisible(true);
    item.notify(text);
    EXPECT_TRUE(item.isVisible());
    EXPECT_TRUE(item.isSelected());
    text->setSelected(false);
    // The element was deselected without a notify. The rebuild started by the new resolution reads
    // the element again, which is how the item loses its selection here.
    EXPECT_TRUE(item.setViewResolution(0.2)) << "with an element the item is rebuilt";
    EXPECT_FALSE(item.isSelected());
}

// ---- marker ----

TEST(QGMarkerItem, FullTransformScalesAndRotatesAboutThePosition)
{
    QGMarkerItem marker(1);
    // The point (1, 0) turned by a quarter turn is (0, 1), scaled by 0.01 it is (0, 0.01), and
    // moved to the position it is (10, 20.01).
    marker.setFullTransform(QPointF(10, 20), M_PI / 2, 0.01);
    const QPointF p = marker.mapToParent(QPointF(1, 0));
    EXPECT_NEAR(p.x(), 10, 1e-12);
    EXPECT_NEAR(p.y(), 20.01, 1e-12);
    // The resolution replaces the scale but must leave angle and position alone. Lengths are
    // compared instead of points, so the rotation plays no part: half the resolution gives half
    // the length.
    marker.setViewResolution(0.004);
    const double big =
        QLineF(marker.mapToParent(QPointF()), marker.mapToParent(QPointF(1, 0))).length();
    marker.setViewResolution(0.002);
    const double small =
        QLineF(marker.mapToParent(QPointF()), marker.mapToParent(QPointF(1, 0))).length();
    EXPECT_NEAR(small, big / 2, 1e-12);
    EXPECT_EQ(marker.getPosition(), QPointF(10, 20));
}

// A marker type and the rectangle of its symbol in marker units, before the margin is added.
struct MarkerRectCase
{
    const char *name;
    int type;
    QRectF pixels;
};

class MarkerRect : public ::testing::TestWithParam<MarkerRectCase>
{
};

TEST_P(MarkerRect, FirstMatchingSymbolSetsTheRectangle)
{
    const MarkerRectCase &c = GetParam();
    QGMarkerItem marker(1);
    marker.setMarkerType(c.type);
    // The margin is ten times the resolution, though the symbol itself is measured in pixels. At a
    // resolution of 0.001 d is 0.01, so a symbol from -6 to 6 gets a rectangle from -6.01 to 6.01.
    const double d = 10 * marker.getViewResolution();
    EXPECT_EQ(marker.boundingRect(), c.pixels.adjusted(-d, -d, d, d));
}

// The type is a set of bits, and one symbol decides the size when several are set: 0x1 alone gives
// 12 units, but 0x1 with 0x20 gives the 24 units of the larger symbol.
INSTANTIATE_TEST_SUITE_P(
    Types, MarkerRect,
    ::testing::Values(MarkerRectCase{"framedCross", 0x1, QRectF(-6, -6, 12, 12)},
                      MarkerRectCase{"scanOverCross", 0x1 | 0x20, QRectF(-12, -12, 24, 24)},
                      MarkerRectCase{"arrow", 0x4, QRectF(-13, -13, 27, 27)},
                      MarkerRectCase{"arrowHead", 0x10, QRectF(-1, -6, 17, 12)},
                      MarkerRectCase{"bigCircle", 0x80, QRectF(-40, -40, 80, 80)},
                      MarkerRectCase{"hexagonKeepsTheLast", 0x10000, QRectF(-6, -6, 12, 12)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QGMarkerItem, WithoutPaletteTakesTheSecondBuiltInOne)
{
    QGraphicsScene scene;
    auto *marker = new QGMarkerItem(1);
    // The scene takes ownership of the marker, so the test does not delete it.
    scene.addItem(marker);
    // With scale 1 a marker unit is a scene unit, and the render below maps 40 scene units to 40
    // pixels. Image pixel (17, 17) therefore starts at scene position (-3, -3), inside the frame
    // and off both axes.
    marker->setFullTransform(QPointF(0, 0), 0, 1);
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    scene.render(&painter, QRectF(0, 0, 40, 40), QRectF(-20, -20, 40, 40));
    painter.end();
    EXPECT_EQ(marker->getColorSetting(), ConfigFileHandler::getInstance()->getColorSetting(false));
    // Palette entry 15 of the second palette is blue: the fill of the frame.
    const QColor fill = image.pixelColor(17, 17);
    EXPECT_GT(fill.blue(), fill.red() + 40);
}

// ItemView already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class MarkerZoom : public ItemView, public ::testing::WithParamInterface<int>
{
};

TEST_P(MarkerZoom, ScreenSizeStaysConstant)
{
    auto dist = std::make_shared<ElementDist>();
    dist->setStartPoint(point3(-50, 0, 0));
    dist->setEndPoint(point3(50, 0, 0));
    dist->setStartPointProj(point3(-50, 0, 0));
    dist->setEndPointProj(point3(50, 0, 0));
    dist->setFlags(0x800 | 0x4000);
    auto *item = add<QGDistItem>(dist);
    ASSERT_NE(item, nullptr);
    zoom(GetParam());
    // Scene units per screen pixel, read after the zoom because each step changes it.
    const double res = view.getViewRes();
    QGMarkerItem *marker = item->getStartMarker();
    const QPointF a = marker->mapToScene(QPointF(0, 0));
    const QPointF b = marker->mapToScene(QPointF(5, 0));
    // Five marker units must span five screen pixels at every tested zoom, which is 5 * res in
    // scene units.
    EXPECT_NEAR(QLineF(a, b).length(), 5 * res, 1e-9);
    const QPoint centre = pixelOf(QPointF(-50, 0));
    // The same check through the view's own mapping. It returns whole pixels, hence the tolerance
    // of one, and the absolute value in y makes the check independent of the direction of the
    // axis.
    const QPoint onFrame = view.mapFromScene(marker->mapToScene(QPointF(5, 5)));
    EXPECT_NEAR(onFrame.x() - centre.x(), 5, 1);
    EXPECT_NEAR(std::abs(onFrame.y() - centre.y()), 5, 1);
}

// Negative values press the minus key, positive ones the plus key, and 0 keeps the fitted view.
INSTANTIATE_TEST_SUITE_P(Zooms, MarkerZoom, ::testing::Values(-2, 0, 3, 8));

// ---- text ----

TEST_F(ItemView, ConstantSizeTextKeepsItsPixelsAndScaledTextItsSceneSize)
{
    auto fixed = std::make_shared<ElementText>();
    fixed->setText("Fixed");
    // The bit 0x10 keeps the text at a constant screen size; without it the text scales with the
    // scene.
    fixed->setFlags(0x10);
    auto scaled = std::make_shared<ElementText>();
    scaled->setText("Scaled");
    scaled->setFlags(0);
    auto *fixedItem = add<QGTextItem>(fixed);
    auto *scaledItem = add<QGTextItem>(scaled);
    ASSERT_TRUE(fixedItem && scaledItem);
    const double res0 = view.getViewRes();
    // Dividing a scene width by the resolution gives pixels. The constant text is compared in
    // pixels, the scaled one in scene units.
    const double fixedPx0 = fixedItem->getWrapper()->sceneBoundingRect().width() / res0;
    const double scaledScene0 = scaledItem->getWrapper()->sceneBoundingRect().width();
    // No element is updated after this. The view itself has to pass the new resolution on to its
    // items, or the constant text would grow with the zoom.
    zoom(4);
    const double res1 = view.getViewRes();
    EXPECT_NEAR(fixedItem->getWrapper()->sceneBoundingRect().width() / res1, fixedPx0,
                fixedPx0 * 1e-6);
    EXPECT_NEAR(scaledItem->getWrapper()->sceneBoundingRect().width(), scaledScene0,
                scaledScene0 * 1e-6);
}

TEST_F(ItemView, CentredTextHasItsCentreOnTheAnchorOtherwiseItsCorner)
{
    for (unsigned flags : {0x10u, 0x1010u}) {
        SCOPED_TRACE(flags);
        auto text = std::make_shared<ElementText>();
        text->setText("Anchor");
        text->setPos(QPointF(20, 30));
        // The bit 0x1000 puts the centre of the text on the anchor; 0x10 alone puts a corner
        // there.
        text->setFlags(flags);
        auto *item = add<QGTextItem>(text);
        ASSERT_NE(item, nullptr);
        const QRectF r = item->getWrapper()->sceneBoundingRect();
        const QPointF anchor = view.getRootItem()->mapToScene(QPointF(20, 30));
        if (flags & 0x1000) {
            EXPECT_NEAR(r.center().x(), anchor.x(), 1e-9);
            EXPECT_NEAR(r.center().y(), anchor.y(), 1e-9);
        } else {
            EXPECT_NEAR(r.left(), anchor.x(), 1e-9);
            // Whether the anchor lies on the top or the bottom edge of the scene rectangle depends
            // on the direction of the y axis, so the nearer of the two counts.
            EXPECT_NEAR(std::min(std::abs(r.top() - anchor.y()), std::abs(r.bottom() - anchor.y())),
                        0, 1e-9);
        }
    }
}

TEST_F(ItemView, ShadowFollowsTheElementAndSelectionShowsTheAnchor)
{
    auto text = std::make_shared<ElementText>();
    text->setText("Shade");
    text->setShadow(true);
    text->setShadowColor(Qt::darkGreen);
    auto *item = add<QGTextItem>(text);
    ASSERT_NE(item, nullptr);
    auto *effect = qobject_cast<QGraphicsDropShadowEffect *>(item->getWrapper()->graphicsEffect());
    // The cast gives null both when no effect is set and when it is of another kind.
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->blurRadius(), 3);
    EXPECT_EQ(effect->offset(), QPointF(1, 1));
    EXPECT_EQ(effect->color(), QColor(Qt::darkGreen));
    EXPECT_FALSE(item->getAnchorMarker()->isVisible());

    // Setting values on the element changes nothing on screen by itself; updateElement() makes the
    // item drop the effect and show its anchor.
    text->setShadow(false);
    text->setSelected(true);
    view.updateElement(text);
    EXPECT_EQ(item->getWrapper()->graphicsEffect(), nullptr);
    EXPECT_TRUE(item->getAnchorMarker()->isVisible());
}

TEST_F(ItemView, EnterEndsAnEditAndWritesTheText)
{
    auto text = std::make_shared<ElementText>();
    text->setText("old");
    auto *item = add<QGTextItem>(text);
    ASSERT_NE(item, nullptr);
    QGTextItemWrapper *wrapper = item->getWrapper();
    // Makes the text editable directly, without the mouse action a user would need.
    wrapper->setTextInteractionFlags(Qt::TextEditorInteraction);
    // The keys are sent to the view, which forwards them to the focus item of the scene. The
    // wrapper therefore needs the scene's focus before typing starts.
    view.setFocus();
    wrapper->setFocus();
    // Moves the cursor behind the existing text, so that typing "er" after "old" makes "older".
    QTest::keyClick(&view, Qt::Key_End);
    QTest::keyClicks(&view, "er");
    EXPECT_EQ(text->getText(), "old") << "nothing is written before Enter";
    // Return ends the edit: it writes the text to the element, adds no line break and takes the
    // focus away.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(text->getText(), "older");
    EXPECT_FALSE(wrapper->hasFocus());
}

// ---- measurement labels ----

struct UnitCase
{
    // The lengths belong to a distance of 5 metres and the areas to a square of 4 square metres,
    // both converted to the unit. Decimals and symbol are what the label must use for it.
    const char *name;
    const char *unit;
    double length;
    int lengthDecimals;
    const char *lengthSymbol;
    double area;
    int areaDecimals;
    const char *areaSymbol;
};

class MeasurementLabels : public ItemView, public ::testing::WithParamInterface<UnitCase>
{
protected:
    void SetUp() override
    {
        // The unit is set before the view and its items exist, so the first label text is already
        // built with it.
        ConfigFileHandler::getInstance()->setQString("GlobalUnit", GetParam().unit);
        ItemView::SetUp();
    }
    void TearDown() override
    {
        // The configuration outlives the test. Later tests expect labels in metres, such as "[m]"
        // for coinciding points, and would fail with another unit left behind.
        ConfigFileHandler::getInstance()->setQString("GlobalUnit", "meter");
        ItemView::TearDown();
    }
};

QString number(double value, int decimals)
{
    // Uses the system locale, as the expected labels must: 5 with four decimals is "5.0000" or
    // "5,0000" depending on the machine.
    return QLocale::system().toString(value, 'f', decimals);
}

TEST_P(MeasurementLabels, DistanceAreaAndAngleInTheGlobalUnit)
{
    const UnitCase &c = GetParam();
    auto dist = std::make_shared<ElementDist>();
    dist->setStartPoint(point3(0, 0, 0));
    // A 3-4-5 triangle, so the distance is exactly 5 metres: "5.0000 [m]", "500.00 [cm]", "5000.0
    // [mm]" or "16.4042 [ft]".
    dist->setEndPoint(point3(3, 4, 0));
    dist->setStartPointProj(point3(0, 0, 0));
    dist->setEndPointProj(point3(3, 4, 0));
    // The bit 0x400 shows the label; the area below has its label visible without any flag being
    // set.
    dist->setFlags(0x400);
    auto *distItem = add<QGDistItem>(dist);
    ASSERT_NE(distItem, nullptr);
    EXPECT_EQ(distItem->getLabelText()->getText(),
              number(c.length, c.lengthDecimals) +
                  QString(" [%1]").arg(QString::fromUtf8(c.lengthSymbol)));
    EXPECT_TRUE(distItem->getLabelItem()->isVisible());

    auto area = std::make_shared<ElementArea>();
    // The first point is repeated to close the ring. The square of 2 by 2 metres gives 4 square
    // metres, or 43.056 square feet.
    area->setPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}));
    auto *areaItem = add<QGAreaItem>(area);
    ASSERT_NE(areaItem, nullptr);
    EXPECT_EQ(areaItem->getLabelText()->getText(),
              number(c.area, c.areaDecimals) +
                  QString(" [%1]").arg(QString::fromUtf8(c.areaSymbol)));
    EXPECT_TRUE(areaItem->getLabelItem()->isVisible());

    // The two arms are perpendicular, so the label reads 90 degrees with three decimals whichever
    // length unit is set.
    auto angle = std::make_shared<ElementAngle>();
    angle->setOriginPoint(QPointF(0, 0));
    angle->setStartPoint(QPointF(0, 10));
    angle->setEndPoint(QPointF(10, 0));
    angle->setFlags(0x400);
    auto *angleItem = add<QGAngleItem>(angle);
    ASSERT_NE(angleItem, nullptr);
    EXPECT_EQ(angleItem->getLabelText()->getText(), number(90, 3) + QChar(0xB0));
}

// A foot is 0.3048 metres: 5 / 0.3048 is about 16.4042, and 4 / 0.3048 squared is about 43.0556.
// The number of decimals falls as the unit gets smaller.
INSTANTIATE_TEST_SUITE_P(
    Units, MeasurementLabels,
    ::testing::Values(UnitCase{"metre", "meter", 5, 4, "m", 4, 4, "m\u00b2"},
                      UnitCase{"centimetre", "centimeter", 500, 2, "cm", 40000, 0, "cm\u00b2"},
                      UnitCase{"millimetre", "millimeter", 5000, 1, "mm", 4e6, 0, "mm\u00b2"},
                      UnitCase{"foot", "ft", 16.4041994751, 4, "ft", 43.0556444, 3, "ft\u00b2"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ItemView, LabelsHideWithoutTheLabelFlagAndReadLeftToRight)
{
    auto dist = std::make_shared<ElementDist>();
    dist->setStartPoint(point3(10, 0, 0));
    dist->setEndPoint(point3(0, 0, 0));
    dist->setStartPointProj(point3(10, 0, 0));
    dist->setEndPointProj(point3(0, 0, 0));
    // Without flags the label is hidden, yet its text is still placed and turned, which the checks
    // on angle and position rely on.
    dist->setFlags(0);
    auto *item = add<QGDistItem>(dist);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->getLabelItem()->isVisible());
    // Drawn right to left: turned by a half turn, so it never reads upside down.
    EXPECT_NEAR(item->getLabelText()->getAngle(), 2 * M_PI, 1e-6);
    // Beside the line's middle, above it as in the left-to-right case.
    EXPECT_NEAR(item->getLabelText()->getPos().x(), 5, 1e-9);
    // The offset is ten screen pixels expressed in root units, so it depends on the current zoom:
    // at a resolution of 0.5 it would be 5 units.
    EXPECT_NEAR(item->getLabelText()->getPos().y(), 10 * view.getViewRes(), 1e-9);
}

TEST_F(ItemView, DistanceOfCoincidingPointsHasTheTwentyPixelSquareAsShape)
{
    auto dist = std::make_shared<ElementDist>();
    dist->setStartPoint(point3(5, 5, 0));
    // The points differ by 1 in z but share one projection. The label has to come from the spatial
    // points and read 1, while the shape comes from the projected ones, which have no length.
    dist->setEndPoint(point3(5, 5, 1));
    dist->setStartPointProj(point3(5, 5, 0));
    dist->setEndPointProj(point3(5, 5, 0));
    auto *item = add<QGDistItem>(dist);
    ASSERT_NE(item, nullptr);
    // Half the side of the square: ten pixels on either side of the point, which leaves something
    // to hit although the line is empty.
    const double m = 10 * view.getViewRes();
    const QRectF shape = item->shape().boundingRect();
    EXPECT_NEAR(shape.width(), 2 * m, 1e-9);
    EXPECT_NEAR(shape.center().x(), 5, 1e-9);
    EXPECT_EQ(item->getLabelText()->getText(), number(1, 4) + " [m]");
}

TEST_F(ItemView, AreaMarkersFollowTheVertexCount)
{
    auto area = std::make_shared<ElementArea>();
    area->setSelected(true);
    area->setPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {20, 0}, {20, 20}, {0, 20}}));
    // The pending point gets no marker of its own: four vertices give four markers.
    area->setPendingPoint(QPointF(-10, 10));
    auto *item = add<QGAreaItem>(area);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->getVertexMarkers().size(), 4);
    // One vertex fewer must remove one marker, both from the item's list and from its children.
    area->setPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {20, 0}, {20, 20}}));
    view.updateElement(area);
    ASSERT_EQ(item->getVertexMarkers().size(), 3);
    int inScene = 0;
    // Counts the marker children independently of the list, so a marker dropped from the list but
    // left in the scene would show up as a fourth.
    for (QGraphicsItem *child : item->childItems()) {
        inScene += child->type() == ElementType::Marker ? 1 : 0;
    }
    EXPECT_EQ(inScene, 3) << "no marker is left at the removed vertex";
    EXPECT_EQ(item->getVertexMarkers()[2]->getPosition(), QPointF(20, 20));
    EXPECT_TRUE(item->getVertexMarkers()[0]->isVisible());
}

TEST_F(ItemView, ClosedAreaIsFilledInsideOnly)
{
    auto area = std::make_shared<ElementArea>();
    area->setColor(QColor(0, 0, 255, 255));
    area->setPolygon(
        QPolygonF(QVector<QPointF>{{-60, -60}, {0, -60}, {0, 0}, {-60, 0}, {-60, -60}}));
    add(area);
    const QColor inside = colourAt(QPointF(-20, -40));
    const QColor outside = colourAt(QPointF(40, 40));
    // The fill colour has full alpha, so blue dominates inside while the sample at (40, 40) keeps
    // the light background.
    EXPECT_GT(inside.blue(), 200);
    EXPECT_LT(inside.red(), 60);
    EXPECT_GT(outside.red(), 200);
}

// ---- height points ----

struct HeightCase
{
    const char *name;
    int interpolation;
    // Four switches in the order name, x, y, z, where "1" means on; entries missing at the end
    // count as off.
    QStringList display;
    // The placeholders %X, %Y and %Z stand for the coordinates 1, 2 and 3 with four decimals.
    const char *expected;
};

class HeightLabels : public ItemView, public ::testing::WithParamInterface<HeightCase>
{
};

TEST_P(HeightLabels, TextFollowsTheDisplaySetting)
{
    const HeightCase &c = GetParam();
    // Has to be set before the item is added, because the label is built while the view takes up
    // the element.
    ConfigFileHandler::getInstance()->setQStringList("Point3DTextDisplay", c.display);
    auto hp = std::make_shared<ElementHeightPoint>();
    hp->setName("HP");
    hp->setNumber(7);
    hp->setInterpolation(c.interpolation);
    hp->setPoint3d(point3(1, 2, 3));
    auto *item = add<QGHeightPointItem>(hp);
    ASSERT_NE(item, nullptr);
    const QString n1 = number(1, 4), n2 = number(2, 4), n3 = number(3, 4);
    // The numbers are filled in here because their decimal sign depends on the locale: "HP|7|
    // %Z [m]" becomes "HP|7|     3.0000 [m]" where it is a point.
    QString expected = QString::fromUtf8(c.expected);
    expected.replace("%X", n1).replace("%Y", n2).replace("%Z", n3);
    EXPECT_EQ(item->getLabelText()->getText(), expected);
    // The symbol is drawn in pixels around the point.
    EXPECT_NEAR(item->sceneBoundingRect().width() / view.getViewRes(), 14, 1e-6);
    ConfigFileHandler::getInstance()->setQStringList("Point3DTextDisplay", {"1", "0", "0", "0"});
}

// Values that are switched off leave their separating blanks, so even an empty label has four. The
// unit appears once a coordinate is shown. With interpolation 1 the label shows the name and "---"
// although the name switch is off.
INSTANTIATE_TEST_SUITE_P(
    Settings, HeightLabels,
    ::testing::Values(HeightCase{"nameOnly", 0, {"1", "0", "0", "0"}, "HP|7|     "},
                      HeightCase{"coordinatesOnly", 3, {"0", "1", "1", "1"}, "%X  %Y  %Z [m]"},
                      HeightCase{"heightWithName", 2, {"1", "0", "0", "1"}, "HP|7|     %Z [m]"},
                      HeightCase{"nothing", 0, {"0", "0", "0", "0"}, "    "},
                      HeightCase{"shortListCountsAsOff", 0, {"0", "1"}, "%X     [m]"},
                      HeightCase{"invalidHeight", 1, {"0", "1", "1", "1"}, "HP|7| --- [m]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QGHeightPointItem, WithoutParentNothingHappens)
{
    QGHeightPointItem item;
    auto hp = std::make_shared<ElementHeightPoint>();
    // Without a parent item notify() returns before it stores the element, so neither element nor
    // geometry is set.
    item.notify(hp);
    EXPECT_FALSE(item.getElement());
    EXPECT_TRUE(item.boundingRect().isNull());
}

// ---- scans ----

struct ScanCase
{
    const char *name;
    // Status bits as the cases combine them: 0x4 registered, 0x40 origin, 0x80 virtual, 0x1
    // disabled.
    int status;
    bool selected;
    int markerType;
};

class ScanMarkers : public ItemView, public ::testing::WithParamInterface<ScanCase>
{
};

TEST_P(ScanMarkers, SymbolTellsTheRegistrationStatus)
{
    const ScanCase &c = GetParam();
    section->setStandardView(true);
    auto scan = std::make_shared<ElementScan>();
    scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    scan->setRegStatus(c.status);
    scan->setSelected(c.selected);
    auto *item = add<QGScanItem>(scan);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getPositionMarker()->getMarkerType(), c.markerType);
    // Selectability follows the virtual bit alone, so a disabled virtual scan (0x81) can still be
    // selected while a registered one cannot.
    EXPECT_EQ(bool(item->flags() & QGraphicsItem::ItemIsSelectable), bool(c.status & 0x80));
}

// The disabled bit wins over the others: 0x45 and 0x81 both give marker 64, though without it they
// would give 8192 and 0x10000. Selection changes the marker of a virtual scan from 0x10000 to
// 0x20000.
INSTANTIATE_TEST_SUITE_P(Status, ScanMarkers,
                         ::testing::Values(ScanCase{"registered", 0x4, false, 32},
                                           ScanCase{"origin", 0x44, false, 8192},
                                           ScanCase{"virtual", 0x80, false, 0x10000},
                                           ScanCase{"virtualSelected", 0x80, true, 0x20000},
                                           ScanCase{"disabledOrigin", 0x45, false, 64},
                                           ScanCase{"disabledVirtual", 0x81, false, 64}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ItemView, ScanThatLosesItsPoseIsHiddenAndMarkedInvisible)
{
    section->setStandardView(true);
    auto scan = std::make_shared<ElementScan>();
    scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    scan->setRegStatus(0x4);
    auto *item = add<QGScanItem>(scan);
    ASSERT_NE(item, nullptr);
    // Status 0 takes the registration away. The item then hides itself and also writes the
    // invisible state back to the element, so here data flows from item to element.
    scan->setRegStatus(0);
    item->notify(scan);
    EXPECT_FALSE(item->isVisible());
    EXPECT_FALSE(scan->isVisible());
}

class ScanSector : public ItemView, public ::testing::WithParamInterface<int>
{
};

TEST_P(ScanSector, FieldOfViewIsDrawnInATopViewOnly)
{
    const int projection = GetParam();
    // A font size of 0 hides the name label, which keeps text out of the sampled pixels.
    ConfigFileHandler::getInstance()->setInt("ScanNameFontSize", 0);
    section->setViewProjection(projection);
    section->setStandardView(true);
    auto scan = std::make_shared<ElementScan>();
    scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    scan->setRegStatus(0x4);
    scan->setViewDirection(cv::Mat::eye(3, 3, CV_64F));
    // A quarter turn opens the sector 45 degrees to each side of the x axis, so the samples behind
    // and at the side lie outside it.
    scan->setViewAngle(M_PI / 2);
    auto *item = add<QGScanItem>(scan);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->getLabelItem()->isVisible());
    // The sample points are given in screen pixels and scaled to root units, so they hit the same
    // spots of the symbol at any zoom.
    const double res = view.getViewRes();
    const QColor ahead = colourAt(QPointF(35 * res, 0));
    const QColor behind = colourAt(QPointF(-35 * res, 0));
    const QColor aside = colourAt(QPointF(0, 45 * res));
    if (projection == 1) {
        // The sector has a red tint. On the white background red and green are equal, so their
        // difference separates the two.
        EXPECT_GT(ahead.red() - ahead.green(), 40);
    } else {
        EXPECT_LT(ahead.red() - ahead.green(), 10);
    }
    EXPECT_LT(behind.red() - behind.green(), 10);
    EXPECT_LT(aside.red() - aside.green(), 10);
    ConfigFileHandler::getInstance()->setInt("ScanNameFontSize", 11);
}

INSTANTIATE_TEST_SUITE_P(Projections, ScanSector, ::testing::Values(1, 16));

// ---- tiles ----

std::shared_ptr<ElementTile> squareTile(int pixWidth)
{
    auto tile = std::make_shared<ElementTile>();
    // One corner per column in homogeneous coordinates: (0, 100), (100, 100), (0, 0) and (100, 0),
    // a square of 100 units.
    cv::Mat corners =
        (cv::Mat_<double>(4, 4) << 0, 100, 0, 100, 100, 100, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1);
    tile->setCorners(corners);
    // Sets the size of an image pixel: 1000 pixels across 100 units make 0.1 units each.
    tile->setPixWidth(pixWidth);
    return tile;
}

struct LevelCase
{
    const char *name;
    // Scene units per screen pixel, to be compared with the 0.1 units of an image pixel of the
    // tile.
    double resolution;
    int level;
};

class TileLevel : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(TileLevel, ZoomChoosesThePyramidLevel)
{
    QGTileItem item;
    // Neither image nor file: no pyramid, only the geometry.
    item.notify(squareTile(1000));
    EXPECT_EQ(item.getPyramid(), nullptr);
    EXPECT_EQ(item.levelFor(GetParam().resolution), GetParam().level);
}

// The level is the number of whole halvings that fit into the resolution, kept between 0 and 4.
// For 0.45 the ratio to 0.1 is 4.5, which holds two halvings, so level 2; for 3.2 the ratio 32
// would give 5 and is held at 4.
INSTANTIATE_TEST_SUITE_P(
    Zooms, TileLevel,
    ::testing::Values(LevelCase{"beyondFullResolution", 0.05, 0},
                      LevelCase{"fullResolution", 0.1, 0}, LevelCase{"half", 0.2, 1},
                      LevelCase{"betweenQuarterAndEighth", 0.45, 2}, LevelCase{"sixteenth", 1.6, 4},
                      LevelCase{"farOut", 3.2, 4}, LevelCase{"veryFarOut", 100, 4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ItemView, TileWithoutImageShowsTheGreyPlaceholder)
{
    auto tile = squareTile(1000);
    auto *item = add<QGTileItem>(tile);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getPyramid(), nullptr);
    // The middle of the tile, which covers 0 to 100 on both axes; the sample at x = -50 lies
    // beside it on the white background.
    const QColor c = colourAt(QPointF(50, 50));
    EXPECT_NEAR(c.red(), 191, 3);
    EXPECT_NEAR(c.green(), 191, 3);
    EXPECT_NEAR(c.blue(), 191, 3);
    EXPECT_GT(colourAt(QPointF(-50, 50)).red(), 250);
}

TEST_F(ItemView, TileDrawsItsPyramidOnceReadyAndReleasesItsImage)
{
    auto image = std::make_shared<QImage>(512, 512, QImage::Format_RGB32);
    // A single colour stays the same when the image is scaled down, so one expected value serves
    // every level.
    image->fill(QColor(200, 30, 30));
    auto tile = squareTile(512);
    tile->setImage(image);
    auto *item = add<QGTileItem>(tile);
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->getPyramid(), nullptr);
    // The tile was given no file name. It has one once its image has been taken up for the
    // pyramid.
    EXPECT_FALSE(tile->getFileName().isEmpty());
    // The levels are computed in the background. The wait runs the event loop until the tile lets
    // go of its image, so what is drawn afterwards comes from the pyramid.
    QTRY_VERIFY_WITH_TIMEOUT(tile->getImage() == nullptr, 20000);
    // Full resolution first, then a level of a quarter of the size.
    for (int steps : {0, -8}) {
        zoom(steps);
        const QColor c = colourAt(QPointF(50, 50));
        EXPECT_NEAR(c.red(), 200, 3) << item->levelFor(view.getViewRes());
        EXPECT_NEAR(c.green(), 30, 3);
    }
    item->stopPyramide();
    // A second stop with no pyramid left must do no harm.
    item->stopPyramide();
    EXPECT_EQ(item->getPyramid(), nullptr);
}

TEST_F(ItemView, LevelsNotComputedYetShowThePlaceholderLevelZeroTheImage)
{
    // Large enough that its levels take far longer than the next statement.
    auto image = std::make_shared<QImage>(4000, 4000, QImage::Format_RGB32);
    image->fill(QColor(30, 30, 200));
    // 4000 pixels across 100 units make 0.025 units per image pixel.
    auto tile = squareTile(4000);
    tile->setImage(image);
    auto *item = add<QGTileItem>(tile);
    ASSERT_NE(item, nullptr);
    // Taken off the service before its levels are published: only the level
    // made from the image itself exists.
    PyramideImageCache::getInstance()->removePyramideImage(item->getPyramid());
    // The fitted view shows 200 units on about 400 pixels, roughly 0.5 units per pixel or 20 image
    // pixels, so a reduced level is wanted and it was not computed.
    ASSERT_GT(item->levelFor(view.getViewRes()), 0);
    const QColor grey = colourAt(QPointF(50, 50));
    EXPECT_NEAR(grey.red(), 191, 3);
    EXPECT_NEAR(grey.blue(), 191, 3);
    // The stopped run may still hold level 0 while it ends its current level.
    QTRY_VERIFY_WITH_TIMEOUT(PyramideImageCache::getInstance()->isIdle(), 20000);
    // Zoomed in beyond one image pixel per screen pixel: level 0.
    view.fitInView();
    // About 0.5 / 64 = 0.008 units per screen pixel, which is finer than the image's 0.025, so
    // level 0 is chosen.
    view.scale(64, 64);
    // scale() is the plain Qt call and leaves the stored resolution as it was; without this update
    // the level would still be chosen for the fitted view.
    view.updateViewRes();
    ASSERT_EQ(item->levelFor(view.getViewRes()), 0);
    // Only about three units around the origin are visible now, so the sample has to be this close
    // to the tile's corner at (0, 0).
    const QColor drawn = colourAt(QPointF(1, 1));
    EXPECT_NEAR(drawn.blue(), 200, 3);
    EXPECT_NEAR(drawn.red(), 30, 3);
}

// ---- merger, web export, selection ----

TEST_F(ItemView, MergerWithoutPolygonHasNoGeometryAndDropsRemovedVertices)
{
    auto merger = std::make_shared<ElementMerger>();
    merger->setMarked(true);
    auto *item = add<QGMergerItem>(merger);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->boundingRect().isNull());
    EXPECT_TRUE(item->getVertexMarkers().isEmpty());
    merger->setPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {30, 0}, {30, 30}, {0, 30}}));
    view.updateElement(merger);
    EXPECT_EQ(item->getVertexMarkers().size(), 4);
    EXPECT_TRUE(item->getVertexMarkers()[0]->isVisible());
    // Two points are still enough for handles: the item keeps one marker per vertex and removes
    // the other two.
    merger->setPolygon(QPolygonF(QVector<QPointF>{{0, 0}, {30, 0}}));
    view.updateElement(merger);
    EXPECT_EQ(item->getVertexMarkers().size(), 2);
    // Status 2 marks the merger as processed; its handles are hidden although it is still marked.
    merger->setStatus(2);
    view.updateElement(merger);
    EXPECT_FALSE(item->getVertexMarkers()[0]->isVisible()) << "a processed merger has no handles";
}

TEST_F(ItemView, ProcessedWebExportHasNoHandlesAndAGreenFill)
{
    auto web = std::make_shared<ElementWeb>();
    web->setSRect(QRectF(-80, -80, 60, 60));
    web->setMarked(true);
    auto *item = add<QGWebItem>(web);
    ASSERT_NE(item, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(item->getCornerMarker(i)->isVisible());
    }
    // The rectangle runs from -80 to -20 on both axes. Corner 0 has the smallest x and the largest
    // y, corner 3 the opposite.
    EXPECT_EQ(item->getCornerMarker(0)->getPosition(), QPointF(-80, -20));
    EXPECT_EQ(item->getCornerMarker(3)->getPosition(), QPointF(-20, -80));
    web->setStatus(2);
    view.updateElement(web);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(item->getCornerMarker(i)->isVisible());
    }
    const QColor fill = colourAt(QPointF(-50, -50));
    // White has equal channels, so a lead of 40 for green proves that the fill was drawn.
    EXPECT_GT(fill.green(), fill.red() + 40);
}

TEST_F(ItemView, SelectionOfZeroSizeStillCoversTwoPixels)
{
    auto select = std::make_shared<ElementSelect>();
    select->setRect(QRectF(10, 10, 0, 0));
    auto *item = add<QGSelectItem>(select);
    ASSERT_NE(item, nullptr);
    // One pixel on each side of the point gives a width of two pixels, so an empty selection keeps
    // an area that can be drawn.
    EXPECT_NEAR(item->sceneBoundingRect().width() / view.getViewRes(), 2, 1e-6);
    // The high z value keeps the selection frame above items with a lower one.
    EXPECT_EQ(item->zValue(), 1000);
    EXPECT_FALSE(item->flags() & QGraphicsItem::ItemIsSelectable);
}

} // namespace
