/*
 * Copies blocks and columns between OpenCV matrices, finds extremes and values while leaving out a
 * marker value, splits floating-point matrices into byte planes and back, and maps matrices to
 * images and to text. The typical function checks the element type and then hands over to a
 * template that walks the rows through ptr, so views with gaps between their rows work too.
 * setSubMatrix is different: it addresses the data directly and refuses views, and blockMatrix,
 * pointList2Mat and randomColumns inherit that. The quantising pair keeps no state, so the caller
 * has to pass the same min, step and invalid value in both directions. Several functions report an
 * unsupported type through qDebug and return a neutral value instead of throwing.
 */
#include "matrix/matrixhelp.h"

#include "foundation/ktdefsColor.h"
#include "foundation/numerichelp.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <omp.h>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A matrix without data, without elements or without dimensions: the three
// are treated alike throughout the matrix library.
bool isEmptyMat(const cv::Mat &m)
{
    return m.data == nullptr || m.total() == 0 || m.dims == 0;
}

// Ignore values of integer matrices are compared after truncation to int. A
// value beyond the int range saturates to the nearest end, so a large marker
// still skips the elements that hold the largest int (a plain conversion would
// overflow); NaN matches nothing.
bool ignoreAsInt(double ignore, int &value)
{
    // On false, value is left as it was; the callers then switch the comparison off, because no
    // int can stand for NaN.
    if (std::isnan(ignore))
        return false;
    if (ignore >= double(INT_MAX))
        value = INT_MAX;
    else if (ignore <= double(INT_MIN))
        value = INT_MIN;
    else
        value = int(ignore);
    return true;
}

} // namespace

namespace cv {

// ---- Sub-matrices, assembly and element helpers ----

void setSubMatrix(const cv::Mat &src, uint32_t srcRow, uint32_t srcCol, uint32_t rows,
                  uint32_t cols, uint32_t dstRow, uint32_t dstCol, cv::Mat &dst)
{
    // An empty source copies nothing and is not reported, unlike the mismatches below.
    if (isEmptyMat(src))
        return;

    // The step of the last dimension is the element size in bytes, channels included. Only this
    // size is compared, not the type: a CV_32F block goes into a CV_32S matrix bit for bit,
    // without conversion.
    const size_t srcElem = src.dims > 0 ? src.step[src.dims - 1] : 0;
    const size_t dstElem = dst.dims > 0 ? dst.step[dst.dims - 1] : 0;
    if (srcElem != dstElem) {
        qDebug() << "cv::setSubMatrix"
                 << " ERROR: Source/Dest Elem Type|Size not equal - " << src.type() << " "
                 << dst.type() << " (8U/8UC3/8UC4 " << 0 << " " << 16 << " " << 24 << ") | "
                 << srcElem << " " << dstElem;
        return;
    }

    // The ends are summed in 64 bits: a 32-bit sum could wrap around and let an
    // out-of-range block pass the checks.
    const uint64_t srcRowEnd = uint64_t(srcRow) + rows;
    const uint64_t srcColEnd = uint64_t(srcCol) + cols;
    if (uint64_t(src.rows) < srcRowEnd || uint64_t(src.cols) < srcColEnd) {
        qDebug() << "cv::setSubMatrix"
                 << " ERROR: Source (" << src.rows << "x" << src.cols << ") Exeed" << srcRowEnd
                 << " " << srcColEnd;
        return;
    }

    const uint64_t dstRowEnd = uint64_t(dstRow) + rows;
    const uint64_t dstColEnd = uint64_t(dstCol) + cols;
    // OpenCV gives matrices of more than two dimensions a row and column count of -1. Cast to
    // uint64_t that would be a huge number and pass the size test, so the sign is tested first.
    const bool rowsExceeded = dst.rows < 0 || uint64_t(dst.rows) < dstRowEnd;
    const bool colsExceeded = dst.cols < 0 || uint64_t(dst.cols) < dstColEnd;
    if (rowsExceeded || colsExceeded) {
        qDebug() << "cv::setSubMatrix" << rowsExceeded << " " << colsExceeded;
        qDebug() << "cv::setSubMatrix"
                 << " ERROR: Dest (" << dst.rows << "x" << dst.cols << ") Exeed " << dstRowEnd
                 << " " << dstColEnd << " h/w: " << rows << " " << cols;
        qDebug() << "Src: " << src.rows << "x" << src.cols << " | " << srcRow << " " << srcCol;
        qDebug() << "Dst: " << dst.rows << "x" << dst.cols << " | " << dstRow << " " << dstCol;
        return;
    }

    // The copy below computes addresses from cols and does not look at step, so the rows must
    // follow each other without gaps. isSubmatrix also turns away views that happen to be
    // continuous, such as a range of whole rows.
    const bool srcOk = src.isContinuous() && !src.isSubmatrix();
    const bool dstOk = dst.isContinuous() && !dst.isSubmatrix();
    if (!srcOk || !dstOk) {
        qDebug() << "cv::setSubMatrix"
                 << ": Matrix not continues: " << src.isContinuous() << " " << dst.isContinuous();
        return;
    }

    const size_t bytes = size_t(cols) * srcElem;
    for (uint32_t k = 0; k < rows; ++k) {
        // In a source of 5 columns, srcRow 1, srcCol 2 and k 1 give element (1 + 1) * 5 + 2 = 12.
        // The row is widened to size_t before the multiplication, so the element number of a large
        // matrix does not wrap at 32 bits.
        const uchar *from = src.data + ((size_t(srcRow) + k) * src.cols + srcCol) * srcElem;
        uchar *to = dst.data + ((size_t(dstRow) + k) * dst.cols + dstCol) * dstElem;
        // memcpy requires that the two rows do not overlap, so src and dst must not share the
        // cells being copied.
        std::memcpy(to, from, bytes);
    }
}

// Lays the blocks out as [A B; C D]. A alone fixes the split: B starts at column A.cols, C at row
// A.rows and D at both. Cells that no block covers keep fill. A size other than 0 gives a square
// result of that size, and a block that would reach beyond it is left out whole, because
// setSubMatrix refuses it.
cv::Mat blockMatrix(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C, const cv::Mat &D,
                    int size, const cv::Scalar &fill)
{
    // The type comes from the first block with elements in the order A, C, B, D; CV_8U remains
    // only when the four are empty. A block whose element size differs from it is refused by
    // setSubMatrix, and its area keeps fill.
    int type = CV_8U;
    for (const cv::Mat *m : {&A, &C, &B, &D}) {
        if (!isEmptyMat(*m)) {
            type = m->type();
            break;
        }
    }
    const int rows = size != 0 ? size : A.rows + C.rows;
    const int cols = size != 0 ? size : A.cols + B.cols;
    cv::Mat result(std::max(rows, 0), std::max(cols, 0), type, fill);

    const uint32_t r0 = uint32_t(std::max(A.rows, 0));
    const uint32_t c0 = uint32_t(std::max(A.cols, 0));
    auto place = [&result](const cv::Mat &m, uint32_t row, uint32_t col) {
        if (!isEmptyMat(m))
            setSubMatrix(m, 0, 0, uint32_t(m.rows), uint32_t(m.cols), row, col, result);
    };
    place(A, 0, 0);
    place(B, 0, c0);
    place(C, r0, 0);
    place(D, r0, c0);
    return result;
}

// Point i becomes column i of a 4 x N matrix. The points have to be continuous, with 8-byte
// elements and at least 4 rows: setSubMatrix rejects others, and result is not initialised
// beforehand.
cv::Mat pointList2Mat(QList<cv::Mat> &points)
{
    cv::Mat result(4, points.size(), CV_64F);
    for (int i = 0; i < points.size(); ++i)
        setSubMatrix(points[i], 0, 0, 4, 1, 0, uint32_t(i), result);
    return result;
}

// The 4 x 1 column of doubles has the shape pointList2Mat expects of its entries.
cv::Mat createHomPoint(double x, double y, double z, double w)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, w);
}

// Reads the points row by row and appends 1 as fourth coordinate. Invalid points are closed up, so
// a column index of the result no longer tells the position in xyz. The early returns also have
// four rows, with no columns, so a caller can rely on the height.
cv::Mat points2Hom(const cv::Mat &xyz, double invalid)
{
    if (isEmptyMat(xyz))
        return cv::Mat(4, 0, CV_64F);
    if (xyz.type() != CV_64FC3) {
        qDebug() << "cv::points2Hom"
                 << " Type not supported" << xyz.type();
        return cv::Mat(4, 0, CV_64F);
    }

    // A point is dropped only if its three coordinates all equal invalid: with invalid 0, the
    // point (0, 0, 5) stays. A NaN marker equals nothing and drops no point.
    auto isInvalid = [invalid](const cv::Vec3d &p) {
        return p[0] == invalid && p[1] == invalid && p[2] == invalid;
    };
    // The first pass only counts, so that result can be allocated once at its exact width. Both
    // passes must use the same test, or j would run past the last column or leave columns unset.
    int count = 0;
    for (int r = 0; r < xyz.rows; ++r) {
        const cv::Vec3d *row = xyz.ptr<cv::Vec3d>(r);
        for (int c = 0; c < xyz.cols; ++c)
            count += isInvalid(row[c]) ? 0 : 1;
    }

    cv::Mat result(4, count, CV_64F);
    int j = 0;
    for (int r = 0; r < xyz.rows; ++r) {
        const cv::Vec3d *row = xyz.ptr<cv::Vec3d>(r);
        for (int c = 0; c < xyz.cols; ++c) {
            if (isInvalid(row[c]))
                continue;
            result.at<double>(0, j) = row[c][0];
            result.at<double>(1, j) = row[c][1];
            result.at<double>(2, j) = row[c][2];
            result.at<double>(3, j) = 1.0;
            ++j;
        }
    }
    return result;
}

// Keeps the columns whose mask entry is not zero, in their original order. The mask holds one
// CV_8U entry per column of m; an empty mask fits only a matrix without columns, and its type is
// then not checked.
cv::Mat selectColumns(const cv::Mat &m, const cv::Mat &mask)
{
    if (mask.total() != size_t(std::max(m.cols, 0)) || (!mask.empty() && mask.type() != CV_8U)) {
        qDebug() << "cv::selectColumns"
                 << " Mask does not fit the matrix" << mask.total() << m.cols;
        return cv::Mat();
    }
    // Non-zero entries count as selected whatever their value, so the result
    // never holds columns that nothing was copied into.
    cv::Mat flat = mask.reshape(1, 1);
    if (!flat.isContinuous())
        flat = flat.clone();
    const int count = mask.empty() ? 0 : cv::countNonZero(flat);
    cv::Mat result(m.rows, count, m.type());
    int j = 0;
    for (int c = 0; c < m.cols; ++c) {
        // result.col gives a temporary header onto result's own data. Size and type already match,
        // so copyTo writes into result instead of allocating a new matrix.
        if (flat.at<uchar>(0, c) != 0)
            m.col(c).copyTo(result.col(j++));
    }
    return result;
}

// The columns are copied by setSubMatrix, so m has to be continuous and not a view of a larger
// matrix. More columns than m has cannot be drawn without repetition, hence the upper limit on n.
cv::Mat randomColumns(const cv::Mat &m, int n)
{
    if (n < 0 || n > m.cols) {
        qDebug() << "cv::randomColumns"
                 << " Cannot draw" << n << "distinct columns of" << m.cols;
        return cv::Mat();
    }
    // Settled before the draw, because a matrix without columns would pass -1 as the largest index
    // below.
    if (n == 0)
        return cv::Mat(m.rows, 0, m.type());
    const cv::Mat index = randomIndexMat(n, m.cols - 1, 0);
    cv::Mat result(m.rows, n, m.type());
    for (int i = 0; i < n; ++i)
        setSubMatrix(m, 0, uint32_t(index.at<int>(i)), uint32_t(m.rows), 1, 0, uint32_t(i), result);
    return result;
}

// Builds the matrix S for which S * w is the cross product of v and w: v = (1, 2, 3) gives the
// rows (0, -3, 2), (3, 0, -1) and (-2, 1, 0). With n above 3 it sits in the upper left corner and
// the remaining cells are 0, for instance to match 4 x 4 transforms.
cv::Mat skewSymmetric(const cv::Mat &v, int n)
{
    if (n < 3)
        return cv::Mat();
    cv::Mat d;
    v.convertTo(d, CV_64F);
    if (d.total() < 3 || d.channels() != 1) {
        qDebug() << "cv::skewSymmetric"
                 << " Not a 3-vector";
        return cv::Mat();
    }
    // With three or more rows the vector is read down the first column, otherwise along the first
    // row, so both orientations are accepted. Elements after the third are ignored.
    auto at = [&d](int i) { return d.rows >= 3 ? d.at<double>(i, 0) : d.at<double>(0, i); };
    const double x = at(0), y = at(1), z = at(2);
    cv::Mat result = cv::Mat::zeros(n, n, CV_64F);
    result.at<double>(0, 1) = -z;
    result.at<double>(0, 2) = y;
    result.at<double>(1, 0) = z;
    result.at<double>(1, 2) = -x;
    result.at<double>(2, 0) = -y;
    result.at<double>(2, 1) = x;
    return result;
}

// Compares exactly, without tolerance, so a product that is the identity only up to rounding
// fails. A matrix that is not square passes if it has ones on the diagonal and zeros elsewhere,
// and so does one without elements. The Mat_ parameter converts other element types to double on
// the way in.
bool isIdentity(cv::Mat_<double> m)
{
    for (int r = 0; r < m.rows; ++r) {
        const double *row = m[r];
        for (int c = 0; c < m.cols; ++c) {
            if (row[c] != (r == c ? 1.0 : 0.0))
                return false;
        }
    }
    return true;
}

// Compares bytes, not numbers: 0.0 and -0.0 differ, while two NaN with the same bits are equal.
// Two empty matrices count as the same whatever their sizes and types.
bool isSameMat(const cv::Mat &a, const cv::Mat &b)
{
    if (isEmptyMat(a))
        return isEmptyMat(b);
    if (isEmptyMat(b) || a.rows != b.rows || a.cols != b.cols || a.type() != b.type() ||
        a.dims != b.dims)
        return false;
    if (a.isContinuous() && b.isContinuous())
        return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
    if (a.dims > 2)
        return false;
    // Only the bytes of the elements are compared; those between the end of a row and the next
    // belong to another matrix or to padding.
    const size_t rowBytes = size_t(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a.ptr(r), b.ptr(r), rowBytes) != 0)
            return false;
    }
    return true;
}

// ---- Statistics and search ----

namespace {

// type() includes the channel count, so these four constants admit single-channel matrices only.
bool minMaxType(int type)
{
    return type == CV_8U || type == CV_32S || type == CV_32F || type == CV_64F;
}

// Linear index of OpenCV's (row, column) position.
int linearIndex(const cv::Mat &m, const int idx[2])
{
    // With 4 columns, row 2 and column 1 give 2 * 4 + 1 = 9; elementAt reverses this.
    if (m.dims <= 2)
        return idx[0] * m.cols + idx[1];
    return idx[0];
}

// Splits a linear index into row and column: with 4 columns, 9 is row 2, column 1. Going through
// ptr keeps this right when rows have gaps between them, and the lower bound of 1 prevents a
// division by zero.
template <typename T> double elementAt(const cv::Mat &m, int i)
{
    const int cols = std::max(m.cols, 1);
    return double(m.ptr<T>(i / cols)[i % cols]);
}

// The default case reads eight bytes per element, so the caller must have ruled out other types.
// matrixMinMaxIgnore does so by calling it only with positions that a search of a supported type
// has found.
double valueAt(const cv::Mat &m, int i)
{
    switch (m.type()) {
    case CV_8U:
        return elementAt<uchar>(m, i);
    case CV_32S:
        return elementAt<int>(m, i);
    case CV_32F:
        return elementAt<float>(m, i);
    default:
        return elementAt<double>(m, i);
    }
}

// The strict comparisons keep the first position among equal extremes, and NaN fails both, so it
// is not picked. If nothing qualifies, iMin and iMax stay as passed in, which is why the caller
// sets them to -1 first.
template <typename T, typename Pred>
void minMaxIIgnore(const cv::Mat &m, int &iMin, int &iMax, Pred skip)
{
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (int r = 0; r < m.rows; ++r) {
        const T *row = m.ptr<T>(r);
        for (int c = 0; c < m.cols; ++c) {
            if (skip(row[c]))
                continue;
            const double v = double(row[c]);
            if (v < lo) {
                lo = v;
                iMin = r * m.cols + c;
            }
            if (v > hi) {
                hi = v;
                iMax = r * m.cols + c;
            }
        }
    }
}

// lo and hi refer to cells of result, whose contents are the starting values. The caller must
// therefore have filled column 0 with DBL_MAX and column 1 with -DBL_MAX.
template <typename T> void minMaxRow(const cv::Mat &m, cv::Mat_<double> &result)
{
    for (int r = 0; r < m.rows; ++r) {
        const T *row = m.ptr<T>(r);
        double &lo = result(r, 0);
        double &hi = result(r, 1);
        for (int c = 0; c < m.cols; ++c) {
            const double v = double(row[c]);
            if (v < lo)
                lo = v;
            if (v > hi)
                hi = v;
        }
    }
}

// Positions count over the whole matrix even when the ranges are narrower, and come out in
// ascending order. value has type T so that a float element is compared with a float: the double
// 0.1 equals no float. The ranges must lie within the matrix.
template <typename T>
void findVal(const cv::Mat &m, T value, const cv::Range &rows, const cv::Range &cols,
             std::vector<int> &found)
{
    for (int r = rows.start; r < rows.end; ++r) {
        const T *row = m.ptr<T>(r);
        for (int c = cols.start; c < cols.end; ++c) {
            if (row[c] == value)
                found.push_back(r * m.cols + c);
        }
    }
}

// Ranges are clamped to the matrix, so a range beyond its edge reads nothing
// outside it.
cv::Range clampRange(const cv::Range &range, int size)
{
    // The end is clamped against the start already clamped, so a reversed range becomes empty: for
    // size 10, (5, 2) gives (5, 5) and (12, 15) gives (10, 10).
    if (range == cv::Range::all())
        return cv::Range(0, size);
    const int start = std::clamp(range.start, 0, size);
    const int end = std::clamp(range.end, start, size);
    return cv::Range(start, end);
}

} // namespace

// The answer 0.0 also stands for an empty matrix and for an unsupported type, so a caller that
// needs to tell these from a real maximum of 0 has to test beforehand.
double matrixMax(const cv::Mat &m)
{
    if (!minMaxType(m.type())) {
        qDebug() << "cv::matrixMax"
                 << " Type not supported";
        return 0.0;
    }
    if (isEmptyMat(m))
        return 0.0;
    double lo = 0.0, hi = 0.0;
    cv::minMaxIdx(m, &lo, &hi);
    return hi;
}

// minMaxIdx reports row and column, which linearIndex folds into one number counted row by row.
// Position 0 is also the answer for an empty matrix and for an unsupported type.
int matrixMaxI(const cv::Mat &m)
{
    if (!minMaxType(m.type())) {
        qDebug() << "cv::matrixMaxI"
                 << " Type not supported - " << m.type();
        return 0;
    }
    if (isEmptyMat(m))
        return 0;
    int lo[2] = {0, 0}, hi[2] = {0, 0};
    cv::minMaxIdx(m, nullptr, nullptr, lo, hi);
    return linearIndex(m, hi);
}

// The counterpart of matrixMaxI, with the same number form and the same answer of 0 when there is
// nothing to search.
int matrixMinI(const cv::Mat &m)
{
    if (!minMaxType(m.type())) {
        qDebug() << "cv::matrixMinI"
                 << " Type not supported";
        return 0;
    }
    if (isEmptyMat(m))
        return 0;
    int lo[2] = {0, 0}, hi[2] = {0, 0};
    cv::minMaxIdx(m, nullptr, nullptr, lo, hi);
    return linearIndex(m, lo);
}

// Three-channel matrices get one range over all their channels. Without elements they yield a
// reversed range, 255 and 0 or DBL_MAX and -DBL_MAX. An empty single-channel matrix or an
// unsupported type leaves min and max untouched, so callers should set them first.
void matrixMinMax(const cv::Mat &m, double &min, double &max)
{
    if (m.type() == CV_8UC3) {
        uchar lo = 255, hi = 0;
        for (int r = 0; r < m.rows; ++r) {
            const uchar *row = m.ptr<uchar>(r);
            for (int i = 0; i < m.cols * 3; ++i) {
                lo = std::min(lo, row[i]);
                hi = std::max(hi, row[i]);
            }
        }
        min = lo;
        max = hi;
        return;
    }
    if (m.type() == CV_64FC3) {
        double lo = DBL_MAX, hi = -DBL_MAX;
        for (int r = 0; r < m.rows; ++r) {
            const double *row = m.ptr<double>(r);
            for (int i = 0; i < m.cols * 3; ++i) {
                // NaN fails both comparisons and so does not affect the range.
                if (row[i] < lo)
                    lo = row[i];
                if (row[i] > hi)
                    hi = row[i];
            }
        }
        min = lo;
        max = hi;
        return;
    }
    if (!minMaxType(m.type())) {
        qDebug() << "cv::matrixMinMax"
                 << " Type not supported";
        return;
    }
    if (isEmptyMat(m))
        return;
    cv::minMaxIdx(m, &min, &max);
}

void matrixMinMaxIIgnore(const cv::Mat &m, int &iMin, int &iMax, double ignore)
{
    // -1 remains when every element is skipped or the type is not supported; matrixMinMaxIgnore
    // tests for it.
    iMin = -1;
    iMax = -1;
    switch (m.type()) {
    case CV_64F:
        minMaxIIgnore<double>(m, iMin, iMax, [ignore](double v) { return v == ignore; });
        break;
    case CV_32F: {
        // The marker is rounded to float just as the stored elements were; a marker such as 0.1
        // would otherwise equal none of them.
        const float f = float(ignore);
        minMaxIIgnore<float>(m, iMin, iMax, [f](float v) { return v == f; });
        break;
    }
    case CV_32S: {
        int i = 0;
        // A NaN marker makes active false, and then no element is skipped.
        const bool active = ignoreAsInt(ignore, i);
        minMaxIIgnore<int>(m, iMin, iMax, [active, i](int v) { return active && v == i; });
        break;
    }
    case CV_8U: {
        int i = 0;
        const bool active = ignoreAsInt(ignore, i);
        // Only the low byte of the marker is compared, so a marker of -1 skips the elements
        // holding 255.
        const uchar b = uchar(i & 0xFF);
        minMaxIIgnore<uchar>(m, iMin, iMax, [active, b](uchar v) { return active && v == b; });
        break;
    }
    default:
        qDebug() << "cv::matrixMinMaxIIgnore"
                 << " Type not supported yet";
        break;
    }
}

// Looks up the positions first and then reads the two values back. If nothing is left, min is
// larger than max (DBL_MAX and -DBL_MAX), which a caller can test for.
void matrixMinMaxIgnore(const cv::Mat &m, double &min, double &max, double ignore)
{
    int iMin = -1, iMax = -1;
    matrixMinMaxIIgnore(m, iMin, iMax, ignore);
    if (iMin < 0 || iMax < 0) {
        min = DBL_MAX;
        max = -DBL_MAX;
        return;
    }
    min = valueAt(m, iMin);
    max = valueAt(m, iMax);
}

// Row r of the result holds the minimum of row r of m in column 0 and the maximum in column 1. A
// row without usable values, and each row of an unsupported type, keeps DBL_MAX and -DBL_MAX.
cv::Mat_<double> matrixMinMaxRow(const cv::Mat &m)
{
    cv::Mat_<double> result(std::max(m.rows, 0), 2);
    for (int r = 0; r < result.rows; ++r) {
        result(r, 0) = DBL_MAX;
        result(r, 1) = -DBL_MAX;
    }
    switch (m.type()) {
    case CV_64F:
        minMaxRow<double>(m, result);
        break;
    case CV_32F:
        minMaxRow<float>(m, result);
        break;
    case CV_32S:
        minMaxRow<int>(m, result);
        break;
    case CV_8U:
        minMaxRow<uchar>(m, result);
        break;
    default:
        qDebug() << "cv::matrixMinMaxRow"
                 << " Not supported yet";
        break;
    }
    return result;
}

// Returns ignore itself when there is nothing to average, so the result can go into a matrix that
// uses the same marker. A NaN marker differs from everything, NaN included: nothing is then
// skipped, and one NaN element makes the mean NaN.
double matrixMeanIgnore(const cv::Mat &m, double ignore)
{
    if (isEmptyMat(m))
        return ignore;
    if (m.type() != CV_64F) {
        qDebug() << "cv::matrixMeanIgnore"
                 << " Type not supported yet";
        return ignore;
    }
    double sum = 0.0;
    size_t count = 0;
    for (int r = 0; r < m.rows; ++r) {
        const double *row = m.ptr<double>(r);
        for (int c = 0; c < m.cols; ++c) {
            if (row[c] != ignore) {
                sum += row[c];
                ++count;
            }
        }
    }
    return count == 0 ? ignore : sum / double(count);
}

// Gives the linear positions, row by row, as an N x 1 matrix. No match and an unsupported type
// both give an empty matrix. Values are compared exactly, and searching for NaN finds nothing.
cv::Mat_<int> matrixFindVal(cv::Mat &m, double value)
{
    std::vector<int> found;
    const cv::Range rows(0, std::max(m.rows, 0)), cols(0, std::max(m.cols, 0));
    if (m.type() == CV_64F) {
        findVal<double>(m, value, rows, cols, found);
    } else if (m.type() == CV_32F) {
        findVal<float>(m, float(value), rows, cols, found);
    } else {
        qDebug() << " This is not implemented yet";
        return cv::Mat_<int>();
    }
    if (found.empty())
        return cv::Mat_<int>();
    cv::Mat_<int> result(int(found.size()), 1);
    std::copy(found.begin(), found.end(), result.begin());
    return result;
}

// The search of matrixFindVal restricted to a block, without changing the caller's ranges. The
// positions still refer to the whole matrix: with 10 columns, a match in row 2, column 3 is
// reported as 23 whatever the ranges are.
QList<int> matrixFindValList(cv::Mat &m, double value, cv::Range &rows, cv::Range &cols)
{
    std::vector<int> found;
    const cv::Range r = clampRange(rows, std::max(m.rows, 0));
    const cv::Range c = clampRange(cols, std::max(m.cols, 0));
    if (m.type() == CV_64F) {
        findVal<double>(m, value, r, c, found);
    } else if (m.type() == CV_32F) {
        findVal<float>(m, float(value), r, c, found);
    } else {
        qDebug() << " This is not implemented yet";
        return QList<int>();
    }
    QList<int> result;
    result.reserve(int(found.size()));
    for (int i : found)
        result.append(i);
    return result;
}

// Writes into the data of m, so other headers sharing that data see the change. The return value
// counts the replaced elements; an oldValue of NaN matches none.
int replaceValue(cv::Mat &m, double oldValue, double newValue)
{
    if (isEmptyMat(m))
        return 0;
    if (m.type() != CV_64F) {
        qDebug() << "cv::replaceValue"
                 << " Not supported yet";
        return 0;
    }
    int count = 0;
    for (int r = 0; r < m.rows; ++r) {
        double *row = m.ptr<double>(r);
        for (int c = 0; c < m.cols; ++c) {
            if (row[c] == oldValue) {
                row[c] = newValue;
                ++count;
            }
        }
    }
    return count;
}

// The squares are held in the element type of m before they are added up, and the sum of the first
// channel is returned.
double matrixSquareSum(const cv::Mat &m)
{
    if (isEmptyMat(m))
        return 0.0;
    cv::Mat sq;
    cv::multiply(m, m, sq);
    return cv::sum(sq)[0];
}

// Reducing along dimension 0 collapses the rows, which leaves one sum per column in a 1 x cols
// matrix, added up in double. Without rows the sums are zeros of the same width.
cv::Mat_<double> matrixSquareSumCol(const cv::Mat &m)
{
    if (isEmptyMat(m))
        return cv::Mat_<double>(1, std::max(m.cols, 0), 0.0);
    cv::Mat sq;
    cv::multiply(m, m, sq);
    cv::Mat result;
    cv::reduce(sq, result, 0, cv::REDUCE_SUM, CV_64F);
    return result;
}

// Normalised correlation over the pairs in which neither value equals ignore. For a = (1, 2, 3)
// and b = (2, 4, 6) the means are 2 and 4, C is 4, A is 2 and B is 8, so the result is 4 /
// sqrt(16) = 1. Matrices of different shape return 0 without writing n; if no pair is left, n gets
// 0 and the result is NaN.
double crossCorrelationIgnore(const cv::Mat &a, const cv::Mat &b, unsigned *n, double ignore)
{
    if (a.rows != b.rows || a.cols != b.cols || a.channels() != b.channels())
        return 0.0;
    cv::Mat da, db;
    a.convertTo(da, CV_64F);
    b.convertTo(db, CV_64F);
    // One channel and one row turn each matrix into a plain list of numbers, so the channels of a
    // pixel count as separate pairs with a common mean.
    da = da.reshape(1, 1);
    db = db.reshape(1, 1);
    if (!da.isContinuous())
        da = da.clone();
    if (!db.isContinuous())
        db = db.clone();
    const double *pa = da.empty() ? nullptr : da.ptr<double>();
    const double *pb = db.empty() ? nullptr : db.ptr<double>();
    const size_t total = da.total();

    unsigned count = 0;
    double sa = 0.0, sb = 0.0;
    for (size_t i = 0; i < total; ++i) {
        if (pa[i] != ignore && pb[i] != ignore) {
            sa += pa[i];
            sb += pb[i];
            ++count;
        }
    }
    if (n)
        *n = count;
    const double ma = sa / double(count), mb = sb / double(count);
    double C = 0.0, A = 0.0, B = 0.0;
    // The means are needed before the first deviation can be formed, hence a second pass. It must
    // select the same pairs as the first, or the sums would not be centred.
    for (size_t i = 0; i < total; ++i) {
        if (pa[i] != ignore && pb[i] != ignore) {
            const double x = pa[i] - ma, y = pb[i] - mb;
            C += x * y;
            A += x * x;
            B += y * y;
        }
    }
    return C / std::sqrt(A * B);
}

// The singular values come in descending order, so this is the root of the smallest over the root
// of the largest: 4 and 1 give 1 / 2 = 0.5. The result is near 1 for a well-conditioned matrix and
// 0 for a singular one that is not zero. For a matrix of the form A^T * A it equals the ratio of
// the singular values of A.
double conditionRatio(const cv::Mat_<double> &m)
{
    if (isEmptyMat(m))
        return std::numeric_limits<double>::quiet_NaN();
    cv::SVD svd(m);
    const cv::Mat &w = svd.w;
    return std::sqrt(w.at<double>(int(w.total()) - 1)) / std::sqrt(w.at<double>(0));
}

// ---- Quantisation ----

namespace {

// A rounded step count as a code. Computed through explicit range checks so a
// value outside the signed 64-bit range (which the callers avoid) still gives
// a defined bit pattern; NaN takes the last case.
inline uint64_t codeOfSteps(double d)
{
    if (d >= 0.0) {
        if (d < 18446744073709551616.0)
            return uint64_t(d);
        // UINT64_MAX itself marks invalid elements, so a count that is too large takes the code
        // just below it.
        return UINT64_MAX - 1;
    }
    // Converting a negative double straight to an unsigned type is undefined, so the cast goes
    // through int64_t: -2 becomes 0xFFFFFFFFFFFFFFFE.
    if (d >= -9223372036854775808.0)
        return uint64_t(int64_t(d));
    return uint64_t(INT64_MIN);
}

// The element's code: steps above min, rounded half up.
inline uint64_t quantCode(double v, double min, double step)
{
    // With min 10 and step 0.5, the value 11.3 gives 2.6 + 0.5 = 3.1 and so code 3, which decodes
    // to 3 * 0.5 + 10 = 11.5. The error is at most about half a step.
    return codeOfSteps(std::floor((v - min) / step + 0.5));
}

// Byte k of the code goes to plane k, lowest first: 0x0102 puts 0x02 into plane 0 and 0x01 into
// plane 1. Bytes beyond the last plane are dropped, so UINT64_MAX becomes 0xFF in each plane, the
// pattern dequantiseRows takes for invalid.
template <int P> inline void putCode(uchar *const *planes, size_t i, uint64_t q)
{
    for (int k = 0; k < P; ++k)
        planes[k][i] = uchar(q >> (8 * k));
}

// One loop body per plane count, so no loop over planes runs per element once
// the compiler has unrolled the fixed inner loop.
template <typename T, int P>
void quantiseRows(const cv::Mat &m, uchar *const *planes, double min, double step, double invalid)
{
    // i runs on across the row ends because the planes have no gaps, while m may have some.
    size_t i = 0;
    for (int r = 0; r < m.rows; ++r) {
        const T *row = m.ptr<T>(r);
        for (int c = 0; c < m.cols; ++c, ++i) {
            const double v = double(row[c]);
            // Elements are compared after widening to double, so for a float matrix the marker has
            // to be a value that a float holds exactly, such as -9999.
            putCode<P>(planes, i, v == invalid ? UINT64_MAX : quantCode(v, min, step));
        }
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define VYX_QUANTISE_AVX2 1

// Four elements at a time on processors with AVX2. The subtraction, division,
// addition and floor are the scalar path's IEEE operations in the same order
// (a division, not a product with the reciprocal, and no product that a
// compiler could fuse into an FMA), so every step count and every code byte is
// the same.

__attribute__((target("avx2"))) inline __m256d loadFour(const double *p)
{
    return _mm256_loadu_pd(p);
}

__attribute__((target("avx2"))) inline __m256d loadFour(const float *p)
{
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

// Must give the same bytes as quantiseRows. The target attribute allows AVX2 instructions in this
// function only, so it may be called only after cpuHasAvx2 has confirmed them.
template <typename T, int P>
__attribute__((target("avx2"))) void quantiseRowsAvx2(const cv::Mat &m, uchar *const *planes,
                                                      double min, double step, double invalid)
{
    const __m256d vmin = _mm256_set1_pd(min);
    const __m256d vstep = _mm256_set1_pd(step);
    const __m256d vinvalid = _mm256_set1_pd(invalid);
    const __m256d half = _mm256_set1_pd(0.5);
    // Only the sign bit is set in -0.0, so masking it out of a number leaves the absolute value.
    const __m256d signBit = _mm256_set1_pd(-0.0);
    // Step counts below 2^51 in magnitude are exact integers that become
    // their two's complement code by adding 1.5 * 2^52 and subtracting the
    // bits of that constant; the rest take the scalar range rules.
    const __m256d exactLimit = _mm256_set1_pd(2251799813685248.0);
    // At the size of this constant neighbouring doubles are exactly 1 apart. Adding 3 therefore
    // raises the bit pattern by 3, and adding -1 lowers it by 1, which the integer subtraction
    // below recovers as the code.
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    // Gathers the low words of the four codes in the lower half and the high
    // words in the upper, then transposes each half's 4 x 4 bytes: dword k of
    // the result holds byte k of the four codes, one plane's four bytes.
    const __m256i words = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    // The byte shuffle works within each 128-bit half, so the index list stands there twice. The
    // lower half yields the bytes for planes 0 to 3, the upper half those for planes 4 to 7.
    const __m256i transpose =
        _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                         13, 2, 6, 10, 14, 3, 7, 11, 15);
    size_t i = 0;
    for (int r = 0; r < m.rows; ++r) {
        const T *row = m.ptr<T>(r);
        int c = 0;
        // Only whole groups of four are loaded, so no load reaches past the end of a row; the
        // scalar loop below takes the remaining one to three elements.
        for (; c + 4 <= m.cols; c += 4, i += 4) {
            const __m256d v = loadFour(row + c);
            const __m256d isInvalid = _mm256_cmp_pd(v, vinvalid, _CMP_EQ_OQ);
            const __m256d d =
                _mm256_floor_pd(_mm256_add_pd(_mm256_div_pd(_mm256_sub_pd(v, vmin), vstep), half));
            // The ordered comparison is false for NaN, so a NaN count goes to codeOfSteps as well.
            const __m256d exact =
                _mm256_cmp_pd(_mm256_andnot_pd(signBit, d), exactLimit, _CMP_LT_OQ);
            __m256i q;
            // The short way needs each of the four lanes to be exact or invalid. What it computes
            // for an invalid lane does not matter, because that code is overwritten with ones
            // below.
            if (_mm256_movemask_pd(_mm256_or_pd(exact, isInvalid)) == 0xF) {
                q = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(d, magic)),
                                     _mm256_castpd_si256(magic));
            } else {
                alignas(32) double steps[4];
                alignas(32) uint64_t codes[4];
                _mm256_store_pd(steps, d);
                // One count outside the exact range sends all four lanes this way; the other lanes
                // get the same codes as they would have above.
                for (int l = 0; l < 4; ++l)
                    codes[l] = codeOfSteps(steps[l]);
                q = _mm256_load_si256(reinterpret_cast<const __m256i *>(codes));
            }
            // The comparison mask is all ones in invalid lanes, so the OR turns their codes into
            // UINT64_MAX, as the scalar loop does.
            q = _mm256_or_si256(q, _mm256_castpd_si256(isInvalid));
            alignas(32) uint32_t bytes[8];
            _mm256_store_si256(
                reinterpret_cast<__m256i *>(bytes),
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(q, words), transpose));
            // bytes[k] holds four neighbouring cells of plane k. memcpy is used because i need not
            // be a multiple of 4 once a row length is not.
            for (int k = 0; k < P; ++k)
                std::memcpy(planes[k] + i, &bytes[k], 4);
        }
        for (; c < m.cols; ++c, ++i) {
            const double v = double(row[c]);
            putCode<P>(planes, i, v == invalid ? UINT64_MAX : quantCode(v, min, step));
        }
    }
}

bool cpuHasAvx2()
{
    // The static variable runs the query once, on the first call, and the language guarantees this
    // even if several threads arrive together.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

template <typename T, int P>
void quantiseRowsBest(const cv::Mat &m, uchar *const *planes, double min, double step,
                      double invalid)
{
#ifdef VYX_QUANTISE_AVX2
    if (cpuHasAvx2())
        return quantiseRowsAvx2<T, P>(m, planes, min, step, invalid);
#endif
    quantiseRows<T, P>(m, planes, min, step, invalid);
}

template <typename T>
void quantiseLayer(const cv::Mat &m, uchar *const *planes, int P, double min, double step,
                   double invalid)
{
    // Turns the plane count known at run time into a template argument. quantisize passes 1 to 8,
    // so the default case stands for 8.
    switch (P) {
    case 1:
        return quantiseRowsBest<T, 1>(m, planes, min, step, invalid);
    case 2:
        return quantiseRowsBest<T, 2>(m, planes, min, step, invalid);
    case 3:
        return quantiseRowsBest<T, 3>(m, planes, min, step, invalid);
    case 4:
        return quantiseRowsBest<T, 4>(m, planes, min, step, invalid);
    case 5:
        return quantiseRowsBest<T, 5>(m, planes, min, step, invalid);
    case 6:
        return quantiseRowsBest<T, 6>(m, planes, min, step, invalid);
    case 7:
        return quantiseRowsBest<T, 7>(m, planes, min, step, invalid);
    default:
        return quantiseRowsBest<T, 8>(m, planes, min, step, invalid);
    }
}

template <typename T, int P>
void dequantiseRows(const uchar *const *planes, cv::Mat &out, double min, double step,
                    double invalid)
{
    // Two planes give 0xFFFF. Eight planes need their own case, because shifting a 64-bit value by
    // 64 is undefined.
    const uint64_t allOnes = P >= 8 ? UINT64_MAX : ((uint64_t(1) << (8 * P)) - 1);
    size_t i = 0;
    for (int r = 0; r < out.rows; ++r) {
        T *row = out.ptr<T>(r);
        for (int c = 0; c < out.cols; ++c, ++i) {
            uint64_t q = 0;
            for (int k = 0; k < P; ++k)
                q |= uint64_t(planes[k][i]) << (8 * k);
            // With fewer than eight planes the code cannot be negative as int64_t; with eight, the
            // cast restores a negative step count. The value is computed in double and only then
            // narrowed to T.
            row[c] = q == allOnes ? T(invalid) : T(double(int64_t(q)) * step + min);
        }
    }
}

template <typename T>
void dequantiseLayer(const uchar *const *planes, int P, cv::Mat &out, double min, double step,
                     double invalid)
{
    switch (P) {
    case 1:
        return dequantiseRows<T, 1>(planes, out, min, step, invalid);
    case 2:
        return dequantiseRows<T, 2>(planes, out, min, step, invalid);
    case 3:
        return dequantiseRows<T, 3>(planes, out, min, step, invalid);
    case 4:
        return dequantiseRows<T, 4>(planes, out, min, step, invalid);
    case 5:
        return dequantiseRows<T, 5>(planes, out, min, step, invalid);
    case 6:
        return dequantiseRows<T, 6>(planes, out, min, step, invalid);
    case 7:
        return dequantiseRows<T, 7>(planes, out, min, step, invalid);
    default:
        return dequantiseRows<T, 8>(planes, out, min, step, invalid);
    }
}

} // namespace

// The base-2 logarithm of the number of steps, rounded up: a range of 100 with step 0.1 has 1000
// steps and needs 10 bits. The negated comparisons also send NaN to 0, for example from a zero
// range divided by a zero step.
int quantisationBits(double min, double max, double step)
{
    const double range = (max - min) / step;
    if (!(range > 0.0))
        return 0;
    const double bits = std::ceil(std::log(range) / 0.6931471805599453);
    if (!(bits > 0.0))
        return 0;
    // Beyond 64 bits no code fits in the planes anyway; the cap keeps an
    // infinite range from asking for an unbounded number of planes.
    return bits > 64.0 ? 64 : int(bits);
}

// Replaces layers by byte planes, lowest byte first, even when the type is then refused. filled is
// the number of leading cells, in row order, that may hold something other than 0: for a
// continuous m the cells after them are not read but coded as 0.0, so they must really be zero.
bool quantisize(cv::Mat &m, QList<cv::Mat> &layers, double min, double max, double step,
                double invalid, size_t filled)
{
    // 7 bits take one plane, 8 bits already take two. Up to 63 bits this leaves at least one spare
    // bit, so a value between min and max does not reach the all-ones code of invalid elements: at
    // 7 bits the largest code is 128, well below 255.
    const int P = quantisationBits(min, max, step) / 8 + 1;
    layers.clear();
    for (int k = 0; k < P; ++k) {
        // Planes past the eighth cannot hold code bytes; they are cleared so
        // they never carry stale memory.
        layers.append(k < 8 ? cv::Mat(m.rows, m.cols, CV_8U)
                            : cv::Mat::zeros(m.rows, m.cols, CV_8U));
    }
    if (m.type() != CV_32F && m.type() != CV_64F) {
        qDebug() << "cv::quantisize"
                 << " Not supported yet";
        return false;
    }
    if (isEmptyMat(m))
        return true;

    uchar *planes[8];
    const int used = std::min(P, 8);
    for (int k = 0; k < used; ++k)
        planes[k] = layers[k].data;
    // The planes take the cells in row order, so a continuous m's filled
    // cells are quantised as one row, and the codes do not depend on where
    // its rows end.
    const size_t total = m.total();
    // In a view with gaps the leading cells do not lie side by side in memory, so filled is
    // disregarded there and every cell is read.
    const size_t cells = m.isContinuous() ? std::min(filled, total) : total;
    // This is a second header onto the same data, not a copy, and so valid only as long as m keeps
    // its data.
    const cv::Mat points = cells == total ? m : cv::Mat(1, int(cells), m.type(), m.data);
    if (cells > 0 && m.type() == CV_32F)
        quantiseLayer<float>(points, planes, used, min, step, invalid);
    else if (cells > 0)
        quantiseLayer<double>(points, planes, used, min, step, invalid);
    // This is the code a zero cell would have got from the loops, including the marker if 0 itself
    // is the invalid value. Both ways must agree, or the planes would depend on filled.
    const uint64_t empty = 0.0 == invalid ? UINT64_MAX : quantCode(0.0, min, step);
    for (int k = 0; k < used; ++k)
        std::memset(planes[k] + cells, uchar(empty >> (8 * k)), total - cells);
    return true;
}

// The caller allocates out, whose size and type decide what is decoded. min, step and invalid must
// be those given to quantisize; max is not needed, since the number of planes already reflects it.
bool dequantisize(QList<cv::Mat> &layers, cv::Mat &out, double min, double step, double invalid)
{
    if (layers.isEmpty() || layers[0].rows != out.rows || layers[0].cols != out.cols)
        return false;
    // Planes past the eighth hold no code bytes, so they are neither checked nor read.
    const int used = std::min(layers.size(), 8);
    if (out.type() != CV_32F && out.type() != CV_64F) {
        qDebug() << "cv::dequantisize"
                 << " Not supported yet";
        return false;
    }
    const uchar *planes[8];
    for (int k = 0; k < used; ++k) {
        const cv::Mat &p = layers[k];
        // dequantiseRows addresses a plane by a running cell number, which requires continuous
        // planes of the size of out. The planes in use are checked before anything is written, so
        // out is unchanged when false is returned.
        if (p.type() != CV_8U || p.rows != out.rows || p.cols != out.cols || !p.isContinuous()) {
            qDebug() << "cv::dequantisize"
                     << " Plane does not fit the output" << k;
            return false;
        }
        planes[k] = p.data;
    }
    if (isEmptyMat(out))
        return true;
    if (out.type() == CV_32F)
        dequantiseLayer<float>(planes, used, out, min, step, invalid);
    else
        dequantiseLayer<double>(planes, used, out, min, step, invalid);
    return true;
}

// ---- Matrix to image mapping ----

namespace {

// min = max = 0 asks for the matrix's own range; a constant zero matrix then
// gets the range (0, 1).
void settleRange(const cv::Mat &m, double &min, double &max)
{
    if (min == 0.0 && max == 0.0) {
        cv::matrixMinMax(m, min, max);
        // Without this a matrix of zeros would leave a range of width 0, by which matrix2Gray
        // divides.
        if (min == 0.0 && max == 0.0)
            max = 1.0;
    }
}

// Base-2 logarithm from the float's exponent and a second-order fit of its
// mantissa; every step is rounded to float, which the colour bands of stored
// previews depend on.
float fastLog2(double v)
{
    const float x = float(v);
    quint32 bits;
    std::memcpy(&bits, &x, 4);
    const int E = int((bits >> 23) & 0xFF);
    // Replacing the exponent by 127 moves the number into the range from 1 to 2, so m is the
    // mantissa alone.
    const quint32 mbits = (bits & ~(0xFFu << 23)) | (127u << 23);
    float m;
    std::memcpy(&m, &mbits, 4);
    // The steps evaluate (2 - m / 3) * m - 2 / 3, which is 1 at m = 1 and 2 at m = 2. That is one
    // more than the logarithm, hence 128 instead of 127 below: for v = 8, E is 130 and the result
    // is 1 + 2 = 3. Merging steps or computing them in double would change the rounding.
    const float a = m * 0.33333334f;
    const float b = 2.0f - a;
    const float c = b * m;
    const float d = c - 0.6666667f;
    return d + float(E - 128);
}

// The low byte of the integer part; values no integer holds give 0.
inline uchar lowByte(double x)
{
    // The bound lies just below 2^63, so the cast that follows is defined; NaN fails the
    // comparison too. Within the bound larger values wrap round, 256 giving 0, whereas grayOf
    // clamps.
    if (!(std::fabs(x) < 9.0e18))
        return 0;
    return uchar(int64_t(x) & 0xFF);
}

// With logScale, lo and hi must already be logarithms of the range ends plus 1, as matrix2Color
// passes them, because the elements are shifted by 1 in the same way.
template <typename T>
void hueRows(const cv::Mat &m, cv::Mat_<cv::Vec3b> &out, double lo, double hi, bool logScale)
{
    for (int r = 0; r < m.rows; ++r) {
        const T *src = m.ptr<T>(r);
        cv::Vec3b *dst = out[r];
        for (int c = 0; c < m.cols; ++c) {
            const double v = double(src[c]);
            const double x = logScale ? double(fastLog2(v + 1.0)) : v;
            ktdefs::hue2RGB(x, lo, hi, dst[c].val);
        }
    }
}

// Maps components from the range -1 to 1 onto bytes: 0 becomes 127.5 and is cut to 127, 1 becomes
// 255. A zero vector has no direction and turns black, which sets it apart from the mid-grey it
// would otherwise get.
template <typename T> void normalRows(const cv::Mat &m, cv::Mat_<cv::Vec3b> &out)
{
    // Leaves one processor free. The setting outlasts this function: it also applies to later
    // parallel regions that the calling thread starts without a thread count of their own.
    const int threads = std::max(omp_get_num_procs() - 1, 1);
    omp_set_num_threads(threads);
    const int rows = m.rows;
#pragma omp parallel for schedule(static, 1)
    // An iteration writes only its own row of out, so the threads need no lock.
    for (int r = 0; r < rows; ++r) {
        const T *src = m.ptr<T>(r);
        cv::Vec3b *dst = out[r];
        for (int c = 0; c < m.cols; ++c) {
            const T *n = src + 3 * c;
            if (n[0] == 0 && n[1] == 0 && n[2] == 0) {
                dst[c] = cv::Vec3b(0, 0, 0);
                continue;
            }
            for (int k = 0; k < 3; ++k)
                dst[c][k] = lowByte((double(n[k]) + 1.0) * 255.0 * 0.5);
        }
    }
}

} // namespace

cv::Mat_<cv::Vec3b> matrix2Color(const cv::Mat &m, double min, double max, bool logScale)
{
    if (isEmptyMat(m))
        return cv::Mat_<cv::Vec3b>();
    // The result shares its data with m here, so writing to it changes m too; the other types get
    // a new image.
    if (m.type() == CV_8UC3)
        return cv::Mat_<cv::Vec3b>(m);

    // Starting from black gives an unsupported type a black image of the right size instead of an
    // empty one.
    cv::Mat_<cv::Vec3b> out(m.rows, m.cols, cv::Vec3b(0, 0, 0));
    switch (m.type()) {
    case CV_8U:
        for (int r = 0; r < m.rows; ++r) {
            const uchar *src = m.ptr<uchar>(r);
            cv::Vec3b *dst = out[r];
            for (int c = 0; c < m.cols; ++c)
                dst[c] = cv::Vec3b(src[c], src[c], src[c]);
        }
        break;
    case CV_32F:
    case CV_64F: {
        settleRange(m, min, max);
        // Adding 1 keeps a value of 0 at 0 on the logarithmic scale and requires the range to lie
        // above -1.
        const double lo = logScale ? std::log2(min + 1.0) : min;
        const double hi = logScale ? std::log2(max + 1.0) : max;
        if (m.type() == CV_32F)
            hueRows<float>(m, out, lo, hi, logScale);
        else
            hueRows<double>(m, out, lo, hi, logScale);
        break;
    }
    case CV_32FC3:
        normalRows<float>(m, out);
        break;
    case CV_64FC3:
        normalRows<double>(m, out);
        break;
    default:
        qDebug() << "cv::matrix2Color"
                 << " Type not supported yet: " << m.type();
        break;
    }
    return out;
}

// Runs through the hues once per period, so values a whole period apart get the same colour.
// Elements outside min to max stay black. Types other than CV_64F, CV_32S and CV_8UC3 give a black
// image without a message.
cv::Mat_<cv::Vec3b> matrix2ColorCyclic(const cv::Mat &m, double min, double max, double period)
{
    if (isEmptyMat(m))
        return cv::Mat_<cv::Vec3b>();
    if (m.type() == CV_8UC3)
        return cv::Mat_<cv::Vec3b>(m);

    cv::Mat_<cv::Vec3b> out(m.rows, m.cols, cv::Vec3b(0, 0, 0));
    if (m.type() != CV_64F && m.type() != CV_32S)
        return out;
    settleRange(m, min, max);
    if (m.type() == CV_64F) {
        for (int r = 0; r < m.rows; ++r) {
            const double *src = m.ptr<double>(r);
            cv::Vec3b *dst = out[r];
            for (int c = 0; c < m.cols; ++c) {
                const double v = src[c];
                if (v < min || v > max)
                    continue;
                // Subtracting the floor leaves the fraction of a turn for negative values as well:
                // -0.25 turns become 0.75.
                const double t = v / period;
                ktdefs::hue2RGB(t - std::floor(t), 0.0, 1.0, dst[c].val);
            }
        }
        return out;
    }
    // The remainder is taken by the integer part of the period, which must be
    // at least 1.
    if (!(period >= 1.0) || period > double(INT_MAX)) {
        qDebug() << "cv::matrix2ColorCyclic"
                 << " Period too small for integer values: " << period;
        return out;
    }
    // The check above keeps the period between 1 and INT_MAX, so the cast does not overflow and
    // the remainder is not taken by zero.
    const int P = int(period);
    for (int r = 0; r < m.rows; ++r) {
        const int *src = m.ptr<int>(r);
        cv::Vec3b *dst = out[r];
        for (int c = 0; c < m.cols; ++c) {
            const int v = src[c];
            if (double(v) < min || double(v) > max)
                continue;
            // With period 360, the value 370 leaves the remainder 10 and gets the hue at 10 / 360,
            // the same as the value 10.
            ktdefs::hue2RGB(double(v % P) / period, 0.0, 1.0, dst[c].val);
        }
    }
    return out;
}

namespace {

// Grey value of a scaled offset: values beyond the range clamp instead of
// wrapping round (a slightly too bright value must not turn black).
inline uchar grayOf(double x)
{
    if (!(x > 0.0))
        return 0; // also NaN
    if (x >= 255.0)
        return 255;
    return uchar(x);
}

} // namespace

// Maps min to 0 and max to 255 and cuts the fraction: in the range 0 to 200 the value 100 gives
// 127.5 and so 127. A CV_8U matrix is returned as it is, sharing its data with m, and the range is
// not applied to it or to CV_8UC3.
cv::Mat_<unsigned char> matrix2Gray(const cv::Mat &m, double min, double max)
{
    if (isEmptyMat(m))
        return cv::Mat_<unsigned char>();
    if (m.type() == CV_8U)
        return cv::Mat_<unsigned char>(m);

    cv::Mat_<unsigned char> out(m.rows, m.cols, uchar(0));
    switch (m.type()) {
    case CV_8UC3:
        // The sum is formed in int, so three channels of 255 do not overflow. The plain mean does
        // not depend on the channel order.
        for (int r = 0; r < m.rows; ++r) {
            const cv::Vec3b *src = m.ptr<cv::Vec3b>(r);
            uchar *dst = out[r];
            for (int c = 0; c < m.cols; ++c)
                dst[c] = uchar((int(src[c][0]) + src[c][1] + src[c][2]) / 3);
        }
        break;
    case CV_32F: {
        settleRange(m, min, max);
        // Offset and scale are rounded to float, and the elements are scaled in float. In double,
        // a product close to a whole number could be cut to the neighbouring grey value.
        const float fmin = float(min);
        const float fscale = float(255.0 / (max - min));
        for (int r = 0; r < m.rows; ++r) {
            const float *src = m.ptr<float>(r);
            uchar *dst = out[r];
            for (int c = 0; c < m.cols; ++c)
                dst[c] = grayOf(double((src[c] - fmin) * fscale));
        }
        break;
    }
    case CV_64F: {
        settleRange(m, min, max);
        const double scale = 255.0 / (max - min);
        for (int r = 0; r < m.rows; ++r) {
            const double *src = m.ptr<double>(r);
            uchar *dst = out[r];
            for (int c = 0; c < m.cols; ++c)
                dst[c] = grayOf((src[c] - min) * scale);
        }
        break;
    }
    default:
        qDebug() << "cv::matrix2Gray"
                 << " Type not supported yet: " << m.type();
        break;
    }
    return out;
}

// ---- Text form ----

QString mat2QString(cv::Mat m, int precision)
{
    // The text holds the elements row by row with single spaces between them and says nothing of
    // the shape, so QString2Mat has to be given rows and columns. Empty matrices and unsupported
    // types both give an empty string.
    if (isEmptyMat(m))
        return QString();
    const int type = m.type();
    if (type != CV_64F && type != CV_32F && type != CV_32S && type != CV_8U)
        return QString();

    QString text;
    QTextStream ts(&text);
    // In fixed notation the precision counts digits after the decimal point, not significant
    // digits, so a value like 1e-20 is written as zeros even with 16 digits.
    ts.setRealNumberNotation(QTextStream::FixedNotation);
    if (type == CV_64F)
        ts.setRealNumberPrecision(precision < 0 ? 16 : precision);
    else if (type == CV_32F)
        ts.setRealNumberPrecision(precision < 0 ? 7 : precision);

    bool first = true;
    for (int r = 0; r < m.rows; ++r) {
        const uchar *row = m.ptr(r);
        for (int c = 0; c < m.cols; ++c) {
            if (!first)
                ts << ' ';
            first = false;
            switch (type) {
            case CV_64F:
                ts << reinterpret_cast<const double *>(row)[c];
                break;
            case CV_32F:
                ts << double(reinterpret_cast<const float *>(row)[c]);
                break;
            case CV_32S:
                ts << reinterpret_cast<const int *>(row)[c];
                break;
            default:
                ts << int(row[c]);
                break;
            }
        }
    }
    // The return value is settled before ts is destroyed, so anything still buffered has to reach
    // text now.
    ts.flush();
    return text;
}

// Gives CV_64F whatever type the text was written from. Any mixture of spaces and line breaks
// separates the numbers, and a count other than rows * cols returns a 0 x 0 matrix.
cv::Mat QString2Mat(QString text, int rows, int cols)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts = text.trimmed().split(blanks, Qt::SkipEmptyParts);
    // The product is formed in 64 bits, because two large int sizes could overflow and happen to
    // match the count.
    if (rows < 0 || cols < 0 || qint64(parts.size()) != qint64(rows) * cols)
        return cv::Mat(0, 0, CV_64F);
    cv::Mat result(rows, cols, CV_64F);
    // A newly allocated matrix is continuous, so it can be filled as one array in row order.
    double *data = result.ptr<double>();
    for (int i = 0; i < parts.size(); ++i)
        data[i] = parts[i].toDouble();
    return result;
}

} // namespace cv
