#pragma once

#include <QList>
#include <QString>

#include <memory>

class Element;

// The height-point panel's services: elevations from a layout's highest
// elevation layer.
class PropHP
{
public:
    // Interpolation states recorded in a height point.
    enum Interpolation : int
    {
        None = 0,
        Invalid = 1,
        Nearest = 2,
        Mean = 3
    };

    // Sets the z of every height point in points from the layout's open
    // view; with removeInvalid, points without a value leave the list. True
    // when the list still holds a point.
    static bool updateElevation(QString layoutFile, QList<std::shared_ptr<Element>> &points,
                                bool removeInvalid);
};
