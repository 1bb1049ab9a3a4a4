#pragma once

#include "elements/Elements.h"

#include <QColor>

#include <memory>

class Mesh;

// Mesh job and product: the meshing parameters and, once the mesh task has
// run, the mesh it owns. Meshes come back from the drawing converter in its
// binary form; the rest of its forms come with its own kind.
class ElementMesh : public Element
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

    // After the type id: kind, 3D and 2D colour, accuracy, median kernel,
    // texture, surface area and the mesh's own stream form. A mesh element
    // without a mesh writes an empty one.
    qint64 toDataStream(QDataStream &stream) override;
    // Reads into a new mesh that replaces the owned one.
    qint64 fromDataStream(QDataStream &stream) override;

private:
    int meshKind = 0;
    std::shared_ptr<Mesh> mesh;
    QColor color3d;
    QColor color2d{255, 255, 255, 255};
    double accuracy = 0.1;
    int medianKernel = 5;
    bool texture = true;
    double surfaceArea = 0.0;
};
