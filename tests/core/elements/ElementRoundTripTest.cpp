// Every annotation, vector and product kind written to its XML form and its
// binary record and read back into a fresh element of the same kind.

#include "elements/ElementAngle.h"
#include "elements/ElementArea.h"
#include "elements/ElementCloudExport.h"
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
#include "elements/ElementVolume.h"
#include "geometry/Curve.h"
#include "geometry/Mesh.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>
#include <QDomDocument>

#include <functional>

namespace {

// Gives a view pose that is not the identity: no turn, but a shift of 12.5 in x and -3 in y. The
// XML test sets it on the element that is written and on the one that is read, so a conversion
// through the pose meets the same matrix on both sides.
cv::Mat pose()
{
    cv::Mat p = cv::Mat::eye(4, 4, CV_64F);
    p.at<double>(0, 3) = 12.5;
    p.at<double>(1, 3) = -3;
    return p;
}

// Prints the points in stored order, so a reordered or dropped point changes the text.
// QString::arg writes a double with six significant digits, which means that smaller differences
// do not show in the comparison.
QString polygonText(ElementAreaAdapter &a)
{
    QStringList parts;
    for (const QPointF &p : a.getPolygon()) {
        parts << QString("%1,%2").arg(p.x()).arg(p.y());
    }
    return parts.join(" ");
}

// The dash stands for a matrix that was not set. It keeps empty matrices away from the conversion
// and makes a lost point differ from a stored one in the compared text.
QString matText(const cv::Mat &m)
{
    return m.empty() ? QString("-") : cv::mat2QString(m, 6);
}

// The pose is set before the element is handed out, so the fill of a case already runs with the
// matrix in place.
std::shared_ptr<Element> make(int type)
{
    auto e = ElementFactory::getInstance()->createElement(type);
    e->setProjectionMatrix(pose());
    return e;
}

// A closed 4 by 3 rectangle: the first corner is repeated at the end, so polygonText gives five
// pairs, "0,0 4,0 4,3 0,3 0,0", and a reader that drops the closing point is noticed.
void fillOutline(ElementAreaAdapter &a)
{
    a.setPolygon(QPolygonF({{0, 0}, {4, 0}, {4, 3}, {0, 3}, {0, 0}}));
}

// One row per kind. The lambdas take the base class and cast by reference, so a factory that
// returns another kind makes dynamic_cast throw and the test fails instead of passing on the wrong
// object.
struct KindCase
{
    const char *name;
    int typeId;
    // The text expected in the type attribute and later handed to the factory to find the kind
    // again. It can differ from the case name: heightPoint is written as "point".
    const char *xmlType;
    // Applied to the written element and not to the one read back. Choose values a fresh element
    // does not already hold, because a default would match even if it were never written.
    std::function<void(Element &)> fill;
    // What must survive, as text: compared before and after.
    std::function<QString(Element &)> print;
};

// The cases name only fields that the form carries.
const KindCase KINDS[] = {
    {"area", ElementType::Area, "area",
     [](Element &e) {
         auto &a = dynamic_cast<ElementArea &>(e);
         fillOutline(a);
         a.setColor(QColor(1, 2, 3, 4));
     },
     [](Element &e) {
         auto &a = dynamic_cast<ElementArea &>(e);
         // HexArgb puts alpha first, so this colour prints as #04010203. The plain name() would
         // leave alpha out and hide its loss.
         return polygonText(a) + a.getColor().name(QColor::HexArgb);
     }},
    {"merger", ElementType::Merger, "merger",
     [](Element &e) {
         auto &m = dynamic_cast<ElementMerger &>(e);
         fillOutline(m);
         m.setColorMode(2);
         m.setDownsample(3);
         m.setCut(false);
         m.setTransparent(true);
         m.setScanMarker(true);
         m.setOutputFile("/data/out/merged.tif");
         m.setStatus(2);
     },
     [](Element &e) {
         auto &m = dynamic_cast<ElementMerger &>(e);
         // The arg calls belong to the literal alone, so the outline in front is not searched for
         // markers. With the values above the tail reads " 2 3 0 1 1 /data/out/merged.tif 2". A
         // path holding a percent sign and a digit would disturb the later arg calls.
         return polygonText(m) + QString(" %1 %2 %3 %4 %5 %6 %7")
                                     .arg(m.getColorMode())
                                     .arg(m.getDownsample())
                                     .arg(m.getCut())
                                     .arg(m.getTransparent())
                                     .arg(m.getScanMarker())
                                     .arg(m.getOutputFile())
                                     .arg(m.getStatus());
     }},
    {"mesh", ElementType::Mesh, "mesh",
     [](Element &e) {
         auto &m = dynamic_cast<ElementMesh &>(e);
         fillOutline(m);
         m.setAccuracy(0.25);
         m.setMedianKernel(7);
         m.setTexture(false);
     },
     [](Element &e) {
         auto &m = dynamic_cast<ElementMesh &>(e);
         return polygonText(m) + QString(" %1 %2 %3")
                                     .arg(m.getAccuracy())
                                     .arg(m.getMedianKernel())
                                     .arg(m.getTexture());
     }},
    {"volume", ElementType::Volume, "volume",
     [](Element &e) {
         auto &v = dynamic_cast<ElementVolume &>(e);
         fillOutline(v);
         v.setMethod(1);
         v.setPlaneHeight(101.5);
         v.setVolume(33.25);
     },
     [](Element &e) {
         auto &v = dynamic_cast<ElementVolume &>(e);
         return polygonText(v) +
                QString(" %1 %2 %3").arg(v.getMethod()).arg(v.getPlaneHeight()).arg(v.getVolume());
     }},
    {"cloudExport", ElementType::CloudExport, "cloudexport",
     [](Element &e) {
         auto &c = dynamic_cast<ElementCloudExport &>(e);
         fillOutline(c);
         c.setLower(-4);
         c.setUpper(9);
         c.setFilter(1);
         c.setSeparator(";");
         c.setUsedScans({3, 5});
         c.setOutputFile("/data/out/cloud.las");
         c.setExportType(-1, false);
         c.setExportType(17, true);
     },
     [](Element &e) {
         auto &c = dynamic_cast<ElementCloudExport &>(e);
         QStringList scans;
         // The scan numbers are joined in the order they come back, giving "3,5", so both the
         // values and their order count.
         for (qint64 s : c.getUsedScans()) {
             scans << QString::number(s);
         }
         return polygonText(c) + QString(" %1 %2 %3 %4 %5 %6")
                                     .arg(c.getLower())
                                     .arg(c.getUpper())
                                     .arg(c.getFilter())
                                     .arg(c.getSeparator())
                                     .arg(scans.join(","))
                                     .arg(c.getExportTypes().value(0));
     }},
    {"dist", ElementType::Dist, "dist",
     [](Element &e) {
         auto &d = dynamic_cast<ElementDist &>(e);
         d.setStartPointProj(cv::createHomPoint(1, 2, 0, 1));
         d.setEndPointProj(cv::createHomPoint(4, 6, 0, 1));
         d.setColor(Qt::red);
     },
     [](Element &e) {
         auto &d = dynamic_cast<ElementDist &>(e);
         return matText(d.getStartPointProj()) + matText(d.getEndPointProj()) + d.getColor().name();
     }},
    {"angle", ElementType::Angle, "angle",
     [](Element &e) {
         auto &a = dynamic_cast<ElementAngle &>(e);
         // The arms from the origin are (1, 0) and (0, 2), a right angle with unequal lengths. The
         // print compares the angle and not the three points, so a shift common to all of them
         // would go unnoticed.
         a.setOriginPoint({1, 1});
         a.setStartPoint({2, 1});
         a.setEndPoint({1, 3});
     },
     [](Element &e) { return QString::number(dynamic_cast<ElementAngle &>(e).getAngle()); }},
    {"text", ElementType::Text, "text",
     [](Element &e) {
         auto &t = dynamic_cast<ElementText &>(e);
         t.setText("Room 12");
         t.setPos({3, 4});
     },
     [](Element &e) {
         auto &t = dynamic_cast<ElementText &>(e);
         return t.getText() + QString(" %1 %2").arg(t.getPos().x()).arg(t.getPos().y());
     }},
    {"heightPoint", ElementType::HeightPoint, "point",
     [](Element &e) {
         auto &h = dynamic_cast<ElementHeightPoint &>(e);
         h.setPoint3d(cv::createHomPoint(1, 2, 3, 1));
         h.setNumber(42);
         h.setInterpolation(3);
     },
     [](Element &e) {
         auto &h = dynamic_cast<ElementHeightPoint &>(e);
         return matText(h.getPoint3d()) +
                QString(" %1 %2").arg(h.getNumber()).arg(h.getInterpolation());
     }},
    {"photoMatch", ElementType::PhotoMatch, "photomatch",
     [](Element &e) {
         auto &p = dynamic_cast<ElementPhotoMatch &>(e);
         // Derives a handle for each corner from that corner's image point, a tenth of its size,
         // so corners with different image points get different handles and a mix-up between them
         // shows.
         for (int id : ElementPhotoMatch::CORNER_IDS) {
             const QPointF q = p.imagePoints.value(id);
             p.getHandleMap()[id] = cv::createHomPoint(q.x() / 10, q.y() / 10, 0, 1);
         }
         p.setTransparency(0.2);
         p.setFade(0.4);
     },
     [](Element &e) {
         auto &p = dynamic_cast<ElementPhotoMatch &>(e);
         QString text = QString("%1 %2 ").arg(p.getTransparency()).arg(p.getFade());
         for (int id : ElementPhotoMatch::CORNER_IDS) {
             // A corner missing from the map yields an empty matrix, which matText prints as a
             // dash. The corners are visited in the fixed order of CORNER_IDS, so the order inside
             // the map does not matter.
             text += matText(p.getHandleMap().value(id));
         }
         return text;
     }},
    {"vectorDrawing", ElementType::VectorizerGroup, "vectorizergroup",
     [](Element &e) {
         auto &g = dynamic_cast<ElementVectorizerGroup &>(e);
         auto factory = ElementFactory::getInstance();
         auto a = std::dynamic_pointer_cast<ElementVecPoint>(
             factory->createElement(ElementType::VecPoint));
         auto b = std::dynamic_pointer_cast<ElementVecPoint>(
             factory->createElement(ElementType::VecPoint));
         a->setPosition(1, 2, 3);
         b->setPosition(4, 5, 6);
         auto l = factory->createElement(ElementType::VecLine);
         // Builds the tree from the bottom up: two points under a line, the line under the group.
         // The order of the points matters, because the print asks the line for its start and its
         // end.
         l->addChild(a);
         l->addChild(b);
         // The current layer is chosen before the line joins the group. The line's own layer name
         // is not set here, so the print compares whatever name the line has ended up with.
         g.setCurrentLayer("wall");
         g.addChild(l);
     },
     [](Element &e) {
         QString text;
         // If no line comes back the text stays empty, which cannot equal the source's text with
         // its two positions.
         for (const auto &l : e.getChildren(ElementType::VecLine, false)) {
             auto line = std::dynamic_pointer_cast<ElementVecLine>(l);
             text += line->getLayerName() + matText(line->getStartPoint()->getPosition()) +
                     matText(line->getEndPoint()->getPosition());
         }
         return text;
     }},
};

class ElementXmlRoundTrip : public ::testing::TestWithParam<KindCase>
{
};

// Writes a filled element to XML, lets the factory choose the kind from the type attribute alone,
// and reads into that new element. Identity is checked apart from content: type, name and uuid
// first, then the text from print.
TEST_P(ElementXmlRoundTrip, ReadsBackWhatWasWritten)
{
    const KindCase &c = GetParam();
    auto e = make(c.typeId);
    ASSERT_TRUE(e);
    c.fill(*e);
    e->setName("kept name");
    QDomDocument doc;
    QDomElement x = e->toDomElement(doc, "/data/plan.zyb");
    doc.appendChild(x);
    EXPECT_EQ(x.attribute("type"), c.xmlType);

    auto back = ElementFactory::getInstance()->createElement(x.attribute("type"));
    ASSERT_TRUE(back) << "the factory knows " << c.xmlType;
    EXPECT_EQ(back->getType(), c.typeId);
    // The reader gets the same pose before it reads, as the source had it before it was filled, so
    // that the geometry on both sides refers to one view.
    back->setProjectionMatrix(pose());
    EXPECT_TRUE(back->fromDomElement(doc, x, "/data/plan.zyb"));
    EXPECT_EQ(back->getName(), "kept name");
    EXPECT_EQ(back->getUuid(), e->getUuid());
    // The source is printed after writing, so both texts describe the state once the XML exists.
    EXPECT_EQ(c.print(*back), c.print(*e));
    e->clearLinks();
    back->clearLinks();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ElementXmlRoundTrip, ::testing::ValuesIn(KINDS),
                         vyxtest::CaseName());

// ---- binary records ----

struct StreamCase
{
    const char *name;
    int typeId;
    std::function<void(Element &)> fill;
    // Also called on elements nobody has filled, when a truncated record is refused, so it has to
    // cope with empty matrices and a missing curve.
    std::function<QString(Element &)> print;
};

std::shared_ptr<Mesh> smallMesh()
{
    // An empty mesh streams as its counts: enough to show it travels.
    return std::make_shared<Mesh>();
}

const StreamCase STREAMS[] = {
    {"mesh", ElementType::Mesh,
     [](Element &e) {
         auto &m = dynamic_cast<ElementMesh &>(e);
         m.setMeshKind(1);
         m.setColor3d(QColor(1, 2, 3, 4));
         m.setColor2d(Qt::cyan);
         m.setAccuracy(0.75);
         m.setMedianKernel(9);
         m.setTexture(false);
         m.setSurfaceArea(123.5);
         m.setMesh(smallMesh());
     },
     [](Element &e) {
         auto &m = dynamic_cast<ElementMesh &>(e);
         return QString("%1 %2 %3 %4 %5 %6 %7 %8")
             .arg(m.getMeshKind())
             .arg(m.getColor3d().name(QColor::HexArgb))
             .arg(m.getColor2d().name())
             .arg(m.getAccuracy())
             .arg(m.getMedianKernel())
             .arg(m.getTexture())
             .arg(m.getSurfaceArea())
             .arg(m.getMesh() != nullptr);
     }},
    {"heightPoint", ElementType::HeightPoint,
     [](Element &e) {
         auto &h = dynamic_cast<ElementHeightPoint &>(e);
         h.setPoint3d(cv::createHomPoint(1, 2, 3, 1));
         h.setNormal(cv::createHomPoint(0, 0, 1, 0));
         // Larger than 32 bits can hold: cut down to them, 5000000000 would come back as
         // 705032704.
         h.setNumber(5000000000LL);
         h.setFlagB(true);
         h.setRect(QRectF(1, 2, 3, 4));
     },
     [](Element &e) {
         auto &h = dynamic_cast<ElementHeightPoint &>(e);
         // The normal has a fourth component of 0, which makes it a direction that a shift leaves
         // alone. Of the rectangle the width, 3, is compared.
         return matText(h.getPoint3d()) + matText(h.getOrigin3d()) + matText(h.getNormal()) +
                QString(" %1 %2 %3 %4")
                    .arg(h.getNumber())
                    .arg(h.getFlagA())
                    .arg(h.getFlagB())
                    .arg(h.getRect().width());
     }},
    {"vectorPoint", ElementType::VecPoint,
     [](Element &e) {
         auto &p = dynamic_cast<ElementVecPoint &>(e);
         p.setPosition(7, 8, 9);
         p.setID(77);
     },
     [](Element &e) {
         auto &p = dynamic_cast<ElementVecPoint &>(e);
         return QString::number(p.getID()) + matText(p.getPosition());
     }},
    {"vectorCurve", ElementType::VecCurve,
     [](Element &e) {
         auto &c = dynamic_cast<ElementVecCurve &>(e);
         c.curve = Curve::create(CurvePolygon);
         auto p = ElementFactory::getInstance()->createElement(ElementType::VecPoint);
         std::dynamic_pointer_cast<ElementVecPoint>(p)->setPosition(1, 1, 1);
         c.addChild(p);
         c.setLayerName("edge");
     },
     [](Element &e) {
         auto &c = dynamic_cast<ElementVecCurve &>(e);
         return c.getLayerName() + QString(" %1 %2")
                                       .arg(c.getChildren(ElementType::VecPoint, false).size())
                                       .arg(c.curve ? c.curve->getCurveType() : -1);
     }},
};

class ElementStreamRoundTrip : public ::testing::TestWithParam<StreamCase>
{
};

// Checks one complete record, then each shorter beginning of it. Writing and reading both return
// the number of bytes handled, and a negative result means the record was refused.
TEST_P(ElementStreamRoundTrip, ReadsBackAndRefusesTruncatedRecords)
{
    const StreamCase &c = GetParam();
    auto e = ElementFactory::getInstance()->createElement(c.typeId);
    c.fill(*e);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        const qint64 written = e->toDataStream(out);
        // Stops here on a mismatch, since the size bounds the cuts below and is the count expected
        // from the reader.
        ASSERT_EQ(written, bytes.size());
    }
    auto back = ElementFactory::getInstance()->createElement(c.typeId);
    {
        QDataStream in(bytes);
        EXPECT_EQ(back->fromDataStream(in), bytes.size());
    }
    EXPECT_EQ(c.print(*back), c.print(*e));

    // Covers the lengths from zero up to one byte less than the record; a 12-byte record would be
    // cut at 0 to 11. A new target for each length keeps one attempt from hiding the traces of
    // another.
    for (int cut = 0; cut < bytes.size(); ++cut) {
        auto target = ElementFactory::getInstance()->createElement(c.typeId);
        const QString before = c.print(*target);
        QByteArray part = bytes.left(cut);
        QDataStream in(part);
        EXPECT_LT(target->fromDataStream(in), 0) << "cut at " << cut;
        // A refused record must leave no half-read fields behind, so the element has to print as
        // it did before the attempt.
        EXPECT_EQ(c.print(*target), before) << "cut at " << cut;
    }
    e->clearLinks();
    back->clearLinks();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ElementStreamRoundTrip, ::testing::ValuesIn(STREAMS),
                         vyxtest::CaseName());

// A missing mesh does not survive as missing: the record still has a length, and the reader ends
// up owning a mesh object. Code that runs after reading must not take a non-null mesh as proof
// that the sender had one.
TEST(MeshElementStream, AnElementWithoutAMeshSendsAnEmptyOne)
{
    ElementMesh mesh;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    EXPECT_GT(mesh.toDataStream(out), 0);
    ElementMesh back;
    QDataStream in(bytes);
    EXPECT_EQ(back.fromDataStream(in), bytes.size());
    EXPECT_TRUE(back.getMesh());
}

} // namespace
