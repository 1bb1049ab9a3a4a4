#pragma once

#include <QList>
#include <QPair>

#include <memory>

class Element;
class ElementFeature;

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
};
