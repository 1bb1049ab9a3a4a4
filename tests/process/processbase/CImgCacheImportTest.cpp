/*
 * Exercises the image cache's imports of laser scans and tiled layouts against input whose right
 * answer is known. Tests write small scan, layout or tile files to a temporary folder, import them
 * into a fresh cache and read regions back to compare with the grid or picture the files were cut
 * from. The failure tests damage or remove files before the import, during it or after it, then
 * check the return value, the log text, the fault counters and which layers exist. The order of
 * steps matters: logs are captured before the import, and memory use is checked before the first
 * read.
 */
#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "ScanFixture.h"
#include "TestSupport.h"
#include "VYXchunk.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <opencv2/core.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cmath>
#include <functional>
#include <string>

namespace {

// The scan measures 2 * 40 = 80 rows by 3 * 40 = 120 columns. Rows and columns differ on purpose
// of the checks below, so a swapped size or a transposed layer fails them.
constexpr int kBlock = 40;
constexpr int kBlockRows = 2;
constexpr int kBlockCols = 3;
constexpr int kRows = kBlock * kBlockRows;
constexpr int kCols = kBlock * kBlockCols;

// A scan file of 2 x 3 blocks with its index; the index lists the data types
// given.
class ScanImport : public ::testing::Test
{
protected:
    // Writes the scan file first, since the blocks it returns are the reference that grid()
    // assembles. The ASSERT on their count keeps the tests from running against an incomplete
    // grid.
    void SetUp() override
    {
        blocks = vyxtest::writeScan(dir.file(QStringLiteral("scan.vyx")), kBlockRows, kBlockCols,
                                    kBlock);
        ASSERT_EQ(int(blocks.size()), kBlockRows * kBlockCols);
        cache = CImgCacheFactory::getInstance()->createCache();
        cache->setMinFreeProcessingMem(qint64(1) << 62);
        cache->setYDown(1);
    }

    // Writes a one-scan index and reads it back through the real reader. The grid size and the
    // data types are not in the XML; they are set on the object afterwards, so a test can list
    // types without regard to what the scan file holds. Calls share one index path, so a later
    // call replaces the earlier file. EXPECT is used because ASSERT cannot return from a function
    // with a result.
    std::shared_ptr<vyx::VYXx> index(QList<int> dataTypes,
                                     const QString &file = QStringLiteral("scan.vyx"))
    {
        const QString path = dir.file(QStringLiteral("index.vyxx"));
        EXPECT_TRUE(writeAll(
            path, QStringLiteral("<?xml version=\"1.0\"?>\n<VYXX version=\"1.0\"><Project/>"
                                 "<Scans><Scan id=\"1\"><FilePath>%1</FilePath>"
                                 "<Name>S</Name></Scan></Scans></VYXX>\n")
                      .arg(file)
                      .toUtf8()));
        auto vyxx = std::make_shared<vyx::VYXx>();
        EXPECT_TRUE(vyxx->readXMLFile(path));
        vyxx->setRowColCount(1, kRows, kCols);
        for (int t : dataTypes)
            vyxx->setDataType(1, t);
        return vyxx;
    }

    // The fixture's grid as one matrix, empty cells at zero.
    cv::Mat grid(int which) const
    {
        // Here which selects the data: 0 gives the points as three doubles per cell, 1 the
        // validity and any other value the reflectance, both as one byte per cell.
        cv::Mat out(kRows, kCols, which == 0 ? CV_64FC3 : CV_8UC1, cv::Scalar::all(0));
        for (const auto &b : blocks) {
            cv::Mat part;
            if (which == 0) {
                // Coordinates of invalid cells are set to zero, because that is what the points
                // layer is expected to hold there.
                part = b->getXYZ();
                for (int r = 0; r < part.rows; ++r)
                    for (int c = 0; c < part.cols; ++c)
                        if (!b->valid(r, c))
                            part.at<cv::Vec3d>(r, c) = cv::Vec3d(0, 0, 0);
            } else {
                part = which == 1 ? cv::Mat(b->valid) : cv::Mat(b->reflectance);
            }
            // The target is a view into out placed by the block's start row and column, so the
            // block must have the same type as out for its data to land there. The second block of
            // the first row, for instance, starts at column 40.
            part.copyTo(out(cv::Rect(b->colStart, b->rowStart, part.cols, part.rows)));
        }
        return out;
    }

    // Reads the whole scan area in pixel coordinates, x along the columns and y along the rows,
    // which gives a matrix of the same shape as grid().
    cv::Mat layer(quint64 id)
    {
        return cache->getRect(id, QRectF(0, 0, kCols, kRows), false, cv::Scalar::all(-1));
    }

    // Members are destroyed in reverse order, so this reference to the cache is released before
    // the folder that holds the scan file goes.
    TempFolder dir;
    std::vector<std::shared_ptr<vyx::ScanLineBlock>> blocks;
    std::shared_ptr<CImgCache> cache;
};

// Largest difference over all channels. Matrices of unlike size or type give 1e300 instead of an
// OpenCV exception, so an empty result from a failed read exceeds every tolerance used here and
// needs no check of its own.
double maxDiff(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return 1e300;
    return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}

} // namespace

TEST_F(ScanImport, FillsThePanoramaLayersCellByCell)
{
    const quint64 layers = ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOPOINTSX |
                           ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOREFLECTION |
                           ktdefs::TCL_PANOCOLOR;
    // Colour is requested although the list has no type for it. The import must still succeed and
    // simply leave that layer out, as the last check shows.
    ASSERT_TRUE(cache->importVYXFile(index({1, 2, 3, 5, 8}), 1, layers));
    // A tile of 1024 x 1024 holds all 80 x 120 cells, so the comparisons below test the joins
    // between scan blocks, not those between cache tiles.
    EXPECT_EQ(cache->getTileSize(ktdefs::TCL_PANOPOINTS), QSize(1024, 1024));
    const cv::Mat points = grid(0);
    EXPECT_LT(maxDiff(layer(ktdefs::TCL_PANOPOINTS), points), 1e-3);
    // The separate x layer has to agree with channel 0 of the same reference points.
    cv::Mat x;
    cv::extractChannel(points, x, 0);
    EXPECT_LT(maxDiff(layer(ktdefs::TCL_PANOPOINTSX), x), 1e-3);
    EXPECT_EQ(maxDiff(layer(ktdefs::TCL_PANOVALID), grid(1)), 0.0);
    EXPECT_EQ(maxDiff(layer(ktdefs::TCL_PANOREFLECTION), grid(2)), 0.0);
    EXPECT_FALSE(cache->hasLayer(ktdefs::TCL_PANOCOLOR)) << "the index lists no colour";
}

TEST_F(ScanImport, ScanElementGetsItsAngleMaps)
{
    // The element carries what the import needs: the index, the scan number within it and the grid
    // size that the angle maps must match.
    auto scan = std::make_shared<ElementScan>();
    scan->setVYXx(index({1, 2, 3, 5, 8}));
    scan->setScanID(1);
    scan->setRowCount(kRows);
    scan->setColCount(kCols);
    ASSERT_TRUE(cache->importVYXScan(scan, ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOVALID));
    // Azimuth is one row with a value per column, polar angle one column with a value per row.
    // Column 119 should be near 1.19 rad. An azimuth may come back a full turn away, so the check
    // takes the remainder of the difference by 2 pi, which makes 6.2832 count as 0.
    const cv::Mat phi = scan->getPhiMap();
    const cv::Mat theta = scan->getThetaMap();
    ASSERT_EQ(phi.size(), cv::Size(kCols, 1));
    ASSERT_EQ(theta.size(), cv::Size(1, kRows));
    // The fixture's azimuth is 0.01 per column, its elevation 0.005 per row
    // from -0.5.
    for (int c = 0; c < kCols; ++c)
        EXPECT_NEAR(std::remainder(phi.at<double>(c) - 0.01 * c, 2 * M_PI), 0, 1e-3)
            << "column " << c;
    // The map holds the angle from the vertical, while the fixture's elevation is measured from
    // the horizontal, hence pi/2 minus elevation. Row 0 has elevation -0.5 and expects about
    // 2.071; row 79 has -0.105 and expects about 1.676.
    for (int r = 0; r < kRows; ++r)
        EXPECT_NEAR(theta.at<double>(r), M_PI / 2 - (0.005 * r - 0.5), 1e-3) << "row " << r;

    // Maps already there are kept.
    scan->setPhiMap(cv::Mat(1, 3, CV_64F, cv::Scalar(1)));
    // A map computed afresh would have 120 columns, so the width of 3 proves that the second
    // import left the preset one alone.
    ASSERT_TRUE(cache->importVYXScan(scan, ktdefs::TCL_PANOPOINTS));
    EXPECT_EQ(scan->getPhiMap().cols, 3);
}

// The points' swap files go after the azimuths were read from them and
// before the polar angles are: the import fails, counted, and the scan keeps
// the maps it had, where it got a polar map cut short.
TEST_F(ScanImport, PointsLostBeforeTheAngleMapsFailTheImport)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setVYXx(index({1, 2, 3, 5, 8}));
    scan->setScanID(1);
    scan->setRowCount(kRows);
    scan->setColCount(kCols);
    // The preset 0.5 serves as a marker: the angle computed for row 3 would be about 2.056, so the
    // last check can tell a kept map from a replaced one. No azimuth map is set, which lets the
    // test see that the failed import leaves none behind.
    scan->setThetaMap(cv::Mat(kRows, 1, CV_64F, cv::Scalar(0.5)));
    QStringList removed;
    // The log message marks the moment between the two angle maps, so the callback runs in the
    // middle of the import. If that text changes, nothing is removed and the ASSERT on the removed
    // list stops the test. The object has to stay alive until the import returns.
    OnLogMessage lose(QStringLiteral("Determine the phimap"), [&] {
        // The points must be out of memory before their files are deleted, otherwise later reads
        // could be served without touching the files and no fault would arise.
        cache->setMemLimit(-1);
        cache->collectGarbage();
        const QDir swap(cache->getTempPath());
        // Swap file names begin with the layer number, so the filter takes the points' files and
        // leaves those of the validity layer, which the import also fills.
        for (const QString &f :
             swap.entryList({QString::number(ktdefs::TCL_PANOPOINTS) + QStringLiteral("_*.tmp")},
                            QDir::Files)) {
            removed << swap.filePath(f);
            QFile::remove(removed.last());
        }
    });
    LogCapture log;
    EXPECT_FALSE(cache->importVYXScan(scan, ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOVALID));
    // Guards the call to first() below as well as the premise of the test, that there were files
    // to lose.
    ASSERT_FALSE(removed.isEmpty());
    EXPECT_GT(cache->getTileFaults().fetch, 0u);
    EXPECT_TRUE(log.contains(removed.first()));
    EXPECT_TRUE(scan->getPhiMap().empty());
    ASSERT_EQ(scan->getThetaMap().rows, kRows);
    EXPECT_EQ(scan->getThetaMap().at<double>(3), 0.5);
}

TEST_F(ScanImport, RefusesWhatItCannotServe)
{
    LogCapture log;
    auto scan = std::make_shared<ElementScan>();
    // Type 5, present in the lists of the successful imports above, is left out here, and the
    // request for reflectance is refused as a whole even though validity was asked for too.
    scan->setVYXx(index({1, 2, 3, 8}));
    scan->setScanID(1);
    EXPECT_FALSE(cache->importVYXScan(scan, ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOVALID));
    EXPECT_TRUE(log.contains(QStringLiteral("No Intensity Layer")));

    EXPECT_FALSE(cache->importVYXFile(index({5, 8}), 1, ktdefs::TCL_PANOPOINTS))
        << "points asked for, none listed";
    EXPECT_FALSE(cache->hasLayer(ktdefs::TCL_PANOPOINTS));

    // QFile::copy does not overwrite, so a file of that name has to be gone first.
    QFile::remove(dir.file(QStringLiteral("other.vyx")));
    ASSERT_TRUE(
        QFile::copy(dir.file(QStringLiteral("scan.vyx")), dir.file(QStringLiteral("other.vyx"))));
    // The index is built while the copy still exists and the copy is deleted afterwards. The
    // failure therefore comes from the import reading the scan, not from preparing the index.
    auto vanished = index({1, 2, 3, 8}, QStringLiteral("other.vyx"));
    ASSERT_TRUE(QFile::remove(dir.file(QStringLiteral("other.vyx"))));
    // Dropping the earlier messages ensures that the one checked below was logged by this import.
    log.clear();
    EXPECT_FALSE(cache->importVYXFile(vanished, 1, ktdefs::TCL_PANOVALID));
    EXPECT_TRUE(log.contains(QStringLiteral("Error read: ")));
}

// A layout file with a colour layout layer (tiles of 8 pixels, 2 m at
// 0.25 m) and a grey elevation layer (4 pixels, 2 m at 0.5 m), both of 3 x 2
// tiles from the corner (-4, 6): layout tile (u, v) becomes cache tile
// (u - 2, v + 3). Each layer is one picture cut into tile files; tile (1, 0)
// of the layout layer has no file. Tile paths are stored relative to the file.
class LayoutFile : public ::testing::Test
{
protected:
    static constexpr int kU = 3;
    static constexpr int kV = 2;
    static constexpr double kWidth = 2.0;

    // What a test layer needs on both sides: bits and resolution go into the layout file, type is
    // the matrix type of the pictures written and expected, and prefix keeps the two layers' tile
    // files apart in their shared folder.
    struct Layer
    {
        quint64 id;
        int bits;
        double resolution;
        int type;
        const char *prefix;
    };
    const Layer layoutLayer{ktdefs::TCL_LAYOUT, 24, 0.25, CV_8UC3, "plan"};
    const Layer elevationLayer{ktdefs::TCL_ELEVATION, 8, 0.5, CV_8UC1, "elev"};

    void SetUp() override
    {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("tiles")));
        zybPath = dir.file(QStringLiteral("site.zyb"));
        ZybFileHandler zyb(zybPath);
        addLayer(zyb, 0, layoutLayer);
        addLayer(zyb, 1, elevationLayer);
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    }

    // Pixels along a tile side: 2.0 / 0.25 = 8 for the layout and 2.0 / 0.5 = 4 for the elevation.
    // Rounding keeps a quotient just under a whole number from losing a pixel.
    static int pixels(const Layer &l) { return int(std::lround(kWidth / l.resolution)); }

    // Distinct values in every pixel, so that a misplaced or turned tile shows.
    static cv::Mat picture(const Layer &l)
    {
        const int t = pixels(l);
        // The colour picture is 24 x 16 pixels and the grey one 12 x 8. The factors are small
        // enough that no value wraps: the largest are 15 * 11 = 165 in colour and 11 * 5 + 7 * 17
        // = 174 in grey. Both stay below 255, so a picture pixel cannot be mistaken for the fill
        // of a missing tile. Larger pictures would need new factors.
        cv::Mat m(kV * t, kU * t, l.type);
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) {
                if (l.type == CV_8UC3)
                    m.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(c * 7), uchar(r * 11), uchar(c + r));
                else
                    m.at<uchar>(r, c) = uchar(c * 5 + r * 17);
            }
        return m;
    }

    static bool hasFile(const Layer &l, int u, int v)
    {
        return !(l.id == ktdefs::TCL_LAYOUT && u == 1 && v == 0);
    }

    QString tileName(const Layer &l, int u, int v) const
    {
        return QStringLiteral("%1_%2_%3.png").arg(QLatin1String(l.prefix)).arg(u).arg(v);
    }

    // Describes one layer in the layout and writes its tile files. The layer must be made active
    // first, as the setters that follow carry no layer index, and the size must be set before tile
    // indices are asked for.
    void addLayer(ZybFileHandler &zyb, int index, const Layer &l)
    {
        ASSERT_TRUE(zyb.setActiveLayer(index));
        zyb.setLayerType(l.id);
        zyb.setSize(kU, kV);
        zyb.setTileWidth(kWidth);
        zyb.setTileResolution(l.resolution);
        zyb.setImageBitDepth(l.bits);
        const int t = pixels(l);
        const cv::Mat whole = picture(l);
        // Corners are homogeneous column vectors (x, y, 0, 1) in metres.
        auto p = [](double x, double y) { return cv::Mat((cv::Mat_<double>(4, 1) << x, y, 0, 1)); };
        for (int u = 0; u < kU; ++u)
            for (int v = 0; v < kV; ++v) {
                const int id = zyb.getTileIndex(u, v);
                // Tile (1, 1) starts at (-2, 8) m. Divided by the 2 m width that is cache tile
                // (-1, 4), in line with (u - 2, v + 3).
                const double x = -4 + u * kWidth, y = 6 + v * kWidth;
                // The smallest and the largest corner come first, then the two others. The tile
                // without a file gets its corners too and lacks just the path, so the import meets
                // a tile that is placed but has no picture.
                zyb.setTileCorners(id, p(x, y), p(x + kWidth, y + kWidth), p(x, y + kWidth),
                                   p(x + kWidth, y));
                if (!hasFile(l, u, v))
                    continue;
                const QString name = tileName(l, u, v);
                // Through the system's own writer, so the channels keep its order.
                ASSERT_TRUE(cv::imwriteUni(dir.file("tiles/" + name),
                                           whole(cv::Rect(u * t, v * t, t, t)).clone()));
                zyb.setTileFilePath(id, "./tiles/" + name, true);
            }
    }

    // The layer's cache pixels over the whole layout, -1 (255) where no tile is.
    cv::Mat cached(CImgCache &cache, const Layer &l)
    {
        const int t = pixels(l);
        // Tile offsets (-2, 3) become pixels by the tile size: the layout layer is read from (-16,
        // 24) over 24 x 16 pixels, the elevation layer from (-8, 12) over 12 x 8.
        return cache.getRect(l.id, QRectF(-2 * t, 3 * t, kU * t, kV * t), false,
                             cv::Scalar::all(255));
    }

    // The reference for cached(): the source picture with tiles that have no file painted in the
    // same 255 that cached() asks for as fill, so that gaps compare equal too.
    cv::Mat expected(const Layer &l)
    {
        cv::Mat m = picture(l);
        const int t = pixels(l);
        for (int u = 0; u < kU; ++u)
            for (int v = 0; v < kV; ++v)
                if (!hasFile(l, u, v))
                    m(cv::Rect(u * t, v * t, t, t)).setTo(cv::Scalar::all(255));
        return m;
    }

    std::shared_ptr<CImgCache> newCache()
    {
        auto cache = CImgCacheFactory::getInstance()->createCache();
        cache->setMinFreeProcessingMem(qint64(1) << 62);
        cache->setYDown(1);
        return cache;
    }

    TempFolder dir;
    QString zybPath;
};

struct LayoutFileCase
{
    const char *name;
    bool readOnly;
    quint64 layers;
    // The resolution of the last imported layer, which the cache's element
    // describes.
    double lastResolution;
};

// LayoutFile already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class LayoutFileImport : public LayoutFile, public ::testing::WithParamInterface<LayoutFileCase>
{
};

TEST_P(LayoutFileImport, TilesMatchTheirFilesAcrossBorders)
{
    const LayoutFileCase c = GetParam();
    auto layout = std::make_shared<ZybFileHandler>();
    ASSERT_TRUE(layout->readXMLFile(zybPath));
    auto cache = newCache();
    cache->setThreads(3);
    ASSERT_TRUE(cache->importZYBFile(layout, c.layers, c.readOnly));
    // This has to precede the comparisons below, since reading the pixels loads the tiles.
    if (c.readOnly) {
        EXPECT_EQ(cache->getMemUsed(), 0) << "read-only tiles are loaded at first use";
    }
    for (const Layer *l : {&layoutLayer, &elevationLayer}) {
        SCOPED_TRACE(l->prefix);
        // A layer that the file contains but the request leaves out must not appear in the cache.
        if (!(c.layers & l->id)) {
            EXPECT_FALSE(cache->hasLayer(l->id));
            continue;
        }
        EXPECT_EQ(cache->getTileSize(l->id), QSize(pixels(*l), pixels(*l)));
        // Of the 3 x 2 tiles the layout layer lacks one, so it lists 5, and the elevation layer
        // lists 6.
        EXPECT_EQ(cache->getTileList(l->id).rows, hasFile(*l, 1, 0) ? 6 : 5);
        EXPECT_EQ(maxDiff(cached(*cache, *l), expected(*l)), 0);
    }
    // One element stands for the whole import. With both layers requested it carries the
    // elevation's 0.5 m, as that layer is imported last; with the layout alone it carries 0.25 m.
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(cache->getElement());
    ASSERT_TRUE(section);
    EXPECT_DOUBLE_EQ(section->getTileRes(), c.lastResolution);
    EXPECT_DOUBLE_EQ(section->getImgTileSize(), kWidth);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, LayoutFileImport,
    ::testing::Values(
        LayoutFileCase{"bothLoaded", false, ktdefs::TCL_LAYOUT | ktdefs::TCL_ELEVATION, 0.5},
        LayoutFileCase{"bothReadOnly", true, ktdefs::TCL_LAYOUT | ktdefs::TCL_ELEVATION, 0.5},
        LayoutFileCase{"layoutOnly", false, ktdefs::TCL_LAYOUT, 0.25},
        LayoutFileCase{"elevationReadOnly", true, ktdefs::TCL_ELEVATION, 0.5}),
    vyxtest::CaseName());

namespace {

// Changes the written layout on disk before it is read.
using Damage = std::function<void(const TempFolder &dir, const QString &zybPath)>;

// Loads the layout file, lets edit change its layout layer and saves it.
Damage editLayoutLayer(std::function<void(ZybFileHandler &)> edit)
{
    // The returned function runs long after this one has ended, when the test applies its case, so
    // edit is captured by value.
    return [edit](const TempFolder &, const QString &zybPath) {
        ZybFileHandler zyb(zybPath);
        ASSERT_TRUE(zyb.setActiveLayerType(ktdefs::TCL_LAYOUT));
        edit(zyb);
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    };
}

Damage replaceFile(const char *name, const char *bytes)
{
    // Only the pointers are captured, so both arguments must outlive the case table. String
    // literals do.
    return [name, bytes](const TempFolder &dir, const QString &) {
        ASSERT_TRUE(writeAll(dir.file(QString::fromLatin1(name)), bytes));
    };
}

} // namespace

struct LayoutDamage
{
    const char *name;
    quint64 layers;
    Damage damage;
    bool result;
    // Logged on the way; null when the case has no message.
    const char *message;
    // Whether the layout layer is imported, and whether it lost tile (0, 0).
    bool layoutImported;
    bool firstTileLost;
};

class LayoutFileDamage : public LayoutFile, public ::testing::WithParamInterface<LayoutDamage>
{
};

TEST_P(LayoutFileDamage, FailsCleanly)
{
    const LayoutDamage c = GetParam();
    // The damage comes before the layout is read, so the handler sees the altered file just as the
    // cache does.
    c.damage(dir, zybPath);
    auto layout = std::make_shared<ZybFileHandler>();
    // The result is ignored because one case makes the layout file itself unreadable. The import
    // then has to cope with a handler whose load did not succeed.
    layout->readXMLFile(zybPath);
    auto cache = newCache();
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(cache->importZYBFile(layout, c.layers, false), c.result);
    // Minutes, not milliseconds, when a size claiming billions of tiles is
    // walked index by index.
    EXPECT_LT(clock.elapsed(), 10000);
    if (c.message) {
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.message)))
            << log.lines().join('\n').toStdString();
    }
    // One case requests colour and the layout has no such layer, so none may be created in any
    // case.
    EXPECT_FALSE(cache->hasLayer(ktdefs::TCL_COLOR));
    EXPECT_EQ(cache->hasLayer(ktdefs::TCL_LAYOUT), c.layoutImported);
    if (c.layoutImported) {
        // A tile whose picture is gone or unreadable shows as fill, while the tiles around it must
        // still match the picture exactly.
        cv::Mat want = expected(layoutLayer);
        if (c.firstTileLost)
            want(cv::Rect(0, 0, pixels(layoutLayer), pixels(layoutLayer)))
                .setTo(cv::Scalar::all(255));
        EXPECT_EQ(maxDiff(cached(*cache, layoutLayer), want), 0);
    }
}

// The expected result separates two kinds of trouble. A missing layer, a lost tile or a layer
// without tiles is passed over and the import still returns true, while geometry that cannot be
// used returns false. The last case sets the size the layer already has and expects no tiles, so
// it relies on setSize discarding the stored ones.
INSTANTIATE_TEST_SUITE_P(
    Damages, LayoutFileDamage,
    ::testing::Values(
        LayoutDamage{"missingLayer", ktdefs::TCL_LAYOUT | ktdefs::TCL_COLOR,
                     [](const TempFolder &, const QString &) {}, true, " ... not found", true,
                     false},
        LayoutDamage{"unreadableTile", ktdefs::TCL_LAYOUT,
                     replaceFile("tiles/plan_0_0.png", "not a picture"), true, nullptr, true, true},
        LayoutDamage{"tileFileGone", ktdefs::TCL_LAYOUT,
                     [](const TempFolder &dir, const QString &) {
                         ASSERT_TRUE(QFile::remove(dir.file("tiles/plan_0_0.png")));
                     },
                     true, nullptr, true, true},
        LayoutDamage{"unreadableLayoutFile", ktdefs::TCL_LAYOUT,
                     replaceFile("site.zyb", "<Zyb><Layer"), true, " ... not found", false, false},
        LayoutDamage{"noResolution", ktdefs::TCL_LAYOUT,
                     editLayoutLayer([](ZybFileHandler &zyb) { zyb.setTileResolution(0); }), false,
                     "unusable layout geometry", false, false},
        LayoutDamage{"billionsOfTiles", ktdefs::TCL_LAYOUT,
                     editLayoutLayer([](ZybFileHandler &zyb) {
                         // The size claims 100000 * 100000 = 10 billion tiles while just one has
                         // corners. That one is needed: without it the layer would count as having
                         // no tiles, which is a different case with a different result.
                         zyb.setSize(100000, 100000);
                         const cv::Mat corner = (cv::Mat_<double>(4, 1) << 0, 0, 0, 1);
                         zyb.setTileCorners(0, corner, corner, corner, corner);
                     }),
                     false, "unusable layout geometry", false, false},
        LayoutDamage{"noTiles", ktdefs::TCL_LAYOUT,
                     editLayoutLayer([](ZybFileHandler &zyb) { zyb.setSize(3, 2); }), true,
                     "has no tiles", false, false}),
    vyxtest::CaseName());

// Two requests that cannot be met, a layer type the layout import does not handle and a null
// layout. Both must return false, the second without the handler being dereferenced.
TEST(LayoutFileRequest, RefusesLayersItCannotServe)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    LogCapture log;
    EXPECT_FALSE(cache->importZYBFile(std::make_shared<ZybFileHandler>(), ktdefs::TCL_SAVE, false));
    EXPECT_TRUE(log.contains(QStringLiteral("LayerType not supported yet here")));
    EXPECT_FALSE(cache->importZYBFile(nullptr, ktdefs::TCL_LAYOUT, true));
}

// A height layout of uCount x vCount tiles of 10 pixels (1 m at 0.1 m),
// its tiles in the files tilePath names.
CImgCache::LayoutLayer heightLayout(int bitDepth, int uCount, int vCount,
                                    std::function<QString(int, int)> tilePath)
{
    // A tile has 1.0 / 0.1 = 10 pixels a side. The corner keeps its default, and a caller that
    // needs another sets it afterwards.
    CImgCache::LayoutLayer layer;
    layer.layer = ktdefs::TCL_ELEVATION;
    layer.bitDepth = bitDepth;
    layer.tileWidth = 1.0;
    layer.resolution = 0.1;
    layer.uCount = uCount;
    layer.vCount = vCount;
    // The tests pass lambdas that capture their locals by reference, so the layer must not be used
    // after the folder and the case it refers to are gone.
    layer.tilePath = std::move(tilePath);
    return layer;
}

// The suffix decides how the test writes its tiles. The .qdim cases expect doubles whatever the
// bit depth, 0, 32 or 64, and the .png cases expect bytes.
struct LayoutCase
{
    const char *name;
    bool readOnly;
    int bitDepth;
    const char *suffix;
    int expectedType;
};

class LayoutTiles : public ::testing::TestWithParam<LayoutCase>
{
};

// Layout tiles of 10 pixels (1 m at 0.1 m) with the layout's corner at
// (-2.5, 4): layout tile (u, v) becomes cache tile (u - 2, v + 4). Tile (1, 0)
// has no file.
TEST_P(LayoutTiles, LandOnTheWorldGrid)
{
    const LayoutCase c = GetParam();
    TempFolder dir;
    const bool qdim = QString::fromLatin1(c.suffix) == QLatin1String(".qdim");
    auto name = [&](int u, int v) {
        return dir.file(QStringLiteral("t_%1_%2%3").arg(u).arg(v).arg(c.suffix));
    };
    // Each tile is filled with the single value u * 10 + v, so tile (2, 1) holds 21 and a value
    // read back tells which tile it came from.
    for (int u = 0; u < 3; ++u)
        for (int v = 0; v < 2; ++v) {
            if (u == 1 && v == 0)
                continue;
            if (qdim)
                ASSERT_TRUE(cv::SaveBlockQuantization(
                    name(u, v), cv::Mat(10, 10, CV_64F, cv::Scalar(u * 10 + v)), 0.001,
                    -1.6179238213760842e308, 1000));
            else
                ASSERT_TRUE(
                    cv::imwriteUni(name(u, v), cv::Mat(10, 10, CV_8UC1, cv::Scalar(u * 10 + v))));
        }
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    CImgCache::LayoutLayer layer = heightLayout(c.bitDepth, 3, 2, name);
    // The x corner lies halfway between two borders of the 1 m grid, and tile 0 is expected at -2,
    // not at -3.
    layer.minCorner = QPointF(-2.5, 4);
    ASSERT_TRUE(cache->importLayoutLayer(layer, c.readOnly));
    EXPECT_EQ(cache->getTileSize(layer.layer), QSize(10, 10));
    EXPECT_EQ(cache->getTileList(layer.layer).rows, 5);
    // The layout tile without a file, (1, 0), would be cache tile (1 - 2, 0 + 4). It must be
    // absent, not present and filled.
    EXPECT_FALSE(cache->hasTile(-1, 4, layer.layer));
    // Checked ahead of the type query and the pixel reads, which may load tiles.
    if (c.readOnly) {
        EXPECT_EQ(cache->getMemUsed(), 0) << "read-only tiles are loaded at first use";
    }
    EXPECT_EQ(cache->determineLayerType(layer.layer), c.expectedType);
    for (int u = 0; u < 3; ++u)
        for (int v = 0; v < 2; ++v) {
            if (u == 1 && v == 0)
                continue;
            bool ok = false;
            // Samples the middle of the tile: layout tile (2, 1) is cache tile (0, 5), read at
            // pixel (5, 55) and expected to give 21.
            EXPECT_NEAR(cache->getPixel((u - 2) * 10 + 5, (v + 4) * 10 + 5, layer.layer, ok),
                        u * 10 + v, 1e-3);
            EXPECT_TRUE(ok);
        }
    // Changes a read-only tile in memory and gives it back under a memory limit of -1, the
    // situation in which an ordinary changed tile would have to be saved. The file's bytes are
    // taken beforehand and must be the same afterwards.
    if (c.readOnly) {
        const QByteArray before = readAll(name(0, 0));
        cache->setMemLimit(-1);
        auto tile = cache->requestTile(-2, 4, layer.layer, c.expectedType);
        ASSERT_TRUE(tile);
        static_cast<MatTile *>(tile.get())->getData().setTo(cv::Scalar(99));
        cache->freeTile(-2, 4, layer.layer);
        EXPECT_EQ(readAll(name(0, 0)), before) << "a layout file is never written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTiles,
    ::testing::Values(LayoutCase{"loaded", false, 8, ".png", CV_8UC1},
                      LayoutCase{"readOnly", true, 8, ".png", CV_8UC1},
                      LayoutCase{"readOnlyQuantised", true, 0, ".qdim", CV_64FC1},
                      LayoutCase{"readOnlyQuantisedOfATifProject", true, 32, ".qdim", CV_64FC1},
                      LayoutCase{"loadedQuantised", false, 64, ".qdim", CV_64FC1}),
    vyxtest::CaseName());

// A project's tile whose file went or was damaged after the project was
// opened read-only fails the reads that ask for it, counted and logged with
// the file, instead of reading as a tile of the fill value; the file is left
// as it is and the tile beside it still reads.
struct LostLayoutTileCase
{
    const char *name;
    int bitDepth;
    const char *suffix;
    // Empty: the file is removed.
    const char *bytes;
};

class LostLayoutTile : public ::testing::TestWithParam<LostLayoutTileCase>
{
};

TEST_P(LostLayoutTile, FailsItsReads)
{
    const LostLayoutTileCase &c = GetParam();
    TempFolder dir;
    const bool qdim = QString::fromLatin1(c.suffix) == QLatin1String(".qdim");
    // The second index is ignored because this layout has a single row of tiles.
    auto name = [&](int u, int) { return dir.file(QStringLiteral("t_%1%2").arg(u).arg(c.suffix)); };
    // Tile 0 holds 1 and tile 1 holds 2, which lets the last check recognise the undamaged
    // neighbour by its value. At bit depth 64 the files hold plain text from the start, so there
    // the import has to succeed on the files' existence alone.
    for (int u = 0; u < 2; ++u) {
        const cv::Mat values(10, 10, CV_64F, cv::Scalar(u + 1));
        if (qdim)
            ASSERT_TRUE(cv::SaveBlockQuantization(name(u, 0), values, 0.001,
                                                  -1.6179238213760842e308, 1000));
        else if (c.bitDepth == 8)
            ASSERT_TRUE(cv::imwriteUni(name(u, 0), cv::Mat(10, 10, CV_8UC1, cv::Scalar(u + 1))));
        else
            ASSERT_TRUE(writeAll(name(u, 0), "a tile file"));
    }
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setYDown(1);
    const CImgCache::LayoutLayer layer = heightLayout(c.bitDepth, 2, 1, name);
    // The read-only import must come before the damage: it leaves the tiles unread, so the loss
    // comes to light at the first read and not here.
    ASSERT_TRUE(cache->importLayoutLayer(layer, true));
    ASSERT_EQ(cache->getTileList(layer.layer).rows, 2);
    if (*c.bytes)
        ASSERT_TRUE(writeAll(name(0, 0), c.bytes));
    else
        ASSERT_TRUE(QFile::remove(name(0, 0)));

    LogCapture log;
    // The rectangle covers both tiles and one of them is lost. The whole read has to come back
    // empty, with no partly filled picture, and the counter rises by exactly one.
    const quint64 before = cache->getTileFaults().fetch;
    EXPECT_TRUE(
        cache->getRect(layer.layer, QRectF(0, 0, 20, 10), false, cv::Scalar::all(0)).empty());
    EXPECT_EQ(cache->getTileFaults().fetch, before + 1);
    EXPECT_EQ(cache->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    EXPECT_TRUE(log.contains(name(0, 0))) << log.lines().join('\n').toStdString();
    if (*c.bytes) {
        EXPECT_EQ(readAll(name(0, 0)), QByteArray(c.bytes)) << "a layout file is never written";
    } else {
        EXPECT_FALSE(QFile::exists(name(0, 0)));
    }
    // At bit depth 64 the neighbour's file is no readable matrix either, so there is nothing to
    // compare. In the other cases its constant value 2 is the largest magnitude in the region.
    if (c.bitDepth != 64) {
        const cv::Mat beside =
            cache->getRect(layer.layer, QRectF(10, 0, 10, 10), false, cv::Scalar::all(0));
        ASSERT_FALSE(beside.empty());
        EXPECT_NEAR(cv::norm(beside, cv::NORM_INF), 2.0, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, LostLayoutTile,
    ::testing::Values(LostLayoutTileCase{"pictureRemoved", 8, ".png", ""},
                      LostLayoutTileCase{"pictureUnreadable", 8, ".png", "not a picture"},
                      LostLayoutTileCase{"quantisedRemoved", 0, ".qdim", ""},
                      LostLayoutTileCase{"quantisedUnreadable", 0, ".qdim", "not a matrix"},
                      LostLayoutTileCase{"runLengthUnreadable", 64, ".mat", "not a matrix"}),
    vyxtest::CaseName());

TEST(LayoutTileGeometry, RefusesUnusableGrids)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    CImgCache::LayoutLayer layer;
    layer.layer = 1;
    layer.tileWidth = 1.0;
    layer.resolution = 0;
    layer.uCount = 1;
    layer.vCount = 1;
    layer.tilePath = [](int, int) { return QString(); };
    EXPECT_FALSE(cache->importLayoutLayer(layer, false));
    layer.resolution = 1e-9;
    EXPECT_FALSE(cache->importLayoutLayer(layer, false)) << "tiles of a billion pixels";
    layer.resolution = 0.1;
    layer.minCorner = QPointF(1e300, 0);
    EXPECT_FALSE(cache->importLayoutLayer(layer, false));
}
