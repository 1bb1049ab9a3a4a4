#pragma once

#include "CConvertProcessor.h"
#include "foundation/largeMemory.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <opencv2/core/mat.hpp>

#include <vector>

class ElementConvert;
class QDataStream;
class QFile;
namespace vyx {
class VYXWriter;
}

// The conversion stage of unordered clouds: sorts points into cubes of the
// configured edge, collects them in LZ4-compressed temporary files per cluster
// and cube, and turns every temporary file into a cube VYX file with its
// index entry when the owner finalises it.
class CConvertCubeProcessor : public CConvertProcessor
{
public:
    // Layout bits of a temporary record.
    enum RecordFlag : quint8
    {
        RecordXYZ = 0x1,
        RecordReflectance = 0x2,
        RecordColor = 0x4
    };

    // Cube indices are 64-bit, so projected coordinates and cube edges below
    // one unit keep every cube apart.
    struct CubeKey
    {
        qint64 x = 0, y = 0, z = 0;
        bool operator<(const CubeKey &o) const
        {
            return x != o.x ? x < o.x : (y != o.y ? y < o.y : z < o.z);
        }
        bool operator==(const CubeKey &o) const { return x == o.x && y == o.y && z == o.z; }
    };

    CConvertCubeProcessor();
    ~CConvertCubeProcessor() override;

    void finalizeCurrentScan() override;
    void processScanData(std::shared_ptr<vyx::ScanLineBlock> block) override;
    bool writeData(std::shared_ptr<vyx::ScanLineBlock> block) override;
    bool initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block) override;

    // False for coordinates whose cube index does not fit 64 bits (or NaN).
    static bool cubeIndex(double x, double y, double z, double cubeSize, CubeKey &key);
    // The lower corner's coordinate as file-name text: whole numbers as
    // integers, other values with every digit needed to tell them apart.
    static QString cornerText(double value);
    // File-name text of a name from the input: no separators, no "..", no
    // control or reserved characters; never empty.
    static QString safeName(const QString &name);
    QString tempFilePath(const QString &cluster, const CubeKey &key, double cubeSize) const;

    // Appends one record; false when the file could not be written whole.
    static bool writeRecord(QFile &file, quint8 flags, const QByteArray &payload);
    // A record as it goes to the file (empty when it cannot be compressed),
    // and its writing.
    static bool encodeRecord(quint8 flags, const QByteArray &payload, std::vector<char> &out);
    static bool encodeRecord(quint8 flags, const char *payload, int size, std::vector<char> &out);
    // The largest record a payload of size bytes can give, and its encoding
    // into out (that large); the record's length, 0 when it cannot be made.
    static int recordBound(int size);
    static int encodeRecordTo(quint8 flags, const char *payload, int size, char *out);
    static bool writeEncoded(QFile &file, const std::vector<char> &record);
    // The layers of a one-row block (X, Y, Z, valid, reflectance, colour),
    // kept by a merging thread from cube to cube once no block holds them:
    // clearing only the cells the last cube filled costs far less than
    // clearing a fresh row of 32,768 cells and faulting its pages in.
    struct RowLayers
    {
        cv::Mat layers[6];
        qint64 filled[6] = {}; // cells from the start that may be non-zero
    };
    // Takes up to 16 full grid rows of points (stride 28 bytes: x, y, z,
    // reflectance, colour) from the front of buffer; a one-row block in the
    // layers of kept, when given and free.
    static std::shared_ptr<vyx::ScanLineBlock> takeCubeBlock(quint8 flags, const cv::Mat &motion,
                                                             QByteArray &buffer, bool final,
                                                             int &rows, qint64 &points,
                                                             RowLayers *kept = nullptr);

    static constexpr int kGridCols = 32768;
    static constexpr int kGridRows = 16;
    static constexpr int kPointStride = 28;

    QString tempFolder;
    QStringList cubeFiles;
    QMap<QString, QString> cubeClusters;
    QList<cv::Mat> cubeMotions;
    std::shared_ptr<vyx::VYXWriter> writer;
    double maxPointAccuracy = 0.0;

private:
    std::shared_ptr<ElementConvert> convertElement() const;
    // Descriptors of the cube temporary files for paths, kept open from
    // block to block; a fresh file is emptied first. -1 where a file could
    // not be opened (logged).
    void openCubeFiles(const std::vector<QString> &paths, const std::vector<char> &fresh,
                       std::vector<int> &fds, int threads);
    void closeCubeFiles();
    // The steps of writeData, in the order it takes them.
    struct CubeGroups;
    void markSkipped(const vyx::ScanLineBlock &block, int n);
    static cv::Mat placedCoordinates(vyx::ScanLineBlock &block, const double *p[3]);
    void groupByCube(CubeGroups &cubes, double cubeSize);
    static void joinCubeParts(CubeGroups &cubes);
    void fillPayload(CubeGroups &cubes, const vyx::ScanLineBlock &block, quint8 flags);
    void chooseCubePaths(const CubeGroups &cubes, const QString &cluster, double cubeSize,
                         std::vector<QString> &pathOf, std::vector<char> &fresh);
    std::vector<char> writeCubeRecords(const CubeGroups &cubes, quint8 flags,
                                       const std::vector<int> &fds,
                                       const std::vector<QString> &pathOf, int encoders);
    bool registerCubes(const CubeGroups &cubes, const QString &cluster, double cubeSize,
                       const std::vector<QString> &pathOf, const std::vector<char> &fresh,
                       const std::vector<int> &fds, const std::vector<char> &written);
    static int openCubeLimit();
    // The lists a merging thread fills for each cube, kept from cube to cube:
    // fresh for every cube, faulting their pages in cost more than most small
    // cubes take to merge.
    struct MergeBuffers
    {
        QByteArray buffer, compressed, raw;
        RowLayers row;
    };
    // Merges one temporary file into path with the given writer; false when
    // it cannot be read or the cube file cannot be written. Touches nothing
    // of the stage, so cubes are merged on several threads at once.
    static bool mergeCube(vyx::VYXWriter &writer, MergeBuffers &scratch, double quantisation,
                          const QString &tmpPath, const QString &path, const cv::Mat &motion,
                          quint8 &flags, qint64 &points, int &rows, quint32 &code);
    // The texts of a cube's index entry that take time to make: file path
    // relative to the index, name and motion with the shift. Touches nothing
    // of the stage, so they are made on the merging threads.
    struct EntryTexts
    {
        QString filePath, name, motion;
    };
    EntryTexts entryTexts(const QString &path, const cv::Mat &motion) const;
    void writeCubeEntry(qint64 id, const QString &cluster, const EntryTexts &texts, quint8 flags,
                        qint64 points, int rows);
    void addError(quint32 code);

    // Cube temp file by cluster and cube, for appending without name look-ups.
    QMap<QString, QMap<CubeKey, QString>> m_cubePaths;
    // Cube temporary files open for appending, by path.
    QHash<QString, int> m_openCubes;
    std::vector<int> m_unkeptFds; // opened for one block only
    // Per-point lists of writeData, kept from block to block.
    struct Scratch
    {
        std::vector<uchar, ktdefs::LargeAllocator<uchar>> skip;
        std::vector<int, ktdefs::LargeAllocator<int>> group;     // the point's cube in its part
        std::vector<char, ktdefs::LargeAllocator<char>> payload; // the block's points, by cube
        std::vector<std::vector<char>> records; // a record being written, by thread
    } m_scratch;
};
