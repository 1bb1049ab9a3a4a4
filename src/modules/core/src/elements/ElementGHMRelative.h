#pragma once

// Observations whose conditions are compositions of motions, differentiated
// numerically by central differences: relative orientations of two scans,
// points on planes and a camera pose observed through image lines.

#include "elements/ElementGHMBase.h"

#include <QList>
#include <QPair>

class CImgCache;

// The relative orientation of two scans observed as six pose parameters:
// g = l - f(p0, p1), f the pose of M(p1)^-1 * M(p0); p0 at Sub, p1 at SubS1.
class ElementGHMRelative12 : public ElementGHMBase
{
public:
    ElementGHMRelative12();
    ~ElementGHMRelative12() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;
    void takeCovariance(cv::Mat Qxx) override;

    std::shared_ptr<Element> scanRef;
    std::shared_ptr<Element> linkRef;
    std::shared_ptr<Element> scanTar;
    std::shared_ptr<Element> linkTar;
    // The panorama layer caches of the two scans, for a cloud-to-cloud
    // comparison; owned by whoever shows the scans.
    std::shared_ptr<CImgCache> cacheRef;
    std::shared_ptr<CImgCache> cacheTar;
    int SubS1 = 6;
};

// A relative orientation derived from feature correspondences, which it keeps.
class ElementGHMCorresRelative12 : public ElementGHMRelative12
{
public:
    ElementGHMCorresRelative12();
    ~ElementGHMCorresRelative12() override;

    QList<QPair<std::shared_ptr<Element>, std::shared_ptr<Element>>> correspondences;
};

// A point l seen under the first pose lies on a plane given in the frame of
// the second: g = plane' * M(p1)^-1 * M(p0) * (l, 1); x = [p0; p1].
class ElementGHMPlanePointGlobal : public ElementGHMBase
{
public:
    ElementGHMPlanePointGlobal();
    ~ElementGHMPlanePointGlobal() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;

    cv::Mat plane;
};

// A point l seen under the pose x lies on a global plane:
// g = plane' * M(x) * (l, 1).
class ElementGHMPlanePointLocal : public ElementGHMBase
{
public:
    ElementGHMPlanePointLocal();
    ~ElementGHMPlanePointLocal() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;

    cv::Mat plane;
};

// A camera pose x observed through an image line (a, b) that must contain
// the projections of two points X1, X2 of a 3D line; l = (X1, X2, a, b).
class ElementGHMAbsoluteCameraByLineCorrespondence : public ElementGHMBase
{
public:
    ElementGHMAbsoluteCameraByLineCorrespondence();
    ~ElementGHMAbsoluteCameraByLineCorrespondence() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;

    // The two conditions at the pose p and the observations l.
    cv::Mat condition(const cv::Mat &p, const cv::Mat &l) const;

    cv::Mat cameraMatrix;
};
