/*
 * Holds plain display values for a 3D view behind virtual getters and setters. The constructor
 * overwrites part of the defaults below with stored settings, and after that the setters are the
 * way to change them. A setter here only assigns: it checks no range and writes nothing back to
 * the settings.
 */
#pragma once

#include "elements/Elements.h"

// Display settings of a project's 3D view, taken from the settings store when
// the element is made; they live in memory only.
class Element3DView : public Element, public ElementProcessable
{
public:
    Element3DView();
    ~Element3DView() override;

    virtual bool getSkyDome() const { return skyDome; }
    virtual void setSkyDome(bool value) { skyDome = value; }
    virtual bool getShowGrid() const { return showGrid; }
    virtual void setShowGrid(bool value) { showGrid = value; }
    virtual double getZoomSpeed() const { return zoomSpeed; }
    virtual void setZoomSpeed(double value) { zoomSpeed = value; }
    virtual int getMoveLOD() const { return moveLOD; }
    virtual void setMoveLOD(int value) { moveLOD = value; }
    virtual double getFOV() const { return fov; }
    virtual void setFOV(double value) { fov = value; }
    virtual int getMaxLOD() const { return maxLOD; }
    virtual void setMaxLOD(int value) { maxLOD = value; }
    virtual double getPointSize() const { return pointSize; }
    virtual void setPointSize(double value) { pointSize = value; }
    virtual double getVecLineWidth() const { return vecLineWidth; }
    virtual void setVecLineWidth(double value) { vecLineWidth = value; }
    virtual double getMinZ() const { return minZ; }
    virtual void setMinZ(double value) { minZ = value; }
    virtual double getMaxZ() const { return maxZ; }
    virtual void setMaxZ(double value) { maxZ = value; }
    virtual int getController() const { return controller; }
    virtual void setController(int value) { controller = value; }
    virtual qint64 getPointNumber() const { return pointNumber; }
    virtual void setPointNumber(qint64 value) { pointNumber = value; }
    virtual int getPointSizeMode() const { return pointSizeMode; }
    virtual void setPointSizeMode(int value) { pointSizeMode = value; }

protected:
    bool skyDome = true;
    bool showGrid = true;
    // The constructor replaces this default with the stored setting. The fallback it passes is the
    // same number, so the two should be changed together; the same goes for the other fields it
    // reads.
    double zoomSpeed = 1.0;
    int moveLOD = 2;
    double fov = 45.0;
    // Not covered by the settings, so each new view starts at 7, as it starts with the z range
    // below.
    int maxLOD = 7;
    double pointSize = 1.5;
    double vecLineWidth = 1.5;
    double minZ = -10000.0;
    double maxZ = 10000.0;
    int controller = 0;
    qint64 pointNumber = 15000000;
    int pointSizeMode = 1;
};
