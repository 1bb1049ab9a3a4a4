/*
 * Exercises the three section kinds that follow a curve: the cylinder, the polyline and the Bezier
 * curve. Control points are stored as handles numbered from 1000, and recreateHandles derives from
 * them the centre, axis, height and band handles that the tests measure. Handles are kept in world
 * coordinates while expected values are given in the view, so the helpers go through the pose or
 * its inverse, and the pose must be set before points are placed. The tests shared by all kinds
 * cover starting state, XML, binary records and copying; those for a single kind then check its
 * geometry with worked numbers.
 */
#include "elements/ElementCurveSection.h"
#include "elements/ElementCylindricalSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementPolySection.h"
#include "matrix/matrixMotions.h"

#include "TestSupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QDomDocument>

#include <cmath>

namespace {

// The fourth component is 1, so the shift in a 4 by 4 pose takes effect when the point is
// multiplied by it.
cv::Mat_<double> hom(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

// Returns null when the factory's element is not a space warp, because the pointer cast fails
// quietly.
std::shared_ptr<ElementSpaceWarp> newWarp(int type)
{
    return std::dynamic_pointer_cast<ElementSpaceWarp>(
        ElementFactory::getInstance()->createElement(type));
}

// A pose turning the plan by kappa and shifting it.
cv::Mat_<double> planPose(double kappa, double tx, double ty, double tz)
{
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0.0, 0.0, kappa, M);
    // The shift is written after the rotation call, so the last column holds these values whatever
    // the call put there.
    M.at<double>(0, 3) = tx;
    M.at<double>(1, 3) = ty;
    M.at<double>(2, 3) = tz;
    return cv::Mat_<double>(M);
}

// Carries a stored handle into the view, where the expected numbers live. The handle has to exist
// when a pose is set, since an empty matrix cannot be multiplied.
cv::Mat_<double> inView(const ElementSpaceWarp &e, int id)
{
    const cv::Mat pose = e.getProjectionMatrix();
    const cv::Mat_<double> h(e.getHandle(id));
    return pose.empty() ? h : cv::Mat_<double>(cv::Mat_<double>(pose) * h);
}

// Measures in the plan and ignores height, so callers check z separately where it matters.
double planDistance(const cv::Mat_<double> &a, double x, double y)
{
    return std::hypot(a(0) - x, a(1) - y);
}

// Five points of an ellipse in view coordinates, stored through the pose.
void setEllipse(ElementSpaceWarp &e, double cx, double cy, double r1, double r2, double angle)
{
    // The points are computed in the view and stored in the world, so the pose has to be set on
    // the element first. Changing it afterwards would move the ellipse away from the numbers the
    // test expects.
    const cv::Mat_<double> inv = cv::invertMotion(cv::Mat_<double>(e.getProjectionMatrix()));
    QList<cv::Mat> points;
    for (int i = 0; i < 5; ++i) {
        // Five points are what it takes to fix a conic. They lie 72 degrees apart, and the start
        // at 0.3 keeps them off the ends of the axes, so those ends have to come from the fit. For
        // a circle of radius 2 around (10, 20) the first point is about (11.911, 20.591).
        const double t = 0.3 + i * 2.0 * CV_PI / 5.0;
        const double lx = r1 * std::cos(t), ly = r2 * std::sin(t);
        const double x = cx + lx * std::cos(angle) - ly * std::sin(angle);
        const double y = cy + lx * std::sin(angle) + ly * std::cos(angle);
        points.append(cv::Mat(inv * hom(x, y, 0.0)));
    }
    e.setControlPoints(points, cv::Mat());
}

// A QDomElement refers to shared data. Tests that edit the returned node or its children therefore
// change what a later fromDomElement sees.
QDomElement writeTo(ElementSpaceWarp &e, QDomDocument &doc)
{
    QDomElement node = e.toDomElement(doc, QStringLiteral("/tmp"));
    doc.appendChild(node);
    return node;
}

struct KindCase
{
    const char *name;
    int type;
    // Besides being the expected type of the curve, it tells the tests which kind carries the
    // clockwise flag in XML: the one with an ellipse.
    int curveType;
    const char *typeText;
};

const KindCase KINDS[] = {
    {"cylindrical", ElementType::CylindricalSection, CurveEllipse, "cylindricalsection"},
    {"polygonal", ElementType::PolySection, CurvePolygon, "polysection"},
    {"curved", ElementType::CurveSection, CurveCubicBezier, "curvesection"},
};

class SpaceWarpKind : public ::testing::TestWithParam<KindCase>
{
};

} // namespace

TEST_P(SpaceWarpKind, StartsWithoutHandles)
{
    const KindCase &c = GetParam();
    auto e = newWarp(c.type);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getType(), c.type);
    ASSERT_TRUE(e->getCurve());
    EXPECT_EQ(e->getCurve()->getCurveType(), c.curveType);
    EXPECT_TRUE(e->getHandles().isEmpty());
    EXPECT_TRUE(e->getControlPoints(cv::Mat()).isEmpty());
    EXPECT_EQ(e->getProjection(), 1);
    EXPECT_EQ(e->getForceProjection(), 2);
    EXPECT_FALSE(e->getClockwise());
    // The comparison marks entries that differ from 1, so a count of zero means the whole matrix
    // is ones. That is the clip rectangle of an element for which no box has been worked out.
    EXPECT_EQ(cv::countNonZero(e->getPlanarClipRect() != 1.0), 0);
    // Without control points there is nothing to derive from: the call reports failure and must
    // not leave handles behind.
    EXPECT_FALSE(e->recreateHandles());
    EXPECT_TRUE(e->getHandles().isEmpty());
}

TEST_P(SpaceWarpKind, XmlRoundTripKeepsPointsBandAndFlags)
{
    const KindCase &c = GetParam();
    auto e = newWarp(c.type);
    e->setProjectionMatrix(planPose(0.4, 100.0, -50.0, 2.0));
    setEllipse(*e, 3.0, 4.0, 5.0, 2.0, 0.7);
    // Different from the -0.5 and 0.5 a new curve starts with, so a band that was not read is
    // noticed. The value also stays short of the second semi-axis of 2, so the cylinder does not
    // limit it when the handles are rebuilt.
    e->getCurve()->setInner(-0.75);
    e->getCurve()->setOuter(1.25);
    e->setClockwise(true);
    e->setTileRes(0.01);
    ASSERT_TRUE(e->recreateHandles());

    QDomDocument doc;
    QDomElement node = writeTo(*e, doc);
    EXPECT_EQ(node.attribute("type"), QLatin1String(c.typeText));
    const QDomElement geometry = node.firstChildElement("Geometry");
    // The flag was set on all three kinds, but the attribute may appear for the ellipse alone.
    EXPECT_EQ(geometry.hasAttribute("clockwise"), c.curveType == CurveEllipse);

    auto back = std::dynamic_pointer_cast<ElementSpaceWarp>(
        ElementFactory::getInstance()->createElement(node.attribute("type")));
    ASSERT_TRUE(back);
    // Set before reading, because the handles of the two elements are compared below and depend on
    // the same pose.
    back->setProjectionMatrix(e->getProjectionMatrix());
    ASSERT_TRUE(back->fromDomElement(doc, node, QStringLiteral("/tmp")));
    EXPECT_EQ(back->getType(), c.type);
    EXPECT_DOUBLE_EQ(back->getCurve()->getInner(), -0.75);
    EXPECT_DOUBLE_EQ(back->getCurve()->getOuter(), 1.25);
    EXPECT_DOUBLE_EQ(back->getTileRes(), 0.01);
    // Clockwise is kept by the cylinder; the others never write it and read
    // it as unset.
    EXPECT_EQ(back->getClockwise(), c.curveType == CurveEllipse);
    const QList<cv::Mat> a = e->getControlPoints(cv::Mat()), b = back->getControlPoints(cv::Mat());
    ASSERT_EQ(a.size(), 5);
    ASSERT_EQ(b.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_LT(cv::norm(a.at(i), b.at(i)), 1e-9) << i;
    // Goes through the control points as well as the derived handles. The tolerance is wider than
    // for the points above because fitted values are involved.
    for (int id : e->getHandles().keys()) {
        ASSERT_FALSE(back->getHandle(id).empty()) << id;
        EXPECT_LT(cv::norm(e->getHandle(id), back->getHandle(id)), 1e-6) << id;
    }
}

TEST_P(SpaceWarpKind, GeometryWithoutBandReadsZeroBand)
{
    const KindCase &c = GetParam();
    auto e = newWarp(c.type);
    // Two points are too few for a cylinder fit, yet reading must still succeed, so success in
    // reading does not promise rebuilt handles.
    e->addControlPoint(hom(0, 0, 0));
    e->addControlPoint(hom(10, 0, 0));
    QDomDocument doc;
    QDomElement node = writeTo(*e, doc);
    QDomElement geometry = node.firstChildElement("Geometry");
    geometry.removeAttribute("inner");
    geometry.removeAttribute("outer");
    geometry.removeAttribute("clockwise");
    auto back = newWarp(c.type);
    ASSERT_TRUE(back->fromDomElement(doc, node, QString()));
    // Missing band attributes mean zero, not the -0.5 and 0.5 of a new curve.
    EXPECT_EQ(back->getCurve()->getInner(), 0.0);
    EXPECT_EQ(back->getCurve()->getOuter(), 0.0);
    // For the cylinder a missing attribute reads as clockwise, although a new element starts with
    // the flag off. Leaving the attribute out is therefore not the same as writing it as unset.
    EXPECT_EQ(back->getClockwise(), c.curveType == CurveEllipse);
}

TEST_P(SpaceWarpKind, ReadingFailsWithoutRequiredChildren)
{
    const KindCase &c = GetParam();
    // Writes a new node for each child, so a single one is missing at a time and either absence
    // alone has to make reading fail.
    for (const char *child : {"Process", "Geometry"}) {
        SCOPED_TRACE(child);
        auto e = newWarp(c.type);
        QDomDocument doc;
        QDomElement node = writeTo(*e, doc);
        node.removeChild(node.firstChildElement(child));
        EXPECT_FALSE(newWarp(c.type)->fromDomElement(doc, node, QString()));
    }
}

TEST_P(SpaceWarpKind, BinaryRecordRoundTripAndShortRecord)
{
    const KindCase &c = GetParam();
    auto e = newWarp(c.type);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QDataStream out(&buffer);
        EXPECT_EQ(e->toDataStream(out), 4);
    }
    auto back = newWarp(c.type);
    // Gives the reader a different type first. Finding the right one afterwards shows that it came
    // from the four bytes of the record.
    back->setType(ElementType::Section);
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QDataStream in(&buffer);
        EXPECT_EQ(back->fromDataStream(in), 4);
    }
    EXPECT_EQ(back->getType(), c.type);

    // One byte short of the record. The reader must answer -1 and keep the type it had.
    QByteArray shortRecord = bytes.left(3);
    auto kept = newWarp(c.type);
    QBuffer buffer(&shortRecord);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    EXPECT_EQ(kept->fromDataStream(in), -1);
    EXPECT_EQ(kept->getType(), c.type);
}

TEST_P(SpaceWarpKind, CopyClonesCurveAndClockwise)
{
    const KindCase &c = GetParam();
    auto e = newWarp(c.type);
    e->addControlPoint(hom(1, 2, 0));
    e->addControlPoint(hom(4, 6, 0));
    e->getCurve()->setInner(-2.0);
    // Set for all three kinds: a copy in memory carries the flag even where the XML form does not.
    e->setClockwise(true);
    auto target = newWarp(c.type);
    e->copyTo(target);
    EXPECT_TRUE(target->getClockwise());
    EXPECT_EQ(target->getCurve()->getInner(), -2.0);
    EXPECT_EQ(target->getControlPoints(cv::Mat()).size(), 2);
    // The two elements must not share a curve, or changing the band of the copy would change the
    // source too.
    EXPECT_NE(target->getCurve(), e->getCurve());

    // A plain section takes the section part only.
    auto section = ElementFactory::getInstance()->createElement(ElementType::Section);
    // The target is no space warp, so it has no place for the curve or the flag. Its type must
    // stay that of a plain section whichever kind is copied.
    e->copyTo(section);
    EXPECT_EQ(section->getType(), 1008);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpaceWarpKind, ::testing::ValuesIn(KINDS), vyxtest::CaseName());

// Handle numbers are the list: counting starts at 1000 and stops at the first gap. With 1000, 1001
// and 1003 stored, the size is 2.
TEST(ElementSpaceWarp, ControlPointsAreTheUnbrokenRunFrom1000)
{
    auto e = newWarp(ElementType::PolySection);
    e->setHandle(1000, hom(0, 0, 0));
    e->setHandle(1001, hom(1, 0, 0));
    e->setHandle(1003, hom(3, 0, 0));
    EXPECT_EQ(e->getControlPoints(cv::Mat()).size(), 2);
    // Replacing the list clears the old run, here 1001, but leaves 1003 alone because it lies
    // beyond the gap and was not a control point.
    e->setControlPoints({cv::Mat(hom(7, 7, 7))}, cv::Mat());
    EXPECT_EQ(e->getControlPoints(cv::Mat()).size(), 1);
    EXPECT_FALSE(e->getHandles().contains(1001));
    EXPECT_TRUE(e->getHandles().contains(1003));
    // A point of the wrong size is refused rather than stored.
    EXPECT_EQ(e->addControlPoint(cv::Mat::zeros(2, 1, CV_64F)), -1);
    EXPECT_EQ(e->getControlPoints(cv::Mat()).size(), 1);
    // Three coordinates without the fourth are accepted. The result is the number of the new
    // handle, the first one free after the run.
    EXPECT_EQ(e->addControlPoint(cv::Mat((cv::Mat_<double>(3, 1) << 1, 2, 3))), 1001);
}

// ---------------------------------------------------------------------------
// Cylinders

namespace {

struct CylinderCase
{
    const char *name;
    double cx, cy, r1, r2, angle;
    // A function instead of a matrix, so each test builds its own pose and no matrix data is
    // shared through the table.
    cv::Mat_<double> (*pose)();
};

cv::Mat_<double> identityPose()
{
    return cv::Mat_<double>::eye(4, 4);
}
// A turn and a large shift set world and view clearly apart. Under the identity pose alone, code
// that forgot the conversion would still pass.
cv::Mat_<double> turnedPose()
{
    return planPose(1.1, -300.0, 2000.0, 5.0);
}

class CylinderHandles : public ::testing::TestWithParam<CylinderCase>
{
};

} // namespace

// Handle 1 is the centre, 2 and 3 end the first axis, 4 ends the second, 6 and 7 lie 10 above and
// below, and 100 and 101 bound the band. Distances from the centre are compared because a circle
// has no preferred axis direction.
TEST_P(CylinderHandles, LieOnTheFittedEllipse)
{
    const CylinderCase &c = GetParam();
    auto e = newWarp(ElementType::CylindricalSection);
    e->setProjectionMatrix(c.pose());
    setEllipse(*e, c.cx, c.cy, c.r1, c.r2, c.angle);
    ASSERT_TRUE(e->recreateHandles());
    const cv::Mat_<double> centre = inView(*e, 1);
    EXPECT_NEAR(centre(0), c.cx, 1e-6);
    EXPECT_NEAR(centre(1), c.cy, 1e-6);
    for (int id : {2, 3}) {
        EXPECT_NEAR(planDistance(inView(*e, id), c.cx, c.cy), c.r1, 1e-6) << id;
        EXPECT_NEAR(inView(*e, id)(2), 0.0, 1e-9) << id;
    }
    EXPECT_NEAR(planDistance(inView(*e, 4), c.cx, c.cy), c.r2, 1e-6);
    EXPECT_NEAR(inView(*e, 6)(2) - centre(2), 10.0, 1e-9);
    EXPECT_NEAR(inView(*e, 7)(2) - centre(2), -10.0, 1e-9);
    // The band: inner -0.5 and outer 0.5 radially about the first semi-axis.
    EXPECT_NEAR(planDistance(inView(*e, 100), c.cx, c.cy), c.r1 - 0.5, 1e-6);
    EXPECT_NEAR(planDistance(inView(*e, 101), c.cx, c.cy), c.r1 + 0.5, 1e-6);

    // The processing projection takes the centre to the origin and PO_X onto
    // the negative first axis; clockwise mirrors the second axis.
    const cv::Mat_<double> M = e->computeProcProjectionM() * e->getProjectionMatrix();
    const cv::Mat_<double> o = M * cv::Mat_<double>(e->getHandle(1));
    EXPECT_NEAR(o(0), 0.0, 1e-6);
    EXPECT_NEAR(o(1), 0.0, 1e-6);
    const cv::Mat_<double> x = M * cv::Mat_<double>(e->getHandle(2));
    EXPECT_NEAR(x(0), -c.r1, 1e-6);
    EXPECT_NEAR(x(1), 0.0, 1e-6);
    // Taken before the flag changes, as the reference for the mirrored value. Its sign is left
    // open, so the check below uses the absolute value and then asks for the opposite sign.
    const cv::Mat_<double> y0 = M * cv::Mat_<double>(e->getHandle(4));
    e->setClockwise(true);
    const cv::Mat_<double> y1 =
        e->computeProcProjectionM() * e->getProjectionMatrix() * cv::Mat_<double>(e->getHandle(4));
    EXPECT_NEAR(std::fabs(y0(1)), c.r2, 1e-6);
    EXPECT_NEAR(y1(1), -y0(1), 1e-6);

    // The clip box spans the larger semi-axis around the centre.
    const cv::Mat_<double> clip = e->getPlanarClipRect();
    // The larger semi-axis is used in both directions, so the box holds the ellipse at any angle.
    // For the centre (-4, 7) and a semi-axis of 6, x starts at -10 and y ends at 13.
    EXPECT_NEAR(clip(0, 0), c.cx - c.r1, 1e-6);
    EXPECT_NEAR(clip(1, 2), c.cy + c.r1, 1e-6);
    EXPECT_LT(clip(2, 0), -1e300);
    EXPECT_GT(clip(2, 7), 1e300);
    // Height is practically unlimited but has to stay finite, because infinity times a zero matrix
    // entry would give NaN.
    EXPECT_TRUE(std::isfinite(clip(2, 7)));
}

INSTANTIATE_TEST_SUITE_P(Ellipses, CylinderHandles,
                         ::testing::Values(CylinderCase{"circle", 10, 20, 2, 2, 0, &identityPose},
                                           CylinderCase{"ellipse", -4, 7, 6, 3, 0.5, &identityPose},
                                           CylinderCase{"turnedPose", 50, 60, 8, 5, -1.2,
                                                        &turnedPose}),
                         vyxtest::CaseName());

TEST(ElementCylindricalSection, FourPointsChangeNothing)
{
    auto e = newWarp(ElementType::CylindricalSection);
    e->setProjectionMatrix(identityPose());
    setEllipse(*e, 10, 20, 2, 2, 0);
    // Shortens the list to four, one too few for the fit. Together with the handle set below that
    // makes the five handles counted at the end, so a failed rebuild may neither add nor move one.
    QList<cv::Mat> four = e->getControlPoints(cv::Mat());
    four.removeLast();
    e->setControlPoints(four, cv::Mat());
    e->setHandle(1, hom(1, 1, 1));
    EXPECT_FALSE(e->recreateHandles());
    EXPECT_EQ(e->getHandles().size(), 5);
    EXPECT_EQ(cv::norm(cv::Mat_<double>(e->getHandle(1)) - hom(1, 1, 1)), 0.0);
}

namespace {

struct InnerCase
{
    const char *name;
    double inner;
    // What the curve reports after recreateHandles, which writes a limited value back to the curve
    // and not just into the handle.
    double expected;
};

class CylinderInner : public ::testing::TestWithParam<InnerCase>
{
};

} // namespace

// With semi-axes 6 and 3, a negative offset may reach no further than 0.001 short of the smaller
// one: -5 becomes -2.999, and handle 100 lies 3.001 from the centre. Positive offsets are kept, so
// 5 puts it at 11.
TEST_P(CylinderInner, StaysInsideTheAxisAndKeepsItsSide)
{
    const InnerCase &c = GetParam();
    auto e = newWarp(ElementType::CylindricalSection);
    e->setProjectionMatrix(identityPose());
    setEllipse(*e, 0, 0, 6, 3, 0.2);
    e->getCurve()->setInner(c.inner);
    ASSERT_TRUE(e->recreateHandles());
    EXPECT_NEAR(e->getCurve()->getInner(), c.expected, 1e-9);
    EXPECT_NEAR(planDistance(inView(*e, 100), 0, 0), 6 + c.expected, 1e-6);
    // The inner bound stays on the side of PO_X.
    const cv::Mat_<double> d = inView(*e, 100), px = inView(*e, 2);
    // The centre is the origin, so both handles serve as directions. A positive dot product means
    // that they point to the same side.
    EXPECT_GT(d(0) * px(0) + d(1) * px(1), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, CylinderInner,
                         ::testing::Values(InnerCase{"insideTheWall", -1.0, -1.0},
                                           InnerCase{"overTheAxis", -5.0, -2.999},
                                           InnerCase{"positiveKept", 5.0, 5.0},
                                           InnerCase{"positiveSmall", 0.25, 0.25}),
                         vyxtest::CaseName());

// The XML holds a centre and two axis ends but no control points. Reading turns them into five
// points on the ellipse with semi-axes 14 - 10 = 4 and 20 - 18 = 2, and the axis handles are there
// without a separate call to recreateHandles.
TEST(ElementCylindricalSection, BoxWithoutPointsBecomesAnEllipse)
{
    auto e = newWarp(ElementType::CylindricalSection);
    e->setProjectionMatrix(identityPose());
    QDomDocument doc;
    QDomElement node = writeTo(*e, doc);
    QDomElement geometry = node.firstChildElement("Geometry");
    geometry.appendChild(matToDomElement(doc, "C", hom(10, 20, 0)));
    geometry.appendChild(matToDomElement(doc, "PX", hom(14, 20, 0)));
    geometry.appendChild(matToDomElement(doc, "PY", hom(10, 18, 0)));
    auto back = newWarp(ElementType::CylindricalSection);
    back->setProjectionMatrix(identityPose());
    ASSERT_TRUE(back->fromDomElement(doc, node, QString()));
    const QList<cv::Mat> points = back->getControlPoints(cv::Mat());
    ASSERT_EQ(points.size(), 5);
    for (const cv::Mat &p : points) {
        const cv::Mat_<double> q(p);
        // Scales the point to the unit circle, where the squares add up to 1. The axis end (14,
        // 20) gives u = 1 and v = 0.
        const double u = (q(0) - 10) / 4, v = (q(1) - 20) / 2;
        EXPECT_NEAR(u * u + v * v, 1.0, 1e-9);
    }
    EXPECT_NEAR(planDistance(inView(*back, 2), 10, 20), 4.0, 1e-6);
    EXPECT_NEAR(planDistance(inView(*back, 4), 10, 20), 2.0, 1e-6);
}

// ---------------------------------------------------------------------------
// Polylines

namespace {

struct SegmentCase
{
    const char *name;
    double x0, y0, x1, y1;
};

class PolySegment : public ::testing::TestWithParam<SegmentCase>
{
};

} // namespace

TEST_P(PolySegment, BandLiesRightOfTheDirectionOfTravel)
{
    const SegmentCase &c = GetParam();
    auto e = newWarp(ElementType::PolySection);
    e->setProjectionMatrix(identityPose());
    e->addControlPoint(hom(c.x0, c.y0, 0));
    e->addControlPoint(hom(c.x1, c.y1, 0));
    // A third point in another direction. The band and the centre must still follow the first
    // segment.
    e->addControlPoint(hom(c.x1 + 3, c.y1 + 9, 0));
    ASSERT_TRUE(e->recreateHandles());
    const double len = std::hypot(c.x1 - c.x0, c.y1 - c.y0);
    // Unit direction of travel. For diagonalWest it is (-0.6, -0.8), so right is (-0.8, 0.6),
    // handle 100 lies at (100.4, 49.7) and handle 101 at (99.6, 50.3).
    const double tx = (c.x1 - c.x0) / len, ty = (c.y1 - c.y0) / len;
    // Right of travel is (ty, -tx); inner -0.5 lies left, outer 0.5 right.
    const cv::Mat_<double> ne = inView(*e, 100), po = inView(*e, 101);
    EXPECT_NEAR(ne(0), c.x0 - 0.5 * ty, 1e-9);
    EXPECT_NEAR(ne(1), c.y0 + 0.5 * tx, 1e-9);
    EXPECT_NEAR(po(0), c.x0 + 0.5 * ty, 1e-9);
    EXPECT_NEAR(po(1), c.y0 - 0.5 * tx, 1e-9);
    const cv::Mat_<double> m = inView(*e, 1);
    EXPECT_NEAR(m(0), (c.x0 + c.x1) / 2, 1e-9);
    EXPECT_NEAR(m(1), (c.y0 + c.y1) / 2, 1e-9);
    // The offset has 0 as its fourth component because m already carries the 1.
    EXPECT_LT(cv::norm(inView(*e, 6) - (m + (cv::Mat_<double>(4, 1) << 0, 0, 10, 0))), 1e-9);
    EXPECT_LT(cv::norm(inView(*e, 7) - (m + (cv::Mat_<double>(4, 1) << 0, 0, -10, 0))), 1e-9);
    EXPECT_FALSE(e->getHandles().contains(2));
    EXPECT_EQ(cv::countNonZero(e->getPlanarClipRect() != 1.0), 0);
    // Three points: no forced projection of its own.
    EXPECT_EQ(cv::countNonZero(e->getForceProjectionM(0) != cv::Mat_<double>::eye(4, 4)), 0);
}

INSTANTIATE_TEST_SUITE_P(Segments, PolySegment,
                         ::testing::Values(SegmentCase{"levelEast", 0, 0, 10, 0},
                                           SegmentCase{"north", 5, 5, 5, 12},
                                           SegmentCase{"diagonalWest", 100, 50, 97, 46}),
                         vyxtest::CaseName());

TEST(ElementPolySection, LevelSegmentHandles)
{
    auto e = newWarp(ElementType::PolySection);
    e->setProjectionMatrix(identityPose());
    e->setProjectM(identityPose());
    e->addControlPoint(hom(0, 0, 0));
    e->addControlPoint(hom(10, 0, 0));
    ASSERT_TRUE(e->recreateHandles());
    // Travel is eastward, so right is negative y: the outer bound 101 lies at -0.5 and the inner
    // bound 100 at 0.5. Pose and view coincide here, which lets the stored handles be compared
    // directly.
    const struct
    {
        int id;
        double x, y, z;
    } expected[] = {
        {1, 5, 0, 0}, {100, 0, 0.5, 0}, {101, 0, -0.5, 0}, {6, 5, 0, 10}, {7, 5, 0, -10}};
    for (const auto &x : expected)
        EXPECT_LT(cv::norm(cv::Mat_<double>(e->getHandle(x.id)) - hom(x.x, x.y, x.z)), 1e-12)
            << x.id;

    // Two points with no forced projection: a motion that keeps the first
    // point and turns the segment onto the first axis.
    const cv::Mat_<double> F = e->getForceProjectionM(0);
    const cv::Mat_<double> first = F * hom(0, 0, 0);
    EXPECT_LT(cv::norm(first - hom(0, 0, 0)), 1e-9);
    // A determinant of 1 in the upper left 3 by 3 part rules out mirroring and scaling.
    EXPECT_NEAR(cv::determinant(F(cv::Rect(0, 0, 3, 3))), 1.0, 1e-9);
    EXPECT_EQ(cv::countNonZero(e->getForceProjectionM(1) != cv::Mat_<double>::eye(4, 4)), 0);
}

// A segment of length zero has no direction, and dividing by its length would spread NaN into the
// handles. The band and the centre fall on the point itself, while the height handles just have to
// be finite.
TEST(ElementPolySection, CoincidingPointsPutTheBandOnTheFirst)
{
    auto e = newWarp(ElementType::PolySection);
    e->setProjectionMatrix(identityPose());
    e->addControlPoint(hom(3, 4, 1));
    e->addControlPoint(hom(3, 4, 1));
    ASSERT_TRUE(e->recreateHandles());
    for (int id : {100, 101, 1})
        EXPECT_LT(cv::norm(cv::Mat_<double>(e->getHandle(id)) - hom(3, 4, 1)), 1e-12) << id;
    for (int id : {6, 7}) {
        const cv::Mat_<double> h(e->getHandle(id));
        EXPECT_TRUE(std::isfinite(cv::norm(h))) << id;
    }
}

// The opposite ends are mirrored through the centre: x is 2 * 1 - 3 = -1 for handle 3, and z is 2
// * 1 - 4 = -2 for handle 7. Unlike the cylinder, no control points arise from the box, so a
// rebuild still fails.
TEST(ElementPolySection, BoxWithoutPointsIsMirrored)
{
    auto e = newWarp(ElementType::PolySection);
    QDomDocument doc;
    QDomElement node = writeTo(*e, doc);
    QDomElement geometry = node.firstChildElement("Geometry");
    geometry.appendChild(matToDomElement(doc, "C", hom(1, 1, 1)));
    geometry.appendChild(matToDomElement(doc, "PX", hom(3, 1, 1)));
    geometry.appendChild(matToDomElement(doc, "PZ", hom(1, 1, 4)));
    auto back = newWarp(ElementType::PolySection);
    ASSERT_TRUE(back->fromDomElement(doc, node, QString()));
    EXPECT_LT(cv::norm(cv::Mat_<double>(back->getHandle(3)) - hom(-1, 1, 1)), 1e-12);
    EXPECT_LT(cv::norm(cv::Mat_<double>(back->getHandle(7)) - hom(1, 1, -2)), 1e-12);
    EXPECT_FALSE(back->recreateHandles());
}

// ---------------------------------------------------------------------------
// Curves

TEST(ElementCurveSection, SinglePointKeepsTheHandles)
{
    auto e = newWarp(ElementType::CurveSection);
    e->setProjectionMatrix(identityPose());
    e->addControlPoint(hom(1, 2, 0));
    e->setHandle(1, hom(9, 9, 9));
    // Must exist before the call whose message it is to catch.
    LogCapture log;
    EXPECT_FALSE(e->recreateHandles());
    EXPECT_TRUE(log.contains("Poly2D Size < 2"));
    EXPECT_EQ(cv::norm(cv::Mat_<double>(e->getHandle(1)) - hom(9, 9, 9)), 0.0);
}

TEST(ElementCurveSection, StraightCurveHandles)
{
    auto e = newWarp(ElementType::CurveSection);
    e->setProjectionMatrix(planPose(0.3, 7, 8, 0));
    const cv::Mat_<double> inv = cv::invertMotion(cv::Mat_<double>(e->getProjectionMatrix()));
    e->addControlPoint(cv::Mat(inv * hom(0, 0, 0)));
    e->addControlPoint(cv::Mat(inv * hom(0, 8, 0)));
    // An existing height handle gives its height and not its place: after the rebuild it stands
    // over the middle of the curve at (0, 4) and keeps z = 3. Handle 7 was not set and gets the
    // standard -10.
    e->setHandle(6, cv::Mat(inv * hom(50, 50, 3)));
    ASSERT_TRUE(e->recreateHandles());
    EXPECT_LT(cv::norm(inView(*e, 1) - hom(0, 4, 0)), 1e-9);
    // Heading north, right of travel is east: inner -0.5 lies west.
    EXPECT_LT(cv::norm(inView(*e, 100) - hom(-0.5, 0, 0)), 1e-9);
    EXPECT_LT(cv::norm(inView(*e, 101) - hom(0.5, 0, 0)), 1e-9);
    EXPECT_LT(cv::norm(inView(*e, 6) - hom(0, 4, 3)), 1e-9);
    EXPECT_LT(cv::norm(inView(*e, 7) - hom(0, 4, -10)), 1e-9);
    e->setTileRes(0.01);
    // A curve section needs no processing projection of its own, even under a turned pose, so the
    // result is exactly the identity.
    EXPECT_EQ(cv::countNonZero(e->computeProcProjectionM() != cv::Mat_<double>::eye(4, 4)), 0);
}
