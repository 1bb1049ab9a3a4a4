// Point files as other software writes them: header and comment lines,
// damaged lines among good ones, column layouts told by their values,
// intensities and colours in ranges the type does not say, and headers whose
// counts promise more than the file holds.

#include "PointFileFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "TextLineReader.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace {

// The reader plug-in of one format; the manager keeps it loaded.
struct Reader
{
    Reader(const char *suffix, char separator = ' ')
        : manager(std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR)))
    {
        if (!manager->loadPlugins())
            return;
        source = manager->getScanSource(QString::fromLatin1(suffix));
        if (!source)
            return;
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p.insert(QStringLiteral("ssp_xyzseparator"), QString(QLatin1Char(separator)));
        source->setProperties(p);
    }
    std::shared_ptr<ScanReaderPlugInManager> manager;
    std::shared_ptr<ScanSource> source;
};

// Every point of the first cloud of a file, with its validity.
struct Cloud
{
    int opened = 0;
    QList<int> failures;
    std::vector<std::array<double, 3>> xyz;
    std::vector<uchar> valid, reflectance;
    std::vector<cv::Vec3b> colour;
    bool hasReflectance = false, hasColour = false;
};

// Every block of the loaded scan id into c, cell after cell of each block,
// then the scan released; false when a block fails (its status in c.failures).
bool readBlocks(ScanSource &source, int id, Cloud &c)
{
    bool read = true;
    for (int guard = 0; guard < 100; ++guard) {
        auto block = std::make_shared<vyx::ScanLineBlock>();
        block->colStart = -1;
        block->colEnd = -1;
        const int status = source.readScanLineBlock(id, block);
        if (status != 64) {
            c.failures << status;
            read = false;
            break;
        }
        if (block->X.empty())
            break;
        const int cols = block->X.cols;
        for (int i = 0; i < int(block->X.total()); ++i) {
            const int r = i / cols, k = i % cols;
            c.xyz.push_back({block->X(r, k), block->Y(r, k), block->Z(r, k)});
            c.valid.push_back(block->valid(r, k));
            if (!block->reflectance.empty())
                c.reflectance.push_back(block->reflectance(r, k));
            if (!block->color.empty())
                c.colour.push_back(block->color(r, k));
        }
    }
    source.finishReading();
    source.releaseScan(id);
    return read;
}

Cloud readFirstCloud(ScanSource &source, const QString &path)
{
    Cloud c;
    QStringList files{path};
    c.opened = source.open(files);
    if (c.opened != 64)
        return c;
    c.hasReflectance = source.hasReflectance(0);
    c.hasColour = source.hasColor(0);
    const int loaded = source.loadScan(0);
    if (loaded != 64) {
        c.failures << loaded;
        return c;
    }
    readBlocks(source, 0, c);
    source.release();
    return c;
}

// A text cloud a test writes: cloud.<suffix> in a folder of its own, and the
// reader plug-in of its suffix reading with the separator given.
struct TextFile
{
    TextFile(const char *suffix, char separator, const QByteArray &text)
        : reader(suffix, separator),
          path(folder.file(QStringLiteral("cloud.") + QLatin1String(suffix))),
          written(writeAll(path, text))
    {}
    Cloud read() const { return readFirstCloud(*reader.source, path); }
    Reader reader;
    TempFolder folder;
    QString path;
    bool written;
};

// A line of one and a half million digits, longer than the reader reads at a
// time, then a damaged line.
const QByteArray kOverlongLine = "1 2 3\n" + QByteArray(1500000, '7') + "\n4 5\n7 8 9\n";

// Text clouds with lines that are no points: the points come back in order,
// a damaged line loses its own point (not valid) and is named in the log, as
// is every header line.
struct TextCase
{
    const char *name;
    const char *suffix;
    char separator;
    const char *text;
    std::vector<double> xs; // x of every point, NAN for a damaged one
    std::vector<int> namedLines;
    const char *said = nullptr; // in the log too, when given
};

class TextCloudLines : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(TextCloudLines, SkipsWhatIsNoPointAndNamesIt)
{
    const TextCase &tc = GetParam();
    const TextFile file(tc.suffix, tc.separator, tc.text);
    ASSERT_TRUE(file.reader.source);
    ASSERT_TRUE(file.written);
    LogCapture log;
    const Cloud c = file.read();
    ASSERT_EQ(c.opened, 64) << log.lines().join(QLatin1Char('\n')).toStdString();
    // Every point is handed out; a cloud of which more than 1 % of the point
    // lines were damaged then fails at its end, saying so.
    const auto damaged =
        std::count_if(tc.xs.begin(), tc.xs.end(), [](double x) { return std::isnan(x); });
    const bool tooMany = double(damaged) > 0.01 * double(tc.xs.size());
    EXPECT_EQ(c.failures, tooMany ? QList<int>{0x400} : QList<int>());
    EXPECT_EQ(log.contains(QStringLiteral("point lines are damaged and were skipped")), tooMany)
        << log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(c.xyz.size(), tc.xs.size());
    for (size_t i = 0; i < tc.xs.size(); ++i) {
        SCOPED_TRACE(i);
        if (std::isnan(tc.xs[i])) {
            EXPECT_EQ(c.valid[i], 0);
        } else {
            EXPECT_EQ(c.valid[i], 1);
            EXPECT_EQ(c.xyz[i][0], tc.xs[i]);
        }
    }
    for (int line : tc.namedLines)
        EXPECT_FALSE(log.lines()
                         .filter(QRegularExpression(QStringLiteral("line %1\\b").arg(line)))
                         .isEmpty())
            << "line " << line << " not named:\n"
            << log.lines().join(QLatin1Char('\n')).toStdString();
    if (tc.said) {
        EXPECT_TRUE(log.contains(QLatin1String(tc.said)))
            << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TextCloudLines,
    ::testing::Values(
        TextCase{"slashHeader",
                 "xyz",
                 ' ',
                 "//X Y Z R G B\n1 2 3 10 20 30\n4 5 6 40 50 60\n",
                 {1, 4},
                 {1}},
        TextCase{"commaHeader", "xyz", ',', "X,Y,Z\n1,2,3\n4,5,6\n", {1, 4}, {1}},
        TextCase{"hashComments",
                 "xyz",
                 ' ',
                 "# made by hand\n1 2 3\n# between\n4 5 6\n",
                 {1, 4},
                 {1, 3}},
        TextCase{
            "headerBeforePtsCount", "pts", ' ', "// scan 1\n2\n1 2 3 0\n4 5 6 0\n", {1, 4}, {1}},
        TextCase{"damagedMiddleLine", "xyz", ' ', "1 2 3\n4 5\n7 8 9\n", {1, NAN, 7}, {2}},
        TextCase{
            "lettersInTheMiddle", "pts", ' ', "3\n1 2 3 0\n4 5 6 x\n7 8 9 0\n", {1, NAN, 7}, {3}},
        TextCase{"cutLastLine", "xyz", ' ', "1 2 3\n4 5 6\n7 8", {1, 4, NAN}, {3}},
        TextCase{"byteOrderMark",
                 "xyz",
                 ' ',
                 "\xEF\xBB\xBF"
                 "1 2 3\n4 5 6\n",
                 {1, 4},
                 {}},
        TextCase{"byteOrderMarkBeforePtsCount",
                 "pts",
                 ' ',
                 "\xEF\xBB\xBF"
                 "2\n1 2 3 0\n4 5 6 0\n",
                 {1, 4},
                 {}},
        TextCase{"crLineEnds", "xyz", ' ', "1 2 3\r4 5 6\r7 8 9", {1, 4, 7}, {}},
        // Two points on one line to the reader: it names the line end.
        TextCase{"crAloneAmongLf",
                 "xyz",
                 ' ',
                 "1 2 3\n4 5 6\r7 8 9\n10 11 12\n",
                 {1, NAN, 10},
                 {2},
                 "it holds a CR line end where the file's lines end in LF"},
        TextCase{"lfAmongCrAlone",
                 "xyz",
                 ' ',
                 "1 2 3\r4 5 6\n7 8 9\r10 11 12\r",
                 {1, NAN, 10},
                 {2},
                 "it holds an LF where the file's lines end in a CR alone"},
        TextCase{"crLineEndsCommasAndHeader", "xyz", ' ', "X,Y,Z\r1,2,3\r4,5,6\r", {1, 4}, {1}},
        TextCase{"commasWithTheBlankSet", "xyz", ' ', "1,2,3\n4, 5, 6\n", {1, 4}, {}},
        TextCase{"separatorEndsEveryLine", "xyz", ',', "1,2,3,\n4,5,6,\n", {1, 4}, {}},
        TextCase{"semicolonEndsEveryLineWithTheBlankSet",
                 "pts",
                 ' ',
                 "2\n1;2;3;0;\n4;5;6;0;\n",
                 {1, 4},
                 {}},
        TextCase{"semicolonsWithTheBlankSet", "pts", ' ', "2\n1;2;3;0\n4;5;6;0\n", {1, 4}, {}},
        TextCase{
            "notANumber", "xyz", ' ', "1 2 3\nnan 5 6\ninf 1 1\n7 8 9\n", {1, NAN, NAN, 7}, {2, 3}},
        // As programs built with the Microsoft runtime print them.
        TextCase{"notANumberMicrosoftStyle",
                 "xyz",
                 ' ',
                 "1 2 3\n1.#QNAN 5 6\n4 -1.#IND00 6\n5 6 1.#INF\n7 8 9\n",
                 {1, NAN, NAN, NAN, 7},
                 {2, 3, 4}},
        // As spreadsheets of the locales with a decimal comma save them.
        TextCase{"decimalCommasBetweenSemicolons",
                 "xyz",
                 ' ',
                 "1,5;2,5;3,5\n4,25;5;-6,75\n",
                 {1.5, 4.25},
                 {},
                 "numbers written with a decimal comma"},
        // One whole-number point first reads under semicolons alone: the
        // reading most lines parse under decides, not the first that does.
        TextCase{"wholeNumberBeforeDecimalCommas",
                 "xyz",
                 ' ',
                 "12;12;1\n1,5;2,5;3,5\n4,25;5;-6,75\n",
                 {12, 1.5, 4.25},
                 {},
                 "numbers written with a decimal comma"},
        TextCase{"wholeNumberBeforeDecimalCommasWithSemicolonsSet",
                 "xyz",
                 ';',
                 "0;0;0\n1,5;2,5;3,5\n4,25;5;-6,75\n",
                 {0, 1.5, 4.25},
                 {},
                 "numbers written with a decimal comma"},
        // Lines of two exports pasted together.
        TextCase{"commasAndBlanksLineByLine",
                 "xyz",
                 ' ',
                 "1,2,3\n4 5 6\n7,8,9\n10 11 12\n",
                 {1, 4, 7, 10},
                 {},
                 "with as many numbers: both read"},
        // As spreadsheets export them.
        TextCase{"quotedNumbers",
                 "xyz",
                 ' ',
                 "\"X\",\"Y\",\"Z\"\n\"-15.097\",\"-9.675\",\"1.5\"\n\"2\",\"3\",\"4\"\n",
                 {-15.097, 2},
                 {1},
                 "numbers written in quotes"},
        TextCase{"decimalCommasWithSemicolonsSet",
                 "pts",
                 ';',
                 "2\n1,5;2;3;0\n-4,5;5;6;0\n",
                 {1.5, -4.5},
                 {},
                 "numbers written with a decimal comma"},
        // A line longer than any record is one damaged line: the lines
        // after it keep their numbers.
        TextCase{"overlongLine", "xyz", ' ', kOverlongLine.constData(), {1, NAN, NAN, 7}, {2, 3}},
        // Point lines beyond the count: read as a cloud of their own, and said.
        TextCase{"ptsCountShort",
                 "pts",
                 ' ',
                 "2\n1 2 3 0\n4 5 6 0\n7 8 9 0\n",
                 {1, 4},
                 {1, 4},
                 "announces 2 points, but more point lines follow them"}),
    [](const auto &info) { return std::string(info.param.name); });

// Columns beyond x y z: which are read is told by the values of the first
// points, today's reading where they leave it open.
struct LayoutCase
{
    const char *name;
    const char *suffix;
    const char *text;
    int reflectance; // of the first point, -1 for none
    int rgb[3];      // of the first point, {-1} for none
};

class TextCloudLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(TextCloudLayout, ReadsTheColumnsTheValuesShow)
{
    const LayoutCase &tc = GetParam();
    const TextFile file(tc.suffix, ' ', tc.text);
    ASSERT_TRUE(file.reader.source);
    ASSERT_TRUE(file.written);
    LogCapture log;
    const Cloud c = file.read();
    ASSERT_EQ(c.opened, 64) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(c.failures.isEmpty());
    ASSERT_EQ(c.xyz.size(), 2u);
    EXPECT_EQ(c.xyz[0][0], 1.0);
    EXPECT_EQ(c.xyz[1][2], 6.0);
    EXPECT_EQ(c.hasReflectance, tc.reflectance >= 0);
    if (tc.reflectance >= 0) {
        ASSERT_EQ(c.reflectance.size(), 2u);
        EXPECT_EQ(c.reflectance[0], tc.reflectance);
    }
    EXPECT_EQ(c.hasColour, tc.rgb[0] >= 0);
    if (tc.rgb[0] >= 0) {
        ASSERT_EQ(c.colour.size(), 2u);
        EXPECT_EQ(c.colour[0], cv::Vec3b(uchar(tc.rgb[0]), uchar(tc.rgb[1]), uchar(tc.rgb[2])));
    }
    EXPECT_TRUE(log.contains(QStringLiteral("points read as")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TextCloudLayout,
    ::testing::Values(
        LayoutCase{"normals", "xyz", "1 2 3 0 0 1\n4 5 6 0.6 -0.8 0\n", -1, {-1}},
        LayoutCase{"colours", "xyz", "1 2 3 10 20 30\n4 5 6 0 1 1\n", -1, {10, 20, 30}},
        LayoutCase{"coloursAndScalar",
                   "xyz",
                   "1 2 3 10 20 30 0.125\n4 5 6 40 50 60 1017.5\n",
                   -1,
                   {10, 20, 30}},
        LayoutCase{"intensityAndColours",
                   "xyz",
                   "1 2 3 100 10 20 30\n4 5 6 7 40 50 60\n",
                   100,
                   {10, 20, 30}},
        LayoutCase{"coloursAndClassification",
                   "xyz",
                   "1 2 3 100 200 50 2\n4 5 6 40 50 60 6\n",
                   -1,
                   {100, 200, 50}},
        LayoutCase{"headerNamesColoursAndClassification",
                   "xyz",
                   "x y z r g b classification\n1 2 3 10 20 30 150\n4 5 6 7 8 9 "
                   "200\n",
                   -1,
                   {10, 20, 30}},
        LayoutCase{"commentHeaderNamesIntensityAndColours",
                   "xyz",
                   "//X,Y,Z,Intensity,R,G,B\n1,2,3,100,10,20,2\n4,5,6,7,8,9,6\n",
                   100,
                   {10, 20, 2}},
        // A last column of small codes after a grey colour: an
        // intensity and the grey, not a colour and codes.
        LayoutCase{"intensityAndGrey", "xyz", "1 2 3 100 7 7 7\n4 5 6 150 9 9 9\n", 100, {7, 7, 7}},
        LayoutCase{"ptsWithNormals",
                   "pts",
                   "2\n1 2 3 2047 10 20 30 0 0 1\n4 5 6 -2048 40 50 60 1 0 0\n",
                   255,
                   {10, 20, 30}},
        // A header between the count line and the points decides as one before it.
        LayoutCase{"ptsCommentHeaderAfterTheCount",
                   "pts",
                   "2\n//X Y Z R G B Intensity\n1 2 3 5 11 252 7\n4 5 6 40 50 60 6\n",
                   7,
                   {5, 11, 252}},
        LayoutCase{"ptsHeaderAfterTheCount",
                   "pts",
                   "2\nx y z r g b intensity\n\n1 2 3 5 11 252 7\n4 5 6 40 50 60 6\n",
                   7,
                   {5, 11, 252}},
        // A header is a header wherever it stands before the first point;
        // without it these values read as an intensity and a colour.
        LayoutCase{"headerThenCommentLine",
                   "xyz",
                   "//X Y Z R G B Intensity\n// exported in metres\n1 2 3 5 11 252 100\n4 5 6 "
                   "40 50 60 120\n",
                   100,
                   {5, 11, 252}},
        LayoutCase{"quotedHeader",
                   "xyz",
                   "\"X\",\"Y\",\"Z\",\"R\",\"G\",\"B\",\"Intensity\"\n1,2,3,5,11,252,100\n4,5,6,"
                   "40,50,60,120\n",
                   100,
                   {5, 11, 252}},
        LayoutCase{"headerWithTrailingComment",
                   "xyz",
                   "X Y Z R G B Intensity # metres\n1 2 3 5 11 252 100\n4 5 6 40 50 60 120\n",
                   100,
                   {5, 11, 252}},
        // Colours in 0..1 are named with an f by their writers.
        LayoutCase{"headerNamesFloatColours",
                   "xyz",
                   "//X Y Z Rf Gf Bf Intensity\n1 2 3 0.2 0.4 1 100\n4 5 6 0 1 0.5 120\n",
                   100,
                   {51, 102, 255}},
        LayoutCase{"ptsHeaderThenCommentAfterTheCount",
                   "pts",
                   "2\nx y z r g b intensity\n# exported in metres\n1 2 3 5 11 252 100\n4 5 6 "
                   "40 50 60 120\n",
                   100,
                   {5, 11, 252}},
        LayoutCase{"commentThenHeaderThenComment",
                   "xyz",
                   "# scan 4\n//X,Y,Z,R,G,B,Intensity\n// metres\n1,2,3,5,11,252,100\n4,5,6,40,50,"
                   "60,120\n",
                   100,
                   {5, 11, 252}},
        // x y z r g b a, as programs that keep an alpha write it: opaque
        // everywhere, no intensity.
        LayoutCase{"alphaOfEveryPoint",
                   "xyz",
                   "1 2 3 10 20 30 255\n4 5 6 40 50 60 255\n",
                   -1,
                   {10, 20, 30}},
        // Every point blue: 255 last, yet after an intensity, not a colour.
        LayoutCase{"intensityThenOneColourEndingIn255",
                   "xyz",
                   "1 2 3 10 0 0 255\n4 5 6 200 0 0 255\n",
                   10,
                   {0, 0, 255}},
        // Every point red: a small last value, yet no class.
        LayoutCase{"intensityThenOneColourEndingInACode",
                   "xyz",
                   "1 2 3 40 255 0 0\n4 5 6 200 255 0 0\n",
                   40,
                   {255, 0, 0}},
        // Seven columns of a PTS file are x y z intensity r g b, whatever
        // the first points' values: a blue-saturated or dark scan start too.
        LayoutCase{"ptsSevenColumnsBlueSaturated",
                   "pts",
                   "2\n1 2 3 10 20 30 255\n4 5 6 40 50 60 255\n",
                   10,
                   {20, 30, 255}},
        LayoutCase{
            "ptsSevenColumnsDark", "pts", "2\n1 2 3 100 5 6 7\n4 5 6 120 8 9 10\n", 100, {5, 6, 7}},
        // A colour and a normal, as exports with normals write them.
        LayoutCase{"coloursAndNormals",
                   "xyz",
                   "1 2 3 10 20 30 0 0 1\n4 5 6 40 50 60 0.6 -0.8 0\n",
                   -1,
                   {10, 20, 30}},
        LayoutCase{"headerNamesColoursAndNormals",
                   "xyz",
                   "x y z r g b nx ny nz\n1 2 3 10 20 30 0 0 1\n4 5 6 40 50 60 1 0 0\n",
                   -1,
                   {10, 20, 30}}),
    [](const auto &info) { return std::string(info.param.name); });

// A cloud large enough to be counted on all cores takes its header from the
// lines before the first point as the line-by-line pass does, a comment line
// after the header or not.
struct LargeHeaderCase
{
    const char *name;
    const char *suffix;
    const char *head; // the lines before the first point
};

class TextCloudLayoutOnAllCores : public ::testing::TestWithParam<LargeHeaderCase>
{
};

TEST_P(TextCloudLayoutOnAllCores, HeaderDecidesEveryPoint)
{
    const LargeHeaderCase &tc = GetParam();
    // Beyond the 16 MiB from which a file of one cloud is counted in pieces.
    const int points = 650000;
    QByteArray text = tc.head;
    if (QByteArray(tc.suffix) == "pts")
        text = QByteArray::number(points) + "\n" + text;
    text.reserve(points * 32);
    for (int i = 0; i < points; ++i)
        text += QByteArray::number(i) + " 2 3 5 11 252 " + QByteArray::number(100 + i % 100) + "\n";
    const TextFile file(tc.suffix, ' ', text.constData());
    ASSERT_TRUE(file.reader.source);
    ASSERT_TRUE(file.written);
    LogCapture log;
    const Cloud c = file.read();
    ASSERT_EQ(c.opened, 64) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(c.failures.isEmpty());
    ASSERT_EQ(c.xyz.size(), size_t(points));
    ASSERT_EQ(c.colour.size(), size_t(points));
    ASSERT_EQ(c.reflectance.size(), size_t(points));
    int wrong = 0;
    for (int i = 0; i < points; ++i)
        wrong += c.colour[size_t(i)] != cv::Vec3b(5, 11, 252) ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(c.reflectance[0], 100);
    EXPECT_EQ(c.reflectance[99], 199);
    EXPECT_TRUE(log.contains(QStringLiteral("as the header line names them")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, TextCloudLayoutOnAllCores,
    ::testing::Values(LargeHeaderCase{"headerThenComment", "xyz",
                                      "//X Y Z R G B Intensity\n// exported in metres\n"},
                      LargeHeaderCase{"ptsHeaderThenCommentAfterTheCount", "pts",
                                      "X Y Z R G B Intensity\n# exported in metres\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// PLY intensities: the type says the range of bytes and 16-bit values only;
// floats hold 0..1 or raw counts, wide integers 8, 12 or 16 bits.
struct PlyIntensityCase
{
    const char *name;
    const char *type;
    const char *values[3];
    int expected[3];
};

class PlyIntensity : public ::testing::TestWithParam<PlyIntensityCase>
{
};

TEST_P(PlyIntensity, ScalesByTypeAndValues)
{
    const PlyIntensityCase &tc = GetParam();
    Reader reader("ply");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    QByteArray text = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
                      "property float y\nproperty float z\nproperty " +
                      QByteArray(tc.type) + " intensity\nend_header\n";
    for (int i = 0; i < 3; ++i)
        text += QByteArray::number(i + 1) + " 2 3 " + tc.values[i] + "\n";
    const QString path = folder.file(QStringLiteral("cloud.ply"));
    ASSERT_TRUE(writeAll(path, text));
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    ASSERT_EQ(c.reflectance.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.reflectance[size_t(i)], tc.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Types, PlyIntensity,
    ::testing::Values(
        PlyIntensityCase{"floatUnit", "float", {"0.2", "1", "0"}, {51, 255, 0}},
        PlyIntensityCase{"floatCounts", "float", {"10", "20", "30"}, {10, 20, 30}},
        PlyIntensityCase{"floatSixteenBit", "float", {"257", "65535", "0"}, {1, 255, 0}},
        PlyIntensityCase{"uchar", "uchar", {"200", "1", "0"}, {200, 1, 0}},
        PlyIntensityCase{"ushort", "ushort", {"65535", "257", "0"}, {255, 1, 0}},
        PlyIntensityCase{"intTwelveBit", "int", {"4095", "1000", "0"}, {255, 62, 0}},
        PlyIntensityCase{"intSixteenBit", "int", {"65535", "5000", "0"}, {255, 19, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// LAS colours are 16-bit by the format, 8-bit in the fields of many writers.
struct LasColourCase
{
    const char *name;
    int scale;  // stored value per 8-bit step
    int format; // point format
    const char *logged;
};

class LasColour : public ::testing::TestWithParam<LasColourCase>
{
};

TEST_P(LasColour, RangeFollowsTheValues)
{
    const LasColourCase &tc = GetParam();
    Reader reader("las");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    QList<fixtures::FilePoint> points;
    for (int i = 0; i < 4; ++i)
        points.append(
            {double(i), 1.0, 2.0, 0, {(10 + i) * tc.scale, 20 * tc.scale, 255 * tc.scale}});
    const QString path = folder.file(QStringLiteral("cloud.las"));
    ASSERT_TRUE(
        writeAll(path, fixtures::las(points, tc.format >= 6 ? 4 : 2, tc.format, 0.001, {0, 0, 0})));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    ASSERT_EQ(c.colour.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(c.colour[size_t(i)], cv::Vec3b(uchar(10 + i), 20, 255)) << i;
    EXPECT_TRUE(log.contains(QLatin1String(tc.logged)))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ranges, LasColour,
                         ::testing::Values(LasColourCase{"eightBit", 1, 2, "8-bit"},
                                           LasColourCase{"sixteenBit", 257, 3, "16-bit"},
                                           // 255 written as 65280, not 65535.
                                           LasColourCase{"sixteenBitShifted", 256, 3, "16-bit"},
                                           LasColourCase{"eightBitFormat7", 1, 7, "8-bit"}),
                         [](const auto &info) { return std::string(info.param.name); });

// LAS ranges come from every record, however many: one bright value among
// 300,000 dim ones makes them 16-bit, and nothing is clipped.
TEST(LasRangeOfAllRecords, OneBrightValueAmongManyWidensIt)
{
    Reader reader("las");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    const int count = 300000, bright = 30000;
    QList<fixtures::FilePoint> points;
    points.reserve(count);
    for (int i = 0; i < count; ++i)
        points.append({double(i % 100),
                       1.0,
                       2.0,
                       i == bright ? 65535 : 200,
                       {i == bright + 1 ? 65535 : 100, 20, 30}});
    const QString path = folder.file(QStringLiteral("cloud.las"));
    ASSERT_TRUE(writeAll(path, fixtures::las(points, 2, 2, 0.001, {0, 0, 0})));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    const std::string logText = log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(c.opened, 64);
    ASSERT_EQ(c.reflectance.size(), size_t(count));
    ASSERT_EQ(c.colour.size(), size_t(count));
    EXPECT_EQ(c.reflectance[0], 1); // 200 of 65535
    EXPECT_EQ(c.reflectance[bright], 255);
    EXPECT_EQ(c.colour[bright + 1], cv::Vec3b(255, 0, 0));
    EXPECT_EQ(c.colour[0], cv::Vec3b(0, 0, 0)); // 100, 20, 30 of 65535
    EXPECT_TRUE(log.contains(QStringLiteral("the largest of all 300000 points is 65535")))
        << logText;
    EXPECT_FALSE(log.contains(QStringLiteral("clipped"))) << logText;
}

// Counts of the elements before the vertices come from the file: one whose
// bytes wrap around to nothing must not move the vertices onto other bytes.
TEST(PlyHeaderCounts, ElementsBeyondTheFileAreRefused)
{
    Reader reader("ply");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    for (const char *count : {"2305843009213693952", "4611686018427387904", "1000"}) {
        SCOPED_TRACE(count);
        QByteArray text = "ply\nformat binary_little_endian 1.0\nelement junk " +
                          QByteArray(count) +
                          "\nproperty double a\nelement vertex 2\nproperty float x\n"
                          "property float y\nproperty float z\nend_header\n";
        for (int i = 0; i < 6; ++i)
            fixtures::putFloat(text, float(i), false);
        const QString path = folder.file(QStringLiteral("hostile.ply"));
        ASSERT_TRUE(writeAll(path, text));
        LogCapture log;
        const Cloud c = readFirstCloud(*reader.source, path);
        EXPECT_TRUE(c.opened != 64 || !c.failures.isEmpty());
        EXPECT_TRUE(c.xyz.empty());
        EXPECT_TRUE(log.contains(QStringLiteral("junk")))
            << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

// A PTX header claims the rows of its scan; the lines may say otherwise. The
// buffers of the parsing threads grow with the points parsed, so a small file
// claiming a million rows per column costs its own size, not a gigabyte.
TEST(PtxHeaderRows, ParsingBuffersGrowWithThePointsParsed)
{
    Reader reader("ptx");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    const int rows = 1 << 20;
    QByteArray text = "1\n" + QByteArray::number(rows) +
                      "\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
                      "1 2 3 0.5\n";
    text.reserve(text.size() + 2 * rows);
    for (int r = 1; r < rows; ++r)
        text += "1\n";
    const QString path = folder.file(QStringLiteral("claims.ptx"));
    ASSERT_TRUE(writeAll(path, text));
    PeakMemory peak;
    const qint64 before = peak.bytes();
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    EXPECT_EQ(c.failures, QList<int>{0x400});
    EXPECT_TRUE(log.contains(QStringLiteral("line 12")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    // The strip of one column of a million cells is the caller's: some 26 MB.
    EXPECT_LT(peak.bytes() - before, qint64(128) << 20);
}

// Intensities and colours of text clouds in the ranges the field writes them:
// told by the values of every point, not by the suffix.
struct TextRangeCase
{
    const char *name;
    const char *suffix;
    const char *text;
    std::vector<int> reflectance;   // of every point, empty for none
    std::vector<cv::Vec3b> colours; // of every point, empty for none
    const char *logged;
};

class TextCloudRanges : public ::testing::TestWithParam<TextRangeCase>
{
};

TEST_P(TextCloudRanges, ValuesMapOntoTheirWholeRange)
{
    const TextRangeCase &tc = GetParam();
    const TextFile file(tc.suffix, ' ', tc.text);
    ASSERT_TRUE(file.reader.source);
    ASSERT_TRUE(file.written);
    LogCapture log;
    const Cloud c = file.read();
    ASSERT_EQ(c.opened, 64) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(c.failures.isEmpty());
    EXPECT_EQ(std::vector<int>(c.reflectance.begin(), c.reflectance.end()), tc.reflectance);
    EXPECT_EQ(c.colour, tc.colours);
    EXPECT_TRUE(log.contains(QLatin1String(tc.logged)))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, TextCloudRanges,
    ::testing::Values(
        TextRangeCase{
            "ptsUnit", "pts", "3\n1 2 3 0\n2 2 3 0.5\n3 2 3 1\n", {0, 128, 255}, {}, "0..1"},
        TextRangeCase{
            "ptsBytes", "pts", "3\n1 2 3 0\n2 2 3 100\n3 2 3 255\n", {0, 100, 255}, {}, "0..255"},
        TextRangeCase{"ptsSignedTwelveBits",
                      "pts",
                      "3\n1 2 3 -2048\n2 2 3 0\n3 2 3 2047\n",
                      {0, 128, 255},
                      {},
                      "-2048..2047"},
        // Beyond a byte yet within the format's own range: the format's range.
        TextRangeCase{"ptsPositiveTwelveBits",
                      "pts",
                      "3\n1 2 3 0\n2 2 3 1000\n3 2 3 2047\n",
                      {128, 190, 255},
                      {},
                      "-2048..2047"},
        TextRangeCase{"xyzUnit", "xyz", "1 2 3 0\n2 2 3 0.5\n3 2 3 1\n", {0, 128, 255}, {}, "0..1"},
        TextRangeCase{
            "xyzBytes", "xyz", "1 2 3 0\n2 2 3 100\n3 2 3 255\n", {0, 100, 255}, {}, "0..255"},
        TextRangeCase{"xyzSignedTwelveBits",
                      "xyz",
                      "1 2 3 -2048\n2 2 3 0\n3 2 3 2047\n",
                      {0, 128, 255},
                      {},
                      "-2048..2047"},
        TextRangeCase{"xyzTwelveBits",
                      "xyz",
                      "1 2 3 0\n2 2 3 1000\n3 2 3 4095\n",
                      {0, 62, 255},
                      {},
                      "0..4095"},
        TextRangeCase{"xyzSixteenBits",
                      "xyz",
                      "1 2 3 0\n2 2 3 257\n3 2 3 65535\n",
                      {0, 1, 255},
                      {},
                      "0..65535"},
        TextRangeCase{"unitColours",
                      "xyz",
                      "1 2 3 0 0.5 1\n4 5 6 0.25 0.75 1\n",
                      {},
                      {cv::Vec3b(0, 128, 255), cv::Vec3b(64, 191, 255)},
                      "0..1"},
        TextRangeCase{"sixteenBitColours",
                      "xyz",
                      "1 2 3 0 257 65535\n4 5 6 65535 0 514\n",
                      {},
                      {cv::Vec3b(0, 1, 255), cv::Vec3b(255, 0, 2)},
                      "0..65535"},
        // No colour range holds values below 0: clipped, and said with their count.
        TextRangeCase{"negativeColours",
                      "xyz",
                      "1 2 3 -5 20 30\n4 5 6 40 50 60\n",
                      {},
                      {cv::Vec3b(0, 20, 30), cv::Vec3b(40, 50, 60)},
                      "colour values below 0, clipped to 0: 1 of 6"},
        TextRangeCase{"ptsSignedIntensityUnitColours",
                      "pts",
                      "2\n1 2 3 -2048 0 0.5 1\n4 5 6 2047 1 0.5 0\n",
                      {0, 255},
                      {cv::Vec3b(0, 128, 255), cv::Vec3b(255, 128, 0)},
                      "-2048..2047"}),
    [](const auto &info) { return std::string(info.param.name); });

// The range comes from every point of the cloud: dim first points do not
// decide it for the bright ones after them.
TEST(TextCloudRangeOfAllPoints, LaterPointsWidenTheRange)
{
    Reader reader("xyz");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    QByteArray text;
    const int points = 3 * int(LineMarks::kStride);
    for (int i = 0; i < points; ++i)
        text += QByteArray::number(i) + " 2 3 " + (i < points - 1 ? "0.25" : "200") + "\n";
    const QString path = folder.file(QStringLiteral("dim.xyz"));
    ASSERT_TRUE(writeAll(path, text));
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    ASSERT_EQ(c.reflectance.size(), size_t(points));
    EXPECT_EQ(c.reflectance.front(), 0);
    EXPECT_EQ(c.reflectance.back(), 200);
}

// Lines that hold no point the reader knows: the message says what it found
// (how many numbers, split by what) and what a point line holds.
struct RefusalCase
{
    const char *name;
    const char *suffix;
    char separator;
    QByteArray text;
    std::vector<const char *> said;
};

// ASCII text as 16-bit characters, without a byte order mark.
QByteArray utf16Text(const char *text, bool bigEndian)
{
    QByteArray out;
    for (const char *p = text; *p; ++p)
        out += bigEndian ? QByteArray(1, '\0') + *p : QByteArray(1, *p) + '\0';
    return out;
}

class TextCloudRefusals : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(TextCloudRefusals, SayWhatWasFoundAndWhatIsRead)
{
    const RefusalCase &tc = GetParam();
    const TextFile file(tc.suffix, tc.separator, tc.text);
    ASSERT_TRUE(file.reader.source);
    ASSERT_TRUE(file.written);
    LogCapture log;
    const Cloud c = file.read();
    EXPECT_TRUE(c.opened != 64 || !c.failures.isEmpty());
    EXPECT_TRUE(c.xyz.empty());
    for (const char *text : tc.said)
        EXPECT_TRUE(log.contains(QLatin1String(text)))
            << "not said: " << text << "\n"
            << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Files, TextCloudRefusals,
    ::testing::Values(RefusalCase{"utf16Text",
                                  "xyz",
                                  ' ',
                                  // Its byte order mark; the zero byte after "1" ends the text.
                                  "\xFF\xFE"
                                  "1",
                                  {"the file is UTF-16 text"}},
                      RefusalCase{"utf16LittleEndianWithoutMark",
                                  "xyz",
                                  ' ',
                                  utf16Text("1 2 3\n4 5 6\n", false),
                                  {"the file is UTF-16 text"}},
                      RefusalCase{"utf16BigEndianWithoutMark",
                                  "pts",
                                  ' ',
                                  utf16Text("2\n1 2 3 0\n4 5 6 0\n", true),
                                  {"the file is UTF-16 text"}},
                      RefusalCase{"fiveColumns",
                                  "xyz",
                                  ' ',
                                  "1 2 3 4 5\n6 7 8 9 10\n",
                                  {"line 1", "holds 5 numbers separated by blanks",
                                   "3 numbers (x y z)", "10 (x y z intensity r g b and a normal)"}},
                      RefusalCase{
                          "nineColumnsWithoutANormal",
                          "pts",
                          ' ',
                          "1\n1 2 3 4 5 6 7 8 9\n",
                          {"line 2", "holds 9 numbers", "no normal", "4 (x y z intensity)"}},
                      RefusalCase{"decimalCommas",
                                  "xyz",
                                  ' ',
                                  "1,5 2,5 3,5\n",
                                  {"line 1", "1,5 2,5 3,5", "decimal comma", "separated by blanks",
                                   "--sepa ';'"}},
                      RefusalCase{"semicolonsWithCommasSet",
                                  "xyz",
                                  ',',
                                  "1;2;3\n4;5;6\n",
                                  {"line 1", "1;2;3", "separated by commas"}},
                      RefusalCase{"fiveColumnsOfCommasWithTheBlankSet",
                                  "xyz",
                                  ' ',
                                  "1,2,3,4,5\n",
                                  {"holds 5 numbers separated by commas"}},
                      RefusalCase{"commasWithCommasAndFiveColumns",
                                  "xyz",
                                  ',',
                                  "1,2,3,4,5\n",
                                  {"holds 5 numbers separated by commas"}}),
    [](const auto &info) { return std::string(info.param.name); });

// PLY intensities and colours in every encoding: bytes and 16-bit values by
// their type, floating and wide integer values by the range they show.
const char *const kLittle = "binary_little_endian";
const char *const kBig = "binary_big_endian";

struct PlyRangeCase
{
    const char *name;
    const char *format; // ascii, binary_little_endian, binary_big_endian
    const char *type;
    bool colour; // red, green and blue all hold the value, else intensity
    double values[3];
    int expected[3];
    const char *channels = "red green blue"; // the names of the colour properties
};

void putScalar(QByteArray &out, const QByteArray &type, double v, bool ascii, bool big)
{
    if (ascii) {
        out += " " + QByteArray::number(v);
    } else if (type == "float") {
        fixtures::putFloat(out, float(v), big);
    } else if (type == "double") {
        fixtures::putDouble(out, v, big);
    } else if (type == "uchar") {
        out.append(char(uchar(v)));
    } else if (type == "ushort") {
        fixtures::put(out, quint16(v), big);
    } else if (type == "int") {
        fixtures::put(out, qint32(v), big);
    }
}

// The start of a PLY header of three vertices with a float position.
QByteArray plyThreeVertices(const char *format)
{
    return "ply\nformat " + QByteArray(format) +
           " 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
}

struct PlyProperty
{
    QByteArray type, name;
};

// A PLY file of three vertices in format: a float position (x from xs, y 2
// and z 3), then the properties given, whose values for vertex i and
// property k are value(i, k).
QByteArray plyThreeVertexFile(const char *format, const std::array<double, 3> &xs,
                              const std::vector<PlyProperty> &properties,
                              const std::function<double(int, int)> &value)
{
    const bool ascii = QByteArray(format) == "ascii";
    const bool big = QByteArray(format) == "binary_big_endian";
    QByteArray text = plyThreeVertices(format);
    for (const PlyProperty &p : properties)
        text += "property " + p.type + " " + p.name + "\n";
    text += "end_header\n";
    for (int i = 0; i < 3; ++i) {
        for (double xyz : {xs[size_t(i)], 2.0, 3.0})
            putScalar(text, "float", xyz, ascii, big);
        for (int k = 0; k < int(properties.size()); ++k)
            putScalar(text, properties[size_t(k)].type, value(i, k), ascii, big);
        if (ascii)
            text += "\n";
    }
    return text;
}

class PlyValueRanges : public ::testing::TestWithParam<PlyRangeCase>
{
};

TEST_P(PlyValueRanges, MapOntoTheBytes)
{
    const PlyRangeCase &tc = GetParam();
    Reader reader("ply");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    const QByteArray type(tc.type);
    std::vector<PlyProperty> properties;
    if (tc.colour) {
        for (const QByteArray &channel : QByteArray(tc.channels).split(' '))
            properties.push_back({type, channel});
    } else {
        properties.push_back({type, "intensity"});
    }
    const QString path = folder.file(QStringLiteral("cloud.ply"));
    ASSERT_TRUE(writeAll(path, plyThreeVertexFile(tc.format, {1, 2, 3}, properties,
                                                  [&](int i, int) { return tc.values[i]; })));
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    ASSERT_TRUE(c.failures.isEmpty());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (tc.colour) {
            ASSERT_EQ(c.colour.size(), 3u);
            const uchar v = uchar(tc.expected[i]);
            EXPECT_EQ(c.colour[size_t(i)], cv::Vec3b(v, v, v));
        } else {
            ASSERT_EQ(c.reflectance.size(), 3u);
            EXPECT_EQ(c.reflectance[size_t(i)], tc.expected[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, PlyValueRanges,
    ::testing::Values(
        PlyRangeCase{
            "asciiFloatSignedIntensity", "ascii", "float", false, {-2048, 0, 2047}, {0, 128, 255}},
        PlyRangeCase{
            "littleFloatSignedIntensity", kLittle, "float", false, {-2048, 0, 2047}, {0, 128, 255}},
        PlyRangeCase{"bigDoubleUnitIntensity", kBig, "double", false, {0, 0.5, 1}, {0, 128, 255}},
        PlyRangeCase{
            "asciiFloatByteColours", "ascii", "float", true, {10, 200, 255}, {10, 200, 255}},
        PlyRangeCase{
            "littleFloatByteColours", kLittle, "float", true, {10, 200, 255}, {10, 200, 255}},
        PlyRangeCase{"bigFloatUnitColours", kBig, "float", true, {0, 0.5, 1}, {0, 128, 255}},
        PlyRangeCase{
            "littleDoubleUnitColours", kLittle, "double", true, {0.25, 0.5, 1}, {64, 128, 255}},
        PlyRangeCase{"littleIntByteColours", kLittle, "int", true, {1, 100, 255}, {1, 100, 255}},
        PlyRangeCase{
            "littleIntNegativeColours", kLittle, "int", true, {-5, 100, 255}, {0, 100, 255}},
        PlyRangeCase{"bigUshortColours", kBig, "ushort", true, {257, 0, 65535}, {1, 0, 255}},
        PlyRangeCase{"asciiColoursNamedByLetter",
                     "ascii",
                     "uchar",
                     true,
                     {10, 200, 255},
                     {10, 200, 255},
                     "r g b"},
        // Float colours of 0..1 under the names some exporters give them.
        PlyRangeCase{"littleFloatUnitColoursNamedRfGfBf",
                     kLittle,
                     "float",
                     true,
                     {0, 0.5, 1},
                     {0, 128, 255},
                     "Rf Gf Bf"},
        // 8-bit colours shifted into 16 bits: 255 as 65280.
        PlyRangeCase{"littleUshortShiftedColours",
                     kLittle,
                     "ushort",
                     true,
                     {256, 33024, 65280},
                     {1, 129, 255}},
        // 16-bit fields holding 8-bit colours, as many writers fill them.
        PlyRangeCase{
            "littleUshortByteColours", kLittle, "ushort", true, {0, 100, 255}, {0, 100, 255}},
        PlyRangeCase{"asciiUshortByteColours", "ascii", "ushort", true, {0, 7, 255}, {0, 7, 255}},
        PlyRangeCase{"asciiUcharColours", "ascii", "uchar", true, {1, 100, 255}, {1, 100, 255}}),
    [](const auto &info) { return std::string(info.param.name); });

// Properties named like a colour or an intensity that the reader does not
// take are named in the log, not dropped without a word; scalar fields of
// other names say nothing.
struct PlyUnreadCase
{
    const char *name;
    std::vector<PlyProperty> properties;
    const char *named; // the names the log line lists, nullptr for no line
    bool colour;       // a colour is read all the same
};

class PlyUnreadProperties : public ::testing::TestWithParam<PlyUnreadCase>
{
};

TEST_P(PlyUnreadProperties, AreNamedInTheLog)
{
    const PlyUnreadCase &tc = GetParam();
    Reader reader("ply");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("cloud.ply"));
    ASSERT_TRUE(writeAll(path, plyThreeVertexFile("ascii", {1, 2, 3}, tc.properties,
                                                  [](int, int k) { return 10.0 * (k + 1); })));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    const std::string logText = log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(c.opened, 64) << logText;
    EXPECT_EQ(c.hasColour, tc.colour);
    const QStringList said = log.lines().filter(QStringLiteral("not read:"));
    if (!tc.named) {
        EXPECT_TRUE(said.isEmpty()) << logText;
        return;
    }
    ASSERT_EQ(said.size(), 1) << logText;
    EXPECT_TRUE(said.first().contains(QStringLiteral("not read: %1 (").arg(tc.named))) << logText;
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlyUnreadProperties,
    ::testing::Values(
        PlyUnreadCase{"packedColour", {{"uint", "rgb"}}, "rgb", false},
        PlyUnreadCase{
            "prefixedChannels",
            {{"uchar", "scalar_Red"}, {"uchar", "scalar_Green"}, {"uchar", "scalar_Blue"}},
            "scalar_Red scalar_Green scalar_Blue",
            false},
        PlyUnreadCase{
            "twoChannelsOfThree", {{"uchar", "red"}, {"uchar", "green"}}, "red green", false},
        PlyUnreadCase{"secondColourBesideTheFirst",
                      {{"uchar", "red"},
                       {"uchar", "green"},
                       {"uchar", "blue"},
                       {"float", "color_r"},
                       {"float", "Intensity_2"}},
                      "color_r Intensity_2",
                      true},
        PlyUnreadCase{"otherScalarsSayNothing",
                      {{"float", "filtered"}, {"float", "scan_angle"}, {"uchar", "alpha"}},
                      nullptr,
                      false}),
    [](const auto &info) { return std::string(info.param.name); });

// PLY vertices as other software writes them: positions that are no number,
// scalar fields by the dozen before the intensity.
struct PlyVertexCase
{
    const char *name;
    const char *format;
    int scalars; // float properties between the position and the intensity
    double xs[3];
    std::vector<int> valid;
    const char *said; // in the log, or nullptr
};

class PlyVertices : public ::testing::TestWithParam<PlyVertexCase>
{
};

TEST_P(PlyVertices, ReadAsTheHeaderLaysThemOut)
{
    const PlyVertexCase &tc = GetParam();
    Reader reader("ply");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    std::vector<PlyProperty> properties;
    for (int k = 0; k < tc.scalars; ++k)
        properties.push_back({"float", "scalar_" + QByteArray::number(k)});
    properties.push_back({"uchar", "intensity"});
    const QString path = folder.file(QStringLiteral("cloud.ply"));
    ASSERT_TRUE(writeAll(path, plyThreeVertexFile(tc.format, {tc.xs[0], tc.xs[1], tc.xs[2]},
                                                  properties, [&](int i, int k) {
                                                      return k < tc.scalars ? 0.5 * k : 100.0 + i;
                                                  })));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    const std::string logText = log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(c.opened, 64) << logText;
    ASSERT_TRUE(c.failures.isEmpty()) << logText;
    EXPECT_EQ(std::vector<int>(c.valid.begin(), c.valid.end()), tc.valid);
    ASSERT_EQ(c.reflectance.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (!c.valid[i])
            continue;
        EXPECT_EQ(c.xyz[i][0], tc.xs[i]);
        EXPECT_EQ(c.reflectance[i], 100 + int(i));
    }
    if (tc.said) {
        EXPECT_TRUE(log.contains(QLatin1String(tc.said))) << logText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vertices, PlyVertices,
    ::testing::Values(
        PlyVertexCase{"notANumberAscii",
                      "ascii",
                      0,
                      {1, NAN, 3},
                      {1, 0, 1},
                      "not a finite number (NaN or infinite), read as no point: 1 of 3"},
        PlyVertexCase{"infiniteBinary",
                      "binary_little_endian",
                      0,
                      {HUGE_VAL, 2, -HUGE_VAL},
                      {0, 1, 0},
                      "not a finite number (NaN or infinite), read as no point: 2 of 3"},
        PlyVertexCase{"seventyScalarsAscii", "ascii", 70, {1, 2, 3}, {1, 1, 1}, nullptr},
        PlyVertexCase{
            "seventyScalarsBigEndian", "binary_big_endian", 70, {1, 2, 3}, {1, 1, 1}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// LAS intensities are 16-bit by the format, 8-bit in the fields of many
// writers; a range the user sets wins over the values.
struct LasIntensityCase
{
    const char *name;
    int minor;
    int format;
    int values[3];
    int userMax; // "ssp_lasmaxInt", 0 for the default
    int expected[3];
    const char *logged;
};

class LasIntensity : public ::testing::TestWithParam<LasIntensityCase>
{
};

TEST_P(LasIntensity, RangeFollowsTheValues)
{
    const LasIntensityCase &tc = GetParam();
    Reader reader("las");
    ASSERT_TRUE(reader.source);
    if (tc.userMax > 0) {
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p.insert(QStringLiteral("ssp_lasmaxInt"), tc.userMax);
        reader.source->setProperties(p);
    }
    TempFolder folder;
    QList<fixtures::FilePoint> points;
    for (int i = 0; i < 3; ++i)
        points.append({double(i), 1.0, 2.0, tc.values[i], {10, 20, 30}});
    const QString path = folder.file(QStringLiteral("cloud.las"));
    ASSERT_TRUE(writeAll(path, fixtures::las(points, tc.minor, tc.format, 0.001, {0, 0, 0})));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    ASSERT_EQ(c.reflectance.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.reflectance[size_t(i)], tc.expected[i]) << i;
    EXPECT_TRUE(log.contains(QLatin1String(tc.logged)))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, LasIntensity,
    ::testing::Values(
        LasIntensityCase{"eightBitLas12Format2",
                         2,
                         2,
                         {0, 100, 255},
                         0,
                         {0, 100, 255},
                         "intensities read as 8-bit"},
        LasIntensityCase{"eightBitLas12Format0",
                         2,
                         0,
                         {0, 100, 255},
                         0,
                         {0, 100, 255},
                         "intensities read as 8-bit"},
        LasIntensityCase{
            "eightBitLas14Format6", 4, 6, {1, 2, 3}, 0, {1, 2, 3}, "intensities read as 8-bit"},
        LasIntensityCase{
            "sixteenBit", 2, 3, {0, 25700, 65535}, 0, {0, 100, 255}, "intensities read as 16-bit"},
        LasIntensityCase{"userRangeWins",
                         2,
                         2,
                         {0, 2000, 4095},
                         4095,
                         {0, 125, 255},
                         "intensities read as 16-bit"},
        LasIntensityCase{"beyondTheUserRangeIsSaid",
                         2,
                         2,
                         {0, 500, 4095},
                         1000,
                         {0, 128, 255},
                         "intensities beyond the range 0..1000 they were read from, clipped to "
                         "it: 1 of 3 points"}),
    [](const auto &info) { return std::string(info.param.name); });

// The range of a PLY float intensity comes from every vertex: dark first
// vertices do not decide it for the bright ones after them.
TEST(PlyRangeOfAllVertices, LaterVerticesWidenTheRange)
{
    Reader reader("ply");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    const int dark = 1 << 16, vertices = dark + 2;
    QByteArray text = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                      QByteArray::number(vertices) +
                      "\nproperty float x\nproperty float y\nproperty float z\n"
                      "property float intensity\nend_header\n";
    for (int i = 0; i < vertices; ++i) {
        for (float v : {float(i), 2.0f, 3.0f, i < dark ? 10.0f : 60000.0f})
            fixtures::putFloat(text, v, false);
    }
    const QString path = folder.file(QStringLiteral("dark.ply"));
    ASSERT_TRUE(writeAll(path, text));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64);
    ASSERT_EQ(c.reflectance.size(), size_t(vertices));
    EXPECT_EQ(c.reflectance.front(), 0);  // 10 of 0..65535
    EXPECT_EQ(c.reflectance.back(), 233); // 60000 of 0..65535
    EXPECT_TRUE(log.contains(QStringLiteral("0..65535")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

// LAS point counts against the records the file holds: what the header
// counts is read, and more records than that are said.
struct LasCountCase
{
    const char *name;
    int minor, format;
    int records;      // written after the header
    qint64 counted;   // the count the header gives (legacy and 64-bit fields alike)
    int extended;     // bytes of extended records after the points (1.4), 0 for none
    const char *said; // in the log, or nullptr when nothing is to be said
    // The header leaves the extended records' start at 0, as some writers do.
    bool extendedStartUnset = false;
};

class LasPointCount : public ::testing::TestWithParam<LasCountCase>
{
};

TEST_P(LasPointCount, ReadsWhatTheHeaderCountsAndSaysWhatIsMore)
{
    const LasCountCase &tc = GetParam();
    Reader reader("las");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    QList<fixtures::FilePoint> points;
    for (int i = 0; i < tc.records; ++i)
        points.append({double(i), 1.0, 2.0, 100, {10, 20, 30}});
    QByteArray bytes = fixtures::las(points, tc.minor, tc.format, 0.001, {0, 0, 0});
    uchar *h = reinterpret_cast<uchar *>(bytes.data());
    if (tc.format < 6)
        qToLittleEndian<quint32>(quint32(tc.counted), h + 107);
    if (tc.minor >= 4)
        qToLittleEndian<quint64>(quint64(tc.counted), h + 247);
    if (tc.extended > 0 && tc.extendedStartUnset) {
        // One record as the format lays it out: reserved 0, user id, record
        // id, the length after its 60-byte header, a description.
        qToLittleEndian<quint32>(1, h + 243);
        QByteArray record(60, '\0');
        std::memcpy(record.data() + 2, "LASF_Spec", 9);
        qToLittleEndian<quint64>(quint64(tc.extended - 60),
                                 reinterpret_cast<uchar *>(record.data()) + 20);
        bytes += record + QByteArray(tc.extended - 60, 'e');
    } else if (tc.extended > 0) {
        qToLittleEndian<quint64>(quint64(bytes.size()), h + 235);
        qToLittleEndian<quint32>(1, h + 243);
        bytes += QByteArray(tc.extended, 'e');
    }
    const QString path = folder.file(QStringLiteral("cloud.las"));
    ASSERT_TRUE(writeAll(path, bytes));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    ASSERT_EQ(c.opened, 64) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(c.failures.isEmpty());
    ASSERT_EQ(qint64(c.xyz.size()), tc.counted);
    for (size_t i = 0; i < c.xyz.size(); ++i)
        EXPECT_EQ(c.xyz[i][0], double(i));
    if (tc.said)
        EXPECT_TRUE(log.contains(QLatin1String(tc.said)))
            << log.lines().join(QLatin1Char('\n')).toStdString();
    else
        EXPECT_FALSE(log.contains(QStringLiteral("point records")))
            << log.lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LasPointCount,
    ::testing::Values(
        LasCountCase{"sixtyFourBitCountBelowTheRecords", 4, 6, 50, 40, 0,
                     "the header counts 40 points and those are read, yet the file holds 50 point "
                     "records"},
        LasCountCase{"legacyCountBelowTheRecords", 2, 0, 50, 40, 0, "holds 50 point records"},
        LasCountCase{"headerCountsNone", 2, 0, 50, 0, 0,
                     "the header counts no points, yet the file holds 50 point records"},
        LasCountCase{"countMatches", 2, 3, 50, 50, 0, nullptr},
        // Extended records after the points are no points.
        LasCountCase{"extendedRecordsAfterThePoints", 4, 6, 50, 50, 300, nullptr},
        LasCountCase{"extendedRecordsWithoutTheirStart", 4, 6, 50, 50, 300,
                     "extended records follow the points", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A PTX scan of cols x rows cells: the header (the scanner's frame, then the
// transform) and the cells' lines, every line ended by eol.
QByteArray ptxText(int cols, int rows, const char *frame, const char *transform,
                   const std::vector<const char *> &cells, const char *eol = "\n")
{
    QByteArray text =
        QByteArray::number(cols) + "\n" + QByteArray::number(rows) + "\n" + frame + transform;
    for (const char *cell : cells)
        text += QByteArray(cell) + "\n";
    return text.replace("\n", eol);
}

const char *const kOrigin = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";

// One row of cells, the scanner at the origin.
QByteArray ptxScan(const char *transform, const std::vector<const char *> &cells)
{
    return ptxText(int(cells.size()), 1, kOrigin, transform, cells);
}

// PTX cells as other software writes them: a cell at 0 0 0 or with a
// coordinate that is no number holds no return, and intensities beyond the
// format's 0..1 are clipped with a word; a transform that is no number
// refuses the scan and names its line.
const char *const kIdentity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

struct PtxCellCase
{
    const char *name;
    const char *transform;
    std::vector<const char *> cells;     // one row of cells
    std::vector<int> valid;              // of every cell, empty when the scan is refused
    std::vector<int> reflectance;        // of every valid cell
    const char *said;                    // in the log, or nullptr when nothing is to be said
    std::vector<cv::Vec3b> colours = {}; // of every valid cell, when given
};

class PtxCells : public ::testing::TestWithParam<PtxCellCase>
{
};

TEST_P(PtxCells, ReadAsTheFormatMeansThem)
{
    const PtxCellCase &tc = GetParam();
    Reader reader("ptx");
    ASSERT_TRUE(reader.source);
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("scan.ptx"));
    ASSERT_TRUE(writeAll(path, ptxScan(tc.transform, tc.cells)));
    LogCapture log;
    const Cloud c = readFirstCloud(*reader.source, path);
    const std::string logText = log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(c.opened, 64) << logText;
    if (tc.valid.empty()) {
        EXPECT_FALSE(c.failures.isEmpty());
        EXPECT_TRUE(c.xyz.empty());
    } else {
        EXPECT_TRUE(c.failures.isEmpty()) << logText;
        EXPECT_EQ(std::vector<int>(c.valid.begin(), c.valid.end()), tc.valid);
        std::vector<int> reflectance;
        for (size_t i = 0; i < c.valid.size() && i < c.reflectance.size(); ++i)
            if (c.valid[i])
                reflectance.push_back(c.reflectance[i]);
        EXPECT_EQ(reflectance, tc.reflectance);
        if (!tc.colours.empty()) {
            std::vector<cv::Vec3b> colours;
            for (size_t i = 0; i < c.valid.size() && i < c.colour.size(); ++i)
                if (c.valid[i])
                    colours.push_back(c.colour[i]);
            EXPECT_EQ(colours, tc.colours);
        }
    }
    if (tc.said)
        EXPECT_TRUE(log.contains(QLatin1String(tc.said))) << logText;
    else
        EXPECT_FALSE(log.contains(QStringLiteral("PTXScanSource"))) << logText;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, PtxCells,
    ::testing::Values(
        PtxCellCase{"originIsNoReturn",
                    kIdentity,
                    {"1 1 1 0.5", "0 0 0 0.5", "2 2 2 1"},
                    {1, 0, 1},
                    {128, 255},
                    nullptr},
        PtxCellCase{"notANumberIsNoReturn",
                    kIdentity,
                    {"1 1 1 0.5", "nan nan nan 0.5", "2 2 nan 0", "3 3 3 0"},
                    {1, 0, 0, 1},
                    {128, 0},
                    "read as cells without a return: 2"},
        PtxCellCase{"notANumberMicrosoftStyle",
                    kIdentity,
                    {"1.#QNAN 1.#QNAN 1.#QNAN 0.5", "1 1 1 0.5"},
                    {0, 1},
                    {128},
                    "read as cells without a return: 1"},
        // Intensities and colours in the range their values show, as other
        // readers take them; no mask of 0 and 255, no black.
        PtxCellCase{"byteIntensities",
                    kIdentity,
                    {"1 1 1 0", "2 2 2 7", "3 3 3 100", "4 4 4 255"},
                    {1, 1, 1, 1},
                    {0, 7, 100, 255},
                    "intensities read from the range 0..255"},
        PtxCellCase{"signedTwelveBitIntensities",
                    kIdentity,
                    {"1 1 1 -2048", "2 2 2 0", "3 3 3 2047"},
                    {1, 1, 1},
                    {0, 128, 255},
                    "intensities read from the range -2048..2047"},
        // A rounding past the format's 1 is clipped, not taken as 0..255.
        PtxCellCase{"unitIntensitiesPrintedPastOne",
                    kIdentity,
                    {"1 1 1 0.5", "2 2 2 1.0004"},
                    {1, 1},
                    {128, 255},
                    "intensities outside 0..1, the range read from a sample of its cells, "
                    "clipped to it: 1 of 2"},
        PtxCellCase{"sixteenBitColours",
                    kIdentity,
                    {"1 1 1 0.5 0 32896 65535", "2 2 2 0.5 65535 257 0", "0 0 0 0.5 9 9 9"},
                    {1, 1, 0},
                    {128, 128},
                    "colours read from the range 0..65535",
                    {cv::Vec3b(0, 128, 255), cv::Vec3b(255, 1, 0)}},
        PtxCellCase{"unitColours",
                    kIdentity,
                    {"1 1 1 0.5 0 0.5 1", "2 2 2 0.5 1 0.25 0"},
                    {1, 1},
                    {128, 128},
                    "colours read from the range 0..1",
                    {cv::Vec3b(0, 128, 255), cv::Vec3b(255, 64, 0)}},
        PtxCellCase{"byteColours",
                    kIdentity,
                    {"1 1 1 0.5 0 128 255", "2 2 2 0.5 30 20 10"},
                    {1, 1},
                    {128, 128},
                    nullptr,
                    {cv::Vec3b(0, 128, 255), cv::Vec3b(30, 20, 10)}},
        PtxCellCase{"transformNotANumber",
                    "1 0 0 0\n0 1 0 0\n0 0 nan 0\n0 0 0 1\n",
                    {"1 1 1 0.5", "2 2 2 0.5"},
                    {},
                    {},
                    "transform in the header at line 9"}),
    [](const auto &info) { return std::string(info.param.name); });

// Whole PTX files as other software writes them: poses in either form, scans
// of no cells among others, lines ending in CRs, x y z alone; what cannot be
// read is refused naming its cause and line.

// Standing at (100, 200, 10), turned +30 degrees about z.
const char *const kTurnedFrame = "100 200 10\n0.866 0.5 0\n-0.5 0.866 0\n0 0 1\n";
const char *const kTurnedRows = "0.866 0.5 0 0\n-0.5 0.866 0 0\n0 0 1 0\n100 200 10 1\n";
const char *const kTurnedColumns = "0.866 -0.5 0 100\n0.5 0.866 0 200\n0 0 1 10\n0 0 0 1\n";
// Standing at the origin, turned +30 degrees about z: without a translation
// the transform reads either way, and only the axes tell which is meant.
const char *const kTurnedAtOrigin = "0 0 0\n0.866 0.5 0\n-0.5 0.866 0\n0 0 1\n";
const char *const kTurnRows = "0.866 0.5 0 0\n-0.5 0.866 0 0\n0 0 1 0\n0 0 0 1\n";
const char *const kTurnColumns = "0.866 -0.5 0 0\n0.5 0.866 0 0\n0 0 1 0\n0 0 0 1\n";

struct PtxFileCase
{
    const char *name;
    QByteArray text;
    std::vector<int> points;                   // measured points of every scan; empty when refused
    const char *said;                          // in the log, or nullptr
    std::array<double, 4> pose = {0, 0, 0, 0}; // the first scan's x, y, z and sine of its turn
};

class PtxFiles : public ::testing::TestWithParam<PtxFileCase>
{
};

TEST_P(PtxFiles, ReadAsMeantOrRefusedNamingTheCause)
{
    const PtxFileCase &tc = GetParam();
    Reader reader("ptx");
    ASSERT_TRUE(reader.source);
    ScanSource &source = *reader.source;
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("scans.ptx"));
    ASSERT_TRUE(writeAll(path, tc.text));
    LogCapture log;
    QStringList files{path};
    const int opened = source.open(files);
    std::vector<int> points;
    bool failed = opened != 64;
    cv::Mat pose;
    for (int id = 0; !failed && id < source.getScanCount(); ++id) {
        if (id == 0)
            source.getScanMotion(0, pose);
        if (source.loadScan(id) != 64) {
            failed = true;
            break;
        }
        Cloud scan;
        failed = !readBlocks(source, id, scan);
        points.push_back(int(
            std::count_if(scan.valid.begin(), scan.valid.end(), [](uchar v) { return v != 0; })));
    }
    source.release();
    const std::string logText = log.lines().join(QLatin1Char('\n')).toStdString();
    if (tc.points.empty()) {
        EXPECT_TRUE(failed) << logText;
    } else {
        EXPECT_FALSE(failed) << logText;
        EXPECT_EQ(points, tc.points);
        ASSERT_EQ(pose.rows, 4);
        EXPECT_NEAR(pose.at<double>(0, 3), tc.pose[0], 1e-9);
        EXPECT_NEAR(pose.at<double>(1, 3), tc.pose[1], 1e-9);
        EXPECT_NEAR(pose.at<double>(2, 3), tc.pose[2], 1e-9);
        // The turn as printed, within its digits, stored as the nearest rotation.
        EXPECT_NEAR(pose.at<double>(1, 0), tc.pose[3], 1e-4);
        const cv::Mat r = pose(cv::Rect(0, 0, 3, 3));
        EXPECT_LT(cv::norm(r.t() * r - cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-12);
        EXPECT_GT(cv::determinant(r), 0.0);
    }
    if (tc.said) {
        EXPECT_TRUE(log.contains(QLatin1String(tc.said))) << logText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PtxFiles,
    ::testing::Values(
        PtxFileCase{"poseInRows",
                    ptxText(2, 1, kTurnedFrame, kTurnedRows, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    nullptr,
                    {100, 200, 10, 0.5}},
        PtxFileCase{"poseInColumns",
                    ptxText(2, 1, kTurnedFrame, kTurnedColumns, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    "holds its translation in the last column",
                    {100, 200, 10, 0.5}},
        PtxFileCase{"poseInColumnsAgainstItsFrame",
                    ptxText(2, 1, kOrigin, kTurnedColumns, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "and the scanner position (0 0 0) and axes at lines 3-6 do not agree"},
        PtxFileCase{"turnInRowsAtTheOrigin",
                    ptxText(2, 1, kTurnedAtOrigin, kTurnRows, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    nullptr,
                    {0, 0, 0, 0.5}},
        PtxFileCase{"turnInColumnsAtTheOrigin",
                    ptxText(2, 1, kTurnedAtOrigin, kTurnColumns, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    "holds no translation and its turn in its columns",
                    {0, 0, 0, 0.5}},
        // A turn scaled by 1.0004 passes as printed digits do.
        PtxFileCase{"poseInRowsScaledWithinItsDigits",
                    ptxText(2, 1, kTurnedFrame,
                            "0.8663464 0.5002 0 0\n-0.5002 0.8663464 0 0\n0 0 1 0\n"
                            "100 200 10 1\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    nullptr,
                    {100, 200, 10, 0.5}},
        // Zeros and ones as writers of six digits print them are read as such.
        PtxFileCase{"poseInRowsWithPrintedDigits",
                    ptxText(2, 1, kTurnedFrame,
                            "0.866025 0.5 0 -1e-07\n-0.5 0.866025 0 0.0000001\n0 0 1 0\n"
                            "100 200 10 1.0000001\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    nullptr,
                    {100, 200, 10, 0.5}},
        // Transforms that are no rigid motion, in either form.
        PtxFileCase{"projectiveLastColumn",
                    ptxText(2, 1, kTurnedFrame,
                            "0.866 0.5 0 0.1\n-0.5 0.866 0 0\n0 0 1 0\n100 200 10 1\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "transform in the header at lines 7-10 is no rigid motion: its last column "
                    "(0.1 0 0 1), first off at line 7, is not 0 0 0 1, nor is its last row "
                    "(100 200 10 1)"},
        PtxFileCase{"projectiveLastRowOfColumns",
                    ptxText(2, 1, kTurnedFrame,
                            "0.866 -0.5 0 100\n0.5 0.866 0 200\n0 0 1 10\n0 0.2 0 1\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "nor is its last row (0 0.2 0 1)"},
        PtxFileCase{"scaledTurn",
                    ptxText(2, 1, kOrigin, "2 0 0 0\n0 2 0 0\n0 0 2 0\n0 0 0 1\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "transform in the header at lines 7-9 is no rigid motion: its turn is no "
                    "rotation"},
        PtxFileCase{"shearedTurnInColumns",
                    ptxText(2, 1, kOrigin, "1 0.01 0 5\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "its turn is no rotation"},
        PtxFileCase{"mirroredTurn",
                    ptxText(2, 1, kOrigin, "-1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
                            {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "its turn mirrors the scan"},
        // Axes that say neither reading leave the transform as the format
        // writes it.
        PtxFileCase{"turnAtTheOriginAxesUnturned",
                    ptxText(2, 1, kOrigin, kTurnColumns, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    nullptr,
                    {0, 0, 0, -0.5}},
        PtxFileCase{"emptyScanFirst",
                    ptxText(0, 0, kOrigin, kIdentity, {}) +
                        ptxText(2, 1, kTurnedFrame, kTurnedRows, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {2},
                    "the scan at line 1 has 0 x 0 cells, no point: skipped",
                    {100, 200, 10, 0.5}},
        // Scans of no cells by the dozen are said a few times, then counted.
        PtxFileCase{"manyScansOfNoCells",
                    ptxText(0, 0, kOrigin, kIdentity, {}).repeated(30) +
                        ptxText(1, 1, kOrigin, kIdentity, {"1 1 1 0.5"}),
                    {1},
                    "(20 more like: "},
        PtxFileCase{"scanOfNoColumnsBetween",
                    ptxText(1, 1, kOrigin, kIdentity, {"1 1 1 0.5"}) +
                        ptxText(0, 5, kOrigin, kIdentity, {}) +
                        ptxText(2, 1, kOrigin, kIdentity, {"1 1 1 0.5", "2 2 2 0.5"}),
                    {1, 2},
                    "the scan at line 12 has 5 x 0 cells, no point: skipped"},
        PtxFileCase{"noColumnsAndNegativeRows",
                    ptxText(0, -5, kOrigin, kIdentity, {}) +
                        ptxText(1, 1, kOrigin, kIdentity, {"1 1 1 0.5"}),
                    {},
                    "scan size -5 x 0 in the header at line 1 is not usable"},
        PtxFileCase{"crLineEnds",
                    ptxText(2, 1, kTurnedFrame, kTurnedRows, {"1 0 0 0.5", "2 0 0 0.5"}, "\r") +
                        ptxText(1, 1, kOrigin, kIdentity, {"1 1 1 0.5"}, "\r"),
                    {2, 1},
                    nullptr,
                    {100, 200, 10, 0.5}},
        PtxFileCase{"crLineEndsWithoutTheLast",
                    ptxText(2, 1, kOrigin, kIdentity, {"1 0 0 0.5", "2 0 0 0.5"}, "\r").chopped(1),
                    {2},
                    nullptr},
        PtxFileCase{"crLfLineEnds",
                    ptxText(2, 1, kOrigin, kIdentity, {"1 0 0 0.5", "2 0 0 0.5"}, "\r\n"),
                    {2},
                    nullptr},
        PtxFileCase{"crAloneAmongLf",
                    ptxText(3, 1, kOrigin, kIdentity, {"1 0 0 0.5", "2 0 0 0.5\r3 0 0 0.5"}) +
                        ptxText(1, 1, kOrigin, kIdentity, {"1 1 1 0.5"}),
                    {},
                    "line 12 holds a CR line end where the file's lines end in LF"},
        PtxFileCase{"crAloneInTheHeader",
                    ptxText(1, 1, "0 0 0\r1 0 0\n0 1 0\n0 0 1\n", kIdentity, {"1 1 1 0.5"}),
                    {},
                    "line 3 holds a CR line end"},
        PtxFileCase{
            "surplusPointLines",
            ptxText(2, 1, kOrigin, kIdentity, {"1 0 0 0.5", "2 0 0 0.5", "3 0 0 0.5", "4 0 0 0.5"}),
            {},
            "point lines go on after the 1 x 2 points the scan's header at line 1 "
            "announces, from line 13"},
        PtxFileCase{"pointLineFirst",
                    QByteArray("1 0 0 0.5\n") + ptxText(1, 1, kOrigin, kIdentity, {"1 1 1 0.5"}),
                    {},
                    "line 1 holds a point where a scan header begins"},
        PtxFileCase{"headerCutShort",
                    ptxText(1, 1, kOrigin, kIdentity, {}).left(16),
                    {},
                    "file ends in a scan header at line 5"},
        PtxFileCase{"pointsCutShort",
                    ptxText(3, 1, kOrigin, kIdentity, {"1 0 0 0.5", "2 0 0 0.5"}),
                    {},
                    "file is truncated: scan announces 3 points, the file ends at line 12 "
                    "after 2"},
        PtxFileCase{"colourWithoutIntensity",
                    ptxText(2, 1, kOrigin, kIdentity, {"1 0 0 10 20 30", "2 0 0 10 20 30"}),
                    {},
                    "malformed point at line 11: it holds 6 numbers; a point line holds 3 "
                    "numbers (x y z), 4 (x y z intensity) or 7 (x y z intensity r g b)"},
        PtxFileCase{"pointLineShortOfTheOthers",
                    ptxText(3, 1, kOrigin, kIdentity, {"1 0 0 0.5", "2 0 0", "3 0 0 0.5"}),
                    {},
                    "malformed point at line 12: it holds 3 numbers, where the scan's point "
                    "lines hold 4"},
        PtxFileCase{"xyzAlone",
                    ptxText(3, 1, kOrigin, kIdentity, {"1 0 0", "0 0 0", "2 0 0"}),
                    {2},
                    nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Clouds as a user converts them, through the converter program: a point at
// 0 0 0 of a cloud without grid is kept, and a file the reader refuses is
// refused once, without talk of further attempts.
struct ConvertCase
{
    const char *name;
    const char *suffix;
    QByteArray (*file)();
    qint64 points;                  // points in the converted project, -1 when the file is refused
    const char *said = nullptr;     // in the output, when given
    const char *saidOnce = nullptr; // in the output exactly once, when given
    // The reading fails after the points were read (exit 9).
    bool readFails = false;
    std::vector<int> reflectance = {}; // of the stored points, sorted, when given
};

// Twelve points, one of them at the origin.
QList<fixtures::FilePoint> twelvePoints()
{
    QList<fixtures::FilePoint> points;
    for (int i = 0; i < 12; ++i)
        points.append({i == 5 ? 0.0 : 0.5 * i - 2,
                       i == 5 ? 0.0 : 1.0,
                       i == 5 ? 0.0 : 0.25 * i,
                       100,
                       {10, 20, 30}});
    return points;
}

QByteArray twelveAsText(bool count)
{
    QByteArray text = count ? "12\n" : "";
    for (const fixtures::FilePoint &p : twelvePoints())
        text += QByteArray::number(p.x) + " " + QByteArray::number(p.y) + " " +
                QByteArray::number(p.z) + " " + QByteArray::number(p.intensity) + "\n";
    return text;
}

QByteArray twelveXyz()
{
    return twelveAsText(false);
}

QByteArray twelvePts()
{
    return twelveAsText(true);
}

QByteArray twelvePly()
{
    return fixtures::plyBinary(twelvePoints(), false, true, true, true);
}

QByteArray twelveLas()
{
    return fixtures::las(twelvePoints(), 2, 2, 0.001, {0, 0, 0});
}

QByteArray truncatedLas()
{
    return twelveLas().chopped(5);
}

QByteArray unknownPlyFormat()
{
    return "ply\nformat binary_middle_endian 1.0\nelement vertex 1\nproperty float x\n"
           "property float y\nproperty float z\nend_header\n0000000000000";
}

QByteArray ptxEmptyScanAmongOthers()
{
    return ptxText(0, 0, kOrigin, kIdentity, {}) +
           ptxText(2, 1, kTurnedFrame, kTurnedColumns, {"1 0 0 0.5", "2 0 0 0.5"}) +
           ptxText(1, 1, kOrigin, kIdentity, {"1 1 1"});
}

QByteArray plyNotFiniteVertex()
{
    return plyThreeVertices("ascii") + "end_header\n1 2 3\nnan 2 3\n4 5 6\n";
}

// x y z lines with decimal commas between semicolons after one whole-number
// point, which reads under semicolons alone.
QByteArray decimalCommasAfterAWholeNumber()
{
    QByteArray text = "12;12;1\n";
    for (int i = 1; i < 60; ++i)
        text += QByteArray::number(i) + ",5;2,25;-3,75\n";
    return text;
}

// Two exports pasted together line by line: commas, then blanks.
QByteArray commasAndBlanksMixed()
{
    QByteArray text;
    for (int i = 0; i < 20; ++i)
        text += QByteArray::number(i) + (i % 2 ? " 2 3\n" : ",2,3\n");
    return text;
}

// A spreadsheet export: a quoted header, every number quoted.
QByteArray quotedSpreadsheet()
{
    QByteArray text = "\"X\",\"Y\",\"Z\"\n";
    for (int i = 0; i < 30; ++i)
        text += "\"-15.0" + QByteArray::number(i) + "\",\"-9.675\",\"1.5\"\n";
    return text;
}

// One point line, then 999 that hold two numbers.
QByteArray mostLinesDamaged()
{
    QByteArray text = "1 2 3\n";
    for (int i = 0; i < 999; ++i)
        text += QByteArray::number(i) + " 2\n";
    return text;
}

// A colour and a normal on every line, the header naming every column.
QByteArray coloursAndNormals()
{
    QByteArray text = "x y z r g b nx ny nz\n";
    for (int i = 0; i < 10; ++i)
        text += QByteArray::number(i) + " 1 2 10 20 30 0 0 1\n";
    return text;
}

// x y z intensity r g b with blue at 255 on every point.
QByteArray ptsBlueSaturated()
{
    QByteArray text = "4\n";
    for (int i = 0; i < 4; ++i)
        text += QByteArray::number(i) + " 1 2 " + QByteArray::number(50 * i) + " 0 0 255\n";
    return text;
}

// Standing at (100, 200, 10), turned +30 degrees about z, printed with three digits.
QByteArray ptxTurnPrintedWithThreeDigits()
{
    return ptxText(2, 1, kTurnedFrame, kTurnedRows, {"1 0 0 0.5", "2 0 0 0.5"});
}

QByteArray ptxByteIntensities()
{
    return ptxScan(kIdentity, {"1 1 1 0", "2 2 2 7", "3 3 3 100", "4 4 4 255"});
}

QByteArray ptxPointLineShort()
{
    return ptxScan(kIdentity, {"1 0 0 0.5", "2 0 0", "3 0 0 0.5"});
}

QByteArray plyPackedColour()
{
    return plyThreeVertexFile("ascii", {1, 2, 3}, {{"uint", "rgb"}}, [](int, int) { return 7.0; });
}

QByteArray plyLineBeyondItsVertices()
{
    return plyThreeVertices("ascii") + "end_header\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n";
}

class ConvertedClouds : public ::testing::TestWithParam<ConvertCase>
{
};

TEST_P(ConvertedClouds, KeepEveryPointOrRefuseOnce)
{
    const ConvertCase &tc = GetParam();
    TempFolder folder;
    const QString input = folder.file(QStringLiteral("cloud.") + QLatin1String(tc.suffix));
    ASSERT_TRUE(writeAll(input, tc.file()));
    const QString out = folder.file(QStringLiteral("converted/project.vyxx"));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), {"-c", "-i", input, "-o", out});
    ASSERT_TRUE(p.waitForStarted(30000));
    ASSERT_TRUE(p.waitForFinished(240000));
    const QString said = QString::fromLocal8Bit(p.readAll());
    if (tc.said) {
        EXPECT_TRUE(said.contains(QLatin1String(tc.said))) << said.toStdString();
    }
    if (tc.saidOnce) {
        EXPECT_EQ(said.count(QLatin1String(tc.saidOnce)), 1) << said.toStdString();
    }
    if (tc.readFails) {
        EXPECT_EQ(p.exitCode(), 9) << said.toStdString();
        // The reason is the run's last word.
        const QStringList exitText =
            said.split(QLatin1Char('\n')).filter(QStringLiteral("ERROR: Failed to read the input"));
        ASSERT_EQ(exitText.size(), 1) << said.toStdString();
        EXPECT_TRUE(exitText.first().contains(QLatin1String(tc.said))) << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("Normal Exit"))) << said.toStdString();
        EXPECT_FALSE(QFileInfo::exists(out));
        return;
    }
    if (tc.points < 0) {
        EXPECT_NE(p.exitCode(), 0) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("after 1 attempt"))) << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("attempt 1 of"))) << said.toStdString();
        return;
    }
    ASSERT_EQ(p.exitCode(), 0) << said.toStdString();
    vyx::VYXx index(out);
    qint64 points = 0, stored = 0;
    std::vector<int> reflectance;
    for (qint64 id : index.getScanIDs()) {
        points += index.getPointCount(id);
        // A pose is stored as a rotation, whatever digits the file printed.
        const cv::Mat motion = index.getScanMotion(id, cv::Mat());
        ASSERT_EQ(motion.rows, 4);
        const cv::Mat r = motion(cv::Rect(0, 0, 3, 3));
        EXPECT_LT(cv::norm(r.t() * r - cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-12);
        // The scan files hold them too, as valid points.
        int rows = 0, cols = 0;
        index.getRowColCount(id, rows, cols);
        vyx::VYXReader file;
        ASSERT_TRUE(file.open(index.getScanFilePath(id)));
        const std::shared_ptr<vyx::ScanLineBlock> b = file.getVYXBlock(QRectF(0, 0, cols, rows));
        ASSERT_TRUE(b);
        stored += cv::countNonZero(b->valid);
        for (int i = 0; i < int(b->valid.total()) && !b->reflectance.empty(); ++i)
            if (b->valid(i / b->valid.cols, i % b->valid.cols))
                reflectance.push_back(b->reflectance(i / b->valid.cols, i % b->valid.cols));
    }
    EXPECT_EQ(points, tc.points) << said.toStdString();
    EXPECT_EQ(stored, tc.points) << said.toStdString();
    if (!tc.reflectance.empty()) {
        std::sort(reflectance.begin(), reflectance.end());
        EXPECT_EQ(reflectance, tc.reflectance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConvertedClouds,
    ::testing::Values(
        ConvertCase{"xyzOriginKept", "xyz", twelveXyz, 12},
        ConvertCase{"ptsOriginKept", "pts", twelvePts, 12},
        ConvertCase{"plyOriginKept", "ply", twelvePly, 12},
        ConvertCase{"lasOriginKept", "las", twelveLas, 12},
        ConvertCase{"lasTruncatedRefusedOnce", "las", truncatedLas, -1},
        ConvertCase{"plyUnknownFormatRefusedOnce", "ply", unknownPlyFormat, -1},
        ConvertCase{"ptxEmptyScanAmongOthers", "ptx", ptxEmptyScanAmongOthers, 3},
        ConvertCase{"plyNotFiniteVertexIsNoPoint", "ply", plyNotFiniteVertex, 2},
        ConvertCase{"xyzDecimalCommasAfterAWholeNumber", "xyz", decimalCommasAfterAWholeNumber, 60,
                    "numbers written with a decimal comma"},
        ConvertCase{"xyzCommasAndBlanksMixed", "xyz", commasAndBlanksMixed, 20, "both read"},
        ConvertCase{"xyzQuotedSpreadsheet", "xyz", quotedSpreadsheet, 30,
                    "numbers written in quotes"},
        ConvertCase{"xyzMostLinesDamagedRefused", "xyz", mostLinesDamaged, -1,
                    "999 of the cloud's 1000 point lines are damaged and were "
                    "skipped (lines 2, 3, 4,",
                    nullptr, true},
        ConvertCase{"xyzColoursAndNormals", "xyz", coloursAndNormals, 10, nullptr,
                    "points read as x y z r g b nx ny nz as the header line names them (no "
                    "intensity) (not read: nx ny nz)"},
        ConvertCase{"ptsSevenColumnsBlueSaturated",
                    "pts",
                    ptsBlueSaturated,
                    4,
                    "x y z intensity r g b, as PTS files write them",
                    nullptr,
                    false,
                    {0, 50, 100, 150}},
        ConvertCase{"ptxTurnPrintedWithThreeDigits", "ptx", ptxTurnPrintedWithThreeDigits, 2},
        ConvertCase{"ptxByteIntensities",
                    "ptx",
                    ptxByteIntensities,
                    4,
                    "intensities read from the range 0..255",
                    nullptr,
                    false,
                    {0, 7, 100, 255}},
        ConvertCase{"ptxPointLineShortRefused", "ptx", ptxPointLineShort, -1,
                    "malformed point at line 12: it holds 3 numbers, where the scan's point lines "
                    "hold 4",
                    nullptr, true},
        ConvertCase{"plyUnreadPropertySaidOnce", "ply", plyPackedColour, 3, nullptr,
                    "are not read: rgb"},
        ConvertCase{"plyAsciiLineBeyondItsVertices", "ply", plyLineBeyondItsVertices, 3,
                    "lines go on after the 3 vertices the header announces, from "
                    "line 11: not read"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
