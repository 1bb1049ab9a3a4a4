/*
 * Saves a 4x4 motion to XML and loads it back, and derives from it the matrix that moves points
 * and the positions of the drawing handles. Both derivations start from usableMotion, so a stored
 * motion of the wrong size does not reach the matrix arithmetic. Writer and reader share the
 * element and attribute names, which have to change together.
 */
#include "elements/ElementTransform.h"

#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

ElementTransform::ElementTransform()
{
    type = ElementType::Transform;
    flags |= 0x280;
    processable = false;
}

ElementTransform::~ElementTransform() = default;

cv::Mat ElementTransform::usableMotion() const
{
    if (motion.rows != 4 || motion.cols != 4) {
        return cv::Mat::eye(4, 4, CV_64F);
    }
    cv::Mat m;
    // Access through at<double> needs 64-bit elements, and converting into a new matrix keeps
    // callers from writing into motion.
    motion.convertTo(m, CV_64F);
    return m;
}

cv::Mat ElementTransform::getMotionAround()
{
    cv::Mat R = usableMotion().clone();
    if (ShiftO) {
        return R;
    }
    cv::Mat minusT = cv::Mat::eye(4, 4, CV_64F);
    for (int i = 0; i < 3; ++i) {
        // The translation has to be read before the next line clears it.
        minusT.at<double>(i, 3) = -R.at<double>(i, 3);
        R.at<double>(i, 3) = 0;
    }
    // Read from right to left: centre to the origin, rotate, move back. With a 90 degree turn
    // about z and translation (1, 0, 0), point (2, 0, 0) becomes (1, 0, 0), then (0, 1, 0) and
    // finally (1, 1, 0).
    return cv::invertMotion(minusT, false) * R * minusT;
}

cv::Mat ElementTransform::getHandlePosition(int handle)
{
    const cv::Mat M = usableMotion();
    const double s = AScale;
    switch (handle) {
    case 2:
        return M * (cv::Mat_<double>(4, 1) << s, 0, 0, 1);
    case 4:
        return M * (cv::Mat_<double>(4, 1) << 0, s, 0, 1);
    case 6:
        return M * (cv::Mat_<double>(4, 1) << 0, 0, s, 1);
    default:
        // The origin's image is the translation column, so no product is needed.
        return (cv::Mat_<double>(4, 1) << M.at<double>(0, 3), M.at<double>(1, 3),
                M.at<double>(2, 3), 1);
    }
}

QDomElement ElementTransform::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "transform");
    QDomElement process = doc.createElement("Process");
    // Only status 2 is recorded; another state leaves the attribute out and is read back as 0.
    if (status == 2) {
        process.setAttribute("status", "done");
    }
    e.appendChild(process);
    QDomElement geometry = doc.createElement("Geometry");
    geometry.setAttribute("shift", ShiftO ? "true" : "false");
    geometry.setAttribute("scale", AScale);
    geometry.appendChild(matToDomElement(doc, "Motion", motion));
    e.appendChild(geometry);
    return e;
}

bool ElementTransform::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement process = element.firstChildElement("Process");
    if (!process.isNull()) {
        status = process.attribute("status").toLower() == "done" ? 2 : 0;
    }
    const QDomElement geometry = element.firstChildElement("Geometry");
    if (geometry.isNull()) {
        return false;
    }
    ShiftO = ktdefs::stringToBool(geometry.attribute("shift", "true"));
    AScale = geometry.attribute("scale", "1.0").toDouble();
    motion = ktdefs::parseMat(geometry.firstChildElement("Motion"));
    return true;
}

void ElementTransform::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementTransform>(target);
    // The cast gives null for an empty target or another kind of element.
    if (!other || other.get() == this) {
        return;
    }
    other->setAScale(AScale);
    // Copies of a cv::Mat share their data, so the clone keeps later edits of one motion out of
    // the other.
    other->setMotion(motion.clone());
    other->setShiftO(ShiftO);
    other->setTransformType(transformType);
    other->setAuxMatrix(auxMatrix.clone());
    other->setAuxPoint(auxPoint);
    other->setAuxFlag(auxFlag);
    other->setAuxNumber1(auxNumber1);
    other->setAuxNumber2(auxNumber2);
    other->setAuxNumber3(auxNumber3);
    other->setColor(color);
    other->setFlag1(flag1);
    other->setFlag2(flag2);
    other->setFlag3(flag3);
    other->setFlag4(flag4);
    other->targetPoints = targetPoints;
    other->sourcePoints = sourcePoints;
}

void ElementTransform::print(bool full)
{
    if (full) {
        Element::print(full);
    }
    qDebug().noquote() << "Element Type: " + typeName();
    qDebug() << "ShiftO      : " << ShiftO;
    qDebug() << "AScale      : " << AScale;
    qDebug() << "Tri Motion  : " << motion;
    qDebug() << "Align Motion: " << getMotionAround();
    qDebug() << "NL GridSize : " << nlGridSize;
    qDebug() << "NL Influ    : " << nlInfluence;
    qDebug() << "NL LenInflu : " << nlLengthInfluence;
    qDebug() << "NL Smoothing: " << nlSmoothing;
}
