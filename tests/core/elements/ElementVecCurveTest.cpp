/*
 * Checks that a curve element and its curve object survive the trip through their binary record,
 * and that a cut record leaves the reading element as it was. The helpers swap a shared setting to
 * make a curve of a wanted kind and turn it into bytes. Each parameter case writes a curve, reads
 * it into an element of another starting kind where possible, and compares both the values and the
 * bytes written again.
 */
#include "elements/ElementVecCurve.h"
#include "elements/ElementFactory.h"
#include "elements/ElementVecPoint.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Curve.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDataStream>

namespace {

template <class T> std::shared_ptr<T> make(int typeId)
{
    return std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(typeId));
}

// A curve made while the vectorizer settings name the given kind.
std::shared_ptr<ElementVecCurve> curveOfKind(const QString &kind)
{
    // The setting lives in a shared object, so it is changed only while the element is made and
    // then put back for other tests.
    auto settings = ConfigFileHandler::getInstance();
    const QString old = settings->getQString("Vectorizer_CurveType", "cubicbezier");
    settings->setQString("Vectorizer_CurveType", kind);
    auto c = make<ElementVecCurve>(ElementType::VecCurve);
    settings->setQString("Vectorizer_CurveType", old);
    return c;
}

// Also checks that the byte count toDataStream reports matches what reached the array.
QByteArray recordOf(ElementVecCurve &c)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    const qint64 written = c.toDataStream(out);
    EXPECT_EQ(written, bytes.size());
    return bytes;
}

} // namespace

struct CurveCase
{
    const char *name;
    const char *setting; // "Vectorizer_CurveType" when the curve is made
    int curveType;       // of the curve object read back, -1 for none
};

class VecCurveBinary : public ::testing::TestWithParam<CurveCase>
{
};

// Drawings go to the drawing converter and the CAD plug-in in this form.
TEST_P(VecCurveBinary, RecordKeepsKindLayerPointsAndControlPoints)
{
    const CurveCase &c = GetParam();
    auto curve = curveOfKind(c.setting);
    ASSERT_TRUE(curve);
    curve->setLayerName("kerb");
    for (int i = 0; i < 3; ++i) {
        auto p = make<ElementVecPoint>(ElementType::VecPoint);
        p->setPosition(i, 2 * i, 0.5);
        curve->addChild(p);
    }
    // The "none" kind has no curve object, so there are no control points to set.
    if (curve->curve)
        curve->curve->setControlPoints(
            {cv::Mat(cv::Matx41d(0, 0, 0.5, 1)), cv::Mat(cv::Matx41d(2, 4, 0.5, 1))});
    const QByteArray bytes = recordOf(*curve);

    // Starting as a polygon shows that the kind comes from the record: "none" must even remove the
    // curve object.
    auto back = curveOfKind("polygon");
    QDataStream in(bytes);
    EXPECT_EQ(back->fromDataStream(in), bytes.size());
    EXPECT_EQ(back->getLayerName(), "kerb");
    EXPECT_EQ(back->curve ? back->curve->getCurveType() : -1, c.curveType);
    const auto points = back->getChildren(ElementType::VecPoint, false);
    ASSERT_EQ(points.size(), 3);
    // The third point has i = 2, so its y is 2 * 2 = 4.
    EXPECT_EQ(std::dynamic_pointer_cast<ElementVecPoint>(points[2])->getPosition().at<double>(1),
              4.0);
    if (back->curve) {
        ASSERT_EQ(back->curve->getControlPoints().size(), 2);
        EXPECT_EQ(back->curve->getControlPoints()[1].at<double>(1), 4.0);
    }
    // Writing the result again must give identical bytes, which also covers recorded values not
    // compared above.
    EXPECT_EQ(recordOf(*back), bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VecCurveBinary,
                         ::testing::Values(CurveCase{"polygon", "polygon", 0},
                                           CurveCase{"bezier", "cubicbezier", 1},
                                           CurveCase{"ellipseInCapitals", "Ellipse", 2},
                                           CurveCase{"none", "none", -1}),
                         vyxtest::CaseName());

TEST(VecCurveBinaryDamage, CutRecordChangesNothing)
{
    auto curve = curveOfKind("cubicbezier");
    auto p = make<ElementVecPoint>(ElementType::VecPoint);
    p->setPosition(1, 2, 3);
    curve->addChild(p);
    curve->curve->setControlPoints({cv::Mat(cv::Matx41d(1, 2, 3, 1))});
    const QByteArray bytes = recordOf(*curve);
    // Tries every proper prefix, from no bytes to one byte short.
    for (int length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        auto target = curveOfKind("polygon");
        QDataStream in(bytes.left(length));
        EXPECT_LT(target->fromDataStream(in), 0);
        EXPECT_TRUE(target->getChildren(ElementType::VecPoint, false).isEmpty());
        // The record holds kind 1, so 0 shows that the kind was not taken over early.
        EXPECT_EQ(target->curve->getCurveType(), 0);
    }
}
