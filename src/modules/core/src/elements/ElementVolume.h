/*
 * Holds the input and the result of a volume computation side by side. The setters store what they
 * get without a check or a recalculation, so changing a setting does not reset a volume computed
 * earlier. Settings travel with copyTo, results do not.
 */
#pragma once

#include "elements/ElementArea.h"
#include "foundation/ktdefsHelper.h"

#include <memory>

// A declaration is enough here because the meshes are only held by shared pointers; code that uses
// a mesh has to include its header.
class ElementMesh;

// Volume of a layout region between a surface and a floor, by the REB
// procedure (against a mesh or a horizontal plane) or by the stixel method.
class ElementVolume : public ElementArea, public ElementProcessable
{
public:
    ElementVolume();
    ~ElementVolume() override;

    virtual int getMethod() const { return method; }
    virtual void setMethod(int value) { method = value; }
    virtual double getPlaneHeight() const { return planeHeight; }
    virtual void setPlaneHeight(double value) { planeHeight = value; }
    virtual quint64 getLayerType() const { return layerType; }
    virtual void setLayerType(quint64 value) { layerType = value; }
    virtual double getAccuracy() const { return accuracy; }
    virtual void setAccuracy(double value) { accuracy = value; }
    virtual double getLayerResolution() const { return layerResolution; }
    virtual void setLayerResolution(double value) { layerResolution = value; }
    virtual std::shared_ptr<ElementMesh> getSurface() const { return surface; }
    virtual void setSurface(std::shared_ptr<ElementMesh> value) { surface = value; }
    virtual std::shared_ptr<ElementMesh> getFloor() const { return floor; }
    virtual void setFloor(std::shared_ptr<ElementMesh> value) { floor = value; }
    virtual double getVolume() const { return volume; }
    virtual void setVolume(double value) { volume = value; }
    virtual double getVolumeUp() const { return volumeUp; }
    virtual void setVolumeUp(double value) { volumeUp = value; }
    virtual double getVolumeDown() const { return volumeDown; }
    virtual void setVolumeDown(double value) { volumeDown = value; }
    virtual int getMedianKernel() const { return medianKernel; }
    virtual void setMedianKernel(int value) { medianKernel = value; }
    virtual bool getWriteRebText() const { return writeRebText; }
    virtual void setWriteRebText(bool value) { writeRebText = value; }

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

protected:
    // 0 REB against the floor mesh, 1 REB against the plane, 2 stixels.
    int method = 0;
    // Written to the file for every method, so it is not lost when the method is switched.
    double planeHeight = 0;
    quint64 layerType = 0x100;
    // The constructor replaces this with the MeshAccuracy setting; in the file it is the attribute
    // "approximation".
    double accuracy = 0.1;
    double layerResolution = 0.1;
    // Shared with whoever set them: the mesh lives on as long as one holder keeps it. Both are
    // empty until set.
    std::shared_ptr<ElementMesh> surface;
    std::shared_ptr<ElementMesh> floor;
    // The "infinite" value marks a volume that was never computed.
    double volume = ktdefs::INFINITE_COORD;
    double volumeUp = ktdefs::INFINITE_COORD;
    double volumeDown = ktdefs::INFINITE_COORD;
    int medianKernel = 5;
    bool writeRebText = true;
};
