/*
 * Imports scans into a project's index with the help of external converter processes. setUpScans
 * has to run first: it reads the layout of the input files and fills the scan list and the
 * per-scan tables that the later steps use. startImport then either copies a .vyxx project
 * directly or writes one job file per process, and onCheckKTXMLState, driven by a timer, starts,
 * restarts and polls these processes. Once they have all stopped, their separate indexes are
 * merged into the target index and the finished signal carries the result. The file watcher feeds
 * only the progress display.
 */
#include "ImportHelper.h"

#include "ImportProcessPlanner.h"

#include "KTXMLJobFile.h"
#include "LayoutTask.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <algorithm>

namespace {

// The converter is expected in the application's own folder.
QString defaultConverter()
{
    QString name = ktdefs::CONVERTER_EXE;
#ifndef Q_OS_WIN
    // The constant may carry the Windows suffix, which executables on other platforms lack.
    if (name.endsWith(QLatin1String(".exe")))
        name.chop(4);
#endif
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

// Judges the whole list by its first file, and an empty list gives false. The suffix has to be in
// lower case, since only the file name is lowered.
bool endsWithLower(const QStringList &files, const char *suffix)
{
    return !files.isEmpty() && files.first().toLower().endsWith(QLatin1String(suffix));
}

} // namespace

ImportHelper::ImportHelper(QObject *parent)
    : QObject(parent), properties(ScanSource::getDefaultProperties()),
      checkTimer(std::make_shared<QTimer>()), converterProgram(defaultConverter())
{
    // Files that appear in the target folder move the progress only; whether the import is over is
    // decided by onCheckKTXMLState from the job files and the process states.
    connect(&watcher, &QExtendedFileSystemWatcher::fileAdded, this, &ImportHelper::onFileAdded);
    // A block file moved into place under its final name counts as written.
    connect(&watcher, &QExtendedFileSystemWatcher::fileRenamed, this,
            [this](const QString &, const QString &name) { onFileAdded(name); });
    connect(checkTimer.get(), &QTimer::timeout, this, &ImportHelper::onCheckKTXMLState);
    setStatus(QString(), 0, 0);
}

// Ends converters that still run, waiting up to two seconds for each, so that none outlives its
// importer. Nothing is merged on this path.
ImportHelper::~ImportHelper()
{
    checkTimer->stop();
    for (const auto &p : processes)
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(2000);
        }
}

// Runs the layout task on the input files and waits for it, then records each scan's name, motion
// and grid size by its position in the source. The caller's list is replaced by the one the
// element holds after the fetch. False means there is nothing usable to import.
bool ImportHelper::setUpScans(QStringList &files)
{
    TicTocHelper timer(QStringLiteral("ImportHelper::setUpScans"));
    inputFiles = files;
    if (inputFiles.isEmpty())
        return false;
    // Keeps the list as the caller gave it, since inputFiles is replaced after the fetch; the
    // statistics line at the end takes the suffix from here.
    sourceFiles = inputFiles;

    // The section element only carries the input files to the layout task and back.
    auto element = std::dynamic_pointer_cast<ElementProcessable>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    if (!element) {
        qWarning() << Q_FUNC_INFO << "no section element";
        return false;
    }
    element->setInputFiles(inputFiles);
    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    layout->setElement(std::dynamic_pointer_cast<Element>(element));
    layout->setMode(LayoutTask::FETCH);
    if (!layout->initScanSource())
        return false;
    // Tells stopImport that the shared layout task is working for this importer; without it a stop
    // could interrupt a fetch that belongs to someone else.
    fetchRunning = true;
    layout->start(QThread::LowestPriority);
    // Events are handled while waiting, so the window stays responsive and stopImport can be
    // called from inside this loop. The short sleep keeps the loop from using a whole core.
    while (!layout->isFinished()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    layout->wait();
    fetchRunning = false;

    inputFiles = element->getInputFiles();
    files = inputFiles;
    qDebug() << "Input Files:" << inputFiles;
    std::shared_ptr<ScanSource> source = layout->getScanSource();
    if (layout->getErrorCode() != ktdefs::STATUSERROR_NONE || !source) {
        qWarning() << " Error to determine scans";
        return false;
    }

    QList<qint64> ids;
    source->getScanIDs(ids);
    // One scan without an origin is enough to clear the flag, and determineNumProcessors then
    // allows a single process only.
    for (qint64 id : ids)
        if (!source->isOriginBased(id))
            originAvailable = false;
    maxImporters = std::min(maxImporters, source->getMaxImporters());
    qDebug() << "OriginAvailable     : " << originAvailable;
    qDebug() << "MultiImportAvailable: " << maxImporters;
    qDebug() << "Type Importer: " << ScanSource::getTypeName(source->getType());

    scanIndexByName.clear();
    scanIndices.clear();
    scanMotions.clear();
    scanRows.clear();
    scanCols.clear();
    // Guards the access to ids below in case the source reports more scans than it lists ids for.
    const int count = std::min(source->getScanCount(), int(ids.size()));
    for (int i = 0; i < count; ++i) {
        const qint64 id = ids[i];
        cv::Mat motion;
        source->getScanMotion(id, motion);
        int rows = 0, cols = 0;
        source->getRowsCols(id, rows, cols);
        // The value stored is the position i, not the scan's id. Jobs are given these positions,
        // and copyFromVYXx looks them up by name; if two scans share a name, the later one
        // replaces the earlier.
        scanIndexByName.insert(source->getScanName(id), i);
        scanIndices << i;
        scanMotions.insert(i, motion);
        scanRows.insert(i, rows);
        scanCols.insert(i, cols);
    }
    return true;
}

// Asks the planner for a process count from the number of scans, the largest grid, the importer
// limit and the machine, then overrides it where the input must be read by one process.
int ImportHelper::determineNumProcessors()
{
    const int n = scanIndices.size();
    qint64 largest = 0;
    // Multiplied in 64 bits, because rows times columns can exceed an int: 50000 by 50000 is 2.5
    // billion.
    for (auto it = scanRows.cbegin(); it != scanRows.cend(); ++it)
        largest = std::max(largest, qint64(it.value()) * qint64(scanCols.value(it.key())));
    const int r = ImportProcessPlanner::budget(n, largest, maxImporters,
                                               ImportProcessPlanner::currentMachine());
    // Every job of this importer reads all input files: a text grid or a
    // source without origins is read once, by one process.
    if (!originAvailable || endsWithLower(inputFiles, ".ptx")) {
        qDebug() << "Restrict to one importer because not origin based || PTX";
        return n > 0 ? 1 : 0;
    }
    return r;
}

// Starts the import and returns while the converters still run, so true means started, not done;
// the outcome comes with the finished signal. A .vyxx input is the exception: it is copied before
// the method returns.
bool ImportHelper::startImport()
{
    TicTocHelper timer(QStringLiteral("ImportHelper::startImport %1").arg(targetFiles.size()));
    if (targetFiles.isEmpty())
        return false;
    jobOutputs.clear();
    jobFiles.clear();
    commands.clear();
    filesSeen = 0;
    setStatus(QString(), 0, 100);
    qDebug() << "ScanFList/AccList: " << targetFiles << inputFiles << scanIndices;

    // An input that is already a project needs no conversion, so its scan files are copied and no
    // process is started.
    if (endsWithLower(inputFiles, ".vyxx")) {
        const bool ok = copyFromVYXx();
        emit finished(ok ? IMPORT_DONE : IMPORT_FAILED);
        return ok;
    }

    // Nothing to import is no success: the project would get an empty index.
    numProcesses = determineNumProcessors();
    if (scanIndices.isEmpty() || numProcesses <= 0) {
        qWarning() << Q_FUNC_INFO << "no scans to import from" << inputFiles;
        emit finished(IMPORT_FAILED);
        return false;
    }
    QList<QList<qint64>> shares;
    for (int k = 0; k < numProcesses; ++k)
        shares << QList<qint64>();
    // Deals the scans out in turn, so the shares differ by one scan at most: five scans over two
    // processes give 0, 2, 4 and 1, 3.
    for (int j = 0; j < scanIndices.size(); ++j)
        shares[j % numProcesses] << scanIndices[j];

    const QFileInfo target(targetFiles.first());
    const QString folder = target.absolutePath();
    const QString name = target.fileName();
    // The importer's process id keeps two imports into one folder apart.
    const qint64 pid = QCoreApplication::applicationPid();
    const bool converterExists = QFileInfo(converterProgram).isExecutable();
    for (int k = 0; k < numProcesses; ++k) {
        // For process id 4711, job 0 and target p.vyxx this gives 4711_0_p.vyxx, with the job file
        // 4711_0_p.vyxx.ktxml beside it. The name is filled in last, so a percent sign followed by
        // a digit in it is not taken for a placeholder.
        const QString output =
            folder + QLatin1Char('/') + QStringLiteral("%1_%2_%3").arg(pid).arg(k).arg(name);
        const QString job = output + QStringLiteral(".ktxml");
        jobOutputs << output;
        jobFiles << job;
        // Creating the empty output also shows, before any process starts, that the folder can be
        // written to.
        QFile empty(output);
        const bool created = empty.open(QIODevice::WriteOnly | QIODevice::Truncate);
        empty.close();
        if (!created || !ktxml::writeJob(job, properties, inputFiles, {}, &shares[k])) {
            qWarning() << Q_FUNC_INFO << "cannot write the job" << job << "or its output" << output;
            // No job has started: nothing of this import stays behind.
            for (int j = 0; j <= k; ++j) {
                QFile::remove(jobOutputs[j]);
                QFile::remove(jobFiles[j]);
            }
            jobOutputs.clear();
            jobFiles.clear();
            commands.clear();
            return false;
        }
        // Both paths are passed as Base64, so blanks and special characters in them do not reach
        // the command line.
        commands << QStringList{QStringLiteral("-c"), QStringLiteral("--enc"),
                                QStringLiteral("-d"), QStringLiteral("wup!"),
                                QStringLiteral("-i"), ktdefs::toBase64(job),
                                QStringLiteral("-o"), ktdefs::toBase64(output)};
        qDebug() << "VYX Converter exists _______" << converterExists;
    }

    // Watches of an earlier import are dropped first, or its folder would still count towards the
    // progress. The new watch is set before the processes start, so that early files are seen.
    watcher.removeAllWatches();
    watcher.addWatchDir(folder);
    setStatus(QString(), 0, 100);
    processes.clear();
    restartCounts.clear();
    for (int k = 0; k < commands.size(); ++k) {
        // Each process has both a parent and a shared pointer. This works because the list is
        // destroyed before the QObject base deletes its children, and a process deleted by then
        // has left its parent.
        auto process = std::make_shared<QProcess>(this);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        processes << process;
        // Counts starts, not restarts: 0 means that the job has never run.
        restartCounts << 0;
    }
    // The first check does the starting, through the same branch that later restarts a job.
    onCheckKTXMLState();
    // The list is empty if that first check has already ended the import, and then there is
    // nothing to poll.
    if (!processes.isEmpty())
        checkTimer->start(1000);
    return true;
}

// One polling pass: it reads the status of each job, starts idle jobs that have not succeeded, and
// ends the import once all processes have stopped with a final status. It must be safe to call
// repeatedly, so an empty process list returns at once without a second finished signal.
int ImportHelper::onCheckKTXMLState()
{
    if (processes.isEmpty())
        return IMPORT_DONE;
    const int n = processes.size();
    QList<int> statuses;
    bool started = false;
    for (int i = 0; i < n; ++i) {
        QProcess &p = *processes[i];
        const bool idle = p.state() == QProcess::NotRunning;
        int status = IMPORT_RUNNING;
        if (!QFileInfo::exists(jobFiles[i])) {
            qWarning() << "Can not read and parse KTXML file from processor " << i << " of " << n;
            // A job whose file is gone cannot report any more: once its
            // process has ended it counts as failed.
            statuses << (idle && restartCounts[i] > 0 ? IMPORT_FAILED : IMPORT_RUNNING);
            continue;
        }
        // The converter reports through its job file, so the status outlives the process that
        // wrote it.
        status = ktxml::readExitStatus(jobFiles[i]);
        // An idle process whose file still says running has either not been started yet or ended
        // without reporting, for instance in a crash. Both are handled like a reported failure, by
        // another start.
        if (idle && (status == IMPORT_RUNNING || status == IMPORT_FAILED)) {
            if (restartCounts[i] < kMaxStarts) {
                // Clears the result of the previous run, so that it is not read as the new one's.
                // On the first start the file is fresh from writeJob.
                if (restartCounts[i] != 0)
                    ktxml::writeExitStatus(jobFiles[i], ktxml::JOB_PENDING);
                ++restartCounts[i];
                qDebug() << "#: " << restartCounts[i] << " Try to restart processor: " << i
                         << converterProgram << commands[i].join(QLatin1Char(' '));
                p.start(converterProgram, commands[i]);
                // Blocks for up to ten seconds. A start that fails leaves the process idle and
                // still uses up one of its starts, so a missing converter ends in failure and not
                // in an endless loop.
                p.waitForStarted(10000);
                started = true;
                status = IMPORT_RUNNING;
            } else {
                // Its last start is used up: the job has failed for good.
                status = IMPORT_FAILED;
            }
        }
        statuses << status;
    }
    // The statuses gathered in this pass are out of date once a job has been started, so the
    // decision is left to the next tick.
    if (started)
        return IMPORT_RUNNING;
    // A job that has failed for good does not cut the others short; the result is drawn only when
    // every process has stopped.
    for (int i = 0; i < n; ++i)
        if (processes[i]->state() != QProcess::NotRunning || statuses[i] == IMPORT_RUNNING)
            return IMPORT_RUNNING;

    setStatus(QString(), 0, 1);
    // Stopped before the merge and the signal, so that no further tick works on an import that is
    // being closed.
    checkTimer->stop();
    for (int i = 0; i < n; ++i) {
        // Logged here because clearJobs drops the process objects.
        const QProcess &p = *processes[i];
        qDebug() << "KTXML Status: " << statuses[i];
        qDebug() << "ExitCode    : " << p.exitCode();
        qDebug() << "ExitStatus  : " << p.exitStatus();
        qDebug() << "ExitState   : " << p.state();
        qDebug() << "ExitError   : " << p.errorString();
    }
    for (int i = 0; i < n; ++i)
        if (statuses[i] == IMPORT_FAILED) {
            // The job files stay for a look at what failed; the project's
            // index is not touched.
            qWarning() << Q_FUNC_INFO << "job" << i << "failed after" << restartCounts[i]
                       << "starts" << jobFiles[i];
            clearJobs(false);
            emit finished(IMPORT_FAILED);
            return IMPORT_FAILED;
        }

    // The processes and job files go first, while jobOutputs stays: it is the list of indexes that
    // the merge reads.
    clearJobs(true);
    if (!jobOutputs.isEmpty() && !mergeJobOutputs()) {
        emit finished(IMPORT_FAILED);
        return IMPORT_FAILED;
    }
    if (!sourceFiles.isEmpty())
        qDebug() << "/Statistics/Importer" << QFileInfo(sourceFiles.first()).suffix().toLower();
    emit finished(IMPORT_DONE);
    return IMPORT_DONE;
}

// Waits for the processes to end and then forgets them. With removeJobFiles false, both the files
// and their list stay for inspection. The outputs are not touched in either case.
void ImportHelper::clearJobs(bool removeJobFiles)
{
    if (removeJobFiles)
        for (const QString &job : jobFiles)
            QFile::remove(job);
    // Bounded to five rounds of one second per process, so that a hanging process cannot block
    // forever. onCheckKTXMLState calls this only after all have stopped, and then the first round
    // ends the loop.
    for (int round = 0; round < 5; ++round) {
        const bool running = std::any_of(processes.cbegin(), processes.cend(), [](const auto &p) {
            return p->state() != QProcess::NotRunning;
        });
        if (!running)
            break;
        for (const auto &p : processes)
            p->waitForFinished(1000);
    }
    processes.clear();
    restartCounts.clear();
    if (removeJobFiles)
        jobFiles.clear();
}

// Adds the scans of all job outputs to the target index and deletes the outputs after a successful
// save. On every earlier failure jobOutputs and its files are left alone, since they are then the
// only record of the converted scans.
bool ImportHelper::mergeJobOutputs()
{
    // The jobs' scans join the project's index as it is on disk now: scans
    // it held before, and those another program (the desktop, a converter
    // serving a client) saved into it while the jobs ran, stay. A save that
    // finds the file changed since the read takes the other's changes in;
    // one it has to refuse (both gave a new scan one id) is done again on
    // the file as the other left it. Each save writes a temporary file and
    // renames it, so a failure keeps the old index.
    const QString target = targetFiles.first();
    const int kAttempts = 3;
    bool saved = false;
    for (int attempt = 0; attempt < kAttempts && !saved; ++attempt) {
        // A fresh object for each attempt: the one from a refused save already holds the jobs'
        // scans, and they would be entered twice.
        vyx::VYXx merged;
        if (!QFileInfo::exists(target)) {
            merged.createNew(target);
        } else if (!merged.readXMLFile(target)) {
            // Written over, the scans it names would be lost.
            qWarning() << Q_FUNC_INFO << "cannot read the project's index" << target
                       << "- the converted scans stay in" << jobOutputs;
            return false;
        }
        if (!merged.insertVYXX(jobOutputs)) {
            qWarning() << Q_FUNC_INFO << "cannot merge" << jobOutputs;
            return false;
        }
        saved = merged.saveXMLFile(target);
        // In place but its folder not synced: merging again would enter the
        // jobs' scans a second time.
        if (!saved && merged.replacedWithoutSync()) {
            qWarning() << Q_FUNC_INFO << merged.saveRefusal() << "- the converted scans stay in"
                       << jobOutputs;
            return false;
        }
    }
    if (!saved) {
        qWarning() << Q_FUNC_INFO << "cannot save" << target << "- the converted scans stay in"
                   << jobOutputs;
        return false;
    }
    // The index is saved by now, so a failed removal changes the return value but does not undo
    // the merge.
    bool ok = true;
    for (const QString &output : jobOutputs)
        if (!vyx::VYXxBase::removeVYXX(output, false)) {
            qWarning() << Q_FUNC_INFO << "cannot remove" << output;
            ok = false;
        }
    jobOutputs.clear();
    return ok;
}

// Counts block files for the progress text. An index ending in .vyxx does not match the suffix and
// is not counted.
void ImportHelper::onFileAdded(QString path)
{
    if (!path.toLower().endsWith(QLatin1String(".vyx")))
        return;
    ++filesSeen;
    // Capped at the number of scans, because any .vyx file that turns up in the watched folder is
    // counted, whoever wrote it.
    const int total = scanIndices.size();
    setStatus(tr("Scan %1 of %2").arg(std::min(filesSeen, total)).arg(total),
              float(std::min(filesSeen, total)), float(total));
    emit progressChanged();
}

// Copies the chosen scans and their previews beside the target and writes an index that names only
// these. It works on two readings of the source index: one stays unchanged for lookups, the other
// is edited and saved as the target.
bool ImportHelper::copyFromVYXx()
{
    if (targetFiles.isEmpty() || inputFiles.isEmpty())
        return false;
    setStatus(QString(), -1, -1);
    vyx::VYXx source;
    if (!source.readXMLFile(inputFiles.first())) {
        qWarning() << "Error to read source vyxx file" << inputFiles.first();
        return false;
    }
    QList<qint64> ids = source.getScanIDs();
    // Sorted so that scans are copied in ascending order of id, whatever order the index returns.
    std::sort(ids.begin(), ids.end());

    const QString targetPath = targetFiles.first();
    const QDir folder = QFileInfo(targetPath).absoluteDir();
    if (!folder.mkpath(ktdefs::FOLDER_PREVIEWS)) {
        qWarning() << Q_FUNC_INFO << "cannot create" << folder.filePath(ktdefs::FOLDER_PREVIEWS);
        return false;
    }
    setStatus(QString(), -1, scanIndices.size());

    // The new index is built from the source's and saved over the target
    // only once the scans it names are in place: an existing index survives
    // every failure on the way.
    vyx::VYXx copy;
    if (!copy.readXMLFile(inputFiles.first())) {
        qWarning() << "Error to read new vyxx file" << inputFiles.first();
        return false;
    }
    int count = 0;
    for (qint64 id : ids) {
        // Lets the window react between two scans; the copying of a single file still blocks.
        QCoreApplication::processEvents();
        const QString name = source.getScanName(id);
        const qint64 index = scanIndexByName.value(name, -1);
        const QString file = source.getScanFilePath(id);
        bool copied = false;
        // Only scans that setUpScans found by name and that are still listed in scanIndices are
        // copied; the others are dropped from the new index below.
        if (index >= 0 && scanIndices.contains(index) && !file.isEmpty()) {
            ++count;
            setStatus(tr("Scan %1 of %2").arg(count).arg(scanIndices.size()), -1, -1);
            qDebug() << "Scan: " << index << name;
            const QString to = folder.filePath(QFileInfo(file).fileName());
            // When source and target are the same file there is nothing to copy, and going on
            // would remove the source itself. Otherwise an old file has to be removed first,
            // because QFile::copy does not overwrite.
            copied = QFileInfo(file).canonicalFilePath() == QFileInfo(to).canonicalFilePath() ||
                     ((!QFile::exists(to) || QFile::remove(to)) && QFile::copy(file, to));
            qDebug() << (copied ? " Copy ... success" : "Error to copy vyx ... ") << file << to;
            // Stored as a bare file name, so the new index refers to the copy beside it and not to
            // the source folder.
            if (copied)
                copy.setScanFilePath(id, QFileInfo(file).fileName());
            const QString preview = source.getPreview(id, true);
            if (copied && !preview.isEmpty()) {
                const QString previewTo =
                    folder.filePath(ktdefs::FOLDER_PREVIEWS + QFileInfo(preview).fileName());
                const bool ok = QFileInfo(preview).canonicalFilePath() ==
                                    QFileInfo(previewTo).canonicalFilePath() ||
                                ((!QFile::exists(previewTo) || QFile::remove(previewTo)) &&
                                 QFile::copy(preview, previewTo));
                // A preview that cannot be copied is only logged; the scan itself stays in the
                // index.
                qDebug() << (ok ? " Copy ... success" : "Error to copy preview ... ") << preview;
                copy.setPreview(id, ktdefs::FOLDER_PREVIEWS + QFileInfo(preview).fileName(), false);
            }
        }
        // The new index began as a full copy of the source's, so each scan without a copied file
        // has to be taken out again.
        if (!copied) {
            qDebug() << "Remove: " << name;
            if (!copy.removeScan(id, false))
                qDebug() << "Remove: " << name << "... Failed";
        }
    }
    if (count == 0) {
        qWarning() << Q_FUNC_INFO << "no scan of" << inputFiles.first() << "was copied";
        return false;
    }
    if (!copy.saveXMLFile(targetPath)) {
        qWarning() << "Error to Write vyxx file" << targetPath;
        return false;
    }
    setStatus(QString(), -1, -1);
    return true;
}

// Aborts without a result: the timer stops first, so that no tick restarts a job whose process is
// about to be killed, and nothing is merged.
bool ImportHelper::stopImport()
{
    checkTimer->stop();
    // Cuts all receivers off from this object's signals, so no finished or progress signal reaches
    // them after the stop.
    disconnect(this, nullptr, nullptr, nullptr);
    for (const auto &p : processes)
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(2000);
        }
    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    // The layout task is a shared instance, so it is stopped only while setUpScans of this
    // importer is waiting for it. Events are handled until it has ended, as in setUpScans.
    if (fetchRunning && layout->isRunning()) {
        layout->setTryStop(true);
        while (layout->isRunning())
            QCoreApplication::processEvents();
    }
    processes.clear();
    restartCounts.clear();
    setStatus(QString(), -1, -1);
    return true;
}
