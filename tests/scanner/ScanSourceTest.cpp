#include "ScanSource.h"
#include "FakeScanSource.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDomDocument>
#include <QDomElement>
#include <QRectF>

#include <cmath>

namespace {

bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.userType() != b.userType())
        return false;
    if (a.canConvert<cv::Mat>() && a.userType() == qMetaTypeId<cv::Mat>()) {
        const cv::Mat x = a.value<cv::Mat>(), y = b.value<cv::Mat>();
        if (x.empty() || y.empty())
            return x.empty() && y.empty();
        return x.type() == y.type() && x.size() == y.size() && cv::norm(x, y, cv::NORM_INF) == 0;
    }
    return a == b;
}

cv::Mat motionAt(double x, double y)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = x;
    m.at<double>(1, 3) = y;
    return m;
}

} // namespace

TEST(ScanSource, TypeNames)
{
    struct Case
    {
        int type;
        const char *name;
    } cases[] = {{0, "none"},        {2, "ptx"},      {9, "xyz"},
                 {12, "Vyxx"},       {22, "Esri"},    {24, "CloudCompare"},
                 {28, "PointTools"}, {29, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const Case &c : cases)
        EXPECT_EQ(ScanSource::getTypeName(c.type), QString::fromLatin1(c.name)) << c.type;
}

TEST(ScanSource, ScanPositionsRect)
{
    FakeScanSource source;
    EXPECT_EQ(source.getScanPositionsRect(), QRectF(0, 0, 0, 0));
    source.motions.insert(3, motionAt(2, 5));
    EXPECT_EQ(source.getScanPositionsRect(), QRectF(2, 5, 0, 0));
    source.motions.insert(4, cv::Mat());
    source.motions.insert(7, motionAt(-1, 9));
    EXPECT_EQ(source.getScanPositionsRect(), QRectF(-1, 5, 3, 4));
    source.motions.insert(0, cv::Mat());
    EXPECT_EQ(source.getScanPositionsRect(), QRectF(0, 0, 0, 0)) << "first motion empty";
}

TEST(ScanSource, DefaultsHaveEveryKey)
{
    const ScanSourceProperties p = ScanSource::getDefaultProperties();
    EXPECT_EQ(p.size(), 47);
    for (auto it = p.begin(); it != p.end(); ++it)
        EXPECT_TRUE(it.key().startsWith(QStringLiteral("ssp_"))) << it.key().toStdString();
    EXPECT_EQ(p.value(QStringLiteral("ssp_xyzseparator")).toString(), QStringLiteral(" "));
    EXPECT_EQ(p.value(QStringLiteral("ssp_blockCols")).toInt(), 512);
    EXPECT_DOUBLE_EQ(p.value(QStringLiteral("ssp_maxerror")).toDouble(), 0.0005);
    const cv::Mat m = p.value(QStringLiteral("ssp_M")).value<cv::Mat>();
    EXPECT_EQ(cv::norm(m, cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 0.0);
}

// Every key, with a value other than its default, survives the XML form.
TEST(ScanSource, PropertiesRoundTripEveryKey)
{
    const ScanSourceProperties defaults = ScanSource::getDefaultProperties();
    ScanSourceProperties changed;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        QVariant v = it.value();
        switch (v.userType()) {
        case QMetaType::Bool:
            v = !v.toBool();
            break;
        case QMetaType::Int:
            v = v.toInt() + 7;
            break;
        case QMetaType::Double:
            v = v.toDouble() + 0.25;
            break;
        case QMetaType::QString:
            v = v.toString() + QStringLiteral(";x");
            break;
        case QMetaType::QRectF:
            v = QRectF(1.5, -2, 3, 4);
            break;
        default: {
            cv::Mat m(2, 3, CV_64F);
            cv::randu(m, -5, 5);
            v = QVariant::fromValue(m);
        }
        }
        changed.insert(it.key(), v);
    }
    QDomDocument doc;
    const QDomElement element = ScanSource::writeProperties(changed, doc);
    EXPECT_EQ(element.tagName(), QStringLiteral("scanproperties"));
    EXPECT_EQ(element.attributes().count(), 47);
    ScanSourceProperties read = ScanSource::getDefaultProperties();
    ScanSource::readProperties(read, element);
    ASSERT_EQ(read.keys(), changed.keys());
    for (const QString &key : changed.keys())
        EXPECT_TRUE(sameValue(read.value(key), changed.value(key))) << key.toStdString();
}

TEST(ScanSource, ReadPropertiesAddsUnknownKeysAndKeepsTheRest)
{
    QDomDocument doc;
    ScanSourceProperties extra;
    extra.insert(QStringLiteral("ssp_future"), 3);
    ScanSourceProperties p = ScanSource::getDefaultProperties();
    ScanSource::readProperties(p, ScanSource::writeProperties(extra, doc));
    EXPECT_EQ(p.size(), 48);
    EXPECT_EQ(p.value(QStringLiteral("ssp_future")).toInt(), 3);
    ScanSource::readProperties(p, doc.createElement(QStringLiteral("scanproperties")));
    EXPECT_EQ(p.size(), 48);
}

// A number an integer setting cannot hold is kept as the number it is, for
// whoever runs with the settings to refuse by its bounds: converted it would
// be made up (a double's conversion is undefined then), dropped the default
// would stand in for it. A number the setting can hold takes its type.
TEST(ScanSource, NumbersBeyondAnIntegerSettingAreKeptAsRead)
{
    const struct
    {
        const char *name;
        QVariant stored;
        int type;
    } cases[] = {{"huge double", 1e300, QMetaType::Double},
                 {"not a number", std::nan(""), QMetaType::Double},
                 {"infinite", -HUGE_VAL, QMetaType::Double},
                 {"integer beyond an int", qlonglong(1) << 40, QMetaType::LongLong},
                 {"whole double", 640.0, QMetaType::Int},
                 {"integer within an int", qlonglong(-7), QMetaType::Int}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDomDocument doc;
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        ScanSource::readProperties(
            p, ScanSource::writeProperties({{QStringLiteral("ssp_blockCols"), c.stored}}, doc));
        const QVariant read = p.value(QStringLiteral("ssp_blockCols"));
        EXPECT_EQ(read.userType(), c.type);
        const double v = read.toDouble(), expected = c.stored.toDouble();
        EXPECT_TRUE(v == expected || (std::isnan(v) && std::isnan(expected))) << v;
    }
}

// A number is converted into the type of a numeric or yes-or-no setting; a
// value of another kind (text for a block size or a yes or no, yes or no for
// a cube size, a number for a separator) is kept as read, so that the run
// refuses it by name instead of going on with a value it does not say.
TEST(ScanSource, ValuesOfAnotherTypeConvertOrAreKeptAsRead)
{
    struct Case
    {
        const char *key;
        QVariant stored;
        QVariant read;
    } cases[] = {
        {"ssp_blockCols", QStringLiteral("abc"), QStringLiteral("abc")},
        {"ssp_useColor", QStringLiteral("lots"), QStringLiteral("lots")},
        {"ssp_maxerror", QStringLiteral("lots"), QStringLiteral("lots")},
        {"ssp_blockCols", QStringLiteral("12"), QStringLiteral("12")},
        {"ssp_useColor", QStringLiteral("false"), QStringLiteral("false")},
        {"ssp_cubeSize", true, true},
        {"ssp_xyzseparator", 5.0, 5.0},
        {"ssp_ptx_order", QChar(QLatin1Char('r')), QChar(QLatin1Char('r'))},
        {"ssp_maxerror", 1, 1.0},
        {"ssp_cubeSize", 25.0, 25},
        {"ssp_useColor", 0, false},
    };
    for (const Case &c : cases) {
        QDomDocument doc;
        LogCapture log;
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        const QString key = QString::fromLatin1(c.key);
        const QString hex = ScanSource::writeProperties({{key, c.stored}}, doc).attribute(key);
        QDomElement element = doc.createElement(QStringLiteral("scanproperties"));
        element.setAttribute(key, hex);
        ScanSource::readProperties(p, element);
        EXPECT_EQ(p.value(key).userType(), c.read.userType())
            << c.key << " " << c.stored.toString().toStdString();
        EXPECT_EQ(p.value(key), c.read) << c.key << " " << c.stored.toString().toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("kept as read")),
                  c.read.userType() != ScanSource::getDefaultProperties().value(key).userType())
            << c.key;
    }
}

// Damaged values keep the default and are named, setting and text, for the
// job's reader to refuse; a matrix that claims more elements than its bytes
// hold is refused before anything is allocated.
TEST(ScanSource, UndecodableValuesKeepTheDefault)
{
    QDomDocument doc;
    ScanSourceProperties sample;
    sample.insert(QStringLiteral("ssp_shift"),
                  QVariant::fromValue(cv::Mat(cv::Mat::ones(3, 1, CV_64F))));
    const QString matrixHex =
        ScanSource::writeProperties(sample, doc).attribute(QStringLiteral("ssp_shift"));
    // The rows field of the matrix sits 12 bytes before its 24 element bytes.
    QByteArray huge = QByteArray::fromHex(matrixHex.toLatin1());
    const int rowsAt = huge.size() - 24 - 8;
    huge[rowsAt] = char(0x7f);

    struct Case
    {
        const char *key;
        QString text;
    } cases[] = {{"ssp_blockCols", QStringLiteral("zz")},
                 {"ssp_maxerror", QStringLiteral("0.001")},
                 // A double's type and null flag without its eight bytes.
                 {"ssp_maxerror", QStringLiteral("00000006"
                                                 "00")},
                 {"ssp_blockCols", QStringLiteral("0000000")},
                 {"ssp_blockCols", QString()},
                 {"ssp_shift", QString::fromLatin1(huge.toHex())},
                 {"ssp_shift", matrixHex.left(matrixHex.size() - 8)},
                 // A polygon (or any list) whose count claims all memory: its
                 // reader would take the room before it read a point.
                 {"ssp_blockCols", QStringLiteral("00000047"
                                                  "00"
                                                  "ffffffff")},
                 {"ssp_future", QStringLiteral("00000056"
                                               "00"
                                               "ffffffff")},
                 {"ssp_future", QStringLiteral("0000000b"
                                               "00"
                                               "ffffffff")},
                 {"ssp_future", QStringLiteral("00000400"
                                               "00"
                                               "00000007"
                                               "51506f696e7400")}};
    for (const Case &c : cases) {
        LogCapture log;
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        const ScanSourceProperties before = p;
        QDomElement element = doc.createElement(QStringLiteral("scanproperties"));
        element.setAttribute(QString::fromLatin1(c.key), c.text);
        QStringList undecodable;
        ScanSource::readProperties(p, element, &undecodable);
        EXPECT_TRUE(sameValue(p.value(QString::fromLatin1(c.key)),
                              before.value(QString::fromLatin1(c.key))))
            << c.key << " " << c.text.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("cannot decode"))) << c.key;
        ASSERT_EQ(undecodable.size(), 1) << c.key << " " << c.text.toStdString();
        EXPECT_TRUE(
            undecodable.first().startsWith(QStringLiteral("Value '%1").arg(c.text.left(20))))
            << undecodable.first().toStdString();
        EXPECT_TRUE(undecodable.first().contains(QStringLiteral(" of setting '%1' ").arg(c.key)))
            << undecodable.first().toStdString();
    }
}
