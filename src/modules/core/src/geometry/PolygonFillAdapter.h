#pragma once

// Fills a closed polygon with integer corners scan line by scan line, from
// the highest y down, and hands every filled run to drawSpan(); a subclass
// decides what filling means (the terrain mesher paints triangle numbers into
// an image). The filler gives no inclusive or exclusive rule for the ends.

#include <QPolygon>

#include <vector>

// One non-horizontal polygon edge.
struct PolygonEdge
{
    int yTop = 0;           // highest scan line the edge covers
    double x = 0.0;         // x on the current scan line
    int lineCount = 0;      // scan lines still covered, the current one included
    double dxPerLine = 0.0; // (x_end - x_start) / (y_end - y_start); a line down subtracts it
    PolygonEdge *next = nullptr;
};

class PolygonFillAdapter
{
public:
    PolygonFillAdapter();
    virtual ~PolygonFillAdapter();
    PolygonFillAdapter(const PolygonFillAdapter &) = delete;
    PolygonFillAdapter &operator=(const PolygonFillAdapter &) = delete;

    // The last point connects back to the first.
    void fillPolygon(const QPolygon &points);

protected:
    // One run on line y from column x to xEnd. Between two edges x <= xEnd; for
    // a horizontal polygon edge (x, y) is its first corner and xEnd the x of
    // its second, so either may be larger. leftEdge and rightEdge bound the
    // run, both null for a horizontal edge.
    virtual void drawSpan(int x, int y, int xEnd) = 0;

    // Fills the edge list after head (in descending yTop order), reports the
    // horizontal edges at once and returns the smallest y of all corners.
    int buildEdgeTable(const QPolygon &points, PolygonEdge *head);

    PolygonEdge *leftEdge;
    PolygonEdge *rightEdge;
    std::vector<PolygonEdge *> edgeStore;

private:
    void releaseEdges();
};
