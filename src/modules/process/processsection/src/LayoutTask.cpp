#include "LayoutTask.h"

#include "CCommandTileCache.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "CLayouter.h"
#include "CMain.h"
#include "CScanProvider.h"
#include "CSplitter.h"
#include "CTileProcessor.h"
#include "PDFDelta.h"
#include "ScanSource.h"
#include "TileRunnerThreadPool.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementSpaceWarp.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Curve.h"
#include "geometry/kdtree.h"

#include <QColor>
#include <QDebug>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

// Opening may fail while another process still puts the files in place.
const int kFetchAttempts = 4;
const int kFetchPauseMs = 1000;
const int kOpenSuccess = 64;

// Whether every file opens for reading: a reader that refuses them then
// refuses their content, and would refuse the same bytes again.
bool allOpen(const QStringList &files)
{
    for (const QString &path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return false;
    }
    return true;
}

} // namespace

LayoutTask::LayoutTask() = default;

LayoutTask::~LayoutTask()
{
    // The singleton dies with the process; its thread must not outlive it.
    setTryStop(true);
    wait();
}

std::shared_ptr<LayoutTask> LayoutTask::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<LayoutTask> instance;
    std::call_once(once, [] { instance.reset(new LayoutTask()); });
    return instance;
}

void LayoutTask::run()
{
    runTask([this] {
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        const int m = getMode();
        if (m & FETCH)
            fetch();
        if (m & LAYOUT) {
            qDebug() << "LayoutTask::run"
                     << "LAYOUT";
            if (!computeOrthoImage())
                setErrorCode(ktdefs::JOB_FAILED);
            auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
            // pdf is export file type 7.
            if (!isError() && !isTryStop() && processable && processable->getExportType(7) &&
                !writeDeltaReport()) {
                qWarning() << "Could not write PDF";
                // A report not written because the layout could not be
                // read says both.
                setErrorCode(ktdefs::STATUSERROR_SAVE | CImgCache::readFaultOf(getErrorCode()));
            }
        }
    });
}

void LayoutTask::fetch()
{
    qDebug() << "LayoutTask::run"
             << "FETCH";
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable || !scanSource) {
        // Nothing to open: the load error stays and tells the caller.
        qWarning() << "LayoutTask::run"
                   << (processable ? "no scan source chosen for the input"
                                   : "the element has no input files");
        return;
    }
    QStringList files = processable->getInputFiles();
    for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
        if (scanSource->open(files) == kOpenSuccess) {
            qDebug().noquote() << "Fetch ScanSource " +
                                      ScanSource::getTypeName(scanSource->getType()) +
                                      scanSource->getFilterDescription() + " ... successful";
            setErrorCode(ktdefs::STATUSERROR_NONE);
            break;
        }
        // Only a file that does not open yet is tried again: one that opens
        // was refused for what it holds, and would be refused again.
        const bool open = allOpen(files);
        const bool again = attempt < kFetchAttempts && !isTryStop() && !open;
        if (again) {
            qWarning() << "LayoutTask::run"
                       << "cannot open" << files << "attempt" << attempt << "of" << kFetchAttempts
                       << "- trying again";
            msleep(kFetchPauseMs);
            continue;
        }
        qWarning() << "LayoutTask::run"
                   << "cannot open" << files << "after" << attempt
                   << (attempt == 1 ? "attempt" : "attempts")
                   << (open ? "(the files open: their reader refused them)" : "");
        break;
    }
    processable->setInputFiles(files);
}

bool LayoutTask::computeOrthoImage()
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(element);
    if (!section)
        return false;
    const quint64 layers = quint64(section->getLayerTypes());
    qDebug().noquote() << "Compute OrthoImage Layers: " + ktdefs::layerTypeNames(layers);
    if (!scanSource) {
        // Nothing to read the scans with: the load error stays and tells.
        qWarning() << Q_FUNC_INFO << "no scan source for the section";
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return true;
    }
    const double tileRes = section->getTileRes();
    const double tileSize = section->getImgTileSize();
    const double edgeD = tileRes > 0 ? std::floor(tileSize / tileRes + 0.5) : 0.0;
    // Bounded so a damaged section cannot ask for tiles beyond memory.
    if (!(edgeD >= 1 && edgeD <= 16384)) {
        qWarning() << Q_FUNC_INFO << "unusable tile geometry" << tileSize << tileRes;
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
        return true;
    }
    const int edge = int(edgeD);
    const double mixRefl = section->getMixRefl();
    const double mixColor = section->getMixColor();
    // A NaN mixing counts as asked for.
    scanSource->setColorDemand(!(mixRefl == 0.0), !(mixColor == 0.0));
    section->setProjectM(section->computeProcProjectionM());
    if (auto warp = std::dynamic_pointer_cast<ElementSpaceWarp>(section)) {
        // Set once here: the processors search the shared tree concurrently.
        auto bezier = std::dynamic_pointer_cast<PolyBezierCurve>(warp->getCurve());
        if (bezier && bezier->kdTree)
            bezier->kdTree->setSearchDim(2);
    }

    auto driver = std::make_shared<CMain>();
    auto splitter = std::make_shared<CSplitter>();
    auto provider = std::make_shared<CScanProvider>();
    imgCache = CImgCacheFactory::getInstance()->createCache();

    qDebug() << "Set init values of all layers";
    const QColor back = section->getBackground();
    if (QColor(back.red(), back.green(), back.blue()) == QColor(Qt::white))
        imgCache->setIgnorer(ktdefs::TCL_INDEXED, cv::Scalar(255, 255, 255, 0));
    imgCache->setIgnorer(257, cv::Scalar(1.6179238213760842e308, 0, 0, 0));
    const quint64 tiled[] = {ktdefs::TCL_FLOAT,
                             ktdefs::TCL_FLOATREFLECTION,
                             ktdefs::TCL_REFLECTIVITY,
                             ktdefs::TCL_COLOR,
                             ktdefs::TCL_DELTA,
                             ktdefs::TCL_INDEXED,
                             ktdefs::TCL_ELEVATION,
                             257,
                             258};
    for (quint64 layer : tiled)
        imgCache->setTileSize(layer, QSize(edge, edge));

    const int ideal = QThread::idealThreadCount();
    const qint64 configured =
        ConfigFileHandler::getInstance()->getInt(QStringLiteral("Section_WorkerThreads"), 256);
    // Below one would leave the graph without a worker.
    const int n = int(std::max<qint64>(1, std::min<qint64>(configured, std::max(2, ideal - 1))));
    if (n > 1)
        splitter->mode = 2;
    qDebug() << "Worker Threads: " << n << " of " << ideal << " CPUs ";

    provider->addDestination(driver);
    driver->addDestination(splitter);
    std::vector<std::shared_ptr<CTileProcessor>> processors;
    for (int i = 0; i < n; ++i) {
        auto processor = std::make_shared<CTileProcessor>();
        processor->cache = imgCache;
        processors.push_back(processor);
        splitter->addDestination(processor);
    }
    imgCache->addDestination(provider);

    provider->addMaster(this);
    driver->addMaster(this);
    driver->setElement(element);
    provider->setElement(element);
    provider->setScanSource(scanSource);
    imgCache->setElement(element);
    driver->init(QStringLiteral("Main"));
    provider->init(QStringLiteral("ScanProvider"));
    imgCache->init(QStringLiteral("CompImageCache"));
    for (size_t i = 0; i < processors.size(); ++i) {
        processors[i]->setElement(element);
        processors[i]->init(QStringLiteral("TP%1").arg(i));
        processors[i]->addMaster(this);
    }

    // A batch whose tile could not be read back (its swap file lost) is
    // dropped: a layout made without it would have a hole.
    const CImgCache::FaultWatch watch(*imgCache);
    tic(QString(), qint64(quintptr(QThread::currentThreadId())));
    driver->process();
    for (const auto &processor : processors) {
        // A stop of the task reaches the processors through their status
        // link; the wait is on the processor's own condition.
        processor->finishInput();
    }
    // The pool books its batches on its own threads, so this wait needs no
    // event loop.
    TileRunnerThreadPool::instance().waitForIdle();
    for (const auto &processor : processors)
        CStatusAdapter::detach(processor.get(), this);
    toc(QStringLiteral("Main Graph with tileswaps: %1").arg(imgCache->getTileSwaps()),
        qint64(quintptr(QThread::currentThreadId())));

    if (const quint32 code = watch.errorCode()) {
        qWarning() << Q_FUNC_INFO << "the section's tiles could not all be read back while"
                   << "the scans were added; the layout is left as it was";
        setErrorCode(code);
    } else if (!isTryStop()) {
        TicTocHelper timer(QStringLiteral("Layout"));
        // A layouter that failed without saying why must not pass for success;
        // one that said why keeps its code.
        if (!runLayouter(imgCache) && !isError())
            setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
    }
    CStatusAdapter::detach(this, nullptr);
    processors.clear();
    return true;
}

bool LayoutTask::runLayouter(std::shared_ptr<CImgCache> cache)
{
    auto layouter = std::make_shared<CLayouter>();
    layouter->addMaster(this);
    layouter->setElement(element);
    layouter->scanSource = scanSource;
    layouter->init(QStringLiteral("Layouter"));
    auto command = std::make_shared<CCommandTileCache>(CommandType::TileCache);
    command->cache = cache;
    const bool ok = layouter->compute(command);
    CStatusAdapter::detach(layouter.get(), this);
    return ok;
}

bool LayoutTask::writeDeltaReport()
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(element);
    if (!section) {
        qWarning() << Q_FUNC_INFO << "the element is not a section";
        return false;
    }
    // The report reads the layout file the layouter has just written.
    PDFDelta report;
    if (report.writePDF(section))
        return true;
    if (const quint32 fault = CImgCache::readFaultOf(report.getErrorCode()))
        setErrorCode(fault);
    return false;
}
