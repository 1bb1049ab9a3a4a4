/*
 * Translates units, project types, projections, image types, layers and job states between codes
 * and text, and supplies path, file, archive, XML and formatting helpers. Lookups answer unknown
 * input with a fixed fallback value instead of an error, so a caller cannot always tell a default
 * from a match. Archives go from createTMPZipFile through runZipTool, which finds and runs the
 * external packer, and a failure is then read out of the packer's output. XML goes from a DOM tree
 * to bytes in memory, through a trial parse, into a temporary file and by rename onto the target.
 * The functions share constant tables and the application folder, against which relative archive
 * and application paths are resolved.
 */
#include "foundation/ktdefsHelper.h"

#include "foundation/XMLFileHandler.h"
#include "foundation/cputimer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegExp>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>
#include <QUuid>
#include <QtXml/QDomDocument>

#include <opencv2/core.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ktdefs {

// The four PROJECTTYPE lists run in parallel: position i in each describes the same project type.
// projectTypeFromString casts a position straight to PROJECTTYPE, so a new type needs an entry at
// its enum value in every one of them.
const QStringList PROJECTTYPE_CODES = {"t", "m", "a", "v", "n"};
const QStringList PROJECTTYPE_NAMES = {"Terrestrial", "Mobile mapping", "Airborne", "Velmora",
                                       "NavVis"};
const QList<int> PROJECTTYPE_CUBESIZES = {10, 100, 500, 10, 100};
const QList<double> PROJECTTYPE_MAXERRORS = {0.0005, 0.005, 0.01, 0.0005, 0.0005};

// Paired by position with PANO_LAYERS. The two lookups between name and layer use the index found
// in one list to read the other, so both must change together.
const QStringList PANO_LAYER_NAMES = {"Reflectivity", "Color",      "Distance",
                                      "Validity",     "Normal",     "Enhanced Reflectivity",
                                      "Super Color",  "Super Pixel"};
const QList<quint64> PANO_LAYERS = {TCL_PANOREFLECTION, TCL_PANOCOLOR,   TCL_PANODEPTH,
                                    TCL_PANOVALID,      TCL_PANONORMALS, TCL_PANOHISTEQ,
                                    TCL_PANOGHDR,       TCL_PANOSUPERPIX};

namespace {

// The common form for text lookups: surrounding blanks and letter case do not count, so " Meter "
// matches "meter".
QString normalised(const QString &text)
{
    return text.trimmed().toLower();
}

// The superscript two and three, appended to unit names for areas and volumes.
const QChar kSquare(0x00B2);
const QChar kCube(0x00B3);

// One unit's length in metres for the codes 1-6; 0 for codes that are not units.
double unitFactor(int unit)
{
    // Metres and the angle codes 7 and 8 reach the default. The linear conversions read that 0 as
    // "no factor" and pass the value through, which also keeps them from dividing by zero.
    switch (unit) {
    case CENTIMETER:
        return 0.01;
    case MILLIMETER:
        return 0.001;
    case INCH:
        return 0.0254;
    case FT:
        return 0.3048;
    case YARD:
        return 0.9144;
    case USFT:
        return 0.3048006096012192;
    default:
        return 0.0;
    }
}

// Centimetres and millimetres multiply by whole numbers because 0.01 and 0.001 have no exact
// binary form and dividing by them could add rounding noise. Other lengths divide by the factor: 1
// m in inches is 1 / 0.0254, about 39.37. Metres and unknown codes return v unchanged.
double fromMeterLinear(double v, int unit)
{
    switch (unit) {
    case CENTIMETER:
        return v * 100.0;
    case MILLIMETER:
        return v * 1000.0;
    case 7: // radians to degrees
        return v * 180.0 / M_PI;
    case 8:
        return v * M_PI / 180.0;
    default: {
        const double f = unitFactor(unit);
        return f > 0.0 ? v / f : v;
    }
    }
}

// The inverse of fromMeterLinear, case by case: what is multiplied there is divided here, and
// codes 7 and 8 swap their directions. A change to one function needs the matching change in the
// other.
double toMeterLinear(double v, int unit)
{
    switch (unit) {
    case CENTIMETER:
        return v / 100.0;
    case MILLIMETER:
        return v / 1000.0;
    case 7:
        return v * M_PI / 180.0;
    case 8:
        return v * 180.0 / M_PI;
    default: {
        const double f = unitFactor(unit);
        return f > 0.0 ? v * f : v;
    }
    }
}

// Handles both directions, with the linear function choosing which. A power above 1 is brought
// down to a length by taking the root, converted, and raised again: 4 square metres to centimetres
// gives root 2, then 200, then 40000. The power must be positive, since its reciprocal is the
// exponent.
double convertPower(double v, int unit, int power, double (*linear)(double, int))
{
    if (power == 1)
        return linear(v, unit);
    // Areas and volumes convert with the square and cube of the factor; the
    // sign of the value survives.
    const double s = v >= 0.0 ? 1.0 : -1.0;
    // The root is taken of the magnitude because std::pow returns NaN for a negative base with a
    // fractional exponent; s puts the sign back afterwards.
    const double a = linear(std::pow(std::fabs(v), 1.0 / power), unit);
    if (power == 2)
        return s * a * a;
    return s * std::pow(a, power);
}

// Builds names such as "cm²" from a unit's code and a power of 1 to 3. The function argument is
// used just for the log line, so that a message names the public function that was called.
QString unitName(UNITS unit, int power, bool shortName, const char *function)
{
    // Both name tables are indexed by the numeric unit code, so their order must follow UNITS from
    // METER at 0 to USFT at 6.
    static const char *longNames[] = {"meter", "centimeter", "millimeter", "inch",
                                      "ft",    "yard",       "usft"};
    static const char *shortNames[] = {"m", "cm", "mm", "in", "ft", "yd", "usft"};
    // Codes outside the tables, such as the angle codes 7 and 8, are shown as metres instead of
    // reading past the end.
    const int u = (unit >= 0 && unit <= 6) ? int(unit) : 0;
    const QString name = QString::fromLatin1(shortName ? shortNames[u] : longNames[u]);
    switch (power) {
    case 1:
        return name;
    case 2:
        return name + kSquare;
    case 3:
        return name + kCube;
    default:
        // An unsupported power loses the unit too: the result is the plain metre name, whatever
        // unit was passed.
        qDebug() << function << "Power not supported";
        return QString::fromLatin1(shortName ? shortNames[0] : longNames[0]);
    }
}

// One row of the table that layerTypeNames walks. The test there is mask & bit, so a row prints as
// soon as the mask shares a bit with it.
struct LayerName
{
    quint64 bit;
    const char *name;
};

// The order in which layerTypeNames prints the bits (not the bit order).
const LayerName kLayerNames[] = {
    {TCL_LAYOUT, "layout"},
    {TCL_REFLECTIVITY, "reflectivity"},
    {TCL_COLOR, "color"},
    {TCL_GRAY, "gray"},
    {TCL_SHADER, "shader"},
    {TCL_ELEVATION, "elevation"},
    {TCL_ELEVATIONMAXFILLED, "elevationmaxfilled"},
    {TCL_ELEVATIONMAXINTEGER, "elevationmaxinteger"},
    {TCL_DELTA, "delta"},
    {TCL_INDEXED, "indexed"},
    {TCL_FLOAT, "float"},
    {TCL_FLOATREFLECTION, "floatreflection"},
    {TCL_COLORCONVOLUTION, "colorconvolution"},
    {TCL_BINARY, "binary"},
    {TCL_FILTER1, "filter1"},
    {TCL_FILTER2, "filter2"},
    {TCL_FILTER3, "filter3"},
    {TCL_TEMPINT, "tempint"},
    {TCL_PANOREFLECTION, "panoreflection"},
    {TCL_PANOCOLOR, "panocolor"},
    {TCL_PANODEPTH, "panodepth"},
    {TCL_PANOVALID, "panovalid"},
    {TCL_PANOPOINTS, "panopoints"},
    {TCL_PANOPOINTSX, "panopointsx"},
    {TCL_PANOPOINTSY, "panopointsy"},
    {TCL_PANOPOINTSZ, "panopointsz"},
    {TCL_PANONORMALS, "panonormals"},
    {TCL_PANOSPHERICAL, "panospherical"},
    {TCL_PANOGHDR, "panoghdr"},
    {TCL_PANOSUPERPIX, "panosuperpix"},
    {TCL_PANOHISTEQ, "panohisteq"},
    {TCL_SAVE, "save"},
};

// Names of the job-status bits 0-31; empty where a bit has no name.
const char *const kJobStatusNames[32] = {"JOB_RUNS",
                                         "JOB_DONE",
                                         nullptr,
                                         "JOB_FAILED",
                                         "JOB_INTERRUPTED",
                                         "JOB_AUTOSTART",
                                         "STATUSERROR_NONE",
                                         "STATUSERROR_UNKNOWN",
                                         "STATUSERROR_RES2",
                                         "STATUSERROR_RES3",
                                         "STATUSERROR_LOAD",
                                         "STATUSERROR_SAVE",
                                         "STATUSERROR_NOSCAN",
                                         "STATUSERROR_NOSCANDATA",
                                         "STATUSERROR_MEMORY",
                                         "STATUSERROR_MEM_SCANLOAD",
                                         "STATUSERROR_NOACCESS",
                                         "STATUSERROR_NOTSUPPORTED",
                                         "STATUSERROR_NOTRECTLINEAR",
                                         "STATUSERROR_INPUTERROR",
                                         "STATUSERROR_FETCH",
                                         "STATUSERROR_LAYOUT",
                                         "STATUSERROR_VOLUMEINTERPOLATION",
                                         "STATUS_FETCH",
                                         "STATUS_LAYOUT",
                                         "STATUSERROR_NOTENOUTHFEATURES",
                                         "STATUSERROR_INDEPENDENTGRAPH",
                                         "STATUSERROR_UNINITSCANS",
                                         "STATUSERROR_NOFILEACCESS",
                                         nullptr,
                                         nullptr,
                                         "STATUSERROR_AMBIGUOUS"};

// applicationDirPath needs a QCoreApplication object. Without one the current directory stands in,
// so the result can then change when the process changes directory.
QString applicationDir()
{
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                        : QDir::currentPath();
}

// The text before the last "/" of a path written with forward slashes.
QString parentOf(const QString &path)
{
    // Gives "C:/proj" for "C:/proj/a.xml". A path with no slash, or with its last slash at the
    // very start, gives an empty string.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

} // namespace

// Only logs; the path is neither changed nor rejected, and callers carry on with it.
void warnBackslashes(const char *function, const QString &path)
{
    if (!path.contains(QLatin1Char('\\')))
        return;
    qDebug() << "\n\n" << function << "Warning: we have backslashes" << path << "\n\n";
}

// ---------------------------------------------------------------- units

UNITS unitFromString(QString text)
{
    // Accepts the long names that unit2QString prints for power 1. The short forms are not
    // matched, so "cm" falls through to METER just as unknown text does.
    const QString t = normalised(text);
    if (t == QLatin1String("meter"))
        return METER;
    if (t == QLatin1String("centimeter"))
        return CENTIMETER;
    if (t == QLatin1String("millimeter"))
        return MILLIMETER;
    if (t == QLatin1String("inch"))
        return INCH;
    if (t == QLatin1String("ft"))
        return FT;
    if (t == QLatin1String("yard"))
        return YARD;
    if (t == QLatin1String("usft"))
        return USFT;
    return METER;
}

QString unit2QString(UNITS unit, int power)
{
    return unitName(unit, power, false, "ktdefs::unit2QString");
}

QString unit2shortQString(UNITS unit, int power)
{
    return unitName(unit, power, true, "ktdefs::unit2shortQString");
}

double convertFromMeter(double value, int unit, int power)
{
    return convertPower(value, unit, power, &fromMeterLinear);
}

double convertToMeter(double value, int unit, int power)
{
    return convertPower(value, unit, power, &toMeterLinear);
}

// Finds how many decimals a value in the given unit needs to resolve at least as finely as prec
// decimals in metres. With prec 3, centimetres give log10(1000 / 100) = 1, while inches give
// log10(1000 / 39.37), about 1.4, which goes up to 2. An unsupported power returns prec unchanged.
int unitPrec(int prec, UNITS unit, int power)
{
    const double f = convertFromMeter(1.0, unit, 1);
    double d;
    switch (power) {
    case 1:
        d = std::log10(std::pow(10.0, prec) / f);
        break;
    case 2:
        // Converting f a second time squares the factor: 100 centimetres per metre becomes 10000
        // per square metre. The cubic case below does it once more.
        d = std::log10(std::pow(10.0, prec) / convertFromMeter(f, unit, 1));
        break;
    case 3:
        d = std::log10(std::pow(10.0, prec) /
                       convertFromMeter(convertFromMeter(f, unit, 1), unit, 1));
        break;
    default:
        qDebug() << "ktdefs::unitPrec"
                 << "Power not supported";
        return prec;
    }
    // log10 of an exact power of ten can land a hair above the integer
    // (log10(1000/100) for centimetres); such a value must not round up.
    const double rounded = std::round(d);
    const int result = std::fabs(d - rounded) < 1e-9 ? int(rounded) : int(std::ceil(d));
    // Small units can need fewer than zero decimals: prec 2 in millimetres gives log10(100 / 1000)
    // = -1, which is raised to 0.
    return std::max(0, result);
}

// ---------------------------------------------------- projects, projections

PROJECTTYPE projectTypeFromString(QString text)
{
    // Names come first in the combined list and codes after them, so an index past the names is
    // folded back by their count. "Airborne" is found at 2; "a" is found at 5 + 2 = 7 and also
    // becomes 2. This needs both lists to have the same length and order. Unknown text means
    // TERRESTRIAL.
    const QString t = normalised(text);
    QStringList all;
    for (const QString &n : PROJECTTYPE_NAMES)
        all << normalised(n);
    for (const QString &c : PROJECTTYPE_CODES)
        all << normalised(c);
    const int i = all.indexOf(t);
    if (i < 0)
        return TERRESTRIAL;
    return PROJECTTYPE(i < PROJECTTYPE_NAMES.size() ? i : i - PROJECTTYPE_NAMES.size());
}

// Unknown text gives NONE, so a misspelt projection looks the same as the word "none".
int projectionFromString(QString text)
{
    const QString t = normalised(text);
    if (t == QLatin1String("custom"))
        return CUSTOM;
    if (t == QLatin1String("top"))
        return TOP;
    if (t == QLatin1String("left"))
        return LEFT;
    if (t == QLatin1String("right"))
        return RIGHT;
    if (t == QLatin1String("front"))
        return FRONT;
    if (t == QLatin1String("back"))
        return BACK;
    if (t == QLatin1String("bottom"))
        return BOTTOM;
    return NONE;
}

// Codes without a case here print as "custom", whereas projectionFromString turns unknown text
// into NONE. The two fallbacks differ, so an unknown code written out and read back arrives as
// CUSTOM.
QString projection2QString(int projection)
{
    switch (projection) {
    case NONE:
        return QStringLiteral("none");
    case TOP:
        return QStringLiteral("top");
    case BOTTOM:
        return QStringLiteral("bottom");
    case LEFT:
        return QStringLiteral("left");
    case RIGHT:
        return QStringLiteral("right");
    case FRONT:
        return QStringLiteral("front");
    case BACK:
        return QStringLiteral("back");
    default:
        return QStringLiteral("custom");
    }
}

// Returns a 4x4 homogeneous matrix with no translation, whose upper-left 3x3 part is the view's
// rotation. Applied to a column vector, FRONT takes (x, y, z) to (x, z, -y) and LEFT takes it to
// (-y, z, -x). The five handled views are proper rotations with determinant 1, so none of them
// mirrors the data.
cv::Mat_<double> getProjectionMotion(int projection)
{
    cv::Mat_<double> m = cv::Mat_<double>::zeros(4, 4);
    m(3, 3) = 1.0;
    // Fills the 3x3 part row by row from nine values: the fifth one, i = 4, lands at row 1, column
    // 1. The last row and column keep the values set above.
    auto rows = [&m](std::initializer_list<double> v) {
        int i = 0;
        for (double x : v) {
            m(i / 3, i % 3) = x;
            ++i;
        }
    };
    switch (projection) {
    case TOP:
        rows({1, 0, 0, 0, 1, 0, 0, 0, 1});
        break;
    case LEFT:
        rows({0, -1, 0, 0, 0, 1, -1, 0, 0});
        break;
    case RIGHT:
        rows({0, 1, 0, 0, 0, 1, 1, 0, 0});
        break;
    case FRONT:
        rows({1, 0, 0, 0, 0, 1, 0, -1, 0});
        break;
    case BACK:
        rows({-1, 0, 0, 0, 0, 1, 0, 1, 0});
        break;
    default:
        // NONE, CUSTOM and BOTTOM end here too. The 3x3 part then stays zero, so the returned
        // matrix is not an identity and maps every point to the origin.
        qDebug() << "ktdefs::getProjectionMotion"
                 << " NOT Supported" << projection;
        break;
    }
    return m;
}

// Takes a bare type name without a dot, and falls back to PNG. Use imageTypeFromSuffix where an
// unknown type has to be noticed.
IMAGETYPE imageTypeFromString(QString text)
{
    const QString t = normalised(text);
    if (t == QLatin1String("png"))
        return IMAGE_PNG;
    if (t == QLatin1String("jpg") || t == QLatin1String("jpeg"))
        return IMAGE_JPG;
    if (t == QLatin1String("tiff") || t == QLatin1String("tif"))
        return IMAGE_TIF;
    if (t == QLatin1String("bmp"))
        return IMAGE_BMP;
    if (t == QLatin1String("webp"))
        return IMAGE_WEBP;
    return IMAGE_PNG;
}

// Works on a file name and needs the dot, so "png" alone is not a match. It returns -1 for an
// unknown suffix, which is why the result is an int and not an IMAGETYPE.
int imageTypeFromSuffix(QString fileName)
{
    const QString t = fileName.toLower();
    if (t.endsWith(QLatin1String(".png")))
        return IMAGE_PNG;
    if (t.endsWith(QLatin1String(".jpg")) || t.endsWith(QLatin1String(".jpeg")))
        return IMAGE_JPG;
    if (t.endsWith(QLatin1String(".tiff")) || t.endsWith(QLatin1String(".tif")))
        return IMAGE_TIF;
    if (t.endsWith(QLatin1String(".bmp")))
        return IMAGE_BMP;
    if (t.endsWith(QLatin1String(".webp")))
        return IMAGE_WEBP;
    return -1;
}

// Yields the short spelling, "jpg" and "tif", which both parsers above accept in their own form.
// Unknown codes, including the -1 from imageTypeFromSuffix, become "png".
QString imageType2QString(int imageType)
{
    switch (imageType) {
    case IMAGE_JPG:
        return QStringLiteral("jpg");
    case IMAGE_TIF:
        return QStringLiteral("tif");
    case IMAGE_BMP:
        return QStringLiteral("bmp");
    case IMAGE_WEBP:
        return QStringLiteral("webp");
    default:
        return QStringLiteral("png");
    }
}

// ------------------------------------------------------- layers and status

quint64 layerTypeFromString(QString text)
{
    // Recognises seven single layer names, far fewer than layerTypeNames can print, and does not
    // split a list of names. Zero means unknown, and layerTypeNames prints zero as "unknown".
    const QString t = normalised(text);
    if (t == QLatin1String("layout"))
        return TCL_LAYOUT;
    if (t == QLatin1String("reflectivity"))
        return TCL_REFLECTIVITY;
    if (t == QLatin1String("color"))
        return TCL_COLOR;
    if (t == QLatin1String("elevation"))
        return TCL_ELEVATION;
    if (t == QLatin1String("indexed"))
        return TCL_INDEXED;
    if (t == QLatin1String("delta"))
        return TCL_DELTA;
    if (t == QLatin1String("shader"))
        return TCL_SHADER;
    return 0;
}

// Joins the names of the set bits with blanks, in table order. Bits missing from the table are
// dropped silently, so a mask made of such bits alone gives an empty string and not "unknown". The
// final trim removes the blank after the last name.
QString layerTypeNames(quint64 mask)
{
    if (mask == 0)
        return QStringLiteral("unknown");
    QString names;
    for (const LayerName &l : kLayerNames)
        if (mask & l.bit)
            names += QLatin1String(l.name) + QLatin1Char(' ');
    return names.trimmed();
}

// Compares the whole value, not single bits: a mask that combines two layers is not found and is
// named like the first entry, "Reflectivity".
QString panoLayer2QString(quint64 layer)
{
    const int i = PANO_LAYERS.indexOf(layer);
    return PANO_LAYER_NAMES.at(i < 0 ? 0 : i);
}

// The name must match exactly; unlike the other text lookups this one neither trims nor ignores
// case. Anything else selects the reflectivity layer.
quint64 panoLayerFromString(QString name)
{
    const int i = PANO_LAYER_NAMES.indexOf(name);
    return i < 0 ? quint64(TCL_PANOREFLECTION) : PANO_LAYERS.at(i);
}

// The number comes first so that bits without a name still show up in the text. It is printed as
// signed, so a set bit 31 makes it negative. Flags of 3 give "3 JOB_RUNS JOB_DONE " with the
// trailing blank kept.
QString jobStatusText(quint32 flags)
{
    QString text = QString::number(qint32(flags)) + QLatin1Char(' ');
    // The shifted one is unsigned because the loop reaches bit 31, the sign bit of a 32-bit int.
    for (int bit = 0; bit < 32; ++bit)
        if ((flags & (quint32(1) << bit)) && kJobStatusNames[bit])
            text += QLatin1String(kJobStatusNames[bit]) + QLatin1Char(' ');
    return text;
}

// Any text other than "true" or "1" is false, so "yes" and "on" count as false, as does an empty
// string.
bool stringToBool(QString text)
{
    const QString t = normalised(text);
    return t == QLatin1String("true") || t == QLatin1String("1");
}

QString bool2QString(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// --------------------------------------------------------- paths and files

QString fromStoredPath(QString path)
{
    // On Unix-like systems a backslash is an ordinary file-name character, so without the
    // replacement "a\b" would name a single file and not b inside a.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

// Detects drive paths by their text: "C:", "C:/x" and "C:\x" qualify, while "C:x" does not, as it
// is relative to a drive's current folder. The size test comes first because at() must not be
// called beyond the end.
bool isForeignAbsolutePath(const QString &path)
{
    return path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter() &&
           (path.size() == 2 || path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\'));
}

// The base is a file, such as a project file, and a relative path is resolved against that file's
// folder: "/p/a.xml" with "img/b.png" gives "/p/img/b.png". Drive paths are tested first, since on
// Unix Qt regards "D:/x" as relative and would hang it below the base folder.
QString absPath(QString base, QString path)
{
    base = fromStoredPath(base);
    path = fromStoredPath(path);
    QString result;
    if (isForeignAbsolutePath(path)) {
        result = QDir::cleanPath(path);
    } else if (QDir::isAbsolutePath(path)) {
        result = QFileInfo(path).absoluteFilePath();
    } else if (isForeignAbsolutePath(base)) {
        // A project written on another system: resolve by text, since the
        // local file system knows nothing of that drive.
        result = QDir::cleanPath(parentOf(QDir::cleanPath(base)) + QLatin1Char('/') + path);
    } else {
        // absolutePath drops the last component of the base, and a relative base is first taken
        // against the current directory.
        const QString dir = QFileInfo(base).absolutePath();
        result = QDir::cleanPath(QDir(dir).absoluteFilePath(path));
    }
    warnBackslashes("ktdefs::absPath", result);
    return result;
}

// Replaces what follows the last dot: "a/b.tar.gz" with "zip" gives "a/b.tar.zip". The suffix is
// passed without its dot. A bare file name comes back with "./" in front, because path() is "."
// for it.
QString changeSuffix(QString path, QString suffix)
{
    const QFileInfo fi(path);
    return fi.path() + QLatin1Char('/') + fi.completeBaseName() + QLatin1Char('.') + suffix;
}

// Tells whether the folder holds an entry with the same name up to its last dot, whatever its
// suffix. Subfolders count, and so does the file at path itself if it exists.
bool baseNameExists(QString path)
{
    const QFileInfo fi(path);
    const QString base = fi.completeBaseName();
    const QFileInfoList entries = fi.absoluteDir().entryInfoList();
    for (const QFileInfo &e : entries)
        if (e.fileName() != QLatin1String(".") && e.fileName() != QLatin1String("..") &&
            e.completeBaseName() == base)
            return true;
    return false;
}

// stat follows symbolic links, so a link to a file counts as a regular file. Folders, pipes and
// devices do not, nor does a path that cannot be examined.
bool isRegularFile(const QString &path)
{
    struct stat st;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

// Tests by doing it: the file is moved to tmpName and back, so for a moment it is missing under
// its own name. QFile::rename does not overwrite, so an existing tmpName also makes the answer
// false.
bool canRenameFile(QString path, QString tmpName)
{
    if (!QFileInfo::exists(path))
        return false;
    if (!QFile::rename(path, tmpName))
        return false;
    QFile::rename(tmpName, path);
    return true;
}

// Deletes a file, a folder's contents, or with removeSelf the folder too. The keep pattern must
// match the whole file name and is tested on the path itself and, when removeSelf is false, on the
// folder's direct entries. A subfolder that does not match goes with everything in it, even files
// deeper down whose names match. A path that is already gone counts as success.
bool cleanDir(QString path, bool removeSelf, const QRegExp &keep)
{
    const QFileInfo fi(path);
    // exists() follows links and is false for a link whose target is gone, so the link is asked
    // for separately and still gets removed.
    if (!fi.exists() && !fi.isSymLink())
        return true;
    const bool kept = !keep.isEmpty() && keep.exactMatch(fi.fileName());
    // A link to a folder is removed as a link; descending into it would delete the files it points
    // to.
    if (!fi.isDir() || fi.isSymLink()) {
        if (kept)
            return true;
        return QFile::remove(path);
    }
    if (!removeSelf) {
        bool ok = true;
        // The filter does not include QDir::Hidden, so dot files directly in this folder are not
        // listed and stay.
        const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // The recursive call stands before && ok, so that one failure does not stop the remaining
        // entries from being cleaned.
        for (const QString &name : entries)
            ok = cleanDir(path + QLatin1Char('/') + name, true, keep) && ok;
        return ok;
    }
    if (kept)
        return true;
    return QDir(path).removeRecursively();
}

// Patterns have the form "*.jpg" and must be lower case, because the file's suffix is lowered and
// the pattern is not: "A.JPG" matches "*.jpg" but not "*.JPG". The order of the files is kept.
QStringList filterBySuffix(QStringList files, QStringList patterns)
{
    QStringList kept;
    for (const QString &f : files) {
        const int dot = f.lastIndexOf(QLatin1Char('.'));
        const QString suffix = dot < 0 ? QString() : f.mid(dot + 1).toLower();
        if (patterns.contains(QStringLiteral("*.") + suffix))
            kept << f;
    }
    return kept;
}

namespace {

// Packing a large project takes minutes; a tool that has not finished after
// this long is taken to hang.
constexpr int kZipTimeoutMs = 2 * 60 * 60 * 1000;

// A packer lying beside the program wins over one in PATH. An empty result means neither was
// found, and runZipTool tests for that.
QString zipTool()
{
    const QString beside = applicationDir() + QStringLiteral("/7za");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QStandardPaths::findExecutable(QStringLiteral("7za"));
}

// What the packer said of its failure: the system's error text where it
// names one ("errno=28 : No space left on device"), with the file where it
// names that too ("a.txt : errno=2 : No such file or directory"), else the
// lines under its error heading, else its exit code.
QString zipToolFailure(const QByteArray &output, int code)
{
    const QStringList lines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
    // Group 1 is the optional file before "errno=" and group 2 the system's text. For "a.txt :
    // errno=2 : No such file or directory" they are "a.txt" and "No such file or directory"; a
    // line that starts with "errno=" leaves group 1 empty.
    static const QRegularExpression systemError(
        QStringLiteral("^(?:(.*\\S) : )?errno=\\d+ : (.+)$"));
    // A line naming a file ends the search at once. Otherwise the whole output is read, and the
    // last plain system error and the first non-empty heading text are remembered, with the system
    // error preferred at the end.
    QString system, heading;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        const QRegularExpressionMatch m = systemError.match(line);
        if (m.hasMatch() && !m.captured(1).isEmpty())
            return QStringLiteral("%1: %2").arg(m.captured(1), m.captured(2));
        if (m.hasMatch()) {
            system = m.captured(2);
            continue;
        }
        const bool errorHeading = line.startsWith(QLatin1String("ERROR:"), Qt::CaseInsensitive) ||
                                  line.endsWith(QLatin1String("ERROR:"), Qt::CaseInsensitive);
        if (!heading.isEmpty() || !errorHeading)
            continue;
        // Text may follow the heading's first colon on the same line or stand on the lines below
        // it, up to the next blank line. Both are collected, and the empty part is dropped before
        // joining.
        QStringList said{line.section(QLatin1Char(':'), 1).trimmed()};
        for (int j = i + 1; j < lines.size() && !lines[j].trimmed().isEmpty(); ++j)
            said << lines[j].trimmed();
        said.removeAll(QString());
        heading = said.join(QLatin1Char(' '));
    }
    if (!system.isEmpty())
        return system;
    if (!heading.isEmpty())
        return heading;
    return code < 0 ? QStringLiteral("the packer 7za could not be run")
                    : QStringLiteral("the packer 7za ended with code %1").arg(code);
}

} // namespace

// Returns the packer's exit code, or -1 when it is not found, does not start, runs too long or
// ends abnormally. The output is cleared first and gathers both output streams. The calling
// thread's events are processed while waiting, so other handlers of that thread can run before
// this returns, and callers must allow for that.
int runZipTool(const QStringList &args, QByteArray &output)
{
    output.clear();
    const QString tool = zipTool();
    if (tool.isEmpty()) {
        qWarning() << "ktdefs::runZipTool"
                   << "Error: the packer 7za was found neither beside the program nor in PATH";
        return -1;
    }
    warnBackslashes("ktdefs::runZipTool", args.join(QLatin1Char(' ')));

    QProcess proc;
    proc.setProgram(tool);
    proc.setArguments(args);
    // Relative paths name files of the application's folder, where the tool runs.
    proc.setWorkingDirectory(applicationDir());
    // Merging the streams keeps error messages in the same text as the normal output, which
    // zipToolFailure searches.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    qDebug() << "Start: " << tool << args;
    proc.start();
    if (!proc.waitForStarted(30000)) {
        qWarning() << "ktdefs::runZipTool"
                   << "Error: could not start" << tool << proc.errorString();
        return -1;
    }
    QElapsedTimer timer;
    timer.start();
    // Short waits so the calling thread's events keep flowing while the tool runs.
    while (!proc.waitForFinished(25)) {
        // waitForFinished also returns false when the process is no longer running; without this
        // test the loop would go on until the timeout.
        if (proc.state() == QProcess::NotRunning)
            break;
        output += proc.readAll();
        QCoreApplication::processEvents();
        if (timer.hasExpired(kZipTimeoutMs)) {
            qWarning() << "ktdefs::runZipTool"
                       << "Error: the packer did not finish in time, stopped";
            proc.kill();
            // Gives the killed process up to five seconds to end before proc is destroyed.
            proc.waitForFinished(5000);
            return -1;
        }
    }
    // Collects what arrived between the last read in the loop and the end of the process.
    output += proc.readAll();
    // exitCode is meaningful only after a normal exit, so a crash is reported as -1.
    const int code = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    qDebug() << "7za Exit: " << code;
    return code;
}

// Packs the files into a new zip at zipPath and returns true only if the packer ended with code 0
// and left a non-empty archive. On failure the reason goes to why, which may be null, and what the
// packer left under the archive's name is removed.
bool createTMPZipFile(QString zipPath, QStringList files, QString *why)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    if (files.isEmpty())
        return fail(QStringLiteral("nothing to pack"));
    // Resolved against the application folder because runZipTool starts the packer there. The
    // checks here and the packer's own relative zipPath thus mean the same file.
    const QFileInfo zi(QDir(applicationDir()).absoluteFilePath(zipPath));
    QFile old(zi.absoluteFilePath());
    // The packer's "a" command adds to an existing archive, so entries of an older one would
    // survive in the new result if it stayed.
    if (zi.exists() && !old.remove())
        return fail(QStringLiteral("the old archive cannot be removed: %1").arg(old.errorString()));
    qDebug() << "Zip file Path: " << zi.absolutePath();
    qDebug() << "Zip file     : " << zi.fileName();

    QStringList args = {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mmt=on"),
                        zipPath};
    args << files;
    QByteArray output;
    const int code = runZipTool(args, output);
    qDebug() << "------------";
    qDebug().noquote() << QString::fromLocal8Bit(output);
    qDebug() << "------------";
    const QFileInfo result(zi.absoluteFilePath());
    if (code == 0 && result.exists() && result.size() > 0)
        return true;
    // 7za leaves an archive of what it could read when a file is missing or
    // unreadable; under the result's name it would pass for the whole project.
    QFile::remove(zi.absoluteFilePath());
    return fail(code == 0 ? QStringLiteral("the packer made no archive")
                          : zipToolFailure(output, code));
}

// Empty paths, Qt resource paths starting with ":" and absolute paths pass unchanged; others are
// placed below the application folder, not the current directory.
QString appFilePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char(':')) || QDir::isAbsolutePath(path))
        return path;
    return QDir::cleanPath(applicationDir() + QLatin1Char('/') + path);
}

// Drops the "=" padding at the end: "a" encodes to "YQ==" and is returned as "YQ". fromBase64 can
// still read it, since Qt's decoder does not need the padding.
QString toBase64(QString text)
{
    QByteArray b = text.toUtf8().toBase64();
    while (b.endsWith('='))
        b.chop(1);
    return QString::fromLatin1(b);
}

QString fromBase64(QString text)
{
    return QString::fromUtf8(QByteArray::fromBase64(text.toUtf8()));
}

// Reads n bytes from offset at, repeating pread because one call may deliver fewer. A result below
// n means the file ended: asking for 100 bytes at 950 of a 1000-byte file gives 50. On an error it
// returns -1, even if part of the buffer is already filled. pread leaves the descriptor's own
// position alone.
qint64 readFullyAt(int fd, void *to, qint64 n, qint64 at)
{
    char *bytes = static_cast<char *>(to);
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, bytes + done, size_t(n - done), off_t(at + done));
        // A signal interrupted the call before any data was read, so the same read is simply tried
        // again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

// An empty result stands for a file that could not be read as well as for an empty file; just the
// failure is logged.
QByteArray readFileByteArray(QString path)
{
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) {
        qDebug() << "Read BA from File failed: " << path;
        return QByteArray();
    }
    return f.readAll();
}

bool writeFileByteArray(QString path, const QByteArray &bytes)
{
    // QSaveFile writes beside the target and renames over it on commit, so a
    // failed or short write leaves the old file as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        qWarning() << "ktdefs::writeFileByteArray"
                   << "Error: can not open" << path << f.errorString();
        return false;
    }
    if (f.write(bytes) != bytes.size()) {
        qWarning() << "ktdefs::writeFileByteArray"
                   << "Error: Write into file fails" << path << f.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        qWarning() << "ktdefs::writeFileByteArray"
                   << "Error: can not replace" << path << f.errorString();
        return false;
    }
    return true;
}

// ------------------------------------------------------------ XML documents

namespace {

// Qt's DOM keeps the XML declaration as a processing instruction with the target "xml" among the
// document's top-level nodes. The result is a null node when there is none.
QDomProcessingInstruction xmlInstruction(const QDomDocument &doc)
{
    for (QDomNode n = doc.firstChild(); !n.isNull(); n = n.nextSibling())
        if (n.isProcessingInstruction() &&
            n.toProcessingInstruction().target() == QLatin1String("xml"))
            return n.toProcessingInstruction();
    return QDomProcessingInstruction();
}

} // namespace

void setXmlDeclaration(QDomDocument &doc, const QString &encoding)
{
    const QString data = QStringLiteral("version=\"1.0\" encoding=\"%1\"").arg(encoding);
    // DOM node objects are handles to shared data, so setData on this one changes the document
    // itself.
    QDomProcessingInstruction pi = xmlInstruction(doc);
    if (!pi.isNull()) {
        pi.setData(data);
        return;
    }
    // XML demands that the declaration be the very first thing in a document, hence the insertion
    // before the first child.
    doc.insertBefore(doc.createProcessingInstruction(QStringLiteral("xml"), data),
                     doc.firstChild());
}

bool saveDomToFile(QDomDocument &doc, QString path, int indent,
                   const QHash<QString, QStringList> &attributeOrder)
{
    // A document read from a file holds the parser's declaration, in single
    // quotes, instead of the one the file began with; the format's own is
    // written again, naming the encoding the document names.
    const QDomProcessingInstruction pi = xmlInstruction(doc);
    if (!pi.isNull()) {
        // The value may stand in double or single quotes, which fill group 2 or group 3. The other
        // group is empty, so joining the two gives the value in both cases.
        static const QRegularExpression kEncoding(
            QStringLiteral("encoding\\s*=\\s*(\"([^\"]*)\"|'([^']*)')"));
        const QRegularExpressionMatch m = kEncoding.match(pi.data());
        QString encoding = m.hasMatch() ? m.captured(2) + m.captured(3) : QString();
        if (encoding.isEmpty() ||
            encoding.compare(QLatin1String("utf-8"), Qt::CaseInsensitive) == 0)
            encoding = QStringLiteral("utf-8");
        setXmlDeclaration(doc, encoding);
    }
    QByteArray bytes;
    {
        // The stream buffers its text; flushing it and closing the scope make sure that bytes is
        // complete before it is checked and written.
        QTextStream ts(&bytes, QIODevice::WriteOnly);
        ts.setGenerateByteOrderMark(false);
        // The document's own declaration names the encoding (UTF-8 when it
        // names none), so a file is what it says it is, and the document
        // type is written after it: projects and layouts stay UTF-8 with
        // their DOCTYPE, config.xml UTF-16.
        XMLFileHandler::save(doc, ts, indent, attributeOrder);
        ts.flush();
    }
    {
        // Parses the bytes back before the disk is touched, so output that cannot be read again
        // does not replace a readable file.
        QDomDocument check;
        if (bytes.isEmpty() || !XMLFileHandler::parseChecked(bytes, check)) {
            qWarning() << "ktdefs::saveDomToFile"
                       << "Error: Check Dom Stream seems to be not correct";
            return false;
        }
    }

    const QFileInfo target(path);
    // The temporary file lies in the target's own folder because rename cannot move a file between
    // file systems. The UUID keeps two saves of the same file from sharing a name, and NewOnly
    // below refuses a file that already exists.
    const QString tmpPath = target.absolutePath() + QLatin1Char('/') + target.completeBaseName() +
                            QUuid::createUuid().toString() + QStringLiteral(".tmp");
    QFile tmp(tmpPath);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qWarning() << "Error: Can not open tmp-xml file: " << tmpPath << tmp.errorString();
        return false;
    }
    // The order matters: flush hands Qt's buffer to the system, then fsync forces it to disk.
    // Without that, a crash soon after the rename could leave the new name on a file whose
    // contents were not stored.
    const bool written =
        tmp.write(bytes) == bytes.size() && tmp.flush() && ::fsync(tmp.handle()) == 0;
    tmp.close();
    if (!written || tmp.error() != QFileDevice::NoError) {
        qWarning() << "Error: Write into file fails" << tmpPath << tmp.errorString();
        QFile::remove(tmpPath);
        return false;
    }
    // The temporary file was created with default permissions, so those of the file it replaces
    // are carried over before the rename.
    if (target.exists())
        QFile::setPermissions(tmpPath, QFile::permissions(path));

    // rename() replaces the target in one step: a reader sees either the old
    // or the new file, and a failure leaves the old one untouched.
    if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(path).constData()) !=
        0) {
        qWarning() << "SaveDomToFile: Rename tmp file failed: " << path << std::strerror(errno);
        qWarning() << " Can not rename file to: " << path;
        QFile::remove(tmpPath);
        return false;
    }
    return true;
}

// Reads a matrix from the element's text, row by row, with its size and number type in attributes.
// A missing or zero size makes a single column of all values. A negative size, a count that does
// not fit or an unknown type gives an empty matrix. Text that is not a number becomes 0.
cv::Mat_<double> parseMat(const QDomElement &e)
{
    if (e.isNull()) {
        qDebug() << "ktdefs::parseMat"
                 << " NULL ELEMENT " << e.nodeName();
        return cv::Mat_<double>();
    }
    int rows = e.attribute(QStringLiteral("rows"), QStringLiteral("0")).toInt();
    int cols = e.attribute(QStringLiteral("cols"), QStringLiteral("0")).toInt();
    const QString type = e.attribute(QStringLiteral("type"), QStringLiteral("double"));
    // Splits at single blanks, so two blanks in a row produce an empty entry that is counted too
    // and can make the size check fail.
    const QStringList values = e.text().trimmed().split(QLatin1Char(' '));
    const int n = values.size();
    if (rows < 0 || cols < 0)
        return cv::Mat_<double>();
    if (rows == 0 || cols == 0) {
        rows = n;
        cols = 1;
    } else if (qint64(rows) * cols != n) {
        // The product is formed in 64 bits, so large row and column attributes cannot overflow and
        // match by accident.
        return cv::Mat_<double>();
    }
    enum Kind
    {
        Double,
        Float,
        Int,
        Byte
    } kind;
    if (type == QLatin1String("double"))
        kind = Double;
    else if (type == QLatin1String("float"))
        kind = Float;
    else if (type == QLatin1String("int"))
        kind = Int;
    else if (type == QLatin1String("byte"))
        kind = Byte;
    else {
        qDebug() << "ktdefs::parseMat"
                 << " TODO:" << type;
        return cv::Mat_<double>();
    }
    // The C locale reads "." as the decimal point whatever language the user's system is set to.
    const QLocale c = QLocale::c();
    cv::Mat_<double> m(rows, cols);
    for (int i = 0; i < n; ++i) {
        const QString &v = values.at(i);
        double d = 0.0;
        switch (kind) {
        case Double:
            d = c.toDouble(v);
            break;
        case Float:
            // Goes through single precision on purpose of the type, so "0.1" arrives as the
            // nearest float, about 0.100000001, and not as the nearest double.
            d = double(c.toFloat(v));
            break;
        case Int:
            d = double(c.toInt(v));
            break;
        case Byte:
            // Keeps the low eight bits: 300 becomes 44 and -1 becomes 255.
            d = double(quint8(c.toInt(v) & 0xff));
            break;
        }
        // Row-major order: with three columns, value i = 4 goes to row 1, column 1.
        m(i / cols, i % cols) = d;
    }
    return m;
}

// Moves the attribute called name, or all attributes when name is empty, and overwrites those of
// the same name in the destination. Returns whether there was anything to move.
bool moveDomAttributes(QDomElement &from, QDomElement &to, QString name)
{
    // The names are collected first because the attribute map follows the element: removing
    // attributes while indexing it would skip some.
    QStringList names;
    const QDomNamedNodeMap attrs = from.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QString n = attrs.item(i).nodeName();
        if (name.isEmpty() || n == name)
            names << n;
    }
    for (const QString &n : names) {
        to.setAttribute(n, from.attribute(n));
        from.removeAttribute(n);
    }
    return !names.isEmpty();
}

// Moves the elements with this tag from any depth below from, not just its direct children. They
// are appended last to first, so a, b, c arrive as c, b, a.
bool moveDomElements(QString tag, QDomElement &from, QDomNode &to)
{
    const QDomNodeList found = from.elementsByTagName(tag);
    // elementsByTagName returns a live list that can change as nodes move, so the nodes are copied
    // out before the first move.
    QList<QDomNode> nodes;
    for (int i = 0; i < found.count(); ++i)
        nodes << found.at(i);
    for (int i = nodes.size() - 1; i >= 0; --i)
        to.appendChild(nodes.at(i));
    return !nodes.isEmpty();
}

// --------------------------------------------------------------- formatting

QString secs2TimeString(qint64 seconds)
{
    // Leading parts that are zero are left out, and the hours are not padded: 3725 gives
    // "1:02:05", 65 gives "01:05" and 5 gives "05". A negative time is shown as "--".
    if (seconds < 0)
        return QStringLiteral("--");
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds % 3600) / 60;
    const qint64 r = seconds % 60;
    QString text;
    if (h > 0)
        text += QString::number(h) + QLatin1Char(':');
    if (h > 0 || m > 0)
        text += QStringLiteral("%1:").arg(m, 2, 10, QLatin1Char('0'));
    text += QStringLiteral("%1").arg(r, 2, 10, QLatin1Char('0'));
    return text;
}

QString int2QString(qint64 value)
{
    // Through the unsigned value, so the smallest 64-bit number has a magnitude.
    quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    QString digits = QString::number(magnitude);
    // Works from the right so that earlier positions stay valid: "1234567" becomes "1234.567" and
    // then "1.234.567". The test i > 0 keeps a three-digit number from getting a leading dot. The
    // sign is added afterwards and so does not disturb the grouping.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char('.'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

// Looks at the system's language alone, not its country or script, so every Chinese locale gives
// "zh_CN". Languages without a case fall back to English.
QString getSystemLanguage()
{
    switch (QLocale::system().language()) {
    case QLocale::Arabic:
        return QStringLiteral("ar");
    case QLocale::Chinese:
        return QStringLiteral("zh_CN");
    case QLocale::French:
        return QStringLiteral("fr");
    case QLocale::German:
        return QStringLiteral("de");
    case QLocale::Hebrew:
        return QStringLiteral("he");
    case QLocale::Italian:
        return QStringLiteral("it");
    case QLocale::Japanese:
        return QStringLiteral("ja");
    case QLocale::Polish:
        return QStringLiteral("pl");
    case QLocale::Portuguese:
        return QStringLiteral("pt");
    case QLocale::Romanian:
        return QStringLiteral("ro");
    case QLocale::Russian:
        return QStringLiteral("ru");
    case QLocale::Spanish:
        return QStringLiteral("es");
    case QLocale::Turkish:
        return QStringLiteral("tr");
    case QLocale::Vietnamese:
        return QStringLiteral("vn");
    default:
        return QStringLiteral("en");
    }
}

// Returns the eight corners as the columns of a 4x8 matrix. The first four lie at z = +L and the
// last four at z = -L in the same x and y order, so column c + 4 is directly below column c.
cv::Mat infiniteBox()
{
    const double L = INFINITE_COORD;
    const double corners[8][3] = {{-L, -L, L},  {-L, L, L},  {L, L, L},  {L, -L, L},
                                  {-L, -L, -L}, {-L, L, -L}, {L, L, -L}, {L, -L, -L}};
    cv::Mat box(4, 8, CV_64F);
    for (int c = 0; c < 8; ++c) {
        for (int r = 0; r < 3; ++r)
            box.at<double>(r, c) = corners[c][r];
        // The fourth row of ones makes the corners homogeneous, so a 4x4 motion can be multiplied
        // with the whole box at once.
        box.at<double>(3, c) = 1.0;
    }
    return box;
}

} // namespace ktdefs
