#pragma once

#include "PLYHeader.h"
#include "PLYWriter.h"
#include "ScanSource.h"
#include "TextLineReader.h"

#include <QFile>
#include <QObject>
#include <QVector>

#include <atomic>

// Reads PLY point clouds, ASCII or binary of either byte order: the vertices'
// position, intensity ("intensity", "scalar_intensity" or "reflectance") and
// colour ("red", "green", "blue"); other elements such as faces are ignored.
// Each file is one cloud without grid or scanner frame, served whole in
// chunks of points to the conversion of unordered points.
//
// It also writes PLY: the points of an export in project coordinates, as
// binary little-endian doubles with intensity and colour as bytes.
class PLYScanSource : public QObject, public ScanSource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PLYScanSource();
    ~PLYScanSource() override;

    void setProperties(const ScanSourceProperties &properties) override;
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return QStringLiteral("PLY"); }
    int getType() override { return SST_PLY; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return m_importOption; }
    void setImportOption(int option) override { m_importOption = option; }
    void requestStop(bool stop) override { m_stop = stop; }
    void release() override;
    QStringList getExtensions() override { return {QStringLiteral("ply")}; }
    QString getName() override { return QStringLiteral("PLY Reader"); }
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
        PLYHeader header;
        // Ascii: offset and line number of every kStride-th vertex.
        QVector<qint64> marks;
        QVector<qint64> markLines;
        QString error;
        bool boxKnown = false;
        cv::Mat boxMin, boxMax;
        // Intensities [lo, hi] map onto 0..255; found from the first vertices.
        bool intensityKnown = false;
        double intensityLo = 0.0, intensityHi = 255.0;
    };

    bool indexFile(const QString &path);
    Cloud *cloud(qint64 id);
    int readPoints(Cloud &c, qint64 first, qint64 last, vyx::ScanLineBlock &block);
    // Chooses the intensity range from the property's type and the values of
    // the first vertices; a status.
    int findIntensityRange(Cloud &c);
    // Calls fn(index, values) for vertices first..last; values holds every
    // property of the vertex as a double. Returns a status.
    template <class Fn> int visit(Cloud &c, qint64 first, qint64 last, Fn fn);

    QList<Cloud> m_clouds;
    ScanSourceProperties m_properties;
    TextLineReader m_reader;
    QFile m_binary;
    qint64 m_loaded = -1;
    qint64 m_nextPoint = 0;
    int m_importOption = 0;
    PLYWriter m_writer;
    std::atomic<bool> m_stop{false};
};
