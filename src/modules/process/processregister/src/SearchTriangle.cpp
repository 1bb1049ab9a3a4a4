#include "SearchTriangle.h"

#include "elements/ElementFeatures.h"
#include "matrix/matrixIO.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

SearchTriangle::SearchTriangle() = default;

SearchTriangle::~SearchTriangle() = default;

void SearchTriangle::print(QString title)
{
    qDebug().noquote() << title;
    if (!reference) {
        qDebug() << "No reference triangle";
        return;
    }
    const std::shared_ptr<ElementFeature> mine[3] = {featureA, featureB, featureC};
    const std::shared_ptr<ElementFeature> theirs[3] = {reference->featureA, reference->featureB,
                                                       reference->featureC};
    for (int c = 0; c < 3; ++c)
        if (!mine[c] || !theirs[c])
            return;
    auto transposed = [](const cv::Mat &m) { return m.empty() ? m : cv::Mat(m.t()); };
    for (int c = 0; c < 3; ++c)
        qDebug() << mine[c]->getName() << " <-> " << theirs[c]->getName()
                 << transposed(mine[c]->getPosition())
                 << transposed(theirs[c]->getGlobalPosition());
}

double vectorAngle(cv::Mat_<double> a, cv::Mat_<double> b)
{
    if (a.total() < 3 || b.total() < 3)
        return 0.0;
    const double *u = a.ptr<double>();
    const double *v = b.ptr<double>();
    if (!a.isContinuous() || !b.isContinuous()) {
        a = a.clone();
        b = b.clone();
        u = a.ptr<double>();
        v = b.ptr<double>();
    }
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (uu == 0.0 || vv == 0.0)
        return 0.0;
    // Rounding can push the cosine of (anti)parallel vectors just past 1.
    const double c = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / std::sqrt(uu * vv);
    return std::acos(std::clamp(c, -1.0, 1.0));
}
