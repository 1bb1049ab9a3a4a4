/*
 * Checks the text files that the ktdefs writers produce: world files beside images, coordinate
 * lists of points, and scan position lists. The tests build elements or plain numbers in memory,
 * write into a TempFolder and then compare the file's text, so decimals, separators, line endings
 * and line order are all part of what is pinned. Element positions are held in metres and scaled
 * to the unit passed to the writer. The return value is checked along with whether a file exists
 * or what it holds.
 */
#include "projectfiles/exchangeFiles.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

#include "TestSupport.h"

#include <QFile>

#include <cmath>

namespace {

// A final newline makes split() yield an empty last entry, which is dropped so that the size
// equals the number of lines. Carriage returns are kept, so a comparison with plain text also
// proves that the line ends in a bare LF.
QList<QByteArray> linesOf(const QString &path)
{
    QList<QByteArray> lines = readAll(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

std::shared_ptr<Element> point(const QString &name, double x, double y, double z)
{
    auto p = std::make_shared<ElementGeodeticPoint>();
    p->setName(name);
    p->setGlobalPosition((cv::Mat_<double>(3, 1) << x, y, z));
    return p;
}

} // namespace

struct WorldCase
{
    const char *name;
    const char *image;
    const char *world; // null: none written
};
class WorldFile : public ::testing::TestWithParam<WorldCase>
{
};

TEST_P(WorldFile, NamedAfterTheWholeBaseName)
{
    TempFolder dir;
    const WorldCase &c = GetParam();
    // Pixel size 0.01 with the image's upper-left corner at (100, 200).
    const bool ok = ktdefs::writeWorldFile(dir.file(c.image), 0.01, 100, 200);
    EXPECT_EQ(ok, c.world != nullptr);
    if (c.world)
        EXPECT_TRUE(QFile::exists(dir.file(c.world)));
    else
        EXPECT_TRUE(ktdefs::worldFilePath(dir.file(c.image)).isEmpty());
}

// Only the last suffix is replaced, so "map.rev.png" keeps "map.rev". The new suffix is the first
// and last letter of the old one plus "w": "jpeg" and "jpg" both give "jgw". Matching is
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(Suffixes, WorldFile,
                         ::testing::Values(WorldCase{"png", "map.rev.png", "map.rev.pgw"},
                                           WorldCase{"tif", "a.tif", "a.tfw"},
                                           WorldCase{"tiff", "a.tiff", "a.tfw"},
                                           WorldCase{"jpg", "a.jpg", "a.jgw"},
                                           WorldCase{"jpeg", "a.jpeg", "a.jgw"},
                                           WorldCase{"bmp", "a.bmp", "a.bpw"},
                                           WorldCase{"upperCaseHasNone", "a.PNG", nullptr},
                                           WorldCase{"otherHasNone", "a.gif", nullptr}),
                         vyxtest::CaseName());

// Read back as GIS programs do: the file gives the centre of the upper-left
// pixel, so that pixel's outer corner is half a pixel further out.
TEST(WorldFile, ReadBackPlacesTheImageCorner)
{
    TempFolder dir;
    ASSERT_TRUE(ktdefs::writeWorldFile(dir.file("map.png"), 0.01, 100, 200));
    const QList<QByteArray> lines = linesOf(dir.file("map.pgw"));
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0], "0.0100000000");
    EXPECT_EQ(lines[1], "0.000");
    EXPECT_EQ(lines[2], "0.000");
    EXPECT_EQ(lines[3], "-0.0100000000");
    // Half a pixel in from the corner: 100 + 0.005 across and 200 - 0.005 down, as y falls with
    // each row.
    EXPECT_EQ(lines[4], "100.0050000000");
    EXPECT_EQ(lines[5], "199.9950000000");
    double v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = lines[i].toDouble();
    // Geo-transform of pixel corner (col, row): C - A/2 - B/2 + col*A + row*B.
    const double originX = v[4] - 0.5 * v[0] - 0.5 * v[2];
    const double originY = v[5] - 0.5 * v[1] - 0.5 * v[3];
    EXPECT_NEAR(originX, 100, 1e-9);
    EXPECT_NEAR(originY, 200, 1e-9);
    const int cols = 300, rows = 200;
    // The far corner confirms size and direction: 300 columns add 3, 200 rows take away 2.
    EXPECT_NEAR(originX + cols * v[0], 103, 1e-9);
    EXPECT_NEAR(originY + rows * v[3], 198, 1e-9);
}

TEST(CoordinateFile, SortedNamedLinesEndWithCrLf)
{
    TempFolder dir;
    const QString path = dir.file("points.COR");
    // Never given a position, so its line must hold the name alone, not zeros.
    auto noPosition = std::make_shared<ElementGeodeticPoint>();
    noPosition->setName("b");
    ASSERT_TRUE(
        ktdefs::writeCoordinateFile(path,
                                    {point("c", 1.5, 2, 3), point("a b", 1, 1, 1),
                                     point("a\tb", 2, 2, 2), noPosition, point("c", 4, 5, 6)},
                                    3, ktdefs::MILLIMETER));
    // Spaces and tabs in names become underscores, since a blank separates the columns. Where
    // names come out the same, the point supplied later is written first here, so a change of
    // sorting method can break this.
    EXPECT_EQ(readAll(path), QByteArray("a_b 2000.000 2000.000 2000.000\r\n"
                                        "a_b 1000.000 1000.000 1000.000\r\n"
                                        "b\r\n"
                                        "c 4000.000 5000.000 6000.000\r\n"
                                        "c 1500.000 2000.000 3000.000\r\n"));

    // The suffix selects the layout: "xyz" lines carry no name.
    const QString plain = dir.file("points.xyz");
    ASSERT_TRUE(ktdefs::writeCoordinateFile(plain, {point("p", 1.5, 0, -1)}, 2, ktdefs::METER));
    EXPECT_EQ(readAll(plain), QByteArray("1.50 0.00 -1.00\r\n"));

    // An empty list must fail without leaving a file behind.
    EXPECT_FALSE(ktdefs::writeCoordinateFile(dir.file("none.cor"), {}, 3, 0));
    EXPECT_FALSE(QFile::exists(dir.file("none.cor")));
    EXPECT_FALSE(
        ktdefs::writeCoordinateFile(dir.file("missing/x.cor"), {point("p", 0, 0, 0)}, 3, 0));
}

TEST(ScanPositionFile, PositionsAndAnglesOfScansOnly)
{
    TempFolder dir;
    auto a = std::make_shared<ElementScan>();
    a->setName(" scan one ");
    auto b = std::make_shared<ElementScan>();
    // A "%1" in a name must survive as it is; building the line with chained QString::arg calls
    // would replace it.
    b->setName("s%1");
    cv::Mat m;
    cv::angles2Rotation(0.1, -0.2, M_PI / 2, m);
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    // The Rect is a view onto the upper-left 3x3 block of pose, so the copy fills the rotation and
    // leaves the rest of the identity matrix alone.
    m.copyTo(pose(cv::Rect(0, 0, 3, 3)));
    pose.at<double>(0, 3) = 1.25;
    pose.at<double>(1, 3) = -2;
    pose.at<double>(2, 3) = 0.5;
    b->setMotion(pose);
    const QString path = dir.file("scans.txt");
    ASSERT_TRUE(ktdefs::writeScanPositions(path, {a, point("p", 0, 0, 0), b}, ktdefs::CENTIMETER));
    // Scan "a" has no motion set and yields zeros, the point is skipped, and angles go from
    // radians to degrees: 0.1 becomes 5.72958.
    const QByteArray expected = "scan_one 0.0000 0.0000 0.0000 0.00000 0.00000 0.00000\r\n"
                                "s%1 125.0000 -200.0000 50.0000 " +
                                QString::number(0.1 * 180 / M_PI, 'f', 5).toLatin1() + " " +
                                QString::number(-0.2 * 180 / M_PI, 'f', 5).toLatin1() +
                                " 90.00000\r\n";
    EXPECT_EQ(readAll(path), expected);

    // A list without scans still succeeds with an empty file, whereas an empty list fails.
    ASSERT_TRUE(ktdefs::writeScanPositions(dir.file("empty.txt"), {point("p", 0, 0, 0)}, 0));
    EXPECT_TRUE(QFile::exists(dir.file("empty.txt")));
    EXPECT_EQ(readAll(dir.file("empty.txt")).size(), 0);
    EXPECT_FALSE(ktdefs::writeScanPositions(dir.file("none.txt"), {}, 0));
}
