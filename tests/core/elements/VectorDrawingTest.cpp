/*
 * Checks the elements of a vector drawing: geometry of lines and points, search inside a group,
 * the XML and binary forms, and how settings reach new elements. Small helpers build elements
 * through the factory and link them as a tree in which a group holds lines and curves, and these
 * hold points. The XML tests write such a group, read it into a second one and compare the two.
 * Points are handled as shared objects, so many checks compare pointers rather than coordinates.
 * Several tests change the process-wide settings store, and new elements take their values from it
 * when they are built.
 */
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementFactory.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/vectorGeometry.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Curve.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>
#include <QDomDocument>

namespace {

// The cast gives null when the factory returns nothing or an element of another class. The helpers
// below use the result unchecked, so the type id and T have to match.
template <class T> std::shared_ptr<T> make(int typeId)
{
    return std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(typeId));
}

// With z left at 0 the point lies in the drawing plane, which is all the planar tests need.
std::shared_ptr<ElementVecPoint> point(double x, double y, double z = 0)
{
    auto p = make<ElementVecPoint>(ElementType::VecPoint);
    p->setPosition(x, y, z);
    return p;
}

// Adds the given point objects themselves, start first and end second. Passing one point to two
// calls therefore makes a corner that both lines share.
std::shared_ptr<ElementVecLine> line(std::shared_ptr<ElementVecPoint> a,
                                     std::shared_ptr<ElementVecPoint> b)
{
    auto l = make<ElementVecLine>(ElementType::VecLine);
    l->addChild(a);
    l->addChild(b);
    return l;
}

// Makes two new points per call, so lines built this way share no corner even where their
// coordinates meet.
std::shared_ptr<ElementVecLine> line(double x1, double y1, double x2, double y2)
{
    return line(point(x1, y1), point(x2, y2));
}

// The identity pose keeps the coordinates in the XML equal to those in memory. A test that needs
// another pose sets it afterwards.
std::shared_ptr<ElementVectorizerGroup> group()
{
    auto g = make<ElementVectorizerGroup>(ElementType::VectorizerGroup);
    g->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    return g;
}

// Writes the group and reads it into a new group with the same pose.
std::shared_ptr<ElementVectorizerGroup> reread(const std::shared_ptr<ElementVectorizerGroup> &g,
                                               QDomDocument &doc, QDomElement &e)
{
    // The element and its document are handed back through the parameters, because some callers
    // also inspect the XML itself.
    e = g->toDomElement(doc, "/tmp/plan.zyb");
    doc.appendChild(e);
    auto back = make<ElementVectorizerGroup>(ElementType::VectorizerGroup);
    // Assigning a cv::Mat shares its data, so the pose is cloned to give the second group a matrix
    // of its own.
    back->setProjectionMatrix(g->getProjectionMatrix().clone());
    // This check does not end the helper, so the group is returned even after a failed read and
    // the caller's own checks still run.
    EXPECT_TRUE(back->fromDomElement(doc, e, "/tmp/plan.zyb"));
    return back;
}

// ---- merging and angles ----

struct MergeCase
{
    const char *name;
    QLineF a, b;
    int result; // 0: a itself, 5: b itself, else a new line
    // Compared just when a new line is expected. The cases that return a or b leave it empty.
    QLineF merged;
};

class VecLineMerge : public ::testing::TestWithParam<MergeCase>
{
};

// A line that already covers the other must come back as the same object, so the results 0 and 5
// are compared by pointer. Any other number only asks for a new line; 2 and 4 are treated alike
// here.
TEST_P(VecLineMerge, SpansBothLines)
{
    const MergeCase &c = GetParam();
    auto a = line(c.a.x1(), c.a.y1(), c.a.x2(), c.a.y2());
    auto b = line(c.b.x1(), c.b.y1(), c.b.x2(), c.b.y2());
    auto m = mergeVecLines(a, b);
    ASSERT_TRUE(m);
    if (c.result == 0) {
        EXPECT_EQ(m, a);
    } else if (c.result == 5) {
        EXPECT_EQ(m, b);
    } else {
        EXPECT_NE(m, a);
        EXPECT_NE(m, b);
        // The direction counts as well: a merged line from (9, 0) to (2, 0) would not equal the
        // expected one from (2, 0) to (9, 0).
        EXPECT_EQ(m->get2dQLine(), c.merged);
        EXPECT_DOUBLE_EQ(m->getStartPoint()->getPosition().at<double>(2), 0);
    }
}

// The result spans the two ends that lie farthest apart. In endToStart the ends are at 3, 2, 5 and
// 9; the widest pair is 2 and 9, so the line runs from the end of a to the end of b. In
// firstContainsSecond a itself is 5 long and no pair across the lines is more than 4 apart, so a
// is returned.
INSTANTIATE_TEST_SUITE_P(
    Lines, VecLineMerge,
    ::testing::Values(MergeCase{"collinearGap", {0, 0, 1, 0}, {2, 0, 3, 0}, 2, {0, 0, 3, 0}},
                      MergeCase{"firstContainsSecond", {0, 0, 5, 0}, {1, 0, 2, 0}, 0, {}},
                      MergeCase{"secondContainsFirst", {1, 0, 2, 0}, {0, 0, 5, 0}, 5, {}},
                      MergeCase{"endToStart", {3, 0, 2, 0}, {5, 0, 9, 0}, 4, {2, 0, 9, 0}},
                      // (a start, b end) and (a end, b start) are both 2 apart:
                      // the first in order wins.
                      MergeCase{"tieTakesFirstPair", {0, 0, 1, 0}, {1, 0, 2, 0}, 2, {0, 0, 2, 0}}),
    vyxtest::CaseName());

struct AngleRangeCase
{
    const char *name;
    double degrees; // of the second line; the first is horizontal
    // Limits in degrees, both inclusive: the range from 90 to 90 still accepts an angle of 90.
    double min, max;
    bool inRange;
    // Expected angle between the two lines without sign, from 0 to 90 degrees.
    double absAngle;
};

class VecLineAngle : public ::testing::TestWithParam<AngleRangeCase>
{
};

// Lines have no direction here, so angles that differ by 180 degrees count as the same. The
// unsigned angle must be filled in even when the answer is false, as the case of 100 degrees
// shows.
TEST_P(VecLineAngle, FoldsDirections)
{
    const AngleRangeCase &c = GetParam();
    QLineF b = QLineF::fromPolar(1, c.degrees);
    // No case expects -1, so an output that was never written makes the check below fail.
    double absAngle = -1;
    EXPECT_EQ(lineAngleInRange(QLineF(0, 0, 1, 0), b, c.min, c.max, &absAngle), c.inRange);
    // The second line comes from a sine and a cosine, so its angle is only near the whole number
    // of degrees.
    EXPECT_NEAR(absAngle, c.absAngle, 1e-9);
}

// 100 degrees folds to 80 degrees the other way, outside -70 to 70. 180 folds to 0. 270 could fold
// to 90 or -90, and the range from 90 to 90 accepts just the positive one.
INSTANTIATE_TEST_SUITE_P(
    Lines, VecLineAngle,
    ::testing::Values(AngleRangeCase{"hundredDegrees", 100, -70, 70, false, 80},
                      AngleRangeCase{"opposite", 180, -1, 1, true, 0},
                      AngleRangeCase{"thirty", 30, -70, 70, true, 30},
                      AngleRangeCase{"ninetyIsPositive", 270, 90, 90, true, 90}),
    vyxtest::CaseName());

// The length is spatial: from (1, 1, 2) to (1, 4, 6) the steps are 0, 3 and 4, which gives 5. The
// angle is in radians and looks at x and y alone, where the same line points straight along y.
TEST(VecLine, GeometryAndSharedCorners)
{
    auto corner = point(1, 1, 2);
    auto first = line(point(0, 0, 2), corner);
    auto second = line(corner, point(1, 4, 6));
    EXPECT_DOUBLE_EQ(first->getLength(), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(second->getLength(), 5);
    EXPECT_DOUBLE_EQ(second->getAngle(), M_PI / 2);
    // Moves the shared point object rather than giving the first line a new one, so the start of
    // the second line follows. The height of 2 stays, since only x and y are set.
    first->setEndPoint2d({2, 3});
    EXPECT_EQ(second->get2dQLine().p1(), QPointF(2, 3));
    EXPECT_DOUBLE_EQ(corner->getPosition().at<double>(2), 2);
    // A line without points answers with null, so callers have to test the start point before they
    // use it.
    EXPECT_FALSE(make<ElementVecLine>(ElementType::VecLine)->getStartPoint());
}

// Copying a line must copy its points too. If the copy held the source's point objects, moving the
// source would drag the copy along.
TEST(VecLine, CopyGetsPointsOfItsOwn)
{
    auto source = line(0, 0, 3, 4);
    source->setLayerName("wall");
    auto copy = make<ElementVecLine>(ElementType::VecLine);
    source->copyTo(copy);
    EXPECT_EQ(copy->getLayerName(), "wall");
    EXPECT_EQ(copy->get2dQLine(), QLineF(0, 0, 3, 4));
    // Done after the copy on purpose: the copy's start must still be at (0, 0).
    source->setStartPoint2d({9, 9});
    EXPECT_EQ(copy->get2dQLine().p1(), QPointF(0, 0));
    EXPECT_NE(copy->getStartPoint()->getID(), source->getStartPoint()->getID());
}

// ---- search in a group ----

TEST(VectorizerGroup, FindPointIsStrictAndOptionallyPlanar)
{
    // The point belongs to the group only through its line, so the search has to look below the
    // group's direct children.
    auto g = group();
    auto p = point(1, 1, 5);
    g->addChild(line(p, point(9, 9)));
    // Off by 0.00005 in x and by 5 in z. With the planar flag the distance is below the radius of
    // 0.0001; without it the height counts and the point is out of reach.
    const cv::Mat probe = (cv::Mat_<double>(4, 1) << 1.00005, 1, 0, 1);
    EXPECT_EQ(g->findPoint(probe, true, 0.0001), p);
    EXPECT_FALSE(g->findPoint(probe, false, 0.0001));
    // Exactly 1 away from the point in x and equal in y and z, which puts it on the edge of the
    // radius.
    const cv::Mat exact = (cv::Mat_<double>(4, 1) << 2, 1, 5, 1);
    EXPECT_FALSE(g->findPoint(exact, false, 1.0)) << "a point at exactly the radius is outside";
    // An empty group yields null, however large the radius is.
    EXPECT_FALSE(group()->findPoint(probe, true, 10));
    g->clearLinks();
}

// The order of the two ends does not matter, but their identity does. A new point at (1, 0) has
// the coordinates of b and still does not count as b.
TEST(VectorizerGroup, LineExistsComparesPointObjects)
{
    auto g = group();
    auto a = point(0, 0);
    auto b = point(1, 0);
    g->addChild(line(a, b));
    EXPECT_TRUE(g->lineExists(b, a));
    EXPECT_FALSE(g->lineExists(a, point(1, 0)));
    g->clearLinks();
}

// The group's current layer replaces whatever layer the line had. Code that wants another layer
// must set it on the group before adding, or on the line afterwards.
TEST(VectorizerGroup, AddChildPutsLinesOnTheCurrentLayer)
{
    auto g = group();
    g->setCurrentLayer("door");
    auto l = line(0, 0, 1, 1);
    l->setLayerName("wall");
    g->addChild(l);
    EXPECT_EQ(l->getLayerName(), "door");
    g->clearLinks();
}

TEST(VectorizerGroup, CurrentLayerIsTheFirstConfiguredLayer)
{
    auto settings = ConfigFileHandler::getInstance();
    // The settings store is shared by all tests in the process, so the old map is kept here and
    // put back at the end.
    const QMap<QString, QVariant> old = settings->getQVariantMap("Vectorizer_LayerColors", {});
    // QMap orders its keys, and digits come before letters. The first layer is therefore
    // 1st_floor, although wall is listed first.
    QMap<QString, QVariant> colours{
        {"wall", "#ff0000ff"}, {"1st_floor", "#ff00ff00"}, {"door", "#ffff0000"}};
    settings->setQVariantMap("Vectorizer_LayerColors", colours);
    // The group picks its layer while it is being built. Emptying the setting on the next line
    // must not change it any more, while a group built after that has no layer.
    auto g = group();
    settings->setQVariantMap("Vectorizer_LayerColors", {});
    EXPECT_EQ(g->getCurrentLayer(), "1st_floor");
    EXPECT_EQ(group()->getCurrentLayer(), "");
    settings->setQVariantMap("Vectorizer_LayerColors", old);
}

// ---- XML form ----

TEST(VectorizerGroupXml, SharedCornerStaysShared)
{
    auto g = group();
    auto corner = point(1, 1);
    g->addChild(line(point(0, 0), corner));
    g->addChild(line(corner, point(2, 0)));
    QDomDocument doc;
    QDomElement e;
    auto back = reread(g, doc, e);
    // Two lines have four ends, but the common corner is written once and referred to twice.
    EXPECT_EQ(e.elementsByTagName("Point3d").size(), 3);
    const QList<std::shared_ptr<Element>> lines = back->getChildren(ElementType::VecLine, false);
    ASSERT_EQ(lines.size(), 2);
    std::shared_ptr<Element> shared;
    for (int i = 0; i < 2; ++i) {
        // List lookup on shared pointers compares the objects, so a mere copy with equal
        // coordinates would not be found.
        if (lines.at(1)->getChildList().contains(lines.at(0)->getChildList().at(i))) {
            shared = lines.at(0)->getChildList().at(i);
        }
    }
    ASSERT_TRUE(shared) << "both lines hold the same corner object";
    EXPECT_EQ(std::dynamic_pointer_cast<ElementVecPoint>(shared)->get2dPoint().at<double>(0), 1);
    EXPECT_NE(std::dynamic_pointer_cast<ElementVecPoint>(shared)->getID(), corner->getID())
        << "points read get new ids";
    g->clearLinks();
    back->clearLinks();
}

TEST(VectorizerGroupXml, PointsWithTheSameIdStayDistinct)
{
    // A corner shared by two lines comes back from a binary record as two
    // point objects with one id.
    auto g = group();
    auto a = point(0, 0);
    auto b = point(5, 5);
    // Gives two points at different places the same id. An XML form that relied on this id would
    // join them, and the second line would come back ending at (0, 0).
    b->setID(a->getID());
    g->addChild(line(a, point(1, 0)));
    g->addChild(line(point(4, 5), b));
    // Four point objects, but a and b share an id and count once here. The XML below still has to
    // hold all four.
    EXPECT_EQ(g->getUniquePoints().size(), 3);
    QDomDocument doc;
    QDomElement e;
    auto back = reread(g, doc, e);
    EXPECT_EQ(e.elementsByTagName("Point3d").size(), 4);
    const QList<std::shared_ptr<Element>> lines = back->getChildren(ElementType::VecLine, false);
    ASSERT_EQ(lines.size(), 2);
    // The lines are gathered and searched, so that the test does not depend on the order in which
    // they come back.
    QList<QLineF> got;
    for (const auto &l : lines) {
        got << std::dynamic_pointer_cast<ElementVecLine>(l)->get2dQLine();
    }
    EXPECT_TRUE(got.contains(QLineF(0, 0, 1, 0)));
    EXPECT_TRUE(got.contains(QLineF(4, 5, 5, 5)));
    g->clearLinks();
    back->clearLinks();
}

TEST(VectorizerGroupXml, LayersAreGroupedLinesFirstInReverseOrder)
{
    auto g = group();
    const char *layers[] = {"wall", "door", "wall"};
    QList<std::shared_ptr<Element>> lines;
    for (int i = 0; i < 3; ++i) {
        g->setCurrentLayer(layers[i]);
        auto l = line(i, 0, i, 1);
        g->addChild(l);
        lines << l;
    }
    g->setCurrentLayer("contour");
    auto curve = make<ElementVecCurve>(ElementType::VecCurve);
    // Set by hand so that the test does not depend on the configured curve type.
    curve->curve = Curve::create(CurvePolygon);
    curve->addChild(point(0, 0));
    curve->addChild(point(1, 1));
    curve->addChild(point(2, 0));
    g->addChild(curve);
    g->addChild(point(7, 7)); // belongs to no line

    QDomDocument doc;
    QDomElement e;
    auto back = reread(g, doc, e);
    const QDomElement geometry = e.firstChildElement("Geometry");
    QStringList seen;
    // Turns each group into one string of its name, tags and uuids, which lets a single comparison
    // check order, kind and identity together.
    for (QDomElement grp = geometry.firstChildElement("Group"); !grp.isNull();
         grp = grp.nextSiblingElement("Group")) {
        QStringList items;
        for (QDomElement c = grp.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
            items << c.tagName() + ":" + c.attribute("uuid", "");
        }
        seen << grp.attribute("name") + "=" + items.join(",");
    }
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen.at(0), "wall=Line:" + lines.at(2)->getUuid().toString() +
                              ",Line:" + lines.at(0)->getUuid().toString());
    EXPECT_TRUE(seen.at(1).startsWith("door=Line"));
    EXPECT_EQ(seen.at(2), "contour=Curve:" + curve->getUuid().toString());

    EXPECT_EQ(back->getChildren(ElementType::VecLine, false).size(), 3);
    const auto curves = back->getChildren(ElementType::VecCurve, false);
    ASSERT_EQ(curves.size(), 1);
    auto c = std::dynamic_pointer_cast<ElementVecCurve>(curves.first());
    EXPECT_EQ(c->getLayerName(), "contour");
    EXPECT_EQ(c->getPolygon(), QPolygonF({{0, 0}, {1, 1}, {2, 0}}));
    ASSERT_TRUE(c->curve);
    // No control points were set on the written curve, yet the one read back has three, as many as
    // its points.
    EXPECT_EQ(c->curve->getControlPoints().size(), 3);
    // Three lines with two points each and three points of the curve make 9. The point at (7, 7)
    // would have been the tenth.
    EXPECT_EQ(back->getChildren(ElementType::VecPoint, true).size(), 9) << "the lone point is gone";
    EXPECT_EQ(back->getCurrentLayer(), "contour");
    EXPECT_EQ(back->layerColors.value("contour").toString(), "#c0ff00ff");
    g->clearLinks();
    back->clearLinks();
}

// A quarter turn about z with a shift along x. The turn is not its own inverse, so using the same
// direction for writing and for reading would bring the point back in another place.
TEST(VectorizerGroupXml, PoseIsUndoneOnWritingAndAppliedOnReading)
{
    auto g = group();
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    pose.at<double>(0, 0) = pose.at<double>(1, 1) = 0;
    pose.at<double>(0, 1) = -1;
    pose.at<double>(1, 0) = 1;
    pose.at<double>(0, 3) = 1000.123456789;
    g->setProjectionMatrix(pose);
    g->addChild(line(point(3.141592653589793, -2.718281828459045, 1.5), point(0, 0)));
    QDomDocument doc;
    QDomElement e;
    auto back = reread(g, doc, e);
    auto l = std::dynamic_pointer_cast<ElementVecLine>(
        back->getChildren(ElementType::VecLine, false).first());
    const cv::Mat p = l->getStartPoint()->getPosition();
    // The coordinates pass through text and through a shift of about 1000. Doubles of that size
    // lie about 1.1e-13 apart, so a limit of 1e-12 leaves room for rounding but demands about 15
    // digits in the text.
    EXPECT_NEAR(p.at<double>(0), 3.141592653589793, 1e-12);
    EXPECT_NEAR(p.at<double>(1), -2.718281828459045, 1e-12);
    EXPECT_NEAR(p.at<double>(2), 1.5, 1e-12);
    g->clearLinks();
    back->clearLinks();
}

// Reading is lenient: it succeeds although references are broken. Point 3 has just two values and
// does not count as a point, so the line from 2 to 3 is dropped like the one that names 9. The
// curve loses point 7 but stays with the other two.
TEST(VectorizerGroupXml, OldLinesAndMissingReferences)
{
    const QString xml = R"(<Element type="vectorizergroup" name="g">
  <Geometry>
    <Point3d id="1">0 0 0 1</Point3d>
    <Point3d id="2">1 0 0 1</Point3d>
    <Point3d id="3">1 2</Point3d>
    <Line pref1="1" pref2="2"/>
    <Line pref1="1" pref2="9"/>
    <Group name=" wall ">
      <Line pref1="2" pref2="3"/>
      <Curve curvetype="Polygon" controls="manual">1 2 7</Curve>
    </Group>
  </Geometry>
  <Export extra="sideways"/>
</Element>)";
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(xml));
    QDomElement e = doc.documentElement();
    auto g = group();
    // Lines that stand outside any group have no layer of their own and take the current one, so
    // it must be set before reading.
    g->setCurrentLayer("base");
    // Has to exist before the read, since it is checked for the warnings that the read writes.
    LogCapture log;
    EXPECT_TRUE(g->fromDomElement(doc, e, "/tmp/plan.zyb"));
    const auto lines = g->getChildren(ElementType::VecLine, false);
    ASSERT_EQ(lines.size(), 1) << "lines that name missing points are left out";
    EXPECT_EQ(std::dynamic_pointer_cast<ElementVecLine>(lines.first())->getLayerName(), "base");
    EXPECT_TRUE(log.contains("reference to a missing point"));
    EXPECT_TRUE(log.contains("Warning: Controls are not auto"));
    const auto curves = g->getChildren(ElementType::VecCurve, false);
    ASSERT_EQ(curves.size(), 1);
    auto c = std::dynamic_pointer_cast<ElementVecCurve>(curves.first());
    EXPECT_EQ(c->getChildren(ElementType::VecPoint, false).size(), 2);
    // The name in the XML has blanks around it, which are trimmed.
    EXPECT_EQ(c->getLayerName(), "wall");
    ASSERT_TRUE(c->curve);
    // Controls that are not automatic raise the warning and leave the curve without control
    // points.
    EXPECT_TRUE(c->curve->getControlPoints().isEmpty());
    // The unknown word in the Export element ends up as 0 instead of making the read fail.
    EXPECT_EQ(g->getForceProjection(), 0);
    EXPECT_EQ(g->getLayoutFile(), "/tmp/plan.zyb");
    EXPECT_FALSE(g->getFlags() & 0x200);
    g->clearLinks();
}

// ---- binary records ----

TEST(VecCurveStream, RoundTripAndRefusesEveryTruncation)
{
    auto curve = make<ElementVecCurve>(ElementType::VecCurve);
    // A type set by hand, so the type read back cannot simply be the configured one.
    curve->curve = Curve::create(CurveEllipse);
    curve->setLayerName("arc");
    curve->addChild(point(1, 2, 3));
    curve->addChild(point(4, 5, 6));
    curve->curve->setControlPoints({(cv::Mat_<double>(4, 1) << 1, 2, 3, 1)});
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        const qint64 written = curve->toDataStream(out);
        // The writer returns the number of bytes it wrote, and the reader below must use up the
        // same number.
        ASSERT_EQ(written, bytes.size());
    }
    auto back = make<ElementVecCurve>(ElementType::VecCurve);
    QDataStream in(bytes);
    EXPECT_EQ(back->fromDataStream(in), bytes.size());
    EXPECT_EQ(back->getLayerName(), "arc");
    ASSERT_TRUE(back->curve);
    EXPECT_EQ(back->curve->getCurveType(), int(CurveEllipse));
    EXPECT_EQ(back->getPolygon(), curve->getPolygon());
    EXPECT_EQ(back->curve->getControlPoints().size(), 1);

    // Tries each shorter piece of the record, from no bytes up to one byte less than the whole. A
    // failed read gives a negative result and leaves the element as it was, so the reader must
    // have everything before it changes the layer or adds points.
    for (int cut = 0; cut < bytes.size(); ++cut) {
        auto target = make<ElementVecCurve>(ElementType::VecCurve);
        target->setLayerName("kept");
        QByteArray part = bytes.left(cut);
        QDataStream s(part);
        EXPECT_LT(target->fromDataStream(s), 0) << "cut at " << cut;
        EXPECT_EQ(target->getLayerName(), "kept");
        EXPECT_TRUE(target->getChildren(ElementType::VecPoint, false).isEmpty());
    }
    curve->clearLinks();
    back->clearLinks();
}

// The curve type is read when an element is built, so the setting is changed before each one. The
// capital in Ellipse does not matter, and none gives an element without a curve object.
TEST(VecCurve, CurveTypeSettingIsLowerCasedAndCopyClonesControls)
{
    auto settings = ConfigFileHandler::getInstance();
    settings->setQString("Vectorizer_CurveType", "Ellipse");
    auto ellipse = make<ElementVecCurve>(ElementType::VecCurve);
    settings->setQString("Vectorizer_CurveType", "none");
    auto none = make<ElementVecCurve>(ElementType::VecCurve);
    // Leaves a type that does create a curve, which the source and the copy below need because
    // they use it without a test for null.
    settings->setQString("Vectorizer_CurveType", "cubicbezier");
    ASSERT_TRUE(ellipse->curve);
    EXPECT_EQ(ellipse->curve->getCurveType(), int(CurveEllipse));
    EXPECT_FALSE(none->curve);

    auto source = make<ElementVecCurve>(ElementType::VecCurve);
    source->curve->setControlPoints({(cv::Mat_<double>(4, 1) << 1, 2, 3, 1)});
    source->addChild(point(0, 0));
    auto copy = make<ElementVecCurve>(ElementType::VecCurve);
    source->copyTo(copy);
    EXPECT_EQ(copy->curve->getControlPoints().size(), 1);
    // Unlike the copy of a line, the copy of a curve gets no points, only the control points.
    EXPECT_TRUE(copy->getChildren(ElementType::VecPoint, false).isEmpty());
}

// ---- output name and settings ----

TEST(VectorizeOutputFile, NumbersOnUntilTheNameIsFree)
{
    TempFolder dir;
    ASSERT_TRUE(writeAll(dir.file("Vectorize_Plan.dwg"), "x"));
    ASSERT_TRUE(writeAll(dir.file("Vectorize_Plan0.dwg"), "x"));
    auto g = group();
    g->setOutputFile(dir.file("Vectorize_3.dwg"));
    auto section = std::make_shared<ElementBaseSection>();
    section->setLayoutFile("/elsewhere/Plan.zyb");
    setVectorizeOutputFile(g, section);
    EXPECT_EQ(g->getOutputFile(), dir.file("Vectorize_Plan1.dwg"));
    EXPECT_EQ(g->getName(), "Vectorize_Plan1.dwg");

    // Without an output file there is no folder to build on, and the group keeps its empty name.
    auto untouched = group();
    setVectorizeOutputFile(untouched, section);
    EXPECT_TRUE(untouched->getOutputFile().isEmpty());
}

TEST(VectorizerSettings, DefaultsAndSettingsReachNewElementsOnly)
{
    auto settings = ConfigFileHandler::getInstance();
    // Read before any element is built, so it is both the value the first elements must show and
    // the one to restore at the end.
    const double peucker = settings->getDouble("Vectorizer_PeuckerDist", 0.02);
    auto autoVec = make<ElementAutoVectorizer>(ElementType::AutoVectorizer);
    EXPECT_EQ(autoVec->getLayerType(), 1u);
    EXPECT_EQ(autoVec->getBinThreshold(), 0.5);
    EXPECT_EQ(autoVec->getMinLineLength(), 0.5);
    EXPECT_EQ(autoVec->getContourMinPixel(), 5);
    EXPECT_EQ(autoVec->getPeuckerMinLength(), 0.04);
    EXPECT_EQ(autoVec->getMergeAngle(), 10);
    EXPECT_EQ(autoVec->getMergePointDist(), 0.05);
    EXPECT_EQ(autoVec->getName(), "New Vectorizer");
    auto contour = make<ElementContourVectorizer>(ElementType::ContourVectorizer);
    EXPECT_EQ(contour->getLayerType(), 256u);
    EXPECT_EQ(contour->getContourStep(), 5);
    EXPECT_EQ(contour->getPeuckerDist(), peucker);

    settings->setDouble("Vectorizer_PeuckerDist", 0.07);
    EXPECT_EQ(make<ElementAutoVectorizer>(ElementType::AutoVectorizer)->getPeuckerDist(), 0.07);
    EXPECT_EQ(make<ElementContourVectorizer>(ElementType::ContourVectorizer)->getPeuckerDist(),
              0.07);
    // Built before the change, so it still has the old value: elements copy the setting and do not
    // look it up again.
    EXPECT_EQ(autoVec->getPeuckerDist(), peucker);
    settings->setDouble("Vectorizer_PeuckerDist", peucker);
}

struct ToolCase
{
    const char *name;
    int typeId;
};

class VectorTools : public ::testing::TestWithParam<ToolCase>
{
};

TEST_P(VectorTools, FactoryBuildsTheToolElement)
{
    // Kept as the base type, because the test needs just the id and the flags. All five tools must
    // carry the same flags.
    auto e = ElementFactory::getInstance()->createElement(GetParam().typeId);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getType(), GetParam().typeId);
    EXPECT_EQ(e->getFlags(), 0x166u);
}

INSTANTIATE_TEST_SUITE_P(Ids, VectorTools,
                         ::testing::Values(ToolCase{"insertPoint", ElementType::VecInsertPoint},
                                           ToolCase{"mergeLines", ElementType::MergeLines},
                                           ToolCase{"intersectLines", ElementType::IntersectLines},
                                           ToolCase{"forceAngle", ElementType::ForceAngle},
                                           ToolCase{"profileLines", ElementType::ProfileLines}),
                         vyxtest::CaseName());

} // namespace
