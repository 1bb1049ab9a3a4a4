// Entry of the converter program: command line, the order of the modes and
// the exit codes. Every road after parsing ends in ConverterBase::vyxExit.

#include "ConverterBase.h"
#include "ProjectZip.h"
#include "QuietLog.h"
#include "ScanReservation.h"
#include "SettingBounds.h"
#include "VirtualPanoramas.h"

#include "PackNote.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "foundation/DebugConsole.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <boost/version.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// How an option's value is read; anything that does not read is a parse
// error (a silent 0 would convert with settings nobody asked for).
enum class Kind
{
    Flag,    // no value
    Text,    // any text
    Int,     // one integer
    Double,  // one finite number
    Bool,    // 0 or 1
    IntPair, // two integers separated by blanks
    Triple,  // three numbers separated by blanks
    ScanList // scan indices separated by blanks
};

struct OptionSpec
{
    QStringList names;
    const char *valueName;
    const char *help;
    Kind kind;
};

const QList<OptionSpec> &optionTable()
{
    static const QList<OptionSpec> table = {
        {{"d", "debug"}, "passwd", "Debug mode", Kind::Text},
        {{"ipcs"}, "string", "IPC send mode", Kind::Text},
        {{"ipcr"}, "string", "IPC receive mode", Kind::Text},
        {{"bv", "boostVersion"}, "", "Displays the used Boost version for compilation", Kind::Flag},
        {{"i"}, "path", "Input point cloud file", Kind::Text},
        {{"o", "open"}, "path", "Output .vyxx/.ktp file", Kind::Text},
        {{"c"}, "", "Convert to .vyxx/.ktp", Kind::Flag},
        {{"t"},
         "string",
         "Project type (Terrestrial, Mobile mapping, Airborne, Velmora, NavVis)",
         Kind::Text},
        {{"p"}, "", "Check .vyxx file", Kind::Flag},
        {{"z"}, "", "Create zipped ktp project", Kind::Flag},
        {{"enc"}, "", "Use base 64 encoding for path", Kind::Flag},
        {{"e"}, "double", "Maximum coordinate error (default = 0.0005m)", Kind::Double},
        {{"f"}, "double", "Maximum distance (default = possible)", Kind::Double},
        {{"nc"}, "", "No Color", Kind::Flag},
        {{"rb"}, "int", "Row block size(default = 512)", Kind::Int},
        {{"cb"}, "int", "Column block size (default = all cols)", Kind::Int},
        {{"s"}, "int", "Scan indices", Kind::ScanList},
        {{"sh"}, "double", "shiftXYZ", Kind::Triple},
        {{"vp"}, "path", "Add virtual Panoramas via xml file", Kind::Text},
        {{"g"}, "bool 0/1", "Use global georef", Kind::Bool},
        {{"flipH"}, "bool 0/1", "false", Kind::Bool},
        {{"flipV"}, "bool 0/1", "false", Kind::Bool},
        {{"sepa"}, "char", "ascii separator", Kind::Text},
        {{"cube"}, "double", "Cube size", Kind::Double},
        {{"u"}, "double", "Unit multiplier", Kind::Double},
        {{"las_ir"}, "int", "las intensity range", Kind::IntPair},
        {{"las_cr"}, "int", "las colour range", Kind::IntPair},
        {{"zf_a"}, "double", "a", Kind::Int},
        {{"zf_b"}, "double", "b", Kind::Int},
        {{"zf_c"}, "double", "c", Kind::Double},
        {{"zf_d"}, "double", "d", Kind::Double},
        {{"zf_e"}, "double", "e", Kind::Int},
        {{"zf_f"}, "double", "f", Kind::Double},
        {{"zf_g"}, "double", "g", Kind::Int},
        {{"ptx_order"}, "string", "cr", Kind::Text},
    };
    return table;
}

// The largest scan index a run accepts (the output list is indexed by it).
constexpr qint64 kMaxScanIndex = 99999;

bool readInt(const QString &text, qint64 &out)
{
    bool ok = false;
    out = text.toLongLong(&ok, 10);
    return ok;
}

bool readDouble(const QString &text, double &out)
{
    bool ok = false;
    out = text.toDouble(&ok);
    return ok && std::isfinite(out);
}

// Splits at every blank, keeping empty pieces: two adjacent blanks name a 0.
QStringList pieces(const QString &value)
{
    return value.trimmed().split(QLatin1Char(' '));
}

bool pieceInt(const QString &piece, qint64 &out)
{
    if (piece.isEmpty()) {
        out = 0;
        return true;
    }
    return readInt(piece, out);
}

bool pieceDouble(const QString &piece, double &out)
{
    if (piece.isEmpty()) {
        out = 0;
        return true;
    }
    return readDouble(piece, out);
}

// A killed conversion into the checked index or project may have left its
// commit half done; it is settled first (an index lies in its project's
// point-cloud folder, and a conversion into the project staged it there).
void settleInterrupted(const QString &input)
{
    const QFileInfo fi(input);
    OutputStaging::recover(fi.absoluteFilePath());
    const QString folder = fi.absoluteDir().dirName();
    const QString pointCloud = fi.completeBaseName() + ktdefs::FOLDER_POINTCLOUD.chopped(1);
    if (folder == pointCloud)
        OutputStaging::recover(QFileInfo(fi.absolutePath()).absolutePath() + QLatin1Char('/') +
                               fi.completeBaseName() + QStringLiteral(".ktp"));
}

// The check of -p: an index with its scans, or a project with its indexes.
// False with the reason logged; inputs of other kinds are not checked.
bool checkInput(const QString &input)
{
    const QString lower = input.toLower();
    const bool ktp = lower.endsWith(QLatin1String(".ktp"));
    if (!ktp && !lower.endsWith(QLatin1String(".vyxx")))
        return true;
    settleInterrupted(input);
    if (ktp) {
        // A packing killed while it removed the project is completed first:
        // its archive holds the project, what is left of it is no project.
        bool packed = false;
        vyx::packnote::settle(input, &packed);
        if (packed) {
            qWarning().noquote() << "ERROR: Failed to Check KTP:" << input
                                 << "was packed into its archive and is removed";
            return false;
        }
    }
    // Names that IPC servers which ended without finishing their scan held
    // are given back first: they are no scans, and they block their names.
    if (!ktp) {
        qDebug() << "Check VYXX";
        ScanReservation::settleBesideIndex(input);
        return ConverterBase::checkIndex(input);
    }
    qDebug() << "Check KTP";
    QStringList indexes;
    QString why;
    if (projectzip::projectIndexes(input, indexes, why) && indexes.isEmpty())
        why = QStringLiteral("names no scan index");
    if (indexes.isEmpty()) {
        qWarning().noquote() << "ERROR: Failed to Check KTP:" << input << why;
        return false;
    }
    bool ok = true;
    for (const QString &index : indexes) {
        ScanReservation::settleBesideIndex(index);
        ok = ConverterBase::checkIndex(index) && ok;
    }
    return ok;
}

// Why the value is not acceptable for the option, empty when it is.
QString checkValue(const QString &name, Kind kind, const QString &value)
{
    qint64 i = 0;
    double d = 0;
    switch (kind) {
    case Kind::Flag:
    case Kind::Text:
        return QString();
    case Kind::Int: {
        if (!readInt(value.trimmed(), i))
            return QStringLiteral("is not an integer");
        const QString why = settingbounds::optionProblem(name, double(i));
        if (!why.isEmpty())
            return why;
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
            return QStringLiteral("is out of range");
        return QString();
    }
    case Kind::Double:
        if (!readDouble(value.trimmed(), d))
            return QStringLiteral("is not a number");
        return settingbounds::optionProblem(name, d);
    case Kind::Bool:
        return readInt(value.trimmed(), i) && (i == 0 || i == 1) ? QString()
                                                                 : QStringLiteral("is not 0 or 1");
    case Kind::IntPair: {
        const QStringList p = pieces(value);
        if (p.size() < 2)
            return QStringLiteral("needs two integers");
        qint64 ends[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            if (!pieceInt(p[k], ends[k]) || ends[k] < std::numeric_limits<int>::min() ||
                ends[k] > std::numeric_limits<int>::max())
                return QStringLiteral("needs two integers");
            const QString why = settingbounds::optionProblem(name, double(ends[k]), k);
            if (!why.isEmpty())
                return QStringLiteral("needs two integers, of which %1 %2").arg(ends[k]).arg(why);
        }
        if (ends[0] >= ends[1])
            return QStringLiteral("needs two integers, the first below the second");
        return QString();
    }
    case Kind::Triple: {
        const QStringList p = pieces(value);
        if (p.size() < 3)
            return QStringLiteral("needs three numbers X Y Z");
        for (int k = 0; k < 3; ++k)
            if (!pieceDouble(p[k], d))
                return QStringLiteral("needs three numbers X Y Z");
        return QString();
    }
    case Kind::ScanList:
        for (const QString &p : pieces(value))
            if (!pieceInt(p, i) || i < 0 || i > kMaxScanIndex)
                return QStringLiteral("is not a list of scan indices in 0..%1").arg(kMaxScanIndex);
        return QString();
    }
    return QString();
}

[[noreturn]] void parseFailure(QCommandLineParser &parser, const QString &error)
{
    std::fprintf(stderr, "%s\n\n", qPrintable(error));
    std::fflush(stderr);
    parser.showHelp(1);
}

// The path of a path option, decoded when the run uses Base64 paths, with the
// backslash warning every path gets.
QString pathValue(const QString &value, bool base64, const char *where)
{
    const QString path = base64 ? ktdefs::fromBase64(value) : value;
    if (path.contains(QLatin1Char('\\')))
        qWarning() << where << "Warning: we have backslashes";
    return path;
}

void optionsToProperties(const QCommandLineParser &parser, ConverterBase &cb)
{
    auto &p = cb.properties;
    auto setInt = [&](const char *option, const char *key) {
        if (parser.isSet(QLatin1String(option)))
            p[QLatin1String(key)] = parser.value(QLatin1String(option)).trimmed().toInt();
    };
    auto setDouble = [&](const char *option, const char *key) {
        if (parser.isSet(QLatin1String(option)))
            p[QLatin1String(key)] = parser.value(QLatin1String(option)).trimmed().toDouble();
    };
    auto setText = [&](const char *option, const char *key) {
        if (parser.isSet(QLatin1String(option)))
            p[QLatin1String(key)] = parser.value(QLatin1String(option)).trimmed();
    };
    auto setPair = [&](const char *option, const char *minKey, const char *maxKey) {
        if (!parser.isSet(QLatin1String(option)))
            return;
        const QStringList v = pieces(parser.value(QLatin1String(option)));
        p[QLatin1String(minKey)] = v.value(0).toInt();
        p[QLatin1String(maxKey)] = v.value(1).toInt();
    };

    setInt("g", "ssp_applyProjectMotion");
    setInt("flipH", "ssp_panoFlipH");
    setInt("flipV", "ssp_panoFlipV");
    setInt("zf_a", "ssp_zfminInt");
    setInt("zf_b", "ssp_zfmaxInt");
    setDouble("zf_c", "ssp_zfminRange");
    setDouble("zf_d", "ssp_zfmaxRange");
    setInt("zf_e", "ssp_zfsingleNum");
    setDouble("zf_f", "ssp_zfsingleDist");
    setInt("zf_g", "ssp_zfoverload");
    setText("sepa", "ssp_xyzseparator");
    if (p.value(QStringLiteral("ssp_xyzseparator")).toString().isEmpty())
        p[QStringLiteral("ssp_xyzseparator")] = QStringLiteral(" ");
    setText("ptx_order", "ssp_ptx_order");
    setDouble("u", "ssp_unitMultiplier");
    if (parser.isSet(QStringLiteral("s")))
        for (const QString &piece : pieces(parser.value(QStringLiteral("s"))))
            cb.scanIndices << piece.toLongLong();
    setDouble("e", "ssp_maxerror");
    setDouble("cube", "ssp_cubeSize");
    setDouble("f", "ssp_maxdist");
    setInt("rb", "ssp_blockRows");
    setInt("cb", "ssp_blockCols");
    if (parser.isSet(QStringLiteral("sh"))) {
        const QStringList v = pieces(parser.value(QStringLiteral("sh")));
        cv::Mat shift(3, 1, CV_64F);
        for (int k = 0; k < 3; ++k)
            shift.at<double>(k) = v.value(k).toDouble();
        p[QStringLiteral("ssp_shift")] = QVariant::fromValue(shift);
    }
    setPair("las_ir", "ssp_lasminInt", "ssp_lasmaxInt");
    setPair("las_cr", "ssp_lasminColor", "ssp_lasmaxColor");
    if (parser.isSet(QStringLiteral("nc")))
        p[QStringLiteral("ssp_useColor")] = false;
}

} // namespace

int main(int argc, char *argv[])
{
    installCrashHandler(kill_Exception_handlerDumpOnly);
    quietlog::install();

    // The converter opens no window; it must run on machines without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MireveldApplication app(argc, argv, 0);
    QCoreApplication::setApplicationName(QStringLiteral("VYXConverter"));
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1.%2").arg(app.version, 0, 'f', 1).arg(app.revision, 0, 'g'));
    vyx::setCreatingProgram(app.applicationName(), app.version, app.revision);
    setProcessPriority(2);

    QCommandLineParser parser;
    // Multi-letter options come with one dash from the importer and from
    // users' scripts; they must not fall apart into one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("VYXConverter %1 R %2").arg(app.version, 0, 'g').arg(app.revision, 0, 'g'));
    // The exit texts tell users to ask for help with -?, on every platform.
    parser.addOption(
        QCommandLineOption({QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help")},
                           QStringLiteral("Displays help on commandline options.")));
    parser.addVersionOption();
    for (const OptionSpec &o : optionTable())
        parser.addOption(
            QCommandLineOption(o.names, QLatin1String(o.help), QLatin1String(o.valueName)));

    if (!parser.parse(QCoreApplication::arguments()))
        parseFailure(parser, parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(1);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        parseFailure(
            parser,
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));
    for (const OptionSpec &o : optionTable()) {
        const QString name = o.names.first();
        if (!parser.isSet(name))
            continue;
        for (const QString &value : parser.values(name)) {
            const QString why = checkValue(name, o.kind, value);
            if (!why.isEmpty())
                parseFailure(parser,
                             QStringLiteral("Value '%1' of option '%2' %3.").arg(value, name, why));
        }
    }

    ConverterBase cb;

    if (parser.isSet(QStringLiteral("bv"))) {
        std::printf("Boost version: %d.%d.%d\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                    BOOST_VERSION % 100);
        std::fflush(stdout);
        cb.vyxExit(0);
    }

    if (parser.isSet(QStringLiteral("d")) &&
        parser.values(QStringLiteral("d")).first() == ktdefs::ACCESS_CODE) {
        const QString tmp = app.getTmpPath();
        if (tmp.isEmpty() || !QDir().mkpath(tmp))
            cb.vyxExit(6);
        const QString log =
            QStringLiteral("%1/Converter_%2.log").arg(tmp).arg(QCoreApplication::applicationPid());
        DebugConsole::getInstance(log, nullptr, true)->echoPrefix = QStringLiteral("L->");
    }

    app.printEnv();

    if (parser.isSet(QStringLiteral("ipcs"))) {
        qDebug() << "Using IPC Mode";
        const QString receive = parser.value(QStringLiteral("ipcs"));
        const QString reply = parser.value(QStringLiteral("ipcr"));
        qDebug() << "IPC options: " << receive << reply;
        cb.vyxExit(cb.startIPCMode(receive, reply));
    }

    ScanReaderPlugInManager::getInstance(QString())->loadPlugins();

    if (!parser.isSet(QStringLiteral("i")) ||
        !(parser.isSet(QStringLiteral("o")) || parser.isSet(QStringLiteral("p")) ||
          parser.isSet(QStringLiteral("vp"))))
        cb.vyxExit(3);

    const bool base64 = parser.isSet(QStringLiteral("enc"));
    cb.properties[QStringLiteral("ssp_base64enc")] = base64;
    qDebug() << "Input files:";
    for (const QString &value : parser.values(QStringLiteral("i"))) {
        const QString path = pathValue(value, base64, "main");
        cb.inputFiles << path;
        qDebug() << path;
        // A packing killed after it removed the project file leaves only its
        // note, which is cleared here.
        if (!QFileInfo::exists(path) && path.toLower().endsWith(QLatin1String(".ktp")))
            vyx::packnote::settle(path);
        // An index save killed by an older version of the program may have
        // left the new index under its temporary name only.
        if (!QFileInfo::exists(path) && path.toLower().endsWith(QLatin1String(".vyxx")))
            vyx::VYXxBase::settleIndex(path);
        if (!QFileInfo::exists(path))
            cb.vyxExit(7);
        // A FIFO or device would block the reader's open or never end.
        if (!ktdefs::isRegularFile(path)) {
            qWarning() << "main" << path << "is not a regular file";
            cb.vyxExit(7);
        }
    }

    QString outputPath;
    if (parser.isSet(QStringLiteral("o")) && !parser.value(QStringLiteral("o")).isEmpty()) {
        outputPath = pathValue(parser.value(QStringLiteral("o")), base64, "main");
        cb.destination = outputPath;
        qDebug() << "Output file:" << outputPath;
        const QString lower = outputPath.trimmed().toLower();
        const bool ktp = lower.endsWith(QLatin1String(".ktp"));
        if (!ktp && !lower.endsWith(QLatin1String(".vyxx")))
            cb.vyxExit(8);
        const QString folder = outputPath.left(qMax(0, outputPath.lastIndexOf(QLatin1Char('/'))));
        if (folder.contains(QLatin1Char('\\')))
            qWarning() << "main"
                       << "Warning: we have backslashes";
        if (folder.isEmpty())
            cb.vyxExit(9);
        // Only a conversion replaces a project; packing or checking one
        // works on it as it is. A pack makes none: an empty project made
        // where another run just packed one away would be packed over that
        // run's archive. A run that writes nothing at the output makes no
        // folder for it either, and needs no stage beside it.
        const bool converts = parser.isSet(QStringLiteral("c"));
        const bool keep = !converts && (!ktp || QFileInfo(outputPath).isFile() ||
                                        parser.isSet(QStringLiteral("z")));
        QString why;
        if (keep ? !OutputStaging::recover(outputPath)
                 : !cb.makeOutputFolder(folder, &why) || !cb.staging.begin(outputPath, &why)) {
            cb.exitText =
                QStringLiteral("ERROR: Failed to create the output path or - file: %1")
                    .arg(why.isEmpty()
                             ? QStringLiteral("an interrupted conversion into %1 cannot be settled")
                                   .arg(outputPath)
                             : why);
            cb.vyxExit(9);
        }
        if (ktp) {
            if (parser.isSet(QStringLiteral("t"))) {
                const int type = ktdefs::projectTypeFromString(parser.value(QStringLiteral("t")));
                cb.properties[QStringLiteral("ssp_projectType")] = type;
                cb.properties[QStringLiteral("ssp_cubeSize")] =
                    ktdefs::PROJECTTYPE_CUBESIZES.value(type);
                cb.properties[QStringLiteral("ssp_maxerror")] =
                    ktdefs::PROJECTTYPE_MAXERRORS.value(type);
            }
            if (!keep &&
                !cb.createProject(cb.staging.toStage(outputPath),
                                  cb.properties.value(QStringLiteral("ssp_projectType")).toInt()))
                cb.vyxExit(9);
        }
    }

    cb.sourceFiles = cb.inputFiles;
    if (cb.inputFiles.size() == 1 && cb.inputFiles.first().endsWith(QLatin1String(".ktxml"))) {
        if (!cb.fromKTXML()) {
            // A job that reads but asks for what cannot be done says why; the
            // option list would bury the reason.
            if (!cb.exitText.isEmpty())
                cb.vyxExit(9);
            // The importer polls this file: tell it the job failed rather than
            // leaving it pending, where it would be started again and again.
            cb.setKTXMLStatus(2);
            cb.staging.discard();
            parser.showHelp(1);
        }
    } else {
        optionsToProperties(parser, cb);
    }
    // The command line's values and a job's alike, before any work; the
    // reason is the run's last word, not the code's text about the output.
    const QString settings = settingbounds::propertiesProblem(cb.properties);
    if (!settings.isEmpty()) {
        cb.exitText = QStringLiteral("ERROR: ") + settings;
        cb.vyxExit(9);
    }

    const double maxCube =
        vyx::VYXxBase::cubeSize(cb.properties.value(QStringLiteral("ssp_maxerror")).toDouble());
    cb.properties[QStringLiteral("ssp_maxCubeSize")] = maxCube;
    const double cube = cb.properties.value(QStringLiteral("ssp_cubeSize")).toDouble();
    if (cube > maxCube) {
        qDebug() << "Adjusted CubeSize: " << cube << " -> " << maxCube;
        cb.properties[QStringLiteral("ssp_cubeSize")] = maxCube;
    }

    if (parser.isSet(QStringLiteral("c")) && parser.isSet(QStringLiteral("o"))) {
        if (!cb.convert2VYX()) {
            qWarning() << "VyxConverter - ERROR: Failed to convert";
            if (cb.exitText.isEmpty())
                cb.exitText = QStringLiteral("ERROR: Failed to convert (the reason is above)");
            cb.vyxExit(9);
        }
        qDebug() << "VyxConverter done........";
    }
    // Only now does the result replace what was there.
    if (!cb.staging.commit()) {
        qWarning() << "VyxConverter - ERROR: Failed to put the output into place";
        if (!cb.staging.refusal().isEmpty())
            cb.exitText = QStringLiteral("ERROR: ") + cb.staging.refusal();
        cb.vyxExit(9);
    }

    if (parser.isSet(QStringLiteral("vp")) && !cb.sourceFiles.isEmpty() &&
        cb.sourceFiles.first().toLower().endsWith(QLatin1String(".vyxx"))) {
        const QString xml = pathValue(parser.value(QStringLiteral("vp")), base64, "main");
        qDebug() << "Add virtual panos:";
        qDebug() << "From: " << xml;
        qDebug() << "To: " << cb.sourceFiles.first();
        const virtualpanoramas::Result r = virtualpanoramas::insert(xml, cb.sourceFiles.first());
        qDebug() << "Inserted: " << r.count << " virtual Panoramas into the project";
        // The panoramas were not entered: the run must not read as done. An
        // index packed or removed meanwhile is an input that no longer
        // exists; a trajectory or index that does not read is the input's
        // fault; a full disk or an I/O error is the output's.
        if (r.count < 0 && r.indexGone) {
            cb.exitText =
                QStringLiteral("ERROR: Wrong input: no virtual panorama entered: %1").arg(r.why);
            cb.vyxExit(7);
        }
        if (r.count < 0 && !r.parsable) {
            cb.exitText = QStringLiteral("ERROR: Not parsable: no virtual panorama entered into %1")
                              .arg(cb.sourceFiles.first());
            if (!r.why.isEmpty())
                cb.exitText += QStringLiteral(": ") + r.why;
            cb.vyxExit(2);
        }
        if (r.count < 0) {
            cb.exitText =
                (r.enteredUnsafe ? QStringLiteral("ERROR: the virtual panoramas were entered into "
                                                  "%1, but it is not safe on the disk: %2")
                                 : QStringLiteral("ERROR: no virtual panorama entered into %1: %2"))
                    .arg(cb.sourceFiles.first(), r.why);
            cb.vyxExit(9);
        }
    }

    if (parser.isSet(QStringLiteral("p")) && !cb.sourceFiles.isEmpty() &&
        !checkInput(cb.sourceFiles.first())) {
        // The command line was right: the help text would mislead.
        cb.exitText =
            QStringLiteral("ERROR: Not parsable: %1 failed its check").arg(cb.sourceFiles.first());
        cb.vyxExit(2);
    }

    if (parser.isSet(QStringLiteral("z")) && parser.isSet(QStringLiteral("o"))) {
        QString why;
        const int code = projectzip::packProject(outputPath, &why);
        // The code's own text, and what stopped the pack.
        if (code != 0 && !why.isEmpty())
            cb.exitText = QStringLiteral("%1: %2").arg(
                code == 5 ? QStringLiteral("ERROR: Failed to remove Mireveld "
                                           "structure after creating zip file")
                          : QStringLiteral("ERROR: Failed to create .zip file"),
                why);
        if (code != 0)
            cb.vyxExit(code);
    }

    cb.vyxExit(0);
}
