/*
 * Checks raster helpers on matrices small enough to work out by hand: gradient histograms, their
 * normalisation, cyclic shifts, strict 3 x 3 extrema and thinning passes. Results reach the
 * literal expectations through values(), which flattens a matrix to doubles, and expectNear() adds
 * a tolerance. The extrema and thinning calls change their input in place, so a test has to look
 * at the matrix as well as at the returned count. Refused input shows as an empty or zero result
 * together with a logged message.
 */
#include "matrix/matrixhelpRaster.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Channels are unfolded into one row, in row-major order. Small integers and floats convert to
// double exactly, so callers may compare the result with ==.
std::vector<double> values(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    d = d.reshape(1, 1).clone();
    return std::vector<double>(d.ptr<double>(), d.ptr<double>() + d.total());
}

// The size assertion guards the indexing below it; when it fails it leaves only this helper, and
// the calling test goes on.
void expectNear(const cv::Mat &m, const std::vector<double> &expected)
{
    const std::vector<double> v = values(m);
    ASSERT_EQ(v.size(), expected.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], expected[i], 1e-12) << i;
}

} // namespace

// The 20 degree bins give 360 / 20 = 18 columns. A direction falls into the bin of its whole
// quotient: 90 / 20 is bin 4 and 225 / 20 = 11.25 is bin 11. The three pixels set all lie in the 3
// x 3 window, rows and columns 9 to 11.
TEST(HOGDesc, BinsSquaredMagnitudeByDirection)
{
    cv::Mat_<float> dx = cv::Mat_<float>::zeros(20, 20);
    cv::Mat_<float> dy = cv::Mat_<float>::zeros(20, 20);
    dx(10, 10) = 0;
    dy(10, 10) = 2; // 90 degrees, weight 4
    dx(10, 11) = 1; // 0 degrees, weight 1
    dx(9, 9) = -1;
    dy(9, 9) = -1; // 225 degrees, weight 2
    const cv::Mat h = cv::HOGDesc(dx, dy, 10, 10, cv::Size(3, 3), 20);
    ASSERT_EQ(h.cols, 18);
    std::vector<double> expected(18, 0.0);
    expected[4] = 4;
    expected[0] = 1;
    expected[11] = 2;
    expectNear(h, expected);
}

TEST(HOGDesc, EvenWindowPutsTheExtraColumnAfterTheCentre)
{
    // Unit x gradients on the block 9..12, unit y gradients on the ring
    // around it: the 4 x 4 window at (10, 10) must see the block alone.
    cv::Mat_<float> dx = cv::Mat_<float>::zeros(20, 20);
    cv::Mat_<float> dy = cv::Mat_<float>::zeros(20, 20);
    // The ring is drawn by filling 8..13 and then clearing 9..12, so these two lines must keep
    // their order. A window starting at 8 would pick up ring pixels, which land in bin 4.
    dy(cv::Rect(8, 8, 6, 6)).setTo(1.0f);
    dy(cv::Rect(9, 9, 4, 4)).setTo(0.0f);
    dx(cv::Rect(9, 9, 4, 4)).setTo(1.0f);
    const cv::Mat h = cv::HOGDesc(dx, dy, 10, 10, cv::Size(4, 4), 20);
    EXPECT_DOUBLE_EQ(h.at<double>(0), 16.0);
    EXPECT_DOUBLE_EQ(h.at<double>(4), 0.0);
}

TEST(HOGDesc, RejectsUnequalDerivativesAndClipsTheWindow)
{
    LogCapture log;
    EXPECT_TRUE(cv::HOGDesc(cv::Mat_<float>::zeros(5, 5), cv::Mat_<float>::zeros(5, 6), 2, 2,
                            cv::Size(3, 3), 20)
                    .empty());
    EXPECT_TRUE(log.contains("Derivatives not 32 float or not equal"));
    // A window reaching past the corner counts only the pixels inside.
    cv::Mat_<float> ones = cv::Mat_<float>::ones(4, 4);
    // Centred on the corner, the window spans -2..2 both ways; 3 x 3 pixels of weight 1 remain
    // inside.
    const cv::Mat h = cv::HOGDesc(ones, cv::Mat_<float>::zeros(4, 4), 0, 0, cv::Size(5, 5), 20);
    EXPECT_DOUBLE_EQ(h.at<double>(0), 9.0);
}

TEST(HistNormalize, SmoothShiftAndScale)
{
    // Smoothing weighs each bin 1-2-1 with its cyclic neighbours, so the single 1 becomes 2, 1, 0,
    // 1. The length of that vector is the root of 4 + 1 + 1.
    const cv::Mat a = cv::HistNormalize((cv::Mat_<double>(1, 4) << 1, 0, 0, 0), true, true);
    const double s6 = std::sqrt(6.0);
    expectNear(a, {2 / s6, 1 / s6, 0, 1 / s6});
    // Without smoothing, the largest bin moves to the front, giving 4, 0, 0, 3, and division by
    // the length 5 follows.
    const cv::Mat b = cv::HistNormalize((cv::Mat_<double>(1, 4) << 0, 0, 3, 4), false, true);
    expectNear(b, {0.8, 0, 0, 0.6});
    // An empty histogram has length zero, and the result is NaN rather than zeros, so callers have
    // to expect it.
    const cv::Mat z = cv::HistNormalize(cv::Mat::zeros(1, 4, CV_64F), false, false);
    EXPECT_TRUE(std::isnan(z.at<double>(0)));
}

TEST(CircularShift, ShiftsLeftCyclically)
{
    const cv::Mat row = (cv::Mat_<uchar>(1, 4) << 1, 2, 3, 4);
    struct Case
    {
        int n;
        std::vector<double> out;
    };
    // The shift counts modulo the length, negative values included: on four cells -1 acts as 3 and
    // 9 as 1.
    for (const Case &c : {Case{1, {2, 3, 4, 1}}, Case{0, {1, 2, 3, 4}}, Case{4, {1, 2, 3, 4}},
                          Case{3, {4, 1, 2, 3}}, Case{-1, {4, 1, 2, 3}}, Case{9, {2, 3, 4, 1}}}) {
        const cv::Mat s = cv::circularShift(row, c.n);
        EXPECT_EQ(s.type(), CV_8U);
        EXPECT_EQ(values(s), c.out) << c.n;
    }
    // A matrix of several rows is shifted as one row-major sequence, with values crossing row
    // ends, and keeps its shape.
    const cv::Mat d = cv::circularShift((cv::Mat_<double>(2, 2) << 1, 2, 3, 4), 3);
    EXPECT_EQ(values(d), (std::vector<double>{4, 1, 2, 3}));
    EXPECT_EQ(d.size(), cv::Size(2, 2));

    LogCapture log;
    EXPECT_TRUE(cv::circularShift(cv::Mat::zeros(2, 2, CV_16U), 1).empty());
    EXPECT_TRUE(log.contains("Not implemented yet"));
}

TEST(CircShiftToMax, FirstMaximumComesFirst)
{
    // The 5 appears twice. Starting from the second one would give 5, 1, 5, 2.
    expectNear(cv::circShiftToMax((cv::Mat_<double>(1, 4) << 1, 5, 2, 5)), {5, 2, 5, 1});
    expectNear(cv::circShiftToMax((cv::Mat_<double>(1, 1) << 7)), {7});
    expectNear(cv::circShiftToMax((cv::Mat_<double>(1, 3) << 9, 1, 2)), {9, 1, 2});
}

TEST(LocalExtrema, MarksOnlyStrictExtrema)
{
    cv::Mat m = cv::Mat::ones(3, 3, CV_32F);
    m.at<float>(1, 1) = 5;
    EXPECT_EQ(cv::local3x3Maxima(m, -1), 1);
    EXPECT_EQ(m.at<float>(1, 1), -1.0f);

    // Two equal peaks side by side rule each other out, since neither is strictly greater than its
    // neighbour.
    cv::Mat plateau = cv::Mat::ones(3, 3, CV_32F);
    plateau.at<float>(1, 1) = 5;
    plateau.at<float>(1, 2) = 5;
    EXPECT_EQ(cv::local3x3Maxima(plateau, -1), 0);

    cv::Mat bytes(3, 3, CV_8U, cv::Scalar(100));
    bytes.at<uchar>(1, 1) = 200;
    EXPECT_EQ(cv::local3x3Maxima(bytes, 300), 1);
    // The marker is wrapped to the matrix type, not saturated: 300 - 256 = 44.
    EXPECT_EQ(bytes.at<uchar>(1, 1), 44);

    cv::Mat row = (cv::Mat_<double>(1, 3) << 1, 3, 2);
    EXPECT_EQ(cv::local3x3Maxima(row, 0), 1);
    EXPECT_EQ(values(row), (std::vector<double>{1, 0, 2}));

    // Border pixels compare only with their in-image neighbours.
    cv::Mat dip = cv::Mat::ones(3, 4, CV_64F) * 5;
    dip.at<double>(0, 0) = 1;
    dip.at<double>(2, 3) = 2;
    EXPECT_EQ(cv::local3x3Minima(dip, -7), 2);
    EXPECT_EQ(dip.at<double>(0, 0), -7);
    EXPECT_EQ(dip.at<double>(2, 3), -7);
}

TEST(LocalExtrema, RejectsUnusableMatrices)
{
    LogCapture log;
    // A zero row holds no strict minimum anyway, so the count of 0 proves nothing alone; the
    // logged message shows the refusal.
    cv::Mat thin = cv::Mat::zeros(1, 5, CV_64F);
    EXPECT_EQ(cv::local3x3Minima(thin, 1), 0);
    EXPECT_TRUE(log.contains(" Not continious "));
    cv::Mat s16 = cv::Mat::zeros(3, 3, CV_16S);
    EXPECT_EQ(cv::local3x3Minima(s16, 1), 0);
    EXPECT_TRUE(log.contains(" Type not supported yet"));
    EXPECT_EQ(cv::local3x3Maxima(s16, 1), 0);
    EXPECT_TRUE(log.contains(" Not implemented yet"));
}

TEST(ThinningIteration, SquareThinsToItsCentre)
{
    cv::Mat_<uchar> img = cv::Mat_<uchar>::zeros(5, 5);
    img(cv::Rect(1, 1, 3, 3)).setTo(1);
    // Each pass returns how many pixels it deleted: 5 and then 3 of the 9, which leaves the
    // centre.
    EXPECT_EQ(cv::thinningIteration(img, 0), 5);
    EXPECT_EQ(cv::thinningIteration(img, 1), 3);
    EXPECT_EQ(cv::countNonZero(img), 1);
    EXPECT_EQ(img(2, 2), 1);
    // C++ does not fix which operand of + runs first; that is harmless here because neither pass
    // changes a finished skeleton.
    EXPECT_EQ(cv::thinningIteration(img, 0) + cv::thinningIteration(img, 1), 0);

    cv::Mat_<uchar> border = cv::Mat_<uchar>::zeros(4, 4);
    border(0, 1) = 1;
    border(3, 3) = 1;
    EXPECT_EQ(cv::thinningIteration(border, 0) + cv::thinningIteration(border, 1), 0);
    EXPECT_EQ(cv::countNonZero(border), 2);

    cv::Mat_<uchar> empty = cv::Mat_<uchar>::zeros(6, 6);
    EXPECT_EQ(cv::thinningIteration(empty, 0), 0);
}
