/*
 * Checks how drawings pass in and out through the converter program zyb2dwg, along with the
 * helpers that build its command line. For an import, a test builds DXF text in memory, writes it
 * to the fixture's folder, reads it with ktdefs::readDwgDxf() and compares the elements with
 * figures worked out by hand. For an export, it builds elements or a project with a layout, calls
 * the writer and reads the result back with probeDxf(). The DwgBridge fixture sets the converter's
 * path and time limit, which outlive a test, and afterwards looks for exchange folders left
 * behind. Failure tests put shell scripts in the converter's place, so they need a Unix shell and
 * base64.
 */
#include "projectfiles/dwgDxfBridge.h"

#include "elements/ElementArea.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementText.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include "DxfProbe.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QThread>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>

namespace {

// In metres. A double near 5.4 million, the size of the northings used here, still resolves about
// 1e-9, so a micrometre is a fair demand even on map coordinates; float storage on the way would
// miss it by far.
constexpr double kMicrometre = 1e-6;

// ------------------------------------------------------------ DXF fixtures

QByteArray groups(std::initializer_list<std::pair<int, QByteArray>> list)
{
    // DXF is a flat run of line pairs, a group code and then its value: {8, "0"} becomes "8\n0\n".
    // The order of the list is the order in the file, which matters, since a group 0 starts a new
    // entity and repeated codes such as 10 and 20 start new vertices.
    QByteArray out;
    for (const auto &g : list)
        out += QByteArray::number(g.first) + "\n" + g.second + "\n";
    return out;
}

// Fixed notation keeps an exponent out of large coordinates, and seven decimals keep the
// millionths the tests compare: -0.000003 becomes "-0.0000030". Anything finer than 1e-7 is lost
// here, before the import sees it.
QByteArray num(double v)
{
    return QByteArray::number(v, 'f', 7);
}

// An empty unit code or code page leaves its header variable out.
QByteArray drawing(const QByteArray &entities, const QByteArray &blocks = QByteArray(),
                   const QByteArray &version = "AC1015", const QByteArray &insUnits = "6",
                   const QByteArray &codePage = "ANSI_1252")
{
    // The version decides how texts are read: the cases here expect the header's code page for
    // AC1015 and UTF-8 for AC1021.
    QByteArray out = groups({{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, version}});
    if (!codePage.isEmpty())
        out += groups({{9, "$DWGCODEPAGE"}, {3, codePage}});
    if (!insUnits.isEmpty())
        out += groups({{9, "$INSUNITS"}, {70, insUnits}});
    out += groups({{0, "ENDSEC"}});
    // Blocks go before the entities that insert them. Without blocks the section is left out
    // altogether.
    if (!blocks.isEmpty())
        out += groups({{0, "SECTION"}, {2, "BLOCKS"}}) + blocks + groups({{0, "ENDSEC"}});
    // The ENTITIES section is written even when it is empty, which gives the failure tests a
    // well-formed drawing that holds nothing to import.
    out +=
        groups({{0, "SECTION"}, {2, "ENTITIES"}}) + entities + groups({{0, "ENDSEC"}, {0, "EOF"}});
    return out;
}

QByteArray cp1252(const QString &text)
{
    // Gives one byte per character, so ä is the single byte E4 and not the two bytes of UTF-8. A
    // character outside the code page cannot pass this way; that is why the text case appends ∑ as
    // the escape \U+2211 instead.
    return QTextCodec::codecForName("windows-1252")->fromUnicode(text);
}

// A POINT on layer 0, which the import turns into a height point. It serves as the smallest
// drawing that imports, and as the entity that must survive beside others that are left out.
QByteArray point(double x, double y, double z)
{
    return groups({{0, "POINT"}, {8, "0"}, {10, num(x)}, {20, num(y)}, {30, num(z)}});
}

// Groups 10, 20 and 30 hold the start, 11, 21 and 31 the end. The layer goes in as raw bytes, so
// the caller chooses its encoding.
QByteArray lineEntity(const QByteArray &layer, const std::array<double, 3> &from,
                      const std::array<double, 3> &to)
{
    return groups({{0, "LINE"},
                   {8, layer},
                   {10, num(from[0])},
                   {20, num(from[1])},
                   {30, num(from[2])},
                   {11, num(to[0])},
                   {21, num(to[1])},
                   {31, num(to[2])}});
}

// ------------------------------------------------------------ checks

void expectAt(const cv::Mat &m, double x, double y, double z)
{
    // A fatal check here leaves only this helper; the calling test runs on. It keeps the reads
    // below inside the matrix when an element has no position, and lets both three-row and
    // homogeneous four-row vectors through.
    ASSERT_GE(m.total(), 3u);
    cv::Mat d;
    // at<double>() reinterprets memory and does not convert, so a matrix of floats has to become
    // one of doubles before it is read.
    m.convertTo(d, CV_64F);
    EXPECT_NEAR(d.at<double>(0), x, kMicrometre);
    EXPECT_NEAR(d.at<double>(1), y, kMicrometre);
    EXPECT_NEAR(d.at<double>(2), z, kMicrometre);
}

// Finds the one element of a type in an import's result. None or several is a failure that does
// not stop the test, because a function returning a value cannot use ASSERT. The result is null
// when nothing matched or the object is not a T, so callers must check it before use.
template <class T> std::shared_ptr<T> only(const QList<std::shared_ptr<Element>> &list, int type)
{
    std::shared_ptr<T> found;
    int count = 0;
    for (const auto &e : list)
        if (e->getType() == type) {
            found = std::dynamic_pointer_cast<T>(e);
            ++count;
        }
    EXPECT_EQ(count, 1) << "elements of type " << type;
    return found;
}

QList<cv::Mat> pointsOf(const Element &e)
{
    // The filter on VecPoint is what makes the static cast below valid. The positions come in the
    // order of the children, which the tests take as the order along the line.
    QList<cv::Mat> out;
    for (const auto &c : e.getChildren(ElementType::VecPoint, false))
        out << std::static_pointer_cast<ElementVecPoint>(c)->getPosition();
    return out;
}

// Exchange folders left in the test's temporary folder.
QStringList leftovers()
{
    // Looks in the system's temporary folder and not in the fixture's own, and goes by the name's
    // beginning alone. An empty list means that the runs so far have cleared up after themselves.
    return QDir(QDir::tempPath()).entryList({QStringLiteral("zyb2dwg-*")}, QDir::AllEntries);
}

// A quarter circle of radius 500 m about the origin, from (500, 0) to
// (0, 500): its chords stay within a centimetre of the arc, and no finer
// than the bound on an arc's points.
void expectWideArcWithinACentimetre(const QList<std::shared_ptr<Element>> &list)
{
    // The same check serves a drawing in metres with radius 500 and one in kilometres with radius
    // 0.5. It therefore fails an import that holds its centimetre in drawing units, where 0.01
    // would stand for 10 m.
    auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
    ASSERT_TRUE(curve);
    const QList<cv::Mat> p = pointsOf(*curve);
    // More than the two ends, so the arc was not replaced by its chord. The real demand is the
    // loop's: a centimetre of sagitta at 500 m allows steps of about 0.0126 rad, which takes some
    // 125 chords for a quarter circle. Sixteen chords would stray by about 0.6 m.
    ASSERT_GT(p.size(), 2);
    // 4096 chords have 4097 points.
    EXPECT_LE(p.size(), 4097);
    expectAt(p.first(), 500, 0, 0);
    expectAt(p.last(), 0, 500, 0);
    // Runs over chords, so it stops one short of the last point. That point's radius is already
    // settled by the check of the arc's end above.
    for (int i = 0; i + 1 < p.size(); ++i) {
        SCOPED_TRACE(i);
        const double x = p[i].at<double>(0), y = p[i].at<double>(1);
        const double nx = p[i + 1].at<double>(0), ny = p[i + 1].at<double>(1);
        // A millimetre and not a micrometre, because the bulge is written with seven decimals:
        // 0.4142136 for 0.41421356 moves the arc's middle by about 1.3e-5 m at this radius.
        EXPECT_NEAR(std::hypot(x, y), 500, 1e-3);
        // The chord's middle is where it lies farthest inside the arc.
        EXPECT_GT(std::hypot((x + nx) / 2, (y + ny) / 2), 500 - 0.0105);
    }
}

// An open polyline of two vertices, (radius, 0) and (0, radius). Group 42 belongs to the vertex
// before it, so it bends the one segment; being positive, it runs counter-clockwise. The included
// angle is 90 degrees, so the bulge is tan(22.5°), about 0.4142.
QByteArray quarterArc(double radius)
{
    // A bulge is the tangent of a quarter of the included angle.
    return groups({{0, "LWPOLYLINE"},
                   {8, "0"},
                   {90, "2"},
                   {70, "0"},
                   {10, num(radius)},
                   {20, num(0)},
                   {42, num(std::tan(M_PI / 8))},
                   {10, num(0)},
                   {20, num(radius)}});
}

// ------------------------------------------------------------ fixture

class DwgBridge : public ::testing::Test
{
protected:
    // A fatal failure in here keeps GoogleTest from running the test's body, so no test starts
    // without a folder to write to and a converter that can be run.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ktdefs::setDrawingConverter(vyxtest::besideTests("zyb2dwg"));
        ASSERT_TRUE(QFileInfo(ktdefs::drawingConverter()).isExecutable());
        // The settings object is shared by the whole process. Setting the limit here and again in
        // TearDown() keeps the one second of the hanging case from reaching other tests.
        ConfigFileHandler::getInstance()->setInt("Zyb2Dwg_TimeOut", 600);
    }
    void TearDown() override
    {
        ktdefs::setDrawingConverter(QString());
        ConfigFileHandler::getInstance()->setInt("Zyb2Dwg_TimeOut", 600);
        // Runs after each test of this fixture, failed imports and killed converters included.
        // That is how the failure tests prove their clearing up without a check of their own.
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    }

    // Returns a path even when the write failed, since EXPECT does not stop the test; the failure
    // is still recorded. Calls with the default name use the same path, so a second drawing in one
    // test takes the place of the first.
    QString writeDrawing(const QByteArray &bytes, const QString &name = "drawing.dxf")
    {
        const QString path = tmp.file(name);
        EXPECT_TRUE(writeAll(path, bytes));
        return path;
    }

    // A stand-in converter: a shell script that finds the element file
    // (the argument after --idwg, Base64 without padding) and runs body.
    QString script(const QByteArray &body)
    {
        // The counter gives each script of a test its own file name.
        const QString path = tmp.file(QStringLiteral("fake%1.sh").arg(++scripts));
        // The loop walks through the arguments, whatever their order, and keeps the one after
        // --idwg. base64 -d wants the padding back: a path of 10 bytes arrives as 14 characters,
        // 14 % 4 is 2, so "==" is added; a remainder of 3 needs one "=". The body then finds the
        // path in $out and may write there, or leave the file out.
        const QByteArray text =
            "#!/bin/sh\n"
            "f=''\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = --idwg ] && f=\"$2\"; shift; done\n"
            "case $(( ${#f} % 4 )) in 2) f=\"$f==\";; 3) f=\"$f=\";; esac\n"
            "out=$(printf %s \"$f\" | base64 -d)\n" +
            body + "\n";
        EXPECT_TRUE(writeAll(path, text));
        // Without the owner's execute bit the script could not be started, and the test would see
        // a missing program instead of the failure it stages.
        QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ExeOwner);
        return path;
    }

    TempFolder tmp;
    int scripts = 0;
};

// ------------------------------------------------------------ command texts

struct TypeCase
{
    const char *name;
    // Format codes as the callers pass them: 0 is DWG, 1 is DXF. Other numbers are expected to add
    // nothing.
    QList<int> formats;
    const char *options;
};

class DrawingTypeOptions : public ::testing::TestWithParam<TypeCase>
{
};

TEST_P(DrawingTypeOptions, OnePerKnownFormatInListOrder)
{
    // Each option carries its own trailing blank, so the results can be strung together and an
    // empty list gives an empty string. {2, -1, 1} gives just "-t DXF ".
    EXPECT_EQ(ktdefs::drawingTypeOptions(GetParam().formats), QString(GetParam().options));
}

INSTANTIATE_TEST_SUITE_P(Formats, DrawingTypeOptions,
                         ::testing::Values(TypeCase{"dwg", {0}, "-t DWG "},
                                           TypeCase{"dxf", {1}, "-t DXF "},
                                           TypeCase{"both", {0, 1}, "-t DWG -t DXF "},
                                           TypeCase{"reversed", {1, 0}, "-t DXF -t DWG "},
                                           TypeCase{"otherCodes", {2, -1, 1}, "-t DXF "},
                                           TypeCase{"none", {}, ""}),
                         vyxtest::CaseName());

struct SplitCase
{
    const char *name;
    const char *command;
    QStringList args;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitCommandLine, BlanksSplitQuotesGroup)
{
    // Quotes group and then vanish: "a b" in quotes becomes one argument. An empty pair still
    // counts as an argument, while blanks at the start or end of the line make none.
    EXPECT_EQ(ktdefs::splitCommandLine(QString::fromUtf8(GetParam().command)), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SplitCommandLine,
    ::testing::Values(SplitCase{"plain",
                                " --enc -d wup! -i QUJD -o ktp",
                                {"--enc", "-d", "wup!", "-i", "QUJD", "-o", "ktp"}},
                      SplitCase{"quoted", "-i \"a b\" -o \"c\"", {"-i", "a b", "-o", "c"}},
                      SplitCase{"emptyQuotes", "-x \"\" -y", {"-x", "", "-y"}},
                      SplitCase{"trailingBlanks", "-t DXF  ", {"-t", "DXF"}},
                      SplitCase{"empty", "", {}}),
    vyxtest::CaseName());

// ------------------------------------------------------------ import

struct ImportCase
{
    const char *name;
    QByteArray dxf;
    // How many elements the drawing must yield. It differs from the number of entities: two faces
    // become one mesh, and one array insert becomes four points.
    int records;
    // Gets the imported elements without the one that was in the list before. It is a plain
    // function pointer, so the lambdas in the table cannot capture anything.
    void (*check)(const QList<std::shared_ptr<Element>> &);
};

class ImportEntity : public DwgBridge, public ::testing::WithParamInterface<ImportCase>
{
};

TEST_P(ImportEntity, BecomesTheElementWithItsGeometry)
{
    const QString path = writeDrawing(GetParam().dxf);
    // Elements already in the list stay in front of the imported ones.
    QList<std::shared_ptr<Element>> elements{std::make_shared<ElementText>()};
    ASSERT_TRUE(ktdefs::readDwgDxf(path, elements));
    // The size has to be right before the check runs. It also shows that left-out entities, such
    // as the paper space line, add no element at all.
    ASSERT_EQ(elements.size(), 1 + GetParam().records);
    EXPECT_EQ(elements.first()->getType(), 1007);
    GetParam().check(elements.mid(1));
}

// Built before main() runs, as is everything drawing(), groups() and cp1252() make for it, so
// those helpers must not rely on anything the fixture or main() sets up.
const ImportCase kImportCases[] = {
    {"lineOnLayerWithUmlaut",
     drawing(lineEntity(cp1252(QStringLiteral("Wände")), {512345.123456, 5401234.654321, 312.000001},
                  {512346.5, 5401235.25, -0.000003})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto line = only<ElementVecLine>(list, ElementType::VecLine);
         ASSERT_TRUE(line);
         // The layer went in as the 1252 bytes of the name, so this fails if layer names are taken
         // as UTF-8 or cut down to ASCII.
         EXPECT_EQ(line->getLayerName(), QStringLiteral("Wände"));
         const QList<cv::Mat> p = pointsOf(*line);
         ASSERT_EQ(p.size(), 2);
         expectAt(p[0], 512345.123456, 5401234.654321, 312.000001);
         expectAt(p[1], 512346.5, 5401235.25, -0.000003);
     }},
    {"closedLightPolyline",
     drawing(groups({{0, "LWPOLYLINE"}, {8, "Walls"}, {90, "3"}, {70, "1"}, {38, num(12.5)},
                     {10, num(1.000001)}, {20, num(2)}, {10, num(3)}, {20, num(2)}, {10, num(3)},
                     {20, num(4.000002)}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
         ASSERT_TRUE(curve);
         EXPECT_EQ(curve->getLayerName(), QStringLiteral("Walls"));
         const QList<cv::Mat> p = pointsOf(*curve);
         // Flag 70 = 1 closes the polyline. Its elevation, group 38, applies to the vertices
         // alike, as they carry no z of their own: hence 12.5 in each point checked.
         ASSERT_EQ(p.size(), 4); // closed: back to the first corner
         expectAt(p[0], 1.000001, 2, 12.5);
         expectAt(p[2], 3, 4.000002, 12.5);
         expectAt(p[3], 1.000001, 2, 12.5);
     }},
    {"polyline3d",
     drawing(groups({{0, "POLYLINE"}, {8, "0"}, {66, "1"}, {70, "8"}, {0, "VERTEX"}, {8, "0"},
                     {10, num(10)}, {20, num(20)}, {30, num(30)}, {0, "VERTEX"}, {8, "0"},
                     {10, num(11)}, {20, num(21)}, {30, num(31.5)}, {0, "VERTEX"}, {8, "0"},
                     {10, num(12)}, {20, num(22)}, {30, num(33)}, {0, "SEQEND"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
         ASSERT_TRUE(curve);
         const QList<cv::Mat> p = pointsOf(*curve);
         // Flag 70 = 8 makes it a 3D polyline, whose vertices have their own heights. The middle
         // one is 31.5 and not 32, so heights taken from the ends alone would show.
         ASSERT_EQ(p.size(), 3);
         expectAt(p[1], 11, 21, 31.5);
     }},
    {"pointAsHeightPoint", drawing(point(512345.000001, 5401234.999999, 298.765432)), 1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto h = only<ElementHeightPoint>(list, ElementType::HeightPoint);
         ASSERT_TRUE(h);
         expectAt(h->getPoint3d(), 512345.000001, 5401234.999999, 298.765432);
         // Where the coordinate import reads it.
         expectAt(h->getOrigin3d(), 512345.000001, 5401234.999999, 298.765432);
     }},
    {"textInCodePageWithEscape",
     drawing(groups({{0, "TEXT"}, {8, "0"}, {10, num(7.25)}, {20, num(-3.5)}, {30, num(0)},
                     {40, num(0.2)}, {1, cp1252(QStringLiteral("Grüße ")) + "\\U+2211"},
                     {50, num(30)}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // Two decodings meet in one string: ü and ß from the code page, and the sum sign from its
         // \U+ escape.
         EXPECT_EQ(t->getText(), QStringLiteral("Grüße ∑"));
         EXPECT_NEAR(t->getPos().x(), 7.25, kMicrometre);
         EXPECT_NEAR(t->getPos().y(), -3.5, kMicrometre);
         // DXF gives the rotation in degrees, the element holds radians: 30 becomes pi/6.
         EXPECT_NEAR(t->getAngle(), M_PI / 6, 1e-6);
     }},
    {"textInUtf8Drawing",
     drawing(groups({{0, "TEXT"}, {8, "0"}, {10, num(1)}, {20, num(2)}, {30, num(0)},
                     {1, QStringLiteral("Привет 測量").toUtf8()}}),
             QByteArray(), "AC1021"),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // The header still names ANSI_1252. From AC1021 on the text is UTF-8 all the same, so the
         // version has to win over the code page.
         EXPECT_EQ(t->getText(), QStringLiteral("Привет 測量"));
     }},
    {"mtextInChunks",
     drawing(groups({{0, "MTEXT"}, {8, "0"}, {10, num(1)}, {20, num(2)}, {30, num(0)},
                     {3, "first part "}, {1, "second\\Pline"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // A long MTEXT comes as pieces in group 3 with the rest in group 1. They are joined as
         // they stand, so the blank at the end of the first piece is the only one between the
         // words; \P becomes a line break.
         EXPECT_EQ(t->getText(), QStringLiteral("first part second\nline"));
     }},
    {"quadFacesAsOneMesh",
     drawing(groups({{0, "3DFACE"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(1)},
                     {11, num(2)}, {21, num(0)}, {31, num(1)}, {12, num(2)}, {22, num(2)},
                     {32, num(1.000001)}, {13, num(0)}, {23, num(2)}, {33, num(1)},
                     {0, "3DFACE"}, {8, "0"}, {10, num(2)}, {20, num(0)}, {30, num(1)},
                     {11, num(4)}, {21, num(0)}, {31, num(1)}, {12, num(2)}, {22, num(2)},
                     {32, num(1.000001)}, {13, num(2)}, {23, num(2)}, {33, num(1.000001)}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto m = only<ElementMesh>(list, ElementType::Mesh);
         ASSERT_TRUE(m && m->getMesh());
         ASSERT_EQ(m->getMesh()->triangles.size(), 1);
         const auto &tris = m->getMesh()->triangles[0];
         // The first face has four different corners and splits into two triangles. The second
         // repeats its third corner as the fourth, which is how a 3DFACE states a triangle, so it
         // gives one and not a second of zero area.
         ASSERT_EQ(tris.size(), 3); // a quad and a triangle
         // The eight corners written are five places: (0,0), (2,0), (2,2), (0,2) and (4,0).
         EXPECT_EQ(m->getMesh()->vertices[0].size(), 5); // shared corners once
         // Corner order is kept. The first triangle ends at the quad's third corner, and the
         // triangle of the second face has (4,0) as its second.
         expectAt(tris[0]->vertexC, 2, 2, 1.000001);
         expectAt(tris[2]->vertexB, 4, 0, 1);
     }},
    {"insertOfBlockScaledAndTurned",
     drawing(groups({{0, "INSERT"}, {8, "0"}, {2, "Mark"}, {10, num(100)}, {20, num(200)},
                     {30, num(5)}, {41, num(2)}, {42, num(2)}, {43, num(1)}, {50, num(90)}}),
             groups({{0, "BLOCK"}, {8, "0"}, {2, "Mark"}, {70, "0"}, {10, num(1)}, {20, num(0)},
                     {30, num(0)}, {3, "Mark"}}) +
                 point(2, 0, 0.5) + groups({{0, "ENDBLK"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         // The height works the same way as the plan position: 0.5 minus the base's 0, times the z
         // scale of 1, plus the insertion's 5 gives 5.5.
         auto h = only<ElementHeightPoint>(list, ElementType::HeightPoint);
         ASSERT_TRUE(h);
         // (2,0) - base (1,0) = (1,0); doubled, turned by 90 degrees: (0,2).
         expectAt(h->getPoint3d(), 100, 202, 5.5);
     }},
    {"millimetreDrawingInMetres", drawing(point(1234.5, -20, 3), QByteArray(), "AC1015", "4"), 1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto h = only<ElementHeightPoint>(list, ElementType::HeightPoint);
         ASSERT_TRUE(h);
         // Unit code 4 is the millimetre, so the three coordinates are multiplied by 0.001, the
         // height too.
         expectAt(h->getPoint3d(), 1.2345, -0.02, 0.003);
     }},
    // A bulge is the tangent of a quarter of the arc's angle: 1 is a half
    // circle, here counter-clockwise from (0,0) to (10,0) through (5,-5).
    {"bulgedPolylineIsAnArc",
     drawing(groups({{0, "LWPOLYLINE"}, {8, "0"}, {90, "2"}, {70, "0"}, {10, num(0)},
                     {20, num(0)}, {42, num(1)}, {10, num(10)}, {20, num(0)}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
         ASSERT_TRUE(curve);
         const QList<cv::Mat> p = pointsOf(*curve);
         // A straight line would have two points. This asks for a bent one without fixing the
         // number of steps.
         ASSERT_GT(p.size(), 8);
         expectAt(p.first(), 0, 0, 0);
         expectAt(p.last(), 10, 0, 0);
         bool through = false;
         // The chord from (0,0) to (10,0) is the diameter, so the circle has its centre at (5,0)
         // and radius 5. The distance check alone would also pass the upper half; y staying at or
         // below zero rules out a bulge read with the wrong sign.
         for (const cv::Mat &m : p) {
             const double x = m.at<double>(0), y = m.at<double>(1);
             EXPECT_NEAR(std::hypot(x - 5, y), 5, kMicrometre);
             EXPECT_LE(y, kMicrometre);
             // The lowest place (5,-5) has to be one of the points themselves and not just lie
             // near a chord. Equal steps meet it when their number is even.
             through = through || std::hypot(x - 5, y + 5) < kMicrometre;
         }
         EXPECT_TRUE(through);
     }},
    // Survey arcs of hundreds of metres, in a drawing of metres and of kilometres.
    {"wideArcWithinACentimetre", drawing(quarterArc(500)), 1, expectWideArcWithinACentimetre},
    {"wideArcOfAKilometreDrawing", drawing(quarterArc(0.5), QByteArray(), "AC1015", "7"), 1,
     expectWideArcWithinACentimetre},
    // Drawn mirrored: the extrusion (0,0,-1) turns x (and the elevation) over.
    {"extrusionDownMirrors",
     drawing(groups({{0, "LWPOLYLINE"}, {8, "0"}, {90, "3"}, {70, "0"}, {38, num(1)},
                     {10, num(1)}, {20, num(2)}, {10, num(3)}, {20, num(2)}, {10, num(3)},
                     {20, num(5)}, {210, num(0)}, {220, num(0)}, {230, num(-1)}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
         ASSERT_TRUE(curve);
         const QList<cv::Mat> p = pointsOf(*curve);
         ASSERT_EQ(p.size(), 3);
         // The DXF rule for an entity's own axes gives, for the normal (0,0,-1), an x axis of
         // (-1,0,0) and a y axis of (0,1,0). So (1,2) at elevation 1 lands at (-1,2,-1): x and z
         // change sign, y does not.
         expectAt(p[0], -1, 2, -1);
         expectAt(p[2], -3, 5, -1);
     }},
    // A sheet frame of paper space stays out of the model.
    {"paperSpaceStaysOut",
     drawing(groups({{0, "LINE"}, {8, "0"}, {67, "1"}, {10, num(0)}, {20, num(0)}, {30, num(0)},
                     {11, num(420)}, {21, num(297)}, {31, num(0)}}) +
             point(1, 2, 3)),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         // Group 67 = 1 marks the line as paper space. The case allows one element, which has to
         // be this point.
         auto h = only<ElementHeightPoint>(list, ElementType::HeightPoint);
         ASSERT_TRUE(h);
         expectAt(h->getPoint3d(), 1, 2, 3);
     }},
    // Two columns 10 apart and two rows 20 apart, turned by 90 degrees.
    {"arrayInsertPlacesEveryCopy",
     drawing(groups({{0, "INSERT"}, {8, "0"}, {2, "Pile"}, {10, num(100)}, {20, num(100)},
                     {30, num(0)}, {50, num(90)}, {70, "2"}, {71, "2"}, {44, num(10)},
                     {45, num(20)}}),
             groups({{0, "BLOCK"}, {8, "0"}, {2, "Pile"}, {70, "0"}, {10, num(0)}, {20, num(0)},
                     {30, num(0)}, {3, "Pile"}}) +
                 point(0, 0, 0) + groups({{0, "ENDBLK"}})),
     4,
     [](const QList<std::shared_ptr<Element>> &list) {
         // Columns lie along the insert's own x axis and rows along its y axis. The turn by 90
         // degrees makes the column step (10,0) into (0,10) and the row step (0,20) into (-20,0),
         // so from (100,100) the copies stand at (100,110), (80,100) and (80,110).
         QStringList at;
         for (const auto &e : list)
             if (auto h = std::dynamic_pointer_cast<ElementHeightPoint>(e))
                 at << QStringLiteral("%1 %2")
                           .arg(std::lround(h->getPoint3d().at<double>(0)))
                           .arg(std::lround(h->getPoint3d().at<double>(1)));
         // The order of the copies is left open. Sorting is by text, which puts "100 …" before "80
         // …", and the expected list is written in that order.
         at.sort();
         EXPECT_EQ(at, QStringList({"100 100", "100 110", "80 100", "80 110"}));
     }},
    // Centred on its baseline (72 = 1): the text stands at its alignment point.
    {"alignedTextAtItsAlignmentPoint",
     drawing(groups({{0, "TEXT"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)},
                     {40, num(0.2)}, {1, "Gate"}, {72, "1"}, {11, num(5)}, {21, num(1)},
                     {31, num(0)}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // The first point, groups 10 and 20, is (0,0) here, so an import that reads it instead of
         // groups 11 and 21 fails on both axes.
         EXPECT_NEAR(t->getPos().x(), 5, kMicrometre);
         EXPECT_NEAR(t->getPos().y(), 1, kMicrometre);
     }},
    {"specialCharactersDecoded",
     drawing(groups({{0, "TEXT"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)},
                     {1, "45%%d %%p0.5 %%C20 100%%% %%uX%%u"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // The codes after %% work in either case: %%d, %%p and %%C become the degree, plus-minus
         // and diameter signs. A third percent sign stands for a plain %, and %%u, which switches
         // underlining, leaves nothing behind.
         EXPECT_EQ(t->getText(), QStringLiteral("45° ±0.5 ⌀20 100% X"));
     }},
    {"mtextFormattingDecoded",
     drawing(groups({{0, "MTEXT"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)},
                     {1, "{\\fArial|b1|i0|c0|p34;Room}\\P\\A1;\\H0.5x;Level\\~2 \\S1/2; 10%%d"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // Braces and the font, alignment and height codes vanish up to their semicolon. \P
         // becomes a line break, \~ a no-break space, and the stacked fraction \S1/2; plain "1/2".
         // The %% codes count in an MTEXT as well.
         EXPECT_EQ(t->getText(), QStringLiteral("Room\nLevel\u00A02 1/2 10°"));
     }},
    // The direction vector (11, 21, 31) sets the angle, whatever its length,
    // and wins over the rotation 50 the same MTEXT carries.
    {"mtextDirectionVector",
     drawing(groups({{0, "MTEXT"}, {8, "0"}, {10, num(1)}, {20, num(2)}, {30, num(0)},
                     {11, num(0)}, {21, num(2.5)}, {31, num(0)}, {1, "North"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // The direction (0, 2.5) points straight up, so the angle is 90 degrees; its length plays
         // no part.
         EXPECT_NEAR(t->getAngle(), M_PI / 2, 1e-6);
         EXPECT_NEAR(t->getPos().x(), 1, kMicrometre);
     }},
    {"mtextDirectionWinsOverRotation",
     drawing(groups({{0, "MTEXT"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)},
                     {50, num(30)}, {11, num(-3)}, {21, num(3)}, {31, num(0)}, {1, "Gate"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // The direction (-3,3) lies in the second quadrant at 135 degrees. An arctangent of y/x
         // alone would give -45, and the rotation that was passed over would give 30.
         EXPECT_NEAR(t->getAngle(), 3 * M_PI / 4, 1e-6);
     }},
    // Inside a block turned by 90 degrees, the direction turns with it.
    {"mtextDirectionTurnsWithItsInsert",
     drawing(groups({{0, "INSERT"}, {8, "0"}, {2, "Label"}, {10, num(10)}, {20, num(0)},
                     {30, num(0)}, {50, num(90)}}),
             groups({{0, "BLOCK"}, {8, "0"}, {2, "Label"}, {70, "0"}, {10, num(0)}, {20, num(0)},
                     {30, num(0)}, {3, "Label"}, {0, "MTEXT"}, {8, "0"}, {10, num(1)},
                     {20, num(0)}, {30, num(0)}, {11, num(1)}, {21, num(0)}, {31, num(0)},
                     {1, "Room"}, {0, "ENDBLK"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // The text runs along x in the block, at 0 degrees, and the insert adds its 90. Its place
         // (1,0) turns to (0,1) and then moves by (10,0) to (10,1).
         EXPECT_NEAR(t->getAngle(), M_PI / 2, 1e-6);
         EXPECT_NEAR(t->getPos().x(), 10, kMicrometre);
         EXPECT_NEAR(t->getPos().y(), 1, kMicrometre);
     }},
    // A spline-fit 3D polyline (70 = 8 + 4): the frame's control points
    // (vertex flag 16 + 32) stand far off the line; only the fit vertices
    // (8 + 32) are drawn.
    {"splineFit3dPolylineDrawsItsFitOnly",
     drawing(groups({{0, "POLYLINE"}, {8, "0"}, {66, "1"}, {70, "12"}, {75, "6"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)}, {70, "48"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(5)}, {20, num(50)}, {30, num(0)}, {70, "48"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(10)}, {20, num(0)}, {30, num(0)}, {70, "48"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)}, {70, "40"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(5)}, {20, num(12.5)}, {30, num(1)},
                     {70, "40"}, {0, "VERTEX"}, {8, "0"}, {10, num(10)}, {20, num(0)},
                     {30, num(0)}, {70, "40"}, {0, "SEQEND"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
         ASSERT_TRUE(curve);
         const QList<cv::Mat> p = pointsOf(*curve);
         // Six vertices are stored: three with flag 48 = 16 + 32 and three with 40 = 8 + 32.
         // Taking them all would draw the line twice, once through the control point at (5,50).
         ASSERT_EQ(p.size(), 3);
         expectAt(p[0], 0, 0, 0);
         expectAt(p[1], 5, 12.5, 1);
         expectAt(p[2], 10, 0, 0);
     }},
    {"splineFit2dPolylineDrawsItsFitOnly",
     drawing(groups({{0, "POLYLINE"}, {8, "0"}, {66, "1"}, {70, "4"}, {30, num(2)},
                     {0, "VERTEX"}, {8, "0"}, {10, num(0)}, {20, num(40)}, {70, "16"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(1)}, {20, num(1)}, {70, "8"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(2)}, {20, num(3)}, {70, "8"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(9)}, {20, num(40)}, {70, "16"},
                     {0, "SEQEND"}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto curve = only<ElementVecCurve>(list, ElementType::VecCurve);
         ASSERT_TRUE(curve);
         const QList<cv::Mat> p = pointsOf(*curve);
         ASSERT_EQ(p.size(), 2);
         // In a 2D polyline the vertices carry no height here. It comes from group 30 of the
         // POLYLINE itself, which is 2.
         expectAt(p[0], 1, 1, 2);
         expectAt(p[1], 2, 3, 2);
     }},
    // A frame stored without its fit holds no line to draw: left out, not
    // drawn as if it were one.
    {"splineFrameWithoutFitLeftOut",
     drawing(groups({{0, "POLYLINE"}, {8, "0"}, {66, "1"}, {70, "12"}, {0, "VERTEX"},
                     {8, "0"}, {10, num(0)}, {20, num(0)}, {30, num(0)}, {70, "48"},
                     {0, "VERTEX"}, {8, "0"}, {10, num(5)}, {20, num(50)}, {30, num(0)},
                     {70, "48"}, {0, "SEQEND"}}) +
             point(1, 2, 3)),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         // Only the point may come in. A line through the two control points would raise the count
         // to two.
         auto h = only<ElementHeightPoint>(list, ElementType::HeightPoint);
         ASSERT_TRUE(h);
         expectAt(h->getPoint3d(), 1, 2, 3);
     }},
    // A byte order mark starts the file and says its text is UTF-8, though
    // the header names a code page.
    {"byteOrderMarkedDrawing",
     "\xEF\xBB\xBF" + drawing(groups({{0, "TEXT"}, {8, QStringLiteral("Wände").toUtf8()},
                                        {10, num(4)}, {20, num(5)}, {30, num(0)},
                                        {1, QStringLiteral("Grüße").toUtf8()}})),
     1,
     [](const QList<std::shared_ptr<Element>> &list) {
         auto t = only<ElementText>(list, ElementType::Text);
         ASSERT_TRUE(t);
         // Read in 1252, as the header says, the two bytes of ü would come out as "Ã¼".
         EXPECT_EQ(t->getText(), QStringLiteral("Grüße"));
         EXPECT_NEAR(t->getPos().x(), 4, kMicrometre);
     }},
};

INSTANTIATE_TEST_SUITE_P(Entities, ImportEntity, ::testing::ValuesIn(kImportCases),
                         vyxtest::CaseName());

// ------------------------------------------------------------ drawing units

// What the converter says when it reads a drawing on an assumption.
constexpr const char *kWarning = "zyb2dwg: warning: ";

struct UnitCase
{
    const char *name;
    QByteArray insUnits; // as the header writes it; empty: the header has none
    // The factor expected on the three axes alike.
    double metres;       // per drawing unit
    bool said;           // the log tells that metres were assumed
};

class ImportUnits : public DwgBridge, public ::testing::WithParamInterface<UnitCase>
{
};

// A line from (0,0,0) to (10,20,3) in the drawing's unit comes in in metres;
// a drawing that names no unit, or one the format does not know, comes in
// as if in metres, and the log says so.
TEST_P(ImportUnits, LineComesInInMetres)
{
    // The three end coordinates differ, so swapped axes show as well as a wrong factor, and the
    // zero start shows that nothing is added.
    const UnitCase &c = GetParam();
    const QString path = writeDrawing(
        drawing(lineEntity("0", {0, 0, 0}, {10, 20, 3}), QByteArray(), "AC1015", c.insUnits));
    // Has to stand before the import, so that the converter's warning falls within its life.
    LogCapture log;
    QList<std::shared_ptr<Element>> elements;
    ASSERT_TRUE(ktdefs::readDwgDxf(path, elements));
    auto line = only<ElementVecLine>(elements, ElementType::VecLine);
    ASSERT_TRUE(line);
    const QList<cv::Mat> p = pointsOf(*line);
    ASSERT_EQ(p.size(), 2);
    expectAt(p[0], 0, 0, 0);
    cv::Mat end;
    p[1].convertTo(end, CV_64F);
    // The tolerance is relative because the factors run from 1e-10 to 3e16. A fixed micrometre
    // would let anything pass for angstroms, where the line's end lies at 1e-9 m, and would ask
    // for more digits than a double has for parsecs. 1e-12 still leaves room for the rounding of a
    // few multiplications.
    const double expected[3] = {10 * c.metres, 20 * c.metres, 3 * c.metres};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(end.at<double>(i), expected[i], expected[i] * 1e-12) << "axis " << i;
    if (c.said) {
        // The message has to name the header variable and say what was assumed, so that a user can
        // see why a drawing has the wrong size.
        EXPECT_TRUE(log.contains(kWarning) && log.contains("$INSUNITS") &&
                    log.contains("taken as metres"))
            << log.lines().join('\n').toStdString();
    } else {
        // A known unit must come in without a warning, metres included: code 6 has the same factor
        // as the fallback and differs from it just in this.
        EXPECT_FALSE(log.contains(kWarning)) << log.lines().join('\n').toStdString();
    }
}

// Every unit code of the format; the US survey units are 1200/3937 m to
// the foot, the astronomical unit, light year and parsec those of the IAU.
const UnitCase kUnitCases[] = {
    {"inches", "1", 0.0254, false},
    {"feet", "2", 0.3048, false},
    {"miles", "3", 1609.344, false},
    {"millimetres", "4", 0.001, false},
    {"centimetres", "5", 0.01, false},
    {"metres", "6", 1.0, false},
    {"kilometres", "7", 1000.0, false},
    {"microinches", "8", 2.54e-8, false},
    {"mils", "9", 2.54e-5, false},
    {"yards", "10", 0.9144, false},
    {"angstroms", "11", 1e-10, false},
    {"nanometres", "12", 1e-9, false},
    {"microns", "13", 1e-6, false},
    {"decimetres", "14", 0.1, false},
    {"decametres", "15", 10.0, false},
    {"hectometres", "16", 100.0, false},
    {"gigametres", "17", 1e9, false},
    {"astronomicalUnits", "18", 1.495978707e11, false},
    {"lightYears", "19", 9.4607304725808e15, false},
    {"parsecs", "20", 3.0856775814913673e16, false},
    {"usSurveyFeet", "21", 0.3048006096012192, false},
    {"usSurveyInches", "22", 0.0254000508001016, false},
    {"usSurveyYards", "23", 0.9144018288036576, false},
    {"usSurveyMiles", "24", 1609.3472186944373, false},
    {"unitless", "0", 1.0, true},
    {"noUnitVariable", "", 1.0, true},
    {"unknownCode", "25", 1.0, true},
    {"negativeCode", "-3", 1.0, true},
    {"codeNotANumber", "metres", 1.0, true},
};

// The codes 1 to 24 have factors. Zero, a missing variable, 25, -3 and a word in place of a number
// all fall back to 1.0 with the warning, and none of them makes the import fail.
INSTANTIATE_TEST_SUITE_P(Units, ImportUnits, ::testing::ValuesIn(kUnitCases), vyxtest::CaseName());

// ------------------------------------------------------------ code pages

struct CodePageCase
{
    const char *name;
    QByteArray codePage; // as the header writes it; empty: the header has none
    QByteArray hex;      // the text's bytes in that code page
    const char *text;    // what they read as, UTF-8
    bool said;           // the log tells that the code page is not known
};

class ImportCodePage : public DwgBridge, public ::testing::WithParamInterface<CodePageCase>
{
};

// A text and its layer name in a drawing before 2007 are read in the code
// page the header names.
TEST_P(ImportCodePage, TextAndLayerReadInTheCodePage)
{
    const CodePageCase &c = GetParam();
    // The table holds the bytes as hex digits, so the encoding of the source file cannot alter
    // them.
    const QByteArray bytes = QByteArray::fromHex(c.hex);
    // The same bytes go in twice, as a text and as the layer name of a line, so one decoded
    // without the other shows up at once.
    const QString path = writeDrawing(drawing(groups({{0, "TEXT"},
                                                      {8, "0"},
                                                      {10, num(1)},
                                                      {20, num(2)},
                                                      {30, num(0)},
                                                      {40, num(0.2)},
                                                      {1, bytes}}) +
                                                  lineEntity(bytes, {0, 0, 0}, {1, 1, 0}),
                                              QByteArray(), "AC1015", "6", c.codePage));
    LogCapture log;
    QList<std::shared_ptr<Element>> elements;
    ASSERT_TRUE(ktdefs::readDwgDxf(path, elements));
    auto t = only<ElementText>(elements, ElementType::Text);
    auto line = only<ElementVecLine>(elements, ElementType::VecLine);
    ASSERT_TRUE(t && line);
    // Escapes in a text start with a backslash, so decoding has to come before the search for
    // them. In 955c8ea6 the second byte looks like a backslash but is half of a character;
    // searched byte by byte, the text would come out wrong.
    EXPECT_EQ(t->getText(), QString::fromUtf8(c.text));
    EXPECT_EQ(line->getLayerName(), QString::fromUtf8(c.text));
    if (c.said) {
        // An unknown code page is no reason to refuse the drawing. Each byte becomes the character
        // of the same number, so nothing is dropped, and the log says so.
        EXPECT_TRUE(log.contains(kWarning) && log.contains("code page"))
            << log.lines().join('\n').toStdString();
    } else {
        EXPECT_FALSE(log.contains(kWarning)) << log.lines().join('\n').toStdString();
    }
}

// The bytes were made by an independent encoder, one text per code page of
// the format and for the spellings writers use.
const CodePageCase kCodePageCases[] = {
    {"ansi874", "ANSI_874", "c0d2c9d2e4b7c2", "ภาษาไทย", false},
    {"ansi932", "ANSI_932", "91aa97ca8740", "測量①", false},
    // 0x5C, a backslash in ASCII, is the second byte of 表.
    {"ansi932SecondByteBackslash", "ANSI_932", "955c8ea6", "表示", false},
    {"ansi936", "ANSI_936", "b2e2c1bf", "测量", false},
    {"ansi949", "ANSI_949", "c3f8b7ae", "측량", false},
    {"ansi950", "ANSI_950", "b4fab671", "測量", false},
    {"ansi1250", "ANSI_1250", "a3f3649f", "Łódź", false},
    {"ansi1251", "ANSI_1251", "cff0e8e2e5f2", "Привет", false},
    {"ansi1252", "ANSI_1252", "4772fcdf652080", "Grüße €", false},
    {"ansi1253", "ANSI_1253", "bef8eff2", "Ύψος", false},
    {"ansi1254", "ANSI_1254", "59fc6b73656b6c696b20f0fe", "Yükseklik ğş", false},
    {"ansi1255", "ANSI_1255", "e2e5e1e4", "גובה", false},
    {"ansi1256", "ANSI_1256", "c7d1caddc7da", "ارتفاع", false},
    {"ansi1257", "ANSI_1257", "41756bf0746973", "Aukštis", false},
    // Vietnamese in 1258 carries its tone marks as combining characters.
    {"ansi1258", "ANSI_1258", "43616f20f0f4f2", "Cao đô\u0323", false},
    {"ansi1361", "ANSI_1361", "c3629cb7", "측량", false},
    {"johab", "JOHAB", "91bcb7a1", "높이", false},
    {"dos437", "DOS437", "4894686520ab", "Höhe ½", false},
    {"dos850", "DOS850", "48946865209d", "Höhe Ø", false},
    {"dos852", "DOS852", "9da264ab", "Łódź", false},
    {"dos855", "DOS855", "dde1b7eba8e5", "Привет", false},
    {"dos857", "DOS857", "59816b73656b6c696b20a79f", "Yükseklik ğş", false},
    {"dos860", "DOS860", "416c747572612084", "Altura ã", false},
    {"dos861", "DOS861", "48918c", "Hæð", false},
    {"dos863", "DOS863", "906c82766174696f6e", "Élévation", false},
    {"dos864", "DOS864", "b1b220c7", "١٢ ﺍ", false},
    {"dos865", "DOS865", "489b796465", "Høyde", false},
    {"dos866", "DOS866", "82ebe1aee2a0", "Высота", false},
    {"dos869", "DOS869", "95f6e9ed", "Ύψος", false},
    {"dos932", "DOS932", "91aa97ca", "測量", false},
    {"macintosh", "MACINTOSH", "489a686520b7", "Höhe ∑", false},
    {"macRoman", "MAC-ROMAN", "489a686520b9", "Höhe π", false},
    {"big5", "BIG5", "b4fab671", "測量", false},
    {"gb2312", "GB2312", "b2e2c1bf", "测量", false},
    {"ksc5601", "KSC5601", "c3f8b7ae", "측량", false},
    {"iso8859_1", "ISO8859-1", "48f66865", "Höhe", false},
    {"iso8859_2", "ISO8859-2", "a3f364bc", "Łódź", false},
    {"iso8859_3", "ISO8859-3", "a1616c20d567b161786171", "Ħal Ġgħaxaq", false},
    {"iso8859_4", "ISO8859-4", "ab6972747320b3", "Ģirts ŗ", false},
    {"iso8859_5", "ISO8859-5", "bfe0d8d2d5e2", "Привет", false},
    {"iso8859_6", "ISO8859-6", "c7d1cae1c7d9", "ارتفاع", false},
    {"iso8859_7", "ISO8859-7", "bef8eff2", "Ύψος", false},
    {"iso8859_8", "ISO8859-8", "e2e5e1e4", "גובה", false},
    {"iso8859_9", "ISO8859-9", "59fc6b73656b6c696b20f0fe", "Yükseklik ğş", false},
    {"utf8BeforeVersion2007", "UTF8", "d09fd180d0b8d0b2d0b5d18220e6b8ace9878f", "Привет 測量",
     false},
    {"ascii", "ASCII", "506c616e2037", "Plan 7", false},
    {"lowerCaseName", "dos866", "82ebe1aee2a0", "Высота", false},
    {"cpSpelling", "CP850", "48946865209d", "Höhe Ø", false},
    {"isoWithUnderscores", "ISO_8859_5", "bfe0d8d2d5e2", "Привет", false},
    // A drawing that names none is in the format's default, 1252.
    {"noCodePageVariable", "", "802035", "€ 5", false},
    // Read byte for byte, as Latin-1, and said.
    {"unknownCodePage", "EBCDIC_037", "48f66865", "Höhe", true},
};

// The names are matched loosely: lower case, the CP prefix and underscores for hyphens are
// expected to find the same code page as the usual spelling. A header without the variable is no
// doubtful case and brings no warning, unlike a name that is not known.
INSTANTIATE_TEST_SUITE_P(CodePages, ImportCodePage, ::testing::ValuesIn(kCodePageCases),
                         vyxtest::CaseName());

TEST_F(DwgBridge, ThreeHundredPointsImportInFull)
{
    // More records than an exit code can count: the file, not the code, decides.
    QByteArray body;
    // An exit code on Unix keeps eight bits, so 300 would come back as 44. The three coordinates
    // are different functions of i, so a mix-up of points or axes shows.
    for (int i = 0; i < 300; ++i)
        body += point(i * 0.5, 1000 + i, 0.001 * i);
    // The file name holds blanks and a character outside 1252, so the path also has to survive the
    // way to the converter.
    const QString path = writeDrawing(drawing(body), QStringLiteral("many ∑ points.dxf"));
    QList<std::shared_ptr<Element>> elements;
    ASSERT_TRUE(ktdefs::readDwgDxf(path, elements));
    ASSERT_EQ(elements.size(), 300);
    // Samples nine points, from index 0 to 296. Both the first block of 256 and what lies beyond
    // it are covered.
    for (int i = 0; i < 300; i += 37) {
        auto h = std::dynamic_pointer_cast<ElementHeightPoint>(elements[i]);
        ASSERT_TRUE(h);
        // Height points are numbered from 1 in the drawing's order.
        EXPECT_EQ(h->getNumber(), i + 1);
        expectAt(h->getPoint3d(), i * 0.5, 1000 + i, 0.001 * i);
    }
}

// ------------------------------------------------------------ import failures

struct ImportFailureCase
{
    const char *name;
    // What the import is handed: a drawing written by the test, and either the
    // real converter (no script) or a stand-in script.
    QByteArray drawingBytes;
    // The name matters by its ending: the same kind of DWG bytes comes once as plan.dwg and once
    // as plan.dxf, and both must be refused.
    const char *drawingName;
    const char *script; // null: the real converter
    // Points the bridge at a path where there is no file, so the start itself fails.
    bool missingProgram;
    // Zero keeps the fixture's 600.
    int timeoutSeconds;
};

class ImportFailure : public DwgBridge, public ::testing::WithParamInterface<ImportFailureCase>
{
};

TEST_P(ImportFailure, ReportsAndKeepsTheListAndLeavesNothing)
{
    const ImportFailureCase &c = GetParam();
    const QString path = writeDrawing(c.drawingBytes, QString::fromUtf8(c.drawingName));
    // The script is made here and not in the table, since it needs the test's own folder.
    if (c.script)
        ktdefs::setDrawingConverter(script(c.script));
    if (c.missingProgram)
        ktdefs::setDrawingConverter(tmp.file("no-such-converter"));
    if (c.timeoutSeconds > 0)
        ConfigFileHandler::getInstance()->setInt("Zyb2Dwg_TimeOut", c.timeoutSeconds);
    // Kept in a variable so that the list can be checked for this very object afterwards, not
    // merely for one like it.
    auto before = std::make_shared<ElementText>();
    QList<std::shared_ptr<Element>> elements{before};
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    ktdefs::DrawingImportReport report;
    // A leftover from an earlier import. It must be gone afterwards, which shows that the report
    // is reset even when the import fails.
    report.leftOut.insert("from before", 1);
    EXPECT_FALSE(ktdefs::readDwgDxf(path, elements, report));
    // In milliseconds. The hanging script would sleep for 60 seconds, so staying below 20 shows
    // that the time limit of one second ended it.
    EXPECT_LT(timer.elapsed(), 20000);
    // An import is all or nothing. The case with an unknown record type has a whole text record in
    // front of it, and that text must not appear here.
    ASSERT_EQ(elements.size(), 1);
    EXPECT_EQ(elements.first(), before);
    // The caller has the reason to show.
    EXPECT_FALSE(report.error.isEmpty());
    EXPECT_TRUE(report.leftOut.isEmpty());
    EXPECT_TRUE(log.contains("Import failed") || log.contains("Error:"))
        << log.lines().join('\n').toStdString();
}

// The smallest drawing that imports. The script cases use it so that the drawing itself gives no
// cause for the failure.
const QByteArray kOnePoint = drawing(point(1, 2, 3));

// The first rows give the real converter drawings it must refuse. Cutting 12 bytes removes the EOF
// group and most of the last ENDSEC, so the text ends in "0\nE". The script rows fake the
// converter's side: no file, a file broken off, a type that does not exist (octal 047 017 is 39 *
// 256 + 15 = 9999), a count far beyond the bytes present. A file written before a kill does not
// count as a result.
const ImportFailureCase kImportFailures[] = {
    {"dwgDrawing", QByteArray("AC1018") + QByteArray(200, '\0'), "plan.dwg", nullptr, false, 0},
    {"dwgBytesUnderDxfName", QByteArray("AC1027") + QByteArray(200, '\1'), "plan.dxf", nullptr,
     false, 0},
    {"drawingWithoutElements", drawing(QByteArray()), "empty.dxf", nullptr, false, 0},
    {"drawingCutShort", kOnePoint.left(kOnePoint.size() - 12), "cut.dxf", nullptr, false, 0},
    {"groupCodeNotANumber", drawing(groups({{0, "POINT"}, {8, "0"}})).replace("\n8\n", "\nx\n"),
     "bad.dxf", nullptr, false, 0},
    {"missingProgram", kOnePoint, "p.dxf", nullptr, true, 0},
    {"programKilled", kOnePoint, "p.dxf", "printf '\\000\\000\\003\\367' > \"$out\"; kill -9 $$",
     false, 0},
    {"programExitsZero", kOnePoint, "p.dxf", "exit 0", false, 0},
    {"noElementFile", kOnePoint, "p.dxf", "exit 4", false, 0},
    {"truncatedRecord", kOnePoint, "p.dxf",
     "printf '\\000\\000\\003\\367\\000\\000' > \"$out\"; exit 1", false, 0},
    {"unknownRecordType", kOnePoint, "p.dxf",
     // A whole text record (null text, anchor and angle as doubles), then type 9999.
     "z='\\000\\000\\000\\000\\000\\000\\000\\000'; "
     "printf \"\\000\\000\\003\\357\\377\\377\\377\\377$z$z$z\\000\\000\\047\\017\" > \"$out\"; "
     "exit 2",
     false, 0},
    {"hostilePointCount", kOnePoint, "p.dxf",
     // A vector line claiming 2^31-1 points after an empty layer name.
     "printf '\\000\\000\\004\\023\\377\\377\\377\\377\\177\\377\\377\\377' > \"$out\"; exit 1",
     false, 0},
    {"programHangs", kOnePoint, "p.dxf", "exec sleep 60", false, 1},
};

INSTANTIATE_TEST_SUITE_P(Roads, ImportFailure, ::testing::ValuesIn(kImportFailures),
                         vyxtest::CaseName());

// What a failing converter says, on either channel, and its exit code reach
// the caller's report.
TEST_F(DwgBridge, AFailedImportReportsTheConvertersExitCodeAndWords)
{
    // Exit code 0 without an element file is a failure too, and the words on the error channel are
    // the only explanation there is.
    ktdefs::setDrawingConverter(script("echo 'cannot map the drawing' >&2; exit 0"));
    QList<std::shared_ptr<Element>> elements;
    ktdefs::DrawingImportReport report;
    EXPECT_FALSE(ktdefs::readDwgDxf(writeDrawing(kOnePoint), elements, report));
    EXPECT_TRUE(report.error.contains("exit code 0")) << report.error.toStdString();
    EXPECT_TRUE(report.error.contains("cannot map the drawing")) << report.error.toStdString();

    ktdefs::setDrawingConverter(vyxtest::besideTests("zyb2dwg"));
    // The first 20 bytes end just after the group code 9 of the first header variable, so this
    // time the real converter gives the reason. The same report is used again, and the new text
    // has to be in it.
    EXPECT_FALSE(ktdefs::readDwgDxf(writeDrawing(kOnePoint.left(20)), elements, report));
    EXPECT_TRUE(report.error.contains("zyb2dwg: import failed: ")) << report.error.toStdString();
    EXPECT_TRUE(elements.isEmpty());
}

// Entities the converter has no element for are counted per kind, beside
// the elements of those it has.
TEST_F(DwgBridge, EntitiesLeftOutAreCountedPerKind)
{
    // No control points follow: an entity that is just counted need not be complete. The HATCH
    // further down has no groups at all.
    const QByteArray spline = groups({{0, "SPLINE"}, {8, "0"}, {70, "8"}});
    // A name with a blank and an exclamation mark is not passed on as a kind but is counted under
    // "unnamed".
    const QByteArray made = groups({{0, "MY ENTITY!"}, {8, "0"}});
    const QString path = writeDrawing(
        drawing(point(1, 2, 3) + spline + groups({{0, "HATCH"}}) + spline + made + point(4, 5, 6)));
    QList<std::shared_ptr<Element>> elements;
    ktdefs::DrawingImportReport report;
    ASSERT_TRUE(ktdefs::readDwgDxf(path, elements, report)) << report.error.toStdString();
    EXPECT_EQ(elements.size(), 2);
    EXPECT_TRUE(report.error.isEmpty());
    // The two splines do not follow one another in the drawing, so the counts have to be gathered
    // over all of it.
    const QMap<QString, int> expected{{"HATCH", 1}, {"SPLINE", 2}, {"unnamed", 1}};
    EXPECT_EQ(report.leftOut, expected);
}

TEST_F(DwgBridge, StopEndsARunningConverter)
{
    // exec puts sleep in the shell's place. Ending the process that was started then ends the
    // sleep itself, instead of leaving it behind as a child of a shell that is gone.
    ktdefs::setDrawingConverter(script("exec sleep 60"));
    const QString path = writeDrawing(kOnePoint);
    // Atomic because this thread polls it while the worker runs. The plain result below is read
    // after join(), which makes the worker's write visible.
    std::atomic<bool> done{false};
    // Starts as true, so the false expected at the end can only come from the import.
    bool result = true;
    QElapsedTimer timer;
    timer.start();
    // readDwgDxf() blocks until the converter has ended, so the stop has to come from another
    // thread.
    std::thread worker([&]() {
        QList<std::shared_ptr<Element>> elements;
        result = ktdefs::readDwgDxf(path, elements);
        done = true;
    });
    // Stops until the run has noticed: a stop before its start does not count.
    while (!done && !timer.hasExpired(20000)) {
        ktdefs::stopDrawingConverter();
        QThread::msleep(100);
    }
    // Needed before the checks, and before the thread object goes out of scope, which would
    // otherwise end the process. If stopping had no effect, the wait would last until the sleep
    // runs out.
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    EXPECT_LT(timer.elapsed(), 20000);
}

// ------------------------------------------------------------ exports

std::shared_ptr<ElementBaseSection> section()
{
    auto s = std::make_shared<ElementBaseSection>();
    // One metre per pixel, the figure behind the merger test: its image steps by 1000 mm per pixel
    // in its own plane.
    s->setTileRes(1.0);
    return s;
}

cv::Mat_<double> apply(const cv::Mat_<double> &T, double x, double y, double z)
{
    // Multiplies a 4x4 matrix by a homogeneous point and does not divide by the fourth value, so
    // it suits rigid and affine frames, not perspective ones. The result has four rows, of which
    // the checks read three.
    return cv::Mat_<double>(T * (cv::Mat_<double>(4, 1) << x, y, z, 1.0));
}

// The tolerance is the caller's, because the drawings read back are in metres, millimetres or
// feet.
void expectNear3(const std::array<double, 3> &p, double x, double y, double z, double tol)
{
    EXPECT_NEAR(p[0], x, tol);
    EXPECT_NEAR(p[1], y, tol);
    EXPECT_NEAR(p[2], z, tol);
}

struct MergerCase
{
    const char *name;
    double x0, x1;
    // What the drawing must hold: the left edge and the width in whole pixels.
    double snappedX, snappedWidth;
};

class MergerExport : public DwgBridge, public ::testing::WithParamInterface<MergerCase>
{
};

TEST_P(MergerExport, ImageSnapsToPixelsAndLandsInProjectCoordinates)
{
    const MergerCase &c = GetParam();
    auto s = section();
    auto merger = std::make_shared<ElementMerger>();
    merger->setDownsample(1);
    // Three corners of the rectangle: along the first edge from x0 to x1, then up the second. Its
    // height runs from 0.5 to 1.5.
    merger->setPointList({cv::Mat((cv::Mat_<double>(4, 1) << c.x0, 0.5, 0, 1)),
                          cv::Mat((cv::Mat_<double>(4, 1) << c.x1, 0.5, 0, 1)),
                          cv::Mat((cv::Mat_<double>(4, 1) << c.x1, 1.5, 0, 1))});
    merger->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    merger->setForceProjection(0);
    merger->setUnit(ktdefs::MILLIMETER);
    merger->setOutputFile(tmp.file("merged.png"));
    // The section supplies the frame of the drawing in project coordinates. A merger outside a
    // section is refused, as a later test shows.
    s->addChild(merger);
    // Takes the section's own frame instead of fixed numbers, so the expectations follow the
    // section if its default placement changes.
    const cv::Mat_<double> F = s->getForceProjectionM(0);

    ASSERT_TRUE(WriteMergerTeigha(merger, {1}));
    // The drawing in its plane and the one in project coordinates.
    const DxfProbe plane = probeDxf(tmp.file("merged.dxf"));
    const DxfProbe absolute = probeDxf(tmp.file("merged_absolute.dxf"));
    ASSERT_TRUE(plane.ok) << plane.error.toStdString();
    ASSERT_TRUE(absolute.ok) << absolute.error.toStdString();
    // Code 4 is the millimetre, the unit set on the merger; hence the factor 1000 in the
    // expectations.
    EXPECT_EQ(absolute.insUnits, 4);
    ASSERT_EQ(absolute.ofKind("IMAGE").size(), 1);
    const DxfProbeEntity image = absolute.ofKind("IMAGE").first();
    EXPECT_EQ(image.file, tmp.file("merged.png"));
    EXPECT_EQ(image.size[0], c.snappedWidth);
    // From 0.5 to 1.5 is one pixel in height, and the lower edge snaps down to 0. That is why the
    // corner below is taken at y = 0.
    EXPECT_EQ(image.size[1], 1.0);
    const cv::Mat_<double> first = apply(F, c.snappedX, 0, 0);
    const cv::Mat_<double> second = apply(F, c.snappedX + c.snappedWidth, 0, 0);
    // Millimetres: the origin corner, and one pixel along the first axis.
    expectNear3(image.points[0], first(0) * 1000, first(1) * 1000, first(2) * 1000, 1e-3);
    // An IMAGE states the step of one pixel and not its whole edge, so the snapped edge is divided
    // by its number of pixels.
    expectNear3(image.points[1], (second(0) - first(0)) * 1000 / c.snappedWidth,
                (second(1) - first(1)) * 1000 / c.snappedWidth,
                (second(2) - first(2)) * 1000 / c.snappedWidth, 1e-3);
    ASSERT_EQ(plane.ofKind("IMAGE").size(), 1);
    // The drawing in its own plane starts at the image's corner, whatever its place in the
    // section.
    expectNear3(plane.ofKind("IMAGE").first().points[0], 0, 0, 0, 1e-9);
    expectNear3(plane.ofKind("IMAGE").first().points[1], 1000, 0, 0, 1e-6);
    s->clearLinks();
}

INSTANTIATE_TEST_SUITE_P(Rectangles, MergerExport,
                         ::testing::Values(MergerCase{"widthRoundedUp", 0.3, 2.7, 0, 3},
                                           MergerCase{"wholeWidthKept", 0.7, 2.7, 0, 2}),
                         vyxtest::CaseName());

TEST_F(DwgBridge, PhotoMatchLiesOnItsBoundingRectJustAboveTheView)
{
    auto s = section();
    auto photo = std::make_shared<ElementPhotoMatch>();
    // The images need no content: only their size of 200 by 100 enters the expectations.
    photo->rawImage = std::make_shared<QImage>(200, 100, QImage::Format_RGB32);
    photo->drawImage = std::make_shared<QImage>(200, 100, QImage::Format_RGB32);
    // One photo pixel is a centimetre of the view, the photo starts at (3, 4).
    photo->setHomography(cv::Mat((cv::Mat_<double>(3, 3) << 0.01, 0, 3, 0, 0.01, 4, 0, 0, 1)));
    photo->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    photo->setUnit(ktdefs::METER);
    photo->setOutputFile(tmp.file("photo.png"));
    s->addChild(photo);
    const cv::Mat_<double> F = s->getForceProjectionM(photo->getForceProjection());

    ASSERT_TRUE(ktdefs::writePhotoMatchTeigha(photo, {1}));
    const DxfProbe probe = probeDxf(tmp.file("photo_absolute.dxf"));
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    ASSERT_EQ(probe.ofKind("IMAGE").size(), 1);
    const DxfProbeEntity image = probe.ofKind("IMAGE").first();
    // The size is given in photo pixels, not in metres of the view.
    EXPECT_EQ(image.size[0], 200);
    EXPECT_EQ(image.size[1], 100);
    // Photo pixel (0,0) maps to (3,4), and 200 pixels of a centimetre reach x = 5. The lift of
    // 0.0001 m along the view's normal keeps the image from lying exactly in the plane, and it
    // goes through the frame like the other two coordinates.
    const cv::Mat_<double> first = apply(F, 3, 4, 0.0001);
    const cv::Mat_<double> second = apply(F, 5, 4, 0.0001);
    expectNear3(image.points[0], first(0), first(1), first(2), kMicrometre);
    // The edge is 2 m long over 200 pixels, so the step is a centimetre long, and the tolerance is
    // tightened to match.
    expectNear3(image.points[1], (second(0) - first(0)) / 200, (second(1) - first(1)) / 200,
                (second(2) - first(2)) / 200, 1e-9);
    EXPECT_TRUE(QFile::exists(tmp.file("photo.dxf")));
    s->clearLinks();
}

std::shared_ptr<ElementMesh> meshElement(const QString &output, int unit)
{
    // A four-cornered patch in map coordinates with one group of vertices and one of triangles.
    // Its two triangles share the diagonal from corner 0 to corner 2, and the four heights differ,
    // so a corner in the wrong place shows.
    auto m = std::make_shared<Mesh>();
    m->vertices.resize(1);
    m->triangles.resize(1);
    const double v[4][3] = {{512345.125, 5401234.5, 300},
                            {512346.125, 5401234.5, 300.25},
                            {512346.125, 5401235.5, 301},
                            {512345.125, 5401235.5, 300.5}};
    for (const auto &p : v)
        m->vertices[0] << cv::Mat((cv::Mat_<double>(4, 1) << p[0], p[1], p[2], 1));
    const int tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (const auto &t : tri) {
        auto triangle = std::make_shared<Triangle>();
        triangle->vertexA = m->vertices[0][t[0]];
        triangle->vertexB = m->vertices[0][t[1]];
        triangle->vertexC = m->vertices[0][t[2]];
        m->triangles[0] << triangle;
    }
    auto e = std::make_shared<ElementMesh>();
    e->setMesh(m);
    e->setUnit(unit);
    e->setOutputFile(output);
    return e;
}

TEST_F(DwgBridge, MeshExportsAsFacesInTheSectionsFrameAndUnit)
{
    auto s = section();
    auto mesh = meshElement(tmp.file("terrain.obj"), ktdefs::FT);
    s->addChild(mesh);
    const cv::Mat_<double> F = s->getForceProjectionM(mesh->getForceProjection());
    ASSERT_TRUE(ktdefs::writeMeshTeigha(mesh, {1}));
    const DxfProbe probe = probeDxf(tmp.file("terrain.dxf"));
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    // Code 2 is the foot, as set on the mesh.
    EXPECT_EQ(probe.insUnits, 2);
    const auto faces = probe.ofKind("3DFACE");
    ASSERT_EQ(faces.size(), 2);
    // The third corner of the first triangle, vertex 2. It is taken through the section's frame in
    // metres first and turned into feet afterwards, by dividing by 0.3048.
    const cv::Mat_<double> c = apply(F, 512346.125, 5401235.5, 301);
    expectNear3(faces[0].points[2], c(0) / 0.3048, c(1) / 0.3048, c(2) / 0.3048, 1e-6);
    s->clearLinks();
}

struct RefusedCase
{
    const char *name;
    QList<int> formats;
};

class MeshDwgRequest : public DwgBridge, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(MeshDwgRequest, FailsAndWritesNothing)
{
    auto s = section();
    auto mesh = meshElement(tmp.file("terrain.obj"), ktdefs::METER);
    s->addChild(mesh);
    LogCapture log;
    // A request that includes DWG is refused as a whole. With {0, 1} the DXF is not written
    // either, so the caller never gets half of what was asked for; an empty list is refused with
    // the same message.
    EXPECT_FALSE(ktdefs::writeMeshTeigha(mesh, GetParam().formats));
    EXPECT_TRUE(log.contains("only DXF is available")) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(tmp.file("terrain.dxf")));
    EXPECT_FALSE(QFile::exists(tmp.file("terrain.dwg")));
    s->clearLinks();
}

INSTANTIATE_TEST_SUITE_P(Formats, MeshDwgRequest,
                         ::testing::Values(RefusedCase{"dwg", {0}},
                                           RefusedCase{"dwgAndDxf", {0, 1}},
                                           RefusedCase{"noFormat", {}}),
                         vyxtest::CaseName());

TEST_F(DwgBridge, ExportsWithoutSectionOrMeshFailBeforeWriting)
{
    EXPECT_FALSE(WriteMergerTeigha(nullptr, {1}));
    EXPECT_FALSE(ktdefs::writeMeshTeigha(nullptr, {1}));
    EXPECT_FALSE(ktdefs::writePhotoMatchTeigha(nullptr, {1}));
    // Has a mesh but no section, so there is no frame to place it in.
    auto orphan = meshElement(tmp.file("orphan.obj"), ktdefs::METER);
    EXPECT_FALSE(ktdefs::writeMeshTeigha(orphan, {1}));
    auto s = section();
    // The opposite case: it stands in a section but has no mesh.
    auto empty = std::make_shared<ElementMesh>();
    empty->setOutputFile(tmp.file("empty.obj"));
    s->addChild(empty);
    EXPECT_FALSE(ktdefs::writeMeshTeigha(empty, {1}));
    auto merger = std::make_shared<ElementMerger>();
    merger->setOutputFile(tmp.file("m.png"));
    EXPECT_FALSE(WriteMergerTeigha(merger, {1}));
    // This test writes no file of its own, so anything found here would come from one of the
    // exports above.
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
    s->clearLinks();
}

TEST_F(DwgBridge, KilledExportFailsAndRemovesItsExchangeFile)
{
    // The script dies by signal 9 before it writes anything. The exports have to notice that, and
    // TearDown() checks that their exchange folders are gone.
    ktdefs::setDrawingConverter(script("kill -9 $$"));
    auto s = section();
    auto mesh = meshElement(tmp.file("terrain.obj"), ktdefs::METER);
    s->addChild(mesh);
    EXPECT_FALSE(ktdefs::writeMeshTeigha(mesh, {1}));
    // With the unit matrix, apply() just builds the three homogeneous points (0,1,0), (0,0,0) and
    // (1,0,0) for the image's placement.
    EXPECT_FALSE(ktdefs::writeImageTeigha(tmp.file("m.png"), {1},
                                          apply(cv::Mat_<double>::eye(4, 4), 0, 1, 0),
                                          apply(cv::Mat_<double>::eye(4, 4), 0, 0, 0),
                                          apply(cv::Mat_<double>::eye(4, 4), 1, 0, 0), 0.5, 0));
    s->clearLinks();
}

// ------------------------------------------------------------ annotations

class AnnotationExport : public DwgBridge
{
protected:
    // A project with one layout holding a text, a distance, a height point and
    // an area, in map coordinates.
    QString project(bool damagedLayout = false)
    {
        const QString ktp = tmp.file("survey.ktp");
        const QString zyb = tmp.file("top.zyb");
        KtpFileHandler h(ktp);
        // The project refers to the layout by path, so the layout's file may be written
        // afterwards.
        EXPECT_TRUE(h.addLayoutReference("Top", zyb, true));
        EXPECT_TRUE(h.saveXMLFile());
        // The project itself stays readable; only its layout is broken off with its tags open. The
        // export therefore fails after it has started on the project.
        if (damagedLayout) {
            EXPECT_TRUE(writeAll(zyb, "<ZYB version=\"3.3\"><Annotation>"));
            return ktp;
        }
        ZybFileHandler layout(zyb);
        auto text = std::make_shared<ElementText>();
        text->setText(QStringLiteral("Höhe ∑ 1"));
        text->setPos(QPointF(512345.25, 5401234.5));
        auto dist = std::make_shared<ElementDist>();
        dist->setStartPoint(cv::Mat((cv::Mat_<double>(4, 1) << 512340.5, 5401230.25, 0, 1)));
        dist->setEndPoint(cv::Mat((cv::Mat_<double>(4, 1) << 512350.75, 5401231.5, 0, 1)));
        // clone() gives the projected points data of their own. A cv::Mat copied plainly shares
        // its values, so a change to one would alter the other.
        dist->setStartPointProj(dist->getStartPoint().clone());
        dist->setEndPointProj(dist->getEndPoint().clone());
        auto height = std::make_shared<ElementHeightPoint>();
        height->setPoint3d(
            cv::Mat((cv::Mat_<double>(4, 1) << 512341.123456, 5401232.654321, 301.5, 1)));
        auto area = std::make_shared<ElementArea>();
        area->setPointList({cv::Mat((cv::Mat_<double>(4, 1) << 512300, 5401200, 0, 1)),
                            cv::Mat((cv::Mat_<double>(4, 1) << 512310, 5401200, 0, 1)),
                            cv::Mat((cv::Mat_<double>(4, 1) << 512310, 5401210, 0, 1))});
        layout.elements = {text, dist, height, area};
        EXPECT_TRUE(layout.saveXMLFile(zyb, false));
        return ktp;
    }
};

TEST_F(AnnotationExport, DxfHoldsEveryAnnotationInProjectCoordinates)
{
    const QString ktp = project();
    // The file name ends in .dwg but the format code is 1. The code decides, and the drawing
    // appears with the ending .dxf.
    ASSERT_TRUE(ktdefs::writeKTPAnnotations2DXFDWG(ktp, tmp.file("annotations.dwg"), 1));
    const DxfProbe probe = probeDxf(tmp.file("annotations.dxf"));
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    EXPECT_EQ(probe.insUnits, 6);
    const auto texts = probe.ofKind("TEXT");
    bool textFound = false;
    // Searched for and not counted, so texts that other annotations bring along do not upset the
    // test.
    for (const auto &t : texts)
        if (t.text == QStringLiteral("Höhe ∑ 1")) {
            textFound = true;
            expectNear3(t.points[0], 512345.25, 5401234.5, 0, kMicrometre);
        }
    EXPECT_TRUE(textFound) << texts.size() << " texts, first: "
                           << (texts.isEmpty() ? std::string() : texts[0].text.toStdString());
    // The distance is the only source of a LINE, and its end point is compared.
    ASSERT_EQ(probe.ofKind("LINE").size(), 1);
    expectNear3(probe.ofKind("LINE")[0].points[1], 512350.75, 5401231.5, 0, kMicrometre);
    // The height point keeps its height of 301.5, unlike the outline below.
    ASSERT_EQ(probe.ofKind("POINT").size(), 1);
    expectNear3(probe.ofKind("POINT")[0].points[0], 512341.123456, 5401232.654321, 301.5,
                kMicrometre);
    ASSERT_EQ(probe.ofKind("POLYLINE").size(), 1);
    // The area's outline is closed by its flag. The first corner is not written again, so three
    // corners give three points.
    EXPECT_TRUE(probe.ofKind("POLYLINE")[0].closed);
    ASSERT_EQ(probe.ofKind("POLYLINE")[0].points.size(), 3);
    // The layout keeps outlines as points of its view: they come back flat.
    expectNear3(probe.ofKind("POLYLINE")[0].points[2], 512310, 5401210, 0, kMicrometre);
}

// Vector lines and curves keep the layers they were drawn on, whatever layer
// the desktop's settings name first.
TEST_F(AnnotationExport, VectorLayersKeepTheirNames)
{
    auto settings = ConfigFileHandler::getInstance();
    const QMap<QString, QVariant> old = settings->getQVariantMap("Vectorizer_LayerColors", {});
    // A QMap is ordered by key, so "1st_floor" comes first here. The wall and the curve are drawn
    // on "walls", the second, so an export that takes the first layer of the settings fails.
    settings->setQVariantMap("Vectorizer_LayerColors",
                             {{"1st_floor", "#ff00ff00"}, {"walls", "#ffff0000"}});
    const QString ktp = tmp.file("vectors.ktp");
    const QString zyb = tmp.file("vectors.zyb");
    {
        KtpFileHandler h(ktp);
        EXPECT_TRUE(h.addLayoutReference("Top", zyb, true));
        EXPECT_TRUE(h.saveXMLFile());
    }
    auto factory = ElementFactory::getInstance();
    auto group = std::dynamic_pointer_cast<ElementVectorizerGroup>(
        factory->createElement(ElementType::VectorizerGroup));
    ASSERT_TRUE(group);
    auto vecPoint = [&](double x, double y) {
        auto p = std::dynamic_pointer_cast<ElementVecPoint>(
            factory->createElement(ElementType::VecPoint));
        p->setPosition(x, y, 0);
        return p;
    };
    // Neither the line nor the curve is given a layer directly. They are expected on the layer
    // that was current when they joined the group.
    group->setCurrentLayer("walls");
    auto wall = factory->createElement(ElementType::VecLine);
    wall->addChild(vecPoint(10, 20));
    wall->addChild(vecPoint(11, 20));
    group->addChild(wall);
    auto curve =
        std::dynamic_pointer_cast<ElementVecCurve>(factory->createElement(ElementType::VecCurve));
    for (double x : {20.0, 21.0, 22.5})
        curve->addChild(vecPoint(x, 5));
    group->addChild(curve);
    // Changing the current layer must not move what is already in the group; just the line added
    // from here on belongs to it.
    group->setCurrentLayer("1st_floor");
    auto floor = factory->createElement(ElementType::VecLine);
    floor->addChild(vecPoint(0, 0));
    floor->addChild(vecPoint(0, 3));
    group->addChild(floor);
    {
        ZybFileHandler layout(zyb);
        layout.elements = {group};
        EXPECT_TRUE(layout.saveXMLFile(zyb, false));
    }
    group->clearLinks();
    // Put back before the export, so that the layer names have to reach the drawing through the
    // saved layout and not through these settings.
    settings->setQVariantMap("Vectorizer_LayerColors", old);

    ASSERT_TRUE(ktdefs::writeKTPAnnotations2DXFDWG(ktp, tmp.file("vectors.dxf"), 1));
    const DxfProbe probe = probeDxf(tmp.file("vectors.dxf"));
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    QMap<QString, QString> layerAt;
    // The x of the first point tells the three apart: 10 for the wall, 20 for the curve, 0 for the
    // floor line. Entities without points are skipped, since points[0] would reach past the end of
    // an empty list.
    for (const DxfProbeEntity &e : probe.entities)
        if (!e.points.isEmpty())
            layerAt.insert(QString::number(e.points[0][0]), e.layer);
    EXPECT_EQ(layerAt.value("10"), "walls");
    EXPECT_EQ(layerAt.value("20"), "walls");
    EXPECT_EQ(layerAt.value("0"), "1st_floor");
}

struct AnnotationFormatCase
{
    const char *name;
    int format;
};

class AnnotationWithoutDxf : public AnnotationExport,
                             public ::testing::WithParamInterface<AnnotationFormatCase>
{
};

TEST_P(AnnotationWithoutDxf, FailsAndWritesNothing)
{
    const QString ktp = project();
    LogCapture log;
    EXPECT_FALSE(
        ktdefs::writeKTPAnnotations2DXFDWG(ktp, tmp.file("annotations.dxf"), GetParam().format));
    EXPECT_TRUE(log.contains("only DXF is available")) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(tmp.file("annotations.dwg")));
    EXPECT_FALSE(QFile::exists(tmp.file("annotations.dxf")));
}

INSTANTIATE_TEST_SUITE_P(Formats, AnnotationWithoutDxf,
                         ::testing::Values(AnnotationFormatCase{"dwg", 0},
                                           AnnotationFormatCase{"unknownFormat", 2}),
                         vyxtest::CaseName());

TEST_F(AnnotationExport, FailedExportKeepsTheOldDrawing)
{
    const QString ktp = project(true);
    const QString out = tmp.file("annotations.dxf");
    // Stands in for an earlier export under the same name. A writer that opens its target before
    // it has read the project would already have destroyed it.
    ASSERT_TRUE(writeAll(out, "the old drawing"));
    EXPECT_FALSE(ktdefs::writeKTPAnnotations2DXFDWG(ktp, out, 1));
    EXPECT_EQ(readAll(out), QByteArray("the old drawing"));
    // Nothing else beginning with the drawing's name may remain either, such as a half-written
    // copy beside it.
    EXPECT_EQ(QDir(tmp.path()).entryList({"annotations*"}, QDir::Files),
              QStringList{"annotations.dxf"});
}

} // namespace
