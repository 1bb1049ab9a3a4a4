/*
 * Takes a relative observation between two scans, cuts both scans into planar patchlets and lets
 * the pair matcher search the motion between them. The motion that the stored poses imply is
 * logged first, so the matcher's report can be held against it. Layers build on one another in
 * each scan's cache: points give depth, depth gives normals, normals give the planes, and depth
 * and normals already there are reused. One shared instance does the work, on the element it holds
 * when run starts.
 */
#include "PointCloudTask.h"

#include "CCommand.h"
#include "CFilterExtractPlanes.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "Patchlet.h"
#include "PatchletMatcher.h"

#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>

#include <cmath>

namespace {

// A null cache logs nothing, which lets the caller log both sides before it has checked them.
void logLayers(const char *pointLabel, const char *normalLabel,
               const std::shared_ptr<CImgCache> &cache)
{
    if (!cache) {
        return;
    }
    qDebug() << pointLabel << cache->hasLayer(ktdefs::TCL_PANOPOINTS);
    qDebug() << normalLabel << cache->hasLayer(ktdefs::TCL_PANONORMALS);
}

} // namespace

PointCloudTask::PointCloudTask() = default;

PointCloudTask::~PointCloudTask()
{
    // The work started by run uses this object's members, so destruction waits for it first.
    wait();
}

std::shared_ptr<PointCloudTask> PointCloudTask::getInstance()
{
    // The static is initialised once even when several threads ask first. Plain new is used
    // because make_shared cannot reach the private constructor.
    static const std::shared_ptr<PointCloudTask> instance(new PointCloudTask());
    return instance;
}

void PointCloudTask::run()
{
    runTask([this] {
        if (!element) {
            return;
        }
        // This type only has its error code reset; a type named in neither branch passes through
        // untouched.
        if (element->getType() == ElementType::SearchCorres) {
            setErrorCode(ktdefs::STATUSERROR_NONE);
        } else if (element->getType() == ElementType::GHMRelative12) {
            searchPatchbasedC2C();
        }
    });
}

bool PointCloudTask::searchPatchbasedC2C()
{
    auto relative = std::dynamic_pointer_cast<ElementGHMRelative12>(element);
    if (!relative) {
        return true;
    }
    auto scanRef = std::dynamic_pointer_cast<ElementScan>(relative->scanRef);
    auto scanTar = std::dynamic_pointer_cast<ElementScan>(relative->scanTar);
    // Logged ahead of the check below, so a failed cast has to give an empty name here instead of
    // being dereferenced.
    qDebug() << "Scan A/B: " << (scanRef ? scanRef->getName() : QString())
             << (scanTar ? scanTar->getName() : QString());
    qDebug() << "TC A/B: " << relative->cacheRef.get() << relative->cacheTar.get();
    logLayers("Ref Point Layer : ", "Ref Normal Layer: ", relative->cacheRef);
    logLayers("Tar Point Layer : ", "Tar Normal Layer: ", relative->cacheTar);
    if (!scanRef || !scanTar || !relative->cacheRef || !relative->cacheTar ||
        scanRef->getMotion().empty() || scanTar->getMotion().empty()) {
        // Without both scans, their poses and their layers there is nothing
        // to compare.
        qWarning() << "PointCloudTask: both scans with poses and both layer caches are needed";
        return true;
    }

    // Reference is source and target is target throughout; swapping them would invert the motion
    // searched against the one logged.
    const auto source = computePatchlets(scanRef, relative->cacheRef);
    const auto target = computePatchlets(scanTar, relative->cacheTar);

    cv::Mat M;
    // Maps target scan coordinates into the reference scan's, the direction the matcher's
    // hypotheses use. With unrotated scans at x = 10 and x = 13 the translation is 3. The
    // conversion to CV_64F comes before the parameters are read as double.
    cv::Mat(cv::invertMotion(scanRef->getMotion()) * scanTar->getMotion()).convertTo(M, CV_64F);
    const cv::Mat p = cv::motion2Params(M);
    qDebug() << "D: "
             << std::sqrt(p.at<double>(0) * p.at<double>(0) + p.at<double>(1) * p.at<double>(1) +
                          p.at<double>(2) * p.at<double>(2));
    cv::printPose(p, "Ground Truth Motion", cv::Mat_<double>());

    // Validators keep a plain pointer to their matcher. A local one is enough because compute
    // returns only after each of them has reported.
    PatchletPairMatcher matcher;
    matcher.setPatchlets(source, target);
    matcher.compute();
    return true;
}

QList<std::shared_ptr<Patchlet>> PointCloudTask::computePatchlets(std::shared_ptr<ElementScan> scan,
                                                                  std::shared_ptr<CImgCache> cache)
{
    TicTocHelper timer("Patchlet Computation");
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    // Depth has to come before normals, which read this layer as their source.
    if (!cache->hasLayer(ktdefs::TCL_PANODEPTH)) {
        TicTocHelper depthTimer("Depth Computation");
        auto depth = std::make_shared<CFilterCreateDepth>("CreateDepth");
        depth->setDepthMode(0);
        depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
        depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
        depth->compute(command);
    }
    if (!cache->hasLayer(ktdefs::TCL_PANONORMALS)) {
        TicTocHelper normalTimer("Normal Computation");
        auto normals = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
        normals->setElement(scan);
        normals->setSourceLayer(ktdefs::TCL_PANODEPTH);
        normals->setDestinationLayer(ktdefs::TCL_PANONORMALS);
        normals->setMaxPatchSize(0.1);
        normals->compute(command);
    }
    auto settings = ConfigFileHandler::getInstance();
    auto planes = std::make_shared<CFilterExtractPlanes>("ExtractPlanes");
    planes->setSourceLayer(ktdefs::TCL_PANONORMALS);
    planes->setElement(scan);
    planes->setMaxPlanes(0);
    planes->setSuperPixelSize(int(settings->getInt("RegisterSuperPixelSize", 5)));
    planes->setMinPlaneArea(settings->getDouble("RegisterSearchPlanesMinimumArea", 1.0));
    planes->setMergeEnabled(false);
    planes->setDestinationLayer(ktdefs::TCL_PANOSUPERPIX);
    planes->compute(command);
    // The list is read from the filter itself and is filled by compute, so it must not be fetched
    // earlier.
    return planes->patchlets;
}
