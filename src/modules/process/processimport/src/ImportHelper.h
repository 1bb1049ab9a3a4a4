#pragma once

#include "CStatus.h"
#include "QExtendedFileSystemWatcher.h"
#include "ScanSourceProperties.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <opencv2/core.hpp>

#include <memory>

// What a fetch of the input files found out about their scans.
class ScanListAdapter
{
public:
    QMap<QString, qint64> scanIndexByName;
    QMap<qint64, QString> scanTextByIndex;
    QList<qint64> scanIndices;
    QMap<qint64, cv::Mat> scanMotions;
    QMap<qint64, int> scanRows;
    QMap<qint64, int> scanCols;
    int maxImporters = 256;
    bool originAvailable = true;
    int reserved = 0;
    QStringList sourceFiles;
};

// Imports the scans of a set of input files into a project's scan index by
// running several converter processes side by side, each on a KTXML job
// with its share of the scans, and merging their indexes at the end. An input
// that already is a scan index is copied instead.
class ImportHelper : public QObject, public ScanListAdapter, public CStatusAdapter
{
    Q_OBJECT

public:
    enum Result : int
    {
        IMPORT_DONE = 0,
        IMPORT_FAILED = 2,
        IMPORT_RUNNING = 6
    };
    // Starts of one job, the first included.
    static constexpr int kMaxStarts = 3;

    explicit ImportHelper(QObject *parent = nullptr);
    ~ImportHelper() override;

    bool setUpScans(QStringList &files);
    virtual int determineNumProcessors();
    bool startImport();
    bool copyFromVYXx();
    bool isRunning() const { return !processes.isEmpty(); }
    bool stopImport();

    // The converter program; by default the one beside this program.
    void setConverterProgram(const QString &path) { converterProgram = path; }
    QString getConverterProgram() const { return converterProgram; }

    QStringList inputFiles;
    ScanSourceProperties properties;
    QStringList targetFiles;

signals:
    void progressChanged();
    void finished(int status);

public slots:
    int onCheckKTXMLState();
    void onFileAdded(QString path);

private:
    // Removes the job files and forgets the processes once every job ended.
    void clearJobs(bool removeJobFiles);
    bool mergeJobOutputs();

    QStringList jobOutputs;
    int numProcesses = 0;
    QList<std::shared_ptr<QProcess>> processes;
    QExtendedFileSystemWatcher watcher;
    QList<QStringList> commands;
    QList<int> restartCounts;
    QStringList jobFiles;
    std::shared_ptr<QTimer> checkTimer;
    QString converterProgram;
    int filesSeen = 0;
    bool fetchRunning = false;
};
