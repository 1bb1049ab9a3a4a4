// zyb2dwg: the drawing converter. Imports DXF drawings as element records and
// exports annotations, merged images, photo matches and meshes as DXF. DWG is
// a closed format: a DWG request writes nothing and fails.
//
// Exit codes: an import ends with the number of records written (at most 255,
// the most an exit code carries) and with 0 on failure; an export ends with 0
// on success and 1 on failure.

#include "DrawingConversions.h"
#include "RepeatLog.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QGuiApplication>
#include <QStringList>

#include <cstdio>

namespace {

constexpr int kExportFailed = 1;

void say(const QString &text)
{
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

void usage()
{
    say(QStringLiteral(
        "usage: zyb2dwg --enc [-d CODE] -i DRAWING -o ktp --idwg ELEMENTFILE\n"
        "       zyb2dwg --enc [-d CODE] --addAnnotation -i PROJECT -o OUT -u UNIT [-t DXF]...\n"
        "       zyb2dwg --enc [-d CODE] --addMerger -i IMAGEFILE -o OUT -u UNIT -p true|false "
        "[-t DXF]...\n"
        "       zyb2dwg --enc [-d CODE] --addMesh -i MESHFILE -o OUT -u UNIT -p true|false "
        "[-t DXF]...\n"
        "Paths are Base64 of their UTF-8 bytes (--enc). -p true writes the drawing in the "
        "plane of its section (an image flat at the origin, a mesh through the section's "
        "projection), false in project coordinates. Only DXF can be written: DWG is a closed "
        "format."));
}

} // namespace

int main(int argc, char **argv)
{
    // A command-line program: it never shows a window, whatever the session.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    repeatlog::install();
    // The element records a drawing becomes carry what the drawing says, not
    // what a user set in the desktop program; nor does a drawing's
    // conversion create or read that program's settings file.
    ConfigFileHandler::useStandardValuesOnly();
    struct Summary
    {
        ~Summary() { repeatlog::summarise(); }
    } summary;
    QStringList args = app.arguments();
    args.removeFirst();

    ConverterCall call;
    QString mode;
    bool encoded = false;
    QString parseError;
    for (int i = 0; i < args.size() && parseError.isEmpty(); ++i) {
        const QString &a = args.at(i);
        auto value = [&]() -> QString {
            if (i + 1 >= args.size()) {
                parseError = QStringLiteral("option %1 needs a value").arg(a);
                return QString();
            }
            return args.at(++i);
        };
        if (a == QLatin1String("--enc")) {
            encoded = true;
        } else if (a == QLatin1String("-d")) {
            call.verbose = value() == QLatin1String("wup!");
        } else if (a == QLatin1String("-i")) {
            call.input = value();
        } else if (a == QLatin1String("-o")) {
            call.output = value();
        } else if (a == QLatin1String("--idwg")) {
            call.elementFile = value();
            mode = QStringLiteral("import");
        } else if (a == QLatin1String("--addAnnotation") || a == QLatin1String("--addMerger") ||
                   a == QLatin1String("--addMesh")) {
            if (!mode.isEmpty() && mode != a)
                parseError = QStringLiteral("one task per call: %1 and %2").arg(mode, a);
            mode = a;
        } else if (a == QLatin1String("-u")) {
            call.unitName = value();
        } else if (a == QLatin1String("-p")) {
            const QString p = value().toLower();
            if (p != QLatin1String("true") && p != QLatin1String("false"))
                parseError = QStringLiteral("-p takes true or false, not %1").arg(p);
            call.sectionPlane = p == QLatin1String("true");
        } else if (a == QLatin1String("-t")) {
            const QString t = value().toUpper();
            if (t != QLatin1String("DWG") && t != QLatin1String("DXF"))
                parseError = QStringLiteral("-t takes DWG or DXF, not %1").arg(t);
            call.types << t;
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            usage();
            return 0;
        } else {
            parseError = QStringLiteral("unknown argument %1").arg(a);
        }
    }
    const bool isImport = mode == QLatin1String("import");
    const int failed = isImport ? 0 : kExportFailed;
    if (parseError.isEmpty() && mode.isEmpty())
        parseError = QStringLiteral("no task given");
    if (parseError.isEmpty() && (call.input.isEmpty() || call.output.isEmpty()))
        parseError = QStringLiteral("-i and -o are needed");
    if (!parseError.isEmpty()) {
        say(QStringLiteral("zyb2dwg: ") + parseError);
        usage();
        return failed;
    }
    if (encoded) {
        call.input = ktdefs::fromBase64(call.input);
        if (!isImport)
            call.output = ktdefs::fromBase64(call.output);
        call.elementFile = ktdefs::fromBase64(call.elementFile);
    }

    QString error;
    if (isImport) {
        const int records = importDrawing(call, error);
        if (records <= 0) {
            say(QStringLiteral("zyb2dwg: import failed: ") + error);
            return 0;
        }
        return qMin(records, 255);
    }
    bool ok = false;
    if (mode == QLatin1String("--addAnnotation"))
        ok = exportAnnotations(call, error);
    else if (mode == QLatin1String("--addMerger"))
        ok = exportImage(call, error);
    else
        ok = exportMesh(call, error);
    if (!ok) {
        say(QStringLiteral("zyb2dwg: export failed: ") + error);
        return kExportFailed;
    }
    return 0;
}
