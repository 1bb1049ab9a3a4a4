#pragma once

// One coordinate transformation of the project: a 4x4 motion with its
// interpretation, and for the non-linear kinds the control points and the
// parameters of an elastic displacement field. Registration clusters are
// transform elements too.

#include "elements/Elements.h"

class ElementTransform : public Element, public ElementProcessable
{
public:
    // The kinds of "TransformType": kinds 5 to 9 turn or mirror the panorama
    // grid of one scan.
    enum TransformType
    {
        T2D = 0,
        T3D = 1,
        T3DS = 2,
        T2DNL = 3,
        T3DNL = 4,
        RotatePlus90 = 5,
        Rotate180 = 6,
        RotateMinus90 = 7,
        FlipHorizontally = 8,
        FlipVertically = 9
    };

    ElementTransform();
    ~ElementTransform() override;

    void print(bool full = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    virtual int getTransformType() const { return transformType; }
    virtual void setTransformType(int value) { transformType = value; }
    virtual cv::Mat getMotion() const { return motion; }
    virtual void setMotion(cv::Mat value) { motion = value; }
    virtual cv::Mat getAuxMatrix() const { return auxMatrix; }
    virtual void setAuxMatrix(cv::Mat value) { auxMatrix = value; }
    virtual double getAScale() const { return AScale; }
    virtual void setAScale(double value) { AScale = value; }
    virtual bool getShiftO() const { return ShiftO; }
    virtual void setShiftO(bool value) { ShiftO = value; }
    virtual QPointF getAuxPoint() const { return auxPoint; }
    virtual void setAuxPoint(QPointF value) { auxPoint = value; }
    virtual bool getAuxFlag() const { return auxFlag; }
    virtual void setAuxFlag(bool value) { auxFlag = value; }
    virtual double getAuxNumber1() const { return auxNumber1; }
    virtual void setAuxNumber1(double value) { auxNumber1 = value; }
    virtual double getAuxNumber2() const { return auxNumber2; }
    virtual void setAuxNumber2(double value) { auxNumber2 = value; }
    virtual double getAuxNumber3() const { return auxNumber3; }
    virtual void setAuxNumber3(double value) { auxNumber3 = value; }
    virtual QColor getColor() const { return color; }
    virtual void setColor(QColor value) { color = value; }
    virtual bool getFlag1() const { return flag1; }
    virtual void setFlag1(bool value) { flag1 = value; }
    virtual bool getFlag2() const { return flag2; }
    virtual void setFlag2(bool value) { flag2 = value; }
    virtual bool getFlag3() const { return flag3; }
    virtual void setFlag3(bool value) { flag3 = value; }
    virtual bool getFlag4() const { return flag4; }
    virtual void setFlag4(bool value) { flag4 = value; }
    virtual double getNLGridSize() const { return nlGridSize; }
    virtual void setNLGridSize(double value) { nlGridSize = value; }
    virtual double getNLSmoothing() const { return nlSmoothing; }
    virtual void setNLSmoothing(double value) { nlSmoothing = value; }
    virtual double getNLInfluence() const { return nlInfluence; }
    virtual void setNLInfluence(double value) { nlInfluence = value; }
    virtual double getNLLengthInfluence() const { return nlLengthInfluence; }
    virtual void setNLLengthInfluence(double value) { nlLengthInfluence = value; }

    // The georeference search and the registration clusters read their
    // settings from the auxiliary fields: the assign max distance (metres),
    // the expected overlapping and the use-geodetics flag of a cluster.
    double getAssignMaxDist() const { return getAuxNumber1(); }
    void setAssignMaxDist(double value) { setAuxNumber1(value); }
    double getOverlapping() const { return getAuxNumber2(); }
    void setOverlapping(double value) { setAuxNumber2(value); }
    bool getUseGeodetics() const { return getFlag4(); }
    void setUseGeodetics(bool value) { setFlag4(value); }

    // The motion as it acts on points: with ShiftO off its rotation turns
    // about the point given by its translation. A motion that is not 4x4
    // (read without "Motion") acts as the identity.
    cv::Mat getMotionAround();
    // Position of drawing handle 2, 4 or 6 (the axes, AScale long), else of
    // the origin.
    cv::Mat getHandlePosition(int handle);

    // Control points of the non-linear kinds, 4x1 homogeneous each; target
    // entry i pairs with source entry i.
    QList<cv::Mat> targetPoints;
    QList<cv::Mat> sourcePoints;
    // Point pairs of a georeference: control points (geodetic points) and the
    // measured features, entry i of one list with entry i of the other.
    QList<std::shared_ptr<Element>> geodetics;
    QList<std::shared_ptr<Element>> features;

protected:
    // The motion, or the identity when it is not a 4x4 matrix.
    cv::Mat usableMotion() const;

    int transformType = 1;
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    cv::Mat auxMatrix;
    double AScale = 1.0;
    bool ShiftO = true;
    QPointF auxPoint{0, 0};
    bool auxFlag = false;
    double auxNumber1 = 100.0;
    double auxNumber2 = 0;
    double auxNumber3 = 1.0;
    QColor color = Qt::white;
    bool flag1 = true;
    bool flag2 = true;
    bool flag3 = true;
    bool flag4 = true;
    double nlGridSize = 5.0;
    double nlSmoothing = 5.0;
    double nlInfluence = 2.0;
    double nlLengthInfluence = 0.5;
};
