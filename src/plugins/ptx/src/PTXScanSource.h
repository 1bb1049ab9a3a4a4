#pragma once

#include "PTXWriter.h"
#include "ScanSource.h"
#include "TextLineReader.h"

#include <QObject>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

// Reads PTX files: ordered terrestrial scans, several per file, each with a
// header (columns, rows, scanner position and axes, 4x4 transform) followed
// by one line per point, column after column ("ssp_ptx_order" "cr", the
// default) or row after row ("rc"): x y z intensity [r g b].
// Intensity 0..1 becomes 0..255; a point at (0, 0, 0) was not measured.
// Opening counts the lines of a file and parsing a strip of columns run on
// every core; the strips still come out in the order they are asked for.
// It writes such scans too (the separated export of gridded scans).
class PTXScanSource : public QObject, public ScanSource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PTXScanSource();
    ~PTXScanSource() override;

    void setProperties(const ScanSourceProperties &properties) override;
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return QStringLiteral("PTX"); }
    int getType() override { return SST_PTX; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return m_importOption; }
    void setImportOption(int option) override { m_importOption = option; }
    void requestStop(bool stop) override { m_stop = stop; }
    void release() override;
    QStringList getExtensions() override { return {QStringLiteral("ptx")}; }
    QString getName() override { return QStringLiteral("PTX Reader"); }
    bool isOriginBased(qint64 id) override { return true; }
    quint8 getScanStructure(qint64 id) override { return SCAN_RECTILINEAR; }
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;
    int open(QStringList &files) override;
    int getScanCount() override { return m_scans.size(); }
    void getScanIDs(QList<qint64> &ids) override;
    QString getScanName(qint64 id) override;
    QString getClusterName(qint64 id) override { return QString(); }
    QString getScanInfo(qint64 id) override;
    QString getScanFile(qint64 id) override;
    int loadScan(qint64 id) override;
    void releaseScan(qint64 id) override;
    int initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first) override;
    void writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block) override;
    int finalizeOutput(bool separated) override;
    bool hasReflectance(qint64 id) override;
    bool hasColor(qint64 id) override;
    bool isScanLoaded(qint64 id) override { return id >= 0 && id == m_loaded; }
    void finishReading() override;
    void getRowsCols(qint64 id, int &rows, int &cols) override;
    void getInclinometer(qint64 id, cv::Mat &inclinometer) override { inclinometer = cv::Mat(); }
    double getPointAccuracy(qint64 id) override { return 0.0; }
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;

private:
    struct Scan
    {
        QString file;
        QString name;
        int rows = 0;
        int cols = 0;
        cv::Mat motion;
        qint64 dataLine = 0;   // line number of the first point
        bool rowMajor = false; // points row after row instead of column after column
        // File offset of the first point of each run of points the file keeps
        // together: a column, or a row when the file is row after row.
        QVector<qint64> runOffsets;
        qint64 dataEnd = 0; // file offset just past the last point line
        int fields = 0;     // numbers per point line: 4, or 7 with colour
        QString error;      // why the scan cannot be read
    };
    struct LineCounts;
    struct ColumnTile;

    // Appends the scans of one file; false when the file holds none.
    bool indexFile(const QString &path, bool rowMajor);
    bool findRuns(LineCounts &counts, Scan &s);
    // Parses a part of a strip on one thread; on a fault, the line and why.
    bool parseColumns(const Scan &s, int worker, int c0, int c1, int r0, int r1,
                      vyx::ScanLineBlock &block, qint64 &line, QString &why);
    bool parseRows(const Scan &s, int worker, int c0, int c1, int r0, int rLast, int rowFirst,
                   vyx::ScanLineBlock &block, qint64 &line, QString &why);
    const Scan *scan(qint64 id) const;

    QList<Scan> m_scans;
    // The scans of the file indexed last; kept over release().
    struct IndexedFile
    {
        QString path;
        bool rowMajor = false;
        QString identity;
        QList<Scan> scans;
    } m_lastIndexed;
    ScanSourceProperties m_properties;
    std::vector<std::unique_ptr<TextLineReader>> m_readers; // one per parsing thread
    std::vector<std::unique_ptr<ColumnTile>> m_tiles;       // one per parsing thread
    // Row after row: where each row's next column starts, so that strips
    // taken in order read every line once.
    std::vector<qint64> m_rowCursor;
    std::vector<int> m_rowCursorCol;
    qint64 m_loaded = -1;
    int m_nextColumn = 0;
    int m_importOption = 0;
    PTXWriter m_writer;
    std::atomic<bool> m_stop{false};
};
