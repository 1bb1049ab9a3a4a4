#pragma once

// Triangulates one simple polygon by ear clipping into the mesher's lists:
// vertices (x, y, 0, 1) in the polygon's own units, triangles in clipping
// order, oriented like the polygon and linked to each other. Cubic in the
// number of points: meant for element outlines of modest size.

#include "Mesher.h"

#include <QPolygonF>

class PolygonMesher : public Mesher
{
public:
    PolygonMesher();
    ~PolygonMesher() override;

    // False for 3 points or fewer (a closed triangle has 4) and when the
    // clipping finds no ear to cut.
    bool compute() override;

    bool earClipping(QPolygonF polygon);
    bool isEar(int index, QPolygonF &polygon);

    // Closed (last point equal to the first) or open.
    QPolygonF meshPolygon;
};
