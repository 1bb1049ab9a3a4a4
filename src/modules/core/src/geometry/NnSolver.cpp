#include "geometry/NnSolver.h"

#include "foundation/cputimer.h"
#include "foundation/parallelFor.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QString>

#include <umfpack.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace {

QString statusText(int status)
{
    switch (status) {
    case UMFPACK_OK:
        return "OK";
    case UMFPACK_WARNING_singular_matrix:
        return QString("Code %1 Singular").arg(status);
    case UMFPACK_WARNING_determinant_underflow:
        return QString("Code %1 Determinant underflow").arg(status);
    case UMFPACK_WARNING_determinant_overflow:
        return QString("Code %1 Determinant overflow").arg(status);
    case UMFPACK_ERROR_out_of_memory:
        return QString("Code %1 Out of memory").arg(status);
    case UMFPACK_ERROR_invalid_matrix:
        return QString("Code %1 Invalid matrix").arg(status);
    case UMFPACK_ERROR_argument_missing:
        return QString("Code %1 Argument missing").arg(status);
    case UMFPACK_ERROR_different_pattern:
        return QString("Code %1 Different pattern").arg(status);
    default:
        return QString("Code %1 Error").arg(status);
    }
}

// One LU factorisation of a compressed n x n matrix, freed when it goes.
class Factorisation
{
public:
    explicit Factorisation(const Eigen::SparseMatrix<double> &N) : A(N)
    {
        umfpack_di_defaults(control);
        const int n = int(A.rows());
        status = umfpack_di_symbolic(n, n, A.outerIndexPtr(), A.innerIndexPtr(), A.valuePtr(),
                                     &symbolic, control, info);
        if (status != UMFPACK_OK)
            return;
        status = umfpack_di_numeric(A.outerIndexPtr(), A.innerIndexPtr(), A.valuePtr(), symbolic,
                                    &numeric, control, info);
    }
    ~Factorisation()
    {
        if (numeric)
            umfpack_di_free_numeric(&numeric);
        if (symbolic)
            umfpack_di_free_symbolic(&symbolic);
    }
    Factorisation(const Factorisation &) = delete;
    Factorisation &operator=(const Factorisation &) = delete;

    // A factorisation that solves reliably: regular and not ill-conditioned.
    bool usable() const
    {
        return numeric != nullptr && status == UMFPACK_OK &&
               info[UMFPACK_RCOND] >= NnSolver::minConditionEstimate;
    }
    double conditionEstimate() const { return info[UMFPACK_RCOND]; }

    int solve(const double *b, double *x) { return solve(b, x, info); }
    // The factors are only read: solves with their own statistics may run
    // side by side.
    int solve(const double *b, double *x, double (&statistics)[UMFPACK_INFO]) const
    {
        return umfpack_di_solve(UMFPACK_A, A.outerIndexPtr(), A.innerIndexPtr(), A.valuePtr(), x, b,
                                numeric, control, statistics);
    }

    const Eigen::SparseMatrix<double> &A;
    void *symbolic = nullptr;
    void *numeric = nullptr;
    int status = UMFPACK_OK;
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
};

bool allFinite(const cv::Mat &m)
{
    return cv::checkRange(m, true, nullptr, -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::max());
}

} // namespace

NnSolver::NnSolver() : condition(0.0)
{}

void NnSolver::addToDiagonal(Eigen::SparseMatrix<double> &N, double value)
{
    if (value == 0.0)
        return;
    const Eigen::Index n = std::min(N.rows(), N.cols());
    for (Eigen::Index i = 0; i < n; ++i)
        N.coeffRef(i, i) += value;
}

bool NnSolver::setSystem(const Eigen::SparseMatrix<double> &N, const cv::Mat &b)
{
    if (N.rows() != N.cols() || N.rows() == 0 || b.rows != N.rows() || b.cols != 1 ||
        b.channels() != 1) {
        qWarning() << "NnSolver::setSystem"
                   << "system of" << N.rows() << "x" << N.cols() << "with a right-hand side of"
                   << b.rows << "x" << b.cols;
        normal = Eigen::SparseMatrix<double>();
        rhs = cv::Mat_<double>();
        return false;
    }
    normal = N;
    normal.makeCompressed();
    if (b.type() == CV_64F && b.isContinuous()) {
        rhs = b;
    } else {
        cv::Mat d;
        b.convertTo(d, CV_64F);
        rhs = d;
    }
    // A positive determinant alone says nothing about a system whose last
    // pivot is rounding noise: its condition estimate must pass as well.
    const double mantissa = determinant();
    if (mantissa > 1e-6 && condition < minConditionEstimate)
        qWarning() << "NnSolver::setSystem"
                   << "ill-conditioned system, condition estimate" << condition;
    return mantissa > 1e-6 && condition >= minConditionEstimate;
}

double NnSolver::determinant()
{
    condition = 0.0;
    if (normal.rows() == 0 || normal.rows() != normal.cols())
        return 0.0;
    Factorisation f(normal);
    condition = f.numeric ? f.conditionEstimate() : 0.0;
    double mantissa = 0.0, exponent = 0.0;
    if (f.numeric) {
        const int status = umfpack_di_get_determinant(&mantissa, &exponent, f.numeric, f.info);
        if (status != UMFPACK_OK && status != UMFPACK_WARNING_singular_matrix &&
            status != UMFPACK_WARNING_determinant_underflow &&
            status != UMFPACK_WARNING_determinant_overflow)
            mantissa = 0.0;
    }
    qDebug() << "Determinant: " << mantissa;
    return mantissa;
}

cv::Mat_<double> NnSolver::solve()
{
    TicTocHelper timer("");
    const int n = int(normal.rows());
    if (n == 0 || rhs.rows != n) {
        qWarning() << "NnSolver::solve"
                   << "no system to solve";
        return cv::Mat_<double>();
    }
    cv::Mat_<double> x = cv::Mat_<double>::zeros(n, 1);
    Factorisation f(normal);
    int status = f.status;
    if (f.numeric)
        status = f.solve(rhs.ptr<double>(), x.ptr<double>());
    qDebug() << "NnSolver::solve() - ErrorCode: " << statusText(status);
    timer.setText(QString("NnSolve (%1x%2)").arg(n).arg(n));
    if (!f.usable() || status != UMFPACK_OK || !allFinite(x)) {
        qWarning() << "NnSolver::solve"
                   << "the normal equations are singular or ill-conditioned"
                   << "(" << statusText(status) << ", condition estimate" << f.conditionEstimate()
                   << "); no solution";
        return cv::Mat_<double>();
    }
    return x;
}

cv::Mat NnSolver::invert(int count, int threads)
{
    TicTocHelper timer("NnSolver::invert");
    const int n = int(normal.rows());
    if (n == 0 || count < 1 || count > n) {
        qWarning() << "NnSolver::invert"
                   << "cannot invert" << count << "of" << n << "parameters";
        return cv::Mat();
    }
    cv::Mat R(count, count, CV_64F);
    Factorisation f(normal);
    if (!f.usable()) {
        qWarning() << "NnSolver::invert"
                   << "the normal equations are singular or ill-conditioned"
                   << "(" << statusText(f.status) << ", condition estimate" << f.conditionEstimate()
                   << ")";
        return cv::Mat();
    }
    // One solve per column, each on its own: the 6,000 columns of a
    // thousand scans' poses took a hundred seconds on one core, and any
    // number of workers gives the same bits.
    const int workers = std::max(1, std::min(threads, count));
    std::vector<cv::Mat_<double>> units(static_cast<size_t>(workers));
    std::vector<cv::Mat_<double>> solutions(static_cast<size_t>(workers));
    std::atomic<bool> failed{false};
    std::atomic<int> failure{UMFPACK_OK};
    ktdefs::parallelFor(count, workers, [&](int i, int w) {
        if (failed.load())
            return;
        cv::Mat_<double> &b = units[size_t(w)], &y = solutions[size_t(w)];
        if (b.empty()) {
            b = cv::Mat_<double>::zeros(n, 1);
            y.create(n, 1);
        }
        b(i) = 1.0;
        double statistics[UMFPACK_INFO];
        const int status = f.solve(b.ptr<double>(), y.ptr<double>(), statistics);
        b(i) = 0.0;
        if (status != UMFPACK_OK || !allFinite(y)) {
            if (status != UMFPACK_OK)
                failure.store(status);
            failed.store(true);
            return;
        }
        for (int r = 0; r < count; ++r)
            R.at<double>(r, i) = y(r);
    });
    if (failed.load()) {
        qWarning() << "NnSolver::invert" << statusText(failure.load());
        return cv::Mat();
    }
    return R;
}

namespace cv {

void addSubMatrixSparse(const cv::Mat &src, int srcRow, int srcCol, int rows, int cols, int dstRow,
                        int dstCol, Eigen::SparseMatrix<double> &dst)
{
    if (src.type() != CV_64F || rows < 0 || cols < 0 || srcRow < 0 || srcCol < 0 || dstRow < 0 ||
        dstCol < 0 || srcRow + rows > src.rows || srcCol + cols > src.cols ||
        dstRow + rows > dst.rows() || dstCol + cols > dst.cols()) {
        qWarning() << "cv::addSubMatrixSparse"
                   << "block" << rows << "x" << cols << "from" << srcRow << srcCol << "to" << dstRow
                   << dstCol << "does not fit";
        return;
    }
    for (int i = 0; i < rows; ++i) {
        const double *row = src.ptr<double>(srcRow + i) + srcCol;
        for (int j = 0; j < cols; ++j) {
            if (row[j] != 0.0)
                dst.coeffRef(dstRow + i, dstCol + j) += row[j];
        }
    }
}

} // namespace cv
