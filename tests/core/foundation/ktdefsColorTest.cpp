/*
 * Checks the conversions from numbers to colours in ktdefs: single values through four ramps, RGB
 * to Lab and back, whole matrices through a QLinearRamp, and the colours for indices, heights and
 * grey images. The ramp cases form one table that paint sends to the function under test. The
 * matrix tests share a fixture whose colour table serves as the reference for each pixel. Much of
 * the care goes to the edges: values outside the range, empty ranges, and numbers that are not
 * finite.
 */
#include "foundation/ktdefsColor.h"
#include "foundation/QLinearRamp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace {

using Triple = std::array<int, 3>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Finite, but close to the largest double: a test for infinity or NaN on the value itself does not
// catch it, while scaling it can overflow.
const double kInvalid = 1.6179238213760842e308;

// Takes the expected colour from Qt's own HSV conversion, so the hue cases need no RGB numbers
// worked out by hand.
Triple hueTriple(int h)
{
    const QColor c = QColor::fromHsv(h, 255, 255);
    return {c.red(), c.green(), c.blue()};
}

// The parameter is really a pointer, so the caller must supply three bytes. An array type is
// returned because it compares by content.
Triple triple(const uchar rgb[3])
{
    return {rgb[0], rgb[1], rgb[2]};
}

enum class Ramp
{
    Gray,
    Hue,
    Jet,
    Rainbow
};

struct ScalarCase
{
    const char *label;
    Ramp ramp;
    double v, min, max;
    bool withOutside;
    Triple expected;
};

// GoogleTest finds this by the namespace of its argument, so it must stay in the same one as
// ScalarCase. A failure then shows the label instead of raw bytes.
void PrintTo(const ScalarCase &c, std::ostream *os)
{
    *os << c.label;
}

// outside may be null, meaning no colour was given for values off the ramp. The rainbow function
// has no such parameter, so it is ignored there.
void paint(Ramp ramp, double v, double min, double max, uchar rgb[3], const uchar *outside)
{
    switch (ramp) {
    case Ramp::Gray:
        ktdefs::gray2RGB(v, min, max, rgb, outside);
        break;
    case Ramp::Hue:
        ktdefs::hue2RGB(v, min, max, rgb, outside);
        break;
    case Ramp::Jet:
        ktdefs::jet2RGB(v, min, max, rgb, outside);
        break;
    case Ramp::Rainbow:
        ktdefs::rainbow2RGB(v, min, max, rgb);
        break;
    }
}

} // namespace

class ScalarColours : public ::testing::TestWithParam<ScalarCase>
{
};

TEST_P(ScalarColours, GiveTheRampColourOrTheOutsideColour)
{
    const ScalarCase &c = GetParam();
    const uchar outside[3] = {7, 8, 9};
    // No case expects 1, 1, 1, so a function that leaves the buffer untouched fails.
    uchar rgb[3] = {1, 1, 1};
    paint(c.ramp, c.v, c.min, c.max, rgb, c.withOutside ? outside : nullptr);
    EXPECT_EQ(triple(rgb), c.expected);
}

// Fractions are cut, not rounded: 15 in 10..20 gives 127.5 and so 127. Hue runs backwards, from
// 255 at the minimum to red at the maximum. An empty range gives the middle of the ramp. Off the
// range, gray, hue and jet give the outside colour or black, while rainbow goes round: -1.5 in
// 0..6 is a quarter turn back, the same as 270 degrees. The factor 0x1p100 makes an angle far too
// large for an int, yet a whole number of turns, hence red.
INSTANTIATE_TEST_SUITE_P(
    Values, ScalarColours,
    ::testing::Values(
        ScalarCase{"grayMax", Ramp::Gray, 20, 10, 20, false, {255, 255, 255}},
        ScalarCase{"grayMiddleTruncates", Ramp::Gray, 15, 10, 20, false, {127, 127, 127}},
        ScalarCase{"grayAboveIsBlack", Ramp::Gray, 25, 10, 20, false, {0, 0, 0}},
        ScalarCase{"grayAboveTakesOutside", Ramp::Gray, 25, 10, 20, true, {7, 8, 9}},
        ScalarCase{"grayNaNTakesOutside", Ramp::Gray, kNaN, 10, 20, true, {7, 8, 9}},
        ScalarCase{"grayEmptyRange", Ramp::Gray, 3, 3, 3, false, {127, 127, 127}},
        ScalarCase{"hueMin", Ramp::Hue, 10, 10, 20, false, hueTriple(255)},
        ScalarCase{"hueMax", Ramp::Hue, 20, 10, 20, false, {255, 0, 0}},
        ScalarCase{"hueEmptyRange", Ramp::Hue, 4, 4, 4, false, hueTriple(127)},
        ScalarCase{"hueBelowTakesOutside", Ramp::Hue, 9, 10, 20, true, {7, 8, 9}},
        ScalarCase{"hueNaNIsBlack", Ramp::Hue, kNaN, 10, 20, false, {0, 0, 0}},
        ScalarCase{"jetMin", Ramp::Jet, 0, 0, 8, false, {0, 0, 144}},
        ScalarCase{"jetFirstQuarter", Ramp::Jet, 1, 0, 8, false, {0, 0, 199}},
        ScalarCase{"jetHalfway", Ramp::Jet, 4, 0, 8, false, {0, 255, 255}},
        ScalarCase{"jetThreeQuarters", Ramp::Jet, 6, 0, 8, false, {255, 255, 0}},
        ScalarCase{"jetMax", Ramp::Jet, 8, 0, 8, false, {255, 0, 0}},
        ScalarCase{"jetJustBelowTakesOutside", Ramp::Jet, -1e-9, 0, 8, true, {7, 8, 9}},
        ScalarCase{"jetAboveTakesOutside", Ramp::Jet, 8.5, 0, 8, true, {7, 8, 9}},
        ScalarCase{"jetNaNIsBlack", Ramp::Jet, kNaN, 0, 8, false, {0, 0, 0}},
        ScalarCase{"jetEmptyRange", Ramp::Jet, 2, 2, 2, false, {0, 255, 255}},
        ScalarCase{"rainbowMin", Ramp::Rainbow, 0, 0, 6, false, {255, 0, 0}},
        ScalarCase{"rainbowMax", Ramp::Rainbow, 6, 0, 6, false, {255, 0, 0}},
        ScalarCase{"rainbowHalf", Ramp::Rainbow, 3, 0, 6, false, {0, 255, 255}},
        ScalarCase{"rainbowBelowWraps", Ramp::Rainbow, -1.5, 0, 6, false, {127, 0, 255}},
        ScalarCase{"rainbowFarAboveWraps", Ramp::Rainbow, 6 * 1000 + 1, 0, 6, false, {255, 255, 0}},
        ScalarCase{"rainbowHugeAngleWraps", Ramp::Rainbow, 6 * 0x1p100, 0, 6, false, {255, 0, 0}},
        ScalarCase{"rainbowInvalidMarkerIsBlack", Ramp::Rainbow, kInvalid, 0, 6, false, {0, 0, 0}},
        ScalarCase{"rainbowInfIsBlack", Ramp::Rainbow, kInf, 0, 6, false, {0, 0, 0}},
        ScalarCase{"rainbowNaNIsBlack", Ramp::Rainbow, kNaN, 0, 6, false, {0, 0, 0}},
        ScalarCase{"rainbowEmptyRange", Ramp::Rainbow, 5, 5, 5, false, {0, 255, 255}}),
    [](const ::testing::TestParamInfo<ScalarCase> &info) { return info.param.label; });

// Lightness runs from 0 to 1 here, so red has 0.5324 rather than 53.24, while the other two
// components keep their usual scale.
TEST(LabColours, KnownColoursAndRoundTrip)
{
    const uchar white[3] = {255, 255, 255};
    const uchar red[3] = {255, 0, 0};
    double lab[3];
    ktdefs::rgb2Lab(white, lab);
    EXPECT_NEAR(lab[0], 1.0, 1e-3);
    EXPECT_NEAR(lab[1], 0.0, 0.05);
    EXPECT_NEAR(lab[2], 0.0, 0.05);
    ktdefs::rgb2Lab(red, lab);
    EXPECT_NEAR(lab[0], 0.5324, 1e-3);
    EXPECT_NEAR(lab[1], 80.09, 0.1);
    EXPECT_NEAR(lab[2], 67.20, 0.1);

    // Truncation to bytes may lose one step on the way back.
    for (int r = 0; r < 256; r += 51)
        for (int g = 0; g < 256; g += 51)
            for (int b = 0; b < 256; b += 51) {
                // Steps of 51 give 0, 51 and so on up to 255, six levels a channel with both ends
                // included, 216 colours in all.
                const uchar in[3] = {uchar(r), uchar(g), uchar(b)};
                uchar out[3];
                ktdefs::rgb2Lab(in, lab);
                ktdefs::lab2RGB(lab, out);
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(out[i], in[i], 1) << r << " " << g << " " << b;
            }

    // Lightness outside 0..1 clamps instead of wrapping round the byte.
    const double bright[3] = {1.5, 0, 0};
    uchar out[3];
    ktdefs::lab2RGB(bright, out);
    EXPECT_EQ(triple(out), (Triple{255, 255, 255}));
    const double dark[3] = {-0.5, 0, 0};
    ktdefs::lab2RGB(dark, out);
    EXPECT_EQ(triple(out), (Triple{0, 0, 0}));
}

class RampImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With the range 0..255 and 256 entries, a value's whole part is its index in the table.
        // Tests that set another range lose this.
        ramp.setRange(0, 255);
        table = ramp.getColorTable(false, 256);
    }

    Triple entry(int i) const
    {
        return {qRed(table.at(i)), qGreen(table.at(i)), qBlue(table.at(i))};
    }

    // Reads row 0 only. The channels are taken as red, green, blue, not in OpenCV's customary
    // blue, green, red.
    static Triple pixel(const cv::Mat &img, int i)
    {
        const cv::Vec3b p = img.at<cv::Vec3b>(0, i);
        return {p[0], p[1], p[2]};
    }

    QLinearRamp ramp;
    QVector<QRgb> table;
};

TEST_F(RampImage, ValuesBeyondTheRangeWrapRoundTheTable)
{
    const cv::Mat values = (cv::Mat_<double>(1, 7) << 0, 100.4, 255, 256, -1, 1e6 + 0.2, -1000);
    const cv::Mat img = ktdefs::mat2ColorRamp(values, ramp, -12345);
    ASSERT_EQ(img.type(), CV_8UC3);
    ASSERT_EQ(img.size(), values.size());
    // Indices are taken modulo 256 and stay positive: 256 gives 0, -1 gives 255, a million gives
    // 64, and -1000 gives 24 after adding 1024.
    const int expected[] = {0, 100, 255, 0, 255, 1000000 % 256, 1024 - 1000};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(pixel(img, i), entry(expected[i])) << "value " << i;
}

TEST_F(RampImage, NoDataAndValuesThatAreNotFiniteStayBlack)
{
    // The invalid marker overflows to infinity once scaled onto a short range.
    ramp.setRange(0, 5);
    // 7 is the no-data value and also lies beyond 0..5, so it would be wrapped into the table if
    // it were not recognised first.
    const cv::Mat values = (cv::Mat_<double>(1, 6) << 7, kNaN, kInf, -kInf, kInvalid, -kInvalid);
    const cv::Mat img = ktdefs::mat2ColorRamp(values, ramp, 7);
    // countNonZero takes one channel only; reshape(1) lays the three colour bytes side by side, so
    // every byte is checked.
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
}

TEST_F(RampImage, EmptyRangeOrWrongTypeGiveABlackImage)
{
    LogCapture log;
    // Equal ends leave no width to scale by. The image still has the size of the input, but every
    // pixel stays black.
    ramp.setRange(3, 3);
    const cv::Mat values = (cv::Mat_<double>(2, 2) << 3, 2, 4, 3);
    cv::Mat img = ktdefs::mat2ColorRamp(values, ramp, -1);
    EXPECT_EQ(img.size(), values.size());
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);

    ramp.setRange(0, 255);
    cv::Mat floats;
    values.convertTo(floats, CV_32F);
    // Only the element type differs from an accepted matrix: 32-bit floats give a black image and
    // a message, not a conversion.
    img = ktdefs::mat2ColorRamp(floats, ramp, -1);
    EXPECT_EQ(img.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Type not supported")));
}

TEST_F(RampImage, SubMatrixIsReadRowByRow)
{
    // The view below starts at column 1, row 1 and is 2 wide, but its data lies within the wider
    // matrix. The cells around it hold the no-data value, so reading from a wrong offset gives
    // black instead of the expected entries.
    cv::Mat big(3, 4, CV_64F, cv::Scalar(-1));
    big.at<double>(1, 1) = 10;
    big.at<double>(1, 2) = 20;
    const cv::Mat img = ktdefs::mat2ColorRamp(big(cv::Rect(1, 1, 2, 1)), ramp, -1);
    EXPECT_EQ(pixel(img, 0), entry(10));
    EXPECT_EQ(pixel(img, 1), entry(20));
}

TEST(IndexColours, RepeatEveryTwelve)
{
    EXPECT_EQ(ktdefs::getIndexColor(0), QColor(Qt::red));
    EXPECT_EQ(ktdefs::getIndexColor(1), QColor(Qt::green));
    EXPECT_EQ(ktdefs::getIndexColor(13), ktdefs::getIndexColor(1));
    EXPECT_EQ(ktdefs::getIndexColor(11), QColor(Qt::darkYellow));
    // Negative indices count back from the end, so -1 is entry 11. The % operator alone would give
    // -1 in C++.
    EXPECT_EQ(ktdefs::getIndexColor(-1), QColor(Qt::darkYellow));
}

TEST(HeightColours, SpreadOnlyOverLargeHeightDifferences)
{
    // Builds a pose whose height is z: row 2, column 3 holds the z translation of a 4x4 matrix.
    const auto at = [](double z) {
        cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
        m.at<double>(2, 3) = z;
        return m;
    };
    const auto hueOf = [](const QColor &c) { return c.hsvHue(); };

    EXPECT_TRUE(ktdefs::getHeightColors({}, 128).isEmpty());

    QList<QColor> one = ktdefs::getHeightColors({at(42)}, 128);
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0], QColor::fromHsv(127, 255, 255, 128));

    // Ten apart is enough to use the whole span without widening: the lowest gets hue 255 and the
    // highest hue 0.
    QList<QColor> apart = ktdefs::getHeightColors({at(0), at(10)}, 200);
    ASSERT_EQ(apart.size(), 2);
    EXPECT_EQ(hueOf(apart[0]), 255);
    EXPECT_EQ(hueOf(apart[1]), 0);
    EXPECT_EQ(apart[1].alpha(), 200);

    // Two metres apart: the range widens by 2 m at both ends (t = 1/3, 2/3);
    // an empty matrix counts as height 0.
    QList<QColor> close = ktdefs::getHeightColors({cv::Mat(), at(2)}, 255);
    ASSERT_EQ(close.size(), 2);
    // Heights 0 and 2 lie in a range widened to -2..4, which is 6 wide, so the hues are about 170
    // and 85. The formula stands here instead of the numbers because int() cuts the fraction, and
    // a tiny rounding error could shift the result by one.
    EXPECT_EQ(close[0], QColor::fromHsv(int((1 - 2.0 / 6) * 255), 255, 255));
    EXPECT_EQ(close[1], QColor::fromHsv(int((1 - 4.0 / 6) * 255), 255, 255));
}

TEST(GrayTable, OpaqueGreys)
{
    const QVector<QRgb> table = ktdefs::grayColorTable();
    ASSERT_EQ(table.size(), 256);
    // Multiplying by 0x010101 copies i into red, green and blue, and 0xFF on top makes it opaque:
    // 128 gives 0xFF808080.
    for (int i : {0, 1, 128, 255})
        EXPECT_EQ(table.at(i), 0xFF000000u + uint(i) * 0x010101u);
}
