#pragma once

#include "elements/Elements.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <memory>

// Numbers the vector points of a process: the first point gets 1, and no
// number is given twice.
class IDGenerator
{
public:
    static std::shared_ptr<IDGenerator> getInstance();
    qint64 getNextID() { return ++counter; }

private:
    std::atomic<qint64> counter{0};
};

// Vector drawing point: a numbered homogeneous point (4x1) in the drawing's
// working frame. Lines and curves own their points as children.
class ElementVecPoint : public Element
{
public:
    ElementVecPoint();
    ~ElementVecPoint() override = default;

    // Keeps the matrix itself: its data is shared with the caller.
    virtual void setPosition(cv::Mat value) { position = value; }
    virtual qint64 getID() const { return id; }
    virtual void setID(qint64 value) { id = value; }
    // A header on the stored data: writing through it moves the point.
    virtual cv::Mat getPosition() const { return position; }
    void setPosition(double x, double y, double z);
    // A new 3x1 (x, y, 1).
    cv::Mat get2dPoint() const;

    void print(bool verbose = false) override;
    // The target takes a deep copy of the position and keeps its own id.
    void copyTo(std::shared_ptr<Element> target) override;

    // After the type id: the id (qint64) and the position (matrix form).
    qint64 toDataStream(QDataStream &stream) override;
    qint64 fromDataStream(QDataStream &stream) override;

    // The point children of a line or curve in their binary forms, after
    // their number (qint32); reading makes new points and checks the number
    // against the bytes present.
    static bool writePoints(const Element &owner, QDataStream &stream);
    static bool readPoints(QDataStream &stream, QList<std::shared_ptr<Element>> &points);

protected:
    qint64 id = 0;
    cv::Mat position = cv::Mat(0, 0, CV_64F);
};
