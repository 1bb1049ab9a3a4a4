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
    bool pts = false; // the suffix's intensity range is -2048..2047 rather than 0..255
    char sep = ' ';   // what separates the fields of its lines
    // What separates the fields of the lines sep does not split, with as many
    // of them (files pasted together from exports of two kinds); 0 for none.
    char otherSep = 0;
    // Its numbers are written with a decimal comma (fields split by
    // semicolons): each comma is read as a decimal point.
    bool decimalComma = false;
    // Its numbers stand in quotes ("1.5","2.5"), as spreadsheets export
    // them: the quotes are dropped.
    bool quoted = false;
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
    // The ranges the intensities and colours were written in, found from
    // all points in the pass that finds the box.
    bool rangesKnown = false;
    pointranges::ByteRange intensity, colour;
};

// Reads PTS and XYZ text clouds: one point per line, x y z with optional
// intensity, colour, normal, alpha or scalar field (3, 4, 6, 7, 9 or 10
// numbers; a header line naming the columns anywhere before the first point,
// or else the first points' values, tell which; seven columns of a PTS file
// are x y z intensity r g b), fields split by the "ssp_xyzseparator" property
// (a last one ending the line too), or by commas or semicolons when that is
// the blank and the lines are split so, whichever reading most of the first
// lines parse under; numbers between semicolons may have a decimal comma,
// and may stand in quotes. Intensities and colours are taken in the range
// their values show. A PTS file may hold several clouds, each after a line
// with its point count. Header lines before a cloud and comment lines ("#",
// "//") are skipped; a damaged line loses its point, not the cloud, unless
// more than a small share of the cloud's lines are damaged: then reading it
// fails at its end, naming their count and the first of them. The clouds
// have no grid and no scanner frame, so they are served whole, in chunks of
// points, to the conversion of unordered points.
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
    // 0x400 when more than the bounded share of the cloud's point lines were
    // damaged and skipped.
    int endOfCloud(qint64 id) override;

private:
    using Cloud = PTSCloud;

    // A point line looked at to tell a cloud's separator and column layout.
    struct Sample
    {
        QByteArray text;
        qint64 line = 0;
    };

    // Counts the points of a file that holds one cloud on all cores, filling
    // c; false when the file is not of that kind (then nothing is decided).
    // Lines before dataStart are headers (and a count line, which announced
    // the points it gave, -1 for none); comments counts the comment lines
    // after; header is the last line naming the columns before the points
    // (or empty), which decides the columns.
    bool countOnAllCores(Cloud &c, char sep, qint64 dataStart, qint64 announced,
                         const QByteArray &header, qint64 &comments) const;
    // Sets the separator, the number of fields and the columns read from the
    // header line and the first points of the cloud, or its error, naming
    // what was found and what a point line holds, when they fit no layout.
    static void chooseLayout(Cloud &c, char sep, const QByteArray &header,
                             const std::vector<Sample> &sample);
    // Says how the lines are read where it is not the separator set (sep).
    static void sayReading(const Cloud &c, char sep);
    // The error of a cloud whose first points fit no layout, naming what the
    // first of them holds.
    static void refuseLayout(Cloud &c, char sep, const std::vector<Sample> &sample);
    // The columns of the intensity and the colour, told by the values of the
    // first points.
    static void chooseColumns(Cloud &c, const std::vector<Sample> &sample);
    // Notes the damaged lines a part of the loaded cloud skipped, in file
    // order, naming the first few.
    void noteDamaged(const Cloud &c, const std::vector<qint64> &lines, bool crFile,
                     const std::vector<qint64> &merged);
    char separator() const;
    // Finds the box and the ranges of intensity and colour of the cloud in
    // one pass on all cores; false when the file cannot be read.
    bool survey(Cloud &c);
    // Reads points first..last (index base: the block's first point) with one
    // reader; on a fault, the line and why. A damaged line gives a point that
    // is not valid, and its number in damaged; in merged too when it holds a
    // line end of the other convention than the file's.
    struct MergedLines
    {
        std::vector<qint64> lines;
        bool crFile = false; // the file's lines end in a CR alone
    };
    bool readPart(const Cloud &c, TextLineReader &reader, qint64 first, qint64 last, qint64 base,
                  vyx::ScanLineBlock &block, qint64 &line, QString &why,
                  std::vector<qint64> &damaged, MergedLines &merged) const;

    TextLineReader m_reader;
    TextLineReaders m_readers; // one per parsing thread
    // The damaged lines of the loaded cloud, counted since it was loaded, and
    // the first of them.
    struct Damaged
    {
        qint64 count = 0;
        std::vector<qint64> first;
    } m_damaged;
};
