#pragma once

#include "PTSWriter.h"
#include "ScanSource.h"
#include "TextLineReader.h"

#include <QObject>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

// Reads PTS and XYZ text clouds: one point per line, x y z with optional
// intensity, colour, normal or scalar field (3, 4, 6, 7 or 10 numbers; the
// first points' values tell which), fields split by the "ssp_xyzseparator"
// property. A PTS file may hold several clouds, each after a line with its
// point count. Header lines before a cloud and comment lines ("#", "//") are
// skipped; a damaged line loses its point, not the cloud. The clouds have no grid and no scanner
// frame, so they are served whole, in chunks of points, to the conversion of
// unordered points.
//
// It also writes such clouds: the points of an export, in project
// coordinates, one file per output.
class PTSScanSource : public QObject, public ScanSource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PTSScanSource();
    ~PTSScanSource() override;

    void setProperties(const ScanSourceProperties &properties) override;
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return QStringLiteral("PTS/XYZ"); }
    int getType() override { return SST_XYZ; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return m_importOption; }
    void setImportOption(int option) override { m_importOption = option; }
    void requestStop(bool stop) override { m_stop = stop; }
    void release() override;
    QStringList getExtensions() override { return {QStringLiteral("pts"), QStringLiteral("xyz")}; }
    QString getName() override { return QStringLiteral("PTS/XYZ Reader"); }
    bool isOriginBased(qint64 id) override { return false; }
    quint8 getScanStructure(qint64 id) override { return SCAN_UNSTRUCTURED; }
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;
    int open(QStringList &files) override;
    int getScanCount() override { return m_clouds.size(); }
    void getScanIDs(QList<qint64> &ids) override;
    QString getScanName(qint64 id) override;
    QString getClusterName(qint64 id) override { return QString(); }
    QString getScanInfo(qint64 id) override;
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
    struct Cloud
    {
        QString file;
        QString name;
        bool pts = false; // intensity in -2048..2047 rather than 0..255
        qint64 points = 0;
        int fields = 0; // numbers per point line
        // Columns of the intensity and of the first colour value, -1 for none;
        // other columns (normals, scalar fields) are not read.
        int reflectanceColumn = -1;
        int colourColumn = -1;
        // Offset and line number of every kStride-th point, to start a
        // column range without reading the points before it.
        QVector<qint64> marks;
        QVector<qint64> markLines;
        QString error; // why the cloud cannot be read
        bool boxKnown = false;
        cv::Mat boxMin, boxMax;
    };

    // A point line looked at to tell a cloud's column layout.
    struct Sample
    {
        int fields = 0; // -1 when the line is not all numbers
        double v[10] = {};
        qint64 line = 0;
        static Sample parse(const char *b, const char *e, char sep, qint64 line);
    };

    bool indexFile(const QString &path);
    // Counts the points of a file that holds one cloud on all cores, filling
    // c; false when the file is not of that kind (then nothing is decided).
    // Lines before dataStart are headers; comments counts the comment lines.
    bool countOnAllCores(Cloud &c, char sep, qint64 dataStart, qint64 &comments) const;
    // Sets the number of fields and the columns read from the first points
    // of the cloud, or its error when they fit no layout.
    static void chooseLayout(Cloud &c, const std::vector<Sample> &sample);
    // Bytes a reader takes at a time for the part that starts at mark.
    static size_t windowFor(const Cloud &c, int mark);
    Cloud *cloud(qint64 id);
    char separator() const;
    // Reads points first..last of a loaded cloud into block; 0x400 when the
    // file no longer holds them.
    // Parts of the range that start at marks are parsed on all cores.
    int readPoints(Cloud &c, qint64 first, qint64 last, vyx::ScanLineBlock &block);
    // Reads points first..last (index base: the block's first point) with one
    // reader; on a fault, the line and why. A damaged line gives a point that
    // is not valid, and its number in damaged.
    bool readPart(const Cloud &c, TextLineReader &reader, qint64 first, qint64 last, qint64 base,
                  vyx::ScanLineBlock &block, qint64 &line, QString &why,
                  std::vector<qint64> &damaged) const;

    QList<Cloud> m_clouds;
    // The clouds of the file indexed last, kept over release().
    struct
    {
        QString path;
        QString identity;
        char separator = ' ';
        QList<Cloud> clouds;
    } m_lastIndexed;
    ScanSourceProperties m_properties;
    TextLineReader m_reader;
    std::vector<std::unique_ptr<TextLineReader>> m_readers; // one per parsing thread
    qint64 m_loaded = -1;
    qint64 m_nextPoint = 0;
    int m_importOption = 0;
    PTSWriter m_writer;
    std::atomic<bool> m_stop{false};
};
