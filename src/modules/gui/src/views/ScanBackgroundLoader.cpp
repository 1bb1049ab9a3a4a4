/*
 * Brings a scan's panorama layers into the image cache on a worker thread. run() first turns the
 * wanted layer bits into two sets, layers to import from the scan and layers to compute, then does
 * one import and runs the filters in order of dependency: distance, normals, super colour, super
 * pixels, enhanced reflectance. The steps pass their results on through the cache, and each checks
 * there for its input before it starts. Cache, scan, layers and run number must be set before the
 * thread is started.
 */
#include "views/ScanBackgroundLoader.h"

#include "CCommand.h"
#include "CFilterExtractPlanes.h"
#include "CFilterFeature.h"
#include "CFilterGHDR.h"
#include "CImgCache.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

ScanBackgroundLoader::ScanBackgroundLoader(QObject *parent) : QThread(parent)
{}

ScanBackgroundLoader::~ScanBackgroundLoader() = default;

std::shared_ptr<CImgCache> ScanBackgroundLoader::getImgCache()
{
    return imgCache;
}

void ScanBackgroundLoader::setImgCache(std::shared_ptr<CImgCache> cache)
{
    imgCache = std::move(cache);
}

std::shared_ptr<ElementScan> ScanBackgroundLoader::getScan()
{
    return scan;
}

void ScanBackgroundLoader::setScan(std::shared_ptr<ElementScan> value)
{
    scan = std::move(value);
}

quint64 ScanBackgroundLoader::getLayers()
{
    return layers;
}

void ScanBackgroundLoader::setLayers(quint64 value)
{
    layers = value;
}

void ScanBackgroundLoader::run()
{
    // The run number, the cache pointer and the layer bits are copied once, so the whole run works
    // with the same values, and the copied pointer keeps the cache alive until run() returns.
    const quint64 thisRun = nextRun;
    const std::shared_ptr<CImgCache> cache = imgCache;
    if (!cache) {
        qDebug() << "ScanBackgroundLoader::run"
                 << " No Tilecache Pointer available";
        // finishedRun is stored before the signal here and at the other exits, so a slot that
        // reads getFinishedRun() finds at least this run's number. The signal is sent even without
        // a cache, so a waiting owner still hears of the end.
        finishedRun = thisRun;
        emit finished();
        return;
    }
    const quint64 wanted = layers;
    auto want = [wanted](quint64 layer) { return (wanted & layer) != 0; };
    auto missing = [&cache](quint64 layer) { return !cache->hasLayer(layer); };

    quint64 imports = 0;
    if (want(ktdefs::TCL_PANOREFLECTION) && missing(ktdefs::TCL_PANOREFLECTION)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Load reflection";
        // The validity layer is fetched together with reflectance, even when it was not asked for.
        imports |= ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOVALID;
    }
    if (want(ktdefs::TCL_PANOCOLOR) && missing(ktdefs::TCL_PANOCOLOR)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Load color";
        imports |= ktdefs::TCL_PANOCOLOR;
    }
    if (want(ktdefs::TCL_PANOVALID) && missing(ktdefs::TCL_PANOVALID)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Load valid";
        imports |= ktdefs::TCL_PANOVALID;
    }
    if (want(ktdefs::TCL_PANOPOINTS) && missing(ktdefs::TCL_PANOPOINTS)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Load points";
        imports |= ktdefs::TCL_PANOPOINTS;
    }
    // Super colour needs reflectance and colour in the cache. Reflectance is added here on its
    // behalf, while colour is imported only if the caller sets that bit as well.
    if (want(ktdefs::TCL_PANOGHDR) && missing(ktdefs::TCL_PANOREFLECTION))
        imports |= ktdefs::TCL_PANOREFLECTION;

    quint64 computes = 0;
    if (want(ktdefs::TCL_PANODEPTH) && missing(ktdefs::TCL_PANODEPTH)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Compute Depth";
        computes |= ktdefs::TCL_PANODEPTH;
        // Distance is derived from the points, so the points join the import. The same holds for
        // the normals below.
        imports |= ktdefs::TCL_PANOPOINTS;
    }
    if (want(ktdefs::TCL_PANONORMALS) && missing(ktdefs::TCL_PANONORMALS)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Compute Normals";
        computes |= ktdefs::TCL_PANONORMALS;
        imports |= ktdefs::TCL_PANOPOINTS;
    }
    if (want(ktdefs::TCL_PANOGHDR) && missing(ktdefs::TCL_PANOGHDR)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Compute G-HDR";
        computes |= ktdefs::TCL_PANOGHDR;
    }
    if (want(ktdefs::TCL_PANOSUPERPIX) && missing(ktdefs::TCL_PANOSUPERPIX)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Compute SuperPix";
        // Planes are extracted from the normals, so the normals are computed again even when the
        // cache already holds them, and with them the distance layer.
        computes |= ktdefs::TCL_PANOSUPERPIX | ktdefs::TCL_PANONORMALS;
    }
    if (want(ktdefs::TCL_PANOHISTEQ) && missing(ktdefs::TCL_PANOHISTEQ)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << "Compute Hist Equalization";
        computes |= ktdefs::TCL_PANOHISTEQ | ktdefs::TCL_PANONORMALS;
        imports |= ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOREFLECTION;
    }

    // Normals are made only where the validity layer marks measured pixels;
    // without it the normal step fails and every layer built on it is lost.
    const bool pointsThere = (imports & ktdefs::TCL_PANOPOINTS) || !missing(ktdefs::TCL_PANOPOINTS);
    // Example: with an empty cache and only normals wanted, computes holds normals and imports
    // holds points. pointsThere is then true and the validity layer is missing, so the import
    // fetches points and validity.
    if ((computes & ktdefs::TCL_PANONORMALS) && pointsThere && missing(ktdefs::TCL_PANOVALID))
        imports |= ktdefs::TCL_PANOVALID;

    // A failed import does not end the run. The steps below test the cache for their input, so
    // those whose layers did arrive still run and the others are skipped.
    if (imports != 0 && !cache->importVYXScan(scan, imports)) {
        qDebug() << "ScanBackgroundLoader::run"
                 << " Failed to import Scans into Tilecache - Stop requested: "
                 << cache->isTryStop();
    }

    // With nothing to compute, a stopped run ends without finished(). The stop request is cleared
    // in either case, so that it does not carry over into the next run.
    if (computes == 0) {
        if (!cache->isTryStop()) {
            finishedRun = thisRun;
            emit finished();
        }
        cache->setTryStop(false);
        return;
    }

    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // has() asks the cache at the moment of the call, so a step also sees layers that the import
    // or an earlier step has just added; computing() looks at the fixed plan made above.
    auto has = [&cache](quint64 layer) { return cache->hasLayer(layer); };
    auto computing = [computes](quint64 layer) { return (computes & layer) != 0; };

    // Normals are computed from the distance layer, so it is computed again
    // before them even when the cache holds one.
    if ((computing(ktdefs::TCL_PANODEPTH) || computing(ktdefs::TCL_PANONORMALS)) &&
        has(ktdefs::TCL_PANOPOINTS)) {
        TicTocHelper timer(QStringLiteral("Depth Computation"));
        auto filter = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
        filter->setSourceLayer(ktdefs::TCL_PANOPOINTS);
        filter->setDestinationLayer(ktdefs::TCL_PANODEPTH);
        filter->setDepthMode(0);
        filter->compute(command);
    }
    // Must stay behind the distance step, whose output it reads. Whenever this condition holds,
    // the one above held too, so the distance step has run before.
    if (computing(ktdefs::TCL_PANONORMALS) && has(ktdefs::TCL_PANOPOINTS)) {
        TicTocHelper timer(QStringLiteral("Normal Computation"));
        auto filter =
            std::make_shared<CFilterCreateNormalLayer>(QStringLiteral("CreateNormalLayer"));
        filter->setElement(scan);
        filter->setSourceLayer(ktdefs::TCL_PANODEPTH);
        filter->setDestinationLayer(ktdefs::TCL_PANONORMALS);
        filter->setMaxPatchSize(0.1);
        filter->compute(command);
    }
    if (computing(ktdefs::TCL_PANOGHDR) && has(ktdefs::TCL_PANOREFLECTION) &&
        has(ktdefs::TCL_PANOCOLOR)) {
        TicTocHelper timer(QStringLiteral("SuperColor Computation"));
        auto filter = std::make_shared<CFilterCreateGHDRLayer>(QStringLiteral("CreateGHDR"));
        filter->setElement(scan);
        filter->setSourceLayer(ktdefs::TCL_PANOCOLOR);
        filter->setDestinationLayer(ktdefs::TCL_PANOGHDR);
        filter->compute(command);
    }
    // Tests for the normals themselves, not for the plan: if the normal step produced nothing and
    // the cache holds no older normals, the extraction is skipped.
    if (computing(ktdefs::TCL_PANOSUPERPIX) && has(ktdefs::TCL_PANONORMALS)) {
        TicTocHelper timer(QStringLiteral("SuperPix Computation"));
        auto filter = std::make_shared<CFilterExtractPlanes>(QStringLiteral("ExtractPlanes"));
        filter->setElement(scan);
        filter->setSourceLayer(ktdefs::TCL_PANONORMALS);
        filter->setDestinationLayer(ktdefs::TCL_PANOSUPERPIX);
        filter->setSuperPixelSize(int(config->getInt(QStringLiteral("RegisterSuperPixelSize"), 5)));
        filter->setMinPlaneArea(
            config->getDouble(QStringLiteral("RegisterSearchPlanesMinimumArea"), 1.0));
        filter->setMaxPlanes(0);
        filter->compute(command);
    }
    // Works on reflectance alone and reads none of the layers computed above. The config value
    // picks the method of enhancement.
    if (computing(ktdefs::TCL_PANOHISTEQ) && has(ktdefs::TCL_PANOREFLECTION)) {
        TicTocHelper timer(QStringLiteral("Histogram equalization Computation"));
        auto filter = std::make_shared<CFilterHistEqual>(QStringLiteral("CreateSharpedLayer"));
        filter->setElement(scan);
        filter->setSourceLayer(ktdefs::TCL_PANOREFLECTION);
        filter->setDestinationLayer(ktdefs::TCL_PANOHISTEQ);
        filter->createSharpedLayer(command,
                                   int(config->getInt(QStringLiteral("PanoramaFilterMethod"), 3)));
    }
    finishedRun = thisRun;
    emit finished();
}
