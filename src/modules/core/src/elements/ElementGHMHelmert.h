#pragma once

// Observations of the registration adjustment with analytic derivatives:
// control points, scan poses, inclinometer tilts and features tied to a scan
// pose by a rigid or similarity transformation.

#include "elements/ElementGHMBase.h"

// A control point observed directly: g = X - l, X at Sub.
class ElementGHMPoint : public ElementGHMBase
{
public:
    ElementGHMPoint();
    ~ElementGHMPoint() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;
    void takeCovariance(cv::Mat Qxx) override;

    std::shared_ptr<Element> pointLink;
};

// A feature measured at l in a scan with its pose at Sub lies at the global
// point X at SubX: g = R*l + t - X.
class ElementGHMHelmert : public ElementGHMBase
{
public:
    ElementGHMHelmert();
    ~ElementGHMHelmert() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;
    void takeCovariance(cv::Mat Qxx) override;

    std::shared_ptr<Element> scanLink;
    std::shared_ptr<Element> featureLink;
    int SubX = 0;
};

// A point observed in scan and global coordinates (l = [local; global]):
// g = R*l(0..2) + t - l(3..5). The pose is x itself when x has 6 rows.
class ElementGHMHelmertRef : public ElementGHMBase
{
public:
    ElementGHMHelmertRef();
    ~ElementGHMHelmertRef() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;

    std::shared_ptr<Element> link1;
    std::shared_ptr<Element> link2;
    std::shared_ptr<Element> link3;

protected:
    // The pose parameters: x itself when it has exactly n rows, else n at Sub.
    cv::Mat ownParameters(const cv::Mat &x, int n) const;
};

// As the reference Helmert kind with a scale as seventh parameter:
// g = t + s*R*l(0..2) - l(3..5).
class ElementGHMHelmert7 : public ElementGHMHelmertRef
{
public:
    ElementGHMHelmert7();
    ~ElementGHMHelmert7() override;

    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;
};

// A scan pose observed directly: g = x - l, the pose at Sub.
class ElementGHMAbsolute6 : public ElementGHMBase
{
public:
    ElementGHMAbsolute6();
    ~ElementGHMAbsolute6() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;

    std::shared_ptr<Element> scanLink;
};

// The two tilts of a scan observed directly: g = x - l, at Sub and Sub + 1.
class ElementGHMInclinometer : public ElementGHMBase
{
public:
    ElementGHMInclinometer();
    ~ElementGHMInclinometer() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;

    std::shared_ptr<Element> scanLink;
};
