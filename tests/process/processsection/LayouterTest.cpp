/*
 * Checks the steps that turn cached section tiles into finished output: tile names, normalised
 * grey and colour layers, thumbnail, axes and grid drawings, elevation and delta files, and the
 * coordinate text file. The tests on pixels follow one path: write a few known pixels into a tile
 * cache, give the layouter its section and that cache, run one step, then read back the cache, an
 * image or a file. Tiles are taken with requestTile and handed back with freeTile before the step
 * runs. Matrix rows count from the top while the layout counts from the bottom, so row r of a 4 x
 * 4 tile is matrix row 3 - r.
 */
#include "CLayouter.h"
#include "SectionFixtures.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace sectiontest;

namespace {

struct NameCase
{
    const char *name;
    // u and v are the tile's grid position, minU and minV the lowest position in the grid, nU and
    // nV its size in tiles.
    qint64 u, v, minU, minV, nU, nV;
    double edge;
    const char *expected;
};

class TileFileName : public ::testing::TestWithParam<NameCase>
{
};

// The first number counts row by row from the grid's lowest corner, (v - minV) * nU + (u - minU),
// and the other two are the tile's edges. For gridInner that is 2 * 6 + 3 = 15, then 3 * 5.0 = 15
// and 2 * 5.0 = 10.
TEST_P(TileFileName, CarriesIndexAndEdges)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(CLayouter::tileFileName(QStringLiteral("L_"), c.u, c.v, c.minU, c.minV, c.nU, c.nV,
                                      c.edge, QStringLiteral("png"))
                  .toStdString(),
              c.expected);
}

// The index is padded to the digits of the largest one: ten tiles end at 9 and need one digit,
// eleven end at 10 and need two. Edges lose their fraction, 3 * 2.5 = 7.5 becoming 7, and keep
// their sign, while the index starts at 0 even where the grid begins at (-2, -1).
INSTANTIATE_TEST_SUITE_P(
    Layouts, TileFileName,
    ::testing::Values(NameCase{"gridInner", 3, 2, 0, 0, 6, 4, 5.0, "L_15_15_10.png"},
                      NameCase{"gridPadded", 1, 0, 0, 0, 6, 4, 5.0, "L_01_5_0.png"},
                      NameCase{"singleTile", 0, 0, 0, 0, 1, 1, 5.0, "L_0_0_0.png"},
                      NameCase{"tenTiles", 9, 0, 0, 0, 10, 1, 1.0, "L_9_9_0.png"},
                      NameCase{"elevenTiles", 3, 0, 0, 0, 11, 1, 1.0, "L_03_3_0.png"},
                      NameCase{"truncatedEdge", 3, 0, 0, 0, 4, 1, 2.5, "L_3_7_0.png"},
                      NameCase{"negativeTiles", -2, -1, -2, -1, 3, 2, 1.0, "L_0_-2_-1.png"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FastLog2, ExactAtPowersOfTwoAndNeverAboveLog)
{
    for (float x : {2.0f, 4.0f, 1024.0f, 0.5f})
        EXPECT_FLOAT_EQ(CLayouter::fastLog2(x), std::log2(x)) << x;
    // The expected value is 0, where a tolerance relative to the value leaves almost no room, so
    // an absolute one is used.
    EXPECT_NEAR(CLayouter::fastLog2(1.0f), 0.0f, 1e-6f);
    // Between powers of two the result is an approximation; at 3 it may be off by 0.01.
    EXPECT_NEAR(CLayouter::fastLog2(3.0f), std::log2(3.0f), 0.01f);
}

// A layouter over a cache of one 4 x 4 tile at (0, 0).
struct NormFixture
{
    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<CImgCache> cache;
    CLayouter layouter;

    NormFixture(quint64 layers, QColor background)
    {
        // A tile width of 1.0 at 0.25 a pixel makes 4 pixels a side, which the tile sizes given to
        // the cache below match.
        section = planSection(0, 0, 0, 5, 5, 1, 0.25, 1.0, layers);
        section->setBackground(background);
        cache = sectionCache(4);
        cache->setTileSize(1, QSize(4, 4));
        cache->setTileSize(2, QSize(4, 4));
        // The layouter shares the section and the cache with the fixture, so a test can still
        // change weights or fill tiles after construction.
        layouter.setElement(section);
        layouter.imgCache = cache;
    }
    // Writes one pixel of a float layer, with row counted from the bottom. The layer's maximum has
    // to be reported along with the value, because normalising scales by it: a 0.25 under a
    // maximum of 0.5 counts as half.
    void setFloat(quint64 layer, int col, int row, float value)
    {
        auto tile = std::dynamic_pointer_cast<MatTile>(cache->requestTile(0, 0, layer, CV_32F));
        tile->getData().at<float>(3 - row, col) = value;
        cache->freeTile(0, 0, layer);
        cache->updateLayerMaximum(layer, value);
    }
    // Density is stored as a double in multiples of kDensityUnits, whereas the maximum is given
    // without that factor; leaving the factor out of the pixel would put the two out of scale. A
    // smaller value written later does not lower the maximum: after 8 and then 1 the scale is
    // still 8.
    void setDensity(int col, int row, float value)
    {
        auto tile =
            std::dynamic_pointer_cast<MatTile>(cache->requestTile(0, 0, ktdefs::TCL_FLOAT, CV_64F));
        tile->getData().at<double>(3 - row, col) = value * UpdateTileRunnable::kDensityUnits;
        cache->freeTile(0, 0, ktdefs::TCL_FLOAT);
        cache->updateLayerMaximum(ktdefs::TCL_FLOAT, value);
    }
};

TEST(NormLayoutTiles, DensityBecomesGreyOnEitherBackground)
{
    for (const bool white : {false, true}) {
        NormFixture f(ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY,
                      white ? QColor(Qt::white) : QColor(Qt::black));
        f.setDensity(1, 1, 8.0f);
        f.setDensity(2, 1, 1.0f);
        f.setFloat(4096, 1, 1, 0.5f);
        // Weight 0 takes the reflectance out of the mix, so the reflectivity layer has to follow
        // the density alone.
        f.section->setMixRefl(0.0);
        ASSERT_TRUE(f.layouter.normLayoutTiles());
        // The float layers are used up by normalising; the 8-bit layers read below take their
        // place.
        EXPECT_FALSE(f.cache->hasLayer(2048));
        EXPECT_FALSE(f.cache->hasLayer(4096));
        const cv::Mat L = tileCopy(*f.cache, 0, 0, 1, CV_8UC1);
        const cv::Mat G = tileCopy(*f.cache, 0, 0, 2, CV_8UC1);
        ASSERT_FALSE(L.empty());
        // The densest pixel is full, an empty one background, a faint one
        // in between (log2(2) / log2(9) of the range).
        EXPECT_EQ(pixel<uchar>(L, 1, 1), white ? 0 : 255);
        EXPECT_EQ(pixel<uchar>(L, 0, 0), white ? 255 : 0);
        // 255 / log2(9) is about 80.4, so the faint pixel is near 80 on black and 255 - 80 = 175
        // on white. The tolerance of 2 leaves room for the approximate logarithm.
        const int faint = int(255 * (1.0 / std::log2(9.0)));
        EXPECT_NEAR(pixel<uchar>(L, 2, 1), white ? 255 - faint : faint, 2);
        // Without reflectance mixing the reflectivity repeats the layout; an
        // exactly empty mix is background.
        EXPECT_EQ(pixel<uchar>(G, 2, 1), pixel<uchar>(L, 2, 1));
        EXPECT_EQ(pixel<uchar>(G, 0, 0), white ? 255 : 0);
        // The two backgrounds reach 255 in different ways. On black it is the full density itself;
        // on white full density is 0, which counts as an empty mix and takes the background's 255.
        EXPECT_EQ(pixel<uchar>(G, 1, 1), white ? 255 : 255);
    }
}

TEST(NormLayoutTiles, ColourBlendsTowardsTheDensityGrey)
{
    NormFixture f(ktdefs::TCL_LAYOUT | ktdefs::TCL_COLOR, QColor(Qt::white));
    f.setDensity(1, 1, 1.0f);
    {
        auto tile = std::dynamic_pointer_cast<MatTile>(f.cache->requestTile(0, 0, 4, CV_8UC3));
        tile->getData().at<cv::Vec3b>(3 - 1, 1) = cv::Vec3b(100, 50, 0);
        f.cache->freeTile(0, 0, 4);
    }
    // Weight 1 keeps the stored colour whole, so the density grey adds nothing to it.
    f.section->setMixColor(1.0);
    ASSERT_TRUE(f.layouter.normLayoutTiles());
    const cv::Mat C = tileCopy(*f.cache, 0, 0, 4, CV_8UC3);
    EXPECT_EQ(pixel<cv::Vec3b>(C, 1, 1), cv::Vec3b(100, 50, 0));
    // A pixel without colour turns white on a white background.
    EXPECT_EQ(pixel<cv::Vec3b>(C, 3, 3), cv::Vec3b(255, 255, 255));
}

TEST(NormLayoutTiles, EachLayerMovesTowardsTheDensityByItsOwnWeight)
{
    NormFixture f(ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY | ktdefs::TCL_COLOR |
                      ktdefs::TCL_INDEXED,
                  QColor(Qt::black));
    f.setDensity(1, 1, 1.0f);
    // 0.5 becomes the layer's maximum, so this pixel has full reflectance and its neighbour with
    // 0.25 has half.
    f.setFloat(ktdefs::TCL_FLOATREFLECTION, 1, 1, 0.5f);
    f.setFloat(ktdefs::TCL_FLOATREFLECTION, 2, 1, 0.25f);
    for (const quint64 layer : {quint64(ktdefs::TCL_COLOR), quint64(ktdefs::TCL_INDEXED)}) {
        auto tile = std::dynamic_pointer_cast<MatTile>(f.cache->requestTile(0, 0, layer, CV_8UC3));
        tile->getData().at<cv::Vec3b>(3 - 1, 1) = cv::Vec3b(100, 50, 0);
        f.cache->freeTile(0, 0, layer);
    }
    f.section->setMixRefl(0.5);
    f.section->setMixColor(0.5);
    f.section->setMixIndex(0.25);
    ASSERT_TRUE(f.layouter.normLayoutTiles());
    EXPECT_FALSE(f.cache->hasLayer(ktdefs::TCL_FLOATREFLECTION));
    // Full density and full reflectance; half the reflectance beside it
    // where there is no density.
    const cv::Mat G = tileCopy(*f.cache, 0, 0, ktdefs::TCL_REFLECTIVITY, CV_8UC1);
    EXPECT_EQ(pixel<uchar>(G, 1, 1), 255);
    // 0.25 / 0.5 is half of 255, and the weight of 0.5 halves it again: 63.75, cut to 63. The
    // other half of the mix is density, of which this pixel has none.
    EXPECT_EQ(pixel<uchar>(G, 2, 1), 63);
    // Each colour keeps its weight and takes the rest from the density.
    const cv::Mat C = tileCopy(*f.cache, 0, 0, ktdefs::TCL_COLOR, CV_8UC3);
    const cv::Mat I = tileCopy(*f.cache, 0, 0, ktdefs::TCL_INDEXED, CV_8UC3);
    // Half of 100, 50 and 0 plus half of the full density's 255 gives 177.5, 152.5 and 127.5, each
    // cut to a whole number.
    EXPECT_EQ(pixel<cv::Vec3b>(C, 1, 1), cv::Vec3b(177, 152, 127));
    // Weight 0.25 leaves three quarters to the density, which is 191.25: 25 + 191.25 = 216.25,
    // 12.5 + 191.25 = 203.75, and 191.25 alone, again cut.
    EXPECT_EQ(pixel<cv::Vec3b>(I, 1, 1), cv::Vec3b(216, 203, 191));
    // A pixel without colour stays black on a black background.
    EXPECT_EQ(pixel<cv::Vec3b>(I, 3, 3), cv::Vec3b(0, 0, 0));
}

// One grid and the thumbnail it should give. Where drawn is false only the background fill is
// expected; pixel is the section's resolution, 0.25 unless a case overrides it.
struct ThumbCase
{
    const char *name;
    int nU, nV;
    QColor background;
    int width, height;
    bool drawn;
    double pixel = 0.25;
};

class ThumbNail : public ::testing::TestWithParam<ThumbCase>
{
};

// Layer-1 tiles of 4 x 4 pixels at the two far corners of an nU x nV grid;
// the thumbnail spans the grid, tile rows with larger v higher up.
TEST_P(ThumbNail, SpansTheGridAndPlacesTheTiles)
{
    const ThumbCase &c = GetParam();
    NormFixture f(ktdefs::TCL_LAYOUT, c.background);
    // The cases are sized for the setting's default; other tests of this
    // program change the setting.
    f.layouter.thumbNailSize = 3000;
    f.section->setTileRes(c.pixel);
    f.cache->setTileSize(1, QSize(4, 4));
    const uchar shade[2] = {100, 200};
    // Just the first and the last tile are filled, with different greys, so tiles placed in
    // swapped or mirrored positions would be noticed.
    const int corner[2][2] = {{0, 0}, {c.nU - 1, c.nV - 1}};
    for (int i = 0; i < 2; ++i) {
        auto tile = std::dynamic_pointer_cast<MatTile>(
            f.cache->requestTile(corner[i][0], corner[i][1], 1, CV_8UC1));
        ASSERT_TRUE(tile);
        tile->getData().setTo(shade[i]);
        f.cache->freeTile(corner[i][0], corner[i][1], 1);
    }
    ASSERT_TRUE(f.layouter.createThumbNailQT());
    const QImage &t = f.layouter.thumbnail;
    ASSERT_EQ(t.width(), c.width);
    ASSERT_EQ(t.height(), c.height);
    // The fill follows the background's colour whatever its alpha.
    const bool white =
        c.background.red() == 255 && c.background.green() == 255 && c.background.blue() == 255;
    const int fill = white ? 255 : 0;
    // Side of one tile in the thumbnail. For 4 x 2 tiles it is 3000 / 4 = 750, so the samples lie
    // at (375, 1124), in the middle of tile (0, 0), and at (2999, 0), the outermost pixel of tile
    // (3, 1).
    const int edge = c.width / c.nU;
    const QPoint lowerLeft(edge / 2, c.height - 1 - edge / 2), upperRight(c.width - 1, 0);
    EXPECT_EQ(qGray(t.pixel(lowerLeft)), c.drawn ? shade[0] : fill);
    EXPECT_EQ(qGray(t.pixel(upperRight)), c.drawn ? shade[1] : fill);
    // The tiles stay in the cache for the tile files.
    EXPECT_TRUE(f.cache->hasTile(0, 0, 1));
}

// The 3000 pixels are shared out in whole pixels per tile: 1000 tiles get 3 each, while 1001 tiles
// get 2, which makes the image 2002 wide and not 3000.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ThumbNail,
    ::testing::Values(ThumbCase{"fourByTwo", 4, 2, QColor(Qt::black), 3000, 1500, true},
                      ThumbCase{"transparentWhite", 4, 2, QColor(255, 255, 255, 0), 3000, 1500,
                                true},
                      // Three pixels a tile are still drawn, two are not.
                      ThumbCase{"thousandWide", 1000, 1, QColor(Qt::black), 3000, 3, true},
                      ThumbCase{"tooWideToDraw", 1001, 1, QColor(Qt::white), 2002, 2, false},
                      // No pixel size: one pixel a tile and nothing drawn, not a wild edge.
                      ThumbCase{"noPixelSize", 4, 2, QColor(Qt::black), 4, 2, false, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

struct AxesCase
{
    const char *name;
    QColor background;
    bool flipX;
    QRgb arrow;
};

class CoordinateSystem : public ::testing::TestWithParam<AxesCase>
{
};

// Arrows of 100 pixels from (100, 200): the horizontal one points right, or
// left for mirrored views; white arrows only on an opaque white background.
TEST_P(CoordinateSystem, ArrowsPointAlongTheAxesInTheBackgroundsContrast)
{
    const AxesCase &c = GetParam();
    NormFixture f(ktdefs::TCL_LAYOUT, c.background);
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(qRgb(128, 128, 128));
    {
        // The inner scope ends the painter, and with it the painting, before any pixel is read.
        QPainter painter(&image);
        f.layouter.plotCoordinateSystem(100, 200, 100, c.flipX, false, QStringLiteral("X"),
                                        QStringLiteral("Y"), painter);
    }
    // The mirrored arrow covers the same columns, 100 to 200, from the other end, so its origin
    // lies at 200. Each tip is sampled 10 pixels short of the arrow's end, and the vertical arrow
    // halfway up, at y = 150.
    const int origin = c.flipX ? 200 : 100, tip = c.flipX ? 110 : 190;
    EXPECT_EQ(image.pixel(tip, 200) & 0xffffff, c.arrow & 0xffffff);
    EXPECT_EQ(image.pixel(origin, 150) & 0xffffff, c.arrow & 0xffffff);
    // Nothing on the other side of the origin.
    const int beyond = c.flipX ? 250 : 50;
    // 0x808080 is the grey of 128 the image was filled with, so a match means nothing was painted
    // there.
    EXPECT_EQ(image.pixel(beyond, 200) & 0xffffff, 0x808080u);
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, CoordinateSystem,
    ::testing::Values(AxesCase{"white", QColor(Qt::white), false, qRgb(255, 255, 255)},
                      AxesCase{"black", QColor(Qt::black), false, qRgb(0, 0, 0)},
                      AxesCase{"transparentWhite", QColor(255, 255, 255, 0), false, qRgb(0, 0, 0)},
                      AxesCase{"mirrored", QColor(Qt::black), true, qRgb(0, 0, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

struct GridCase
{
    const char *name;
    double tileWidth;
    QColor background;
    bool fiveMetreLines;
    // Expected colour of a tile line. A value of 0 only asks for some line to be there and leaves
    // its shade open.
    QRgb line;
};

class LayoutGrid : public ::testing::TestWithParam<GridCase>
{
};

// A layout of 3 x 2 tiles drawn at 10 pixels a metre: tile lines always,
// 5 m lines only where a tile is at least 5 m wide, in the grid colour or its
// opaque inverse on a white background.
TEST_P(LayoutGrid, LinesAtTileAndFiveMetreSteps)
{
    const GridCase &c = GetParam();
    NormFixture f(ktdefs::TCL_LAYOUT, c.background);
    // Set here so that the expected shade does not depend on a stored setting: the inverse of 192
    // is 255 - 192 = 63.
    ConfigFileHandler::getInstance()->setQColor(QStringLiteral("GridColor"),
                                                QColor(192, 192, 192, 128));
    auto zyb = std::make_shared<ZybFileHandler>();
    ASSERT_TRUE(zyb->setActiveLayer(zyb->getLayerCount()));
    zyb->setLayerType(ktdefs::TCL_LAYOUT);
    zyb->setProjection(ktdefs::TOP);
    zyb->setSize(3, 2);
    zyb->setTileWidth(c.tileWidth);
    zyb->setProjectionMatrix(cv::Mat_<double>::eye(4, 4));
    for (int u = 0; u < 3; ++u) {
        for (int v = 0; v < 2; ++v) {
            cv::Mat_<double> corners(4, 4, 0.0);
            // The corners come in the order lower left, upper right, upper left, lower right, one
            // per column and with 1 in the last row as homogeneous points. Tile (1, 0) at 10 m
            // gives (10, 0), (20, 10), (10, 10) and (20, 0).
            const double x[4] = {double(u), double(u + 1), double(u), double(u + 1)};
            const double y[4] = {double(v), double(v + 1), double(v + 1), double(v)};
            for (int k = 0; k < 4; ++k) {
                corners(0, k) = x[k] * c.tileWidth;
                corners(1, k) = y[k] * c.tileWidth;
                corners(3, k) = 1;
            }
            zyb->setTileCorners(zyb->getTileIndex(u, v), corners);
        }
    }
    const int k = 10;
    // Tiles of 10 m give an image of 300 x 200 pixels, tiles of 2 m one of 60 x 40.
    const int W = int(3 * c.tileWidth * k), H = int(2 * c.tileWidth * k);
    QImage image(W, H, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 0));
    {
        QPainter painter(&image);
        f.layouter.plotGrid(false, image, zyb, painter);
    }
    // Looks for a line in column x and one pixel to either side, so a line shifted by rounding is
    // still found; the clamp keeps the lookup inside the image. Returns the first colour that is
    // not black, or 0 if there is none.
    auto lineAt = [&](int x, int y) {
        for (int d = -1; d <= 1; ++d) {
            const int cx = std::clamp(x + d, 0, W - 1);
            if ((image.pixel(cx, y) & 0xffffff) != 0)
                return image.pixel(cx, y) & 0xffffff;
        }
        return 0u;
    };
    const int tileLine = int(c.tileWidth * k);
    // The row lies 3 pixels off the horizontal line between the two tile rows, so what is found
    // here belongs to the vertical line.
    EXPECT_NE(lineAt(tileLine, H / 2 + 3), 0u);
    if (c.line != 0) {
        EXPECT_EQ(lineAt(tileLine, H / 2 + 3), c.line & 0xffffff);
    }
    // 5 m from the left edge, off every tile line.
    EXPECT_EQ(lineAt(50, 7) != 0, c.fiveMetreLines);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutGrid,
                         ::testing::Values(GridCase{"tenMetreTilesOnWhite", 10.0, QColor(Qt::white),
                                                    true, qRgb(63, 63, 63)},
                                           GridCase{"twoMetreTilesOnWhite", 2.0, QColor(Qt::white),
                                                    false, qRgb(63, 63, 63)},
                                           // The half-transparent grid colour over black.
                                           GridCase{"tenMetreTilesOnBlack", 10.0, QColor(Qt::black),
                                                    true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// No layer was ever written, so there is nothing to normalise: the step returns false and sets the
// memory bit in the error code.
TEST(NormLayoutTiles, EmptyCacheIsNoScanData)
{
    NormFixture f(ktdefs::TCL_LAYOUT, QColor(Qt::black));
    EXPECT_FALSE(f.layouter.normLayoutTiles());
    EXPECT_TRUE(f.layouter.getErrorCode() & ktdefs::STATUSERROR_MEMORY);
}

struct TransparentCase
{
    const char *name;
    QColor background;
    int type;
    // Expected channels of the result: 4 where an alpha channel was added, 1 where the grey tile
    // stays as it is. The two alpha values are compared only when there are 4.
    int channels;
    int alphaOfZero;
    int alphaOf255;
};

class BackgroundTransparency : public ::testing::TestWithParam<TransparentCase>
{
};

TEST_P(BackgroundTransparency, HidesOnlyBackgroundPixels)
{
    const TransparentCase &c = GetParam();
    cv::Mat tile(1, 3, c.type, cv::Scalar::all(0));
    // The three pixels are all 0, 17 in the first byte, and all 255. elemSize is the number of
    // bytes in a pixel, so the same offsets fit grey and colour tiles.
    tile.ptr<uchar>(0)[tile.elemSize() * 1] = 17;
    std::memset(tile.ptr<uchar>(0) + tile.elemSize() * 2, 255, tile.elemSize());
    const cv::Mat out = CLayouter::makeBackgroundTransparent(tile, c.background);
    ASSERT_EQ(out.channels(), c.channels);
    if (c.channels == 4) {
        EXPECT_EQ(out.at<cv::Vec4b>(0, 0)[3], c.alphaOfZero);
        EXPECT_EQ(out.at<cv::Vec4b>(0, 2)[3], c.alphaOf255);
    }
}

// A clear white background gives the 255 pixel alpha 0 and leaves the 0 pixel at 255; clear black
// turns this round. With an opaque background no alpha channel is added.
INSTANTIATE_TEST_SUITE_P(
    Backgrounds, BackgroundTransparency,
    ::testing::Values(
        TransparentCase{"opaqueKeepsGrey", QColor(0, 0, 0, 255), CV_8UC1, 1, 0, 0},
        TransparentCase{"clearWhiteGrey", QColor(255, 255, 255, 0), CV_8UC1, 4, 255, 0},
        TransparentCase{"clearBlackGrey", QColor(0, 0, 0, 0), CV_8UC1, 4, 0, 255},
        TransparentCase{"clearWhiteColour", QColor(255, 255, 255, 0), CV_8UC3, 4, 255, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// max, min and count are written to layers 256, 257 and 258. Under model 3 the value in max acts
// as a sum: 10 over a count of 4 gives 2.5. Model 4 takes the middle of both, (12 + 11) / 2 =
// 11.5.
struct ElevationCase
{
    const char *name;
    int model;
    double max, min;
    int count;
    double expected;
};

class ElevationTile : public ::testing::TestWithParam<ElevationCase>
{
};

TEST_P(ElevationTile, CombinesTheModelsLayers)
{
    const ElevationCase &c = GetParam();
    TempFolder dir;
    auto section = planSection(0, 0, 0, 5, 5, 1, 0.25, 1.0, ktdefs::TCL_ELEVATION);
    section->setElevationMode(c.model);
    auto cache = sectionCache(4);
    // Writes the bottom left pixel of one layer's tile. Copying a cv::Mat shares its pixels, so
    // the write goes through m into the tile. The access type has to match the type requested:
    // double for CV_64F, int for CV_32S.
    auto put = [&](quint64 layer, int type, double v) {
        auto tile = std::dynamic_pointer_cast<MatTile>(cache->requestTile(0, 0, layer, type));
        cv::Mat m = tile->getData();
        if (type == CV_64F)
            m.at<double>(3, 0) = v;
        else
            m.at<int>(3, 0) = int(v);
        cache->freeTile(0, 0, layer);
    };
    put(256, CV_64F, c.max);
    put(257, CV_64F, c.min);
    put(258, CV_32S, c.count);
    CLayouter layouter;
    layouter.setElement(section);
    layouter.imgCache = cache;
    // Both start at 0 yet must come back as the tile's own value, such as 12, so the call sets
    // them and does not widen a range that already holds 0.
    double lo = 0, hi = 0;
    const QString path = dir.file(QStringLiteral("E_0_0_0.qdim"));
    ASSERT_TRUE(layouter.saveElevationTile(path, dir.file(QStringLiteral("D.png")), 0, 0, lo, hi));
    EXPECT_NEAR(lo, c.expected, 1e-9);
    EXPECT_NEAR(hi, c.expected, 1e-9);
    cv::Mat back;
    ASSERT_TRUE(cv::LoadBlockQuantization(path, back));
    // Block quantisation does not keep values exactly, hence a wider tolerance than for lo and hi.
    EXPECT_NEAR(back.at<double>(3, 0), c.expected, 1e-4);
    // A pixel that was never written reads back as this no-elevation value and not as 0, which
    // would pass for a real height.
    EXPECT_EQ(back.at<double>(0, 0), -1.6179238213760842e308);
    // Saving also takes the tile's elevation layer out of the cache.
    EXPECT_FALSE(cache->hasTile(0, 0, 256));
}

INSTANTIATE_TEST_SUITE_P(Models, ElevationTile,
                         ::testing::Values(ElevationCase{"maximum", 2, 12.0, 11.0, 0, 12.0},
                                           ElevationCase{"minimum", 1, 12.0, 11.0, 0, 11.0},
                                           ElevationCase{"minMaxMean", 4, 12.0, 11.0, 0, 11.5},
                                           ElevationCase{"meanOfFour", 3, 10.0, 0.0, 4, 2.5}),
                         [](const auto &info) { return std::string(info.param.name); });

// Delta tiles colour the elevation with the section's ramp: the ramp's start
// takes its first colour, its end the last, and every pixel without an
// elevation in the ramp's range the no-data colour, which follows the
// background with its alpha.
struct DeltaCase
{
    const char *name;
    QColor background;
    bool discrete;
    QRgb noData;
};

class DeltaTile : public ::testing::TestWithParam<DeltaCase>
{
};

TEST_P(DeltaTile, ColoursTheElevationWithTheSectionsRamp)
{
    const DeltaCase &c = GetParam();
    TempFolder dir;
    auto section =
        planSection(0, 0, 0, 5, 5, 1, 0.25, 1.0, ktdefs::TCL_ELEVATION | ktdefs::TCL_DELTA);
    section->setElevationMode(2);
    section->setBackground(c.background);
    section->setDiscrete(c.discrete);
    QLinearRamp ramp;
    ramp.setStops({QGradientStop(0.0, QColor(255, 0, 0)), QGradientStop(1.0, QColor(0, 0, 255))});
    ramp.setRange(2.0, 12.0);
    // The section receives the ramp as style sheet text. The local ramp is kept to work out the
    // expected colours from the same stops and range.
    section->setColorRamp(ramp.toStyleSheet(QStringLiteral("DeltaColorMap")));
    auto cache = sectionCache(4);
    auto tile = std::dynamic_pointer_cast<MatTile>(cache->requestTile(0, 0, 256, CV_64F));
    cv::Mat m = tile->getData();
    // Row 3 of the matrix is the tile's bottom row.
    m.at<double>(3, 0) = 2.0;
    m.at<double>(3, 1) = 12.0;
    m.at<double>(3, 2) = 7.0;
    // 12.5 here and 1.5 below lie just outside the ramp's range of 2 to 12. They get the no-data
    // colour but still count as elevations, so they set hi and lo.
    m.at<double>(3, 3) = 12.5;
    m.at<double>(2, 0) = 1.5;
    cache->freeTile(0, 0, 256);
    CLayouter layouter;
    layouter.setElement(section);
    layouter.imgCache = cache;
    double lo = 0, hi = 0;
    const QString delta = dir.file(QStringLiteral("D_0_0_0.png"));
    ASSERT_TRUE(
        layouter.saveElevationTile(dir.file(QStringLiteral("E_0_0_0.qdim")), delta, 0, 0, lo, hi));
    EXPECT_EQ(lo, 1.5);
    EXPECT_EQ(hi, 12.5);
    QImage image(delta);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(4, 4));
    EXPECT_FALSE(image.hasAlphaChannel());
    // The table's 255 entries belong to indices 1 to 255, reached by 1 + 254 * (value - 2) / 10: a
    // value of 2 gives index 1 and the first entry, 12 gives index 255 and the last.
    const QVector<QRgb> table = ramp.getColorTable(c.discrete, 255);
    // Takes rows counted from the bottom, as the tile was filled, and turns them into image rows
    // counted from the top.
    auto at = [&](int col, int row) { return image.pixel(col, 3 - row); };
    // The ramp's ends take the first and last entry of its table (red at the
    // start either way; the discrete table keeps the start stop's colour up to
    // the end).
    EXPECT_EQ(at(0, 0), qRgb(255, 0, 0));
    // An image without an alpha channel reports its pixels as opaque, so the table's colour is
    // made opaque before comparing.
    EXPECT_EQ(at(1, 0), table.last() | 0xff000000u);
    // 1 + 254 * 5 / 10 rounds to index 128, entry 127 of the ramp's table.
    EXPECT_EQ(at(2, 0), table[127] | 0xff000000u);
    EXPECT_EQ(at(3, 0), c.noData) << "above the ramp";
    EXPECT_EQ(at(0, 1), c.noData) << "below the ramp";
    EXPECT_EQ(at(3, 3), c.noData) << "no elevation";
    EXPECT_FALSE(cache->hasTile(0, 0, 256));
}

// Clear white and opaque white differ only in alpha, yet the first expects black no-data pixels
// and the second white ones.
INSTANTIATE_TEST_SUITE_P(
    Backgrounds, DeltaTile,
    ::testing::Values(DeltaCase{"opaqueWhite", QColor(255, 255, 255, 255), false,
                                qRgb(255, 255, 255)},
                      DeltaCase{"clearWhite", QColor(255, 255, 255, 0), false, qRgb(0, 0, 0)},
                      DeltaCase{"blackDiscrete", QColor(0, 0, 0, 255), true, qRgb(0, 0, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DeltaTile, UnwritableDeltaFileKeepsTheElevation)
{
    TempFolder dir;
    auto section =
        planSection(0, 0, 0, 5, 5, 1, 0.25, 1.0, ktdefs::TCL_ELEVATION | ktdefs::TCL_DELTA);
    section->setElevationMode(2);
    auto cache = sectionCache(4);
    auto tile = std::dynamic_pointer_cast<MatTile>(cache->requestTile(0, 0, 256, CV_64F));
    tile->getData().at<double>(3, 0) = 2.0;
    cache->freeTile(0, 0, 256);
    CLayouter layouter;
    layouter.setElement(section);
    layouter.imgCache = cache;
    double lo = 0, hi = 0;
    const QString elevation = dir.file(QStringLiteral("E_0_0_0.qdim"));
    // The folder named missing is never created, so the delta image cannot be written, while the
    // elevation file beside it can.
    const QString delta = dir.file(QStringLiteral("missing/D_0_0_0.png"));
    // A failed delta image does not fail the call: the elevation file is written, its range is
    // returned and the tile leaves the cache as usual.
    EXPECT_TRUE(layouter.saveElevationTile(elevation, delta, 0, 0, lo, hi));
    EXPECT_EQ(lo, 2.0);
    EXPECT_EQ(hi, 2.0);
    EXPECT_TRUE(QFile::exists(elevation));
    EXPECT_FALSE(QFile::exists(delta));
    EXPECT_FALSE(cache->hasTile(0, 0, 256));
}

TEST(DeltaTile, NeedsTheElevationLayer)
{
    TempFolder dir;
    // The section asks for the delta layer alone. The cache does hold an elevation tile, so the
    // refusal comes from the section's choice of layers and not from a lack of data.
    auto section = planSection(0, 0, 0, 5, 5, 1, 0.25, 1.0, ktdefs::TCL_DELTA);
    auto cache = sectionCache(4);
    auto tile = std::dynamic_pointer_cast<MatTile>(cache->requestTile(0, 0, 256, CV_64F));
    tile->getData().at<double>(3, 0) = 2.0;
    cache->freeTile(0, 0, 256);
    CLayouter layouter;
    layouter.setElement(section);
    layouter.imgCache = cache;
    double lo = 0, hi = 0;
    const QString delta = dir.file(QStringLiteral("D_0_0_0.png"));
    EXPECT_FALSE(
        layouter.saveElevationTile(dir.file(QStringLiteral("E_0_0_0.qdim")), delta, 0, 0, lo, hi));
    EXPECT_FALSE(QFile::exists(delta));
}

} // namespace

namespace {

struct CoordCase
{
    const char *name;
    int view;
    int unit;
    double scale; // metres per unit
    const char *viewName;
    const char *clipLine;
    // True where the clipping limits are expected as they were set, -0.5 even in feet; otherwise
    // they are divided by scale.
    bool customLimits;
};

class CoordTxtFile : public ::testing::TestWithParam<CoordCase>
{
};

TEST_P(CoordTxtFile, ListsTilesAndSettingsInTheSectionsUnit)
{
    const CoordCase &c = GetParam();
    TempFolder dir;
    auto zyb = std::make_shared<ZybFileHandler>();
    zyb->setActiveLayer(0);
    zyb->setLayerType(ktdefs::TCL_LAYOUT);
    zyb->setProjection(c.view);
    zyb->setSize(3, 2);
    zyb->setTileResolution(0.25);
    zyb->setTileWidth(5.0);
    zyb->setScanRange(30.0);
    zyb->setScanLowHigh(-0.5, 0.5);
    zyb->setBackColor(QColor(0, 0, 0, 128));
    cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
    M(2, 3) = -1.0; // the layout plane lies 1 m up
    zyb->setProjectionMatrix(M);
    for (int id = 0; id < 6; ++id) {
        if (id == 4)
            continue; // a tile without a box
        // Ids run up one column before moving to the next: id / 2 is the column and id % 2 the
        // row, so the skipped id 4 would start at x = 10, y = 0. The other five tiles are the five
        // names counted below.
        const double x = 5.0 * (id / 2), y = 5.0 * (id % 2);
        zyb->setTileFilePath(id, QStringLiteral("./t_results/L_%1.png").arg(id), true);
        zyb->setTileCorners(id, homPoint(x, y, 1), homPoint(x + 5, y + 5, 1), homPoint(x, y + 5, 1),
                            homPoint(x + 5, y, 1));
    }
    auto section = planSection(0, 0, 1, 5, 5, 0.5, 0.25, 5.0, ktdefs::TCL_LAYOUT);
    section->setUnit(c.unit);
    CLayouter layouter;
    layouter.setElement(section);
    const QString path = dir.file(QStringLiteral("t-coord.txt"));
    ASSERT_TRUE(layouter.writeCoordTxtFile(zyb, path));
    const QString text = QString::fromLatin1(readAll(path));
    const QStringList lines = text.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("Images coordinates"));
    EXPECT_EQ(text.count(QStringLiteral("Tile Name = ")), 5);
    EXPECT_FALSE(text.contains(QStringLiteral("L_4.png")));
    // Expected text for a length in the section's unit: 5 m stays 5 in metres and becomes 5 /
    // 0.3048, about 16.404, in feet.
    auto num = [&](double metres, int decimals) {
        return QString::number(metres / c.scale, 'f', decimals);
    };
    // Tile 0: the computed corners take the other corner's y.
    EXPECT_TRUE(text.contains(QStringLiteral("Left Upper   Corner: x = %1 ; y = %2 ; z = %3")
                                  .arg(num(0, 15), num(5, 15), num(1, 15))))
        << text.toStdString();
    // z stays at the corner's own height of 1 m, whereas the clipping values further down are
    // measured in the layout frame.
    EXPECT_TRUE(text.contains(QStringLiteral("Right Bottom Corner: x = %1 ; y = %2 ; z = %3")
                                  .arg(num(5, 15), num(0, 15), num(1, 15))));
    EXPECT_TRUE(text.contains(QStringLiteral("View = ") + QLatin1String(c.viewName)));
    // The same 0.25 is expected in the feet cases, so the resolution is not converted as the
    // corners are.
    EXPECT_TRUE(text.contains(QStringLiteral("Resolution = 0.250000000000000")));
    // Alpha is written first: 128 is 80 in hexadecimal, followed by the black colour.
    EXPECT_TRUE(text.contains(QStringLiteral("BackgroundColor = #80000000")));
    EXPECT_TRUE(text.contains(QLatin1String(c.clipLine))) << text.toStdString();
    // The plane depth is 0 in the layout frame.
    if (c.customLimits)
        EXPECT_TRUE(text.contains(QStringLiteral("Clipping Low Plane= -0.5000000000")));
    else
        EXPECT_TRUE(text.contains(QStringLiteral("Clipping Low Plane= ") + num(-0.5, 10)));
}

// In feet the top view lists -0.5 m as -1.6404199475, while the custom view keeps -0.5. Only cases
// in feet can tell the two rules apart, since dividing by a scale of 1 changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Views, CoordTxtFile,
    ::testing::Values(CoordCase{"topInMetres", ktdefs::TOP, ktdefs::METER, 1.0, "Top",
                                "Clipping Plane Z = 0.0000000000", false},
                      CoordCase{"topInFeet", ktdefs::TOP, ktdefs::FT, 0.3048, "Top",
                                "Clipping Plane Z = 0.0000000000", false},
                      CoordCase{"bottomIsCustomButShifted", ktdefs::BOTTOM, ktdefs::METER, 1.0,
                                "Custom", "Clipping Plane = Custom", false},
                      CoordCase{"custom", ktdefs::CUSTOM, ktdefs::FT, 0.3048, "Custom",
                                "Clipping Plane = Custom", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CoordTxtFile, LayoutWithoutLayoutLayerWritesNothing)
{
    TempFolder dir;
    auto zyb = std::make_shared<ZybFileHandler>();
    CLayouter layouter;
    const QString path = dir.file(QStringLiteral("t-coord.txt"));
    // A new handler has no layout layer, and the null handler further down no layout at all. Both
    // are refused, and no file is left behind for a caller to mistake for a result.
    EXPECT_FALSE(layouter.writeCoordTxtFile(zyb, path));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(layouter.writeCoordTxtFile(nullptr, path));
}

} // namespace
