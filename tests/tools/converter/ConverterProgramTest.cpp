// Runs the built converter as a user or the importer would and checks its
// exit codes, its log and the files it leaves behind.

#include "KTXMLJobFile.h"
#include "LivedProject.h"
#include "ProgramRun.h"
#include "ScanFixture.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"

#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>

#include <cmath>

#include <csignal>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using vyxtest::ProgramRun;

// Runs the converter as given, without adding a debug log.
ProgramRun runQuiet(const QStringList &args,
                    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    // Callers that change one variable pass a full copy of the system environment with that
    // variable set, since the child still needs PATH, the temporary folder and the rest.
    return vyxtest::runProgram(VYX_CONVERTER_EXE, args, env);
}

// Runs the converter with its debug log echoed, so the tests can follow what
// it did; a run that names -d itself is left as it is.
ProgramRun runConverter(const QStringList &args,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    // The match is on a whole list element. A caller that brings its own -d, such as the test of a
    // wrong access code, must not get the working code put in front of it.
    if (args.contains(QStringLiteral("-d")))
        return runQuiet(args, env);
    // The two log arguments go in front, so whatever ends a test's command line still ends it:
    // {"-i"} becomes "-d wup! -i" and the value of -i is still missing. It also means that the
    // case without arguments really starts the converter with these two.
    return runQuiet(QStringList{QStringLiteral("-d"), QStringLiteral("wup!")} + args, env);
}

// The two-scan room, made once per test program.
QString samplePtx()
{
    // An empty path means the sample could not be made. Tests that need the room assert on that
    // first, because an empty name would otherwise show up later as a puzzling failure of the
    // converter.
    return vyxtest::sampleRoom(VYX_MAKESAMPLE_EXE, {QStringLiteral("120"), QStringLiteral("240")});
}

// An index with one real scan file, made with the format library.
QString writeIndex(const TempFolder &tmp)
{
    // The scan file and the index lie side by side in the caller's folder. Any step that fails
    // gives an empty string, which the caller has to check before it damages or converts anything.
    const QString scan = tmp.file(QStringLiteral("scan.vyx"));
    // The arguments ask for 2 blocks down and 1 across with 16 cells a side, which matches the 32
    // rows and 16 columns entered in the index below. The test that cuts off the second block
    // relies on this layout and looks for it at row 16, column 0.
    if (vyxtest::writeScan(scan, 2, 1, 16).empty())
        return QString();
    vyx::VYXx index;
    const QString path = tmp.file(QStringLiteral("project.vyxx"));
    index.createNew(path);
    index.getScanElement(0);
    index.setScanName(0, QStringLiteral("scan"));
    // A bare file name, not a full path: the scan lies in the same folder as the index.
    index.setScanFilePath(0, QStringLiteral("scan.vyx"));
    // 2 x 16 rows and 1 x 16 columns. These must agree with the writeScan call above, or the
    // undamaged index would no longer describe its scan.
    index.setRowColCount(0, 32, 16);
    return index.saveXMLFile(path) ? path : QString();
}

// One command line and what must come of it. The texts are searched as plain substrings of the
// whole output, so neither their order nor their number counts.
struct ArgsCase
{
    // Becomes part of the test's name, so it may hold only letters and digits and must be unique
    // within the table.
    const char *name;
    QStringList args; // %SAMPLE% and %TMP% are replaced
    int code;
    QStringList expected;
    // Texts whose presence fails the case, mostly "Normal Exit" on a run that was refused.
    QStringList absent;
};

// Adds nothing to the base: TEST_P needs a suite class of its own to tie the table below to the
// test body.
class CommandLine : public ::testing::TestWithParam<ArgsCase>
{
};

// Fills in the placeholders, runs the converter with its log echoed, then compares the exit code
// and the texts. The output is printed with a failed check, since a wrong code alone says little.
TEST_P(CommandLine, ExitCodeAndLogText)
{
    // A fresh folder for each case, so an output written by one case cannot be found by the next
    // one that uses the same %TMP% path.
    TempFolder tmp;
    ASSERT_FALSE(samplePtx().isEmpty());
    QStringList args;
    // Taken by value on purpose: replace() changes the string in place and the parameter is const.
    // Both placeholders may stand inside a longer argument, as in "%TMP%/out/p.vyxx".
    for (QString a : GetParam().args)
        args << a.replace(QLatin1String("%SAMPLE%"), samplePtx())
                    .replace(QLatin1String("%TMP%"), tmp.path());
    // The debug log is needed here: texts such as "Running Threads: " are expected by some cases
    // and do not appear in a quiet run, as the ConverterQuiet cases show.
    const ProgramRun r = runConverter(args);
    EXPECT_EQ(r.code, GetParam().code) << r.out.toStdString();
    for (const QString &text : GetParam().expected)
        EXPECT_TRUE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
    for (const QString &text : GetParam().absent)
        EXPECT_FALSE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
}

// A line of the option list, used as the sign that the help text was printed. If that line is
// reworded in the converter, the cases that expect the help fail, while checks that the help is
// absent would pass without testing anything.
const QString kHelp = QStringLiteral("Check .vyxx file");

// The codes tell the stages apart: 1 for a command line that is refused, 3 for no usable input, 7
// for a wrong input, 8 for a wrong output name, 9 for a setting or output path that fails later. A
// two-character separator therefore ends with 9 and is named as a setting, while a bad number ends
// with 1 and is named as an option. The two cube cases belong together: size 1000 with error
// 0.0005 is cut to 500, with 0.005 it stays and no adjustment is logged.
INSTANTIATE_TEST_SUITE_P(
    Converter, CommandLine,
    ::testing::Values(
        ArgsCase{"NoArguments", {}, 3, {"ERROR: Missing input", "For Help use -?"}, {}},
        ArgsCase{"InputWithoutOutputOrCheck", {"-i", "%SAMPLE%"}, 3, {"ERROR: Missing input"}, {}},
        ArgsCase{"MissingInput",
                 {"-c", "-i", "%TMP%/none.ptx", "-o", "%TMP%/out/p.vyxx"},
                 7,
                 {"ERROR: Wrong input", "For Help use -?"},
                 {}},
        ArgsCase{"SecondInputMissing",
                 {"-i", "%SAMPLE%", "-i", "%TMP%/none.ptx", "-o", "%TMP%/p.vyxx"},
                 7,
                 {"room.ptx", "ERROR: Wrong input"},
                 {}},
        ArgsCase{"WrongOutputSuffix",
                 {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/p.vyx"},
                 8,
                 {"ERROR: Wrong output", "For Help use -?"},
                 {}},
        ArgsCase{"UpperCaseIndexSuffixAccepted",
                 {"-i", "%SAMPLE%", "-o", "%TMP%/out/P.VYXX"},
                 0,
                 {"Normal Exit"},
                 {}},
        ArgsCase{"OutputWithoutFolder",
                 {"-i", "%SAMPLE%", "-o", "p.vyxx"},
                 9,
                 {"ERROR: Failed to create the output path or - file"},
                 {}},
        ArgsCase{"UnknownOption", {"-x"}, 1, {"Unknown option 'x'", kHelp}, {"Normal Exit"}},
        ArgsCase{"UnknownLongOptionNotSplitIntoLetters",
                 {"-cz", "-i", "%SAMPLE%", "-p"},
                 1,
                 {"Unknown option 'cz'"},
                 {"Normal Exit"}},
        ArgsCase{"StrayArgument",
                 {"-i", "%SAMPLE%", "-p", "leftover"},
                 1,
                 {"Unexpected argument: leftover", kHelp},
                 {"Normal Exit"}},
        ArgsCase{"MissingValue", {"-i"}, 1, {"Missing value after '-i'"}, {}},
        ArgsCase{"BadNumber",
                 {"-i", "%SAMPLE%", "-p", "-e", "0.5mm"},
                 1,
                 {"Value '0.5mm' of option 'e' is not a number", kHelp},
                 {"Normal Exit"}},
        ArgsCase{"BadInteger",
                 {"-i", "%SAMPLE%", "-p", "-rb", "many"},
                 1,
                 {"Value 'many' of option 'rb' is not an integer"},
                 {}},
        ArgsCase{"HugeScanIndex",
                 {"-i", "%SAMPLE%", "-p", "-s", "2000000000"},
                 1,
                 {"Value '2000000000' of option 's' is not a list of scan indices"},
                 {}},
        ArgsCase{"HugeBlock",
                 {"-i", "%SAMPLE%", "-p", "-cb", "2000000000"},
                 1,
                 {"is not a block size"},
                 {}},
        ArgsCase{"ShiftNeedsThreeNumbers",
                 {"-i", "%SAMPLE%", "-p", "-sh", "1 2"},
                 1,
                 {"needs three numbers"},
                 {}},
        ArgsCase{
            "BoolIsZeroOrOne", {"-i", "%SAMPLE%", "-p", "-flipH", "2"}, 1, {"is not 0 or 1"}, {}},
        ArgsCase{"GoodNumbersPass",
                 {"-i", "%SAMPLE%", "-p", "-e", "0.001", "-s", "0  1", "-sh", "1 2 3", "-las_ir",
                  "0 255", "-flipH", "1", "-rb", "64"},
                 0,
                 {"Normal Exit"},
                 {}},
        ArgsCase{"CheckOfNonIndexInputChecksNothing",
                 {"-i", "%SAMPLE%", "-p"},
                 0,
                 {"Normal Exit", "Running Threads: "},
                 {"Check VYXX"}},
        ArgsCase{"BoostVersionWithOneDash", {"-bv"}, 0, {"Boost version: 1."}, {}},
        ArgsCase{"HelpWithQuestionMark",
                 {"-?"},
                 1,
                 {kHelp, "Project type"},
                 {"Normal Exit", "Unknown option"}},
        ArgsCase{"CubeSizeLimitedByMaxError",
                 {"-i", "%SAMPLE%", "-p", "-cube", "1000", "-e", "0.0005"},
                 0,
                 {"Adjusted CubeSize: ", "1000", "500"},
                 {}},
        ArgsCase{"NegativeMaximumError",
                 {"-i", "%SAMPLE%", "-p", "-e", "-1"},
                 1,
                 {"Value '-1' of option 'e' is not a positive maximum error"},
                 {"Normal Exit"}},
        ArgsCase{"ZeroMaximumError",
                 {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/p.vyxx", "-e", "0"},
                 1,
                 {"is not a positive maximum error"},
                 {"Normal Exit"}},
        ArgsCase{"ZeroCubeSize",
                 {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/p.vyxx", "-cube", "0"},
                 1,
                 {"Value '0' of option 'cube' is not a cube size"},
                 {"Normal Exit"}},
        ArgsCase{"NegativeCubeSize",
                 {"-i", "%SAMPLE%", "-p", "-cube", "-10"},
                 1,
                 {"is not a cube size"},
                 {}},
        ArgsCase{"ZeroUnitMultiplier",
                 {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/p.vyxx", "-u", "0"},
                 1,
                 {"Value '0' of option 'u' is not a finite, non-zero unit multiplier"},
                 {"Normal Exit"}},
        ArgsCase{"HugeUnitMultiplier",
                 {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/p.vyxx", "-u", "1e308"},
                 1,
                 {"Value '1e308' of option 'u' is not a finite, non-zero unit multiplier"},
                 {"Normal Exit"}},
        ArgsCase{"TinyUnitMultiplier",
                 {"-i", "%SAMPLE%", "-p", "-u", "-1e-300"},
                 1,
                 {"is not a finite, non-zero unit multiplier"},
                 {"Normal Exit"}},
        ArgsCase{"HugeMaximumError",
                 {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/p.vyxx", "-e", "1e300"},
                 1,
                 {"Value '1e300' of option 'e' is not a positive maximum error"},
                 {"Normal Exit"}},
        ArgsCase{"InfiniteUnitMultiplier",
                 {"-i", "%SAMPLE%", "-p", "-u", "inf"},
                 1,
                 {"of option 'u' is not a number"},
                 {}},
        ArgsCase{"NegativeMaximumDistance",
                 {"-i", "%SAMPLE%", "-p", "-f", "-5"},
                 1,
                 {"Value '-5' of option 'f' is not a maximum distance"},
                 {"Normal Exit"}},
        ArgsCase{"LasRangeReversed",
                 {"-i", "%SAMPLE%", "-p", "-las_ir", "255 0"},
                 1,
                 {"Value '255 0' of option 'las_ir' needs two integers, the first below"},
                 {"Normal Exit"}},
        ArgsCase{"LasColourBeyond16Bits",
                 {"-i", "%SAMPLE%", "-p", "-las_cr", "0 70000"},
                 1,
                 {"70000 is not a LAS colour value in 0..65535"},
                 {"Normal Exit"}},
        ArgsCase{"NegativeIntensity",
                 {"-i", "%SAMPLE%", "-p", "-zf_a", "-1"},
                 1,
                 {"Value '-1' of option 'zf_a' is not an intensity"},
                 {"Normal Exit"}},
        ArgsCase{"SeparatorOfTwoCharacters",
                 {"-i", "%SAMPLE%", "-p", "-sepa", ";;"},
                 9,
                 {"Value ';;' of setting 'ssp_xyzseparator' is not one character"},
                 {"Normal Exit"}},
        ArgsCase{"CubeSizeKeptWhenTheErrorAllowsIt",
                 {"-i", "%SAMPLE%", "-p", "-cube", "1000", "-e", "0.005"},
                 0,
                 {"Normal Exit"},
                 {"Adjusted CubeSize: "}}),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return std::string(info.param.name); });

// Starts the process by hand with the display variables taken out, so that a converter which needs
// a window system fails here even when the tests themselves run on a desktop.
TEST(ConverterProgram, RunsWithoutADisplay)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A test environment may set this to a platform that needs no display, which would hide
    // exactly the failure looked for. The converter has to choose such a platform by itself.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    // Errors of the platform start-up go to stderr, the version to stdout. Merged, a single
    // readAll() delivers both for the failure message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), {QStringLiteral("-bv")});
    // Must hold before the exit status is looked at: for a process that is still running, the
    // status and the code say nothing.
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(p.readAll());
    // Checked apart from the code because exitCode() has no meaning after a crash, and Qt aborts
    // the process when it finds no platform it can use.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("Boost version: "))) << out.toStdString();
}

// Makes a fresh index for each damage, applies it, runs the check and expects code 0 for the
// untouched index and 2 for all others. The damages reach from broken XML to a single changed bit,
// so the check has to go through the scan data and not just the index.
TEST(ConverterCheck, GoodIndexPassesAndDamagedOnesFail)
{
    struct Damage
    {
        // More than a label: "none" marks the case that must pass, and names that begin with
        // "index" are exempt from the check that the scan file is named in the output.
        const char *name;
        // A plain function pointer, so the lambdas cannot capture and get both paths as arguments.
        // An ASSERT inside one leaves that lambda alone: the failure is recorded, but the loop
        // below still goes on with the run.
        void (*apply)(const QString &index, const QString &scan);
    };
    // The first entry is the control. It shows that the same index passes when nothing is done to
    // it, so the failures of the others come from their damage.
    const Damage damages[] = {
        {"none", [](const QString &, const QString &) {}},
        {"truncated scan file",
         [](const QString &, const QString &scan) {
             // Twelve bytes are left, so the file still exists and can be opened but holds next to
             // nothing.
             QFile f(scan);
             ASSERT_TRUE(f.resize(12));
         }},
        {"index not XML",
         [](const QString &index, const QString &) {
             // Neither element is closed, so the text is not well-formed and the parser has to
             // report an error.
             ASSERT_TRUE(writeAll(index, "<VYXX version=\"1.0\"><Scans>"));
         }},
        {"index nested too deep for a parser's stack",
         [](const QString &index, const QString &) {
             // Each <a> has its </a>, so the XML is well-formed and its depth of 200000 is the
             // only trouble. A parser that calls itself for each level would run out of stack and
             // crash, which would not give the exit code 2 expected below.
             ASSERT_TRUE(writeAll(
                 index, "<VYXX version=\"1.0\"><Scans>" + QByteArray("<a>").repeated(200000) +
                            QByteArray("</a>").repeated(200000) + "</Scans></VYXX>"));
         }},
        {"index entry without its FilePath",
         [](const QString &index, const QString &) {
             // Edits the index as text, so that the rest of it stays just as the library wrote it.
             QString text = QString::fromUtf8(readAll(index));
             // The \b keeps "<Scans" from matching as "<Scan", since there is no word boundary
             // between the n and the s. The lazy .*? stops at the first FilePath after the scan's
             // tag, and the option lets it run across line ends.
             const QRegularExpression filePath(
                 QStringLiteral("(<Scan\\b[^>]*>.*?)<FilePath[^>]*>[^<]*</FilePath>"),
                 QRegularExpression::DotMatchesEverythingOption);
             // Without this, a change in how the library writes the element would leave the text
             // as it was, and the case would run on an undamaged index.
             ASSERT_TRUE(filePath.match(text).hasMatch());
             // The first group holds all that stood before the FilePath element and is put back,
             // so just that element disappears.
             text.replace(filePath, QStringLiteral("\\1"));
             ASSERT_TRUE(writeAll(index, text.toUtf8()));
         }},
        {"scan file missing", [](const QString &, const QString &scan) { QFile::remove(scan); }},
        {"scan file is a FIFO",
         [](const QString &, const QString &scan) {
             // mkfifo() fails on a name that exists, so the scan has to go first. Opening a FIFO
             // for reading waits until someone writes to it, and nobody does: the check has to
             // look at the kind of file before it opens it, or the run would hang.
             QFile::remove(scan);
             ASSERT_EQ(::mkfifo(QFile::encodeName(scan).constData(), 0600), 0);
         }},
        {"payload byte flipped",
         [](const QString &, const QString &scan) {
             QByteArray bytes = readAll(scan);
             // Flips one bit of the seventh byte from the end. Length and structure stay as they
             // were, so the damage can be found just by verifying the data. The cast is needed
             // because the XOR is done in int.
             bytes[bytes.size() - 7] = char(bytes.at(bytes.size() - 7) ^ 0x40);
             ASSERT_TRUE(writeAll(scan, bytes));
         }},
        {"second block cut off",
         [](const QString &, const QString &scan) {
             // The reader is used to find where the second block lies, so the case does not depend
             // on the size of the first one.
             vyx::VYXReader reader(scan);
             QList<std::shared_ptr<vyx::Chunk>> second;
             // With 16 rows per block the second one starts at row 16, column 0.
             ASSERT_TRUE(reader.searchChunks(vyx::CT_RECTLIN, 16, 0, second));
             // Kept as a plain number, and the reader closed, before the file is cut, so that no
             // open reader is left on a file that shrinks.
             const qint64 at = second.first()->FilePos;
             reader.close();
             QFile f(scan);
             // The cut falls at the second block's position, so the first block is left whole.
             // What gives the damage away is that half of the 32 rows are gone.
             ASSERT_TRUE(f.resize(at));
         }},
        {"checksum switch of the INFO chunk flipped",
         [](const QString &, const QString &scan) {
             QByteArray bytes = readAll(scan);
             // A fixed offset that belongs to the layout at the front of the file. If the library
             // comes to write other fields before this byte, the offset has to follow, or the case
             // damages something else.
             bytes[29] = 0;
             ASSERT_TRUE(writeAll(scan, bytes));
         }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        TempFolder tmp;
        const QString index = writeIndex(tmp);
        ASSERT_FALSE(index.isEmpty());
        // The path must match the name that writeIndex() gives the scan, since that function
        // returns only the index.
        d.apply(index, tmp.file(QStringLiteral("scan.vyx")));
        const ProgramRun r = runConverter({QStringLiteral("-i"), index, QStringLiteral("-p")});
        // Made into a std::string because == on two char pointers would compare addresses, not
        // text.
        const bool good = std::string(d.name) == "none";
        // Expected for damaged indexes too: the check has to announce itself before it fails, and
        // an exit code 2 without this text would come from somewhere else.
        EXPECT_TRUE(r.out.contains(QLatin1String("Check VYXX")));
        EXPECT_EQ(r.code, good ? 0 : 2) << r.out.toStdString();
        // Compared with !good rather than expected outright, so this line and the next also
        // require that neither message appears for the undamaged index.
        EXPECT_EQ(r.out.contains(QLatin1String("ERROR: Failed to Check VYXX")), !good);
        EXPECT_EQ(r.out.contains(QLatin1String("ERROR: Not parsable")), !good);
        // A damaged scan is named.
        if (!good && !QString::fromLatin1(d.name).startsWith(QLatin1String("index"))) {
            // The full path has to appear, so that a user with many scans can tell which file to
            // replace. Where the index itself is damaged there may be no scan to name, hence the
            // condition above.
            EXPECT_TRUE(r.out.contains(tmp.file(QStringLiteral("scan.vyx"))))
                << r.out.toStdString();
        }
    }
}

// Runs once with the working code and looks for the log in two places, the echo in the output and
// the file on disk, then once with a wrong code, where the echo must be missing and the run still
// succeeds.
TEST(ConverterDebugLog, AccessCodeWritesTheLogFileAndEchoes)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const ProgramRun r = runConverter({QStringLiteral("-d"), QStringLiteral("wup!"),
                                       QStringLiteral("-i"), samplePtx(), QStringLiteral("-p")});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // Marks an echoed log line. The run with the wrong code at the end is tested for the absence
    // of the same text.
    EXPECT_TRUE(r.out.contains(QLatin1String("L->"))) << r.out.toStdString();

    // The process id is part of the file name, which lets the test pick out the log of this very
    // run among those of others.
    const QString name = QStringLiteral("Converter_%1.log").arg(r.pid);
    QString log;
    // Searched through all subfolders, so the test does not need to know in which folder below the
    // temporary path the converter keeps its logs.
    QDirIterator it(QDir::tempPath(), {name}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext())
        log = it.next();
    ASSERT_FALSE(log.isEmpty()) << "no " << name.toStdString() << " below "
                                << QDir::tempPath().toStdString();
    // Looks for a text from the start of the run and one from its end, to show that the file holds
    // the whole log and was written out before the process ended.
    const QByteArray text = readAll(log);
    EXPECT_TRUE(text.contains("Input files:"));
    EXPECT_TRUE(text.contains("Normal Exit"));

    // A wrong code is no error, it only leaves the log off.
    const ProgramRun wrong =
        runConverter({QStringLiteral("-d"), QStringLiteral("guess"), QStringLiteral("-i"),
                      samplePtx(), QStringLiteral("-p")});
    // The run is judged by its work: a wrong code changes neither the exit code nor the outcome.
    EXPECT_EQ(wrong.code, 0);
    EXPECT_FALSE(wrong.out.contains(QLatin1String("L->")));
}

// Without the debug log a user sees what went wrong, not every step.
struct QuietCase
{
    const char *name;
    QStringList args; // %SAMPLE% and %TMP% are replaced
    int code;
    QStringList expected;
    QStringList absent;
};

// A suite of its own, apart from CommandLine, because its cases go through runQuiet() and so see
// what a user sees.
class ConverterQuiet : public ::testing::TestWithParam<QuietCase>
{
};

// The counterpart of the command line test without the added debug log. Which texts must be gone
// is as important here as which must be shown.
TEST_P(ConverterQuiet, ShowsWarningsErrorsAndTheExitText)
{
    const QuietCase &c = GetParam();
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    // Written for each case, though just the one that names %TMP%/broken.vyxx reads it. Its two
    // elements are never closed, so it cannot be parsed.
    const QString broken = tmp.file(QStringLiteral("broken.vyxx"));
    ASSERT_TRUE(writeAll(broken, "<VYXX version=\"1.0\"><Scans>"));
    QStringList args;
    for (QString a : c.args)
        args << a.replace(QLatin1String("%SAMPLE%"), samplePtx())
                    .replace(QLatin1String("%TMP%"), tmp.path());
    // Not runConverter(), which would add -d and bring back the very texts that the cases list as
    // absent.
    const ProgramRun r = runQuiet(args);
    EXPECT_EQ(r.code, c.code) << r.out.toStdString();
    for (const QString &text : c.expected)
        EXPECT_TRUE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
    for (const QString &text : c.absent)
        EXPECT_FALSE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
}

// The last case repeats the conversion of the first with the log switched on and expects the texts
// which the first forbids. If one of them were reworded in the converter, the last case would
// fail, so the first cannot go on passing just because it searches for a text that no longer
// exists.
INSTANTIATE_TEST_SUITE_P(
    Converter, ConverterQuiet,
    ::testing::Values(QuietCase{"Conversion",
                                {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/room.vyxx"},
                                0,
                                {"Normal Exit"},
                                {"Input files:", "++++++++++++++++++",
                                 "UsedScans:", "Running Threads: "}},
                      QuietCase{"FailedCheck",
                                {"-i", "%TMP%/broken.vyxx", "-p"},
                                2,
                                {"ERROR: Failed to Check VYXX", "ERROR: Not parsable"},
                                // The command line was right: no call for the help text.
                                {"Input files:", "Running Threads: ", "For Help use -?"}},
                      QuietCase{"DebugLogKeepsEverything",
                                {"-d", "wup!", "-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/room.vyxx"},
                                0,
                                {"Normal Exit", "Input files:", "UsedScans:", "Running Threads: "},
                                {}}),
    vyxtest::CaseName());

// Gives the converter a temporary folder of its own, so that whatever is found there afterwards
// was left by these runs and not by another program.
TEST(ConverterTemporaryFolder, RunsLeaveNoEmptyFolderBehind)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString own = tmp.file(QStringLiteral("systemtmp"));
    // The folder has to exist before TMPDIR points to it, since a missing one would make the runs
    // fail for another reason.
    ASSERT_TRUE(QDir().mkpath(own));
    env.insert(QStringLiteral("TMPDIR"), own);
    // Two runs, because the second one starts with whatever the first left in the shared folder
    // and has to cope with that too.
    for (int run = 0; run < 2; ++run) {
        // The output folder carries the run's number, out0 and out1, so the second run is a fresh
        // conversion and not the replacement of an existing output.
        const ProgramRun r =
            runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      tmp.file(QStringLiteral("out%1/room.vyxx").arg(run))},
                     env);
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
    }
    // Nothing empty is left, the shared private folder included.
    QStringList left;
    // Goes through folders at any depth, since an empty one may sit inside another that is not
    // empty. A folder which still holds something is not counted.
    QDirIterator it(own, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString dir = it.next();
        if (QDir(dir).isEmpty())
            left << dir;
    }
    // The list of folders is the failure message, which is why they are collected first instead of
    // failing at the first one.
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char('\n')).toStdString();
}

// Tests around job files: the run is given a .ktxml that carries inputs, settings and scan
// indices, and the converter writes its result back into the job's exit status, where another
// program can read it.
class ConverterJob : public ::testing::Test
{
protected:
    // Writes a job for the sample without targets for its scans. A null pointer for the indices
    // differs from an empty list: it gives a job that names no scans at all.
    QString writeJob(const QString &name, const QList<qint64> *indices)
    {
        const QString path = tmp.file(name);
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        // Differs from the 0.0005 that a run without -e works with, so the job really carries a
        // setting of its own.
        p[QStringLiteral("ssp_maxerror")] = 0.002;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in
        // a function that returns the path.
        EXPECT_TRUE(ktxml::writeJob(path, p, {samplePtx()}, {}, indices));
        return path;
    }
    // GoogleTest makes a new fixture object for each test, so job and output names may repeat from
    // one test to the next.
    TempFolder tmp;
};

// Takes one job file through its states: pending as written, done after a good run, failed after a
// bad one. Using the same file twice also shows that an earlier "done" does not survive a later
// failure.
TEST_F(ConverterJob, ExitStatusFollowsTheExitCode)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const QList<qint64> indices = {0, 1};
    const QString job = writeJob(QStringLiteral("0_p.vyxx.ktxml"), &indices);
    // The starting point. Without it, a status that was already "done" when the job was written
    // would make the check after the first run meaningless.
    ASSERT_EQ(ktxml::readExitStatus(job), ktxml::JOB_PENDING);

    // Read and run without a conversion: done.
    ProgramRun r = runConverter({QStringLiteral("-i"), job, QStringLiteral("-o"),
                                 tmp.file(QStringLiteral("out/0_p.vyxx"))});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    // The sign that the job file was read as a job. The test with two job files expects this text
    // to be missing.
    EXPECT_TRUE(r.out.contains(QLatin1String("Inputs: ")));
    EXPECT_TRUE(r.out.contains(QLatin1String("Overwrite ExitStatus in KTXML: ")));
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_DONE);

    // A failing run (wrong output) reports failure into the job.
    r = runConverter(
        {QStringLiteral("-i"), job, QStringLiteral("-o"), tmp.file(QStringLiteral("out/0_p.vyx"))});
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_FAILED);
}

// Whoever waits for a job looks at its status and not at the exit code of the process. The run may
// end with 0, but a job that nobody carried out must not read as done.
TEST_F(ConverterJob, JobsNotReadAreNeverReportedDone)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const QString a = writeJob(QStringLiteral("a.ktxml"), nullptr);
    const QString b = writeJob(QStringLiteral("b.ktxml"), nullptr);
    // Two job files: neither is read as the job; the run itself succeeds.
    const ProgramRun r = runConverter({QStringLiteral("-i"), a, QStringLiteral("-i"), b,
                                       QStringLiteral("-o"), tmp.file(QStringLiteral("p.vyxx"))});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String("Inputs: ")));
    EXPECT_EQ(ktxml::readExitStatus(a), ktxml::JOB_FAILED);
    EXPECT_EQ(ktxml::readExitStatus(b), ktxml::JOB_FAILED);
}

// For each bad content the run ends with 1 and the help text. What differs is the status found
// afterwards, which depends on whether the file can be parsed as XML at all.
TEST_F(ConverterJob, UnreadableJobEndsWithHelpAndNoSuccess)
{
    struct BadJob
    {
        const char *name;
        QByteArray content;
        int status; // what a poller reads afterwards
    };
    // The two contents that fail as XML, one unclosed and one 100000 levels deep, read as pending
    // afterwards. The other two are well-formed and fail on their scan indices alone, so for them
    // the failure can be entered in the file. The index 2000000000 is a valid number but beyond
    // what a job may name.
    const BadJob cases[] = {
        {"not XML", "<VYXXConvert><InputFiles>", ktxml::JOB_PENDING},
        {"scan index not a number",
         "<VYXXConvert><InputFiles/><ScanIndices>0 x </ScanIndices>"
         "<ExitStatus>6</ExitStatus></VYXXConvert>",
         ktxml::JOB_FAILED},
        {"nested deeper than a parser's stack holds",
         "<VYXXConvert>" + QByteArray("<a>").repeated(100000) +
             QByteArray("</a>").repeated(100000) + "<ExitStatus>6</ExitStatus></VYXXConvert>",
         ktxml::JOB_PENDING},
        {"scan index too large",
         "<VYXXConvert><InputFiles/><ScanIndices>2000000000 </ScanIndices>"
         "<ExitStatus>6</ExitStatus></VYXXConvert>",
         ktxml::JOB_FAILED},
    };
    for (const BadJob &c : cases) {
        SCOPED_TRACE(c.name);
        // The same name for each content: writing it anew also resets the status that the run
        // before left in it.
        const QString job = tmp.file(QStringLiteral("bad.ktxml"));
        ASSERT_TRUE(writeAll(job, c.content));
        const ProgramRun r =
            runConverter({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"),
                          tmp.file(QStringLiteral("p.vyxx"))});
        EXPECT_EQ(r.code, 1) << r.out.toStdString();
        // A job that cannot be read is treated like a bad command line, hence the help text,
        // unlike the refusals of single settings further down.
        EXPECT_TRUE(r.out.contains(kHelp));
        EXPECT_FALSE(r.out.contains(QLatin1String("Normal Exit")));
        EXPECT_EQ(ktxml::readExitStatus(job), c.status);
    }
}

// Follows the first phase through its log and looks at no files, so it tells whether scans are
// found and named correctly even when a later phase is what breaks.
TEST(ConverterFetch, PhaseOneFindsBothScansAndNamesTheirTargets)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString out = tmp.file(QStringLiteral("out/room.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), out});
    EXPECT_TRUE(r.out.contains(QLatin1String("Fetch ScanSource "))) << r.out.toStdString();
    const QString folder = QFileInfo(out).absolutePath();
    // Scan names count from 1 while scan ids count from 0: room_1 is scan 0 and room_2 is scan 1,
    // which is how the (0, 1) below fits these two files.
    EXPECT_TRUE(r.out.contains(folder + QStringLiteral("/room_1.vyx")));
    EXPECT_TRUE(r.out.contains(folder + QStringLiteral("/room_2.vyx")));
    EXPECT_TRUE(r.out.contains(QLatin1String("UsedScans:  (0, 1)"))) << r.out.toStdString();
}

// Uses an input name full of characters that are awkward in file names and checks both sides: the
// files get a cleaned name, while the index keeps the original one for display.
TEST(ConverterConvert, ScanNamesBecomeSafeFileNames)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    // The reader names the scans after the file: separators, "..", a colon
    // and a control character reach the scan names.
    const QString input = tmp.file(QStringLiteral("x..y\\z:w\t.ptx"));
    ASSERT_TRUE(QFile::copy(samplePtx(), input));
    const QString out = tmp.file(QStringLiteral("out/w.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), input, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // Traced for the first scan: the two dots become one underscore, the backslash, the colon and
    // the tab one each, and then follows the scan's own _1, which gives x_y_z_w__1. The list also
    // shows that no other .vyx file was written.
    EXPECT_EQ(QDir(tmp.file(QStringLiteral("out"))).entryList({QStringLiteral("*.vyx")}),
              QStringList({QStringLiteral("x_y_z_w__1.vyx"), QStringLiteral("x_y_z_w__2.vyx")}));
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(out));
    // The index keeps the names as the input gave them.
    EXPECT_EQ(index.getScanNames(),
              QStringList({QStringLiteral("x..y\\z:w\t_1"), QStringLiteral("x..y\\z:w\t_2")}));
}

// The points of one scan of the sample as the generator wrote them, in the
// scanner's frame: rows x cols cells of (x, y, z), zeros for no point.
struct PtxScan
{
    // Start at zero because readSample() takes a column count that is not positive as the end of
    // the data.
    int rows = 0, cols = 0;
    std::vector<cv::Vec3d> points; // column after column
};

// A small reader of its own for the sample, independent of the converter's reader, so that a
// mistake there cannot cancel itself out in the comparison. It gives an empty list if the file
// cannot be opened, which the caller notices by the number of scans.
std::vector<PtxScan> readSample(const QString &path)
{
    std::vector<PtxScan> scans;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return scans;
    QTextStream in(&f);
    while (!in.atEnd()) {
        PtxScan s;
        in >> s.cols >> s.rows;
        // A failed read leaves zero in the number, so trailing text that is no header ends the
        // loop here instead of giving a scan of no size.
        if (s.cols <= 0)
            break;
        double skip;
        // The rest of a PTX header: the scanner's position and its three axes make 4 x 3 numbers,
        // the transformation 4 x 4. They are skipped because the points are compared in the
        // scanner's own frame.
        for (int i = 0; i < 12 + 16; ++i)
            in >> skip;
        // The cast comes first so that the product is formed in size_t and not in int.
        s.points.resize(size_t(s.rows) * s.cols);
        for (auto &p : s.points) {
            // Each point line has seven values. Intensity and colour are read just to get past
            // them, and leaving one out would shift all the points after it.
            double i, r, g, b;
            in >> p[0] >> p[1] >> p[2] >> i >> r >> g >> b;
        }
        scans.push_back(s);
        // Takes the line end after the last point, so that atEnd() is true after the last scan.
        in.skipWhiteSpace();
    }
    return scans;
}

// Reads every scan of the index back and compares it with the sample.
// tolerance: the run's maximum coordinate error plus the sample's rounding.
void expectIndexHoldsTheSample(const QString &indexPath, double tolerance)
{
    // A function with ASSERTs returns from itself alone, so a test that calls it goes on
    // afterwards with the failure already recorded.
    const std::vector<PtxScan> sample = readSample(samplePtx());
    ASSERT_EQ(sample.size(), 2u);
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(indexPath)) << indexPath.toStdString();
    // Goes through the scans' data as well, so a file that opens but carries damaged blocks is
    // reported here and not as a moved point further down.
    EXPECT_TRUE(index.checkIntegrity(true));
    const QList<qint64> ids = index.getScanIDs();
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(index.getScanNames(),
              QStringList({QStringLiteral("room_1"), QStringLiteral("room_2")}));
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        // The index's scans and the sample's are paired by position, which relies on the ids
        // coming in the order of the scans in the file. The names checked above confirm that
        // order.
        const PtxScan &want = sample[size_t(s)];
        int rows = 0, cols = 0;
        index.getRowColCount(ids[s], rows, cols);
        EXPECT_EQ(rows, want.rows);
        EXPECT_EQ(cols, want.cols);
        // The scanner positions of the two stations differ.
        const cv::Mat motion = index.getScanMotion(ids[s], cv::Mat());
        ASSERT_FALSE(motion.empty());
        // Element (0, 3) of the motion is its shift along x: 2.0 for the first station and 6.0 for
        // the second. Swapped scans, or one motion used for both, would show here.
        EXPECT_NEAR(motion.at<double>(0, 3), s == 0 ? 2.0 : 6.0, 1e-6);

        // Braces, because with round brackets the line would declare a function and not a reader.
        vyx::VYXReader reader{QString()};
        ASSERT_TRUE(reader.open(index.getScanFilePath(ids[s])));
        // The rectangle is x, y, width, height, so columns come before rows. It covers the whole
        // scan, which brings all the blocks together in one matrix.
        auto block = reader.getVYXBlock(QRectF(0, 0, want.cols, want.rows));
        ASSERT_TRUE(block);
        // Must hold before the loops, which address the matrix by the sample's row and column
        // numbers.
        ASSERT_EQ(block->X.rows, want.rows);
        ASSERT_EQ(block->X.cols, want.cols);
        // The conversion drops isolated points (edges where the range jumps)
        // but never invents one, and keeps every coordinate it stores.
        int measuredCount = 0, stored = 0, invented = 0, moved = 0;
        // Columns outside and rows inside, the order in which the sample's points are stored.
        for (int c = 0; c < want.cols; ++c)
            for (int r = 0; r < want.rows; ++r) {
                // Column after column: with 240 rows, for example, cell (row 5, column 2) is
                // number 2 x 240 + 5 = 485.
                const cv::Vec3d &p = want.points[size_t(c) * want.rows + r];
                // An exact comparison is right here, since a cell without a point holds plain
                // zeros in the file and no computed value.
                const bool measured = p != cv::Vec3d(0, 0, 0);
                measuredCount += measured;
                // An empty mask means that no cell is marked invalid, so all of them are then
                // compared. Otherwise a zero marks a cell without a point.
                if (!block->valid.empty() && block->valid(r, c) == 0)
                    continue;
                // Counted before the cell is judged, so the total includes points that are wrong.
                // The two counts checked first at the end make sure there are none.
                ++stored;
                if (!measured)
                    ++invented;
                else if (std::abs(block->X(r, c) - p[0]) > tolerance ||
                         std::abs(block->Y(r, c) - p[1]) > tolerance ||
                         std::abs(block->Z(r, c) - p[2]) > tolerance)
                    ++moved;
            }
        EXPECT_EQ(invented, 0);
        EXPECT_EQ(moved, 0);
        // Keeps the test from passing on a nearly empty scan, in which nothing is invented or
        // moved either. The division is in integers: of 1000 measured points more than 900 must be
        // stored.
        EXPECT_GT(stored, measuredCount * 9 / 10) << measuredCount;
        reader.close();
    }
}

// The plain case from end to end, a conversion to an index with the converter's own settings,
// followed by a comparison of all points with the sample.
TEST(ConverterConvert, TwoScanPtxIntoAnIndex)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString out = tmp.file(QStringLiteral("out/room.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("VyxConverter done")));
    // No -e is given, so the first number is the error the converter allows by default. The second
    // covers the rounding of the coordinates in the sample's text.
    expectIndexHoldsTheSample(out, 0.0005 + 0.00006);
    EXPECT_TRUE(QFileInfo::exists(tmp.file(QStringLiteral("out/Previews/room_1.png"))));
}

// Converts into a project file and then packs the same project. The second run works on the output
// of the first, so it also replaces an existing project before it packs it.
TEST(ConverterConvert, TwoScanPtxIntoAProjectAndItsArchive)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    // With a .ktp as output the index does not lie beside it but in a folder named after the
    // project, room_PointCloud, as the check below expects.
    const QString ktp = tmp.file(QStringLiteral("proj/room.ktp"));
    ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      ktp, QStringLiteral("-t"), QStringLiteral("m")});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    ASSERT_TRUE(QFileInfo::exists(ktp));
    // Project type m (mobile mapping) allows 5 mm.
    expectIndexHoldsTheSample(tmp.file(QStringLiteral("proj/room_PointCloud/room.vyxx")),
                              0.005 + 0.00006);

    // Packing: only the archive stays, holding the project file and both folders.
    r = runConverter({QStringLiteral("-c"), QStringLiteral("-z"), QStringLiteral("-i"), samplePtx(),
                      QStringLiteral("-o"), ktp});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // The list is compared as a whole and not searched for the archive, so a project file, folder
    // or temporary file left beside it fails the test.
    EXPECT_EQ(
        QDir(tmp.file(QStringLiteral("proj"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList({QStringLiteral("room.zip")}));
    QProcess list;
    // Lists the archive with the packer itself. The test therefore needs 7za on the PATH, just as
    // the converter does for packing.
    list.start(QStringLiteral("7za"),
               {QStringLiteral("l"), tmp.file(QStringLiteral("proj/room.zip"))});
    ASSERT_TRUE(list.waitForFinished(60000));
    const QString names = QString::fromLocal8Bit(list.readAllStandardOutput());
    EXPECT_TRUE(names.contains(QLatin1String("room.ktp"))) << names.toStdString();
    EXPECT_TRUE(names.contains(QLatin1String("room_PointCloud/room_1.vyx")));
    EXPECT_TRUE(names.contains(QLatin1String("room_Results")));
}

// Packing a project removes it only when the archive holds all of it. A
// packer that misbehaves stands in front of the real one on PATH.
struct ZipCase
{
    const char *name;
    const char *output; // relative to the test folder
    const char *packer; // shell lines run before the real packer ($real), "" for none
    int code;
    bool projectRemoved; // else every file of it is still there
};

// Builds a complete project in a temporary folder and can put a faulty packer in the converter's
// way, without touching the one that is installed.
class ConverterZip : public ::testing::TestWithParam<ZipCase>
{
protected:
    // The files of a converted project, some of them in nested folders.
    QStringList projectFiles() const
    {
        // The paths are relative to the test folder. The last one lies two folders deep, so an
        // archive that holds just the upper levels is noticed.
        return {QStringLiteral("proj/room.ktp"), QStringLiteral("proj/room_PointCloud/room.vyxx"),
                QStringLiteral("proj/room_PointCloud/room_1.vyx"),
                QStringLiteral("proj/room_Results/Orthophotos/plan.zyb")};
    }
    // Builds an environment in which "7za" is a small shell script. It runs the case's lines first
    // and hands over to the real packer unless they have already ended it, so a case can spoil one
    // command and leave the others working.
    QProcessEnvironment packerEnv(const QString &lines)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (lines.isEmpty())
            return env;
        // Looked up with the test's own PATH, before the script exists, and written into it as a
        // full path. Called by its bare name, the script would find itself again.
        const QString real = QStandardPaths::findExecutable(QStringLiteral("7za"));
        const QString bin = tmp.file(QStringLiteral("bin"));
        QDir().mkpath(bin);
        const QString script = bin + QStringLiteral("/7za");
        // Both values go into one arg() call, so a percent sign with a digit inside the first
        // could not be mistaken for the place of the second. For "PackerFailing" the script ends
        // with 2 when its first argument is a and runs the real 7za for anything else.
        writeAll(script, QStringLiteral("#!/bin/sh\nreal='%1'\n%2\nexec \"$real\" \"$@\"\n")
                             .arg(real, lines)
                             .toUtf8());
        // A newly written file is not executable, and without this bit the search along PATH would
        // pass over the script and find the real packer.
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        // Put in front, since the first match on PATH wins. The old folders stay behind it for all
        // other programs.
        env.insert(QStringLiteral("PATH"),
                   bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        return env;
    }
    TempFolder tmp;
};

// Makes a project, packs it with the case's packer and then looks at both sides: either the
// archive is there and the project gone, or the project is complete and no archive is left.
TEST_P(ConverterZip, RemovesTheProjectOnlyWhenTheArchiveHoldsAllOfIt)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const ZipCase &c = GetParam();
    const QString ktp = tmp.file(QStringLiteral("proj/room.ktp"));
    // Run without -c, so no scans are converted. The loop below supplies the files of the project
    // that this run did not make.
    ProgramRun r = runConverter({QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    for (const QString &f : projectFiles()) {
        // Files that already exist are kept, so whatever the converter wrote stays real. The
        // others get a text with their own path, which is enough for a packer.
        if (!QFileInfo::exists(tmp.file(f))) {
            QDir().mkpath(QFileInfo(tmp.file(f)).absolutePath());
            ASSERT_TRUE(writeAll(tmp.file(f), QByteArray("content of ") + f.toUtf8()));
        }
    }

    // Noted before the pack run, because the check after it compares the two states. In the case
    // "new/room.ktp" the folder is missing before and has to be missing afterwards.
    const QString outputFolder = QFileInfo(tmp.file(QLatin1String(c.output))).absolutePath();
    const bool outputFolderWasThere = QFileInfo::exists(outputFolder);
    // -z without -c: pack what is there and convert nothing. The input is named all the same,
    // since a run without one is refused.
    r = runConverter({QStringLiteral("-i"), samplePtx(), QStringLiteral("-z"), QStringLiteral("-o"),
                      tmp.file(QLatin1String(c.output))},
                     packerEnv(QLatin1String(c.packer)));
    EXPECT_EQ(r.code, c.code) << r.out.toStdString();
    // A pack works on a project as it is: it makes no folder for one.
    EXPECT_EQ(QFileInfo::exists(outputFolder), outputFolderWasThere);
    const QString zip = tmp.file(QStringLiteral("proj/room.zip"));
    // NE compares two truths: a file must exist when the project is kept and must be gone when it
    // was removed. One line serves both kinds of case.
    for (const QString &f : projectFiles())
        EXPECT_NE(QFileInfo::exists(tmp.file(f)), c.projectRemoved) << f.toStdString();
    // An archive may stay just when it replaced the project. One that failed half-way must be
    // deleted, or it could be taken for a good copy.
    EXPECT_EQ(QFileInfo::exists(zip), c.projectRemoved);
    if (!c.projectRemoved)
        return;
    QProcess list;
    list.start(QStringLiteral("7za"), {QStringLiteral("l"), zip});
    ASSERT_TRUE(list.waitForFinished(60000));
    const QString names = QString::fromLocal8Bit(list.readAllStandardOutput());
    // mid(5) cuts off "proj/", as the archive names its files relative to the project's folder:
    // proj/room.ktp is listed as room.ktp.
    for (const QString &f : projectFiles())
        EXPECT_TRUE(names.contains(f.mid(5))) << f.toStdString() << "\n" << names.toStdString();
}

// The three packers at the end fail in different ways. One adds files but leaves out all .vyx and
// still reports success, so just a comparison of the contents reveals it. One packs correctly but
// ends with 2 on the test command. One fails at once when adding. In all three the project has to
// survive with exit code 4.
INSTANTIATE_TEST_SUITE_P(
    Converter, ConverterZip,
    ::testing::Values(
        ZipCase{"ExistingProjectPackedWhole", "proj/room.ktp", "", 0, true},
        ZipCase{"IndexOutputPacksNothing", "proj/room_PointCloud/room.vyxx", "", 4, false},
        ZipCase{"NoProjectAtTheOutput", "new/room.ktp", "", 4, false},
        ZipCase{"PackerDroppingFiles", "proj/room.ktp",
                "[ \"$1\" = a ] && exec \"$real\" \"$@\" '-xr!*.vyx'", 4, false},
        ZipCase{"ArchiveFailingItsTest", "proj/room.ktp", "[ \"$1\" = t ] && exit 2", 4, false},
        ZipCase{"PackerFailing", "proj/room.ktp", "[ \"$1\" = a ] && exit 2", 4, false}),
    vyxtest::CaseName());

// A job that names one of two scans, read back from the index it produces. It does not use the
// fixture's writeJob(), because it wants the default settings unchanged.
TEST(ConverterConvert, JobConvertsItsScansAndReportsDone)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString job = tmp.file(QStringLiteral("0_room.vyxx.ktxml"));
    // Ids count from 0, so 1 means the second scan, which carries the name room_2.
    const QList<qint64> indices = {1};
    ASSERT_TRUE(
        ktxml::writeJob(job, ScanSource::getDefaultProperties(), {samplePtx()}, {}, &indices));
    const QString out = tmp.file(QStringLiteral("0_room.vyxx"));
    const ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_DONE);
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(out));
    EXPECT_EQ(index.getScanNames(), QStringList({QStringLiteral("room_2")}));
    // The scan that was not asked for must not be left on disk either, even though the input had
    // to be read past it.
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("room_1.vyx"))));
}

// A cloud as other point-cloud tools write it: a header line and a damaged
// line among the points. It converts, and the log names both lines.
TEST(ConverterConvert, TextCloudWithHeaderAndDamagedLineConverts)
{
    TempFolder tmp;
    QByteArray text = "//X Y Z R G B\n";
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
            text += QByteArray::number(0.01 * i) + " " + QByteArray::number(0.01 * j) +
                    " 1.5 10 20 30\n";
    // Two numbers where the other lines have six.
    text += "0.5 0.5\n";
    // More good points after the damaged line show that reading goes on past it and does not stop
    // there.
    for (int i = 0; i < 10; ++i)
        text += QByteArray::number(0.4 + 0.01 * i) + " 0.4 1.5 10 20 30\n";
    const QString input = tmp.file(QStringLiteral("cloud.xyz"));
    ASSERT_TRUE(writeAll(input, text));
    const QString out = tmp.file(QStringLiteral("out/p.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), input, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("line 1 skipped"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("line 1602 skipped"))) << r.out.toStdString();
    // The header line is no point, so the meaning of the six columns has to be worked out and is
    // reported in the log.
    EXPECT_TRUE(r.out.contains(QLatin1String("points read as x y z r g b"))) << r.out.toStdString();
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(out));
    // A text cloud has no scan positions to divide it by, and all its points are expected in one
    // scan.
    EXPECT_EQ(index.getScanIDs().size(), 1);
}

// ---------------------------------------------------------------- hostile input

// Runs that must fail without writing: the output folder ends up empty.
TEST(ConverterRefuses, InputsThatCannotConvert)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    // One input that must be refused, with the code and the reason expected. The fields are chosen
    // so that the sample can serve as input wherever the trouble lies in the options.
    struct Refusal
    {
        const char *name;
        QByteArray input; // written as the input file unless empty
        // Usually the input's file extension. The value "fifo.ptx" is a signal to the loop to make
        // a FIFO named in.ptx instead of writing a file.
        const char *suffix;
        // Options added behind the usual ones, at the end of the command line.
        QStringList extra;
        int code;
        const char *message;
        const char *output; // below out/, which the test makes
    };
    // The error 1e-300 is positive and so passes the test of the option, but it would need finer
    // steps than the format can store, so the run fails later, with 9. The FIFO is refused as an
    // input with 7. The last case asks for packing as well, to show that a failed conversion does
    // not go on to the packer.
    const Refusal cases[] = {
        {"planes beyond the format", "", "ptx", {"-e", "1e-300"}, 9, "byte planes", "p.vyxx"},
        {"every point not a number",
         "nan nan nan\nnan nan nan\n",
         "xyz",
         {},
         9,
         "2 of the cloud's 2 point lines are damaged",
         "p.vyxx"},
        {"input is a FIFO", "", "fifo.ptx", {}, 7, "is not a regular file", "p.vyxx"},
        {"into a new project, packed",
         "nan nan nan\nnan nan nan\n",
         "xyz",
         {"-z"},
         9,
         "2 of the cloud's 2 point lines are damaged",
         "new/p.ktp"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        // The default input, which remains in use for a case that has neither a content nor the
        // FIFO signal.
        QString input = samplePtx();
        if (std::string(c.suffix) == "fifo.ptx") {
            input = tmp.file(QStringLiteral("in.ptx"));
            // Nobody writes to this FIFO, so a converter that opened it would wait and not come
            // back with a message.
            ASSERT_EQ(::mkfifo(QFile::encodeName(input).constData(), 0600), 0);
        } else if (!c.input.isEmpty()) {
            input = tmp.file(QStringLiteral("in.") + QLatin1String(c.suffix));
            ASSERT_TRUE(writeAll(input, c.input));
        }
        // Made before the run, so the empty snapshot at the end speaks of a folder that really
        // exists.
        QDir().mkpath(tmp.file(QStringLiteral("out")));
        // The extra options are appended to the temporary list before it is passed on, so they
        // follow the output.
        const ProgramRun r = runConverter(
            QStringList{QStringLiteral("-c"), QStringLiteral("-i"), input, QStringLiteral("-o"),
                        tmp.file(QStringLiteral("out/") + QLatin1String(c.output))}
            << c.extra);
        EXPECT_EQ(r.code, c.code) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(c.message))) << r.out.toStdString();
        EXPECT_TRUE(snapshot(tmp.file(QStringLiteral("out"))).isEmpty());
    }
}

// Has two halves. First a relative target is resolved against the job's folder and accepted, then
// a target outside the output folder is refused and nothing is written.
TEST_F(ConverterJob, RelativeOutputsAreTakenFromTheJobFolderAndKeptInTheOutputFolder)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const QList<qint64> indices = {0};
    const QString out = tmp.file(QStringLiteral("out/0_room.vyxx"));
    // Started from another folder: the job's own folder decides.
    const QString job = tmp.file(QStringLiteral("0_room.vyxx.ktxml"));
    // Relative on purpose. From the job's folder it leads to out/scans, a subfolder of the index's
    // folder that does not exist yet, so the converter has to create it.
    ASSERT_TRUE(ktxml::writeJob(job, ScanSource::getDefaultProperties(), {samplePtx()},
                                {QStringLiteral("out/scans/first.vyx")}, &indices));
    // Started by hand, since the helper functions here offer no way to choose the working folder.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // A folder other than the job's. If the converter resolved the target against its working
    // folder, the file would turn up there and the check below would fail.
    p.setWorkingDirectory(QDir::tempPath());
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE),
            {QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"), out});
    ASSERT_TRUE(p.waitForFinished(240000));
    const QString log = QString::fromLocal8Bit(p.readAll());
    ASSERT_EQ(p.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("out/scans/first.vyx"))).isFile());
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(out));
    ASSERT_EQ(index.getScanIDs().size(), 1);
    // The index must lead to the very file named in the job, not to a scan file under its usual
    // name.
    EXPECT_EQ(index.getScanFilePath(index.getScanIDs().first()),
              tmp.file(QStringLiteral("out/scans/first.vyx")));
    EXPECT_TRUE(index.checkIntegrity(true));

    // A target outside the index's folder is refused before anything is written.
    const QString escape = tmp.file(QStringLiteral("1_room.vyxx.ktxml"));
    // Resolved against the job's folder this lies beside out2, where the index goes, and not below
    // it.
    ASSERT_TRUE(ktxml::writeJob(escape, ScanSource::getDefaultProperties(), {samplePtx()},
                                {QStringLiteral("elsewhere/first.vyx")}, &indices));
    const ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), escape, QStringLiteral("-o"),
                      tmp.file(QStringLiteral("out2/1_room.vyxx"))});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.out.contains(QLatin1String("lies outside the output folder")))
        << r.out.toStdString();
    EXPECT_EQ(ktxml::readExitStatus(escape), ktxml::JOB_FAILED);
    // Neither the scan nor its folder may appear: the refusal has to come before any folder is
    // made.
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("elsewhere"))));
    EXPECT_TRUE(snapshot(tmp.file(QStringLiteral("out2"))).isEmpty());
}

// Puts values into a job that the command line refuses with 1. Coming from a job they end with 9,
// are named by their setting's key and are reported as failed in the job's status.
TEST_F(ConverterJob, SettingsThatCannotConvertFailBeforeAnyWork)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const struct
    {
        const char *key;
        double value;
    } bad[] = {{"ssp_maxerror", -1.0}, {"ssp_cubeSize", 0.0}, {"ssp_unitMultiplier", 0.0}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.key);
        // The same file for each setting. Writing the job again replaces the failed status of the
        // round before, so the check in each round sees that round's result.
        const QString job = tmp.file(QStringLiteral("0_p.vyxx.ktxml"));
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        // Starts from the defaults in each round, so exactly one setting is wrong at a time and
        // the message can be tied to it.
        p[QLatin1String(b.key)] = b.value;
        ASSERT_TRUE(ktxml::writeJob(job, p, {samplePtx()}, {}, nullptr));
        const ProgramRun r =
            runConverter({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"),
                          tmp.file(QStringLiteral("out/0_p.vyxx"))});
        EXPECT_EQ(r.code, 9) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(b.key))) << r.out.toStdString();
        EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_FAILED);
        EXPECT_TRUE(snapshot(tmp.file(QStringLiteral("out"))).isEmpty());
    }
}

// The FIFO is named inside the job and not on the command line. That changes the code: 9 here,
// where the same kind of input given directly with -i ends with 7.
TEST_F(ConverterJob, InputThatIsNoRegularFileIsRefusedUnopened)
{
    const QString fifo = tmp.file(QStringLiteral("in.ptx"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString job = tmp.file(QStringLiteral("0_p.vyxx.ktxml"));
    ASSERT_TRUE(ktxml::writeJob(job, ScanSource::getDefaultProperties(), {fifo}, {}, nullptr));
    const ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"),
                      tmp.file(QStringLiteral("out/p.vyxx"))});
    EXPECT_EQ(r.code, 9) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("is not a regular file"))) << r.out.toStdString();
    // A run that hung on the FIFO would leave the job pending for ever. The failed status tells a
    // waiting program that it is over.
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_FAILED);
}

// The work of this run would succeed, as the first test of this fixture shows for the same
// command. The one thing that goes wrong is writing the result, and that alone must make the exit
// code differ from 0.
TEST_F(ConverterJob, UnwritableExitStatusFailsTheRun)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    // Written before the limit is set, because the limit holds for this process too and would stop
    // the job file at 0 bytes.
    const QString job = writeJob(QStringLiteral("0_p.vyxx.ktxml"), nullptr);
    // Inherited by the converter: every file it writes stops at 0 bytes.
    vyxtest::FileSizeLimit limit(0);
    const ProgramRun r = runConverter({QStringLiteral("-i"), job, QStringLiteral("-o"),
                                       tmp.file(QStringLiteral("out/0_p.vyxx"))});
    EXPECT_NE(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("ExitStatus cannot be written")))
        << r.out.toStdString();
}

// A re-conversion that fails, in whatever way, leaves the project it would
// have replaced byte for byte.
class ConverterReconversion : public ::testing::TestWithParam<const char *>
{
protected:
    // Converts once and keeps a picture of the result that the tests compare with later. A failed
    // ASSERT here makes GoogleTest skip the test body, so no test runs without an old project.
    void SetUp() override
    {
        ASSERT_FALSE(samplePtx().isEmpty());
        output = tmp.file(std::string(GetParam()) == "ktp" ? QStringLiteral("proj/room.ktp")
                                                           : QStringLiteral("proj/room.vyxx"));
        const ProgramRun r = runConverter({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(),
                                           QStringLiteral("-o"), output});
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        // Maps the path of each file inside the folder to its content, so a comparison of two
        // snapshots finds changed, missing and added files alike.
        before = snapshot(tmp.file(QStringLiteral("proj")));
        ASSERT_FALSE(before.isEmpty());
    }

    TempFolder tmp;
    // The project file or the index, depending on the parameter. The tests convert to this same
    // path again.
    QString output;
    // State after the first conversion, against which a failed run is measured.
    QMap<QString, QByteArray> before;
};

// Three ways to fail, run one after another on the same project. As the snapshot is not renewed in
// between, anything left behind by one run is also seen by the checks that follow.
TEST_P(ConverterReconversion, FailureLeavesTheOldProject)
{
    const QString bad = tmp.file(QStringLiteral("bad.ptx"));
    // The first line looks like the size of a PTX scan, so the file is taken for one and fails
    // while its data are read, not because of its name.
    ASSERT_TRUE(writeAll(bad, "120 240\nnot a scan at all\n"));
    struct Run
    {
        const char *name;
        QStringList args;
        // Given in bytes, and applied to each file the converter writes, not to their sum.
        rlim_t fileLimit; // 0: none
    };
    const Run runs[] = {
        {"unreadable input",
         {QStringLiteral("-c"), QStringLiteral("-i"), bad, QStringLiteral("-o"), output},
         0},
        {"scans the format cannot hold",
         {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), output,
          QStringLiteral("-e"), QStringLiteral("1e-300")},
         0},
        // Every file the converter writes stops at 20 KB, as on a full disk.
        {"disk full",
         {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), output},
         20000},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        // A pointer, so that no limit object exists at all for the runs without one: a limit of 0
        // would mean that nothing can be written.
        std::unique_ptr<vyxtest::FileSizeLimit> limit;
        if (run.fileLimit)
            limit = std::make_unique<vyxtest::FileSizeLimit>(run.fileLimit);
        const ProgramRun r = runConverter(run.args);
        // Lifted before the checks. It also holds for the test program, whose own files must not
        // be cut short, and the next run must start without it.
        limit.reset();
        EXPECT_EQ(r.code, 9) << r.out.toStdString();
        // Compares contents as well as names, so a file rewritten in part fails just like one that
        // is missing or new.
        EXPECT_EQ(snapshot(tmp.file(QStringLiteral("proj"))), before);
    }
}

// SIGKILL gives the process no chance to tidy up. The old project can survive this only if the new
// files are built elsewhere until they are complete, and the test checks this at a moment when one
// new scan is finished.
TEST_P(ConverterReconversion, KillMidwayLeavesTheOldProject)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The full log shows when the first scan is complete.
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE),
            {QStringLiteral("-d"), QStringLiteral("wup!"), QStringLiteral("-c"),
             QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), output});
    ASSERT_TRUE(p.waitForStarted(30000));
    // Killed once the first new scan is complete, before the second is.
    QByteArray seen;
    // The text is searched in all that was read so far, since one line may arrive in two pieces.
    // The loop also ends when the process does, or after the waiting time, and the checks below
    // then tell which it was.
    while (!seen.contains("finalizeCurrentScan 0....") && p.waitForReadyRead(240000))
        seen += p.readAll();
    // A process that already ended has no id: kill(0) would end this whole
    // process group, the test runner with it.
    ASSERT_GT(p.processId(), 0) << seen.toStdString();
    ::kill(pid_t(p.processId()), SIGKILL);
    // Waits for the end of the process, so that nothing changes in the folder any more while the
    // snapshot is taken.
    p.waitForFinished(60000);
    // Placed after the kill, so that a failure here does not leave the converter running. Without
    // the text the kill came at some other moment and the result would prove nothing.
    ASSERT_TRUE(seen.contains("finalizeCurrentScan 0....")) << seen.toStdString();
    QMap<QString, QByteArray> after = snapshot(tmp.file(QStringLiteral("proj")));
    // The killed run's stage is left beside the project, and nothing else.
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith(QLatin1String(".room.converting-")) ? after.erase(it) : ++it;
    EXPECT_EQ(after, before);

    // The next run clears what the killed one left.
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), output});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // Hidden has to be asked for, because the stage's name begins with a dot and the listing would
    // leave it out otherwise.
    EXPECT_TRUE(QDir(tmp.file(QStringLiteral("proj")))
                    .entryList({QStringLiteral(".room.converting-*")}, QDir::Dirs | QDir::Hidden)
                    .isEmpty());
}

// A re-conversion that succeeds puts its scans in place of the old ones of the
// same name, and leaves nothing of its stage behind.
TEST_P(ConverterReconversion, SuccessReplacesTheScans)
{
    // The error 0.01 is coarser than the one of the first conversion, so a new scan differs in its
    // bytes from the old one of the same name. With equal settings a replaced file could not be
    // told from an untouched one.
    const ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      output, QStringLiteral("-e"), QStringLiteral("0.01")});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    const QMap<QString, QByteArray> after = snapshot(tmp.file(QStringLiteral("proj")));
    int scans = 0, replaced = 0;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!it.key().endsWith(QLatin1String(".vyx")))
            continue;
        ++scans;
        ASSERT_TRUE(after.contains(it.key())) << it.key().toStdString();
        // The comparison counts as 1 when the contents differ. The total must reach the number of
        // scans, so a single scan left from the old run fails the test.
        replaced += after.value(it.key()) != it.value();
    }
    // Guards the next check: without any scan both counts would be zero and equal.
    EXPECT_GT(scans, 0);
    EXPECT_EQ(replaced, scans) << "scans written with a coarser error are smaller";
    // Looks for two kinds of leftovers by name: the stage in which the new files were built, and
    // old files that were moved aside.
    for (const QString &name : after.keys()) {
        EXPECT_FALSE(name.contains(QLatin1String(".converting-"))) << name.toStdString();
        EXPECT_FALSE(name.contains(QLatin1String(".replaced"))) << name.toStdString();
    }
}

// The parameter is both the choice that SetUp() evaluates and the name of the test, so a new value
// has to consist of letters and digits and be handled there.
INSTANTIATE_TEST_SUITE_P(Outputs, ConverterReconversion, ::testing::Values("ktp", "vyxx"),
                         [](const auto &info) { return std::string(info.param); });

// The same kill as in the re-conversion test, but without an old project to fall back on. Here the
// index must not exist at all, since one that names an unfinished scan could be taken for a
// result.
TEST(ConverterFreshRun, KilledMidwayLeavesNoIndexThatPassesTheCheck)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString out = tmp.file(QStringLiteral("out/room.vyxx"));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE),
            {QStringLiteral("-d"), QStringLiteral("wup!"), QStringLiteral("-c"),
             QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), out});
    ASSERT_TRUE(p.waitForStarted(30000));
    QByteArray seen;
    // Waits for the first complete scan, so the kill falls at a time when there is already
    // something on disk that an index could name.
    while (!seen.contains("finalizeCurrentScan 0....") && p.waitForReadyRead(240000))
        seen += p.readAll();
    // A process that already ended has no id: kill(0) would end this whole
    // process group, the test runner with it.
    ASSERT_GT(p.processId(), 0) << seen.toStdString();
    ::kill(pid_t(p.processId()), SIGKILL);
    p.waitForFinished(60000);
    EXPECT_FALSE(QFileInfo::exists(out));
    const ProgramRun check = runConverter({QStringLiteral("-i"), out, QStringLiteral("-p")});
    // Any failure will do. The check is given a path without a file, and what matters is that it
    // does not report success.
    EXPECT_NE(check.code, 0);
}

// A conversion killed at any step of putting its files in place: the next
// look at the output (here a check) finds the old output byte for byte, or
// the new one whole, never old and new mixed.
class ConverterCommit : public ::testing::TestWithParam<const char *>
{
};

// Converts again and again, each time killed one step later, until a run gets through. After each
// kill a plain check is run on the output, and then the folder must equal the old snapshot or
// differ from it in every scan and in the index.
TEST_P(ConverterCommit, KillAtEveryStepLeavesTheOldOutputOrTheNewWhole)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString proj = tmp.file(QStringLiteral("proj"));
    const QString output =
        tmp.file(std::string(GetParam()) == "ktp" ? QStringLiteral("proj/room.ktp")
                                                  : QStringLiteral("proj/room.vyxx"));
    // Two point resolutions, so every scan file of one run differs from the
    // other's.
    const QString errors[] = {QStringLiteral("0.01"), QStringLiteral("0.002")};
    // Which of the two errors the present output was made with. It changes only when a killed run
    // turns out to have been completed.
    int current = 0;
    ProgramRun r = runConverter({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(),
                                 QStringLiteral("-o"), output, QStringLiteral("-e"), errors[0]});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // Not const: it is renewed whenever the new output has taken the place of the old.
    QMap<QString, QByteArray> before = snapshot(proj);

    int killed = 0, rolledBack = 0, completed = 0;
    // The 64 is just an upper bound that keeps the loop finite. It is meant to end at the first
    // step number that the commit no longer reaches.
    for (int step = 1; step < 64; ++step) {
        SCOPED_TRACE(step);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Tells the converter at which step of its commit to end itself. That is exact, whereas a
        // kill from outside could hit a single step only by chance.
        env.insert(QStringLiteral("VYX_COMMIT_KILL_STEP"), QString::number(step));
        // Begins with errors[1] = 0.002 over an output made with 0.01. Once that has been
        // completed, current is 1 and the next run writes with 0.01 again.
        r = runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      output, QStringLiteral("-e"), errors[1 - current]},
                     env);
        if (r.code == 0) // the commit has fewer steps: all were tried
            break;
        // The result of a run that was killed. The message in the next line makes sure that it
        // ended at the intended step and not through a crash elsewhere.
        ASSERT_EQ(r.code, -2) << r.out.toStdString();
        ASSERT_TRUE(r.out.contains(QLatin1String("killed at commit step"))) << r.out.toStdString();
        ++killed;

        // More than a test: this run is the next look at the output, and it has to settle what the
        // killed one left before the snapshot is taken. The order of these two lines therefore
        // matters.
        const ProgramRun check = runConverter({QStringLiteral("-i"), output, QStringLiteral("-p")});
        EXPECT_EQ(check.code, 0) << check.out.toStdString();
        const QMap<QString, QByteArray> after = snapshot(proj);
        for (const QString &name : after.keys())
            ASSERT_FALSE(name.contains(QLatin1String(".converting-"))) << name.toStdString();
        // The old output is back in full. The baseline and the error in use stay as they are, so
        // the next round tries the same replacement one step further.
        if (after == before) {
            ++rolledBack;
            continue;
        }
        // Otherwise every scan and the index are the new run's.
        int scans = 0;
        // Reached when something changed, and then nothing may be old. One scan or index equal to
        // its former content would be a mixture of the two runs.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const bool scan = it.key().endsWith(QLatin1String(".vyx"));
            // (The project file names the same index either way.)
            const bool index = it.key().endsWith(QLatin1String(".vyxx"));
            if (!scan && !index)
                continue;
            scans += scan;
            ASSERT_TRUE(after.contains(it.key())) << it.key().toStdString();
            // Different content is taken as proof of the new run, which holds because the two runs
            // used different errors.
            EXPECT_NE(after.value(it.key()), it.value()) << it.key().toStdString();
        }
        EXPECT_GT(scans, 0);
        ++completed;
        // The new output is the old one for the next round, and the error in use changes with it.
        // Without this the next run would write the same error again, and old and new could no
        // longer be told apart.
        before = after;
        current = 1 - current;
    }
    // Kills before the index is in place and after it.
    EXPECT_GE(killed, 4);
    EXPECT_GT(rolledBack, 0);
    EXPECT_GT(completed, 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConverterCommit, ::testing::Values("ktp", "vyxx"),
                         [](const auto &info) { return std::string(info.param); });

// Taking a killed commit back can itself be killed at any of its steps: the
// next look still finds the old output, byte for byte.
TEST(ConverterCommitSettling, KilledWhileTakingBackLeavesItForTheNext)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString proj = tmp.file(QStringLiteral("proj"));
    const QString output = tmp.file(QStringLiteral("proj/room.vyxx"));
    ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      output, QStringLiteral("-e"), QStringLiteral("0.01")});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // Const, unlike in the test above: no round here may end with the new output.
    const QMap<QString, QByteArray> before = snapshot(proj);
    // Works for both kinds of run, since the variable counts the steps of taking back as well as
    // those of the commit.
    const auto killedAt = [](int step) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VYX_COMMIT_KILL_STEP"), QString::number(step));
        return env;
    };
    bool settled = false;
    int step = 1;
    // Ends when the check gets through without being killed, because step then lies beyond the
    // last one of taking back. The 32 is an upper bound.
    for (; step < 32 && !settled; ++step) {
        SCOPED_TRACE(step);
        // The journal written, the first old scan moved aside, the new one
        // in its place: killed.
        r = runQuiet(
            {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), output},
            killedAt(3));
        ASSERT_EQ(r.code, -2) << r.out.toStdString();
        // The run under test: a mere check, which has to take back the commit first and is killed
        // while doing so.
        r = runQuiet({QStringLiteral("-i"), output, QStringLiteral("-p")}, killedAt(step));
        settled = r.code == 0;
        if (!settled) {
            ASSERT_EQ(r.code, -2) << r.out.toStdString();
            // The same check without a kill. It has to carry on from whatever state the
            // interrupted one left.
            r = runQuiet({QStringLiteral("-i"), output, QStringLiteral("-p")});
            EXPECT_EQ(r.code, 0) << r.out.toStdString();
        }
        // Compared in every round, also in the last, where the second run settled everything by
        // itself.
        EXPECT_EQ(snapshot(proj), before);
    }
    EXPECT_TRUE(settled);
    // Had the very first check got through, step would have gone from 1 to 2 and the loop ended
    // there. A value above 2 shows that at least one check was killed on its way.
    EXPECT_GT(step, 2) << "settling took no step that could be killed";
}

// An index converted from the two-scan room, for damaging.
QString convertedIndex(const TempFolder &tmp)
{
    // Kept in a folder of its own, src, so that a conversion from this index into out does not
    // write among its sources.
    const QString index = tmp.file(QStringLiteral("src/room.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), index});
    // Empty on failure, and the callers assert on that before they go on.
    return r.code == 0 ? index : QString();
}

// The file of the index's first scan, as the index names it.
QString firstScanFile(const QString &index)
{
    // Gives an empty string for an index that cannot be read or has no scans, so the caller can
    // tell this from a path.
    vyx::VYXx x;
    if (!x.readXMLFile(index) || x.getScanIDs().isEmpty())
        return QString();
    return x.getScanFilePath(x.getScanIDs().first());
}

// One damage to a converted index. The apply function may contain ASSERTs, which leave that
// function and not the test that called it.
struct SourceDamage
{
    const char *name;
    // Damages the index or its first scan file.
    void (*apply)(const QString &index, const QString &scan);
    bool checkFails; // -p on the damaged index fails too
};

class ConverterDamagedSource : public ::testing::TestWithParam<SourceDamage>
{
};

// Converts from a damaged index and expects a refusal that names the scan and leaves no output.
// Then it runs the check on the same source, to show that the two agree on what counts as damaged.
TEST_P(ConverterDamagedSource, ConversionFailsNamingTheScan)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString index = convertedIndex(tmp);
    ASSERT_FALSE(index.isEmpty());
    const QString scan = firstScanFile(index);
    ASSERT_FALSE(scan.isEmpty());
    GetParam().apply(index, scan);

    const QString out = tmp.file(QStringLiteral("out/again.vyxx"));
    // Run without the debug log, because the message about the scan has to reach an ordinary user.
    const ProgramRun r =
        runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), index, QStringLiteral("-o"), out});
    EXPECT_EQ(r.code, 9) << r.out.toStdString();
    // The first scan has the id 0, and it is the one whose file the damage hits.
    EXPECT_TRUE(r.out.contains(QLatin1String("Failed to read scan 0"))) << r.out.toStdString();
    // The general text that belongs to exit code 9. It would send the user to the output, while
    // the trouble lies in the input.
    EXPECT_FALSE(r.out.contains(QLatin1String("Failed to create the output path")))
        << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out));

    const ProgramRun check = runQuiet({QStringLiteral("-i"), index, QStringLiteral("-p")});
    EXPECT_EQ(check.code, GetParam().checkFails ? 2 : 0) << check.out.toStdString();
}

// The check before converting from an index refuses nothing whole.
TEST(ConverterConvert, FromAWholeIndexAgain)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString index = convertedIndex(tmp);
    ASSERT_FALSE(index.isEmpty());
    const QString out = tmp.file(QStringLiteral("out/again.vyxx"));
    const ProgramRun r =
        runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), index, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    vyx::VYXx again;
    ASSERT_TRUE(again.readXMLFile(out));
    EXPECT_EQ(again.getScanIDs().size(), 2);
}

// An index that has lived, converted whole: every scan the index reads comes
// out under its own id and name with its own points. A disabled scan is left
// out, as the reader leaves it out of "every scan": converted, it would come
// back enabled.
void loadScanReaders()
{
    // One manager for the whole test program. Two suites call this function, so the plug-ins are
    // loaded only if none are there yet.
    auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
}

class ConverterLivedIndex : public ::testing::TestWithParam<livedproject::Lived>
{
protected:
    // Runs once for the suite and not for each case, as the loaded plug-ins remain for all of
    // them.
    static void SetUpTestSuite() { loadScanReaders(); }
};

// Ids in such an index may have gaps, so position and id are no longer the same. The test compares
// ids, names, file names and points, each by id, so a conversion that counts positions would be
// caught.
TEST_P(ConverterLivedIndex, EachScanKeepsItsOwnPoints)
{
    using namespace livedproject;
    TempFolder tmp;
    const QString index = writeProject(tmp.path(), GetParam());
    ASSERT_FALSE(index.isEmpty());
    const QString out = tmp.file(QStringLiteral("out/again.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), index, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();

    // What must come out: the scans that are enabled, under their old ids. The list also serves to
    // tally the points.
    const QList<qint64> expected = enabled(GetParam());
    vyx::VYXx again;
    ASSERT_TRUE(again.readXMLFile(out));
    EXPECT_EQ(again.getScanIDs(), expected);
    for (qint64 id : expected) {
        SCOPED_TRACE(id);
        // Names and files carry the id, so scan 3 has to be room3 in room3.vyx, even when it is
        // not the fourth scan in the index.
        EXPECT_EQ(again.getScanName(id), QStringLiteral("room%1").arg(id));
        EXPECT_EQ(QFileInfo(again.getScanFilePath(id)).fileName(),
                  QStringLiteral("room%1.vyx").arg(id));
    }
    const QList<Point> before = readPoints(index);
    const QList<Point> points = readPoints(out);
    // No point may be found under a scan it does not belong to, which is what mixed-up ids would
    // lead to.
    EXPECT_EQ(tally(points, expected).wrong, 0);
    // The conversion's filters take a few points off the room's edges.
    for (qint64 id : expected)
        EXPECT_GT(pointsOf(points, id), pointsOf(before, id) * 9 / 10) << "scan " << id;
    // Leaving out a scan is intended, but it must not happen silently: the log has to name the
    // scan and the index it was left out of.
    if (GetParam().change == Change::Disabled) {
        EXPECT_TRUE(r.out.contains(QStringLiteral("scan %1 of %2 is disabled and left out")
                                       .arg(GetParam().changed)
                                       .arg(index)))
            << r.out.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Lived, ConverterLivedIndex,
                         ::testing::ValuesIn(livedproject::livedProjects()), vyxtest::CaseName());

// A job that names its scans and their targets: the targets stand in the
// order of the named scans, whatever ids the scans carry. A job that lists a
// target for every scan of its input and names fewer scans finds each
// scan's target at the place of its id, as it always has.
struct JobTargetCase
{
    const char *name;
    bool lived; // the index with scan 1 deleted (ids 0, 2, 3), else the two-scan PTX
    QList<qint64> indices;
    QStringList outputs;
    QMap<qint64, QString> expected; // scan id -> its file
};

class ConverterJobOutputs : public ::testing::TestWithParam<JobTargetCase>
{
protected:
    static void SetUpTestSuite() { loadScanReaders(); }
};

// Writes a job with the case's indices and targets, converts it and looks up for each id which
// file the index names.
TEST_P(ConverterJobOutputs, EachScanGoesToItsTarget)
{
    using namespace livedproject;
    const JobTargetCase &c = GetParam();
    TempFolder tmp;
    QString input = samplePtx();
    if (c.lived) {
        ASSERT_TRUE(QDir().mkpath(tmp.file(QStringLiteral("project"))));
        // The first of the prepared projects, the one with scan 1 deleted. If the order of that
        // list changes, the ids 0, 2 and 3 in the table no longer fit.
        input = writeProject(tmp.file(QStringLiteral("project")), livedProjects().first());
    }
    ASSERT_FALSE(input.isEmpty());
    const QString job = tmp.file(QStringLiteral("0_job.vyxx.ktxml"));
    QStringList outputs;
    // The targets are relative to the job's folder and lie in the folder of the index, since a
    // target outside it would be refused.
    for (const QString &o : c.outputs)
        outputs << QStringLiteral("out/") + o;
    ASSERT_TRUE(
        ktxml::writeJob(job, ScanSource::getDefaultProperties(), {input}, outputs, &c.indices));
    const QString out = tmp.file(QStringLiteral("out/0_job.vyxx"));
    const ProgramRun r =
        runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();

    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(out));
    EXPECT_EQ(index.getScanIDs(), c.expected.keys());
    for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
        EXPECT_EQ(QFileInfo(index.getScanFilePath(it.key())).fileName(), it.value())
            << "scan " << it.key();
    if (c.lived) {
        // Right file names alone could hide swapped contents. The points show that each file also
        // holds the scan it is named for.
        const QList<Point> points = readPoints(out);
        EXPECT_EQ(tally(points, c.expected.keys()).wrong, 0);
        for (qint64 id : c.expected.keys())
            EXPECT_GT(pointsOf(points, id), 0) << "scan " << id;
    }
}

// In the first case the ids 3, 2, 0 pair with c, b, a by position, so scan 3 goes to c.vyx. In the
// last, two targets stand against one index, and the id decides: scan 1 takes the target at place
// 1, b.vyx, and not the first in the list.
INSTANTIATE_TEST_SUITE_P(
    Jobs, ConverterJobOutputs,
    ::testing::Values(
        JobTargetCase{"everyScanOutOfOrder",
                      true,
                      {3, 2, 0},
                      {"c.vyx", "b.vyx", "a.vyx"},
                      {{0, "a.vyx"}, {2, "b.vyx"}, {3, "c.vyx"}}},
        JobTargetCase{"someScans", true, {3, 0}, {"c.vyx", "a.vyx"}, {{0, "a.vyx"}, {3, "c.vyx"}}},
        JobTargetCase{
            "targetsForEveryScanOneNamed", false, {1}, {"a.vyx", "b.vyx"}, {{1, "b.vyx"}}}),
    vyxtest::CaseName());

// Replaces all matches, so with two scans in the index both entries change. It insists on a match
// first, because a pattern that no longer fits would otherwise leave the file whole and the case
// without its damage.
void replaceInFile(const QString &path, const QRegularExpression &what, const QString &with)
{
    QString text = QString::fromUtf8(readAll(path));
    ASSERT_TRUE(what.match(text).hasMatch()) << what.pattern().toStdString();
    text.replace(what, with);
    ASSERT_TRUE(writeAll(path, text.toUtf8()));
}

INSTANTIATE_TEST_SUITE_P(
    Converter, ConverterDamagedSource,
    ::testing::Values(
        SourceDamage{"ByteFlipped",
                     [](const QString &, const QString &scan) {
                         QByteArray bytes = readAll(scan);
                         // The middle of the file lies in the data of the scan, away from the
                         // header, so the file still opens and the damage has to be found in its
                         // content.
                         const int at = bytes.size() / 2;
                         bytes[at] = char(bytes.at(at) ^ 0x21);
                         ASSERT_TRUE(writeAll(scan, bytes));
                     },
                     true},
        SourceDamage{"CutInHalf",
                     [](const QString &, const QString &scan) {
                         // The file keeps its beginning, so it looks like a scan until the missing
                         // half is needed.
                         QFile f(scan);
                         ASSERT_TRUE(f.resize(f.size() / 2));
                     },
                     true},
        SourceDamage{"Missing",
                     [](const QString &, const QString &scan) { ASSERT_TRUE(QFile::remove(scan)); },
                     true},
        SourceDamage{"DevZero",
                     [](const QString &index, const QString &) {
                         // Points the scan to a device that delivers zeros without end. A reader
                         // that took it for a file and read up to its end would not come back. The
                         // first group ends right after "<FilePath", so the new attribute and path
                         // replace the old ones.
                         replaceInFile(
                             index,
                             QRegularExpression(
                                 QStringLiteral(
                                     "(<Scan\\b[^>]*>.*?<FilePath)[^>]*>[^<]*</FilePath>"),
                                 QRegularExpression::DotMatchesEverythingOption),
                             QStringLiteral("\\1 relative=\"false\">/dev/zero</FilePath>"));
                     },
                     true},
        SourceDamage{"RowCountNoNumber",
                     [](const QString &index, const QString &) {
                         // Puts an x in front of the first digit, so that a count such as 240
                         // becomes x240. The scan files stay whole, and the index alone is at
                         // fault.
                         replaceInFile(index, QRegularExpression(QStringLiteral("<RowCount>(\\d)")),
                                       QStringLiteral("<RowCount>x\\1"));
                     },
                     true}),
    vyxtest::CaseName());

// Every value a job file carries is checked as the command line's are.
struct JobValueCase
{
    const char *name;
    const char *key;
    // A QVariant, so a case can give a number, a text, a truth value or a matrix for any setting,
    // whatever type the setting itself has.
    QVariant value;
    // For contents that no value would be written as, such as an attribute that is empty or has a
    // byte too many. Left null, the text stays as writeJob() made it.
    const char *stored = nullptr; // the attribute's text as written, in place of value's
};

class ConverterJobValues : public ::testing::TestWithParam<JobValueCase>
{
};

// Changes one setting of an otherwise good job and expects code 9, the setting's name, a failed
// status and an empty output folder.
TEST_P(ConverterJobValues, RefusedBeforeAnyWork)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString job = tmp.file(QStringLiteral("0_p.vyxx.ktxml"));
    ScanSourceProperties p = ScanSource::getDefaultProperties();
    p[QLatin1String(GetParam().key)] = GetParam().value;
    ASSERT_TRUE(ktxml::writeJob(job, p, {samplePtx()}, {}, nullptr));
    // The job is first written in the regular way and then changed in its XML, so that everything
    // except this attribute remains a proper job.
    if (GetParam().stored) {
        QFile file(job);
        QDomDocument doc;
        ASSERT_TRUE(file.open(QIODevice::ReadOnly) && doc.setContent(&file));
        // Closed before the same path is written again further down.
        file.close();
        doc.documentElement()
            .firstChildElement(QStringLiteral("scanproperties"))
            .setAttribute(QLatin1String(GetParam().key), QLatin1String(GetParam().stored));
        ASSERT_TRUE(writeAll(job, doc.toByteArray(2)));
    }
    const ProgramRun r = runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), job,
                                   QStringLiteral("-o"), tmp.file(QStringLiteral("out/0_p.vyxx"))});
    EXPECT_EQ(r.code, 9) << r.out.toStdString();
    // The message must name the setting by its key, since a job file has dozens of values and no
    // option letters.
    EXPECT_TRUE(r.out.contains(QLatin1String(GetParam().key))) << r.out.toStdString();
    // The refusal is the last word, not the exit code's text about the output.
    EXPECT_TRUE(r.out.contains(QLatin1String("ERROR: Value '"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String("Failed to create the output path")))
        << r.out.toStdString();
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_FAILED);
    // Nothing may be written, not even a part of a result, as the values are to be checked before
    // the work begins.
    EXPECT_TRUE(snapshot(tmp.file(QStringLiteral("out"))).isEmpty());
}

cv::Mat shiftOf(double x, double y, double z)
{
    // The comma initialiser fills a 3 x 1 matrix of doubles. The brackets around it let the result
    // convert to the cv::Mat that is returned.
    return (cv::Mat_<double>(3, 1) << x, y, z);
}

// Matrices go through QVariant::fromValue(). Those made by zeros() are turned into a cv::Mat
// first, because zeros() returns an expression and the variant would hold that type instead. Some
// keys appear several times with different kinds of trouble, for example ssp_blockCols as too
// large, a huge double, a text and a fraction, so that each way to misread a value has a case of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Converter, ConverterJobValues,
    ::testing::Values(
        JobValueCase{"ShiftNaN", "ssp_shift", QVariant::fromValue(shiftOf(0, std::nan(""), 0))},
        JobValueCase{"ShiftInfinite", "ssp_shift", QVariant::fromValue(shiftOf(HUGE_VAL, 0, 0))},
        JobValueCase{"ShiftOfTwo", "ssp_shift",
                     QVariant::fromValue(cv::Mat(cv::Mat::zeros(2, 1, CV_64F)))},
        JobValueCase{"MaxDistNaN", "ssp_maxdist", std::nan("")},
        JobValueCase{"SinglePointDistInfinite", "ssp_singlePointDist", HUGE_VAL},
        JobValueCase{"CompressionNaN", "ssp_vyxcompression", std::nan("")},
        JobValueCase{"HugeBlock", "ssp_blockCols", 2000000000},
        JobValueCase{"NegativeBlock", "ssp_blockRows", -5},
        JobValueCase{"MaxErrorNaN", "ssp_maxerror", std::nan("")},
        // Cast to an integer, these were undefined; they made blocks of one point.
        JobValueCase{"PointBlockHuge", "ssp_xyzPointNumBlockSize", 1e300},
        JobValueCase{"PointBlockNaN", "ssp_xyzPointNumBlockSize", std::nan("")},
        JobValueCase{"PointBlockZero", "ssp_xyzPointNumBlockSize", 0.0},
        JobValueCase{"PointBlockBeyondAChunk", "ssp_xyzPointNumBlockSize", 1e9},
        // Stored as doubles where the setting is an integer: kept as read, not
        // made into some integer, and refused.
        JobValueCase{"BlockColumnsHugeDouble", "ssp_blockCols", 1e300},
        JobValueCase{"BlockRowsNaNDouble", "ssp_blockRows", std::nan("")},
        JobValueCase{"CubeSizeHugeDouble", "ssp_cubeSize", 1e20},
        JobValueCase{"MaxDistNegative", "ssp_maxdist", -5.0},
        JobValueCase{"CompressionThree", "ssp_vyxcompression", 3.0},
        JobValueCase{"LasColourBeyond16Bits", "ssp_lasmaxColor", 70000},
        JobValueCase{"LasIntensityRangeEmpty", "ssp_lasmaxInt", 0},
        JobValueCase{"ZfRangeInfinite", "ssp_zfmaxRange", HUGE_VAL},
        JobValueCase{"ZfIntensityNegative", "ssp_zfminInt", -1},
        JobValueCase{"ProjectTypeUnknown", "ssp_projectType", 9},
        // Values of another type that say nothing in the setting's own.
        JobValueCase{"CubeSizeText", "ssp_cubeSize", QStringLiteral("lots")},
        JobValueCase{"MaxErrorText", "ssp_maxerror", QStringLiteral("lots")},
        JobValueCase{"UseColourText", "ssp_useColor", QStringLiteral("lots")},
        JobValueCase{"ShiftText", "ssp_shift", QStringLiteral("lots")},
        JobValueCase{"PtxOrderMatrix", "ssp_ptx_order",
                     QVariant::fromValue(cv::Mat(cv::Mat::zeros(2, 2, CV_64F)))},
        // Values of another kind that would convert into something they do
        // not say: a cube size of 1, a separator '5'.
        JobValueCase{"CubeSizeYesNo", "ssp_cubeSize", true},
        JobValueCase{"SeparatorNumber", "ssp_xyzseparator", 5.0},
        JobValueCase{"BlockColumnsNumberAsText", "ssp_blockCols", QStringLiteral("12")},
        // A count with a fraction would be cut to a count nobody gave.
        JobValueCase{"BlockColumnsFraction", "ssp_blockCols", 2.5},
        // Two characters: the reader would split by the first and blame the file.
        JobValueCase{"SeparatorOfTwo", "ssp_xyzseparator", QStringLiteral(";;")},
        // Values that do not decode: the setting would keep another value.
        JobValueCase{"MaxErrorNotHexadecimal", "ssp_maxerror", 0.001, "0.001"},
        JobValueCase{"MaxErrorDoubleWithoutItsBytes", "ssp_maxerror", 0.001, "0000000600"},
        // The double 0.001 and a byte after it.
        JobValueCase{"MaxErrorWithSurplusBytes", "ssp_maxerror", 0.001,
                     "00000006003f50624dd2f1a9fcff"},
        JobValueCase{"UseColourEmpty", "ssp_useColor", true, ""}),
    vyxtest::CaseName());

// Targets that would make the converter overwrite its own input or index. The folder must be
// unchanged afterwards, which also shows that the input is still whole.
TEST(ConverterJobTargets, TheIndexOrAnInputIsNeverAScanTarget)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString out = tmp.file(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    // The input is copied into the output folder, so that a target equal to it is not refused
    // merely for lying outside that folder.
    const QString input = out + QStringLiteral("/room.ptx");
    ASSERT_TRUE(QFile::copy(samplePtx(), input));
    const QString index = out + QStringLiteral("/0_p.vyxx");
    // The second target is the index again: without "/." and "/sub/.." the same path remains. A
    // comparison of the plain texts would miss it, and no folder named sub exists.
    const struct
    {
        const char *name;
        QString target;
    } cases[] = {{"the index", index},
                 {"the index, spelt another way", out + QStringLiteral("/./sub/../0_p.vyxx")},
                 {"the input", input}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Lies outside the folder that is compared, since the run changes the status in the job.
        const QString job = tmp.file(QStringLiteral("0_p.vyxx.ktxml"));
        const QList<qint64> indices = {0};
        ASSERT_TRUE(ktxml::writeJob(job, ScanSource::getDefaultProperties(), {input}, {c.target},
                                    &indices));
        // Taken after the job is written and before the run, so any difference comes from the
        // converter.
        const QMap<QString, QByteArray> before = snapshot(out);
        const ProgramRun r = runQuiet(
            {QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"), index});
        EXPECT_NE(r.code, 0) << r.out.toStdString();
        // The reason, and not the option list after it: the command line was right.
        EXPECT_TRUE(r.out.contains(QLatin1String("which the run reads or writes as its index")))
            << r.out.toStdString();
        EXPECT_FALSE(r.out.contains(kHelp)) << r.out.toStdString();
        // Asks just that the job is not reported as done, whichever of the other states it is in.
        EXPECT_NE(ktxml::readExitStatus(job), ktxml::JOB_DONE);
        EXPECT_EQ(snapshot(out), before);
    }
}

// The sample has the scans 0 and 1. Any other index in a job must stop the run instead of being
// passed over, or the caller would miss a scan without being told.
TEST(ConverterJobTargets, IndicesBeyondTheInputAreRefused)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const struct
    {
        const char *name;
        // An empty list stands for "all indices up to the largest one allowed" and is filled in by
        // the loop, since so long a list cannot be written here.
        QList<qint64> indices;
        const char *said;
    } cases[] = {{"no such scan", {0, 5}, "scan 5 is no scan of the input"},
                 {"every index there can be", {}, "scan 2 is no scan of the input"}};
    // A copy, because the loop may fill the list and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.indices.isEmpty())
            for (qint64 i = 0; i <= ktxml::kMaxScanIndex; ++i)
                c.indices << i;
        const QString job = tmp.file(QStringLiteral("0_p.vyxx.ktxml"));
        ASSERT_TRUE(ktxml::writeJob(job, ScanSource::getDefaultProperties(), {samplePtx()}, {},
                                    &c.indices));
        const QString out = tmp.file(QStringLiteral("out/0_p.vyxx"));
        const ProgramRun r =
            runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"), out});
        EXPECT_EQ(r.code, 9) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(c.said))) << r.out.toStdString();
        // The index 0 in the first case does exist, but a job that can be carried out only in part
        // must not leave a partial result.
        EXPECT_FALSE(QFileInfo::exists(out));
        EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_FAILED);
    }
}

// -p on a project parses it and checks the indexes it names.
TEST(ConverterCheck, ProjectsAreCheckedWithTheirIndexes)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString ktp = tmp.file(QStringLiteral("proj/room.ktp"));
    ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    const QByteArray good = readAll(ktp);
    const QString index = tmp.file(QStringLiteral("proj/room_PointCloud/room.vyxx"));
    ASSERT_TRUE(QFileInfo::exists(index));
    const QByteArray goodIndex = readAll(index);

    // The root element is renamed in its opening and its closing tag, so the XML stays well-formed
    // and just the kind of document is wrong. The copy made first is needed because replace()
    // changes the array it is called on. In the last case the project file is whole and the index
    // alone is cut in half.
    const struct
    {
        const char *name;
        QByteArray ktp;
        QByteArray index;
        int code;
    } cases[] = {
        {"whole", good, goodIndex, 0},
        {"empty", QByteArray(), goodIndex, 2},
        {"truncated", good.left(good.size() / 2), goodIndex, 2},
        {"root renamed", QByteArray(good).replace("<KTP", "<KTQ").replace("</KTP", "</KTQ"),
         goodIndex, 2},
        {"index damaged", good, goodIndex.left(goodIndex.size() / 2), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written in every round, so the damage of one case does not reach the
        // next.
        ASSERT_TRUE(writeAll(ktp, c.ktp));
        ASSERT_TRUE(writeAll(index, c.index));
        r = runQuiet({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
        EXPECT_EQ(r.code, c.code) << r.out.toStdString();
        EXPECT_EQ(r.out.contains(QLatin1String("Normal Exit")), c.code == 0) << r.out.toStdString();
        // The command line was right, so the option list would only push the real reason out of
        // sight.
        EXPECT_FALSE(r.out.contains(QLatin1String("For Help use -?"))) << r.out.toStdString();
        // The check changes nothing.
        EXPECT_EQ(readAll(ktp), c.ktp);
    }
}

// The README's command for packing an existing project.
TEST(ConverterZipCommand, PacksAnExistingProject)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString ktp = tmp.file(QStringLiteral("out/project.ktp"));
    ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    // No -c here. Naming the project as its own output is accepted for packing.
    r = runQuiet({QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(tmp.file(QStringLiteral("out/project.zip"))));
    EXPECT_FALSE(QFileInfo::exists(ktp));
}

// A file the reader refuses for its content is refused once, not opened again
// and again as if another program still held it.
TEST(ConverterRefuses, ContentRefusedOnce)
{
    TempFolder tmp;
    const QString bad = tmp.file(QStringLiteral("bad.las"));
    // Starts with the signature of a LAS file, so the right reader takes it, followed by 300 equal
    // bytes that make no sensible header. The refusal therefore comes from the content.
    ASSERT_TRUE(writeAll(bad, QByteArray("LASF") + QByteArray(300, '\x7f')));
    const ProgramRun r = runConverter({QStringLiteral("-c"), QStringLiteral("-i"), bad,
                                       QStringLiteral("-o"), tmp.file(QStringLiteral("o/p.vyxx"))});
    EXPECT_EQ(r.code, 9) << r.out.toStdString();
    // The log counts the tries to open an input. Trying again helps against a file that is still
    // in use, but content that was refused once will be refused again, so one try has to be all.
    EXPECT_EQ(r.out.count(QLatin1String("attempt ")), 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("ERROR: Failed to read the input")))
        << r.out.toStdString();
    // Exit code 9 has a general text about the output, which would be misleading when it was the
    // input that failed.
    EXPECT_FALSE(r.out.contains(QLatin1String("Failed to create the output path")))
        << r.out.toStdString();
}

} // namespace
