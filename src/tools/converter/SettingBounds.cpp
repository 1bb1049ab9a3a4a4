#include "SettingBounds.h"

#include "PointCloudSource.h"
#include "ScanSource.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <climits>
#include <cmath>

namespace settingbounds {

namespace {

enum class Number
{
    Real,
    Whole
};

struct Bound
{
    const char *key;
    const char *option; // the command-line option that sets it, or null
    int piece;          // which number of the option's value
    Number kind;
    double lo, hi;
    bool above;      // lo itself is no value (a maximum error of 0 moves points)
    bool eitherSign; // the bounds hold for the size; the sign mirrors
    const char *why; // %1 and %2 stand for lo and hi
};

// Block sizes beyond this are typing errors, not requests for that much memory.
constexpr double kMaxBlockSize = 1 << 20;
// Distances beyond a thousand kilometres are no scanner's and no filter's.
constexpr double kMaxDistance = 1e6;
// Isolated-point filters look at neighbours metres apart, not kilometres.
constexpr double kMaxFilterDistance = 1e4;
// Counts and intensities a plug-in keeps in an int.
constexpr double kMaxInt = INT_MAX;
// Point budgets a double still counts exactly.
constexpr double kMaxPoints = 9007199254740992.0; // 2^53

// Where the reasons of the bounds come from: a maximum error beyond a metre
// is no point resolution; the cube edges run from 1 cm to 500 km; a unit
// multiplier of 0 puts every point at the origin, one beyond a million (a
// file unit larger than a thousand kilometres) carries coordinates past the
// range they are stored in; a cloud block holds at most what the point
// cloud readers serve in one piece; LAS intensities and colours are 16 bits;
// VYX files are written in compression version 1 or 2.
const Bound kBounds[] = {
    {"ssp_maxerror", "e", 0, Number::Real, 0.0, 1.0, true, false,
     "is not a positive maximum error of at most %2 m"},
    {"ssp_cubeSize", "cube", 0, Number::Real, 0.01, 500000, false, false,
     "is not a cube size in %1..%2"},
    {"ssp_maxCubeSize", nullptr, 0, Number::Real, 0.01, 500000, false, false,
     "is not a cube size in %1..%2"},
    {"ssp_unitMultiplier", "u", 0, Number::Real, 1e-6, 1e6, false, true,
     "is not a finite, non-zero unit multiplier of size %1 to %2"},
    {"ssp_maxdist", "f", 0, Number::Real, 0.0, kMaxDistance, false, false,
     "is not a maximum distance in %1..%2 m (0 for none)"},
    {"ssp_singlePointDist", nullptr, 0, Number::Real, 0.0, kMaxFilterDistance, false, false,
     "is not a single-point distance in %1..%2 m"},
    {"ssp_vyxcompression", nullptr, 0, Number::Whole, 1, 2, false, false,
     "is not a VYX compression version in %1..%2"},
    {"ssp_density", nullptr, 0, Number::Real, 0.0, kMaxDistance, false, false,
     "is not a point spacing in %1..%2 m"},
    {"ssp_xyzPointNumBlockSize", nullptr, 0, Number::Whole, 1, double(PointCloudSource::kMaxChunk),
     false, false, "is not a number of points per block in %1..%2"},
    {"ssp_blockCols", "cb", 0, Number::Whole, 0, kMaxBlockSize, false, false,
     "is not a block size in %1..%2"},
    {"ssp_blockRows", "rb", 0, Number::Whole, 0, kMaxBlockSize, false, false,
     "is not a block size in %1..%2"},
    {"ssp_projectType", nullptr, 0, Number::Whole, 0,
     double(ktdefs::PROJECTTYPE_CUBESIZES.size() - 1), false, false,
     "is not a project type in %1..%2"},
    {"ssp_lasminInt", "las_ir", 0, Number::Whole, 0, 65535, false, false,
     "is not a LAS intensity in %1..%2"},
    {"ssp_lasmaxInt", "las_ir", 1, Number::Whole, 0, 65535, false, false,
     "is not a LAS intensity in %1..%2"},
    {"ssp_lasminColor", "las_cr", 0, Number::Whole, 0, 65535, false, false,
     "is not a LAS colour value in %1..%2"},
    {"ssp_lasmaxColor", "las_cr", 1, Number::Whole, 0, 65535, false, false,
     "is not a LAS colour value in %1..%2"},
    {"ssp_zfminInt", "zf_a", 0, Number::Whole, 0, kMaxInt, false, false,
     "is not an intensity in %1..%2"},
    {"ssp_zfmaxInt", "zf_b", 0, Number::Whole, 0, kMaxInt, false, false,
     "is not an intensity in %1..%2"},
    {"ssp_zfminRange", "zf_c", 0, Number::Real, 0.0, kMaxDistance, false, false,
     "is not a range in %1..%2 m"},
    {"ssp_zfmaxRange", "zf_d", 0, Number::Real, 0.0, kMaxDistance, false, false,
     "is not a range in %1..%2 m"},
    {"ssp_zfsingleNum", "zf_e", 0, Number::Whole, 0, kMaxInt, false, false,
     "is not a count in %1..%2"},
    {"ssp_zfsingleDist", "zf_f", 0, Number::Real, 0.0, kMaxFilterDistance, false, false,
     "is not a single-point distance in %1..%2 m"},
    {"ssp_zfoverload", "zf_g", 0, Number::Whole, 0, kMaxInt, false, false,
     "is not an intensity in %1..%2"},
    {"ssp_amountExportPoints", nullptr, 0, Number::Whole, 0, kMaxPoints, false, false,
     "is not a number of points in %1..%2"},
    {"ssp_countScansExp", nullptr, 0, Number::Whole, 0, kMaxInt, false, false,
     "is not a count in %1..%2"},
    {"ssp_expFilter", nullptr, 0, Number::Whole, 0, kMaxInt, false, false,
     "is not a filter number in %1..%2"},
    {"ssp_rows", nullptr, 0, Number::Whole, 0, kMaxInt, false, false, "is not a count in %1..%2"},
    {"ssp_cols", nullptr, 0, Number::Whole, 0, kMaxInt, false, false, "is not a count in %1..%2"},
    {"ssp_tileSize", nullptr, 0, Number::Real, 0.0, kMaxDistance, false, false,
     "is not a tile size in %1..%2 m"},
};

// Settings that name the two ends of one range: the readers map the range
// onto 0..255 and an empty or reversed one onto nothing.
const struct
{
    const char *low;
    const char *high;
} kPairs[] = {{"ssp_lasminInt", "ssp_lasmaxInt"}, {"ssp_lasminColor", "ssp_lasmaxColor"}};

QString check(const Bound &b, double value)
{
    // A count cut to a whole number would be one nobody gave.
    if (b.kind == Number::Whole && std::isfinite(value) && value != std::floor(value))
        return QStringLiteral("is not a whole number");
    const double size = b.eitherSign ? std::abs(value) : value;
    const bool inside =
        std::isfinite(value) && (b.above ? size > b.lo : size >= b.lo) && size <= b.hi;
    if (inside)
        return QString();
    // Replaced by name: a text may name only one of the two.
    return QString::fromLatin1(b.why)
        .replace(QLatin1String("%1"), QString::number(b.lo, 'g', 16))
        .replace(QLatin1String("%2"), QString::number(b.hi, 'g', 16));
}

QString sentence(const QString &key, const QVariant &value, const QString &why)
{
    return QStringLiteral("Value '%1' of setting '%2' %3.").arg(value.toString(), key, why);
}

// What a value of a setting's type is, as the end of a sentence names it.
QString kindOf(const QVariant &v)
{
    switch (v.userType()) {
    case QMetaType::Bool:
        return QStringLiteral("true or false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QStringLiteral("a whole number");
    case QMetaType::Double:
    case QMetaType::Float:
        return QStringLiteral("a number");
    case QMetaType::QString:
        return QStringLiteral("text");
    case QMetaType::QRectF:
        return QStringLiteral("a rectangle");
    default:
        return v.userType() == qMetaTypeId<cv::Mat>() ? QStringLiteral("a matrix")
                                                      : QString::fromLatin1(v.typeName());
    }
}

// A job brings each setting as a value of some type; one of another kind
// than the setting's ("lots" or true for a cube size, 5 for a separator) was
// kept as read, and is refused here as a number beyond its bounds is.
// Numbers of another numeric type are left to the bounds.
QString typeProblem(const ScanSourceProperties &p)
{
    static const ScanSourceProperties defaults = ScanSource::getDefaultProperties();
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        const auto found = p.constFind(it.key());
        if (found == p.cend())
            continue;
        const QVariant &value = found.value();
        if (scanproperties::fitsSettingType(value, it.value().userType()))
            continue;
        return sentence(it.key(), value,
                        QStringLiteral("is %1, not %2").arg(kindOf(value), kindOf(it.value())));
    }
    return QString();
}

// Why a separator text cannot split the fields of a text point file, or
// empty when it can: one character, a blank for blanks and tabs, and none
// that numbers are written with (the reader would split them apart).
QString separatorProblem(const QString &text)
{
    const QString sep = text.trimmed();
    if (sep.isEmpty())
        return QString();
    if (sep.size() > 1)
        return QStringLiteral("is not one character: the fields of a point line are split by "
                              "one (a blank for blanks and tabs)");
    const QChar c = sep.at(0);
    if (c.unicode() > 0x7f || c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char('+') ||
        c == QLatin1Char('-'))
        return QStringLiteral("is no separator of the fields of a point line: it is part of how "
                              "numbers are written, or no ASCII character");
    return QString();
}

} // namespace

QString keyProblem(const QString &key, double value)
{
    for (const Bound &b : kBounds)
        if (key == QLatin1String(b.key))
            return check(b, value);
    return QString();
}

QString optionProblem(const QString &option, double value, int piece)
{
    for (const Bound &b : kBounds)
        if (b.option && option == QLatin1String(b.option) && b.piece == piece)
            return check(b, value);
    return QString();
}

QString propertiesProblem(const ScanSourceProperties &p)
{
    const QString type = typeProblem(p);
    if (!type.isEmpty())
        return type;
    for (const Bound &b : kBounds) {
        const QString key = QLatin1String(b.key);
        if (!p.contains(key))
            continue;
        const QVariant value = p.value(key);
        bool ok = false;
        const double v = value.toDouble(&ok);
        const QString why = ok ? check(b, v) : QStringLiteral("is not a number");
        if (!why.isEmpty())
            return sentence(key, value, why);
    }
    const QString separatorKey = QStringLiteral("ssp_xyzseparator");
    if (p.value(separatorKey).userType() == QMetaType::QString) {
        const QString why = separatorProblem(p.value(separatorKey).toString());
        if (!why.isEmpty())
            return sentence(separatorKey, p.value(separatorKey), why);
    }
    for (const auto &pair : kPairs) {
        const QString low = QLatin1String(pair.low), high = QLatin1String(pair.high);
        if (p.contains(low) && p.contains(high) &&
            !(p.value(low).toDouble() < p.value(high).toDouble()))
            return sentence(
                low, p.value(low),
                QStringLiteral("is not below '%1' (%2)").arg(high, p.value(high).toString()));
    }
    // An empty shift is none; any other is the three numbers of -sh.
    const cv::Mat shift = p.value(QStringLiteral("ssp_shift")).value<cv::Mat>();
    if (!shift.empty() && (shift.total() != 3 || shift.channels() != 1 || shift.depth() != CV_64F ||
                           !cv::checkRange(shift)))
        return QStringLiteral(
                   "Value '%1' of setting 'ssp_shift' is not three finite numbers X Y Z.")
            .arg(cv::mat2QString(shift.reshape(1, 1), -1));
    return QString();
}

} // namespace settingbounds
