/*
 * Turns the layers of a scan block into typed, checksummed chunks and back. Each chunk class
 * appends its own fields after the common type, id and revision, and its readHead() takes them
 * back in the same order. On the way out, encodeLayer() splits coordinates into byte planes,
 * compresses each plane and fills in the layer head, so it has to run before that head is written.
 * On the way in, decodeLayer() checks the head against a size limit and a memory budget, then
 * decompresses the payloads and rebuilds the values. Images go through PNG or through ZSTDImage,
 * which filters rows before compressing them.
 */
#include "VYXchunk.h"

#include "VYXbytes.h"
#include "foundation/numerichelp.h"
#include "matrix/matrixPng.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QIODevice>

#include <zstd.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vyx {

namespace {
// The four bytes "VYX " read as a little-endian number.
constexpr quint32 kMagicValue = 0x20585956;
} // namespace

// The number is the position in the table, so the order of the names must follow the chunk type
// values. Callers cast an unsigned field to int; a damaged 0xffffffff arrives as -1, which the
// lower bound catches.
QString chunkTypeName(int type)
{
    static const char *names[] = {"NONE", "INFO", "CRYPT", "DATA", "RECTLIN", "MORTON", "INDEX"};
    if (type < 0 || type > 6)
        return QStringLiteral("UNKNOWN_CTYPE");
    return QString::fromLatin1(names[type]);
}

// Layer type numbers index the table directly, as in chunkTypeName(); anything outside 0 to 8 gets
// the unknown name instead of reading past the end.
QString layerTypeName(int type)
{
    static const char *names[] = {"NONE", "X", "Y", "Z", "XYZ", "REFL", "REFLF", "COLOR", "VALID"};
    if (type < 0 || type > 8)
        return QStringLiteral("UNKNOWN_DTYPE");
    return QString::fromLatin1(names[type]);
}

// Takes the stored compression number as table index, 0 to 4; other values are named unknown, so a
// damaged head can still be printed.
QString compressionTypeName(int type)
{
    static const char *names[] = {"NONE", "PNG", "PNGQ", "ZSTD", "ZSTDQ"};
    if (type < 0 || type > 4)
        return QStringLiteral("UNKNOWN_CMTYPE");
    return QString::fromLatin1(names[type]);
}

// ---------------------------------------------------------------- Chunk

Chunk::Chunk(quint32 id) : magic(kMagicValue), ChunkID(id)
{}

Chunk::~Chunk() = default;

// Bytes of the head alone, without the prefix that write() puts before it. The common fields take
// 12; INFO adds a float and three bytes (19), DATA two 32-bit numbers (20), RECTLIN eight 32-bit
// numbers and three doubles (68), INDEX one 64-bit number (20). These must stay equal to what
// appendHead() writes and readHead() returns. Types without a head class here, such as CRYPT and
// MORTON, give -1.
qint64 Chunk::headLengthOf(quint32 type)
{
    switch (type) {
    case CT_NONE:
        return 12;
    case CT_INFO:
        return 19;
    case CT_DATA:
        return 20;
    case CT_RECTLIN:
        return 68;
    case CT_INDEX:
        return 20;
    default:
        return -1;
    }
}

// Subclasses call this first, so type, id and revision stand at the same offsets in every head and
// can be read before the type is known.
void Chunk::appendHead(QByteArray &out) const
{
    bytes::put<quint32>(out, ChunkTyp);
    bytes::put<quint32>(out, ChunkID);
    bytes::put<quint32>(out, Revision);
}

QByteArray Chunk::headBytes() const
{
    QByteArray out;
    // 68 bytes is the longest head, that of RECTLIN, so appending does not have to grow the
    // buffer.
    out.reserve(68);
    appendHead(out);
    return out;
}

// Serialises the head afresh, so the checksum fits the fields as they are now; a field changed
// afterwards needs another call. write() does the same computation itself.
quint32 Chunk::computeHeadCRC()
{
    const QByteArray head = headBytes();
    HeadCheck = crc32Step(0, head.constData(), size_t(head.size()));
    return HeadCheck;
}

// Writes the head without magic, size or checksum. A short write counts as failure and gives -1,
// though some bytes may already be in the device.
qint64 Chunk::writeHead(QIODevice &dev) const
{
    const QByteArray head = headBytes();
    return dev.write(head) == head.size() ? head.size() : -1;
}

// The chunk goes out as magic, head size, head checksum, then the head; the checksum covers the
// head but not the three numbers before it. A payload is not part of this and has to follow
// separately. HeadSize and HeadCheck are refreshed here, so they need not be set beforehand.
bool Chunk::write(QIODevice &dev)
{
    const QByteArray head = headBytes();
    HeadSize = quint32(head.size());
    HeadCheck = crc32Step(0, head.constData(), size_t(head.size()));
    QByteArray all;
    all.reserve(int(kPrefixSize) + head.size());
    bytes::put<quint32>(all, magic);
    bytes::put<quint32>(all, HeadSize);
    bytes::put<quint32>(all, HeadCheck);
    all.append(head);
    // Taken before the write, so FilePos is where the magic stands and not the end of the chunk.
    FilePos = dev.pos();
    return dev.write(all) == all.size();
}

// Reads 12 bytes without a bounds check, so the caller must have that many. The cursor moves past
// all of them and both numbers are filled even when the magic is wrong; the result must be looked
// at before they are used. The checksum is handed back, not compared.
bool Chunk::readPrefix(const uchar *&cursor, quint32 &headSize, quint32 &headCheck)
{
    // Byte-wise, so "VYX" followed by anything but a blank is refused.
    const bool ok = cursor[0] == 'V' && cursor[1] == 'Y' && cursor[2] == 'X' && cursor[3] == ' ';
    cursor += 4;
    headSize = bytes::get<quint32>(cursor);
    headCheck = bytes::get<quint32>(cursor);
    return ok;
}

// Overwrites the type set by the constructor with the one in the file. Nothing here knows the end
// of the buffer: the caller ensures that the full head length for the class is there. The result
// is the number of bytes taken.
qint64 Chunk::readHead(const uchar *&cursor)
{
    ChunkTyp = bytes::get<quint32>(cursor);
    ChunkID = bytes::get<quint32>(cursor);
    Revision = bytes::get<quint32>(cursor);
    return 12;
}

void Chunk::printBase() const
{
    qDebug() << "----------------------";
    qDebug() << "FilePos:   " << FilePos;
    qDebug() << "HeadSize:  " << HeadSize;
    qDebug() << "HeadCheck: " << HeadCheck;
    qDebug() << "ChunkTyp:  " << chunkTypeName(int(ChunkTyp));
    qDebug() << "ChunkID :  " << ChunkID;
    qDebug() << "Revision:  " << Revision;
}

void Chunk::print() const
{
    printBase();
}

// ---------------------------------------------------------------- INFO

ChunkInfo::ChunkInfo(quint32 id) : Chunk(id)
{
    ChunkTyp = CT_INFO;
}

void ChunkInfo::appendHead(QByteArray &out) const
{
    Chunk::appendHead(out);
    bytes::putFloat(out, Version);
    bytes::put<quint8>(out, HeadSumUsed);
    bytes::put<quint8>(out, DataSumUsed);
    bytes::put<quint8>(out, CryptUsed);
}

// The fields follow in the order of appendHead(): 12 common bytes, 4 of the float's bit pattern
// and 3 single bytes make 19.
qint64 ChunkInfo::readHead(const uchar *&cursor)
{
    Chunk::readHead(cursor);
    Version = bytes::getFloat(cursor);
    HeadSumUsed = bytes::get<quint8>(cursor);
    DataSumUsed = bytes::get<quint8>(cursor);
    CryptUsed = bytes::get<quint8>(cursor);
    return 19;
}

void ChunkInfo::print() const
{
    qDebug() << "VXY Info Header";
    printBase();
    qDebug() << "Version:  " << Version;
    qDebug() << "HeadSumUsed:  " << HeadSumUsed;
    qDebug() << "DataSumUsed:  " << DataSumUsed;
    qDebug() << "CryptUsed:  " << CryptUsed;
}

// ---------------------------------------------------------------- DATA

ChunkData::ChunkData(quint32 id) : Chunk(id)
{
    ChunkTyp = CT_DATA;
}

ChunkData::~ChunkData() = default;

// Keeps the pointer and makes no copy, so the buffer must stay alive and unchanged until the
// payload has been written. The checksum is taken now; later changes to the bytes would no longer
// match it.
void ChunkData::setPayload(const uchar *data, quint32 len)
{
    DataPtr = data;
    DataLen = len;
    DataCS = crc32Step(0, data, len);
}

void ChunkData::appendHead(QByteArray &out) const
{
    Chunk::appendHead(out);
    bytes::put<quint32>(out, DataLen);
    bytes::put<quint32>(out, DataCS);
}

// Restores length and checksum as stored. DataPtr is left alone, since an address has no place in
// the file; whoever reads the payload sets it and compares the checksum.
qint64 ChunkData::readHead(const uchar *&cursor)
{
    Chunk::readHead(cursor);
    DataLen = bytes::get<quint32>(cursor);
    DataCS = bytes::get<quint32>(cursor);
    return 20;
}

void ChunkData::print() const
{
    qDebug() << "VXY Data Header";
    printBase();
    qDebug() << "DataLen:  " << DataLen;
    qDebug() << "DataCS :  " << DataCS;
    qDebug() << "DataPtr:  " << static_cast<const void *>(DataPtr);
}

// ---------------------------------------------------------------- RECTLIN

ChunkRectlinLayer::ChunkRectlinLayer(quint32 id) : Chunk(id)
{
    ChunkTyp = CT_RECTLIN;
}

// Both ends belong to the range, so rows 0 to 99 are 100 rows, and an end before the start gives
// 0. The subtraction is done in 64 bits because the 32-bit limits of a damaged head could overflow
// it.
qint64 ChunkRectlinLayer::rangeRows() const
{
    return std::max<qint64>(0, qint64(EndRow) - qint64(StartRow) + 1);
}

qint64 ChunkRectlinLayer::rangeCols() const
{
    return std::max<qint64>(0, qint64(EndCol) - qint64(StartCol) + 1);
}

// The order and widths are the file format: four signed limits, four unsigned numbers, three
// doubles. QuantiL, MinVal and MaxVal are results of encodeLayer(), so a head serialised before
// that call would not describe its payloads.
void ChunkRectlinLayer::appendHead(QByteArray &out) const
{
    Chunk::appendHead(out);
    bytes::put<qint32>(out, StartRow);
    bytes::put<qint32>(out, EndRow);
    bytes::put<qint32>(out, StartCol);
    bytes::put<qint32>(out, EndCol);
    bytes::put<quint32>(out, LayerType);
    bytes::put<quint32>(out, Compress);
    bytes::put<quint32>(out, Bitdepth);
    bytes::put<quint32>(out, QuantiL);
    bytes::putDouble(out, Quanti);
    bytes::putDouble(out, MinVal);
    bytes::putDouble(out, MaxVal);
}

// Takes the values as they stand, without judging them; decodeLayer() checks range, plane count
// and quantisation before it relies on them.
qint64 ChunkRectlinLayer::readHead(const uchar *&cursor)
{
    Chunk::readHead(cursor);
    StartRow = bytes::get<qint32>(cursor);
    EndRow = bytes::get<qint32>(cursor);
    StartCol = bytes::get<qint32>(cursor);
    EndCol = bytes::get<qint32>(cursor);
    LayerType = bytes::get<quint32>(cursor);
    Compress = bytes::get<quint32>(cursor);
    Bitdepth = bytes::get<quint32>(cursor);
    QuantiL = bytes::get<quint32>(cursor);
    Quanti = bytes::getDouble(cursor);
    MinVal = bytes::getDouble(cursor);
    MaxVal = bytes::getDouble(cursor);
    return 68;
}

void ChunkRectlinLayer::print() const
{
    printBase();
    qDebug() << "LayerType: " << layerTypeName(int(LayerType));
    qDebug() << "Compress:  " << compressionTypeName(int(Compress));
    qDebug() << "StartRow:  " << StartRow;
    qDebug() << "EndRow:    " << EndRow;
    qDebug() << "StartCol:  " << StartCol;
    qDebug() << "EndCol:    " << EndCol;
    qDebug() << "Bitdepth:  " << Bitdepth;
    qDebug() << "QuantiL:   " << QuantiL;
    qDebug() << "Quanti:    " << Quanti;
    qDebug() << "MinVal:    " << MinVal;
    qDebug() << "MaxVal:    " << MaxVal;
}

// ---------------------------------------------------------------- INDEX

ChunkInfoIndexer::ChunkInfoIndexer(quint32 id) : Chunk(id)
{
    ChunkTyp = CT_INDEX;
}

void ChunkInfoIndexer::appendHead(QByteArray &out) const
{
    Chunk::appendHead(out);
    bytes::put<qint64>(out, FileIndex);
}

// The 64-bit number after the common fields gives 20 bytes, the same length as a DATA head, so the
// length alone does not tell the two apart.
qint64 ChunkInfoIndexer::readHead(const uchar *&cursor)
{
    Chunk::readHead(cursor);
    FileIndex = bytes::get<qint64>(cursor);
    return 20;
}

void ChunkInfoIndexer::print() const
{
    printBase();
    qDebug() << "FileIndex:   " << FileIndex;
}

// ---------------------------------------------------------------- ScanLineBlock

ScanLineBlock::ScanLineBlock() : motion(cv::Mat_<double>::eye(4, 4))
{}

ScanLineBlock::~ScanLineBlock() = default;

// Makes a deep copy: assigning a cv::Mat would share its pixels, and a change in one block would
// show in the other, hence the clones. A null target is ignored. A member added to the class has
// to be added here too, or the target keeps its old value.
void ScanLineBlock::copyTo(std::shared_ptr<ScanLineBlock> target) const
{
    if (!target)
        return;
    target->X = X.clone();
    target->Y = Y.clone();
    target->Z = Z.clone();
    target->reflectance = reflectance.clone();
    target->color = color.clone();
    target->valid = valid.clone();
    target->rowStart = rowStart;
    target->rowEnd = rowEnd;
    target->colStart = colStart;
    target->colEnd = colEnd;
    target->scanID = scanID;
    target->scanName = scanName;
    target->clusterName = clusterName;
    target->isOrigin = isOrigin;
    target->motion = motion.clone();
    target->inclinometer = inclinometer.clone();
    target->rows = rows;
    target->cols = cols;
    target->sourceType = sourceType;
    target->hasError = hasError;
    target->maxRange = maxRange;
    target->pointAccuracy = pointAccuracy;
}

// Interleaves the three planes into one three-channel matrix. When X is empty or the sizes differ,
// the result is a matrix of zeros with the size of X, so a caller sees no error and cannot tell it
// from points at the origin.
cv::Mat ScanLineBlock::getXYZ() const
{
    if (X.empty() || X.size() != Y.size() || X.size() != Z.size())
        return cv::Mat(X.rows, X.cols, CV_64FC3, cv::Scalar::all(0));
    cv::Mat out;
    std::vector<cv::Mat> parts{X, Y, Z};
    cv::merge(parts, out);
    return out;
}

// Gives one column per cell, row by row through the block, with x, y and z in rows 0 to 2 and, if
// homogeneous, ones in row 3. A matrix that is empty or smaller than 3 x 4 counts as identity.
// Planes of different totals yield zero coordinates. The planes must be continuous, as reshape to
// one row demands, and hold doubles, as they are read through double pointers.
void ScanLineBlock::getXYZTransformed(cv::Mat &out, cv::Mat m, bool homogeneous) const
{
    const int n = int(X.total());
    out.create(homogeneous ? 4 : 3, n, CV_64F);
    if (homogeneous)
        out.row(3).setTo(1.0);
    if (n == 0 || Y.total() != X.total() || Z.total() != X.total()) {
        out.rowRange(0, 3).setTo(0.0);
        return;
    }
    const cv::Mat x = X.reshape(1, 1), y = Y.reshape(1, 1), z = Z.reshape(1, 1);
    bool identity = true;
    cv::Mat_<double> mm;
    if (!m.empty() && m.rows >= 3 && m.cols >= 4) {
        m.convertTo(mm, CV_64F);
        // Compared exactly, without tolerance: a motion that differs from identity by a rounding
        // error is still applied. The fourth row, if present, counts in this test but not in the
        // transformation below.
        for (int r = 0; r < mm.rows && identity; ++r)
            for (int c = 0; c < mm.cols && identity; ++c)
                identity = mm(r, c) == (r == c ? 1.0 : 0.0);
    }
    if (identity) {
        x.copyTo(out.row(0));
        y.copyTo(out.row(1));
        z.copyTo(out.row(2));
        return;
    }
    double *ox = out.ptr<double>(0), *oy = out.ptr<double>(1), *oz = out.ptr<double>(2);
    const double *px = x.ptr<double>(), *py = y.ptr<double>(), *pz = z.ptr<double>();
    // Applies rotation and translation with no division by a fourth coordinate. With an identity
    // rotation and 5 in the last column of row 0, the point (1, 2, 3) becomes (6, 2, 3).
    for (int i = 0; i < n; ++i) {
        const double a = px[i], b = py[i], c = pz[i];
        ox[i] = mm(0, 0) * a + mm(0, 1) * b + mm(0, 2) * c + mm(0, 3);
        oy[i] = mm(1, 0) * a + mm(1, 1) * b + mm(1, 2) * c + mm(1, 3);
        oz[i] = mm(2, 0) * a + mm(2, 1) * b + mm(2, 2) * c + mm(2, 3);
    }
}

void ScanLineBlock::print() const
{
    auto e = [](const cv::Mat &m) { return int(!m.empty()); };
    qDebug() << "--- SLB ---";
    qDebug() << "ScannerID   : " << scanID;
    qDebug() << "ScanName    : " << scanName;
    qDebug() << "IsOrigin    : " << isOrigin;
    qDebug() << "Rows/Cols   : " << rows << " " << cols;
    qDebug() << "NumberPoints: " << X.total();
    qDebug().nospace() << "R|C         : " << rowStart << "->" << rowEnd << " | " << colStart
                       << "->" << colEnd << "(" << (qint64(rowEnd) - rowStart + 1) << "x"
                       << (qint64(colEnd) - colStart + 1) << ")";
    qDebug() << "XYZ V       : " << e(X) << e(Y) << e(Z) << e(valid) << " Types: " << X.type()
             << Y.type() << Z.type() << valid.type();
    qDebug() << "Totals      : " << X.total() << Y.total() << Z.total() << valid.total()
             << reflectance.total() << color.total();
    qDebug() << "ReCo        : " << e(reflectance) << e(color) << " Types: " << reflectance.type()
             << color.type() << reflectance.total() << color.total();
    qDebug() << "MatSize R/C : " << X.rows << X.cols;
    qDebug() << "Motion      : ";
    for (int r = 0; r < motion.rows; ++r) {
        // A QDebug prints when it is destroyed, so one object per pass puts each matrix row on a
        // line of its own.
        QDebug line = qDebug();
        for (int c = 0; c < motion.cols; ++c)
            line << motion(r, c);
    }
    // Sums the values of the mask, which equals the number of valid cells only if these are marked
    // with 1.
    qDebug() << "Valids      : " << (valid.empty() ? 0.0 : cv::sum(valid)[0]) << " of "
             << valid.total();
}

// ---------------------------------------------------------------- ZSTDImage

namespace {

// Picks whichever of left, above and above-left lies nearest to a + b - c; ties go to a, then b.
// For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is taken.
// Reader and writer must break ties alike, or the rows no longer restore.
inline int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    if (pb <= pc)
        return b;
    return c;
}

// The prediction of byte i under filter F; a is the byte d before in the same
// row, b the byte above, c the byte above a (all 0 outside the image).
template <int F> inline uchar predict(int a, int b, int c)
{
    if (F == 1)
        return uchar(a);
    if (F == 2)
        return uchar(b);
    // The sum is formed as int, so 255 + 255 halves to 255 instead of wrapping at 8 bits.
    if (F == 3)
        return uchar((a + b) >> 1);
    return uchar(paeth(a, b, c));
}

// Filters one row with F into out; returns the row's score. prev is a row of
// zeros for the first image row.
template <int F> quint64 filterRow(const uchar *raw, const uchar *prev, uchar *out, qint64 n, int d)
{
    quint64 score = 0;
    for (qint64 i = 0; i < n; ++i) {
        const int a = i >= d ? raw[i - d] : 0;
        const int c = i >= d ? prev[i - d] : 0;
        // The difference wraps modulo 256 and unfilterRow() adds it back with the same wrap: raw 3
        // with prediction 5 is stored as 254, and 254 + 5 gives 3 again.
        const uchar v = uchar(raw[i] - predict<F>(a, prev[i], c));
        out[i] = v;
        // Small steps in either direction score low: a stored 1 costs 1 and a stored 254, which is
        // a step of -2, costs 1. A low sum marks a row of many small residues, which tends to
        // compress better.
        score += v < 128 ? v : 255 - v;
    }
    return score;
}

// Has to run from left to right, since the prediction reads bytes of dst that were restored
// earlier in the same row. prev is the restored row above, not its filtered form.
template <int F> void unfilterRow(uchar *dst, const uchar *f, const uchar *prev, qint64 n, int d)
{
    for (qint64 i = 0; i < n; ++i) {
        const int a = i >= d ? dst[i - d] : 0;
        const int c = i >= d ? prev[i - d] : 0;
        dst[i] = uchar(f[i] + predict<F>(a, prev[i], c));
    }
}

} // namespace

// Tries five filters on every row and keeps the one with the lowest score. A row comes out one
// byte longer, with the filter number in front: 3 colour pixels are 9 bytes and give 10.
cv::Mat ZSTDImage::filterRows(const cv::Mat &image)
{
    const cv::Mat img = image.isContinuous() ? image : image.clone();
    // The distance to the left neighbour is the size of one channel, not of a pixel. For 8-bit
    // colour that is the byte just before, which belongs to another channel; for doubles it is the
    // same byte of the previous value. decompress() passes the same distance.
    const int d = int(img.elemSize1());
    const qint64 rowBytes = qint64(img.cols) * qint64(img.elemSize());
    cv::Mat out(img.rows, int(rowBytes + 1), CV_8U);
    // One scratch row per filter, reused for every image row.
    cv::Mat scratch(5, int(std::max<qint64>(rowBytes, 1)), CV_8U);
    const std::vector<uchar> zeros(size_t(std::max<qint64>(rowBytes, 1)), 0);
    for (int r = 0; r < img.rows; ++r) {
        const uchar *raw = img.ptr<uchar>(r);
        // Prediction uses the unfiltered row above, because that is what the reader has restored
        // by the time it gets to this row.
        const uchar *prev = r > 0 ? img.ptr<uchar>(r - 1) : zeros.data();
        quint64 scores[5] = {0, 0, 0, 0, 0};
        uchar *s0 = scratch.ptr<uchar>(0);
        // Filter 0 stores the bytes unchanged and is scored by their plain sum, without the
        // folding that filterRow() applies to values from 128 on.
        for (qint64 i = 0; i < rowBytes; ++i) {
            s0[i] = raw[i];
            scores[0] += raw[i];
        }
        scores[1] = filterRow<1>(raw, prev, scratch.ptr<uchar>(1), rowBytes, d);
        scores[2] = filterRow<2>(raw, prev, scratch.ptr<uchar>(2), rowBytes, d);
        scores[3] = filterRow<3>(raw, prev, scratch.ptr<uchar>(3), rowBytes, d);
        scores[4] = filterRow<4>(raw, prev, scratch.ptr<uchar>(4), rowBytes, d);
        // A later filter wins only when strictly better, so ties keep the lower number.
        int bestFilter = 0;
        for (int f = 1; f < 5; ++f)
            if (scores[f] < scores[bestFilter])
                bestFilter = f;
        uchar *o = out.ptr<uchar>(r);
        o[0] = uchar(bestFilter);
        if (rowBytes > 0)
            std::memcpy(o + 1, scratch.ptr<uchar>(bestFilter), size_t(rowBytes));
    }
    return out;
}

// Restores one row from its filtered bytes, the filter number already taken off. previous is the
// restored row above, or null for the first row. An unknown filter number returns false and leaves
// dst untouched.
bool ZSTDImage::unfilterRows(uchar *dst, const uchar *filtered, const uchar *previous, int d,
                             int filter, qint64 length)
{
    std::vector<uchar> zeros;
    // Filters 2 to 4 read the row above, so the first row gets zeros in its place, as in
    // filterRows(). Filters 0 and 1 never look at it and are spared the allocation.
    if (!previous && filter >= 2) {
        zeros.assign(size_t(std::max<qint64>(length, 1)), 0);
        previous = zeros.data();
    }
    switch (filter) {
    case 0:
        std::memcpy(dst, filtered, size_t(length));
        return true;
    case 1:
        for (qint64 i = 0; i < length; ++i)
            dst[i] = uchar(filtered[i] + (i >= d ? dst[i - d] : 0));
        return true;
    case 2:
        unfilterRow<2>(dst, filtered, previous, length, d);
        return true;
    case 3:
        unfilterRow<3>(dst, filtered, previous, length, d);
        return true;
    case 4:
        unfilterRow<4>(dst, filtered, previous, length, d);
        return true;
    default:
        return false;
    }
}

// Appends header and compressed frame to out; what the vector held before stays in front. If zstd
// fails, the vector is cut back to its old length, so no half image remains.
bool ZSTDImage::compress(const cv::Mat &image, std::vector<unsigned char> &out, int level)
{
    if (image.empty() || image.channels() > 0xffff)
        return false;
    const cv::Mat filtered = filterRows(image);
    const size_t srcSize = filtered.total();
    const size_t bound = ZSTD_compressBound(srcSize);
    const size_t start = out.size();
    // Room for the worst case zstd names for this input; the vector is cut to the real size once
    // the frame is written.
    out.resize(start + size_t(kHeaderSize) + bound);
    QByteArray head;
    bytes::put<quint32>(head, kMagic);
    // The header describes the image, not the filtered matrix, which is a byte wider per row. Its
    // fields add up to 16 bytes, and kHeaderSize must agree with that because the copy below takes
    // this many.
    bytes::put<quint32>(head, quint32(image.cols));
    bytes::put<quint32>(head, quint32(image.rows));
    bytes::put<quint16>(head, quint16(image.channels()));
    bytes::put<quint16>(head, quint16(image.elemSize1()));
    std::memcpy(out.data() + start, head.constData(), size_t(kHeaderSize));
    const size_t n = ZSTD_compress(out.data() + start + size_t(kHeaderSize), bound,
                                   filtered.ptr<uchar>(), srcSize, level);
    if (ZSTD_isError(n)) {
        qWarning() << Q_FUNC_INFO << "Error: Compress Zstd Image" << ZSTD_getErrorName(n);
        out.resize(start);
        return false;
    }
    out.resize(start + size_t(kHeaderSize) + n);
    return true;
}

// Checks the length and the magic but not the sizes, so zero or huge dimensions pass and are left
// to the caller. On failure the header is not changed.
bool ZSTDImage::readHeader(const unsigned char *data, qint64 length, Header &header)
{
    if (!data || length < kHeaderSize)
        return false;
    const uchar *p = data;
    if (bytes::get<quint32>(p) != kMagic)
        return false;
    header.cols = bytes::get<quint32>(p);
    header.rows = bytes::get<quint32>(p);
    header.channels = bytes::get<quint16>(p);
    header.bytesPerChannel = bytes::get<quint16>(p);
    return true;
}

// Reports failure by throwing std::logic_error, never by an empty image. Errors inside the try
// block are logged with their reason and thrown again under one general message.
cv::Mat ZSTDImage::decompress(const unsigned char *data, qint64 length)
{
    Header h;
    if (!readHeader(data, length, h) || h.cols == 0 || h.rows == 0 || h.channels == 0 ||
        h.bytesPerChannel == 0)
        throw std::logic_error("ZSTD decomprees not supported");
    try {
        // The header stores channels and bytes per channel but no element type, so each pair
        // stands for one type: 8 bytes mean double, not a 64-bit integer. A further image type
        // needs its own pair here.
        int type = -1;
        if (h.channels == 1 && h.bytesPerChannel == 1)
            type = CV_8U;
        else if (h.channels == 1 && h.bytesPerChannel == 8)
            type = CV_64F;
        else if (h.channels == 3 && h.bytesPerChannel == 1)
            type = CV_8UC3;
        if (type < 0)
            throw std::logic_error("ZSTD decomprees Mat typer not supported");
        // Sizes come from the file: bound them before anything is allocated.
        if (qint64(h.rows) * qint64(h.cols) > kMaxBlockCells || h.rows > quint32(INT_MAX) ||
            h.cols > quint32(INT_MAX))
            throw std::logic_error("ZSTD image too large");
        const qint64 rowBytes = qint64(h.channels) * h.bytesPerChannel * qint64(h.cols);
        // One filter byte per row comes on top of the pixels: 10 rows of 100 doubles are 10 * (800
        // + 1) = 8010 bytes.
        const qint64 expected = qint64(h.rows) * (rowBytes + 1);
        const unsigned char *frame = data + kHeaderSize;
        const size_t frameLen = size_t(length - kHeaderSize);
        const unsigned long long declared = ZSTD_getFrameContentSize(frame, frameLen);
        // Compared before the buffer is allocated, so a frame that does not fit the header costs
        // no memory. For an unknown or unreadable size zstd returns special, very large values,
        // which fail here as well.
        if (declared != (unsigned long long)expected) {
            qWarning() << Q_FUNC_INFO << "ZSTD decompress: " << declared << " vs " << expected;
            throw std::logic_error("ZSTD frame size differs from the image size");
        }
        cv::Mat filtered(int(h.rows), int(rowBytes + 1), CV_8U);
        const size_t n = ZSTD_decompress(filtered.data, size_t(expected), frame, frameLen);
        if (ZSTD_isError(n) || n != size_t(expected)) {
            qWarning() << Q_FUNC_INFO << "ZSTD decompress size wrong";
            throw std::logic_error("ZSTD decompress size wrong");
        }
        cv::Mat image(int(h.rows), int(h.cols), type);
        // Rows must be restored from top to bottom, as each may be predicted from the finished row
        // above it in image.
        for (int r = 0; r < image.rows; ++r) {
            const uchar *f = filtered.ptr<uchar>(r);
            if (!unfilterRows(image.ptr<uchar>(r), f + 1, r > 0 ? image.ptr<uchar>(r - 1) : nullptr,
                              h.bytesPerChannel, f[0], rowBytes))
                throw std::logic_error("unknown row filter");
        }
        return image;
    } catch (const std::exception &e) {
        qWarning() << Q_FUNC_INFO << e.what();
        throw std::logic_error("Error in ZSTD decompression");
    }
}

// ---------------------------------------------------------------- layers

namespace {

bool isCoordinate(quint32 t)
{
    return t == LT_X || t == LT_Y || t == LT_Z;
}

// The level applies to zstd; PNG uses a fixed setting. A compression that is neither of the two,
// NONE included, returns false.
bool encodeImage(const cv::Mat &image, quint32 compress, int level, std::vector<uchar> &out)
{
    if (compress == CM_PNG || compress == CM_PNGQ) {
        if (cv::pngEncode(image, 3, out))
            return true;
        qWarning() << Q_FUNC_INFO << "PNG encoding failed" << image.type();
        return false;
    }
    if (compress == CM_ZSTD || compress == CM_ZSTDQ)
        return ZSTDImage::compress(image, out, level);
    return false;
}

// Decodes one payload into an image of exactly rows x cols and type, checking
// the stored size before anything of that size is allocated.
cv::Mat decodeImage(const ChunkData &data, quint32 compress, qint64 rows, qint64 cols, int type)
{
    if (data.ChunkTyp != CT_DATA || !data.dataOk || !data.DataPtr)
        throw std::logic_error("missing or damaged DATA chunk");
    cv::Mat image;
    if (compress == CM_PNG || compress == CM_PNGQ) {
        // Width and height stand big-endian at bytes 16 and 20 of a PNG's IHDR.
        const uchar *p = data.DataPtr;
        // A PNG starts with an 8-byte signature and a 4-byte chunk length, so the name IHDR stands
        // at byte 12. 24 bytes are needed to reach the end of the height.
        if (data.DataLen < 24 || std::memcmp(p + 12, "IHDR", 4) != 0)
            throw std::logic_error("not a PNG image");
        const qint64 w = qFromBigEndian<quint32>(p + 16), h = qFromBigEndian<quint32>(p + 20);
        if (w != cols || h != rows)
            throw std::logic_error("PNG size differs from the block range");
        image = cv::pngDecode(data.DataPtr, size_t(data.DataLen), cv::PngColour::AnyColor, false);
    } else if (compress == CM_ZSTD || compress == CM_ZSTDQ) {
        ZSTDImage::Header h;
        if (!ZSTDImage::readHeader(data.DataPtr, data.DataLen, h) || h.rows != rows ||
            h.cols != cols)
            throw std::logic_error("zstd image size differs from the block range");
        image = ZSTDImage::decompress(data.DataPtr, data.DataLen);
    } else {
        throw std::logic_error("unknown compression");
    }
    // A payload may have the right size and still hold another pixel type, for instance colour
    // where a single byte plane is expected; the callers rely on the exact type.
    if (image.rows != rows || image.cols != cols || image.type() != type)
        throw std::logic_error("decoded image differs from the block range or type");
    return image;
}

} // namespace

// Estimates the memory for decoding one layer from its head alone, before any payload is touched.
// An X layer of 1000 x 1000 cells in 3 planes counts 1000000 * (3 + 1 + 8) + 1000 = 12001000
// bytes. QuantiL is capped at 8 because it comes from the file. Layer types that decodeLayer()
// does not decode count 0.
qint64 decodeBytes(const ChunkRectlinLayer &rect)
{
    const qint64 rows = rect.rangeRows(), cells = rows * rect.rangeCols();
    switch (rect.LayerType) {
    case LT_X:
    case LT_Y:
    case LT_Z:
        // Every plane, one plane's filtered frame (a filter byte per row) and
        // the doubles.
        return cells * (qint64(std::min<quint32>(rect.QuantiL, 8)) + 1 + 8) + rows;
    // Three bytes per pixel, once for the image and once for its filtered rows, plus the filter
    // bytes.
    case LT_COLOR:
        return cells * 3 * 2 + rows;
    case LT_REFL:
    case LT_VALID:
        return cells * 2 + rows;
    default:
        return 0;
    }
}

namespace {
// Zero means that no budget was set and the machine's own applies. Atomic, since it may be set
// while another thread decodes.
std::atomic<qint64> budgetOverride{0};

// An eighth of the physical memory, or 1 GiB if the system does not tell; a limit on the address
// space lowers it to a quarter of that limit. With 16 GiB of memory this is 2 GiB, and with an
// address space limited to 4 GiB it is 1 GiB.
qint64 machineBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    qint64 budget = pages > 0 && pageSize > 0 ? qint64(pages) * pageSize / 8 : qint64(1) << 30;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        budget = std::min<qint64>(budget, qint64(limit.rlim_cur / 4));
    return budget;
}
} // namespace

qint64 decodeBudget()
{
    const qint64 set = budgetOverride.load();
    if (set > 0)
        return set;
    // Worked out at the first call that needs it and then kept, so a process limit changed later
    // has no effect.
    static const qint64 machine = machineBudget();
    return machine;
}

// Takes effect for the decodeBudget() calls that follow, on all threads. Zero or a negative number
// goes back to the machine's budget.
void setDecodeBudget(qint64 bytes)
{
    budgetOverride.store(std::max<qint64>(0, bytes));
}

namespace {

// The layer's least and greatest value, as cv::minMaxLoc gives them. The
// cells known empty (all +0.0) are taken at once: they only bring 0 in, when
// the points leave no doubt which 0 that is (no zero, no NaN among them).
void layerRange(const cv::Mat &values, qint64 filled, double &mn, double &mx)
{
    const qint64 total = qint64(values.total());
    // The shortcut needs the filled cells in front and the matrix in one piece, as the first
    // filled values are viewed as a single row without copying. With none or all cells filled
    // there is nothing to gain.
    if (filled > 0 && filled < total && values.isContinuous()) {
        const cv::Mat points(1, int(filled), values.type(), values.data);
        cv::minMaxLoc(points, &mn, &mx);
        if (mn != 0.0 && mx != 0.0 && cv::checkRange(points, true)) {
            // The empty cells contribute a 0: points from 2.5 to 7 give the range 0 to 7, points
            // from -3 to 4 keep theirs.
            mn = std::min(mn, 0.0);
            mx = std::max(mx, 0.0);
            return;
        }
    }
    cv::minMaxLoc(values, &mn, &mx);
}

} // namespace

// Fills rect, payloads and data together. The chunks in data point into payloads, so that vector
// must outlive them and must not be changed. filled is the number of leading cells that hold
// points, negative when unknown; the cells after them must be +0.0. Layer types without an
// encoding succeed with no chunks and QuantiL 0. After a failure data is empty, but payloads and
// rect may be partly filled.
bool encodeLayer(const cv::Mat &layer, ChunkRectlinLayer &rect, int zstdLevel,
                 QList<std::shared_ptr<ChunkData>> &data, std::vector<std::vector<uchar>> &payloads,
                 qint64 filled)
{
    data.clear();
    payloads.clear();
    QList<cv::Mat> images;
    if (isCoordinate(rect.LayerType)) {
        cv::Mat values = layer;
        if (values.depth() != CV_64F && values.depth() != CV_32F)
            layer.convertTo(values, CV_64F);
        double mn = 0.0, mx = 0.0;
        layerRange(values, filled, mn, mx);
        rect.MinVal = mn;
        rect.MaxVal = mx;
        // A reader takes no more than 8 byte planes: a file with more would be
        // written whole and never read again.
        const int planes = cv::quantisationBits(mn, mx, rect.Quanti) / 8 + 1;
        // Written as a negation so that a NaN step is refused too. On planes: 63 bits give 63 / 8
        // + 1 = 8 and pass, 64 bits give 9 and are refused.
        if (!(rect.Quanti > 0.0) || !std::isfinite(rect.Quanti) || planes > 8) {
            qWarning() << Q_FUNC_INFO << "ERROR: coordinates from" << mn << "to" << mx
                       << "in steps of" << rect.Quanti << "need" << planes
                       << "byte planes, more than the 8 a scan file holds;"
                       << "a larger maximum error or smaller coordinates are needed";
            return false;
        }
        // SIZE_MAX stands for an unknown count, as the parameter is unsigned and cannot carry the
        // negative value.
        const size_t known = filled >= 0 ? size_t(filled) : SIZE_MAX;
        if (!cv::quantisize(values, images, mn, mx, rect.Quanti, kInvalidMarker, known))
            return false;
        rect.QuantiL = quint32(images.size());
    } else if (rect.LayerType == LT_REFL || rect.LayerType == LT_COLOR ||
               rect.LayerType == LT_VALID) {
        images.append(layer);
        rect.QuantiL = 1;
    } else {
        rect.QuantiL = 0;
        return true;
    }
    payloads.resize(size_t(images.size()));
    for (int i = 0; i < images.size(); ++i) {
        if (!encodeImage(images[i], rect.Compress, zstdLevel, payloads[size_t(i)]))
            return false;
        // DataLen is a 32-bit field; a longer payload would be stored with a truncated length.
        if (payloads[size_t(i)].size() > 0xffffffffull) {
            qWarning() << Q_FUNC_INFO << "payload larger than a DATA chunk can hold";
            return false;
        }
    }
    // Runs after all payloads are finished, because setPayload() takes the address and the
    // checksum of the final bytes.
    for (auto &p : payloads) {
        auto chunk = std::make_shared<ChunkData>(0);
        chunk->setPayload(p.data(), quint32(p.size()));
        data.append(chunk);
    }
    return true;
}

// Does not pass decoding errors on as exceptions: it logs them, sets ok to false and returns zeros
// of the layer's size and type, so the other layers of the block still line up. A head whose range
// is refused gives an empty matrix. A layer type it does not decode also gives an empty matrix,
// but with ok left true, so ok alone does not promise data.
cv::Mat decodeLayer(const ChunkRectlinLayer &rect, const QList<std::shared_ptr<ChunkData>> &data,
                    bool *ok)
{
    const qint64 rows = rect.rangeRows(), cols = rect.rangeCols();
    // A head that fails these gets no zero image of its range either.
    const bool sane = rows > 0 && cols > 0 && rows * cols <= kMaxBlockCells &&
                      decodeBytes(rect) <= decodeBudget();
    if (ok)
        *ok = true;
    try {
        if (!sane)
            throw std::logic_error("RECTLIN range is empty or decodes to more than allowed");
        switch (rect.LayerType) {
        case LT_X:
        case LT_Y:
        case LT_Z: {
            // Eight planes are the most that encodeLayer() writes. Chunks beyond QuantiL are
            // ignored, missing ones are an error.
            if (rect.QuantiL < 1 || rect.QuantiL > 8 || data.size() < int(rect.QuantiL))
                throw std::logic_error("wrong number of byte planes");
            // A NaN or infinity in the head would otherwise spread into every coordinate of the
            // layer.
            if (!std::isfinite(rect.MinVal) || !std::isfinite(rect.Quanti))
                throw std::logic_error("quantisation is not finite");
            QList<cv::Mat> planes;
            for (quint32 i = 0; i < rect.QuantiL; ++i)
                planes.append(decodeImage(*data[int(i)], rect.Compress, rows, cols, CV_8U));
            cv::Mat out(int(rows), int(cols), CV_64F);
            if (!cv::dequantisize(planes, out, rect.MinVal, rect.Quanti, 0.0))
                throw std::logic_error("dequantisation failed");
            return out;
        }
        case LT_REFL:
        case LT_VALID:
        case LT_COLOR:
            if (rect.QuantiL < 1 || data.isEmpty())
                throw std::logic_error("missing DATA chunk");
            return decodeImage(*data.first(), rect.Compress, rows, cols,
                               rect.LayerType == LT_COLOR ? CV_8UC3 : CV_8U);
        default:
            return cv::Mat();
        }
    } catch (const std::exception &e) {
        if (ok)
            *ok = false;
        qWarning() << Q_FUNC_INFO << " Decompress failed!" << e.what();
        rect.print();
        qWarning() << Q_FUNC_INFO << " Set result matrix to zero";
        int type = -1;
        switch (rect.LayerType) {
        case LT_X:
        case LT_Y:
        case LT_Z:
            type = CV_64F;
            break;
        case LT_REFL:
        case LT_VALID:
            type = CV_8U;
            break;
        case LT_REFLF:
            type = CV_32F;
            break;
        case LT_COLOR:
            type = CV_8UC3;
            break;
        default:
            qWarning() << Q_FUNC_INFO << "Not defined";
            return cv::Mat();
        }
        // The range itself was refused, so a zero image of that size could be the very allocation
        // the check is there to prevent.
        if (!sane)
            return cv::Mat();
        return cv::Mat::zeros(int(rows), int(cols), type);
    }
}

} // namespace vyx
