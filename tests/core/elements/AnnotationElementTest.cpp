#include "elements/ElementAngle.h"
#include "elements/ElementDist.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementText.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDomDocument>

namespace {

// A pure shift in the view plane; the rotation part stays the identity.
cv::Mat shiftedPose(double dx, double dy)
{
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    pose.at<double>(0, 3) = dx;
    pose.at<double>(1, 3) = dy;
    return pose;
}

// ---- distance ----

TEST(DistElement, NewAndDegenerateDistancesHaveLengthZero)
{
    // The length stays 0 until both ends are set, and also while they coincide. The last end point
    // is 3 and 4 away in x and y, which gives 5.
    ElementDist d;
    EXPECT_EQ(d.getLength(), 0);
    d.setStartPoint(cv::createHomPoint(1, 2, 3, 1));
    EXPECT_EQ(d.getLength(), 0);
    d.setEndPoint(cv::createHomPoint(1, 2, 3, 1));
    EXPECT_EQ(d.getLength(), 0);
    d.setEndPoint(cv::createHomPoint(4, 6, 3, 1));
    EXPECT_DOUBLE_EQ(d.getLength(), 5);
}

TEST(DistElement, XmlStoresViewPointsAndDerivesProjectPoints)
{
    ElementDist d;
    d.setColor(QColor(255, 0, 0, 128));
    d.setStartPointProj(cv::createHomPoint(10, 20, 0, 1));
    d.setEndPointProj(cv::createHomPoint(13, 24, 0, 1));
    QDomDocument doc;
    QDomElement e = d.toDomElement(doc, "");
    // The alpha value comes first in the colour text, and 128 is 80 in hexadecimal.
    EXPECT_TRUE(e.firstChildElement("Color").attribute("linecolor").startsWith("#80"));

    ElementDist back;
    // The matrix must be set before reading, because the project points are derived from the
    // stored view points at that time. With a shift of 10 in x, view x 10 becomes project x 0; y
    // stays 24, and the length is still 5 because both ends move alike.
    back.setProjectionMatrix(shiftedPose(10, 0));
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    EXPECT_EQ(back.getColor(), d.getColor());
    EXPECT_DOUBLE_EQ(back.getStartPoint().at<double>(0), 0);
    EXPECT_DOUBLE_EQ(back.getEndPoint().at<double>(1), 24);
    EXPECT_DOUBLE_EQ(back.getLength(), 5);

    // The identity transform draws the points where they were read.
    const cv::Mat before = back.getEndPointProj().clone();
    // The earlier point was cloned because cv::Mat copies share their data; a change made in place
    // would otherwise show on both sides of the comparison.
    EXPECT_TRUE(back.applyTransform(cv::Mat::eye(4, 4, CV_64F)));
    EXPECT_EQ(cv::norm(back.getEndPointProj(), before), 0);
}

// Reading is lenient: an element with a single point, no y and no colour still succeeds.
TEST(DistElement, MissingColourIsBlueAndMissingYIsZero)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    QDomElement p = doc.createElement("Point2d");
    p.setAttribute("x", 3);
    e.appendChild(p);
    ElementDist d;
    EXPECT_TRUE(d.fromDomElement(doc, e, ""));
    EXPECT_EQ(d.getColor(), QColor(Qt::blue));
    EXPECT_DOUBLE_EQ(d.getStartPointProj().at<double>(0), 3);
    EXPECT_DOUBLE_EQ(d.getStartPointProj().at<double>(1), 0);
}

TEST(DistElement, CopyIsDeep)
{
    auto d = std::make_shared<ElementDist>();
    d->setStartPoint(cv::createHomPoint(1, 1, 1, 1));
    d->setEndPoint(cv::createHomPoint(2, 1, 1, 1));
    auto copy = std::make_shared<ElementDist>();
    d->copyTo(copy);
    // Writes straight into the matrix of the source. If copyTo() had only assigned the cv::Mat,
    // both elements would share the buffer and the 9 would appear in the copy.
    d->getStartPoint().at<double>(0) = 9;
    EXPECT_DOUBLE_EQ(copy->getStartPoint().at<double>(0), 1);
    EXPECT_DOUBLE_EQ(copy->getLength(), 1);
}

// ---- angle ----

struct AngleCase
{
    const char *name;
    QPointF origin, start, end;
    double degrees;
};

class AngleElementAngle : public ::testing::TestWithParam<AngleCase>
{
};

// The angle runs from the end leg to the start leg and is brought into the range from 0 up to 360
// degrees.
TEST_P(AngleElementAngle, MeasuresFromEndToStart)
{
    ElementAngle a;
    a.setOriginPoint(GetParam().origin);
    a.setStartPoint(GetParam().start);
    a.setEndPoint(GetParam().end);
    EXPECT_NEAR(a.getAngle(), GetParam().degrees, 1e-9);
}

// Swapping the legs turns 90 into 270. For "quarterTurnBack" the start lies at 0 degrees and the
// end at 90, so 0 - 90 = -90, which becomes 270. Coincident points have no direction and give 0.
INSTANTIATE_TEST_SUITE_P(Legs, AngleElementAngle,
                         ::testing::Values(AngleCase{"coincident", {1, 1}, {1, 1}, {1, 1}, 0},
                                           AngleCase{
                                               "quarterTurnBack", {0, 0}, {1, 0}, {0, 1}, 270},
                                           AngleCase{"quarterTurn", {0, 0}, {0, 1}, {1, 0}, 90},
                                           AngleCase{"offsetOrigin", {5, 5}, {6, 5}, {4, 5}, 180}),
                         vyxtest::CaseName());

TEST(AngleElement, XmlAndCopyKeepTheThreePoints)
{
    auto a = std::make_shared<ElementAngle>();
    a->setOriginPoint({1, 2});
    a->setStartPoint({3, 4});
    a->setEndPoint({5, 6});
    QDomDocument doc;
    QDomElement e = a->toDomElement(doc, "");
    ElementAngle back;
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    EXPECT_EQ(back.getOriginPoint(), QPointF(1, 2));
    EXPECT_EQ(back.getEndPoint(), QPointF(5, 6));

    auto copy = std::make_shared<ElementAngle>();
    a->copyTo(copy);
    EXPECT_EQ(copy->getStartPoint(), QPointF(3, 4));
    EXPECT_EQ(copy->getEndPoint(), QPointF(5, 6));
    // An angle reports that it takes no transform, unlike the distance and the height point.
    EXPECT_FALSE(a->applyTransform(cv::Mat::eye(4, 4, CV_64F)));
}

// ---- text ----

TEST(TextElement, XmlKeepsTextPositionColourAngleAndFont)
{
    // The markup characters must be escaped on writing and restored on reading.
    ElementText t;
    t.setText("Wall <north> & more");
    t.setPos({1.5, -2});
    t.setColor(QColor(10, 20, 30, 40));
    t.setAngle(float(M_PI / 2));
    t.setScaleX(3);
    t.setShadow(true);
    t.setFont(QFont("Courier", 9));
    QDomDocument doc;
    QDomElement e = t.toDomElement(doc, "");
    // 10, 20 and 30 are 0a, 14 and 1e; the alpha of 40 isn't written, so the colour comes back
    // opaque.
    EXPECT_EQ(e.firstChildElement("Text").attribute("color"), "#0a141e");

    ElementText back;
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    EXPECT_EQ(back.getText(), t.getText());
    EXPECT_EQ(back.getPos(), t.getPos());
    EXPECT_EQ(back.getColor(), QColor(10, 20, 30));
    EXPECT_FLOAT_EQ(back.getAngle(), 1.5707963705062866f);
    // Scale and shadow aren't part of the XML: the 3 and the shadow set above are lost, and the
    // reader shows a fresh element's values.
    EXPECT_EQ(back.getScaleY(), -1.0);
    EXPECT_EQ(back.getScaleX(), 1.0);
    EXPECT_FALSE(back.getShadow());
    EXPECT_EQ(back.getFont().family(), "Courier");
    EXPECT_EQ(back.getFont().pointSize(), 9);
}

TEST(TextElement, FlagsMakeTheReadFontBoldItalic)
{
    ElementText t;
    // The two bits are added to the existing flags and together give bold and italic. They take
    // effect on the font built while reading; the source's own font stays unchanged.
    t.setFlags(t.getFlags() | 0x400 | 0x800);
    QDomDocument doc;
    QDomElement e = t.toDomElement(doc, "");
    ElementText back;
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    EXPECT_TRUE(back.getFont().bold());
    EXPECT_TRUE(back.getFont().italic());
    EXPECT_FALSE(t.getFont().bold());
}

TEST(TextElement, TextWithoutColourIsInvalidAndCopyCarriesAllFields)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    e.appendChild(doc.createElement("Text"));
    ElementText t;
    EXPECT_TRUE(t.fromDomElement(doc, e, ""));
    // A missing text colour gives an invalid QColor, whereas a distance falls back to blue.
    EXPECT_FALSE(t.getColor().isValid());

    auto source = std::make_shared<ElementText>();
    source->setText("copy me");
    source->setPos({4, 5});
    source->setAngle(0.5f);
    source->setScaleX(2);
    source->setShadow(true);
    source->setShadowColor(Qt::gray);
    auto copy = std::make_shared<ElementText>();
    // In contrast to the XML, a copy does carry the scale and the shadow.
    source->copyTo(copy);
    EXPECT_EQ(copy->getText(), "copy me");
    EXPECT_EQ(copy->getPos(), QPointF(4, 5));
    EXPECT_FLOAT_EQ(copy->getAngle(), 0.5f);
    EXPECT_EQ(copy->getScaleX(), 2);
    EXPECT_TRUE(copy->getShadow());
    EXPECT_EQ(copy->getShadowColor(), QColor(Qt::gray));
}

// ---- height point ----

TEST(HeightPointElement, NewPointIsInvalidAtTheOrigin)
{
    // Interpolation 1 marks a point that has no height yet; a copied point goes back to this value
    // too.
    ElementHeightPoint p;
    EXPECT_EQ(p.getInterpolation(), 1);
    EXPECT_EQ(p.getNumber(), 0);
    EXPECT_EQ(p.getName(), "New Heightpoint");
    EXPECT_EQ(cv::norm(p.getPoint3d(), cv::createHomPoint(0, 0, 0, 1)), 0);
}

struct HeightXmlCase
{
    const char *name;
    qint64 number;
    int interpolation;
    bool withOrigin;
    // What must be read back; it differs from the written value when that has no name in the XML.
    int interpolationBack;
};

class HeightPointXml : public ::testing::TestWithParam<HeightXmlCase>
{
};

TEST_P(HeightPointXml, RoundTrip)
{
    const HeightXmlCase &c = GetParam();
    ElementHeightPoint p;
    p.setNumber(c.number);
    p.setInterpolation(c.interpolation);
    // These coordinates are exact in binary and short in decimal, so the comparison after reading
    // can demand a difference of 0.
    p.setPoint3d(cv::createHomPoint(1.25, -2.5, 300.125, 1));
    if (c.withOrigin) {
        p.setOrigin3d(cv::createHomPoint(7, 8, 9, 1));
    }
    QDomDocument doc;
    QDomElement e = p.toDomElement(doc, "");
    ElementHeightPoint back;
    EXPECT_TRUE(back.fromDomElement(doc, e, ""));
    EXPECT_EQ(back.getNumber(), c.number);
    EXPECT_EQ(back.getInterpolation(), c.interpolationBack);
    EXPECT_EQ(cv::norm(back.getPoint3d(), p.getPoint3d()), 0);
    if (c.withOrigin) {
        EXPECT_EQ(cv::norm(back.getOrigin3d(), p.getOrigin3d()), 0);
    } else {
        // An origin that was never set must stay an empty matrix and not turn into a point at
        // zero.
        EXPECT_TRUE(back.getOrigin3d().empty());
        // And it survives a second save and load.
        QDomDocument doc2;
        QDomElement e2 = back.toDomElement(doc2, "");
        ElementHeightPoint again;
        EXPECT_TRUE(again.fromDomElement(doc2, e2, ""));
        EXPECT_TRUE(again.getOrigin3d().empty());
    }
}

// 3000000000 doesn't fit into 32 signed bits. Interpolation 5 is out of range and reads back as 0.
INSTANTIATE_TEST_SUITE_P(
    Points, HeightPointXml,
    ::testing::Values(HeightXmlCase{"nearestWithOrigin", 17, 2, true, 2},
                      HeightXmlCase{"emptyOriginStaysEmpty", 3, 3, false, 3},
                      HeightXmlCase{"numberBeyond32Bits", 3000000000LL, 0, true, 0},
                      HeightXmlCase{"outOfRangeInterpolationReadsNone", 1, 5, true, 0}),
    vyxtest::CaseName());

// Names must match exactly, so "Mean" gives 0, as does a number that can't be parsed. Three
// coordinates are completed with a last value of 1, while two are too few and leave the origin
// empty.
TEST(HeightPointElement, ReadsThreeValuesAndExactInterpolationNames)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Element");
    e.setAttribute("interpolation", "Mean");
    e.setAttribute("number", "abc");
    QDomElement p = doc.createElement("Point3d");
    p.appendChild(doc.createTextNode("1 2 3"));
    e.appendChild(p);
    QDomElement o = doc.createElement("Origin3d");
    o.appendChild(doc.createTextNode("1 2"));
    e.appendChild(o);
    ElementHeightPoint h;
    EXPECT_TRUE(h.fromDomElement(doc, e, ""));
    EXPECT_EQ(h.getInterpolation(), 0);
    EXPECT_EQ(h.getNumber(), 0);
    EXPECT_EQ(cv::norm(h.getPoint3d(), cv::createHomPoint(1, 2, 3, 1)), 0);
    EXPECT_TRUE(h.getOrigin3d().empty());
}

TEST(HeightPointElement, CopyNeedsANewHeightAndTransformMovesOnlyThePoint)
{
    auto p = std::make_shared<ElementHeightPoint>();
    p->setInterpolation(2);
    p->setNumber(12);
    p->setOrigin3d(cv::createHomPoint(5, 5, 5, 1));
    p->setRect(QRectF(1, 2, 3, 4));
    auto copy = std::make_shared<ElementHeightPoint>();
    p->copyTo(copy);
    // The interpolation of 2 isn't taken over: the copy is back at 1, while number and rectangle
    // are kept.
    EXPECT_EQ(copy->getInterpolation(), 1);
    EXPECT_EQ(copy->getNumber(), 12);
    EXPECT_EQ(copy->getRect(), QRectF(1, 2, 3, 4));

    cv::Mat move = cv::Mat::eye(4, 4, CV_64F);
    move.at<double>(0, 3) = 1;
    // The point was never set and starts at zero, so the shift puts it at x = 1. The origin stays
    // at 5.
    EXPECT_TRUE(p->applyTransform(move));
    EXPECT_DOUBLE_EQ(p->getPoint3d().at<double>(0), 1);
    EXPECT_DOUBLE_EQ(p->getOrigin3d().at<double>(0), 5);
}

} // namespace
