#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterExtractPlanes.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "FeatureFindTask.h"
#include "LayerFixture.h"
#include "Patchlet.h"
#include "PatchletGraph.h"
#include "TestSupport.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"

#include <QHash>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr quint64 kPoints = ktdefs::TCL_PANOPOINTS;
constexpr quint64 kNormals = ktdefs::TCL_PANONORMALS;
constexpr quint64 kDepth = ktdefs::TCL_PANODEPTH;
constexpr quint64 kValid = ktdefs::TCL_PANOVALID;
constexpr int kTile = 64;

using layerfixture::newCache;

// Unit direction through the centre of one face of the direction bins.
cv::Vec3d faceCentre(int face)
{
    QList<cv::Mat> vertices, faces;
    cv::createIcosphere(vertices, faces, 2, true);
    cv::Vec3d c(0, 0, 0);
    for (int k = 0; k < 3; ++k) {
        const cv::Mat &v = vertices[faces[face].at<int>(k)];
        c += cv::Vec3d(v.at<double>(0), v.at<double>(1), v.at<double>(2));
    }
    return cv::normalize(c);
}

// Two unit vectors completing n to an orthonormal frame.
void frame(const cv::Vec3d &n, cv::Vec3d &u, cv::Vec3d &v)
{
    const cv::Vec3d helper = std::abs(n[2]) < 0.9 ? cv::Vec3d(0, 0, 1) : cv::Vec3d(1, 0, 0);
    u = cv::normalize(helper.cross(n));
    v = n.cross(u);
}

std::shared_ptr<ElementScan> newScan(int rows, int cols, double accuracy)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setPointAccuracy(accuracy);
    return scan;
}

// Normals and points of a panorama, written into a new cache.
struct Layers
{
    cv::Mat normals; // CV_32FC3
    cv::Mat points;  // CV_64FC3

    Layers(int rows, int cols)
        : normals(rows, cols, CV_32FC3, cv::Scalar::all(0)),
          points(rows, cols, CV_64FC3, cv::Scalar::all(0))
    {}
    // Every pixel on the plane through distance * n with normal n, 1 cm apart.
    void fillPlane(const cv::Vec3d &n, double distance)
    {
        cv::Vec3d u, v;
        frame(n, u, v);
        for (int r = 0; r < points.rows; ++r)
            for (int c = 0; c < points.cols; ++c) {
                points.at<cv::Vec3d>(r, c) = distance * n + 0.01 * c * u + 0.01 * r * v;
                normals.at<cv::Vec3f>(r, c) = cv::Vec3f(float(n[0]), float(n[1]), float(n[2]));
            }
    }
    std::shared_ptr<CImgCache> cache() const
    {
        auto c = newCache();
        layerfixture::writeLayer(*c, kNormals, normals, kTile);
        layerfixture::writeLayer(*c, kPoints, points, kTile);
        return c;
    }
};

std::shared_ptr<CFilterExtractPlanes> newFilter(std::shared_ptr<ElementScan> scan,
                                                std::shared_ptr<CImgCache> cache, int size)
{
    auto filter = std::make_shared<CFilterExtractPlanes>("ExtractPlanes");
    filter->setElement(scan);
    filter->setSuperPixelSize(size);
    filter->setThreads(3);
    filter->setSourceLayer(kNormals);
    // The segmentation alone: the base part hands the filter its cache.
    EXPECT_TRUE(filter->CFilter::compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    return filter;
}

// ---------------------------------------------------------------- direction bins

TEST(DirectionBins, EveryFaceCentreFallsIntoItsOwnBin)
{
    CFilterExtractPlanes filter("ExtractPlanes");
    const cv::Mat_<int> &map = filter.getDirectionIndexMap();
    ASSERT_EQ(map.rows, 256);
    ASSERT_EQ(map.cols, 512);
    // The faces close the sphere: every direction has a bin.
    EXPECT_EQ(cv::countNonZero(map < 0), 0);
    for (int f = 0; f < 320; ++f) {
        const cv::Vec3d c = faceCentre(f);
        EXPECT_EQ(filter.directionBin(float(c[0]), float(c[1]), float(c[2])), f) << f;
    }
}

TEST(DirectionBins, NeighboursShareAVertexBothWays)
{
    CFilterExtractPlanes filter("ExtractPlanes");
    const QMap<int, QList<int>> &nb = filter.getFaceNeighbours();
    ASSERT_EQ(nb.size(), 320);
    for (auto it = nb.cbegin(); it != nb.cend(); ++it) {
        const QList<int> &list = it.value();
        EXPECT_FALSE(list.contains(it.key()));
        // Corners of five or six faces: 9 to 12 faces around a triangle.
        EXPECT_GE(list.size(), 9);
        EXPECT_LE(list.size(), 12);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        for (int other : list)
            EXPECT_TRUE(nb.value(other).contains(it.key())) << it.key() << " " << other;
    }
}

TEST(DirectionBins, NormalOffTheSphereHasNoBin)
{
    CFilterExtractPlanes filter("ExtractPlanes");
    EXPECT_EQ(filter.directionBin(0.f, 0.f, 2.f), -1);
    EXPECT_EQ(filter.directionBin(NAN, 0.f, 1.f), -1);
    // The nadir itself falls in the last row, not past the map.
    EXPECT_GE(filter.directionBin(0.f, 0.f, -1.0f), 0);
}

// ---------------------------------------------------------------- segmentation

constexpr int kS = 5;      // cell size
constexpr int kGr = 6;     // grid rows
constexpr int kGc = 8;     // grid columns
constexpr int kFace = 100; // bin of the plane's normal
constexpr double kAcc = 0.002;

struct CellEdit
{
    int row, col, code;
};

struct SegmentCase
{
    const char *name;
    // Changes the pixels of the cell at grid (2, damagedCol).
    std::function<void(Layers &, int r0, int c0, const cv::Vec3d &n)> damage;
    int damagedCol;
    std::vector<CellEdit> expected; // cells differing from the plane's bin
};

class Segmentation : public ::testing::TestWithParam<SegmentCase>
{
};

TEST_P(Segmentation, CodesCellsAndTheirNeighbourhood)
{
    const SegmentCase &p = GetParam();
    Layers layers(kGr * kS, kGc * kS);
    const cv::Vec3d n = faceCentre(kFace);
    layers.fillPlane(n, 5.0);
    if (p.damage)
        p.damage(layers, 2 * kS, p.damagedCol * kS, n);
    auto filter = newFilter(newScan(kGr * kS, kGc * kS, kAcc), layers.cache(), kS);
    cv::Mat_<int> labels;
    cv::Mat_<cv::Vec3d> meanPoints, meanNormals;
    ASSERT_TRUE(filter->createSuperPixel(labels, meanPoints, meanNormals));
    ASSERT_EQ(labels.rows, kGr);
    ASSERT_EQ(labels.cols, kGc);
    cv::Mat_<int> expected(kGr, kGc, kFace);
    expected.row(0).setTo(-2);
    expected.row(kGr - 1).setTo(-2);
    for (const CellEdit &e : p.expected)
        expected(e.row, e.col) = e.code;
    for (int r = 0; r < kGr; ++r)
        for (int c = 0; c < kGc; ++c)
            EXPECT_EQ(labels(r, c), expected(r, c)) << "cell " << r << ", " << c;
    // An untouched cell: mean of its points, the plane's normal.
    const cv::Vec3d m = meanPoints(1, 6), mn = meanNormals(1, 6);
    EXPECT_NEAR((m - 5.0 * n).dot(n), 0.0, 1e-9);
    EXPECT_NEAR(cv::norm(mn - n), 0.0, 1e-6);
}

void missing(Layers &l, int r0, int c0, int count)
{
    for (int k = 0; k < count; ++k)
        l.normals.at<cv::Vec3f>(r0 + k / kS, c0 + k % kS) = cv::Vec3f(0, 0, 0);
}

void offsets(Layers &l, int r0, int c0, const cv::Vec3d &n, std::function<double(int)> d)
{
    for (int k = 0; k < kS * kS; ++k)
        l.points.at<cv::Vec3d>(r0 + k / kS, c0 + k % kS) += d(k) * n;
}

// Normals split between the plane's bin and another, first count pixels the other.
void split(Layers &l, int r0, int c0, int other, int count)
{
    const cv::Vec3d o = faceCentre(other);
    for (int k = 0; k < count; ++k)
        l.normals.at<cv::Vec3f>(r0 + k / kS, c0 + k % kS) =
            cv::Vec3f(float(o[0]), float(o[1]), float(o[2]));
}

// A face far from kFace, and the first neighbour of kFace.
int farFace()
{
    // Each face centre builds the icosphere anew: look once.
    static const int face = [] {
        const cv::Vec3d c = faceCentre(kFace);
        for (int f = 0; f < 320; ++f)
            if (faceCentre(f).dot(c) < -0.9)
                return f;
        return -1;
    }();
    return face;
}
int nearFace()
{
    CFilterExtractPlanes filter("ExtractPlanes");
    return filter.getFaceNeighbours().value(kFace).value(0);
}

std::vector<CellEdit> ring(int col, int code)
{
    return {{2, col, code},
            {1, col, -6},
            {3, col, -6},
            {2, (col + kGc - 1) % kGc, -6},
            {2, (col + 1) % kGc, -6}};
}

INSTANTIATE_TEST_SUITE_P(
    Cells, Segmentation,
    ::testing::Values(
        SegmentCase{"plane", nullptr, 3, {}},
        SegmentCase{"fifthWithoutNormal",
                    [](Layers &l, int r, int c, const cv::Vec3d &) { missing(l, r, c, 5); },
                    3,
                    {{2, 3, -2}}},
        SegmentCase{"sixteenPercentWithoutNormal",
                    [](Layers &l, int r, int c, const cv::Vec3d &) { missing(l, r, c, 4); },
                    3,
                    {}},
        SegmentCase{"farPoint",
                    [](Layers &l, int r, int c, const cv::Vec3d &n) {
                        offsets(l, r, c, n, [](int k) { return k == 12 ? 0.02 : 0.0; });
                    },
                    3, ring(3, -4)},
        SegmentCase{"rough",
                    [](Layers &l, int r, int c, const cv::Vec3d &n) {
                        offsets(l, r, c, n, [](int k) { return k % 2 ? 0.008 : -0.008; });
                    },
                    3, ring(3, -5)},
        SegmentCase{
            "scatteredDirections",
            [](Layers &l, int r, int c, const cv::Vec3d &) { split(l, r, c, farFace(), 12); }, 3,
            ring(3, -3)},
        SegmentCase{
            "neighbouringDirections",
            [](Layers &l, int r, int c, const cv::Vec3d &) { split(l, r, c, nearFace(), 12); },
            3,
            {}},
        // Column 0 and the last column meet across the seam.
        SegmentCase{
            "scatteredAtSeam",
            [](Layers &l, int r, int c, const cv::Vec3d &) { split(l, r, c, farFace(), 12); }, 0,
            ring(0, -3)}),
    [](const auto &info) { return std::string(info.param.name); });

// The neighbouring bin with more pixels becomes the label.
TEST(Segmentation, NeighbouringMajorityGivesItsBin)
{
    Layers layers(kGr * kS, kGc * kS);
    layers.fillPlane(faceCentre(kFace), 5.0);
    split(layers, 2 * kS, 3 * kS, nearFace(), 13);
    auto filter = newFilter(newScan(kGr * kS, kGc * kS, kAcc), layers.cache(), kS);
    cv::Mat_<int> labels;
    cv::Mat_<cv::Vec3d> points, normals;
    filter->createSuperPixel(labels, points, normals);
    EXPECT_EQ(labels(2, 3), nearFace());
}

struct GridCase
{
    const char *name;
    int rows, cols, size;
    int gridRows, gridCols;
    bool stop;
};

class SegmentationGrid : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(SegmentationGrid, CoversPanoramaAndKeepsRejectedRows)
{
    const GridCase &p = GetParam();
    Layers layers(p.rows, p.cols);
    layers.fillPlane(faceCentre(kFace), 5.0);
    auto filter = newFilter(newScan(p.rows, p.cols, kAcc), layers.cache(), p.size);
    filter->setTryStop(p.stop);
    cv::Mat_<int> labels;
    cv::Mat_<cv::Vec3d> points, normals;
    ASSERT_TRUE(filter->createSuperPixel(labels, points, normals));
    ASSERT_EQ(labels.rows, p.gridRows);
    ASSERT_EQ(labels.cols, p.gridCols);
    for (int r = 0; r < labels.rows; ++r)
        for (int c = 0; c < labels.cols; ++c) {
            int expected = kFace;
            if (r == 0 || r == labels.rows - 1)
                expected = -2;
            else if (p.stop)
                expected = -1;
            else if (c * p.size + p.size > p.cols && (p.cols % p.size) * 5 < p.size * 4)
                expected = -2; // mostly outside the panorama
            EXPECT_EQ(labels(r, c), expected) << r << ", " << c;
        }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SegmentationGrid,
                         ::testing::Values(GridCase{"multiple", 30, 40, 5, 6, 8, false},
                                           GridCase{"partialLastColumn", 30, 42, 5, 6, 9, false},
                                           GridCase{"onePixelCells", 6, 8, 1, 6, 8, false},
                                           GridCase{"twoGridRows", 10, 40, 5, 2, 8, false},
                                           GridCase{"stopped", 30, 40, 5, 6, 8, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- patchlet graph

// Labels by letter: 'a' the plane's bin, 'b' a neighbouring bin, 'f' a bin
// far from both, '.' a rejected cell; one string per grid row.
cv::Mat_<int> labelGrid(const std::vector<std::string> &rows)
{
    cv::Mat_<int> labels(int(rows.size()), int(rows.front().size()), -3);
    for (int r = 0; r < labels.rows; ++r)
        for (int c = 0; c < labels.cols; ++c) {
            const char ch = rows[size_t(r)][size_t(c)];
            labels(r, c) = ch == 'a' ? kFace : ch == 'b' ? nearFace() : ch == 'f' ? farFace() : -3;
        }
    return labels;
}

TEST(PatchletGraph, InitialGraphListsLabelledCellsBackwardsWithoutSeam)
{
    CFilterExtractPlanes filter("ExtractPlanes");
    const cv::Mat_<int> labels = labelGrid({"aa.a", "a.aa"});
    const auto graph = filter.buildInitGraph(labels, cv::Mat_<cv::Vec3d>(), cv::Mat_<cv::Vec3d>());
    QList<int> cells;
    for (const auto &p : graph) {
        ASSERT_EQ(p->cells.size(), 1);
        EXPECT_TRUE(p->points.isEmpty());
        cells << p->cells.first();
    }
    EXPECT_EQ(cells, (QList<int>{7, 6, 4, 3, 1, 0}));
    auto at = [&](int cell) {
        for (const auto &p : graph)
            if (p->cells.first() == cell)
                return p;
        return std::shared_ptr<Patchlet>();
    };
    // Cell 3 (row 0, last column) and cell 4 (row 1, column 0) are not
    // neighbours across the seam.
    EXPECT_EQ(at(3)->neighbours, (QSet<std::shared_ptr<Patchlet>>{at(7)}));
    EXPECT_EQ(at(0)->neighbours, (QSet<std::shared_ptr<Patchlet>>{at(1), at(4)}));
    EXPECT_EQ(at(6)->neighbours, (QSet<std::shared_ptr<Patchlet>>{at(7)}));
    for (const auto &p : graph)
        for (const auto &q : p->neighbours)
            EXPECT_TRUE(q->neighbours.contains(p));
    CFilterExtractPlanes::releaseGraph(graph);
}

struct MergeCase
{
    const char *name;
    std::vector<std::string> grid;
    // Expected patchlets after merging: cell count and label letter, largest first.
    std::vector<std::pair<int, char>> expected;
};

class PatchletMerge : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(PatchletMerge, GroupsTouchingCompatibleDirections)
{
    const MergeCase &p = GetParam();
    CFilterExtractPlanes filter("ExtractPlanes");
    const cv::Mat_<int> labels = labelGrid(p.grid);
    cv::Mat_<cv::Vec3d> points(labels.size(), cv::Vec3d(1, 2, 3));
    auto graph = filter.buildInitGraph(labels, points, points);
    QMap<int, QList<int>> bins = filter.getFaceNeighbours();
    filter.mergeGraph(graph, bins);
    EXPECT_EQ(bins.size(), 320);
    std::vector<std::pair<int, int>> got;
    for (const auto &q : graph) {
        EXPECT_EQ(q->points.size(), q->cells.size());
        EXPECT_EQ(q->normals.size(), q->cells.size());
        EXPECT_FALSE(q->neighbours.contains(q));
        for (const auto &n : q->neighbours)
            EXPECT_TRUE(graph.contains(n)) << "link to a merged patchlet";
        got.emplace_back(q->cells.size(), q->label);
    }
    std::sort(got.rbegin(), got.rend());
    std::vector<std::pair<int, int>> expected;
    for (const auto &e : p.expected)
        expected.emplace_back(e.first, e.second == 'a'   ? kFace
                                       : e.second == 'b' ? nearFace()
                                                         : farFace());
    std::sort(expected.rbegin(), expected.rend());
    EXPECT_EQ(got, expected);
    CFilterExtractPlanes::releaseGraph(graph);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, PatchletMerge,
    ::testing::Values(MergeCase{"oneLabelConnected", {"aaaa", "aaaa", "aaaa"}, {{12, 'a'}}},
                      // The smaller group of a neighbouring bin goes into the larger one.
                      MergeCase{"neighbouringBins", {"aaab", "aaab", "aaaa"}, {{12, 'a'}}},
                      MergeCase{"farBinsStayApart", {"aaff", "aaff", "aaff"}, {{6, 'a'}, {6, 'f'}}},
                      MergeCase{"isolatedCell", {"aa.f", "aa..", "...."}, {{4, 'a'}, {1, 'f'}}},
                      // Equal labels on both sides of the seam stay two patchlets.
                      MergeCase{"splitBySeamOnly", {"a..a", "a..a"}, {{2, 'a'}, {2, 'a'}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A copy of a graph at other addresses: allocated in the reverse order with
// spacers between, the same list order and links. Neighbour sets iterate in
// the order of their hashes, that is of the addresses.
QList<std::shared_ptr<Patchlet>> relocated(const QList<std::shared_ptr<Patchlet>> &graph,
                                           std::vector<std::shared_ptr<Patchlet>> &spacers)
{
    std::vector<std::shared_ptr<Patchlet>> copies(size_t(graph.size()));
    QHash<const Patchlet *, int> index;
    for (int i = graph.size() - 1; i >= 0; --i) {
        for (int k = 0; k < 1 + i % 3; ++k)
            spacers.push_back(std::make_shared<Patchlet>());
        auto c = std::make_shared<Patchlet>();
        c->label = graph[i]->label;
        c->cells = graph[i]->cells;
        c->points = graph[i]->points;
        c->normals = graph[i]->normals;
        copies[size_t(i)] = c;
        index.insert(graph[i].get(), i);
    }
    QList<std::shared_ptr<Patchlet>> list;
    for (int i = 0; i < graph.size(); ++i) {
        for (const auto &n : graph[i]->neighbours)
            copies[size_t(i)]->neighbours.insert(copies[size_t(index.value(n.get()))]);
        list << copies[size_t(i)];
    }
    return list;
}

// Label, cells and neighbours (by list position) of every patchlet, in order.
std::vector<std::string> describe(const QList<std::shared_ptr<Patchlet>> &graph)
{
    std::vector<std::string> out;
    for (const auto &p : graph) {
        std::string line = std::to_string(p->label) + ":";
        for (int c : p->cells)
            line += " " + std::to_string(c);
        std::vector<int> links;
        for (const auto &n : p->neighbours)
            links.push_back(graph.indexOf(n));
        std::sort(links.begin(), links.end());
        line += " |";
        for (int l : links)
            line += " " + std::to_string(l);
        EXPECT_EQ(p->points.size(), p->cells.size());
        out.push_back(line);
    }
    return out;
}

struct MergeOrderCase
{
    const char *name;
    std::vector<std::string> grid;
};

class PatchletMergeOrder : public ::testing::TestWithParam<MergeOrderCase>
{
};

// Where several neighbours qualify, the merge must not pick by address: the
// same graph merges the same way wherever its patchlets lie in memory, and
// the filter's own graph, made without a patchlet per cell and joined band
// by band of cell rows on any number of workers, merges alike.
TEST_P(PatchletMergeOrder, DependsOnTheGraphAlone)
{
    CFilterExtractPlanes filter("ExtractPlanes");
    const cv::Mat_<int> labels = labelGrid(GetParam().grid);
    cv::Mat_<cv::Vec3d> points(labels.size());
    for (int i = 0; i < int(points.total()); ++i)
        points(i / points.cols, i % points.cols) = cv::Vec3d(i, 2 * i, 1);
    QMap<int, QList<int>> bins = filter.getFaceNeighbours();

    auto graph = filter.buildInitGraph(labels, points, points);
    std::vector<std::shared_ptr<Patchlet>> spacers;
    auto moved = relocated(graph, spacers);
    filter.mergeGraph(graph, bins);
    filter.mergeGraph(moved, bins);
    const std::vector<std::string> expected = describe(graph);
    EXPECT_EQ(describe(moved), expected);

    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        PatchletGraph direct(labels, threads);
        direct.merge(bins);
        const auto made = direct.toPatchlets(points, points);
        EXPECT_EQ(describe(made), expected);
        for (int i = 0; i < made.size() && i < graph.size(); ++i)
            EXPECT_EQ(made[i]->points, graph[i]->points) << i;
        CFilterExtractPlanes::releaseGraph(made);
    }
    CFilterExtractPlanes::releaseGraph(graph);
    CFilterExtractPlanes::releaseGraph(moved);
}

// A grid far taller than a band of the joining workers: regions that meet
// only in a lower band, or only across a band's border, are one region.
std::vector<std::string> tallGrid(int rows, int cols, unsigned seed, bool comb)
{
    std::vector<std::string> grid(size_t(rows), std::string(size_t(cols), '.'));
    unsigned state = seed;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fff;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            char &ch = grid[size_t(r)][size_t(c)];
            if (comb) {
                // Teeth of 'a' down every other column, joined by the last
                // row alone; 'b' between them, with a few holes.
                ch = c % 2 == 0 || r == rows - 1 ? 'a' : next() % 9 == 0 ? '.' : 'b';
            } else {
                // Random patches: runs of one letter, so regions of every size.
                const unsigned v = next() % 10;
                ch = c > 0 && v < 6   ? grid[size_t(r)][size_t(c - 1)]
                     : r > 0 && v < 8 ? grid[size_t(r - 1)][size_t(c)]
                                      : "abf."[next() % 4];
            }
        }
    return grid;
}

INSTANTIATE_TEST_SUITE_P(
    Grids, PatchletMergeOrder,
    ::testing::Values(
        // Blocks of two neighbouring bins touching edge to edge: every block
        // has several partners of equal size.
        MergeOrderCase{"equalBlocks", {"aabbaabb", "aabbaabb", "bbaabbaa", "bbaabbaa"}},
        // One label everywhere: which cell keeps the others decides the
        // order of the cells.
        MergeOrderCase{"oneRegion", {"aaaaaa", "aaaaaa", "aaaaaa", "aaaaaa"}},
        MergeOrderCase{"mixed", {"aabfbbaa", "abbfbaab", "ffffaaab", "babbaaff", "bbaab.ab"}},
        MergeOrderCase{"combJoinedInLastBand", tallGrid(70, 21, 1, true)},
        MergeOrderCase{"patchesAcrossBands", tallGrid(83, 37, 5, false)}),
    [](const auto &info) { return std::string(info.param.name); });

struct AreaCase
{
    const char *name;
    cv::Vec3d point, normal;
    double expected; // area over the footprint side squared
};

class PatchletAreas : public ::testing::TestWithParam<AreaCase>
{
};

TEST_P(PatchletAreas, FootprintOverCosineOfIncidence)
{
    const AreaCase &p = GetParam();
    CFilterExtractPlanes filter("ExtractPlanes");
    filter.setElement(newScan(1000, 2000, kAcc));
    filter.setSuperPixelSize(7);
    auto patch = std::make_shared<Patchlet>();
    // Two cells: the sum starts from nothing on every call.
    patch->points << p.point << p.point;
    patch->normals << p.normal << p.normal;
    patch->area = 123;
    QList<std::shared_ptr<Patchlet>> graph{patch};
    filter.computeAreas(graph);
    filter.computeAreas(graph);
    const double side = 7 * 2 * M_PI / 2000 * cv::norm(p.point);
    ASSERT_TRUE(std::isfinite(patch->area));
    EXPECT_NEAR(patch->area, 2 * p.expected * side * side, 1e-9 * (1 + patch->area));
}

INSTANTIATE_TEST_SUITE_P(
    Incidence, PatchletAreas,
    ::testing::Values(AreaCase{"facingScanner", {10, 0, 0}, {-1, 0, 0}, 1.0},
                      // A wall whose normal points away still has a positive area.
                      AreaCase{"facingAway", {10, 0, 0}, {1, 0, 0}, 1.0},
                      AreaCase{"sixtyDegrees", {10, 0, 0}, {-0.5, std::sqrt(0.75), 0}, 2.0},
                      AreaCase{"grazing", {10, 0, 0}, {0, 1, 0}, 10.0},
                      AreaCase{"floorBelowScanner", {0, 0, -1.6}, {0, 0, 1}, 1.0},
                      AreaCase{"nearlyUnderScanner", {1e-12, 0, -1.6}, {0, 0, 1}, 1.0},
                      AreaCase{"noRange", {0, 0, 0}, {0, 0, 1}, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- plane features

// A panorama of the wall x = -5 seen from the scanner: every pixel's point on
// the wall along its own ray, the normal facing the scanner.
struct WallScene
{
    int rows = 60, cols = 240, size = 5;
    cv::Mat normals, points, valid, depth;

    WallScene()
    {
        normals = cv::Mat(rows, cols, CV_32FC3, cv::Scalar::all(0));
        points = cv::Mat(rows, cols, CV_64FC3, cv::Scalar::all(0));
        valid = cv::Mat(rows, cols, CV_8U, cv::Scalar(0));
        depth = cv::Mat(rows, cols, CV_64F, cv::Scalar(0));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double t = (r + 0.5) * M_PI / rows, f = (c + 0.5) * 2 * M_PI / cols;
                const cv::Vec3d ray(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f),
                                    std::cos(t));
                // Only the part of the panorama facing the wall.
                if (ray[0] > -0.5)
                    continue;
                const cv::Vec3d p = ray * (-5.0 / ray[0]);
                points.at<cv::Vec3d>(r, c) = p;
                normals.at<cv::Vec3f>(r, c) = cv::Vec3f(1, 0, 0);
                valid.at<uchar>(r, c) = 1;
                depth.at<double>(r, c) = cv::norm(p);
            }
    }
    std::shared_ptr<ElementScan> scan() const
    {
        auto s = newScan(rows, cols, kAcc);
        return s;
    }
    std::shared_ptr<CImgCache> cache(bool withDepth = true) const
    {
        auto c = newCache();
        layerfixture::writeLayer(*c, kNormals, normals, kTile);
        layerfixture::writeLayer(*c, kPoints, points, kTile);
        layerfixture::writeLayer(*c, kValid, valid, kTile);
        if (withDepth)
            layerfixture::writeLayer(*c, kDepth, depth, kTile);
        return c;
    }
};

std::shared_ptr<Patchlet> cellPatchlet(int cell)
{
    auto p = std::make_shared<Patchlet>();
    p->label = kFace;
    p->cells << cell;
    return p;
}

TEST(PlaneFeature, SingleCellGivesSquareOutlineOnTheFittedPlane)
{
    WallScene w;
    auto scan = w.scan();
    auto filter = newFilter(scan, w.cache(), w.size);
    const int Gc = w.cols / w.size;
    const cv::Mat_<int> labels(w.rows / w.size, Gc, kFace);
    // A cell straight ahead: grid row 5, column 24.
    auto plane = filter->createPlane(cellPatchlet(5 * Gc + 24), labels);
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->getParent(), scan);
    const QPolygonF outline = plane->getPolygon();
    ASSERT_EQ(outline.size(), 5);
    EXPECT_EQ(outline.first(), outline.last());
    EXPECT_DOUBLE_EQ(cv::polygonArea(outline), 4.0 * w.size * w.size);
    const QRectF box = outline.boundingRect();
    EXPECT_EQ(box, QRectF(23 * 5 + 2.5, 4 * 5 + 2.5, 10, 10));
    EXPECT_LT(cv::norm(cv::Vec4d(plane->getPosition()) - cv::Vec4d(-1, 0, 0, -5)), 1e-9);
    const QList<cv::Mat> outline3d = plane->getOutline();
    ASSERT_EQ(outline3d.size(), outline.size());
    for (int i = 0; i < outline.size(); ++i) {
        // Every pixel is valid: the centre of the square around the vertex.
        const QPointF v = outline[i];
        const int col = int(v.x() - 1.5 * w.size) + 7, row = int(v.y() - 1.5 * w.size) + 7;
        const cv::Vec3d p = w.points.at<cv::Vec3d>(row, col);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(outline3d[i].at<double>(k), p[k], 1e-9) << i;
    }
    double perimeter = 0, area = 0;
    ASSERT_TRUE(plane->getPerimeterAndArea(perimeter, area));
    EXPECT_GT(area, 0.0);
}

TEST(PlaneFeature, FailedFitLeavesNoFeatureOnTheScan)
{
    WallScene w;
    // No points where the patchlet lies.
    w.points.setTo(cv::Scalar::all(0));
    auto scan = w.scan();
    auto filter = newFilter(scan, w.cache(), w.size);
    const cv::Mat_<int> labels(w.rows / w.size, w.cols / w.size, kFace);
    LogCapture log;
    EXPECT_FALSE(filter->createPlane(cellPatchlet(5 * labels.cols + 24), labels));
    EXPECT_TRUE(log.contains("Plane Fit ... Failed"));
    EXPECT_TRUE(scan->getChildren(ElementType::PlaneFeature, false).isEmpty());
}

TEST(PlaneFeature, VertexWithoutValidPointIsLeftOut)
{
    WallScene w;
    auto scan = w.scan();
    const int Gc = w.cols / w.size;
    const cv::Mat_<int> labels(w.rows / w.size, Gc, kFace);
    auto probe =
        newFilter(w.scan(), w.cache(), w.size)->createPlane(cellPatchlet(5 * Gc + 20), labels);
    ASSERT_TRUE(probe);
    // Clear the validity of the square around the second vertex.
    const QPointF v = probe->getPolygon()[1];
    w.valid(cv::Rect(int(v.x() - 7.5), int(v.y() - 7.5), 15, 15)).setTo(0);
    auto plane = newFilter(scan, w.cache(), w.size)->createPlane(cellPatchlet(5 * Gc + 20), labels);
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->getOutline().size(), plane->getPolygon().size() - 1);
}

struct OutlineCase
{
    const char *name;
    int yDown;
    // Grid rows and columns of the patchlet's cells: a rectangle, and with
    // notch > 0 a notch cut out of its right side.
    int r0, r1, c0, c1, notch;
};

class PlanePoints : public ::testing::TestWithParam<OutlineCase>
{
};

// The points inside a plane's outline are gathered band by band while they
// are read; the fit must see the same points, in the same order, as the
// cache's own polygon read gives them, in both row directions and across
// bands.
TEST_P(PlanePoints, AreThoseOfTheCachesPolygonRead)
{
    const OutlineCase &p = GetParam();
    const int rows = 300, cols = 120, size = 3;
    cv::Mat points(rows, cols, CV_64FC3), valid(rows, cols, CV_8U, cv::Scalar(1));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            points.at<cv::Vec3d>(r, c) = cv::Vec3d(5 + 0.0004 * std::sin(r * 7.3 + c * 1.7),
                                                   (c - 60) * 0.01, (150 - r) * 0.01);
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setYDown(p.yDown);
    layerfixture::writeLayer(*cache, kPoints, points, kTile);
    layerfixture::writeLayer(*cache, kValid, valid, kTile);
    layerfixture::writeLayer(*cache, kNormals, cv::Mat(rows, cols, CV_32FC3, cv::Scalar(1, 0, 0)),
                             kTile);
    auto scan = newScan(rows, cols, kAcc);
    auto filter = newFilter(scan, cache, size);
    const int Gr = rows / size, Gc = cols / size;
    auto patchlet = std::make_shared<Patchlet>();
    patchlet->label = kFace;
    for (int r = p.r0; r <= p.r1; ++r)
        for (int c = p.c0; c <= p.c1; ++c)
            if (!(p.notch > 0 && c > p.c1 - p.notch && r > p.r0 + 5 && r < p.r1 - 5))
                patchlet->cells << r * Gc + c;

    auto plane = filter->createPlane(patchlet, cv::Mat_<int>(Gr, Gc, kFace));
    ASSERT_TRUE(plane);
    const cv::Mat inside = cache->getPolygon(plane->getPolygon(), kPoints);
    const cv::Mat_<double> P(cv::points2Hom(inside, 0.0));
    // Across bands of rows, yet below the fit's limit, so every point counts.
    ASSERT_GT(plane->getPolygon().boundingRect().height(), 128);
    ASSERT_LT(P.cols, 10000);
    auto reference = std::make_shared<ElementPlaneFeature>();
    ASSERT_TRUE(FeatureFindTask::fitPlane(reference, P, 0.001, 5.0));
    EXPECT_EQ(cv::norm(plane->getPosition(), reference->getPosition(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(plane->getCovariance(), reference->getCovariance(), cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Outlines, PlanePoints,
                         ::testing::Values(OutlineCase{"downwards", 1, 10, 70, 5, 20, 0},
                                           OutlineCase{"upwards", 0, 10, 70, 5, 20, 0},
                                           OutlineCase{"notchedDownwards", 1, 5, 75, 10, 24, 6},
                                           OutlineCase{"notchedUpwards", 0, 5, 75, 10, 24, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

struct LargeOutlineCase
{
    const char *name;
    // The patchlet's cells: a rectangle, a disk (an outline of slanted edges
    // all round) or a rectangle with a wedge cut into its right side.
    enum Shape
    {
        Rectangle,
        Disk,
        Wedge
    } shape;
};

class LargeOutline : public ::testing::TestWithParam<LargeOutlineCase>
{
};

// A plane as large as a floor: its outline is drawn band by band, its box
// of rows counted and gathered on several workers and its points thinned to
// the fit's limit; the plane must not depend on how many.
TEST_P(LargeOutline, GivesTheSamePlaneOnAnyThreadCount)
{
    const int rows = 1100, cols = 1200, size = 5;
    cv::Mat points(rows, cols, CV_64FC3), valid(rows, cols, CV_8U, cv::Scalar(1));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // A few holes, so the bands count different numbers of points.
            const bool hole = (r * 31 + c * 17) % 97 == 0;
            points.at<cv::Vec3d>(r, c) = hole ? cv::Vec3d(0, 0, 0)
                                              : cv::Vec3d(5 + 0.0004 * std::sin(r * 7.3 + c * 1.7),
                                                          (c - 500) * 0.01, (550 - r) * 0.01);
        }
    auto cache = newCache();
    layerfixture::writeLayer(*cache, kPoints, points, 256);
    layerfixture::writeLayer(*cache, kValid, valid, 256);
    layerfixture::writeLayer(*cache, kNormals, cv::Mat(rows, cols, CV_32FC3, cv::Scalar(1, 0, 0)),
                             256);
    auto scan = newScan(rows, cols, kAcc);
    const int Gr = rows / size, Gc = cols / size;
    const auto inside = [&](int r, int c) {
        switch (GetParam().shape) {
        case LargeOutlineCase::Disk:
            return (r - Gr / 2) * (r - Gr / 2) + (c - Gc / 2) * (c - Gc / 2) < 106 * 106;
        case LargeOutlineCase::Wedge:
            return c < Gc - 2 - std::max(0, 60 - std::abs(r - Gr / 3) / 2);
        default:
            return true;
        }
    };
    auto patchlet = std::make_shared<Patchlet>();
    patchlet->label = kFace;
    for (int r = 2; r < Gr - 2; ++r)
        for (int c = 2; c < Gc - 2; ++c)
            if (inside(r, c))
                patchlet->cells << r * Gc + c;
    cv::Mat first, firstCovariance;
    for (int threads : {1, 4, 7}) {
        SCOPED_TRACE(threads);
        auto filter = newFilter(scan, cache, size);
        filter->setThreads(threads);
        auto plane = filter->createPlane(patchlet, cv::Mat_<int>(Gr, Gc, kFace));
        ASSERT_TRUE(plane);
        ASSERT_GT(double(plane->getPolygon().boundingRect().width()) *
                      plane->getPolygon().boundingRect().height(),
                  double(1 << 20));
        if (first.empty()) {
            first = plane->getPosition().clone();
            firstCovariance = plane->getCovariance().clone();
            EXPECT_NEAR(std::abs(first.at<double>(0)), 1.0, 1e-3);
            continue;
        }
        EXPECT_EQ(cv::norm(plane->getPosition(), first, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(plane->getCovariance(), firstCovariance, cv::NORM_INF), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeOutline,
                         ::testing::Values(LargeOutlineCase{"rectangle",
                                                            LargeOutlineCase::Rectangle},
                                           LargeOutlineCase{"disk", LargeOutlineCase::Disk},
                                           LargeOutlineCase{"wedge", LargeOutlineCase::Wedge}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the filter

std::shared_ptr<CFilterExtractPlanes> configured(std::shared_ptr<ElementScan> scan, int size)
{
    auto filter = std::make_shared<CFilterExtractPlanes>("ExtractPlanes");
    filter->setElement(scan);
    filter->setSuperPixelSize(size);
    filter->setThreads(3);
    filter->setSourceLayer(kNormals);
    filter->setDestinationLayer(ktdefs::TCL_FILTER1);
    return filter;
}

TEST(ExtractPlanes, NeedsPointsNormalsAndDepth)
{
    WallScene w;
    auto filter = configured(w.scan(), w.size);
    filter->patchlets << cellPatchlet(0);
    LogCapture log;
    EXPECT_FALSE(filter->compute(std::make_shared<CCommand>(w.cache(false), CommandType::Plain)));
    EXPECT_TRUE(log.contains("Points/Normals/Depth Layer is not available"));
    EXPECT_EQ(filter->patchlets.size(), 1);
}

TEST(ExtractPlanes, WallBecomesOnePlaneKeptAtItsMinimumArea)
{
    WallScene w;
    auto scan = w.scan();
    auto filter = configured(scan, w.size);
    filter->setMinPlaneArea(0);
    ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(w.cache(), CommandType::Plain)));
    ASSERT_EQ(filter->planes.size(), 1);
    ASSERT_EQ(filter->patchlets.size(), 1);
    EXPECT_GT(filter->patchlets.first()->area, 0.0);
    double perimeter = 0, area = 0;
    ASSERT_TRUE(filter->planes.first()->getPerimeterAndArea(perimeter, area));
    EXPECT_LT(cv::norm(cv::Vec4d(filter->planes.first()->getPosition()) - cv::Vec4d(-1, 0, 0, -5)),
              1e-9);
    EXPECT_EQ(scan->getChildren(ElementType::PlaneFeature, false).size(), 1);

    // The same wall again; the fit's random draws move its area in the last
    // digits only.
    struct Run
    {
        double minimum;
        int kept;
    };
    for (const Run &run : {Run{area * (1 - 1e-9), 1}, Run{area * (1 + 1e-9), 0}, Run{1.0e7, 0}}) {
        auto other = w.scan();
        auto again = configured(other, w.size);
        if (run.minimum != 1.0e7)
            again->setMinPlaneArea(run.minimum);
        ASSERT_TRUE(again->compute(std::make_shared<CCommand>(w.cache(), CommandType::Plain)));
        EXPECT_EQ(again->planes.size(), run.kept) << run.minimum;
        EXPECT_EQ(other->getChildren(ElementType::PlaneFeature, false).size(), run.kept)
            << run.minimum;
    }
}

// A caller that wants only the planes has the graph let go before the
// drafts, and the same plane from them.
TEST(ExtractPlanes, WithoutItsGraphMakesTheSamePlane)
{
    WallScene w;
    std::vector<cv::Mat> positions;
    for (bool keep : {true, false}) {
        auto filter = configured(w.scan(), w.size);
        filter->setMinPlaneArea(0);
        filter->setKeepGraph(keep);
        ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(w.cache(), CommandType::Plain)));
        EXPECT_EQ(filter->patchlets.size(), keep ? 1 : 0) << keep;
        ASSERT_EQ(filter->planes.size(), 1) << keep;
        positions.push_back(filter->planes.first()->getPosition());
    }
    EXPECT_EQ(cv::norm(positions[0], positions[1], cv::NORM_INF), 0.0);
}

TEST(ExtractPlanes, WithoutPlanesKeepsUnmergedCellsAndWritesTheLayer)
{
    WallScene w;
    auto scan = w.scan();
    auto filter = configured(scan, w.size);
    filter->setMaxPlanes(0);
    filter->setMergeEnabled(false);
    filter->setDestinationLayer(ktdefs::TCL_PANOSUPERPIX);
    auto cache = w.cache();
    ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_TRUE(scan->getChildren(ElementType::PlaneFeature, false).isEmpty());
    ASSERT_GT(filter->patchlets.size(), 10);
    for (int i = 0; i < filter->patchlets.size(); ++i) {
        EXPECT_EQ(filter->patchlets[i]->cells.size(), 1);
        EXPECT_GT(filter->patchlets[i]->area, 0.0);
        if (i > 0) {
            EXPECT_LT(filter->patchlets[i]->cells.first(), filter->patchlets[i - 1]->cells.first());
        }
    }
    ASSERT_TRUE(cache->hasLayer(ktdefs::TCL_PANOSUPERPIX));
    const cv::Mat colours =
        layerfixture::readLayer(*cache, ktdefs::TCL_PANOSUPERPIX, w.rows, w.cols);
    ASSERT_EQ(colours.type(), CV_8UC3);
    // Behind the scanner no patchlet: black; a cell of the wall: coloured.
    EXPECT_EQ(colours.at<cv::Vec3b>(30, 2), cv::Vec3b(0, 0, 0));
    EXPECT_NE(colours.at<cv::Vec3b>(30, 120), cv::Vec3b(0, 0, 0));
    // Other destinations write no image.
    auto plain = configured(w.scan(), w.size);
    plain->setMaxPlanes(0);
    auto other = w.cache();
    ASSERT_TRUE(plain->compute(std::make_shared<CCommand>(other, CommandType::Plain)));
    EXPECT_FALSE(other->hasLayer(ktdefs::TCL_PANOSUPERPIX));
}

} // namespace
