// Runs the built converter as a user or the importer would and checks its
// exit codes, its log and the files it leaves behind.

#include "KTXMLJobFile.h"
#include "ScanFixture.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#include <cmath>

#include <gtest/gtest.h>

namespace {

struct ProgramRun
{
    int code = -1;
    QString out; // standard output and error, merged
    qint64 pid = 0;
};

// Runs the converter as given, without adding a debug log.
ProgramRun runQuiet(const QStringList &args,
                    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), args);
    ProgramRun r;
    if (!p.waitForStarted(30000))
        return r;
    r.pid = p.processId();
    p.waitForFinished(240000);
    r.out = QString::fromLocal8Bit(p.readAll());
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    return r;
}

// Runs the converter with its debug log echoed, so the tests can follow what
// it did; a run that names -d itself is left as it is.
ProgramRun runConverter(const QStringList &args,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    if (args.contains(QStringLiteral("-d")))
        return runQuiet(args, env);
    return runQuiet(QStringList{QStringLiteral("-d"), QStringLiteral("wup!")} + args, env);
}

// The two-scan room, made once per test program.
QString samplePtx()
{
    static QString path;
    if (path.isEmpty()) {
        static TempFolder folder;
        path = folder.file(QStringLiteral("room.ptx"));
        QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
                          {path, QStringLiteral("120"), QStringLiteral("240")});
    }
    return path;
}

// An index with one real scan file, made with the format library.
QString writeIndex(const TempFolder &tmp)
{
    const QString scan = tmp.file(QStringLiteral("scan.vyx"));
    if (vyxtest::writeScan(scan, 1, 1, 16).empty())
        return QString();
    vyx::VYXx index;
    const QString path = tmp.file(QStringLiteral("project.vyxx"));
    index.createNew(path);
    index.getScanElement(0);
    index.setScanName(0, QStringLiteral("scan"));
    index.setScanFilePath(0, QStringLiteral("scan.vyx"));
    return index.saveXMLFile(path) ? path : QString();
}

struct ArgsCase
{
    const char *name;
    QStringList args; // %SAMPLE% and %TMP% are replaced
    int code;
    QStringList expected;
    QStringList absent;
};

class CommandLine : public ::testing::TestWithParam<ArgsCase>
{
};

TEST_P(CommandLine, ExitCodeAndLogText)
{
    TempFolder tmp;
    ASSERT_FALSE(samplePtx().isEmpty());
    QStringList args;
    for (QString a : GetParam().args)
        args << a.replace(QLatin1String("%SAMPLE%"), samplePtx())
                    .replace(QLatin1String("%TMP%"), tmp.path());
    const ProgramRun r = runConverter(args);
    EXPECT_EQ(r.code, GetParam().code) << r.out.toStdString();
    for (const QString &text : GetParam().expected)
        EXPECT_TRUE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
    for (const QString &text : GetParam().absent)
        EXPECT_FALSE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
}

const QString kHelp = QStringLiteral("Check .vyxx file");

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
        ArgsCase{"CubeSizeKeptWhenTheErrorAllowsIt",
                 {"-i", "%SAMPLE%", "-p", "-cube", "1000", "-e", "0.005"},
                 0,
                 {"Normal Exit"},
                 {"Adjusted CubeSize: "}}),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return std::string(info.param.name); });

TEST(ConverterProgram, RunsWithoutADisplay)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), {QStringLiteral("-bv")});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(p.readAll());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("Boost version: "))) << out.toStdString();
}

TEST(ConverterCheck, GoodIndexPassesAndDamagedOnesFail)
{
    struct Damage
    {
        const char *name;
        void (*apply)(const QString &index, const QString &scan);
    };
    const Damage damages[] = {
        {"none", [](const QString &, const QString &) {}},
        {"truncated scan file",
         [](const QString &, const QString &scan) {
             QFile f(scan);
             ASSERT_TRUE(f.resize(12));
         }},
        {"index not XML",
         [](const QString &index, const QString &) {
             ASSERT_TRUE(writeAll(index, "<VYXX version=\"1.0\"><Scans>"));
         }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        TempFolder tmp;
        const QString index = writeIndex(tmp);
        ASSERT_FALSE(index.isEmpty());
        d.apply(index, tmp.file(QStringLiteral("scan.vyx")));
        const ProgramRun r = runConverter({QStringLiteral("-i"), index, QStringLiteral("-p")});
        const bool good = std::string(d.name) == "none";
        EXPECT_TRUE(r.out.contains(QLatin1String("Check VYXX")));
        EXPECT_EQ(r.code, good ? 0 : 2) << r.out.toStdString();
        EXPECT_EQ(r.out.contains(QLatin1String("ERROR: Failed to Check VYXX")), !good);
        EXPECT_EQ(r.out.contains(QLatin1String("ERROR: Not parsable")), !good);
    }
}

TEST(ConverterDebugLog, AccessCodeWritesTheLogFileAndEchoes)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const ProgramRun r = runConverter({QStringLiteral("-d"), QStringLiteral("wup!"),
                                       QStringLiteral("-i"), samplePtx(), QStringLiteral("-p")});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("L->"))) << r.out.toStdString();

    const QString name = QStringLiteral("Converter_%1.log").arg(r.pid);
    QString log;
    QDirIterator it(QDir::tempPath(), {name}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext())
        log = it.next();
    ASSERT_FALSE(log.isEmpty()) << "no " << name.toStdString() << " below "
                                << QDir::tempPath().toStdString();
    const QByteArray text = readAll(log);
    EXPECT_TRUE(text.contains("Input files:"));
    EXPECT_TRUE(text.contains("Normal Exit"));

    // A wrong code is no error, it only leaves the log off.
    const ProgramRun wrong =
        runConverter({QStringLiteral("-d"), QStringLiteral("guess"), QStringLiteral("-i"),
                      samplePtx(), QStringLiteral("-p")});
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

class ConverterQuiet : public ::testing::TestWithParam<QuietCase>
{
};

TEST_P(ConverterQuiet, ShowsWarningsErrorsAndTheExitText)
{
    const QuietCase &c = GetParam();
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString broken = tmp.file(QStringLiteral("broken.vyxx"));
    ASSERT_TRUE(writeAll(broken, "<VYXX version=\"1.0\"><Scans>"));
    QStringList args;
    for (QString a : c.args)
        args << a.replace(QLatin1String("%SAMPLE%"), samplePtx())
                    .replace(QLatin1String("%TMP%"), tmp.path());
    const ProgramRun r = runQuiet(args);
    EXPECT_EQ(r.code, c.code) << r.out.toStdString();
    for (const QString &text : c.expected)
        EXPECT_TRUE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
    for (const QString &text : c.absent)
        EXPECT_FALSE(r.out.contains(text)) << text.toStdString() << "\n" << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Converter, ConverterQuiet,
    ::testing::Values(
        QuietCase{"Conversion",
                  {"-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/room.vyxx"},
                  0,
                  {"Normal Exit"},
                  {"Input files:", "++++++++++++++++++", "UsedScans:", "Running Threads: "}},
        QuietCase{"FailedCheck",
                  {"-i", "%TMP%/broken.vyxx", "-p"},
                  2,
                  {"ERROR: Failed to Check VYXX", "ERROR: Not parsable", "For Help use -?"},
                  {"Input files:", "Running Threads: "}},
        QuietCase{"DebugLogKeepsEverything",
                  {"-d", "wup!", "-c", "-i", "%SAMPLE%", "-o", "%TMP%/out/room.vyxx"},
                  0,
                  {"Normal Exit", "Input files:", "UsedScans:", "Running Threads: "},
                  {}}),
    vyxtest::CaseName());

TEST(ConverterTemporaryFolder, RunsLeaveNoEmptyFolderBehind)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString own = tmp.file(QStringLiteral("systemtmp"));
    ASSERT_TRUE(QDir().mkpath(own));
    env.insert(QStringLiteral("TMPDIR"), own);
    for (int run = 0; run < 2; ++run) {
        const ProgramRun r =
            runQuiet({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      tmp.file(QStringLiteral("out%1/room.vyxx").arg(run))},
                     env);
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
    }
    // The private folder itself stays for the next run; nothing empty below it.
    const QStringList privateFolders =
        QDir(own).entryList({QStringLiteral("Mireveld3_tmp*")}, QDir::Dirs);
    ASSERT_FALSE(privateFolders.isEmpty());
    QStringList left;
    for (const QString &folder : privateFolders) {
        QDirIterator it(own + QLatin1Char('/') + folder, QDir::Dirs | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString dir = it.next();
            if (QDir(dir).isEmpty())
                left << dir;
        }
    }
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char('\n')).toStdString();
}

class ConverterJob : public ::testing::Test
{
protected:
    QString writeJob(const QString &name, const QList<qint64> *indices)
    {
        const QString path = tmp.file(name);
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p[QStringLiteral("ssp_maxerror")] = 0.002;
        EXPECT_TRUE(ktxml::writeJob(path, p, {samplePtx()}, {}, indices));
        return path;
    }
    TempFolder tmp;
};

TEST_F(ConverterJob, ExitStatusFollowsTheExitCode)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const QList<qint64> indices = {0, 1};
    const QString job = writeJob(QStringLiteral("0_p.vyxx.ktxml"), &indices);
    ASSERT_EQ(ktxml::readExitStatus(job), ktxml::JOB_PENDING);

    // Read and run without a conversion: done.
    ProgramRun r = runConverter({QStringLiteral("-i"), job, QStringLiteral("-o"),
                                 tmp.file(QStringLiteral("out/0_p.vyxx"))});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("Inputs: ")));
    EXPECT_TRUE(r.out.contains(QLatin1String("Overwrite ExitStatus in KTXML: ")));
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_DONE);

    // A failing run (wrong output) reports failure into the job.
    r = runConverter(
        {QStringLiteral("-i"), job, QStringLiteral("-o"), tmp.file(QStringLiteral("out/0_p.vyx"))});
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(ktxml::readExitStatus(job), ktxml::JOB_FAILED);
}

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

TEST_F(ConverterJob, UnreadableJobEndsWithHelpAndNoSuccess)
{
    struct BadJob
    {
        const char *name;
        QByteArray content;
        int status; // what a poller reads afterwards
    };
    const BadJob cases[] = {
        {"not XML", "<VYXXConvert><InputFiles>", ktxml::JOB_PENDING},
        {"scan index not a number",
         "<VYXXConvert><InputFiles/><ScanIndices>0 x </ScanIndices>"
         "<ExitStatus>6</ExitStatus></VYXXConvert>",
         ktxml::JOB_FAILED},
        {"scan index too large",
         "<VYXXConvert><InputFiles/><ScanIndices>2000000000 </ScanIndices>"
         "<ExitStatus>6</ExitStatus></VYXXConvert>",
         ktxml::JOB_FAILED},
    };
    for (const BadJob &c : cases) {
        SCOPED_TRACE(c.name);
        const QString job = tmp.file(QStringLiteral("bad.ktxml"));
        ASSERT_TRUE(writeAll(job, c.content));
        const ProgramRun r =
            runConverter({QStringLiteral("-c"), QStringLiteral("-i"), job, QStringLiteral("-o"),
                          tmp.file(QStringLiteral("p.vyxx"))});
        EXPECT_EQ(r.code, 1) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(kHelp));
        EXPECT_FALSE(r.out.contains(QLatin1String("Normal Exit")));
        EXPECT_EQ(ktxml::readExitStatus(job), c.status);
    }
}

TEST(ConverterFetch, PhaseOneFindsBothScansAndNamesTheirTargets)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString out = tmp.file(QStringLiteral("out/room.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), out});
    EXPECT_TRUE(r.out.contains(QLatin1String("Fetch ScanSource "))) << r.out.toStdString();
    const QString folder = QFileInfo(out).absolutePath();
    EXPECT_TRUE(r.out.contains(folder + QStringLiteral("/room_1.vyx")));
    EXPECT_TRUE(r.out.contains(folder + QStringLiteral("/room_2.vyx")));
    EXPECT_TRUE(r.out.contains(QLatin1String("UsedScans:  (0, 1)"))) << r.out.toStdString();
}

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
    int rows = 0, cols = 0;
    std::vector<cv::Vec3d> points; // column after column
};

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
        if (s.cols <= 0)
            break;
        double skip;
        for (int i = 0; i < 12 + 16; ++i)
            in >> skip;
        s.points.resize(size_t(s.rows) * s.cols);
        for (auto &p : s.points) {
            double i, r, g, b;
            in >> p[0] >> p[1] >> p[2] >> i >> r >> g >> b;
        }
        scans.push_back(s);
        in.skipWhiteSpace();
    }
    return scans;
}

// Reads every scan of the index back and compares it with the sample.
// tolerance: the run's maximum coordinate error plus the sample's rounding.
void expectIndexHoldsTheSample(const QString &indexPath, double tolerance)
{
    const std::vector<PtxScan> sample = readSample(samplePtx());
    ASSERT_EQ(sample.size(), 2u);
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(indexPath)) << indexPath.toStdString();
    EXPECT_TRUE(index.checkIntegrity(true));
    const QList<qint64> ids = index.getScanIDs();
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(index.getScanNames(),
              QStringList({QStringLiteral("room_1"), QStringLiteral("room_2")}));
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const PtxScan &want = sample[size_t(s)];
        int rows = 0, cols = 0;
        index.getRowColCount(ids[s], rows, cols);
        EXPECT_EQ(rows, want.rows);
        EXPECT_EQ(cols, want.cols);
        // The scanner positions of the two stations differ.
        const cv::Mat motion = index.getScanMotion(ids[s], cv::Mat());
        ASSERT_FALSE(motion.empty());
        EXPECT_NEAR(motion.at<double>(0, 3), s == 0 ? 2.0 : 6.0, 1e-6);

        vyx::VYXReader reader{QString()};
        ASSERT_TRUE(reader.open(index.getScanFilePath(ids[s])));
        auto block = reader.getVYXBlock(QRectF(0, 0, want.cols, want.rows));
        ASSERT_TRUE(block);
        ASSERT_EQ(block->X.rows, want.rows);
        ASSERT_EQ(block->X.cols, want.cols);
        // The conversion drops isolated points (edges where the range jumps)
        // but never invents one, and keeps every coordinate it stores.
        int measuredCount = 0, stored = 0, invented = 0, moved = 0;
        for (int c = 0; c < want.cols; ++c)
            for (int r = 0; r < want.rows; ++r) {
                const cv::Vec3d &p = want.points[size_t(c) * want.rows + r];
                const bool measured = p != cv::Vec3d(0, 0, 0);
                measuredCount += measured;
                if (!block->valid.empty() && block->valid(r, c) == 0)
                    continue;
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
        EXPECT_GT(stored, measuredCount * 9 / 10) << measuredCount;
        reader.close();
    }
}

TEST(ConverterConvert, TwoScanPtxIntoAnIndex)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString out = tmp.file(QStringLiteral("out/room.vyxx"));
    const ProgramRun r = runConverter(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("VyxConverter done")));
    expectIndexHoldsTheSample(out, 0.0005 + 0.00006);
    EXPECT_TRUE(QFileInfo::exists(tmp.file(QStringLiteral("out/Previews/room_1.png"))));
}

TEST(ConverterConvert, TwoScanPtxIntoAProjectAndItsArchive)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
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
    EXPECT_EQ(
        QDir(tmp.file(QStringLiteral("proj"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList({QStringLiteral("room.zip")}));
    QProcess list;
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

class ConverterZip : public ::testing::TestWithParam<ZipCase>
{
protected:
    // The files of a converted project, some of them in nested folders.
    QStringList projectFiles() const
    {
        return {QStringLiteral("proj/room.ktp"), QStringLiteral("proj/room_PointCloud/room.vyxx"),
                QStringLiteral("proj/room_PointCloud/room_1.vyx"),
                QStringLiteral("proj/room_Results/Orthophotos/plan.zyb")};
    }
    QProcessEnvironment packerEnv(const QString &lines)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (lines.isEmpty())
            return env;
        const QString real = QStandardPaths::findExecutable(QStringLiteral("7za"));
        const QString bin = tmp.file(QStringLiteral("bin"));
        QDir().mkpath(bin);
        const QString script = bin + QStringLiteral("/7za");
        writeAll(script, QStringLiteral("#!/bin/sh\nreal='%1'\n%2\nexec \"$real\" \"$@\"\n")
                             .arg(real, lines)
                             .toUtf8());
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        env.insert(QStringLiteral("PATH"),
                   bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        return env;
    }
    TempFolder tmp;
};

TEST_P(ConverterZip, RemovesTheProjectOnlyWhenTheArchiveHoldsAllOfIt)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const ZipCase &c = GetParam();
    const QString ktp = tmp.file(QStringLiteral("proj/room.ktp"));
    ProgramRun r = runConverter({QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    for (const QString &f : projectFiles()) {
        if (!QFileInfo::exists(tmp.file(f))) {
            QDir().mkpath(QFileInfo(tmp.file(f)).absolutePath());
            ASSERT_TRUE(writeAll(tmp.file(f), QByteArray("content of ") + f.toUtf8()));
        }
    }

    r = runConverter({QStringLiteral("-i"), samplePtx(), QStringLiteral("-z"), QStringLiteral("-o"),
                      tmp.file(QLatin1String(c.output))},
                     packerEnv(QLatin1String(c.packer)));
    EXPECT_EQ(r.code, c.code) << r.out.toStdString();
    const QString zip = tmp.file(QStringLiteral("proj/room.zip"));
    for (const QString &f : projectFiles())
        EXPECT_NE(QFileInfo::exists(tmp.file(f)), c.projectRemoved) << f.toStdString();
    EXPECT_EQ(QFileInfo::exists(zip), c.projectRemoved);
    if (!c.projectRemoved)
        return;
    QProcess list;
    list.start(QStringLiteral("7za"), {QStringLiteral("l"), zip});
    ASSERT_TRUE(list.waitForFinished(60000));
    const QString names = QString::fromLocal8Bit(list.readAllStandardOutput());
    for (const QString &f : projectFiles())
        EXPECT_TRUE(names.contains(f.mid(5))) << f.toStdString() << "\n" << names.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Converter, ConverterZip,
    ::testing::Values(
        ZipCase{"ExistingProjectPackedWhole", "proj/room.ktp", "", 0, true},
        ZipCase{"IndexOutputPacksNothing", "proj/room_PointCloud/room.vyxx", "", 4, false},
        ZipCase{"PackerDroppingFiles", "proj/room.ktp",
                "[ \"$1\" = a ] && exec \"$real\" \"$@\" '-xr!*.vyx'", 4, false},
        ZipCase{"ArchiveFailingItsTest", "proj/room.ktp", "[ \"$1\" = t ] && exit 2", 4, false},
        ZipCase{"PackerFailing", "proj/room.ktp", "[ \"$1\" = a ] && exit 2", 4, false}),
    vyxtest::CaseName());

TEST(ConverterConvert, JobConvertsItsScansAndReportsDone)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    TempFolder tmp;
    const QString job = tmp.file(QStringLiteral("0_room.vyxx.ktxml"));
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
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("room_1.vyx"))));
}

} // namespace
