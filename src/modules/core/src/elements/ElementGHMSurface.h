#pragma once

// Observations of the plane and sphere fits: one element per measured point
// against the few parameters of the surface, which lead the vector x.

#include "elements/ElementGHMBase.h"

// A point l on the plane (a, b, c, d): g = a*l0 + b*l1 + c*l2 + d.
class ElementGHMPlaneH : public ElementGHMBase
{
public:
    ElementGHMPlaneH();
    ~ElementGHMPlaneH() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;
};

// Keeps the plane's normal at unit length: g = a^2 + b^2 + c^2 - l.
class ElementGHMPlaneHPseudo : public ElementGHMBase
{
public:
    ElementGHMPlaneHPseudo();
    ~ElementGHMPlaneHPseudo() override;

    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;
};

// A point on the plane whose normal is observed as azimuth and polar angle:
// l = (p0, p1, p2, alpha, beta), four conditions.
class ElementGHMPlanePatchlet : public ElementGHMBase
{
public:
    ElementGHMPlanePatchlet();
    ~ElementGHMPlanePatchlet() override;

    void print(bool verbose = false) override;
    void evaluate(cv::Mat x) override;
};

// A point l on the sphere of known radius about C = x(0..2):
// g = |l - C|^2 - radius^2.
class ElementGHMSphere : public ElementGHMBase
{
public:
    ElementGHMSphere();
    ~ElementGHMSphere() override;

    void evaluate(cv::Mat x) override;
    void computeResiduals(cv::Mat dx) override;

    double radius = 0;
};
