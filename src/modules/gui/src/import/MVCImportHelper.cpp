/*
 * Turns scan files into scans of a project by running converter processes and merging what they
 * write. setUpScans finds the scans in the files. beginImport groups the rows still to import into
 * blocks, each with a job file and a block index, and onCheckKTXMLState, repeated by checkTimer,
 * starts and judges one process per block. mergeBlocks then adds the block indexes to the project
 * index, and finished carries the result. startImportMergeVYXx instead merges a ready index
 * without converters. jobs, jobFiles, blockIndexFiles, arguments, processes and startCounts share
 * the block number as index and must stay in step.
 */
#include "import/MVCImportHelper.h"

#include "ElementStore.h"
#include "ImportHelper.h"
#include "KTXMLJobFile.h"
#include "LayoutTask.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ScanSourceType.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "import/ScanRepresentationWidget.h"
#include "mvc/MVCBase.h"
#include "project/ProjectSession.h"
#include "widgets/EventLoopWait.h"
#include "widgets/StandardMessages.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
#include <QTextCodec>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <numeric>

namespace {

// These values serve twice: they are compared with the exit status a converter leaves in its job
// file, and they are sent with finished as the result of the whole import.
constexpr int kStatusDone = ktxml::JOB_DONE;
constexpr int kStatusFailed = ktxml::JOB_FAILED;
constexpr qint64 kMiB = 1024 * 1024;

QString defaultConverter()
{
    QString name = ktdefs::CONVERTER_EXE;
    // The constant may carry the Windows suffix, which is cut so that the name fits an executable
    // without one beside the application.
    if (name.endsWith(QLatin1String(".exe")))
        name.chop(4);
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

// A null row or a row without a scan counts as not waiting, so callers may pass incomplete rows.
// The status is a set of bits, hence the mask instead of a comparison.
bool isUnimported(const ScanRepresentationWidget *row)
{
    return row && row->scan_ && (row->scan_->getRegStatus() & REGSTATUS_UNIMPORTED);
}

// The scan ids the project's jobs still name, also of scans removed since: a
// scan merged in under one of them would be read in the removed one's place.
QList<qint64> idsJobsName(const ProjectSession *session)
{
    // Without a session, model or store the list is empty and the merge has no ids to avoid. An id
    // used by several jobs appears several times.
    QList<qint64> ids;
    MVCModelBase *model = session ? session->getModel() : nullptr;
    const std::shared_ptr<ElementStore> store = model ? model->getElementStore() : nullptr;
    if (!store)
        return ids;
    for (const std::shared_ptr<Element> &element : store->values())
        if (auto job = std::dynamic_pointer_cast<ElementProcessable>(element))
            ids += job->getUsedScans();
    return ids;
}

} // namespace

// The timer is only connected here; startImportConvertVYX starts it once the processes exist.
MVCImportHelper::MVCImportHelper(ProjectSession *session, QObject *parent)
    : QObject(parent), checkTimer(new QTimer(this)), session_(session),
      converterProgram(defaultConverter())
{
    connect(checkTimer, &QTimer::timeout, this, &MVCImportHelper::onCheckKTXMLState);
}

// Running converters are killed, but job files, block indexes and outputs stay on disk. Removing
// those is the part of stopImport.
MVCImportHelper::~MVCImportHelper()
{
    checkTimer->stop();
    clearProcesses();
}

// Compares in lower case, so "Site.FWS" matches as well. The answer decides in subDevideScans
// whether the scans of a file may be spread over several processes.
bool MVCImportHelper::isWorkspaceFile(const QString &file)
{
    static const QStringList suffixes{QStringLiteral(".fws"), QStringLiteral(".lsproj"),
                                      QStringLiteral(".rcp"), QStringLiteral(".zfprj")};
    const QString lower = file.toLower();
    return std::any_of(suffixes.cbegin(), suffixes.cend(),
                       [&lower](const QString &s) { return lower.endsWith(s); });
}

// Tells whether the reader chosen by the suffix can cope with the characters of the whole path,
// folders included. A path with "ü" passes for SST_RIEGL, which needs Latin-1, but fails for the
// four types that need plain ASCII. A suffix without a reader passes, since there is nothing to
// check against.
bool MVCImportHelper::readerTakesFileName(const QString &file)
{
    static const QRegularExpression nonAscii(QStringLiteral("[^\\x{0000}-\\x{007F}]"));
    std::shared_ptr<ScanSource> reader =
        ScanReaderPlugInManager::getInstance()->getScanSource(QFileInfo(file.toLower()).suffix());
    if (!reader)
        return true;
    const int type = reader->getType();
    if (type == SST_RIEGL)
        return QTextCodec::codecForName("latin1")->canEncode(file);
    if (type == SST_IPCWRAPPER || type == SST_MPC || type == SST_MESH || type == SST_DOTPRODUCT)
        return !nonAscii.match(file).hasMatch();
    return true;
}

// Makes a scan name usable as a file name: separators, colons and control characters become
// underscores, ".." collapses to one underscore and a leading dot is replaced. "a/b:c" gives
// "a_b_c", "..x" gives "_x", and a name of blanks only gives "Scan". The result need not be
// unique; assignSafeNames sees to that.
QString MVCImportHelper::safeScanName(const QString &name)
{
    QString out;
    for (const QChar c : name.trimmed())
        out += (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
                c.unicode() < 0x20 || c.unicode() == 0x7f)
                   ? QLatin1Char('_')
                   : c;
    out.replace(QLatin1String(".."), QLatin1String("_"));
    while (out.startsWith(QLatin1Char('.')))
        out[0] = QLatin1Char('_');
    return out.isEmpty() ? QStringLiteral("Scan") : out;
}

// Judges by the file system type of the folder that holds the file. A type that is not in the list
// counts as local.
bool MVCImportHelper::isOnNetworkDrive(const QString &file)
{
    static const QStringList network{QStringLiteral("nfs"),   QStringLiteral("nfs4"),
                                     QStringLiteral("cifs"),  QStringLiteral("smb3"),
                                     QStringLiteral("smbfs"), QStringLiteral("fuse.sshfs"),
                                     QStringLiteral("afs"),   QStringLiteral("9p"),
                                     QStringLiteral("davfs"), QStringLiteral("fuse.davfs2")};
    const QStorageInfo storage(QFileInfo(file).absolutePath());
    return network.contains(QString::fromLatin1(storage.fileSystemType()).toLower());
}

// Reads which scans the files hold and fills the maps the import needs later. The list is passed
// in and out: the layout task may change it, and the caller gets the changed list back even when a
// later check returns false. The maps are rebuilt only after all checks have passed, so a refused
// call leaves those of the last successful one.
bool MVCImportHelper::setUpScans(QStringList &files)
{
    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    // LayoutTask is one shared instance, so a run already under way must not get its element and
    // mode replaced.
    if (layout->isRunning()) {
        StandardMessages::getInstance()->showMessage(204);
        return false;
    }
    setStatus(tr("Determine scans"), 0, 0);
    auto section = std::dynamic_pointer_cast<ElementProcessable>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    if (!section) {
        qWarning() << "MVCImportHelper::setUpScans"
                   << "no section element";
        return false;
    }
    section->setInputFiles(files);
    layout->setElement(std::dynamic_pointer_cast<Element>(section));
    layout->setMode(LayoutTask::FETCH);
    layout->initScanSource();
    layout->start(QThread::LowestPriority);
    // The task runs in its own thread while events are still handled here. Its results are read
    // only after this wait.
    waitHandlingEvents([layout] { layout->wait(); });
    files = section->getInputFiles();
    inputFiles = files;
    qDebug() << "New Input File List: " << files;
    setStatus(QString(), 0, 1);
    std::shared_ptr<ScanSource> source = layout->getScanSource();
    if (layout->isError() || !source) {
        qWarning() << " Error to determine scans";
        return false;
    }

    QList<qint64> ids;
    source->getScanIDs(ids);
    // A large extent only shows a message; the setup goes on.
    const QRectF extent = source->getScanPositionsRect();
    if (extent.width() > 1000 || extent.height() > 1000)
        StandardMessages::getInstance()->showMessage(326);

    for (const QString &file : qAsConst(files)) {
        if (!readerTakesFileName(file)) {
            QVector<QVariant> args{QCoreApplication::applicationName()};
            StandardMessages::getInstance()->showMessage(205, nullptr, args);
            return false;
        }
    }

    // The open project's own index is refused as input, as merging it would add the project to
    // itself. Both paths are made absolute first, so a relative spelling of the same file is
    // recognised too.
    const std::shared_ptr<vyx::VYXx> project = projectIndex();
    if (!files.isEmpty() && files.first().endsWith(QLatin1String(".vyxx")) && project &&
        QFileInfo(files.first()).absoluteFilePath() ==
            QFileInfo(project->getPath()).absoluteFilePath())
        return false;

    // Which file holds each scan: a reader opened on several files numbers
    // their scans one file after another.
    QMap<qint64, QString> fileOf;
    // The key is the position j in ids, not the scan id; the maps below use the same key. If the
    // reader names no file, the answer is clear only when there is a single input, so with several
    // files the setup fails rather than guess.
    for (int j = 0; j < ids.size(); ++j) {
        QString file = source->getScanFile(ids[j]);
        if (file.isEmpty() && files.size() == 1)
            file = files.first();
        if (file.isEmpty()) {
            qWarning() << "MVCImportHelper::setUpScans"
                       << "the reader does not tell which file holds scan" << ids[j];
            StandardMessages::getInstance()->showMessage(203);
            return false;
        }
        fileOf.insert(j, file);
    }

    // A source without scans counts as having its origin; otherwise the first scan answers for all
    // of them.
    originAvailable = ids.isEmpty() || source->isOriginBased(ids.first());
    maxImporters = source->getMaxImporters();
    qDebug() << "OriginAvailable     : " << originAvailable;
    qDebug() << "MultiImportAvailable: " << maxImporters;
    qDebug() << "Type Importer: " << ScanSource::getTypeName(source->getType());

    scanNameToIndex.clear();
    scanIndexToFile.clear();
    scanIndexInFile.clear();
    scanMotions.clear();
    scanRows.clear();
    scanCols.clear();
    QMap<QString, int> counts;
    for (int j = 0; j < ids.size(); ++j) {
        cv::Mat motion;
        source->getScanMotion(ids[j], motion);
        // A scan without a motion gets the identity, so users of the map find a 4 x 4 matrix of
        // doubles in place of an empty one.
        scanMotions.insert(j, motion.empty() ? cv::Mat::eye(4, 4, CV_64F) : motion);
        int rows = 0, cols = 0;
        source->getRowsCols(ids[j], rows, cols);
        scanRows.insert(j, rows);
        scanCols.insert(j, cols);
        scanNameToIndex.insert(source->getScanName(ids[j]), j);
        scanIndexToFile.insert(j, fileOf.value(j));
        // The count before its increment is the position of the scan within its own file. For
        // files A, A, B the scans 0, 1, 2 get the positions 0, 1, 0, and the counts end as 2 for A
        // and 1 for B.
        scanIndexInFile.insert(j, counts.value(fileOf.value(j)));
        counts[fileOf.value(j)] += 1;
    }
    // Unlike the maps above, fileScanCounts is not cleared: buildJob can so number rows whose
    // files were analysed in different calls. A file analysed again replaces its old count.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        fileScanCounts.insert(it.key(), it.value());
    return true;
}

// Needs the project index as the first entry of scanIndexFiles, because its folder receives the
// scans. The lists of a former run are emptied and the progress goes back to 0, from where
// onFileAdded counts. True means that the converters were set going; the outcome comes later
// through finished.
bool MVCImportHelper::beginImport(const Rows &rows)
{
    if (scanIndexFiles.isEmpty())
        return false;
    fileWatcher.removeAllWatches();
    disconnect(&fileWatcher, &QExtendedFileSystemWatcher::fileAdded, this,
               &MVCImportHelper::onFileAdded);
    blockIndexFiles.clear();
    jobFiles.clear();
    commands.clear();
    setStatus(tr("Determine scans"), 0, 0);
    scansToImport = int(std::count_if(rows.cbegin(), rows.cend(), isUnimported));
    return startImportConvertVYX(rows);
}

// Memory follows the largest scan of the block, not the sum of its scans. Rows and columns are
// widened to 64 bits before the product, since 60000 x 40000 is already more than 32 signed bits
// hold.
qint64 MVCImportHelper::determineMemUsage(const Rows &rows)
{
    qint64 largest = 0;
    for (const ScanRepresentationWidget *row : rows) {
        if (!row || !row->scan_)
            continue;
        const qint64 r = row->scan_->getRowCount(), c = row->scan_->getColCount();
        qDebug() << r << " x " << c << row->scan_->getName();
        largest = std::max(largest, r * c);
    }
    return ImportProcessPlanner::bytesPerProcess(largest);
}

// Gives the number of blocks to aim for, from the number of scans, the largest scan of the last
// setUpScans and the limit of its reader. A value in machine takes the place of the measured one.
int MVCImportHelper::determineNumProcessors(int scans)
{
    qint64 largest = 0;
    for (auto it = scanRows.cbegin(); it != scanRows.cend(); ++it) {
        const qint64 points = it.value() * scanCols.value(it.key());
        if (points > largest) {
            largest = points;
            qDebug() << "Largest Scan: " << it.value() << "x" << scanCols.value(it.key());
        }
    }
    return ImportProcessPlanner::budget(
        scans, largest, maxImporters, machine ? *machine : ImportProcessPlanner::currentMachine());
}

// Gives each waiting scan a name that no project scan, imported row, earlier row or file in the
// folder has. With "Room" and "room" waiting and nothing taken, the first stays and the second
// becomes "room_1". stopImport depends on this: it deletes outputs by name, so a name already in
// use would cost the project an older scan.
void MVCImportHelper::assignSafeNames(const Rows &rows, const QString &folder)
{
    QSet<QString> taken;
    if (const std::shared_ptr<vyx::VYXx> project = projectIndex())
        for (const QString &name : project->getScanNames())
            taken.insert(name.toLower());
    for (const ScanRepresentationWidget *row : rows)
        if (row && row->scan_ && !isUnimported(row))
            taken.insert(row->scan_->getName().toLower());
    const QDir dir(folder);
    const auto free = [&](const QString &name) {
        // File names compare without case: the folder may be on a file
        // system that does not tell them apart.
        return !taken.contains(name.toLower()) && !dir.exists(name + QStringLiteral(".vyx")) &&
               !dir.exists(ktdefs::FOLDER_PREVIEWS + name + QStringLiteral(".png"));
    };
    for (ScanRepresentationWidget *row : rows) {
        if (!isUnimported(row))
            continue;
        const QString base = safeScanName(row->scan_->getName());
        QString name = base;
        // The counter is put behind the base name each time, so the second try is "Room_2" and not
        // "Room_1_2".
        for (int k = 1; !free(name); ++k)
            name = QStringLiteral("%1_%2").arg(base).arg(k);
        if (name != row->scan_->getName()) {
            qDebug() << "MVCImportHelper: scan" << row->scan_->getName() << "imported as" << name;
            row->scan_->setName(name);
        }
        // Recorded also when the name did not change, or a later row of the same batch could claim
        // it.
        taken.insert(name.toLower());
    }
}

// Splits the waiting rows into blocks, one converter process each. Rows are first grouped by
// source type, then each workspace file gets a block of its own, and finally large blocks are
// divided until the budget is reached. The budget only limits the dividing: more types or
// workspace files than that still give more blocks.
QList<MVCImportHelper::Rows> MVCImportHelper::subDevideScans(const Rows &rows)
{
    const int budget = determineNumProcessors(scansToImport);
    const QString folder = QFileInfo(scanIndexFiles.value(0)).absolutePath();
    // The names must be final before the loop below derives the output and preview paths from
    // them.
    assignSafeNames(rows, folder);

    QList<Rows> blocks;
    for (ScanRepresentationWidget *row : rows) {
        if (!isUnimported(row))
            continue;
        const QString name = row->scan_->getName();
        row->scan_->setOutputFile(folder + QLatin1Char('/') + name + QStringLiteral(".vyx"));
        row->scan_->setPreviewFile(folder + QLatin1Char('/') + ktdefs::FOLDER_PREVIEWS + name +
                                   QStringLiteral(".png"));
        auto same = std::find_if(blocks.begin(), blocks.end(), [row](const Rows &b) {
            return b.first()->scanSourceType == row->scanSourceType;
        });
        if (same != blocks.end())
            same->append(row);
        else
            blocks.append(Rows{row});
    }
    qDebug() << "Number of Type Subdevisions: " << blocks.size();

    // Scans of one workspace file stay in one block, apart from other files.
    for (int b = 0; b < blocks.size(); ++b) {
        if (blocks[b].size() <= 1)
            continue;
        // Runs backwards because rows are taken out on the way: what moves down into place k has
        // been looked at already. A row whose file leads its own block is only moved to the end
        // there, which does no harm since buildJob sorts by index.
        for (int k = blocks[b].size() - 1; k >= 1; --k) {
            if (k >= blocks[b].size())
                continue;
            ScanRepresentationWidget *row = blocks[b][k];
            if (!isWorkspaceFile(row->inputFile))
                continue;
            auto home = std::find_if(blocks.begin(), blocks.end(), [row](const Rows &x) {
                return x.first()->inputFile == row->inputFile;
            });
            blocks[b].removeAt(k);
            if (home != blocks.end()) {
                home->append(row);
            } else {
                qDebug() << " ++++ Split ";
                blocks.append(Rows{row});
            }
        }
    }

    // Halves the largest block that may be split until there are enough. With a budget of 4, one
    // block of 5 becomes 2 and 3, then 2, 1 and 2, then 1, 1, 2 and 1. It ends early when only
    // single scans and workspace files are left.
    while (blocks.size() < budget) {
        qDebug() << "Split blocks if too large: " << budget << blocks.size();
        int largest = -1;
        for (int b = 0; b < blocks.size(); ++b)
            if (blocks[b].size() > 1 && !isWorkspaceFile(blocks[b].first()->inputFile) &&
                (largest < 0 || blocks[b].size() > blocks[largest].size()))
                largest = b;
        if (largest < 0) {
            qDebug() << "No further splits: ";
            break;
        }
        const int size = blocks[largest].size();
        qDebug() << "Go for split block : " << largest << size;
        Rows moved;
        // Every second row is taken, from the end so that the remaining positions stay valid. From
        // 5 rows the places 4, 2 and 0 move and 1 and 3 stay, so each half keeps rows from the
        // whole range.
        for (int k = size - 1; k >= 0; k -= 2)
            moved << blocks[largest].takeAt(k);
        blocks.append(moved);
    }
    for (int b = 0; b < blocks.size(); ++b)
        qDebug() << "Block" << b << " With: " << blocks[b].size()
                 << " Mem Usage: " << determineMemUsage(blocks[b]) / kMiB << "MB";
    return blocks;
}

// Translates a block into what the converter needs: each input file once, and for each scan its
// index over all those inputs, its output and its name. Indices, outputs and names must keep the
// same order, as they are matched by position.
MVCImportHelper::Job MVCImportHelper::buildJob(const Rows &block) const
{
    Job job;
    for (const ScanRepresentationWidget *row : block)
        if (!job.inputs.contains(row->inputFile))
            job.inputs << row->inputFile;
    // The reader numbers the scans of its files one file after another.
    QMap<QString, qint64> offset;
    qint64 before = 0;
    for (const QString &file : qAsConst(job.inputs)) {
        offset.insert(file, before);
        before += fileScanCounts.value(file, 1);
    }
    std::vector<int> order(size_t(block.size()));
    std::iota(order.begin(), order.end(), 0);
    // With file A holding 3 scans and file B following it, scan 1 of B gets the index 3 + 1 = 4.
    // The offset counts all scans of A, also those that are not imported.
    const auto indexOf = [&](int i) {
        return offset.value(block[i]->inputFile) + block[i]->sourceScanIndex;
    };
    // Ascending indices: the converter also reads outputs listed for every
    // scan of its source by index.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return indexOf(a) < indexOf(b); });
    for (int i : order) {
        job.indices << indexOf(i);
        job.outputs << block[i]->scan_->getOutputFile();
        job.names << block[i]->scan_->getName();
    }
    return job;
}

// Writes the job of block k, both when the import is set up and before each start of its process.
// The properties come from importHelper when there is one, otherwise the defaults apply.
bool MVCImportHelper::writeJob(int k) const
{
    const ScanSourceProperties properties =
        importHelper ? importHelper->properties : ScanSource::getDefaultProperties();
    return ktxml::writeJob(jobFiles[k], properties, jobs[k].inputs, jobs[k].outputs,
                           &jobs[k].indices);
}

// Prepares all files and lists first and creates the processes only when every job could be
// written. False means nothing was started, and finished is not emitted then.
bool MVCImportHelper::startImportConvertVYX(const Rows &rows)
{
    const QList<Rows> blocks = subDevideScans(rows);
    processCount = blocks.size();
    qDebug() << "Number of scans to Import: " << scansToImport;
    qDebug() << "Number of useProcessors: " << processCount;
    if (blocks.isEmpty()) {
        qWarning() << "MVCImportHelper::startImportConvertVYX"
                   << "no scan waits for import";
        return false;
    }
    const QFileInfo index(scanIndexFiles.first());
    const QString folder = index.absolutePath();
    jobs.clear();
    arguments.clear();
    plannedOutputs.clear();
    failedScanNames.clear();
    keptBlockIndexes.clear();
    for (int k = 0; k < blocks.size(); ++k) {
        // For an index "site.vyxx" block 0 writes "0_site.vyxx" and its job is
        // "0_site.vyxx.ktxml", both in the project folder.
        const QString output =
            folder + QLatin1Char('/') + QStringLiteral("%1_%2").arg(k).arg(index.fileName());
        const QString job = output + QStringLiteral(".ktxml");
        blockIndexFiles << output;
        jobFiles << job;
        QFile empty(output);
        // Truncating empties a block index left under the same name, so its old entries cannot get
        // into the merge.
        if (empty.open(QIODevice::WriteOnly | QIODevice::Truncate))
            empty.close();
        jobs << buildJob(blocks[k]);
        if (jobs[k].inputs.size() == 1 && isWorkspaceFile(jobs[k].inputs.first()))
            qDebug() << "Number of WS in Block: " << blocks[k].size() << " must be 1";
        else
            qDebug() << "Number of Scans in Block: " << blocks[k].size();
        if (!writeJob(k)) {
            qWarning() << "MVCImportHelper::startImportConvertVYX"
                       << "cannot write the job" << job;
            // The loop includes k itself: its block index exists by now and its job may be partly
            // written.
            for (int j = 0; j <= k; ++j) {
                QFile::remove(jobFiles[j]);
                QFile::remove(blockIndexFiles[j]);
            }
            jobFiles.clear();
            blockIndexFiles.clear();
            commands.clear();
            jobs.clear();
            arguments.clear();
            return false;
        }
        // These paths must match those subDevideScans set, because stopImport deletes by this
        // list. completeBaseName cuts only the last suffix, so "a.b.vyx" leads to the preview
        // "a.b.png".
        for (const QString &out : qAsConst(jobs[k].outputs))
            plannedOutputs << out
                           << QFileInfo(out).absolutePath() + QLatin1Char('/') +
                                  ktdefs::FOLDER_PREVIEWS + QFileInfo(out).completeBaseName() +
                                  QStringLiteral(".png");
        qDebug() << output;
        arguments << QStringList{QStringLiteral("-c"), QStringLiteral("--enc"),
                                 QStringLiteral("-d"), QStringLiteral("wup!"),
                                 QStringLiteral("-i"), ktdefs::toBase64(job),
                                 QStringLiteral("-o"), ktdefs::toBase64(output)};
        // commands holds the line for the log; the process gets the separate list in arguments, so
        // blanks in a path need no quoting.
        commands << converterProgram + QLatin1Char(' ') + arguments.last().join(QLatin1Char(' '));
    }
    qDebug() << "Number of Blocks: " << blockIndexFiles.size();
    qDebug() << "Number of Commands: " << commands.size();
    qDebug() << "Number of Processors to use: " << processCount;

    // The unique connection keeps a repeated start from counting each new file twice.
    connect(&fileWatcher, &QExtendedFileSystemWatcher::fileAdded, this,
            &MVCImportHelper::onFileAdded, Qt::UniqueConnection);
    fileWatcher.addWatchDir(folder);
    clearProcesses();
    startCounts.clear();
    for (int k = 0; k < blocks.size(); ++k) {
        auto *process = new QProcess(this);
        // The converter's output goes straight to that of this application, so no pipe has to be
        // read here.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        processes << process;
        startCounts << 0;
    }
    // Must be set before the first check, which returns at once otherwise. That check starts all
    // blocks, and the timer follows only if the import is still going on after it.
    converting = true;
    onCheckKTXMLState();
    if (converting)
        checkTimer->start(pollInterval);
    return true;
}

// False means the file could not be opened or parsed. A readable job without the element is
// pending, as after writeJob, and true is returned.
bool MVCImportHelper::readExitStatus(const QString &path, int &status)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDomDocument doc;
    if (!doc.setContent(&file) || doc.documentElement().isNull())
        return false;
    const QDomElement e =
        doc.documentElement().elementsByTagName(QStringLiteral("ExitStatus")).item(0).toElement();
    if (e.isNull()) {
        status = ktxml::JOB_PENDING;
        return true;
    }
    bool ok = false;
    status = e.text().trimmed().toInt(&ok, 10);
    // A status that is no number is no success.
    if (!ok)
        status = kStatusFailed;
    return true;
}

// Starts the process of block k and counts the try. If it does not start, it is not running and
// its job is still pending, so the next check sees it as one more try used up.
void MVCImportHelper::startBlock(int k)
{
    QProcess *p = processes[k];
    // A new run starts from "no result": neither an old failure nor a half
    // written file of the last run may be read as its outcome.
    if (!writeJob(k))
        qWarning() << "MVCImportHelper: cannot reset the job" << jobFiles[k];
    ++startCounts[k];
    qDebug() << "#: " << startCounts[k] << " Try to restart processor: " << k << commands[k];
    p->start(converterProgram, arguments[k], QIODevice::ReadWrite);
    p->waitForStarted(10000);
}

// One round over all blocks: finished ones are passed over, stopped ones without success are
// started again, and those that have used up kMaxStarts are noted as failed. The import is decided
// only in a round where nothing runs and nothing was started, so one failed block does not cut off
// the others. The failed list is built anew each round.
void MVCImportHelper::onCheckKTXMLState()
{
    if (!converting)
        return;
    const int n = processes.size();
    bool started = false, working = false;
    QList<int> failed;
    for (int k = 0; k < n; ++k) {
        QProcess *p = processes[k];
        if (p->state() != QProcess::NotRunning) {
            // A block counts only once its process has ended: the output
            // index is complete only then.
            working = true;
            continue;
        }
        int status = ktxml::JOB_PENDING;
        if (!readExitStatus(jobFiles[k], status)) {
            qDebug() << "Can not read and parse KTXML file from processor " << k << " of " << n;
            status = ktxml::JOB_PENDING;
        }
        if (status == kStatusDone)
            continue;
        if (startCounts[k] < kMaxStarts) {
            startBlock(k);
            started = true;
        } else {
            failed << k;
        }
    }
    if (started || working)
        return;

    setStatus(QString(), 0, 1);
    checkTimer->stop();
    for (int k = 0; k < n; ++k) {
        const QProcess *p = processes[k];
        qDebug() << "ExitCode    : " << p->exitCode();
        qDebug() << "ExitStatus  : " << p->exitStatus();
        qDebug() << "ExitState   : " << p->state();
        qDebug() << "ExitError   : " << p->error() << p->errorString();
    }
    if (!failed.isEmpty()) {
        failImport(failed);
        return;
    }
    for (int k = 0; k < n; ++k)
        qDebug() << k << "of " << n << "Successful: ";
    // The lists are emptied and the watcher is released before the merge and before finished, so a
    // receiver of the signal finds no converter state of this run.
    for (const QString &job : qAsConst(jobFiles))
        QFile::remove(job);
    jobFiles.clear();
    clearProcesses();
    startCounts.clear();
    converting = false;
    disconnect(&fileWatcher, &QExtendedFileSystemWatcher::fileAdded, this,
               &MVCImportHelper::onFileAdded);
    fileWatcher.removeAllWatches();
    if (!mergeBlocks()) {
        emit finished(kStatusFailed);
        return;
    }
    setStatus(QString(), 0, 1);
    qDebug() << "--- Finished (success) ---";
    emit finished(kStatusDone);
}

// Records the scans of the failed blocks by name. No merge takes place, so blocks that did succeed
// do not reach the project index either.
void MVCImportHelper::failImport(const QList<int> &blocks)
{
    converting = false;
    failedScanNames.clear();
    for (int k : blocks) {
        failedScanNames << jobs.value(k).names;
        qWarning() << "MVCImportHelper: block" << k << "failed after" << startCounts[k]
                   << "starts; scans" << jobs.value(k).names;
    }
    // The job files, processes and block outputs stay until the view's stop.
    emit finished(kStatusFailed);
}

// Adds the block indexes to the project index in a fresh object, read from disk. Without blocks
// there is nothing to do, which counts as success.
bool MVCImportHelper::mergeBlocks()
{
    if (blockIndexFiles.isEmpty())
        return true;
    const QString path = scanIndexFiles.value(0);
    // The merge works on the index as it is on disk and replaces it in one
    // save; a failure leaves the project's index and the block indexes as
    // they were.
    vyx::VYXx merged;
    if (!merged.readXMLFile(path) || !merged.insertVYXX(blockIndexFiles, idsJobsName(session_)) ||
        !merged.saveXMLFile(path)) {
        qWarning() << " Error to write VYXX File: " << path;
        // The block indexes move to keptBlockIndexes and the planned outputs are forgotten, so a
        // later stopImport does not delete scans that were converted but not merged.
        keptBlockIndexes = blockIndexFiles;
        blockIndexFiles.clear();
        plannedOutputs.clear();
        return false;
    }
    qDebug() << " Write VYXX File: " << path;
    // The session holds its own copy of the index. It is read again when it stands for the same
    // file, or it would lack the new scans.
    if (const std::shared_ptr<vyx::VYXx> project = projectIndex())
        if (QFileInfo(project->getPath()).absoluteFilePath() == QFileInfo(path).absoluteFilePath())
            project->readXMLFile(path);
    for (const QString &block : qAsConst(blockIndexFiles))
        vyx::VYXxBase::removeVYXX(block, false);
    blockIndexFiles.clear();
    plannedOutputs.clear();
    return true;
}

std::shared_ptr<vyx::VYXx> MVCImportHelper::projectIndex() const
{
    return session_ ? session_->getVYXx() : nullptr;
}

// A running process is killed and given two seconds to end before its object is deleted. No signal
// of a process is connected here, so none of its slots can be active at the deletion.
void MVCImportHelper::clearProcesses()
{
    for (QProcess *p : qAsConst(processes)) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(2000);
        }
        delete p;
    }
    processes.clear();
}

// Ends a running import and removes its files. The order matters: timer and flag go first so that
// no check restarts a block while events are handled, then the processes end, and only then are
// their files deleted. After a completed import the lists are empty and nothing is removed.
bool MVCImportHelper::stopImport()
{
    checkTimer->stop();
    converting = false;
    disconnect(&fileWatcher, &QExtendedFileSystemWatcher::fileAdded, this,
               &MVCImportHelper::onFileAdded);
    fileWatcher.removeAllWatches();
    // A second guard besides the flag: with this count no block is below the limit for another
    // start.
    for (int k = 0; k < startCounts.size(); ++k)
        startCounts[k] = 1000;
    for (int k = 0; k < processes.size(); ++k) {
        if (processes[k]->state() != QProcess::NotRunning) {
            qDebug() << "Stop Importer " << k << " of " << processes.size();
            processes[k]->kill();
            processes[k]->waitForFinished(2000);
        }
    }
    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    // Events handled meanwhile may start the task again: asked anew each round.
    while (layout->isRunning()) {
        layout->setTryStop(true);
        waitHandlingEvents([layout] { layout->wait(); });
    }
    for (const QString &block : qAsConst(blockIndexFiles))
        vyx::VYXxBase::removeVYXX(block, true);
    blockIndexFiles.clear();
    // Only what this import wrote goes: its names were free when it started.
    for (const QString &out : qAsConst(plannedOutputs))
        if (QFileInfo::exists(out))
            QFile::remove(out);
    plannedOutputs.clear();
    for (const QString &job : qAsConst(jobFiles))
        QFile::remove(job);
    jobFiles.clear();
    startCounts.clear();
    commands.clear();
    arguments.clear();
    jobs.clear();
    clearProcesses();
    setStatus(QString(), 0, 1);
    return true;
}

// Advances the progress by one for each new scan file. The block indexes end in ".vyxx" and do not
// pass the test. With progress 2 and 5 scans the text becomes "Scan 3 of 5". The number counts
// events and not scans, so the text is capped at the total.
void MVCImportHelper::onFileAdded(QString path)
{
    qDebug() << "File Added: " << path;
    if (!path.toLower().endsWith(QLatin1String(".vyx")))
        return;
    QString text;
    float progress = 0, total = 0;
    getStatus(text, progress, total);
    const float next = progress + 1;
    text = tr("Scan %1 of %2").arg(std::min(int(next), scansToImport)).arg(scansToImport) +
           QStringLiteral(" - ") +
           tr("Remaining time %1").arg(ktdefs::secs2TimeString(getRemainingSeconds()));
    setStatus(text, next, float(scansToImport));
}

// Merges a ready index into the project index without any converter. Only the first input file is
// used. The work is done before the method returns, and finished is emitted within the call, so a
// receiver must be connected beforehand.
bool MVCImportHelper::startImportMergeVYXx(const Rows &rows)
{
    TicTocHelper timer(QStringLiteral("MVCImportHelper::startImportMergeVYXx"));
    Q_UNUSED(rows)
    qDebug() << "MVCImportHelper::startImportMergeVYXx Scan Files: " << inputFiles;
    const QString path = scanIndexFiles.value(0);
    // Each failure takes this way, so that the signal and the return value agree.
    const auto fail = [this](const char *why) {
        qWarning() << "MVCImportHelper::startImportMergeVYXx" << why;
        emit finished(kStatusFailed);
        return false;
    };
    if (inputFiles.isEmpty() || !inputFiles.first().endsWith(QLatin1String(".vyxx")) ||
        path.isEmpty())
        return fail("... Merge failed");
    const QFileInfo input(inputFiles.first());
    // An index of the project's name would land on the project's own index
    // beside it.
    if (input.fileName().compare(QFileInfo(path).fileName(), Qt::CaseInsensitive) == 0 ||
        input.canonicalFilePath() == QFileInfo(path).canonicalFilePath())
        return fail("... the input is named like the project index");
    setStatus(tr("File %1 of %2").arg(0).arg(1), 0, 1);
    // The merge copies the scan files one by one beside the project index,
    // under names no scan there has.
    vyx::VYXx merged;
    if (!merged.readXMLFile(path) ||
        !merged.insertVYXX({input.absoluteFilePath()}, idsJobsName(session_)))
        return fail(" ... Insert vyxx failed");
    if (!merged.saveXMLFile(path))
        return fail(" ... Save vyxx failed");
    if (const std::shared_ptr<vyx::VYXx> project = projectIndex())
        if (QFileInfo(project->getPath()).absoluteFilePath() == QFileInfo(path).absoluteFilePath())
            project->readXMLFile(path);
    setStatus(QString(), 0, 1);
    emit finished(kStatusDone);
    return true;
}

// Sets a new total and keeps the number of files done so far. onCopyValueChanged reads this total
// back from the status, so it must be known before the values arrive.
void MVCImportHelper::onCopyMaximumChanged(int max)
{
    QString text;
    float progress = 0, total = 0;
    getStatus(text, progress, total);
    qDebug() << text << progress << total << max;
    setStatus(tr("File %1 of %2").arg(int(progress)).arg(max), progress, float(max));
}

void MVCImportHelper::onCopyValueChanged(int value)
{
    QString text;
    float progress = 0, total = 0;
    getStatus(text, progress, total);
    text = tr("File %1 of %2").arg(value).arg(int(total));
    setStatus(text, float(value), total);
    // Long copies are logged at every tenth file only: with a total of 250 the value 20 is logged
    // and 21 is not. Up to 100 files nothing is logged.
    if (total > 100 && value % 10 == 0)
        qDebug() << text << value << total;
}
