// The export job: a converted project exported through every output plug-in
// and read back, the separated layout, and the thinning of the octree.

#include "CloudExportFixtures.h"
#include "CloudExportTask.h"
#include "ConvertFixtures.h"
#include "LivedProject.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "StreamingOcTreeFilter.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementCloudExport.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace convertfixture;

namespace {

// Rows and columns of each scan: 280, 115 and 72 cells, 467 together before missing ones are left
// out. The sizes all differ, so a scan written in another's place shows up in the counts.
const QList<QPair<int, int>> kSizes{{7, 40}, {5, 23}, {6, 12}};

// One point in project coordinates, either computed from the fixture or read from a file. An
// intensity of -1 marks a file without reflectance; a missing colour reads as black.
struct Point
{
    double x, y, z;
    int intensity;
    cv::Vec3b colour;
};

// Converts generated PTX text into a project before each test, using the same task class that
// later exports it. The tests then compare what an export wrote with points computed straight from
// the cell formulas and the motions stored in the project.
class CloudExportJob : public ::testing::Test
{
protected:
    // Runs once per suite, and ExportFormats inherits it. The manager is shared by the whole
    // process, so plug-ins are loaded only if an earlier suite hasn't done so.
    static void SetUpTestSuite()
    {
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }

    // Converts the fixture's scans into folder/index.vyxx.
    void SetUp() override
    {
        auto convert = convertElement(folder.path(), kSizes.size());
        convert->setSinglePointDist(0);
        QList<qint64> used;
        for (int s = 0; s < kSizes.size(); ++s)
            used << s;
        convert->setUsedScans(used);
        const QString ptx = folder.file("scans.ptx");
        ASSERT_TRUE(writeAll(ptx, ptxText(kSizes)));
        convert->setInputFiles({ptx});
        auto task = std::make_shared<CloudExportTask>();
        task->setElement(convert);
        // The source has to be opened before the task starts, and the error code is read after
        // wait, when the thread has finished.
        ASSERT_TRUE(task->initScanSource());
        task->start();
        task->wait();
        ASSERT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
        index = convert->getVYXx()->getPath();
        // Exports get a folder of their own, so listing it shows their files and not the project's
        // or the PTX input.
        QDir(folder.path()).mkdir("out");
    }

    std::shared_ptr<ElementCloudExport> exportElement(const QString &output, int filter)
    {
        return boxExport(index, {0, 1, 2}, folder.file("out/" + output), filter);
    }

    quint32 run(std::shared_ptr<ElementCloudExport> e) { return runExport(e); }

    // Every measured cell of the scans in project coordinates.
    QList<Point> expectedPoints(QList<int> scans = {0, 1, 2})
    {
        // Applies each scan's motion to its cells: the first three columns rotate, the fourth
        // shifts. Missing cells are skipped, so the size of the result is the number of points an
        // unfiltered export should write.
        vyx::VYXx idx(index);
        QList<Point> out;
        for (int s : scans) {
            const cv::Mat_<double> m = idx.getScanMotion(s, cv::Mat());
            for (int c = 0; c < kSizes[s].second; ++c)
                for (int r = 0; r < kSizes[s].first; ++r) {
                    if (cellMissing(s, r, c))
                        continue;
                    const double p[3] = {cellX(s, r, c), cellY(s, r, c), cellZ(s, r, c)};
                    double w[3];
                    for (int k = 0; k < 3; ++k)
                        w[k] = m(k, 0) * p[0] + m(k, 1) * p[1] + m(k, 2) * p[2] + m(k, 3);
                    out.append({w[0], w[1], w[2], cellReflectance(s, r, c), cellColor(s, r, c)});
                }
        }
        return out;
    }

    // Reads any exported format through one path and turns each block into points in project
    // coordinates, taking reflectance and colour only where the block has them.
    QList<Point> readBack(const QString &path)
    {
        QList<Point> out;
        livedproject::forEachPoint(path, [&out](const vyx::ScanLineBlock &b, const cv::Mat &world,
                                                int i) {
            out.append({world.at<double>(0, i), world.at<double>(1, i), world.at<double>(2, i),
                        b.reflectance.empty() ? -1 : b.reflectance.reshape(1, 1).at<uchar>(0, i),
                        b.color.empty() ? cv::Vec3b() : b.color.reshape(3, 1).at<cv::Vec3b>(0, i)});
        });
        return out;
    }

    // Each point read matches one expected point within tolerance, with its
    // intensity and colour, and none is left over.
    void expectSamePoints(const QList<Point> &got, QList<Point> expected, double tolerance)
    {
        // Matches greedily: each point read takes the nearest expected one still left, which is
        // then removed from this function's own copy. A point written twice fails, because its
        // partner is gone by the second time. The method needs points that lie further apart than
        // the tolerance.
        ASSERT_EQ(got.size(), expected.size());
        for (const Point &p : got) {
            int best = -1;
            double bestD = 1e300;
            for (int i = 0; i < expected.size(); ++i) {
                const Point &q = expected[i];
                const double d =
                    std::max({std::abs(p.x - q.x), std::abs(p.y - q.y), std::abs(p.z - q.z)});
                if (d < bestD) {
                    bestD = d;
                    best = i;
                }
            }
            ASSERT_GE(best, 0);
            EXPECT_LE(bestD, tolerance)
                << p.x << " " << p.y << " " << p.z << " vs " << expected[best].x << " "
                << expected[best].y << " " << expected[best].z;
            EXPECT_EQ(p.intensity, expected[best].intensity);
            EXPECT_EQ(p.colour, expected[best].colour);
            expected.removeAt(best);
        }
    }

    TempFolder folder;
    QString index;
};

struct FormatCase
{
    const char *name;
    const char *file;
    double tolerance; // quantisation of the scan files plus the format's own
};

// Joins the project fixture with a format parameter, so each format exports a project converted
// afresh.
class ExportFormats : public CloudExportJob, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(ExportFormats, EveryPointOfTheProjectReadsBack)
{
    const quint32 code = run(exportElement(GetParam().file, ElementCloudExport::FilterScanPoints));
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE)) << ktdefs::jobStatusText(code).toStdString();
    expectSamePoints(readBack(folder.file(QStringLiteral("out/") + GetParam().file)),
                     expectedPoints(), GetParam().tolerance);
}

// The 0.0005 common to these rows comes from the scan files; the second term is the output
// format's share. A LAS point may thus be off by 0.001, a PLY point by hardly more than 0.0005.
INSTANTIATE_TEST_SUITE_P(Outputs, ExportFormats,
                         ::testing::Values(FormatCase{"pts", "cloud.pts", 0.0005 + 0.00006},
                                           FormatCase{"xyz", "cloud.xyz", 0.0005 + 0.00006},
                                           FormatCase{"ply", "cloud.ply", 0.0005 + 1e-9},
                                           FormatCase{"las", "cloud.las", 0.0005 + 0.0005}),
                         vyxtest::CaseName());

// One PTX per scan, named after it, in the scanner's frame with its motion;
// a scan whose file cannot be read is left out and reported, and the scans
// after it are still written.
TEST_F(CloudExportJob, SeparatedExportSkipsAnUnreadableScan)
{
    vyx::VYXx idx(index);
    const QString broken = idx.getScanFilePath(1);
    // Overwritten after the conversion, so the index still lists scan 1 while its file can no
    // longer be read.
    ASSERT_TRUE(writeAll(broken, "not a scan file"));
    LogCapture log;
    const quint32 code = run(exportElement("scans.ptx", ElementCloudExport::FilterSeparateScans));
    EXPECT_NE(code, quint32(ktdefs::STATUSERROR_NONE)) << "the unreadable scan is reported";
    EXPECT_TRUE(log.contains(QStringLiteral("left out of the export")));
    QStringList expectedFiles;
    for (int s : {0, 2})
        expectedFiles << idx.getScanName(s) + ".ptx";
    expectedFiles.sort();
    // Comparing the whole listing also catches a file left behind for scan 1, or one too many.
    EXPECT_EQ(QDir(folder.file("out")).entryList(QDir::Files, QDir::Name), expectedFiles);
    for (int s : {0, 2}) {
        SCOPED_TRACE(s);
        const QString file = folder.file("out/" + idx.getScanName(s) + ".ptx");
        auto in = ScanReaderPlugInManager::getInstance()->getScanSource("ptx");
        in->release();
        QStringList files{file};
        ASSERT_EQ(in->open(files), 64);
        cv::Mat motion;
        in->getScanMotion(0, motion);
        // A PTX file keeps the points in the scanner's frame, so its motion must equal the
        // project's for them to land in the right place.
        EXPECT_LT(cv::norm(motion, idx.getScanMotion(s, cv::Mat()), cv::NORM_INF), 1e-9);
        int rows = 0, cols = 0;
        in->getRowsCols(0, rows, cols);
        EXPECT_EQ(rows, kSizes[s].first);
        EXPECT_EQ(cols, kSizes[s].second);
        in->release();
        // The expected points are limited to this scan, so points of a neighbour in its file fail
        // the comparison.
        expectSamePoints(readBack(file), expectedPoints({s}), 0.0005 + 0.0001);
    }
}

TEST_F(CloudExportJob, AreaWithoutPointsWritesNothingAndFails)
{
    auto e = exportElement("cloud.ply", ElementCloudExport::FilterScanPoints);
    // Narrows the height range of the box to a layer that holds none of the project's points.
    e->setLower(50);
    e->setUpper(60);
    EXPECT_TRUE(run(e) & ktdefs::STATUSERROR_SAVE);
    EXPECT_TRUE(QDir(folder.file("out")).entryList(QDir::Files).isEmpty());
}

// The writer is chosen by the suffix of the output file, and none handles .abc. The code is tested
// with & because it is a set of bits.
TEST_F(CloudExportJob, SuffixWithoutWriterFailsAndWritesNothing)
{
    EXPECT_TRUE(run(exportElement("cloud.abc", ElementCloudExport::FilterScanPoints)) &
                ktdefs::STATUSERROR_SAVE);
    EXPECT_TRUE(QDir(folder.file("out")).entryList(QDir::Files).isEmpty());
}

TEST_F(CloudExportJob, OctreeKeepsOnePointPerCell)
{
    auto e = exportElement("cloud.ply", ElementCloudExport::FilterOctree);
    e->setOctreeSize(0.05);
    EXPECT_EQ(run(e), quint32(ktdefs::STATUSERROR_NONE));
    const QList<Point> got = readBack(folder.file("out/cloud.ply"));
    ASSERT_FALSE(got.isEmpty());
    EXPECT_LT(got.size(), expectedPoints().size());
    // No two points kept share a cell of the box's grid.
    QSet<QString> cells;
    for (const Point &p : got) {
        // Numbers cells from the box's lower corner at (-1000, -1000, -100). With an edge of 0.05,
        // x = 1.23 gives 1001.23 / 0.05 = 20024.6, cell 20024; x = 1.24 gives 20024.8 and falls
        // into the same cell.
        const QString key = QStringLiteral("%1/%2/%3")
                                .arg(std::floor((p.x + 1000) / 0.05))
                                .arg(std::floor((p.y + 1000) / 0.05))
                                .arg(std::floor((p.z + 100) / 0.05));
        // Within the box the export writes points of one cell only once.
        EXPECT_FALSE(cells.contains(key)) << key.toStdString();
        cells.insert(key);
    }
}

// Cells count from the box's lower corner: points of projected coordinates
// 2^21 cells apart stay apart, points in one cell are thinned to the first.
TEST(StreamingOcTreeFilterTest, ProjectedCoordinatesKeepTheirCells)
{
    const cv::Mat minimum = (cv::Mat_<double>(3, 1) << 512000.0, 5400000.0, 0.0);
    const cv::Mat extent = (cv::Mat_<double>(4, 1) << 400000.0, 1000.0, 100.0, 1.0);
    StreamingOcTreeFilter filter(0.2, extent, minimum);
    // Half the cells of an axis away: far beyond where keys from the origin
    // would have run out of bits.
    const double step = 0.2 * (1 << 20);
    // One column per point. Counted from the lower corner, the x cells are 0, 1048576, 0 and 0,
    // and the z cells 5, 5, 5 and 7. The third point therefore shares the cell of the first, while
    // the second differs in x and the fourth in z.
    cv::Mat points = (cv::Mat_<double>(3, 4) << 512000.05, 512000.05 + step, 512000.07, 512000.05,
                      5400000.05, 5400000.05, 5400000.06, 5400000.05, 1.0, 1.0, 1.02, 1.5);
    // Goes in with 1 for each point to consider and comes back with 0 for those thinned; the
    // return value is how many were thinned.
    cv::Mat valid = cv::Mat::ones(1, 4, CV_8U);
    EXPECT_EQ(filter.insertPoints(points, valid), 1u);
    const cv::Mat_<uchar> kept(valid);
    EXPECT_EQ(kept(0, 0), 1);
    EXPECT_EQ(kept(0, 1), 1) << "a cell 2^21 cells away is a cell of its own";
    EXPECT_EQ(kept(0, 2), 0) << "the second point of a cell is thinned";
    EXPECT_EQ(kept(0, 3), 1);
    // A later call sees the cells of the earlier ones.
    cv::Mat again = cv::Mat::ones(1, 4, CV_8U);
    // The four points fall into cells filled by the first call, so all four are thinned this time.
    EXPECT_EQ(filter.insertPoints(points, again), 4u);
}

} // namespace
