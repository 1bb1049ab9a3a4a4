/*
 * Imports drawings as elements and exports annotations, images, photo matches and meshes by
 * running an external converter process, exchanging data through command-line options and
 * short-lived files. An import or export builds an argument text with its paths in Base64 and
 * passes it to runConverter, which splits it, runs the program and reports a ConverterRun. Exit
 * codes have opposite meanings: an import returns its record count, so 0 is a failure, while an
 * export succeeds with 0. Photo matches and merged images are reduced to three corner points and a
 * pixel size and share writeImageTeigha. The program path and the stop counter are process-wide,
 * one behind a mutex, the other atomic.
 */
#include "projectfiles/dwgDxfBridge.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "foundation/ChildProcess.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Exit codes are cut to 0-255 by the system: a count of 255 or more says only
// "at least that many".
constexpr int kLargestExitCount = 255;

// Guards programOverride. The mutex is not recursive, so code that holds it must not call
// drawingConverter or setDrawingConverter.
QMutex &programMutex()
{
    static QMutex mutex;
    return mutex;
}

// Hold programMutex for as long as the returned reference is in use. An empty string means that no
// other program was set.
QString &programOverride()
{
    static QString program;
    return program;
}

// Raised by stopDrawingConverter; a run ends when it differs from the value
// it saw at its start.
std::atomic<quint64> &stopGeneration()
{
    static std::atomic<quint64> generation{0};
    return generation;
}

// A conversion that takes longer is ended and fails; the setting is in
// seconds (10 minutes unless set), 0 or less waits without limit.
qint64 converterTimeoutMs()
{
    // Kept in 64 bits so that the product with 1000 cannot overflow an int. The default 600 gives
    // 600000 ms; a setting of -5 gives 0, which stands for no limit.
    const qint64 seconds =
        ConfigFileHandler::getInstance()->getInt(QStringLiteral("Zyb2Dwg_TimeOut"), 600);
    return seconds > 0 ? seconds * 1000 : 0;
}

// A fresh folder for the exchange files of one call, removed with everything
// in it when the call ends, whatever its road.
class ExchangeFolder
{
public:
    // Leaves path empty when no folder could be made, so callers must test path before they rely
    // on a file in it.
    ExchangeFolder()
    {
        if (MireveldApplication *app = MireveldApplication::instance()) {
            path = app->createTmp(QString());
        } else {
            QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zyb2dwg-XXXXXX"));
            // The QTemporaryDir object dies at the end of this block and would take the folder
            // with it; from here on the destructor of ExchangeFolder does the removal.
            dir.setAutoRemove(false);
            if (dir.isValid())
                path = dir.path();
        }
    }
    // Callers declare the ExchangeFolder before the QFile they open in it. Locals are destroyed in
    // reverse order, so the file is closed before the folder is removed; keep that order.
    ~ExchangeFolder()
    {
        if (!path.isEmpty())
            QDir(path).removeRecursively();
    }
    // A copy would hold the same path, and the first of the two to be destroyed would delete the
    // folder while the other still needs it.
    ExchangeFolder(const ExchangeFolder &) = delete;
    ExchangeFolder &operator=(const ExchangeFolder &) = delete;

    QString path;
};

struct ConverterRun
{
    // Says nothing about success: the exit code still has to be judged by the caller, as 0 is good
    // for an export and bad for an import.
    bool ok = false; // ended by itself with an exit code
    int exitCode = -1;
    // What the converter wrote, output and error channel merged.
    QString output;
    // Why it did not end by itself; empty when it did.
    QString failure;
};

// Runs the converter once and waits for it. caller only labels the log lines. When the program
// could not be run to its end, ok stays false, exitCode stays -1 and failure holds the reason;
// otherwise ok is true whatever the exit code.
ConverterRun runConverter(const char *caller, const QString &argumentText)
{
    ConverterRun run;
    const QString program = ktdefs::drawingConverter();
    if (!QFileInfo(program).isExecutable()) {
        qWarning() << caller << "Error: the drawing converter" << program
                   << "is missing or not executable";
        run.failure =
            QStringLiteral("the drawing converter %1 is missing or not executable").arg(program);
        return run;
    }
    // Must be read before the program starts. The callback below compares against this value, so a
    // stop that comes between here and the start still ends the run, while stops from before this
    // line are ignored.
    const quint64 generation = stopGeneration().load();
    const ChildProcessResult result = ktdefs::runChildProcess(
        program, ktdefs::splitCommandLine(argumentText), converterTimeoutMs(),
        [generation]() { return stopGeneration().load() != generation; });
    // Taken over before the failure check, so that a run that broke off still hands its last
    // output to the caller for the error message.
    run.output = QString::fromUtf8(result.output);
    qDebug().noquote() << run.output;
    if (!result.started || !result.exitedNormally) {
        qWarning() << caller << "Error: the drawing converter failed:" << result.error;
        run.failure = QStringLiteral("the drawing converter failed: %1").arg(result.error);
        return run;
    }
    run.ok = true;
    run.exitCode = result.exitCode;
    qDebug() << "proc exit code: " << run.exitCode;
    return run;
}

// The converter's words for a message: its last lines, as a converter gone
// wrong may write without end.
QString converterSaid(const QString &output)
{
    // A longer text is cut to its final 2000 characters with "..." in front, so the result has at
    // most 2003.
    constexpr int kMostChars = 2000;
    const QString text = output.trimmed();
    return text.size() <= kMostChars ? text : QStringLiteral("...") + text.right(kMostChars);
}

// The converter names each kind of entity it left out on a line of its own:
// "zyb2dwg: left out: 2 SPLINE".
QMap<QString, int> leftOutKinds(const QString &output)
{
    // The converter names a few dozen kinds at most; more is not its output.
    constexpr int kMostKinds = 64;
    static const QString prefix = QStringLiteral("zyb2dwg: left out: ");
    QMap<QString, int> kinds;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QString entry = line.trimmed();
        // Once 64 kinds are held, further lines are passed over, even those that name a kind
        // already in the map.
        if (!entry.startsWith(prefix) || kinds.size() >= kMostKinds)
            continue;
        const QString rest = entry.mid(prefix.size());
        const int blank = rest.indexOf(QLatin1Char(' '));
        bool ok = false;
        // For "2 SPLINE" the blank is at 1, the count is 2 and the kind is "SPLINE". Without a
        // blank the index is -1, left(-1) gives the whole text, and the test for blank > 0 drops
        // the line. Repeated kinds add up: 2 and then 3 give 5.
        const int count = rest.left(blank).toInt(&ok);
        const QString kind = rest.mid(blank + 1).trimmed();
        if (blank > 0 && ok && count > 0 && !kind.isEmpty())
            kinds[kind.left(64)] += count;
    }
    return kinds;
}

// The time stamp need not be unique by itself, since each call works in a fresh folder of its own.
QString exchangeFileName(const QString &folder, const char *stem)
{
    return QStringLiteral("%1/%2_%3.tmp")
        .arg(folder, QLatin1String(stem))
        .arg(QDateTime::currentMSecsSinceEpoch());
}

// Adds 24 bytes, three doubles of 8. The corner needs at least three rows, which hasCorner checks
// beforehand; a fourth, homogeneous row is left out.
void appendDoubles(QByteArray &bytes, const cv::Mat_<double> &corner)
{
    for (int r = 0; r < 3; ++r) {
        const double v = corner(r, 0);
        bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
}

// Accepts 3x1 points as well as the 4x1 points that transformed returns.
bool hasCorner(const cv::Mat_<double> &m)
{
    return m.rows >= 3 && m.cols >= 1;
}

// Null when the element has no parent or the parent is not a section; the exports then return
// false.
std::shared_ptr<ElementBaseSection> sectionOf(const Element &element)
{
    return std::dynamic_pointer_cast<ElementBaseSection>(element.getParent());
}

// T must be 4x4. The fourth coordinate 1 makes the translation part of T apply, and the result is
// a 4x1 point.
cv::Mat_<double> transformed(const cv::Mat_<double> &T, double x, double y, double z)
{
    const cv::Mat_<double> p = (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
    return cv::Mat_<double>(T * p);
}

// F · inverse(P): from the element's 2D view into project coordinates.
cv::Mat_<double> viewToProject(const std::shared_ptr<ElementBaseSection> &section,
                               const Element &element, int forceProjection)
{
    const cv::Mat_<double> F = section->getForceProjectionM(forceProjection);
    const cv::Mat P = element.getProjectionMatrix();
    // An empty matrix is the sign for "no pose". Callers have to test for it before they pass the
    // result to transformed.
    if (F.rows != 4 || F.cols != 4 || P.rows != 4 || P.cols != 4)
        return cv::Mat_<double>();
    // OpenCV multiplies only matrices of the same element type, so P is brought to double to match
    // F.
    cv::Mat Pd;
    P.convertTo(Pd, CV_64F);
    return cv::Mat_<double>(F * cv::invertMotion(Pd));
}

} // namespace

namespace ktdefs {

QString drawingConverter()
{
    // The returned string is copied before the lock is released, so a setDrawingConverter on
    // another thread cannot change it halfway.
    QMutexLocker lock(&programMutex());
    if (!programOverride().isEmpty())
        return programOverride();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/zyb2dwg");
}

void setDrawingConverter(const QString &program)
{
    QMutexLocker lock(&programMutex());
    programOverride() = program;
}

void stopDrawingConverter()
{
    // Counting up needs no reset afterwards. A run that saved 4 sees 5 and ends; a run started
    // later saves 5 and goes on.
    ++stopGeneration();
}

// {0, 1} gives "-t DWG -t DXF ". Other numbers are skipped, and an empty list gives an empty text,
// so the command then carries no type option. The blank at the end adds no argument, as
// splitCommandLine skips it.
QString drawingTypeOptions(const QList<int> &formats)
{
    QString options;
    for (int f : formats) {
        if (f == 0)
            options += QStringLiteral("-t DWG ");
        else if (f == 1)
            options += QStringLiteral("-t DXF ");
    }
    return options;
}

QStringList splitCommandLine(const QString &command)
{
    QStringList args;
    QString current;
    bool quoted = false;
    // Tells an argument that has begun from a mere gap. Runs of blanks yield nothing, but a pair
    // of quotes with nothing between them yields an empty argument: -i "a b"  -x "" becomes four
    // arguments, the last one empty. A quote left open takes the rest of the text into one
    // argument, and a backslash has no special meaning.
    bool any = false;
    for (const QChar c : command) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (any)
                args << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any)
        args << current;
    return args;
}

bool readDwgDxf(QString path, QList<std::shared_ptr<Element>> &elements)
{
    DrawingImportReport report;
    return readDwgDxf(std::move(path), elements, report);
}

bool readDwgDxf(QString path, QList<std::shared_ptr<Element>> &elements,
                DrawingImportReport &report)
{
    // Cleared first, so a report used for an earlier import does not carry its error or its
    // left-out kinds into this one.
    report = DrawingImportReport();
    ExchangeFolder folder;
    if (folder.path.isEmpty()) {
        qWarning() << "ktdefs::readDwgDxf"
                   << "Import failed, no temporary folder";
        report.error = QStringLiteral("no temporary folder for the drawing converter");
        return false;
    }
    const QString elementFile =
        folder.path + QLatin1Char('/') + QUuid::createUuid().toString() + QStringLiteral(".tmp");
    const QString args = QStringLiteral(" --enc -d wup! -i %1 -o ktp --idwg %2")
                             .arg(toBase64(path), toBase64(elementFile));
    qDebug().noquote() << "Start zyb2dwg: " + drawingConverter() + args;
    const ConverterRun run = runConverter("ktdefs::readDwgDxf", args);
    // The two cases are told apart below: a run that did not end by itself brings its own failure
    // text, while an exit code of 0 is worded here.
    if (!run.ok || run.exitCode == 0) {
        qWarning() << "ktdefs::readDwgDxf"
                   << "Import failed";
        // An import ends with the number of records it wrote, 0 on failure.
        report.error =
            run.ok
                ? QStringLiteral("the drawing converter ended with exit code %1").arg(run.exitCode)
                : run.failure;
        const QString said = converterSaid(run.output);
        if (!said.isEmpty())
            report.error += QStringLiteral(":\n") + said;
        return false;
    }

    QFile file(elementFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning() << "ktdefs::readDwgDxf"
                   << "Import failed, writing device not open";
        report.error = QStringLiteral("the drawing converter wrote no element file");
        return false;
    }
    std::shared_ptr<ElementFactory> factory = ElementFactory::getInstance();
    // Used over and over, just to read the common start of a record and learn its type.
    std::shared_ptr<Element> head = factory->createElement(ElementType::Abstract);
    QDataStream stream(&file);
    // Records carry no length: one that cannot be read leaves the rest of the
    // file unreadable, so a damaged file delivers nothing rather than a part.
    QList<std::shared_ptr<Element>> read;
    // Each record is read twice. head reads its first fields for the type, the file goes back to
    // start, and an element of that type then reads the whole record. Without the seek the second
    // read would begin in the middle of the record.
    while (!stream.atEnd()) {
        const qint64 start = file.pos();
        const qint64 headBytes = head->fromDataStream(stream);
        if (headBytes < 0 || !file.seek(start)) {
            qWarning() << "ktdefs::readDwgDxf"
                       << "Import failed, damaged record at" << start;
            report.error =
                QStringLiteral("the converter's element file is damaged at byte %1").arg(start);
            return false;
        }
        std::shared_ptr<Element> element = factory->createElement(head->getType());
        if (!element) {
            qWarning() << "ktdefs::readDwgDxf"
                       << "Import failed, unknown element type" << head->getType() << "at" << start;
            report.error = QStringLiteral("the converter's element file holds an unknown "
                                          "element type %1 at byte %2")
                               .arg(head->getType())
                               .arg(start);
            return false;
        }
        if (element->fromDataStream(stream) < 0) {
            qWarning() << "ktdefs::readDwgDxf"
                       << "Import failed, damaged record at" << start;
            report.error =
                QStringLiteral("the converter's element file is damaged at byte %1").arg(start);
            return false;
        }
        read << element;
    }
    // A mismatch is only logged and the import still succeeds. With exit code 12 exactly 12
    // elements are expected; with 255, 300 elements pass and 254 are logged.
    if (run.exitCode < kLargestExitCount ? read.size() != run.exitCode
                                         : read.size() < kLargestExitCount)
        qDebug() << "We didn't deserialize all read elems" << read.size() << run.exitCode;
    report.leftOut = leftOutKinds(run.output);
    // The caller's list is first touched here, after the last record was read, so no early return
    // above can leave it half filled.
    elements << read;
    return true;
}

bool writeKTPAnnotations2DXFDWG(QString ktpPath, QString outPath, int format)
{
    // A name that has the suffix already keeps it as the user typed it.
    auto named = [&outPath](const QString &suffix) {
        return QFileInfo(outPath).suffix().compare(suffix, Qt::CaseInsensitive) == 0
                   ? outPath
                   : changeSuffix(outPath, suffix);
    };
    QString out = named(QStringLiteral("dwg"));
    QString types;
    if (format == 1) {
        out = named(QStringLiteral("dxf"));
        types = QStringLiteral("-t DXF ");
    } else if (format == 0) {
        types = QStringLiteral("-t DWG ");
    }
    const QString args =
        QStringLiteral(" --enc -d wup! --addAnnotation -i \"%1\" -o \"%2\" -u %3 %4")
            .arg(toBase64(ktpPath), toBase64(out), QStringLiteral("meter"), types);
    qDebug() << "";
    qDebug().noquote() << "Start: " + drawingConverter() + args;
    const ConverterRun run = runConverter("ktdefs::writeKTPAnnotations2DXFDWG", args);
    return run.ok && run.exitCode == 0;
}

// Writes corners, pixel size and output path to a binary file, then has the converter turn it into
// a drawing. If formats holds 1, a second run on the same file makes an additional DXF. A false
// from the second run does not undo what the first one wrote.
bool writeImageTeigha(QString outPath, QList<int> formats, cv::Mat_<double> third,
                      cv::Mat_<double> first, cv::Mat_<double> second, double pixelSize, int unit)
{
    if (!hasCorner(first) || !hasCorner(second) || !hasCorner(third)) {
        qWarning() << "ktdefs::writeImageTeigha"
                   << "Error: a corner is not a 3D point";
        return false;
    }
    ExchangeFolder folder;
    const QString imageFile = exchangeFileName(folder.path, "MergerData");
    QFile file(imageFile);
    if (folder.path.isEmpty() || !file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "ERROR: Unable to open temporary file " + imageFile +
                                    " for writing!";
        return false;
    }
    // Native byte order and no stream header: the converter reads these bytes
    // as they stand.
    QByteArray bytes;
    // Layout: nine doubles for the corners (bytes 0 to 71), pixelSize at 72, the path length as a
    // 32-bit integer at 80 and the Base64 path from 84 on. Order and sizes must stay in step with
    // the converter.
    appendDoubles(bytes, first);
    appendDoubles(bytes, second);
    appendDoubles(bytes, third);
    bytes.append(reinterpret_cast<const char *>(&pixelSize), sizeof pixelSize);
    const QByteArray path64 = toBase64(outPath).toLatin1();
    const qint32 n = qint32(path64.size());
    bytes.append(reinterpret_cast<const char *>(&n), sizeof n);
    bytes.append(path64);
    // QFile buffers its writes, so a full disk may show only at the flush; both results are
    // checked.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        qWarning().noquote() << "ERROR: Unable to open temporary file " + imageFile +
                                    " for writing!";
        return false;
    }
    // Closed before the converter is started, which opens the same file by its path.
    file.close();

    const QString absImage = QFileInfo(imageFile).absoluteFilePath();
    const QString unitName = unit2QString(UNITS(unit), 1);
    // Shared by both runs, which differ in output path, -p value and type options. All five places
    // are filled by a single arg() call.
    const QString command =
        QStringLiteral(" --enc -d wup! --addMerger -i \"%1\" -o \"%2\" -u %3 -p %4 %5");
    const QString args =
        command.arg(toBase64(absImage), toBase64(changeSuffix(outPath, QStringLiteral("dwg"))),
                    unitName, QStringLiteral("true"), drawingTypeOptions(formats));
    qDebug() << "Start: Zyb2Dwg.exe addMerger";
    ConverterRun run = runConverter("ktdefs::writeImageTeigha", args);
    if (!run.ok || run.exitCode != 0)
        return false;

    if (formats.contains(1)) {
        const QFileInfo dxf(changeSuffix(outPath, QStringLiteral("dxf")));
        // "/a/plan.dxf" becomes "/a/plan_absolute.dxf", beside the output of the first run.
        const QString absolute = dxf.path() + QLatin1Char('/') + dxf.completeBaseName() +
                                 QStringLiteral("_absolute.dxf");
        // Within this block second is the argument text and hides the corner of that name, which
        // is already in the file.
        const QString second = command.arg(toBase64(absImage), toBase64(absolute), unitName,
                                           QStringLiteral("false"), QStringLiteral("-t DXF"));
        qDebug() << "Start: Zyb2Dwg.exe addMerger";
        run = runConverter("ktdefs::writeImageTeigha", second);
        if (!run.ok || run.exitCode != 0)
            return false;
    }
    return true;
}

bool writePhotoMatchTeigha(std::shared_ptr<ElementPhotoMatch> photoMatch, QList<int> formats)
{
    if (!photoMatch)
        return false;
    const std::shared_ptr<ElementBaseSection> section = sectionOf(*photoMatch);
    if (!section)
        return false;
    const cv::Mat_<double> T =
        viewToProject(section, *photoMatch, photoMatch->getForceProjection());
    const std::shared_ptr<QImage> image = photoMatch->rawImage;
    // A QImage that is not null is at least one pixel wide and high, so this check also protects
    // the division for the pixel size below.
    if (T.empty() || !image || image->isNull()) {
        qWarning() << "ktdefs::writePhotoMatchTeigha"
                   << "Error: no pose or no photo";
        return false;
    }
    // The rectangle is in the 2D view of the element; T carries its corners into project
    // coordinates. first is the corner at x and y, second lies along the width and third along the
    // height.
    const QRectF r = photoMatch->getBoundingRect();
    constexpr double depth = 0.0001;
    const cv::Mat_<double> first = transformed(T, r.x(), r.y(), depth);
    const cv::Mat_<double> second = transformed(T, r.x() + r.width(), r.y(), depth);
    const cv::Mat_<double> third = transformed(T, r.x(), r.y() + r.height(), depth);
    // Longer side of the rectangle over longer side of the photo: 3.0 by 2.0 with 6000 by 4000
    // pixels gives 0.0005 per pixel.
    const double pixelSize =
        std::max(r.width(), r.height()) / std::max(image->width(), image->height());
    return writeImageTeigha(photoMatch->getOutputFile(), formats, third, first, second, pixelSize,
                            photoMatch->getUnit());
}

// Unlike the image export, the points are not transformed here: the projection matrix goes into
// the file ahead of the mesh record, and the converter gets both.
bool writeMeshTeigha(std::shared_ptr<ElementMesh> mesh, QList<int> formats)
{
    if (!mesh || !mesh->getMesh())
        return false;
    const std::shared_ptr<ElementBaseSection> section = sectionOf(*mesh);
    if (!section)
        return false;
    ExchangeFolder folder;
    const QString meshFile = exchangeFileName(folder.path, "MeshData");
    QFile file(meshFile);
    if (folder.path.isEmpty() || !file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "ERROR: Unable to open temporary file " + meshFile +
                                    " for writing!";
        return false;
    }
    QDataStream stream(&file);
    stream << cv::Mat(section->getForceProjectionM(mesh->getForceProjection()));
    // Done before the mesh is streamed. A failure is only logged and the export goes on.
    if (!mesh->getMesh()->updateTriIndexes())
        qWarning() << "ktdefs::writeMeshTeigha"
                   << "We have a Index Issue";
    // Three places can report a failed write: the mesh itself, the stream's status, which also
    // covers the matrix written before, and the flush of the file's buffer.
    if (mesh->toDataStream(stream) < 0 || stream.status() != QDataStream::Ok || !file.flush()) {
        qWarning().noquote() << "ERROR: Unable to open temporary file " + meshFile +
                                    " for writing!";
        return false;
    }
    file.close();

    const QString args =
        QStringLiteral(" --enc -d wup! --addMesh -i \"%1\" -o \"%2\" -u %3 -p %4 %5")
            .arg(toBase64(QFileInfo(meshFile).absoluteFilePath()),
                 toBase64(changeSuffix(mesh->getOutputFile(), QStringLiteral("dwg"))),
                 unit2QString(UNITS(mesh->getUnit()), 1), QStringLiteral("true"),
                 drawingTypeOptions(formats));
    qDebug() << "";
    qDebug().noquote() << "Start: " + drawingConverter() + args;
    const ConverterRun run = runConverter("ktdefs::writeMeshTeigha", args);
    return run.ok && run.exitCode == 0;
}

} // namespace ktdefs

bool WriteMergerTeigha(std::shared_ptr<ElementMerger> merger, QList<int> formats)
{
    TicTocHelper timer(QStringLiteral("WriteMergerTeigha"));
    if (!merger)
        return false;
    const std::shared_ptr<ElementBaseSection> section = sectionOf(*merger);
    if (!section)
        return false;
    const double p = section->getTileRes() * merger->getDownsample();
    // Written as a negation so that NaN is refused along with zero and negative values; p is a
    // divisor below.
    if (!(p > 0)) {
        qWarning() << "WriteMergerTeigha"
                   << "Error: pixel size" << p;
        return false;
    }
    // With p = 0.01, an x of 1.234 becomes 1.23 and a width of 2.001 becomes 2.01, which is 201
    // pixels. Floor also goes down for negative values: -1.234 becomes -1.24.
    const QRectF b = merger->getPolygon().boundingRect();
    // x and y are rounded down and width and height up, each by itself, so the
    // image keeps whole pixels.
    const double x = std::floor(b.x() / p) * p;
    const double y = std::floor(b.y() / p) * p;
    const double w = std::ceil(b.width() / p) * p;
    const double h = std::ceil(b.height() / p) * p;
    const cv::Mat_<double> T = viewToProject(section, *merger, merger->getForceProjection());
    if (T.empty()) {
        qWarning() << "WriteMergerTeigha"
                   << "Error: no pose";
        return false;
    }
    // The corners lie in the plane z = 0 of the view, and p goes along as the pixel size, so the
    // distances between them match whole pixels.
    const cv::Mat_<double> first = transformed(T, x, y, 0);
    const cv::Mat_<double> second = transformed(T, x + w, y, 0);
    const cv::Mat_<double> third = transformed(T, x, y + h, 0);
    return ktdefs::writeImageTeigha(merger->getOutputFile(), formats, third, first, second, p,
                                    merger->getUnit());
}
