#pragma once

// Matrices leaving memory: the binary data-stream form (also the stream
// functions of the "cvMat" meta type), the debug forms and printers.

#include <QMetaType>
#include <QString>

#include <opencv2/core.hpp>

#include <string>

class QDataStream;
class QDebug;
class QImage;

// Stream form: type code, rows and cols as three int32 in the stream's byte
// order, then the elements' raw bytes in the machine's byte order. Files and
// IPC messages hold these bytes; the layout must not change.
QDataStream &operator<<(QDataStream &stream, const cv::Mat &m);
// Reads the form above into newly allocated storage. A header that does not
// describe a matrix, or one larger than the bytes left in the stream, marks the
// stream corrupt and leaves m empty.
QDataStream &operator>>(QDataStream &stream, cv::Mat &m);

QDebug operator<<(QDebug dbg, const cv::Mat &m);
QDebug operator<<(QDebug dbg, const cv::Scalar &s);
QDebug operator<<(QDebug dbg, const std::string &s);

Q_DECLARE_METATYPE(cv::Mat)

namespace cv {

QString typeName(int type);
void printMatrix(const cv::Mat &m, QString name = QString(), int precision = -1,
                 bool printValues = true);
// Prints a column of stacked pose parameters (6 per scan) in metres and
// degrees, with standard deviations when a covariance is given.
void printPose(cv::Mat_<double> params, QString name = QString(),
               cv::Mat_<double> covariance = cv::Mat_<double>());

// ---- Matrix files ----
//
// All four formats are little-endian with OpenCV type codes; the caller picks
// the reader by the file's suffix (".qdim", ".tmp", ".mat") or by what it
// wrote. Writers save through a temporary file renamed over the target, so a
// failed save leaves the previous file in place. Readers check every size
// they take from a file against the bytes present and answer damage with
// false; out then holds no partial result.

// QDIM: a CV_32F or CV_64F raster cut into blockSize x blockSize blocks, each
// quantised with the file's global range into 8-bit planes stored as PNG.
// Lossy by at most step / 2.
bool SaveBlockQuantization(const QString &path, const cv::Mat &m, double step, double invalid,
                           int blockSize);
bool LoadBlockQuantization(const QString &path, cv::Mat &out);
// TMPZSTD: the element bytes as one zstd frame.
bool SaveTMPZSTD(const QString &path, const cv::Mat &m, int level);
bool LoadTMPZSTD(const QString &path, cv::Mat &out);
// Raw: rows, cols, type, then the element bytes. Synced, it is written
// through a temporary file synced to the disk and renamed over path; not
// synced, straight into path and left to the system to write out, for swap
// files that die with their process.
bool SaveRawMatrix(const QString &path, const cv::Mat &m, bool synced = true);
// Reads into storage when it is continuous and has the file's rows, columns
// and type (a matrix let go of, whose pages need not be faulted in anew),
// otherwise into storage of its own; storage is overwritten even when the
// file then proves short.
bool LoadRawMatrix(const QString &path, cv::Mat &out, cv::Mat storage);
bool LoadRawMatrix(const QString &path, cv::Mat &out);
// The block of a raw matrix file's rows and columns that block names, into
// into, which has the block's size and the file's type (a view on a larger
// matrix will do): a few rows or columns of a tile swapped out, read
// without the rest of it. False, into partly overwritten, where the file's
// matrix does not hold the block, has another type or proves short.
bool LoadRawMatrixBlock(const QString &path, const cv::Rect &block, cv::Mat &into);
// TMP1 (run-length, read only). The decoders take the whole file content and
// its size.
bool LoadRLEBlock(const QString &path, cv::Mat &out);
bool LoadRLEBlockInt(const unsigned char *file, qint64 size, cv::Mat &out);
bool LoadRLEBlockFloat(const unsigned char *file, qint64 size, cv::Mat &out);
bool LoadRLEBlockDouble(const unsigned char *file, qint64 size, cv::Mat &out);

// ---- Images ----
//
// CV_8UC1 <-> Indexed8/Grayscale8, CV_8UC3 <-> RGB888 (channel 0 red),
// CV_8UC4 <-> ARGB32 (bytes as they are: channel 0 blue on this platform);
// float matrices are shown through matrix2Gray / matrix2Color.

// A QImage with its own copy of the pixels; null for unsupported types.
QImage Mat2QImage(cv::Mat m);
// A QImage over m's own pixel buffer, valid while m lives unchanged.
QImage Mat2QImageBuffer(cv::Mat &m);
// type < 0 takes the image's own format; 0, 16 and 24 convert to grey, RGB888
// and RGBA8888 first.
cv::Mat QImage2Mat(QImage &image, int type = -1);
// Image files by full Unicode path through Qt's image reader and writer;
// JPEG 2000 goes through OpenCV's codec and DDS through a small writer of our
// own, for which Qt has no plug-in here.
bool imreadUni(const QString &path, cv::Mat &out);
bool imwriteUni(const QString &path, const cv::Mat &m, bool toIndexed = false);

} // namespace cv
