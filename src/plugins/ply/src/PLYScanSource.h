#pragma once

#include "PLYHeader.h"
#include "PLYWriter.h"
#include "PointCloudSource.h"
#include "ScanListSource.h"
#include "TextLineReader.h"

#include <QFile>
#include <QObject>
#include <QVector>

// The vertices of one PLY file: a cloud.
struct PLYCloud
{
    QString file;
    QString name;
    PLYHeader header;
    LineMarks marks; // ascii: where the vertices start
    QString error;
    bool boxKnown = false;
    cv::Mat boxMin, boxMax;
    // The ranges intensities and colours map from onto 0..255: by the type
    // for bytes (and 16-bit intensities), found from every vertex for others.
    bool rangesKnown = false;
    pointranges::ByteRange intensity, colour;
    // Vertices read since the cloud's last block whose position is not a
    // finite number: no point, and said.
    qint64 notFinite = 0;
};

// Reads PLY point clouds, ASCII or binary of either byte order: the vertices'
// position, intensity ("intensity", "scalar_intensity" or "reflectance") and
// colour ("red green blue", "r g b", "Rf Gf Bf" or "diffuse_red diffuse_green
// diffuse_blue", in any case); other elements such as faces are ignored, and
// other properties named like a colour or an intensity are named in the log.
// A vertex whose position is not a finite number is no point (counted in
// the log).
// Each file is one cloud without grid or scanner frame, served whole in
// chunks of points to the conversion of unordered points.
//
// It also writes PLY: the points of an export in project coordinates, as
// binary little-endian doubles with intensity and colour as bytes.
class PLYScanSource : public QObject, public ScanListSource<PLYCloud, PointCloudSource>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PLYScanSource();
    ~PLYScanSource() override;

    QString getScanInfo(qint64 id) override;
    int loadScan(qint64 id) override;
    bool hasReflectance(qint64 id) override;
    bool hasColor(qint64 id) override;
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;

protected:
    void closeFiles() override;
    bool indexFile(const QString &path) override;
    qint64 pointCount(qint64 id) override;
    int readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block) override;

private:
    using Cloud = PLYCloud;

    // Finds the box and chooses the intensity and colour ranges from the
    // properties' types and the values of every vertex, in one pass; a status.
    int survey(Cloud &c);
    // Says where the lines of an ASCII file go on past what its header
    // announces; reader stands after the last vertex.
    static void reportSurplusLines(TextLineReader &reader, const PLYHeader &h, const QString &path);
    // Calls fn(index, values) for vertices first..last; values holds every
    // property of the vertex as a double. Returns a status.
    template <class Fn> int visit(Cloud &c, qint64 first, qint64 last, Fn fn);

    TextLineReader m_reader;
    QFile m_binary;
};
