/*
 * Checks the starting values of the 3D view, grid, tile and selection elements made by the
 * factory. View and grid take some values from the shared settings when they are made, so the
 * tests change a setting first and create the element afterwards.
 */
#include "elements/Element3DView.h"
#include "elements/ElementFactory.h"
#include "elements/ElementGrid.h"
#include "elements/ElementSelect.h"
#include "elements/ElementTile.h"
#include "foundation/ConfigFileHandler.h"

#include "TestSupport.h"

#include <cmath>

template <class T> std::shared_ptr<T> made(int typeId)
{
    return std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(typeId));
}

TEST(Element3DView, SettingsAndFixedValues)
{
    auto config = ConfigFileHandler::getInstance();
    auto v = made<Element3DView>(ElementType::View3D);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->getSkyDome());
    EXPECT_TRUE(v->getShowGrid());
    EXPECT_EQ(v->getMaxLOD(), 7);
    EXPECT_EQ(v->getMinZ(), -10000.0);
    EXPECT_EQ(v->getMaxZ(), 10000.0);
    EXPECT_FALSE(v->isProcessable());
    EXPECT_EQ(v->getOutputFile(), "Scans LOD");
    // Compared with the settings, not with constants, so the check follows the configuration in
    // use.
    EXPECT_EQ(v->getFOV(), config->getDouble("View3D_FOV", 0));
    EXPECT_EQ(v->getPointNumber(), config->getInt("View3D_PointNumber", 0));

    // The stored double is cut toward zero: 1.9 gives 1, and -0.5 gives 0 where rounding down
    // would give -1.
    const struct
    {
        double stored;
        int controller;
    } cases[] = {{1.9, 1}, {-0.5, 0}, {2.0, 2}};
    for (const auto &c : cases) {
        config->setDouble("View3D_Controller", c.stored);
        EXPECT_EQ(made<Element3DView>(ElementType::View3D)->getController(), c.controller)
            << c.stored;
    }
    config->setDouble("View3D_Controller", 0);
}

TEST(ElementGrid, StepAngleAndOriginShift)
{
    auto config = ConfigFileHandler::getInstance();
    config->setDouble("GridAngle", 90);
    config->setDouble("GridStep", 5);
    auto g = made<ElementGrid>(ElementType::Grid);
    // Changed before the checks: the grid must still report 90 degrees, as pi / 2 in radians,
    // because it read the angle when it was made.
    config->setDouble("GridAngle", 0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getName(), "3DGrid");
    EXPECT_EQ(g->getFlags() & 0x2u, 0u);
    EXPECT_EQ(g->getStep(), 5);
    EXPECT_NEAR(g->getAngle(), M_PI / 2, 1e-15);
    EXPECT_EQ(g->getRect(), QRectF(-100, -100, 200, 200));
    // Without an origin the shift is the identity matrix.
    EXPECT_TRUE(g->getOrigin().empty());
    EXPECT_EQ(cv::norm(g->getOriginShift(), cv::Mat::eye(4, 4, CV_64F)), 0);
    // The shift carries the negated origin in its last column, so it moves the point (10, 20, 30)
    // to zero.
    g->setOrigin((cv::Mat_<double>(4, 1) << 10, 20, 30, 1));
    const cv::Mat s = g->getOriginShift();
    EXPECT_EQ(s.at<double>(0, 3), -10);
    EXPECT_EQ(s.at<double>(1, 3), -20);
    EXPECT_EQ(s.at<double>(2, 3), -30);
    EXPECT_EQ(s.at<double>(3, 3), 1);
}

TEST(ElementTileAndSelect, Defaults)
{
    auto t = made<ElementTile>(ElementType::Tile);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getPixWidth(), 1000);
    EXPECT_EQ(t->getMinMax(), QPointF(0, 255));
    EXPECT_TRUE(t->getCorners().empty());
    EXPECT_NE(t->getFlags() & 0x2u, 0u);
    auto s = made<ElementSelect>(ElementType::Select);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->getRect().isNull());
    EXPECT_EQ(s->getFlags() & 0x2u, 0u);
}
