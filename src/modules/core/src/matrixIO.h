#pragma once

// Matrices leaving memory: the binary data-stream form (also the stream
// functions of the "cvMat" meta type), the debug forms and printers.

#include <QMetaType>
#include <QString>

#include <opencv2/core.hpp>

#include <string>

class QDataStream;
class QDebug;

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

} // namespace cv
