/*
 * Exercises the elements that carry an outline (area, merger, mesh, volume and cloud export): how
 * point lists are pruned, closed and measured, and which fields survive a trip through a DOM node.
 * The XML tests share one path: fill an element, write it with roundTrip(), read the node into a
 * second element of the same kind and compare. Where outlines are compared, both elements get the
 * same projection matrix first, because 2D outlines are stored in view coordinates. The element
 * kinds close and prune differently, so an expected point count holds for its own kind alone.
 */
#include "elements/ElementArea.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementVolume.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Mesh.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDomDocument>

#include <cmath>
#include <vector>

namespace {

struct Xyz
{
    double x, y, z;
};

// The identity projection makes view coordinates equal to the given x and y, so the expected
// values can be read straight off the input. Points are stored as homogeneous columns with w = 1,
// the form that 4x4 motions act on.
std::shared_ptr<ElementArea> areaWith(const std::vector<Xyz> &points)
{
    auto area = std::make_shared<ElementArea>();
    area->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    QList<cv::Mat> list;
    for (const Xyz &p : points) {
        list << cv::createHomPoint(p.x, p.y, p.z, 1);
    }
    area->setPointList(list);
    return area;
}

// The node becomes the root of doc, and a document holds one root element, so a second trip needs
// its own QDomDocument. The returned element refers to the same node as the tree: a caller can
// change it before reading it back, as the cloud export test does with the range attribute.
QDomElement roundTrip(Element &from, QDomDocument &doc)
{
    QDomElement e = from.toDomElement(doc, "/tmp/layout.zyb");
    doc.appendChild(e);
    return e;
}

// ---- outline rules ----

struct OutlineCase
{
    const char *name;
    std::vector<Xyz> points;
    int polygonSize; // after pruning
    bool closed;
    // Area in the x-y plane: height plays no part, and an open outline measures the same as its
    // closed form.
    double area;
};

class AreaOutline : public ::testing::TestWithParam<OutlineCase>
{
};

TEST_P(AreaOutline, PrunesClosesAndMeasures)
{
    const OutlineCase &c = GetParam();
    auto area = areaWith(c.points);
    // getPolygon() has to come before getPointList(): it drops consecutive equal points from the
    // stored list itself. With (0,0) (2,0) (2,0) (2,2) the list holds 3 points afterwards, which
    // the next check relies on.
    EXPECT_EQ(area->getPolygon().size(), c.polygonSize);
    EXPECT_EQ(area->getPointList().size(), c.polygonSize) << "pruning changes the stored list";
    EXPECT_EQ(area->isClosed(), c.closed);
    EXPECT_NEAR(area->getArea(), c.area, 1e-12);
}

// Equality includes height, so (2,0,0) and (2,0,1) both stay. A list of just two equal points is
// neither pruned nor taken as closed. The areas match the shoelace sum: for (0,0) (2,0) (2,2)
// (1,3) the cross terms are 0, 4, 4 and 0, and half of 8 is 4.
INSTANTIATE_TEST_SUITE_P(
    Polygons, AreaOutline,
    ::testing::Values(
        OutlineCase{"empty", {}, 0, false, 0},
        OutlineCase{"twoEqualPointsAreNotPruned", {{0, 0, 0}, {0, 0, 0}}, 2, false, 0},
        OutlineCase{"openTriangleIsNotClosed", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 3, false, 0.5},
        OutlineCase{"closedTriangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, 4, true, 0.5},
        OutlineCase{"consecutiveDuplicateCollapses",
                    {{0, 0, 0}, {2, 0, 0}, {2, 0, 0}, {2, 2, 0}},
                    3,
                    false,
                    2},
        OutlineCase{
            "sameXyButOtherHeightStays", {{0, 0, 0}, {2, 0, 0}, {2, 0, 1}, {2, 2, 0}}, 4, false, 2},
        OutlineCase{"quadrilateralOpen", {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {1, 3, 0}}, 4, false, 4},
        OutlineCase{"quadrilateralClosed",
                    {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {1, 3, 0}, {0, 0, 0}},
                    5,
                    true,
                    4},
        OutlineCase{"farFromOrigin",
                    {{1e6, 1e6, 0}, {1e6 + 2, 1e6, 0}, {1e6 + 2, 1e6 + 2, 0}, {1e6, 1e6 + 2, 0}},
                    4,
                    false,
                    4}),
    vyxtest::CaseName());

struct Close3dCase
{
    const char *name;
    std::vector<Xyz> points;
    // close3d() tells whether the outline is closed afterwards, not whether a point was added: an
    // outline that is already closed returns true and keeps its 4 points.
    bool result;
    int sizeAfter;
};

class AreaClose3d : public ::testing::TestWithParam<Close3dCase>
{
};

TEST_P(AreaClose3d, AppendsTheFirstPointOnce)
{
    const Close3dCase &c = GetParam();
    auto area = areaWith(c.points);
    EXPECT_EQ(area->close3d(), c.result);
    const QList<cv::Mat> list = area->getPointList();
    ASSERT_EQ(list.size(), c.sizeAfter);
    // With fewer than three points nothing is appended, so first and last are compared after a
    // success only. The norm runs over the whole column, so the closing point must match the first
    // in height too.
    if (c.result) {
        EXPECT_EQ(cv::norm(list.first(), list.last()), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, AreaClose3d,
    ::testing::Values(Close3dCase{"twoPoints", {{0, 0, 0}, {1, 0, 0}}, false, 2},
                      Close3dCase{"open", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, true, 4},
                      Close3dCase{
                          "alreadyClosed", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, true, 4}),
    vyxtest::CaseName());

// ---- crossing test while drawing ----

struct CrossingCase
{
    const char *name;
    std::vector<Xyz> points;
    // End of the segment under test; its start is the last stored point.
    QPointF pending;
    bool crosses;
};

class AreaCrossing : public ::testing::TestWithParam<CrossingCase>
{
};

TEST_P(AreaCrossing, RefusesOnlyRealCrossings)
{
    const CrossingCase &c = GetParam();
    auto area = areaWith(c.points);
    area->setPendingPoint(c.pending);
    EXPECT_EQ(area->newSegmentIntersects(), c.crosses);
    const int before = area->getPointList().size();
    // From (0,10) a segment to (50,50) stays clear of the square. A refusal here therefore comes
    // from the pending point set above, not from the point passed in: the stored count must stay
    // unchanged exactly when the pending segment crosses.
    area->addPoint(QPointF(50, 50));
    EXPECT_EQ(area->getPointList().size(), before + (c.crosses ? 0 : 1));
}

// Outline (0,0) (10,0) (10,10) (0,10); the pending segment starts at (0,10).
const std::vector<Xyz> SQUARE = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};

// The segment from (0,10) to (5,-5) meets y = 0 at x = 3.33, inside the first edge and far from
// its start; the one to (20,5) meets x = 10 at y = 7.5. Touching the first edge close to the first
// point must be let through, or an outline could not be closed while drawing. 0.005 passes and
// 0.02 does not, so the tolerance lies between the two.
INSTANTIATE_TEST_SUITE_P(
    Segments, AreaCrossing,
    ::testing::Values(CrossingCase{"noPoints", {}, {100, 100}, false},
                      CrossingCase{"twoPoints", {{0, 0, 0}, {10, 0, 0}}, {5, -5}, false},
                      CrossingCase{"inside", SQUARE, {5, 5}, false},
                      CrossingCase{"crossesFirstEdgeFarFromStart", SQUARE, {5, -5}, true},
                      CrossingCase{"crossesSecondEdge", SQUARE, {20, 5}, true},
                      // Meets the first edge 0.005 from the first point: closes the outline.
                      CrossingCase{"touchesNearFirstPoint", SQUARE, {0.005, 0}, false},
                      CrossingCase{"touchesFirstEdgeTooFar", SQUARE, {0.02, 0}, true}),
    vyxtest::CaseName());

// ---- area element XML ----

TEST(AreaElement, NewAreaHasItsDefaults)
{
    ElementArea area;
    EXPECT_EQ(area.getType(), 1006);
    // One flag bit and the name's prefix are pinned; the other bits and the rest of the name are
    // left open.
    EXPECT_TRUE(area.getFlags() & 0x10);
    EXPECT_TRUE(area.getName().startsWith("Area_"));
    EXPECT_EQ(area.getColor(), QColor(0, 255, 0, 64));
    EXPECT_EQ(area.getFont().family(), "Arial");
}

// The points are set under the identity and the pose is changed afterwards, so the outline seen in
// the view becomes (101,2) (104,2) (104,6). Those view points are what the trip has to preserve.
TEST(AreaElement, XmlKeepsOutlineColourAndFontThroughThePose)
{
    auto area = areaWith({{1, 2, 5}, {4, 2, 5}, {4, 6, 5}});
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    pose.at<double>(0, 3) = 100;
    area->setProjectionMatrix(pose);
    area->setColor(QColor(10, 20, 30, 40));
    area->setFont(QFont("Courier", 7));
    QDomDocument doc;
    QDomElement e = roundTrip(*area, doc);
    // The colour is written as alpha, red, green, blue in hex: 40 is 28, 10 is 0a, 20 is 14 and 30
    // is 1e.
    EXPECT_EQ(e.firstChildElement("Color").attribute("areacolor"), "#280a141e");

    auto back = std::dynamic_pointer_cast<ElementArea>(
        ElementFactory::getInstance()->createElement(QString("area")));
    ASSERT_TRUE(back);
    // The pose must be in place before fromDomElement(), which maps the stored view points back
    // through it: x 104 returns to 4. Under another pose the same node would give other points.
    back->setProjectionMatrix(pose);
    EXPECT_TRUE(back->fromDomElement(doc, e, "/tmp/layout.zyb"));
    EXPECT_EQ(back->getPolygon(), area->getPolygon());
    EXPECT_EQ(back->getColor(), area->getColor());
    EXPECT_EQ(back->getFont().family(), "Courier");
    EXPECT_EQ(back->getFont().pointSize(), 7);
    // The 2D outline is stored: the points come back in the pose's plane.
    EXPECT_DOUBLE_EQ(back->getPointList().at(1).at<double>(0), 4);
    EXPECT_DOUBLE_EQ(back->getPointList().at(1).at<double>(2), 0);
    // Reading also puts the pending point on the first outline point in view coordinates: x is 1 +
    // 100, y is 2.
    EXPECT_EQ(back->getPendingPoint(), QPointF(101, 2));
}

// An area can be read from a node without Geometry, Color or Font: the call succeeds, the point
// list stays empty, and the defaults and the earlier pending point are left as they were. The
// merger, by contrast, fails when Geometry is missing.
TEST(AreaElement, MissingColourAndFontKeepTheDefaults)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    e.setAttribute("type", "area");
    ElementArea area;
    area.setPendingPoint(QPointF(3, 4));
    EXPECT_TRUE(area.fromDomElement(doc, e, ""));
    EXPECT_EQ(area.getColor(), QColor(0, 255, 0, 64));
    EXPECT_EQ(area.getFont().family(), "Arial");
    EXPECT_EQ(area.getFont().pointSize(), 11);
    EXPECT_TRUE(area.getPointList().isEmpty());
    EXPECT_EQ(area.getPendingPoint(), QPointF(3, 4));
}

// copyTo() hands over the outline but not the colour, so the target stays at its default green
// although the source is red.
TEST(AreaElement, CopyKeepsTheTargetColourAndTransformMovesPoints)
{
    auto area = areaWith({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
    area->setColor(Qt::red);
    auto target = std::make_shared<ElementArea>();
    area->copyTo(target);
    EXPECT_EQ(target->getColor(), QColor(0, 255, 0, 64));
    EXPECT_EQ(target->getPolygon(), area->getPolygon());

    cv::Mat move = cv::Mat::eye(4, 4, CV_64F);
    move.at<double>(2, 3) = 3;
    EXPECT_TRUE(area->applyTransform(move));
    EXPECT_DOUBLE_EQ(area->getPointList().at(2).at<double>(2), 3);
    // The points have four components, so a 3x3 matrix does not fit them; applyTransform() answers
    // with false.
    EXPECT_FALSE(area->applyTransform(cv::Mat::eye(3, 3, CV_64F)));
}

// ---- merger ----

TEST(MergerElement, OutlineIsStoredOpenAndReadClosed)
{
    auto merger = std::make_shared<ElementMerger>();
    merger->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    merger->setPolygon(QPolygonF({{0, 0}, {4, 0}, {4, 4}, {0, 0}}));
    merger->setColorMode(3);
    QDomDocument doc;
    QDomElement e = roundTrip(*merger, doc);
    // The closing point is left out on writing and put back on reading: 4 points become 3 nodes
    // and then 4 points again. The colour mode is not written, so the 3 set above comes back as 0.
    EXPECT_EQ(e.firstChildElement("Geometry").elementsByTagName("Point2d").size(), 3);
    EXPECT_FALSE(e.firstChildElement("Process").hasAttribute("colormode"));

    ElementMerger back;
    back.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(back.fromDomElement(doc, e, "/tmp/layout.zyb"));
    EXPECT_EQ(back.getPolygon(), QPolygonF({{0, 0}, {4, 0}, {4, 4}, {0, 0}}));
    EXPECT_EQ(back.getColorMode(), 0);
}

struct MergerReadCase
{
    const char *name;
    QList<QPointF> stored;
    QList<QPointF> expected;
};

class MergerRead : public ::testing::TestWithParam<MergerReadCase>
{
};

// The node is put together by hand, so the stored points are exactly those of the case, repeats
// included, without the writer's own handling of the closing point.
TEST_P(MergerRead, DropsRepeatsAfterTheThirdAndCloses)
{
    LogCapture log;
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    QDomElement g = doc.createElement("Geometry");
    for (const QPointF &p : GetParam().stored) {
        QDomElement q = doc.createElement("Point2d");
        q.setAttribute("x", p.x());
        q.setAttribute("y", p.y());
        g.appendChild(q);
    }
    e.appendChild(g);
    ElementMerger merger;
    merger.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(merger.fromDomElement(doc, e, ""));
    QPolygonF expected(GetParam().expected.toVector());
    QPolygonF got;
    // The raw point list is compared because getPolygon() prunes consecutive equal points in the
    // area and mesh tests, which would hide whether the reader kept repeats such as (2,2) (2,2)
    // (2,2).
    for (const cv::Mat &p : merger.getPointList()) {
        got << QPointF(p.at<double>(0), p.at<double>(1));
    }
    EXPECT_EQ(got, expected);
    // An empty Geometry is not a failure: reading returns true, and the log line is the sign that
    // no outline was found.
    EXPECT_EQ(log.contains("Geometry holds no outline"), expected.isEmpty());
    // A file without these attributes reads as transparent and without an
    // Export child with metre, png and no forced projection.
    EXPECT_TRUE(merger.getTransparent());
    EXPECT_EQ(merger.getUnit(), 0);
    EXPECT_EQ(merger.getForceProjection(), 0);
}

// Repeats are filtered from the fourth point on: a second (1,1) in that place is dropped, while
// three equal (2,2) all stay. The first point is then appended even if the last one already equals
// it, which turns three (2,2) into four.
INSTANTIATE_TEST_SUITE_P(Outlines, MergerRead,
                         ::testing::Values(MergerReadCase{"repeatOfThird",
                                                          {{0, 0}, {1, 0}, {1, 1}, {1, 1}},
                                                          {{0, 0}, {1, 0}, {1, 1}, {0, 0}}},
                                           MergerReadCase{"firstThreeAlwaysKept",
                                                          {{2, 2}, {2, 2}, {2, 2}},
                                                          {{2, 2}, {2, 2}, {2, 2}, {2, 2}}},
                                           MergerReadCase{"empty", {}, {}}),
                         vyxtest::CaseName());

// A node with no Geometry at all is refused, unlike one whose Geometry is empty. The copy takes
// over the downsampling of 4 but not the scan marker; export type 14 is on in the copy although
// the test never sets it.
TEST(MergerElement, MissingGeometryFailsAndCopyLeavesScanMarkersOff)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    ElementMerger merger;
    EXPECT_FALSE(merger.fromDomElement(doc, e, ""));

    auto source = std::make_shared<ElementMerger>();
    source->setScanMarker(true);
    source->setDownsample(4);
    auto copy = std::make_shared<ElementMerger>();
    source->copyTo(copy);
    EXPECT_FALSE(copy->getScanMarker());
    EXPECT_EQ(copy->getDownsample(), 4);
    EXPECT_TRUE(copy->getExportType(14));
}

// ---- mesh ----

TEST(MeshElement, ClosedOutlineReadsBackWithARepeatThatPruningRemoves)
{
    ElementMesh mesh;
    mesh.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    mesh.setPolygon(QPolygonF({{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
    QDomDocument doc;
    QDomElement e = roundTrip(mesh, doc);
    // The mesh writes the closing point too, so there are 4 nodes where the merger would store 3
    // for the same outline.
    EXPECT_EQ(e.firstChildElement("Geometry").elementsByTagName("Point2d").size(), 4);
    ElementMesh back;
    back.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(back.fromDomElement(doc, e, "/tmp/layout.zyb"));
    // The reader closes the outline once more, giving 5 points with the first one twice at the
    // end. The list has to be checked before getPolygon(), which prunes that repeat down to 4.
    EXPECT_EQ(back.getPointList().size(), 5);
    EXPECT_EQ(back.getPolygon().size(), 4);
}

// The accuracy is copied; the texture flag is not, so the copy still has true while the source was
// set to false. The mesh itself stays with the source until cleanProcessed() drops it.
TEST(MeshElement, CopyCarriesParametersButNotTheMesh)
{
    auto mesh = std::make_shared<ElementMesh>();
    mesh->setAccuracy(0.3);
    mesh->setTexture(false);
    mesh->setMesh(std::make_shared<Mesh>());
    auto copy = std::make_shared<ElementMesh>();
    mesh->copyTo(copy);
    EXPECT_DOUBLE_EQ(copy->getAccuracy(), 0.3);
    EXPECT_TRUE(copy->getTexture());
    EXPECT_FALSE(copy->getMesh());
    EXPECT_TRUE(mesh->cleanProcessed());
    EXPECT_FALSE(mesh->getMesh());
}

struct ForceProjectionCase
{
    const char *name;
    const char *setting;
    int index;
    const char *written;
};

class MeshForceProjection : public ::testing::TestWithParam<ForceProjectionCase>
{
};

TEST_P(MeshForceProjection, SettingIsMatchedLooselyAndUnknownIsNone)
{
    auto settings = ConfigFileHandler::getInstance();
    const QString old = settings->getQString("ForceProjection", "none");
    settings->setQString("ForceProjection", GetParam().setting);
    ElementMesh mesh;
    // The element picks up the setting while it is constructed, so the old value can be restored
    // at once. The shared settings object would otherwise carry the case's value into later tests.
    settings->setQString("ForceProjection", old);
    EXPECT_EQ(mesh.getForceProjection(), GetParam().index);
    QDomDocument doc;
    QDomElement e = mesh.toDomElement(doc, "");
    EXPECT_EQ(e.firstChildElement("Export").attribute("extra"), GetParam().written);
}

// Surrounding blanks and capitals do not matter: " Planar " gives index 1. An unknown name gives
// index 0, and the writer puts out the standard spelling, so "sideways" is stored as "none".
INSTANTIATE_TEST_SUITE_P(
    Settings, MeshForceProjection,
    ::testing::Values(ForceProjectionCase{"planarOrigin", "planarorigin", 2, "planarorigin"},
                      ForceProjectionCase{"blanksAndCapitals", " Planar ", 1, "planar"},
                      ForceProjectionCase{"unknown", "sideways", 0, "none"}),
    vyxtest::CaseName());

// ---- volume ----

struct VolumeCase
{
    const char *name;
    int method;
    double volume; // NaN: never computed
    const char *methodText;
    int methodBack;
};

class VolumeXml : public ::testing::TestWithParam<VolumeCase>
{
};

TEST_P(VolumeXml, MethodAndVolumeRoundTrip)
{
    const VolumeCase &c = GetParam();
    ElementVolume volume;
    volume.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    volume.setMethod(c.method);
    // NaN marks the case where no volume is ever set. It needs std::isnan, because NaN compares
    // unequal to everything, itself included.
    if (!std::isnan(c.volume)) {
        volume.setVolume(c.volume);
    }
    volume.setPolygon(QPolygonF({{0, 0}, {1, 0}, {1, 1}}));
    QDomDocument doc;
    QDomElement e = roundTrip(volume, doc);
    const QDomElement process = e.firstChildElement("Process");
    EXPECT_EQ(process.attribute("method"), c.methodText);
    EXPECT_EQ(process.hasAttribute("volume"), !std::isnan(c.volume));
    ElementVolume back;
    back.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(back.fromDomElement(doc, e, "/tmp/layout.zyb"));
    EXPECT_EQ(back.getMethod(), c.methodBack);
    // A volume that was never computed has no attribute in the node and reads back as
    // INFINITE_COORD. A computed volume of 0.0 is written, so the two states stay apart.
    EXPECT_DOUBLE_EQ(back.getVolume(), std::isnan(c.volume) ? ktdefs::INFINITE_COORD : c.volume);
    EXPECT_EQ(back.getPointList().size(), 4);
}

// Method 7 has no text of its own: it is written as "REB" and therefore comes back as 0, while its
// volume of 1.0 is kept.
INSTANTIATE_TEST_SUITE_P(Methods, VolumeXml,
                         ::testing::Values(VolumeCase{"rebNeverComputed", 0, std::nan(""), "REB",
                                                      0},
                                           VolumeCase{"rebPlaneZero", 1, 0.0, "REB_Plane", 1},
                                           VolumeCase{"stixelKeepsItsMethod", 2, 12.5, "Stixel", 2},
                                           VolumeCase{"unknownMethodIsReb", 7, 1.0, "REB", 0}),
                         vyxtest::CaseName());

// The method text is matched with its case, unlike the force projection setting: "reb_plane" does
// not count as "REB_Plane" and reads as method 0. The copy takes the method but neither the
// surface nor the volume, which are results of a calculation.
TEST(VolumeElement, LowerCaseMethodReadsAsRebAndCopyLeavesResults)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    QDomElement p = doc.createElement("Process");
    p.setAttribute("method", "reb_plane");
    e.appendChild(p);
    e.appendChild(doc.createElement("Geometry"));
    auto volume = std::make_shared<ElementVolume>();
    EXPECT_TRUE(volume->fromDomElement(doc, e, ""));
    EXPECT_EQ(volume->getMethod(), 0);
    EXPECT_EQ(volume->getPlaneHeight(), 0);

    volume->setMethod(1);
    volume->setVolume(3);
    volume->setSurface(std::make_shared<ElementMesh>());
    auto copy = std::make_shared<ElementVolume>();
    volume->copyTo(copy);
    EXPECT_EQ(copy->getMethod(), 1);
    EXPECT_FALSE(copy->getSurface());
    EXPECT_EQ(copy->getVolume(), ktdefs::INFINITE_COORD);
}

// ---- cloud export ----

struct SuffixCase
{
    const char *name;
    const char *file;
    QList<int> exportTypes;
};

class CloudExportSuffix : public ::testing::TestWithParam<SuffixCase>
{
};

// No export type is set here, so the types read back have to come from the suffix of the stored
// output file. Its case does not matter, and an unknown suffix leaves the list empty rather than
// at some default.
TEST_P(CloudExportSuffix, FormatFollowsTheOutputFile)
{
    ElementCloudExport cloud;
    cloud.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    cloud.setOutputFile(QString("/tmp/out/") + GetParam().file);
    cloud.setPolygon(QPolygonF({{0, 0}, {1, 0}, {1, 1}}));
    QDomDocument doc;
    QDomElement e = roundTrip(cloud, doc);
    ElementCloudExport back;
    back.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(back.fromDomElement(doc, e, "/tmp/layout.zyb"));
    EXPECT_EQ(back.getExportTypes(), GetParam().exportTypes);
}

INSTANTIATE_TEST_SUITE_P(Files, CloudExportSuffix,
                         ::testing::Values(SuffixCase{"lazInCapitals", "cloud.LAZ", {18}},
                                           SuffixCase{"e57", "cloud.e57", {19}},
                                           SuffixCase{"unknownSuffix", "cloud.abc", {}}),
                         vyxtest::CaseName());

TEST(CloudExportElement, OutlineKeepsHeightsAndIsClosedOnce)
{
    ElementCloudExport cloud;
    cloud.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    cloud.setPointList({cv::createHomPoint(0, 0, 7, 1), cv::createHomPoint(2, 0, 8, 1),
                        cv::createHomPoint(2, 2, 9, 1)});
    cloud.setSeparator("");
    QDomDocument doc;
    QDomElement e = roundTrip(cloud, doc);
    // With the range attribute gone, the reader has to fall back on its default, which the check
    // below expects to be 30.
    e.firstChildElement("Geometry").removeAttribute("range");
    ElementCloudExport back;
    back.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    ASSERT_EQ(back.getPointList().size(), 4);
    EXPECT_DOUBLE_EQ(back.getPointList().at(2).at<double>(2), 9);
    // The point added to close the outline is a full copy of the first, so it carries the height 7
    // and not the 9 of its neighbour.
    EXPECT_DOUBLE_EQ(back.getPointList().at(3).at<double>(2), 7);
    EXPECT_EQ(back.getSeparator(), "");
    EXPECT_DOUBLE_EQ(back.getScanRangeMax(), 30);

    // Already closed: stored unchanged.
    QDomDocument doc2;
    // The outline now ends on its first point, so a second trip must leave it at 4 points; the
    // mesh reader would add a fifth.
    QDomElement e2 = roundTrip(back, doc2);
    ElementCloudExport again;
    again.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_TRUE(again.fromDomElement(doc2, e2, ""));
    EXPECT_EQ(again.getPointList().size(), 4);
}

// The log capture has to exist before the write, because writing an empty outline already logs a
// line. Reading logs another but still returns true, and without an outline there is no box, so
// the corner matrix is empty.
TEST(CloudExportElement, EmptyOutlineStaysEmptyWithALogLine)
{
    ElementCloudExport cloud;
    QDomDocument doc;
    LogCapture log;
    QDomElement e = roundTrip(cloud, doc);
    EXPECT_TRUE(log.contains("Error: Writing Point3D to Dom"));
    ElementCloudExport back;
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    EXPECT_TRUE(log.contains("Error: Reading Point3D from Dom"));
    EXPECT_TRUE(back.getPointList().isEmpty());
    EXPECT_TRUE(back.getBoxCorners().empty());
}

TEST(CloudExportElement, BoxCornersAndBoundingRect)
{
    auto cloud = std::make_shared<ElementCloudExport>();
    cloud->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    cloud->setPolygon(QPolygonF({{1, 2}, {5, 2}, {5, 4}}));
    cloud->setLower(-2);
    cloud->setUpper(3);
    const cv::Mat c = cloud->getBoxCorners();
    ASSERT_EQ(c.rows, 4);
    ASSERT_EQ(c.cols, 8);
    // One corner per column, as homogeneous points. The outline spans x 1 to 5 and y 2 to 4;
    // columns 0 to 3 lie at the lower height -2, columns 4 to 7 repeat them at the upper height 3.
    const double expected[4][8] = {{1, 1, 5, 5, 1, 1, 5, 5},
                                   {4, 2, 2, 4, 4, 2, 2, 4},
                                   {-2, -2, -2, -2, 3, 3, 3, 3},
                                   {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 8; ++i) {
            EXPECT_DOUBLE_EQ(c.at<double>(r, i), expected[r][i]) << r << "," << i;
        }
    }
    cv::Mat shift = cv::Mat::eye(4, 4, CV_64F);
    shift.at<double>(0, 3) = 10;
    // The rectangle is taken after the motion: x starts at 1 + 10, and the size stays 4 by 2.
    EXPECT_EQ(cloud->getBoundingRect(shift), QRectF(11, 2, 4, 2));

    auto scan = ElementFactory::getInstance()->createElement(ElementType::Scan);
    ASSERT_TRUE(scan);
    scan->addChild(cloud);
    const cv::Mat s = cloud->getBoxCorners();
    // Under a scan the box is no longer taken from the outline but reaches 1000 to either side.
    // The corner order differs as well: column 1 holds the largest y here, whereas above it holds
    // the smallest.
    EXPECT_DOUBLE_EQ(s.at<double>(0, 0), -1000);
    EXPECT_DOUBLE_EQ(s.at<double>(1, 1), 1000);
    EXPECT_DOUBLE_EQ(s.at<double>(2, 7), 1000);
    scan->clearLinks();
}

// Both sides start with their export types switched off, so what the copy shows comes from
// copyTo(). Type 5 has to arrive although 20 was switched on before it: the order of the calls
// does not decide which type counts as the first.
TEST(CloudExportElement, CopySwitchesOnTheFirstExportType)
{
    auto cloud = std::make_shared<ElementCloudExport>();
    cloud->setExportType(-1, false);
    cloud->setExportType(20, true);
    cloud->setExportType(5, true);
    auto copy = std::make_shared<ElementCloudExport>();
    copy->setExportType(-1, false);
    cloud->copyTo(copy);
    EXPECT_TRUE(copy->getExportType(5));
}

} // namespace
