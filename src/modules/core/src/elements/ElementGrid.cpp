/*
 * Sets up the grid from the configuration and turns its origin into a shift matrix for callers
 * that work relative to it.
 */
#include "elements/ElementGrid.h"

#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixIO.h"

#include <QDebug>

ElementGrid::ElementGrid()
{
    type = ElementType::Grid;
    name = QStringLiteral("3DGrid");
    flags &= ~0x2u;
    auto config = ConfigFileHandler::getInstance();
    step = config->getDouble(QStringLiteral("GridStep"), 5);
    // The setting is in degrees, the member in radians: 90 becomes about 1.5708.
    angle = config->getDouble(QStringLiteral("GridAngle"), 0) * 0.017453292519943295;
}

ElementGrid::~ElementGrid() = default;

cv::Mat ElementGrid::getOriginShift() const
{
    cv::Mat shift = cv::Mat::eye(4, 4, CV_64F);
    if (origin.empty() || origin.total() < 3)
        return shift;
    cv::Mat o;
    // The reshape lets a row or a column origin be read alike, and the conversion makes at<double>
    // valid for other numeric types.
    origin.reshape(1, static_cast<int>(origin.total())).convertTo(o, CV_64F);
    for (int i = 0; i < 3; ++i)
        shift.at<double>(i, 3) = -o.at<double>(i);
    return shift;
}

void ElementGrid::print(bool full)
{
    if (full)
        Element::print(full);
    else
        qDebug().noquote() << "Element Type: " + typeName();
    qDebug() << "DOrigin: " << displayOrigin;
    qDebug() << "Step: " << step;
    qDebug() << "Rect: " << rect.x() << rect.y() << rect.width() << rect.height();
    cv::printMatrix(origin, "Origin: ", -1, false);
}
