#include <gtest/gtest.h>

#include "MergerTask.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QColor>
#include <QImage>

#include <memory>
#include <string>

namespace {

cv::Mat filled(int rows, int cols, int channels, uchar value)
{
    // Four-channel images are opaque, as the products are.
    return cv::Mat(rows, cols, CV_8UC(channels), cv::Scalar(value, value, value, 255));
}

bool isValue(const cv::Mat &m, int row, int col, uchar v)
{
    const uchar *p = m.ptr<uchar>(row) + size_t(col) * m.elemSize();
    for (int k = 0; k < std::min(m.channels(), 3); ++k)
        if (p[k] != v)
            return false;
    return m.channels() != 4 || p[3] == 255;
}

// ---- Grid ----

struct GridCase
{
    const char *name;
    double resolution;
    double downsampling;
    QColor background;
    int channels;
    int spacing; // 0: no grid
    uchar line;
};

class MergerGrid : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(MergerGrid, LinesEveryFiveMetresFromTheLeftAndTheBottom)
{
    const GridCase c = GetParam();
    auto layout = std::make_shared<ZybFileHandler>();
    ASSERT_TRUE(layout->setActiveLayer(0));
    layout->setTileResolution(c.resolution);
    layout->setBackColor(c.background);
    const int rows = 1100, cols = 1200;
    cv::Mat image = filled(rows, cols, c.channels, 77);
    MergerTask::getInstance()->drawCvGrid(layout, image, c.downsampling, 5.0);
    if (c.spacing == 0) {
        EXPECT_EQ(
            cv::countNonZero(image.reshape(1) != filled(rows, cols, c.channels, 77).reshape(1)), 0)
            << "no grid below one pixel";
        return;
    }
    const int s = c.spacing;
    // Two-pixel vertical lines at k * s, the left edge included.
    for (int col : {0, 1, s, s + 1, 2 * s, 2 * s + 1})
        EXPECT_TRUE(isValue(image, 500, col, c.line)) << "column " << col;
    for (int col : {2, s - 1, s + 2})
        EXPECT_TRUE(isValue(image, 500, col, 77)) << "column " << col;
    // Horizontal lines s and 2s above the bottom edge, none on it.
    for (int row : {rows - s, rows - s - 1, rows - 2 * s, rows - 2 * s - 1})
        EXPECT_TRUE(isValue(image, row, 7, c.line)) << "row " << row;
    for (int row : {rows - 1, rows - s + 1, rows - s - 2})
        EXPECT_TRUE(isValue(image, row, 7, 77)) << "row " << row;
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, MergerGrid,
    ::testing::Values(GridCase{"whiteGrey", 0.01, 1, Qt::white, 1, 500, 0},
                      GridCase{"halvedColour", 0.01, 2, Qt::white, 3, 250, 0},
                      GridCase{"blackColour", 0.01, 1, Qt::black, 3, 500, 255},
                      GridCase{"redHundredWithAlpha", 0.02, 1, QColor(100, 20, 30), 4, 250, 155},
                      GridCase{"coarserThanFiveMetres", 3, 2, Qt::white, 1, 0, 0}),
    vyxtest::CaseName());

// ---- Scale bar ----

struct ScalerCase
{
    const char *name;
    int cols;
    int rows;
    double pixelSize;
    double downsampling;
    const char *unit;
    bool whiteBackground;
    int channels;
    // The bar: length J, left margin K, strip height h and unit step I.
    int J, K, h, I;
};

class MergerScaler : public ::testing::TestWithParam<ScalerCase>
{
protected:
    void TearDown() override
    {
        ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                     QStringLiteral("meter"));
    }
};

TEST_P(MergerScaler, BarOfARoundLengthInTheLowerLeftStrip)
{
    const ScalerCase c = GetParam();
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                 QLatin1String(c.unit));
    const uchar back = c.whiteBackground ? 255 : 0, contrast = 255 - back;
    cv::Mat image = filled(c.rows, c.cols, c.channels, back);
    MergerTask::drawCvQtScaler(c.pixelSize, c.whiteBackground, image, c.downsampling);

    // Both bar lines, drawn in the contrast colour over a halo.
    const int top = c.rows - c.h;
    const int y1 = top + c.h - 2 * c.I - 1, y2 = top + c.h - 3 * c.I - 1;
    const int mid = c.K + c.J / 2 + 3; // between minor ticks
    EXPECT_TRUE(isValue(image, y1, mid, contrast));
    EXPECT_TRUE(isValue(image, y2, mid, contrast));
    // The major tick at the bar's end reaches up by 5 unit steps.
    if (c.I > 0) {
        EXPECT_TRUE(isValue(image, top + c.h - 4 * c.I - 1, c.K + c.J, contrast));
        EXPECT_TRUE(isValue(image, top + c.h - 4 * c.I - 1, c.K + c.J + 4 + c.I / 2, back))
            << "nothing right of the last tick below its label";
        // Labels above the bar and the credit line below it.
        auto marked = [&](int r0, int r1) {
            const cv::Mat band = image(cv::Rect(c.K, r0, c.J, r1 - r0)).clone();
            const cv::Mat before = filled(r1 - r0, c.J, c.channels, back);
            return cv::countNonZero(band.reshape(1) != before.reshape(1));
        };
        EXPECT_GT(marked(top, top + c.h - 6 * c.I), 0) << "labels";
        EXPECT_GT(marked(top + c.h - 2 * c.I, top + c.h), 0) << "credit line";
    } else {
        EXPECT_EQ(y1, c.rows - 1) << "a low strip draws on its last row";
    }
    // Beyond the bar's length the bar lines end.
    EXPECT_TRUE(isValue(image, y1, c.K + c.J + 3, back));
    // Nothing above the strip changes.
    const cv::Mat before = filled(top, c.cols, c.channels, back);
    EXPECT_EQ(cv::countNonZero(image.rowRange(0, top).reshape(1) != before.reshape(1)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bars, MergerScaler,
    ::testing::Values(
        // 75 m usable: 25 m is the largest power of 5 or 10.
        ScalerCase{"metresOnBlack", 10000, 1200, 0.01, 1, "meter", false, 3, 2500, 25, 500, 25},
        // 7500 cm usable: 3125 cm (5^5) beats 1000 cm.
        ScalerCase{"centimetresOnWhite", 10000, 1400, 0.01, 1, "centimeter", true, 1, 3125, 31, 625,
                   31},
        ScalerCase{"downsampledFourChannels", 5000, 1200, 0.01, 2, "meter", false, 4, 1250, 12, 250,
                   12},
        ScalerCase{"lowStripWithoutUnitStep", 1000, 30, 0.01, 1, "meter", true, 3, 500, 5, 15, 0}),
    vyxtest::CaseName());

// ---- Logo and overlay ----

struct LogoCase
{
    const char *name;
    int channels;
    int logoWidth, logoHeight;
    // Where the logo lands and its size there.
    int x, y, width, height;
};

class MergerLogo : public ::testing::TestWithParam<LogoCase>
{
};

// The logo's left half is transparent: those pixels keep the image; the
// right half is opaque red and replaces it whole.
TEST_P(MergerLogo, FitsTheBoxInTheUpperRightCorner)
{
    const LogoCase c = GetParam();
    TempFolder dir;
    QImage logo(c.logoWidth, c.logoHeight, QImage::Format_ARGB32);
    logo.fill(QColor(255, 0, 0, 255));
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width() / 2; ++x)
            logo.setPixelColor(x, y, QColor(0, 255, 0, 0));
    const QString path = dir.file(QStringLiteral("logo.png"));
    ASSERT_TRUE(logo.save(path));

    cv::Mat image = filled(1000, 1000, c.channels, 0);
    MergerTask::drawCvQtLogo(image, path);
    auto px = [&](int row, int col) {
        return image.ptr<uchar>(row) + size_t(col) * image.elemSize();
    };
    const int inRight = c.x + c.width * 3 / 4, inLeft = c.x + c.width / 4;
    const int midRow = c.y + c.height / 2;
    EXPECT_TRUE(isValue(image, midRow, inLeft, 0)) << "transparent logo pixels keep the image";
    const uchar *red = px(midRow, inRight);
    if (c.channels == 1) {
        EXPECT_NE(red[0], 0);
    } else if (c.channels == 3) {
        EXPECT_EQ(cv::Vec3b(red[0], red[1], red[2]), cv::Vec3b(255, 0, 0));
    } else {
        EXPECT_EQ(cv::Vec4b(red[0], red[1], red[2], red[3]), cv::Vec4b(0, 0, 255, 255));
    }
    // The logo's extent: its right edge 25 pixels from the image's, its top
    // 25 from the top.
    EXPECT_TRUE(isValue(image, midRow, c.x + c.width, 0));
    EXPECT_FALSE(isValue(image, midRow, c.x + c.width - 1, 0));
    EXPECT_FALSE(isValue(image, c.y, inRight, 0));
    EXPECT_TRUE(isValue(image, c.y - 1, inRight, 0));
    EXPECT_FALSE(isValue(image, c.y + c.height - 1, inRight, 0));
    EXPECT_TRUE(isValue(image, c.y + c.height, inRight, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Logos, MergerLogo,
    ::testing::Values(LogoCase{"scaledIntoTheBoxGrey", 1, 400, 100, 775, 25, 200, 50},
                      LogoCase{"scaledIntoTheBoxColour", 3, 400, 100, 775, 25, 200, 50},
                      LogoCase{"smallKeepsItsSizeWithAlpha", 4, 100, 50, 875, 25, 100, 50}),
    vyxtest::CaseName());

TEST(MergerOverlay, NothingOutsideTheImageIsWritten)
{
    // The image is a window into a larger buffer, whose frame must stay 0.
    cv::Mat buffer(120, 120, CV_8UC3, cv::Scalar::all(0));
    cv::Mat image = buffer(cv::Rect(10, 10, 100, 100));
    QImage overlay(30, 30, QImage::Format_RGB32);
    overlay.fill(Qt::white);
    MergerTask::drawCvQtImage(image, overlay, 85, -10);
    MergerTask::drawCvQtImage(image, overlay, -20, 95);
    EXPECT_TRUE(isValue(image, 0, 99, 255));
    EXPECT_TRUE(isValue(image, 19, 85, 255));
    EXPECT_TRUE(isValue(image, 20, 85, 0));
    EXPECT_TRUE(isValue(image, 99, 0, 255));
    EXPECT_TRUE(isValue(image, 99, 9, 255));
    EXPECT_TRUE(isValue(image, 99, 10, 0));
    cv::Mat frame = buffer.clone();
    frame(cv::Rect(10, 10, 100, 100)).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);
}

TEST(MergerOverlay, UnsupportedImagesAreLeftAlone)
{
    cv::Mat image(50, 50, CV_16UC1, cv::Scalar::all(7));
    QImage overlay(10, 10, QImage::Format_RGB32);
    overlay.fill(Qt::white);
    MergerTask::drawCvQtImage(image, overlay, 0, 0);
    MergerTask::drawCvQtScaler(0.01, true, image, 1);
    EXPECT_EQ(cv::countNonZero(image != 7), 0);
}

} // namespace
