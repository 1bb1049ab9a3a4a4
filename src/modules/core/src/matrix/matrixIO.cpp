#include "matrix/matrixIO.h"

#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixPng.h"
#include "matrix/matrixhelp.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QIODevice>
#include <QImage>
#include <QPair>
#include <QSaveFile>
#include <QtEndian>

#include <opencv2/imgproc.hpp>

// For the stable input buffer of a stream, in the library since 1.4.6.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <unistd.h>

namespace {

bool validType(qint32 type)
{
    return type >= 0 && type <= CV_MAT_TYPE_MASK && CV_MAT_DEPTH(type) <= CV_16F;
}

// The element bytes of a matrix whose header came from outside. Sizes whose
// product does not fit 64 bits are refused: OpenCV would allocate the wrapped
// (small) count yet describe the full size, and every later access would run
// past the storage.
bool matrixBytes(qint32 rows, qint32 cols, qint32 type, quint64 &bytes)
{
    if (!validType(type) || rows < 0 || cols < 0)
        return false;
    quint64 total = 0;
    return !__builtin_mul_overflow(quint64(rows), quint64(cols), &total) &&
           !__builtin_mul_overflow(total, quint64(CV_ELEM_SIZE(type)), &bytes);
}

// Qt's raw-data calls take int lengths; larger matrices go in pieces.
constexpr qint64 kRawChunk = qint64(1) << 30;

bool writeRaw(QDataStream &stream, const uchar *data, qint64 len)
{
    while (len > 0) {
        const int n = int(std::min(len, kRawChunk));
        if (stream.writeRawData(reinterpret_cast<const char *>(data), n) != n)
            return false;
        data += n;
        len -= n;
    }
    return true;
}

bool readRaw(QDataStream &stream, uchar *data, qint64 len)
{
    while (len > 0) {
        const int n = int(std::min(len, kRawChunk));
        if (stream.readRawData(reinterpret_cast<char *>(data), n) != n)
            return false;
        data += n;
        len -= n;
    }
    return true;
}

template <typename T> void writeScalar(QDebug &dbg, const uchar *p)
{
    dbg << *reinterpret_cast<const T *>(p);
}

template <> void writeScalar<uchar>(QDebug &dbg, const uchar *p)
{
    dbg << int(*p);
}

template <typename T> void writeTuple(QDebug &dbg, const uchar *p, int n)
{
    const T *v = reinterpret_cast<const T *>(p);
    dbg << "(";
    for (int k = 0; k < n; ++k) {
        if (k > 0)
            dbg << ",";
        if constexpr (std::is_same_v<T, uchar>)
            dbg << int(v[k]);
        else
            dbg << v[k];
    }
    dbg << ") ";
}

// One element of the debug form; false for types that have no debug form.
bool writeElement(QDebug &dbg, int type, const uchar *p, int row, int col)
{
    switch (type) {
    case CV_8UC1:
        writeScalar<uchar>(dbg, p);
        dbg << " ";
        return true;
    case CV_32S:
        writeScalar<int>(dbg, p);
        dbg << " ";
        return true;
    case CV_32F:
        writeScalar<float>(dbg, p);
        dbg << " ";
        return true;
    case CV_64F:
        writeScalar<double>(dbg, p);
        dbg << " ";
        return true;
    case CV_32SC2:
        dbg << "[" << row << "," << col << "] ";
        writeTuple<int>(dbg, p, 2);
        return true;
    case CV_32FC2:
        writeTuple<float>(dbg, p, 2);
        return true;
    case CV_64FC2:
        writeTuple<double>(dbg, p, 2);
        return true;
    case CV_8UC3:
        writeTuple<uchar>(dbg, p, 3);
        return true;
    case CV_32SC3:
        writeTuple<int>(dbg, p, 3);
        return true;
    case CV_32FC3:
        writeTuple<float>(dbg, p, 3);
        return true;
    case CV_64FC3:
        writeTuple<double>(dbg, p, 3);
        return true;
    case CV_8UC4:
        writeTuple<uchar>(dbg, p, 4);
        return true;
    default:
        return false;
    }
}

bool hasDebugForm(int type)
{
    switch (type) {
    case CV_8UC1:
    case CV_32S:
    case CV_32F:
    case CV_64F:
    case CV_32SC2:
    case CV_32FC2:
    case CV_64FC2:
    case CV_8UC3:
    case CV_32SC3:
    case CV_32FC3:
    case CV_64FC3:
    case CV_8UC4:
        return true;
    default:
        return false;
    }
}

void writeMultiDim(QDebug &dbg, const cv::Mat &m)
{
    const int s0 = m.size[0], s1 = m.size[1], s2 = m.size[2];
    dbg << "MultiDim " << s0 << " " << s1 << " " << s2 << "\n";
    const size_t elem = m.elemSize();
    for (int i = 0; i < s0; ++i) {
        dbg << "{";
        for (int j = 0; j < s1; ++j) {
            dbg << "[ ";
            const uchar *p = m.data + i * m.step[0] + j * m.step[1];
            for (int k = 0; k < s2; ++k)
                writeElement(dbg, m.type(), p + k * elem, i, j);
            dbg << " ]";
            if (j + 1 < s1)
                dbg << "\n";
        }
        dbg << "}"
            << "\n";
    }
}

} // namespace

QDataStream &operator<<(QDataStream &stream, const cv::Mat &m)
{
    const qint32 type = qint32(m.type());
    if (m.dims > 2) {
        // Only two-dimensional matrices have a stream form; -1 sizes let a
        // reader recognise and refuse the record.
        stream << type << qint32(-1) << qint32(-1);
        return stream;
    }
    stream << type << qint32(m.rows) << qint32(m.cols);
    if (m.data == nullptr || m.total() == 0)
        return stream;

    bool ok = true;
    if (m.isContinuous()) {
        ok = writeRaw(stream, m.data, qint64(m.total() * m.elemSize()));
    } else {
        // A matrix cut out of a larger one: its elements row by row, so the
        // record is the same as for a continuous copy.
        const qint64 rowBytes = qint64(m.cols) * qint64(m.elemSize());
        for (int r = 0; r < m.rows && ok; ++r)
            ok = writeRaw(stream, m.ptr(r), rowBytes);
    }
    if (!ok)
        stream.setStatus(QDataStream::WriteFailed);
    return stream;
}

QDataStream &operator>>(QDataStream &stream, cv::Mat &m)
{
    qint32 type = 0, rows = 0, cols = 0;
    stream >> type >> rows >> cols;
    m = cv::Mat();
    if (stream.status() != QDataStream::Ok)
        return stream;

    // The header comes from a file or another process: it must name an
    // OpenCV type and sizes whose bytes are actually there before anything is
    // allocated.
    quint64 bytes = 0;
    if (!matrixBytes(rows, cols, type, bytes)) {
        qDebug() << "operator>>(QDataStream&, cv::Mat&)"
                 << " Invalid matrix header" << type << rows << cols;
        stream.setStatus(QDataStream::ReadCorruptData);
        return stream;
    }
    if (bytes > 0) {
        const QIODevice *device = stream.device();
        const qint64 left = device ? device->bytesAvailable() : 0;
        if (left < 0 || bytes > quint64(left)) {
            qDebug() << "operator>>(QDataStream&, cv::Mat&)"
                     << " Matrix larger than the data left" << rows << cols << type << left;
            stream.setStatus(QDataStream::ReadCorruptData);
            return stream;
        }
    }

    cv::Mat fresh(rows, cols, type);
    if (bytes > 0 && !readRaw(stream, fresh.data, qint64(bytes))) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return stream;
    }
    m = fresh;
    return stream;
}

QDebug operator<<(QDebug dbg, const cv::Mat &m)
{
    dbg.nospace();
    dbg << qSetRealNumberPrecision(15);
    const int type = m.type();
    if (m.dims > 2 && (m.depth() == CV_32F || m.depth() == CV_64F) && m.channels() == 1 &&
        m.dims == 3) {
        writeMultiDim(dbg, m);
    } else if (m.dims > 2 || !hasDebugForm(type)) {
        dbg << "Matrix type output not defined (" << type << ")";
    } else {
        const size_t elem = m.elemSize();
        for (int r = 0; r < m.rows; ++r) {
            if (r > 0)
                dbg << "\n";
            dbg << "[ ";
            const uchar *row = m.ptr(r);
            for (int c = 0; c < m.cols; ++c)
                writeElement(dbg, type, row + c * elem, r, c);
            dbg << " ]";
        }
    }
    // space() switches the automatic blanks back on and writes one blank,
    // the state a debug stream is in after any item.
    dbg.space();
    return dbg;
}

QDebug operator<<(QDebug dbg, const cv::Scalar &s)
{
    dbg.nospace();
    dbg << qSetRealNumberPrecision(15);
    dbg << s[0] << " " << s[1] << " " << s[2] << " " << s[3];
    // space() switches the automatic blanks back on and writes one blank,
    // the state a debug stream is in after any item.
    dbg.space();
    return dbg;
}

QDebug operator<<(QDebug dbg, const std::string &s)
{
    dbg << QString::fromLatin1(s.data(), int(s.size()));
    return dbg;
}

namespace cv {

QString typeName(int type)
{
    switch (type) {
    case 0:
        return QStringLiteral("uchar");
    case 1:
        return QStringLiteral("char");
    case 4:
        return QStringLiteral("int");
    case 5:
        return QStringLiteral("float");
    case 6:
        return QStringLiteral("double");
    case 8:
        return QStringLiteral("uchar[2]");
    case 9:
        return QStringLiteral("char[2]");
    case 12:
        return QStringLiteral("int[2]");
    case 13:
        return QStringLiteral("float[2]");
    case 14:
        return QStringLiteral("double[2]");
    case 16:
        return QStringLiteral("uchar[3]");
    case 17:
        return QStringLiteral("char[3]");
    case 20:
        return QStringLiteral("int[3]");
    case 21:
        return QStringLiteral("float[3]");
    case 22:
        return QStringLiteral("double[3]");
    case 24:
        return QStringLiteral("uchar[4]");
    case 25:
        return QStringLiteral("char[4]");
    case 28:
        return QStringLiteral("int[4]");
    case 29:
        return QStringLiteral("float[4]");
    case 30:
        return QStringLiteral("double[4]");
    default:
        return QStringLiteral("unknown");
    }
}

void printMatrix(const cv::Mat &m, QString name, int precision, bool printValues)
{
    qDebug();
    QString header = name + QStringLiteral("  Mat<") + typeName(m.type()) + QStringLiteral("> ") +
                     QStringLiteral("(%1 x %2)").arg(m.rows).arg(m.cols);
    if (precision != -1)
        header += QStringLiteral(" P[%1]").arg(precision);
    qDebug() << header;
    if (!printValues)
        return;

    const int type = m.type();
    if (precision == -1 && type == CV_32SC2 && m.dims <= 2) {
        for (int r = 0; r < m.rows; ++r) {
            qDebug() << "[";
            const cv::Vec2i *row = m.ptr<cv::Vec2i>(r);
            for (int c = 0; c < m.cols; ++c)
                qDebug().nospace() << "(" << row[c][0] << " " << row[c][1] << ") ";
            qDebug() << "]";
        }
        return;
    }
    const bool perElement =
        precision != -1 && m.dims <= 2 &&
        (type == CV_64F || type == CV_64FC2 || type == CV_64FC3 || type == CV_32F);
    if (!perElement) {
        qDebug() << m << "\n";
        return;
    }
    const int channels = m.channels();
    for (int r = 0; r < m.rows; ++r) {
        qDebug() << "[";
        for (int c = 0; c < m.cols; ++c) {
            QDebug line = qDebug().nospace();
            line << qSetRealNumberPrecision(precision);
            if (type == CV_32F) {
                line << m.at<float>(r, c) << " ";
            } else if (channels == 1) {
                line << m.at<double>(r, c) << " ";
            } else {
                const double *v = m.ptr<double>(r) + c * channels;
                line << "(";
                for (int k = 0; k < channels; ++k)
                    line << (k > 0 ? "," : "") << v[k];
                line << ")";
            }
        }
        qDebug() << "]";
    }
}

void printPose(cv::Mat_<double> params, QString name, cv::Mat_<double> covariance)
{
    if (params.data == nullptr || params.total() == 0 || params.dims == 0 || params.total() < 6) {
        qDebug() << "Empty Pose";
        return;
    }
    if (name.isEmpty())
        name = QStringLiteral("Motion");
    if (!params.isContinuous())
        params = params.clone();
    if (!covariance.empty() && !covariance.isContinuous())
        covariance = covariance.clone();

    const double toDeg = 180.0 / M_PI;
    qDebug();
    for (int i = 0; i < params.rows / 6; ++i) {
        cv::Mat p(6, 1, CV_64F);
        cv::setSubMatrix(params, uint32_t(6 * i), 0, 6, 1, 0, 0, p);
        cv::Mat C = cv::Mat::eye(6, 6, CV_64F);
        const bool withSig = !covariance.empty();
        if (withSig)
            cv::setSubMatrix(covariance, uint32_t(6 * i), uint32_t(6 * i), 6, 6, 0, 0, C);
        auto v = [&p](int k) { return p.at<double>(k); };
        auto sig = [&C](int k) { return std::sqrt(C.at<double>(k, k)); };

        qDebug() << qSetRealNumberPrecision(15) << name << " Scan " << i;
        const char *labels[6] = {"X: ", "Y: ", "Z: ", "O: ", "P: ", "K: "};
        for (int k = 0; k < 6; ++k) {
            const bool angle = k >= 3;
            const double scale = angle ? toDeg : 1.0;
            {
                QDebug line = qDebug();
                line << qSetRealNumberPrecision(15);
                if (k > 0)
                    line << "\n";
                line << labels[k] << v(k) * scale << (angle ? "  [deg]" : "  [m]");
            }
            if (withSig) {
                qDebug() << qSetRealNumberPrecision(15) << "   sig: " << sig(k) * scale
                         << (angle ? "  [deg]" : "  m");
            }
        }
        qDebug();
    }
    qDebug();
}

} // namespace cv

// ---- Matrix files ----

namespace {

constexpr qint32 kQdimMagic = 0x5144494D;
constexpr qint32 kQdimBlockMagic = 0x5143494D;
constexpr qint32 kZstdMagic = 0x5A535444;
constexpr qint32 kRleMagic = 0x544D5031;
constexpr int kQdimHeaderSize = 88;
constexpr int kQdimBlockHeaderSize = 32;
constexpr int kZstdHeaderSize = 20;
constexpr int kRawHeaderSize = 12;
constexpr int kRleHeaderSize = 20;
// The piece of a compressed matrix file read or written at a time.
constexpr qint64 kZstdPiece = 1 << 20;

// Little-endian writer into a growing buffer.
class LeWriter
{
public:
    explicit LeWriter(std::vector<uchar> &buf) : m_buf(buf) {}
    void i32(qint32 v) { put(qToLittleEndian(v)); }
    void u32(quint32 v) { put(qToLittleEndian(v)); }
    void f64(double v)
    {
        quint64 bits;
        std::memcpy(&bits, &v, 8);
        put(qToLittleEndian(bits));
    }
    void bytes(const void *p, size_t n)
    {
        const uchar *b = static_cast<const uchar *>(p);
        m_buf.insert(m_buf.end(), b, b + n);
    }

private:
    template <typename T> void put(T v) { bytes(&v, sizeof(v)); }
    std::vector<uchar> &m_buf;
};

// Little-endian reads at a byte offset; callers check the offset against the
// size first.
qint32 le32(const uchar *p)
{
    return qFromLittleEndian<qint32>(p);
}

quint32 leU32(const uchar *p)
{
    return qFromLittleEndian<quint32>(p);
}

double le64f(const uchar *p)
{
    const quint64 bits = qFromLittleEndian<quint64>(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

float le32f(const uchar *p)
{
    const quint32 bits = qFromLittleEndian<quint32>(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

bool readWhole(const QString &path, QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    content = file.readAll();
    return file.error() == QFileDevice::NoError;
}

// Reads up to n bytes, fewer only at the end of the file: how many, -1 on
// an error.
qint64 readFully(QFile &file, uchar *to, qint64 n)
{
    qint64 done = 0;
    while (done < n) {
        const qint64 r = file.read(reinterpret_cast<char *>(to) + done, n - done);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

// The storage of a matrix whose header was checked against its file; an
// allocation that fails is reported, not thrown at the caller.
bool allocateMatrix(qint32 rows, qint32 cols, qint32 type, cv::Mat &m, const char *function)
{
    try {
        m.create(rows, cols, type);
        return true;
    } catch (const cv::Exception &e) {
        qDebug() << function << " ERROR" << e.what();
    } catch (const std::bad_alloc &) {
        qDebug() << function << " Out of memory" << rows << cols << type;
    }
    return false;
}

// Writes all n bytes; false on a short or failed write.
bool writeFully(QFileDevice &file, const uchar *from, qint64 n)
{
    while (n > 0) {
        const qint64 w = file.write(reinterpret_cast<const char *>(from), n);
        if (w <= 0)
            return false;
        from += w;
        n -= w;
    }
    return true;
}

// Writes through a temporary file renamed over the target, so the old file
// stays until the new one is whole: body writes the content and says whether
// all of it went. Every short or failed write is reported; a failure of the
// body's own (not the file's) the body reports.
template <typename Body>
bool saveWhole(const QString &path, const char *function, const QString &openMessage, Body body)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qDebug() << function << openMessage << path;
        return false;
    }
    if (!body(file)) {
        if (file.error() != QFileDevice::NoError)
            qDebug() << function << " Write failed" << path << file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        qDebug() << function << " Write failed" << path << file.errorString();
        return false;
    }
    return true;
}

// Writes straight into path, without syncing it to the disk: for files that
// live only as long as the process that writes them and that a failure
// leaves behind unread. A failed write removes what was written.
template <typename Body>
bool saveUnsynced(const QString &path, const char *function, const QString &openMessage, Body body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug() << function << openMessage << path;
        return false;
    }
    const bool written = body(file) && file.flush();
    if (!written) {
        qDebug() << function << " Write failed" << path << file.errorString();
        file.close();
        file.remove();
        return false;
    }
    // Some file systems report a write that did not fit (a full disk, a
    // quota) only when the file is closed.
    file.close();
    if (file.error() != QFileDevice::NoError) {
        qDebug() << function << " Write failed" << path << file.errorString();
        file.remove();
        return false;
    }
    return true;
}

// The element bytes of m, continuous.
cv::Mat continuousCopy(const cv::Mat &m)
{
    return m.isContinuous() ? m : m.clone();
}

void reportCheck(const char *file, int line, const char *condition, const char *detail)
{
    std::fprintf(stderr, "%s:%d CHECK(%s) failed: %s\n", file, line, condition, detail);
}

// The element bytes of a two-dimensional m, row after row.
bool writeElements(QFileDevice &file, const cv::Mat &m)
{
    if (m.data == nullptr || m.total() == 0)
        return true;
    const qint64 rowBytes = qint64(m.cols) * qint64(m.elemSize());
    if (m.isContinuous())
        return writeFully(file, m.data, rowBytes * m.rows);
    for (int r = 0; r < m.rows; ++r)
        if (!writeFully(file, m.ptr(r), rowBytes))
            return false;
    return true;
}

// Compresses the n bytes at data into file as one frame, a piece at a time.
bool writeFrame(QSaveFile &file, ZSTD_CCtx *stream, const uchar *data, size_t n)
{
    // No larger than the whole frame can be: a small tile zeroes no megabyte
    // on every swap-out. A piece of at least the bound still takes the frame
    // in one pass, as one call over the matrix does.
    std::vector<uchar> piece(std::min(size_t(kZstdPiece), ZSTD_compressBound(n)));
    ZSTD_inBuffer source{data, n, 0};
    for (size_t left = 1; left != 0;) {
        ZSTD_outBuffer target{piece.data(), piece.size(), 0};
        left = ZSTD_compressStream2(stream, &target, &source, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            reportCheck(__FILE__, __LINE__, "!ZSTD_isError(err)", ZSTD_getErrorName(left));
            return false;
        }
        if (!writeFully(file, piece.data(), qint64(target.pos)))
            return false;
    }
    return true;
}

// Deflate cannot expand input by more than about 1032:1, so a PNG of n bytes
// holds at most that many pixel bytes (plus a margin for tiny images); a block
// header that claims more is damaged and is refused before anything is
// allocated for it.
bool plausiblePngArea(qint64 area, qint64 pngSize)
{
    return area <= pngSize * 1100 + 65536;
}

// A zstd block of at most 128 KiB takes at least 4 bytes, which bounds the
// content a frame of n bytes can hold.
bool plausibleZstdContent(quint64 content, qint64 frameSize)
{
    return content <= quint64(frameSize) * 32768u + 131072u;
}

struct QdimBlock
{
    qint32 r0, r1, c0, c1;
    QList<QPair<qint64, qint32>> planes; // offset and size of each PNG
};

} // namespace

namespace cv {

bool SaveBlockQuantization(const QString &path, const cv::Mat &m, double step, double invalid,
                           int blockSize)
{
    const bool empty = m.data == nullptr || m.total() == 0 || m.dims == 0;
    if ((m.type() != CV_32F && m.type() != CV_64F) || !(step > 0.0) || empty || m.dims != 2 ||
        blockSize <= 0) {
        qDebug() << "cv::SaveBlockQuantization"
                 << " Error";
        return false;
    }
    double min = 0.0, max = 0.0;
    cv::matrixMinMaxIgnore(m, min, max, invalid);
    if ((max - min) / step > 9.223372036854775808e18) {
        qDebug() << "cv::SaveBlockQuantization"
                 << "Range can not be QUANTIZED into int64_t";
        return false;
    }

    const int bits = cv::quantisationBits(min, max, step);
    const int P = bits / 8 + 1;
    std::vector<uchar> buf;
    buf.reserve(size_t(P) * m.total() / 4 + kQdimHeaderSize);
    LeWriter w(buf);
    w.i32(kQdimMagic);
    w.i32(1);
    w.i32(m.rows);
    w.i32(m.cols);
    w.i32(m.type());
    w.u32(quint32(bits));
    w.f64(step);
    w.f64(min);
    w.f64(max);
    w.f64(invalid);
    w.i32(1);
    w.i32(1);
    const uchar reserved[24] = {};
    w.bytes(reserved, sizeof(reserved));

    QList<cv::Mat> planes;
    std::vector<uchar> png;
    for (int c0 = 0; c0 < m.cols; c0 += blockSize) {
        const int c1 = std::min(m.cols - 1, c0 + blockSize - 1);
        for (int r0 = 0; r0 < m.rows; r0 += blockSize) {
            const int r1 = std::min(m.rows - 1, r0 + blockSize - 1);
            cv::Mat block = m(cv::Range(r0, r1 + 1), cv::Range(c0, c1 + 1)).clone();
            cv::quantisize(block, planes, min, max, step, invalid);
            for (int k = 0; k < P; ++k) {
                png.clear();
                if (!cv::pngEncode(planes[k], 3, png)) {
                    qDebug() << "cv::SaveBlockQuantization"
                             << " PNG encoding failed";
                    return false;
                }
                w.i32(kQdimBlockMagic);
                w.i32(1);
                w.i32(r0);
                w.i32(r1);
                w.i32(c0);
                w.i32(c1);
                w.i32(k);
                w.i32(qint32(png.size()));
                w.bytes(png.data(), png.size());
            }
        }
    }
    return saveWhole(
        path, "cv::SaveBlockQuantization", QStringLiteral("Can not open ofstream"),
        [&](QSaveFile &file) { return writeFully(file, buf.data(), qint64(buf.size())); });
}

bool LoadBlockQuantization(const QString &path, cv::Mat &out)
{
    QByteArray content;
    if (!readWhole(path, content))
        return false;
    const uchar *data = reinterpret_cast<const uchar *>(content.constData());
    const qint64 size = content.size();
    if (size < kQdimHeaderSize || le32(data) != kQdimMagic || le32(data + 4) != 1) {
        qDebug() << "cv::LoadBlockQuantization"
                 << "Not a QDIM file or not supported version";
        return false;
    }
    const qint32 rows = le32(data + 8), cols = le32(data + 12), type = le32(data + 16);
    const quint32 bits = leU32(data + 20);
    const double step = le64f(data + 24), min = le64f(data + 32), invalid = le64f(data + 48);
    // A valid range needs at most 64 bits (nine planes).
    if (rows <= 0 || cols <= 0 || (type != CV_32F && type != CV_64F) || bits > 64) {
        qDebug() << "cv::LoadBlockQuantization"
                 << " Damaged header" << rows << cols << type << bits;
        return false;
    }
    const int P = int(bits >> 3) + 1;

    // First pass over the block headers only: every block inside the matrix,
    // every PNG inside the file, and the blocks covering the matrix.
    QList<QdimBlock> blocks;
    qint64 pos = kQdimHeaderSize;
    qint64 covered = 0;
    while (pos < size) {
        QdimBlock block{};
        for (int k = 0; k < P; ++k) {
            if (size - pos < kQdimBlockHeaderSize) {
                qDebug() << "cv::LoadBlockQuantization"
                         << " Truncated block header at" << pos;
                return false;
            }
            const uchar *h = data + pos;
            const qint32 r0 = le32(h + 8), r1 = le32(h + 12), c0 = le32(h + 16), c1 = le32(h + 20);
            const qint32 pngSize = le32(h + 28);
            if (r0 < 0 || r1 < r0 || r1 >= rows || c0 < 0 || c1 < c0 || c1 >= cols ||
                pngSize <= 0 || pngSize > size - pos - kQdimBlockHeaderSize ||
                (k > 0 && (r0 != block.r0 || r1 != block.r1 || c0 != block.c0 || c1 != block.c1)) ||
                !plausiblePngArea(qint64(r1 - r0 + 1) * (c1 - c0 + 1), pngSize)) {
                qDebug() << "cv::LoadBlockQuantization"
                         << " Damaged block header at" << pos;
                return false;
            }
            block.r0 = r0;
            block.r1 = r1;
            block.c0 = c0;
            block.c1 = c1;
            block.planes.append(qMakePair(pos + kQdimBlockHeaderSize, pngSize));
            pos += kQdimBlockHeaderSize + pngSize;
        }
        covered += qint64(block.r1 - block.r0 + 1) * (block.c1 - block.c0 + 1);
        blocks.append(block);
    }
    if (covered != qint64(rows) * cols) {
        qDebug() << "cv::LoadBlockQuantization"
                 << " Blocks do not cover the matrix" << covered << rows << cols;
        return false;
    }

    cv::Mat result;
    try {
        result = cv::Mat::zeros(rows, cols, type);
        QList<cv::Mat> planes;
        for (const QdimBlock &block : blocks) {
            planes.clear();
            const int h = block.r1 - block.r0 + 1, w = block.c1 - block.c0 + 1;
            for (const auto &png : block.planes) {
                cv::Mat plane =
                    cv::pngDecode(data + png.first, size_t(png.second), cv::PngColour::Grey, true);
                if (plane.empty()) {
                    qDebug() << "UPS ............. not an png image layer";
                    return false;
                }
                if (plane.type() != CV_8U || plane.rows != h || plane.cols != w) {
                    qDebug() << "cv::LoadBlockQuantization"
                             << " Plane does not fit its block" << plane.rows << plane.cols
                             << plane.type();
                    return false;
                }
                planes.append(plane);
            }
            cv::Mat decoded(h, w, type);
            if (!cv::dequantisize(planes, decoded, min, step, invalid))
                return false;
            cv::setSubMatrix(decoded, 0, 0, uint32_t(h), uint32_t(w), uint32_t(block.r0),
                             uint32_t(block.c0), result);
        }
    } catch (const cv::Exception &e) {
        qDebug() << "cv::LoadBlockQuantization"
                 << " ERROR" << e.what();
        return false;
    } catch (const std::bad_alloc &) {
        qDebug() << "cv::LoadBlockQuantization"
                 << " Out of memory" << rows << cols;
        return false;
    }
    out = result;
    return true;
}

bool SaveTMPZSTD(const QString &path, const cv::Mat &m, int level)
{
    if (m.data == nullptr || m.total() == 0 || m.dims != 2) {
        qDebug() << "cv::SaveTMPZSTD"
                 << " Image empty";
        return false;
    }
    const cv::Mat c = continuousCopy(m);
    const size_t n = c.total() * c.elemSize();
    uchar header[kZstdHeaderSize];
    qToLittleEndian<qint32>(kZstdMagic, header);
    qToLittleEndian<qint32>(c.cols, header + 4);
    qToLittleEndian<qint32>(c.rows, header + 8);
    qToLittleEndian<qint32>(c.channels(), header + 12);
    qToLittleEndian<qint32>(c.type(), header + 16);
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> stream(ZSTD_createCCtx(),
                                                                     ZSTD_freeCCtx);
    // Written a piece at a time, where a buffer of the whole bound stood
    // beside every tile a thread swapped out. With the size pledged and the
    // matrix read in place (not copied into the stream's window) the frame
    // has the bytes one call over the whole matrix gives.
    if (!stream ||
        ZSTD_isError(ZSTD_CCtx_setParameter(stream.get(), ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(stream.get(), n)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(stream.get(), ZSTD_c_stableInBuffer, 1))) {
        qDebug() << "cv::SaveTMPZSTD"
                 << " Cannot set up the compression" << path;
        return false;
    }
    return saveWhole(path, "cv::SaveTMPZSTD", QStringLiteral("Failed to ZSTD write "),
                     [&](QSaveFile &file) {
                         return writeFully(file, header, kZstdHeaderSize) &&
                                writeFrame(file, stream.get(), c.data, n);
                     });
}

bool LoadTMPZSTD(const QString &path, cv::Mat &out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The compressed bytes are read and unpacked a piece at a time: a tile
    // read whole held its compressed size (a third of it for points) on
    // every reading thread beside the tile, outside any budget of tiles. A
    // pipe tells no size and is read whole, its header then checked against
    // what it held.
    std::vector<uchar> piece;
    qint64 size = 0, got = 0;
    if (file.isSequential()) {
        const QByteArray whole = file.readAll();
        piece.assign(whole.constBegin(), whole.constEnd());
        size = got = qint64(piece.size());
    } else {
        size = file.size();
        piece.resize(size_t(std::clamp<qint64>(size, 0, kZstdPiece)));
        got = readFully(file, piece.data(), qint64(piece.size()));
    }
    if (got < kZstdHeaderSize || le32(piece.data()) != kZstdMagic)
        return false;
    const uchar *data = piece.data();
    const qint32 cols = le32(data + 4), rows = le32(data + 8), type = le32(data + 16);
    quint64 bytes = 0;
    if (rows <= 0 || cols <= 0 || !matrixBytes(rows, cols, type, bytes)) {
        qDebug() << "cv::LoadTMPZSTD"
                 << " Damaged header" << rows << cols << type;
        return false;
    }
    const size_t frameSize = size_t(size - kZstdHeaderSize);

    const unsigned long long rSize =
        ZSTD_getFrameContentSize(data + kZstdHeaderSize, size_t(got - kZstdHeaderSize));
    if (rSize == ZSTD_CONTENTSIZE_ERROR) {
        reportCheck(__FILE__, __LINE__, "rSize != ZSTD_CONTENTSIZE_ERROR",
                    "not compressed by zstd!");
        return false;
    }
    if (rSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        reportCheck(__FILE__, __LINE__, "rSize != ZSTD_CONTENTSIZE_UNKNOWN",
                    "original size unknown!");
        return false;
    }
    // The frame must hold exactly the matrix the header describes.
    if (rSize != bytes || !plausibleZstdContent(rSize, qint64(frameSize))) {
        qDebug() << "cv::LoadTMPZSTD"
                 << " Frame size does not match the header" << rSize << bytes;
        return false;
    }

    cv::Mat result;
    if (!allocateMatrix(rows, cols, type, result, "cv::LoadTMPZSTD"))
        return false;
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> stream(ZSTD_createDCtx(),
                                                                     ZSTD_freeDCtx);
    // Unpacked straight into the matrix: without a stable output the stream
    // unpacks into a window of its own and copies every tile a second time.
    // The target is the whole matrix and stays the one buffer throughout.
    if (!stream || ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_stableOutBuffer, 1))) {
        qDebug() << "cv::LoadTMPZSTD"
                 << " Cannot set up the decompression" << path;
        return false;
    }
    ZSTD_outBuffer target{result.data, size_t(bytes), 0};
    ZSTD_inBuffer source{piece.data(), size_t(got), size_t(kZstdHeaderSize)};
    qint64 unread = size - got;
    // As the whole frame unpacked at once: one frame of exactly the
    // matrix's bytes, nothing before its end missing and nothing after it.
    for (;;) {
        while (source.pos < source.size) {
            const size_t before = source.pos, written = target.pos;
            const size_t left = ZSTD_decompressStream(stream.get(), &target, &source);
            if (ZSTD_isError(left)) {
                reportCheck(__FILE__, __LINE__, "!ZSTD_isError(err)", ZSTD_getErrorName(left));
                return false;
            }
            if (left == 0) {
                if (source.pos < source.size || unread > 0 || target.pos != target.size) {
                    qDebug() << "cv::LoadTMPZSTD"
                             << " Bytes after the frame" << path;
                    return false;
                }
                out = result;
                return true;
            }
            if (source.pos == before && target.pos == written) {
                qDebug() << "cv::LoadTMPZSTD"
                         << " Frame larger than its matrix" << path;
                return false;
            }
        }
        got = unread > 0
                  ? readFully(file, piece.data(), std::min<qint64>(unread, qint64(piece.size())))
                  : 0;
        if (got <= 0) {
            qDebug() << "cv::LoadTMPZSTD"
                     << " Truncated frame" << path;
            return false;
        }
        unread -= got;
        source = ZSTD_inBuffer{piece.data(), size_t(got), 0};
    }
}

bool SaveRawMatrix(const QString &path, const cv::Mat &m, bool synced)
{
    if (m.dims > 2) {
        qDebug() << "cv::SaveRawMatrix"
                 << " Only two-dimensional matrices";
        return false;
    }
    uchar header[kRawHeaderSize];
    qToLittleEndian<qint32>(m.rows, header);
    qToLittleEndian<qint32>(m.cols, header + 4);
    qToLittleEndian<qint32>(m.type(), header + 8);
    const auto body = [&](QFileDevice &file) {
        return writeFully(file, header, kRawHeaderSize) && writeElements(file, m);
    };
    if (!synced)
        return saveUnsynced(path, "cv::SaveRawMatrix", QStringLiteral("Failed to write "), body);
    return saveWhole(path, "cv::SaveRawMatrix", QStringLiteral("Failed to write "), body);
}

bool LoadRawMatrix(const QString &path, cv::Mat &out)
{
    return LoadRawMatrix(path, out, cv::Mat());
}

bool LoadRawMatrix(const QString &path, cv::Mat &out, cv::Mat storage)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A pipe tells no size: its matrix is only found short once read, and
    // its storage is allocated as its header claims, failing cleanly.
    const qint64 size = file.isSequential() ? -1 : file.size();
    uchar header[kRawHeaderSize];
    if (readFully(file, header, kRawHeaderSize) != kRawHeaderSize) {
        qDebug() << "cv::LoadRawMatrix"
                 << " File too short" << path;
        return false;
    }
    const qint32 rows = le32(header), cols = le32(header + 4), type = le32(header + 8);
    quint64 bytes = 0;
    if (!matrixBytes(rows, cols, type, bytes)) {
        qDebug() << "cv::LoadRawMatrix"
                 << " Damaged header" << rows << cols << type;
        return false;
    }
    if (size >= 0 && bytes > quint64(std::max<qint64>(size - kRawHeaderSize, 0))) {
        qDebug() << "cv::LoadRawMatrix"
                 << " File shorter than its matrix" << path << rows << cols << type;
        return false;
    }
    // Read straight into the matrix: a copy of the whole file beside it
    // doubled a tile's memory on every reading thread.
    cv::Mat result;
    if (storage.rows == rows && storage.cols == cols && storage.type() == type &&
        storage.isContinuous())
        result = storage;
    else if (!allocateMatrix(rows, cols, type, result, "cv::LoadRawMatrix"))
        return false;
    if (readFully(file, result.data, qint64(bytes)) != qint64(bytes)) {
        qDebug() << "cv::LoadRawMatrix"
                 << " File shorter than its matrix" << path << file.errorString();
        return false;
    }
    out = result;
    return true;
}

bool LoadRawMatrixBlock(const QString &path, const cv::Rect &block, cv::Mat &into)
{
    QFile file(path);
    if (block.empty() || into.rows != block.height || into.cols != block.width ||
        !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || file.isSequential())
        return false;
    uchar header[kRawHeaderSize];
    if (readFully(file, header, kRawHeaderSize) != kRawHeaderSize)
        return false;
    const qint32 rows = le32(header), cols = le32(header + 4), type = le32(header + 8);
    quint64 bytes = 0;
    if (!matrixBytes(rows, cols, type, bytes) || type != into.type() || block.x < 0 ||
        block.y < 0 || block.x + block.width > cols || block.y + block.height > rows ||
        bytes > quint64(std::max<qint64>(file.size() - kRawHeaderSize, 0)))
        return false;
    const qint64 elem = qint64(into.elemSize());
    const qint64 rowBytes = elem * cols, blockRowBytes = elem * block.width;
    const qint64 first = kRawHeaderSize + rowBytes * block.y + elem * block.x;
    // Rows of the file's whole width lie one after the other: one read.
    // Otherwise a read a row, each at its place: the searches take
    // thousands of such blocks from the swap files, a seek and a read each
    // before.
    if (block.width == cols && into.isContinuous())
        return ktdefs::readFullyAt(file.handle(), into.ptr(0), blockRowBytes * block.height,
                                   first) == blockRowBytes * block.height;
    for (int r = 0; r < block.height; ++r)
        if (ktdefs::readFullyAt(file.handle(), into.ptr(r), blockRowBytes, first + rowBytes * r) !=
            blockRowBytes)
            return false;
    return true;
}

namespace {

struct RleHeader
{
    qint32 cols, rows, channels, type;
};

// Checks what every decoder needs: the magic, sane sizes, one channel, and a
// payload at least as long as the shortest records of that many units.
bool rleHeader(const unsigned char *file, qint64 size, RleHeader &h)
{
    if (file == nullptr || size < kRleHeaderSize || le32(file) != kRleMagic)
        return false;
    h.cols = le32(file + 4);
    h.rows = le32(file + 8);
    h.channels = le32(file + 12);
    h.type = le32(file + 16);
    return true;
}

bool rleSizesOk(const RleHeader &h, const char *function)
{
    if (h.rows < 0 || h.cols < 0 || h.channels != 1) {
        qDebug() << function << " Damaged header" << h.rows << h.cols << h.channels;
        return false;
    }
    return true;
}

// Eight elements per record: a run (flag 8, one value) or eight literals.
template <typename T>
bool decodeRuns8(const uchar *p, qint64 left, cv::Mat &out, const char *function)
{
    const qint64 n = qint64(out.total());
    if (n % 8 != 0) {
        qDebug() << function << " Element count not a multiple of 8" << n;
        return false;
    }
    T *dst = out.ptr<T>();
    for (qint64 i = 0; i < n; i += 8) {
        if (left < 1)
            return false;
        const uchar flag = *p++;
        --left;
        if (flag == 8) {
            if (left < qint64(sizeof(T)))
                return false;
            T v;
            if constexpr (std::is_same_v<T, double>)
                v = le64f(p);
            else
                v = le32(p);
            p += sizeof(T);
            left -= sizeof(T);
            if (v != T(0))
                std::fill(dst + i, dst + i + 8, v);
        } else {
            if (left < qint64(8 * sizeof(T)))
                return false;
            for (int k = 0; k < 8; ++k) {
                if constexpr (std::is_same_v<T, double>)
                    dst[i + k] = le64f(p);
                else
                    dst[i + k] = le32(p);
                p += sizeof(T);
            }
            left -= 8 * sizeof(T);
        }
    }
    return true;
}

template <typename T>
bool loadRle8(const unsigned char *file, qint64 size, cv::Mat &out, int type, int minRecord,
              const char *function)
{
    RleHeader h;
    if (!rleHeader(file, size, h))
        return false;
    if (!rleSizesOk(h, function))
        return false;
    const qint64 n = qint64(h.rows) * h.cols;
    // Every eight elements take at least one run record.
    if (n / 8 * minRecord > size - kRleHeaderSize) {
        qDebug() << function << " Payload shorter than its matrix" << h.rows << h.cols;
        return false;
    }
    out.create(h.rows, h.cols, type);
    if (out.empty())
        return false;
    out.setTo(0);
    if (!decodeRuns8<T>(file + kRleHeaderSize, size - kRleHeaderSize, out, function)) {
        qDebug() << function << " Damaged payload";
        out = cv::Mat();
        return false;
    }
    return true;
}

} // namespace

bool LoadRLEBlockDouble(const unsigned char *file, qint64 size, cv::Mat &out)
{
    return loadRle8<double>(file, size, out, CV_64F, 9, "cv::LoadRLEBlockDouble");
}

bool LoadRLEBlockInt(const unsigned char *file, qint64 size, cv::Mat &out)
{
    RleHeader h;
    if (!rleHeader(file, size, h))
        return false;
    if (quint32(h.rows) * quint32(h.cols) * 4u > 10000000u)
        qDebug() << "cv::LoadRLEBlockInt"
                 << " WARNING: allocate Mat > 10MB";
    if (h.rows == 0 || h.cols == 0) {
        qDebug() << "cv::LoadRLEBlockInt"
                 << " Error allocate Mat";
        out = cv::Mat();
        return false;
    }
    return loadRle8<int>(file, size, out, CV_32S, 5, "cv::LoadRLEBlockInt");
}

bool LoadRLEBlockFloat(const unsigned char *file, qint64 size, cv::Mat &out)
{
    const char *function = "cv::LoadRLEBlockFloat";
    RleHeader h;
    if (!rleHeader(file, size, h))
        return false;
    if (!rleSizesOk(h, function))
        return false;
    const qint64 tileRows = h.rows / 4, tileCols = h.cols / 4;
    const qint64 tiles = tileRows * tileCols;
    // A tile takes at least a five-byte run record.
    if (tiles * 5 > size - kRleHeaderSize) {
        qDebug() << function << " Payload shorter than its matrix" << h.rows << h.cols;
        return false;
    }
    // Elements outside whole tiles are not stored, so a matrix of fewer than
    // four rows or columns is not bounded by the payload: its allocation may
    // fail, and that is damage, not a reason to end the program.
    try {
        out.create(h.rows, h.cols, CV_32F);
    } catch (const cv::Exception &) {
        out = cv::Mat();
    } catch (const std::bad_alloc &) {
        out = cv::Mat();
    }
    if (out.empty()) {
        qDebug() << function << " Error allocate mem for Mat";
        return false;
    }
    out.setTo(0);
    const uchar *p = file + kRleHeaderSize;
    qint64 left = size - kRleHeaderSize;
    for (qint64 ty = 0; ty < tileRows; ++ty) {
        for (qint64 tx = 0; tx < tileCols; ++tx) {
            bool ok = left >= 1;
            const uchar flag = ok ? *p : 0;
            if (ok) {
                ++p;
                --left;
            }
            if (ok && flag == 4) {
                ok = left >= 4;
                if (ok) {
                    const float v = le32f(p);
                    p += 4;
                    left -= 4;
                    out(cv::Rect(int(tx * 4), int(ty * 4), 4, 4)).setTo(v);
                }
            } else if (ok) {
                ok = left >= 64;
                if (ok) {
                    for (int i = 0; i < 4; ++i) {
                        float *row = out.ptr<float>(int(ty * 4 + i)) + tx * 4;
                        for (int j = 0; j < 4; ++j, p += 4)
                            row[j] = le32f(p);
                    }
                    left -= 64;
                }
            }
            if (!ok) {
                qDebug() << function << " Damaged payload";
                out = cv::Mat();
                return false;
            }
        }
    }
    return true;
}

bool LoadRLEBlock(const QString &path, cv::Mat &out)
{
    QByteArray content;
    if (!readWhole(path, content))
        return false;
    const uchar *data = reinterpret_cast<const uchar *>(content.constData());
    const qint64 size = content.size();
    RleHeader h;
    if (!rleHeader(data, size, h))
        return false;
    if (h.type != CV_32F && h.type != CV_64F && h.type != CV_32S)
        return false;
    // A stored matrix without elements is read as an empty matrix.
    if ((h.rows == 0 || h.cols == 0) && h.rows >= 0 && h.cols >= 0 && h.channels == 1) {
        out = cv::Mat(h.rows, h.cols, h.type);
        return true;
    }
    switch (h.type) {
    case CV_32F:
        return LoadRLEBlockFloat(data, size, out);
    case CV_64F:
        return LoadRLEBlockDouble(data, size, out);
    default:
        return LoadRLEBlockInt(data, size, out);
    }
}

} // namespace cv

// ---- Images ----

namespace {

QImage::Format formatOf(int type)
{
    switch (type) {
    case CV_8UC1:
        return QImage::Format_Indexed8;
    case CV_8UC3:
        return QImage::Format_RGB888;
    case CV_8UC4:
        return QImage::Format_ARGB32;
    default:
        return QImage::Format_Invalid;
    }
}

// Copies a matrix of one of the three byte types into a new image.
QImage copyToImage(const cv::Mat &m)
{
    const QImage::Format format = formatOf(m.type());
    QImage image(m.cols, m.rows, format);
    if (image.isNull())
        return image;
    const size_t rowBytes = size_t(m.cols) * m.elemSize();
    for (int r = 0; r < m.rows; ++r)
        std::memcpy(image.scanLine(r), m.ptr(r), rowBytes);
    if (format == QImage::Format_Indexed8)
        image.setColorTable(ktdefs::grayColorTable());
    return image;
}

} // namespace

namespace cv {

QImage Mat2QImage(cv::Mat m)
{
    QImage image;
    try {
        if (m.type() == CV_32F || m.type() == CV_64F)
            m = cv::matrix2Gray(m, 0.0, 0.0);
        if (formatOf(m.type()) == QImage::Format_Invalid || m.dims > 2) {
            qDebug() << "cv::Mat2QImage"
                     << " Type not suported yet";
            return QImage();
        }
        image = copyToImage(m);
    } catch (const std::exception &e) {
        qDebug() << "cv::Mat2QImage"
                 << " ERROR" << e.what();
    }
    return image;
}

QImage Mat2QImageBuffer(cv::Mat &m)
{
    QImage image;
    try {
        if (m.type() == CV_32F || m.type() == CV_64F) {
            // The grey pixels are a temporary, so the image gets its own copy.
            const cv::Mat gray = cv::matrix2Gray(m, 0.0, 0.0);
            if (gray.empty())
                return QImage();
            return QImage(gray.data, gray.cols, gray.rows, int(gray.step[0]),
                          QImage::Format_Indexed8)
                .copy();
        }
        const QImage::Format format = formatOf(m.type());
        if (format == QImage::Format_Invalid || m.dims > 2) {
            qDebug() << "cv::Mat2QImageBuffer"
                     << " Type not suported yet";
            return QImage();
        }
        if (m.empty())
            return QImage();
        image = QImage(m.data, m.cols, m.rows, int(m.step[0]), format);
    } catch (const std::exception &e) {
        qDebug() << "cv::Mat2QImageBuffer"
                 << " ERROR" << e.what();
    }
    return image;
}

cv::Mat QImage2Mat(QImage &image, int type)
{
    if (image.isNull()) {
        qDebug() << "cv::QImage2Mat"
                 << " Empty Image";
        return cv::Mat();
    }
    QImage converted;
    const QImage *src = &image;
    int matType = -1;
    if (type < 0) {
        switch (image.format()) {
        case QImage::Format_Indexed8:
        case QImage::Format_Grayscale8:
            matType = CV_8UC1;
            break;
        case QImage::Format_RGB888:
            matType = CV_8UC3;
            break;
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
            matType = CV_8UC4;
            break;
        default:
            break;
        }
    } else if (type == CV_8UC1) {
        converted = image.convertToFormat(QImage::Format_Grayscale8);
        matType = CV_8UC1;
    } else if (type == CV_8UC3) {
        converted = image.convertToFormat(QImage::Format_RGB888);
        matType = CV_8UC3;
    } else if (type == CV_8UC4) {
        converted = image.convertToFormat(QImage::Format_RGBA8888);
        matType = CV_8UC4;
    }
    if (matType < 0) {
        qDebug() << "cv::QImage2Mat"
                 << " Image File format not supported";
        return cv::Mat();
    }
    if (!converted.isNull())
        src = &converted;
    else if (type >= 0) {
        qDebug() << "cv::QImage2Mat"
                 << " Image File format not supported";
        return cv::Mat();
    }

    cv::Mat out(src->height(), src->width(), matType);
    const size_t rowBytes = size_t(out.cols) * out.elemSize();
    for (int r = 0; r < out.rows; ++r)
        std::memcpy(out.ptr(r), src->constScanLine(r), rowBytes);
    return out;
}

} // namespace cv
