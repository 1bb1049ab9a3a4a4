#pragma once

// The building blocks of a .vyx scan file: self-describing chunks with
// CRC-checked heads, the scan line block that carries scan rows through the
// system, and the zstd image codec that stores one layer image.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

class QIODevice;

namespace vyx {

enum ChunkType : quint32
{
    CT_NONE = 0,
    CT_INFO = 1,
    CT_CRYPT = 2,
    CT_DATA = 3,
    CT_RECTLIN = 4,
    CT_MORTON = 5,
    CT_INDEX = 6
};

enum LayerType : quint32
{
    LT_NONE = 0,
    LT_X = 1,
    LT_Y = 2,
    LT_Z = 3,
    LT_XYZ = 4,
    LT_REFL = 5,
    LT_REFLF = 6,
    LT_COLOR = 7,
    LT_VALID = 8
};

enum CompressionType : quint32
{
    CM_NONE = 0,
    CM_PNG = 1,
    CM_PNGQ = 2,
    CM_ZSTD = 3,
    CM_ZSTDQ = 4
};

QString chunkTypeName(int type);
QString layerTypeName(int type);
QString compressionTypeName(int type);

// Every chunk starts with magic, HeadSize and HeadCheck (3 x 4 bytes).
constexpr qint64 kPrefixSize = 12;
// Value no coordinate ever takes; quantised layers mark invalid cells with it.
constexpr double kInvalidMarker = 1.6179238213760842e308;
// Upper bound of cells in one stored block (and of one area request): a
// damaged or hostile head must not make a reader allocate without limit.
// 2^28 cells are 2 GiB per coordinate layer.
constexpr qint64 kMaxBlockCells = qint64(1) << 28;

// A chunk's prefix and common head. Heads are written field by field in
// little-endian order; the on-disk layout must never change, old scans depend
// on it.
class Chunk
{
public:
    explicit Chunk(quint32 id = 0);
    virtual ~Chunk();

    virtual void print() const;
    // CRC-32 of the head bytes as written; stored in HeadCheck.
    virtual quint32 computeHeadCRC();
    // Writes the head (without prefix); the number of bytes, or -1 on a failed write.
    virtual qint64 writeHead(QIODevice &dev) const;
    // Reads this class's head fields from cursor (the caller has checked that
    // HeadSize bytes are there) and advances it; the bytes consumed.
    virtual qint64 readHead(const uchar *&cursor);

    // Writes prefix and head at the device's position in one piece, with the
    // real HeadSize and HeadCheck; sets FilePos. False on a failed write.
    bool write(QIODevice &dev);

    // True when the four magic bytes are "VYX "; advances cursor by 12.
    static bool readPrefix(const uchar *&cursor, quint32 &headSize, quint32 &headCheck);

    // Prefix plus this class's head: where a DATA payload or the next chunk starts.
    qint64 getHeadLength() const { return kPrefixSize + headLengthOf(ChunkTyp); }
    // Head bytes (without prefix) of the class for a chunk type; -1 for types
    // without a class.
    static qint64 headLengthOf(quint32 type);

    // The head as it is written.
    QByteArray headBytes() const;

    qint64 FilePos = 0; // where the prefix lies in the last file written or read; memory only
    quint32 magic;
    quint32 HeadSize = 0;
    quint32 HeadCheck = 0;
    quint32 ChunkTyp = CT_NONE;
    quint32 ChunkID = 0;
    quint32 Revision = 0;

protected:
    virtual void appendHead(QByteArray &out) const;
    void printBase() const;
};

class ChunkInfo : public Chunk
{
public:
    explicit ChunkInfo(quint32 id = 0);
    void print() const override;
    qint64 readHead(const uchar *&cursor) override;

    float Version = 0.1f;
    quint8 HeadSumUsed = 1;
    quint8 DataSumUsed = 1;
    quint8 CryptUsed = 0;

protected:
    void appendHead(QByteArray &out) const override;
};

class ChunkData : public Chunk
{
public:
    explicit ChunkData(quint32 id = 0);
    ~ChunkData() override;
    void print() const override;
    qint64 readHead(const uchar *&cursor) override;

    // Sets DataPtr, DataLen and DataCS for a payload the caller keeps alive.
    void setPayload(const uchar *data, quint32 len);

    quint32 DataLen = 0;
    quint32 DataCS = 0;
    const uchar *DataPtr = nullptr; // into a mapped file or a buffer the writer keeps
    // Set by a reader: the payload is complete and, when checked, its CRC matched.
    bool dataOk = true;

protected:
    void appendHead(QByteArray &out) const override;
};

class ChunkRectlinLayer : public Chunk
{
public:
    explicit ChunkRectlinLayer(quint32 id = 0);
    void print() const override;
    qint64 readHead(const uchar *&cursor) override;

    bool contains(int row, int col) const
    {
        return StartRow <= row && row <= EndRow && StartCol <= col && col <= EndCol;
    }
    // Rows and columns of the range in 64 bits; 0 for an inverted range.
    qint64 rangeRows() const;
    qint64 rangeCols() const;

    qint32 StartRow = 0;
    qint32 EndRow = 0;
    qint32 StartCol = 0;
    qint32 EndCol = 0;
    quint32 LayerType = LT_NONE;
    quint32 Compress = CM_NONE;
    quint32 Bitdepth = 0;
    quint32 QuantiL = 0;
    double Quanti = 0.0;
    double MinVal = 0.0;
    double MaxVal = 0.0;

    // The QuantiL DATA chunks that follow this one in its file, as a reader
    // found them (fewer when the file ends early); memory only.
    QList<std::shared_ptr<ChunkData>> dataChunks;

protected:
    void appendHead(QByteArray &out) const override;
};

class ChunkInfoIndexer : public Chunk
{
public:
    explicit ChunkInfoIndexer(quint32 id = 0);
    void print() const override;
    qint64 readHead(const uchar *&cursor) override;

    qint64 FileIndex = 0;

protected:
    void appendHead(QByteArray &out) const override;
};

// A rectangular range of rows and columns of one row/column-organised scan.
class ScanLineBlock
{
public:
    ScanLineBlock();
    virtual ~ScanLineBlock();

    void copyTo(std::shared_ptr<ScanLineBlock> target) const;
    cv::Mat getXYZ() const;
    void getXYZTransformed(cv::Mat &out, cv::Mat motion, bool homogeneous) const;
    void print() const;

    cv::Mat_<double> X;
    cv::Mat_<double> Y;
    cv::Mat_<double> Z;
    cv::Mat_<uchar> reflectance;
    // Red, green, blue in channels 0, 1, 2: previews and images are made from it
    // with cv::Mat2QImage, which keeps the bytes as they are.
    cv::Mat_<cv::Vec3b> color;
    cv::Mat_<uchar> valid;
    qint32 rowStart = -1;
    qint32 rowEnd = -1;
    qint32 colStart = -1;
    qint32 colEnd = -1;
    qint64 scanID = 0;
    QString scanName;
    QString clusterName;
    bool isOrigin = true;
    cv::Mat_<double> motion;
    cv::Mat_<double> inclinometer;
    qint32 rows = 0;
    qint32 cols = 0;
    qint32 sourceType = 0;
    bool hasError = false;
    double maxRange = 10000.0;
    // First coordinate of the upper bounding-box corner, for scans that are
    // not in the scanner frame.
    double boxMaxX = 0.0;
    double pointAccuracy = 0.0;
    // The cells before this one, in row order, hold the block's points; all
    // after it are known empty (coordinates +0.0, invalid, no intensity or
    // colour), as in an unordered cloud's rows of 32,768 cells, and passes
    // over every cell take them at once. -1 where that is not known; a copy
    // does not take it, since what is done to the copy may fill those cells.
    qint64 filledCells = -1;
};

// One image as a 16-byte header ("DTSZ", columns, rows, channels, bytes per
// channel) and a zstd frame of PNG-style filtered rows.
class ZSTDImage
{
public:
    struct Header
    {
        quint32 cols = 0;
        quint32 rows = 0;
        quint16 channels = 0;
        quint16 bytesPerChannel = 0;
    };
    static constexpr quint32 kMagic = 0x5A535444;
    static constexpr qint64 kHeaderSize = 16;

    // Appends one zstd image of image to out.
    static bool compress(const cv::Mat &image, std::vector<unsigned char> &out, int level);
    // The image stored in data; throws std::logic_error when it cannot be decoded.
    static cv::Mat decompress(const unsigned char *data, qint64 length);
    // Reads and checks the header; false for a short buffer or a wrong magic.
    static bool readHeader(const unsigned char *data, qint64 length, Header &header);

    static cv::Mat filterRows(const cv::Mat &image);
    static bool unfilterRows(uchar *dst, const uchar *filtered, const uchar *previous, int d,
                             int filter, qint64 length);
};

// Fills rect's value fields (MinVal, MaxVal, QuantiL) from the layer and encodes
// it into DATA chunks, each pointing into its payload. rect's LayerType,
// Compress and Quanti must be set. False when an image could not be encoded.
// Cells from filled on are known to be empty (ScanLineBlock::filledCells).
bool encodeLayer(const cv::Mat &layer, ChunkRectlinLayer &rect, int zstdLevel,
                 QList<std::shared_ptr<ChunkData>> &data, std::vector<std::vector<uchar>> &payloads,
                 qint64 filled = -1);

// Bytes the decoding of the layer needs at its peak (stored planes, the
// unpacked frame and the decoded image), from its RECTLIN head alone.
qint64 decodeBytes(const ChunkRectlinLayer &rect);
// What one stored block may decode to: an eighth of the machine's memory, or
// a quarter of the process's address-space limit when that is lower. A head
// may claim any range its cells fit in; tiny frames of zeros would then make
// a reader allocate gigabytes for a file of kilobytes.
qint64 decodeBudget();
// Replaces the budget (0 returns to the machine's); for tools and tests that
// must stay within less.
void setDecodeBudget(qint64 bytes);

// Decodes a layer from its RECTLIN chunk and DATA chunks. On failure the layer
// is a zero matrix of the chunk's range (empty for layer types without one)
// and ok is false.
cv::Mat decodeLayer(const ChunkRectlinLayer &rect, const QList<std::shared_ptr<ChunkData>> &data,
                    bool *ok = nullptr);

} // namespace vyx
