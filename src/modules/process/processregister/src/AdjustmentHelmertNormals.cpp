// Normal equations of the registration adjustment, accumulated sparsely from
// the observations' linearisations.

#include "AdjustmentHelmert.h"

#include "elements/ElementGHMHelmert.h"
#include "foundation/cputimer.h"
#include "foundation/parallelFor.h"

#include <QDebug>

#include <algorithm>
#include <vector>

namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

// What the observations of one piece add to N and b, in their order: summed
// into the system piece by piece in the order of the pieces, every element
// of N and b is the sum of the same terms in the same order on any number
// of workers, that of a single loop over the observations.
struct Share
{
    Triplets entries;
    std::vector<std::pair<int, double>> rhs;
};

// Observations of one piece: enough that handing a piece out costs little
// beside its products, few enough that a thousand scans' features give
// every worker many.
constexpr int kPiece = 256;

// Only non-zero elements make entries, so N's pattern follows the
// observation graph (scans coupled through the points they see).
void addBlock(const cv::Mat &src, int srcRow, int srcCol, int rows, int cols, int dstRow,
              int dstCol, int size, Triplets &t)
{
    if (dstRow < 0 || dstCol < 0 || dstRow + rows > size || dstCol + cols > size) {
        qDebug() << "cv::addSubMatrixSparse"
                 << " Error: dest matrix to small";
        return;
    }
    for (int r = 0; r < rows; ++r) {
        const double *row = src.ptr<double>(srcRow + r) + srcCol;
        for (int c = 0; c < cols; ++c) {
            if (row[c] != 0.0) {
                t.emplace_back(dstRow + r, dstCol + c, row[c]);
            }
        }
    }
}

void addRows(const cv::Mat &src, int srcRow, int rows, int dstRow, int size,
             std::vector<std::pair<int, double>> &b)
{
    if (dstRow < 0 || dstRow + rows > size) {
        qDebug() << "cv::addSubMatrix"
                 << " Error: dest matrix to small";
        return;
    }
    for (int r = 0; r < rows; ++r) {
        b.emplace_back(dstRow + r, src.at<double>(srcRow + r));
    }
}

cv::Mat inverseLU(const cv::Mat &m)
{
    cv::Mat inv;
    cv::invert(m, inv, cv::DECOMP_LU);
    return inv;
}

// Linearises the enabled observation at x and adds its terms to the share.
void addObservation(ElementGHMBase &o, const cv::Mat_<double> &x, int D, Share &share)
{
    Triplets &t = share.entries;
    auto &b = share.rhs;
    switch (o.getType()) {
    case ElementType::GHMPoint: {
        o.evaluate(x);
        const int p = o.Sub;
        addBlock(o.condWeight, 0, 0, 3, 3, p, p, D, t);
        addRows(cv::Mat(o.condWeight * o.cg), 0, 3, p, D, b);
        break;
    }
    case ElementType::GHMHelmert: {
        o.evaluate(x);
        const int s = o.Sub;
        const int q = static_cast<ElementGHMHelmert &>(o).SubX;
        const cv::Mat JtW = o.JA.t() * o.condWeight;
        const cv::Mat E = JtW * o.JA;
        const cv::Mat d = JtW * o.cg;
        addBlock(E, 0, 0, 6, 6, s, s, D, t);
        addBlock(E, 6, 6, 3, 3, q, q, D, t);
        addBlock(E, 0, 6, 6, 3, s, q, D, t);
        addBlock(E, 6, 0, 3, 6, q, s, D, t);
        addRows(d, 0, 6, s, D, b);
        addRows(d, 6, 3, q, D, b);
        break;
    }
    case ElementType::GHMAbsolute6:
    case ElementType::GHMInclinometer: {
        o.evaluate(x);
        o.condWeight = inverseLU(o.Czz);
        const int n = o.getType() == ElementType::GHMAbsolute6 ? 6 : 2;
        addBlock(o.condWeight, 0, 0, n, n, o.Sub, o.Sub, D, t);
        addRows(cv::Mat(o.condWeight * o.cg), 0, n, o.Sub, D, b);
        break;
    }
    default:
        break;
    }
}

int pieces(int count)
{
    return (count + kPiece - 1) / kPiece;
}

} // namespace

bool AdjustmentHelmert::buildNormalEquationSystemSparse(cv::Mat_<double> x,
                                                        Eigen::SparseMatrix<double> &N,
                                                        cv::Mat_<double> &b)
{
    TicTocHelper timer("AdjustmentHelmert::buildNormalEquationSystemSparse");
    if (isTryStop()) {
        return false;
    }
    const int s6 = 6 * scans.size();
    const int D = s6 + 3 * ((x.rows - s6) / 3);
    if (b.empty()) {
        b = cv::Mat_<double>::zeros(D, 1);
    } else {
        b.setTo(0.0);
    }
    // Each observation reads x and writes only its own linearisation, so
    // the pieces are linearised side by side; a thousand scans' normal
    // equations took a quarter of a second an iteration on one core.
    std::vector<Share> shares(size_t(pieces(observations.size())));
    ktdefs::parallelFor(int(shares.size()), workers(), [&](int p, int) {
        Share &share = shares[size_t(p)];
        const int first = p * kPiece, end = std::min(int(observations.size()), first + kPiece);
        share.entries.reserve(size_t(end - first) * 81);
        for (int k = first; k < end; ++k) {
            const auto &o = observations.at(k);
            if (o && o->isEnabled()) {
                addObservation(*o, x, D, share);
            }
        }
    });
    size_t entries = 0;
    for (const Share &share : shares) {
        entries += share.entries.size();
    }
    Triplets t;
    t.reserve(entries);
    for (Share &share : shares) {
        t.insert(t.end(), share.entries.begin(), share.entries.end());
        Triplets().swap(share.entries);
        for (const auto &[row, value] : share.rhs) {
            b(row) += value;
        }
    }
    N.resize(D, D);
    N.setFromTriplets(t.begin(), t.end());
    N.makeCompressed();
    return true;
}

double computeResidualSquareSum(QList<std::shared_ptr<ElementGHMBase>> observations,
                                cv::Mat_<double> dx, double factor, int threads)
{
    const cv::Mat dxf = dx * factor;
    // Each observation renews its own residuals; the terms are summed in
    // the observations' order, the same bits on any number of workers.
    std::vector<double> terms(size_t(observations.size()), 0.0);
    ktdefs::parallelFor(pieces(observations.size()), std::max(1, threads), [&](int p, int) {
        const int first = p * kPiece, end = std::min(int(observations.size()), first + kPiece);
        for (int k = first; k < end; ++k) {
            const auto &o = observations.at(k);
            o->computeResiduals(dxf);
            terms[size_t(k)] = cv::Mat(o->v.t() * inverseLU(o->Czz) * o->v).at<double>(0);
        }
    });
    double omega = 0.0;
    for (const double term : terms) {
        omega += term;
    }
    return omega;
}

void AdjustmentHelmert::linearise(const cv::Mat_<double> &x)
{
    const cv::Mat_<double> none = cv::Mat_<double>::zeros(x.rows, 1);
    ktdefs::parallelFor(pieces(observations.size()), workers(), [&](int p, int) {
        const int first = p * kPiece, end = std::min(int(observations.size()), first + kPiece);
        for (int k = first; k < end; ++k) {
            const auto &o = observations.at(k);
            o->evaluate(x);
            o->computeResiduals(none);
        }
    });
}

int AdjustmentHelmert::workers() const
{
    return threads > 0 ? threads : ktdefs::workerThreads();
}
