#include "ConverterBase.h"

#include "CConvertCubeProcessor.h"
#include "CloudExportTask.h"
#include "KTXMLJobFile.h"
#include "LayoutTask.h"
#include "QuietLog.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "VYXxIPCHandler.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/MireveldApplication.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts the task and waits for it while the main thread keeps handling its
// own events (the tasks deliver some of their work through them).
void runAndWait(BaseProcessTask &task)
{
    task.start(QThread::currentThread()->priority());
    while (!task.isFinished()) {
        QCoreApplication::processEvents();
        task.wait(50);
    }
}

void logTaskStatus(BaseProcessTask &task, const char *statusLabel)
{
    qDebug() << "IsError: " << task.isError();
    qDebug() << "IsTermi: " << task.isTerminated();
    qDebug() << statusLabel << ktdefs::jobStatusText(task.getErrorCode());
}

void warnBackslashes(const QString &path)
{
    if (path.contains(QLatin1Char('\\')))
        qWarning() << "ConverterBase::convert2VYX"
                   << "Warning: we have backslashes";
}

// Asks a task to stop and waits for its thread, so no task thread is still
// running when the process ends.
void stopAndJoin(BaseProcessTask &task)
{
    if (!task.isRunning())
        return;
    qDebug() << "Stopping task" << task.metaObject()->className();
    task.setTryStop(true);
    task.wait();
}

// Why the index's scans would not all be served whole by its readers, though
// every scan file reads: the grid and the pose are kept in the index alone,
// and a reader leaves out a scan without them. Empty when nothing is wrong.
QString indexEntryProblem(vyx::VYXx &index, qint64 id)
{
    const QString scan = QStringLiteral("scan %1 (%2)").arg(id).arg(index.getScanName(id));
    int rows = 0, cols = 0;
    if (!index.getRowColCount(id, rows, cols) || rows <= 0 || cols <= 0)
        return scan + QStringLiteral(": no usable RowCount and ColCount");
    const cv::Mat motion = index.getScanMotion(id, cv::Mat());
    if (motion.rows != 4 || motion.cols != 4 || !cv::checkRange(motion))
        return scan + QStringLiteral(": no usable Motion");
    return QString();
}

// One entry of a scan index as the document holds it: reading the index
// drops the entries whose file is missing, and those are what must be found.
struct IndexEntry
{
    qint64 id = -1;
    bool enabled = true;
    bool isVirtual = false;
    QString file;
};

bool indexEntries(const QString &path, QList<IndexEntry> &entries, QString &why)
{
    QDomDocument doc;
    if (!XMLFileHandler::readChecked(path, doc, &why))
        return false;
    const QDomNodeList list = doc.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement scan = list.at(i).toElement();
        const QDomElement filePath = scan.firstChildElement(QStringLiteral("FilePath"));
        if (filePath.isNull())
            continue;
        IndexEntry e;
        e.id = scan.attribute(QStringLiteral("id")).toLongLong();
        const QString enabled = scan.attribute(QStringLiteral("enabled")).trimmed().toLower();
        e.enabled = !scan.hasAttribute(QStringLiteral("enabled")) ||
                    enabled == QLatin1String("true") || enabled == QLatin1String("1");
        e.isVirtual = scan.attribute(QStringLiteral("status")).trimmed().toLower() ==
                      QLatin1String("virtual");
        const QString text = filePath.text();
        const QString relative = filePath.attribute(QStringLiteral("relative")).toLower();
        const bool absolute = filePath.hasAttribute(QStringLiteral("relative")) &&
                              relative != QLatin1String("true") && relative != QLatin1String("1");
        e.file = absolute || text.isEmpty() ? text : ktdefs::absPath(path, text);
        entries << e;
    }
    return true;
}

} // namespace

ConverterBase::ConverterBase() : properties(ScanSource::getDefaultProperties())
{}

bool ConverterBase::convert2VYX()
{
    const auto prop = [this](const char *key) { return properties.value(QLatin1String(key)); };
    qDebug() << "++++++++++++++++++";
    qDebug() << "Input       : " << inputFiles;
    qDebug() << "Source      : " << sourceFiles;
    qDebug() << "Dest        : " << destination;
    qDebug() << "MaxErr      : " << prop("ssp_maxerror").toDouble();
    qDebug() << "ForceMaxDist: " << prop("ssp_maxdist").toDouble();
    qDebug() << "Rows        : " << prop("ssp_blockRows").toInt();
    qDebug() << "Cols        : " << prop("ssp_blockCols").toInt();
    qDebug() << "UseColor    : " << prop("ssp_useColor").toBool();
    qDebug() << "Scans       : " << scanIndices;
    qDebug() << "ScanOutPuts : " << scanOutputs;
    const cv::Mat shift = prop("ssp_shift").value<cv::Mat>();
    qDebug() << "Shift       : " << (shift.empty() ? QString() : cv::mat2QString(shift.t(), -1));
    qDebug() << "CubeSize    : " << prop("ssp_cubeSize").toDouble();
    qDebug() << "UnitMultipl.: " << prop("ssp_unitMultiplier").toDouble();
    qDebug() << "VYX Version : " << prop("ssp_vyxcompression").toDouble();
    qDebug() << "------------------";
    qDebug() << "ScanSource Properties: ";
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        qDebug() << it.key() << it.value();
    for (const QString &f : sourceFiles)
        warnBackslashes(f);
    warnBackslashes(destination);
    // A job's inputs were not checked by the command line: a FIFO or device
    // would block the reader's open or never end.
    for (const QString &f : sourceFiles)
        if (!ktdefs::isRegularFile(f)) {
            qWarning() << "ConverterBase::convert2VYX"
                       << "ERROR: input" << f << "is not a regular file";
            return false;
        }

    if (!checkSourceIndexes())
        return false;

    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    std::shared_ptr<ScanSource> source;
    {
        TicTocHelper timer(QStringLiteral("Fetch"));
        auto fetchElement = std::dynamic_pointer_cast<ElementConvert>(
            ElementFactory::getInstance()->createElement(ElementType::Convert));
        fetchElement->setInputFiles(sourceFiles);
        fetchElement->setUseColor(prop("ssp_useColor").toBool());
        layout->setElement(fetchElement);
        layout->setMode(LayoutTask::FETCH);
        if (layout->initScanSource())
            layout->getScanSource()->setProperties(properties);
        runAndWait(*layout);
        logTaskStatus(*layout, "Status: ");
        source = layout->getScanSource();
    }
    if (!source) {
        // Without a reader for the input there is nothing to choose scans from.
        qWarning() << "ConverterBase::convert2VYX"
                   << "no scan source for" << sourceFiles.value(0);
        exitText = QStringLiteral("ERROR: Failed to read the input: no reader for %1")
                       .arg(sourceFiles.value(0));
        return false;
    }
    if (layout->isError()) {
        // The input was refused; phase two would only open it again.
        exitText = QStringLiteral("ERROR: Failed to read the input (the reason is above)");
        return false;
    }
    if (!checkScanIndices(*source))
        return false;

    if (scanIndices.isEmpty()) {
        QList<qint64> ids;
        source->getScanIDs(ids);
        for (qint64 id : ids)
            scanIndices << id;
    }
    if (scanOutputs.isEmpty()) {
        const QString folder = QFileInfo(destination).absolutePath();
        // Scan names come from the input (file names, headers): no path part
        // of theirs may lead the file out of the folder or into a name the
        // file system refuses.
        for (qint64 index : scanIndices)
            scanOutputs << folder + QStringLiteral("/%1.vyx").arg(CConvertCubeProcessor::safeName(
                                        source->getScanName(index)));
    }
    const int scanCount = source->getScanCount();
    if (QSet<QString>(scanOutputs.begin(), scanOutputs.end()).size() != scanOutputs.size()) {
        // Same-named scans would overwrite each other's files: number them all.
        const int digits = qMax(1, int(QString::number(scanCount).size()));
        for (int i = 0; i < scanIndices.size() && i < scanOutputs.size(); ++i) {
            QString &out = scanOutputs[i];
            const QString tag = QStringLiteral("_%1").arg(i, digits, 10, QLatin1Char('0'));
            if (out.endsWith(QLatin1String(".vyx"), Qt::CaseInsensitive))
                out.insert(out.size() - 4, tag);
            else
                out += tag;
        }
    }
    // Outputs a job lists one per chosen scan stand in the chosen scans'
    // order; ids of an index that has lived need not run 0..n-1 even when
    // the counts agree.
    bool byPosition = scanOutputs.size() == scanIndices.size();
    for (int pos = 0; byPosition && pos < scanIndices.size(); ++pos)
        byPosition = scanIndices[pos] == pos;
    if (scanCount != scanOutputs.size() ||
        (scanOutputs.size() == scanIndices.size() && !byPosition)) {
        // The conversion looks a scan's target up by its index.
        qint64 last = 0;
        QHash<qint64, int> position;
        for (int pos = scanIndices.size() - 1; pos >= 0; --pos) {
            last = qMax(last, scanIndices[pos]);
            position.insert(scanIndices[pos], pos);
        }
        QStringList byIndex;
        for (qint64 k = 0; k <= last; ++k) {
            const int pos = position.value(k, -1);
            byIndex << (pos >= 0 ? scanOutputs.value(pos) : QString());
        }
        scanOutputs = byIndex;
    }
    qDebug() << "-----------------------------";
    qDebug() << scanOutputs;
    qDebug() << "-----------------------------";
    QStringList used;
    for (qint64 index : scanIndices)
        used << QString::number(index);
    qDebug().noquote() << "UsedScans: "
                       << "(" + used.join(QStringLiteral(", ")) + ")";

    return convertScans();
}

bool ConverterBase::checkScanIndices(ScanSource &source)
{
    QList<qint64> ids;
    source.getScanIDs(ids);
    const QSet<qint64> known(ids.begin(), ids.end());
    QSet<qint64> named;
    for (qint64 index : qAsConst(scanIndices)) {
        // A scan the source does not list may still be one it knows by name
        // (a disabled scan of an index, read when a job names it).
        if (!known.contains(index) && source.getScanName(index).isEmpty()) {
            exitText = QStringLiteral("ERROR: scan %1 is no scan of the input, which holds %2")
                           .arg(index)
                           .arg(source.getScanCount());
            qWarning().noquote() << "ConverterBase::convert2VYX" << exitText;
            return false;
        }
        if (named.contains(index)) {
            exitText = QStringLiteral("ERROR: scan %1 is named twice").arg(index);
            qWarning().noquote() << "ConverterBase::convert2VYX" << exitText;
            return false;
        }
        named.insert(index);
    }
    return true;
}

bool ConverterBase::checkSourceIndexes()
{
    const QSet<qint64> chosen(scanIndices.begin(), scanIndices.end());
    for (const QString &path : qAsConst(sourceFiles)) {
        if (!path.toLower().endsWith(QLatin1String(".vyxx")))
            continue;
        QList<IndexEntry> entries;
        QString why;
        vyx::VYXx index;
        if (!indexEntries(path, entries, why) || !index.readXMLFile(path)) {
            exitText = QStringLiteral("ERROR: Failed to read the scan index %1 %2").arg(path, why);
            qWarning().noquote() << "ConverterBase::convert2VYX" << exitText;
            return false;
        }
        const QList<qint64> listed = index.getScanIDs();
        for (const IndexEntry &e : qAsConst(entries)) {
            // Every enabled scan, or those the job names; a virtual scan not
            // rendered yet has no points to lose.
            if (chosen.isEmpty() && !e.enabled) {
                // Converted, it would come back enabled: the new index
                // carries no status of the old one.
                qWarning().noquote()
                    << "ConverterBase::convert2VYX"
                    << QStringLiteral(
                           "scan %1 of %2 is disabled and left out; name it to convert it")
                           .arg(e.id)
                           .arg(path);
                continue;
            }
            if (!(chosen.isEmpty() ? e.enabled : chosen.contains(e.id)))
                continue;
            const bool exists = QFileInfo::exists(e.file);
            if (e.isVirtual && !exists)
                continue;
            if (!exists || !ktdefs::isRegularFile(e.file))
                why = QStringLiteral("its file %1 is missing or no regular file").arg(e.file);
            else if (!listed.contains(e.id))
                why = QStringLiteral("the index does not read it");
            else
                why = indexEntryProblem(index, e.id);
            int rows = 0, cols = 0;
            if (why.isEmpty() && index.getRowColCount(e.id, rows, cols) &&
                !vyx::VYXReader::checkFile(e.file, rows, cols, &why) && why.isEmpty())
                why = QStringLiteral("its file %1 does not read whole").arg(e.file);
            if (!why.isEmpty()) {
                exitText = QStringLiteral("ERROR: Failed to read scan %1 of %2: %3")
                               .arg(e.id)
                               .arg(path, why);
                qWarning().noquote() << "ConverterBase::convert2VYX" << exitText;
                return false;
            }
        }
    }
    return true;
}

bool ConverterBase::checkIndex(const QString &path)
{
    // An import writes its jobs' indexes and job files beside the index and
    // merges them at its end; left over, they hold scans the index does not
    // name, or stand for a merge that never happened.
    const QFileInfo fi(path);
    const QRegularExpression jobOutput(
        QStringLiteral("^\\d+_\\d+_%1(\\.ktxml)?$").arg(QRegularExpression::escape(fi.fileName())));
    const QStringList unmerged =
        fi.absoluteDir().entryList(QDir::Files | QDir::Hidden).filter(jobOutput);
    if (!unmerged.isEmpty()) {
        qWarning().noquote() << "ERROR: Failed to Check VYXX:" << path
                             << "has outputs of an import that were never merged into it:"
                             << unmerged.join(QStringLiteral(", "));
        return false;
    }
    vyx::VYXx index;
    if (!index.readXMLFile(path)) {
        qWarning() << "ERROR: Failed to Check VYXX:" << path << "is no readable scan index";
        return false;
    }
    if (!index.checkIntegrity(true)) {
        qWarning() << "ERROR: Failed to Check VYXX:" << path
                   << "holds a scan that does not read whole (see above)";
        return false;
    }
    for (qint64 id : index.getScanIDs()) {
        if (index.getScanStatus(id) & (vyx::VYXxBase::ScanDisabled | vyx::VYXxBase::ScanVirtual))
            continue;
        const QString why = indexEntryProblem(index, id);
        if (!why.isEmpty()) {
            qWarning().noquote() << "ERROR: Failed to Check VYXX:" << path << ":" << why;
            return false;
        }
    }
    return true;
}

bool ConverterBase::convertScans()
{
    const auto prop = [this](const char *key) { return properties.value(QLatin1String(key)); };
    auto index = std::make_shared<vyx::VYXx>(QString());
    const QString stagedIndex = staging.toStage(destination);
    index->createNew(stagedIndex);
    QStringList stagedOutputs;
    for (const QString &out : scanOutputs) {
        stagedOutputs << staging.toStage(out);
        // A job may name targets in folders below the index's.
        if (!out.isEmpty())
            QDir().mkpath(QFileInfo(stagedOutputs.last()).absolutePath());
    }

    std::shared_ptr<CloudExportTask> task = CloudExportTask::getInstance();
    auto element = std::dynamic_pointer_cast<ElementConvert>(
        ElementFactory::getInstance()->createElement(ElementType::Convert));
    element->setVYXx(index);
    element->setInputFiles(sourceFiles);
    element->setScanFiles(stagedOutputs);
    element->setPrefix(QFileInfo(destination).completeBaseName());
    element->setUsedScans(QList<qint64>(scanIndices.begin(), scanIndices.end()));
    element->setMaxDist(prop("ssp_maxdist").toDouble());
    element->setMaxError(prop("ssp_maxerror").toDouble());
    element->setBlockCol(prop("ssp_blockCols").toInt());
    element->setBlockRow(prop("ssp_blockRows").toInt());
    element->setUseColor(prop("ssp_useColor").toBool());
    const cv::Mat shift = prop("ssp_shift").value<cv::Mat>();
    element->setShift(shift.empty() ? cv::Mat() : shift.clone());
    element->setCubeSize(prop("ssp_cubeSize").toDouble());
    element->setUnitMulti(prop("ssp_unitMultiplier").toDouble());
    element->setVYXCompression(prop("ssp_vyxcompression").toDouble());
    element->setSinglePointDist(prop("ssp_singlePointDist").toDouble());

    task->setElement(element);
    task->initScanSource();
    qDebug() << "------------------";
    runAndWait(*task);
    qDebug() << "Task Convert completed";
    logTaskStatus(*task, "Status : ");
    qDebug() << "------------------";
    if (task->isError()) {
        const quint32 code = quint32(task->getErrorCode());
        if (code & (ktdefs::STATUSERROR_LOAD | ktdefs::STATUSERROR_FETCH)) {
            // The reader's own reason, where it has one, is the run's last word.
            const std::shared_ptr<ScanSource> source = task->getScanSource();
            const QString why = source ? source->readFailure() : QString();
            exitText = why.isEmpty()
                           ? QStringLiteral("ERROR: Failed to read the input (the reason is above)")
                           : QStringLiteral("ERROR: Failed to read the input %1").arg(why);
        }
        return false;
    }
    // Input without a single valid point leaves no scan and no index: that is
    // no conversion, whatever the task says. The stages saved the index they
    // filled (a failed save is a task error), so it is asked, not read back:
    // parsing the index of a cloud of many cubes took a second.
    if (!QFileInfo::exists(stagedIndex) || index->getScanIDs().isEmpty()) {
        qWarning() << "ConverterBase::convert2VYX"
                   << "ERROR: no scan was converted: the input holds no valid point";
        return false;
    }
    return true;
}

int ConverterBase::startIPCMode(const QString &receiveQueue, const QString &replyQueue)
{
    return runIPCService(receiveQueue, replyQueue);
}

bool ConverterBase::makeOutputFolder(const QString &folder, QString *why)
{
    QStringList missing;
    for (QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
         !QFileInfo::exists(f) && !missing.contains(f); f = QFileInfo(f).absolutePath())
        missing.prepend(f);
    for (const QString &f : qAsConst(missing)) {
        if (::mkdir(QFile::encodeName(f).constData(), 0777) != 0 && errno != EEXIST) {
            const QString text = QStringLiteral("cannot create the folder %1: %2")
                                     .arg(f, QString::fromLocal8Bit(std::strerror(errno)));
            qWarning().noquote() << "ConverterBase::makeOutputFolder:" << text;
            if (why)
                *why = text;
            return false;
        }
        madeFolders.prepend(f);
    }
    return true;
}

bool ConverterBase::createProject(const QString &ktpPath, int projectType)
{
    QString indexPath;
    if (!CloudExportTask::createKTPProject(ktpPath, indexPath, projectType))
        return false;
    // Made in the stage when there is one; the run works on final names.
    destination = staging.toFinal(indexPath);
    return true;
}

bool ConverterBase::fromKTXML()
{
    sourceFiles.clear();
    const QString path = inputFiles.value(0);
    ktxml::Job job;
    QString why;
    if (!ktxml::readJob(path, properties, job, &why)) {
        qWarning() << "ConverterBase::fromKTXML"
                   << "cannot read the job" << path << ":" << why;
        return false;
    }
    // A setting the job meant but that does not decode would run with
    // another value: refused with the run's exit text, before any work.
    if (!job.undecodable.isEmpty()) {
        exitText = QStringLiteral("ERROR: ") + job.undecodable.first();
        return false;
    }
    sourceFiles = job.inputFiles;
    for (qint64 index : job.scanIndices)
        scanIndices << index;
    if (!resolveJobOutputs(job.outputFiles, QFileInfo(path).absolutePath()))
        return false;
    jobRead = path;
    return true;
}

bool ConverterBase::resolveJobOutputs(const QStringList &outputs, const QString &jobFolder)
{
    // The scans must lie where the index refers to them: below its folder.
    const QString folder = QDir::cleanPath(QFileInfo(destination).absolutePath());
    // Files a scan must never be written over: the index, the job and what
    // it reads (a link or a second spelling names the same file).
    const auto same = [](const QString &a, const QString &b) {
        const QFileInfo fa(a), fb(b);
        if (QDir::cleanPath(fa.absoluteFilePath()) == QDir::cleanPath(fb.absoluteFilePath()))
            return true;
        return fa.exists() && fb.exists() && fa.canonicalFilePath() == fb.canonicalFilePath();
    };
    QStringList taken = inputFiles + sourceFiles;
    if (!destination.isEmpty())
        taken << destination << staging.toStage(destination);
    for (const QString &out : outputs) {
        if (out.isEmpty()) {
            scanOutputs << out;
            continue;
        }
        // Relative to the job file, wherever the program was started from.
        const QString resolved = QDir::cleanPath(QDir(jobFolder).absoluteFilePath(out));
        // The job reads; what it asks for is refused, and the reason is
        // the run's last word.
        if (!destination.isEmpty() && !resolved.startsWith(folder + QLatin1Char('/'))) {
            exitText = QStringLiteral("ERROR: output file %1 lies outside the output folder %2")
                           .arg(out, folder);
            return false;
        }
        for (const QString &t : qAsConst(taken))
            if (same(resolved, t)) {
                exitText =
                    QStringLiteral(
                        "ERROR: output file %1 is %2, which the run reads or writes as its index")
                        .arg(out, t);
                return false;
            }
        scanOutputs << resolved;
    }
    return true;
}

bool ConverterBase::setKTXMLStatus(int status)
{
    bool ok = true;
    for (const QString &file : inputFiles) {
        if (!file.endsWith(QLatin1String(".ktxml")))
            continue;
        // A job file this run never read was not done by it: it must not
        // read as done to the importer polling it.
        const int written =
            (status == ktxml::JOB_DONE && file != jobRead) ? ktxml::JOB_FAILED : status;
        ok = ktxml::writeExitStatus(file, written) && ok;
    }
    qDebug() << "Overwrite ExitStatus in KTXML: " << status << " ret: " << ok;
    return ok;
}

void ConverterBase::vyxExit(int code)
{
    qDebug() << "-----------\n\n";
    // The importer knows the job's result only from its ExitStatus: a run
    // that cannot report it has not succeeded.
    if (!setKTXMLStatus(code == 0 ? ktxml::JOB_DONE : ktxml::JOB_FAILED) && code == 0) {
        qWarning() << "ConverterBase::vyxExit"
                   << "ERROR: the job's ExitStatus cannot be written";
        code = 9;
    }
    quietlog::passDebug(true);
    if (code != 0 && !exitText.isEmpty())
        qDebug().noquote() << exitText;
    else if (auto *app = MireveldApplication::instance())
        app->printExitCodes(code);
    quietlog::passDebug(false);

    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    stopAndJoin(*layout);
    layout->releaseScanSource();
    std::shared_ptr<CloudExportTask> exporter = CloudExportTask::getInstance();
    stopAndJoin(*exporter);
    exporter->releaseScanSource();
    // A run that did not commit its output leaves the old one as it was,
    // and no folder it made for it.
    staging.discard();
    if (code != 0)
        for (const QString &f : qAsConst(madeFolders))
            ::rmdir(QFile::encodeName(f).constData());
    ScanReaderPlugInManager::getInstance(QString())->unloadPlugins();
    if (auto *app = MireveldApplication::instance())
        app->removeEmptyTmpFolders();

    // The tasks' threads are joined above; only work left on the global pool
    // may still run, and it is waited for (up to the same second a fixed
    // pause used to cost every run) rather than slept out.
    QThreadPool::globalInstance()->waitForDone(1000);
    qDebug() << "Running Threads: " << runningThreadCount();
    std::fflush(stdout);
    std::exit(code);
}
