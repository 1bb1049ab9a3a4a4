#pragma once

// A job asking for the registration features of one scan to be found.

#include "elements/Elements.h"

#include <QVector>

class ElementFeature;
class ElementScan;

class ElementFeatureFind : public Element, public ElementProcessable
{
public:
    ElementFeatureFind();
    ~ElementFeatureFind() override;

    void print(bool verbose = false) override;
    // The plain element copy: a job's switches, scan and radii, or a
    // registration's settings, stay with the target.
    void copyTo(std::shared_ptr<Element> target) override { Element::copyTo(target); }

    virtual bool isSearchSpheres() const { return searchSpheres; }
    virtual void setSearchSpheres(bool value) { searchSpheres = value; }
    virtual bool isSearchTargets() const { return searchTargets; }
    virtual void setSearchTargets(bool value) { searchTargets = value; }
    virtual bool isSearchPlanes() const { return searchPlanes; }
    virtual void setSearchPlanes(bool value) { searchPlanes = value; }
    virtual std::shared_ptr<ElementScan> getScan() const { return scan; }
    virtual void setScan(std::shared_ptr<ElementScan> value) { scan = value; }
    virtual QVector<double> getSearchRadii() const { return searchRadii; }
    virtual void setSearchRadii(QVector<double> value) { searchRadii = value; }
    virtual double getScanPointStd() const { return scanPointStd; }
    virtual void setScanPointStd(double value) { scanPointStd = value; }
    virtual int getMaxNumSpheres() const { return maxNumSpheres; }
    virtual void setMaxNumSpheres(int value) { maxNumSpheres = value; }

    // Spheres found by the job; the job's owner attaches them to the scan
    // once the job has ended.
    QList<std::shared_ptr<ElementFeature>> foundFeatures;

protected:
    bool searchSpheres = true;
    bool searchTargets = false;
    bool searchPlanes = false;
    std::shared_ptr<ElementScan> scan;
    QVector<double> searchRadii;
    double scanPointStd = 0.001;
    int maxNumSpheres = 20;
    QStringList notes;
};
