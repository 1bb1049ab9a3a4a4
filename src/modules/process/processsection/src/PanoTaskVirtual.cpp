// Virtual panoramas: rendering a pose without data from the project's scans,
// and entering the result into the scan index.

#include "PanoTask.h"

#include "PanoFileNames.h"

#include "CMain.h"
#include "CPanoProcessor.h"
#include "CScanProvider.h"
#include "CSplitter.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <mutex>

namespace {

const int kOpened = 64;

QDomElement appendText(QDomDocument &doc, QDomElement parent, const QString &name,
                       const QString &text)
{
    QDomElement e = doc.createElement(name);
    if (!text.isNull())
        e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
    return e;
}

// The virtual scans of the first scan index among files, as it is on disk:
// the shared index in memory may be written by a render beside this one.
QSet<qint64> virtualScans(const QStringList &files)
{
    QSet<qint64> ids;
    for (const QString &file : files) {
        if (!file.endsWith(QLatin1String(".vyxx"), Qt::CaseInsensitive))
            continue;
        vyx::VYXx index;
        if (!index.readXMLFile(file))
            break;
        for (qint64 id : index.getScanIDs())
            if (index.getScanStatus(id) & vyx::VYXxBase::ScanVirtual)
                ids.insert(id);
        break;
    }
    return ids;
}

} // namespace

bool PanoTask::createVirtualPano(std::shared_ptr<ElementScan> scan)
{
    TicTocHelper timer(QStringLiteral("PanoTask::createVirtualPano"));
    if (!scan)
        return false;
    // Every render opens, configures and reads the task's one scan source:
    // renders of a group take turns on it.
    std::lock_guard<std::mutex> turn(m_sourceMutex);
    std::shared_ptr<ScanSource> source = getScanSource();
    QStringList files = scan->getInputFiles();
    if (!source || source->open(files) != kOpened) {
        qWarning() << Q_FUNC_INFO << "cannot open the scans to render from" << files;
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }
    const QString background = scan->getPanoBackgroundImage().trimmed();
    if (!background.isEmpty() && !QFileInfo(background).isFile()) {
        qWarning() << Q_FUNC_INFO << "no background image at" << background;
        setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
        return false;
    }
    if (scan->getOutputFile().trimmed().isEmpty()) {
        qWarning() << Q_FUNC_INFO << "the virtual scan" << scan->getName() << "has no output file";
        setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
        return false;
    }

    // The provider reads the scans the element names, by their ids; a
    // virtual scan that names none is rendered from every measured scan of
    // its input. Never from its own earlier output, nor from another
    // virtual scan's: each render would read rendered points and grow by
    // them from one round to the next.
    QList<qint64> used = scan->getUsedScans();
    if (used.isEmpty()) {
        source->getScanIDs(used);
        const QSet<qint64> rendered = virtualScans(files);
        used.erase(std::remove_if(used.begin(), used.end(),
                                  [&rendered](qint64 id) { return rendered.contains(id); }),
                   used.end());
    }
    used.removeAll(scan->getScanID());
    scan->setUsedScans(used);
    const double range = scan->getScanRangeMax();
    const qint64 types = scan->getPanoLayerTypes();
    const bool r = (types & ktdefs::TCL_PANOREFLECTION) != 0;
    const bool c = (types & ktdefs::TCL_PANOCOLOR) != 0;
    const bool p = (types & ktdefs::TCL_PANOPOINTS) != 0;
    if (!p)
        scan->setScanRangeMax(0.0);
    source->setColorDemand(r, c);
    qDebug() << "Render VPANO R|C|P: " << r << c << p << "MaxRange: " << scan->getScanRangeMax();

    auto provider = std::make_shared<CScanProvider>();
    auto driver = std::make_shared<CMain>();
    auto splitter = std::make_shared<CSplitter>();
    auto processor = std::make_shared<CPanoProcessor>();
    provider->addDestination(driver);
    driver->addDestination(splitter);
    splitter->addDestination(processor);
    CStatusAdapter *nodes[] = {provider.get(), processor.get(), driver.get()};
    for (CStatusAdapter *node : nodes)
        node->addMaster(this);
    driver->setElement(scan);
    provider->setElement(scan);
    processor->setElement(scan);
    provider->setScanSource(source);
    driver->init(QStringLiteral("Main"));
    provider->init(QStringLiteral("ScanProvider"));
    processor->init(QStringLiteral("Pano"));
    processor->setThreads(getThreads());

    bool ok = processor->initNewScan();
    if (!ok) {
        setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
    } else {
        if (r || c || p) {
            driver->process();
        } else {
            qDebug() << "PanoTask::createVirtualPano"
                     << "NOTHING TO RENDER .... " << (types & ktdefs::TCL_PANOREFLECTION)
                     << (types & ktdefs::TCL_PANOCOLOR) << (types & ktdefs::TCL_PANOPOINTS);
        }
        provider->wait();
        // Renders what is still queued, so the file holds every block sent.
        processor->finishInput();
    }

    if (ok && !isTryStop()) {
        qDebug() << "Main done ... start Finalize";
        if (processor->isTryStop()) {
            // The renderer gave up on its own (out of memory): what it holds
            // is not the panorama.
            ok = false;
            setErrorCode(ktdefs::STATUSERROR_MEMORY);
        } else if (!processor->finalizeCurrentScan()) {
            ok = false;
            setErrorCode(ktdefs::STATUSERROR_SAVE);
        } else if (!isTryStop()) {
            auto settings = ConfigFileHandler::getInstance();
            const int cols = int(settings->getInt(QStringLiteral("Import_PreviewCols"), 1000));
            const int rows = int(settings->getInt(QStringLiteral("Import_PreviewRows"), 500));
            cv::Mat preview;
            const cv::Mat &source =
                processor->color.empty() ? processor->reflectance : processor->color;
            if (!source.empty() && cols > 0 && rows > 0)
                cv::resize(source, preview, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
            // The file now holds the panorama: the next request reads it
            // rather than rendering again.
            scan->setRegStatus(scan->getRegStatus() & ~REGSTATUS_UNIMPORTED);
            writePanoScan(scan, preview);
        }
    }

    scan->setScanRangeMax(range);
    scan->setUsedScans(used);
    // Only this render's links: workers of a group job render other scans
    // under the same task.
    for (CStatusAdapter *node : nodes)
        CStatusAdapter::detach(node, this);
    return ok;
}

void PanoTask::writePanoScan(std::shared_ptr<ElementScan> scan, cv::Mat preview)
{
    if (!scan)
        return;
    std::shared_ptr<vyx::VYXx> index = scan->getVYXx();
    if (!index) {
        qWarning() << Q_FUNC_INFO << "scan" << scan->getName() << "has no scan index";
        return;
    }
    // The index is one DOM document; workers of a group job may finish
    // their scans at the same time.
    static std::mutex indexMutex;
    std::lock_guard<std::mutex> lock(indexMutex);
    const qint64 id = scan->getScanID();
    index->removeScan(id, false);
    QDomElement entry = index->getScanElement(id);
    const QString folder = QFileInfo(index->getPath()).absolutePath();
    const QDir dir(folder);
    index->setScanStatus(id, scan->getRegStatus());
    entry.setAttribute(QStringLiteral("id"), QString::number(id));
    entry.setAttribute(QStringLiteral("datatype"), QStringLiteral("rectlinear"));
    QDomDocument &doc = index->getDocument();
    QDomElement file = appendText(doc, entry, QStringLiteral("FilePath"),
                                  dir.relativeFilePath(scan->getOutputFile()));
    file.setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
    appendText(doc, entry, QStringLiteral("Name"), scan->getName());
    appendText(doc, entry, QStringLiteral("Motion"), cv::mat2QString(scan->getMotion()));
    appendText(doc, entry, QStringLiteral("ColCount"), QString::number(scan->getColCount()));
    appendText(doc, entry, QStringLiteral("RowCount"), QString::number(scan->getRowCount()));
    index->setCompression(id, float(ConfigFileHandler::getInstance()->getDouble(
                                  QStringLiteral("Import_VYXCompression"), 1.0)));
    appendText(doc, entry, QStringLiteral("Crypto"), QString())
        .setAttribute(QStringLiteral("type"), QStringLiteral("none"));
    QDomElement dataTypes = appendText(doc, entry, QStringLiteral("DataTypes"), QString());
    const qint64 types = scan->getPanoLayerTypes();
    const std::pair<qint64, const char *> kinds[] = {{ktdefs::TCL_PANOREFLECTION, "reflection"},
                                                     {ktdefs::TCL_PANOCOLOR, "color"},
                                                     {ktdefs::TCL_PANOPOINTS, "points"}};
    for (const auto &kind : kinds)
        if (types & kind.first)
            appendText(doc, dataTypes, QStringLiteral("Data"), QString())
                .setAttribute(QStringLiteral("type"), QLatin1String(kind.second));
    appendText(doc, dataTypes, QStringLiteral("Data"), QString())
        .setAttribute(QStringLiteral("type"), QStringLiteral("valid"));
    const QString background = scan->getPanoBackgroundImage().trimmed();
    if (!background.isEmpty())
        index->addReference(id, background, 1, true);
    if (preview.empty())
        return;
    const QString previewPath = folder + QStringLiteral("/Previews/") +
                                panoFileName(scan->getName()) + QStringLiteral(".png");
    if (!QDir().mkpath(folder + QStringLiteral("/Previews")) ||
        !cv::imwriteUni(previewPath, preview, false)) {
        qWarning() << Q_FUNC_INFO << "cannot write the preview" << previewPath;
        return;
    }
    index->setPreview(id, previewPath, true);
}
