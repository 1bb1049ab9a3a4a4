// Faults of the scene items that only show as reads past short lists or as
// items left behind; the same cases run in a program built with
// AddressSanitizer.

#include "Viewer2dItemView.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementCylindricalSection.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementPolySection.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Curve.h"
#include "items2d/Viewer2dVisPro.h"
#include "items2d/Viewer2dVisReg.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

#include <cmath>
#include <memory>

namespace {

using viewer2dtest::ItemView;
using viewer2dtest::point3;

// ---- polygonal sections with too few points ----

struct ShortPolylineCase
{
    const char *name;
    QVector<QPointF> points;
    // Whether the direction marker must show, which needs two points that differ.
    bool directed;
};

class ShortPolyline : public ItemView, public ::testing::WithParamInterface<ShortPolylineCase>
{
};

// Draws the section once selected and once not. The colours are not compared: painting the item is
// the point, since a read past the list happens while it is laid out or drawn.
TEST_P(ShortPolyline, BandWithoutDirectionAndNoReadPastThePoints)
{
    const ShortPolylineCase &c = GetParam();
    auto poly = std::make_shared<ElementPolySection>();
    for (const QPointF &p : c.points) {
        poly->addControlPoint(point3(p.x(), p.y(), 0));
    }
    poly->setMarked(true);
    poly->setSelected(true);
    auto *item = add<QGPolySectionItem>(poly);
    ASSERT_NE(item, nullptr);
    // One marker for each control point, repeated points included: the last row has three points
    // and needs three markers.
    EXPECT_EQ(item->getControlPointMarkers().size(), c.points.size());
    // In the last row the first two points coincide and give no direction, but the third at (40,
    // 0) does, so the marker must show. With no point or a single one it stays hidden.
    EXPECT_EQ(item->getDirectionMarker()->isVisible(), c.directed);
    colourAt(QPointF(0, 0));
    // The element does not repaint by itself here; updateElement carries the change to the item
    // before the second drawing.
    poly->setSelected(false);
    view.updateElement(poly);
    colourAt(QPointF(0, 0));
}

INSTANTIATE_TEST_SUITE_P(Points, ShortPolyline,
                         ::testing::Values(ShortPolylineCase{"none", {}, false},
                                           ShortPolylineCase{"one", {{10, 10}}, false},
                                           ShortPolylineCase{
                                               "repeatedFirst", {{0, 0}, {0, 0}, {40, 0}}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- elastic alignments with unequal lists ----

struct UnequalCase
{
    const char *name;
    int targets;
    int sources;
};

class UnequalLists : public ItemView, public ::testing::WithParamInterface<UnequalCase>
{
};

// Targets and sources belong together by index, so only indices present in both lists form a pair.
// Points without a partner must be ignored both when the pairs are built and when they are drawn.
TEST_P(UnequalLists, OnlyThePairsBothListsHoldAreShown)
{
    const UnequalCase &c = GetParam();
    section->setHandle(2, point3(40, 0, 0));
    section->setHandle(3, point3(-40, 0, 0));
    section->setHandle(4, point3(0, 40, 0));
    section->setHandle(5, point3(0, -40, 0));
    auto transform = std::make_shared<ElementTransform>();
    // Set ahead of the item's creation, because the type decides how the element is shown: this
    // one is made of point pairs.
    transform->setTransformType(ElementTransform::T2DNL);
    for (int i = 0; i < c.targets; ++i) {
        // Target i lies one unit above source i, at x = 10 * i. With 3 targets and 2 sources the
        // pairs are those at x = 0 and x = 10, and the target at 20 has no partner.
        transform->targetPoints << point3(10 * i, 1, 0);
    }
    for (int i = 0; i < c.sources; ++i) {
        transform->sourcePoints << point3(10 * i, 0, 0);
    }
    auto *item = add<QGAlignItem>(transform);
    ASSERT_NE(item, nullptr);
    // The rows give 2, 1 and 0 pairs. The last makes sure that an empty result can be drawn as
    // well.
    const int pairs = std::min(c.targets, c.sources);
    EXPECT_EQ(item->getFirstPoints().size(), pairs);
    EXPECT_EQ(item->getSecondPoints().size(), pairs);
    colourAt(QPointF(0, 0));
}

INSTANTIATE_TEST_SUITE_P(Lists, UnequalLists,
                         ::testing::Values(UnequalCase{"moreTargets", 3, 2},
                                           UnequalCase{"moreSources", 1, 4},
                                           UnequalCase{"noSources", 2, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- cylindrical section drawn where its handles are ----

TEST_F(ItemView, CylindricalSectionIsDrawnAtTheViewsMappingOfItsCentre)
{
    auto c = std::make_shared<ElementCylindricalSection>();
    // With a circle of radius 40 these offsets give a band from 30 to 50 around the centre, which
    // the two probes below rely on.
    c->getCurve()->setInner(-10);
    c->getCurve()->setOuter(10);
    // The element's pose shifts its own view; this view maps project
    // coordinates as they are.
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    // Row 0, column 3 of the pose is its shift along x, so the posed centre lies 30 to the right
    // of the real one.
    pose.at<double>(0, 3) = 30;
    c->setProjectionMatrix(pose);
    // Five points 72 degrees apart on a circle of radius 40 round the origin. They have to be
    // added before recreateHandles, which derives the handles from them.
    for (int i = 0; i < 5; ++i) {
        const double t = 2 * M_PI * i / 5;
        c->addControlPoint(point3(40 * std::cos(t), 40 * std::sin(t), 0));
    }
    ASSERT_TRUE(c->recreateHandles());
    auto *item = add<QGCylidricalSectionItem>(c);
    ASSERT_NE(item, nullptr);
    const cv::Mat h1 = c->getHandle(1);
    const QPointF centre(h1.at<double>(0), h1.at<double>(1));
    // The first probe is 45 from the centre and so within 30 to 50. The second is about 54 away,
    // the root of 30² + 45², and so outside. Round the posed centre it would be 45 away and
    // orange, which is how a wrongly applied pose would show.
    EXPECT_TRUE(isOrange(colourAt(centre + QPointF(0, 45)))) << "on the band round the centre";
    EXPECT_TRUE(isWhite(colourAt(centre + QPointF(30, 45)))) << "not round the posed centre";
}

// ---- photo-match handles ----

TEST(PhotoMatchMarkers, FreedAlsoWhenTheyNeverReachedAScene)
{
    // The item is never added to a scene, so no scene can free its markers and only the item's own
    // destructor is left to do it.
    auto photo = std::make_shared<ElementPhotoMatch>();
    auto *item = new QGPhotoMatchItem(nullptr);
    item->notify(photo);
    // A QPointer turns null when its object is destroyed, so the checks after the delete do not
    // touch freed memory.
    QPointer<QGMarkerItem> centre = item->getCenterMarker();
    QPointer<QGMarkerItem> corner = item->getCornerMarker(2);
    delete item;
    EXPECT_TRUE(centre.isNull());
    EXPECT_TRUE(corner.isNull());
}

TEST_F(ItemView, PhotoMatchMarkersLeaveTheSceneWithTheirItem)
{
    auto photo = std::make_shared<ElementPhotoMatch>();
    auto *item = add<QGPhotoMatchItem>(photo);
    ASSERT_NE(item, nullptr);
    QPointer<QGMarkerItem> centre = item->getCenterMarker();
    // Makes sure that the marker really is in the scene; otherwise its removal below would prove
    // nothing.
    ASSERT_EQ(centre->scene(), view.scene());
    view.removeElement(photo);
    // Objects released with deleteLater go only when their event is delivered. No event loop runs
    // here, so the pending deletions are carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(centre.isNull());
}

TEST_F(ItemView, PhotoMatchGoesWithTheSceneWhenTheViewIsCleared)
{
    auto photo = std::make_shared<ElementPhotoMatch>();
    // Marked before the item is made, so the clearing meets an item whose handles are in use.
    photo->setMarked(true);
    auto *item = add<QGPhotoMatchItem>(photo);
    ASSERT_NE(item, nullptr);
    QPointer<QGMarkerItem> corner = item->getCornerMarker(0);
    // Clears the whole view instead of removing one element, so here the item and its markers go
    // together with the scene's content.
    view.clearViewBase();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(corner.isNull());
}

// ---- vector lines without a layer colour ----

struct LayerColourCase
{
    const char *name;
    const char *layer;
    // A text that names no colour must be treated like a missing entry.
    const char *entry; // nullptr: the group has no entry for the layer
    bool inGroup;
};

class LineColour : public ItemView, public ::testing::WithParamInterface<LayerColourCase>
{
};

// Gives a line a layer without a usable colour in three ways and expects the same fallback each
// time: a valid colour, taken from the view's settings.
TEST_P(LineColour, AlwaysValidAndTheLineColourWithoutAUsableEntry)
{
    const LayerColourCase &c = GetParam();
    auto group = std::make_shared<ElementVectorizerGroup>();
    // A new group may bring entries of its own; emptied, it holds just the one of the row.
    group->layerColors.clear();
    if (c.entry) {
        group->layerColors.insert(c.layer, c.entry);
    }
    auto line = std::make_shared<ElementVecLine>();
    auto a = std::make_shared<ElementVecPoint>();
    auto b = std::make_shared<ElementVecPoint>();
    a->setPosition(-40, 0, 0);
    b->setPosition(40, 0, 0);
    line->addChild(a);
    line->addChild(b);
    // Without this link the line has no group to ask for a layer colour, which is the third way to
    // the fallback.
    if (c.inGroup) {
        group->addChild(line);
        section->addChild(group);
    }
    line->setLayerName(c.layer);
    auto *item = add<QGVecLineItem>(line);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->getLineColor().isValid());
    // The fallback is entry 38 of the view's colour settings. The check for validity alone would
    // also accept some other colour.
    EXPECT_EQ(item->getLineColor(), view.getColorSetting()->colors[38]);
    // The line runs from x = -40 to 40 through the origin, so the probe lies on it. White there
    // would mean that nothing was drawn.
    EXPECT_FALSE(isWhite(colourAt(QPointF(0, 0))));
    group->clearLinks();
}

INSTANTIATE_TEST_SUITE_P(Layers, LineColour,
                         ::testing::Values(LayerColourCase{"noEntry", "doors", nullptr, true},
                                           LayerColourCase{"unknownName", "doors", "nonsense",
                                                           true},
                                           LayerColourCase{"noGroup", "walls", nullptr, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- cloud exports that belong to no section ----

TEST(CloudExportWithoutSection, GetsNoItem)
{
    // Builds the view by hand instead of using ItemView, because createViewItem is called directly
    // and its result is what counts.
    auto viewSection = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    viewSection->setViewProjection(1);
    MVCViewer2d view;
    view.setViewElement(viewSection);
    view.setViewType(WTypeStandard);
    auto scan = std::make_shared<ElementScan>();
    auto exp = std::make_shared<ElementCloudExport>();
    exp->setFlags(exp->getFlags() | 0x80);
    // The same projection as the view's section, so a difference there cannot be the reason why no
    // item is made.
    exp->setProjection(1);
    // The export has a parent, but that parent is a scan and not a section. The orphan below has
    // no parent at all, and both must give null.
    scan->addChild(exp);
    EXPECT_EQ(view.createViewItem(exp), nullptr);
    auto orphan = std::make_shared<ElementCloudExport>();
    // The bit is added to the flags already present, as for the first export, so the two differ
    // only in having a parent.
    orphan->setFlags(orphan->getFlags() | 0x80);
    orphan->setProjection(1);
    EXPECT_EQ(view.createViewItem(orphan), nullptr);
    scan->clearLinks();
    viewSection->clearLinks();
}

} // namespace
