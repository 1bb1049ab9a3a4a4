#pragma once

// One group of condition equations g(x, l) = 0 of a Gauss-Helmert adjustment:
// its linearisation, residuals, covariance block and redundancy parts. The
// matrices live in memory only; the element's stored forms are the base's.

#include "elements/Elements.h"

class ElementGHMBase : public Element
{
public:
    ElementGHMBase();
    ~ElementGHMBase() override;

    void print(bool verbose = false) override;

    // Linearises the condition at x and z + v: fills JA, JB, cg (and, where
    // the kind says so, condWeight) with cg = JB*v - g(x, z + v).
    virtual void evaluate(cv::Mat x) = 0;
    // v = -Czz * JB' * condWeight * (JA * dx - cg); nothing while disabled.
    virtual void computeResiduals(cv::Mat dx);
    // Cpp = the square block of Qxx at (Sub, Sub), as wide as JA (or Qxx).
    virtual void takeCovariance(cv::Mat Qxx);
    virtual void computeRedundanceParts();
    virtual double weightedSquareSum();
    virtual bool isEnabled() const { return Enable; }
    virtual void setEnabled(bool value) { Enable = value; }
    virtual float getInfluence() const { return Influ; }
    virtual void setInfluence(float value) { Influ = value; }

    bool Enable = true;
    float Influ = 1.0f;
    int Sub = 0;
    cv::Mat z;
    cv::Mat v;
    cv::Mat Czz;
    cv::Mat JA;
    cv::Mat JB;
    cv::Mat W;
    cv::Mat condWeight;
    cv::Mat cg;
    cv::Mat p;
    cv::Mat Cpp;
    cv::Mat redundancyMatrix;
    double Sig0 = 0;
    cv::Mat dp;
    int Red = 0;

protected:
    // The rows [from, from + n) of a column vector, as a new matrix.
    static cv::Mat rows(const cv::Mat &x, int from, int n);
    // Copies the n x m block of Qxx at (row, col) into Cpp at (dstRow, dstCol).
    static void copyBlock(const cv::Mat &Qxx, int row, int col, int n, int m, int dstRow,
                          int dstCol, cv::Mat &Cpp);
    static cv::Mat inverse(const cv::Mat &m);
};
