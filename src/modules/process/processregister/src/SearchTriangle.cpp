#include "SearchTriangle.h"

#include "elements/ElementFeatures.h"
#include "matrix/matrixIO.h"

#include <QDebug>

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
    return vectorAngle(a(0), a(1), a(2), b(0), b(1), b(2));
}
