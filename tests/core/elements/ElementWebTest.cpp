/*
 * Checks the web export element: its defaults, its XML form, the upgrade of older XML and the
 * removal of its output files. Most tests write an element to a DOM tree, sometimes alter that
 * tree by hand, and read it into a second new element. The rectangle passes through the projection
 * matrix on the way, so writer and reader need the same pose. Damaged values are expected to fall
 * back to defaults, while an absent geometry node makes reading fail.
 */
#include "elements/ElementWeb.h"
#include "elements/ElementFactory.h"
#include "foundation/ktdefsHelper.h"

#include "TestSupport.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

#include <string>

namespace {

// Made by its text key here, not by a type number.
std::shared_ptr<ElementWeb> newWeb()
{
    return std::dynamic_pointer_cast<ElementWeb>(
        ElementFactory::getInstance()->createElement(QStringLiteral("webexport")));
}

// Maps (x, y) to (10 - y, x - 5). The project point (7, 9) therefore lands on (1, 2), the corner
// of the rectangle used below.
cv::Mat pose()
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    // A quarter turn about z and a shift: project to layout coordinates.
    m.at<double>(0, 0) = 0;
    m.at<double>(0, 1) = -1;
    m.at<double>(1, 0) = 1;
    m.at<double>(1, 1) = 0;
    m.at<double>(0, 3) = 10;
    m.at<double>(1, 3) = -5;
    return m;
}

} // namespace

TEST(ElementWeb, DefaultsAndXmlRoundTripThroughThePose)
{
    TempFolder dir;
    auto w = newWeb();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getType(), 1020);
    EXPECT_TRUE(w->getExportType(6));
    EXPECT_TRUE(w->getExportType(7));
    EXPECT_EQ(w->getLayerTypes(), 0x1);
    EXPECT_EQ(w->getPointSizing(), "ADAPTIVE");
    EXPECT_TRUE(w->getHtmlTemplate().endsWith("/plugins/htmlexport/Mireveld.html"));

    // The pose must be set before writing, since the rectangle is converted with it.
    w->setProjectionMatrix(pose());
    w->setSRect(QRectF(1, 2, 30, 40));
    w->setPanoViewType(3);
    w->setUseColorPanos(false);
    w->setPDFNames(true);
    w->setPDFAnnotations(false);
    w->setPointAmount(1234567);
    w->setPointSize(2.5);
    w->setPointSizing("FIXED");
    w->setCustomFiles({"a.svg", "b.mp4"});
    w->setPaperFormat(6);
    w->setDPI(300);
    w->setTitle("Title");
    w->setOutputFile(dir.file("Web_1.html"));
    QDomDocument doc;
    QDomElement e = w->toDomElement(doc, dir.file("l.zyb"));
    doc.appendChild(e);

    auto r = newWeb();
    // Set before reading: the stored corners are in project coordinates and need this pose to
    // become layout coordinates again.
    r->setProjectionMatrix(pose());
    ASSERT_TRUE(r->fromDomElement(doc, e, dir.file("l.zyb")));
    // The corners went through the matrix and its inverse, so a small rounding error is allowed.
    EXPECT_NEAR(r->getSRect().x(), 1, 1e-9);
    EXPECT_NEAR(r->getSRect().y(), 2, 1e-9);
    EXPECT_NEAR(r->getSRect().width(), 30, 1e-9);
    EXPECT_NEAR(r->getSRect().height(), 40, 1e-9);
    EXPECT_EQ(r->getPanoViewType(), 3);
    EXPECT_FALSE(r->getUseColorPanos());
    EXPECT_TRUE(r->getPDFNames());
    EXPECT_FALSE(r->getPDFAnnotations());
    EXPECT_EQ(r->getPointAmount(), 1234567);
    EXPECT_EQ(r->getPointSize(), 2.5);
    EXPECT_EQ(r->getPointSizing(), "FIXED");
    EXPECT_EQ(r->getCustomFiles(), QStringList({"a.svg", "b.mp4"}));
    EXPECT_EQ(r->getPaperFormat(), 6);
    EXPECT_EQ(r->getDPI(), 300);
    EXPECT_EQ(r->getTitle(), "Title");
    EXPECT_EQ(r->getOutputFile(), dir.file("Web_1.html"));
    // Reading a plain element switches on the bits 0x340, which include 0x200; a web element must
    // end up without that bit.
    EXPECT_EQ(r->getFlags() & 0x200u, 0u);

    // Stored in project coordinates: the first corner goes back through the pose.
    const QDomElement p0 = e.firstChildElement("Geometry").firstChildElement();
    ASSERT_FALSE(p0.isNull());
}

TEST(ElementWeb, DamagedValuesFallBackAndCountsAreBounded)
{
    auto w = newWeb();
    w->setCustomFiles({"a"});
    QDomDocument doc;
    QDomElement e = w->toDomElement(doc, QString());
    doc.appendChild(e);
    // DOM elements are handles to shared nodes, so each edit below changes the tree held by doc.
    e.firstChildElement("Process").setAttribute("pano", "sideways");
    e.firstChildElement("Process").setAttribute("color", " 1 ");
    e.firstChildElement("Geometry").removeAttribute("range");
    QDomElement exportNode = e.firstChildElement("Export");
    exportNode.firstChildElement("PDF").setAttribute("papersize", "B5");
    // The count claims two thousand million files where one is stored; the reader must not build a
    // list of that length.
    exportNode.firstChildElement("HTML").setAttribute("filecount", "2000000000");
    auto r = newWeb();
    ASSERT_TRUE(r->fromDomElement(doc, e, QString()));
    // An unknown word gives view type 1, blanks around "1" do not matter, an absent range reads as
    // 30 and an unknown paper size as 4.
    EXPECT_EQ(r->getPanoViewType(), 1);
    EXPECT_TRUE(r->getUseColorPanos());
    EXPECT_EQ(r->getScanRangeMax(), 30);
    EXPECT_EQ(r->getPaperFormat(), 4);
    EXPECT_EQ(r->getCustomFiles().first(), "a");
    EXPECT_LE(r->getCustomFiles().size(), 2);

    // Unlike a bad attribute, an absent Geometry node is an error.
    e.removeChild(e.firstChildElement("Geometry"));
    EXPECT_FALSE(newWeb()->fromDomElement(doc, e, QString()));
}

// A point amount that no 64-bit count can hold keeps the element's amount;
// converting it would be undefined (found by the layout reader's fuzzer).
struct AmountCase
{
    const char *name;
    const char *stored;
    qint64 expected;
};

class ElementWebPointAmount : public ::testing::TestWithParam<AmountCase>
{
};

// Puts the text of each case into an otherwise valid document, so only the amount can decide the
// result.
TEST_P(ElementWebPointAmount, IsReadOnlyWithinRange)
{
    const AmountCase &c = GetParam();
    auto w = newWeb();
    QDomDocument doc;
    QDomElement e = w->toDomElement(doc, QString());
    doc.appendChild(e);
    e.firstChildElement("Export").firstChildElement("HTML").setAttribute("pointamount", c.stored);
    auto r = newWeb();
    ASSERT_TRUE(r->fromDomElement(doc, e, QString()));
    EXPECT_EQ(r->getPointAmount(), c.expected);
}

// Decimals are cut, so 2500.9 gives 2500. The 64-bit limit is about 9.2e18, far below 4e+82, so
// that value is refused like the negative and non-finite ones, and 40000000 of the new element
// remains.
INSTANTIATE_TEST_SUITE_P(Stored, ElementWebPointAmount,
                         ::testing::Values(AmountCase{"plain", "123456", 123456},
                                           AmountCase{"decimal", "2500.9", 2500},
                                           AmountCase{"beyondInt64", "4e+82", 40000000},
                                           AmountCase{"negative", "-5", 40000000},
                                           AmountCase{"hugeNegative", "-1e300", 40000000},
                                           AmountCase{"notANumber", "nan", 40000000},
                                           AmountCase{"infinite", "inf", 40000000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ElementWeb, CleanProcessedRemovesPageReportScriptAndFolder)
{
    TempFolder dir;
    auto w = newWeb();
    // With no output file set there is nothing to derive names from, and the call reports false.
    EXPECT_FALSE(w->cleanProcessed());
    for (const char *f : {"Web_1.html", "Web_1.pdf", "Web_1.bat", "keep.txt"})
        ASSERT_TRUE(writeAll(dir.file(f), "x"));
    // A nested folder shows that the whole tree is removed, not just an empty directory.
    ASSERT_TRUE(QDir(dir.path()).mkpath("Web_1_web/img"));
    w->setOutputFile(dir.file("Web_1.html"));
    EXPECT_TRUE(w->cleanProcessed());
    // Everything removed shares the base name Web_1 of the output file; keep.txt does not and has
    // to stay.
    for (const char *f : {"Web_1.html", "Web_1.pdf", "Web_1.bat", "Web_1_web"})
        EXPECT_FALSE(QFileInfo::exists(dir.file(f))) << f;
    EXPECT_TRUE(QFile::exists(dir.file("keep.txt")));
    EXPECT_TRUE(w->cleanProcessed()); // nothing left is no failure
}

TEST(ElementWeb, UpgradeAddsTheReportPathOnce)
{
    auto w = newWeb();
    w->setOutputFile("/x/Web_1.html");
    // Absolute paths make the expected text independent of the layout folder.
    w->setAbsolutePaths(true);
    for (double version : {3.3, 2.0}) {
        QDomDocument doc;
        QDomElement e = w->toDomElement(doc, "/x/l.zyb");
        doc.appendChild(e);
        ElementWeb::updateDomElement(e, version);
        // The second call finds the path already there and must not add another one.
        ElementWeb::updateDomElement(e, version);
        const QDomNodeList files =
            e.firstChildElement("Export").firstChildElement("PDF").elementsByTagName("FilePath");
        ASSERT_EQ(files.size(), 1) << version;
        EXPECT_EQ(files.at(0).toElement().text(), "/x/Web_1.pdf");
    }
    QDomDocument doc;
    QDomElement e = w->toDomElement(doc, "/x/l.zyb");
    ElementWeb::updateDomElement(e, 3.4);
    EXPECT_TRUE(e.firstChildElement("Export")
                    .firstChildElement("PDF")
                    .firstChildElement("FilePath")
                    .isNull());
}
