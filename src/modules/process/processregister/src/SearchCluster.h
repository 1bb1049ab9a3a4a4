#pragma once

#include "CStatus.h"

#include <QList>
#include <QObject>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementRegistration;
class SearchGroup;
class SearchTriangle;

// The search groups of one cluster element of a registration, merged pairwise
// by matching feature triangles until one group remains.
class SearchCluster : public QObject, public CStatusAdapter
{
    Q_OBJECT

public:
    explicit SearchCluster(std::shared_ptr<ElementRegistration> registration);
    ~SearchCluster() override;

    virtual QString getName() const { return name; }
    virtual void setName(QString value) { name = value; }

    // True when exactly one group remains.
    bool merge();
    // Whether the last merge left two groups unjoined because more than one
    // motion explained their features about equally well.
    bool isAmbiguous() const { return ambiguous; }
    // Gives the automatically named spheres, targets and points of the
    // cluster names of their own; returns the next free running number.
    int makeUniqueFeatures(int clusterNumber, int firstNumber);
    // The motion mapping the triangle's group into the frame of its
    // reference's group; empty when the corners give none.
    static cv::Mat_<double> computeTriangleMotion(std::shared_ptr<SearchTriangle> triangle);

    void print() override;
    static void printGroupInfo(QList<std::shared_ptr<SearchGroup>> &groups, bool verbose);

    QList<std::shared_ptr<SearchGroup>> groups;
    std::shared_ptr<ElementRegistration> registration;

protected:
    QString name;
    bool ambiguous = false;
};
