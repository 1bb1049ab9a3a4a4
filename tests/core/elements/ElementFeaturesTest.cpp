/*
 * Checks how feature elements (sphere, target, point, plane, geodetic point) are stored as XML,
 * created with defaults, copied, and, for planes, measured and projected. Elements come from the
 * factory through make; roundTrip writes one to XML text and reads it into a fresh element of the
 * same kind, so a test can compare both ends as well as the XML in between. A parameterised suite
 * covers the part shared by the kinds, while single tests cover rules that differ between them.
 * One test changes the shared ConfigFileHandler instance and has to put the old value back.
 */
#include "elements/ElementFeatures.h"
#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"

#include <gtest/gtest.h>

#include <QDomDocument>

#include <type_traits>

// Checked at compile time, because deleting a derived object through a pointer to a base without a
// virtual destructor is undefined behaviour.
static_assert(std::has_virtual_destructor<ElementFeature>::value, "ElementFeature");
static_assert(std::has_virtual_destructor<ElementAreaAdapter>::value, "ElementAreaAdapter");

namespace {

// Gets its element by casting the factory's result to T. If the factory returns nothing or another
// kind, the cast yields null; EXPECT_TRUE records that but does not stop the test, so the caller
// still receives the null pointer.
template <class T> std::shared_ptr<T> make(int typeId)
{
    auto e = std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(typeId));
    EXPECT_TRUE(e) << typeId;
    return e;
}

// Builds an n x 1 matrix of doubles. The element type matters: same() compares types too, so a
// float column with equal values would count as different.
cv::Mat column(std::initializer_list<double> values)
{
    cv::Mat m(static_cast<int>(values.size()), 1, CV_64F);
    int i = 0;
    for (double v : values) {
        m.at<double>(i++) = v;
    }
    return m;
}

// Size and type are compared first because cv::norm throws on matrices that differ in either. Two
// empty matrices of the same type are equal without a norm being taken; otherwise the norm of the
// difference must stay below 1e-12.
bool same(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b) < 1e-12);
}

// Writes the feature, goes through the XML text, reads it into a new element
// of the same kind.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T> &source, QDomElement *written = nullptr,
                             bool *result = nullptr)
{
    QDomDocument doc;
    // The element becomes the root of the document, which is why documentElement() finds it again
    // both here and after parsing.
    doc.appendChild(source->toDomElement(doc, QString()));
    if (written) {
        *written = doc.documentElement();
    }
    QDomDocument readDoc;
    // Parsing the printed text, rather than handing the DOM tree over, brings number formatting
    // and character encoding into the test.
    EXPECT_TRUE(readDoc.setContent(doc.toString(2)));
    QDomElement read = readDoc.documentElement();
    // The kind comes from the source's type id and not from T. With T = ElementFeature, a sphere
    // is therefore still read into a sphere.
    auto target = make<T>(source->getType());
    const bool ok = target->fromDomElement(readDoc, read, QString());
    if (result) {
        *result = ok;
    }
    return target;
}

// The values are picked to make losses visible: the name has characters outside ASCII, the
// residual has five entries where three are stored, and status 5 (binary 101) contains the bit 0x4
// that is written as fix="true".
void fill(ElementFeature &f)
{
    f.setFeatureId(42);
    f.setName(QString::fromUtf8("Kugel Süd 北"));
    f.setStatus(5);
    f.setPosition(column({1.25, -2.5, 3.125}));
    f.setOffset(column({0.1, 0.2, 0.3, 0}));
    f.setResidual(column({0.001, -0.002, 0.003, 0.004, 0.005}));
    f.setProjectRect(QRectF(10.5, 20, 30, 40.25));
}

} // namespace

// One kind with its expected XML form. The field rectWritten says whether an element without a
// parent writes its rectangle; a sphere's answer changes once it hangs below a scan.
struct FeatureCase
{
    const char *name;
    int typeId;
    const char *tag;
    bool rectWritten;
};

class FeatureXml : public ::testing::TestWithParam<FeatureCase>
{
};

TEST_P(FeatureXml, CommonPartRoundTrip)
{
    const FeatureCase c = GetParam();
    // The base class is enough here, since typeId selects the concrete kind and the virtual calls
    // do the rest.
    auto source = make<ElementFeature>(c.typeId);
    fill(*source);
    QDomElement written;
    bool ok = false;
    auto back = roundTrip(source, &written, &ok);
    EXPECT_EQ(written.tagName(), c.tag);
    EXPECT_EQ(written.attribute("id"), "42");
    EXPECT_EQ(written.attribute("fix"), "true");
    EXPECT_FALSE(written.hasAttribute("uuid"));
    EXPECT_FALSE(written.hasAttribute("flags"));
    // Both directions are checked: the rectangle must be there when rectWritten is true and must
    // be missing when it is false, although fill sets one in either case.
    EXPECT_EQ(!written.firstChildElement("RectLinearProjection").isNull(), c.rectWritten);

    EXPECT_EQ(back->getFeatureId(), 42);
    EXPECT_EQ(back->getName(), source->getName());
    // Only the fix bit is tested, so this does not promise that the other status bits survive the
    // file.
    EXPECT_TRUE(back->getStatus() & 0x4);
    EXPECT_TRUE(same(back->getPosition(), column({1.25, -2.5, 3.125})));
    EXPECT_TRUE(same(back->getOffset(), column({0.1, 0.2, 0.3, 0})));
    // Only the first three residuals are stored.
    EXPECT_TRUE(same(back->getResidual(), column({0.001, -0.002, 0.003})));
    if (c.rectWritten) {
        EXPECT_EQ(back->getProjectRect(), QRectF(10.5, 20, 30, 40.25));
    }
    // The source was given no covariance by fill, so 1e-6 times the identity is what these kinds
    // supply themselves. The plane is left out of this expectation.
    if (c.typeId != ElementType::PlaneFeature) {
        EXPECT_TRUE(same(back->getCovariance(), cv::Mat::eye(3, 3, CV_64F) * 1e-6));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FeatureXml,
    ::testing::Values(FeatureCase{"sphere", ElementType::SphereFeature, "Sphere", false},
                      FeatureCase{"target", ElementType::TargetFeature, "Target", true},
                      FeatureCase{"point3d", ElementType::PointFeature, "Point3d", true},
                      FeatureCase{"plane", ElementType::PlaneFeature, "Plane", false},
                      FeatureCase{"geodeticPoint", ElementType::GeodeticPoint, "Point3d", false}),
    vyxtest::CaseName());

// An offset counts as zero when its first three values are zero. Here the 7 in fourth place does
// not cause an Offset element, so it is lost and four zeros are read back. Status 1 lacks the bit
// 0x4, hence no fix attribute, and empty vectors leave no element behind.
TEST(FeatureXmlRules, ZeroOffsetAndFixFlag)
{
    auto f = make<ElementPointFeature>(ElementType::PointFeature);
    f->setOffset(column({0, 0, 0, 7}));
    f->setStatus(1);
    QDomElement written;
    auto back = roundTrip(f, &written);
    EXPECT_TRUE(written.firstChildElement("Offset").isNull());
    EXPECT_TRUE(written.firstChildElement("Residuals").isNull());
    EXPECT_TRUE(written.firstChildElement("Position").isNull());
    EXPECT_FALSE(written.hasAttribute("fix"));
    EXPECT_TRUE(same(back->getOffset(), cv::Mat::zeros(4, 1, CV_64F)));
    EXPECT_EQ(back->getStatus(), 1);
    EXPECT_TRUE(back->getPosition().empty());
}

// The two vectors react differently to too few values: an Offset of two numbers is dropped and the
// four zeros stay, while a residual of one number is kept as it is. Reading still reports success
// in both cases.
TEST(FeatureXmlRules, ShortVectorsFromAFileAreNotReadPastTheirEnd)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QString("<Point3d id=\"3\"><Offset>1 2</Offset>"
                                       "<Residuals>0.5</Residuals></Point3d>")));
    QDomElement x = doc.documentElement();
    auto f = make<ElementPointFeature>(ElementType::PointFeature);
    LogCapture log;
    EXPECT_TRUE(f->fromDomElement(doc, x, QString()));
    EXPECT_TRUE(same(f->getOffset(), cv::Mat::zeros(4, 1, CV_64F)));
    EXPECT_EQ(f->getResidual().total(), 1u);
    // Writing the one-element residual back must not read past its end.
    QDomElement written;
    // Only the XML matters here, so the element that was read back is ignored.
    roundTrip(f, &written);
    EXPECT_TRUE(written.firstChildElement("Residuals").isNull());
}

// A sphere writes its rectangle only while it belongs to a scan whose rectLinear setting is on.
// The test goes through three states: no parent, below a scan, and below a scan with the setting
// turned off.
TEST(FeatureXmlRules, SphereRectangleDependsOnItsScan)
{
    auto sphere = make<ElementSphereFeature>(ElementType::SphereFeature);
    sphere->setRadius(0.0725);
    sphere->setProjectRect(QRectF(1, 2, 3, 4));
    QDomElement written;
    auto back = roundTrip(sphere, &written);
    EXPECT_TRUE(written.firstChildElement("RectLinearProjection").isNull());
    // Compared without tolerance, so the number has to be written with enough digits to give the
    // same double again.
    EXPECT_EQ(back->getRadius(), 0.0725);

    auto scan = make<ElementScan>(ElementType::Scan);
    // The cluster puts a level between scan and sphere, so the scan must be found further up than
    // the direct parent.
    auto cluster = make<Element>(ElementType::Abstract);
    scan->addChild(cluster);
    cluster->addChild(sphere);
    roundTrip(sphere, &written);
    EXPECT_FALSE(written.firstChildElement("RectLinearProjection").isNull());
    // The element that is read into has no parent and still takes the rectangle: the scan decides
    // about writing, not about reading.
    back = roundTrip(sphere);
    EXPECT_EQ(back->getProjectRect(), QRectF(1, 2, 3, 4));

    scan->setRectLinear(false);
    roundTrip(sphere, &written);
    EXPECT_TRUE(written.firstChildElement("RectLinearProjection").isNull());
    // Reading an element without the rectangle keeps the one the sphere has.
    QDomDocument doc;
    QDomElement bare = doc.createElement("Sphere");
    EXPECT_TRUE(sphere->fromDomElement(doc, bare, QString()));
    EXPECT_EQ(sphere->getProjectRect(), QRectF(1, 2, 3, 4));
    scan->clearLinks();
}

// Unlike the sphere, which keeps its rectangle when the XML has none, a target replaces it: (5, 5,
// 5, 5) becomes (0, 0, 0, 0).
TEST(FeatureXmlRules, TargetWithoutRectangleReadsAnEmptyOne)
{
    auto target = make<ElementTargetFeature>(ElementType::TargetFeature);
    target->setProjectRect(QRectF(5, 5, 5, 5));
    QDomDocument doc;
    QDomElement x = doc.createElement("Target");
    EXPECT_TRUE(target->fromDomElement(doc, x, QString()));
    EXPECT_EQ(target->getProjectRect(), QRectF(0, 0, 0, 0));
}

TEST(FeatureXmlRules, PlanePolygons)
{
    auto plane = make<ElementPlaneFeature>(ElementType::PlaneFeature);
    // The four values are normal and distance, so the plane is z = 2. The points below come from
    // plane coordinates through map2dTo3d, which lets the test ask for (1, 1) again after reading;
    // the outline points are given directly, with a 1 as fourth value.
    plane->setPosition(column({0, 0, 1, -2}));
    plane->setPointList({plane->map2dTo3d(QPointF(0, 0)), plane->map2dTo3d(QPointF(1, 0)),
                         plane->map2dTo3d(QPointF(1, 1))});
    plane->setOutline({column({0, 0, 2, 1}), column({1, 0, 2, 1}), column({1, 1, 2, 1})});
    bool ok = false;
    auto back = roundTrip(plane, nullptr, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(back->getPointList().size(), 3);
    EXPECT_EQ(back->map3dTo2d(back->getPointList()[2]), QPointF(1, 1));
    ASSERT_EQ(back->getOutline().size(), 3);
    EXPECT_TRUE(same(back->getOutline()[1], column({1, 0, 2, 1})));

    // Only the outline: read, but reported as incomplete.
    auto outlineOnly = make<ElementPlaneFeature>(ElementType::PlaneFeature);
    // Without a point list fromDomElement returns false, yet the outline it found is stored. A
    // false result therefore does not mean that the element was left untouched.
    outlineOnly->setOutline(plane->getOutline());
    back = roundTrip(outlineOnly, nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(back->getOutline().size(), 3);
    EXPECT_TRUE(back->getPointList().isEmpty());

    // A polygon without points leaves the list as it was.
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QString("<Plane><Polygon2d/><Polygon3d/></Plane>")));
    QDomElement x = doc.documentElement();
    // The capture has to exist before the read, or the message would be missed. The empty polygons
    // are logged as an error, but the return value stays true.
    LogCapture log;
    EXPECT_TRUE(plane->fromDomElement(doc, x, QString()));
    EXPECT_TRUE(log.contains("Error: Reading Point3D from Dom"));
    EXPECT_EQ(plane->getOutline().size(), 3);
}

TEST(FeatureKinds, Defaults)
{
    auto sphere = make<ElementSphereFeature>(ElementType::SphereFeature);
    EXPECT_EQ(sphere->getFeatureId(), -1);
    EXPECT_EQ(sphere->getStatus(), 1);
    EXPECT_TRUE(same(sphere->getOffset(), cv::Mat::zeros(4, 1, CV_64F)));
    EXPECT_EQ(sphere->getSig0(), 1.6179238213760842e+308);
    EXPECT_EQ(sphere->getExpAccuracy(), 0.001);
    EXPECT_TRUE(sphere->getAutoFit());
    EXPECT_TRUE(sphere->getPosition().empty());

    // Status 5 includes the fix bit, so a geodetic point is written as fixed without any call to
    // setStatus; the sphere above starts with 1 and is not.
    EXPECT_EQ(make<ElementGeodeticPoint>(ElementType::GeodeticPoint)->getStatus(), 5);
    EXPECT_EQ(make<ElementPlaneFeature>(ElementType::PlaneFeature)->getColor(),
              QColor(255, 255, 0, 128));

    auto settings = ConfigFileHandler::getInstance();
    // Remembered because the settings instance is shared with the other tests of the process. The
    // second argument is the fallback if the key has no value yet.
    const bool before = settings->getBool("RegisterAutoFitTargets", true);
    settings->setBool("RegisterAutoFitTargets", false);
    // The target is created after the setting was changed, since the default is taken over when
    // the element is made. EXPECT rather than ASSERT lets the line that restores the setting run
    // even after a failure.
    EXPECT_FALSE(make<ElementTargetFeature>(ElementType::TargetFeature)->getAutoFit());
    settings->setBool("RegisterAutoFitTargets", before);
}

// A geodetic point shares the tag Point3d with an ordinary point, so the type attribute is what
// tells them apart in the file.
TEST(FeatureKinds, GeodeticPointForm)
{
    auto p = make<ElementGeodeticPoint>(ElementType::GeodeticPoint);
    p->setPosition(column({100, 200, 300}));
    QDomElement written;
    auto back = roundTrip(p, &written);
    EXPECT_EQ(written.attribute("type"), "geodetic");
    EXPECT_EQ(written.attribute("fix"), "true");
    EXPECT_TRUE(same(back->getPosition(), column({100, 200, 300})));
}

// Copying takes the common part into any feature, and a kind's own part only where the receiver
// has it. Status and residual stay behind, so the copy keeps its initial status of 1 and an empty
// residual.
TEST(FeatureCopy, CommonAndOwnParts)
{
    auto sphere = make<ElementSphereFeature>(ElementType::SphereFeature);
    fill(*sphere);
    sphere->setSig0(0.5);
    sphere->setExpAccuracy(0.002);
    sphere->setGlobalPosition(column({7, 8, 9, 1}));
    sphere->setCovariance(cv::Mat::eye(3, 3, CV_64F));
    sphere->setRadius(0.07);
    sphere->setCorrelation(0.9);
    sphere->setCorrelation2(0.8);
    sphere->setSearchRadii({0.07, 0.1});
    sphere->setSpherePoints(cv::Mat::ones(3, 5, CV_64F));

    auto other = make<ElementSphereFeature>(ElementType::SphereFeature);
    sphere->copyTo(other);
    EXPECT_EQ(other->getFeatureId(), 42);
    EXPECT_EQ(other->getSig0(), 0.5);
    EXPECT_EQ(other->getExpAccuracy(), 0.002);
    EXPECT_TRUE(same(other->getPosition(), sphere->getPosition()));
    // Different data pointers prove a deep copy. A cv::Mat assignment would share the buffer, and
    // a later edit of the copy would change the source.
    EXPECT_NE(other->getPosition().data, sphere->getPosition().data);
    EXPECT_TRUE(same(other->getGlobalPosition(), sphere->getGlobalPosition()));
    EXPECT_EQ(other->getStatus(), 1) << "status is not copied";
    EXPECT_TRUE(other->getResidual().empty()) << "residual is not copied";
    EXPECT_EQ(other->getRadius(), 0.07);
    EXPECT_EQ(other->getCorrelation2(), 0.8);
    EXPECT_EQ(other->getSearchRadii(), (QVector<double>{0.07, 0.1}));
    EXPECT_EQ(other->getSpherePoints().cols, 5);
    EXPECT_EQ(other->getProjectRect(), sphere->getProjectRect());

    // Into a plain point feature only the common part goes.
    auto point = make<ElementPointFeature>(ElementType::PointFeature);
    sphere->copyTo(point);
    EXPECT_EQ(point->getFeatureId(), 42);
    EXPECT_EQ(point->getName(), sphere->getName());
    // The sphere's rectangle belongs to its own part, so the point keeps its empty one; the type
    // id also stays that of the point.
    EXPECT_EQ(point->getProjectRect(), QRectF());
    EXPECT_EQ(point->getType(), 1034);

    auto target = make<ElementTargetFeature>(ElementType::TargetFeature);
    auto target2 = make<ElementTargetFeature>(ElementType::TargetFeature);
    target->setProjectRect(QRectF(1, 1, 2, 2));
    target->copyTo(target2);
    EXPECT_EQ(target2->getProjectRect(), QRectF(1, 1, 2, 2));
}

// Two sharing rules meet here. Changing a copied QList detaches it, so the append does not reach
// the plane; the cv::Mat entries of both lists still refer to the same buffers, so the 7 written
// through the copy appears in the plane.
TEST(PlanePolygon, PointListCopiesTheListAndSharesThePoints)
{
    auto plane = make<ElementPlaneFeature>(ElementType::PlaneFeature);
    plane->setPosition(column({0, 0, 1, -2}));
    plane->setPointList({plane->map2dTo3d(QPointF(0, 0)), plane->map2dTo3d(QPointF(1, 0))});
    QList<cv::Mat> points = plane->getPointList();
    ASSERT_EQ(points.size(), 2);
    // Editing a point moves the stored one; growing the copy leaves the list alone.
    points[1].at<double>(0) = 7;
    points.append(plane->map2dTo3d(QPointF(1, 1)));
    EXPECT_EQ(plane->getPointList().size(), 2);
    EXPECT_EQ(plane->getPointList()[1].at<double>(0), 7);
}

TEST(PlaneGeometry, PerimeterAndArea)
{
    const struct
    {
        const char *what;
        cv::Mat plane;
        QList<cv::Mat> outline;
        // The expected return value: false for fewer than three points or without a plane.
        bool ok;
        // Sum of the edges between neighbouring points. The open outline gives 2 + 3 = 5, without
        // an edge back to the start.
        double perimeter;
        // Expected as 0 for the open outline; the 2 x 2 square repeats its first corner at the end
        // and gives 4. In the last case the five-value point is skipped, which joins its
        // neighbours (3, 0) and (3, 3), so the results are again 12 and 9.
        double area;
    } cases[] = {
        {"two points",
         column({1, 0, 0, -1}),
         {column({1, 0, 0, 1}), column({1, 1, 0, 1})},
         false,
         0,
         0},
        {"no plane",
         cv::Mat(),
         {column({1, 0, 0, 1}), column({1, 1, 0, 1}), column({1, 1, 1, 1})},
         false,
         0,
         0},
        {"open outline on x = 1",
         column({1, 0, 0, -1}),
         {column({1, 0, 0, 1}), column({1, 2, 0, 1}), column({1, 2, 3, 1})},
         true,
         5,
         0},
        {"closed square on x = 1",
         column({1, 0, 0, -1}),
         {column({1, 0, 0, 1}), column({1, 2, 0, 1}), column({1, 2, 2, 1}), column({1, 0, 2, 1}),
          column({1, 0, 0, 1})},
         true,
         8,
         4},
        {"closed square on a floor",
         column({0, 0, 1, -0.5}),
         {column({0, 0, 0.5, 1}), column({3, 0, 0.5, 1}), column({3, 3, 0.5, 1}),
          column({0, 3, 0.5, 1}), column({0, 0, 0.5, 1})},
         true,
         12,
         9},
        // A point of five values (a damaged file) is no point of the outline.
        {"square with a damaged point",
         column({0, 0, 1, -0.5}),
         {column({0, 0, 0.5, 1}), column({3, 0, 0.5, 1}), column({9, 9, 9, 9, 9}),
          column({3, 3, 0.5, 1}), column({0, 3, 0.5, 1}), column({0, 0, 0.5, 1})},
         true,
         12,
         9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto plane = make<ElementPlaneFeature>(ElementType::PlaneFeature);
        plane->setPosition(c.plane);
        plane->setOutline(c.outline);
        // Starting at -1 shows that a call returning false still writes its outputs, as those
        // cases expect 0.
        double perimeter = -1;
        double area = -1;
        EXPECT_EQ(plane->getPerimeterAndArea(perimeter, area), c.ok);
        EXPECT_NEAR(perimeter, c.perimeter, 1e-9);
        EXPECT_NEAR(area, c.area, 1e-9);
    }
}

// A point p moves to t * p, with t chosen so that it meets the plane. For z = 2, (1, 1, 1) gets t
// = 2 and becomes (2, 2, 2), while (-2, 0, 4) gets t = 0.5 and becomes (-1, 0, 2). A perpendicular
// projection would give (1, 1, 2) and (-2, 0, 2) instead. The fourth value stays 1.
TEST(PlaneGeometry, OutlineIsProjectedAlongRaysFromTheOrigin)
{
    auto plane = make<ElementPlaneFeature>(ElementType::PlaneFeature);
    plane->setOutline({column({1, 1, 1, 1}), column({-2, 0, 4, 1})});
    plane->projectOutlineOntoPlane(); // no plane yet: nothing happens
    EXPECT_TRUE(same(plane->getOutline()[0], column({1, 1, 1, 1})));

    plane->setPosition(column({0, 0, 1, -2})); // z = 2
    plane->projectOutlineOntoPlane();
    const QList<cv::Mat> outline = plane->getOutline();
    EXPECT_TRUE(same(outline[0], column({2, 2, 2, 1})));
    EXPECT_TRUE(same(outline[1], column({-1, 0, 2, 1})));
}
