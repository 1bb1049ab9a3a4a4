#pragma once

// Solver of the sparse, symmetric normal equations N x = n of the
// registration's least-squares adjustment, by LU factorisation. The factors
// that setSystem makes to judge the system serve the solve and the
// covariance that follow, until the next system.
// The covariance of the leading parameters (the scans' poses) comes from the
// Cholesky factor of their reduced normal matrix where the trailing ones
// (points) are tied to them only.

#include <Eigen/Sparse>

#include <opencv2/core.hpp>

#include <memory>

namespace nnsolver {
class Factorisation;
} // namespace nnsolver

class NnSolver
{
public:
    // Reciprocal condition estimates (smallest over largest pivot magnitude)
    // below this make a system unusable: its solution would be dominated by
    // rounding and carry no information into the scan poses.
    static constexpr double minConditionEstimate = 1e-14;

    NnSolver();
    ~NnSolver();
    NnSolver(const NnSolver &) = delete;
    NnSolver &operator=(const NnSolver &) = delete;

    // Adds value to every diagonal element, inserting missing ones; 0 changes nothing.
    static void addToDiagonal(Eigen::SparseMatrix<double> &N, double value);

    // Copies N and shares rhs (an n x 1 column). True when the system is
    // regular with a positive determinant and a usable condition estimate;
    // false for singular, ill-conditioned, negative or mismatched systems. A
    // system of matching sizes is kept either way.
    bool setSystem(const Eigen::SparseMatrix<double> &N, const cv::Mat &rhs);
    // The determinant's mantissa (1 <= |m| < 10, 0 when singular), from
    // factors made afresh; also refreshes conditionEstimate().
    double determinant();
    // Smallest over largest pivot magnitude of the last factorisation that
    // determinant() made, after the factorisation's row scaling.
    double conditionEstimate() const { return condition; }
    // The solution x (n x 1), or an empty matrix when the system is singular,
    // ill-conditioned or the factorisation fails.
    cv::Mat_<double> solve();
    // The leading count x count block of N^-1, or an empty matrix as for
    // solve(); computed on up to threads threads, the same bits on any
    // number. Where the parameters after count fall into blocks of three
    // tied to none but the leading ones, they are reduced out and the
    // reduced matrix is inverted densely; otherwise each column is solved
    // with the LU factors.
    cv::Mat invert(int count, int threads = 1);

    // The normal matrix of the leading count parameters with the trailing
    // ones reduced out (N11 - N12 N22^-1 N21), where the trailing ones fall
    // into 3 x 3 blocks that no entry ties to one another: points seen from
    // scans. False, with reduced untouched, where they do not or a block is
    // not positive definite.
    static bool reduceTrailingPoints(const Eigen::SparseMatrix<double> &N, int count,
                                     Eigen::SparseMatrix<double> &reduced);

    const Eigen::SparseMatrix<double> &normalMatrix() const { return normal; }

private:
    // The LU factors of the system: made anew for each system, once.
    const nnsolver::Factorisation &factorised();

    Eigen::SparseMatrix<double> normal;
    cv::Mat_<double> rhs;
    double condition;
    std::unique_ptr<nnsolver::Factorisation> factors;
};

namespace cv {

// Adds the rows x cols block of the dense CV_64F src at (srcRow, srcCol) into
// dst at (dstRow, dstCol); zero elements create no entries. A block outside
// either matrix is logged and adds nothing.
void addSubMatrixSparse(const cv::Mat &src, int srcRow, int srcCol, int rows, int cols, int dstRow,
                        int dstCol, Eigen::SparseMatrix<double> &dst);

} // namespace cv
