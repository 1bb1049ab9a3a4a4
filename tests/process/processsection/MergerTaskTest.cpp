/*
 * Runs the merge task on a small generated layout and checks what lands on disk: the image, its
 * coordinate text, an optional world file, and drawing or scene exports. A fixture writes the
 * layout into a temporary folder and builds a section on it; tests then make a merger or a photo
 * match, configure it, and pass it to a shared run step that starts the task and returns its error
 * code. Settings, the drawing converter and the task itself are process-wide, so tests set them
 * before the run and the fixtures put them back afterwards. Expected pixels are computed from the
 * in-memory pattern the layout was written from, with y pointing up in the layout plane and rows
 * running down in images.
 */
#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MergerTask.h"
#include "SectionLayoutFixture.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementMerger.h"
#include "elements/ElementPhotoMatch.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>

#include <functional>
#include <string>

using namespace sectiontest;

namespace {

// The layout: 3 x 2 tiles of 40 pixels at 0.05 m from the origin, so the
// layout plane spans x 0..6 m, y 0..4 m and the picture 120 x 80 pixels.
constexpr double kRes = 0.05;
constexpr int kTile = 40;
constexpr int kCols = 3 * kTile;
constexpr int kRows = 2 * kTile;

// The layout's pixel under layout-plane pixel (x, y), y upwards; null when
// outside.
const uchar *layoutPixel(const cv::Mat &picture, int x, int y)
{
    // x and y may lie outside the picture because an outline can reach beyond the tiles; the null
    // result tells the caller to expect background there.
    if (x < 0 || y < 0 || x >= picture.cols || y >= picture.rows)
        return nullptr;
    // Row 0 is the top of the image while y 0 is the bottom of the plane, so the row is mirrored:
    // with 80 rows, y 30 is read from row 49.
    return picture.ptr<uchar>(picture.rows - 1 - y) + size_t(x) * picture.elemSize();
}

// Shared fixture: one layout, one section and one product path per test. The members are public
// because the setup lambdas of the failure cases, which are not members, read them and even
// replace the product path.
class MergerRun : public ::testing::Test
{
public:
    // A fatal assertion here keeps the test body from running, so the tests can use the section
    // without checking it again.
    void SetUp() override
    {
        picture = pattern(kRows, kCols, CV_8UC3);
        LayoutDescription desc;
        desc.resolution = kRes;
        desc.tilePixels = kTile;
        // The layout holds this single layer, which is what makes a request for another layer type
        // fail in the failure cases.
        desc.layers = {{ktdefs::TCL_LAYOUT, picture, {}}};
        layoutPath = writeLayout(dir.path(), QStringLiteral("plan"), desc);
        ASSERT_FALSE(layoutPath.isEmpty());
        section = makeSection(layoutPath, Qt::white);
        ASSERT_TRUE(section);
        product = dir.file(QStringLiteral("merged.png"));
    }

    // The settings object is a singleton that outlives the test, so a unit, world-file switch or
    // marker colour left behind would change the files later tests expect. Fixed values are
    // written back, not the ones found before the test; a test that changes a further setting has
    // to add it here.
    void TearDown() override
    {
        auto settings = ConfigFileHandler::getInstance();
        settings->setBool(QStringLiteral("WriteWorldFiles"), false);
        settings->setQString(QStringLiteral("GlobalUnit"), QStringLiteral("meter"));
        settings->setQColor(QStringLiteral("ScanPosColor1"), QColor(0, 255, 0, 128));
    }

    // Runs the element through the singleton task and returns the error code, which callers
    // compare or test bit by bit. The wait is bounded, so a hanging job shows up as a failed
    // expectation; the code is read even then. The task keeps its state after the run, which lets
    // a test ask it for the pixel rectangle.
    quint32 run(std::shared_ptr<Element> element)
    {
        auto task = MergerTask::getInstance();
        task->setElement(element);
        task->start();
        EXPECT_TRUE(task->wait(120000));
        return task->getErrorCode();
    }

    // A file that can't be read gives an empty matrix instead of a failure here, so a caller
    // should test for that before indexing pixels.
    static cv::Mat readBack(const QString &path)
    {
        cv::Mat m;
        return cv::imreadUni(path, m) ? m : cv::Mat();
    }

    // The name follows from the product's base name, merged, as set in SetUp. It does not follow a
    // product path that a case replaces.
    QString coordinateFile() const { return dir.file(QStringLiteral("merged-coord.txt")); }

    TempFolder dir;
    cv::Mat picture;
    QString layoutPath;
    QString product;
    std::shared_ptr<ElementBaseSection> section;
};

// ---- Products ----

struct ProductCase
{
    const char *name;
    QList<QPointF> outline;
    bool transparent;
    // Among the cases, 0 gives a colour product and 1 a grey one with a single channel; mode 2,
    // the indexed image, has a test of its own.
    int colorMode;
    int downsample;
    // Pixel rectangle of the product in layout pixels.
    QRect rect;
    // Channels expected in the written file: 3 for colour, 4 for colour with transparency, 1 for
    // grey even when transparency is asked for.
    int channels;
};

class MergerProducts : public MergerRun, public ::testing::WithParamInterface<ProductCase>
{
};

// Every product pixel is either the layout's pixel (inside the outline) or
// the background (outside it, or beyond the layout's tiles).
TEST_P(MergerProducts, PixelsComeFromTheLayoutOrTheBackground)
{
    const ProductCase c = GetParam();
    auto merger = makeMerger(section, c.outline, product);
    merger->setTransparent(c.transparent);
    merger->setColorMode(c.colorMode);
    merger->setDownsample(c.downsample);
    EXPECT_EQ(run(merger), quint32(ktdefs::STATUSERROR_NONE));
    // The rectangle stays in layout pixels whatever the downsampling: the halved case still
    // reports 40 x 40 although its image is 20 x 20.
    EXPECT_EQ(MergerTask::getInstance()->getPixelRect(), QRectF(c.rect));

    const cv::Mat out = readBack(product);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.channels(), c.channels);
    // Integer rounding to the nearest size, halves going up: a width of 40 halved is (40 + 1) / 2
    // = 20, and with a downsample of 1 the added term is 0.
    EXPECT_EQ(out.cols, (c.rect.width() + c.downsample / 2) / c.downsample);
    EXPECT_EQ(out.rows, (c.rect.height() + c.downsample / 2) / c.downsample);
    // Grey or reduced pixels have no one-to-one counterpart in the pattern, so those cases end
    // after the size and channel checks.
    if (c.downsample != 1 || c.colorMode != 0)
        return;

    // The outline in layout pixels: a corner at 1 m becomes 1 / 0.05 = 20.
    QPolygonF pixels;
    for (const QPointF &p : c.outline)
        pixels << p / kRes;
    int inside = 0, outside = 0;
    for (int row = 0; row < out.rows; ++row)
        for (int col = 0; col < out.cols; ++col) {
            // Layout pixel under this product pixel. Row 0 is the top, so for the triangle's
            // rectangle (y 10, height 60) it maps to y = 10 + 60 - 1 - 0 = 69.
            const int x = c.rect.x() + col, y = c.rect.y() + c.rect.height() - 1 - row;
            // The cut tests the pixel's corner in image coordinates.
            const QPointF corner(col + c.rect.x(), c.rect.y() + c.rect.height() - row);
            // A rectangular outline is not cut, so its whole pixel rectangle counts as inside. The
            // unaligned case needs this: its outline starts at 1.01 / 0.05 = 20.2, yet column 20
            // must still show the layout.
            const bool in =
                pixels.containsPoint(corner, Qt::WindingFill) || cv::isRectangle(pixels);
            // Null beyond the tiles. In the case reaching to 7 m and 5 m, the rectangle covers x
            // 100 to 139 and y 60 to 99, but the picture ends at x 119 and y 79, so a 20 x 20
            // corner has layout pixels.
            const uchar *src = layoutPixel(picture, x, y);
            const uchar *got = out.ptr<uchar>(row) + size_t(col) * out.elemSize();
            SCOPED_TRACE(testing::Message() << "row " << row << " col " << col);
            if (in && src) {
                ++inside;
                if (c.channels == 4) {
                    // The four-channel product reads back with its first and third channels
                    // swapped against the layout, while the three-channel one keeps the layout's
                    // order.
                    ASSERT_EQ(got[0], src[2]);
                    ASSERT_EQ(got[1], src[1]);
                    ASSERT_EQ(got[2], src[0]);
                    ASSERT_EQ(got[3], 255);
                } else {
                    ASSERT_EQ(got[0], src[0]);
                    ASSERT_EQ(got[1], src[1]);
                    ASSERT_EQ(got[2], src[2]);
                }
            } else {
                ++outside;
                ASSERT_EQ(got[0], 255);
                ASSERT_EQ(got[1], 255);
                ASSERT_EQ(got[2], 255);
                if (c.channels == 4) {
                    // Alpha tells the two kinds of background apart: 0 where the outline cut the
                    // pixel away, 255 where the pixel is inside the outline but no tile lies under
                    // it.
                    ASSERT_EQ(got[3], in ? 255 : 0);
                }
            }
        }
    // Keeps the loop from passing on background alone, as it would if the product had missed the
    // layout.
    EXPECT_GT(inside, 0);
    EXPECT_TRUE(QFile::exists(coordinateFile()));
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("merged.pgw"))))
        << "no world file unless the setting asks for one";
    (void)outside;
}

// The expected rectangles are the outline's bounds divided by 0.05 and widened to whole pixels.
// The triangle spans x 1 to 5 and y 0.5 to 3.5, so 20 to 100 and 10 to 70, which is QRect(20, 10,
// 80, 60); bounds of 20.2 and 59.8 widen to 20 and 60.
INSTANTIATE_TEST_SUITE_P(
    Outlines, MergerProducts,
    ::testing::Values(
        ProductCase{"rectangleIsNotCut",
                    {{1, 1}, {3, 1}, {3, 3}, {1, 3}},
                    false,
                    0,
                    1,
                    QRect(20, 20, 40, 40),
                    3},
        ProductCase{"triangleCutToBackground",
                    {{1, 0.5}, {5, 0.5}, {1, 3.5}},
                    false,
                    0,
                    1,
                    QRect(20, 10, 80, 60),
                    3},
        ProductCase{"transparentCutHasNoAlpha",
                    {{1, 0.5}, {5, 0.5}, {1, 3.5}},
                    true,
                    0,
                    1,
                    QRect(20, 10, 80, 60),
                    4},
        ProductCase{"beyondTheTilesIsBackground",
                    {{5, 3}, {7, 3}, {7, 5}, {5, 5}},
                    false,
                    0,
                    1,
                    QRect(100, 60, 40, 40),
                    3},
        ProductCase{"unalignedCornersWiden",
                    {{1.01, 1.01}, {2.99, 1.01}, {2.99, 2.99}, {1.01, 2.99}},
                    false,
                    0,
                    1,
                    QRect(20, 20, 40, 40),
                    3},
        ProductCase{
            "greyHalved", {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, false, 1, 2, QRect(20, 20, 40, 40), 1},
        ProductCase{"transparentGreyLosesAlpha",
                    {{1, 0.5}, {5, 0.5}, {1, 3.5}},
                    true,
                    1,
                    1,
                    QRect(20, 10, 80, 60),
                    1}),
    vyxtest::CaseName());

// The file is opened with QImage because its format shows whether the pixels are stored as palette
// indices, which the colour values alone would not tell.
TEST_F(MergerRun, IndexedColourModeWritesAnIndexedImage)
{
    auto merger = makeMerger(section, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, product);
    merger->setColorMode(2);
    EXPECT_EQ(run(merger), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_EQ(QImage(product).format(), QImage::Format_Indexed8);
}

// Scan markers turn a colour product into a four-channel one. A scan inside
// the outline's rectangle gets one even where the cut made background; a
// cube scan and a scan outside the rectangle get none.
TEST_F(MergerRun, ScanMarkersSitAtTheScannerPositions)
{
    // Scan entries made through the index, without scan files behind them.
    auto index = std::make_shared<vyx::VYXx>();
    // Builds a scanner pose with no rotation, shifted to (x, y) in the plane and left at height 0.
    auto at = [](double x, double y) {
        cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
        m.at<double>(0, 3) = x;
        m.at<double>(1, 3) = y;
        return m;
    };
    // The outline's bounding rectangle is 1 to 3 m both ways: scans 1 and 2 fall inside it, scan 3
    // at x = 5 outside.
    index->setScanMotion(1, at(2.6, 2.6));
    index->setScanMotion(2, at(1.5, 1.5));
    index->setScanMotion(3, at(5, 3.5));
    index->getScanElement(2).setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
    ASSERT_EQ(index->getScanIDs().size(), 3);
    // Confirms that the attribute really makes scan 2 a cube scan; otherwise its missing marker
    // would prove nothing.
    ASSERT_EQ(index->getScanDataType(2), 2);
    section->setVYXx(index);
    // An opaque colour gives the marker's centre an exact value to compare with; TearDown sets the
    // colour back.
    ConfigFileHandler::getInstance()->setQColor(QStringLiteral("ScanPosColor1"), Qt::black);

    // The slanted edge runs along x + y = 4. Scan 1 at (2.6, 2.6) sums to 5.2 and lies in the cut
    // part, while scan 2 at (1.5, 1.5) sums to 3 and lies on kept layout.
    auto merger = makeMerger(section, {{1, 1}, {3, 1}, {1, 3}}, product);
    merger->setScanMarker(true);
    EXPECT_EQ(run(merger), quint32(ktdefs::STATUSERROR_NONE));
    const cv::Mat out = readBack(product);
    ASSERT_EQ(out.type(), CV_8UC4);
    // Scan 1 at (2.6, 2.6): product column 32, row 8, a black disc of 2
    // pixels on the cut background.
    EXPECT_EQ(out.at<cv::Vec4b>(8, 32), cv::Vec4b(0, 0, 0, 255));
    // Four columns from the centre is past the disc's 2 pixels, so the background shows. It is
    // opaque white because transparency was not asked for; the fourth channel comes from the
    // markers.
    EXPECT_EQ(out.at<cv::Vec4b>(8, 36), cv::Vec4b(255, 255, 255, 255));
    // The cube scan at (1.5, 1.5) keeps the layout's pixel.
    const uchar *src = layoutPixel(picture, 30, 30);
    // Layout pixel (30, 30) less the rectangle's origin (20, 20) is (10, 10), which from the top
    // of 40 rows is row 29.
    EXPECT_EQ(out.at<cv::Vec4b>(40 - 1 - 10, 10), cv::Vec4b(src[2], src[1], src[0], 255));
}

// ---- Coordinate and world files ----

struct CoordinateCase
{
    const char *name;
    const char *unit;
    bool worldFile;
    int downsample;
    // Leading lines of the coordinate file. The comparison stops at the end of this list, so a
    // case may give just the lines it is about.
    QStringList lines;
    // Pixel size of the world file, when one is written.
    const char *worldPixel;
};

class MergerCoordinates : public MergerRun, public ::testing::WithParamInterface<CoordinateCase>
{
};

TEST_P(MergerCoordinates, FileDescribesTheProductInProjectCoordinates)
{
    const CoordinateCase c = GetParam();
    auto settings = ConfigFileHandler::getInstance();
    // The unit and the world-file switch must be in place before the run, since the task writes
    // both files during it.
    settings->setQString(QStringLiteral("GlobalUnit"), QLatin1String(c.unit));
    settings->setBool(QStringLiteral("WriteWorldFiles"), c.worldFile);
    auto merger = makeMerger(section, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, product);
    merger->setDownsample(c.downsample);
    ASSERT_EQ(run(merger), quint32(ktdefs::STATUSERROR_NONE));

    const QStringList lines = QString::fromLatin1(readAll(coordinateFile())).split('\n');
    // Guards the fixed indices below: the motion heading is at index 17 and its four matrix rows
    // at 18 to 21.
    ASSERT_GE(lines.size(), 22);
    for (int i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(lines[i], c.lines[i]) << "line " << i + 1;
    EXPECT_EQ(lines[17], QStringLiteral("Motion [m] = "));
    // Nine spaces, then four numbers with five decimals, separated by single spaces.
    const QRegularExpression motionRow(
        QStringLiteral("^ {9}-?\\d+\\.\\d{5}( -?\\d+\\.\\d{5}){3}$"));
    for (int i = 18; i < 22; ++i)
        EXPECT_TRUE(motionRow.match(lines[i]).hasMatch()) << lines[i].toStdString();
    // Pins the rotation part of the first row to the identity and leaves the translation in the
    // last column open.
    EXPECT_TRUE(lines[18].startsWith(QStringLiteral("         1.00000 0.00000 0.00000 ")));

    const QString world = dir.file(QStringLiteral("merged.pgw"));
    ASSERT_EQ(QFile::exists(world), c.worldFile);
    if (c.worldFile) {
        const QStringList w = QString::fromLatin1(readAll(world)).split('\n');
        ASSERT_GE(w.size(), 6);
        // The pixel size includes the downsampling: 0.05 m for the full product, 0.05 x 2 = 0.1 m
        // for the halved one.
        EXPECT_EQ(w[0], QLatin1String(c.worldPixel));
        // Upper-left corner (1, 3), the reference at the pixel's centre.
        EXPECT_DOUBLE_EQ(w[4].toDouble(), 1 + w[0].toDouble() / 2);
        // Rows run down from the top edge at y = 3, so half a pixel is subtracted: 2.975 at a
        // pixel size of 0.05 and 2.95 at 0.1.
        EXPECT_DOUBLE_EQ(w[5].toDouble(), 3 - w[0].toDouble() / 2);
    }
}

const QStringList kHeader = {QStringLiteral("# Images coordinates"), QString(),
                             QStringLiteral("Merged file = merged.png")};

// The metres case spells out the 17 lines before the motion heading. The centimetre case shows
// that the corners and their label follow the unit, 1 m becoming 100. In the halved case the text
// still gives 0.05 as resolution, because that section describes the layout, while the world file
// describes the product.
INSTANTIATE_TEST_SUITE_P(
    Units, MergerCoordinates,
    ::testing::Values(
        CoordinateCase{
            "metres", "meter", false, 1,
            kHeader + QStringList{"Left bottom  corner xyz [m] = 1.000000 1.000000 0.000000",
                                  "Right upper  corner xyz [m] = 3.000000 3.000000 0.000000",
                                  "Left upper   corner xyz [m] = 1.000000 3.000000 0.000000",
                                  "Right bottom corner xyz [m] = 3.000000 1.000000 0.000000", "",
                                  "# Mireveld Layout Information", "Version = 3.300000",
                                  "View = top", "Resolution  [m] = 0.05", "Image size  [m] = 2 x 2",
                                  "Scan domain [m] = 30", "Background = #ffffffff",
                                  "Origin [m] = 3.000000 2.000000 1.500000",
                                  "Lower/Upper Z [m] = 0.5 2"},
            ""},
        CoordinateCase{"centimetres", "centimeter", false, 1,
                       kHeader + QStringList{"Left bottom  corner xyz [cm] = 100.000000 "
                                             "100.000000 0.000000"},
                       ""},
        CoordinateCase{"worldFileAtLayoutResolution", "meter", true, 1, kHeader, "0.0500000000"},
        CoordinateCase{"worldFileOfHalvedProduct", "meter", true, 2,
                       kHeader +
                           QStringList{"Left bottom  corner xyz [m] = 1.000000 1.000000 0.000000",
                                       "Right upper  corner xyz [m] = 3.000000 3.000000 0.000000",
                                       "Left upper   corner xyz [m] = 1.000000 3.000000 0.000000",
                                       "Right bottom corner xyz [m] = 3.000000 1.000000 0.000000",
                                       "", "# Mireveld Layout Information", "Version = 3.300000",
                                       "View = top", "Resolution  [m] = 0.05"},
                       "0.1000000000"}),
    vyxtest::CaseName());

// ---- Failures ----

struct FailureCase
{
    const char *name;
    // Builds the element to run and may also damage the layout or redirect the product path, which
    // is why it is handed the fixture.
    std::function<std::shared_ptr<Element>(MergerRun &)> setup;
    quint32 code;
    bool productWritten;
};

class MergerFailureRun : public MergerRun, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(MergerFailureRun, FailsWithItsCodeAndLeavesTheLayoutAlone)
{
    const FailureCase c = GetParam();
    // Must come before the layout is read: one case overwrites the layout itself, and that damaged
    // content is then what the run has to leave untouched.
    std::shared_ptr<Element> element = c.setup(*this);
    const QByteArray layoutBefore = readAll(layoutPath);
    const quint32 code = run(element);
    // Tests for a shared bit instead of equality, because a failed run may report further codes
    // along with the expected one.
    EXPECT_TRUE(code & c.code) << std::hex << code;
    // Uses the product path as the setup left it, so the case with the missing folder looks in
    // that folder.
    EXPECT_EQ(QFile::exists(product), c.productWritten);
    EXPECT_EQ(readAll(layoutPath), layoutBefore);
    if (!c.productWritten) {
        EXPECT_FALSE(QFile::exists(coordinateFile()));
    }
}

// Covers layout pixels 20 to 59 both ways and so touches four of the 40-pixel tiles, (0, 0) to (1,
// 1). The lost-tile cases rely on this; a smaller square could miss the tile they remove.
const QList<QPointF> kSquare = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};

INSTANTIATE_TEST_SUITE_P(
    Faults, MergerFailureRun,
    ::testing::Values(FailureCase{"outlineNotClosed",
                                  [](MergerRun &t) {
                                      auto m = makeMerger(t.section, kSquare, t.product);
                                      QList<cv::Mat> points = m->getPointList();
                                      // Dropping the last point leaves the outline without its
                                      // closing one.
                                      points.removeLast();
                                      m->setPointList(points);
                                      return std::static_pointer_cast<Element>(m);
                                  },
                                  ktdefs::STATUSERROR_SAVE, false},
                      FailureCase{"layerNotInTheLayout",
                                  [](MergerRun &t) {
                                      auto m = makeMerger(t.section, kSquare, t.product);
                                      m->setLayerTypes(ktdefs::TCL_DELTA);
                                      return std::static_pointer_cast<Element>(m);
                                  },
                                  ktdefs::STATUSERROR_LOAD, false},
                      FailureCase{"layoutUnreadable",
                                  [](MergerRun &t) {
                                      EXPECT_TRUE(
                                          writeAll(t.layoutPath, "<ZYB version=\"3.3\"><Layer"));
                                      return std::static_pointer_cast<Element>(
                                          makeMerger(t.section, kSquare, t.product));
                                  },
                                  ktdefs::STATUSERROR_LOAD, false},
                      FailureCase{"noSectionAbove",
                                  [](MergerRun &t) {
                                      return std::static_pointer_cast<Element>(
                                          makeMerger(nullptr, kSquare, t.product));
                                  },
                                  ktdefs::STATUSERROR_UNKNOWN, false},
                      FailureCase{"tooLargeForMemory",
                                  [](MergerRun &t) {
                                      // 1e5 m at 0.05 m per pixel is 2,000,000 pixels a side, or
                                      // 4e12 pixels, about 12 TB at three bytes each.
                                      return std::static_pointer_cast<Element>(makeMerger(
                                          t.section, {{0, 0}, {1e5, 0}, {1e5, 1e5}, {0, 1e5}},
                                          t.product));
                                  },
                                  ktdefs::STATUSERROR_SAVE, false},
                      FailureCase{"productNotWritable",
                                  [](MergerRun &t) {
                                      // The folder named missing is not created, so the image has
                                      // nowhere to go.
                                      t.product = t.dir.file(QStringLiteral("missing/merged.png"));
                                      return std::static_pointer_cast<Element>(
                                          makeMerger(t.section, kSquare, t.product));
                                  },
                                  ktdefs::STATUSERROR_SAVE, false},
                      FailureCase{"exportsNotAvailable",
                                  [](MergerRun &t) {
                                      auto m = makeMerger(t.section, kSquare, t.product);
                                      // Unlike the other cases, the image itself is expected here:
                                      // exports that can't be made add an error code but don't
                                      // take the product away.
                                      m->setExportType(0, true);
                                      m->setExportType(2, true);
                                      return std::static_pointer_cast<Element>(m);
                                  },
                                  ktdefs::STATUSERROR_NOTSUPPORTED, true}),
    vyxtest::CaseName());

// A layout tile under the outline goes after the run opened the layout: the
// run fails as a read does, naming the file, and writes no product, where
// the tile's part of it was background.
struct LostTileCase
{
    const char *name;
    int u;
    int v;
};

class MergerLostTile : public MergerRun, public ::testing::WithParamInterface<LostTileCase>
{
};

// The run has to report both the failed read and the unsaved product, and to name the lost tile in
// the log.
TEST_P(MergerLostTile, FailsAndWritesNoProduct)
{
    const LostTileCase &c = GetParam();
    const QString tile = dir.file(
        QStringLiteral("plan_results/L%1_%2_%3.png").arg(ktdefs::TCL_LAYOUT).arg(c.u).arg(c.v));
    // Makes sure the path built here matches a real tile; removing a name that does not exist
    // would leave the run undisturbed.
    ASSERT_TRUE(QFile::exists(tile));
    auto merger = makeMerger(section, kSquare, product);
    // The log message is the signal that the layout has been opened, so the tile is still there at
    // opening and gone when its pixels are fetched. The hook has to exist before the run, and its
    // text must match the logged message, or the tile stays in place and the run succeeds.
    OnLogMessage lose(QStringLiteral("ZYB File Layer Imported"), [&] { QFile::remove(tile); });
    LogCapture log;
    const quint32 code = run(merger);
    // Comparing the masked value with the whole code requires each of its bits to be set; a plain
    // mask test would pass on one shared bit.
    EXPECT_EQ(code & ktdefs::STATUSERROR_FETCH, quint32(ktdefs::STATUSERROR_FETCH))
        << std::hex << code;
    EXPECT_EQ(code & ktdefs::STATUSERROR_SAVE, quint32(ktdefs::STATUSERROR_SAVE))
        << std::hex << code;
    EXPECT_TRUE(log.contains(tile));
    EXPECT_FALSE(QFile::exists(product));
    EXPECT_FALSE(QFile::exists(coordinateFile()));
}

INSTANTIATE_TEST_SUITE_P(Tiles, MergerLostTile,
                         ::testing::Values(LostTileCase{"lowerLeft", 0, 0},
                                           LostTileCase{"upperRight", 1, 1}),
                         vyxtest::CaseName());

// A merged image asked for as a 3D scene lands beside the image, one file per
// format, and the run succeeds.
TEST_F(MergerRun, SceneExportsLandBesideTheImage)
{
    auto merger = makeMerger(section, kSquare, product);
    // Supplies the view pose for the scenes; the identity leaves the layout plane's axes as they
    // are.
    merger->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    merger->setExportType(2, true);
    merger->setExportType(13, true);
    EXPECT_EQ(run(merger), quint32(ktdefs::STATUSERROR_NONE));
    const QFileInfo image(product);
    for (const char *suffix : {".dae", ".x"}) {
        // Scenes share the image's folder and base name, so merged.png gives merged.dae and
        // merged.x.
        const QString scene = image.absolutePath() + "/" + image.completeBaseName() + suffix;
        EXPECT_TRUE(QFileInfo(scene).isFile()) << scene.toStdString();
        EXPECT_GT(QFileInfo(scene).size(), 0) << scene.toStdString();
    }
}

// ---- Photo match ----

class PhotoMatchRun : public MergerRun
{
protected:
    // Creates a photo match whose pixels sit in memory while its path is passed separately, so a
    // test can choose whether the file exists. The photograph is 400 x 200 pixels of one colour.
    std::shared_ptr<ElementPhotoMatch> makeMatch(const QString &photoPath)
    {
        auto match = std::dynamic_pointer_cast<ElementPhotoMatch>(
            ElementFactory::getInstance()->createElement(ElementType::PhotoMatch));
        EXPECT_TRUE(match);
        match->setImagePath(photoPath);
        QImage photo(400, 200, QImage::Format_ARGB32);
        photo.fill(QColor(10, 200, 30));
        match->rawImage = std::make_shared<QImage>(photo);
        match->drawImage = std::make_shared<QImage>(photo);
        match->setTransparency(0);
        // Photo pixels to the layout plane: 0.005 m each, the photo's top
        // left at (1, 3), its rows running down.
        match->setHomography((cv::Mat_<double>(3, 3) << 0.005, 0, 1, 0, -0.005, 3, 0, 0, 1));
        match->setOutputFile(product);
        // Switches off the exports the new element offers, so a test gets just the image unless it
        // turns a type on again.
        for (int type : match->getExportTypes())
            match->setExportType(type, false);
        // Places the match under the section, through which the job reaches the layout.
        section->addChild(match);
        return match;
    }
};

TEST_F(PhotoMatchRun, PhotographCoversItsFootprint)
{
    const QString photoPath = dir.file(QStringLiteral("photo.png"));
    ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(photoPath));
    auto match = makeMatch(photoPath);
    // 400 x 0.005 = 2 m wide and 200 x 0.005 = 1 m high, hanging down from (1, 3): x 1 to 3, y 2
    // to 3.
    ASSERT_EQ(match->getBoundingRect(), QRectF(1, 2, 2, 1));
    EXPECT_EQ(run(match), quint32(ktdefs::STATUSERROR_NONE));
    const cv::Mat out = readBack(product);
    // The product keeps the photograph's own resolution; at the layout's 0.05 m the same footprint
    // would be 40 x 20 pixels. The 4 x 4 file on disk does not set the size either.
    ASSERT_EQ(out.cols, 400);
    ASSERT_EQ(out.rows, 200);
    // The fill colour (10, 200, 30) reads back in blue, green, red order.
    EXPECT_EQ(out.at<cv::Vec4b>(100, 200), cv::Vec4b(30, 200, 10, 255));
}

TEST_F(PhotoMatchRun, MissingPhotographFailsTheJob)
{
    auto match = makeMatch(dir.file(QStringLiteral("gone.png")));
    // The pixels are already in memory, yet the job must fail because the file at the image path
    // does not exist.
    EXPECT_TRUE(run(match) & ktdefs::JOB_FAILED);
    EXPECT_FALSE(QFile::exists(product));
}

// ---- Drawings ----

// The drawing converter writes DXF only: DWG asked for still gets its DXF
// beside the image, but the job says the DWG was not written.
struct DrawingCase
{
    const char *name;
    bool photoMatch;
    bool dwg;
    bool dxf;
    // An exact value when no error is expected, otherwise a bit that must be among those reported.
    quint32 code;
    bool dxfWritten;
};

// Builds on the photo-match fixture so that one test body can draw either kind of element.
class DrawingRun : public PhotoMatchRun, public ::testing::WithParamInterface<DrawingCase>
{
public:
    void SetUp() override
    {
        PhotoMatchRun::SetUp();
        // The drawing places the image at the section's own resolution, which
        // a job sets to the layout's.
        section->setTileRes(kRes);
        ktdefs::setDrawingConverter(vyxtest::besideTests("zyb2dwg"));
        // Stops the test early when the converter program has not been built beside the tests,
        // instead of letting it look like a failed export.
        ASSERT_TRUE(QFileInfo(ktdefs::drawingConverter()).isExecutable());
    }
    void TearDown() override
    {
        // The converter path is process-wide; clearing it keeps later tests from running with it.
        ktdefs::setDrawingConverter(QString());
        PhotoMatchRun::TearDown();
    }
};

TEST_P(DrawingRun, DxfIsWrittenBesideTheImage)
{
    const DrawingCase c = GetParam();
    std::shared_ptr<Element> element;
    if (c.photoMatch) {
        const QString photoPath = dir.file(QStringLiteral("photo.png"));
        ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(photoPath));
        auto match = makeMatch(photoPath);
        // Export type 0 is DWG and 1 is DXF, for the photo match as for the merger.
        match->setExportType(0, c.dwg);
        match->setExportType(1, c.dxf);
        element = match;
    } else {
        auto merger = makeMerger(section, kSquare, product);
        merger->setExportType(0, c.dwg);
        merger->setExportType(1, c.dxf);
        element = merger;
    }
    // The drawing is placed through the element's view pose, which the
    // project gives it.
    element->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    const quint32 code = run(element);
    // Success has to match exactly, since a mask test could not show that no other code was
    // raised.
    if (c.code == ktdefs::STATUSERROR_NONE)
        EXPECT_EQ(code, c.code) << std::hex << code;
    else
        EXPECT_TRUE(code & c.code) << std::hex << code;
    // The image must be there even when the DWG was refused.
    EXPECT_TRUE(QFile::exists(product));
    const QString dxf = dir.file(QStringLiteral("merged.dxf"));
    ASSERT_EQ(QFile::exists(dxf), c.dxfWritten);
    if (c.dxfWritten) {
        QFile file(dxf);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        EXPECT_TRUE(text.contains("IMAGE")) << "the image is placed in the drawing";
        // A DXF file closes with an EOF marker, so this catches a drawing cut off part way.
        EXPECT_TRUE(text.trimmed().endsWith("EOF"));
    }
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("merged.dwg"))));
}

// DWG and DXF are asked for separately: with DWG alone no DXF appears, and with both the DXF is
// written although the job reports the DWG as not supported.
INSTANTIATE_TEST_SUITE_P(
    Formats, DrawingRun,
    ::testing::Values(
        DrawingCase{"mergerDxf", false, false, true, ktdefs::STATUSERROR_NONE, true},
        DrawingCase{"mergerDwgAndDxf", false, true, true, ktdefs::STATUSERROR_NOTSUPPORTED, true},
        DrawingCase{"mergerDwgOnly", false, true, false, ktdefs::STATUSERROR_NOTSUPPORTED, false},
        DrawingCase{"photoMatchDxf", true, false, true, ktdefs::STATUSERROR_NONE, true},
        DrawingCase{"photoMatchDwgAndDxf", true, true, true, ktdefs::STATUSERROR_NOTSUPPORTED,
                    true}),
    vyxtest::CaseName());

} // namespace
