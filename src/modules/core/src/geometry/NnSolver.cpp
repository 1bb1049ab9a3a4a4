#include "geometry/NnSolver.h"

#include "foundation/cputimer.h"
#include "foundation/parallelFor.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QString>

#include <Eigen/Dense>

#include <omp.h>
#include <umfpack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace nnsolver {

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
        rcond = info[UMFPACK_RCOND];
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
               rcond >= NnSolver::minConditionEstimate;
    }
    double conditionEstimate() const { return rcond; }

    // The factors are only read: solves with their own statistics may run
    // side by side, and any later solve gives the bits of the first.
    int solve(const double *b, double *x, double (&statistics)[UMFPACK_INFO]) const
    {
        return umfpack_di_solve(UMFPACK_A, A.outerIndexPtr(), A.innerIndexPtr(), A.valuePtr(), x, b,
                                numeric, control, statistics);
    }

    const Eigen::SparseMatrix<double> &A;
    void *symbolic = nullptr;
    void *numeric = nullptr;
    int status = UMFPACK_OK;
    double rcond = 0.0;
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
};

} // namespace nnsolver

using nnsolver::Factorisation;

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

bool allFinite(const cv::Mat &m)
{
    return cv::checkRange(m, true, nullptr, -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::max());
}

// Calls add(row, column, value) for every entry of the reduced normal matrix
// of the leading count parameters in the columns [first, last) and the rows
// from top on: those of N11 first, then each point's share -N12 C^-1 N21 in
// the order of the points, its terms computed in Real. False where a
// trailing entry ties a point to another one or a point's block is not
// positive definite.
template <typename Real, typename Add>
bool reducePoints(const Eigen::SparseMatrix<double> &N, int count, int first, int last, int top,
                  const Add &add)
{
    const int n = int(N.rows());
    if (N.cols() != n || count < 1 || count > n || (n - count) % 3 != 0)
        return false;
    for (int c = first; c < last; ++c) {
        for (Eigen::SparseMatrix<double>::InnerIterator it(N, c); it; ++it) {
            if (it.row() >= top && it.row() < count)
                add(int(it.row()), c, Real(it.value()));
        }
    }
    using Row = Eigen::Matrix<Real, 1, 3>;
    using Block = Eigen::Matrix<Real, 3, 3>;
    std::vector<std::pair<int, Row>> coupling;
    for (int q = count; q + 3 <= n; q += 3) {
        Block C = Block::Zero();
        coupling.clear();
        bool inside = false;
        for (int c = 0; c < 3; ++c) {
            for (Eigen::SparseMatrix<double>::InnerIterator it(N, q + c); it; ++it) {
                const int r = int(it.row());
                if (r >= q && r < q + 3) {
                    C(r - q, c) = it.value();
                } else if (r < count) {
                    auto found = std::find_if(coupling.begin(), coupling.end(),
                                              [r](const auto &e) { return e.first == r; });
                    if (found == coupling.end()) {
                        coupling.emplace_back(r, Row::Zero());
                        found = coupling.end() - 1;
                    }
                    found->second(c) = it.value();
                    inside = inside || (r >= first && r < last);
                } else {
                    return false;
                }
            }
        }
        const Eigen::LLT<Block> point(C);
        if (point.info() != Eigen::Success)
            return false;
        if (!inside)
            continue;
        const Block inverse = point.solve(Block::Identity());
        for (const auto &[r1, b1] : coupling) {
            if (r1 < top)
                continue;
            const Row w = b1 * inverse;
            for (const auto &[r2, b2] : coupling) {
                if (r2 >= first && r2 < last)
                    add(r1, r2, -w.dot(b2));
            }
        }
    }
    return true;
}

// Eigen spreads a large product over OpenMP threads of its own, as many as
// the machine has; inside a worker of ours that would multiply the threads.
// Each tile's product runs on the worker that holds it.
class SingleThreadedProducts
{
public:
    SingleThreadedProducts() : before(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SingleThreadedProducts() { omp_set_num_threads(before); }
    SingleThreadedProducts(const SingleThreadedProducts &) = delete;
    SingleThreadedProducts &operator=(const SingleThreadedProducts &) = delete;

private:
    int before;
};

// A dense symmetric matrix cut into square tiles. A tile is large enough for
// its products to run at the speed of the machine's kernels and small enough
// that a thousand scans' poses give thirty tiles a side to share among the
// workers; its size is fixed, so that every element is summed in the same
// order on any number of workers.
struct Tiles
{
    static constexpr int size = 192;

    Eigen::Map<Eigen::MatrixXd> A;
    int count;

    explicit Tiles(double *data, int n) : A(data, n, n), count((n + size - 1) / size) {}
    int first(int t) const { return t * size; }
    int extent(int t) const { return std::min(size, int(A.rows()) - t * size); }
    Eigen::Block<Eigen::Map<Eigen::MatrixXd>> at(int i, int j)
    {
        return A.block(first(i), first(j), extent(i), extent(j));
    }
};

// The lower Cholesky factor L of the positive definite matrix in place, one
// column of tiles after the other: its diagonal tile, the tiles below it, then
// the trailing tiles on the workers. The diagonal tiles end with zeros above
// their diagonal; the other tiles above the diagonal are left as they were.
// False where a pivot is not positive or the smallest over the largest is
// below minRatio.
bool choleskyInPlace(Tiles &t, int threads, double minRatio)
{
    double smallest = std::numeric_limits<double>::infinity(), largest = 0.0;
    std::vector<std::pair<int, int>> trailing;
    for (int k = 0; k < t.count; ++k) {
        Eigen::MatrixXd L;
        {
            SingleThreadedProducts one;
            const Eigen::LLT<Eigen::MatrixXd> diagonal(Eigen::MatrixXd(t.at(k, k)));
            if (diagonal.info() != Eigen::Success)
                return false;
            L = diagonal.matrixL();
        }
        for (int i = 0; i < L.rows(); ++i) {
            const double pivot = L(i, i) * L(i, i);
            if (!(pivot > 0.0) || !std::isfinite(pivot))
                return false;
            smallest = std::min(smallest, pivot);
            largest = std::max(largest, pivot);
        }
        t.at(k, k) = L;
        ktdefs::parallelFor(t.count - k - 1, threads, [&](int i, int) {
            SingleThreadedProducts one;
            L.transpose().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(
                t.at(k + 1 + i, k));
        });
        trailing.clear();
        for (int i = k + 1; i < t.count; ++i) {
            for (int j = k + 1; j <= i; ++j)
                trailing.emplace_back(i, j);
        }
        ktdefs::parallelFor(int(trailing.size()), threads, [&](int p, int) {
            SingleThreadedProducts one;
            const auto [i, j] = trailing[size_t(p)];
            t.at(i, j).noalias() -= t.at(i, k) * t.at(j, k).transpose();
        });
    }
    return smallest >= minRatio * largest;
}

// L^-1 in place of the lower factor, from the last column of tiles to the
// first: with the trailing part already inverted (W22), the tiles below the
// diagonal one become -W22 L21 L11^-1, each tile of them on a worker of its
// own.
void invertLowerInPlace(Tiles &t, int threads)
{
    for (int j = t.count - 1; j >= 0; --j) {
        const int c = t.extent(j);
        Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(c, c);
        {
            SingleThreadedProducts one;
            Eigen::MatrixXd(t.at(j, j)).triangularView<Eigen::Lower>().solveInPlace(inverse);
        }
        inverse.triangularView<Eigen::StrictlyUpper>().setZero();
        if (j + 1 < t.count) {
            const int top = t.first(j + 1);
            const Eigen::MatrixXd panel = t.A.block(top, t.first(j), t.A.rows() - top, c);
            ktdefs::parallelFor(t.count - j - 1, threads, [&](int p, int) {
                SingleThreadedProducts one;
                const int i = j + 1 + p;
                Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(t.extent(i), c);
                for (int k = j + 1; k <= i; ++k)
                    sum.noalias() += t.at(i, k) * panel.middleRows(t.first(k) - top, t.extent(k));
                Eigen::MatrixXd tile(t.extent(i), c);
                tile.noalias() = sum * inverse;
                t.at(i, j) = -tile;
            });
        }
        t.at(j, j) = inverse;
    }
}

// W^T W of the lower W in place, the whole symmetric matrix: each tile of
// the lower half summed on a worker into the tile above the diagonal (which
// no sum reads), the diagonal tiles aside, then the lower half mirrored.
void multiplyTransposedInPlace(Tiles &t, int threads)
{
    std::vector<std::pair<int, int>> lower;
    for (int i = 0; i < t.count; ++i) {
        for (int j = 0; j <= i; ++j)
            lower.emplace_back(i, j);
    }
    std::vector<Eigen::MatrixXd> diagonal(size_t(t.count));
    ktdefs::parallelFor(int(lower.size()), threads, [&](int p, int) {
        SingleThreadedProducts one;
        const auto [i, j] = lower[size_t(p)];
        Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(t.extent(i), t.extent(j));
        for (int k = i; k < t.count; ++k)
            sum.noalias() += t.at(k, i).transpose() * t.at(k, j);
        if (i == j)
            diagonal[size_t(i)] = std::move(sum);
        else
            t.at(j, i) = sum.transpose();
    });
    ktdefs::parallelFor(int(lower.size()), threads, [&](int p, int) {
        const auto [i, j] = lower[size_t(p)];
        if (i == j) {
            const Eigen::MatrixXd &d = diagonal[size_t(i)];
            t.at(i, i) = d.triangularView<Eigen::Lower>();
            t.at(i, i).triangularView<Eigen::StrictlyUpper>() = d.transpose();
        } else {
            t.at(i, j) = t.at(j, i).transpose();
        }
    });
}

// The lower half of the reduced normal matrix into the tiles, a strip of
// columns on each worker. The points' shares cancel much of what N11 holds of
// the scans that saw them: with their terms and sums in double, the
// covariance of a grid of a thousand scans came out 1e-8 off, where the
// columns solved with the LU factors are 1e-10 off; in long double, each
// entry rounded once, it is as close as they are.
bool reduceInTiles(const Eigen::SparseMatrix<double> &N, Tiles &t, int threads)
{
    // Strips narrower than a tile keep each worker's sums to a few megabytes.
    constexpr int strip = 48;
    const int count = int(t.A.rows()), strips = (count + strip - 1) / strip;
    std::atomic<bool> reduced{true};
    ktdefs::parallelFor(strips, threads, [&](int j, int) {
        const int first = j * strip, width = std::min(strip, count - first);
        const int rows = count - first;
        std::vector<long double> sums(size_t(rows) * size_t(width), 0.0L);
        const bool ok = reducePoints<long double>(
            N, count, first, first + width, first, [&](int r, int c, long double v) {
                sums[size_t(c - first) * size_t(rows) + size_t(r - first)] += v;
            });
        if (!ok) {
            reduced = false;
            return;
        }
        for (int c = 0; c < width; ++c) {
            for (int r = 0; r < rows; ++r)
                t.A(first + r, first + c) = double(sums[size_t(c) * size_t(rows) + size_t(r)]);
        }
    });
    return reduced;
}

// The inverse of the normal matrix of the leading count parameters with the
// points reduced out: dense, since the inverse of a connected network is,
// and factorised in tiles shared among the workers. Empty where the points
// do not reduce out or the reduced matrix is not positive definite and
// conditioned.
cv::Mat invertReduced(const Eigen::SparseMatrix<double> &N, int count, int threads)
{
    cv::Mat R(count, count, CV_64F, cv::Scalar(0.0));
    // R is symmetric: its rows are read as columns.
    Tiles t(R.ptr<double>(), count);
    if (!reduceInTiles(N, t, threads))
        return cv::Mat();
    if (!choleskyInPlace(t, threads, NnSolver::minConditionEstimate))
        return cv::Mat();
    invertLowerInPlace(t, threads);
    multiplyTransposedInPlace(t, threads);
    if (!allFinite(R))
        return cv::Mat();
    return R;
}

// Each of the leading count columns of N^-1 solved on its own with the LU
// factors, on up to threads workers; any number of workers gives the same
// bits.
cv::Mat invertBySolves(const Factorisation &f, int count, int threads)
{
    const int n = int(f.A.rows());
    cv::Mat R(count, count, CV_64F);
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

} // namespace

NnSolver::NnSolver() : condition(0.0)
{}

NnSolver::~NnSolver() = default;

const Factorisation &NnSolver::factorised()
{
    if (!factors)
        factors = std::make_unique<Factorisation>(normal);
    return *factors;
}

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
        factors.reset();
        normal = Eigen::SparseMatrix<double>();
        rhs = cv::Mat_<double>();
        return false;
    }
    // The factors read the matrix they were made of: they go before it does.
    factors.reset();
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
    factors.reset();
    if (normal.rows() == 0 || normal.rows() != normal.cols())
        return 0.0;
    // An iteration of the adjustment judges its system and solves it: the
    // factors made here are those of the solve, one factorisation instead of
    // two.
    const Factorisation &f = factorised();
    condition = f.numeric ? f.conditionEstimate() : 0.0;
    double mantissa = 0.0, exponent = 0.0;
    if (f.numeric) {
        double statistics[UMFPACK_INFO];
        const int status = umfpack_di_get_determinant(&mantissa, &exponent, f.numeric, statistics);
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
    const Factorisation &f = factorised();
    int status = f.status;
    double statistics[UMFPACK_INFO];
    if (f.numeric)
        status = f.solve(rhs.ptr<double>(), x.ptr<double>(), statistics);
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
    // Solved column by column with the LU factors, a thousand scans' poses
    // took a minute on eight workers, every solve running through the points
    // too; with the points reduced out their inverse takes three dense
    // products of the poses' size.
    if (count < n) {
        // The LU factors are not read here and would stand beside the
        // inverse; the solves below make them again where needed.
        factors.reset();
        cv::Mat R = invertReduced(normal, count, std::max(1, threads));
        if (!R.empty())
            return R;
        qDebug() << "NnSolver::invert: the trailing parameters do not reduce out, solving" << count
                 << "columns";
    }
    return invertBySolves(factorised(), count, threads);
}

bool NnSolver::reduceTrailingPoints(const Eigen::SparseMatrix<double> &N, int count,
                                    Eigen::SparseMatrix<double> &reduced)
{
    std::vector<Eigen::Triplet<double>> entries;
    if (!reducePoints<double>(N, count, 0, count, 0, [&entries](int r, int c, double v) {
            entries.emplace_back(r, c, v);
        }))
        return false;
    reduced = Eigen::SparseMatrix<double>(count, count);
    reduced.setFromTriplets(entries.begin(), entries.end());
    return true;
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
