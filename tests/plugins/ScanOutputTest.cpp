// The writing side of the plug-ins: blocks written through initOutput,
// writeScanLineBlock and finalizeOutput read back by our own readers (and,
// for PLY, by an independent reader) with the same points, intensities and
// colours; a stop from another thread leaves the target as it was.

#include "PointFileFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "VYXchunk.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cmath>
#include <thread>

namespace {

// Drives the writer side of the scan plug-ins on two small synthetic scans and checks what the
// files give back. scanBlocks builds the strips that go into a writer, and expectedPoints computes
// from the same formulas what a merged cloud must hold, so a change to one needs the same change
// in the other. Output runs as initOutput, writeScanLineBlock per strip, then finalizeOutput;
// reading runs as open, loadScan, repeated readScanLineBlock, finishReading and releaseScan.
// Merged clouds are compared in project coordinates, PTX grids in the scanner's own frame. The LAS
// reading tests start from generated files instead and use no writer.
const int kRows = 3;
const int kCols = 6;

// Scan 0 turns by 30 degrees and scan 1 by 50, with their x shifts 10 apart, so a writer that
// applied one scan's motion to both would miss the expected points.
cv::Mat_<double> scanMotion(int s)
{
    // A turn about the vertical and a shift to projected coordinates, so
    // that large coordinates and the motion both travel through the writer.
    const double a = (30.0 + 20.0 * s) * CV_PI / 180.0;
    return (cv::Mat_<double>(4, 4) << std::cos(a), -std::sin(a), 0, 500000.125 + 10 * s,
            std::sin(a), std::cos(a), 0, 5400000.5, 0, 0, 1, 312.25, 0, 0, 0, 1);
}

bool measured(int r, int c)
{
    // One cell of the 18 is left out, so each scan gives 17 points and a writer that ignores the
    // mask produces one too many.
    return !(r == 1 && c == 2);
}

// Column strips of two columns of scan s; the second scan's blocks carry
// their mask as one row of all cells, as the export's area filter leaves it.
QList<std::shared_ptr<vyx::ScanLineBlock>> scanBlocks(int s)
{
    QList<std::shared_ptr<vyx::ScanLineBlock>> blocks;
    for (int c0 = 0; c0 < kCols; c0 += 2) {
        auto b = std::make_shared<vyx::ScanLineBlock>();
        b->X.create(kRows, 2);
        b->Y.create(kRows, 2);
        b->Z.create(kRows, 2);
        b->valid.create(kRows, 2);
        b->reflectance.create(kRows, 2);
        b->color.create(kRows, 2);
        for (int r = 0; r < kRows; ++r)
            for (int i = 0; i < 2; ++i) {
                const int c = c0 + i;
                b->X(r, i) = c + 1.5;
                b->Y(r, i) = r + 1 + s;
                b->Z(r, i) = 0.25 * r - 1.0;
                b->valid(r, i) = measured(r, c) ? 1 : 0;
                // The largest value is 10 * 2 + 5 + 40 = 65, so the cast to a byte loses nothing
                // and expectedPoints can use the plain integer.
                b->reflectance(r, i) = uchar(10 * r + c + 40 * s);
                // Each channel depends on something different: the first on the column, the second
                // on the row, the third on the scan. Swapped channels or mixed-up cells therefore
                // show. The largest values are 100, 101 and 107, within a byte.
                b->color(r, i) = cv::Vec3b(uchar(20 * c), uchar(50 * r + 1), uchar(100 * s + 7));
            }
        // The 3 x 2 mask becomes 1 x 6, with cell (r, i) at position 2 * r + i. The coordinate
        // matrices keep their shape, so a writer has to match mask and points by cell order and
        // not by row and column.
        if (s == 1)
            b->valid = b->valid.reshape(1, 1).clone();
        b->rowStart = 0;
        b->rowEnd = kRows - 1;
        b->colStart = c0;
        b->colEnd = c0 + 1;
        b->rows = kRows;
        b->cols = kCols;
        b->scanID = s;
        b->scanName = QStringLiteral("S%1").arg(s);
        b->isOrigin = true;
        // X, Y and Z above stay in the scanner's frame; the motion travels beside them, and a
        // merged cloud is right only if the writer applies it.
        b->motion = scanMotion(s);
        blocks.append(b);
    }
    return blocks;
}

struct Expected
{
    double x, y, z;
    int intensity;
    cv::Vec3b colour;
};

// The measured cells of scan s in the order the writers meet them (block by
// block, row by row within a block), in project coordinates.
QList<Expected> expectedPoints(int s)
{
    QList<Expected> out;
    const cv::Mat_<double> m = scanMotion(s);
    for (int c0 = 0; c0 < kCols; c0 += 2)
        for (int r = 0; r < kRows; ++r)
            for (int c = c0; c < c0 + 2; ++c) {
                if (!measured(r, c))
                    continue;
                const double p[3] = {c + 1.5, double(r + 1 + s), 0.25 * r - 1.0};
                double w[3];
                // Rotation first, then the shift in the fourth column. Cell (0, 0) of scan 0 is
                // (1.5, 1, -1) and ends near (500000.924, 5400002.116, 311.25).
                for (int k = 0; k < 3; ++k)
                    w[k] = m(k, 0) * p[0] + m(k, 1) * p[1] + m(k, 2) * p[2] + m(k, 3);
                out.append({w[0], w[1], w[2], 10 * r + c + 40 * s,
                            cv::Vec3b(uchar(20 * c), uchar(50 * r + 1), uchar(100 * s + 7))});
            }
    return out;
}

class ScanOutput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager = std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR));
        ASSERT_TRUE(manager->loadPlugins());
    }

    // Returns null when there is no plug-in for the suffix, as a gtest ASSERT cannot be used in a
    // function that returns a value; the check is left to the tests.
    std::shared_ptr<ScanSource> plugin(const char *suffix, char separator = ' ')
    {
        auto p = manager->getScanSource(QString::fromLatin1(suffix));
        if (!p)
            return p;
        // Drops any open file and any pending stop first, so that a source used before, as writer
        // or reader, starts clean with the properties set below.
        p->release();
        p->requestStop(false);
        ScanSourceProperties props = ScanSource::getDefaultProperties();
        props.insert(QStringLiteral("ssp_xyzseparator"), QString(QLatin1Char(separator)));
        p->setProperties(props);
        return p;
    }

    // Reads every block of scan id of the open source.
    QList<std::shared_ptr<vyx::ScanLineBlock>> readScan(ScanSource &src, qint64 id)
    {
        QList<std::shared_ptr<vyx::ScanLineBlock>> blocks;
        // 64 is the success status. A failed load or read is not reported here but gives fewer
        // blocks, so callers must check how many points or cells they got.
        if (src.loadScan(id) != 64)
            return blocks;
        // The bound keeps a reader that fails to signal the end with an empty block from hanging
        // the test.
        for (int guard = 0; guard < 1000; ++guard) {
            auto b = std::make_shared<vyx::ScanLineBlock>();
            b->scanID = id;
            if (src.readScanLineBlock(id, b) != 64 || !b || b->X.empty())
                break;
            blocks.append(b);
        }
        src.finishReading();
        src.releaseScan(id);
        return blocks;
    }

    TempFolder folder;
    // Held by the fixture so that the plug-ins stay loaded while a test uses its sources; a test's
    // local sources are gone before the fixture's members are destroyed.
    std::shared_ptr<ScanReaderPlugInManager> manager;
};

struct CloudCase
{
    const char *name;
    const char *suffix;
    char separator;
    double tolerance; // what the format's number form keeps of a coordinate
};

// ScanOutput already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CloudOutput : public ScanOutput, public ::testing::WithParamInterface<CloudCase>
{
};

// Both scans into one file, as the unordered export writes them.
TEST_P(CloudOutput, ReadsBackEveryPointInProjectCoordinates)
{
    const CloudCase &tc = GetParam();
    auto out = plugin(tc.suffix, tc.separator);
    ASSERT_TRUE(out) << "no plug-in for " << tc.suffix;
    const QString target = folder.file(QStringLiteral("cloud.") + tc.suffix);
    const auto first = scanBlocks(0).first();
    // The first block only describes the output at this point; its points are written by the loop
    // below, which passes that strip again. Counting it twice would break the size check further
    // down.
    ASSERT_EQ(out->initOutput(target, first), 64);
    for (int s = 0; s < 2; ++s)
        for (const auto &b : scanBlocks(s))
            out->writeScanLineBlock(b);
    // Unlike the calls that return 64 for success, finalizeOutput reports failure as 0.
    ASSERT_NE(out->finalizeOutput(false), 0);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files),
              QStringList{"cloud." + QString(tc.suffix)})
        << "a temporary file was left behind";

    const QList<Expected> expected = expectedPoints(0) + expectedPoints(1);
    auto in = plugin(tc.suffix, tc.separator);
    QStringList files{target};
    ASSERT_EQ(in->open(files), 64);
    // Both scans were merged, so the file reads back as a single scan of 17 + 17 = 34 points.
    ASSERT_EQ(in->getScanCount(), 1);
    // Bounds (patched into the header where the format keeps them).
    cv::Mat lo, hi;
    in->getBoundingBox(0, lo, hi);
    ASSERT_EQ(lo.total(), 4u);
    ASSERT_EQ(hi.total(), 4u);
    for (int k = 0; k < 3; ++k) {
        // Start values beyond any coordinate used here, so the first point replaces both.
        double l = 1e300, h = -1e300;
        for (const Expected &e : expected) {
            const double v = k == 0 ? e.x : k == 1 ? e.y : e.z;
            l = std::min(l, v);
            h = std::max(h, v);
        }
        EXPECT_NEAR(lo.at<double>(k), l, tc.tolerance) << "axis " << k;
        EXPECT_NEAR(hi.at<double>(k), h, tc.tolerance) << "axis " << k;
    }
    QList<Expected> got;
    for (const auto &b : readScan(*in, 0))
        for (int i = 0; i < int(b->X.total()); ++i) {
            ASSERT_FALSE(b->reflectance.empty());
            ASSERT_FALSE(b->color.empty());
            // Reads row 0 only, which relies on a cloud's blocks being one row high.
            got.append({b->X(0, i), b->Y(0, i), b->Z(0, i), b->reflectance(0, i), b->color(0, i)});
        }
    // Must come before the loop, which indexes both lists together and depends on the writer
    // keeping the block order.
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].x, expected[i].x, tc.tolerance);
        EXPECT_NEAR(got[i].y, expected[i].y, tc.tolerance);
        EXPECT_NEAR(got[i].z, expected[i].z, tc.tolerance);
        EXPECT_EQ(got[i].intensity, expected[i].intensity);
        EXPECT_EQ(got[i].colour, expected[i].colour);
    }
}

// A stop requested from another thread while the file is open: finishing
// reports failure, and an older file under the target's name survives.
TEST_P(CloudOutput, StoppedOutputLeavesTheOldFile)
{
    const CloudCase &tc = GetParam();
    auto out = plugin(tc.suffix, tc.separator);
    ASSERT_TRUE(out);
    const QString target = folder.file(QStringLiteral("cloud.") + tc.suffix);
    ASSERT_TRUE(writeAll(target, "older export"));
    const auto blocks = scanBlocks(0);
    ASSERT_EQ(out->initOutput(target, blocks.first()), 64);
    out->writeScanLineBlock(blocks[0]);
    std::thread stopper([out] { out->requestStop(true); });
    // Joining at once fixes the order: the stop is set before the second block is written, so the
    // result does not depend on timing.
    stopper.join();
    out->writeScanLineBlock(blocks[1]);
    EXPECT_EQ(out->finalizeOutput(false), 0);
    // Clears the stop so that it does not carry over to a later use of the source.
    out->requestStop(false);
    EXPECT_EQ(readAll(target), QByteArray("older export"));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 1);
}

// Near 5400000 neighbouring doubles lie about 9.3e-10 apart, so the 1e-9 for PLY leaves room for
// hardly more than the last bit.
INSTANTIATE_TEST_SUITE_P(Formats, CloudOutput,
                         ::testing::Values(CloudCase{"pts", "pts", ' ', 0.00006},
                                           CloudCase{"xyz_commas", "xyz", ',', 0.00006},
                                           CloudCase{"ply", "ply", ' ', 1e-9},
                                           CloudCase{"las", "las", ' ', 0.0005 + 1e-9}),
                         vyxtest::CaseName());

// The PLY an export writes, read by the format's header rules alone.
TEST_F(ScanOutput, PlyIsReadableByAnIndependentReader)
{
    auto out = plugin("ply");
    ASSERT_TRUE(out);
    const QString target = folder.file(QStringLiteral("cloud.ply"));
    // Scan 1 is the one with the one-row mask, so this also checks that form on its own.
    const auto blocks = scanBlocks(1);
    ASSERT_EQ(out->initOutput(target, blocks.first()), 64);
    for (const auto &b : blocks)
        out->writeScanLineBlock(b);
    ASSERT_NE(out->finalizeOutput(false), 0);
    QList<fixtures::PlyVertex> vertices;
    ASSERT_TRUE(fixtures::readPly(readAll(target), vertices));
    const QList<Expected> expected = expectedPoints(1);
    ASSERT_EQ(vertices.size(), expected.size());
    for (int i = 0; i < vertices.size(); ++i) {
        const auto &v = vertices[i].values;
        // Allows four units in the last place, which only coordinates stored as doubles can meet;
        // floats near 5400000 are 0.5 apart.
        EXPECT_DOUBLE_EQ(v.value("x"), expected[i].x);
        EXPECT_DOUBLE_EQ(v.value("y"), expected[i].y);
        EXPECT_DOUBLE_EQ(v.value("z"), expected[i].z);
        EXPECT_EQ(v.value("intensity"), expected[i].intensity);
        // Channel 0 of a block's colour is red, not blue as in OpenCV's usual order.
        EXPECT_EQ(v.value("red"), expected[i].colour[0]);
        EXPECT_EQ(v.value("green"), expected[i].colour[1]);
        EXPECT_EQ(v.value("blue"), expected[i].colour[2]);
    }
}

// Separated, origin-based output: one PTX per scan with its motion in the
// header and the full grid in the scanner's frame.
TEST_F(ScanOutput, PtxKeepsTheGridAndTheMotionOfEachScan)
{
    auto out = plugin("ptx");
    ASSERT_TRUE(out);
    for (int s = 0; s < 2; ++s) {
        const auto blocks = scanBlocks(s);
        const QString target = folder.file(QStringLiteral("S%1.ptx").arg(s));
        ASSERT_EQ(out->initOutput(target, blocks.first()), 64);
        // The middle strip never arrives: its columns become unmeasured.
        out->writeScanLineBlock(blocks[0]);
        out->writeScanLineBlock(blocks[2]);
        ASSERT_NE(out->finalizeOutput(true), 0);
    }
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        auto in = plugin("ptx");
        QStringList files{folder.file(QStringLiteral("S%1.ptx").arg(s))};
        ASSERT_EQ(in->open(files), 64);
        int rows = 0, cols = 0;
        in->getRowsCols(0, rows, cols);
        EXPECT_EQ(rows, kRows);
        EXPECT_EQ(cols, kCols);
        cv::Mat motion;
        in->getScanMotion(0, motion);
        // The infinity norm is the largest difference of any single element, so every entry of the
        // matrix has to match.
        EXPECT_LT(cv::norm(motion, scanMotion(s), cv::NORM_INF), 1e-9);
        int cells = 0;
        // The cell counter advances in the loop header, so cells skipped by the continue still
        // count towards the full grid of 18.
        for (const auto &b : readScan(*in, 0))
            for (int r = 0; r < b->X.rows; ++r)
                for (int i = 0; i < b->X.cols; ++i, ++cells) {
                    const int c = b->colStart + i;
                    const bool present = measured(r, c) && (c < 2 || c >= 4);
                    ASSERT_EQ(b->valid(r, i), present ? 1 : 0) << r << "/" << c;
                    if (!present)
                        continue;
                    // No motion is applied here: the grid holds scanner coordinates such as 1.5,
                    // not projected ones near 500000.
                    EXPECT_NEAR(b->X(r, i), c + 1.5, 1e-4);
                    EXPECT_NEAR(b->Y(r, i), r + 1 + s, 1e-4);
                    EXPECT_NEAR(b->Z(r, i), 0.25 * r - 1.0, 1e-4);
                    EXPECT_EQ(b->reflectance(r, i), 10 * r + c + 40 * s);
                    EXPECT_EQ(b->color(r, i),
                              cv::Vec3b(uchar(20 * c), uchar(50 * r + 1), uchar(100 * s + 7)));
                }
        EXPECT_EQ(cells, kRows * kCols);
    }
}

TEST_F(ScanOutput, PtxRefusesPointsWithoutAGrid)
{
    auto out = plugin("ptx");
    ASSERT_TRUE(out);
    auto block = scanBlocks(0).first();
    block->isOrigin = false;
    const QString target = folder.file(QStringLiteral("cloud.ptx"));
    EXPECT_NE(out->initOutput(target, block), 64);
    // A refusal must also leave nothing behind under the target's name.
    EXPECT_FALSE(QFile::exists(target));
}

// LAS files of every supported version and point format, with projected
// coordinates far from the origin, read at the precision they were stored.
struct LasCase
{
    const char *name;
    int minor;
    int format;
    bool colour;
};

class LasReading : public ScanOutput, public ::testing::WithParamInterface<LasCase>
{
};

TEST_P(LasReading, ProjectedCoordinatesThroughScaleAndOffset)
{
    const LasCase &tc = GetParam();
    QList<fixtures::FilePoint> points;
    // Every coordinate is a multiple of the 0.001 scale: the first x is stored as (512345.678 -
    // 512000) / 0.001 = 345678.
    for (int i = 0; i < 50; ++i)
        points.append({512345.678 + i * 0.125,
                       5412345.001 - i * 0.5,
                       250.25 + i * 0.001,
                       i * 1000,
                       {i * 257, 65535 - i * 257, 128 * 257}});
    const QString path = folder.file(QStringLiteral("projected.las"));
    ASSERT_TRUE(writeAll(
        path, fixtures::las(points, tc.minor, tc.format, 0.001, {512000.0, 5412000.0, 0.0})));
    auto in = plugin("las");
    QStringList files{path};
    ASSERT_EQ(in->open(files), 64);
    EXPECT_EQ(in->hasColor(0), tc.colour);
    int i = 0;
    for (const auto &b : readScan(*in, 0))
        for (int k = 0; k < int(b->X.total()); ++k, ++i) {
            // Stops before indexing past the list if the reader returns too many points; the check
            // after the loops catches too few.
            ASSERT_LT(i, points.size());
            // Half a step of the 0.001 scale, plus a little for floating-point error.
            EXPECT_NEAR(b->X(0, k), points[i].x, 0.0005 + 1e-7);
            EXPECT_NEAR(b->Y(0, k), points[i].y, 0.0005 + 1e-7);
            EXPECT_NEAR(b->Z(0, k), points[i].z, 0.0005 + 1e-7);
            // 16-bit intensity is scaled to a byte and rounded: for i = 49, 49000 * 255 / 65535 =
            // 190.66 gives 191.
            EXPECT_EQ(b->reflectance(0, k), cv::saturate_cast<uchar>(i * 1000 * 255.0 / 65535.0));
            if (tc.colour) {
                // 257 is 65535 / 255, so 16-bit colours map back exactly: for i = 49, 12593 gives
                // 49 and 52942 gives 206.
                EXPECT_EQ(b->color(0, k), cv::Vec3b(uchar(i), uchar(255 - i), 128));
            }
        }
    EXPECT_EQ(i, points.size());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, LasReading,
    ::testing::Values(LasCase{"v1_0_format_1", 0, 1, false}, LasCase{"v1_1_format_0", 1, 0, false},
                      LasCase{"v1_2_format_2", 2, 2, true}, LasCase{"v1_3_format_3", 3, 3, true},
                      LasCase{"v1_4_format_6", 4, 6, false}, LasCase{"v1_4_format_7", 4, 7, true},
                      LasCase{"v1_4_format_8", 4, 8, true}),
    vyxtest::CaseName());

} // namespace
