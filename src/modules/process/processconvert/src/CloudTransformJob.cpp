// The scan transformation job of the cloud export task: a transformed copy
// of a project's scans, converted again into a new project.

#include "CConvertCubeProcessor.h"
#include "CConvertVYXProcessor.h"
#include "CMain.h"
#include "CScanProvider.h"
#include "CSplitterMultiCast.h"
#include "CTransformProcessor.h"
#include "CloudExportTask.h"
#include "OpenProject.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementTransform.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMap>

namespace {

// What the transformation needs of the source project, read once so that an
// index shared with the application is held only while it is read.
struct SourceProject
{
    // Starting value and also a floor, because readIndex only ever raises it: scans with cubes of
    // 4 and 7 leave it at 10, one with a cube of 25 makes it 25.
    double cubeSize = 10;
    int type = 0;
    QList<qint64> ids;
    QMap<qint64, QString> names;
};

// Copies everything it needs out of the index, so the caller can drop its lock as soon as this
// returns. The ids keep the order of the index; the names are looked up by id and not by position.
void readIndex(vyx::VYXx &index, SourceProject &project)
{
    for (double c : index.getScanCubeSizes())
        project.cubeSize = std::max(project.cubeSize, c);
    project.ids = index.getScanIDs();
    for (qint64 id : project.ids)
        project.names.insert(id, index.getScanName(id));
}

// The element's own index and project file, else those of the open project,
// read under their locks; false when either is missing.
bool readSourceProject(const std::shared_ptr<ElementTransform> &element, SourceProject &project)
{
    std::shared_ptr<OpenProject> open = OpenProject::getInstance();
    // The element's own index is read without a lock; only the one shared through the open project
    // needs it.
    if (std::shared_ptr<vyx::VYXx> index = element->getVYXx()) {
        readIndex(*index, project);
    } else {
        // The lock lasts until the end of this branch, so it is released before the project file
        // is locked below and the two are never held together here.
        LockedAccess<vyx::VYXx> shared = open->lockVYXx();
        if (!shared)
            return false;
        readIndex(*shared, project);
    }
    // Chosen independently of the index above: an element that brings its own index but no project
    // file still takes its type from the open project.
    if (std::shared_ptr<KtpFileHandler> ktp = element->getKtpFileHandler()) {
        project.type = ktp->getProjectType();
    } else {
        LockedAccess<KtpFileHandler> shared = open->lockKtpHandler();
        if (!shared)
            return false;
        project.type = shared->getProjectType();
    }
    return true;
}

} // namespace

// Checks the input, creates the target project, then builds a processing chain and runs it to its
// end. False means the chain was never started, with the reason in the error code. True means only
// that it ran through: how the conversion went is told by the status copied to the element and by
// the error code.
bool CloudExportTask::transformScans()
{
    auto element = std::dynamic_pointer_cast<ElementTransform>(getElement());
    SourceProject sourceProject;
    if (!element || !readSourceProject(element, sourceProject)) {
        qWarning() << "CloudExportTask::transformScans"
                   << "No Vyxx or KTP set";
        setErrorCode(ktdefs::STATUSERROR_NOSCANDATA);
        return false;
    }
    // Relies on the order of the enum: each type declared after T3DNL is refused.
    if (element->getTransformType() > ElementTransform::T3DNL) {
        qWarning() << "CloudExportTask::transformScans"
                   << "panorama rotations are not supported here";
        setErrorCode(ktdefs::STATUSERROR_NOTSUPPORTED);
        return false;
    }
    std::shared_ptr<ScanSource> source = getScanSource();
    QStringList files = element->getInputFiles();
    if (!source || source->open(files) != 64) {
        qWarning() << "CloudExportTask::transformScans"
                   << "There is no scanSource or no scans defined";
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }
    const QString output = element->getOutputFile();
    // The suffix test is case sensitive, so a name ending in ".KTP" is refused too.
    if (output.isEmpty() || !output.endsWith(QStringLiteral(".ktp"))) {
        qWarning() << "CloudExportTask::transformScans"
                   << "There is no output file defined";
        setErrorCode(ktdefs::STATUSERROR_NOSCANDATA);
        return false;
    }
    QString vyxxPath;
    // Creates the project on disk, so it comes after the checks of element, transform type, scan
    // source and output name: a job refused by those leaves no new project behind.
    if (!createKTPProject(output, vyxxPath, 0)) {
        qWarning() << "CloudExportTask::transformScans"
                   << "Could not create a new KTP file";
        setErrorCode(ktdefs::STATUSERROR_NOSCANDATA);
        return false;
    }
    KtpFileHandler project(output);
    // The index of the new project, separate from the one the scans were described by. The
    // converters get this one through the convert element.
    auto index = std::make_shared<vyx::VYXx>();
    const QStringList sources = project.getScanSourcePaths();
    if (sources.isEmpty() || !index->readXMLFile(sources.first())) {
        qWarning() << "CloudExportTask::transformScans"
                   << "Can not read vyxx project";
        setErrorCode(ktdefs::STATUSERROR_NOSCANDATA);
        return false;
    }
    source->setColorDemand(true, true);

    const double cubeSize = sourceProject.cubeSize;
    const int type = sourceProject.type;
    // The larger of the limits for type 0 and for the source's type, so the result is never below
    // that of type 0. A type missing from the table counts as 0.0005.
    const double maxError = std::max(ktdefs::PROJECTTYPE_MAXERRORS.value(0, 0.0005),
                                     ktdefs::PROJECTTYPE_MAXERRORS.value(type, 0.0005));
    qDebug() << "Cube Size: " << cubeSize << "MaxError: " << maxError;

    auto convert = std::make_shared<ElementConvert>();
    // The qualified calls bypass virtual dispatch and run just these two base class copies, as the
    // target is an ElementConvert and not an ElementTransform. They must precede the setters
    // below, which would otherwise be overwritten by whatever the copies bring.
    element->Element::copyTo(convert);
    element->ElementProcessable::copyTo(convert);
    convert->setVYXx(index);
    convert->setPrefix(QFileInfo(output).completeBaseName());
    convert->setMaxDist(1000);
    convert->setMaxError(maxError);
    convert->setBlockCol(512);
    convert->setBlockRow(0);
    convert->setUseColor(true);
    convert->setShift(cv::Mat());
    convert->setCubeSize(cubeSize);
    convert->setUnitMulti(1);
    convert->setSinglePointDist(100);
    const int transformType = element->getTransformType();
    if (transformType <= ElementTransform::T3DS) {
        const QList<qint64> &ids = sourceProject.ids;
        qint64 last = 0;
        for (qint64 id : ids)
            last = std::max(last, id);
        const QString folder = QFileInfo(index->getPath()).absolutePath();
        QStringList outputs;
        // One name for every id from 0 to the highest, gaps included, so that the position in the
        // list equals the scan id. With ids 1 and 3 named A and B the files are 0.vyx, A.vyx,
        // 2.vyx and B.vyx.
        for (qint64 id = 0; id <= last; ++id)
            outputs << folder + QLatin1Char('/') +
                           (ids.contains(id) ? sourceProject.names.value(id)
                                             : QString::number(id)) +
                           QStringLiteral(".vyx");
        qDebug() << "Output files:" << outputs;
        convert->setScanFiles(outputs);
    }
    qDebug() << "VYXxPath: " << index->getPath();

    auto provider = std::make_shared<CScanProvider>();
    auto driver = std::make_shared<CMain>();
    auto stage = std::make_shared<CTransformProcessor>();
    auto splitter = std::make_shared<CSplitterMultiCast>();
    auto ordered = std::make_shared<CConvertVYXProcessor>();
    auto unordered = std::make_shared<CConvertCubeProcessor>();
    // The chain runs from provider to driver to transform stage to splitter, which feeds both
    // converters.
    provider->addDestination(driver);
    driver->addDestination(stage);
    stage->addDestination(splitter);
    splitter->addDestination(ordered);
    splitter->addDestination(unordered);
    // Borrowed pointers: the shared pointers above own the nodes and live until the method
    // returns.
    CStatusAdapter *nodes[] = {provider.get(), driver.get(), stage.get(), ordered.get(),
                               unordered.get()};
    for (CStatusAdapter *node : nodes)
        node->addMaster(this);
    provider->setElement(convert);
    driver->setElement(convert);
    ordered->setElement(convert);
    unordered->setElement(convert);
    // The stage alone gets the transform element, which describes the transformation; the other
    // nodes work from the convert element.
    stage->setElement(element);
    provider->setScanSource(source);
    driver->init(QStringLiteral("Main"));
    provider->init(QStringLiteral("ScanProvider"));
    stage->init(QStringLiteral("ScanTransform"));
    ordered->init(QStringLiteral("ConverterOrdered"));
    unordered->init(QStringLiteral("ConverterUnOrdered"));
    {
        // Scoped so that the time measured includes the waits for the stages and not just the
        // driver's own run.
        TicTocHelper timer(QStringLiteral("Convert Scans"));
        driver->process();
        // Each waits on its own condition; the transform stage first, since
        // it feeds the others.
        stage->finishInput();
        ordered->finishInput();
        unordered->finishInput();
    }
    // Only after both converters have finished their input, since a scan closed earlier could
    // still have data on its way.
    ordered->finalizeCurrentScan();
    unordered->finalizeCurrentScan();
    qDebug() << "Convert Scans - Error Code: " << ktdefs::jobStatusText(getErrorCode());
    // The nodes worked on the local convert element, so its status has to be carried over to the
    // element the caller knows.
    element->setStatus(convert->getStatus());
    CStatusAdapter::detach(this, nullptr);
    return true;
}
