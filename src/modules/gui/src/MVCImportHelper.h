#pragma once

#include "CStatus.h"
#include "ImportProcessPlanner.h"
#include "QExtendedFileSystemWatcher.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

class ImportHelper;
class QProcess;
class QTimer;
class ScanRepresentationWidget;

// The import view's worker: fetches the scans of added files, cuts the scans
// waiting for import into blocks within the process budget, converts every
// block in a converter child process driven by a KTXML job file, watches the
// jobs, starts a failed block again and merges the blocks' indexes into the
// project's scan index. A ready scan index is merged directly.
class MVCImportHelper : public QObject, public CStatusAdapter
{
    Q_OBJECT

public:
    using Rows = QList<ScanRepresentationWidget *>;

    // Starts of one block, the first included.
    static constexpr int kMaxStarts = 3;

    explicit MVCImportHelper(QObject *parent = nullptr);
    ~MVCImportHelper() override;

    bool setUpScans(QStringList &files);
    bool beginImport(const Rows &rows);
    QList<Rows> subDevideScans(const Rows &rows);
    int determineNumProcessors(int scans);
    qint64 determineMemUsage(const Rows &rows);

    bool startImportConvertVYX(const Rows &rows);
    bool stopImport();
    bool startImportMergeVYXx(const Rows &rows);

    // Input files of other programs' projects: all their scans come from
    // one file, so one process reads them.
    static bool isWorkspaceFile(const QString &file);
    // Whether a file lies on a network file system (NFS, SMB, sshfs, ...).
    static bool isOnNetworkDrive(const QString &file);
    // A scan name usable as a file name: no folder separators, no "..", no
    // control characters; empty names become "Scan".
    static QString safeScanName(const QString &name);

    // The converter program; by default VyxConverter beside this program.
    void setConverterProgram(const QString &path) { converterProgram = path; }
    QString getConverterProgram() const { return converterProgram; }
    // The supervision's poll interval in milliseconds.
    void setPollInterval(int ms) { pollInterval = ms; }
    // Names of the scans of the blocks that failed the last import.
    QStringList getFailedScanNames() const { return failedScanNames; }
    // Block indexes kept after a failed merge, for a later look.
    QStringList getKeptBlockIndexes() const { return keptBlockIndexes; }

    QMap<QString, qint64> scanNameToIndex;
    QMap<qint64, QString> scanIndexToFile;
    // Position of the scan inside the file that holds it.
    QMap<qint64, int> scanIndexInFile;
    // Scans of each input file, as its reader numbers them.
    QMap<QString, int> fileScanCounts;
    QMap<qint64, cv::Mat> scanMotions;
    QMap<qint64, qint64> scanRows, scanCols;
    int maxImporters = 1;
    bool originAvailable = true;
    int scanSourceType = 0;
    QStringList scanIndexFiles;
    QStringList inputFiles;
    std::shared_ptr<ImportHelper> importHelper;
    QExtendedFileSystemWatcher fileWatcher;
    int processCount = 0;
    int scansToImport = 0;
    QStringList blockIndexFiles, jobFiles, commands;
    QList<QProcess *> processes;
    QList<int> startCounts;
    QTimer *checkTimer = nullptr;
    // The machine the budget is planned for; this one when not set.
    std::optional<ImportProcessPlanner::Machine> machine;

signals:
    void finished(int code);

public slots:
    void onCheckKTXMLState();
    void onFileAdded(QString path);
    void onCopyMaximumChanged(int max);
    void onCopyValueChanged(int value);

private:
    // One block's job as the converter reads it: each input file once, the
    // scans by their index in the source opened on those files, and each
    // scan's output at the same position.
    struct Job
    {
        QStringList inputs;
        QList<qint64> indices;
        QStringList outputs;
        QStringList names;
    };
    Job buildJob(const Rows &block) const;
    bool writeJob(int k) const;
    // The job's ExitStatus; false when the file does not read or parse.
    static bool readExitStatus(const QString &path, int &status);
    void startBlock(int k);
    void failImport(const QList<int> &blocks);
    bool mergeBlocks();
    void clearProcesses();
    // Scan names of the project index, of the rows and of files in the folder
    // are taken: a new scan gets the first free "name_k".
    void assignSafeNames(const Rows &rows, const QString &folder);

    QList<Job> jobs;
    QList<QStringList> arguments;
    // Files this import would write; a stop removes those that exist.
    QStringList plannedOutputs;
    QStringList failedScanNames;
    QStringList keptBlockIndexes;
    QString converterProgram;
    int pollInterval = 1000;
    bool converting = false;
};
