#pragma once

#include "CStatus.h"
#include "ImportProcessPlanner.h"
#include "QExtendedFileSystemWatcher.h"
#include "ScanSourceProperties.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixIO.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

class ImportHelper;
class ProjectSession;
class QProcess;
class QTimer;
class ScanRepresentationWidget;
namespace vyx {
class VYXx;
}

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

    // session: the project the scans are imported into; its scan index
    // takes the merged blocks. Without one the blocks are merged into the
    // index files only.
    explicit MVCImportHelper(ProjectSession *session, QObject *parent = nullptr);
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
    // Whether the reader of the file's suffix takes a file of this name: some
    // readers take Latin-1 names only, some ASCII names only. True when no
    // reader takes the suffix.
    static bool readerTakesFileName(const QString &file);
    // The import options both import forms share, read from the form's
    // widgets of the same names.
    template <class Form>
    static void insertSharedOptions(ScanSourceProperties &p, const Form &form);
    // Sets the form's point error, block size and LAS ranges to the presets of
    // project type t; false, and nothing set, when t is no project type.
    template <class Form> static bool applyProjectTypePresets(Form &form, int t);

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
    int scanSourceType = SST_NONE;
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
    // The open project's scan index; null without one.
    std::shared_ptr<vyx::VYXx> projectIndex() const;

    ProjectSession *const session_;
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

template <class Form>
void MVCImportHelper::insertSharedOptions(ScanSourceProperties &p, const Form &form)
{
    p.insert(QStringLiteral("ssp_zfminInt"), form.sp_zf_minintensity->value());
    p.insert(QStringLiteral("ssp_zfmaxInt"), form.sp_zf_maxintensity->value());
    p.insert(QStringLiteral("ssp_zfminRange"), form.sp_zf_mindist->metricValue());
    p.insert(QStringLiteral("ssp_zfmaxRange"), form.sp_zf_maxdist->metricValue());
    p.insert(QStringLiteral("ssp_zfsingleNum"), form.sp_zf_singlenum->value());
    p.insert(QStringLiteral("ssp_zfsingleDist"), form.sp_zf_singledist->metricValue());
    p.insert(QStringLiteral("ssp_zfoverload"), form.sp_zf_overload->value());
    p.insert(QStringLiteral("ssp_readRDBX"), form.cb_rieglRDBX->isChecked());
    p.insert(QStringLiteral("ssp_lasminInt"), form.sp_las_minintensity->value());
    p.insert(QStringLiteral("ssp_lasmaxInt"), form.sp_las_maxintensity->value());
    p.insert(QStringLiteral("ssp_lasminColor"), form.sp_las_mincolor->value());
    p.insert(QStringLiteral("ssp_lasmaxColor"), form.sp_las_maxcolor->value());
    p.insert(QStringLiteral("ssp_lasfilterbound"), form.cb_las_filterbound->isChecked());
    p.insert(QStringLiteral("ssp_xyzseparator"),
             form.cb_xyzseparator->currentIndex() == 1 ? QStringLiteral(",") : QStringLiteral(" "));
    p.insert(QStringLiteral("ssp_ptx_order"), form.cb_ptx_orderRowCol->currentIndex() == 0
                                                  ? QStringLiteral("cr")
                                                  : QStringLiteral("rc"));
    p.insert(QStringLiteral("ssp_cubeSize"),
             ktdefs::CUBESIZES.value(form.cb_cubesize->currentIndex()));
    p.insert(QStringLiteral("ssp_maxerror"),
             ktdefs::MAXERRORS.value(form.cb_maxerror->currentIndex()));
    p.insert(QStringLiteral("ssp_unitMultiplier"),
             form.sb_scalefac->value() /
                 ktdefs::convertFromMeter(1, form.cb_unit->currentIndex(), 1));
    const cv::Mat shift = (cv::Mat_<double>(3, 1) << form.sp_shiftX->metricValue(),
                           form.sp_shiftY->metricValue(), form.sp_shiftZ->metricValue());
    p.insert(QStringLiteral("ssp_shift"), QVariant::fromValue(shift));
    p.insert(QStringLiteral("ssp_importCluster"), form.cb_importCluster->isChecked());
}

template <class Form> bool MVCImportHelper::applyProjectTypePresets(Form &form, int t)
{
    static const int maxErrors[] = {2, 4, 5, 2, 2};
    static const int cubes[] = {1, 3, 4, 2, 3};
    if (t < 0 || t > 4)
        return false;
    form.cb_maxerror->setCurrentIndex(maxErrors[t]);
    form.cb_cubesize->setCurrentIndex(cubes[t]);
    if (t == 3) {
        form.sp_las_maxintensity->setValue(255);
        form.sp_las_maxcolor->setValue(255);
    }
    return true;
}
