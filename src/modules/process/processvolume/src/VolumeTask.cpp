#include "VolumeTask.h"

#include "CCommand.h"
#include "CFilterMesh.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MeshTask.h"
#include "REP22013Writer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementMesh.h"
#include "elements/ElementVolume.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QHash>

#include <cmath>
#include <limits>
#include <mutex>

namespace {

const quint64 kElevation = ktdefs::TCL_ELEVMAX;
const double kNoElevation = -ktdefs::INFINITE_COORD;

// Pixel index of a layout coordinate; saturated, since a coordinate of the
// no-data magnitude would overflow the integer.
qint64 pixelOf(double metres, double resolution)
{
    const double p = std::floor(metres / resolution);
    if (!(p > -4.0e18))
        return -qint64(4.0e18);
    if (p > 4.0e18)
        return qint64(4.0e18);
    return qint64(p);
}

// A mesh element the volume task makes for itself: not saved with the
// layout, not processed or exported on its own.
std::shared_ptr<ElementMesh> helperMesh(const std::shared_ptr<ElementVolume> &volume)
{
    auto mesh = std::dynamic_pointer_cast<ElementMesh>(
        ElementFactory::getInstance()->createElement(ElementType::Mesh));
    if (!mesh)
        return mesh;
    mesh->setFlags(mesh->getFlags() & ~2u);
    mesh->setProjection(volume->getProjection());
    mesh->setProjectionMatrix(volume->getProjectionMatrix().clone());
    mesh->setProcessable(false);
    mesh->setExportType(-1, true);
    return mesh;
}

// The meshes are kept in project coordinates; the column filter compares
// them with the elevation layer, so it gets copies moved back into the
// layout's frame.
std::shared_ptr<ElementMesh> inLayoutFrame(const std::shared_ptr<ElementMesh> &element,
                                           const cv::Mat &projection)
{
    const std::shared_ptr<Mesh> source = element ? element->getMesh() : nullptr;
    if (!source || source->triangles.isEmpty())
        return nullptr;
    cv::Mat motion;
    projection.convertTo(motion, CV_64F);
    // Corners stay shared as in the source: neighbouring parts share their
    // seam vertices, and each buffer is moved once.
    QHash<const uchar *, cv::Mat_<double>> moved;
    auto copyOf = [&](const cv::Mat &v) -> cv::Mat_<double> {
        if (v.empty() || v.total() < 4 || v.depth() != CV_64F)
            return cv::Mat_<double>();
        auto it = moved.find(v.data);
        if (it == moved.end())
            it = moved.insert(v.data, cv::Mat_<double>(cv::Mat(motion * v)));
        return it.value();
    };
    auto mesh = std::make_shared<Mesh>();
    mesh->tileX = source->tileX;
    mesh->tileY = source->tileY;
    mesh->matrices = source->matrices;
    for (const auto &part : source->triangles) {
        QList<std::shared_ptr<Triangle>> triangles;
        for (const std::shared_ptr<Triangle> &t : part) {
            if (!t)
                continue;
            auto c = std::make_shared<Triangle>();
            c->vertexA = copyOf(t->vertexA);
            c->vertexB = copyOf(t->vertexB);
            c->vertexC = copyOf(t->vertexC);
            if (c->vertexA.empty() || c->vertexB.empty() || c->vertexC.empty())
                return nullptr;
            triangles << c;
        }
        mesh->triangles << triangles;
    }
    for (const auto &part : source->vertices) {
        QList<cv::Mat> vertices;
        for (const cv::Mat &v : part)
            vertices << cv::Mat(copyOf(v));
        mesh->vertices << vertices;
    }
    auto copy = std::make_shared<ElementMesh>();
    copy->setMesh(mesh);
    return copy;
}

// The surface element the mesh task fills for the outline.
std::shared_ptr<ElementMesh> surfaceFor(const std::shared_ptr<ElementVolume> &volume)
{
    auto surface = helperMesh(volume);
    if (!surface)
        return surface;
    surface->setAccuracy(volume->getAccuracy());
    // The mesh task puts the surface where its heights were measured (the
    // pixels' centres), covering exactly the outline, as the floor does.
    surface->setPolygon(volume->getPolygon());
    surface->setMedianKernel(volume->getMedianKernel());
    return surface;
}

// The floor element around the outline's triangulation.
std::shared_ptr<ElementMesh> floorFor(const std::shared_ptr<ElementVolume> &volume,
                                      const std::shared_ptr<Mesh> &floorMesh)
{
    auto floor = helperMesh(volume);
    if (!floor)
        return floor;
    floor->setColor3d(ConfigFileHandler::getInstance()->getQColor(
        QStringLiteral("Mesh3D_CeilSelected"), QColor(255, 0, 0, 128)));
    floor->setMesh(floorMesh);
    return floor;
}

} // namespace

VolumeTask::VolumeTask() = default;

VolumeTask::~VolumeTask()
{
    setTryStop(true);
    wait();
    surfaceMesh.reset();
}

std::shared_ptr<VolumeTask> VolumeTask::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<VolumeTask> instance;
    std::call_once(once, [] { instance.reset(new VolumeTask()); });
    return instance;
}

void VolumeTask::addError(quint32 code)
{
    setErrorCode(isError() ? (getErrorCode() | code) : code);
}

void VolumeTask::run()
{
    runTask([this] {
        auto volume = std::dynamic_pointer_cast<ElementVolume>(element);
        if (!volume) {
            qWarning() << "VolumeTask::run"
                       << "the element is not a volume element";
            addError(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        if (!volume->isClosed()) {
            qDebug() << " Area could not be closed";
            addError(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        auto section = std::dynamic_pointer_cast<ElementBaseSection>(volume->getParent());
        if (!section) {
            qDebug() << " Parent is not a Base Section";
            addError(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        zybFile = std::make_shared<ZybFileHandler>();
        setStatus(tr("Load files"), 0.0f, 1.0f);
        if (!zybFile->readXMLFile(section->getLayoutFile())) {
            qDebug() << " Error read zyb file";
            addError(ktdefs::STATUSERROR_LOAD);
            return;
        }
        imgCache = CImgCacheFactory::getInstance()->createCache();
        {
            StatusSlaveHelper link(this, imgCache);
            if (!imgCache->importZYBFile(zybFile, kElevation, true) ||
                !imgCache->hasLayer(kElevation)) {
                qDebug() << " Error: Can not import ElevMAX into TileCache";
                addError(ktdefs::STATUSERROR_LOAD);
                return;
            }
        }
        volume->setProcText(QString());
        switch (volume->getMethod()) {
        case 0:
        case 1:
            computeVolumeREB();
            break;
        case 2:
            computeVolumeStixel();
            break;
        default:
            qDebug() << "VolumeTask::run"
                     << "unknown method" << volume->getMethod();
            break;
        }
    });
}

bool VolumeTask::computeVolumeREB()
{
    if (isTryStop())
        return false;
    TicTocHelper timer(QStringLiteral("VolumeTask::computeVolumeREB"));
    auto volume = std::dynamic_pointer_cast<ElementVolume>(element);
    auto section =
        volume ? std::dynamic_pointer_cast<ElementBaseSection>(volume->getParent()) : nullptr;
    if (!section)
        return false;

    surfaceMesh = surfaceFor(volume);
    if (!surfaceMesh) {
        addError(ktdefs::JOB_FAILED);
        return false;
    }
    // The writer finds the section (and its tile resolution) through the
    // surface; it is a child only while this step runs.
    section->addChild(surfaceMesh);
    const std::shared_ptr<ElementMesh> surface = surfaceMesh;
    struct Unlink
    {
        std::shared_ptr<ElementBaseSection> section;
        std::shared_ptr<ElementMesh> child;
        ~Unlink() { section->removeChild(child); }
    } unlink{section, surface};

    if (!meshSurface(*volume, surface))
        return false;
    const std::shared_ptr<Mesh> floorMesh = MeshTask::getMesh(volume);
    if (!floorMesh) {
        // Without a floor the volume would be the whole surface above KOBH.
        qWarning() << "VolumeTask::computeVolumeREB"
                   << "the outline cannot be triangulated";
        addError(ktdefs::JOB_FAILED);
        return false;
    }
    if (!placeFloor(*volume, *floorMesh))
        return false;
    auto floor = floorFor(volume, floorMesh);
    if (!floor) {
        addError(ktdefs::JOB_FAILED);
        return false;
    }
    // Both meshes are the volume's only now that both are made: a failed
    // floor leaves an earlier run's pair as it was.
    volume->setSurface(surface);
    // What the surface's meshing noted (a mesh left beyond its tolerance
    // at the mesher's insertion cap) holds for this volume as well.
    MeshTask::appendNote(*volume, surface->getProcText());
    volume->setFloor(floor);
    return writeProtocol(*volume, surface, floor) && !isTryStop();
}

bool VolumeTask::meshSurface(ElementVolume &volume, const std::shared_ptr<ElementMesh> &surface)
{
    TicTocHelper meshTimer(QStringLiteral("Surface Mesh"));
    auto mesher = MeshTask::getInstance();
    if (mesher->isRunning()) {
        qWarning() << "VolumeTask::computeVolumeREB"
                   << "the mesh task is busy";
        addError(ktdefs::JOB_FAILED);
        return false;
    }
    mesher->setImgCache(imgCache);
    mesher->setRenderTriangles(true);
    mesher->setStatus(tr("Load files"), 0.0f, 1.0f);
    mesher->setElement(surface);
    mesher->start(QThread::LowestPriority);
    while (!mesher->wait(10)) {
        QCoreApplication::processEvents();
        QString text;
        float progress = 0, total = 0;
        mesher->getStatus(text, progress, total);
        setStatus(text, progress, total);
        if (isTryStop())
            mesher->setTryStop(true);
    }
    qDebug() << "Mesh-Task Error-Code: " << mesher->isError()
             << ktdefs::jobStatusText(mesher->getErrorCode());
    if (isTryStop())
        return false;
    // A surface of an earlier run does not stand in for a failed mesh:
    // it may belong to another outline or layout.
    if (mesher->isError()) {
        volume.setStatus(int(mesher->getErrorCode()));
        addError(mesher->getErrorCode());
        return false;
    }
    if (!surface->getMesh() || surface->getMesh()->triangles.isEmpty()) {
        qWarning() << "VolumeTask::computeVolumeREB"
                   << "the mesh task made no surface";
        addError(ktdefs::JOB_FAILED);
        return false;
    }
    surface->setPolygon(volume.getPolygon());
    return true;
}

bool VolumeTask::placeFloor(const ElementVolume &volume, Mesh &floorMesh)
{
    cv::Mat toProject;
    cv::invertMotion(zybFile->getProjectionMatrix(), false).convertTo(toProject, CV_64F);
    if (volume.getMethod() == 0) {
        qDebug() << "METHOD_REB22013";
        // A corner whose heights lie in a tile that could not be read is no
        // corner without heights: the run fails as a read does, not as an
        // interpolation, and a height found around the tile is not taken.
        const CImgCache::FaultWatch watch(*imgCache);
        for (const cv::Mat &v : std::as_const(floorMesh.vertices[0])) {
            const bool found = updateHeight(v);
            if (const quint32 code = watch.errorCode()) {
                qWarning() << "VolumeTask::computeVolumeREB"
                           << "the layout's heights at the outline's corners could not be read";
                addError(code);
                return false;
            }
            if (!found) {
                addError(ktdefs::STATUSERROR_VOLUMEINTERPOLATION);
                return false;
            }
        }
        return true;
    }
    qDebug() << "METHOD_REB22013_PLANE: " << volume.getPlaneHeight() << " RefZ";
    // The plane height is a layout height like those of method 0, and
    // the floor joins the surface in project coordinates.
    for (const cv::Mat &v : std::as_const(floorMesh.vertices[0])) {
        cv::Mat vertex = v;
        vertex.at<double>(2) = volume.getPlaneHeight();
        cv::Mat moved = toProject * vertex;
        moved.copyTo(vertex);
    }
    return true;
}

bool VolumeTask::writeProtocol(ElementVolume &volume, const std::shared_ptr<ElementMesh> &surface,
                               const std::shared_ptr<ElementMesh> &floor)
{
    qDebug() << "About to write the PDF";
    auto writer = std::make_shared<REP22013Writer>();
    bool ok = true;
    StatusSlaveHelper link(this, writer);
    volume.setVolume(writer->computeVolume(surface, floor));
    const QString pdf = volume.getOutputFile();
    const QFileInfo info(pdf);
    const QString reb =
        info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".reb");
    if (pdf.isEmpty() || !writer->openPDF(pdf, QPageLayout::Portrait)) {
        qWarning() << "VolumeTask::computeVolumeREB"
                   << "cannot write the protocol" << pdf;
        addError(ktdefs::STATUSERROR_SAVE);
        ok = false;
    } else if (!writer->writeREB(surface, floor, volume.getWriteRebText())) {
        addError(ktdefs::JOB_FAILED);
        ok = false;
    }
    // The data file is a by-product of the volume and its protocol: one
    // it cannot hold (a UTM northing, a surface of many triangles) is
    // reported to the user and leaves both standing.
    if (volume.getWriteRebText() && !writer->writeREB2txtFile(reb, surface, floor)) {
        if (isTryStop()) {
            ok = false;
        } else {
            const QString note = tr("The REB data file %1 was not written: %2.")
                                     .arg(QFileInfo(reb).fileName(), writer->getDataFileProblem());
            qWarning() << "VolumeTask::computeVolumeREB" << note;
            MeshTask::appendNote(volume, note);
        }
    }
    if (!pdf.isEmpty() && ok && !writer->closePDF()) {
        addError(ktdefs::STATUSERROR_SAVE);
        ok = false;
    }
    return ok;
}

bool VolumeTask::nearestHeight(CImgCache &cache, double resolution, double x, double y,
                               double &height)
{
    if (!(resolution > 0))
        return false;
    const qint64 px = pixelOf(x, resolution), py = pixelOf(y, resolution);
    for (int k = 1; k <= 10; ++k) {
        const int g = 1 << k;
        cv::Mat window =
            cache.getRect(kElevation, QRectF(double(px - g), double(py - g), 2 * g + 1, 2 * g + 1),
                          false, cv::Scalar::all(kNoElevation));
        // Empty where a tile could not be read, where the layer is missing or
        // where no window could be made: a wider window would fare no
        // better. A place without a tile reads as no height and widens.
        if (window.empty())
            return false;
        cv::Mat_<double> w;
        window.convertTo(w, CV_64F);
        double best = std::numeric_limits<double>::max();
        bool found = false;
        for (int r = 0; r < w.rows; ++r) {
            for (int c = 0; c < w.cols; ++c) {
                const double value = w(r, c);
                if (value == kNoElevation || std::isnan(value))
                    continue;
                const double dx = c - g, dy = r - g;
                const double d = dx * dx + dy * dy;
                if (d < best) {
                    best = d;
                    height = value;
                    found = true;
                }
            }
        }
        if (found)
            return true;
    }
    return false;
}

bool VolumeTask::interpolatedHeight(CImgCache &cache, double resolution, double x, double y,
                                    double &height)
{
    if (!(resolution > 0))
        return false;
    // The four pixels whose centres surround (x, y).
    const double gx = x / resolution - 0.5, gy = y / resolution - 0.5;
    const qint64 px = pixelOf(gx, 1.0), py = pixelOf(gy, 1.0);
    const double fx = gx - double(px), fy = gy - double(py);
    double z[2][2];
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            cv::Mat one = cache.getRect(kElevation, QRectF(double(px + i), double(py + j), 1, 1),
                                        false, cv::Scalar::all(kNoElevation));
            if (one.empty())
                return false;
            cv::Mat_<double> v;
            one.convertTo(v, CV_64F);
            z[j][i] = v(0, 0);
            if (z[j][i] == kNoElevation || std::isnan(z[j][i]))
                return false;
        }
    }
    height =
        (1 - fy) * ((1 - fx) * z[0][0] + fx * z[0][1]) + fy * ((1 - fx) * z[1][0] + fx * z[1][1]);
    return true;
}

bool VolumeTask::updateHeight(cv::Mat_<double> vertex)
{
    if (!zybFile || !imgCache)
        return false;
    double h = ktdefs::INFINITE_COORD;
    const double res = zybFile->getTileResolution();
    if (!interpolatedHeight(*imgCache, res, vertex(0), vertex(1), h) &&
        !nearestHeight(*imgCache, res, vertex(0), vertex(1), h)) {
        qDebug() << "No Value Found";
        return false;
    }
    vertex(2) = h;
    cv::Mat toProject;
    cv::invertMotion(zybFile->getProjectionMatrix(), false).convertTo(toProject, CV_64F);
    cv::Mat moved = toProject * cv::Mat(vertex);
    moved.copyTo(vertex);
    return true;
}

bool VolumeTask::computeVolumeStixel()
{
    if (isTryStop())
        return false;
    auto volume = std::dynamic_pointer_cast<ElementVolume>(element);
    if (!volume)
        return false;
    qDebug() << "Mesh app: " << volume->getAccuracy();
    qDebug() << "Layer Res: " << volume->getLayerResolution();
    // Neither mesh is stored with the element: only an earlier volume run
    // in this session leaves them.
    const cv::Mat toLayout = zybFile->getProjectionMatrix();
    auto surface = inLayoutFrame(volume->getSurface(), toLayout);
    auto floor = inLayoutFrame(volume->getFloor(), toLayout);
    if (!surface || !floor) {
        qWarning() << "VolumeTask::computeVolumeStixel"
                   << "the element has no surface or floor mesh yet";
        addError(ktdefs::STATUSERROR_INPUTERROR);
        return false;
    }
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    auto filter = std::make_shared<CFilterStixelVolume>(QStringLiteral("StixelVolume"));
    StatusSlaveHelper link(this, filter);
    filter->surfaceMesh = surface;
    filter->floorMesh = floor;
    filter->resolution = volume->getLayerResolution();
    filter->cutPoly = volume->getPolygon();
    filter->ignorer = CImgCache::getDefaultIgnorer(volume->getLayerType());
    filter->setSourceLayer(volume->getLayerType());
    if (!filter->compute(command) || isTryStop()) {
        if (!isTryStop())
            addError(ktdefs::JOB_FAILED);
        return false;
    }
    volume->setVolume(filter->vUp - filter->vDown);
    volume->setVolumeUp(filter->vUp);
    volume->setVolumeDown(filter->vDown);
    return true;
}
