/*
 * Turns the heights of a layout, or the points of a scan, into a triangle mesh on a worker thread.
 * run picks the branch by the element's parent, fills the image cache and hands over to the mesh
 * filter. On a layout the heights are first filtered into a second layer, then meshed, rendered to
 * a triangle index if wanted, shifted onto the pixel centres, moved by the inverse projection and
 * only then exported. The scan branch ends with the result mesh. Settings and results sit behind
 * memberMutex; imgCache and zybFile are used without it.
 */
#include "MeshTask.h"

#include "CCommand.h"
#include "CFilterMesh.h"
#include "CFilterSpike.h"
#include "CFilterTriangleRenderer.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "PolygonMesher.h"
#include "assimpExport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementMesh.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelpSeq.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"

#include <QDebug>

#include <algorithm>
#include <climits>

namespace {

const quint64 kElevation = ktdefs::TCL_ELEVATION;
// Takes the median filter's output and feeds the mesher, so the imported elevation layer is not
// overwritten.
const quint64 kMedian = ktdefs::TCL_FILTER2;
const quint64 kTriangleIndex = ktdefs::TCL_ELEVATIONMAXINTEGER;
const quint64 kPanoPoints = ktdefs::TCL_PANOPOINTS;
// Must lie outside the real heights: the mesher takes a vertex at exactly this value for a back
// point and replaces its height.
const double kNewBack = -1000.0;
// Smallest tolerance in metres. A finer accuracy is raised to it and written back to the element,
// so the element then shows the value really used.
const double kMinAccuracy = 0.001;

// Assimp formats in export order: export type, suffix.
const QList<QPair<int, QString>> kSceneFormats = {
    {2, QStringLiteral("dae")},  {13, QStringLiteral("x")},   {15, QStringLiteral("3ds")},
    {16, QStringLiteral("stp")}, {10, QStringLiteral("obj")}, {11, QStringLiteral("stl")},
    {12, QStringLiteral("ply")}};

// A type outside the name table is shown as its number, so an unknown export still gets a readable
// status text.
QString exportName(int type)
{
    return type >= 0 && type < ktdefs::EXPORT_NAMES.size() ? ktdefs::EXPORT_NAMES.at(type)
                                                           : QString::number(type);
}

// Tile range of the layer, clipped to the outline's bounding box in pixels.
void outlineRange(CImgCache &cache, quint64 layer, const QPolygonF &outline, double resolution,
                  qint64 &x0, qint64 &y0, qint64 &x1, qint64 &y1)
{
    // Fills the range of the whole layer first; without an outline this is the result.
    cache.getArea(x0, y0, x1, y1, layer, QRectF());
    if (outline.isEmpty())
        return;
    // The outline is in metres while the cache wants pixels: at a resolution of 0.02, a box 10.24
    // wide becomes 512 pixels. The resolution must not be zero once there is an outline.
    const QRectF rect = cv::rectScaled(outline.boundingRect(), 1.0 / resolution);
    cache.getArea(x0, y0, x1, y1, layer, rect);
    qDebug() << "UV-Area for Mesh: " << x0 << y0 << x1 << y1;
}

// The tile mesh stands a pixel's height on the pixel's lower-left corner
// (pixel k at k * resolution); the height was measured at the pixel's centre.
// Moves the mesh (layout metres) half a pixel onto the centres. Vertices on
// the outermost centres of the layer are moved on to the layer's edge, as far
// as the outline reaches: the outermost pixels cover the layer up to its edge,
// and a mesh of an outline on the edge ends there, not half a pixel short.
void standOnPixelCentres(Mesh &mesh, CImgCache &cache, quint64 layer, double resolution,
                         const QPolygonF &outline)
{
    // Works in place on the vertex buffers and must run once per mesh, before any rotation or
    // move, since it compares x and y with positions in the layer's own frame.
    const double h = 0.5 * resolution;
    qint64 u0 = 0, v0 = 0, u1 = -1, v1 = -1;
    // For an unknown or empty layer no vertex counts as outermost, and all get the plain half
    // pixel shift.
    const bool known = cache.getArea(u0, v0, u1, v1, layer, QRectF()) && u1 >= u0 && v1 >= v0;
    const QSize size = cache.getTileSize(layer);
    // Corner-frame positions of the outermost pixels and the layer's edges.
    const double first[2] = {double(u0 * size.width()) * resolution,
                             double(v0 * size.height()) * resolution};
    // The last pixel's corner, not the layer's end: one tile of 256 pixels at 0.02 gives 5.10, and
    // the edge lies one pixel on at 5.12.
    const double last[2] = {double((u1 + 1) * size.width() - 1) * resolution,
                            double((v1 + 1) * size.height() - 1) * resolution};
    const QRectF box = outline.boundingRect();
    // Without an outline the limits are so far out that the layer's edge decides alone.
    const double reachLow[2] = {outline.isEmpty() ? -1e300 : box.left(),
                                outline.isEmpty() ? -1e300 : box.top()};
    const double reachHigh[2] = {outline.isEmpty() ? 1e300 : box.right(),
                                 outline.isEmpty() ? 1e300 : box.bottom()};
    // Neighbouring parts share their seam vertices, so a buffer listed twice would be shifted by a
    // whole pixel and tear the seam.
    for (cv::Mat_<double> &v : mesh.getUniqueVertList()) {
        if (v.rows != 4 || v.cols != 1)
            continue;
        for (int axis = 0; axis < 2; ++axis) {
            const double at = v(axis);
            double moved = at + h;
            // At 0.02, a vertex at 0 would move to 0.01 but stays at 0 when the outline reaches
            // the edge. If the outline begins at 0.004 it lands there, and if it begins at 0.3 the
            // plain shift to 0.01 wins.
            if (known && at == first[axis])
                moved = std::min(moved, std::max(first[axis], reachLow[axis]));
            else if (known && at == last[axis])
                moved = std::max(moved, std::min(last[axis] + resolution, reachHigh[axis]));
            // In the 256 pixel tile, a vertex at 5.10 goes to 5.12 instead of 5.11, or to 5.115 if
            // the outline ends there. The maximum keeps it from falling short of the plain shift.
            v(axis) = moved;
        }
    }
}

} // namespace

MeshTask::MeshTask() = default;

// The stop request has to come before the wait, or the wait would last until the running mesh is
// finished.
MeshTask::~MeshTask()
{
    // The singleton dies with the process; its thread must not outlive it.
    setTryStop(true);
    wait();
}

// call_once lets several threads ask at the same time and still creates one task; callers share
// it, and with it the settings and the last result.
std::shared_ptr<MeshTask> MeshTask::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<MeshTask> instance;
    std::call_once(once, [] { instance.reset(new MeshTask()); });
    return instance;
}

// Returns a copy taken under the lock, so the caller can go on using it while a run writes a new
// outline.
QPolygonF MeshTask::getResultPolygon()
{
    std::lock_guard<std::mutex> lock(memberMutex);
    return resultPolygon;
}

void MeshTask::setResultPolygon(QPolygonF polygon)
{
    std::lock_guard<std::mutex> lock(memberMutex);
    resultPolygon = polygon;
}

bool MeshTask::getRenderTriangles()
{
    std::lock_guard<std::mutex> lock(memberMutex);
    return renderTriangles;
}

void MeshTask::setRenderTriangles(bool on)
{
    std::lock_guard<std::mutex> lock(memberMutex);
    renderTriangles = on;
}

double MeshTask::getResolution()
{
    std::lock_guard<std::mutex> lock(memberMutex);
    return resolution;
}

void MeshTask::setResolution(double value)
{
    std::lock_guard<std::mutex> lock(memberMutex);
    resolution = value;
}

// Read once per run, just before the filter starts; a later change takes effect with the next run.
// A negative value keeps the mesher's own cap.
void MeshTask::setMaxInsertions(int value)
{
    std::lock_guard<std::mutex> lock(memberMutex);
    maxInsertions = value;
}

// Null from the start of a run until its mesh is ready, and after a run that failed before that.
// The mesh itself is shared, not copied: on a layout, computeLayoutMesh goes on moving its
// vertices after it can be fetched here.
std::shared_ptr<Mesh> MeshTask::getResultMesh()
{
    std::lock_guard<std::mutex> lock(memberMutex);
    return resultMesh;
}

void MeshTask::run()
{
    // Each early return below sets an error code first, since the lambda has no result to report a
    // failure with.
    runTask([this] {
        auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
        auto meshElement = std::dynamic_pointer_cast<ElementMesh>(element);
        // A mesh of an earlier run must never be attached to this element.
        {
            // The lock covers only the reset. Helpers called later take memberMutex themselves,
            // and a std::mutex must not be locked twice by one thread.
            std::lock_guard<std::mutex> lock(memberMutex);
            resultMesh.reset();
            resultPolygon.clear();
        }
        if (!processable || !meshElement) {
            qWarning() << "MeshTask::run"
                       << "the element is not a mesh element";
            setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        processable->cleanProcessed();
        processable->setProcText(QString());
        const std::shared_ptr<Element> parent = element->getParent();
        if (!parent) {
            qDebug() << "Error: No Parent for Mesh";
            setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        if (!meshElement->close3d()) {
            qDebug() << "Can not close Area";
            setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        // Both the class and the type must match; a parent derived from ElementScan but of another
        // type is handled as a layout.
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(parent);
            scan && parent->getType() == ElementType::Scan) {
            qDebug() << "Mesh on Scan";
            qDebug() << "Scan: " << scan->getScanID();
            if (!imgCache)
                imgCache = CImgCacheFactory::getInstance()->createCache();
            // Set up ahead of the import so that faults during the import can be told apart
            // afterwards.
            const CImgCache::FaultWatch watch(*imgCache);
            if (!imgCache->hasLayer(kPanoPoints) && !imgCache->importVYXScan(scan, kPanoPoints)) {
                qDebug() << " Error read zyb or elevation layer";
                // Points that could not be read back for the angle maps
                // are a read's failure, not a scan that cannot be loaded.
                const quint32 code = watch.errorCode();
                setErrorCode(code != 0 ? code : quint32(ktdefs::STATUSERROR_LOAD));
                return;
            }
            // A scan has no layout file to give a resolution, so a fixed one is used here; it
            // replaces whatever setResolution stored before.
            setResolution(0.02);
            qDebug() << "TileCache PointXYZ: " << imgCache->getTileSize(kPanoPoints);
            if (!computeScanMesh(meshElement))
                setErrorCode(ktdefs::JOB_FAILED);
        } else {
            qDebug() << "Mesh on Layout";
            auto section = std::dynamic_pointer_cast<ElementBaseSection>(parent);
            // A fresh handler for every layout run, because computeLayoutMesh may drop it before
            // the export.
            zybFile = std::make_shared<ZybFileHandler>();
            if (!section || !zybFile->readXMLFile(section->getLayoutFile())) {
                qDebug() << " Error read zyb file";
                setErrorCode(ktdefs::STATUSERROR_LOAD);
                return;
            }
            if (!imgCache) {
                imgCache = CImgCacheFactory::getInstance()->createCache();
                StatusSlaveHelper link(this, imgCache);
                if (!imgCache->importZYBFile(zybFile, kElevation, true)) {
                    qDebug() << " Error read zyb or elevation layer";
                    setErrorCode(ktdefs::STATUSERROR_LOAD);
                    return;
                }
            }
            setResolution(section->getTileRes());
            // JOB_FAILED is only the fallback: a code set deeper down, such as a load or save
            // error, says more and is kept.
            if (!isTryStop() && element->getType() == ElementType::Mesh &&
                !computeLayoutMesh(meshElement) && !isError())
                setErrorCode(ktdefs::JOB_FAILED);
        }
        // A stopped run may have attached or written something already, so the element's processed
        // state is cleared once more.
        if (isTryStop())
            processable->cleanProcessed();
    });
}

// Leaves the mesh in resultMesh without attaching it to the element, exporting it or giving its
// parts matrices. False means that no mesh was stored.
bool MeshTask::computeScanMesh(std::shared_ptr<ElementMesh> element)
{
    const double res = getResolution();
    const QPolygonF outline = element->getPolygon();
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    outlineRange(*imgCache, kPanoPoints, outline, res, x0, y0, x1, y1);
    TicTocHelper timer(QStringLiteral("MeshFilter"));
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    if (element->getAccuracy() < kMinAccuracy) {
        qDebug() << "WARNING: mesh acc below 1 mm ......... set to 1mm";
        element->setAccuracy(kMinAccuracy);
    }
    qDebug() << "Mesh res: " << res;
    qDebug() << "Mesh app: " << element->getAccuracy();
    auto filter = std::make_shared<CFilterMeshDelauney>(QStringLiteral("MeshDelauney"));
    bool ok = false;
    {
        // The link lives only as long as this block, so it ends once the filter has finished.
        StatusSlaveHelper link(this, filter);
        filter->resolution = 1.0;
        filter->maxDist = element->getAccuracy();
        filter->cutPoly = outline;
        filter->setTileRange(int(x0), int(y0), int(x1), int(y1));
        filter->ignorer = CImgCache::getDefaultIgnorer(kElevation);
        filter->newBack = kNewBack;
        filter->setSourceLayer(kPanoPoints);
        filter->setThreads(getThreads());
        {
            std::lock_guard<std::mutex> lock(memberMutex);
            filter->maxInsertions = maxInsertions;
        }
        ok = filter->compute(command);
    }
    // Held to the end of the method. Nothing below may call a getter or setter of this class that
    // locks memberMutex; noteRemainingError does not.
    std::lock_guard<std::mutex> lock(memberMutex);
    resultPolygon = filter->cutPoly;
    if (!ok || !filter->mesh || filter->mesh->triangles.isEmpty())
        return false;
    noteRemainingError(*element, filter->remainingError, filter->maxDist);
    resultMesh = filter->mesh;
    resultMesh->matrices.clear();
    return true;
}

// Returns true also for a mesh kind that is not handled and for a stopped run, because run turns a
// false without an error code into JOB_FAILED.
bool MeshTask::computeLayoutMesh(std::shared_ptr<ElementMesh> element)
{
    if (element->getMeshKind() != 0) {
        qDebug() << "MeshTask::computeLayoutMesh"
                 << "mesh kind" << element->getMeshKind() << "is not meshed here";
        return true;
    }
    if (!computeMeshDelauney(element)) {
        // Nothing is attached or exported: the element keeps no mesh.
        qDebug() << " Error create mesh delauney";
        return false;
    }
    const std::shared_ptr<Mesh> mesh = getResultMesh();
    // Asked before the null check: a stop after the median filter returns true with no mesh, and
    // that is not a failure.
    if (isTryStop())
        return true;
    if (!mesh)
        return false;
    // Attached before the next steps, since the index rendering and the export fetch the mesh from
    // the element.
    element->setMesh(mesh);
    element->setSurfaceArea(mesh->getArea());
    if (getRenderTriangles() && !renderTriangleIndex(element))
        return false;
    // After the triangle index, which is rendered in the tile mesh's own
    // frame, and before the move into project coordinates: every format
    // written from here stands on the heights' own places.
    standOnPixelCentres(*mesh, *imgCache, kElevation, getResolution(), element->getPolygon());
    qDebug() << "Transform Mesh to 3d";
    mesh->transform(cv::invertMotion(zybFile->getProjectionMatrix()));
    // Without a texture, exportMesh passes a null handler on to the scene writers. Code added
    // after this line must not count on zybFile.
    if (!element->getTexture())
        zybFile.reset();
    return exportMesh(element);
}

// Adds to the text rather than replacing it, so a note on the tolerance survives a later note on a
// format. Notes stand one per line.
void MeshTask::appendNote(ElementProcessable &element, const QString &note)
{
    if (note.isEmpty())
        return;
    const QString before = element.getProcText();
    element.setProcText(before.isEmpty() ? note : before + QLatin1Char('\n') + note);
}

void MeshTask::noteRemainingError(ElementMesh &element, double remaining, double tolerance)
{
    // Zero means that every tile kept the tolerance; the negated test drops a NaN as well.
    if (!(remaining > 0.0))
        return;
    // Three decimals show millimetres: a remaining 0.0123 appears as 0.012.
    const QString note = tr("The mesh reached the mesher's limit of points: it deviates up to "
                            "%1 m from the heights, more than the tolerance of %2 m.")
                             .arg(remaining, 0, 'f', 3)
                             .arg(tolerance, 0, 'f', 3);
    qWarning() << "MeshTask" << note;
    appendNote(element, note);
}

// Codes are joined bit by bit, so reporting the same one twice changes nothing. A first error is
// set plainly and not mixed with the code of a state that is no error.
void MeshTask::addError(quint32 code)
{
    // Keeps the reasons already given: a failed DXF and a refused DWG both show.
    setErrorCode(isError() ? (getErrorCode() | code) : code);
}

// Tries every requested format even after one has failed, and returns false if any of the writers
// did. The drawing formats, type 1 for DXF and type 0 for DWG, share one status step and come
// first.
bool MeshTask::exportMesh(std::shared_ptr<ElementMesh> element)
{
    const int count = element->getExportTypeCount();
    qDebug() << "About to Export: " << count;
    const QString prefix = tr("Export") + QLatin1Char(' ');
    bool ok = true;
    int step = 1;
    QList<int> formats;
    if (element->getExportType(1))
        formats << 1;
    if (element->getExportType(0))
        formats << 0;
    if (!formats.isEmpty()) {
        QStringList names;
        for (int f : std::as_const(formats))
            names << exportName(f);
        setStatus(prefix + names.join(QLatin1Char('/')), float(step), float(count));
        // The drawing converter writes DXF only: DWG is a closed format.
        if (formats.contains(1) && !ktdefs::writeMeshTeigha(element, {1})) {
            qWarning() << "MeshTask::exportMesh"
                       << "DXF export failed";
            addError(ktdefs::STATUSERROR_SAVE);
            ok = false;
        }
        // A DWG request (a mesh element of an older project) costs none of
        // the formats that were written: it is reported, not failed.
        if (formats.contains(0)) {
            qWarning() << "MeshTask::exportMesh"
                       << "DWG is not available";
            appendNote(
                *element,
                tr("DWG is not available: no DWG file was written; the other formats were."));
        }
        // Counts the drawing formats as done although they showed a single step: with both
        // requested, the first scene format is step 3. With none, the step stays 1.
        step = formats.size() + 1;
    }
    // Follows the table's order, not the type numbers, so type 2 comes first and type 12 last.
    for (const auto &[type, suffix] : kSceneFormats) {
        if (!element->getExportType(type))
            continue;
        setStatus(prefix + exportName(type), float(step), float(count));
        ++step;
        // All formats derive their path from the one output file and differ in the suffix alone.
        const QString out = ktdefs::changeSuffix(element->getOutputFile(), suffix);
        if (!ktdefs::writeMeshAssimp(out, element->getMesh(), zybFile)) {
            qWarning() << "MeshTask::exportMesh"
                       << "export failed" << out;
            addError(ktdefs::STATUSERROR_SAVE);
            ok = false;
        }
    }
    return ok;
}

// Filters the heights, meshes them and stores the mesh with one matrix per part. A stop after the
// filter returns true with resultMesh still null, so callers have to check for a stop before using
// the result.
bool MeshTask::computeMeshDelauney(std::shared_ptr<ElementMesh> element)
{
    TicTocHelper timer(QStringLiteral("MeshTask::computeMeshDelauney"));
    if (!zybFile->setActiveLayerType(kElevation)) {
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return false;
    }
    int px0 = 0, py0 = 0, px1 = 0, py1 = 0;
    // The first tile of the extent is the origin for the tile lookup at the end.
    zybFile->getTileExtent(px0, py0, px1, py1);
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    element->print();
    imgCache->print();
    if (element->getAccuracy() < kMinAccuracy) {
        qDebug() << "WARNING: mesh acc below 1 mm ......... set to 1mm";
        element->setAccuracy(kMinAccuracy);
    }
    const double res = getResolution();
    const double accuracy = element->getAccuracy();
    qDebug() << "Approx: " << accuracy;
    qDebug() << "Res: " << res;
    const QPolygonF outline = element->getPolygon();
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    outlineRange(*imgCache, kElevation, outline, res, x0, y0, x1, y1);
    const double noData = CImgCache::getDefaultIgnorer(kElevation);
    {
        auto median = std::make_shared<CFilterSpike>(QStringLiteral("Median"));
        StatusSlaveHelper link(this, median);
        median->setSourceLayer(kElevation);
        median->setDestinationLayer(kMedian);
        median->setTileRange(int(x0), int(y0), int(x1), int(y1));
        // Kernel sizes up to 2 are passed on as 0, so 3 is the smallest that reaches the filter.
        median->setKernelSize(element->getMedianKernel() > 2 ? element->getMedianKernel() : 0);
        // Scales with the tolerance: an accuracy of 0.005 gives 0.015.
        median->setMaxDistance(3.0 * accuracy);
        median->setIgnorer(noData);
        median->setThreads(getThreads());
        if (!median->compute(command)) {
            qWarning() << "MeshTask::computeMeshDelauney"
                       << "median filter failed";
            return false;
        }
    }
    if (isTryStop())
        return true;
    qDebug() << "Mesh res: " << res;
    qDebug() << "Mesh app: " << accuracy;
    TicTocHelper meshTimer(QStringLiteral("MeshFilter"));
    auto filter = std::make_shared<CFilterMeshDelauney>(QStringLiteral("MeshDelauney"));
    bool ok = false;
    {
        StatusSlaveHelper link(this, filter);
        filter->resolution = res;
        filter->maxDist = accuracy;
        // The tile mesh reads a position x as the corner of pixel x / res;
        // the outline means the place where the heights were measured, the
        // pixels' centres.
        filter->cutPoly = outline.translated(-0.5 * res, -0.5 * res);
        filter->setTileRange(int(x0), int(y0), int(x1), int(y1));
        filter->ignorer = noData;
        filter->newBack = kNewBack;
        filter->setSourceLayer(kMedian);
        filter->setThreads(getThreads());
        {
            std::lock_guard<std::mutex> lock(memberMutex);
            filter->maxInsertions = maxInsertions;
        }
        ok = filter->compute(command);
    }
    std::lock_guard<std::mutex> lock(memberMutex);
    // Undoes the shift made for the filter. It is stored ahead of the success check, so a failed
    // run also leaves its outline.
    resultPolygon = filter->cutPoly.translated(0.5 * res, 0.5 * res);
    if (!ok || !filter->mesh || filter->mesh->triangles.isEmpty()) {
        qWarning() << "MeshTask::computeMeshDelauney"
                   << "no mesh for the element";
        return false;
    }
    noteRemainingError(*element, filter->remainingError, accuracy);
    resultMesh = filter->mesh;
    resultMesh->matrices.clear();
    // matrices runs parallel to triangles, tileX and tileY, with entry i for part i. The cache's
    // tile numbers are made relative to the extent: with px0 at 3, a part in column 5 is looked up
    // as column 2.
    for (int i = 0; i < resultMesh->triangles.size(); ++i) {
        const int tile =
            zybFile->getTileIndex(resultMesh->tileX[i] - px0, resultMesh->tileY[i] - py0);
        resultMesh->matrices.append(zybFile->getTileMotion(tile));
    }
    return true;
}

// Needs the mesh still in the tile frame and zybFile still loaded, so it has to run before the
// shift and the transform in computeLayoutMesh.
bool MeshTask::renderTriangleIndex(std::shared_ptr<ElementMesh> element)
{
    TicTocHelper timer(QStringLiteral("Triangle Rendering"));
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    auto renderer = std::make_shared<CFilterTriangleRenderer>(QStringLiteral("TriangleRenderer"));
    bool ok = false;
    {
        StatusSlaveHelper link(this, renderer);
        renderer->setSourceLayer(kElevation);
        renderer->setDestinationLayer(kTriangleIndex);
        renderer->tileMesh = element->getMesh();
        renderer->pixelSize = zybFile->getTileResolution();
        ok = renderer->compute(command);
    }
    const std::shared_ptr<Mesh> mesh = element->getMesh();
    // An element without an outline gets the rectangle around its meshed tiles, even if the
    // rendering failed. The test for an empty list matters, as the iterators from minmax_element
    // are read straight away.
    if (element->getPolygon().isEmpty() && mesh && !mesh->tileX.isEmpty()) {
        const double w = zybFile->getTileWidth();
        const auto [uMin, uMax] = std::minmax_element(mesh->tileX.begin(), mesh->tileX.end());
        const auto [vMin, vMax] = std::minmax_element(mesh->tileY.begin(), mesh->tileY.end());
        QPolygonF rect;
        // The upper ends take one tile more because a tile number names its lower corner: tiles 0
        // to 1 by 0 to 0 with w at 5.12 give 10.24 by 5.12. The width serves both axes, which
        // takes the tiles to be square.
        rect << QPointF(w * *uMin, w * *vMin) << QPointF(w * *uMin, w * (*vMax + 1))
             << QPointF(w * (*uMax + 1), w * (*vMax + 1)) << QPointF(w * (*uMax + 1), w * *vMin);
        element->setPolygon(rect);
    }
    if (!ok) {
        qWarning() << "MeshTask::renderTriangleIndex"
                   << "rendering failed";
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
    }
    return ok;
}

// Meshes the outline alone, in the caller's thread and with no cache, heights or task state
// involved. Returns null for a missing outline or when the mesher fails.
std::shared_ptr<Mesh> MeshTask::getMesh(std::shared_ptr<ElementAreaAdapter> outline)
{
    TicTocHelper timer(QStringLiteral("MeshTask::getMesh"));
    if (!outline)
        return nullptr;
    PolygonMesher mesher;
    mesher.meshPolygon = outline->getPolygon();
    if (!mesher.compute()) {
        for (const std::shared_ptr<Triangle> &t : std::as_const(mesher.triangleList))
            t->clear();
        return nullptr;
    }
    mesher.checkMeshIntegrity();
    auto mesh = std::make_shared<Mesh>();
    // The whole mesh is a single part, filed as tile (0, 0) so that the per-part lists have
    // matching lengths.
    mesh->tileX.append(0);
    mesh->tileY.append(0);
    mesh->triangles.append(mesher.triangleList);
    QList<cv::Mat> vertices;
    // Appending a cv::Mat copies its header only, so the mesh's vertex list shares its buffers
    // with the mesher's vertices and a later move changes both.
    for (const cv::Mat_<double> &v : std::as_const(mesher.vertexList))
        vertices.append(v);
    mesh->vertices.append(vertices);
    return mesh;
}
