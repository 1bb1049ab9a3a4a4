#pragma once

// The process-wide task that builds the triangle mesh of a mesh element. On a
// scan it meshes the scan's panorama points inside the outline and keeps the
// result here; on a section or layout it meshes the median-filtered elevation
// layer tile by tile, attaches the mesh, optionally renders the triangle index
// layer, moves the mesh onto the pixels' centres (where the heights were
// measured) and into project coordinates and writes the element's export
// formats.

#include "BaseProcessTask.h"

#include <QPolygonF>

#include <memory>
#include <mutex>

class ElementAreaAdapter;
class ElementMesh;
class ElementProcessable;
class Mesh;

class MeshTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~MeshTask() override;

    static std::shared_ptr<MeshTask> getInstance();

    void run() override;

    virtual QPolygonF getResultPolygon();
    virtual void setResultPolygon(QPolygonF polygon);
    virtual bool getRenderTriangles();
    virtual void setRenderTriangles(bool on);
    virtual double getResolution();
    virtual void setResolution(double value);
    // Insertions the mesher may make per tile; negative (the default) keeps
    // the mesher's own cap.
    virtual void setMaxInsertions(int value);
    // The mesh of the last run's meshing; empty when it failed.
    std::shared_ptr<Mesh> getResultMesh();

    bool computeScanMesh(std::shared_ptr<ElementMesh> element);
    bool computeLayoutMesh(std::shared_ptr<ElementMesh> element);
    bool computeMeshDelauney(std::shared_ptr<ElementMesh> element);
    bool renderTriangleIndex(std::shared_ptr<ElementMesh> element);

    // Adds a line to the element's note of this run, keeping the lines
    // already there: each problem of a run is told.
    static void appendNote(ElementProcessable &element, const QString &note);

    // A flat mesh of the outline (one part, keys 0 and 0); empty when the
    // outline cannot be triangulated. Touches no task state.
    static std::shared_ptr<Mesh> getMesh(std::shared_ptr<ElementAreaAdapter> outline);

private:
    MeshTask();
    // Writes the element's export formats; false when one of them failed.
    bool exportMesh(std::shared_ptr<ElementMesh> element);
    void addError(quint32 code);
    // Tells the user, through the element's note, that the mesh of a filter
    // run stayed beyond the tolerance because the insertion cap was reached.
    void noteRemainingError(ElementMesh &element, double remaining, double tolerance);

    std::mutex memberMutex;
    QPolygonF resultPolygon;
    bool renderTriangles = false;
    std::shared_ptr<Mesh> resultMesh;
    double resolution = 0.1;
    int maxInsertions = -1;
};
