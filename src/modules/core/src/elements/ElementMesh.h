#pragma once

#include "elements/ElementArea.h"

#include <memory>

class Mesh;

// Terrain mesh of a layout: the outline marks the region, the element carries
// the meshing parameters and, once meshed, owns the mesh.
class ElementMesh : public ElementArea, public ElementProcessable
{
public:
    ElementMesh();
    ~ElementMesh() override;

    virtual int getMeshKind() const { return meshKind; }
    virtual void setMeshKind(int value) { meshKind = value; }
    virtual std::shared_ptr<Mesh> getMesh() const { return mesh; }
    virtual void setMesh(std::shared_ptr<Mesh> value) { mesh = value; }
    virtual QColor getColor3d() const { return color3d; }
    virtual void setColor3d(QColor value) { color3d = value; }
    virtual QColor getColor2d() const { return color2d; }
    virtual void setColor2d(QColor value) { color2d = value; }
    virtual double getAccuracy() const { return accuracy; }
    virtual void setAccuracy(double value) { accuracy = value; }
    virtual int getMedianKernel() const { return medianKernel; }
    virtual void setMedianKernel(int value) { medianKernel = value; }
    virtual bool getTexture() const { return texture; }
    virtual void setTexture(bool value) { texture = value; }
    virtual double getSurfaceArea() const { return surfaceArea; }
    virtual void setSurfaceArea(double value) { surfaceArea = value; }

    // After the type id: kind, 3D and 2D colour, accuracy, kernel, texture,
    // surface area and the mesh. Nothing else of the element travels.
    qint64 toDataStream(QDataStream &stream) override;
    qint64 fromDataStream(QDataStream &stream) override;
    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    bool cleanProcessed() override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

protected:
    // The mesh task triangulates only kind 0.
    int meshKind = 0;
    std::shared_ptr<Mesh> mesh;
    QColor color3d;
    QColor color2d{255, 255, 255, 255};
    double accuracy = 0.1;
    int medianKernel = 5;
    bool texture = true;
    double surfaceArea = 0;
};
