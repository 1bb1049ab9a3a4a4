#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <memory>

class Element;
class ElementFeature;
class ElementScan;

// Feature helpers of the constellation search that the user interface calls
// on its own thread. The constellation task inherits them, so they are
// reached as ConstellationTask::getCommonFeatures and so on.
class ConstellationFeatures
{
public:
    using FeaturePairs =
        QList<QPair<std::shared_ptr<ElementFeature>, std::shared_ptr<ElementFeature>>>;

    // The pairs (feature of a, feature of b) of the point, sphere, target and
    // plane features directly below a and b that carry the same name, in
    // ascending name order; of several features of one side with one name
    // the last in that kind order counts.
    static FeaturePairs getCommonFeatures(std::shared_ptr<Element> a, std::shared_ptr<Element> b);
    // Gives every point, target and sphere feature below root that is not
    // manual a new name ("P", "T" or "S" and a number from 1001 on, unique
    // below root); manual features keep their names, which no new name takes.
    static void makeUniqueFeatures(std::shared_ptr<Element> root);
    // Logs the relative motion of every two scans of the list, both ways.
    static void printRelativeMotions(QList<std::shared_ptr<Element>> scans);

    // ---- Board normals ----
    // Fewest points of a board's patch that fix its normal.
    static constexpr int MinBoardPoints = 20;
    // The unit normal (4 x 1, w = 0) of the plane fitted to the 4 x n scan
    // points of a board's patch, turned towards the scan origin; empty for
    // fewer than MinBoardPoints points or no plane.
    static cv::Mat boardNormal(const cv::Mat_<double> &points);
    // Gives every checkerboard of the scan that has no normal the normal of
    // the points of the scan file at vyxPath inside its image rectangle,
    // opening the file once; a board with too few points there keeps none.
    // Returns the number of boards given one.
    static int deriveBoardNormals(const std::shared_ptr<ElementScan> &scan, const QString &vyxPath);
};
