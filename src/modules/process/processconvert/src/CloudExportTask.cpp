/*
 * Runs one job on the task's scans, chosen by the type of its element: convert, export or
 * transform. The conversion opens the scan source, links provider, driver, splitter and two
 * converter stages into a graph, drives it to its end and drains the stages before finalizing
 * them. Failures are passed on through the error code, since run() drops the jobs' return values.
 * createKTPProject() stands apart: it is static and lays out a new project file with its paths.
 */
#include "CloudExportTask.h"

#include "CCommandScanData.h"
#include "CConvertCubeProcessor.h"
#include "CConvertVYXProcessor.h"
#include "CMain.h"
#include "CScanProvider.h"
#include "CSplitterMultiCast.h"
#include "KtpProject.h"
#include "ScanSource.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ScanSourceType.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const QString kPlusLine = QStringLiteral("+++++++++++++++++++++++++++++++++++++++++++++++");

void logBanner(const QString &title)
{
    qDebug() << kPlusLine;
    qDebug() << title;
    qDebug() << kPlusLine << "\n";
}

void warnBackslashes(const QString &path)
{
    if (path.contains('\\'))
        qWarning() << "\n"
                   << "CloudExportTask::createKTPProject"
                   << "Warning: we have backslashes"
                   << "\n";
}
} // namespace

CloudExportTask::CloudExportTask() = default;

CloudExportTask::~CloudExportTask()
{
    wait();
}

// Built on the first call and shared by later ones; the public constructor still allows separate
// tasks.
std::shared_ptr<CloudExportTask> CloudExportTask::getInstance()
{
    static std::shared_ptr<CloudExportTask> instance = std::make_shared<CloudExportTask>();
    return instance;
}

void CloudExportTask::run()
{
    TicTocHelper timer(QStringLiteral("Full Export"));
    runTask([this] {
        std::shared_ptr<Element> element = getElement();
        const int type = element ? element->getType() : -1;
        switch (type) {
        case ElementType::Convert:
            logBanner(QStringLiteral("Convert in CloudExportTask"));
            convertScans();
            break;
        case ElementType::CloudExport:
            exportScandata();
            break;
        case ElementType::Transform: {
            auto transform = std::dynamic_pointer_cast<ElementTransform>(element);
            // The choice rests on the order of the enum: types past T3DNL turn or mirror the grid
            // of the parent scan in place. The others, and an element that fails the cast, go to
            // transformScans().
            if (transform && transform->getTransformType() > ElementTransform::T3DNL)
                transformPanorama();
            else
                transformScans();
            break;
        }
        default:
            // Export and the transformations are jobs of their own, built
            // elsewhere; this task only converts.
            qWarning() << " Unknown Element";
            break;
        }
    });
}

// True means that the graph was set up and run. What went wrong while it ran has to be read from
// the error code, not from this result.
bool CloudExportTask::convertScans()
{
    auto element = std::dynamic_pointer_cast<ElementConvert>(getElement());
    std::shared_ptr<ScanSource> source = getScanSource();
    if (!element || !source) {
        qWarning() << Q_FUNC_INFO << "no conversion element or no scan source";
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }
    QStringList files = element->getInputFiles();
    const int opened = source->open(files);
    // 64 is the one result taken as success. Any other ends the job before a node exists, so there
    // is nothing to detach yet.
    if (opened != 64) {
        qWarning() << Q_FUNC_INFO << "scan source refused the input files" << files << opened;
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }

    auto provider = std::make_shared<CScanProvider>();
    auto driver = std::make_shared<CMain>();
    auto splitter = std::make_shared<CSplitterMultiCast>();
    auto ordered = std::make_shared<CConvertVYXProcessor>();
    auto unordered = std::make_shared<CConvertCubeProcessor>();
    source->setColorDemand(true, element->isUseColor());

    provider->addDestination(driver);
    driver->addDestination(splitter);
    splitter->addDestination(ordered);
    splitter->addDestination(unordered);

    // The splitter is not in this list: it gets no master, element or init() here, only its links.
    CStatusAdapter *nodes[] = {provider.get(), driver.get(), ordered.get(), unordered.get()};
    for (CStatusAdapter *node : nodes)
        node->addMaster(this);

    provider->setElement(element);
    driver->setElement(element);
    ordered->setElement(element);
    unordered->setElement(element);
    provider->setScanSource(source);
    // A block holds up to a million cells, about 30 MB. Two in flight, one
    // being read while the stages take the other, keep both busy; a third,
    // as a bound of 64 MB allowed, was no faster and only raised the peak
    // by its size. Smaller strips of ordered scans still get a few.
    provider->setMaxBytesInFlight(qint64(48) << 20);

    driver->init(QStringLiteral("Main"));
    provider->init(QStringLiteral("ScanProvider"));
    ordered->init(QStringLiteral("ConverterOrdered"));
    unordered->init(QStringLiteral("ConverterUnOrdered"));

    {
        TicTocHelper convert(QStringLiteral("Convert Scans"));
        // This must return before the stages are asked to finish, or blocks could still reach a
        // stage that was already drained. Finalizing in turn has to wait for both stages.
        driver->process();
        // Waits on the stages' own condition instead of polling their
        // threads, and takes anything still queued, so no block is lost.
        ordered->finishInput();
        unordered->finishInput();
    }
    ordered->finalizeCurrentScan();
    unordered->finalizeCurrentScan();
    qDebug() << "Convert Scans - Error Code: " << ktdefs::jobStatusText(getErrorCode());

    // The nodes are local and die when this function returns, so their links to the longer-lived
    // task are undone first.
    CStatusAdapter::detach(this, nullptr);
    return true;
}

// vyxxPath is written only after the project file was created, so earlier failures leave it
// untouched. It stays set if the final save fails and false is returned.
bool CloudExportTask::createKTPProject(const QString &ktpPath, QString &vyxxPath, int projectType)
{
    if (ktpPath.isEmpty() || !ktpPath.toLower().endsWith(QStringLiteral(".ktp")))
        return false;
    // An old project at this path goes first; if it cannot be removed, nothing is created.
    if (QFile::exists(ktpPath) && !KtpFileHandler::removeProject(ktpPath, true))
        return false;
    if (!vyx::KtpProject::createKtpProject(ktpPath, projectType))
        return false;
    KtpFileHandler project(ktpPath);
    const QFileInfo fi(ktpPath);
    const QString folder = fi.absolutePath();
    const QString base = fi.completeBaseName();
    // For /data/Site.ktp the top layout becomes /data/Site_Results/Orthophotos/Standard_Top.zyb,
    // or Site_Standard_Top.zyb in that folder with the prefix setting on. completeBaseName() drops
    // only the last suffix, so Site.v2.ktp gives Site.v2.
    QString layouts = folder + QStringLiteral("/") + base + QStringLiteral("_Results/") +
                      QStringLiteral("Orthophotos/");
    if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("Section_NamePrefix"), false))
        layouts += base + QStringLiteral("_");
    warnBackslashes(layouts);
    for (const QString &name :
         {QStringLiteral("Standard_Top.zyb"), QStringLiteral("Standard_Front.zyb"),
          QStringLiteral("Standard_Left.zyb")})
        project.addLayoutReference(QFileInfo(layouts + name).fileName(), layouts + name, true);
    // For /data/Site.ktp this is /data/Site_PointCloud/Site.vyxx. The function itself does not
    // check that the index or the layouts exist; it only adds references to them.
    vyxxPath = folder + QStringLiteral("/") + base + QStringLiteral("_PointCloud/") + base +
               QStringLiteral(".vyxx");
    warnBackslashes(vyxxPath);
    project.addScanSourcePath(vyxxPath, SST_VYXX);
    return project.saveXMLFile(ktpPath);
}
