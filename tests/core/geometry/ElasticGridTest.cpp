/*
 * Tests a warp that moves space by corresponding source and target points, and the regular node
 * grid laid over a bounding box. setData takes the pairs as columns of 4xN homogeneous matrices,
 * after which warpPoint or warpPoints blends their motions at a position. In the default mode the
 * pairs act as shifts; in mode 1 index pairs join them into segments whose motion includes turning
 * and stretching. Expected positions are worked out by hand from very small sets of points.
 */
#include "geometry/ElasticGrid.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each point becomes one column with w = 1, so column numbers are the indices that the segment
// pairs refer to.
cv::Mat columns(std::initializer_list<cv::Vec3d> points)
{
    cv::Mat m(4, int(points.size()), CV_64F);
    int c = 0;
    for (const cv::Vec3d &p : points) {
        m.at<double>(0, c) = p[0];
        m.at<double>(1, c) = p[1];
        m.at<double>(2, c) = p[2];
        m.at<double>(3, c) = 1.0;
        ++c;
    }
    return m;
}

cv::Vec3d warp(const ElasticGrid &g, const cv::Vec3d &p)
{
    cv::Vec3d out;
    g.warpPoint(p[0], p[1], p[2], out[0], out[1], out[2]);
    return out;
}

} // namespace

struct NodeCase
{
    const char *name;
    // Holds the minimum x, y, z followed by the maximum x, y, z.
    double box[6];
    double cell;
    int nx, ny, nz;
};

class ElasticGridNodes : public ::testing::TestWithParam<NodeCase>
{
};

TEST_P(ElasticGridNodes, RegularGridXFastest)
{
    const NodeCase &c = GetParam();
    ElasticGrid g;
    g.setBoundingBox(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);
    const cv::Mat nodes = g.createGridNodes(c.cell);
    ASSERT_EQ(nodes.rows, 4);
    ASSERT_EQ(nodes.cols, c.nx * c.ny * c.nz);
    const int last = nodes.cols - 1;
    // Index 1 being one cell further in x shows that x varies fastest; the modulo falls back to
    // node 0 if there is only one node.
    EXPECT_EQ(nodes.at<double>(0, 1 % nodes.cols), c.box[0] + (c.nx > 1 ? c.cell : 0));
    EXPECT_EQ(nodes.at<double>(0, last), c.box[0] + (c.nx - 1) * c.cell);
    EXPECT_EQ(nodes.at<double>(1, last), c.box[1] + (c.ny - 1) * c.cell);
    EXPECT_EQ(nodes.at<double>(2, last), c.box[2] + (c.nz - 1) * c.cell);
    // The comparison yields a mask with non-zero entries where w is 1, so the count must reach
    // every column.
    EXPECT_EQ(cv::countNonZero(nodes.row(3) == 1.0), nodes.cols);
}

// Nodes per axis are ceil(extent / cell) + 1: 11 / 5 rounds up to 3 cells and 4 nodes, reaching
// past the box to 15. An axis without extent keeps one node.
INSTANTIATE_TEST_SUITE_P(Boxes, ElasticGridNodes,
                         ::testing::Values(NodeCase{"flat", {0, 0, 0, 10, 10, 0}, 5, 3, 3, 1},
                                           NodeCase{"roundsUp", {0, 0, 0, 11, 5, 5}, 5, 4, 2, 2},
                                           NodeCase{"offset", {-3, 2, 1, 3, 2, 1}, 2, 4, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ElasticGrid, OneCorrespondenceShiftsEverything)
{
    ElasticGrid g;
    const cv::Mat s = columns({{1, 2, 3}}), t = columns({{2, 0, 3.5}});
    ASSERT_TRUE(g.setData(s, t));
    for (const cv::Vec3d &p : {cv::Vec3d(0, 0, 0), cv::Vec3d(100, -7, 2), cv::Vec3d(1, 2, 3)}) {
        // With a single pair there is nothing to blend, so distance has no influence and each
        // point gets the same shift (1, -2, 0.5).
        const cv::Vec3d w = warp(g, p);
        EXPECT_NEAR(cv::norm(w - (p + cv::Vec3d(1, -2, 0.5))), 0.0, 1e-9);
    }
}

TEST(ElasticGrid, ASourcePointGoesToItsTarget)
{
    ElasticGrid g;
    // The shifts are (1, 1, 0) and (0, -2, 1); their mean (0.5, -0.5, 0.5) moves the midpoint (5,
    // 0, 0) to (5.5, -0.5, 0.5).
    const cv::Mat s = columns({{0, 0, 0}, {10, 0, 0}}), t = columns({{1, 1, 0}, {10, -2, 1}});
    ASSERT_TRUE(g.setData(s, t));
    EXPECT_NEAR(cv::norm(warp(g, {0, 0, 0}) - cv::Vec3d(1, 1, 0)), 0.0, 1e-9);
    EXPECT_NEAR(cv::norm(warp(g, {10, 0, 0}) - cv::Vec3d(10, -2, 1)), 0.0, 1e-9);
    // Half way both weigh the same.
    EXPECT_NEAR(cv::norm(warp(g, {5, 0, 0}) - cv::Vec3d(5.5, -0.5, 0.5)), 0.0, 1e-12);
}

TEST(ElasticGrid, SegmentModeFollowsTheLocalMotion)
{
    ElasticGrid g;
    g.setMode(1);
    // The segment turns by 90 degrees about z and stretches to twice its length.
    const cv::Mat s = columns({{1, 0, 0}, {3, 0, 0}}), t = columns({{5, 5, 1}, {5, 9, 1}});
    ASSERT_TRUE(g.setData(s, t, {{0, 1}}));
    ASSERT_EQ(g.getLocalMotions().size(), 1);
    EXPECT_NEAR(cv::norm(warp(g, {1, 0, 0}) - cv::Vec3d(5, 5, 1)), 0.0, 1e-9);
    EXPECT_NEAR(cv::norm(warp(g, {3, 0, 0}) - cv::Vec3d(5, 9, 1)), 0.0, 1e-9);
    // One unit along the source segment becomes two along the target, which runs in +y: 5 + 2 = 7.
    EXPECT_NEAR(cv::norm(warp(g, {2, 0, 0}) - cv::Vec3d(5, 7, 1)), 0.0, 1e-9);
    // Across the segment nothing stretches: one metre aside stays one metre aside.
    const cv::Vec3d aside = warp(g, {1, 0, 1});
    EXPECT_NEAR(cv::norm(aside - cv::Vec3d(5, 5, 2)), 0.0, 1e-9);

    const cv::Mat points = columns({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    const cv::Mat warped = g.warpPoints(points);
    ASSERT_EQ(warped.size(), points.size());
    EXPECT_EQ(cv::countNonZero(warped.row(3) == 1.0), 3);
    EXPECT_NEAR(warped.at<double>(1, 1), 7.0, 1e-9);
}

TEST(ElasticGrid, UnusableInputLeavesPointsInPlace)
{
    ElasticGrid g;
    const cv::Vec3d p(4, 5, 6);
    EXPECT_NEAR(cv::norm(warp(g, p) - p), 0.0, 0.0); // no correspondences yet

    const cv::Mat s = columns({{0, 0, 0}, {1, 0, 0}}), t = columns({{0, 0, 0}});
    // Two sources against one target are refused, and so is the segment index 2 when only columns
    // 0 and 1 exist.
    EXPECT_FALSE(g.setData(s, t));
    EXPECT_FALSE(g.setData(s, s, {{0, 2}}));

    // Opposite directions: no rotation turns one onto the other; the segment
    // moves by its offset and the result stays finite.
    g.setMode(1);
    const cv::Mat back = columns({{5, 0, 0}, {4, 0, 0}});
    ASSERT_TRUE(g.setData(s, back, {{0, 1}}));
    const cv::Vec3d w = warp(g, {0, 0, 0});
    EXPECT_TRUE(std::isfinite(w[0]) && std::isfinite(w[1]) && std::isfinite(w[2]));
    // The source start at x = 0 belongs to the target start at x = 5, so the offset alone takes it
    // there.
    EXPECT_NEAR(w[0], 5.0, 1e-12);
}
