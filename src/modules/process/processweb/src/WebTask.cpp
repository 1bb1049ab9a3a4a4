/*
 * Runs one web export from start to end: clears the earlier output, settles the scans and the view
 * mode, renders panoramas, loads the layout into an image cache, writes the page tree, exports
 * point clouds and writes the PDF. The steps share state through the web element, which holds the
 * used scans and view type, and through panoImages, zybFile and imgCache, which must be set before
 * the pages and the report read them. Panoramas and clouds come from other singleton tasks, which
 * are refused when busy and otherwise polled until they end.
 */
#include "WebTask.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "CloudExportTask.h"
#include "OpenProject.h"
#include "PDFWeb.h"
#include "PanoTask.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPolygonF>
#include <opencv2/core.hpp>

#include <cmath>

namespace {

// The file in a data folder that names the page whose export made it: two
// pages of one folder ("site.html", "site.old.html") share a data folder
// name, and one export must not remove the other's folder.
const char *kOwnerMark = "/.webexport";

// A fresh folder for the rendered panoramas.
QString freshTmpFolder()
{
    // The application's own temporary folder comes first. Failing that, the process id and the
    // time in milliseconds keep the folders of different runs apart; an empty result means that no
    // folder could be made.
    if (MireveldApplication *app = MireveldApplication::instance()) {
        const QString folder = app->createTmp(QString());
        if (!folder.isEmpty())
            return folder;
    }
    const QString folder = QDir::tempPath() + QStringLiteral("/webexport_%1_%2")
                                                  .arg(QCoreApplication::applicationPid())
                                                  .arg(QDateTime::currentMSecsSinceEpoch());
    return QDir().mkpath(folder) ? folder : QString();
}

// A scan name as part of a file name: blanks become underscores, and so does
// everything that would leave the folder or trouble a URL.
QString fileSafe(const QString &name)
{
    QString out = name;
    // The limit of 0x7e is needed because isLetterOrNumber() accepts letters of every script.
    // "Büro 1/2" becomes "B_ro_1_2". Different names can end up equal, so a caller has to add
    // something unique.
    for (QChar &c : out)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') ||
              c == QLatin1Char('_')) ||
            c.unicode() > 0x7e)
            c = QLatin1Char('_');
    return out;
}

// Waits for a sub-task, mirroring its status and passing a stop on.
void follow(BaseProcessTask &sub, WebTask &task)
{
    // A stop is only a request: the loop goes on until the sub-task has really ended, so the
    // caller can touch its settings afterwards without a running thread reading them.
    while (!sub.wait(25)) {
        QString text;
        float progress = 0, total = 0;
        sub.getStatus(text, progress, total);
        task.setStatus(text, progress, total);
        if (task.isTryStop())
            sub.setTryStop(true);
    }
}

} // namespace

WebTask::WebTask() = default;

WebTask::~WebTask()
{
    panoImages.clear();
}

std::shared_ptr<WebTask> WebTask::getInstance()
{
    // Built with new because the constructor is protected and std::make_shared could not call it.
    static std::shared_ptr<WebTask> instance(new WebTask());
    return instance;
}

QString WebTask::templateRoot()
{
    QString app = QCoreApplication::applicationDirPath();
    if (MireveldApplication *m = MireveldApplication::instance())
        if (!m->appDir.isEmpty())
            app = m->appDir;
    return app + QStringLiteral("/plugins/htmlexport");
}

std::shared_ptr<ElementWeb> WebTask::web()
{
    // Null when the element is missing or of another type. run() checks this first; the steps it
    // calls use the result unchecked.
    return std::dynamic_pointer_cast<ElementWeb>(getElement());
}

cv::Mat WebTask::geoRefShift(const std::shared_ptr<vyx::VYXx> &index)
{
    cv::Mat shift = cv::Mat::eye(4, 4, CV_64F);
    if (!index)
        return shift;
    const cv::Mat box = index->getProjectBoundingBox(-1, false);
    // The rows are the axes and the first two columns their limits, so a smaller matrix has no
    // centre to work with.
    if (box.rows < 3 || box.cols < 2)
        return shift;
    cv::Mat box64;
    box.convertTo(box64, CV_64F);
    bool far = false;
    double c[3];
    for (int i = 0; i < 3; ++i) {
        c[i] = std::round(0.5 * (box64.at<double>(i, 0) + box64.at<double>(i, 1)) * 1000.0);
        // More than six digits of millimetres: a kilometre or more away.
        if (std::fabs(c[i]) >= 1e6)
            far = true;
    }
    if (!far)
        return shift;
    // Once one axis is far, all three are shifted, though a centre less than 500 m out rounds to
    // no shift. A centre at 512400 m is 512400000 mm, which rounds to 512 and gives -512000 m,
    // leaving 400 m.
    for (int i = 0; i < 3; ++i)
        shift.at<double>(i, 3) = -std::round(c[i] / 1e6) * 1000.0;
    return shift;
}

bool WebTask::cleanEarlierOutput()
{
    auto w = web();
    const QFileInfo info(w->getOutputFile());
    const QString O = info.absolutePath();
    // For "site.old.html" this is "site.old", while the data folder below is built from
    // baseName(), "site". The page, report and batch file are therefore separate for such pages
    // even where the folder name is shared.
    const QString B = info.completeBaseName();
    const QString D = O + QLatin1Char('/') + info.baseName() + ktdefs::FOLDER_WEB;
    for (const QString &file : {O + QLatin1Char('/') + B + QStringLiteral(".pdf"),
                                O + QLatin1Char('/') + B + QStringLiteral(".bat")}) {
        if (QFile::exists(file) && !QFile::remove(file)) {
            qDebug() << "Failed to remove: " << file;
            return false;
        }
    }
    const QString page = O + QLatin1Char('/') + B + QStringLiteral(".html");
    // The mark holds the page's file name with its extension, as makeLeafletDataFolder writes it.
    // It has to be read before the folder is cleaned, since it lies inside.
    const QByteArray owner = ktdefs::readFileByteArray(D + QLatin1String(kOwnerMark)).trimmed();
    if (QFileInfo(D).isDir()) {
        if (owner == QFileInfo(page).fileName().toUtf8()) {
            if (!ktdefs::cleanDir(D, true, QRegExp())) {
                qDebug() << "Failed to remove: " << D;
                return false;
            }
        } else {
            // Another page's data, or files of unknown origin: kept. The copy
            // into the folder then refuses to overwrite them.
            qDebug() << "WebTask: data folder not made by this page, kept:" << D;
        }
    }
    // The page goes last, so a failure further up leaves it in place.
    if (QFile::exists(page) && !QFile::remove(page)) {
        qDebug() << "Failed to remove: " << page;
        return false;
    }
    return true;
}

void WebTask::run()
{
    panoImages.clear();
    runTask([this] {
        qDebug() << "----------------------------------";
        qDebug() << "--------- WebExport Task ---------";
        qDebug() << "----------------------------------";
        // Returns nothing, which lets the job set the error and end with one "return fail()".
        auto fail = [this] { setErrorCode(ktdefs::STATUSERROR_SAVE); };
        // Pages or a report not written because the layout could not be
        // read say both.
        auto failReading = [this] {
            // The read fault is taken from the code set so far and joined with the save error, so
            // replacing the code does not lose the cause.
            setErrorCode(ktdefs::STATUSERROR_SAVE | CImgCache::readFaultOf(getErrorCode()));
        };
        auto w = web();
        if (!w || w->getInputFiles().isEmpty() || !w->getVYXx() || w->getOutputFile().isEmpty()) {
            qWarning() << "WebTask::run"
                       << "no web element with layout, scan index and output";
            return fail();
        }
        if (!cleanEarlierOutput()) {
            qDebug() << "Could not clean WebJob";
            return fail();
        }
        std::shared_ptr<vyx::VYXx> index = w->getVYXx();
        QList<qint64> used = w->getUsedScans();
        // Asked for an id it does not hold, the index would make an empty
        // entry and the scan would drop out of the pages unseen.
        const QList<qint64> known = index->getScanIDs();
        for (qint64 id : qAsConst(used)) {
            if (!known.contains(id)) {
                qWarning() << "WebTask::run"
                           << "no scan" << id << "in the scan index";
                setErrorCode(ktdefs::STATUSERROR_LOAD);
                return;
            }
        }
        // Mode 3 keeps the scans that have data of type 1. In the other modes the list stays
        // whole, but with no scans, or with type 2 for all of them, there is no panorama to show
        // and the mode drops to 0. Types 2 and 1 together keep the mode.
        int mode = w->getPanoViewType();
        if (mode == 3) {
            QList<qint64> kept;
            for (qint64 id : used)
                if (index->hasDataType(id, 1))
                    kept << id;
            used = kept;
        } else {
            bool allCube = true;
            for (qint64 id : used)
                allCube = allCube && index->getScanDataType(id) == 2;
            if (used.isEmpty() || allCube)
                mode = 0;
        }
        // Written back because the panorama, cloud and page steps read both values from the
        // element, not from these locals.
        w->setUsedScans(used);
        w->setPanoViewType(mode);

        const bool html = w->getExportType(6);
        const bool pdf = w->getExportType(7);
        // In mode 3 the pages show point clouds, so the panoramas are needed just for the report,
        // which is handed panoImages.
        if (mode == 1 || mode == 2 || (mode == 3 && pdf)) {
            if (!processPanoImages())
                return fail();
        }
        if (isTryStop())
            return;
        // Filled in this late because the mode choice and the panorama step take an empty list as
        // no selection. From here on it stands for all scans of the index.
        if (used.isEmpty()) {
            used = index->getScanIDs();
            w->setUsedScans(used);
        }
        const cv::Mat identity = cv::Mat::eye(4, 4, CV_64F);
        // Logged for diagnosis; an empty motion does not end the export.
        for (int i = used.size() - 1; i >= 0; --i)
            if (index->getScanMotion(used[i], identity).empty())
                qDebug() << "Scan can not have an empty motion here: ID: " << used[i];

        bool failed = false;
        if (html || pdf) {
            zybFile = std::make_shared<ZybFileHandler>(QString());
            const QString layoutPath = w->getInputFiles().first();
            qDebug() << "zybxml file to read data from: " << layoutPath;
            if (!zybFile->readXMLFile(layoutPath)) {
                qDebug() << "WebTask::run"
                         << " ERROR: Unable to read ZYB file";
                failed = true;
            }
            // The layer must be active before the import below and the tile pyramid ask for
            // getLayerType().
            if (!failed && !zybFile->setActiveLayerType(quint64(w->getLayerTypes()))) {
                qDebug() << "WebTask::run"
                         << " ERROR: No Delta Layer";
                failed = true;
            }
            if (!failed) {
                imgCache = CImgCacheFactory::getInstance()->createCache();
                if (!imgCache->importZYBFile(zybFile, zybFile->getLayerType(), true)) {
                    qDebug() << "Faild to import ZYB File with Layer: "
                             << QString::number(zybFile->getLayerType());
                    failed = true;
                }
            }
            // Sets the error without leaving; the failed flag then keeps the page tree and the
            // report from starting.
            if (failed)
                fail();
        }
        const QFileInfo out(w->getOutputFile());
        const QString O = out.absolutePath();
        const QString B = out.completeBaseName();
        const QString page = O + QLatin1Char('/') + B + QStringLiteral(".html");
        if (!failed && html) {
            if (!createLeaflet(page)) {
                failed = true;
                failReading();
            }
            if (!isTryStop() && mode == 3 && !processScanPointClouds())
                return fail();
        }
        if (!isTryStop() && !failed && !isError() && pdf) {
            const QString pdfPath = O + QLatin1Char('/') + B + QStringLiteral(".pdf");
            qDebug() << "--------- Export PDF: " << pdfPath;
            auto report = std::make_unique<PDFWeb>();
            addSlave(report.get());
            const bool written = report->writePDF(w, zybFile, imgCache, pdfPath, panoImages);
            // The report was linked by a raw pointer, so the link is cut before reset() destroys
            // the object, whether or not writing succeeded.
            CStatusAdapter::detach(this, report.get());
            report.reset();
            // A report cut short by a stop is not an error.
            if (!written && !isTryStop())
                failReading();
        }
    });
}

bool WebTask::processPanoImages()
{
    std::shared_ptr<PanoTask> pano = PanoTask::getInstance();
    if (pano->isRunning()) {
        // Another job owns the panorama task: this export fails, the other
        // job goes on.
        qWarning() << "WebTask::processPanoImages"
                   << "the panorama task is busy";
        return false;
    }
    auto w = web();
    std::shared_ptr<vyx::VYXx> index = w->getVYXx();
    StatusSlaveHelper link(this, pano);
    const QList<std::shared_ptr<Element>> scans =
        OpenProject::getInstance()->getElementsOfType(ElementType::Scan);
    const QString folder = freshTmpFolder();
    // A temporary group: the panorama task takes one element, so the project's scans are hung
    // below this root for the run and taken out again afterwards.
    std::shared_ptr<Element> root = ElementFactory::getInstance()->createElement(ElementType::Root);
    panoImages.clear();
    if (folder.isEmpty() || !root) {
        qWarning() << "WebTask::processPanoImages"
                   << "no temporary folder for the panoramas";
        return false;
    }
    QStringList outputs;
    QList<std::shared_ptr<Element>> children;
    for (qint64 id : w->getUsedScans()) {
        if (index->getScanDataType(id) == 2)
            continue;
        std::shared_ptr<ElementScan> scan;
        for (const auto &e : scans) {
            auto s = std::dynamic_pointer_cast<ElementScan>(e);
            if (s && s->getScanID() == id) {
                scan = s;
                break;
            }
        }
        if (!scan) {
            qWarning() << "WebTask::processPanoImages"
                       << "no scan element in the project for ID" << id;
            panoImages.clear();
            return false;
        }
        qDebug() << " Generate Pano: " << scan->getName() << " ID: " << id;
        // The id keeps apart scans whose names fileSafe makes equal: "Hall 2" with id 7 gives
        // "Pano_Hall_2_7.png". As fileSafe also replaces percent signs, the second arg() cannot
        // hit a piece of the name.
        const QString path =
            folder + QStringLiteral("/Pano_%1_%2.png").arg(fileSafe(scan->getName())).arg(id);
        panoImages.insert(int(id), path);
        outputs << path;
        root->addChild(scan);
        children << scan;
        // Reflection is rendered for each scan, colour on top of it when the element asks for it.
        scan->setPanoLayerTypes(
            ktdefs::TCL_PANOREFLECTION |
            (w->getUseColorPanos() ? qint64(ktdefs::TCL_PANOCOLOR) : qint64(0)));
    }
    // With cube scans alone there is nothing to render, which counts as success.
    if (children.isEmpty())
        return true;
    auto config = ConfigFileHandler::getInstance();
    pano->setOverlapping(config->getDouble(QStringLiteral("PanoramaOverlapping"), 5));
    pano->setOverlappingCorrelation(
        config->getDouble(QStringLiteral("PanoramaOverlappingCorrelation"), 0.95));
    // Paths and children were added in the same pass, so both lists have the same order.
    pano->setOutputFiles(outputs);
    pano->setElement(root);
    pano->start(QThread::LowestPriority);
    follow(*pano, *this);
    // The task is a singleton that outlives this job, so its views and output paths are cleared
    // before the next user gets it.
    pano->panoViews.clear();
    pano->setOutputFiles({});
    // The project's scans leave the temporary group again.
    for (const auto &child : children)
        root->removeChild(child);

    // Asked after the clean-up above, so the scans leave the group on failure too.
    if (pano->isError()) {
        const quint32 code = pano->getErrorCode();
        qDebug() << "Pano-Task Error-Code: " << pano->isError() << ktdefs::jobStatusText(code);
        w->setStatus(int(code));
        return false;
    }
    // A task without an error may still have left out an image, and the pages and the report rely
    // on each path in panoImages.
    for (const QString &path : qAsConst(outputs)) {
        if (!QFileInfo::exists(path)) {
            qWarning() << "WebTask::processPanoImages"
                       << "panorama image missing:" << path;
            return false;
        }
    }
    return true;
}

bool WebTask::processScanPointClouds()
{
    std::shared_ptr<CloudExportTask> clouds = CloudExportTask::getInstance();
    if (clouds->isRunning()) {
        qWarning() << "WebTask::processScanPointClouds"
                   << "the cloud export task is busy";
        return false;
    }
    auto w = web();
    // One element serves all clouds: the settings up to the loop hold for each of them, and the
    // loop changes the scan and the output path.
    auto c = std::dynamic_pointer_cast<ElementCloudExport>(
        ElementFactory::getInstance()->createElement(ElementType::CloudExport));
    if (!c)
        return false;
    c->setProjectionMatrix(w->getProjectionMatrix());
    c->setVYXx(w->getVYXx());
    c->setScanRangeMin(w->getScanRangeMin());
    c->setScanRangeMax(w->getScanRangeMax());
    // One scan per cloud already: every point of it into exactly the named
    // file (a per-scan file would be named after the scan, and a name with a
    // slash or quote has no place in a path), over the whole plane and height.
    c->setFilter(ElementCloudExport::FilterScanPoints);
    c->setDownsample(1);
    c->setPolygon(QPolygonF(QRectF(-1e9, -1e9, 2e9, 2e9)));
    c->setLower(-1e9);
    c->setUpper(1e9);
    c->setUseIntensity(true);
    c->setUseColor(w->getUseColorPanos());
    qDebug() << "Do we have color? " << w->getUseColorPanos();
    // The element's own project file comes first, then the open project's, and last the path of
    // the scan index.
    QStringList sources;
    if (auto ktp = w->getKtpFileHandler())
        sources = ktp->getScanSourcePaths();
    else if (auto ktp = OpenProject::getInstance()->getKtpHandler())
        sources = ktp->getScanSourcePaths();
    if (sources.isEmpty() && w->getVYXx())
        sources << w->getVYXx()->getPath();
    c->setInputFiles(sources);
    c->setExportMotion(geoRefShift(w->getVYXx()));
    c->setAmountExportPoints(w->getPointsPerCloud());

    const QFileInfo out(w->getOutputFile());
    const QString base = out.absolutePath() + QLatin1Char('/') + out.baseName();
    const QList<qint64> used = w->getUsedScans();
    for (int i = 0; i < used.size(); ++i) {
        const qint64 id = used[i];
        setStatus(tr("Scan %1 of %2").arg(i + 1).arg(used.size()), i + 1, used.size());
        c->setUsedScans({id});
        // Scan 12 of "site.html" goes to "site_web/pointclouds/pointcloud_12/out.potree";
        // leafletFirstFile builds links from the same folder name.
        const QString path =
            base + QStringLiteral("_web/pointclouds/pointcloud_%1/out.potree").arg(id);
        if (path.contains(QLatin1Char('\\'))) {
            qDebug() << "";
            qDebug() << "WebTask::processScanPointClouds"
                     << "Warning: we have backslashes";
            qDebug() << "";
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        c->setOutputFile(path);
        clouds->setElement(c);
        // Has to follow setElement and precede getScanSource(), so that the properties reach the
        // source this run reads from.
        clouds->initScanSource();
        // Read as the job that started this export reads the project. The
        // reader plug-in is one instance for the whole program, and the copy
        // goes with the job: nobody after it may be sent there.
        const std::shared_ptr<ScanSource> source =
            scanSourceProperties.isEmpty() ? nullptr : clouds->getScanSource();
        if (source)
            source->setProperties(scanSourceProperties);
        clouds->start(QThread::LowestPriority);
        follow(*clouds, *this);
        if (source)
            source->setProperties(ScanSourceProperties());
        // The first failure or a stop ends the loop; clouds already written stay on disk.
        if (clouds->isError() || isTryStop()) {
            const quint32 code = clouds->getErrorCode();
            qDebug() << "CTask- Error-Code: " << clouds->isError() << ktdefs::jobStatusText(code);
            w->setStatus(int(code));
            return false;
        }
    }
    return true;
}
