/*
 * Moves matrices out of memory and back: a binary stream form that starts with a twelve-byte
 * header, a debug text, and printers that log a matrix or a column of poses. The stream writer
 * sends type and sizes and then the element bytes through writeRaw; the reader compares that
 * header with what the device still holds, allocates, and fills the new matrix through readRaw.
 * Stream failures show up in the stream's status, so callers look there. For text, the debug
 * operator chooses a layout by type and dimensions, and printMatrix hands over to it when it has
 * no layout of its own.
 */
#include "matrixIO.h"

#include "matrixhelp.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Qt's raw-data calls take int lengths; larger matrices go in pieces.
constexpr qint64 kRawChunk = qint64(1) << 30;

// A block of 2.5 GiB goes out as 1, 1 and 0.5 GiB. A short write ends the loop with false, and the
// pieces sent before it stay in the stream. A length of zero succeeds without touching the stream.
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

// Mirror of writeRaw. The pieces carry no framing, so their size need not match the one used for
// writing. After false the buffer may be partly filled and has to be discarded.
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

// The cast picks the int form of output, so a pixel of 65 prints as 65 and not as a letter.
template <> void writeScalar<uchar>(QDebug &dbg, const uchar *p)
{
    dbg << int(*p);
}

// Prints n channels as "(a,b) "; the closing blank separates neighbouring elements. n must equal
// the channel count of the matrix, or the read runs on into the next element.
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
    // A depth code without a channel suffix equals the single-channel type code, so this case does
    // not catch CV_32SC2 or CV_32SC3.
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
    // The one form that carries its position: the element in row 2, column 3 holding 7 and 8
    // prints as "[2,3] (7,8) ".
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

// Lets the debug operator turn a type away before any output. The list must match the switch in
// writeElement: a type missing there would print empty rows, and one missing here would be
// reported as undefined.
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

// Braces enclose each first index and brackets each second one. The matrix must have exactly three
// dimensions, because three sizes and two steps are read without a check.
void writeMultiDim(QDebug &dbg, const cv::Mat &m)
{
    const int s0 = m.size[0], s1 = m.size[1], s2 = m.size[2];
    dbg << "MultiDim " << s0 << " " << s1 << " " << s2 << "\n";
    const size_t elem = m.elemSize();
    for (int i = 0; i < s0; ++i) {
        dbg << "{";
        for (int j = 0; j < s1; ++j) {
            dbg << "[ ";
            // The offsets use the steps and not the sizes, so a block cut out of a larger matrix
            // prints its own elements.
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

// A 3 x 4 matrix of doubles takes 12 + 3 * 4 * 8 = 108 bytes. Success and failure both return the
// stream, so the caller has to test its status.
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
    // An empty matrix is its header alone. The reader computes zero bytes from the same header, so
    // both sides agree on where the next record starts.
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

// The data goes into a local matrix that is assigned to m as the last step, so a failure part way
// never shows the caller a half-filled matrix.
QDataStream &operator>>(QDataStream &stream, cv::Mat &m)
{
    qint32 type = 0, rows = 0, cols = 0;
    stream >> type >> rows >> cols;
    // Assigning an empty matrix drops m's hold on its old storage, so other matrices that share
    // that storage are not overwritten.
    m = cv::Mat();
    if (stream.status() != QDataStream::Ok)
        return stream;

    // The header comes from a file or another process: it must name an
    // OpenCV type and sizes whose bytes are actually there before anything is
    // allocated.
    const bool typeOk = type >= 0 && type <= CV_MAT_TYPE_MASK && CV_MAT_DEPTH(type) <= CV_16F;
    // The sign test also catches the -1 sizes that the writer puts down for matrices with more
    // than two dimensions.
    if (!typeOk || rows < 0 || cols < 0) {
        qDebug() << "operator>>(QDataStream&, cv::Mat&)"
                 << " Invalid matrix header" << type << rows << cols;
        stream.setStatus(QDataStream::ReadCorruptData);
        return stream;
    }
    const uint64_t bytes = uint64_t(rows) * uint64_t(cols) * uint64_t(CV_ELEM_SIZE(type));
    if (bytes > 0) {
        const QIODevice *device = stream.device();
        // A sequential device such as a socket reports just what has arrived so far, so a record
        // must be fully received before it is read here. A stream without a device counts as
        // having nothing left.
        const qint64 left = device ? device->bytesAvailable() : 0;
        if (left < 0 || bytes > uint64_t(left)) {
            qDebug() << "operator>>(QDataStream&, cv::Mat&)"
                     << " Matrix larger than the data left" << rows << cols << type << left;
            stream.setStatus(QDataStream::ReadCorruptData);
            return stream;
        }
    }

    cv::Mat fresh(rows, cols, type);
    // A newly allocated matrix has no gaps between its rows, so one block read covers them all.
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
    // The default of six digits would hide small differences between doubles. Copies of a QDebug
    // share one stream, so this precision also applies to later items in the same statement.
    dbg << qSetRealNumberPrecision(15);
    const int type = m.type();
    // Three dimensions print only for single-channel float and double. Other matrices with more
    // than two dimensions, and types without a debug form, get a notice with the type code.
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

// All four components are printed; those the caller did not set are zero.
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

// Each byte is read as one Latin-1 character, so a UTF-8 letter outside ASCII shows up as several
// characters.
QDebug operator<<(QDebug dbg, const std::string &s)
{
    dbg << QString::fromLatin1(s.data(), int(s.size()));
    return dbg;
}

namespace cv {

// The codes follow OpenCV's rule depth + 8 * (channels - 1): 14 is depth 6, double, with two
// channels. Depths 2, 3 and 7 and anything above four channels give "unknown".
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
    // A matrix with more than two dimensions has -1 in rows and cols, and the header then shows
    // (-1 x -1).
    QString header = name + QStringLiteral("  Mat<") + typeName(m.type()) + QStringLiteral("> ") +
                     QStringLiteral("(%1 x %2)").arg(m.rows).arg(m.cols);
    if (precision != -1)
        header += QStringLiteral(" P[%1]").arg(precision);
    qDebug() << header;
    if (!printValues)
        return;

    const int type = m.type();
    // With a precision given, this type skips the branch and goes to the debug operator, which
    // adds the index of each element.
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
    // The loop below reads CV_32F as float and everything else as double, so a type added here
    // needs a matching read there. For types not listed, the precision shows in the header but
    // does not affect the values.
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
            // A QDebug writes its message when it is destroyed, here at the end of each pass, so
            // every element becomes a log message of its own.
            QDebug line = qDebug().nospace();
            line << qSetRealNumberPrecision(precision);
            if (type == CV_32F) {
                line << m.at<float>(r, c) << " ";
            } else if (channels == 1) {
                line << m.at<double>(r, c) << " ";
            } else {
                // The pointer counts doubles, so column c of a three-channel matrix starts at 3 *
                // c.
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

// Takes the rows in groups of six: 13 rows print two poses and the last row is left out. The loop
// counts rows, so the values must be stacked in a column. Fewer than six values print "Empty
// Pose".
void printPose(cv::Mat_<double> params, QString name, cv::Mat_<double> covariance)
{
    if (params.data == nullptr || params.total() == 0 || params.dims == 0 || params.total() < 6) {
        qDebug() << "Empty Pose";
        return;
    }
    if (name.isEmpty())
        name = QStringLiteral("Motion");
    // The matrices arrive by value, so cloning replaces the local header and the caller's matrix
    // stays as it is.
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
        // Scan i owns rows 6i to 6i + 5 and the matching diagonal block of the covariance; for
        // scan 2 that block starts at (12, 12). Terms between different scans are not shown.
        if (withSig)
            cv::setSubMatrix(covariance, uint32_t(6 * i), uint32_t(6 * i), 6, 6, 0, 0, C);
        auto v = [&p](int k) { return p.at<double>(k); };
        auto sig = [&C](int k) { return std::sqrt(C.at<double>(k, k)); };

        qDebug() << qSetRealNumberPrecision(15) << name << " Scan " << i;
        const char *labels[6] = {"X: ", "Y: ", "Z: ", "O: ", "P: ", "K: "};
        for (int k = 0; k < 6; ++k) {
            const bool angle = k >= 3;
            // The conversion from radians is linear, so an angle and its deviation take the same
            // factor: 0.5 becomes about 28.65 degrees.
            const double scale = angle ? toDeg : 1.0;
            {
                // The inner scope ends the life of this object and so writes the value before the
                // deviation of the same component is logged.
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
