/*
 * Does the matrix algebra that the concrete kinds of condition share. A subclass linearises first,
 * then the solved step dx becomes the residuals v, and a block of the parameter covariance Qxx
 * becomes Cpp, from which the redundancy matrix follows. The steps communicate through the public
 * matrices alone, so their sizes have to agree, and condWeight must be set before residuals are
 * computed.
 */
#include "elements/ElementGHMBase.h"

#include "matrix/matrixhelp.h"

#include <QDebug>

ElementGHMBase::ElementGHMBase()
{
    name = "GHM Abstract";
    type = ElementType::Abstract;
}

ElementGHMBase::~ElementGHMBase() = default;

cv::Mat ElementGHMBase::rows(const cv::Mat &x, int from, int n)
{
    // The clone detaches the result from x, so a caller may change its elements, as numerical
    // differentiation does, without altering the shared parameters.
    return x.rowRange(from, from + n).clone();
}

void ElementGHMBase::copyBlock(const cv::Mat &Qxx, int row, int col, int n, int m, int dstRow,
                               int dstCol, cv::Mat &target)
{
    cv::setSubMatrix(Qxx, uint32_t(row), uint32_t(col), uint32_t(n), uint32_t(m), uint32_t(dstRow),
                     uint32_t(dstCol), target);
}

cv::Mat ElementGHMBase::inverse(const cv::Mat &m)
{
    // A singular matrix gives zeros: its terms then drop out instead of failing.
    cv::Mat inv;
    cv::invert(m, inv, cv::DECOMP_LU);
    return inv;
}

void ElementGHMBase::computeResiduals(cv::Mat dx)
{
    if (!isEnabled()) {
        return;
    }
    // Solves JA*dx + JB*v = cg for the smallest weighted v. As cg already contains JB*v, the
    // result is the total residual and replaces v instead of being added to it.
    v = -Czz * JB.t() * condWeight * (JA * dx - cg);
}

void ElementGHMBase::takeCovariance(cv::Mat Qxx)
{
    // JA has to be filled by now if the block is to be narrower than Qxx; without JA the whole
    // width is taken, which fits only for Sub = 0.
    const int n = JA.empty() ? Qxx.rows : JA.cols;
    Cpp = cv::Mat::zeros(n, n, CV_64F);
    copyBlock(Qxx, Sub, Sub, n, n, 0, 0, Cpp);
}

void ElementGHMBase::computeRedundanceParts()
{
    if (Cpp.empty()) {
        qDebug() << "ElementGHMBase::computeRedundanceParts"
                 << "No Cpp set ... Redunace Parts ... failed";
        return;
    }
    cv::Mat T1, T2, Qvv;
    if (!JB.empty()) {
        T1 = Czz * JB.t() * condWeight;
        T2 = JB * Czz;
    } else {
        T1 = condWeight.empty() ? Czz : Czz * condWeight;
        T2 = Czz;
    }
    if (!JA.empty()) {
        Qvv = T1 * T2 - T1 * JA * Cpp * JA.t() * condWeight * T2;
    } else if (condWeight.empty()) {
        Qvv = T1 * T2 - T1 * Cpp * T2;
    } else {
        // Direct observations come here. With condWeight = Czz^-1 this is Czz - Cpp: for Czz = 4
        // and Cpp = 1 it gives 4 - 1 = 3, hence a redundancy of 3/4.
        Qvv = T1 * T2 - T1 * Cpp * condWeight * T2;
    }
    redundancyMatrix = Qvv * inverse(Czz);
}

double ElementGHMBase::weightedSquareSum()
{
    const cv::Mat e = JB * v;
    // The weight is rebuilt from Czz, so a changed condWeight enters through v alone. For JB = -1,
    // v = 2, Czz = 4 the sum is 4/4 = 1.
    const cv::Mat S = JB * Czz * JB.t();
    const cv::Mat r = e.t() * inverse(S) * e;
    return r.at<double>(0, 0);
}

void ElementGHMBase::print(bool verbose)
{
    Q_UNUSED(verbose)
    auto size = [](const cv::Mat &m, const char *between) {
        return QString::number(m.rows) + between + QString::number(m.cols);
    };
    qDebug().noquote() << "Enable : " << Enable;
    qDebug().noquote() << "Czz    : " + size(Czz, " x ");
    qDebug().noquote() << "z      : " + size(z, " x ");
    qDebug().noquote() << "v      : " + size(v, " x ");
    qDebug().noquote() << "cg     : " + size(cg, " x ");
    qDebug().noquote() << "JA     : " + size(JA, " x ");
    qDebug().noquote() << "JB     : " + size(JB, " x ");
    qDebug().noquote() << "W      : " + size(W, " x ");
    qDebug().noquote() << "Influ  : " << Influ;
    qDebug().noquote() << "p      : " + size(p, " ");
    qDebug().noquote() << "Cpp    : " + size(Cpp, " ");
    qDebug().noquote() << "dp     : " + size(dp, " ");
    qDebug().noquote() << "Sig0   : " << Sig0;
    qDebug().noquote() << "Red    : " << Red;
}
