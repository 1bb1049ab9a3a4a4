// Panorama turns and flips of a scan in place: every cell of the rewritten
// file must hold what the old grid had at the place the turn maps it from,
// computed here cell by cell, and a failure must leave the scan untouched.

#include "CloudExportTask.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// Builds small scan files whose cell contents are formulas of row and column, runs the transform
// job on them and compares the result with the same formulas. The writer helper puts a scan, its
// index and an old preview into a temporary folder; the job helper wraps a scan element and its
// transform in a task and waits for it. The parameterised test reads the rewritten file back and
// looks up each cell's origin with the source mapping. The failure tests break one thing between
// writing and running, then check the error code and that files, index or element kept their
// state.
constexpr double kStep = 0.0005;

// X depends on the column alone and Y on the row alone, so the two together identify a cell. A
// swapped or mirrored axis therefore shows up in the coordinates.
double cellX(int r, int c)
{
    return 1.0 + 0.01 * c;
}
double cellY(int r, int c)
{
    return -2.0 + 0.01 * r;
}
double cellZ(int r, int c)
{
    return 0.5 + 0.001 * (r + c);
}
uchar cellRefl(int r, int c)
{
    return uchar((r * 7 + c * 3) % 256);
}
cv::Vec3b cellColor(int r, int c)
{
    return cv::Vec3b(uchar(r % 256), uchar(c % 256), 77);
}
// The weights 1 and 2 make the pattern lopsided: cell (1, 5) gives 11 and is missing, while (5, 1)
// gives 7 and is present. Mixing up rows and columns thus moves the holes.
bool cellMissing(int r, int c)
{
    return (r + 2 * c) % 11 == 0;
}

// A scan of rows x cols stored in blocks of 100 columns (so the job's strips
// of 128 do not line up with them), with its index entry and a preview.
struct PanoScan
{
    QString file, index, preview;
};

PanoScan writeScan(const TempFolder &folder, int rows, int cols, bool color, float compression,
                   const QString &indexName = QStringLiteral("pano.vyxx"))
{
    PanoScan s;
    s.file = folder.file("pano.vyx");
    s.index = folder.file(indexName);
    // The index name may carry a subfolder, which has to exist before the index is saved. The
    // checks here are EXPECT, since gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(QDir().mkpath(QFileInfo(s.index).absolutePath()));
    s.preview = folder.file("Previews/pano.png");
    vyx::VYXWriter writer(compression, 3);
    writer.setQuantisation(kStep);
    EXPECT_TRUE(writer.createNewVYXFile(s.file, false));
    for (int c0 = 0; c0 < cols; c0 += 100) {
        // The last block takes what is left: 250 columns give blocks of 100, 100 and 50.
        const int n = std::min(100, cols - c0);
        auto b = std::make_shared<vyx::ScanLineBlock>();
        b->X = cv::Mat_<double>(rows, n);
        b->Y = cv::Mat_<double>(rows, n);
        b->Z = cv::Mat_<double>(rows, n);
        b->reflectance = cv::Mat_<uchar>(rows, n);
        b->valid = cv::Mat_<uchar>(rows, n);
        if (color)
            b->color = cv::Mat_<cv::Vec3b>(rows, n);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) {
                // The block is indexed from its own left edge, but the contents follow the column
                // in the whole grid; otherwise every block would repeat the same values.
                const int c = c0 + i;
                const bool off = cellMissing(r, c);
                b->X(r, i) = off ? 0 : cellX(r, c);
                b->Y(r, i) = off ? 0 : cellY(r, c);
                b->Z(r, i) = off ? 0 : cellZ(r, c);
                // Reflectance, like colour, is stored for missing cells too, which lets the test
                // follow those cells through the turn.
                b->reflectance(r, i) = cellRefl(r, c);
                b->valid(r, i) = off ? 0 : 1;
                if (color)
                    b->color(r, i) = cellColor(r, c);
            }
        b->rowStart = 0;
        b->rowEnd = rows - 1;
        b->colStart = c0;
        // Row and column ends are inclusive: the second block of a 300-column scan spans 100 to
        // 199.
        b->colEnd = c0 + n - 1;
        b->rows = rows;
        b->cols = cols;
        EXPECT_GE(writer.writeScanLineBlock(b), 0);
    }
    EXPECT_TRUE(writer.close());

    vyx::VYXx index;
    index.createNew(s.index);
    index.setScanName(0, QStringLiteral("pano"));
    index.setScanFilePath(0, s.file);
    index.setRowColCount(0, rows, cols);
    index.setDataType(0, vyx::LT_X);
    index.setDataType(0, vyx::LT_REFL);
    if (color)
        index.setDataType(0, vyx::LT_COLOR);
    index.setPreview(0, s.preview, true);
    EXPECT_TRUE(index.saveXMLFile(s.index));
    EXPECT_TRUE(QDir().mkpath(folder.file("Previews")));
    // A 10 x 5 blue image stands for the outdated preview. Its size differs from the 1024 x 512
    // expected after a successful job, so a preview that was not redrawn is noticed.
    QImage old(10, 5, QImage::Format_ARGB32);
    old.fill(Qt::blue);
    EXPECT_TRUE(old.save(s.preview));
    return s;
}

// Runs the panorama job on scan 0 of the index; the scan element as the
// caller would hold it afterwards.
std::shared_ptr<ElementScan> runJob(std::shared_ptr<vyx::VYXx> index, int type, int rows, int cols,
                                    quint32 &errorCode)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(0);
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setPointAccuracy(0.004);
    scan->setVYXx(index);
    auto transform = std::make_shared<ElementTransform>();
    transform->setTransformType(type);
    // The task is handed just the transform, so this parent link is what ties the job to the scan
    // and its index.
    scan->addChild(transform);
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(transform);
    task->start();
    // The error code and the scan's new grid size are read after the task has ended, not while it
    // may still be working.
    task->wait();
    errorCode = task->getErrorCode();
    return scan;
}

// Loads a fresh index object from disk. Tests that must alter or inspect the index object itself
// use the other overload.
std::shared_ptr<ElementScan> runJob(const QString &indexPath, int type, int rows, int cols,
                                    quint32 &errorCode)
{
    return runJob(std::make_shared<vyx::VYXx>(indexPath), type, rows, cols, errorCode);
}

// Where new cell (r, c) comes from in the old grid of rows x cols.
cv::Point2i sourceCell(int type, int rows, int cols, int r, int c)
{
    switch (type) {
    case ElementTransform::RotatePlus90:
        // Points are (column, row). With 37 x 300 old cells the new grid is 300 x 37: new (0, 0)
        // comes from row 36, column 0, and new (0, 36) from row 0, column 0.
        return {r, rows - 1 - c}; // (column, row)
    case ElementTransform::Rotate180:
        return {cols - 1 - c, rows - 1 - r};
    case ElementTransform::RotateMinus90:
        // The opposite quarter turn: with 300 old columns, new (0, 0) comes from row 0, column
        // 299, and new (299, 0) from row 0, column 0.
        return {cols - 1 - r, c};
    case ElementTransform::FlipHorizontally:
        return {cols - 1 - c, r};
    default:
        // Vertical flip, and also the answer for any type not listed above: with 37 rows, new row
        // 0 comes from old row 36 in the same column.
        return {c, rows - 1 - r};
    }
}

struct PanoCase
{
    const char *name;
    int type;
    bool color;
    float compression;
};

class PanoramaTransform : public ::testing::TestWithParam<PanoCase>
{
};

TEST_P(PanoramaTransform, EveryCellMovesWhereTheTurnTakesIt)
{
    const PanoCase &tc = GetParam();
    // 300 columns: strips of 128, 128 and a narrower 44.
    const int rows = 37, cols = 300;
    TempFolder folder;
    const PanoScan s = writeScan(folder, rows, cols, tc.color, tc.compression);
    quint32 error = 0;
    auto scan = runJob(s.index, tc.type, rows, cols, error);
    EXPECT_EQ(error, quint32(ktdefs::STATUSERROR_NONE))
        << ktdefs::jobStatusText(error).toStdString();

    const bool quarter =
        tc.type == ElementTransform::RotatePlus90 || tc.type == ElementTransform::RotateMinus90;
    const int newRows = quarter ? cols : rows, newCols = quarter ? rows : cols;
    // The index is read again from disk, so the new grid size must have been saved and not just
    // set in memory.
    vyx::VYXx index(s.index);
    int r2 = 0, c2 = 0;
    index.getRowColCount(0, r2, c2);
    EXPECT_EQ(r2, newRows);
    EXPECT_EQ(c2, newCols);
    EXPECT_EQ(scan->getRowCount(), newRows);
    EXPECT_EQ(scan->getColCount(), newCols);
    EXPECT_FALSE(QFile::exists(folder.file("pano_tmp.vyx")));
    EXPECT_EQ(QImage(s.preview).size(), QSize(1024, 512));

    vyx::VYXReader reader;
    ASSERT_TRUE(reader.open(s.file));
    EXPECT_DOUBLE_EQ(reader.getQuantisation(), kStep);
    EXPECT_EQ(reader.hasDataType(vyx::LT_COLOR), tc.color);
    QString why;
    EXPECT_TRUE(vyx::VYXReader::checkFile(s.file, newRows, newCols, &why)) << why.toStdString();
    // Compression 2 expects the one codec and any other value the PNG one, so the rewrite has to
    // keep the codec the scan was written with.
    const quint32 codec = tc.compression == 2.0f ? vyx::CM_ZSTDQ : vyx::CM_PNGQ;
    for (const auto &c : reader.getChunks())
        if (c->ChunkTyp == vyx::CT_RECTLIN &&
            std::static_pointer_cast<vyx::ChunkRectlinLayer>(c)->LayerType == vyx::LT_X) {
            EXPECT_EQ(std::static_pointer_cast<vyx::ChunkRectlinLayer>(c)->Compress, codec);
        }

    qint64 missing = 0;
    // The rectangle takes width before height, hence columns first. It covers the whole new grid
    // in one block, so block indices equal grid indices.
    auto b = reader.getVYXBlock(QRectF(0, 0, newCols, newRows), &missing);
    ASSERT_TRUE(b);
    EXPECT_EQ(missing, 0);
    for (int r = 0; r < newRows; ++r)
        for (int c = 0; c < newCols; ++c) {
            const cv::Point2i from = sourceCell(tc.type, rows, cols, r, c);
            const int sr = from.y, sc = from.x;
            // This one is an ASSERT: once the holes are misplaced, the remaining comparisons would
            // only repeat the failure for thousands of cells.
            ASSERT_EQ(b->valid(r, c), cellMissing(sr, sc) ? 0 : 1) << r << "/" << c;
            EXPECT_EQ(b->reflectance(r, c), cellRefl(sr, sc)) << r << "/" << c;
            if (tc.color) {
                EXPECT_EQ(b->color(r, c), cellColor(sr, sc)) << r << "/" << c;
            }
            // Missing cells were written with zero coordinates, which the formulas do not
            // describe.
            if (!b->valid(r, c))
                continue;
            // Rounding to a step of 0.0005 shifts a value by at most 0.00025. Neighbouring columns
            // lie 0.01 apart in X, so the tolerance cannot hide a cell taken from the wrong
            // column.
            EXPECT_NEAR(b->X(r, c), cellX(sr, sc), kStep / 2 + 1e-9) << r << "/" << c;
            EXPECT_NEAR(b->Y(r, c), cellY(sr, sc), kStep / 2 + 1e-9) << r << "/" << c;
            EXPECT_NEAR(b->Z(r, c), cellZ(sr, sc), kStep / 2 + 1e-9) << r << "/" << c;
        }
}

// The last two cases repeat a turn already listed and change one thing each, the codec or the
// colour layer, so a failure there points at that difference.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PanoramaTransform,
    ::testing::Values(PanoCase{"rotate_plus_90", ElementTransform::RotatePlus90, true, 2.0f},
                      PanoCase{"rotate_180", ElementTransform::Rotate180, true, 2.0f},
                      PanoCase{"rotate_minus_90", ElementTransform::RotateMinus90, true, 2.0f},
                      PanoCase{"flip_horizontally", ElementTransform::FlipHorizontally, true, 2.0f},
                      PanoCase{"flip_vertically", ElementTransform::FlipVertically, true, 2.0f},
                      PanoCase{"png_codec_kept", ElementTransform::RotatePlus90, true, 1.0f},
                      PanoCase{"no_colour_stays_without", ElementTransform::RotateMinus90, false,
                               2.0f}),
    vyxtest::CaseName());

// A scan file damaged after its first block: the job must fail with an
// error code and leave the file, its index and its preview as they were.
TEST(PanoramaTransformFailure, DamagedScanLeavesEverythingAsItWas)
{
    const int rows = 20, cols = 250;
    TempFolder folder;
    const PanoScan s = writeScan(folder, rows, cols, true, 2.0f);
    QByteArray bytes = readAll(s.file);
    ASSERT_GT(bytes.size(), 1000);
    bytes.truncate(bytes.size() * 2 / 3);
    ASSERT_TRUE(writeAll(s.file, bytes));
    // Taken after the truncation: the damaged file is the state the job has to preserve.
    const auto before = snapshot(folder.path());

    quint32 error = 0;
    auto scan = runJob(s.index, ElementTransform::RotatePlus90, rows, cols, error);
    EXPECT_NE(error, quint32(ktdefs::STATUSERROR_NONE));
    // A completed quarter turn would have made this 250.
    EXPECT_EQ(scan->getRowCount(), rows);
    EXPECT_EQ(snapshot(folder.path()), before);
}

// A quarter turn whose index cannot be saved: the turned file would no
// longer match the grid size the index gives, so the old file comes back.
TEST(PanoramaTransformFailure, UnsavableIndexPutsTheOldFileBack)
{
    const int rows = 12, cols = 140;
    TempFolder folder;
    const PanoScan s = writeScan(folder, rows, cols, true, 2.0f, "gone/pano.vyxx");
    const QByteArray old = readAll(s.file);
    // Loaded while its folder still exists; the object then lives on in memory and is passed to
    // the job directly.
    auto index = std::make_shared<vyx::VYXx>(s.index);
    // The scan must lie outside the folder removed next, or this would test a missing scan instead
    // of a failed save.
    ASSERT_EQ(index->getScanFilePath(0), s.file);
    // The index's folder vanishes: its save has nowhere to go.
    ASSERT_TRUE(QDir(folder.file("gone")).removeRecursively());

    quint32 error = 0;
    auto scan = runJob(index, ElementTransform::RotateMinus90, rows, cols, error);
    EXPECT_NE(error, quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_EQ(readAll(s.file), old);
    EXPECT_EQ(scan->getRowCount(), rows);
    EXPECT_EQ(scan->getColCount(), cols);
    int r = 0, c = 0;
    // The index object in memory has to be back at 12 x 140 as well, or it would contradict the
    // restored file.
    index->getRowColCount(0, r, c);
    EXPECT_EQ(r, rows);
    EXPECT_EQ(c, cols);
    // Lists plain files at the top level, leaving out the preview's subfolder. A single entry
    // means that no temporary or backup copy stayed behind.
    const QStringList left = QDir(folder.path()).entryList(QDir::Files);
    EXPECT_EQ(left, QStringList{"pano.vyx"});
}

TEST(PanoramaTransformFailure, MissingScanFileSetsAnErrorCode)
{
    TempFolder folder;
    const PanoScan s = writeScan(folder, 10, 20, false, 2.0f);
    // The index still names the removed file, so the job learns of the loss when it needs the
    // scan.
    ASSERT_TRUE(QFile::remove(s.file));
    const auto before = snapshot(folder.path());
    quint32 error = 0;
    runJob(s.index, ElementTransform::FlipVertically, 10, 20, error);
    EXPECT_NE(error, quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_EQ(snapshot(folder.path()), before);
}

// The scan was removed from the project after its element was made: the
// turn fails, touches no file and adds no entry for it to the index.
TEST(PanoramaTransformFailure, ScanRemovedFromTheIndexIsRefused)
{
    TempFolder folder;
    const PanoScan s = writeScan(folder, 10, 20, false, 2.0f);
    auto index = std::make_shared<vyx::VYXx>(s.index);
    ASSERT_TRUE(index->removeScan(0, false));
    const auto before = snapshot(folder.path());
    quint32 error = 0;
    runJob(index, ElementTransform::RotatePlus90, 10, 20, error);
    // The code is tested as a bit mask, so further error bits may be set beside this one.
    EXPECT_TRUE(error & ktdefs::STATUSERROR_NOSCAN) << error;
    // Setting a grid size or preview for scan 0 could bring its entry back, so the list must still
    // be empty.
    EXPECT_TRUE(index->getScanIDs().isEmpty());
    EXPECT_EQ(snapshot(folder.path()), before);
}

} // namespace
