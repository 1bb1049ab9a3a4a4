// Normal equations of the registration adjustment, accumulated sparsely from
// the observations' linearisations.

#include "AdjustmentHelmert.h"

#include "elements/ElementGHMHelmert.h"
#include "foundation/cputimer.h"

#include <QDebug>

#include <vector>

namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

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

void addRows(const cv::Mat &src, int srcRow, int rows, int dstRow, cv::Mat_<double> &b)
{
    if (dstRow < 0 || dstRow + rows > b.rows) {
        qDebug() << "cv::addSubMatrix"
                 << " Error: dest matrix to small";
        return;
    }
    for (int r = 0; r < rows; ++r) {
        b(dstRow + r) += src.at<double>(srcRow + r);
    }
}

cv::Mat inverseLU(const cv::Mat &m)
{
    cv::Mat inv;
    cv::invert(m, inv, cv::DECOMP_LU);
    return inv;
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
    Triplets t;
    t.reserve(size_t(observations.size()) * 81);
    for (const auto &o : observations) {
        if (!o || !o->isEnabled()) {
            continue;
        }
        switch (o->getType()) {
        case ElementType::GHMPoint: {
            o->evaluate(x);
            const int p = o->Sub;
            addBlock(o->condWeight, 0, 0, 3, 3, p, p, D, t);
            addRows(cv::Mat(o->condWeight * o->cg), 0, 3, p, b);
            break;
        }
        case ElementType::GHMHelmert: {
            o->evaluate(x);
            const int s = o->Sub;
            const int q = std::static_pointer_cast<ElementGHMHelmert>(o)->SubX;
            const cv::Mat JtW = o->JA.t() * o->condWeight;
            const cv::Mat E = JtW * o->JA;
            const cv::Mat d = JtW * o->cg;
            addBlock(E, 0, 0, 6, 6, s, s, D, t);
            addBlock(E, 6, 6, 3, 3, q, q, D, t);
            addBlock(E, 0, 6, 6, 3, s, q, D, t);
            addBlock(E, 6, 0, 3, 6, q, s, D, t);
            addRows(d, 0, 6, s, b);
            addRows(d, 6, 3, q, b);
            break;
        }
        case ElementType::GHMAbsolute6:
        case ElementType::GHMInclinometer: {
            o->evaluate(x);
            o->condWeight = inverseLU(o->Czz);
            const int n = o->getType() == ElementType::GHMAbsolute6 ? 6 : 2;
            addBlock(o->condWeight, 0, 0, n, n, o->Sub, o->Sub, D, t);
            addRows(cv::Mat(o->condWeight * o->cg), 0, n, o->Sub, b);
            break;
        }
        default:
            break;
        }
    }
    N.resize(D, D);
    N.setFromTriplets(t.begin(), t.end());
    N.makeCompressed();
    return true;
}

double computeResidualSquareSum(QList<std::shared_ptr<ElementGHMBase>> observations,
                                cv::Mat_<double> dx, double factor)
{
    const cv::Mat dxf = dx * factor;
    double omega = 0.0;
    for (const auto &o : observations) {
        o->computeResiduals(dxf);
        omega += cv::Mat(o->v.t() * inverseLU(o->Czz) * o->v).at<double>(0);
    }
    return omega;
}
