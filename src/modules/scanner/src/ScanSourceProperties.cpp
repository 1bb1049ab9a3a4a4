// The host-side property functions of ScanSource: defaults, the
// "scanproperties" XML form and their checks.

#include "ScanSource.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"

#include <QDataStream>
#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNamedNodeMap>
#include <QRectF>

#include <climits>
#include <cmath>
#include <mutex>

namespace {

// Stored job files carry these bytes; the stream version must not follow Qt.
const QDataStream::Version kPropertyStreamVersion = QDataStream::Qt_5_13;

void registerMatrixType()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<cv::Mat>("cv::Mat");
        qRegisterMetaType<cv::Mat>("cvMat");
        qRegisterMetaTypeStreamOperators<cv::Mat>("cv::Mat");
    });
}

bool isNumber(int type)
{
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Whether the stored value is of a type a setting can have: numbers,
// texts, flags, rectangles and the like, and matrices. Containers of other
// values (lists, vectors, polygons) are refused before they are read, as
// their readers take room for the count the bytes claim before they look
// for the elements.
bool settingType(const QByteArray &bytes)
{
    QDataStream s(bytes);
    s.setVersion(kPropertyStreamVersion);
    quint32 type = 0;
    qint8 null = 0;
    s >> type >> null;
    if (s.status() != QDataStream::Ok)
        return false;
    if (isNumber(int(type)))
        return true;
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
    case QMetaType::QPoint:
    case QMetaType::QPointF:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QRect:
    case QMetaType::QRectF:
        return true;
    case QMetaType::User: {
        // The name's reader takes its room in steps as the bytes come.
        char *name = nullptr;
        s >> name;
        const bool matrix = s.status() == QDataStream::Ok && name && qstrcmp(name, "cv::Mat") == 0;
        delete[] name;
        return matrix;
    }
    default:
        return false;
    }
}

bool isWhole(int type)
{
    return type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong ||
           type == QMetaType::ULongLong;
}

bool isHexText(const QString &text)
{
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    return true;
}

// Whether a number converted into the integer type would be made up: a
// double that is not finite or lies beyond the type (its conversion is
// undefined), or an integer beyond it (cut to its low bits).
bool beyondInteger(const QVariant &value, int type)
{
    if (!isNumber(value.userType()))
        return false;
    // 2^63 and 2^64 are exact doubles; the ends of the 32-bit types too.
    double lo = 0, hi = 0;
    switch (type) {
    case QMetaType::Int:
        lo = INT_MIN;
        hi = INT_MAX;
        break;
    case QMetaType::UInt:
        hi = UINT_MAX;
        break;
    case QMetaType::LongLong:
        lo = -9223372036854775808.0;
        hi = std::nextafter(9223372036854775808.0, 0.0);
        break;
    case QMetaType::ULongLong:
        hi = std::nextafter(18446744073709551616.0, 0.0);
        break;
    default:
        return false;
    }
    const double v = value.toDouble();
    return !(v >= lo && v <= hi);
}

// Whether a number with a fractional part would be cut to the integer type
// (a block of 2.5 columns made 2 without a word).
bool fractionForInteger(const QVariant &value, int type)
{
    if (!isNumber(value.userType()) || !isWhole(type))
        return false;
    const double v = value.toDouble();
    return v != std::floor(v);
}

// An attribute's text as a refusal quotes it: a matrix's bytes run long.
QString quoted(const QString &text)
{
    const int kShown = 40;
    return text.size() <= kShown ? text : text.left(kShown) + QStringLiteral("...");
}

} // namespace

bool scanproperties::fitsSettingType(const QVariant &value, int settingType)
{
    const int type = value.userType();
    return type == settingType ||
           (isNumber(type) && (isNumber(settingType) || settingType == QMetaType::Bool));
}

ScanSourceProperties ScanSource::getDefaultProperties()
{
    registerMatrixType();
    ScanSourceProperties p;
    p.insert(QStringLiteral("ssp_panoFlipH"), false);
    p.insert(QStringLiteral("ssp_panoFlipV"), false);
    p.insert(QStringLiteral("ssp_panoResample"), false);
    p.insert(QStringLiteral("ssp_xyzseparator"), QStringLiteral(" "));
    p.insert(QStringLiteral("ssp_xyzPointNumBlockSize"), double(1 << 20));
    p.insert(QStringLiteral("ssp_ptx_order"), QStringLiteral("cr"));
    p.insert(QStringLiteral("ssp_density"), 0.1);
    p.insert(QStringLiteral("ssp_importCluster"), true);
    p.insert(QStringLiteral("ssp_singlePointDist"), 0.5);
    p.insert(QStringLiteral("ssp_readRDBX"), false);
    p.insert(QStringLiteral("ssp_applyProjectMotion"), true);
    p.insert(QStringLiteral("ssp_cubeSize"), 10);
    p.insert(QStringLiteral("ssp_maxCubeSize"), 100);
    p.insert(QStringLiteral("ssp_unitMultiplier"), 1.0);
    p.insert(
        QStringLiteral("ssp_vyxcompression"),
        ConfigFileHandler::getInstance()->getDouble(QStringLiteral("Import_VYXCompression"), 1.0));
    p.insert(QStringLiteral("ssp_maxerror"), ktdefs::PROJECTTYPE_MAXERRORS.value(0, 0.0005));
    p.insert(QStringLiteral("ssp_maxdist"), 0.0);
    p.insert(QStringLiteral("ssp_shift"),
             QVariant::fromValue(cv::Mat(cv::Mat::zeros(3, 1, CV_64F))));
    p.insert(QStringLiteral("ssp_blockCols"), 512);
    p.insert(QStringLiteral("ssp_blockRows"), 0);
    p.insert(QStringLiteral("ssp_useColor"), true);
    p.insert(QStringLiteral("ssp_base64enc"), false);
    p.insert(QStringLiteral("ssp_projectType"), 0);
    p.insert(QStringLiteral("ssp_lasminInt"), 0);
    p.insert(QStringLiteral("ssp_lasmaxInt"), 65535);
    p.insert(QStringLiteral("ssp_lasminColor"), 0);
    p.insert(QStringLiteral("ssp_lasmaxColor"), 65535);
    p.insert(QStringLiteral("ssp_lasfilterbound"), false);
    p.insert(QStringLiteral("ssp_zfminInt"), 0);
    p.insert(QStringLiteral("ssp_zfmaxInt"), 4000000);
    p.insert(QStringLiteral("ssp_zfminRange"), 0.0);
    p.insert(QStringLiteral("ssp_zfmaxRange"), 100.0);
    p.insert(QStringLiteral("ssp_zfsingleNum"), 1);
    p.insert(QStringLiteral("ssp_zfsingleDist"), 0.5);
    p.insert(QStringLiteral("ssp_zfoverload"), 4000000);
    p.insert(QStringLiteral("ssp_amountExportPoints"), 0.0);
    p.insert(QStringLiteral("ssp_countScansExp"), 0);
    p.insert(QStringLiteral("ssp_isOriginBased"), false);
    p.insert(QStringLiteral("ssp_M"), QVariant::fromValue(cv::Mat(cv::Mat::eye(4, 4, CV_64F))));
    p.insert(QStringLiteral("ssp_completePrjName"), QString(""));
    p.insert(QStringLiteral("ssp_expFilter"), 0);
    p.insert(QStringLiteral("ssp_rows"), 0);
    p.insert(QStringLiteral("ssp_cols"), 0);
    p.insert(QStringLiteral("ssp_phiMap"), QVariant::fromValue(cv::Mat()));
    p.insert(QStringLiteral("ssp_thetaMap"), QVariant::fromValue(cv::Mat()));
    p.insert(QStringLiteral("ssp_boundingRect"), QRectF(0, 0, 0, 0));
    p.insert(QStringLiteral("ssp_tileSize"), 0.0);
    return p;
}

void ScanSource::readProperties(ScanSourceProperties &properties, const QDomElement &element,
                                QStringList *undecodable)
{
    registerMatrixType();
    const QDomNamedNodeMap attributes = element.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr attribute = attributes.item(i).toAttr();
        const QString key = attribute.name();
        const QString text = attribute.value();
        QString why;
        QVariant value;
        if (text.isEmpty()) {
            why = QStringLiteral("is empty");
        } else if (!isHexText(text)) {
            why = QStringLiteral("is not hexadecimal text");
        } else {
            // The matrix stream refuses a matrix larger than the bytes that
            // follow its header, so a damaged value allocates nothing big.
            const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
            if (!settingType(bytes)) {
                why = QStringLiteral("is a value of a type no setting has");
            } else {
                QDataStream s(bytes);
                s.setVersion(kPropertyStreamVersion);
                s >> value;
                if (s.status() != QDataStream::Ok || !value.isValid())
                    why = QStringLiteral("holds no whole value of its type in its bytes");
                // Bytes after the value are no part of it: a value written
                // by something else, or two run together, whose meaning the
                // first bytes alone need not carry.
                else if (!s.atEnd())
                    why = QStringLiteral("holds %1 bytes beyond its value")
                              .arg(bytes.size() - int(s.device()->pos()));
            }
        }
        const QVariant current = properties.value(key);
        if (!why.isEmpty()) {
            qWarning() << Q_FUNC_INFO << "cannot decode" << key << ":" << quoted(text) << why
                       << "- kept" << (current.isValid() ? "its value" : "it unset");
            if (undecodable)
                *undecodable
                    << QStringLiteral("Value '%1' of setting '%2' %3.").arg(quoted(text), key, why);
            continue;
        }
        // A known key keeps its type: a number is converted into the
        // setting's numeric type or yes or no. A number an integer setting
        // cannot hold, or a value of another kind (text for a count, yes or
        // no for a cube size, a number for a separator), is kept as read:
        // converted it would be made up (true as a cube size of 1), refused
        // the default would stand in for it unasked; whoever runs with the
        // settings checks them and refuses it by name.
        const bool retype = current.isValid() && value.userType() != current.userType();
        QVariant converted = value;
        if (retype && beyondInteger(value, current.userType())) {
            qWarning() << Q_FUNC_INFO << key << ":" << value.toString()
                       << "is beyond what the setting holds - kept as read";
        } else if (retype && fractionForInteger(value, current.userType())) {
            qWarning() << Q_FUNC_INFO << key << ":" << value.toString()
                       << "is no whole number where the setting counts - kept as read";
        } else if (retype && (!scanproperties::fitsSettingType(value, current.userType()) ||
                              !converted.convert(current.userType()))) {
            qWarning() << Q_FUNC_INFO << key << ":" << value.toString() << "is a"
                       << value.typeName() << "where a" << current.typeName()
                       << "belongs - kept as read";
        } else if (retype) {
            value = converted;
        }
        properties.insert(key, value);
    }
}

QDomElement ScanSource::writeProperties(const ScanSourceProperties &properties, QDomDocument &doc)
{
    registerMatrixType();
    QDomElement element = doc.createElement(QStringLiteral("scanproperties"));
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        QByteArray bytes;
        QDataStream s(&bytes, QIODevice::WriteOnly);
        s.setVersion(kPropertyStreamVersion);
        s << it.value();
        element.setAttribute(it.key(), QString::fromLatin1(bytes.toHex()));
    }
    return element;
}
