#pragma once

// Definitions every subsystem shares: units, project types, projections,
// image types, layer types, panorama layers and job-status flags, with their
// text forms, and the small file, path and document helpers.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QByteArray;
class QDomDocument;
class QDomElement;
class QDomNode;
class QRegExp;

namespace cv {
class Mat;
template <typename _Tp> class Mat_;
} // namespace cv

namespace ktdefs {

enum UNITS : int
{
    METER = 0,
    CENTIMETER = 1,
    MILLIMETER = 2,
    INCH = 3,
    FT = 4,
    YARD = 5,
    USFT = 6,
};

// The two horizontal columns of a coordinate file are read in the other
// order for the value 1.
enum COORDSYSTEM : int
{
    COORDSYSTEM_XY = 0,
    COORDSYSTEM_YX = 1,
};

enum PROJECTTYPE : int
{
    TERRESTRIAL = 0,
    MOBILEMAPPING = 1,
    AIRBORNE = 2,
    VELMORA = 3,
    NAVVIS = 4,
};

// Indexed by PROJECTTYPE.
extern const QStringList PROJECTTYPE_CODES;
extern const QStringList PROJECTTYPE_NAMES;
extern const QList<int> PROJECTTYPE_CUBESIZES;
extern const QList<double> PROJECTTYPE_MAXERRORS;

enum PROJECTION : int
{
    NONE = 0,
    TOP = 1,
    BOTTOM = 2,
    LEFT = 4,
    RIGHT = 8,
    FRONT = 16,
    BACK = 32,
    CUSTOM = 64,
};

enum IMAGETYPE : int
{
    IMAGE_PNG = 0,
    IMAGE_JPG = 1,
    IMAGE_TIF = 2,
    IMAGE_BMP = 3,
    IMAGE_WEBP = 4,
};

// Layer ids of the tiled layer cache and of layout files; bit 32 is in use,
// so they are 64-bit values.
enum LAYERTYPE : quint64
{
    TCL_LAYOUT = 0x1,
    TCL_REFLECTIVITY = 0x2,
    TCL_COLOR = 0x4,
    TCL_DELTA = 0x8,
    TCL_INDEXED = 0x10,
    TCL_SHADER = 0x20,
    TCL_GRAY = 0x40,
    TCL_ELEVATION = 0x100,
    TCL_ELEVMAX = TCL_ELEVATION,
    TCL_ELEVATIONMAXFILLED = 0x200,
    TCL_ELEVATIONMAXINTEGER = 0x400,
    TCL_FLOAT = 0x800,
    TCL_FLOATREFLECTION = 0x1000,
    TCL_COLORCONVOLUTION = 0x2000,
    TCL_BINARY = 0x4000,
    TCL_FILTER1 = 0x8000,
    TCL_FILTER2 = 0x10000,
    TCL_FILTER3 = 0x20000,
    TCL_TEMPINT = 0x40000,
    TCL_SAVE = 0x80000,
    TCL_PANOREFLECTION = 0x100000,
    TCL_PANOCOLOR = 0x200000,
    TCL_PANODEPTH = 0x400000,
    TCL_PANOVALID = 0x800000,
    TCL_PANOPOINTS = 0x1000000,
    TCL_PANOPOINTSX = 0x2000000,
    TCL_PANOPOINTSY = 0x4000000,
    TCL_PANOPOINTSZ = 0x8000000,
    TCL_PANONORMALS = 0x10000000,
    TCL_PANOSPHERICAL = 0x20000000,
    TCL_PANOGHDR = 0x40000000,
    TCL_PANOHISTEQ = 0x80000000,
    TCL_PANOSUPERPIX = 0x100000000ULL,
};

// Display names of the eight panorama layers, in the order of PANO_LAYERS.
extern const QStringList PANO_LAYER_NAMES;
extern const QList<quint64> PANO_LAYERS;

enum JOBSTATUS : quint32
{
    JOB_RUNS = 0x1,
    JOB_DONE = 0x2,
    JOB_FAILED = 0x8,
    JOB_INTERRUPTED = 0x10,
    JOB_AUTOSTART = 0x20,
    STATUSERROR_NONE = 0x40,
    STATUSERROR_UNKNOWN = 0x80,
    STATUSERROR_RES2 = 0x100,
    STATUSERROR_RES3 = 0x200,
    STATUSERROR_LOAD = 0x400,
    STATUSERROR_SAVE = 0x800,
    STATUSERROR_NOSCAN = 0x1000,
    STATUSERROR_NOSCANDATA = 0x2000,
    STATUSERROR_MEMORY = 0x4000,
    STATUSERROR_MEM_SCANLOAD = 0x8000,
    STATUSERROR_NOACCESS = 0x10000,
    STATUSERROR_NOTSUPPORTED = 0x20000,
    STATUSERROR_NOTRECTLINEAR = 0x40000,
    STATUSERROR_INPUTERROR = 0x80000,
    STATUSERROR_FETCH = 0x100000,
    STATUSERROR_LAYOUT = 0x200000,
    STATUSERROR_VOLUMEINTERPOLATION = 0x400000,
    STATUS_FETCH = 0x800000,
    STATUS_LAYOUT = 0x1000000,
    STATUSERROR_NOTENOUTHFEATURES = 0x2000000,
    STATUSERROR_INDEPENDENTGRAPH = 0x4000000,
    STATUSERROR_UNINITSCANS = 0x8000000,
    STATUSERROR_NOFILEACCESS = 0x10000000,
};

// 0.9 times the largest double: the "infinite" coordinate of boxes and the
// invalid marker of coordinate layers.
constexpr double INFINITE_COORD = 1.6179238213760842e308;

// ---- units ----
UNITS unitFromString(QString text);
QString unit2QString(UNITS unit, int power = 1);
QString unit2shortQString(UNITS unit, int power = 1);
double convertFromMeter(double value, int unit, int power = 1);
double convertToMeter(double value, int unit, int power = 1);
int unitPrec(int prec, UNITS unit, int power = 1);

// ---- project types, projections, image types ----
PROJECTTYPE projectTypeFromString(QString text);
int projectionFromString(QString text);
QString projection2QString(int projection);
cv::Mat_<double> getProjectionMotion(int projection);
IMAGETYPE imageTypeFromString(QString text);
int imageTypeFromSuffix(QString fileName);
QString imageType2QString(int imageType);

// ---- layers and status ----
quint64 layerTypeFromString(QString text);
QString layerTypeNames(quint64 mask);
QString panoLayer2QString(quint64 layer);
quint64 panoLayerFromString(QString name);
QString jobStatusText(quint32 flags);
bool stringToBool(QString text);
QString bool2QString(bool value);

// ---- paths and files ----

// Paths stored by the Windows build use backslashes and drive letters: the
// backslashes read as "/", and a drive-letter path is an absolute path of
// another system that is never joined to a local folder.
QString fromStoredPath(QString path);
bool isForeignAbsolutePath(const QString &path);

// Paths we build use forward slashes; one with a backslash is logged (with the
// calling function) and used anyway.
void warnBackslashes(const char *function, const QString &path);

QString absPath(QString base, QString path);
QString changeSuffix(QString path, QString suffix);
bool baseNameExists(QString path);
// True for a regular file or a link to one; a FIFO, device or socket named as
// input would block an open or a read for ever.
bool isRegularFile(const QString &path);
bool canRenameFile(QString path, QString tmpName);
bool cleanDir(QString path, bool removeSelf, const QRegExp &keep);
QStringList filterBySuffix(QStringList files, QStringList patterns);
// Packs files into a new archive at zipPath; false, with the packer's own
// account of the failure in why when given (the system's error text of a
// write that failed, "No space left on device"), when it is not made.
bool createTMPZipFile(QString zipPath, QStringList files, QString *why = nullptr);
// Runs the packer 7za (beside the program, else from PATH) with args in the
// application's folder; its exit code, -1 when it could not run or hung.
// output receives what it printed.
int runZipTool(const QStringList &args, QByteArray &output);
// A file of the application's folder ("./images/x.png" or "images/x.png");
// absolute paths and resource paths (":/...") come back unchanged.
QString appFilePath(const QString &path);

QString toBase64(QString text);
QString fromBase64(QString text);

QByteArray readFileByteArray(QString path);
// n bytes at offset at of the open file fd into to, as far as the file holds
// them (fewer only at its end), a read cut short by a signal resumed; -1 on
// an error.
qint64 readFullyAt(int fd, void *to, qint64 n, qint64 at);
bool writeFileByteArray(QString path, const QByteArray &bytes);

// ---- XML documents ----
// Makes the document's "xml" instruction read exactly version="1.0"
// encoding="<encoding>", in double quotes as our files have always begun; it
// is put first when the document has none.
void setXmlDeclaration(QDomDocument &doc, const QString &encoding);
// Writes the document beside path and renames it over path. Attributes come
// in a fixed order (XMLFileHandler::save): those attributeOrder names for an
// element first, then the others by name, so one document gives one file.
bool saveDomToFile(QDomDocument &doc, QString path, int indent,
                   const QHash<QString, QStringList> &attributeOrder = {});
cv::Mat_<double> parseMat(const QDomElement &element);
bool moveDomAttributes(QDomElement &from, QDomElement &to, QString name);
bool moveDomElements(QString tag, QDomElement &from, QDomNode &to);

// ---- formatting ----
QString secs2TimeString(qint64 seconds);
QString int2QString(qint64 value);
QString getSystemLanguage();
cv::Mat infiniteBox();

} // namespace ktdefs
