/*
 * Checks volume computation and the writing of the volume data file. Meshes of known volume go
 * through REP22013Writer, the file is parsed by an independent reader, and the volume is worked
 * out again from its records. Tests of refused or stopped writing look at the folder instead,
 * which must be as it was before. The unit setting is shared by the whole process, so the fixture
 * puts it back after each test.
 */
#include <gtest/gtest.h>

#include "REP22013Writer.h"
#include "RebFixture.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <string>

using namespace rebtest;

namespace {

// A heap on ground at 10.2 m: KOBH 10, 9 points (odd), 6 triangles.
struct Heap
{
    std::shared_ptr<ElementMesh> surface;
    std::shared_ptr<ElementMesh> floor;
    std::shared_ptr<ElementBaseSection> section;
    double volume;
};

Heap heap(double x0, double y0)
{
    const double s = 2.0, h = 2.3;
    // Volume is base times height over three: 16 * 2.3 / 3 = 12.267. The section comes afterwards
    // because it needs the finished surface, and the floor is not attached to it.
    Heap p{pyramid(x0, y0, s, 10.2, h), flat(x0, y0, 2 * s, 10.2), nullptr, 4 * s * s * h / 3};
    p.section = sectionFor(p.surface, 0.005);
    return p;
}

class RebDataFile : public ::testing::Test
{
protected:
    // Runs even when an ASSERT has left the test early, so the feet test can't change the unit for
    // later ones.
    void TearDown() override
    {
        ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                     QStringLiteral("meter"));
    }
    QString path() const { return dir.file(QStringLiteral("Volume_1.reb")); }
    TempFolder dir;
};

TEST_F(RebDataFile, ReadBackGivesTheHeapsVolume)
{
    // Project coordinates: an easting and a northing without their leading
    // zone digits still fill the ten columns.
    const Heap p = heap(432123.456, 543210.125);
    REP22013Writer writer;
    EXPECT_NEAR(writer.computeVolume(p.surface, p.floor), p.volume, 1e-6);
    EXPECT_EQ(writer.getKOBH(), 10.0);
    ASSERT_TRUE(writer.writeREB2txtFile(path(), p.surface, p.floor));

    const RebFile f = parseReb(readAll(path()));
    EXPECT_TRUE(f.crlfOnly);
    EXPECT_TRUE(f.asciiOnly);
    EXPECT_TRUE(f.problems.isEmpty()) << f.problems.join("|").toStdString();
    ASSERT_GE(f.lines.size(), 3);
    EXPECT_EQ(f.lines[0].left(2), "00");
    EXPECT_EQ(f.lines[1], QByteArray("57            10.000     0.100    0.0025"));
    // Five surface and four floor points are numbered in one run from 1 to 9. The floor's corners
    // coincide with the heap's base, yet they are not merged.
    EXPECT_EQ(f.points.size(), 9);
    EXPECT_EQ(f.points.firstKey(), 1);
    EXPECT_EQ(f.points.lastKey(), 9);
    EXPECT_EQ(f.triangles.value("10").size(), 4);
    EXPECT_EQ(f.triangles.value("20").size(), 2);
    for (const auto &id : f.triangles.keys()) {
        // Triangle numbers start again at 1 for each surface and have no gaps.
        int number = 0;
        for (const auto &t : f.triangles.value(id)) {
            EXPECT_EQ(t[3], ++number);
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(f.points.contains(t[k])) << "triangle refers to point " << t[k];
        }
    }
    EXPECT_NEAR(volumeOf(f), p.volume, 1e-6);
    EXPECT_EQ(f.lines.last(), "99");
}

TEST_F(RebDataFile, DecimalPointWhateverTheLocale)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const Heap p = heap(1.5, 2.5);
    REP22013Writer writer;
    const bool ok = writer.writeREB2txtFile(path(), p.surface, p.floor);
    // Restored before the ASSERT, which would leave the function and keep the German locale for
    // the tests that follow.
    QLocale::setDefault(before);
    ASSERT_TRUE(ok);
    const RebFile f = parseReb(readAll(path()));
    EXPECT_TRUE(f.problems.isEmpty());
    EXPECT_FALSE(readAll(path()).contains(','));
    EXPECT_NEAR(volumeOf(f), p.volume, 1e-6);
}

TEST_F(RebDataFile, FeetAreWrittenInFeet)
{
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                 QStringLiteral("ft"));
    const Heap p = heap(0.3048, 0.6096);
    REP22013Writer writer;
    ASSERT_TRUE(writer.writeREB2txtFile(path(), p.surface, p.floor));
    const RebFile f = parseReb(readAll(path()));
    ASSERT_TRUE(f.problems.isEmpty());
    bool found = false;
    for (const auto &q : f.points)
        found = found || (std::abs(q[0] - 1.0) < 1e-9 && std::abs(q[1] - 2.0) < 1e-9);
    EXPECT_TRUE(found) << "the corner at 0.3048 m, 0.6096 m reads 1 ft, 2 ft";
}

struct RefusalCase
{
    const char *name;
    double x0;
    double y0;
    int extraTriangles; // flat triangles added to the surface
    bool noElevation;   // one surface vertex without a height
    bool stop;
    bool noSection;
};

class RebDataFileRefused : public RebDataFile, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(RebDataFileRefused, FailsWithoutFile)
{
    const RefusalCase &c = GetParam();
    Heap p = heap(c.x0, c.y0);
    Mesh &mesh = *p.surface->getMesh();
    // Adds a strip at y from -2 to -1, clear of the heap. With the heap's four triangles, 9996
    // more make 10000, one digit too many for the four columns of the triangle number.
    for (int i = 0; i < c.extraTriangles; ++i) {
        cv::Mat_<double> a = at(i, -1, 10.2), b = at(i + 1, -1, 10.2), d = at(i, -2, 10.2);
        mesh.triangles[0] << corners(a, b, d);
        mesh.vertices[0] << a << b << d;
    }
    // Vertex 4 is the apex of the pyramid.
    if (c.noElevation)
        mesh.vertices[0][4].at<double>(2) = ktdefs::INFINITE_COORD;
    if (c.noSection)
        p.section->removeChild(p.surface);
    REP22013Writer writer;
    writer.setTryStop(c.stop);
    LogCapture log;
    EXPECT_FALSE(writer.writeREB2txtFile(path(), p.surface, p.floor));
    // Lists the whole folder, so a leftover under another name is found too.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << "no file and no partial file";
    if (!c.stop) {
        EXPECT_FALSE(log.lines().isEmpty());
    }
}

// With three decimals, 5432123.456 and -123456.789 each take eleven characters where a coordinate
// has ten columns. Each row breaks one condition only.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RebDataFileRefused,
    ::testing::Values(RefusalCase{"utmNorthing", 432123.456, 5432123.456, 0, false, false, false},
                      RefusalCase{"negativeEasting", -123456.789, 0, 0, false, false, false},
                      RefusalCase{"tenThousandTriangles", 0, 0, 9996, false, false, false},
                      RefusalCase{"vertexWithoutHeight", 0, 0, 0, true, false, false},
                      RefusalCase{"stopRequested", 0, 0, 0, false, true, false},
                      RefusalCase{"noSection", 0, 0, 0, false, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RebDataFile, NineThousandNineHundredNinetyNineTrianglesAreWritten)
{
    Heap p = heap(0, 0);
    Mesh &mesh = *p.surface->getMesh();
    // 9995 and the heap's four make 9999, the largest number that fits, so this and the refused
    // 10000 pin down the limit.
    for (int i = 0; i < 9995; ++i) {
        cv::Mat_<double> a = at(i, -1, 10.2), b = at(i + 1, -1, 10.2), d = at(i, -2, 10.2);
        mesh.triangles[0] << corners(a, b, d);
        mesh.vertices[0] << a << b << d;
    }
    REP22013Writer writer;
    ASSERT_TRUE(writer.writeREB2txtFile(path(), p.surface, p.floor));
    const RebFile f = parseReb(readAll(path()));
    EXPECT_TRUE(f.problems.isEmpty());
    ASSERT_EQ(f.triangles.value("10").size(), 9999);
    EXPECT_EQ(f.triangles.value("10").last()[3], 9999);
}

TEST_F(RebDataFile, StopWhileWritingLeavesNoPartialFile)
{
    const Heap p = heap(0, 0);
    // Declared before the log hook, so the lambda's reference to it stays valid as long as the
    // hook exists.
    REP22013Writer writer;
    // The triangle records are written when the point records begin.
    OnLogMessage stop(QStringLiteral("Number of Verts"), [&writer] { writer.setTryStop(true); });
    EXPECT_FALSE(writer.writeREB2txtFile(path(), p.surface, p.floor));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(RebDataFile, FailureKeepsTheOlderFile)
{
    // The northing is too wide, so writing fails, and the existing file must keep its content byte
    // for byte.
    ASSERT_TRUE(writeAll(path(), "older\r\n"));
    const Heap p = heap(0, 5432123.456);
    REP22013Writer writer;
    EXPECT_FALSE(writer.writeREB2txtFile(path(), p.surface, p.floor));
    EXPECT_EQ(readAll(path()), QByteArray("older\r\n"));
}

struct KobhCase
{
    const char *name;
    double baseZ;
    double refZ;
    double kobh;
    double volume;
};

class PrismVolume : public ::testing::TestWithParam<KobhCase>
{
};

TEST_P(PrismVolume, FlatSquares)
{
    const KobhCase &c = GetParam();
    REP22013Writer writer;
    EXPECT_NEAR(writer.computeVolume(flat(0, 0, 1, c.baseZ), flat(0, 0, 1, c.refZ)), c.volume,
                1e-12);
    EXPECT_EQ(writer.getKOBH(), c.kobh);
}

// KOBH is the lower height rounded down, so -0.5 gives -1, not 0. Over unit squares the volume is
// base minus reference with its sign: for 12.7 and 10.2 it is 2.7 - 0.2 = 2.5, and swapped it is
// -2.5.
INSTANTIATE_TEST_SUITE_P(Heights, PrismVolume,
                         ::testing::Values(KobhCase{"baseAbove", 12.7, 10.2, 10, 2.5},
                                           KobhCase{"baseBelow", 10.2, 12.7, 10, -2.5},
                                           KobhCase{"belowZero", -0.5, 1.0, -1, -1.5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PrismVolumeParts, EmptyPartCountsZeroMissingMeshGivesZero)
{
    REP22013Writer writer;
    auto base = flat(0, 0, 1, 12.7);
    // Triangles and vertices are kept per part, so both lists get an empty entry to stay in step.
    base->getMesh()->triangles.append(QList<std::shared_ptr<Triangle>>());
    base->getMesh()->vertices.append(QList<cv::Mat>());
    EXPECT_NEAR(writer.computeVolume(base, flat(0, 0, 1, 10.2)), 2.5, 1e-12);
    auto none = std::make_shared<ElementMesh>();
    none->setMesh(std::make_shared<Mesh>());
    // A mesh without parts gives exactly zero, not the base's volume above KOBH.
    EXPECT_EQ(writer.computeVolume(base, none), 0.0);
}

} // namespace
