/*
 * Exercises the section and layout element: defaults taken from the settings, copying, the XML
 * trip, the upgrade of older nodes, and the box that is created and dragged in a view. The box
 * lives in six handles, ids 2 to 7, in pairs on the X, Y and Z axes; centre, half widths, view
 * direction and motions are worked out from them. A projection of 16 makes the element a layout,
 * others make it a section. The settings object is shared by the whole process, so tests that
 * change it put a value back afterwards.
 */
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

#include "TestSupport.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTextStream>

#include <cmath>

namespace {

// Homogeneous point with w = 1. The difference of two such points has w = 0 and is a direction,
// which the dot product and distance checks below rely on.
cv::Mat_<double> hom(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

// Sections come from the factory rather than from a constructor, so the settings in force at the
// time of this call decide their defaults. A test that changes a setting must do so before calling
// it.
std::shared_ptr<ElementBaseSection> newSection(int projection = 1)
{
    auto s = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    s->setProjection(projection);
    return s;
}

// doc has to outlive the use of the node and can take just one root, so each written section gets
// a document of its own.
QDomElement write(ElementBaseSection &s, QDomDocument &doc, const QString &base)
{
    QDomElement e = s.toDomElement(doc, base);
    doc.appendChild(e);
    return e;
}

// A box in project coordinates: centre c, X axis at angle a in the plan,
// half widths hx (X), hy (Y, vertical), hz (depth, horizontal across X).
void setBox(ElementBaseSection &s, const cv::Mat_<double> &c, double a, double hx, double hy,
            double hz)
{
    // The axes are directions with w = 0, so adding a multiple of them to the centre keeps w at 1.
    // At angle 0, X is (1,0,0) and Z is (0,-1,0): handle 6 then lies towards smaller y.
    const double ux = std::cos(a), uy = std::sin(a);
    // Y is vertical; Z = X x Y lies in the plan.
    const cv::Mat_<double> X = (cv::Mat_<double>(4, 1) << ux, uy, 0, 0);
    const cv::Mat_<double> Y = (cv::Mat_<double>(4, 1) << 0, 0, 1, 0);
    const cv::Mat_<double> Z = (cv::Mat_<double>(4, 1) << uy, -ux, 0, 0);
    s.setHandle(2, cv::Mat(c + hx * X));
    s.setHandle(3, cv::Mat(c - hx * X));
    s.setHandle(4, cv::Mat(c + hy * Y));
    s.setHandle(5, cv::Mat(c - hy * Y));
    s.setHandle(6, cv::Mat(c + hz * Z));
    s.setHandle(7, cv::Mat(c - hz * Z));
}

} // namespace

// These values depend on the settings of the test environment. The flags are masked with 0x290, so
// further bits may be set without failing the check.
TEST(ElementBaseSection, DefaultsFromSettings)
{
    auto s = newSection();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getType(), 1008);
    EXPECT_EQ(s->getFlags() & 0x290u, 0x290u);
    EXPECT_EQ(s->getTileRes(), 0);
    EXPECT_DOUBLE_EQ(s->getImgTileSize(), 5.0);
    EXPECT_EQ(s->getLayerTypes(), 0x101);
    EXPECT_TRUE(s->getExportType(1));
    EXPECT_TRUE(s->getExportType(0));
    EXPECT_TRUE(s->getExportType(2));
    EXPECT_FALSE(s->getExportType(7));
    EXPECT_FALSE(s->getExportType(13));
    EXPECT_EQ(s->getBoxHalfDepth(), 0.5);
    EXPECT_EQ(s->getBackground(), QColor(Qt::white));
    EXPECT_EQ(s->getPDFBackground(), QColor(Qt::white));
    EXPECT_EQ(s->getPaperFormat(), 4);
    EXPECT_EQ(s->getDPI(), 150);
    // Default box: front/back decided by the depth handles.
    EXPECT_EQ(s->computeViewDirection(), 32);
    s->setProjection(16);
    EXPECT_EQ(s->computeViewDirection(), 2);
}

// Each section is built while its setting is active and checked after the settings have moved on,
// so the values must have been taken at construction. "B5" falls back to 4, the same index as in
// the defaults test, while "Letter" gives 6.
TEST(ElementBaseSection, UnknownListNamesFallBackToDefaults)
{
    auto config = ConfigFileHandler::getInstance();
    config->setQString("PDF-Paperformat", "B5");
    config->setQString("ForceProjection", "sideways");
    auto s = newSection();
    config->setQString("PDF-Paperformat", "Letter");
    config->setQString("ForceProjection", "planar");
    auto t = newSection();
    config->setQString("PDF-Paperformat", "A4");
    config->setQString("ForceProjection", "none");
    EXPECT_EQ(s->getPaperFormat(), 4);
    EXPECT_EQ(s->getForceProjection(), 0);
    EXPECT_EQ(t->getPaperFormat(), 6);
    EXPECT_EQ(t->getForceProjection(), 1);
}

// Handles are merged by id: 1000 arrives from the source and 1001, which just the target has,
// stays. The standard view flag is not copied, so the target keeps its true.
TEST(ElementBaseSection, CopyKeepsTargetOnlyHandlesAndStandardView)
{
    auto a = newSection();
    a->setLayoutFile("/x/top.zyb");
    a->setMixColor(0.25);
    a->setHandle(1000, hom(5, 5, 5));
    a->setBackground(Qt::red);
    a->setPDFBackground(Qt::blue);
    a->setLinkPath("http://x");
    auto b = newSection();
    b->setStandardView(true);
    b->setHandle(1001, hom(1, 2, 3));
    a->copyTo(b);
    EXPECT_EQ(b->getLayoutFile(), "/x/top.zyb");
    EXPECT_EQ(b->getMixColor(), 0.25);
    EXPECT_TRUE(b->isStandardView());
    EXPECT_FALSE(b->getHandle(1001).empty());
    EXPECT_FALSE(b->getHandle(1000).empty());
    EXPECT_EQ(b->getBackground(), QColor(Qt::red));
    EXPECT_EQ(b->getPDFBackground(), QColor(Qt::blue));
    EXPECT_EQ(b->getLinkPath(), "http://x");
    // A deep copy: moving the source's handle leaves the copy.
    a->getHandles()[1000].at<double>(0) = 99;
    // cv::Mat copies share their data, so a plain copy of the handles would show the 99 written
    // into the source's matrix. Still reading 5 proves that the numbers were cloned.
    EXPECT_EQ(b->getHandle(1000).at<double>(0), 5);
}

// The fields get values away from their defaults, so that one the reader skips shows up as a
// difference. The same base path is used for writing and reading, since file names are stored
// relative to its folder.
TEST(ElementBaseSection, XmlRoundTripKeepsStoredFields)
{
    TempFolder dir;
    const QString base = dir.file("layout.zyb");
    auto s = newSection(16);
    s->setTileRes(0.01);
    s->setScanRangeMax(42);
    s->setLayerTypes(0x1 | 0x2 | 0x4 | 0x10 | 0x8 | 0x100 | 0x20);
    s->setBackground(QColor(10, 20, 30, 128));
    s->setAmplifying(1.5);
    s->setMixRefl(0.1);
    s->setMixColor(0.2);
    s->setMixIndex(0.3);
    s->setElevationMode(4);
    s->setBaseShift(2.5);
    s->setDiscrete(true);
    s->setColorRamp("ramp text");
    s->setUsedScans({3, 1, 2});
    s->setOutputFile(dir.file("out.zyb"));
    s->setPDFFilePath(dir.file("sheet.pdf"));
    s->setTitle("T");
    s->setComment("two\nlines");
    s->setImgExt(ktdefs::imageTypeFromString("jpg"));
    s->setUnit(2);
    s->setForceProjection(3);
    s->setLayoutFile("/x/front.zyb");
    s->setExportType(7, true);

    QDomDocument doc;
    QDomElement e = write(*s, doc, base);
    EXPECT_EQ(e.attribute("type"), "layout");
    const QDomElement layers = e.firstChildElement("Process").firstChildElement("Layers");
    QStringList order;
    // The layers are written in a fixed order that readers and the comparison below can count on.
    for (QDomElement l = layers.firstChildElement(); !l.isNull(); l = l.nextSiblingElement())
        order << l.attribute("type");
    EXPECT_EQ(order, QStringList({"layout", "reflectivity", "color", "indexed", "delta",
                                  "elevation", "shader"}));
    // The background keeps its transparency: alpha 128 is hex 80 and stands in front of the colour
    // digits.
    EXPECT_TRUE(layers.firstChildElement("Layer").attribute("background").startsWith("#80"));
    EXPECT_EQ(
        e.firstChildElement("Export").firstChildElement("PDF").firstChildElement("FilePath").text(),
        "sheet.pdf");

    auto config = ConfigFileHandler::getInstance();
    // TilePixel is changed for the read alone and set back before ASSERT_TRUE, which leaves the
    // test on failure and would otherwise carry 500 into the tests after it. The expected tile
    // size 5.0 equals 0.01 times 500.
    config->setInt("TilePixel", 500);
    auto r = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    const bool ok = r->fromDomElement(doc, e, base);
    config->setInt("TilePixel", 1000);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(r->isLayout());
    EXPECT_EQ(r->getProjection(), 16);
    EXPECT_EQ(r->getTileRes(), 0.01);
    EXPECT_DOUBLE_EQ(r->getImgTileSize(), 5.0);
    EXPECT_EQ(r->getScanRangeMax(), 42);
    EXPECT_EQ(r->getLayerTypes(), s->getLayerTypes());
    EXPECT_EQ(r->getBackground(), s->getBackground());
    EXPECT_EQ(r->getAmplifying(), 1.5);
    EXPECT_EQ(r->getMixRefl(), 0.1);
    EXPECT_EQ(r->getMixColor(), 0.2);
    EXPECT_EQ(r->getMixIndex(), 0.3);
    EXPECT_EQ(r->getElevationMode(), 4);
    EXPECT_EQ(r->getBaseShift(), 2.5);
    EXPECT_TRUE(r->isDiscrete());
    EXPECT_EQ(r->getColorRamp(), "ramp text");
    // The order of the scans is part of the data: the list comes back as 3, 1, 2 and is not
    // sorted.
    EXPECT_EQ(r->getUsedScans(), (QList<qint64>{3, 1, 2}));
    EXPECT_EQ(r->getOutputFile(), dir.file("out.zyb"));
    EXPECT_EQ(r->getPDFFilePath(), dir.file("sheet.pdf"));
    EXPECT_EQ(r->getTitle(), "T");
    EXPECT_EQ(r->getComment(), "two\nlines");
    EXPECT_EQ(r->getImgExt(), s->getImgExt());
    EXPECT_EQ(r->getUnit(), 2);
    EXPECT_EQ(r->getForceProjection(), 3);
    EXPECT_TRUE(r->getExportType(7));
    // The layout file was set to a path above but is not part of the node, so the element read
    // back has none.
    EXPECT_TRUE(r->getLayoutFile().isEmpty());
    EXPECT_TRUE(r->getLinkPath().isEmpty());
    // The norm must be exactly 0: the handles have to pass through their text form without any
    // rounding.
    for (int id = 2; id <= 7; ++id)
        EXPECT_EQ(cv::norm(r->getHandle(id), s->getHandle(id)), 0) << id;
}

struct ReadCase
{
    const char *name;
    const char *type;
    int projectionBefore;
    int projection;
};
class SectionTypeText : public ::testing::TestWithParam<ReadCase>
{
};

// The node is written from a plain section and just its type text is replaced, so a change of
// projection can come from that text alone. projectionBefore shows whether the reader sets the
// projection or leaves it.
TEST_P(SectionTypeText, SetsProjection)
{
    const ReadCase &c = GetParam();
    auto s = newSection(1);
    QDomDocument doc;
    QDomElement e = write(*s, doc, QString());
    e.setAttribute("type", c.type);
    auto r = newSection(c.projectionBefore);
    ASSERT_TRUE(r->fromDomElement(doc, e, QString()));
    EXPECT_EQ(r->getProjection(), c.projection);
    EXPECT_EQ(r->isLayout(), c.projection == 16);
}

// The type is matched without regard to case or surrounding blanks. "delta" leaves the projection
// at its earlier 4, whereas an unknown word counts as a section and resets 16 to 1.
INSTANTIATE_TEST_SUITE_P(Types, SectionTypeText,
                         ::testing::Values(ReadCase{"layoutAnyCase", " LAYOUT ", 1, 16},
                                           ReadCase{"section", "section", 16, 1},
                                           ReadCase{"deltaKeeps", "delta", 4, 4},
                                           ReadCase{"unknownIsSection", "wobble", 16, 1}),
                         vyxtest::CaseName());

// Each part is taken out of a freshly written node, since removing it spoils the node for the next
// round. The ASSERT makes sure that the tag was there, so a failed read is due to its absence.
TEST(ElementBaseSection, ReadingFailsWithoutRequiredParts)
{
    auto s = newSection();
    for (const char *drop : {"Process", "Geometry", "Layers", "UsedScans", "PX"}) {
        QDomDocument doc;
        QDomElement e = write(*s, doc, QString());
        QDomNodeList found = e.elementsByTagName(drop);
        ASSERT_GT(found.size(), 0) << drop;
        found.at(0).parentNode().removeChild(found.at(0));
        EXPECT_FALSE(newSection()->fromDomElement(doc, e, QString())) << drop;
    }
}

// Export is optional, unlike the parts in the test above: without it the unit stays at 0 although
// the source had 2.
TEST(ElementBaseSection, MissingExportAndUnknownNamesKeepDefaults)
{
    auto s = newSection();
    s->setUnit(2);
    QDomDocument doc;
    QDomElement e = write(*s, doc, QString());
    e.removeChild(e.firstChildElement("Export"));
    auto r = newSection();
    ASSERT_TRUE(r->fromDomElement(doc, e, QString()));
    EXPECT_EQ(r->getUnit(), 0);

    QDomDocument doc2;
    QDomElement e2 = write(*s, doc2, QString());
    e2.firstChildElement("Export").setAttribute("extra", "sideways");
    e2.firstChildElement("Process").firstChildElement("Layers").setAttribute("x", "y");
    QDomElement layers = e2.firstChildElement("Process").firstChildElement("Layers");
    // An empty Layers node is valid and means no layers at all: the result is 0 and not the
    // default 0x101. A missing Layers node makes the read fail.
    while (!layers.firstChild().isNull())
        layers.removeChild(layers.firstChild());
    ASSERT_TRUE(r->fromDomElement(doc2, e2, QString()));
    EXPECT_EQ(r->getForceProjection(), 0);
    EXPECT_EQ(r->getLayerTypes(), 0);
}

// --- Upgrade of old layout nodes ------------------------------------------------

namespace {

// Node in the older form: the drawing settings sit in a Contrast element, there is no Layers node,
// and the PDF path stands under Process. The %1 is filled in with the type by oldNode().
const char *const OLD_SECTION = R"(<Element type="%1" name="old" flags="402">
 <Process status="done"><FilePath>a.zyb</FilePath><FilePath type="pdf">a.pdf</FilePath>
  <UsedScans>0 1 </UsedScans></Process>
 <Contrast background="black" amplifying="2" intensity="0.5" color="0" indexing="1"/>
 <Geometry resolution="0.01" range="40" elevationmodel="mean">
  <PX rows="4" cols="1" type="double">1 0 0 1</PX><NX rows="4" cols="1" type="double">-1 0 0 1</NX>
  <PY rows="4" cols="1" type="double">0 0 20 1</PY><NY rows="4" cols="1" type="double">0 0 -20 1</NY>
  <PZ rows="4" cols="1" type="double">0 3 0 1</PZ><NZ rows="4" cols="1" type="double">0 -3 0 1</NZ>
 </Geometry>
 <Export dxf="true"><PDF><ColorRamp discrete="true">r</ColorRamp></PDF></Export>
</Element>)";

// Text of the node with its children, used to tell whether an upgrade changed anything in it.
QString nodeText(const QDomElement &e)
{
    QString text;
    QTextStream stream(&text);
    e.save(stream, 1);
    return text;
}

// The returned element belongs to doc, so the caller's document must stay alive as long as the
// node is used.
QDomElement oldNode(QDomDocument &doc, const char *type)
{
    doc.setContent(QString::fromLatin1(OLD_SECTION).arg(QLatin1String(type)));
    return doc.documentElement();
}

} // namespace

// The upgrade may meet a node that it has already converted, so a second run must not change it.
// After that, the converted node has to be readable by fromDomElement(), which would refuse the
// old form for want of Layers.
TEST(ElementBaseSectionUpgrade, OnceAndTwiceGiveTheSameNode)
{
    QDomDocument doc;
    QDomElement e = oldNode(doc, "delta");
    ElementBaseSection::updateDomElement(e, 3.3);
    const QString once = nodeText(e);
    ElementBaseSection::updateDomElement(e, 3.3);
    EXPECT_EQ(nodeText(e), once);

    EXPECT_EQ(e.attribute("type"), "section");
    EXPECT_TRUE(e.firstChildElement("Contrast").isNull());
    EXPECT_EQ(e.firstChildElement("Export").attribute("pdf"), "true");
    auto r = newSection();
    ASSERT_TRUE(r->fromDomElement(doc, e, "/p/l.zyb"));
    EXPECT_EQ(r->getLayerTypes(), 0x1 | 0x2 | 0x10 | 0x100 | 0x8);
    EXPECT_EQ(r->getBackground(), QColor(Qt::black));
    EXPECT_EQ(r->getAmplifying(), 2);
    // The mixing values come from the Contrast attributes: intensity 0.5 and indexing 1. The
    // elevation model "mean" becomes mode 3.
    EXPECT_EQ(r->getMixRefl(), 0.5);
    EXPECT_EQ(r->getMixIndex(), 1.0);
    EXPECT_EQ(r->getElevationMode(), 3);
    EXPECT_TRUE(r->isDiscrete());
    EXPECT_EQ(r->getColorRamp(), "r");
    // "a.pdf" was stored without a folder and is resolved against that of the base file, /p.
    EXPECT_EQ(r->getPDFFilePath(), "/p/a.pdf");
}

struct UpgradeCase
{
    const char *name;
    const char *type;
    double version;
    bool changed;
    const char *typeAfter;
    bool delta;
};
class SectionUpgrade : public ::testing::TestWithParam<UpgradeCase>
{
};

// The text is taken before the call because the node is changed in place. Comparing the two texts
// covers the whole subtree, so an untouched node really has to be untouched.
TEST_P(SectionUpgrade, ByVersionAndType)
{
    const UpgradeCase &c = GetParam();
    QDomDocument doc;
    QDomElement e = oldNode(doc, c.type);
    const QString before = nodeText(e);
    ElementBaseSection::updateDomElement(e, c.version);
    EXPECT_EQ(nodeText(e) != before, c.changed);
    EXPECT_EQ(e.attribute("type"), c.typeAfter);
    bool delta = false;
    const QDomElement layers = e.firstChildElement("Process").firstChildElement("Layers");
    // An old node that was not upgraded has no Layers. QDom hands out null elements in that case,
    // the loop does not run, and delta stays false.
    for (QDomElement l = layers.firstChildElement(); !l.isNull(); l = l.nextSiblingElement())
        delta = delta || l.attribute("type") == "delta";
    EXPECT_EQ(delta, c.delta);
}

// Nodes of version 3.3 and below are converted, those of 3.4 are left alone even with an old type
// name. Curve and unfold nodes gain a delta layer, plain sections do not, and "unfold" is renamed
// on the way.
INSTANTIATE_TEST_SUITE_P(
    Nodes, SectionUpgrade,
    ::testing::Values(UpgradeCase{"curveKeepsType", "curvesection", 3.3, true, "curvesection",
                                  true},
                      UpgradeCase{"unfoldRenamed", "unfold", 3.3, true, "cylindricalsection", true},
                      UpgradeCase{"sectionNoDelta", "section", 3.3, true, "section", false},
                      UpgradeCase{"olderVersion", "section", 3.2, true, "section", false},
                      UpgradeCase{"newerVersionUntouched", "delta", 3.4, false, "delta", false}),
    vyxtest::CaseName());

// --- Box geometry -----------------------------------------------------------------

struct BoxCase
{
    const char *name;
    int projection;
    double cx, cy, cz, angle; // degrees, X axis in the plan
    int view;
};
class SectionBox : public ::testing::TestWithParam<BoxCase>
{
};

// The half widths 4, 2 and 1 all differ, so a mix-up of two axes cannot go unnoticed. The handles
// are placed from centre and angle, and the view, motion, clip box and rotation are then checked
// against those same numbers.
TEST_P(SectionBox, MotionMapsFacesOntoSectionAxes)
{
    const BoxCase &c = GetParam();
    auto s = newSection(c.projection);
    const double a = c.angle * M_PI / 180.0;
    setBox(*s, hom(c.cx, c.cy, c.cz), a, 4, 2, 1);
    EXPECT_EQ(s->computeViewDirection(), c.view);
    EXPECT_NEAR(s->getBoxBound(2), 4, 1e-12);
    EXPECT_NEAR(s->getBoxBound(5), 2, 1e-12);
    EXPECT_NEAR(s->getBoxBound(7), 1, 1e-12);
    // An id that is not one of the six faces has no bound and gives 0.
    EXPECT_EQ(s->getBoxBound(8), 0);

    const cv::Mat_<double> M = s->getSectionMotion();
    const cv::Mat_<double> R = M(cv::Rect(0, 0, 3, 3));
    // R times its transpose is the identity for a pure rotation, so the motion neither scales nor
    // shears and lengths can be compared on either side of it.
    EXPECT_LT(cv::norm(R * R.t() - cv::Mat_<double>::eye(3, 3)), 1e-12);
    // Known points: the face handles land on the section axes; for a
    // standard view only the depth is measured from the centre.
    const cv::Mat_<double> c0 = M * hom(c.cx, c.cy, c.cz);
    // A custom view (64) puts the box centre at the origin in all three axes. In a standard view x
    // and y keep their offset, which is subtracted here; with centre and handle 2 mapped to 10 and
    // 14, the difference is 4.
    const double ox = c.view == 64 ? 0 : c0(0), oy = c.view == 64 ? 0 : c0(1);
    const struct
    {
        int id;
        double x, y, z;
    } expect[] = {{2, 4, 0, 0},  {3, -4, 0, 0}, {4, 0, 2, 0},
                  {5, 0, -2, 0}, {6, 0, 0, 1},  {7, 0, 0, -1}};
    for (const auto &x : expect) {
        const cv::Mat_<double> p = M * cv::Mat_<double>(s->getHandle(x.id));
        EXPECT_NEAR(p(0) - ox, x.x, 1e-9) << x.id;
        EXPECT_NEAR(p(1) - oy, x.y, 1e-9) << x.id;
        EXPECT_NEAR(p(2), x.z, 1e-9) << x.id;
    }
    EXPECT_NEAR(c0(2), 0, 1e-9);

    // The clip box: corners 0 and 6 are opposite, and every corner maps
    // back onto a point at the face distances from the centre.
    const cv::Mat_<double> C = s->getPlanarClipRect();
    ASSERT_EQ(C.rows, 4);
    ASSERT_EQ(C.cols, 8);
    // Opposite corners differ by twice the half widths: 8, 4 and 2.
    EXPECT_NEAR(C(0, 6) - C(0, 0), 8, 1e-9);
    EXPECT_NEAR(C(1, 6) - C(1, 0), 4, 1e-9);
    EXPECT_NEAR(C(2, 6) - C(2, 0), 2, 1e-9);
    // Corner 0 is taken back to project coordinates, where it must lie sqrt(16 + 4 + 1), about
    // 4.58, from the centre.
    const cv::Mat_<double> back = cv::Mat_<double>(M.inv()) * C.col(0);
    const cv::Mat_<double> d = back - hom(c.cx, c.cy, c.cz);
    EXPECT_NEAR(cv::norm(d.rowRange(0, 3)), std::sqrt(16.0 + 4.0 + 1.0), 1e-9);
    // Without a pose the plan is the view's plane.
    EXPECT_NEAR(s->getBoxRotation(), std::atan2(std::sin(a), std::cos(a)), 1e-12);
}

// The view follows the direction of X in the plan: 0, 180, 90 and -90 degrees give 16, 32, 8 and
// 4. An angle off the axes such as 30 gives 64, and a projection of 64 stays custom even when the
// box is aligned.
INSTANTIATE_TEST_SUITE_P(Boxes, SectionBox,
                         ::testing::Values(BoxCase{"alongXLooksFront", 1, 10, 20, 5, 0, 16},
                                           BoxCase{"reversedLooksBack", 1, 0, 0, 0, 180, 32},
                                           BoxCase{"alongYLooksRight", 1, -3, 7, 1, 90, 8},
                                           BoxCase{"againstYLooksLeft", 1, 2, 2, 2, -90, 4},
                                           BoxCase{"obliqueIsCustom", 1, 100, -50, 3, 30, 64},
                                           BoxCase{"otherViewIsCustom", 64, 1, 1, 1, 0, 64}),
                         vyxtest::CaseName());

TEST(ElementBaseSectionBox, CentreFallsBackAndSwapTurnsTheView)
{
    auto s = newSection();
    s->getHandles().remove(2);
    EXPECT_FALSE(s->getBoxCenter().empty()); // from PO_Z and NE_Z
    s->getHandles().remove(6);
    // With one handle missing from both the X and the Z pair there is no centre left; the Y pair
    // is still complete but is not used for it. The bounds then give 0 and the clip matrix is
    // filled with ones.
    EXPECT_TRUE(s->getBoxCenter().empty());
    EXPECT_EQ(s->getBoxBound(3), 0);
    EXPECT_EQ(cv::countNonZero(s->getPlanarClipRect() != 1), 0);

    auto t = newSection();
    EXPECT_EQ(t->computeViewDirection(), 32);
    t->swapBoxSides();
    // The swap turns the view from 32 to 16 while the rotation ends at half a turn. In the
    // SectionBox cases view 16 goes with rotation 0, so the view alone does not tell how X lies.
    EXPECT_EQ(t->computeViewDirection(), 16);
    t->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    EXPECT_NEAR(t->getBoxRotation(), M_PI, 1e-12);
}

// Index 0 and an unknown index such as 7 both give the identity. The others relate to the section
// motion and differ in how much of its translation they keep.
TEST(ElementBaseSectionBox, ForcedProjections)
{
    auto s = newSection();
    setBox(*s, hom(10, 20, 5), 30 * M_PI / 180, 4, 2, 1);
    const cv::Mat_<double> P = s->getSectionMotion();
    EXPECT_EQ(cv::norm(s->getForceProjectionM(0), cv::Mat_<double>::eye(4, 4)), 0);
    EXPECT_EQ(cv::norm(s->getForceProjectionM(7), cv::Mat_<double>::eye(4, 4)), 0);
    const cv::Mat_<double> planar = s->getForceProjectionM(1);
    // Index 1 sets the y offset to zero and keeps x, while index 3 below has no translation at
    // all.
    EXPECT_EQ(planar(1, 3), 0);
    EXPECT_EQ(planar(0, 3), P(0, 3));
    const cv::Mat_<double> proj = s->getForceProjectionM(3);
    EXPECT_EQ(cv::norm(proj.col(3).rowRange(0, 3)), 0);
    // planarorigin: the midpoint of the X faces lands on image (0, 0).
    const cv::Mat_<double> o = s->getForceProjectionM(2) * hom(10, 20, 5);
    EXPECT_NEAR(o(0), 0, 1e-9);
    EXPECT_NEAR(o(1), 0, 1e-9);
    s->getHandles().remove(2);
    // Without handle 2 the X pair is incomplete, and handles 1000 and 1001 serve instead. Their
    // midpoint ((1 + 3) / 2, 1) = (2, 1) must then land on the image origin.
    s->setHandle(1000, hom(1, 1, 0));
    s->setHandle(1001, hom(3, 1, 0));
    const cv::Mat_<double> o2 = s->getForceProjectionM(2) * hom(2, 1, 0);
    EXPECT_NEAR(o2(0), 0, 1e-9);
    EXPECT_NEAR(o2(1), 0, 1e-9);
}

// The folder names come from the output file with just its last suffix cut off: "view.rev.zyb"
// leads to "view.rev_results" and "view.rev_info". The results folder has a subfolder, so removal
// must work on folders that are not empty. A section without any output counts as a success.
TEST(ElementBaseSection, CleanProcessedRemovesLayoutAndFolders)
{
    TempFolder dir;
    auto s = newSection();
    EXPECT_TRUE(s->cleanProcessed()); // nothing to remove
    const QString zyb = dir.file("view.rev.zyb");
    ASSERT_TRUE(writeAll(zyb, "<ZYB/>"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("view.rev_results/tiles"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("view.rev_info"));
    ASSERT_TRUE(writeAll(dir.file("view.pdf"), "%PDF"));
    s->setOutputFile(zyb);
    s->setPDFFilePath(dir.file("view.pdf"));
    EXPECT_TRUE(s->cleanProcessed());
    EXPECT_FALSE(QFile::exists(zyb));
    EXPECT_FALSE(QFile::exists(dir.file("view.pdf")));
    EXPECT_FALSE(QDir(dir.file("view.rev_results")).exists());
    EXPECT_FALSE(QDir(dir.file("view.rev_info")).exists());
}

// --- Creating and dragging the box -------------------------------------------------

namespace {

// A layout whose pose is the front view's motion, with scan range 50. Cursor positions in that
// view are mapped back to the project through this pose.
std::shared_ptr<ElementBaseSection> frontLayout()
{
    auto s = newSection(16);
    s->setLayout(true);
    s->setScanRangeMax(50);
    s->setProjectionMatrix(cv::Mat(ktdefs::getProjectionMotion(16)));
    return s;
}

std::vector<cv::Mat> handlesOf(ElementBaseSection &s)
{
    std::vector<cv::Mat> out;
    // Cloning is needed because cv::Mat copies share data; a handle changed in place would
    // otherwise change the snapshot too.
    for (int id = 2; id <= 7; ++id)
        out.push_back(s.getHandle(id).clone());
    return out;
}

bool sameHandles(ElementBaseSection &s, const std::vector<cv::Mat> &before)
{
    // Index 0 of the snapshot belongs to handle 2, hence the offset.
    for (int id = 2; id <= 7; ++id)
        if (cv::norm(s.getHandle(id), before[id - 2]) > 1e-12)
            return false;
    return true;
}

} // namespace

TEST(ElementBaseSectionEdit, LayoutPlacedInTheFrontView)
{
    auto s = frontLayout();
    s->initSectionBox(16, QPointF(3, 1.2), cv::Mat_<double>());
    // The cursor point taken back to project coordinates with the inverse of the view motion; the
    // Y handles are measured from it.
    const cv::Mat_<double> J =
        cv::Mat_<double>(cv::invertMotion(ktdefs::getProjectionMotion(16))) * hom(3, 1.2, 0);
    // The half length 75 is 1.5 times the scan range of 50. The height comes from the cursor's
    // 1.2, with the default half depth 0.5 on either side: 1.7 and 0.7.
    EXPECT_NEAR(s->getHandle(4).at<double>(1) - J(1), 75, 1e-12);
    EXPECT_NEAR(J(1) - s->getHandle(5).at<double>(1), 75, 1e-12);
    EXPECT_NEAR(s->getHandle(6).at<double>(2), 1.7, 1e-12);
    EXPECT_NEAR(s->getHandle(7).at<double>(2), 0.7, 1e-12);
    EXPECT_EQ(s->computeViewDirection(), 1);

    auto wide = frontLayout();
    // Two homogeneous points, one per column. The expected 80 equals the 75 from above plus half
    // of the height 10.
    const cv::Mat_<double> extent =
        (cv::Mat_<double>(4, 2) << 0, 0, 0, -10, 0, 0, 1, 1); // view y 0 and -10: height 10
    wide->initSectionBox(16, QPointF(3, 1.2), extent);
    EXPECT_NEAR(wide->getBoxBound(4), 80, 1e-3);

    auto other = frontLayout();
    const auto before = handlesOf(*other);
    // A custom view offers no plane to place the box in, so the handles must stay as they were.
    other->initSectionBox(64, QPointF(0, 0), cv::Mat_<double>());
    EXPECT_TRUE(sameHandles(*other, before));
}

TEST(ElementBaseSectionEdit, SectionDrawnInTheTopView)
{
    auto s = newSection(1);
    s->setScanRangeMax(10);
    s->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    // The X handles are the two ends of the drawn line and must be set before initSectionBox(),
    // which builds the remaining faces around them.
    s->setHandle(2, hom(10, 10, 2));
    s->setHandle(3, hom(0, 0, 2));
    s->initSectionBox(1, QPointF(), cv::Mat_<double>());
    // The line lies at height 2 and 1.5 times the scan range of 10 is 15, hence 17 and -13.
    EXPECT_NEAR(s->getHandle(4).at<double>(2), 17, 1e-12);
    EXPECT_NEAR(s->getHandle(5).at<double>(2), -13, 1e-12);
    EXPECT_NEAR(s->getBoxBound(6), 0.5, 1e-12);
    EXPECT_NEAR(s->getBoxBound(7), 0.5, 1e-12);
}

// Handle 1 stands for the whole box. Its centre goes to the cursor in the plan, while height 5,
// which the top view cannot show, and the half width 4 stay.
TEST(ElementBaseSectionEdit, WholeBoxFollowsTheCursor)
{
    auto s = newSection(1);
    setBox(*s, hom(10, 20, 5), 0.3, 4, 2, 1);
    const cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
    s->updateBox(1, M, QPointF(-3, 7), 1);
    const cv::Mat_<double> c = s->getBoxCenter();
    EXPECT_NEAR(c(0), -3, 1e-12);
    EXPECT_NEAR(c(1), 7, 1e-12);
    EXPECT_NEAR(c(2), 5, 1e-12);
    EXPECT_NEAR(s->getBoxBound(2), 4, 1e-12);
}

struct DragCase
{
    const char *name;
    int handle;
    double x, y; // cursor in the top view
    bool moves;
};
class SectionDrag : public ::testing::TestWithParam<DragCase>
{
};

// A box seen from above in a view that is not the element's own: the drag
// takes the general path.
TEST_P(SectionDrag, KeepsTheBoxWellFormed)
{
    const DragCase &c = GetParam();
    auto s = newSection(16);
    setBox(*s, hom(100, 200, 0), 0, 4, 2, 1);
    const auto before = handlesOf(*s);
    s->updateBox(1, cv::Mat_<double>::eye(4, 4), QPointF(c.x, c.y), c.handle);
    EXPECT_EQ(!sameHandles(*s, before), c.moves);
    const cv::Mat_<double> centre = s->getBoxCenter();
    // Z handles stay on their own side of the centre, at least 0.001 away.
    EXPECT_GE(s->getBoxBound(6), 0.001 - 1e-12);
    // The second factor is the direction (0,-1,0), where handle 6 started. A positive product
    // means that it has not changed sides, even if the cursor went past the centre.
    EXPECT_GT((cv::Mat_<double>(s->getHandle(6)) - centre).dot(hom(0, -1, 0) - hom(0, 0, 0)), 0);
}

// Handle 2 starts at x 104 and its partner at 96: dragging it onto the partner would leave no
// width, so that drag is refused. Handle 6 starts at y 199 with the centre at 200; the cursor at
// 203 is beyond the centre and 200 is exactly on it, yet both drags move the handle.
INSTANTIATE_TEST_SUITE_P(Drags, SectionDrag,
                         ::testing::Values(DragCase{"poXOutward", 2, 110, 200, true},
                                           DragCase{"poXOntoNeX", 2, 96, 200, false},
                                           // the cursor off the X line still lands on it
                                           DragCase{"poXOffTheLine", 2, 108, 230, true},
                                           DragCase{"poZThroughCentre", 6, 100, 203, true},
                                           DragCase{"poZOntoCentre", 6, 100, 200, true},
                                           DragCase{"unknownHandle", 100, 0, 0, false}),
                         vyxtest::CaseName());

TEST(ElementBaseSectionEdit, DragDistancesAndTurns)
{
    auto s = newSection(16);
    setBox(*s, hom(100, 200, 0), 0, 4, 2, 1);
    s->updateBox(1, cv::Mat_<double>::eye(4, 4), QPointF(108, 230), 2);
    // The foot of the perpendicular: x 108 on the X line y = 200.
    EXPECT_NEAR(s->getHandle(2).at<double>(0), 108, 1e-9);
    EXPECT_NEAR(s->getHandle(2).at<double>(1), 200, 1e-9);
    // The X drag moved the centre to (108 + 96) / 2 = 102, so the cursor's x is read from the box
    // again. The cursor at 203 is on the far side, and its distance 3 counts on the handle's own
    // side.
    s->updateBox(1, cv::Mat_<double>::eye(4, 4), QPointF(s->getBoxCenter()(0), 203), 6);
    EXPECT_NEAR(s->getBoxBound(6), 3, 1e-9);
    s->updateBox(1, cv::Mat_<double>::eye(4, 4), QPointF(s->getBoxCenter()(0), 200), 6);
    // On the centre the distance would be 0 and the box would lose its Z axis; 0.001 is the
    // smallest half depth kept.
    EXPECT_NEAR(s->getBoxBound(6), 0.001, 1e-9);

    // In the element's own top view PO_X turns the box about the X midpoint.
    auto t = newSection(1);
    setBox(*t, hom(0, 0, 0), 0, 4, 2, 1);
    // Handle 3 stays at (-4,0) while handle 2 goes from (4,0) to (0,4), so X turns by 45 degrees.
    // The new centre is the midpoint ((0 - 4) / 2, (4 + 0) / 2) = (-2, 2), and the depth handles
    // follow at their old distance of 1.
    t->updateBox(1, cv::Mat_<double>::eye(4, 4), QPointF(0, 4), 2);
    EXPECT_NEAR(t->getBoxBound(6), 1, 1e-9);
    EXPECT_NEAR(t->getBoxBound(7), 1, 1e-9);
    const cv::Mat_<double> c = t->getBoxCenter();
    EXPECT_NEAR(c(0), -2, 1e-9);
    EXPECT_NEAR(c(1), 2, 1e-9);
    // PO_Z lies a quarter turn clockwise from NE_X -> PO_X in the plan.
    const cv::Mat_<double> z = cv::Mat_<double>(t->getHandle(6)) - c;
    EXPECT_GT(z(0) * 1 + z(1) * -1, 0); // direction (1, -1)/sqrt2 from X (1, 1)/sqrt2
}
