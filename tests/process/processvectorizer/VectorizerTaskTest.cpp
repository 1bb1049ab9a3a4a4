/*
 * Tests the vectorizer task at two levels. For whole runs, a picture is cut into tiles and written
 * as a layout, the vectorizer is hung under a group and a section, the task is started and waited
 * for, and the lines are read back from the group's children. The other tests skip files and
 * waiting and hand lines or points straight to the update methods and to findNearPoint. The task
 * is one shared instance, so its error code outlives a run, while layouts and element trees are
 * made afresh for each test.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VectorizerTask.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QColor>
#include <QDir>
#include <QMap>
#include <QSet>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>

namespace {

// 32 pixels of 0.1 m make a tile 3.2 m wide, so 2 x 2 tiles cover 0 to 6.4 m in both directions.
constexpr int kTile = 32;
constexpr double kRes = 0.1;
constexpr double kNoData = -1.6179238213760842e308;

cv::Mat corner(double x, double y)
{
    return (cv::Mat_<double>(4, 1) << x, y, 0, 1);
}

// Writes a one-layer layout of 2 x 2 tiles from the picture (row 0 on top)
// and returns its path; elevation pictures (64-bit) go into QDIM tiles.
QString writeLayout(const QString &folder, quint64 layer, const cv::Mat &picture,
                    double kRes = ::kRes)
{
    QDir(folder).mkpath(QStringLiteral("tiles"));
    const QString path = folder + QStringLiteral("/plan.zyb");
    ZybFileHandler zyb(path);
    EXPECT_TRUE(zyb.setActiveLayer(0));
    zyb.setLayerType(layer);
    zyb.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    zyb.setSize(2, 2);
    // Inside this function kRes is the parameter, which hides the constant of the same name. A
    // caller's resolution therefore sets tile width and pixel size together: 0.02 gives tiles of
    // 0.64 m.
    zyb.setTileWidth(kTile * kRes);
    zyb.setTileResolution(kRes);
    const bool heights = picture.depth() == CV_64F;
    zyb.setImageBitDepth(heights ? 64 : 24);
    zyb.setBackColor(QColor(heights ? Qt::white : Qt::black));
    const double w = kTile * kRes;
    for (int u = 0; u < 2; ++u)
        for (int v = 0; v < 2; ++v) {
            const int id = zyb.getTileIndex(u, v);
            // Order: lower left, upper right, upper left, lower right, with v counted upwards.
            // Tile (1, 0) at 0.1 m gets (3.2, 0), (6.4, 3.2), (3.2, 3.2) and (6.4, 0).
            zyb.setTileCorners(id, corner(u * w, v * w), corner(u * w + w, v * w + w),
                               corner(u * w, v * w + w), corner(u * w + w, v * w));
            // Picture rows run down but v runs up, so v = 0 takes rows 32 to 63. The clone gives
            // the tile a continuous buffer of its own instead of a view into the picture.
            const cv::Mat tile =
                picture(cv::Rect(u * kTile, (1 - v) * kTile, kTile, kTile)).clone();
            const QString name =
                QStringLiteral("tiles/t_%1_%2.%3").arg(u).arg(v).arg(heights ? "qdim" : "png");
            const QString full = folder + QLatin1Char('/') + name;
            EXPECT_TRUE(heights ? cv::SaveBlockQuantization(full, tile, 0.001, kNoData, kTile)
                                : cv::imwriteUni(full, tile));
            zyb.setTileFilePath(id, QStringLiteral("./") + name, true);
        }
    EXPECT_TRUE(zyb.saveXMLFile(QString(), false));
    return path;
}

QList<std::shared_ptr<ElementVecLine>> linesOf(const std::shared_ptr<ElementVectorizerGroup> &g)
{
    QList<std::shared_ptr<ElementVecLine>> out;
    for (const auto &e : g->getChildren(ElementType::VecLine, false))
        out << std::dynamic_pointer_cast<ElementVecLine>(e);
    return out;
}

class VectorizerTaskRun : public ::testing::Test
{
protected:
    // section -> group -> vectorizer
    void build(const QString &layout, std::shared_ptr<Element> vectorizer)
    {
        section = std::make_shared<ElementBaseSection>();
        section->setLayoutFile(layout);
        section->setTileRes(kRes);
        group = std::make_shared<ElementVectorizerGroup>();
        section->addChild(group);
        group->addChild(vectorizer);
    }

    // Waits up to two minutes before reading the code, since start() returns while the work is
    // still going on. The check is an EXPECT because ASSERT needs a void function; after a timeout
    // the code is read all the same.
    quint32 run(std::shared_ptr<Element> vectorizer)
    {
        auto task = VectorizerTask::getInstance();
        task->setElement(vectorizer);
        task->start();
        EXPECT_TRUE(task->wait(120000));
        return task->getErrorCode();
    }

    TempFolder dir;
    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ElementVectorizerGroup> group;
};

TEST_F(VectorizerTaskRun, ConeGivesContoursAtTheirRadii)
{
    // Height 20 at the centre of one tile, falling 4 m per metre of radius;
    // tiles are traced one by one, so a level crossing a seam is closed
    // along it.
    const double cx = kTile * kRes / 2, cy = kTile * kRes / 2;
    cv::Mat heights(2 * kTile, 2 * kTile, CV_64F);
    for (int r = 0; r < heights.rows; ++r)
        for (int c = 0; c < heights.cols; ++c) {
            // Heights are sampled at pixel centres with y pointing up: row 63 lies at y = 0.05 m,
            // row 0 at 6.35 m.
            const double x = (c + 0.5) * kRes, y = (heights.rows - 1 - r + 0.5) * kRes;
            heights.at<double>(r, c) = 20 - 4 * std::hypot(x - cx, y - cy);
        }
    double lowest = 0;
    cv::minMaxLoc(heights, &lowest);
    auto contour = std::make_shared<ElementContourVectorizer>();
    contour->setSelectedArea(QRectF(0, 0, 2 * kTile * kRes, 2 * kTile * kRes));
    contour->setContourStep(1.0);
    contour->setPeuckerDist(0.02);
    build(writeLayout(dir.path(), ktdefs::TCL_ELEVATION, heights), contour);
    const QString activeLayer = group->getCurrentLayer();
    ASSERT_EQ(run(contour), quint32(ktdefs::STATUSERROR_NONE));

    // Level L holds heights h with trunc(h + lowest) >= L: a disc of radius
    // (20 - (L - lowest)) / 4.
    QMap<QString, QList<QPointF>> byLayer;
    for (const auto &line : linesOf(group)) {
        const QLineF l = line->get2dQLine();
        byLayer[line->getLayerName()] << l.p1() << l.p2();
    }
    int checked = 0;
    for (auto it = byLayer.begin(); it != byLayer.end(); ++it) {
        ASSERT_TRUE(it.key().startsWith(QStringLiteral("Contour_")));
        const int level = it.key().mid(8).toInt();
        // The farthest pixel centre is 6.72 m from the cone's centre, so lowest is about -6.87 and
        // the radius is (13.13 - level) / 4. Levels 8 to 11 give 1.28, 1.03, 0.78 and 0.53 m and
        // are checked. Level 7, at 1.53 m, is skipped: its ring comes within a pixel of the seam
        // 1.6 m from the centre.
        const double radius = (20 - (level - lowest)) / 4;
        if (radius < 0.3 || radius > 1.4)
            continue;
        ++checked;
        for (const QPointF &p : it.value())
            EXPECT_NEAR(std::hypot(p.x() - cx, p.y() - cy), radius, 0.2) << it.key().toStdString();
    }
    // Without this the test would pass if the run made no lines.
    EXPECT_GE(checked, 3);
    EXPECT_EQ(group->getCurrentLayer(), activeLayer);
}

TEST_F(VectorizerTaskRun, RectangularRoomGivesFourWallsSharingCorners)
{
    // Light walls on the dark of the layer's surroundings, so that the
    // layer's own border is no edge.
    cv::Mat plan(2 * kTile, 2 * kTile, CV_8UC3, cv::Scalar(0, 0, 0));
    // Two-centimetre pixels: pieces of one wall one pixel apart are joined.
    cv::rectangle(plan, cv::Rect(8, 8, 48, 48), cv::Scalar(255, 255, 255), 1);
    constexpr double res = 0.02;
    auto walls = std::make_shared<ElementAutoVectorizer>();
    walls->setSelectedArea(QRectF(0, 0, 2 * kTile * res, 2 * kTile * res));
    walls->setMinLineLength(0.4);
    build(writeLayout(dir.path(), ktdefs::TCL_LAYOUT, plan, res), walls);
    ASSERT_EQ(run(walls), quint32(ktdefs::STATUSERROR_NONE));
    const auto lines = linesOf(group);
    ASSERT_EQ(lines.size(), 4);
    // Compares point objects, not positions: four separate walls would have eight end points, and
    // just four remain if neighbouring walls hold the same object at their corner. The outline
    // spans pixels 8 to 55, hence the length of 47 pixels, 0.94 m.
    QSet<ElementVecPoint *> points;
    for (const auto &l : lines) {
        points.insert(l->getStartPoint().get());
        points.insert(l->getEndPoint().get());
        EXPECT_NEAR(l->getLength(), 47 * res, 3 * res);
    }
    EXPECT_EQ(points.size(), 4);
}

struct FailureCase
{
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    bool missingLayout;
    bool noGroup;
    bool walls; // an automatic vectorizer on the layout image layer
    quint32 code;
};

class VectorizerTaskFailure : public VectorizerTaskRun,
                              public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(VectorizerTaskFailure, EveryFailureLeavesACode)
{
    const FailureCase &c = GetParam();
    cv::Mat heights(2 * kTile, 2 * kTile, CV_64F, cv::Scalar(3.0));
    const QString layout = writeLayout(dir.path(), ktdefs::TCL_ELEVATION, heights);
    std::shared_ptr<Element> contour;
    // The layout written above holds elevation alone, so an automatic vectorizer, which works on
    // the layout image layer, finds nothing to read.
    if (c.walls) {
        auto walls = std::make_shared<ElementAutoVectorizer>();
        walls->setSelectedArea(QRectF(0, 0, 6.4, 6.4));
        contour = walls;
    } else {
        auto levels = std::make_shared<ElementContourVectorizer>();
        levels->setSelectedArea(QRectF(0, 0, 6.4, 6.4));
        contour = levels;
    }
    build(c.missingLayout ? dir.file(QStringLiteral("gone.zyb")) : layout, contour);
    // The link between group and vectorizer is kept on both sides, so both lists are cleared
    // before the vectorizer goes directly under the section. Its parent is then no vector group.
    if (c.noGroup) {
        group->getChildList().clear();
        contour->getParentList().clear();
        section->addChild(contour);
    }
    // A stale failure of an earlier run must not survive this one.
    VectorizerTask::getInstance()->setErrorCode(ktdefs::STATUSERROR_MEMORY);
    // No row expects the memory error set above, so a leftover code can't pass for the result of
    // this run.
    EXPECT_EQ(run(contour), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VectorizerTaskFailure,
    ::testing::Values(
        FailureCase{"unreadableLayout", true, false, false, ktdefs::STATUSERROR_UNKNOWN},
        FailureCase{"parentIsNoVectorGroup", false, true, false, ktdefs::STATUSERROR_INPUTERROR},
        FailureCase{"layoutLacksTheLayer", false, false, true, ktdefs::STATUSERROR_LAYOUT},
        FailureCase{"plainRunClearsOldCode", false, false, false, ktdefs::STATUSERROR_NONE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FindNearPoint, ReturnsTheLastPointWithinTolerance)
{
    QList<std::shared_ptr<ElementVecPoint>> points;
    for (double x : {0.0, 1.0, 1.00005}) {
        points << std::make_shared<ElementVecPoint>();
        points.last()->setPosition(x, 0, 0);
    }
    // Points 1 and 2 are 0.02 mm and 0.03 mm away; both match, and the later one wins although it
    // is farther. The tolerance fits a squared distance: the next query is 0.07 mm off, squared
    // 5e-9, which is below 1e-8. With no match the result is null.
    EXPECT_EQ(findNearPoint(corner(1.00002, 0), points, 1e-8), points[2]);
    EXPECT_EQ(findNearPoint(corner(0.00005, 0.00005), points, 1e-8), points[0]);
    EXPECT_EQ(findNearPoint(corner(0.5, 0), points, 1e-8), nullptr);
}

} // namespace

namespace {

// Makes two new points per line, start first, so a point shared afterwards was joined by the task.
std::shared_ptr<ElementVecLine> segment(QPointF a, QPointF b)
{
    auto line = std::make_shared<ElementVecLine>();
    for (const QPointF &p : {a, b}) {
        auto point = std::make_shared<ElementVecPoint>();
        point->setPosition(p.x(), p.y(), 0);
        line->addChild(point);
    }
    return line;
}

class GroupUpdate : public ::testing::Test
{
protected:
    std::shared_ptr<ElementVectorizerGroup> group = std::make_shared<ElementVectorizerGroup>();
    std::shared_ptr<VectorizerTask> task = VectorizerTask::getInstance();
    const QRectF area{0, 0, 10, 10};
};

TEST_F(GroupUpdate, ContourEndsCloserThanATenthMillimetreShareOnePoint)
{
    QList<std::shared_ptr<ElementVecLine>> lines{segment({1, 1}, {2, 1}),
                                                 segment({2.00005, 1}, {3, 1}),
                                                 segment({20, 20}, {9, 9})}; // one end inside
    // The first two lines are 0.05 mm apart and get joined. The third is kept although it starts
    // outside the area, unlike a wall. The level 12 ends up in the layer name.
    task->updateVectorizerGroupContour(group, lines, area, 12);
    const auto made = linesOf(group);
    ASSERT_EQ(made.size(), 3);
    EXPECT_EQ(made[0]->getEndPoint(), made[1]->getStartPoint());
    EXPECT_EQ(made[0]->getLayerName(), QStringLiteral("Contour_12"));
}

TEST_F(GroupUpdate, WallsNeedLengthBothEndsInsideAndAreNotDoubled)
{
    QList<std::shared_ptr<ElementVecLine>> lines{segment({1, 1}, {3, 1}), segment({1, 1}, {3, 1}),
                                                 segment({1, 2}, {1.3, 2}),
                                                 segment({5, 5}, {12, 5})};
    // One line of four survives: the second repeats the first, the third is 0.3 m long where 0.5 m
    // is needed, and the fourth ends at x = 12, outside the area that stops at 10.
    task->updateVectorizerGroup(group, lines, area, 0.5, QStringLiteral("Walls"));
    const auto made = linesOf(group);
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(made[0]->getLayerName(), QStringLiteral("Walls"));
}

struct CornerCase
{
    const char *name;
    QPointF secondStart, secondEnd;
    bool shared;
};

class CornerLogic : public GroupUpdate, public ::testing::WithParamInterface<CornerCase>
{
};

TEST_P(CornerLogic, NearlyPerpendicularNearEndsMeetAtTheirIntersection)
{
    const CornerCase &c = GetParam();
    QList<std::shared_ptr<ElementVecLine>> lines{segment({1, 1}, {4, 1}),
                                                 segment(c.secondStart, c.secondEnd)};
    // The reach is about 0.707 m. From the first line's end at (4, 1), the start (4.1, 1.3) is
    // 0.32 m away and joins, while (4.1, 1.8) is 0.81 m away and does not. The start (4.2, 1.2) is
    // near enough at 0.28 m, but its line runs at 45 degrees.
    task->updateVectorizerGroupLogic(group, lines, area, 0.5, 0.1 * 5 * std::sqrt(2.0));
    const auto made = linesOf(group);
    ASSERT_EQ(made.size(), 2);
    EXPECT_EQ(made[0]->getEndPoint() == made[1]->getStartPoint(), c.shared);
    if (c.shared) {
        const cv::Mat p = made[0]->getEndPoint()->getPosition();
        // The meeting point is neither of the old ends: the first line grows by 0.1 m and the
        // second by 0.3 m.
        EXPECT_NEAR(p.at<double>(0), 4.1, 1e-9);
        EXPECT_NEAR(p.at<double>(1), 1.0, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CornerLogic,
    ::testing::Values(CornerCase{"perpendicularWithinReach", {4.1, 1.3}, {4.1, 4}, true},
                      CornerCase{"perpendicularOutOfReach", {4.1, 1.8}, {4.1, 4}, false},
                      CornerCase{"fortyFiveDegreesNever", {4.2, 1.2}, {6, 3}, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
