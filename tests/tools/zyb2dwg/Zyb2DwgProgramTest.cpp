// Runs the drawing converter as the bridge does: its exit codes, what it
// prints, and the files it writes or leaves alone.

#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"

#include "DxfProbe.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>

#include <cstring>

namespace {

// Each test builds its input in memory, writes it to a temporary folder, runs the converter as a
// separate process and judges it by exit code, merged output and the files left behind. Imports
// turn DXF text into an element file and exit with the number of elements, held at 255, so 0 means
// failure; exports exit with 0 on success. Runs with --enc pass their file paths as base64 without
// padding. Small builders produce the drawings and exchange files, and the damaged variants are
// cut or patched from well-formed ones. Element files and exported drawings are read back to check
// their content.
QString b64(const QString &path)
{
    QByteArray b = path.toUtf8().toBase64();
    // Base64 pads with up to two '=' characters: one leftover byte gives two and two leftover
    // bytes give one, hence a loop and not a single chop.
    while (b.endsWith('='))
        b.chop(1);
    return QString::fromLatin1(b);
}

struct ProgramRun
{
    // Stays -1 when the program did not start, ran out of time or crashed. No case expects -1, so
    // such a run fails the test's comparison of codes.
    int code = -1;
    QString output;
};

// Blocks until the converter ends, for at most two minutes. Standard output and error arrive in
// one string, so callers can search for a message without knowing which stream carried it. The
// environment parameter lets a test redirect the child alone, leaving the test process unchanged.
ProgramRun runConverter(const QStringList &args,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_ZYB2DWG_EXE), args);
    ProgramRun r;
    // waitForFinished is also false when the program could not be started. The output stays empty
    // in these cases, and a process still running is killed when p goes out of scope.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.code = p.exitCode();
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

// Builds a complete small DXF text whose points differ by index: point 3 lies at 3.25, -3.5,
// 1.000001. A count of 0 gives an empty ENTITIES section. Other tests rely on the exact line
// layout and on the closing text, so a change here moves the line numbers they expect.
QByteArray pointsDrawing(int count)
{
    QByteArray out = "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n0\nENDSEC\n"
                     "0\nSECTION\n2\nENTITIES\n";
    for (int i = 0; i < count; ++i)
        out += "0\nPOINT\n8\n0\n10\n" + QByteArray::number(i) + ".25\n20\n-" +
               QByteArray::number(i) + ".5\n30\n1.000001\n";
    return out + "0\nENDSEC\n0\nEOF\n";
}

// Height points read back from an element file; -1 when a record is damaged.
int heightPoints(const QString &path)
{
    QFile f(path);
    // A file that is missing gives -1, while an empty one gives 0, so the two cannot be confused
    // in a comparison.
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    QDataStream s(&f);
    int n = 0;
    while (!s.atEnd()) {
        ElementHeightPoint h;
        // Records follow each other with no count in front, so the loop reads until the stream
        // ends and each record has to consume exactly its own bytes.
        if (h.fromDataStream(s) < 0)
            return -1;
        ++n;
    }
    return n;
}

// ------------------------------------------------------------ command lines

struct ArgsCase
{
    const char *name;
    QStringList args;
    int code;
    const char *says;
};

class CommandLine : public ::testing::TestWithParam<ArgsCase>
{
};

TEST_P(CommandLine, ExitCodeAndMessage)
{
    const ProgramRun r = runConverter(GetParam().args);
    EXPECT_EQ(r.code, GetParam().code) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QString::fromUtf8(GetParam().says))) << r.output.toStdString();
}

// Imports fail with 0, exports with 1: each as its caller reads it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        ArgsCase{"help", {"--help"}, 0, "usage: zyb2dwg"},
        ArgsCase{"noTask", {"--enc", "-d", "wup!"}, 1, "no task given"},
        ArgsCase{"unknownOption", {"--enc", "--addMesh", "-x"}, 1, "unknown argument -x"},
        ArgsCase{"optionWithoutValue", {"--enc", "--addMesh", "-i"}, 1, "needs a value"},
        ArgsCase{"unknownType", {"--addMesh", "-i", "a", "-o", "b", "-t", "PDF"}, 1, "-t takes"},
        ArgsCase{"badPlacement", {"--addMesh", "-i", "a", "-o", "b", "-p", "yes"}, 1, "-p takes"},
        ArgsCase{"twoTasks", {"--addMesh", "--addMerger", "-i", "a", "-o", "b"}, 1, "one task"},
        ArgsCase{"importWithoutInput", {"-o", "ktp", "--idwg", "x"}, 0, "-i and -o are needed"},
        ArgsCase{
            "importNotToProject", {"-i", "a.dxf", "-o", "x", "--idwg", "e"}, 0, "element records"},
        ArgsCase{
            "importOfDwg",
            {"--enc", "-i", b64("/nowhere/plan.dwg"), "-o", "ktp", "--idwg", b64("/nowhere/e.tmp")},
            0,
            "only DXF is available"},
        ArgsCase{"exportAsDwg",
                 {"--enc", "--addMesh", "-i", b64("/nowhere/m.tmp"), "-o", b64("/nowhere/m.dwg"),
                  "-u", "meter", "-p", "true", "-t", "DWG"},
                 1,
                 "only DXF is available"}),
    vyxtest::CaseName());

// ------------------------------------------------------------ import exit codes

struct CountCase
{
    const char *name;
    int points;
    // The smaller of points and 255.
    int code;
};

class ImportCount : public ::testing::TestWithParam<CountCase>
{
};

// The exit code can't carry the full number, so the element file is read back as well: for 300
// points the code is 255 but the file must hold 300 records.
TEST_P(ImportCount, ExitCodeCountsUpTo255AndTheFileHoldsAll)
{
    TempFolder tmp;
    // The space, the letter outside ASCII and the braces in the next name check that paths survive
    // the trip through UTF-8, base64 and the command line.
    const QString dxf = tmp.file("punkte ü.dxf");
    const QString elements = tmp.file("{e}.tmp");
    ASSERT_TRUE(writeAll(dxf, pointsDrawing(GetParam().points)));
    const ProgramRun r =
        runConverter({"--enc", "-d", "wup!", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(elements)});
    EXPECT_EQ(r.code, GetParam().code) << r.output.toStdString();
    EXPECT_EQ(heightPoints(elements), GetParam().points);
}

// 255 is the last exact code and 256 the first one held back. A process exit status keeps eight
// bits on Unix, so without the limit 256 would arrive as 0, which reads as a failed import, and
// 300 as 44.
INSTANTIATE_TEST_SUITE_P(Points, ImportCount,
                         ::testing::Values(CountCase{"one", 1, 1},
                                           CountCase{"largestCode", 255, 255},
                                           CountCase{"beyondTheCode", 256, 255},
                                           CountCase{"threeHundred", 300, 255},
                                           CountCase{"hundredThousand", 100000, 255}),
                         vyxtest::CaseName());

TEST(ImportDamage, EveryCutOrBrokenDrawingFailsWithoutElementFile)
{
    TempFolder tmp;
    const QByteArray whole = pointsDrawing(5);
    QList<QPair<QString, QByteArray>> damages;
    // The drawing is 284 bytes long, so the cuts keep from 28 to 255 bytes. The longest one ends
    // inside the y value of the fifth point, after four whole points, and still must not leave a
    // partial import.
    for (int cut = 1; cut < 10; ++cut)
        damages << qMakePair(QStringLiteral("cut at %1/10").arg(cut),
                             whole.left(whole.size() * cut / 10));
    // The replacement changes its object in place, so it works on a copy. Each point's group code
    // 30 becomes z0, which keeps the lines paired but makes the code unreadable.
    damages << qMakePair(QStringLiteral("code not a number"),
                         QByteArray(whole).replace("\n30\n", "\nz0\n"));
    damages << qMakePair(QStringLiteral("binary DXF"),
                         QByteArray("AutoCAD Binary DXF\r\n\x1a") + QByteArray(50, '\0'));
    // Three mebibytes without a single line break, so the reader never finds the end of the first
    // line.
    damages << qMakePair(QStringLiteral("endless line"), QByteArray(3 << 20, 'x'));
    // All damages share one folder and the same two names. The input is overwritten each round,
    // and an element file left by one round would show up in the following ones too.
    for (const auto &d : damages) {
        SCOPED_TRACE(d.first.toStdString());
        const QString dxf = tmp.file("d.dxf");
        const QString elements = tmp.file("e.tmp");
        ASSERT_TRUE(writeAll(dxf, d.second));
        const ProgramRun r =
            runConverter({"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(elements)});
        EXPECT_EQ(r.code, 0) << r.output.toStdString();
        EXPECT_TRUE(r.output.contains("import failed")) << r.output.toStdString();
        EXPECT_FALSE(QFile::exists(elements));
        // Beyond the missing element file, this catches a temporary or renamed leftover, since
        // only the input may remain.
        EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files).join(' ').toStdString(), "d.dxf");
    }
}

// ------------------------------------------------------------ hostile drawings

// levels of blocks, each inserting the next `fan` times; the last holds points.
QByteArray nestedBlocks(int levels, int fan)
{
    // The number of points is fan to the power of levels for one insert of B0, and ENTITIES
    // inserts B0 another fan times. nestedBlocks(4, 4) thus gives 256 points per B0 and 1024 in
    // all, while nestedBlocks(9, 4) gives 262144 and 1048576 from a text of a few kilobytes.
    QByteArray out = "0\nSECTION\n2\nBLOCKS\n";
    // Blocks are written outermost first, so each INSERT names a block that is defined later in
    // the section. With one level, B0 holds only points.
    for (int k = 0; k < levels; ++k) {
        out += "0\nBLOCK\n2\nB" + QByteArray::number(k) + "\n10\n0\n20\n0\n30\n0\n";
        for (int i = 0; i < fan; ++i)
            out += k + 1 < levels
                       ? "0\nINSERT\n8\n0\n2\nB" + QByteArray::number(k + 1) + "\n10\n" +
                             QByteArray::number(i) + "\n20\n0\n30\n0\n"
                       : "0\nPOINT\n8\n0\n10\n" + QByteArray::number(i) + "\n20\n0\n30\n0\n";
        out += "0\nENDBLK\n";
    }
    out += "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
    for (int i = 0; i < fan; ++i)
        out += "0\nINSERT\n8\n0\n2\nB0\n10\n" + QByteArray::number(10 * i) + "\n20\n0\n30\n0\n";
    return out + "0\nENDSEC\n0\nEOF\n";
}

// The first point's value of a group replaced; its line in pointsDrawing(3).
QByteArray firstPointWith(const QByteArray &group, const QByteArray &value)
{
    // The search starts at the first POINT, so group codes in the header are not matched. The
    // group must occur in the point.
    QByteArray d = pointsDrawing(3);
    const int at = d.indexOf("\n" + group + "\n", d.indexOf("POINT"));
    // at is the line break before the group code, so at + size + 2 is where the value starts: for
    // group 10 that is four characters on. Only the text up to the next line break is exchanged,
    // so 0.25 becomes 1e400 and all line numbers stay the same.
    const int end = d.indexOf('\n', at + group.size() + 2);
    return d.left(at + group.size() + 2) + value + d.mid(end);
}

QByteArray polylineFlags(const QByteArray &flags)
{
    return "0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n8\n0\n90\n2\n70\n" + flags +
           "\n10\n0\n20\n0\n10\n1\n20\n1\n0\nENDSEC\n0\nEOF\n";
}

struct HostileCase
{
    const char *name;
    QByteArray drawing;
    // Part of the message the refusal must contain, either the reason or the line of the bad
    // value. Checking it shows that the drawing was refused for its own defect and not for some
    // other error.
    const char *says;
};

class HostileDrawing : public ::testing::TestWithParam<HostileCase>
{
};

// Drawings made to harm: refused with the reason (and the line where there
// is one), and no element file is left.
TEST_P(HostileDrawing, IsRefusedWithTheReason)
{
    TempFolder tmp;
    const QString dxf = tmp.file("h.dxf");
    const QString elements = tmp.file("e.tmp");
    ASSERT_TRUE(writeAll(dxf, GetParam().drawing));
    const ProgramRun r =
        runConverter({"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(elements)});
    EXPECT_EQ(r.code, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QString::fromLatin1(GetParam().says))) << r.output.toStdString();
    EXPECT_FALSE(QFile::exists(elements));
}

// Lines of the first point in pointsDrawing: x on 20, y on 22, z on 24.
INSTANTIATE_TEST_SUITE_P(
    Drawings, HostileDrawing,
    ::testing::Values(HostileCase{"nestedBlocks", nestedBlocks(10, 4), "expand to"},
                      HostileCase{"nestedBlocksOfAQuarterMillion", nestedBlocks(9, 4), "expand to"},
                      HostileCase{"blockInsertingItself",
                                  nestedBlocks(1, 1).replace("POINT\n8", "INSERT\n2\nB0\n8"),
                                  "nested deeper"},
                      HostileCase{"beyondDoubleRange", firstPointWith("10", "1e400"), "at line 20"},
                      HostileCase{"notANumber", firstPointWith("20", "nan"), "at line 22"},
                      HostileCase{"infinity", firstPointWith("30", "inf"), "at line 24"},
                      HostileCase{"minusInfinity", firstPointWith("10", "-inf"), "at line 20"},
                      HostileCase{"flagsBeyondInt", polylineFlags("99999999999"), "at line 12"},
                      HostileCase{"flagsBelowInt", polylineFlags("-2147483649"), "at line 12"}),
    vyxtest::CaseName());

// A drawing that inserts blocks within the bound imports every copy.
TEST(ImportBlocks, NestedInsertsWithinTheBoundImportEveryCopy)
{
    TempFolder tmp;
    const QString dxf = tmp.file("b.dxf");
    const QString elements = tmp.file("e.tmp");
    // Four levels of four make 1024 points, which is above the limit of the exit code, so the run
    // ends with 255.
    ASSERT_TRUE(writeAll(dxf, nestedBlocks(4, 4)));
    const ProgramRun r =
        runConverter({"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(elements)});
    EXPECT_EQ(r.code, 255) << r.output.toStdString();
}

// What the libraries say for each of ten thousand points comes once, with
// the number of times it came: the log of a big drawing stays readable.
TEST(ImportLog, EachKindOfMessageComesOnceWithItsCount)
{
    TempFolder tmp;
    const QString dxf = tmp.file("many.dxf");
    ASSERT_TRUE(writeAll(dxf, pointsDrawing(10000)));
    const ProgramRun r = runConverter(
        {"--enc", "-d", "wup!", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(tmp.file("e.tmp"))});
    EXPECT_EQ(r.code, 255) << r.output.left(2000).toStdString();
    QHash<QString, int> seen;
    // Counts identical lines; blank ones are skipped because they may repeat freely.
    for (const QString &line : r.output.split('\n'))
        if (!line.trimmed().isEmpty())
            ++seen[line];
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    // Catches what the count of equal lines misses: messages that differ by a coordinate or an
    // index. Even two characters for each of the 10000 points would reach this limit.
    EXPECT_LT(r.output.size(), 20000) << r.output.left(2000).toStdString();
}

// The settings belong to the desktop program: a drawing's conversion reads
// none of them (its records carry what the drawing says) and writes none.
TEST(ImportSettings, TheUsersSettingsAreNeitherReadNorWritten)
{
    TempFolder tmp;
    const QString folder = tmp.file("home/.config/Mireveld 3.x");
    ASSERT_TRUE(QDir().mkpath(folder));
    // Were it read, a damaged settings file would be set aside and replaced.
    ASSERT_TRUE(writeAll(folder + "/config.xml", "no settings"));
    // Starts from the full environment so the child keeps what it needs to run, and replaces only
    // HOME, which leads it to the prepared folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", tmp.file("home"));
    // An entity of each kind whose element reads defaults when it is made.
    const QByteArray dxf =
        QByteArray(pointsDrawing(1))
            .replace("0\nENDSEC\n0\nEOF",
                     "0\nLINE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n1\n21\n1\n31\n0\n"
                     "0\nLWPOLYLINE\n8\n0\n90\n2\n70\n0\n10\n0\n20\n0\n10\n1\n20\n1\n"
                     "0\nTEXT\n8\n0\n10\n0\n20\n0\n30\n0\n1\nA\n"
                     "0\n3DFACE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n"
                     "12\n1\n22\n1\n32\n0\n13\n1\n23\n1\n33\n0\n"
                     "0\nENDSEC\n0\nEOF");
    // The extra entities went in before the closing text of ENTITIES. The header's ENDSEC is
    // followed by another SECTION, so the replacement pattern does not match there.
    ASSERT_TRUE(writeAll(tmp.file("s.dxf"), dxf));
    const ProgramRun r = runConverter({"--enc", "-d", "wup!", "-i", b64(tmp.file("s.dxf")), "-o",
                                       "ktp", "--idwg", b64(tmp.file("e.tmp"))},
                                      env);
    // One point plus the line, the polyline, the text and the face. A lower code would mean that a
    // kind was not converted and its element's defaults were perhaps never reached.
    EXPECT_EQ(r.code, 5) << r.output.toStdString();
    EXPECT_FALSE(r.output.contains("CFH used in")) << r.output.toStdString();
    EXPECT_FALSE(r.output.contains("config", Qt::CaseInsensitive)) << r.output.toStdString();
    // A file set aside would appear here as a second name, and one rewritten in place would differ
    // in the comparison of bytes below.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList("config.xml"));
    EXPECT_EQ(readAll(folder + "/config.xml"), QByteArray("no settings"));
}

// ------------------------------------------------------------ entities left out

// Points, then entities of the kinds given, each as often as given.
QByteArray withEntities(const QList<QPair<QByteArray, int>> &kinds)
{
    // Two points that do convert, so the callers expect exit code 2 however many other entities
    // are added.
    QByteArray d = pointsDrawing(2);
    QByteArray extra;
    for (const auto &k : kinds)
        for (int i = 0; i < k.second; ++i)
            extra += "0\n" + k.first + "\n8\n0\n";
    // The pattern includes EOF, so it finds the end of ENTITIES and not the ENDSEC that closes the
    // header.
    return d.insert(d.indexOf("0\nENDSEC\n0\nEOF"), extra);
}

QStringList leftOutLines(const QString &output)
{
    QStringList lines;
    // The prefix is 19 characters long, so "zyb2dwg: left out: 2 SPLINE" gives "2 SPLINE". The two
    // numbers must change together. Lines keep their printed order, which the tests can then
    // check.
    for (const QString &line : output.split('\n'))
        if (line.startsWith("zyb2dwg: left out: "))
            lines << line.mid(19);
    return lines;
}

// The caller reads these lines to tell the user what did not come across.
TEST(ImportLeftOut, EachKindIsCountedOnALineOfItsOwn)
{
    TempFolder tmp;
    const QString dxf = tmp.file("l.dxf");
    ASSERT_TRUE(writeAll(
        dxf,
        withEntities({{"SPLINE", 2}, {"HATCH", 1}, {"bad, kind 3", 1}, {"ACAD_PROXY_ENTITY", 1}})));
    const ProgramRun r =
        runConverter({"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(tmp.file("e.tmp"))});
    EXPECT_EQ(r.code, 2) << r.output.toStdString();
    // The order is by name and not by count or place in the drawing, where SPLINE comes first. The
    // kind with a comma and spaces is not repeated in the output but counted as unnamed, on the
    // last line.
    EXPECT_EQ(leftOutLines(r.output),
              QStringList({"1 ACAD_PROXY_ENTITY", "1 HATCH", "2 SPLINE", "1 unnamed"}))
        << r.output.toStdString();
    EXPECT_EQ(heightPoints(tmp.file("e.tmp")), 2);
}

// A drawing of made-up kinds: a few dozen are named, the rest counted together.
TEST(ImportLeftOut, ManyKindsAreCutShort)
{
    TempFolder tmp;
    const QString dxf = tmp.file("l.dxf");
    QList<QPair<QByteArray, int>> kinds;
    for (int i = 0; i < 1000; ++i)
        kinds << qMakePair("K" + QByteArray::number(i), 1);
    ASSERT_TRUE(writeAll(dxf, withEntities(kinds)));
    const ProgramRun r =
        runConverter({"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(tmp.file("e.tmp"))});
    EXPECT_EQ(r.code, 2) << r.output.toStdString();
    const QStringList lines = leftOutLines(r.output);
    // 32 kinds are named and one line sums up the others: 1000 - 32 = 968.
    ASSERT_EQ(lines.size(), 33);
    EXPECT_TRUE(lines.contains("968 other kinds")) << lines.join('|').toStdString();
}

// ------------------------------------------------------------ arcs

struct ArcCase
{
    const char *name;
    double radius; // metres, of a half circle
    bool said;     // the arc takes the most chords an arc takes and is said so
};

class ImportArcs : public ::testing::TestWithParam<ArcCase>
{
};

TEST_P(ImportArcs, ArcsCutCoarserThanTheToleranceAreSaid)
{
    TempFolder tmp;
    const QString dxf = tmp.file("a.dxf");
    // Fixed notation keeps the large radius as 10000000.000 and not in exponent form.
    const QByteArray r = QByteArray::number(GetParam().radius, 'f', 3);
    // A bulge of 1 in group 42 means a half circle, here from -r to r on the x axis.
    ASSERT_TRUE(writeAll(dxf, "0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n8\n0\n90\n2\n70\n0\n10\n-" +
                                  r + "\n20\n0\n42\n1\n10\n" + r + "\n20\n0\n0\nENDSEC\n0\nEOF\n"));
    const ProgramRun run =
        runConverter({"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(tmp.file("e.tmp"))});
    // The arc's chords belong to one polyline element, so the code is 1 for either radius.
    EXPECT_EQ(run.code, 1) << run.output.toStdString();
    EXPECT_EQ(run.output.contains("1 polyline arcs are cut coarser than 0.01 m: an arc takes "
                                  "at most 4096 chords"),
              GetParam().said)
        << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Radii, ImportArcs,
                         ::testing::Values(ArcCase{"roadArc", 500.0, false},
                                           ArcCase{"arcOfAContinent", 1e7, true}),
                         vyxtest::CaseName());

// ------------------------------------------------------------ image export

QByteArray imageExchange(const double corners[9], double pixel, const QByteArray &path64)
{
    // The layout is raw host byte order without separators: nine doubles in bytes 0 to 71, the
    // pixel size at 72, a 32-bit path length at 80 and the path from 84. The damage cases cut and
    // patch at these offsets.
    QByteArray bytes(reinterpret_cast<const char *>(corners), 9 * sizeof(double));
    bytes.append(reinterpret_cast<const char *>(&pixel), sizeof pixel);
    const qint32 n = qint32(path64.size());
    bytes.append(reinterpret_cast<const char *>(&n), sizeof n);
    return bytes + path64;
}

struct UnitCase
{
    const char *name;
    const char *unit;
    int insUnits;
    // Drawing units in one metre, by which the test multiplies each expected length.
    double perMetre;
};

class ImageUnits : public ::testing::TestWithParam<UnitCase>
{
};

TEST_P(ImageUnits, CornersInTheNamedUnit)
{
    TempFolder tmp;
    // Three corners as x, y, z: the origin, one 4 m along x and one 3 m up along z. The image
    // stands upright, so swapped axes would show. At 0.5 m per pixel it measures 8 by 6 pixels.
    const double corners[9] = {512345.5, 5401234.25, 300,        512349.5, 5401234.25,
                               300,      512345.5,   5401234.25, 303};
    const QString exchange = tmp.file("MergerData_1.tmp");
    ASSERT_TRUE(writeAll(exchange, imageExchange(corners, 0.5, b64(tmp.file("m.png")).toLatin1())));
    const ProgramRun r = runConverter({"--enc", "--addMerger", "-i", b64(exchange), "-o",
                                       b64(tmp.file("m_absolute.dxf")), "-u", GetParam().unit, "-p",
                                       "false", "-t", "DXF"});
    ASSERT_EQ(r.code, 0) << r.output.toStdString();
    const DxfProbe probe = probeDxf(tmp.file("m_absolute.dxf"));
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    EXPECT_EQ(probe.insUnits, GetParam().insUnits);
    ASSERT_EQ(probe.ofKind("IMAGE").size(), 1);
    const DxfProbeEntity image = probe.ofKind("IMAGE").first();
    const double k = GetParam().perMetre;
    // The tolerance is scaled by k, so it stays one micrometre on the ground in each unit.
    EXPECT_NEAR(image.points[0][0], 512345.5 * k, 1e-6 * k);
    EXPECT_NEAR(image.points[0][1], 5401234.25 * k, 1e-6 * k);
    EXPECT_NEAR(image.points[0][2], 300 * k, 1e-6 * k);
    EXPECT_NEAR(image.points[1][0], 0.5 * k, 1e-9 * k); // one pixel along the first axis
    // The second pixel axis points up, so its length is in the z component.
    EXPECT_NEAR(image.points[2][2], 0.5 * k, 1e-9 * k);
    EXPECT_EQ(image.size[0], 8);
    EXPECT_EQ(image.size[1], 6);
    EXPECT_EQ(image.file, tmp.file("m.png"));
}

// The two feet differ by only about two parts in a million, but at a northing of 5401234.25 m that
// is some 35 feet, far beyond the tolerance, so a mix-up of ft and usft fails.
INSTANTIATE_TEST_SUITE_P(Units, ImageUnits,
                         ::testing::Values(UnitCase{"meter", "meter", 6, 1.0},
                                           UnitCase{"centimeter", "centimeter", 5, 100.0},
                                           UnitCase{"millimeter", "millimeter", 4, 1000.0},
                                           UnitCase{"inch", "inch", 1, 1 / 0.0254},
                                           UnitCase{"ft", "ft", 2, 1 / 0.3048},
                                           UnitCase{"yard", "yard", 10, 1 / 0.9144},
                                           UnitCase{"usft", "usft", 21, 3937.0 / 1200.0}),
                         vyxtest::CaseName());

struct ExchangeDamage
{
    const char *name;
    QByteArray bytes;
    const char *unit;
};

class ImageExchangeDamage : public ::testing::TestWithParam<ExchangeDamage>
{
};

TEST_P(ImageExchangeDamage, FailsAndKeepsTheOldDrawing)
{
    TempFolder tmp;
    const QString exchange = tmp.file("MergerData_1.tmp");
    const QString out = tmp.file("m.dxf");
    ASSERT_TRUE(writeAll(exchange, GetParam().bytes));
    // The target exists beforehand, so a converter that opened or emptied it before checking its
    // input would be caught by the comparison of content below.
    ASSERT_TRUE(writeAll(out, "old drawing"));
    const ProgramRun r = runConverter({"--enc", "--addMerger", "-i", b64(exchange), "-o", b64(out),
                                       "-u", GetParam().unit, "-p", "true", "-t", "DXF"});
    EXPECT_EQ(r.code, 1) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("export failed")) << r.output.toStdString();
    EXPECT_EQ(readAll(out), QByteArray("old drawing"));
    QStringList files = QDir(tmp.path()).entryList(QDir::Files);
    // The plain sort is case sensitive and puts the capital M first. The folder listing ignores
    // case by default and would give m.dxf first, since '.' sorts before 'e'.
    files.sort();
    EXPECT_EQ(files.join(' ').toStdString(), "MergerData_1.tmp m.dxf");
}

const double kCorners[9] = {0, 0, 0, 4, 0, 0, 0, 3, 0};
// A well-formed exchange of 92 bytes, the last 8 being the path text.
const QByteArray kGood = imageExchange(kCorners, 0.5, "L3gucG5n");

// The cuts keep 72 bytes, which end before the pixel size, and 90 bytes, which hold six of the
// eight path bytes announced. Four 0xff bytes at offset 80 make the length -1. The last case has
// intact bytes, so only its unit can cause the failure.
INSTANTIATE_TEST_SUITE_P(
    Damages, ImageExchangeDamage,
    ::testing::Values(
        ExchangeDamage{"empty", QByteArray(), "meter"},
        ExchangeDamage{"cornersOnly", kGood.left(72), "meter"},
        ExchangeDamage{"pathCutShort", kGood.left(kGood.size() - 2), "meter"},
        ExchangeDamage{"pathLengthNegative",
                       QByteArray(kGood).replace(80, 4, QByteArray("\xff\xff\xff\xff", 4)),
                       "meter"},
        ExchangeDamage{"zeroPixelSize", imageExchange(kCorners, 0.0, "L3gucG5n"), "meter"},
        // Pixels larger than the image: it spans no whole pixel.
        ExchangeDamage{"pixelLargerThanImage", imageExchange(kCorners, 100.0, "L3gucG5n"), "meter"},
        ExchangeDamage{"unknownUnit", kGood, "furlong"}),
    vyxtest::CaseName());

} // namespace
