#pragma once

// Free helpers over cv::Mat: block copies and assembly, element statistics,
// quantisation of coordinate layers into 8-bit planes, mapping of values to
// display pictures, and the blank-separated text form of matrices.
//
// None of them throws for bad input: they log one debug line that starts with
// the function's name and return a neutral result (false, 0, -1, an empty
// matrix or the documented default).

#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <cstdint>

namespace cv {

// ---- Sub-matrices, assembly and element helpers ----

// Copies the rows x cols block at (srcRow, srcCol) of src to (dstRow, dstCol)
// of dst. Only element sizes must agree (a CV_32S block lands bit for bit in a
// CV_32F matrix); both matrices must be continuous and not cut out of others.
void setSubMatrix(const cv::Mat &src, uint32_t srcRow, uint32_t srcCol, uint32_t rows,
                  uint32_t cols, uint32_t dstRow, uint32_t dstCol, cv::Mat &dst);
// [A B; C D]; size != 0 gives a size x size matrix with the blocks top-left.
cv::Mat blockMatrix(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C, const cv::Mat &D,
                    int size = 0, const cv::Scalar &fill = cv::Scalar(0));
// 4 x N CV_64F, column i = point i (each 4 x 1 CV_64F).
cv::Mat pointList2Mat(QList<cv::Mat> &points);
cv::Mat createHomPoint(double x, double y, double z, double w);
// The triples of a CV_64FC3 matrix that are not all equal to invalid, as 4 x M.
cv::Mat points2Hom(const cv::Mat &xyz, double invalid);
cv::Mat selectColumns(const cv::Mat &m, const cv::Mat &mask);
// n distinct randomly chosen columns of m (RANSAC-style sampling); empty when
// m has fewer than n columns.
cv::Mat randomColumns(const cv::Mat &m, int n);
// n x n CV_64F with [v]x top-left, or empty for n < 3.
cv::Mat skewSymmetric(const cv::Mat &v, int n = 3);
bool isIdentity(cv::Mat_<double> m);
bool isSameMat(const cv::Mat &a, const cv::Mat &b);

// ---- Statistics and search ----

double matrixMax(const cv::Mat &m);
int matrixMaxI(const cv::Mat &m);
int matrixMinI(const cv::Mat &m);
void matrixMinMax(const cv::Mat &m, double &min, double &max);
// Linear indices of the extreme elements that differ from ignore; -1 when none.
void matrixMinMaxIIgnore(const cv::Mat &m, int &iMin, int &iMax, double ignore);
// Values of those elements; (DBL_MAX, -DBL_MAX) when there is none.
void matrixMinMaxIgnore(const cv::Mat &m, double &min, double &max, double ignore);
cv::Mat_<double> matrixMinMaxRow(const cv::Mat &m);
double matrixMeanIgnore(const cv::Mat &m, double ignore);
cv::Mat_<int> matrixFindVal(cv::Mat &m, double value);
QList<int> matrixFindValList(cv::Mat &m, double value, cv::Range &rows, cv::Range &cols);
int replaceValue(cv::Mat &m, double oldValue, double newValue);
double matrixSquareSum(const cv::Mat &m);
cv::Mat_<double> matrixSquareSumCol(const cv::Mat &m);
double crossCorrelationIgnore(const cv::Mat &a, const cv::Mat &b, unsigned *n, double ignore);
double conditionRatio(const cv::Mat_<double> &m);

// ---- Quantisation ----

// Number of bits the range (max - min) / step needs; 0 for an empty, negative
// or NaN range.
int quantisationBits(double min, double max, double step);
// Splits a CV_32F or CV_64F layer into floor(bits / 8) + 1 CV_8U planes, least
// significant byte first; elements equal to invalid get the all-ones code.
// Elements from filled on (in row order, of a continuous m) are known to be
// +0.0, as after an unordered cloud's points, and get their code at once.
bool quantisize(cv::Mat &m, QList<cv::Mat> &layers, double min, double max, double step,
                double invalid, size_t filled = SIZE_MAX);
// Puts planes back together into out (created by the caller with the wanted
// size and type); all-ones codes become invalid.
bool dequantisize(QList<cv::Mat> &layers, cv::Mat &out, double min, double step, double invalid);

// ---- Matrix to image mapping ----

// Colour picture on the hue ramp (low end blue-violet, high end red; outside
// the range and NaN black). min = max = 0 takes the matrix's own range. CV_8U
// becomes grey, CV_8UC3 is returned as it is (sharing its data), and normal
// images (CV_32FC3, CV_64FC3, components in [-1, 1]) map each component to a
// channel.
cv::Mat_<cv::Vec3b> matrix2Color(const cv::Mat &m, double min = 0.0, double max = 0.0,
                                 bool logScale = false);
// The hue ramp repeated every period units (CV_64F and CV_32S).
cv::Mat_<cv::Vec3b> matrix2ColorCyclic(const cv::Mat &m, double min, double max, double period);
// Grey picture of the range [min, max]; values beyond it clamp to 0 or 255 and
// NaN becomes 0. CV_8U is returned as it is (sharing its data).
cv::Mat_<unsigned char> matrix2Gray(const cv::Mat &m, double min = 0.0, double max = 0.0);

// ---- Text form ----

// All elements as one line of blank-separated numbers (fixed notation for
// reals: precision < 0 gives 16 digits for CV_64F and 7 for CV_32F).
QString mat2QString(cv::Mat m, int precision = -1);
// rows x cols CV_64F from blank-separated numbers; empty when the count differs.
cv::Mat QString2Mat(QString text, int rows, int cols);

} // namespace cv
