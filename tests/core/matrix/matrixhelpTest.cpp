/*
 * Checks the matrix helpers in the cv namespace: copying and assembling blocks, column and point
 * helpers, extremes and searches that skip a marker value, quantisation into byte planes, and
 * conversion to and from text. Most tests build a tiny matrix whose right answer can be worked out
 * by hand. Where a helper refuses its input, the test looks at the return value or the outputs and
 * often at the log as well, so a LogCapture is created ahead of the call whose message matters.
 * The quantisation tests go further: they run value-parameterised cases, compare each plane byte
 * with a plain scalar reference, and then decode the planes again.
 */
#include "matrix/matrixhelp.h"

#include "MatrixTestValues.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// NaN compares unequal to itself, so a helper that takes it as a marker needs more than == to find
// it. The tests below use it both as a marker and as ordinary data.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// ---- setSubMatrix and assembly ----

TEST(SetSubMatrix, EmptySourceDoesNothingAndLogsNothing)
{
    LogCapture log;
    cv::Mat dst = cv::Mat::ones(2, 2, CV_64F);
    // Each offset and size here lies outside the 2x2 destination, so the empty source has to be
    // recognised before any range check, or a message would be logged.
    cv::setSubMatrix(cv::Mat(), 5, 5, 9, 9, 7, 7, dst);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(cv::countNonZero(dst == 1.0), 4);
}

TEST(SetSubMatrix, ComparesElementSizesNotTypes)
{
    LogCapture log;
    // These are the IEEE 754 bit patterns of 1.0f and 2.0f. A copy of raw bytes turns them into
    // those floats, whereas a converting copy would give 1065353216.0f for the first one.
    cv::Mat ints = (cv::Mat_<int>(1, 2) << 0x3f800000, 0x40000000);
    cv::Mat floats = cv::Mat::zeros(1, 2, CV_32F);
    cv::setSubMatrix(ints, 0, 0, 1, 2, 0, 0, floats);
    EXPECT_FLOAT_EQ(floats.at<float>(0), 1.0f);
    EXPECT_FLOAT_EQ(floats.at<float>(1), 2.0f);
    EXPECT_TRUE(log.lines().isEmpty());

    cv::Mat doubles = cv::Mat::ones(1, 2, CV_64F);
    floats.setTo(0);
    // Doubles take 8 bytes and floats 4, so this copy is refused. The source is all ones, so
    // anything written by mistake would show up in the zeroed destination.
    cv::setSubMatrix(doubles, 0, 0, 1, 2, 0, 0, floats);
    EXPECT_TRUE(log.contains(QStringLiteral("Source/Dest Elem Type|Size not equal")));
    EXPECT_EQ(cv::countNonZero(floats), 0);
}

// One call of setSubMatrix on a 3x4 source and a 4x5 destination. The offsets and sizes are
// unsigned 32-bit values, which lets a case sit right at the wrap-around point.
struct SubCase
{
    const char *name;
    uint32_t srcRow, srcCol, rows, cols, dstRow, dstCol;
    const char *message; // nullptr: the block is copied
};

class SetSubMatrixRange : public ::testing::TestWithParam<SubCase>
{
};

// The source holds 1 to 12 and no zero, while the destination starts as zeros. A refused call must
// therefore leave no nonzero element, which also rules out a partial copy made before the check
// failed.
TEST_P(SetSubMatrixRange, CopiesOnlyBlocksInsideBothMatrices)
{
    const SubCase c = GetParam();
    cv::Mat src(3, 4, CV_64F);
    for (int i = 0; i < 12; ++i)
        src.at<double>(i) = i + 1;
    cv::Mat dst = cv::Mat::zeros(4, 5, CV_64F);
    LogCapture log;
    cv::setSubMatrix(src, c.srcRow, c.srcCol, c.rows, c.cols, c.dstRow, c.dstCol, dst);
    // With zero rows the loops below compare nothing, so that case only asserts that no message
    // was logged.
    if (c.message == nullptr) {
        EXPECT_TRUE(log.lines().isEmpty());
        for (uint32_t r = 0; r < c.rows; ++r)
            for (uint32_t k = 0; k < c.cols; ++k)
                EXPECT_EQ(dst.at<double>(c.dstRow + r, c.dstCol + k),
                          src.at<double>(c.srcRow + r, c.srcCol + k));
    } else {
        // The captured lines are printed on failure, so a wrong message can be told apart from a
        // missing one.
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.message)))
            << log.lines().join('\n').toStdString();
        EXPECT_EQ(cv::countNonZero(dst), 0);
    }
}

// The exact fit is 1 + 3 = 4 rows and 1 + 4 = 5 columns in the destination. In the wrapping cases
// 0xFFFFFFFF + 2 would become 1 and 0xFFFFFFFF + 1 would become 0 in 32 bits, and both would look
// like valid ends.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SetSubMatrixRange,
    ::testing::Values(
        SubCase{"endsAtLastRowAndColumn", 0, 0, 3, 4, 1, 1, nullptr}, // ends at both last rows/cols
        SubCase{"innerBlock", 1, 2, 2, 2, 0, 0, nullptr},             // inner block
        SubCase{"noRows", 0, 0, 0, 4, 0, 0, nullptr},                 // no rows copies nothing
        SubCase{"rowTooFar", 1, 0, 3, 4, 0, 0, "ERROR: Source"},      // one row too far
        SubCase{"columnTooFar", 0, 1, 3, 4, 0, 0, "ERROR: Source"},   // one column too far
        SubCase{"destRowTooFar", 0, 0, 3, 4, 2, 0, "ERROR: Dest"},
        SubCase{"destColumnTooFar", 0, 0, 3, 4, 0, 2, "ERROR: Dest"},
        // a 32-bit sum of these would wrap round and pass the check
        SubCase{"sourceSumWraps", 0xFFFFFFFFu, 0, 2, 1, 0, 0, "ERROR: Source"},
        SubCase{"destSumWraps", 0, 0, 1, 1, 0, 0xFFFFFFFFu, "ERROR: Dest"}),
    vyxtest::CaseName());

TEST(SetSubMatrix, RefusesHeadersCutOutOfLargerMatrices)
{
    cv::Mat big = cv::Mat::ones(4, 4, CV_64F);
    cv::Mat wholeRows = big.rowRange(1, 3); // contiguous, but flagged as a submatrix
    cv::Mat dst = cv::Mat::zeros(2, 4, CV_64F);
    LogCapture log;
    // The requested block fits in both matrices and the element types agree, so the submatrix flag
    // is the one thing left that can cause the refusal.
    cv::setSubMatrix(wholeRows, 0, 0, 2, 4, 0, 0, dst);
    EXPECT_TRUE(log.contains(QStringLiteral(": Matrix not continues: ")));
    EXPECT_EQ(cv::countNonZero(dst), 0);
}

TEST(BlockMatrix, AssemblesBlocksAndFillsTheRest)
{
    // Each block has its own value, so a block put in the wrong place is noticed: A is the
    // identity, B is 2, C is 3 and D is 4. They are laid out with A and B on top and C and D
    // below.
    cv::Mat A = cv::Mat::eye(3, 3, CV_64F), B = cv::Mat(3, 1, CV_64F, cv::Scalar(2)),
            C = cv::Mat(1, 3, CV_64F, cv::Scalar(3)), D = cv::Mat(1, 1, CV_64F, cv::Scalar(4));
    cv::Mat m = cv::blockMatrix(A, B, C, D);
    ASSERT_EQ(m.size(), cv::Size(4, 4));
    EXPECT_EQ(m.type(), CV_64F);
    EXPECT_EQ(m.at<double>(1, 1), 1.0);
    EXPECT_EQ(m.at<double>(2, 3), 2.0);
    EXPECT_EQ(m.at<double>(3, 0), 3.0);
    EXPECT_EQ(m.at<double>(3, 3), 4.0);

    // The fifth argument gives the side of a larger square result and the sixth the value for the
    // cells no block covers. The 4x4 corner must equal the result above, and the cell right after
    // it and the last one of the first row must hold the fill.
    cv::Mat big = cv::blockMatrix(A, B, C, D, 512, cv::Scalar(-1));
    ASSERT_EQ(big.size(), cv::Size(512, 512));
    EXPECT_EQ(cv::countNonZero(big(cv::Rect(0, 0, 4, 4)) != m), 0);
    EXPECT_EQ(big.at<double>(4, 4), -1.0);
    EXPECT_EQ(big.at<double>(0, 511), -1.0);

    // A need not be square. cv::Size takes the width first, so Size(4, 3) means 3 rows (2 + 1) and
    // 4 columns (3 + 1).
    cv::Mat a23 = cv::Mat::zeros(2, 3, CV_64F);
    cv::Mat m2 = cv::blockMatrix(a23, cv::Mat::zeros(2, 1, CV_64F), cv::Mat::zeros(1, 3, CV_64F),
                                 cv::Mat::zeros(1, 1, CV_64F));
    EXPECT_EQ(m2.size(), cv::Size(4, 3));

    // Without A the type comes from C before B.
    cv::Mat t = cv::blockMatrix(cv::Mat(), cv::Mat::zeros(1, 1, CV_32F),
                                cv::Mat::zeros(1, 1, CV_32S), cv::Mat());
    EXPECT_EQ(t.type(), CV_32S);
}

TEST(PointHelpers, PointListAndHomogeneousPoints)
{
    // Each point becomes a column of four rows, in list order, so the expected size is 2 wide and
    // 4 high. Element (2, 0) is the third coordinate of the first point and (3, 1) the last
    // coordinate of the second.
    QList<cv::Mat> points{cv::createHomPoint(1, 2, 3, 1), cv::createHomPoint(4, 5, 6, 0)};
    cv::Mat m = cv::pointList2Mat(points);
    ASSERT_EQ(m.size(), cv::Size(2, 4));
    EXPECT_EQ(m.at<double>(2, 0), 3.0);
    EXPECT_EQ(m.at<double>(3, 1), 0.0);

    // Cell (0, 1) has the marker 0 in all three channels and is dropped. Cell (1, 0) is (0, 5, 0)
    // and stays, because a zero in some channels is not enough. Three of the four cells remain,
    // each with a 1 added as its fourth row.
    cv::Mat xyz(2, 2, CV_64FC3, cv::Scalar(1, 2, 3));
    xyz.at<cv::Vec3d>(0, 1) = cv::Vec3d(0, 0, 0);
    xyz.at<cv::Vec3d>(1, 0) = cv::Vec3d(0, 5, 0);
    cv::Mat hom = cv::points2Hom(xyz, 0.0);
    ASSERT_EQ(hom.size(), cv::Size(3, 4));
    EXPECT_EQ(hom.at<double>(1, 1), 5.0); // input order kept
    EXPECT_EQ(hom.at<double>(3, 2), 1.0);
    // With a NaN marker no cell matches and all four are kept. When each cell matches, the result
    // still has its 4 rows but no columns, so a caller can rely on the height.
    EXPECT_EQ(cv::points2Hom(xyz, kNaN).cols, 4);
    EXPECT_EQ(cv::points2Hom(cv::Mat(2, 2, CV_64FC3, cv::Scalar(7, 7, 7)), 7.0).size(),
              cv::Size(0, 4));
}

TEST(ColumnHelpers, SelectColumnsAndSkewSymmetric)
{
    // The mask has one entry per column. 1, 0, 1 keeps columns 0 and 2, which makes the last
    // element of the result 6.
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6);
    cv::Mat mask = (cv::Mat_<uchar>(1, 3) << 1, 0, 1);
    cv::Mat s = cv::selectColumns(m, mask);
    ASSERT_EQ(s.size(), cv::Size(2, 2));
    EXPECT_EQ(s.at<double>(1, 1), 6.0);
    // A mask entry above 1 selects one column, never leaves unset columns.
    mask.at<uchar>(0) = 2;
    EXPECT_EQ(cv::selectColumns(m, mask).cols, 2);

    cv::Mat v = cv::createHomPoint(1, 2, 3, 1);
    // The optional size pads the 3x3 block with zeros at the right and bottom. The fourth entry of
    // the vector plays no part, and a size below 3 cannot hold the block and gives an empty
    // matrix.
    cv::Mat k = cv::skewSymmetric(v, 4);
    cv::Mat expected =
        (cv::Mat_<double>(4, 4) << 0, -3, 2, 0, 3, 0, -1, 0, -2, 1, 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(cv::isSameMat(k, expected));
    EXPECT_TRUE(cv::skewSymmetric(v, 2).empty());
    // The block times u is v x u.
    cv::Mat u = (cv::Mat_<double>(3, 1) << -1, 4, 0.5);
    // The default size is 3x3, as the product with a three-element column requires. The result is
    // compared with OpenCV's own cross product, which would expose a swapped sign.
    cv::Mat cross = cv::skewSymmetric(v) * u;
    cv::Mat v3 = v.rowRange(0, 3);
    EXPECT_LT(cv::norm(cross - v3.cross(u)), 1e-12);
    // A row vector is read along its row, not past its end.
    EXPECT_TRUE(cv::isSameMat(cv::skewSymmetric(cv::Mat(v3.t())), cv::skewSymmetric(v3)));
}

TEST(Compare, IsIdentityAndIsSameMat)
{
    // A matrix need not be square to pass: ones on the main diagonal and zeros elsewhere are
    // enough. An empty matrix passes too.
    cv::Mat i34 = cv::Mat::eye(3, 4, CV_64F);
    EXPECT_TRUE(cv::isIdentity(i34));
    cv::Mat i3 = cv::Mat::eye(3, 3, CV_64F);
    // The comparison is exact. Even 1e-300 off the diagonal makes the test fail, so callers must
    // not expect rounding noise to be forgiven.
    i3.at<double>(0, 2) = 1e-300;
    EXPECT_FALSE(cv::isIdentity(i3));
    EXPECT_TRUE(cv::isIdentity(cv::Mat_<double>()));

    // Two empty matrices are equal whatever their type and shape. As soon as there are elements,
    // the type counts as well: ones in double and ones in float differ.
    EXPECT_TRUE(cv::isSameMat(cv::Mat(), cv::Mat(0, 3, CV_32F)));
    EXPECT_FALSE(cv::isSameMat(cv::Mat(), cv::Mat::zeros(1, 1, CV_8U)));
    EXPECT_FALSE(cv::isSameMat(cv::Mat::ones(2, 2, CV_64F), cv::Mat::ones(2, 2, CV_32F)));
    cv::Mat big = cv::Mat::eye(4, 4, CV_64F);
    // The window has gaps between its rows in memory, so this passes only if elements are compared
    // by row and column and not as one run of bytes.
    EXPECT_TRUE(cv::isSameMat(big(cv::Rect(1, 1, 2, 2)), cv::Mat::eye(2, 2, CV_64F)));
}

// ---- Statistics and search ----

TEST(MatrixStats, ExtremesAndTheirIndices)
{
    // Indices count row by row, so 4 is row 1, column 1. The maximum 5 occurs at 1 and at 3, and
    // the first one is reported.
    cv::Mat m = (cv::Mat_<float>(2, 3) << 1, 5, 2, 5, 0, 3);
    EXPECT_EQ(cv::matrixMaxI(m), 1);
    EXPECT_EQ(cv::matrixMinI(m), 4);
    EXPECT_EQ(cv::matrixMax(m), 5.0);

    // The channels are searched together as plain numbers: 10 and 200 both come from the first
    // pixel, although the second has values in between.
    cv::Mat img(1, 2, CV_8UC3);
    img.at<cv::Vec3b>(0) = cv::Vec3b(10, 200, 30);
    img.at<cv::Vec3b>(1) = cv::Vec3b(40, 50, 60);
    double lo = 0, hi = 0;
    cv::matrixMinMax(img, lo, hi);
    EXPECT_EQ(lo, 10.0);
    EXPECT_EQ(hi, 200.0);

    LogCapture log;
    // For an unsupported type matrixMinMax logs a message and leaves the caller's variable as it
    // was, so the 42 must survive.
    lo = hi = 42;
    cv::matrixMinMax(cv::Mat::zeros(2, 2, CV_16S), lo, hi);
    EXPECT_EQ(lo, 42.0);
    EXPECT_TRUE(log.contains(QStringLiteral("Type not supported")));
    EXPECT_EQ(cv::matrixMax(cv::Mat::zeros(1, 1, CV_16U)), 0.0);
}

TEST(MatrixStats, MinMaxIgnoringAMarker)
{
    double lo = 0, hi = 0;
    // When each element equals the marker, the outputs keep their starting values, a minimum of
    // DBL_MAX above a maximum of -DBL_MAX. Callers can recognise an empty search by this reversed
    // pair, and the quantisation tests feed it on as a range.
    cv::matrixMinMaxIgnore(rowOf({7, 7}), lo, hi, 7);
    EXPECT_EQ(lo, DBL_MAX);
    EXPECT_EQ(hi, -DBL_MAX);
    cv::matrixMinMaxIgnore(rowOf({0, 3, 0, -2}), lo, hi, 0);
    EXPECT_EQ(lo, -2.0);
    EXPECT_EQ(hi, 3.0);
    // A NaN marker skips NaN elements, which a plain == against the marker would let through.
    cv::matrixMinMaxIgnore(rowOf({kNaN, 4, 1}), lo, hi, kNaN);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 4.0);

    // The index version differs from matrixMinMax here: on an unsupported type it overwrites both
    // outputs with -1, so the old values 5 do not remain.
    int iMin = 5, iMax = 5;
    LogCapture log;
    cv::matrixMinMaxIIgnore(cv::Mat::zeros(2, 2, CV_16S), iMin, iMax, 0);
    EXPECT_EQ(iMin, -1);
    EXPECT_EQ(iMax, -1);
    EXPECT_TRUE(log.contains(QStringLiteral("Type not supported yet")));

    // For bytes the marker is reduced to its low 8 bits, so 256 acts as 0 and hides elements 0 and
    // 2. Of the remaining 9 and 3, the maximum is at index 1 and the minimum at index 3.
    cv::Mat bytes = (cv::Mat_<uchar>(1, 4) << 0, 9, 0, 3);
    cv::matrixMinMaxIIgnore(bytes, iMin, iMax, 256.0); // low 8 bits: 0
    EXPECT_EQ(iMin, 3);
    EXPECT_EQ(iMax, 1);
    // A marker beyond the int range saturates: it skips the elements holding
    // the nearest int, and only those.
    cv::Mat ints = (cv::Mat_<int>(1, 4) << INT_MAX, 4, 0, INT_MIN);
    cv::matrixMinMaxIIgnore(ints, iMin, iMax, 1.6179238213760842e308);
    EXPECT_EQ(iMin, 3);
    EXPECT_EQ(iMax, 1);
    cv::matrixMinMaxIIgnore(ints, iMin, iMax, -1.6179238213760842e308);
    EXPECT_EQ(iMin, 2);
    EXPECT_EQ(iMax, 0);
    cv::matrixMinMaxIIgnore(ints, iMin, iMax, std::nan(""));
    EXPECT_EQ(iMin, 3);
    EXPECT_EQ(iMax, 0);
    // Two steps apply in turn: 1e300 saturates to INT_MAX, whose low byte is 255. Element 0 is
    // skipped, and the largest remaining value is the 7 at index 1.
    cv::Mat bytes255 = (cv::Mat_<uchar>(1, 3) << 255, 7, 1);
    cv::matrixMinMaxIIgnore(bytes255, iMin, iMax, 1e300); // INT_MAX, low 8 bits 255
    EXPECT_EQ(iMax, 1);
    // Ties go to the first element.
    cv::matrixMinMaxIIgnore(rowOf({2, 9, 2, 9}), iMin, iMax, -1);
    EXPECT_EQ(iMin, 0);
    EXPECT_EQ(iMax, 1);
}

TEST(MatrixStats, PerRowMinMaxAndMeans)
{
    // The result has one row per input row, with the minimum in column 0 and the maximum in column
    // 1, as doubles even for byte input.
    cv::Mat_<double> r = cv::matrixMinMaxRow((cv::Mat_<uchar>(1, 2) << 200, 10));
    EXPECT_EQ(r(0, 0), 10.0);
    EXPECT_EQ(r(0, 1), 200.0);
    // Rows without any column still get a result row, filled with the same reversed DBL_MAX pair
    // that an empty search gives.
    cv::Mat_<double> none = cv::matrixMinMaxRow(cv::Mat(3, 0, CV_64F));
    ASSERT_EQ(none.rows, 3);
    EXPECT_EQ(none(2, 0), DBL_MAX);
    EXPECT_EQ(none(2, 1), -DBL_MAX);

    // A NaN that is not the marker counts as data and makes the whole mean NaN.
    EXPECT_TRUE(std::isnan(cv::matrixMeanIgnore(rowOf({1, kNaN, 3}), 0)));
    EXPECT_EQ(cv::matrixMeanIgnore(rowOf({0, 0}), 0), 0.0);
    // Skipped elements leave the divisor too: (2 + 4) / 2 = 3, whereas dividing by all three
    // elements would give 2.
    EXPECT_EQ(cv::matrixMeanIgnore(rowOf({0, 2, 4}), 0), 3.0);
    LogCapture log;
    // For an unsupported type, which here includes float, the marker itself comes back as the
    // mean.
    EXPECT_EQ(cv::matrixMeanIgnore(cv::Mat::ones(2, 2, CV_32F), -5), -5.0);
    EXPECT_TRUE(log.contains(QStringLiteral("Type not supported yet")));
}

TEST(MatrixSearch, FindAndReplace)
{
    cv::Mat m = rowOf({1, 2, 1});
    cv::Mat_<int> found = cv::matrixFindVal(m, 1);
    ASSERT_EQ(found.rows, 2);
    EXPECT_EQ(found(0), 0);
    EXPECT_EQ(found(1), 2);
    // Searching for NaN finds nothing. matrixFindVal has no special treatment for it, unlike the
    // minimum and maximum helpers with a marker.
    EXPECT_TRUE(cv::matrixFindVal(m, kNaN).empty());
    // 0.1f and the double 0.1 are different numbers, so the sought value has to be narrowed to
    // float before the comparison or nothing would match.
    cv::Mat f = (cv::Mat_<float>(1, 2) << 0.1f, 0.2f);
    EXPECT_EQ(cv::matrixFindVal(f, 0.1).rows, 1); // compared as float

    cv::Mat ones = cv::Mat::ones(3, 3, CV_64F);
    // The ends of a cv::Range are exclusive, so this covers rows 1 and 2 of column 0. The returned
    // indices refer to the whole matrix: 1 * 3 + 0 = 3 and 2 * 3 + 0 = 6.
    cv::Range rows(1, 3), cols(0, 1);
    EXPECT_EQ(cv::matrixFindValList(ones, 1, rows, cols), (QList<int>{3, 6}));
    // Ranges that reach outside are clipped to the matrix: rows 2 to 8 shrink to row 2 and columns
    // -4 to 39 to columns 0 to 2, giving 6, 7 and 8.
    cv::Range past(2, 9), wide(-4, 40);
    EXPECT_EQ(cv::matrixFindValList(ones, 1, past, wide), (QList<int>{6, 7, 8}));

    cv::Mat z = rowOf({0, 1, 0});
    // The replacement happens in place and the return value is the number of elements changed. An
    // unsupported type returns 0, so the log is what tells it from a search without a hit.
    EXPECT_EQ(cv::replaceValue(z, 0, -1), 2);
    EXPECT_TRUE(cv::isSameMat(z, rowOf({-1, 1, -1})));
    cv::Mat i = cv::Mat::zeros(1, 1, CV_32S);
    LogCapture log;
    EXPECT_EQ(cv::replaceValue(i, 0, 1), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Not supported yet")));
}

TEST(MatrixSums, SquareSumsCorrelationAndCondition)
{
    EXPECT_EQ(cv::matrixSquareSum(rowOf({3, 4})), 25.0);
    // One sum per column: 1 + 9 = 10 and 4 + 16 = 20.
    cv::Mat_<double> cols = cv::matrixSquareSumCol((cv::Mat_<double>(2, 2) << 1, 2, 3, 4));
    EXPECT_EQ(cols(0), 10.0);
    EXPECT_EQ(cols(1), 20.0);

    // Element 3 equals the marker 0, so four of the five pairs count. The count is returned
    // through the pointer, and negating one side flips the result to -1.
    cv::Mat a = rowOf({1, 2, 5, 0, 3});
    unsigned n = 0;
    EXPECT_NEAR(cv::crossCorrelationIgnore(a, a, &n, 0), 1.0, 1e-12);
    EXPECT_EQ(n, 4u);
    EXPECT_NEAR(cv::crossCorrelationIgnore(a, -a, &n, 0), -1.0, 1e-12);
    // Inputs of different size give 0 and leave the counter alone, so a caller must not read the
    // count as fresh after such a call.
    n = 77;
    EXPECT_EQ(cv::crossCorrelationIgnore(a, rowOf({1, 2}), &n, 0), 0.0);
    EXPECT_EQ(n, 77u);

    EXPECT_DOUBLE_EQ(cv::conditionRatio(cv::Mat_<double>::eye(3, 3)), 1.0);
    // The ratio is smaller over larger, and its root is taken: the diagonal 4 and 1 gives sqrt(1 /
    // 4) = 0.5, not 0.25.
    EXPECT_DOUBLE_EQ(cv::conditionRatio((cv::Mat_<double>(2, 2) << 4, 0, 0, 1)), 0.5);
}

// ---- Quantisation ----

TEST(QuantisationBits, RangeToBitsAndPlanes)
{
    struct Case
    {
        double quotient;
        int planes;
    };
    // Minimum 0 and step 1 make the maximum equal to the quotient. Planes follow from bits as bits
    // / 8 + 1, so a full 8 bits already ask for a second plane: 128 steps need 7 bits and one
    // plane, 256 steps need 8 bits and two. This keeps the all ones pattern free for the invalid
    // marker, since 255 steps in one plane would use 0xFF as a code. Negative and NaN ranges fall
    // back to one plane.
    const Case cases[] = {{0, 1},
                          {0.5, 1},
                          {2, 1},
                          {128, 1},
                          {129, 2},
                          {200, 2},
                          {255, 2},
                          {256, 2},
                          {257, 2},
                          {1000, 2},
                          {4096, 2},
                          {65535, 3},
                          {65536, 3},
                          {65537, 3},
                          {1e9, 4},
                          {std::ldexp(1.0, 40), 6},
                          {std::ldexp(1.0, 56), 8},
                          {std::ldexp(1.0, 62), 8},
                          {std::ldexp(1.0, 63), 8},
                          {-5, 1},
                          {kNaN, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(cv::quantisationBits(0.0, c.quotient, 1.0) / 8 + 1, c.planes) << c.quotient;
    // These pin the bit count itself, which the plane count above hides. It is the base 2
    // logarithm rounded up: 256 gives 8, 257 gives 9, and 1.5 / 0.001 = 1500 gives 11 because 2^11
    // = 2048 is the first power that reaches it.
    EXPECT_EQ(cv::quantisationBits(0.0, 2, 1.0), 1);
    EXPECT_EQ(cv::quantisationBits(0.0, 128, 1.0), 7);
    EXPECT_EQ(cv::quantisationBits(0.0, 256, 1.0), 8);
    EXPECT_EQ(cv::quantisationBits(0.0, 257, 1.0), 9);
    EXPECT_EQ(cv::quantisationBits(0.0, 65537, 1.0), 17);
    EXPECT_EQ(cv::quantisationBits(0.0, 1.5, 0.001), 11);
    // The reversed pair of an empty search overflows to minus infinity and must give 0 bits. An
    // infinite range gives 64.
    EXPECT_EQ(cv::quantisationBits(DBL_MAX, -DBL_MAX, 0.001), 0);
    EXPECT_EQ(cv::quantisationBits(0.0, HUGE_VAL, 1.0), 64);
}

// A value range and a step, with the number of byte planes that quantisize is expected to produce
// for them.
struct QuantCase
{
    const char *name;
    double range;
    double step;
    int planes;
};

class QuantisePlanes : public ::testing::TestWithParam<QuantCase>
{
};

// Encodes a 7x9 matrix, checks the number and shape of the planes, and decodes it again. Rounding
// to the nearest step may move a value by at most half a step. The second half repeats the
// encoding with a float matrix and decodes with another marker.
TEST_P(QuantisePlanes, RoundTripWithinHalfStepAndInvalidIsAllOnes)
{
    const QuantCase c = GetParam();
    const double invalid = 1.6179238213760842e308;
    const double min = -12.5;
    const double max = min + c.range;
    cv::Mat m(7, 9, CV_64F);
    // The fixed seed gives the same values on each run, so a failure can be reproduced.
    cv::RNG rng(4711);
    for (int i = 0; i < int(m.total()); ++i)
        m.at<double>(i) = min + rng.uniform(0.0, 1.0) * c.range;
    // Both ends of the range are put in on purpose, because random values would hardly ever hit
    // them and max has the largest code. Elements 5 and 60 carry the marker.
    m.at<double>(0) = min;
    m.at<double>(1) = max;
    m.at<double>(5) = invalid;
    m.at<double>(60) = invalid;

    QList<cv::Mat> planes;
    ASSERT_TRUE(cv::quantisize(m, planes, min, max, c.step, invalid));
    ASSERT_EQ(planes.size(), c.planes);
    for (const cv::Mat &p : planes) {
        EXPECT_EQ(p.type(), CV_8U);
        EXPECT_EQ(p.size(), m.size());
        EXPECT_EQ(p.at<uchar>(5), 0xFF);
    }

    // The caller allocates the output. dequantisize takes the element type to write from it and
    // refuses a size that differs from the planes.
    cv::Mat back(m.size(), CV_64F);
    ASSERT_TRUE(cv::dequantisize(planes, back, min, c.step, invalid));
    for (int i = 0; i < int(m.total()); ++i) {
        if (m.at<double>(i) == invalid) {
            EXPECT_EQ(back.at<double>(i), invalid);
        } else {
            // Half a step, plus the rounding of a double of this magnitude.
            const double slack = std::fabs(max) * 4 * DBL_EPSILON + c.range * 4 * DBL_EPSILON;
            EXPECT_LE(std::fabs(back.at<double>(i) - m.at<double>(i)), c.step / 2 + slack) << i;
        }
    }

    cv::Mat f;
    m.convertTo(f, CV_32F);
    // The marker is rounded to float first and then widened, which is exact. Passing the double
    // -1e30 would not match the stored element, since float cannot hold that number exactly.
    const float finvalid = -1e30f;
    f.at<float>(5) = finvalid;
    QList<cv::Mat> fplanes;
    ASSERT_TRUE(cv::quantisize(f, fplanes, min, max, c.step, double(finvalid)));
    cv::Mat fback(f.size(), CV_32F);
    // The planes do not store the marker, just the all ones pattern. Decoding writes whatever
    // marker is passed at that time, here 0.0.
    ASSERT_TRUE(cv::dequantisize(fplanes, fback, min, c.step, 0.0));
    EXPECT_EQ(fback.at<float>(5), 0.0f);
}

// Several cases sit near a change in the plane count: 32 / 0.25 = 128 steps is 7 bits and fits in
// one plane, 64 / 0.25 = 256 is 8 bits and needs two, and 65.537 / 0.001 = 65537 is 17 bits and
// needs three.
INSTANTIATE_TEST_SUITE_P(
    Ranges, QuantisePlanes,
    ::testing::Values(QuantCase{"flat", 0.0, 0.001, 1}, QuantCase{"onePlaneFull", 32, 0.25, 1},
                      QuantCase{"twoPlanes", 64, 0.25, 2},
                      QuantCase{"millimetresTwoPlanes", 1.5, 0.001, 2},
                      QuantCase{"millimetresThreePlanes", 65.537, 0.001, 3},
                      QuantCase{"kilometresFourPlanes", 1e6, 0.001, 4},
                      QuantCase{"fivePlanes", std::ldexp(1.0, 36), 1.0, 5},
                      QuantCase{"sixPlanes", std::ldexp(1.0, 40) * 1e-3, 0.001, 6},
                      QuantCase{"sevenPlanesFine", std::ldexp(1.0, 40), std::ldexp(1.0, -10), 7},
                      QuantCase{"sevenPlanesHalf", std::ldexp(1.0, 52), 0.5, 7},
                      QuantCase{"eightPlanes", std::ldexp(1.0, 56), 1.0, 8}),
    vyxtest::CaseName());

TEST(Quantise, CodesPlanesAndRounding)
{
    // (max - min) / step = 256: two planes; max has code 256.
    cv::Mat m = rowOf({0.0, 0.256, -1.0});
    QList<cv::Mat> planes;
    ASSERT_TRUE(cv::quantisize(m, planes, 0.0, 0.256, 0.001, -1.0));
    ASSERT_EQ(planes.size(), 2);
    // The planes run from the lowest byte to the highest: code 256 is 0x0100, so plane 0 holds
    // 0x00 and plane 1 holds 0x01. The marker sets both bytes to 0xFF.
    EXPECT_EQ(planes[0].at<uchar>(1), 0x00);
    EXPECT_EQ(planes[1].at<uchar>(1), 0x01);
    EXPECT_EQ(planes[0].at<uchar>(2), 0xFF);
    EXPECT_EQ(planes[1].at<uchar>(2), 0xFF);

    // Halves round up, also half a step below min.
    cv::Mat h = rowOf({0.125, 0.375});
    ASSERT_TRUE(cv::quantisize(h, planes, 0.0, 1.0, 0.25, -1.0));
    EXPECT_EQ(planes[0].at<uchar>(0), 1);
    EXPECT_EQ(planes[0].at<uchar>(1), 2);
    // (0.875 - 1) / 0.25 = -0.5 has to become 0. Rounding away from zero would give -1, whose low
    // byte 0xFF is the pattern of an invalid element.
    cv::Mat below = rowOf({0.875});
    ASSERT_TRUE(cv::quantisize(below, planes, 1.0, 2.0, 0.25, -1.0));
    EXPECT_EQ(planes[0].at<uchar>(0), 0);

    // A block with no valid element (the range of an empty minimum search).
    cv::Mat none = rowOf({5, 5});
    // The reversed range yields 0 bits and so one plane, and both elements are the marker.
    // Decoding must not compute with the DBL_MAX minimum for them but write the marker.
    ASSERT_TRUE(cv::quantisize(none, planes, DBL_MAX, -DBL_MAX, 0.001, 5));
    ASSERT_EQ(planes.size(), 1);
    EXPECT_EQ(cv::countNonZero(planes[0] != 0xFF), 0);
    cv::Mat back(1, 2, CV_64F, cv::Scalar(0));
    ASSERT_TRUE(cv::dequantisize(planes, back, DBL_MAX, 0.001, 5));
    EXPECT_EQ(back.at<double>(1), 5.0);

    // Equal valid elements: one plane, code 0.
    cv::Mat eq = rowOf({3, 3, 9});
    // With max equal to min the quotient is 0, which still needs one plane so that valid and
    // invalid elements can be told apart.
    ASSERT_TRUE(cv::quantisize(eq, planes, 3, 3, 0.001, 9));
    EXPECT_EQ(planes[0].at<uchar>(0), 0);
    cv::Mat eqBack(1, 3, CV_64F);
    ASSERT_TRUE(cv::dequantisize(planes, eqBack, 3, 0.001, -7));
    EXPECT_EQ(eqBack.at<double>(0), 3.0);
    EXPECT_EQ(eqBack.at<double>(2), -7.0);

    QList<cv::Mat> ip;
    LogCapture log;
    cv::Mat ints = cv::Mat::zeros(1, 2, CV_32S);
    EXPECT_FALSE(cv::quantisize(ints, ip, 0, 1, 1, -1));
    EXPECT_TRUE(log.contains(QStringLiteral("Not supported yet")));
}

// The planes of every layout, plane count and scale against the scalar
// definition of a code: rounded step count with explicit range rules, all
// ones for the invalid marker. The layouts cover the lengths around the
// four-element groups of the vector path, views with row gaps, float layers,
// and every kind of value that leaves the ordinary range within a group.
struct QuantLayout
{
    const char *name;
    int rows;
    int cols;
    bool view; // a window inside a larger matrix, so rows are not contiguous
    int type;
};

// GoogleTest uses this operator when it prints a parameter. Without it a failure would show the
// raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const QuantLayout &l)
{
    return os << l.name;
}

// The parameter is a layout together with the wanted number of planes. The fixture supplies the
// two things the test needs: the expected code of a value and a list of awkward values.
class QuantiseMatchesScalarCodes : public ::testing::TestWithParam<std::tuple<QuantLayout, int>>
{
protected:
    static constexpr double kInvalid = 1.6179238213760842e308;

    // Computes the expected 64-bit code. floor(x + 0.5) rounds halves up. Counts of 2^64 and more
    // are capped at UINT64_MAX - 1, one below the marker's all ones. Negative counts down to -2^63
    // keep their two's complement bits, so -2 gives 0xFF...FE. NaN fails both comparisons and,
    // like anything lower, ends at the bits of INT64_MIN. The range checks must come before the
    // casts, because converting an out-of-range double to an integer is undefined.
    static uint64_t referenceCode(double v, double min, double step, double invalid)
    {
        if (v == invalid)
            return UINT64_MAX;
        const double d = std::floor((v - min) / step + 0.5);
        if (d >= 0.0)
            return d < std::ldexp(1.0, 64) ? uint64_t(d) : UINT64_MAX - 1;
        if (d >= -std::ldexp(1.0, 63))
            return uint64_t(int64_t(d));
        return uint64_t(INT64_MIN);
    }

    // Values on and next to the half-step boundaries on both sides of min,
    // signed zeros, denormals, codes around 2^51, 2^63 and 2^64 in both signs,
    // NaN, infinities, the invalid marker and the ends of the double range.
    static std::vector<double> trickyValues(double min, double step, double invalid)
    {
        std::vector<double> values = {-0.0,
                                      0.0,
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      DBL_MIN / 2,
                                      kNaN,
                                      HUGE_VAL,
                                      -HUGE_VAL,
                                      invalid,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      min};
        // Each boundary comes with its two neighbouring doubles, where the code may change. The
        // larger counts also cross a byte: just under 255.5 steps the code is 255, from 255.5 on
        // it is 256 and the carry reaches plane 1.
        for (double k : {0.5, 1.5, 2.5, 127.5, 255.5, 65535.5})
            for (double sign : {1.0, -1.0}) {
                const double v = min + sign * k * step;
                values.insert(values.end(),
                              {v, std::nextafter(v, HUGE_VAL), std::nextafter(v, -HUGE_VAL)});
            }
        // From 2^52 on a double has no fractional bits left, and 2^63 and 2^64 are the limits of
        // the signed and unsigned 64-bit integers, so these counts meet the range rules of
        // referenceCode.
        for (int e : {51, 52, 53, 63, 64, 65})
            for (double sign : {1.0, -1.0}) {
                const double v = min + sign * std::ldexp(step, e);
                values.insert(values.end(),
                              {v, std::nextafter(v, HUGE_VAL), std::nextafter(v, -HUGE_VAL)});
            }
        return values;
    }
};

// For each of three scales, fills the layout with a mix of awkward and ordinary values, compares
// each plane byte with referenceCode, and then decodes. The decoded values are checked for the
// marker and for ordinary cells; other awkward values are judged by their codes alone.
TEST_P(QuantiseMatchesScalarCodes, PlanesAndRoundTrip)
{
    const QuantLayout layout = std::get<0>(GetParam());
    const int P = std::get<1>(GetParam());
    const bool isFloat = layout.type == CV_32F;
    struct Scale
    {
        double min, step;
    };
    for (const Scale scale : {Scale{1.0, 0.25}, Scale{0.0, 1.0}, Scale{-12.5, 0.001}}) {
        SCOPED_TRACE(testing::Message() << "min " << scale.min << " step " << scale.step);
        const double invalid = isFloat ? double(-1e30f) : kInvalid;
        // A range of 2^(8P - 4) steps asks for exactly P planes.
        const double max = scale.min + std::ldexp(scale.step, 8 * P - 4);
        const std::vector<double> tricky = trickyValues(scale.min, scale.step, invalid);

        cv::Mat whole(layout.rows + (layout.view ? 5 : 0), layout.cols + (layout.view ? 7 : 0),
                      layout.type, cv::Scalar(0));
        // The view starts at column 3 and row 2 of the larger matrix and leaves a margin on all
        // sides. Its header shares the memory of whole.
        cv::Mat m = layout.view ? whole(cv::Rect(3, 2, layout.cols, layout.rows)) : whole;
        // Makes sure the layout really has the row gaps it is meant to test. A view of a single
        // row counts as continuous, since there is no second row to be apart from.
        ASSERT_EQ(m.isContinuous(), !layout.view || layout.rows == 1);
        cv::RNG rng(P * 31 + layout.cols);
        // Every fifth cell tricky, the rest ordinary values in the range, so
        // groups of four mix both kinds and some hold only ordinary ones.
        std::vector<bool> ordinary;
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) {
                const size_t i = ordinary.size();
                // The awkward values are taken in list order, one per five cells, so a layout with
                // few cells reaches just the start of the list and the large ones go through all
                // of it several times.
                double v = i % 5 == 0 ? tricky[(i / 5) % tricky.size()]
                                      : scale.min + rng.uniform(0.0, 1.0) * (max - scale.min);
                // Rounding to float comes before the range test below, because it can push a value
                // near the end of the range past it.
                if (isFloat)
                    v = double(float(v));
                // Stored row by row, in the order in which the round trip check counts its index.
                ordinary.push_back(i % 5 != 0 && v >= scale.min && v <= max);
                if (isFloat)
                    m.at<float>(r, c) = float(v);
                else
                    m.at<double>(r, c) = v;
            }

        QList<cv::Mat> planes;
        ASSERT_TRUE(cv::quantisize(m, planes, scale.min, max, scale.step, invalid));
        ASSERT_EQ(planes.size(), P);
        int mismatches = 0;
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) {
                const double v = isFloat ? double(m.at<float>(r, c)) : m.at<double>(r, c);
                const uint64_t q = referenceCode(v, scale.min, scale.step, invalid);
                for (int k = 0; k < P; ++k) {
                    const uchar got = planes[k].at<uchar>(r, c);
                    // Byte k of the code belongs in plane k. Each wrong byte is counted, but only
                    // the first five are printed, so a broken large layout does not flood the
                    // output; the total is asserted afterwards.
                    if (got != uchar(q >> (8 * k)) && ++mismatches <= 5)
                        ADD_FAILURE()
                            << "cell " << r << "," << c << " value " << v << " plane " << k << ": "
                            << int(got) << " instead of " << int(uchar(q >> (8 * k)));
                }
            }
        EXPECT_EQ(mismatches, 0);

        cv::Mat back(m.size(), layout.type);
        ASSERT_TRUE(cv::dequantisize(planes, back, scale.min, scale.step, invalid));
        // Half a step, plus the rounding of a value of this magnitude.
        const double slack =
            scale.step / 2 + std::fabs(max) * (isFloat ? 4 * FLT_EPSILON : 4 * DBL_EPSILON);
        size_t i = 0;
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c, ++i) {
                const double v = isFloat ? double(m.at<float>(r, c)) : m.at<double>(r, c);
                const double b = isFloat ? double(back.at<float>(r, c)) : back.at<double>(r, c);
                if (v == invalid) {
                    EXPECT_EQ(b, invalid) << r << "," << c;
                } else if (ordinary[i]) {
                    EXPECT_LE(std::fabs(b - v), slack) << r << "," << c;
                }
            }
    }
}

// Combines the 11 layouts with 1 to 8 planes, the end of Range being exclusive, which makes 88
// tests. The lengths 32768 and 32767 differ in the remainder after groups of four: none against
// three cells.
INSTANTIATE_TEST_SUITE_P(
    Layouts, QuantiseMatchesScalarCodes,
    ::testing::Combine(::testing::Values(QuantLayout{"oneCell", 1, 1, false, CV_64F},
                                         QuantLayout{"threeCells", 1, 3, false, CV_64F},
                                         QuantLayout{"fiveCells", 1, 5, false, CV_64F},
                                         QuantLayout{"cubeRow", 1, 32768, false, CV_64F},
                                         QuantLayout{"cubeRowOneShort", 1, 32767, false, CV_64F},
                                         QuantLayout{"block", 200, 256, false, CV_64F},
                                         QuantLayout{"viewOddWidth", 9, 13, true, CV_64F},
                                         QuantLayout{"viewRow", 1, 7, true, CV_64F},
                                         QuantLayout{"floatCubeRowOneShort", 1, 32767, false,
                                                     CV_32F},
                                         QuantLayout{"floatView", 11, 30, true, CV_32F},
                                         QuantLayout{"floatThreeCells", 1, 3, false, CV_32F}),
                       ::testing::Range(1, 9)),
    [](const ::testing::TestParamInfo<std::tuple<QuantLayout, int>> &info) {
        // Gives names such as oneCell_3planes. GoogleTest needs them unique within the suite and
        // made of letters, digits and underscores.
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param)) + "planes";
    });

TEST(Dequantise, AllOnesOfThePlaneCountAndRefusals)
{
    // The lowest byte comes first, so FE, FF, FF is the code 0xFFFFFE. An element counts as
    // invalid only when all of its planes hold 0xFF.
    QList<cv::Mat> planes;
    for (uchar b : {uchar(0xFE), uchar(0xFF), uchar(0xFF)})
        planes.append(cv::Mat(1, 1, CV_8U, cv::Scalar(b)));
    cv::Mat out(1, 1, CV_64F);
    ASSERT_TRUE(cv::dequantisize(planes, out, 0.0, 1.0, -1.0));
    EXPECT_EQ(out.at<double>(0), double(0xFFFFFE)); // a value, not invalid
    planes[0].setTo(0xFF);
    ASSERT_TRUE(cv::dequantisize(planes, out, 0.0, 1.0, -1.0));
    EXPECT_EQ(out.at<double>(0), -1.0);

    // An output of another size than the planes is refused before anything is written, so the 42
    // stays.
    cv::Mat other(2, 1, CV_64F, cv::Scalar(42));
    EXPECT_FALSE(cv::dequantisize(planes, other, 0.0, 1.0, -1.0));
    EXPECT_EQ(other.at<double>(1), 42.0);

    LogCapture log;
    cv::Mat bytes(1, 1, CV_8U);
    EXPECT_FALSE(cv::dequantisize(planes, bytes, 0.0, 1.0, -1.0));
    EXPECT_TRUE(log.contains(QStringLiteral("Not supported yet")));

    // One plane of a different size is enough for a refusal, and so is an empty list, which has no
    // size to compare with.
    planes[2] = cv::Mat(3, 3, CV_8U, cv::Scalar(0));
    EXPECT_FALSE(cv::dequantisize(planes, out, 0.0, 1.0, -1.0));
    QList<cv::Mat> empty;
    EXPECT_FALSE(cv::dequantisize(empty, out, 0.0, 1.0, -1.0));
}

// ---- Text form ----

TEST(TextForm, WritesFixedNotationAndIntegers)
{
    // Doubles get 16 decimals by default and floats 7; the second argument overrides this. Exactly
    // one blank separates two numbers, which the split into 16 parts depends on.
    const QString identity = cv::mat2QString(cv::Mat::eye(4, 4, CV_64F));
    const QStringList parts = identity.split(' ');
    ASSERT_EQ(parts.size(), 16);
    EXPECT_EQ(parts[0], QStringLiteral("1.0000000000000000"));
    EXPECT_EQ(parts[1], QStringLiteral("0.0000000000000000"));
    EXPECT_FALSE(identity.contains(QStringLiteral("  ")));
    EXPECT_EQ(cv::mat2QString(cv::Mat::eye(4, 4, CV_64F), 2).section(' ', 0, 0),
              QStringLiteral("1.00"));
    EXPECT_EQ(cv::mat2QString((cv::Mat_<uchar>(1, 2) << 7, 255)), QStringLiteral("7 255"));
    EXPECT_EQ(cv::mat2QString((cv::Mat_<int>(1, 2) << -3, 12)), QStringLiteral("-3 12"));
    EXPECT_EQ(cv::mat2QString((cv::Mat_<float>(1, 1) << 0.5f)), QStringLiteral("0.5000000"));
    // An unsupported type and an empty matrix both give an empty string, so the text alone does
    // not tell them apart.
    EXPECT_TRUE(cv::mat2QString(cv::Mat::zeros(2, 2, CV_16S)).isEmpty());
    EXPECT_TRUE(cv::mat2QString(cv::Mat()).isEmpty());
}

TEST(TextForm, ReadsBlankSeparatedNumbers)
{
    // Runs of blanks and blanks at either end do not count as numbers. The values fill the matrix
    // row by row.
    cv::Mat m = cv::QString2Mat(QStringLiteral("  1 2   3 4 "), 2, 2);
    EXPECT_TRUE(cv::isSameMat(m, (cv::Mat_<double>(2, 2) << 1, 2, 3, 4)));
    // Three numbers cannot fill 2x2. The result is empty but keeps the double type.
    cv::Mat wrong = cv::QString2Mat(QStringLiteral("1 2 3"), 2, 2);
    EXPECT_TRUE(wrong.empty());
    EXPECT_EQ(wrong.type(), CV_64F);
    // A word that is no number is read as 0 and still takes its place, so the count is right and
    // the later values do not shift.
    EXPECT_TRUE(cv::isSameMat(cv::QString2Mat(QStringLiteral("1 x 3 4"), 2, 2),
                              (cv::Mat_<double>(2, 2) << 1, 0, 3, 4)));
}

TEST(TextForm, MotionRoundTripIsExact)
{
    cv::Mat m(4, 4, CV_64F);
    cv::RNG rng(7);
    // Values of up to three digits before the point are written with 16 decimals, and the fixed
    // seed makes them the same on each run. The accepted error is 1e-13 * 1000 = 1e-10.
    rng.fill(m, cv::RNG::UNIFORM, -1000.0, 1000.0);
    const cv::Mat back = cv::QString2Mat(cv::mat2QString(m), 4, 4);
    ASSERT_EQ(back.size(), m.size());
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(back.at<double>(i), m.at<double>(i), 1e-13 * 1000);

    // A header cut out of a larger matrix gives its own elements.
    cv::Mat big = (cv::Mat_<int>(2, 3) << 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(cv::mat2QString(big.colRange(1, 3)), QStringLiteral("2 3 5 6"));
}

// Row 0 holds the column's own index and row 1 that index plus 100. From a result one can read
// which column was picked and see that both of its elements came from the same one.
TEST(ColumnHelpers, RandomColumnsAreDistinctColumnsOfTheInput)
{
    cv::Mat m(2, 10, CV_64F);
    for (int c = 0; c < 10; ++c) {
        m.at<double>(0, c) = c;
        m.at<double>(1, c) = 100 + c;
    }
    // The choice is random, so one round could miss a repeated column by luck; twenty rounds make
    // that less likely.
    for (int round = 0; round < 20; ++round) {
        const cv::Mat s = cv::randomColumns(m, 4);
        ASSERT_EQ(s.size(), cv::Size(4, 2));
        QList<double> seen;
        for (int i = 0; i < 4; ++i) {
            const double c = s.at<double>(0, i);
            EXPECT_EQ(s.at<double>(1, i), 100 + c);
            EXPECT_FALSE(seen.contains(c));
            seen.append(c);
        }
    }
    // Asking for as many columns as there are is the limit. One more cannot be met without
    // repeating a column and gives an empty matrix.
    EXPECT_EQ(cv::randomColumns(m, 10).cols, 10);
    EXPECT_TRUE(cv::randomColumns(m, 11).empty());
}
