#pragma once

#include "geometry/Triangle.h"

#include <memory>

class ElementFeature;

// A candidate match of the constellation search: three points of one point set
// (or three features of one search group) paired corner by corner with the
// triangle of the other set in reference. The cost rates the match (smaller is
// better) and is 0 until a search has validated it.
class SearchTriangle : public Triangle
{
public:
    SearchTriangle();
    ~SearchTriangle() override;

    void print(QString title = QString()) override;

    std::shared_ptr<SearchTriangle> reference;
    std::shared_ptr<ElementFeature> featureA;
    std::shared_ptr<ElementFeature> featureB;
    std::shared_ptr<ElementFeature> featureC;
};

// Angle in radians between the first three components of two vectors; 0 when
// either has zero length.
double vectorAngle(cv::Mat_<double> a, cv::Mat_<double> b);
