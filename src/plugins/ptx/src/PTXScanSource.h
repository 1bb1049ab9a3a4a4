#pragma once

#include "PTXWriter.h"
#include "PointCloudSource.h"
#include "ScanListSource.h"
#include "TextLineReader.h"
#include "WarningFold.h"

#include <QObject>
#include <QVector>

#include <memory>
#include <vector>

class PositionalFile;

// One scan of a PTX file and where its points stand in the file.
struct PTXScan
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
    int fields = 0;     // numbers per point line: 3 (no intensity), 4, or 7 with colour
    QString error;      // why the scan cannot be read
    // The ranges the intensities and colours were written in, found from a
    // sample of the scan's cells before its first strip is read: the
    // format's 0..1 and 0..255 unless the values show another.
    bool rangesKnown = false;
    pointranges::ByteRange intensity{0.0, 1.0}, colour{0.0, 255.0};
};

// Reads PTX files: ordered terrestrial scans, several per file, each with a
// header (columns, rows, scanner position and axes, 4x4 transform) followed
// by one line per point, column after column ("ssp_ptx_order" "cr", the
// default) or row after row ("rc"): x y z [intensity [r g b]].
// Intensities and colours are taken in the range the values of a sample of
// each scan's cells show, as other readers take theirs (the format's 0..1
// and 0..255, or 0..255, -2048..2047 and 16 bits for intensities, 16 bits or
// 0..1 for colours), and mapped onto 0..255; values beyond it are clipped
// and counted in the log. A point at (0, 0, 0) or with a coordinate that is
// no number was not measured. A scan whose transform is not finite or no rigid
// motion is refused, as is one whose transform is written transposed
// (translation in the last column) while the scanner position and axes say
// another pose; a scan of no cells is skipped. Lines end as the line reader
// takes them (LF, CR LF, or CR alone when the first line ends so).
// Opening counts the lines of a file and parsing a strip of columns run on
// every core; the strips still come out in the order they are asked for.
// It writes such scans too (the separated export of gridded scans).
class PTXScanSource : public QObject, public ScanListSource<PTXScan>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PTXScanSource();
    ~PTXScanSource() override;

    void release() override;
    bool isOriginBased(qint64 id) override { return true; }
    quint8 getScanStructure(qint64 id) override { return SCAN_RECTILINEAR; }
    // Checks the "ssp_ptx_order" property, then indexes the files.
    int open(QStringList &files) override;
    QString getScanInfo(qint64 id) override;
    QString getScanFile(qint64 id) override;
    int loadScan(qint64 id) override;
    bool hasReflectance(qint64 id) override;
    bool hasColor(qint64 id) override;
    void getRowsCols(qint64 id, int &rows, int &cols) override;
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;

    // What the cells of a scan held beyond what the format allows, counted
    // while they are read and said once, after the scan's last strip.
    struct CellTally
    {
        qint64 returns = 0;          // cells with a measured point
        qint64 notFinite = 0;        // cells whose position is no number
        qint64 intensityOutside = 0; // measured cells with an intensity beyond its range
        qint64 colourOutside = 0;    // measured cells with a colour value beyond its range
    };

protected:
    void closeFiles() override;
    bool indexFile(const QString &path) override;

private:
    using Scan = PTXScan;
    struct LineCounts;
    struct ColumnTile;

    bool findRuns(LineCounts &counts, Scan &s);
    // findRuns by a pass over the pieces that hold the scan.
    bool walkRuns(LineCounts &counts, Scan &s);
    // The steps of indexFile.
    enum class IndexStep
    {
        Indexed, // appended, its points placed
        Skipped, // of no cells
        Stop,    // appended refused, the last of its file
        Failed   // the file could not be read
    };
    bool countLines(PositionalFile &pieces, char eol, LineCounts &counts);
    // True, the scan before (or one in its place) refused, when b..e is a
    // point line.
    bool pointsWhereHeaderBegins(const TextLineReader &reader, const char *b, const char *e,
                                 const QString &path, int previous);
    IndexStep indexScan(TextLineReader &reader, const char *b, const char *e, const QString &path,
                        LineCounts &counts, WarningFold &fold);
    IndexStep refuseRest(Scan &s, const QString &why);
    bool placePoints(TextLineReader &reader, LineCounts &counts, Scan &s, QString &malformed);
    // Parses a part of a strip on one thread; on a fault, the line and why.
    bool parseColumns(const Scan &s, int worker, int c0, int c1, int r0, int r1,
                      vyx::ScanLineBlock &block, CellTally &tally, qint64 &line, QString &why);
    bool parseRows(const Scan &s, int worker, int c0, int c1, int r0, int rLast, int rowFirst,
                   vyx::ScanLineBlock &block, CellTally &tally, qint64 &line, QString &why);
    void reportTally(const Scan &s);
    // Finds the ranges of the scan's intensities and colours from a sample
    // of its runs, parsed on every core; false when the file cannot be read.
    bool surveyRanges(Scan &s);

    // Points row after row rather than column after column, from the
    // property when the files were opened.
    bool m_rowMajor = false;
    TextLineReaders m_readers;                        // one per parsing thread
    std::vector<std::unique_ptr<ColumnTile>> m_tiles; // one per parsing thread
    // Row after row: where each row's next column starts, so that strips
    // taken in order read every line once.
    std::vector<qint64> m_rowCursor;
    std::vector<int> m_rowCursorCol;
    CellTally m_tally; // of the loaded scan, since its last report
    // The tallies of many scans alike, said once with a count.
    WarningFold m_tallyFold;
};
