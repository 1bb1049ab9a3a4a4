#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterExtractPlanes.h"
#include "CImgCache.h"
#include "LayerFixture.h"
#include "TestSupport.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"

#include <opencv2/core.hpp>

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
    EXPECT_TRUE(filter->CFilter::compute(std::make_shared<CCommand>(cache, 0)));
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
    // A rounding just below -1 still reads the nadir row, not past the map.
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
    const cv::Vec3d c = faceCentre(kFace);
    for (int f = 0; f < 320; ++f)
        if (faceCentre(f).dot(c) < -0.9)
            return f;
    return -1;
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

} // namespace
