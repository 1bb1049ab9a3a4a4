/*
 * Pins down the results of the ktdefs helper functions: units, text-to-code conversions, paths,
 * whole files, Base64, matrices, DOM changes, formatting, XML saving and zip packing. Value tables
 * run either as parameterised cases, where a struct row reaches the test body through GetParam, or
 * as loops over a local array. Conversions with an inverse are also fed their own output, so both
 * directions have to agree. Tests that write to disk do so inside their own TempFolder, and a
 * LogCapture has to be in scope before the call whose message is checked. Zip tests that need the
 * external packer skip themselves when it is not installed.
 */
#include "foundation/ktdefsHelper.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegExp>
#include <QStandardPaths>
#include <QtXml/QDomDocument>

#include <opencv2/core.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

namespace {

// ---------------------------------------------------------------- units

struct UnitTextCase
{
    const char *text;
    ktdefs::UNITS unit;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// UnitTextCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const UnitTextCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class UnitFromString : public ::testing::TestWithParam<UnitTextCase>
{
};

TEST_P(UnitFromString, NormalisesAndFallsBackToMeter)
{
    EXPECT_EQ(ktdefs::unitFromString(QString::fromUtf8(GetParam().text)), GetParam().unit);
}

// " Inch " and "CENTIMETER" match only if the text is trimmed and its case ignored. "feet",
// "metre" and the empty text are not accepted spellings and end as METER, so a caller cannot tell
// a misspelt unit from an explicit "meter".
INSTANTIATE_TEST_SUITE_P(
    Texts, UnitFromString,
    ::testing::Values(UnitTextCase{"meter", ktdefs::METER}, UnitTextCase{" Inch ", ktdefs::INCH},
                      UnitTextCase{"CENTIMETER", ktdefs::CENTIMETER},
                      UnitTextCase{"millimeter", ktdefs::MILLIMETER},
                      UnitTextCase{"ft", ktdefs::FT}, UnitTextCase{"yard", ktdefs::YARD},
                      UnitTextCase{"usft", ktdefs::USFT}, UnitTextCase{"feet", ktdefs::METER},
                      UnitTextCase{"metre", ktdefs::METER}, UnitTextCase{"", ktdefs::METER}),
    vyxtest::PrintedName());

// The unit is a plain int rather than ktdefs::UNITS, so that rows can also carry the angle codes
// and a code that means nothing.
struct ConversionCase
{
    double value;
    int unit;
    int power;
    double fromMeter; // value converted from metres into the unit
};

void PrintTo(const ConversionCase &c, std::ostream *os)
{
    *os << c.value << " unit " << c.unit << " power " << c.power;
}

class UnitConversion : public ::testing::TestWithParam<ConversionCase>
{
};

TEST_P(UnitConversion, ConvertsAndRoundTrips)
{
    const ConversionCase c = GetParam();
    const double out = ktdefs::convertFromMeter(c.value, c.unit, c.power);
    // The tolerance is relative plus a small absolute part: for an expected 1e9 it is about 0.001,
    // for 1.0 about 2e-12.
    EXPECT_NEAR(out, c.fromMeter, std::fabs(c.fromMeter) * 1e-12 + 1e-12);
    // The way back starts from the computed result, not from the table's number, so the two
    // functions must be inverses of each other for the same unit and power.
    EXPECT_NEAR(ktdefs::convertToMeter(out, c.unit, c.power), c.value,
                std::fabs(c.value) * 1e-12 + 1e-12);
}

// The factor is raised to the power, not the scaled value: -2.0 with unit 1 and power 2 is -2 *
// 100 * 100 = -20000, whereas squaring -200 would lose the sign. Code 7 turns pi into 180, code 8
// turns 180 into pi, and code 9 hands 5.0 through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Units, UnitConversion,
    ::testing::Values(ConversionCase{2.0, 0, 1, 2.0}, ConversionCase{2.0, 1, 1, 200.0},
                      ConversionCase{2.0, 2, 1, 2000.0}, ConversionCase{0.0254, 3, 1, 1.0},
                      ConversionCase{0.3048, 4, 1, 1.0}, ConversionCase{0.9144, 5, 1, 1.0},
                      ConversionCase{0.3048006096012192, 6, 1, 1.0},
                      // areas and volumes keep their sign
                      ConversionCase{-2.0, 1, 2, -20000.0}, ConversionCase{1.0, 2, 3, 1e9},
                      ConversionCase{-0.0254 * 0.0254, 3, 2, -1.0},
                      // angle codes and unknown codes
                      ConversionCase{M_PI, 7, 1, 180.0}, ConversionCase{180.0, 8, 1, M_PI},
                      ConversionCase{5.0, 9, 1, 5.0}),
    vyxtest::PrintedName());

// The parameterised suite is registered as Units/UnitConversion, so this plain test forms a
// separate suite, although it uses the same name as the fixture class.
TEST(UnitConversion, UsSurveyFootToMeter)
{
    // A US survey foot is 1200/3937 m, which differs from the 0.3048 m of code 4 only from the
    // seventh decimal on. The comparison allows just a few units in the last place, so mixing up
    // the two feet fails here.
    EXPECT_DOUBLE_EQ(ktdefs::convertToMeter(1.0, 6, 1), 0.3048006096012192);
}

struct PrecCase
{
    int prec;
    ktdefs::UNITS unit;
    int power;
    int expected;
};

void PrintTo(const PrecCase &c, std::ostream *os)
{
    *os << "prec " << c.prec << " unit " << int(c.unit) << " power " << c.power;
}

class UnitPrec : public ::testing::TestWithParam<PrecCase>
{
};

TEST_P(UnitPrec, DecimalsForTheUnit)
{
    const PrecCase c = GetParam();
    EXPECT_EQ(ktdefs::unitPrec(c.prec, c.unit, c.power), c.expected);
}

// prec is the number of decimals for a value in metres, and the result keeps about the same
// resolution in the other unit. Centimetres need two fewer per power: 3 becomes 1, and 4 for an
// area becomes 4 - 2 * 2 = 0. Millimetres need three fewer, and 2 - 3 stops at 0 instead of going
// negative. For metres the power makes no difference, not even the power 4.
INSTANTIATE_TEST_SUITE_P(
    Units, UnitPrec,
    ::testing::Values(PrecCase{3, ktdefs::CENTIMETER, 1, 1}, PrecCase{3, ktdefs::MILLIMETER, 1, 0},
                      PrecCase{3, ktdefs::FT, 1, 3}, PrecCase{3, ktdefs::INCH, 1, 2},
                      PrecCase{2, ktdefs::MILLIMETER, 1, 0}, PrecCase{3, ktdefs::METER, 1, 3},
                      PrecCase{4, ktdefs::CENTIMETER, 2, 0}, PrecCase{3, ktdefs::METER, 4, 3}),
    vyxtest::PrintedName());

TEST(UnitNames, PowersAndUnknownUnits)
{
    EXPECT_EQ(ktdefs::unit2QString(ktdefs::MILLIMETER, 3), QString("millimeter") + QChar(0x00B3));
    EXPECT_EQ(ktdefs::unit2shortQString(ktdefs::FT, 2), QString("ft") + QChar(0x00B2));
    EXPECT_EQ(ktdefs::unit2shortQString(ktdefs::YARD, 1), "yd");
    // The cast makes a value without an enumerator, which has to read as metres rather than as an
    // empty text.
    EXPECT_EQ(ktdefs::unit2QString(ktdefs::UNITS(42), 1), "meter");
    LogCapture log;
    // A power that is not supported drops the unit too: the answer is "m" although inches were
    // asked for, and the log is the only hint of it.
    EXPECT_EQ(ktdefs::unit2shortQString(ktdefs::INCH, 4), "m");
    EXPECT_TRUE(log.contains("Power not supported"));
}

// ------------------------------------------------------- text conversions

TEST(ProjectTypeFromString, NamesAndCodesInAnyCase)
{
    // Single letters work as codes next to the full names, also with blanks around them. Empty and
    // unknown texts both give TERRESTRIAL, so bad input is not reported as such.
    const struct
    {
        const char *text;
        ktdefs::PROJECTTYPE type;
    } cases[] = {{"Mobile mapping", ktdefs::MOBILEMAPPING},
                 {"MOBILE MAPPING", ktdefs::MOBILEMAPPING},
                 {"m", ktdefs::MOBILEMAPPING},
                 {" v ", ktdefs::VELMORA},
                 {"velmora", ktdefs::VELMORA},
                 {"N", ktdefs::NAVVIS},
                 {"airborne", ktdefs::AIRBORNE},
                 {"", ktdefs::TERRESTRIAL},
                 {"x", ktdefs::TERRESTRIAL}};
    for (const auto &c : cases)
        EXPECT_EQ(ktdefs::projectTypeFromString(c.text), c.type) << c.text;
}

TEST(Projections, TextAndBackAndMotions)
{
    // These are zero and the single-bit values, each of which has a name of its own that reads
    // back to the same number.
    for (int p : {0, 1, 2, 4, 8, 16, 32, 64})
        EXPECT_EQ(ktdefs::projectionFromString(ktdefs::projection2QString(p)), p) << p;
    // 6 is 2 | 4, a combination, and combinations have no name of their own.
    EXPECT_EQ(ktdefs::projection2QString(6), "custom");
    EXPECT_EQ(ktdefs::projectionFromString(" Front "), ktdefs::FRONT);
    EXPECT_EQ(ktdefs::projectionFromString("sideways"), ktdefs::NONE);

    // The view rotations are proper rotations (determinant 1 on the 3x3 part).
    for (int p : {ktdefs::TOP, ktdefs::LEFT, ktdefs::RIGHT, ktdefs::FRONT, ktdefs::BACK}) {
        // A determinant of -1 would mean that the view is mirrored, which looks plausible on
        // screen but swaps left and right.
        const cv::Mat_<double> m = ktdefs::getProjectionMotion(p);
        EXPECT_NEAR(cv::determinant(m(cv::Rect(0, 0, 3, 3))), 1.0, 1e-12) << p;
        EXPECT_EQ(m(3, 3), 1.0);
    }
    // Applied to a column vector, these three entries map (x, y, z) to (-y, z, -x), so (1, 2, 3)
    // becomes (-2, 3, -1). A determinant of 1 alone would not notice a rotation about the wrong
    // axis.
    const cv::Mat_<double> left = ktdefs::getProjectionMotion(ktdefs::LEFT);
    EXPECT_EQ(left(0, 1), -1.0);
    EXPECT_EQ(left(1, 2), 1.0);
    EXPECT_EQ(left(2, 0), -1.0);

    LogCapture log;
    const cv::Mat_<double> bottom = ktdefs::getProjectionMotion(ktdefs::BOTTOM);
    EXPECT_TRUE(log.contains("NOT Supported"));
    // An unsupported projection does not give the identity: the rotation part is all zeros and
    // only the corner element is 1. A caller that uses the matrix anyway maps every point to the
    // origin.
    EXPECT_EQ(cv::countNonZero(bottom), 1);
    EXPECT_EQ(bottom(3, 3), 1.0);
}

TEST(ImageTypes, TextSuffixAndName)
{
    // The argument may be a whole path, and the suffix is compared without regard to case.
    EXPECT_EQ(ktdefs::imageTypeFromSuffix("/data/Photos/IMG.JPEG"), ktdefs::IMAGE_JPG);
    // The suffix lookup reports an unknown type as -1, while the text lookup below falls back to
    // PNG, so the two cannot be exchanged.
    EXPECT_EQ(ktdefs::imageTypeFromSuffix("scan.vyx"), -1);
    EXPECT_EQ(ktdefs::imageTypeFromSuffix("a.tif"), ktdefs::IMAGE_TIF);
    EXPECT_EQ(ktdefs::imageTypeFromString("unknown"), ktdefs::IMAGE_PNG);
    EXPECT_EQ(ktdefs::imageTypeFromString(" TIFF"), ktdefs::IMAGE_TIF);
    for (int t = 0; t <= 4; ++t)
        EXPECT_EQ(ktdefs::imageTypeFromString(ktdefs::imageType2QString(t)), t);
    EXPECT_EQ(ktdefs::imageType2QString(17), "png");
}

TEST(LayerTypes, NamesInFixedOrder)
{
    // Mask 0 is "unknown", but a mask with only unnamed bits such as 0x80 gives an empty text.
    // 0x103 is 0x100 | 0x2 | 0x1 and lists elevation, reflectivity and layout with layout first
    // and single blanks between them. The last row sets the bits from 33 upwards, which must be
    // skipped without a trace.
    const struct
    {
        // 64 bits are needed because 0x180000000 reaches beyond 32.
        quint64 mask;
        const char *names;
    } cases[] = {{0, "unknown"},
                 {0x80, ""},
                 {0x103, "layout reflectivity elevation"},
                 {0x180000000ULL, "panosuperpix panohisteq"},
                 {0x44, "color gray"},
                 {0x80000 | 0x1, "layout save"},
                 {0xFFFFFFFE00000000ULL | 0x80, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(ktdefs::layerTypeNames(c.mask), QString(c.names)) << std::hex << c.mask;

    EXPECT_EQ(ktdefs::layerTypeFromString(" elevation"), 0x100u);
    // Reading knows fewer names than writing: "gray" appears in the text for 0x44, yet it cannot
    // be read back and gives 0. The loop below therefore lists names that work in both directions.
    EXPECT_EQ(ktdefs::layerTypeFromString("gray"), 0u);
    for (const char *name :
         {"layout", "reflectivity", "color", "elevation", "indexed", "delta", "shader"})
        EXPECT_EQ(ktdefs::layerTypeNames(ktdefs::layerTypeFromString(name)), QString(name));
}

TEST(PanoLayers, DisplayNames)
{
    for (int i = 0; i < ktdefs::PANO_LAYERS.size(); ++i)
        EXPECT_EQ(ktdefs::panoLayerFromString(ktdefs::panoLayer2QString(ktdefs::PANO_LAYERS[i])),
                  ktdefs::PANO_LAYERS[i]);
    // 0x300000 includes 0x100000, the value of "color", and still gets a single name, not a list
    // as layerTypeNames would build.
    EXPECT_EQ(ktdefs::panoLayer2QString(0x300000), "Reflectivity");
    EXPECT_EQ(ktdefs::panoLayer2QString(ktdefs::TCL_PANOSUPERPIX), "Super Pixel");
    EXPECT_EQ(ktdefs::panoLayerFromString("color"), 0x100000u);
    EXPECT_EQ(ktdefs::panoLayerFromString("Enhanced Reflectivity"), 0x80000000u);
}

TEST(JobStatusText, NumberThenNamesNotTrimmed)
{
    // The number is followed by the names of the set bits, each with a blank after it: 0x41 is 64
    // + 1 = 65. The trailing blank belongs to the result, and with no bits set it is all that
    // follows the number.
    EXPECT_EQ(ktdefs::jobStatusText(0x41), "65 JOB_RUNS STATUSERROR_NONE ");
    EXPECT_EQ(ktdefs::jobStatusText(0), "0 ");
    // The status is printed as a signed 32-bit number, so the top bit makes it negative.
    EXPECT_EQ(ktdefs::jobStatusText(0x80000000u), "-2147483648 STATUSERROR_AMBIGUOUS ");
    // Two bits are set but one name appears, so the number is the only complete record of the
    // status.
    EXPECT_EQ(ktdefs::jobStatusText(0x4 | 0x10000000), "268435460 STATUSERROR_NOFILEACCESS ");
}

TEST(Bools, TextForms)
{
    EXPECT_TRUE(ktdefs::stringToBool("  TRUE "));
    EXPECT_TRUE(ktdefs::stringToBool("1"));
    // Besides "true" and "1" nothing tried here counts as true; "yes" is simply false, with no
    // error.
    EXPECT_FALSE(ktdefs::stringToBool("yes"));
    EXPECT_FALSE(ktdefs::stringToBool(""));
    EXPECT_TRUE(ktdefs::stringToBool(ktdefs::bool2QString(true)));
    EXPECT_FALSE(ktdefs::stringToBool(ktdefs::bool2QString(false)));
}

// ------------------------------------------------------------------ paths

TEST(AbsPath, ResolvesAgainstTheFilesFolder)
{
    // The base is taken as a file, so its last part is dropped even without a suffix: "C:/p"
    // resolves against "C:/". In the last row the folder is C:/p, ".." leads to C:/, and b/a.vyx
    // is appended.
    const struct
    {
        const char *base;
        const char *path;
        const char *expected;
    } cases[] = {
        {"/p/project.ktp", "scans/a.vyx", "/p/scans/a.vyx"},
        {"/p/project.ktp", "../x/a.vyx", "/x/a.vyx"},
        {"/p/project.ktp", "/abs/a.vyx", "/abs/a.vyx"},
        // Windows-made paths: backslashes read as "/", drive letters stay foreign
        {"/p/project.ktp", "scans\\a.vyx", "/p/scans/a.vyx"},
        {"/p/project.ktp", "D:\\data\\a.vyx", "D:/data/a.vyx"},
        {"C:/p/project.ktp", "scans/a.vyx", "C:/p/scans/a.vyx"},
        {"C:/p", "scans/a.vyx", "C:/scans/a.vyx"},
        {"C:\\p\\project.ktp", "..\\b\\a.vyx", "C:/b/a.vyx"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ktdefs::absPath(c.base, c.path), QString(c.expected)) << c.base << " " << c.path;
}

TEST(AbsPath, RelativeBaseUsesTheWorkingDirectory)
{
    // The expected path is computed at run time, so the test does not depend on where it is
    // started.
    EXPECT_EQ(ktdefs::absPath("project.ktp", "a.vyx"), QDir::current().absoluteFilePath("a.vyx"));
}

TEST(PathHelpers, ChangeSuffixAndFilter)
{
    // A bare file name comes back with "./" in front, so comparing the result with a plain name
    // would fail.
    EXPECT_EQ(ktdefs::changeSuffix("scan.vyx", "png"), "./scan.png");
    // Only the last suffix is exchanged; ".tar" stays part of the name.
    EXPECT_EQ(ktdefs::changeSuffix("C:/a/b.tar.gz", "zip"), "C:/a/b.tar.zip");
    // The pattern ignores case, while the surviving names keep their spelling and their order.
    EXPECT_EQ(ktdefs::filterBySuffix({"a.VYX", "b.png", "c", "d.vyx"}, {"*.vyx"}),
              QStringList({"a.VYX", "d.vyx"}));
    // Foreign means exactly one letter and a colon at the very start, with either kind of slash
    // after it. Two letters or a leading slash do not qualify.
    EXPECT_TRUE(ktdefs::isForeignAbsolutePath("c:/x"));
    EXPECT_TRUE(ktdefs::isForeignAbsolutePath("C:\\x"));
    EXPECT_FALSE(ktdefs::isForeignAbsolutePath("/c:/x"));
    EXPECT_FALSE(ktdefs::isForeignAbsolutePath("ab:/x"));
}

TEST(PathHelpers, BaseNameExistsAndRename)
{
    TempFolder tmp;
    ASSERT_TRUE(writeAll(tmp.file("scan.vyx"), "x"));
    // The suffix of the question plays no part: scan.png does not exist, but scan.vyx shares its
    // base name. Case does matter, as the next check shows.
    EXPECT_TRUE(ktdefs::baseNameExists(tmp.file("scan.png")));
    EXPECT_FALSE(ktdefs::baseNameExists(tmp.file("Scan.png")));
    EXPECT_TRUE(ktdefs::canRenameFile(tmp.file("scan.vyx"), tmp.file("scan.tmp")));
    // The question must leave no trace: whatever is tried on the disk, the file is back under its
    // old name and the new name is free.
    EXPECT_TRUE(QFileInfo::exists(tmp.file("scan.vyx")));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("scan.tmp")));
    EXPECT_FALSE(ktdefs::canRenameFile(tmp.file("missing"), tmp.file("m.tmp")));
}

TEST(PathHelpers, AppFilePathResolvesAgainstTheProgramsFolder)
{
    const QString app = QCoreApplication::applicationDirPath();
    // The "./" is removed when the program's folder is put in front. Qt resource paths, which
    // start with ":/", and absolute paths pass through untouched.
    EXPECT_EQ(ktdefs::appFilePath("./images/SkyEarth.png"), app + "/images/SkyEarth.png");
    EXPECT_EQ(ktdefs::appFilePath(":/icons/a.png"), ":/icons/a.png");
    EXPECT_EQ(ktdefs::appFilePath("/abs/b.png"), "/abs/b.png");
}

TEST(CleanDir, KeepsMatchingEntriesOnTheFirstLevel)
{
    TempFolder tmp;
    const QString root = tmp.file("proj");
    QDir().mkpath(root + "/sub/deep");
    QDir().mkpath(root + "/keepdir");
    ASSERT_TRUE(writeAll(root + "/a.txt", "a"));
    ASSERT_TRUE(writeAll(root + "/keep.log", "k"));
    ASSERT_TRUE(writeAll(root + "/sub/keep.log", "k"));
    ASSERT_TRUE(writeAll(root + "/sub/deep/x", "x"));

    // The false keeps the root folder itself. keep.log and keepdir match the pattern, a.txt does
    // not, and sub goes with everything in it, including its own keep.log.
    EXPECT_TRUE(ktdefs::cleanDir(root, false, QRegExp("keep.*")));
    EXPECT_TRUE(QFileInfo::exists(root));
    EXPECT_TRUE(QFileInfo::exists(root + "/keep.log"));
    EXPECT_TRUE(QFileInfo::exists(root + "/keepdir"));
    EXPECT_FALSE(QFileInfo::exists(root + "/a.txt"));
    // below the first level the keep pattern is not consulted
    EXPECT_FALSE(QFileInfo::exists(root + "/sub"));

    // A default QRegExp has to mean that nothing is kept, although an empty pattern searched in a
    // text finds a match at once. With true the root goes as well.
    EXPECT_TRUE(ktdefs::cleanDir(root, true, QRegExp()));
    EXPECT_FALSE(QFileInfo::exists(root));
    // A folder that is not there counts as cleaned, so callers need not check for it first.
    EXPECT_TRUE(ktdefs::cleanDir(tmp.file("missing"), true, QRegExp()));
}

// ------------------------------------------------------------ whole files

TEST(WholeFiles, WriteReplacesAndReadsBack)
{
    TempFolder tmp;
    const QString f = tmp.file("data.bin");
    QByteArray bytes(100000, '\0');
    // 7 and 256 share no factor, so the sequence runs through all 256 byte values. A zero byte
    // that ends the data early or a translated line end would show up in the comparison.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    ASSERT_TRUE(writeAll(f, "old content"));
    EXPECT_TRUE(ktdefs::writeFileByteArray(f, bytes));
    EXPECT_EQ(ktdefs::readFileByteArray(f), bytes);

    LogCapture log;
    EXPECT_TRUE(ktdefs::readFileByteArray(tmp.file("missing")).isEmpty());
    EXPECT_TRUE(log.contains("Read BA from File failed: "));
}

TEST(WholeFiles, FailedWriteKeepsTheOldFile)
{
    TempFolder tmp;
    // The target's folder does not exist: nothing may be created or changed.
    EXPECT_FALSE(ktdefs::writeFileByteArray(tmp.file("nofolder/data.bin"), "x"));
    // The target is a folder: it cannot be replaced by a file.
    QDir().mkpath(tmp.file("adir/inner"));
    EXPECT_FALSE(ktdefs::writeFileByteArray(tmp.file("adir"), "x"));
    // A save that removed the target first would have emptied this folder before it failed.
    EXPECT_TRUE(QFileInfo(tmp.file("adir/inner")).isDir());
    // No plain file may remain next to the target, which covers a leftover temporary file under
    // whatever name.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), QStringList());
}

// ------------------------------------------------------------- Base64

TEST(Base64, NoPaddingAndRoundTrip)
{
    EXPECT_EQ(ktdefs::toBase64("abc").size(), 4);
    // Standard Base64 would end in "==" here, because four bytes leave one over after a group of
    // three.
    EXPECT_EQ(ktdefs::toBase64("abcd"), "YWJjZA");
    // Texts of 3, 4 and 5 bytes cover the three possible remainders, so decoding has to cope with
    // two, one or no missing "=". The umlauts check that both directions use the same text
    // encoding, and a null QString compares equal to an empty one.
    for (const QString &s : {QString("abc"), QString("abcd"), QString("abcde"),
                             QString::fromUtf8("C:/Pläne/Größe 1.vyx"), QString()})
        EXPECT_EQ(ktdefs::fromBase64(ktdefs::toBase64(s)), s);
}

// --------------------------------------------------------------- parseMat

cv::Mat_<double> parse(const char *xml)
{
    QDomDocument doc;
    // The result of setContent is dropped: malformed XML would leave a null element, for which
    // parseMat returns an empty matrix. A typo in the test data can thus look like rejected input.
    doc.setContent(QByteArray(xml));
    return ktdefs::parseMat(doc.documentElement());
}

TEST(ParseMat, SizesTypesAndBadInput)
{
    // Two rows by two columns need four numbers. Three are not padded; the whole matrix is
    // refused.
    cv::Mat_<double> m = parse("<m rows='2' cols='2'>1 2 3</m>");
    EXPECT_TRUE(m.empty());

    // Without rows and cols the numbers form one column. The text is split at each blank, so the
    // double blank yields an empty entry that counts as 0 and makes three rows out of two numbers.
    m = parse("<m>1  2</m>");
    ASSERT_EQ(m.rows, 3);
    ASSERT_EQ(m.cols, 1);
    EXPECT_EQ(m(0), 1.0);
    EXPECT_EQ(m(1), 0.0);
    EXPECT_EQ(m(2), 2.0);

    m = parse("<m type='float'>0.5 1.5</m>");
    ASSERT_EQ(m.rows, 2);
    EXPECT_EQ(m(1), 1.5);

    m = parse("<m rows='2' cols='3'>1 2 3 4 5 6.25</m>");
    ASSERT_EQ(m.rows, 2);
    ASSERT_EQ(m.cols, 3);
    // The numbers fill the matrix row by row, so the fourth one starts the second row.
    EXPECT_EQ(m(1, 0), 4.0);
    EXPECT_EQ(m(1, 2), 6.25);

    // Bytes wrap instead of being clamped: 257 becomes 257 - 256 = 1 and -1 becomes 255.
    m = parse("<m rows='3' type='byte'>257 -1 12</m>");
    ASSERT_EQ(m.rows, 3);
    EXPECT_EQ(m(0), 1.0);
    EXPECT_EQ(m(1), 255.0);

    // Something that is not a number becomes 0 and keeps its place, so the entries after it do not
    // shift.
    m = parse("<m type='int'>7 x -3</m>");
    EXPECT_EQ(m(1), 0.0);
    EXPECT_EQ(m(2), -3.0);

    // An empty element is not an empty matrix: its text splits into one empty entry, which gives a
    // single 0.
    m = parse("<m/>");
    ASSERT_EQ(m.rows, 1);
    EXPECT_EQ(m(0), 0.0);

    // The exact comparison requires parsing in full double precision; a detour through float would
    // give infinity and 0.
    m = parse("<m>1.7976931348623157e308 -2.5e-300</m>");
    EXPECT_EQ(m(0), std::numeric_limits<double>::max());
    EXPECT_EQ(m(1), -2.5e-300);

    LogCapture log;
    EXPECT_TRUE(parse("<m type='complex'>1</m>").empty());
    EXPECT_TRUE(log.contains("TODO:"));
    EXPECT_TRUE(parse("<m rows='-1' cols='2'>1 2</m>").empty());
    EXPECT_TRUE(ktdefs::parseMat(QDomElement()).empty());
    EXPECT_TRUE(log.contains("NULL ELEMENT"));
}

// ------------------------------------------------------------ DOM upgrades

TEST(DomUpgrades, MoveAttributesAndElements)
{
    QDomDocument doc;
    doc.setContent(QByteArray("<r><a x='1' y='2'/><b y='old'/>"
                              "<c><t n='1'/><d><t n='2'/></d></c><e/></r>"));
    QDomElement a = doc.documentElement().firstChildElement("a");
    QDomElement b = doc.documentElement().firstChildElement("b");
    // Only the named attribute moves, and it replaces the "old" value that b already had.
    EXPECT_TRUE(ktdefs::moveDomAttributes(a, b, "y"));
    EXPECT_EQ(b.attribute("y"), "2");
    EXPECT_TRUE(a.hasAttribute("x"));
    EXPECT_FALSE(ktdefs::moveDomAttributes(a, b, "missing"));
    // A null name means all remaining attributes.
    EXPECT_TRUE(ktdefs::moveDomAttributes(a, b, QString()));
    EXPECT_EQ(a.attributes().count(), 0);
    EXPECT_EQ(b.attribute("x"), "1");

    QDomElement c = doc.documentElement().firstChildElement("c");
    QDomNode e = doc.documentElement().firstChildElement("e");
    // The search covers all levels: the second t sits inside d, not directly under c.
    EXPECT_TRUE(ktdefs::moveDomElements("t", c, e));
    EXPECT_TRUE(c.elementsByTagName("t").isEmpty());
    ASSERT_EQ(e.childNodes().count(), 2);
    EXPECT_EQ(e.firstChildElement().attribute("n"), "2"); // reverse document order
    // With nothing left to move the answer is false, so the result tells whether the document was
    // changed.
    EXPECT_FALSE(ktdefs::moveDomElements("t", c, e));
}

// ------------------------------------------------------------- formatting

TEST(Formatting, DurationsAndGroupedIntegers)
{
    // Hours appear only from 3600 seconds on and are neither padded nor limited to two digits:
    // 3605 is 1 h, 0 min, 5 s and 360000 is 100 h. Negative durations have no text but "--".
    const struct
    {
        qint64 s;
        const char *text;
    } times[] = {{5, "05"},           {65, "01:05"}, {3605, "1:00:05"},    {0, "00"},
                 {36000, "10:00:00"}, {-1, "--"},    {360000, "100:00:00"}};
    for (const auto &t : times)
        EXPECT_EQ(ktdefs::secs2TimeString(t.s), QString(t.text)) << t.s;

    // -999 must not get a separator right after its sign. The smallest qint64 has no positive
    // counterpart, so code that formats -v and prepends the minus would overflow on the last row.
    const struct
    {
        qint64 v;
        const char *text;
    } ints[] = {
        {1234567, "1.234.567"}, {-1000, "-1.000"},
        {999, "999"},           {0, "0"},
        {-999, "-999"},         {std::numeric_limits<qint64>::min(), "-9.223.372.036.854.775.808"}};
    for (const auto &i : ints)
        EXPECT_EQ(ktdefs::int2QString(i.v), QString(i.text)) << i.v;
}

TEST(InfiniteBox, CornersAndShape)
{
    const cv::Mat box = ktdefs::infiniteBox();
    ASSERT_EQ(box.rows, 4);
    ASSERT_EQ(box.cols, 8);
    ASSERT_EQ(box.type(), CV_64F);
    const double L = 0.9 * std::numeric_limits<double>::max();
    // Each column is one corner in homogeneous coordinates, with x, y, z in rows 0 to 2 and a
    // constant 1 in row 3.
    EXPECT_EQ(box.at<double>(2, 0), ktdefs::INFINITE_COORD);
    EXPECT_NEAR(box.at<double>(2, 0), L, L * 1e-15);
    // corners 0 and 6 span the space diagonal
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(box.at<double>(r, 0), -box.at<double>(r, 6));
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(box.at<double>(3, c), 1.0);
}

// ------------------------------------------------------------ saveDomToFile

// declaration: the data of the document's "xml" instruction, empty for none.
QDomDocument sampleDocument(const char *declaration = "version=\"1.0\" encoding=\"utf-8\"")
{
    QDomDocument doc("ZYBConfigFile");
    // Children are written in the order they are appended, and an XML declaration is valid only at
    // the very start, so it has to go in before the root element.
    if (*declaration)
        doc.appendChild(doc.createProcessingInstruction("xml", declaration));
    QDomElement root = doc.createElement("ZYB");
    root.setAttribute("version", "3.3");
    QDomElement e = doc.createElement("Name");
    // The umlauts take two bytes in UTF-8 and the euro sign three, so a file written in the wrong
    // encoding cannot read back as the same text.
    e.appendChild(doc.createTextNode(QString::fromUtf8("Größe \xe2\x82\xac")));
    root.appendChild(e);
    doc.appendChild(root);
    return doc;
}

// Looks at one folder only and for one suffix only; a temporary file with a different ending would
// go unnoticed.
QStringList tmpFiles(const QString &dir)
{
    return QDir(dir).entryList({"*.tmp"}, QDir::Files);
}

struct EncodingCase
{
    const char *name;
    const char *declaration; // of the document in memory
    bool utf16;              // else UTF-8
    const char *start;       // of the file's text
};

class SaveDomEncoding : public ::testing::TestWithParam<EncodingCase>
{
};

TEST_P(SaveDomEncoding, FileIsInTheEncodingItsDeclarationNames)
{
    const EncodingCase &c = GetParam();
    TempFolder tmp;
    QDomDocument doc = sampleDocument(c.declaration);
    const QString f = tmp.file("config.xml");
    ASSERT_TRUE(ktdefs::saveDomToFile(doc, f, 2));
    const QByteArray bytes = readAll(f);
    ASSERT_GE(bytes.size(), 4);
    QString text;
    if (c.utf16) {
        // No byte-order mark: readers know UTF-16 by its first characters.
        EXPECT_EQ(bytes.left(4), QByteArray("<\0?\0", 4));
        // The length is counted in 16-bit units, hence the division. The bytes are taken in the
        // machine's own order, which fits the little-endian file only on a little-endian machine.
        text = QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()),
                                  bytes.size() / 2);
    } else {
        EXPECT_NE(bytes.left(3), QByteArray("\xef\xbb\xbf"));
        text = QString::fromUtf8(bytes);
        EXPECT_TRUE(bytes.contains(QString::fromUtf8("Größe \xe2\x82\xac").toUtf8()));
    }
    EXPECT_TRUE(text.startsWith(QLatin1String(c.start))) << text.left(80).toStdString();
    EXPECT_TRUE(text.contains("\n  <Name>"));

    QDomDocument back;
    // The parser gets the raw bytes, not the decoded text, so it has to work out the encoding by
    // itself as any other reader would.
    ASSERT_TRUE(back.setContent(bytes));
    EXPECT_EQ(back.documentElement().firstChildElement("Name").text(),
              QString::fromUtf8("Größe \xe2\x82\xac"));
    EXPECT_EQ(back.doctype().name(), "ZYBConfigFile");
    EXPECT_TRUE(tmpFiles(tmp.path()).isEmpty());
}

// A document without a declaration stays without one and is written as UTF-8, while one that names
// only a version gains the encoding "utf-8".
INSTANTIATE_TEST_SUITE_P(
    SaveDomToFile, SaveDomEncoding,
    ::testing::Values(
        EncodingCase{"utf8", "version=\"1.0\" encoding=\"utf-8\"", false,
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE ZYBConfigFile>\n"},
        EncodingCase{"utf16", "version=\"1.0\" encoding=\"UTF-16\"", true,
                     "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE ZYBConfigFile>\n"},
        EncodingCase{"noDeclaration", "", false, "<!DOCTYPE ZYBConfigFile>\n<ZYB"},
        // What the parser leaves of a declaration it read: its own, in
        // single quotes. The file is written with the format's again.
        EncodingCase{"utf8AsParsed", "version='1.0' encoding='UTF-8'", false,
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE ZYBConfigFile>\n"},
        EncodingCase{"utf16AsParsed", "version='1.0' encoding='UTF-16'", true,
                     "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE ZYBConfigFile>\n"},
        EncodingCase{"noEncoding", "version='1.0'", false,
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE ZYBConfigFile>\n"}),
    vyxtest::CaseName());

TEST(SaveDomToFile, FailureLeavesTheOldFileAndNoTemporaryFile)
{
    TempFolder tmp;
    QDomDocument doc = sampleDocument();

    // A target that cannot be replaced (a folder of that name): the rename
    // fails after the temporary file was written.
    const QString dirTarget = tmp.file("occupied.xml");
    QDir().mkpath(dirTarget + "/inside");
    // The file inside shows whether the folder was emptied to make room for the new file.
    ASSERT_TRUE(writeAll(dirTarget + "/inside/keep", "keep"));
    EXPECT_FALSE(ktdefs::saveDomToFile(doc, dirTarget, 2));
    EXPECT_EQ(readAll(dirTarget + "/inside/keep"), QByteArray("keep"));
    EXPECT_TRUE(tmpFiles(tmp.path()).isEmpty());

    // A folder that does not exist: nothing can be opened, nothing is left.
    EXPECT_FALSE(ktdefs::saveDomToFile(doc, tmp.file("missing/config.xml"), 2));

    // A document that does not serialise to well-formed XML is refused
    // before the old file is touched.
    const QString f = tmp.file("config.xml");
    ASSERT_TRUE(writeAll(f, "old bytes"));
    // A document without any content has no root element, so its text is not well-formed XML.
    QDomDocument bad;
    EXPECT_FALSE(ktdefs::saveDomToFile(bad, f, 2));
    EXPECT_EQ(readAll(f), QByteArray("old bytes"));
    EXPECT_TRUE(tmpFiles(tmp.path()).isEmpty());
}

TEST(SaveDomToFile, ReplacesAnExistingFileAndKeepsItsPermissions)
{
    TempFolder tmp;
    const QString f = tmp.file("config.xml");
    ASSERT_TRUE(writeAll(f, "old bytes"));
    // A file created anew gets its rights from the process's umask, often readable for everyone. A
    // save that replaces the old file by a new one has to carry the owner-only rights over.
    QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner);
    QDomDocument doc = sampleDocument();
    ASSERT_TRUE(ktdefs::saveDomToFile(doc, f, 0));
    EXPECT_NE(readAll(f), QByteArray("old bytes"));
    const QFile::Permissions p = QFile::permissions(f);
    EXPECT_TRUE(p & QFile::WriteOwner);
    EXPECT_FALSE(p & (QFile::ReadGroup | QFile::ReadOther));
}

// -------------------------------------------------------------------- zip

bool haveTool(const char *name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

TEST(CreateZip, PacksFilesIntoATestedArchive)
{
    // 7za is a program of its own, found through the PATH; where it is missing the test is skipped
    // rather than failed.
    if (!haveTool("7za"))
        GTEST_SKIP() << "7za (p7zip-full) is not installed";
    TempFolder tmp;
    QStringList files;
    // The blank and the umlaut check that names reach the packer as whole arguments and in the
    // right encoding.
    for (const char *name : {"a.txt", "b c.txt", "ümlaut.bin"}) {
        ASSERT_TRUE(writeAll(tmp.file(name), QByteArray(5000, name[0])));
        files << tmp.file(name);
    }
    const QString zip = tmp.file("out dir/pack.zip");
    QDir().mkpath(tmp.file("out dir"));
    ASSERT_TRUE(writeAll(zip, "stale archive")); // replaced, not appended to
    const QString cwd = QDir::currentPath();

    ASSERT_TRUE(ktdefs::createTMPZipFile(zip, files));
    // The working directory belongs to the whole process, so a change left behind would redirect
    // relative paths elsewhere.
    EXPECT_EQ(QDir::currentPath(), cwd);

    QProcess check;
    // The "t" command unpacks in memory and compares checksums. Arguments passed as a list need no
    // quoting for the blank in "out dir".
    check.start("7za", {"t", zip});
    ASSERT_TRUE(check.waitForFinished(60000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    if (haveTool("unzip")) {
        QProcess list;
        // -Z1 prints the bare names, one per line.
        list.start("unzip", {"-Z1", zip});
        ASSERT_TRUE(list.waitForFinished(60000));
        const QString names = QString::fromUtf8(list.readAllStandardOutput());
        EXPECT_TRUE(names.contains("b c.txt")) << names.toStdString();
        EXPECT_TRUE(names.contains(QString::fromUtf8("ümlaut.bin"))) << names.toStdString();
    }
}

TEST(CreateZip, RefusesEmptyListsAndMissingFiles)
{
    TempFolder tmp;
    const QString zip = tmp.file("keep.zip");
    ASSERT_TRUE(writeAll(zip, "existing"));
    // The empty list is checked before the skip below, so this part also runs without 7za.
    EXPECT_FALSE(ktdefs::createTMPZipFile(zip, {}));
    EXPECT_EQ(readAll(zip), QByteArray("existing"));

    if (!haveTool("7za"))
        GTEST_SKIP() << "7za (p7zip-full) is not installed";
    // The packer's own account says which file and why.
    QString why;
    EXPECT_FALSE(ktdefs::createTMPZipFile(tmp.file("new.zip"), {tmp.file("missing.txt")}, &why));
    // The reason is taken from strerror rather than spelled out, so the check follows the wording
    // of the system's C library.
    EXPECT_TRUE(why.contains(QStringLiteral("missing.txt: ") +
                             QString::fromLocal8Bit(std::strerror(ENOENT))))
        << why.toStdString();

    // One readable file and one missing: 7za packs the first and fails; no
    // partial archive may remain under the result's name.
    ASSERT_TRUE(writeAll(tmp.file("here.txt"), "here"));
    EXPECT_FALSE(ktdefs::createTMPZipFile(tmp.file("half.zip"),
                                          {tmp.file("here.txt"), tmp.file("missing.txt")}));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("half.zip")));
}

} // namespace
