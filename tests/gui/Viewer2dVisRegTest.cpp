/*
 * Checks the items that show scan features, namely targets, spheres and points, and those that
 * show alignments in a 2D view. Tests that sample pixels work through the view and its current
 * resolution, while label texts, mirroring and empty axes are checked on loose items that get
 * their element through notify. Several results depend on the element's parent, such as the scan a
 * feature belongs to or the section an alignment lies in, so elements are linked before their item
 * is notified or updated.
 */
#include "items2d/Viewer2dVisReg.h"
#include "Viewer2dItemView.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementText.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <memory>

namespace {

using viewer2dtest::ItemView;
using viewer2dtest::point3;

// ---- features ----

TEST_F(ItemView, TargetFillsItsPanoramaRectangleAndIsHighlightedWhenSelected)
{
    auto target = std::make_shared<ElementTargetFeature>();
    target->setName("T1");
    // The rectangle runs from 10 to 50 in x and from 10 to 30 in y. Its centre (30, 20) carries
    // the label, and the colour samples at (20, 15) and (55, 15) fall inside and outside.
    target->setProjectRect(QRectF(10, 10, 40, 20));
    auto *item = add<QGTargetRectItem>(target);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->zValue(), 2);
    EXPECT_TRUE(near(colourAt(QPointF(20, 15)), 255, 191, 191)) << "palette entry 32";
    EXPECT_TRUE(isWhite(colourAt(QPointF(55, 15))));
    EXPECT_EQ(item->getLabelText()->getPos(), QPointF(30, 20));
    EXPECT_EQ(item->getLabelText()->getText(), "T1");
    target->setSelected(true);
    view.updateElement(target);
    EXPECT_TRUE(near(colourAt(QPointF(20, 15)), 191, 191, 255)) << "palette entry 33";
}

TEST(FeatureLabel, SphereReadsItsNameAndDiameterInMillimetres)
{
    QGSphereRectItem item;
    auto sphere = std::make_shared<ElementSphereFeature>();
    sphere->setName("S7");
    // The radius is in metres and the label gives the diameter in whole millimetres: 2 * 0.0725 *
    // 1000 = 145.
    sphere->setRadius(0.0725);
    sphere->setGlobalPosition(point3(0, 0, 0));
    item.notify(sphere);
    EXPECT_EQ(item.getLabelText()->getText(), "S7\n" + QLocale().toString(145.0, 'f', 0) + " mm");
    EXPECT_EQ(item.getLabelText()->getColor(), item.getColorSetting()->colors[29]);
}

class FeatureOnScan : public ::testing::TestWithParam<bool>
{
};

TEST_P(FeatureOnScan, LabelIsMirroredOnAScanThatIsNotUpright)
{
    const bool upright = GetParam();
    auto scan = std::make_shared<ElementScan>();
    scan->setUpright(upright);
    auto target = std::make_shared<ElementTargetFeature>();
    target->setProjectRect(QRectF(0, 0, 10, 10));
    // The feature has to hang under the scan before notify, because the item learns from the scan
    // whether its label must be turned.
    scan->addChild(target);
    QGTargetRectItem item;
    item.notify(target);
    // Mirroring in both x and y amounts to half a turn, so the text stays readable on an
    // upside-down scan and is not reversed.
    EXPECT_EQ(item.getLabelText()->getScaleX(), upright ? 1 : -1);
    EXPECT_EQ(item.getLabelText()->getScaleY(), upright ? 1 : -1);
    scan->clearLinks();
}

INSTANTIATE_TEST_SUITE_P(Scans, FeatureOnScan, ::testing::Values(true, false),
                         [](const auto &info) {
                             return std::string(info.param ? "upright" : "upsideDown");
                         });

TEST_F(ItemView, PointFeatureCrossKeepsItsScreenSizeAtEveryZoom)
{
    auto point = std::make_shared<ElementPointFeature>();
    point->setProjectRect(QRectF(18, 28, 4, 4));
    auto *item = add<QGPointRectItem>(point);
    ASSERT_NE(item, nullptr);
    // The steps add up, so the cross is checked at the starting zoom, three steps in and three
    // steps out.
    for (int steps : {0, 3, -6}) {
        zoom(steps);
        const double r = view.getViewRes();
        EXPECT_NEAR(item->sceneBoundingRect().width() / r, 11, 1e-6);
        // The rectangle's centre (20, 30) is the middle of the cross. Three pixels to the side is
        // on an arm, as the arms reach 11 / 2 = 5.5 pixels; 8 pixels off in both directions is
        // clear of it.
        EXPECT_LT(darkestAround(QPointF(20 + 3 * r, 30)).lightness(), 150) << "on the cross";
        EXPECT_TRUE(isWhite(colourAt(QPointF(20 + 8 * r, 30 + 8 * r))));
    }
}

TEST_F(ItemView, SphereOfAnUnrolledScanSitsAtItsGlobalPosition)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setRectLinear(false);
    section->addChild(scan);
    auto sphere = std::make_shared<ElementSphereFeature>();
    // Adds the flag with an OR so that the flags the sphere already has are kept.
    sphere->setFlags(sphere->getFlags() | 0x80);
    sphere->setRadius(5);
    sphere->setGlobalPosition(point3(10, 20, 0));
    scan->addChild(sphere);
    view.updateElement(sphere);
    auto *item = itemOf<QGSphereRectItem>(sphere);
    ASSERT_NE(item, nullptr);
    // No projected rectangle is set, so the extent comes from the position and radius: 10 - 5 = 5
    // and 20 - 5 = 15, with a side of 2 * 5 = 10.
    EXPECT_EQ(item->boundingRect(), QRectF(5, 15, 10, 10));
    EXPECT_EQ(item->getLabelText()->getScaleY(), -1);
    EXPECT_TRUE(near(colourAt(QPointF(13, 23)), 255, 191, 191));
    EXPECT_TRUE(isWhite(colourAt(QPointF(18, 28))));
}

// ---- alignments ----

std::shared_ptr<ElementTransform> axesAt(double x, double y)
{
    // The rotation part stays the identity, so the x and y axes lie along those of the view, 30
    // units long from the origin (x, y).
    auto transform = std::make_shared<ElementTransform>();
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    M.at<double>(0, 3) = x;
    M.at<double>(1, 3) = y;
    transform->setMotion(M);
    transform->setAScale(30);
    return transform;
}

TEST_F(ItemView, AlignmentAxesHideTheirArrowsBelowTwentyPixels)
{
    auto transform = axesAt(10, 20);
    transform->setMarked(true);
    auto *item = add<QGAlignItem>(transform);
    ASSERT_NE(item, nullptr);
    // The axis vector is relative to the origin of the axes, so the shift to (10, 20) does not
    // show in it.
    EXPECT_EQ(item->getAxisVector(0), QPointF(30, 0));
    EXPECT_TRUE(item->getAxisMarker(0)->isVisible());
    EXPECT_TRUE(item->getAxisMarker(1)->isVisible());
    EXPECT_FALSE(item->getAxisMarker(2)->isVisible()) << "the z axis points at the viewer";
    EXPECT_TRUE(item->getOriginMarker()->isVisible());
    EXPECT_LT(darkestAround(QPointF(25, 20)).lightness(), 120);
    // Shape coordinates start at the axes' origin: the point is halfway along the x axis and 2
    // pixels beside it.
    EXPECT_TRUE(item->shape().contains(QPointF(15, 2 * view.getViewRes())))
        << "picked within 8 pixels";

    // An axis of 30 units covers 20 pixels at a resolution of 30 / 20 = 1.5. The loop zooms out
    // until that is passed, and the limit of 30 steps keeps it from running on if the zoom stops
    // changing.
    for (int i = 0; i < 30 && view.getViewRes() <= 30.0 / 20; ++i) {
        zoom(-1);
    }
    ASSERT_GT(view.getViewRes(), 30.0 / 20);
    EXPECT_FALSE(item->getAxisMarker(0)->isVisible());
    EXPECT_FALSE(item->getAxisMarker(1)->isVisible());
    EXPECT_TRUE(item->getAxisLabel(0)->isVisible()) << "lines and labels stay";
    EXPECT_LT(darkestAround(QPointF(10 + 15, 20)).lightness(), 200);
}

TEST_F(ItemView, SelectedAlignmentDrawsItsAxesInTheSelectionColour)
{
    auto transform = axesAt(0, 0);
    transform->setSelected(true);
    auto *item = add<QGAlignItem>(transform);
    ASSERT_NE(item, nullptr);
    // Samples the middle of the y axis, away from the origin marker and the arrow.
    const QColor c = darkestAround(QPointF(0, 15));
    EXPECT_GT(c.red() - c.green(), 100);
}

TEST_F(ItemView, ElasticTransformationWithoutCorrespondencesLeavesTheGridInPlace)
{
    section->setHandle(2, point3(40, 0, 0));
    section->setHandle(3, point3(-40, 0, 0));
    section->setHandle(4, point3(0, 20, 0));
    section->setHandle(5, point3(0, -20, 0));
    section->setHandle(6, point3(0, 0, 5));
    section->setHandle(7, point3(0, 0, -5));
    auto transform = axesAt(0, 0);
    transform->setTransformType(ElementTransform::T2DNL);
    transform->setNLGridSize(10);
    auto *item = add<QGAlignItem>(transform);
    ASSERT_NE(item, nullptr);
    const cv::Mat nodes = item->getGridNodes();
    // The section is 80 by 40 and the grid step is 10, which gives 80 / 10 + 1 = 9 nodes by 40 /
    // 10 + 1 = 5, one matrix column each.
    ASSERT_EQ(nodes.cols, 9 * 5);
    // Only the three coordinate rows are compared. Without correspondences nothing pulls on the
    // grid, so each warped node must match its original.
    EXPECT_LT(cv::norm(nodes.rowRange(0, 3), item->getWarpedNodes().rowRange(0, 3)), 1e-9);
    EXPECT_FALSE(item->getOriginMarker()->isVisible());
    EXPECT_EQ(item->boundingRect().center(), QPointF(0, 0));
}

TEST(QGAlignItem, TransformationOfAScanOrWithoutParentKeepsItsEmptyAxes)
{
    auto transform = axesAt(10, 20);
    // The transformation has a valid motion and scale, so empty axes can come only from the
    // missing section above it. The second case shows that a scan as parent does not count as one.
    QGAlignItem loose;
    loose.notify(transform);
    EXPECT_EQ(loose.getAxisVector(0), QPointF());
    EXPECT_TRUE(loose.boundingRect().isNull());

    auto scan = std::make_shared<ElementScan>();
    scan->addChild(transform);
    QGAlignItem underScan;
    underScan.notify(transform);
    EXPECT_EQ(underScan.getAxisVector(0), QPointF());
    scan->clearLinks();
}

} // namespace
