// One contract for every reader plug-in, run on small files written here:
// the plug-ins load through the manager, number their scans 0..n-1, serve
// column strips that tile each scan, end an exhausted scan with an empty
// block, open again after release, report a damaged line of a text file by
// its number and a truncated binary file as a read error.

#include "PointFileFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "VYXchunk.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <functional>

namespace {

// A scan of the fixture: cell (r, c) of scan s holds the point
// (10 s + c + 1, r + 1, 0.5), except the cells listed as not measured.
struct FixtureScan
{
    int rows;
    int cols;
    bool colour;
    QList<QPair<int, int>> unmeasured;
};

double xOf(int s, int c)
{
    return 10.0 * s + c + 1;
}

struct Format
{
    const char *name;
    const char *suffix;
    QList<FixtureScan> scans;
    char separator;
    bool originBased;
    int reflectance; // what every cell's intensity becomes, -1 for none
    // Writes the lines of the file and notes the line number of each cell.
    std::function<QStringList(const QList<FixtureScan> &, QMap<QString, int> &)> write;
    // For binary formats instead: the bytes of the file.
    std::function<QByteArray(const QList<FixtureScan> &)> bytes;
    // For formats made from another by a program: turns the file written by
    // `write` into the file to read, or an empty path when it cannot.
    std::function<QString(const QString &)> convert;
    // How far a coordinate may move on the way (0: exact).
    double tolerance;
    const char *ptxOrder = nullptr; // "ssp_ptx_order" when not the default
    // A damaged line loses its own point only (text clouds without a grid).
    bool skipsDamagedLines = false;
};

QString cellKey(int s, int r, int c)
{
    return QStringLiteral("%1/%2/%3").arg(s).arg(r).arg(c);
}

QString pointText(const FixtureScan &f, int s, int r, int c, char sep, bool intensity,
                  double intensityValue)
{
    const bool off = f.unmeasured.contains(qMakePair(r, c));
    QStringList fields{QString::number(off ? 0.0 : xOf(s, c)), QString::number(off ? 0 : r + 1),
                       QString::number(off ? 0.0 : 0.5)};
    if (intensity)
        fields << QString::number(intensityValue);
    if (f.colour)
        fields << QString::number(10 + c) << QString::number(20 + r) << QString::number(30 + s);
    return fields.join(QLatin1Char(sep));
}

QStringList writePtx(const QList<FixtureScan> &scans, QMap<QString, int> &lineOf, bool rowMajor)
{
    QStringList lines;
    for (int s = 0; s < scans.size(); ++s) {
        const FixtureScan &f = scans[s];
        lines << QString::number(f.cols) << QString::number(f.rows) << "0 0 0"
              << "1 0 0"
              << "0 1 0"
              << "0 0 1"
              << "0 1 0 0"
              << "-1 0 0 0"
              << "0 0 1 0" << QStringLiteral("%1 5 0 1").arg(100 * s);
        const int outer = rowMajor ? f.rows : f.cols, inner = rowMajor ? f.cols : f.rows;
        for (int o = 0; o < outer; ++o)
            for (int i = 0; i < inner; ++i) {
                const int r = rowMajor ? o : i, c = rowMajor ? i : o;
                lines << pointText(f, s, r, c, ' ', true, 0.5);
                lineOf.insert(cellKey(s, r, c), lines.size());
            }
    }
    return lines;
}

QStringList writePtxColumns(const QList<FixtureScan> &scans, QMap<QString, int> &lineOf)
{
    return writePtx(scans, lineOf, false);
}

QStringList writePtxRows(const QList<FixtureScan> &scans, QMap<QString, int> &lineOf)
{
    return writePtx(scans, lineOf, true);
}

QStringList writePts(const QList<FixtureScan> &scans, QMap<QString, int> &lineOf)
{
    QStringList lines;
    for (int s = 0; s < scans.size(); ++s) {
        lines << QString::number(scans[s].cols);
        for (int c = 0; c < scans[s].cols; ++c) {
            lines << pointText(scans[s], s, 0, c, ' ', true, 2047);
            lineOf.insert(cellKey(s, 0, c), lines.size());
        }
    }
    return lines;
}

QStringList writeXyz(const QList<FixtureScan> &scans, QMap<QString, int> &lineOf)
{
    QStringList lines;
    for (int c = 0; c < scans[0].cols; ++c) {
        lines << pointText(scans[0], 0, 0, c, ',', false, 0);
        lineOf.insert(cellKey(0, 0, c), lines.size());
    }
    return lines;
}

QStringList writePlyAscii(const QList<FixtureScan> &scans, QMap<QString, int> &lineOf)
{
    const FixtureScan &f = scans[0];
    QStringList lines{"ply",
                      "format ascii 1.0",
                      "comment made by a test",
                      QStringLiteral("element vertex %1").arg(f.cols),
                      "property float x",
                      "property float y",
                      "property float z",
                      "property uchar intensity"};
    if (f.colour)
        lines << "property uchar red"
              << "property uchar green"
              << "property uchar blue";
    lines << "element face 1"
          << "property list uchar int vertex_indices"
          << "end_header";
    for (int c = 0; c < f.cols; ++c) {
        lines << pointText(f, 0, 0, c, ' ', true, 200);
        lineOf.insert(cellKey(0, 0, c), lines.size());
    }
    lines << "3 0 1 2";
    return lines;
}

QList<fixtures::FilePoint> filePoints(const FixtureScan &f, int intensity, int colourScale)
{
    QList<fixtures::FilePoint> points;
    for (int c = 0; c < f.cols; ++c)
        points.append({xOf(0, c),
                       1.0,
                       0.5,
                       intensity,
                       {(10 + c) * colourScale, 20 * colourScale, 30 * colourScale}});
    return points;
}

QByteArray plyLittleFloats(const QList<FixtureScan> &scans)
{
    return fixtures::plyBinary(filePoints(scans[0], 200, 1), false, false, true, scans[0].colour);
}

QByteArray plyBigDoubles(const QList<FixtureScan> &scans)
{
    return fixtures::plyBinary(filePoints(scans[0], 0, 1), true, true, false, scans[0].colour);
}

QByteArray las12Format3(const QList<FixtureScan> &scans)
{
    return fixtures::las(filePoints(scans[0], 65535, 257), 2, 3, 0.25, {0, 0, 0});
}

QByteArray las14Format6(const QList<FixtureScan> &scans)
{
    return fixtures::las(filePoints(scans[0], 65535, 257), 4, 6, 0.125, {-100, 0, 0});
}

// The PTX fixture converted into a project index by the converter program,
// as a user converts it.
QString convertToIndex(const QString &ptx)
{
    const QString out = QFileInfo(ptx).absolutePath() + QStringLiteral("/converted/project.vyxx");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), {"-c", "-i", ptx, "-o", out});
    if (!p.waitForStarted(30000) || !p.waitForFinished(240000) || p.exitCode() != 0) {
        ADD_FAILURE() << "conversion failed: " << p.readAll().toStdString();
        return QString();
    }
    return out;
}

const Format kFormats[] = {
    {"ptx",
     "ptx",
     {{3, 5, true, {{0, 1}}}, {2, 4, false, {}}},
     ' ',
     true,
     128,
     writePtxColumns,
     {},
     {},
     0.0},
    {"ptxRowAfterRow",
     "ptx",
     {{3, 5, true, {{0, 1}, {2, 4}}}, {4, 3, false, {{3, 0}}}},
     ' ',
     true,
     128,
     writePtxRows,
     {},
     {},
     0.0,
     "rc"},
    {"pts",
     "pts",
     {{1, 7, true, {}}, {1, 5, false, {}}},
     ' ',
     false,
     255,
     writePts,
     {},
     {},
     0.0,
     nullptr,
     true},
    {"xyz", "xyz", {{1, 6, false, {}}}, ',', false, -1, writeXyz, {}, {}, 0.0, nullptr, true},
    {"ply_ascii", "ply", {{1, 6, true, {}}}, ' ', false, 200, writePlyAscii, {}, {}, 0.0},
    {"ply_binary_little_floats",
     "ply",
     {{1, 6, true, {}}},
     ' ',
     false,
     200,
     {},
     plyLittleFloats,
     {},
     0.0},
    {"ply_binary_big_doubles",
     "ply",
     {{1, 5, false, {}}},
     ' ',
     false,
     -1,
     {},
     plyBigDoubles,
     {},
     0.0},
    {"las_1_2_format_3", "las", {{1, 6, true, {}}}, ' ', false, 255, {}, las12Format3, {}, 0.0},
    {"las_1_4_format_6", "las", {{1, 5, false, {}}}, ' ', false, 255, {}, las14Format6, {}, 0.0},
    // Coordinates pass the scan files' quantisation (a step of 1 mm). Two
    // rows keep the converter's filter of lone points (which needs three)
    // away from the sparse grid.
    {"vyxx",
     "vyxx",
     {{2, 5, true, {{0, 1}}}, {2, 4, false, {}}},
     ' ',
     true,
     128,
     writePtxColumns,
     {},
     convertToIndex,
     0.0005},
};

void PrintTo(const Format &f, std::ostream *os)
{
    *os << f.name;
}

class ScanSourceContract : public ::testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        manager = std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR));
        ASSERT_TRUE(manager->loadPlugins());
        source = manager->getScanSource(QString::fromLatin1(GetParam().suffix));
        ASSERT_TRUE(source) << "no plug-in reads " << GetParam().suffix;
        source->release();
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p.insert(QStringLiteral("ssp_xyzseparator"), QString(QLatin1Char(GetParam().separator)));
        if (GetParam().ptxOrder)
            p.insert(QStringLiteral("ssp_ptx_order"), QString::fromLatin1(GetParam().ptxOrder));
        source->setProperties(p);
    }

    QString writeFixture(const std::function<void(QStringList &)> &damage = {})
    {
        if (GetParam().bytes) {
            const QString path =
                folder.file(QStringLiteral("scan.") + QString::fromLatin1(GetParam().suffix));
            writeAll(path, GetParam().bytes(GetParam().scans));
            return path;
        }
        QStringList lines = GetParam().write(GetParam().scans, lineOf);
        if (damage)
            damage(lines);
        const QString path =
            folder.file(QStringLiteral("scan.") +
                        QString::fromLatin1(GetParam().convert ? "ptx" : GetParam().suffix));
        writeAll(path, lines.join(QLatin1Char('\n')).toLatin1() + (damage ? "" : "\n"));
        return GetParam().convert ? GetParam().convert(path) : path;
    }

    int openFixture(const QString &path)
    {
        QStringList files{path};
        return source->open(files);
    }

    // Reads a strip, -1 for "the next part".
    std::shared_ptr<vyx::ScanLineBlock> read(qint64 id, int c0, int c1, int *status = nullptr)
    {
        auto block = std::make_shared<vyx::ScanLineBlock>();
        block->scanID = id;
        block->colStart = c0;
        block->colEnd = c1;
        const int st = source->readScanLineBlock(id, block);
        if (status)
            *status = st;
        return block;
    }

    // Reads every scan whole; returns the statuses that were not success.
    QList<int> readEverything()
    {
        QList<int> failures;
        QList<qint64> ids;
        source->getScanIDs(ids);
        for (qint64 id : ids) {
            const int loaded = source->loadScan(id);
            if (loaded != 64) {
                failures << loaded;
                continue;
            }
            for (int guard = 0; guard < 1000; ++guard) {
                int status = 0;
                auto block = read(id, -1, -1, &status);
                if (status != 64) {
                    failures << status;
                    break;
                }
                if (!block || block->X.empty())
                    break;
            }
            source->finishReading();
            source->releaseScan(id);
        }
        return failures;
    }

    void expectCells(const vyx::ScanLineBlock &block, int s)
    {
        const FixtureScan &f = GetParam().scans[s];
        ASSERT_EQ(block.X.rows, f.rows);
        ASSERT_EQ(block.X.cols, block.colEnd - block.colStart + 1);
        ASSERT_EQ(block.valid.size(), block.X.size());
        for (int r = 0; r < f.rows; ++r)
            for (int i = 0; i < block.X.cols; ++i) {
                const int c = block.colStart + i;
                const bool off = f.unmeasured.contains(qMakePair(r, c));
                EXPECT_EQ(block.valid(r, i), off ? 0 : 1) << s << "/" << r << "/" << c;
                if (off)
                    continue;
                EXPECT_NEAR(block.X(r, i), xOf(s, c), GetParam().tolerance);
                EXPECT_NEAR(block.Y(r, i), r + 1, GetParam().tolerance);
                EXPECT_NEAR(block.Z(r, i), 0.5, GetParam().tolerance);
                if (GetParam().reflectance >= 0) {
                    ASSERT_FALSE(block.reflectance.empty());
                    EXPECT_EQ(block.reflectance(r, i), GetParam().reflectance);
                }
                if (f.colour) {
                    ASSERT_FALSE(block.color.empty());
                    EXPECT_EQ(block.color(r, i),
                              cv::Vec3b(uchar(10 + c), uchar(20 + r), uchar(30 + s)));
                }
            }
    }

    TempFolder folder;
    QMap<QString, int> lineOf;
    std::shared_ptr<ScanReaderPlugInManager> manager;
    std::shared_ptr<ScanSource> source;
};

TEST_P(ScanSourceContract, NumbersScansFromZero)
{
    ASSERT_EQ(openFixture(writeFixture()), 64);
    const int n = GetParam().scans.size();
    EXPECT_EQ(source->getScanCount(), n);
    QList<qint64> ids;
    source->getScanIDs(ids);
    QList<qint64> expected;
    for (int i = 0; i < n; ++i)
        expected << i;
    EXPECT_EQ(ids, expected);
    for (int s = 0; s < n; ++s) {
        int rows = 0, cols = 0;
        source->getRowsCols(s, rows, cols);
        EXPECT_EQ(rows, GetParam().scans[s].rows);
        EXPECT_EQ(cols, GetParam().scans[s].cols);
        EXPECT_EQ(source->isOriginBased(s), GetParam().originBased);
        EXPECT_EQ(source->hasColor(s), GetParam().scans[s].colour);
        EXPECT_EQ(source->getScanStructure(s) != 0, GetParam().originBased);
        cv::Mat motion;
        source->getScanMotion(s, motion);
        ASSERT_EQ(motion.rows, 4);
        ASSERT_EQ(motion.cols, 4);
        // The file's transform acts on row vectors; the motion on columns.
        cv::Mat expected = cv::Mat::eye(4, 4, CV_64F);
        if (GetParam().originBased)
            expected =
                (cv::Mat_<double>(4, 4) << 0, -1, 0, 100 * s, 1, 0, 0, 5, 0, 0, 1, 0, 0, 0, 0, 1);
        EXPECT_EQ(cv::norm(motion, expected, cv::NORM_INF), 0.0) << s;
        EXPECT_FALSE(source->getScanName(s).isEmpty());
    }
}

TEST_P(ScanSourceContract, StripsTileEachScan)
{
    ASSERT_EQ(openFixture(writeFixture()), 64);
    for (int s = 0; s < GetParam().scans.size(); ++s) {
        ASSERT_EQ(source->loadScan(s), 64);
        EXPECT_TRUE(source->isScanLoaded(s));
        const int cols = GetParam().scans[s].cols;
        int next = 0;
        for (int c0 = 0; c0 < cols; c0 += 2) {
            int status = 0;
            auto block = read(s, c0, c0 + 1, &status);
            ASSERT_EQ(status, 64);
            ASSERT_TRUE(block);
            EXPECT_EQ(block->colStart, next);
            EXPECT_EQ(block->colEnd, std::min(c0 + 1, cols - 1));
            EXPECT_EQ(block->scanID, s);
            expectCells(*block, s);
            next = block->colEnd + 1;
        }
        EXPECT_EQ(next, cols);
        auto beyond = read(s, cols, cols + 3);
        EXPECT_TRUE(!beyond || beyond->X.empty());
        source->finishReading();
        source->releaseScan(s);
        EXPECT_FALSE(source->isScanLoaded(s));
    }
}

TEST_P(ScanSourceContract, ExhaustedScanGivesAnEmptyBlock)
{
    ASSERT_EQ(openFixture(writeFixture()), 64);
    for (int s = 0; s < GetParam().scans.size(); ++s) {
        ASSERT_EQ(source->loadScan(s), 64);
        int cells = 0, next = 0;
        for (int guard = 0; guard < 100; ++guard) {
            int status = 0;
            auto block = read(s, -1, -1, &status);
            ASSERT_EQ(status, 64);
            if (!block || block->X.empty())
                break;
            EXPECT_EQ(block->colStart, next);
            next = block->colEnd + 1;
            cells += int(block->X.total());
            expectCells(*block, s);
        }
        EXPECT_EQ(cells, GetParam().scans[s].rows * GetParam().scans[s].cols);
        auto again = read(s, -1, -1);
        EXPECT_TRUE(!again || again->X.empty());
        source->finishReading();
        source->releaseScan(s);
    }
}

TEST_P(ScanSourceContract, OpensAgainAfterRelease)
{
    const QString path = writeFixture();
    ASSERT_EQ(openFixture(path), 64);
    ASSERT_EQ(source->loadScan(0), 64);
    read(0, 0, 0);
    source->release();
    EXPECT_FALSE(source->isScanLoaded(0));
    ASSERT_EQ(openFixture(path), 64);
    EXPECT_EQ(source->getScanCount(), GetParam().scans.size());
    ASSERT_EQ(source->loadScan(0), 64);
    auto block = read(0, 0, 1);
    ASSERT_TRUE(block);
    expectCells(*block, 0);
}

TEST_P(ScanSourceContract, MissingFileIsAReadError)
{
    EXPECT_EQ(openFixture(folder.file(QStringLiteral("absent.") + GetParam().suffix)), 0x400);
    EXPECT_EQ(source->getScanCount(), 0);
}

struct Damage
{
    const char *name;
    // Changes the lines; returns the number of the line the reader must name.
    std::function<int(QStringList &, const QMap<QString, int> &, const Format &)> apply;
};

const Damage kDamages[] = {
    {"letters in a number",
     [](QStringList &lines, const QMap<QString, int> &lineOf, const Format &) {
         const int n = lineOf.value(cellKey(0, 0, 2));
         lines[n - 1].replace(0, 1, QStringLiteral("x"));
         return n;
     }},
    {"a field missing",
     [](QStringList &lines, const QMap<QString, int> &lineOf, const Format &f) {
         const int n = lineOf.value(cellKey(0, 0, 3));
         lines[n - 1] = lines[n - 1].section(QLatin1Char(f.separator), 0, 1);
         return n;
     }},
    {"cut in the middle of the last scan",
     [](QStringList &lines, const QMap<QString, int> &lineOf, const Format &f) {
         const int last = f.scans.size() - 1;
         const int n = lineOf.value(cellKey(last, 0, 1));
         lines = lines.mid(0, n);
         lines[n - 1] = lines[n - 1].left(3);
         return n;
     }},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Formats, ScanSourceContract, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// Damaged files end in a read error that names the line, never in a crash or
// made-up points; the undamaged scans before the damage still read. Text
// clouds without a grid lose the damaged point only, and name its line.
TEST_P(ScanSourceContract, DamagedLinesAreReportedWithTheirNumber)
{
    if (!GetParam().write || GetParam().convert)
        GTEST_SKIP() << "the format has no lines of its own";
    for (const Damage &damage : kDamages) {
        SCOPED_TRACE(damage.name);
        lineOf.clear();
        int expectedLine = 0;
        const QString path = writeFixture(
            [&](QStringList &lines) { expectedLine = damage.apply(lines, lineOf, GetParam()); });
        LogCapture log;
        source->release();
        const int opened = openFixture(path);
        QList<int> failures;
        if (opened != 64)
            failures << opened;
        else
            failures = readEverything();
        if (!GetParam().skipsDamagedLines) {
            EXPECT_TRUE(failures.contains(0x400)) << "opened " << opened;
        }
        const QRegularExpression named(QStringLiteral("line %1\\b").arg(expectedLine));
        bool found = false;
        for (const QString &line : log.lines())
            found = found || named.match(line).hasMatch();
        EXPECT_TRUE(found) << "no log line names line " << expectedLine << ":\n"
                           << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

// Writes text over path and moves its time on: a file rewritten within the
// clock's resolution keeps its time, and only the contents would tell the
// two states apart.
bool rewrite(const QString &path, const QByteArray &text)
{
    static int tick = 0;
    QFile f(path);
    return writeAll(path, text) && f.open(QIODevice::ReadWrite) &&
           f.setFileTime(QDateTime::currentDateTime().addSecs(++tick),
                         QFileDevice::FileModificationTime);
}

// The reader plug-in of one format, for a test of its own; the manager
// keeps the plug-ins loaded while the source is used.
struct FormatSource
{
    explicit FormatSource(const char *suffix)
        : manager(std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR)))
    {
        if (manager->loadPlugins())
            source = manager->getScanSource(QString::fromLatin1(suffix));
    }
    std::shared_ptr<ScanReaderPlugInManager> manager;
    std::shared_ptr<ScanSource> source;
};

// A count line beyond the 64-bit range announces more points than the file
// holds: a truncated cloud, not a count of whatever the conversion makes of it.
TEST(PtsCountLine, BeyondTheIntegerRangeIsATruncatedCloud)
{
    auto manager = std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR));
    ASSERT_TRUE(manager->loadPlugins());
    for (const char *count : {"99999999999999999999", "1e30", "9223372036854775808"}) {
        SCOPED_TRACE(count);
        std::shared_ptr<ScanSource> source = manager->getScanSource(QStringLiteral("pts"));
        ASSERT_TRUE(source);
        source->setProperties(ScanSource::getDefaultProperties());
        TempFolder folder;
        const QString path = folder.file(QStringLiteral("cloud.pts"));
        ASSERT_TRUE(writeAll(path, QByteArray(count) + "\n1 2 3\n4 5 6\n"));
        QStringList files{path};
        LogCapture log;
        if (source->open(files) == 64) {
            EXPECT_NE(source->loadScan(0), 64);
        }
        EXPECT_TRUE(log.contains(QStringLiteral("truncated")));
        source->release();
    }
}

// The box of a cloud is found on several threads, a piece of the file each;
// the extremes may stand in any piece, blank lines anywhere, a second cloud
// right after the first; a damaged line far in is left out, as reading
// leaves its point out.
TEST(PtsBoundingBox, IsTheBoxOfEveryPointInEveryPieceOfTheFile)
{
    FormatSource reader("pts");
    ASSERT_TRUE(reader.source);
    std::shared_ptr<ScanSource> source = reader.source;
    source->setProperties(ScanSource::getDefaultProperties());
    TempFolder folder;
    const int n = 20000, second = 5000;
    auto cloud = [](int count, int low, int high, double offset) {
        QByteArray text = QByteArray::number(count) + "\n";
        for (int i = 0; i < count; ++i) {
            const double x = i == low ? -7.5 : i == high ? 9000.25 : (i % 100) + offset;
            text += QByteArray::number(x, 'g', 12) + " " + QByteArray::number(i % 37) + " " +
                    QByteArray::number(-(i % 11)) + " 0\n";
            if (i % 3001 == 0)
                text += "\n";
        }
        return text;
    };
    const QString path = folder.file(QStringLiteral("two.pts"));
    ASSERT_TRUE(writeAll(path, cloud(n, 13007, 19999, 0.0) + cloud(second, 4999, 0, 500.0)));
    QStringList files{path};
    ASSERT_EQ(source->open(files), 64);
    ASSERT_EQ(source->getScanCount(), 2);
    struct Want
    {
        double lo[3], hi[3];
    };
    const Want want[2] = {{{-7.5, 0, -10}, {9000.25, 36, 0}}, {{-7.5, 0, -10}, {9000.25, 36, 0}}};
    for (int id = 0; id < 2; ++id) {
        SCOPED_TRACE(id);
        cv::Mat lo, hi;
        source->getBoundingBox(id, lo, hi);
        ASSERT_EQ(lo.total(), 4u);
        ASSERT_EQ(hi.total(), 4u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(lo.at<double>(k), want[id].lo[k]) << "axis " << k;
            EXPECT_EQ(hi.at<double>(k), want[id].hi[k]) << "axis " << k;
        }
    }
    source->release();

    QByteArray damaged = cloud(n, 1, 2, 0.0);
    damaged[damaged.lastIndexOf("\n", damaged.size() - 40) + 1] = 'x';
    const QString bad = folder.file(QStringLiteral("damaged.pts"));
    ASSERT_TRUE(writeAll(bad, damaged));
    QStringList badFiles{bad};
    ASSERT_EQ(source->open(badFiles), 64);
    cv::Mat lo, hi;
    source->getBoundingBox(0, lo, hi);
    ASSERT_EQ(lo.total(), 4u);
    ASSERT_EQ(hi.total(), 4u);
    EXPECT_EQ(lo.at<double>(0), -7.5);
    EXPECT_EQ(hi.at<double>(0), 9000.25);
    source->release();
}

namespace {

// PTX files are opened and parsed in pieces on several threads; a file of
// many pieces, with a second scan that starts inside one, must read back cell
// for cell in either point order, in strips taken in order or jumping back.
struct PtxOrderCase
{
    const char *name;
    const char *order;
};

class PtxLargeFile : public ::testing::TestWithParam<PtxOrderCase>
{
protected:
    struct Grid
    {
        int rows;
        int cols;
    };

    static double xAt(int s, int c) { return 10000.0 * s + c + 1; }

    QString writeFile(const QList<Grid> &scans, bool rowMajor)
    {
        QByteArray text;
        char line[96];
        for (int s = 0; s < scans.size(); ++s) {
            const Grid &g = scans[s];
            text += QByteArray::number(g.cols) + "\n" + QByteArray::number(g.rows) + "\n";
            text += "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
            const int outer = rowMajor ? g.rows : g.cols, inner = rowMajor ? g.cols : g.rows;
            for (int o = 0; o < outer; ++o)
                for (int i = 0; i < inner; ++i) {
                    const int r = rowMajor ? o : i, c = rowMajor ? i : o;
                    const int n =
                        std::snprintf(line, sizeof(line), "%.0f %d 0.25 0.5\n", xAt(s, c), r + 1);
                    text.append(line, n);
                }
            text += "\n"; // blank lines may separate scans
        }
        const QString path = folder.file(QStringLiteral("large.ptx"));
        writeAll(path, text);
        return path;
    }

    void expectStrip(const vyx::ScanLineBlock &b, int s, const Grid &g)
    {
        ASSERT_EQ(b.X.rows, g.rows);
        ASSERT_EQ(b.X.cols, b.colEnd - b.colStart + 1);
        int wrong = 0;
        for (int r = 0; r < g.rows; ++r)
            for (int i = 0; i < b.X.cols; ++i)
                wrong += b.X(r, i) != xAt(s, b.colStart + i) || b.Y(r, i) != r + 1 ||
                         b.Z(r, i) != 0.25 || b.valid(r, i) != 1 || b.reflectance(r, i) != 128;
        EXPECT_EQ(wrong, 0) << "scan " << s << " columns " << b.colStart << ".." << b.colEnd;
    }

    TempFolder folder;
};

TEST_P(PtxLargeFile, EveryCellReadsBackInStripsInAnyOrder)
{
    FormatSource reader("ptx");
    ASSERT_TRUE(reader.source);
    std::shared_ptr<ScanSource> source = reader.source;
    source->release();
    ScanSourceProperties p = ScanSource::getDefaultProperties();
    p.insert(QStringLiteral("ssp_ptx_order"), QString::fromLatin1(GetParam().order));
    source->setProperties(p);
    // About 12 MB: several of the pieces in which the file is counted.
    const QList<Grid> scans{{301, 1500}, {7, 5}};
    QStringList files{writeFile(scans, QLatin1String(GetParam().order) == QLatin1String("rc"))};
    ASSERT_EQ(source->open(files), 64);
    ASSERT_EQ(source->getScanCount(), 2);
    for (int s = 0; s < scans.size(); ++s) {
        const Grid &g = scans[s];
        int rows = 0, cols = 0;
        source->getRowsCols(s, rows, cols);
        ASSERT_EQ(rows, g.rows);
        ASSERT_EQ(cols, g.cols);
        ASSERT_EQ(source->loadScan(s), 64);
        // In order, then back to strips already read.
        QList<QPair<int, int>> strips;
        for (int c0 = 0; c0 < g.cols; c0 += 256)
            strips << qMakePair(c0, std::min(c0 + 255, g.cols - 1));
        strips << qMakePair(g.cols / 2, g.cols - 1) << qMakePair(1, 3) << qMakePair(0, 0);
        for (const auto &strip : strips) {
            auto block = std::make_shared<vyx::ScanLineBlock>();
            block->scanID = s;
            block->colStart = strip.first;
            block->colEnd = strip.second;
            ASSERT_EQ(source->readScanLineBlock(s, block), 64);
            ASSERT_TRUE(block);
            EXPECT_EQ(block->colStart, strip.first);
            EXPECT_EQ(block->colEnd, strip.second);
            expectStrip(*block, s, g);
        }
        source->finishReading();
        source->releaseScan(s);
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Orders, PtxLargeFile,
                         ::testing::Values(PtxOrderCase{"columnAfterColumn", "cr"},
                                           PtxOrderCase{"rowAfterRow", "rc"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A point order the reader does not know is refused when the file is opened,
// with the order named, rather than read as columns.
TEST(PtxPointOrder, UnknownOrderIsRefusedByName)
{
    FormatSource reader("ptx");
    ASSERT_TRUE(reader.source);
    std::shared_ptr<ScanSource> source = reader.source;
    source->release();
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("one.ptx"));
    writeAll(path, "1\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
                   "1 2 3 0.5\n");
    for (const char *order : {"xy", "CR", ""}) {
        SCOPED_TRACE(order);
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p.insert(QStringLiteral("ssp_ptx_order"), QString::fromLatin1(order));
        source->setProperties(p);
        LogCapture log;
        QStringList files{path};
        EXPECT_EQ(source->open(files), 0x400);
        EXPECT_EQ(source->getScanCount(), 0);
        EXPECT_TRUE(log.lines()
                        .join(QLatin1Char('\n'))
                        .contains(QStringLiteral("\"%1\"").arg(QString::fromLatin1(order))))
            << log.lines().join(QLatin1Char('\n')).toStdString();
    }
    ScanSourceProperties p = ScanSource::getDefaultProperties();
    p.insert(QStringLiteral("ssp_ptx_order"), QStringLiteral(" rc "));
    source->setProperties(p);
    QStringList files{path};
    EXPECT_EQ(source->open(files), 64);
}

// The reader keeps what it learnt of the last file over a release, for the
// second opening of a conversion; a file changed in between is read afresh.
// Files of many megabytes are counted in pieces on all cores; what is read
// back, from any point on, and the line numbers of damage must be those of a
// line-by-line count, with blank lines, CR LF line ends and a count line
// anywhere in the first pieces. Files of another shape (several clouds, a
// wrong count) are counted line by line.
struct BigCloudCase
{
    const char *name;
    const char *suffix;
    int points;                   // point lines written
    qint64 announced;             // count line, or -1 for none
    int leadingBlanks;            // blank lines before everything
    int clouds;                   // clouds the reader should find
    qint64 pointsInFirst;         // points of the first cloud, or -1 when it cannot be read
    bool lastLineEnd = true;      // false: the last point has no line end
    const char *header = nullptr; // a header line before everything
    // A header line between the count line and the points, and whether the
    // columns it names hold an intensity.
    const char *headerAfterCount = nullptr;
    bool intensity = true;
};

class PtsBigFile : public ::testing::TestWithParam<BigCloudCase>
{
};

TEST_P(PtsBigFile, CountsAndReadsBackAsALineByLineCount)
{
    const BigCloudCase &tc = GetParam();
    FormatSource reader("pts");
    ASSERT_TRUE(reader.source);
    std::shared_ptr<ScanSource> source = reader.source;
    source->setProperties(ScanSource::getDefaultProperties());
    TempFolder folder;
    QByteArray text(tc.leadingBlanks, '\n');
    text.reserve(tc.points * 48 + tc.leadingBlanks);
    if (tc.header)
        text += QByteArray(tc.header) + "\r\n# made by a test\n";
    if (tc.announced >= 0)
        text += QByteArray::number(tc.announced) + "\r\n";
    if (tc.headerAfterCount)
        text += QByteArray(tc.headerAfterCount) + "\r\n";
    // Point i sits on line lineOf[i].
    std::vector<qint64> lineOf(static_cast<size_t>(tc.points));
    qint64 line = tc.leadingBlanks + (tc.announced >= 0 ? 1 : 0) + (tc.header ? 2 : 0) +
                  (tc.headerAfterCount ? 1 : 0);
    for (int i = 0; i < tc.points; ++i) {
        text += QByteArray::number(i) + " " + QByteArray::number(i % 1000) +
                " 1.5 0.25000000000000000000\r\n";
        lineOf[size_t(i)] = ++line;
        if (i % 7777 == 3) {
            text += i % 2 ? "  \t\r\n" : "\n";
            ++line;
        }
    }
    if (!tc.lastLineEnd) {
        ASSERT_TRUE(text.endsWith("\r\n"));
        text.chop(2);
    }
    const QString path = folder.file(QStringLiteral("big.") + tc.suffix);
    ASSERT_TRUE(writeAll(path, text));
    QStringList files{path};
    const int opened = source->open(files);
    ASSERT_EQ(opened, 64);
    ASSERT_EQ(source->getScanCount(), tc.clouds);
    EXPECT_EQ(source->hasReflectance(0), tc.intensity);
    if (tc.pointsInFirst < 0) {
        LogCapture log;
        EXPECT_NE(source->loadScan(0), 64);
        EXPECT_TRUE(log.contains(QStringLiteral("truncated")));
        source->release();
        return;
    }
    int rows = 0, cols = 0;
    source->getRowsCols(0, rows, cols);
    ASSERT_EQ(cols, tc.pointsInFirst);
    ASSERT_EQ(source->loadScan(0), 64);
    for (const int from : {0, 1, 4095, 4096, 98765, int(tc.pointsInFirst) - 3}) {
        SCOPED_TRACE(from);
        auto block = std::make_shared<vyx::ScanLineBlock>();
        block->colStart = from;
        block->colEnd = from + 2;
        ASSERT_EQ(source->readScanLineBlock(0, block), 64);
        ASSERT_EQ(block->X.total(), 3u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(block->X(0, k), from + k);
            EXPECT_EQ(block->Y(0, k), (from + k) % 1000);
        }
    }
    source->release();

    // A damaged point far in is reported with its line; it alone is lost.
    const int damagedPoint = int(std::min<qint64>(tc.points, tc.pointsInFirst)) - 5000;
    const QByteArray needle =
        "\n" + QByteArray::number(damagedPoint) + " " + QByteArray::number(damagedPoint % 1000);
    const int at = text.indexOf(needle);
    ASSERT_GT(at, 0);
    text[at + 1] = 'x';
    ASSERT_TRUE(writeAll(path, text));
    ASSERT_EQ(source->open(files), 64);
    ASSERT_EQ(source->loadScan(0), 64);
    LogCapture log;
    QList<int> failures;
    qint64 valid = 0;
    for (;;) {
        auto block = std::make_shared<vyx::ScanLineBlock>();
        const int status = source->readScanLineBlock(0, block);
        if (status != 64) {
            failures << status;
            break;
        }
        if (block->X.empty())
            break;
        valid += cv::countNonZero(block->valid);
        const int k = damagedPoint - block->colStart;
        if (k >= 0 && k < int(block->X.total())) {
            EXPECT_EQ(block->valid(0, k), 0);
        }
    }
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_EQ(valid, tc.pointsInFirst - 1);
    EXPECT_TRUE(log.contains(QStringLiteral("line %1").arg(lineOf[size_t(damagedPoint)])))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    source->release();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PtsBigFile,
    ::testing::Values(
        BigCloudCase{"CountedCloud", "pts", 450000, 450000, 0, 1, 450000},
        BigCloudCase{"CloudWithoutCount", "xyz", 450000, -1, 0, 1, 450000},
        BigCloudCase{"CountAfterAPieceOfBlankLines", "pts", 400000, 400000, 5 << 20, 1, 400000},
        BigCloudCase{"CountBeyondThePoints", "pts", 400000, 400001, 0, 1, -1},
        BigCloudCase{"TwoClouds", "pts", 450000, 300000, 0, 2, 300000},
        BigCloudCase{"NoLineEndAtTheEnd", "xyz", 450000, -1, 0, 1, 450000, false},
        BigCloudCase{"HeaderLineBeforeACountedCloud", "pts", 450000, 450000, 0, 1, 450000, true,
                     "//X Y Z Intensity"},
        BigCloudCase{"HeaderLineBeforeACloud", "xyz", 450000, -1, 3, 1, 450000, true, "X Y Z I"},
        // The header after the count names a column that is no intensity.
        BigCloudCase{"HeaderLineAfterTheCount", "pts", 450000, 450000, 0, 1, 450000, true, nullptr,
                     "//X Y Z Classification", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The converter opens a cloud twice; the second open takes the counts of the
// first only while the file and the separator are unchanged.
TEST(PtsReopen, ChangedFileOrSeparatorIsCountedAgain)
{
    FormatSource reader("pts");
    ASSERT_TRUE(reader.source);
    std::shared_ptr<ScanSource> source = reader.source;
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("changing.xyz"));
    auto cloudText = [](int points, double x, char sep) {
        QByteArray t;
        for (int i = 0; i < points; ++i)
            t += QByteArray::number(x + i) + sep + "2" + sep + "3\n";
        return t;
    };
    const struct
    {
        const char *name;
        QByteArray text;
        const char *separator;
        int points;
        double x;
    } states[] = {{"first", cloudText(3, 1, ' '), " ", 3, 1},
                  {"same size", cloudText(3, 7, ' '), " ", 3, 7},
                  {"grown", cloudText(5, 20, ' '), " ", 5, 20},
                  {"commas", cloudText(5, 30, ','), ",", 5, 30},
                  {"same file, other separator", cloudText(5, 30, ','), ";", 0, 0},
                  // The blank is also the separator of a user who named none:
                  // a file split by commas is read as such.
                  {"same file, the blank", cloudText(5, 30, ','), " ", 5, 30}};
    for (const auto &state : states) {
        SCOPED_TRACE(state.name);
        if (readAll(path) != state.text) {
            ASSERT_TRUE(rewrite(path, state.text));
        }
        source->release();
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p.insert(QStringLiteral("ssp_xyzseparator"), QString::fromLatin1(state.separator));
        source->setProperties(p);
        QStringList files{path};
        const int opened = source->open(files);
        if (state.points == 0) {
            // Read with semicolons, "30,2,3" is no point at all.
            EXPECT_TRUE(opened != 64 || source->loadScan(0) != 64);
            continue;
        }
        ASSERT_EQ(opened, 64);
        int rows = 0, cols = 0;
        source->getRowsCols(0, rows, cols);
        EXPECT_EQ(cols, state.points);
        ASSERT_EQ(source->loadScan(0), 64);
        auto block = std::make_shared<vyx::ScanLineBlock>();
        block->colStart = 0;
        block->colEnd = -1;
        ASSERT_EQ(source->readScanLineBlock(0, block), 64);
        ASSERT_EQ(int(block->X.total()), state.points);
        EXPECT_EQ(block->X(0, 0), state.x);
        EXPECT_EQ(block->X(0, state.points - 1), state.x + state.points - 1);
    }
    source->release();
}

TEST(PtxReopen, ChangedFileIsCountedAgain)
{
    FormatSource reader("ptx");
    ASSERT_TRUE(reader.source);
    std::shared_ptr<ScanSource> source = reader.source;
    source->release();
    source->setProperties(ScanSource::getDefaultProperties());
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("changing.ptx"));
    auto scanText = [](int cols, double x) {
        QByteArray t = QByteArray::number(cols) +
                       "\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
        for (int c = 0; c < cols; ++c)
            t += QByteArray::number(x + c) + " 2 3 0.5\n";
        return t;
    };
    const struct
    {
        const char *name;
        QByteArray text;
        int cols;
        double x;
    } states[] = {{"first", scanText(3, 1), 3, 1},
                  {"same size", scanText(3, 7), 3, 7},
                  {"grown", scanText(5, 20), 5, 20}};
    for (const auto &state : states) {
        SCOPED_TRACE(state.name);
        ASSERT_TRUE(rewrite(path, state.text));
        source->release();
        QStringList files{path};
        ASSERT_EQ(source->open(files), 64);
        int rows = 0, cols = 0;
        source->getRowsCols(0, rows, cols);
        EXPECT_EQ(cols, state.cols);
        ASSERT_EQ(source->loadScan(0), 64);
        auto block = std::make_shared<vyx::ScanLineBlock>();
        block->scanID = 0;
        block->colStart = 0;
        block->colEnd = state.cols - 1;
        ASSERT_EQ(source->readScanLineBlock(0, block), 64);
        ASSERT_EQ(block->X.cols, state.cols);
        EXPECT_EQ(block->X(0, state.cols - 1), state.x + state.cols - 1);
        source->finishReading();
        source->releaseScan(0);
    }
}

// A binary file cut anywhere (in its header, before its points, inside its
// last point) fails with a read error at open or at reading, never with a
// crash or with points made up from missing bytes.
TEST_P(ScanSourceContract, TruncatedBinaryFileIsAReadError)
{
    if (!GetParam().bytes)
        GTEST_SKIP() << "text formats are covered by the damaged lines";
    const QByteArray whole = GetParam().bytes(GetParam().scans);
    const int pointBytes = GetParam().scans[0].cols; // at least one byte per point
    const struct
    {
        const char *name;
        int keep;
    } cuts[] = {{"in the header", 40},
                {"inside the last point", whole.size() - 1},
                {"a few points short", whole.size() - pointBytes}};
    const QString path = folder.file(QStringLiteral("cut.") + GetParam().suffix);
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.name);
        ASSERT_TRUE(writeAll(path, whole.left(cut.keep)));
        source->release();
        const int opened = openFixture(path);
        QList<int> failures;
        if (opened != 64)
            failures << opened;
        else
            failures = readEverything();
        EXPECT_TRUE(failures.contains(0x400)) << "opened " << opened;
    }
}
