/*
 * Tests how OpenCV matrices are written to and read from Qt data streams, printed through QDebug,
 * and logged by the matrix and pose printers. The stream tests go through a byte array: one helper
 * serializes a matrix, then a fresh QDataStream reads it back, and content, type, status and
 * storage are compared. The text tests compare exact strings, spaces included, while the printer
 * tests search captured log output for fragments.
 */
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QVariant>

#include <cstring>

namespace {

QString debugText(const cv::Mat &m)
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, which flushes its output, so
    // text is complete before it is returned.
    QDebug(&text) << m;
    return text;
}

QByteArray streamed(const cv::Mat &m)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << m;
    return bytes;
}

} // namespace

// ---- Stream form ----

TEST(StreamForm, HeaderIsBigEndianAndElementsRaw)
{
    // Three rows of two doubles give 6 * 8 = 48 data bytes after a header of three 32-bit
    // integers: type 6 (CV_64F), rows 3, columns 2.
    cv::Mat m = (cv::Mat_<double>(3, 2) << 1, 2, 3, 4, 5, 6);
    const QByteArray bytes = streamed(m);
    ASSERT_EQ(bytes.size(), 12 + 48);
    const QByteArray header = QByteArray::fromHex("000000060000000300000002");
    EXPECT_EQ(bytes.left(12), header);
    // The elements are compared with the matrix memory itself, so they keep the host's byte order,
    // unlike the header.
    EXPECT_EQ(std::memcmp(bytes.constData() + 12, m.data, 48), 0);

    QDataStream in(bytes);
    cv::Mat back;
    in >> back;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_TRUE(cv::isSameMat(back, m));
    EXPECT_NE(back.data, m.data);
}

TEST(StreamForm, RoundTripsEveryTypeAndEmptyMatrices)
{
    for (int type :
         {CV_8U, CV_8UC3, CV_8UC4, CV_16U, CV_16S, CV_32S, CV_32SC2, CV_32F, CV_64F, CV_64FC3}) {
        cv::Mat m(4, 5, type);
        cv::randu(m, 0, 100);
        cv::Mat back;
        QByteArray bytes = streamed(m);
        QDataStream in(bytes);
        in >> back;
        EXPECT_TRUE(cv::isSameMat(back, m)) << type;

        cv::Mat empty(0, 0, type);
        bytes = streamed(empty);
        EXPECT_EQ(bytes.size(), 12);
        QDataStream inEmpty(bytes);
        // The target starts non-empty so that emptiness afterwards can only come from the read,
        // which must also restore the element type from the header.
        cv::Mat e = cv::Mat::ones(2, 2, CV_8U);
        inEmpty >> e;
        EXPECT_TRUE(e.empty());
        EXPECT_EQ(e.type(), type);
        EXPECT_EQ(inEmpty.status(), QDataStream::Ok);
    }
}

TEST(StreamForm, ReadingGivesStorageOfItsOwn)
{
    cv::Mat shared = cv::Mat::zeros(2, 2, CV_64F);
    // Assigning a cv::Mat shares its buffer. The target already has the incoming size and type, so
    // a read that merely reused matching storage would overwrite shared too.
    cv::Mat alias = shared;
    const QByteArray bytes = streamed(cv::Mat::ones(2, 2, CV_64F));
    QDataStream in(bytes);
    in >> alias;
    EXPECT_EQ(cv::countNonZero(shared), 0);
    EXPECT_EQ(cv::countNonZero(alias), 4);
}

TEST(StreamForm, NonContinuousMatrixWritesItsElements)
{
    cv::Mat big(4, 6, CV_32S);
    for (int i = 0; i < 24; ++i)
        big.at<int>(i) = i;
    // The cut takes rows 1 to 2 and columns 1 to 3, that is 7, 8, 9 and 13, 14, 15. Its rows lie
    // 24 bytes apart but hold only 12, so one block copy from the start would pick up neighbouring
    // elements.
    cv::Mat cut = big(cv::Rect(1, 1, 3, 2));
    QByteArray bytes = streamed(cut);
    QDataStream in(bytes);
    cv::Mat back;
    in >> back;
    EXPECT_TRUE(cv::isSameMat(back, cut.clone()));
    EXPECT_EQ(bytes, streamed(cut.clone()));
}

TEST(StreamForm, DamagedInputMarksTheStreamCorrupt)
{
    const QByteArray good = streamed(cv::Mat::ones(3, 3, CV_64F));
    struct Damage
    {
        const char *what;
        QByteArray bytes;
        QDataStream::Status status;
    };
    auto header = [](qint32 type, qint32 rows, qint32 cols) {
        QByteArray b;
        QDataStream s(&b, QIODevice::WriteOnly);
        s << type << rows << cols;
        return b;
    };
    // A header cut short reports ReadPastEnd, but a complete header with unusable values or too
    // little data reports ReadCorruptData. The truncated case keeps 71 of the 72 data bytes.
    const Damage damages[] = {
        {"short header", good.left(7), QDataStream::ReadPastEnd},
        {"truncated data", good.left(12 + 71), QDataStream::ReadCorruptData},
        {"huge sizes", header(CV_64F, 0x7fffffff, 0x7fffffff) + QByteArray(64, 0),
         QDataStream::ReadCorruptData},
        {"negative rows", header(CV_64F, -3, 3) + good.mid(12), QDataStream::ReadCorruptData},
        {"no such type", header(5000, 1, 1) + QByteArray(8, 0), QDataStream::ReadCorruptData},
        {"negative type", header(-1, 1, 1) + QByteArray(8, 0), QDataStream::ReadCorruptData},
        // 2^26 x 2^26 elements of 4096 bytes: the byte count wraps to zero.
        {"byte count past 64 bits", header(CV_64FC(512), 1 << 26, 1 << 26),
         QDataStream::ReadCorruptData},
    };
    for (const Damage &d : damages) {
        QDataStream in(d.bytes);
        // Starting from a filled matrix shows that a failed read empties its target instead of
        // leaving the old content.
        cv::Mat m = cv::Mat::ones(1, 1, CV_8U);
        in >> m;
        EXPECT_EQ(in.status(), d.status) << d.what;
        EXPECT_TRUE(m.empty()) << d.what;
    }
}

TEST(StreamForm, MetaTypeStreamsVariants)
{
    const int id = qRegisterMetaType<cv::Mat>("cvMat");
    // QVariant streams a custom type through operators registered at run time, so this must come
    // before the variant is written or read.
    qRegisterMetaTypeStreamOperators<cv::Mat>("cvMat");
    EXPECT_EQ(QMetaType::type("cvMat"), id);

    const cv::Mat m = (cv::Mat_<float>(1, 3) << 1.5f, -2, 3);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << QVariant::fromValue(m);
    }
    QDataStream in(bytes);
    QVariant v;
    in >> v;
    ASSERT_EQ(in.status(), QDataStream::Ok);
    EXPECT_TRUE(cv::isSameMat(v.value<cv::Mat>(), m));
}

// ---- Debug forms ----

TEST(DebugForm, ElementsRowsAndUnknownTypes)
{
    EXPECT_EQ(debugText((cv::Mat_<int>(2, 2) << 1, 2, 3, 4)),
              QStringLiteral("[ 1 2  ]\n[ 3 4  ] "));
    cv::Mat pair(1, 1, CV_32SC2, cv::Scalar(5, 6));
    EXPECT_EQ(debugText(pair), QStringLiteral("[ [0,0] (5,6)  ] "));
    cv::Mat rgb(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(debugText(rgb), QStringLiteral("[ (1,2,3)  ] "));
    // The number in the message is the matrix type, here 2 for CV_16U.
    EXPECT_EQ(debugText(cv::Mat::zeros(2, 2, CV_16U)),
              QStringLiteral("Matrix type output not defined (2) "));
    // Doubles print with 15 significant digits, so the input is rounded to end in 346.
    EXPECT_EQ(debugText((cv::Mat_<double>(1, 1) << 0.123456789012345678)),
              QStringLiteral("[ 0.123456789012346  ] "));

    const int sizes[3] = {2, 1, 2};
    // Above two dimensions the sizes come first, then one braced block per plane: here two planes
    // of one row with two elements.
    cv::Mat cube(3, sizes, CV_32F, cv::Scalar(1));
    EXPECT_EQ(debugText(cube), QStringLiteral("MultiDim 2 1 2\n{[ 1 1  ]}\n{[ 1 1  ]}\n "));

    QString text;
    QDebug(&text) << cv::Scalar(1, 2.5, 3, 4);
    EXPECT_EQ(text, QStringLiteral("1 2.5 3 4 "));
    text.clear();
    QDebug(&text) << std::string("abc");
    EXPECT_EQ(text, QStringLiteral("\"abc\" "));
}

TEST(DebugForm, TypeNames)
{
    EXPECT_EQ(cv::typeName(CV_8UC4), QStringLiteral("uchar[4]"));
    EXPECT_EQ(cv::typeName(CV_64FC3), QStringLiteral("double[3]"));
    EXPECT_EQ(cv::typeName(CV_32S), QStringLiteral("int"));
    EXPECT_EQ(cv::typeName(CV_16U), QStringLiteral("unknown"));
}

TEST(Printers, MatrixHeaderAndPoses)
{
    LogCapture log;
    cv::printMatrix(cv::Mat::zeros(2, 3, CV_32S), QStringLiteral("A"));
    EXPECT_TRUE(log.contains(QStringLiteral("\"A  Mat<int> (2 x 3)\"")))
        << log.lines().join('\n').toStdString();
    log.clear();
    cv::printMatrix(cv::Mat::zeros(2, 3, CV_64F), QStringLiteral("A"), 4);
    EXPECT_TRUE(log.contains(QStringLiteral("(2 x 3) P[4]")));

    log.clear();
    // Five elements do not make a pose, which takes six, so only the empty notice is expected.
    cv::printPose(cv::Mat_<double>::zeros(5, 1), QString());
    EXPECT_TRUE(log.contains(QStringLiteral("Empty Pose")));

    log.clear();
    cv::printPose(cv::Mat_<double>::zeros(1, 6), QString());
    EXPECT_FALSE(log.contains(QStringLiteral("Scan")));

    log.clear();
    // The fourth element is an angle in radians, so M_PI must show up as 180 degrees. Passing a 6
    // x 6 covariance as well brings in the sig: part.
    cv::Mat_<double> p = (cv::Mat_<double>(6, 1) << 1, 2, 3, M_PI, 0, 0);
    cv::printPose(p, QString(), cv::Mat_<double>::eye(6, 6) * 4.0);
    EXPECT_TRUE(log.contains(QStringLiteral("Motion")));
    EXPECT_TRUE(log.contains(QStringLiteral("180")));
    EXPECT_TRUE(log.contains(QStringLiteral("sig:")));
}
