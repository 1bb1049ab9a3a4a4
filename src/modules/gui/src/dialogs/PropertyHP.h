#pragma once

#include <QList>
#include <QString>

#include <memory>

class Element;
class ProjectSession;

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

    // Sets the z of every height point in points from the layout's view open
    // in session; with removeInvalid, points without a value leave the list.
    // True when the list still holds a point; false without a session.
    static bool updateElevation(ProjectSession *session, QString layoutFile,
                                QList<std::shared_ptr<Element>> &points, bool removeInvalid);
};
