#pragma once

#include "PTSWriter.h"
#include "PointCloudSource.h"
#include "ScanListSource.h"
#include "TextLineReader.h"

#include <QObject>
#include <QVector>

#include <memory>
#include <vector>

// One cloud of a PTS or XYZ file.
struct PTSCloud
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
    // Where the points start, to read a range without reading the points
    // before it.
    LineMarks marks;
    QString error; // why the cloud cannot be read
    bool boxKnown = false;
    cv::Mat boxMin, boxMax;
};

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
class PTSScanSource : public QObject, public ScanListSource<PTSCloud, PointCloudSource>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PTSScanSource();
    ~PTSScanSource() override;

    QString getScanInfo(qint64 id) override;
    int loadScan(qint64 id) override;
    bool hasReflectance(qint64 id) override;
    bool hasColor(qint64 id) override;
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;

protected:
    void closeFiles() override;
    bool indexFile(const QString &path) override;
    qint64 pointCount(qint64 id) override;
    // Parts of the range that start at marks are parsed on all cores; 0x400
    // when the file no longer holds the points.
    int readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block) override;

private:
    using Cloud = PTSCloud;

    // A point line looked at to tell a cloud's column layout.
    struct Sample
    {
        int fields = 0; // -1 when the line is not all numbers
        double v[10] = {};
        qint64 line = 0;
        static Sample parse(const char *b, const char *e, char sep, qint64 line);
    };

    // Counts the points of a file that holds one cloud on all cores, filling
    // c; false when the file is not of that kind (then nothing is decided).
    // Lines before dataStart are headers; comments counts the comment lines.
    bool countOnAllCores(Cloud &c, char sep, qint64 dataStart, qint64 &comments) const;
    // Sets the number of fields and the columns read from the first points
    // of the cloud, or its error when they fit no layout.
    static void chooseLayout(Cloud &c, const std::vector<Sample> &sample);
    char separator() const;
    // Reads points first..last (index base: the block's first point) with one
    // reader; on a fault, the line and why. A damaged line gives a point that
    // is not valid, and its number in damaged.
    bool readPart(const Cloud &c, TextLineReader &reader, qint64 first, qint64 last, qint64 base,
                  vyx::ScanLineBlock &block, qint64 &line, QString &why,
                  std::vector<qint64> &damaged) const;

    TextLineReader m_reader;
    TextLineReaders m_readers; // one per parsing thread
};
