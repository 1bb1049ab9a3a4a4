/*
 * Tests a scanline polygon filler by recording the spans it hands to its drawing hook. fill runs
 * an outline through SpanRecorder, whose drawSpan override stores each call in order. Horizontal
 * edges are reported first, as spans of their own, followed by the filled lines from the highest y
 * to the lowest. Fixed outlines pin down exact spans and rounding, while random ones are compared
 * pixel by pixel with an independent inside test.
 */
#include "geometry/PolygonFillAdapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace {

// One recorded call, with both ends included. A horizontal edge keeps the direction of the
// outline, so x may be greater than xEnd there.
struct Span
{
    int x, y, xEnd;
    bool horizontal;
    bool operator==(const Span &o) const
    {
        return std::tie(x, y, xEnd, horizontal) == std::tie(o.x, o.y, o.xEnd, o.horizontal);
    }
};

std::ostream &operator<<(std::ostream &os, const Span &s)
{
    return os << "(" << s.x << "," << s.y << "->" << s.xEnd << (s.horizontal ? " h" : "") << ")";
}

class SpanRecorder : public PolygonFillAdapter
{
public:
    std::vector<Span> spans;

protected:
    void drawSpan(int x, int y, int xEnd) override
    {
        // Both edge pointers are null only while a horizontal edge is reported, so they have to be
        // looked at during the call.
        spans.push_back({x, y, xEnd, leftEdge == nullptr && rightEdge == nullptr});
    }
};

std::vector<Span> fill(const QPolygon &p)
{
    SpanRecorder r;
    r.fillPolygon(p);
    return r.spans;
}

std::vector<Span> filledOnly(const std::vector<Span> &spans)
{
    std::vector<Span> out;
    for (const Span &s : spans)
        if (!s.horizontal)
            out.push_back(s);
    return out;
}

// Even-odd rule at a point.
bool inside(const QPolygon &poly, double x, double y)
{
    bool in = false;
    for (int i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const QPoint a = poly[i], b = poly[j];
        // Counting an end as above only when strictly greater makes a corner on the line count
        // once for the two edges that pass through it. Horizontal edges never qualify, so the
        // division cannot be by zero.
        if ((a.y() > y) != (b.y() > y) &&
            x < (b.x() - a.x()) * (y - a.y()) / double(b.y() - a.y()) + a.x())
            in = !in;
    }
    return in;
}

double distanceToOutline(const QPolygon &poly, double x, double y)
{
    double best = 1e300;
    for (int i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const double ax = poly[j].x(), ay = poly[j].y(), bx = poly[i].x(), by = poly[i].y();
        const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
        // Clamping t keeps the nearest point on the segment instead of its extended line. A
        // zero-length edge, from a repeated corner, is measured as a single point.
        const double t =
            len2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0.0, 1.0) : 0;
        best = std::min(best, std::hypot(x - ax - t * dx, y - ay - t * dy));
    }
    return best;
}

} // namespace

TEST(PolygonFill, TriangleSpansLineByLine)
{
    const std::vector<Span> spans = fill(QPolygon({QPoint(0, 0), QPoint(10, 0), QPoint(5, 10)}));
    ASSERT_EQ(spans.size(), 12u);
    EXPECT_EQ(spans[0], (Span{0, 0, 10, true}));
    EXPECT_EQ(spans[1], (Span{5, 10, 5, false}));
    EXPECT_EQ(spans[2], (Span{5, 9, 6, false}));
    EXPECT_EQ(spans[11], (Span{0, 0, 10, false}));
}

TEST(PolygonFill, RectangleReportsBothHorizontalEdges)
{
    const std::vector<Span> spans =
        fill(QPolygon({QPoint(0, 0), QPoint(10, 0), QPoint(10, 10), QPoint(0, 10)}));
    ASSERT_EQ(spans.size(), 13u);
    EXPECT_EQ(spans[0], (Span{0, 0, 10, true}));
    // The upper edge is walked from (10, 10) to (0, 10), so its span runs backwards.
    EXPECT_EQ(spans[1], (Span{10, 10, 0, true}));
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(spans[size_t(2 + i)], (Span{0, 10 - i, 10, false}));
}

TEST(PolygonFill, DegenerateOutlines)
{
    EXPECT_TRUE(fill(QPolygon()).empty());
    // The closing edge runs from the last corner to the first. For a single point it has no length
    // but still counts as horizontal; for the flat outline it comes first, as 9 to 0.
    EXPECT_EQ(fill(QPolygon({QPoint(3, 4)})), (std::vector<Span>{{3, 4, 3, true}}));
    EXPECT_EQ(fill(QPolygon({QPoint(0, 2), QPoint(5, 2), QPoint(9, 2)})),
              (std::vector<Span>{{9, 2, 0, true}, {0, 2, 5, true}, {5, 2, 9, true}}));

    const std::vector<Span> plain = fill(QPolygon({QPoint(0, 0), QPoint(10, 0), QPoint(5, 10)}));
    const std::vector<Span> repeated =
        fill(QPolygon({QPoint(0, 0), QPoint(10, 0), QPoint(5, 10), QPoint(0, 0)}));
    EXPECT_EQ(filledOnly(repeated), filledOnly(plain));
    // Repeating the first corner adds one zero-length closing edge and changes nothing in the
    // filled lines.
    EXPECT_EQ(std::count(repeated.begin(), repeated.end(), Span{0, 0, 0, true}), 1);

    // A self-crossing outline must not pair edges past the active ones.
    const std::vector<Span> bow =
        fill(QPolygon({QPoint(0, 0), QPoint(10, 10), QPoint(10, 0), QPoint(0, 10), QPoint(5, 3)}));
    for (const Span &s : filledOnly(bow))
        EXPECT_LE(s.x, s.xEnd);
}

TEST(PolygonFill, NegativeColumnsTruncateTowardZero)
{
    // Left edge x = -2 + y/5: -1.2 on line 4, -1.6 on line 2.
    const std::vector<Span> spans =
        fill(QPolygon({QPoint(-2, 0), QPoint(10, 0), QPoint(10, 5), QPoint(-1, 5)}));
    std::map<int, int> left;
    for (const Span &s : filledOnly(spans))
        left[s.y] = s.x;
    // Half is added and the sum is cut toward zero: -1.2 + 0.5 = -0.7 gives 0, and -1.6 + 0.5 =
    // -1.1 gives -1. Rounding to nearest would give -1 and -2.
    EXPECT_EQ(left.at(4), 0);
    EXPECT_EQ(left.at(2), -1);
}

// Star-shaped random polygons: the spans cover every pixel centre inside the
// outline by more than a pixel, none farther than a pixel outside it, and no
// pixel away from the outline twice.
TEST(PolygonFill, MatchesPointInPolygonCount)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> radius(10, 60);
    for (int trial = 0; trial < 25; ++trial) {
        const int corners = 3 + trial % 12;
        QPolygon poly;
        for (int i = 0; i < corners; ++i) {
            // Odd trials turn the polygon by half a step. With the centre at (100, -50) and radii
            // up to 60, corners stay within x 40 to 160 and y -110 to 10, so the scan window below
            // leaves a margin of 10 on each side.
            const double a = 2 * M_PI * (i + 0.5 * (trial % 2)) / corners;
            const double r = radius(rng);
            poly << QPoint(int(std::lround(100 + r * std::cos(a))),
                           int(std::lround(-50 + r * std::sin(a))));
        }
        // Counts how often each pixel is drawn, so that overlaps show up as well as gaps.
        std::map<std::pair<int, int>, int> filled;
        for (const Span &s : filledOnly(fill(poly)))
            for (int x = s.x; x <= s.xEnd; ++x)
                ++filled[{x, s.y}];
        int insideCount = 0;
        for (int y = -120; y <= 20; ++y) {
            for (int x = 30; x <= 170; ++x) {
                const bool in = inside(poly, x, y);
                const double d = distanceToOutline(poly, x, y);
                const auto it = filled.find({x, y});
                const bool isFilled = it != filled.end();
                insideCount += in;
                if (in && d > 1.0) {
                    EXPECT_TRUE(isFilled) << "trial " << trial << " missed " << x << "," << y;
                }
                if (!in && d > 1.0) {
                    EXPECT_FALSE(isFilled) << "trial " << trial << " spilled " << x << "," << y;
                }
                // Neighbouring spans may share an end column, near the outline only.
                if (isFilled && d > 1.0) {
                    EXPECT_EQ(it->second, 1) << "trial " << trial << " twice " << x << "," << y;
                }
            }
        }
        // Rounding may gain or lose pixels along the outline only, so the two totals may differ by
        // about its length. The corners are added because each edge rounds its own ends.
        int perimeter = 0;
        for (int i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
            perimeter +=
                int(std::ceil(std::hypot(poly[i].x() - poly[j].x(), poly[i].y() - poly[j].y())));
        EXPECT_NEAR(double(filled.size()), double(insideCount), double(perimeter + corners))
            << "trial " << trial;
    }
}
