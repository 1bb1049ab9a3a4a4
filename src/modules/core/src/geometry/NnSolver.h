#pragma once

// Solver of the sparse, symmetric normal equations N x = n of the
// registration's least-squares adjustment, by LU factorisation. Every
// operation factorises afresh and frees the factorisation before it returns.

#include <Eigen/Sparse>

#include <opencv2/core.hpp>

class NnSolver
{
public:
    // Reciprocal condition estimates (smallest over largest pivot magnitude)
    // below this make a system unusable: its solution would be dominated by
    // rounding and carry no information into the scan poses.
    static constexpr double minConditionEstimate = 1e-14;

    NnSolver();

    // Adds value to every diagonal element, inserting missing ones; 0 changes nothing.
    static void addToDiagonal(Eigen::SparseMatrix<double> &N, double value);

    // Copies N and shares rhs (an n x 1 column). True when the system is
    // regular with a positive determinant and a usable condition estimate;
    // false for singular, ill-conditioned, negative or mismatched systems. A
    // system of matching sizes is kept either way.
    bool setSystem(const Eigen::SparseMatrix<double> &N, const cv::Mat &rhs);
    // The determinant's mantissa (1 <= |m| < 10, 0 when singular); also
    // refreshes conditionEstimate().
    double determinant();
    // Smallest over largest pivot magnitude of the last factorisation that
    // determinant() made, after the factorisation's row scaling.
    double conditionEstimate() const { return condition; }
    // The solution x (n x 1), or an empty matrix when the system is singular,
    // ill-conditioned or the factorisation fails.
    cv::Mat_<double> solve();
    // The leading count x count block of N^-1, or an empty matrix as for
    // solve(); its columns are solved on up to threads threads.
    cv::Mat invert(int count, int threads = 1);

    const Eigen::SparseMatrix<double> &normalMatrix() const { return normal; }

private:
    Eigen::SparseMatrix<double> normal;
    cv::Mat_<double> rhs;
    double condition;
};

namespace cv {

// Adds the rows x cols block of the dense CV_64F src at (srcRow, srcCol) into
// dst at (dstRow, dstCol); zero elements create no entries. A block outside
// either matrix is logged and adds nothing.
void addSubMatrixSparse(const cv::Mat &src, int srcRow, int srcCol, int rows, int cols, int dstRow,
                        int dstCol, Eigen::SparseMatrix<double> &dst);

} // namespace cv
