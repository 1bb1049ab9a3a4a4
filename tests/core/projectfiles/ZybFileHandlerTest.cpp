/*
 * Exercises ZybFileHandler on files in temporary folders: a test builds or damages a layout, saves
 * it, then reads the XML directly or opens it with a second handler. Old layouts come from the
 * OLD_LAYOUT template, with its version or single fragments replaced. The helpers look at
 * annotations in the file rather than in the handler, so entries that the handler could not turn
 * into elements are still counted. The layer tests depend on an order of calls: a layer has to be
 * made active, and thereby created, before its setters have any effect.
 */
#include "projectfiles/ZybFileHandler.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"

#include "OldLayout.h"
#include "TestSupport.h"
#include "foundation/ScanSourceType.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

namespace {

using vyxfixture::OLD_LAYOUT;

// The version is filled into the template, so the same content can serve as an older, a current or
// a too new layout.
QString writeOld(const TempFolder &dir, const char *version, const QString &name = "old.zyb")
{
    const QString path = dir.file(name);
    writeAll(path, QString::fromLatin1(OLD_LAYOUT).arg(QLatin1String(version)).toUtf8());
    return path;
}

// Serialises the annotation subtree alone, so that differences elsewhere in the file do not
// disturb a comparison.
QString annotationText(const QString &path)
{
    const QDomDocument doc = readXml(path);
    QString text;
    QTextStream s(&text);
    doc.documentElement().firstChildElement("Annotation").save(s, 1);
    return text;
}

// Lists the direct children in file order. Elements nested deeper are not listed, and a file
// without an annotation gives an empty list.
QStringList annotationNames(const QString &path)
{
    QStringList names;
    const QDomElement a = readXml(path).documentElement().firstChildElement("Annotation");
    for (QDomElement e = a.firstChildElement("Element"); !e.isNull();
         e = e.nextSiblingElement("Element"))
        names << e.attribute("name");
    return names;
}

} // namespace

TEST(ZybFile, NewHandlerWritesProjectOnly)
{
    TempFolder dir;
    const QString path = dir.file("new.zyb");
    ZybFileHandler zyb(path);
    EXPECT_EQ(zyb.getLayerCount(), 0);
    EXPECT_EQ(zyb.getProjection(), 0);
    // Without a layer the getter falls back to 1; a layer that has just been created reports 0
    // instead, see NewLayerAndActivation.
    EXPECT_EQ(zyb.getLayerType(), 1u);
    EXPECT_EQ(zyb.getBackColor(true), QColor(0, 0, 0, 255));
    EXPECT_TRUE(zyb.getProjectionMatrix().empty());
    zyb.setTileWidth(5); // no active layer: nothing changes
    ASSERT_TRUE(zyb.saveXMLFile(path, false));
    const QDomElement root = readXml(path).documentElement();
    EXPECT_EQ(root.attribute("version"), "3.3");
    // The project is the root's only child: neither the ignored setTileWidth nor the save has
    // added a layer or an annotation.
    EXPECT_EQ(root.childNodes().size(), 1);
    EXPECT_FALSE(root.firstChildElement("Project").firstChildElement("Created").isNull());

    // With no path from the constructor and none in the call there is nowhere to write, so the
    // save has to fail.
    ZybFileHandler empty;
    EXPECT_FALSE(empty.saveXMLFile(QString(), false));
}

TEST(ZybFile, RefusedFilesStayUntouched)
{
    TempFolder dir;
    // 3.4 is above the 3.3 that the handler writes, so the file may hold things that a save would
    // lose.
    const QString newer = writeOld(dir, "3.4", "newer.zyb");
    const QByteArray before = readAll(newer);
    ZybFileHandler zyb(newer);
    // Naming the path explicitly does not get past the refusal.
    EXPECT_FALSE(zyb.saveXMLFile(newer, false));
    ZybFileHandler upgrade;
    // A refused upgrade also blocks a later save by the same handler; otherwise the newer file
    // would be replaced by an almost empty one.
    EXPECT_FALSE(upgrade.updateZybFile(newer));
    EXPECT_FALSE(upgrade.saveXMLFile(newer, false));
    const QString broken = dir.file("broken.zyb");
    // The text breaks off inside a tag, so it is not well-formed XML and cannot be read at all.
    ASSERT_TRUE(writeAll(broken, "<ZYB version=\"3.3\"><Layer"));
    ZybFileHandler bad(broken);
    EXPECT_FALSE(bad.saveXMLFile(QString(), false));
    EXPECT_FALSE(bad.updateZybFile(broken));
    EXPECT_FALSE(bad.saveXMLFile(broken, false));
    EXPECT_EQ(readAll(newer), before);
    EXPECT_EQ(readAll(broken), QByteArray("<ZYB version=\"3.3\"><Layer"));
}

TEST(ZybFile, UnknownKindsAreKeptVerbatimAndInPlace)
{
    TempFolder dir;
    const QString path = writeOld(dir, "3.3");
    ZybFileHandler zyb(path);
    // The section of this old form does not parse before the upgrade: it is
    // kept as written too.
    QStringList kinds;
    for (const auto &e : zyb.elements)
        kinds << e->typeName();
    // Only one of the file's four annotations becomes an element; the save below must still write
    // all four in their old order.
    EXPECT_EQ(kinds, QStringList({"Web export"}));
    EXPECT_EQ(zyb.elements.first()->getProjection(), 1);
    const QString out = dir.file("out.zyb");
    ASSERT_TRUE(zyb.saveXMLFile(out, false));
    EXPECT_EQ(annotationNames(out),
              QStringList({"old section", "kept verbatim", "web", "another unknown"}));
    const QDomElement kept = readXml(out)
                                 .documentElement()
                                 .firstChildElement("Annotation")
                                 .firstChildElement("Element")
                                 .nextSiblingElement("Element");
    // The unknown element's content must survive as well as its name.
    EXPECT_EQ(kept.firstChildElement("Geometry").firstChildElement("Point3d").text(), "1 2 3 1");

    // Reading and saving again changes nothing.
    ZybFileHandler again(out);
    ASSERT_TRUE(again.saveXMLFile(QString(), false));
    EXPECT_EQ(annotationText(out), annotationText(dir.file("out.zyb")));
    ZybFileHandler third(out);
    // A second target leaves out.zyb in place, so the texts from two successive saves can be
    // compared.
    const QString out2 = dir.file("out2.zyb");
    ASSERT_TRUE(third.saveXMLFile(out2, false));
    EXPECT_EQ(annotationText(out2), annotationText(out));
}

TEST(ZybFile, RemovingTheLastAnnotationIsSaved)
{
    TempFolder dir;
    const QString path = dir.file("a.zyb");
    {
        ZybFileHandler zyb(path);
        auto web = ElementFactory::getInstance()->createElement(ElementType::WebExport);
        web->setName("w");
        auto hidden = ElementFactory::getInstance()->createElement(ElementType::WebExport);
        hidden->setName("not saved");
        // Clearing flag 0x2 takes the element out of the save, so of the two only "w" reaches the
        // file.
        hidden->setFlags(hidden->getFlags() & ~0x2u);
        zyb.elements = {web, hidden};
        ASSERT_TRUE(zyb.saveXMLFile(path, false));
    }
    EXPECT_EQ(annotationNames(path), QStringList({"w"}));
    {
        ZybFileHandler zyb(path);
        ASSERT_EQ(zyb.elements.size(), 1);
        // This call is an explicit request to remove, so the save drops the stored annotation.
        // Clearing the list directly has no such effect, as the next test shows.
        zyb.removeAllElements();
        ASSERT_TRUE(zyb.saveXMLFile(path, false));
    }
    EXPECT_TRUE(annotationNames(path).isEmpty());
}

// A list emptied after a read (to free the elements, or by mistake) is no
// request to remove what the file holds.
TEST(ZybFile, EmptiedListKeepsTheFilesAnnotations)
{
    TempFolder dir;
    const QString path = dir.file("a.zyb");
    {
        ZybFileHandler zyb(path);
        auto web = ElementFactory::getInstance()->createElement(ElementType::WebExport);
        web->setName("w");
        zyb.elements = {web};
        ASSERT_TRUE(zyb.saveXMLFile(path, false));
    }
    {
        ZybFileHandler zyb(path);
        ASSERT_EQ(zyb.elements.size(), 1);
        // The handler must tell this apart from removeAllElements, although the list is empty in
        // both cases.
        zyb.elements.clear();
        ASSERT_TRUE(zyb.saveXMLFile(path, false));
    }
    EXPECT_EQ(annotationNames(path), QStringList({"w"}));
}

TEST(ZybFile, UpgradeOnceAndTwiceGivesTheSameFile)
{
    TempFolder dir;
    // A file already marked 3.3 can still hold old forms, so the upgrade has to work on its
    // content and not only on older version numbers.
    for (const char *version : {"3.3", "2.0"}) {
        const QString path = writeOld(dir, version);
        ZybFileHandler zyb;
        ASSERT_TRUE(zyb.updateZybFile(path)) << version;
        EXPECT_EQ(zyb.getVersion(), 3.3);
        // Saving under another name keeps the source for the check further down. Both rounds use
        // the same names, so the second overwrites the first.
        const QString once = dir.file("once.zyb");
        ASSERT_TRUE(zyb.saveXMLFile(once, false));
        ZybFileHandler again;
        ASSERT_TRUE(again.updateZybFile(once));
        const QString twice = dir.file("twice.zyb");
        ASSERT_TRUE(again.saveXMLFile(twice, false));
        // Upgrading must be idempotent: a second pass over an upgraded file finds nothing to
        // change, down to the byte.
        EXPECT_EQ(readAll(twice), readAll(once)) << version;
        // The source file is changed in memory only.
        EXPECT_TRUE(readAll(path).contains("type=\"unfold\""));

        ZybFileHandler read(once);
        EXPECT_EQ(read.getLayerType(), 1u);
        QStringList kinds;
        for (const auto &e : read.elements)
            kinds << e->typeName();
        // The section that a plain read could not parse is an element after the upgrade, while the
        // two unknown kinds are still carried along only in the file.
        EXPECT_EQ(kinds, QStringList({"Section", "Web export"})) << version;
        auto web = std::dynamic_pointer_cast<ElementWeb>(read.elements.last());
        ASSERT_TRUE(web);
        EXPECT_EQ(QDomDocument(readXml(once)).documentElement().elementsByTagName("PDF").size(), 2);
        EXPECT_EQ(annotationNames(once),
                  QStringList({"old section", "kept verbatim", "web", "another unknown"}));
    }
}

TEST(ZybFile, ProjectReferenceAndScanSources)
{
    TempFolder dir;
    const QString path = dir.file("sub/l.zyb");
    // The layout lies one folder below the project, so its relative reference must climb:
    // ../p.ktp.
    ASSERT_TRUE(QDir(dir.path()).mkpath("sub"));
    ZybFileHandler zyb(path);
    zyb.setProjectReference(dir.file("p.ktp"), true);
    EXPECT_EQ(zyb.getProjectReference(false), dir.file("p.ktp"));
    EXPECT_EQ(zyb.getProjectReference(true), "../p.ktp");
    // The comparison ignores upper and lower case.
    EXPECT_TRUE(zyb.isPartOfProject(dir.file("P.KTP")));
    EXPECT_FALSE(zyb.isPartOfProject(dir.file("q.ktp")));

    zyb.addScanSource(dir.file("scans.vyxx"), SST_VYXX, true);
    // A path outside the layout's folder tree must come back as it was given, even though relative
    // storage is asked for.
    zyb.addScanSource("C:/other/drive.vyxx", SST_VYXX, true);
    EXPECT_EQ(zyb.getScanSourceFiles(),
              QStringList({dir.file("scans.vyxx"), "C:/other/drive.vyxx"}));

    zyb.setScanMotion(3, cv::Mat::eye(4, 4, CV_64F), true);
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = 7;
    // The second call for scan 3 replaces both matrix and flag and adds no second entry, so the
    // file ends up with two scans: 3 and 4.
    zyb.setScanMotion(3, m, false);
    zyb.setScanName(3, "third");
    zyb.setScanName(4, "fourth");
    ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    const QDomNodeList scans = readXml(path).elementsByTagName("Scan");
    ASSERT_EQ(scans.size(), 2);
    const QDomElement s = scans.at(0).toElement();
    EXPECT_EQ(s.attribute("valid"), "false");
    EXPECT_EQ(s.attribute("name"), "third");
    // The matrix is written row by row with 16 decimals; the fourth number is the x shift of 7
    // from the second call.
    EXPECT_TRUE(
        s.firstChildElement("Motion").text().startsWith("1.0000000000000000 0.0000000000000000 "
                                                        "0.0000000000000000 7.0"));
    EXPECT_EQ(scans.at(1).toElement().attribute("name"), "fourth");
    // Scan 4 was only given a name. Without a motion no flag is written, which differs from a flag
    // of false.
    EXPECT_FALSE(scans.at(1).toElement().hasAttribute("valid"));
}

TEST(ZybFile, DuplicatesKeepTheLastAndLinksAreBroken)
{
    auto a = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    auto b = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    auto c = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    auto d = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    // The shared uuid makes d a duplicate of a.
    d->setUuid(a->getUuid());
    auto child = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    auto grandChild = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    std::weak_ptr<Element> weakChild = child;
    {
        // The inner block ends the handler's life before the links are checked, because the
        // handler breaks them when it is destroyed.
        ZybFileHandler zyb;
        zyb.elements = {a, b, c, d};
        // The return value is the number removed. The earlier a goes and the later d stays, which
        // leaves b, c and d.
        EXPECT_EQ(zyb.removeDuplicateElements(), 1);
        ASSERT_EQ(zyb.elements.size(), 3);
        EXPECT_EQ(zyb.elements.last(), d);
        d->addChild(child);
        child->addChild(grandChild);
        child.reset();
    }
    EXPECT_EQ(d->getChildList().size(), 1); // the top element keeps its list
    // The link one level further down is gone: grandChild no longer has a parent.
    EXPECT_TRUE(grandChild->getParentList().isEmpty());
}

// --- Layers and tiles -----------------------------------------------------------------

TEST(ZybLayers, NewLayerAndActivation)
{
    TempFolder dir;
    ZybFileHandler zyb(dir.file("l.zyb"));
    // Only the index just past the last layer creates one. With no layers that is 0, so 1 would
    // leave a gap and is refused, as is a negative index.
    EXPECT_FALSE(zyb.setActiveLayer(1));
    EXPECT_FALSE(zyb.setActiveLayer(-1));
    ASSERT_TRUE(zyb.setActiveLayer(0));
    EXPECT_EQ(zyb.getLayerCount(), 1);
    // A new layer starts with type 0, projection 64 and an identity matrix.
    EXPECT_EQ(zyb.getLayerType(), 0u);
    EXPECT_EQ(zyb.getProjection(), 64);
    EXPECT_EQ(cv::norm(zyb.getProjectionMatrix(), cv::Mat_<double>::eye(4, 4)), 0);
    zyb.setLayerType(0x4);
    ASSERT_TRUE(zyb.setActiveLayer(1));
    zyb.setLayerType(0x100);
    EXPECT_TRUE(zyb.setActiveLayerType(0x4));
    // A search without a match returns false and leaves the last layer active: the type then reads
    // 0x100, not the 0x4 selected just before. Callers must check the result before they use the
    // setters.
    EXPECT_FALSE(zyb.setActiveLayerType(3));
    EXPECT_EQ(zyb.getLayerType(), 0x100u);
    EXPECT_FALSE(zyb.setActiveLayerType(1));
    // Layers kept by sections in the annotation list are no layers of the file.
    auto section = ElementFactory::getInstance()->createElement(ElementType::Section);
    zyb.elements = {section};
    ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    ZybFileHandler read(dir.file("l.zyb"));
    EXPECT_EQ(read.getLayerCount(), 2);
    EXPECT_EQ(read.elements.size(), 1);
}

TEST(ZybLayers, ValuesAndColours)
{
    ZybFileHandler zyb;
    ASSERT_TRUE(zyb.setActiveLayer(0));
    zyb.setSize(4, 5);
    // The index runs along v first: u * 5 + v, so 2 * 5 + 3 = 13.
    EXPECT_EQ(zyb.getTileIndex(2, 3), 13);
    zyb.setTileWidth(0.5);
    zyb.setTileResolution(0.005);
    zyb.setMinMaxValue(-1, 2);
    zyb.setScanRange(30);
    zyb.setScanLowHigh(0.25, 0.75);
    double a = 0, b = 0;
    zyb.getMinMaxValue(a, b);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 2);
    zyb.getScanLowHigh(a, b);
    EXPECT_EQ(a, 0.25);
    EXPECT_EQ(b, 0.75);
    EXPECT_EQ(zyb.getTileResolution(), 0.005);
    zyb.setBackColor(QColor(255, 0, 0, 128));
    // Without alpha the colour comes back opaque; the stored alpha of 128 is still there for the
    // call with true.
    EXPECT_EQ(zyb.getBackColor(false), QColor(255, 0, 0));
    EXPECT_EQ(zyb.getBackColor(true), QColor(255, 0, 0, 128));
    zyb.setMixing(0.5f, 0.25f);
    float i = 0, c = 0;
    zyb.getMixing(i, c);
    // 0.5 and 0.25 have exact binary forms, so comparing for equality is sound here.
    EXPECT_EQ(i, 0.5f);
    EXPECT_EQ(c, 0.25f);
    zyb.setThumbnail("./thumb.png");
    EXPECT_EQ(zyb.getThumbnail(false), "./thumb.png");
}

TEST(ZybTiles, CornersPoseBoundsAndPaths)
{
    TempFolder dir;
    const QString path = dir.file("t.zyb");
    ZybFileHandler zyb(path);
    ASSERT_TRUE(zyb.setActiveLayer(0));
    // With two columns of one tile each the index is u * 1 + v, so tile 1 is the right-hand
    // neighbour of tile 0.
    zyb.setSize(2, 1);
    zyb.setTileWidth(512);
    auto p = [](double x, double y) { return cv::Mat((cv::Mat_<double>(4, 1) << x, y, 0, 1)); };
    zyb.setTileCorners(0, p(0, 0), p(512, 512), p(0, 512), p(512, 0));
    // The same square as tile 0, moved by one tile width of 512 in x.
    zyb.setTileCorners(1, p(512, 0), p(1024, 512), p(512, 512), p(1024, 0));
    zyb.setTileFilePath(0, "./t0.png", true);
    zyb.setTileFilePath(1, "/abs/t1.png", false);
    int x0, y0, x1, y1;
    // The extent counts grid cells, not coordinates: columns 0 to 1 and row 0, although the
    // corners reach x = 1024.
    zyb.getTileExtent(x0, y0, x1, y1);
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(x1, 1);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 0);
    ASSERT_TRUE(zyb.saveXMLFile(QString(), false));

    ZybFileHandler read(path);
    // With true, a relative path is resolved against the layout's folder; with false it is
    // returned as stored. An absolute path stays as it is.
    EXPECT_EQ(read.getTileFilePath(0, true), dir.file("t0.png"));
    EXPECT_EQ(read.getTileFilePath(0, false), "./t0.png");
    EXPECT_EQ(read.getTileFilePath(1, true), "/abs/t1.png");
    EXPECT_TRUE(read.getTileFilePath(7, true).isEmpty());
    // The pose is derived from the corners: x and y follow the tile's edges, the third axis points
    // against z, and the x origin is the tile's left edge at 512.
    const cv::Mat_<double> M = read.getTileMotion(1);
    EXPECT_EQ(M(0, 0), 1);
    EXPECT_EQ(M(1, 1), 1);
    EXPECT_EQ(M(2, 2), -1);
    EXPECT_EQ(M(0, 3), 512);
    // lb starts with a known value so that the failed call can be shown to leave its output alone.
    cv::Mat lb = p(9, 9), ru, lu, rb;
    EXPECT_FALSE(read.getTileCorners(5, lb, ru, lu, rb));
    EXPECT_EQ(lb.at<double>(0), 9);

    // Setting the size discards the tiles, even tile 0, which would fit the new grid. Size must
    // therefore be set before corners and paths.
    read.setSize(1, 1);
    EXPECT_FALSE(read.getTileCorners(0, lb, ru, lu, rb));
    read.getTileExtent(x0, y0, x1, y1);
    // With no tiles left the extent is the smallest int, which cannot be mistaken for a cell
    // index.
    EXPECT_EQ(x0, std::numeric_limits<int>::min());
    EXPECT_EQ(y1, std::numeric_limits<int>::min());
}

// The text of a corner and the four values it must read as; w is 1 unless the text gives a fourth
// number.
struct CornerCase
{
    const char *name;
    const char *text;
    double x, y, z, w;
};
class ZybCornerText : public ::testing::TestWithParam<CornerCase>
{
};

TEST_P(ZybCornerText, ReadsAtMostFourValues)
{
    TempFolder dir;
    const CornerCase &c = GetParam();
    const QString path = dir.file("c.zyb");
    // One arg call replaces each %1, so all four corners get the same text.
    QString xml = "<ZYB version=\"3.3\"><Layer><Size u=\"1\" v=\"1\"/><Tile id=\"0\">"
                  "<CornerLeftBottom>%1</CornerLeftBottom><CornerRightUpper>%1</CornerRightUpper>"
                  "<CornerLeftUpper>%1</CornerLeftUpper><CornerRightBottom>%1</CornerRightBottom>"
                  "</Tile></Layer></ZYB>";
    ASSERT_TRUE(writeAll(path, xml.arg(c.text).toUtf8()));
    ZybFileHandler zyb(path);
    cv::Mat lb, ru, lu, rb;
    ASSERT_TRUE(zyb.getTileCorners(0, lb, ru, lu, rb));
    ASSERT_EQ(lb.total(), 4u);
    EXPECT_EQ(lb.at<double>(0), c.x);
    EXPECT_EQ(lb.at<double>(1), c.y);
    EXPECT_EQ(lb.at<double>(2), c.z);
    EXPECT_EQ(lb.at<double>(3), c.w);
}

INSTANTIATE_TEST_SUITE_P(Texts, ZybCornerText,
                         ::testing::Values(CornerCase{"three", "1 2 3", 1, 2, 3, 1},
                                           CornerCase{"four", "1 2 3 4", 1, 2, 3, 4},
                                           CornerCase{"seven", "1 2 3 4 5 6 7", 1, 2, 3, 4},
                                           CornerCase{"empty", "", 0, 0, 0, 1},
                                           CornerCase{"notNumbers", "a b", 0, 0, 0, 1}),
                         vyxtest::CaseName());

TEST(ZybLayers, SectionFromTheLayoutLayer)
{
    ZybFileHandler zyb;
    ASSERT_TRUE(zyb.setActiveLayer(0));
    // The type is set on purpose to one that getLayoutSettings does not look for, to reach its
    // fallback.
    zyb.setLayerType(0x4);
    zyb.setProjection(16);
    zyb.setTileWidth(5);
    zyb.setTileResolution(0.005);
    zyb.setScanRange(42);
    zyb.setBackColor(QColor(1, 2, 3, 4));
    zyb.setMixing(0.5f, 0.25f);
    auto s = zyb.getLayoutSettings(); // no layout layer: the last layer serves
    ASSERT_TRUE(s);
    // The layer's projection becomes the section's view, and the section's own projection follows
    // from it: view 16 gives 1, the same pair as the front view in KtpLayoutSettingsTest.
    EXPECT_EQ(s->getViewProjection(), 16);
    EXPECT_EQ(s->getTileRes(), 0.005);
    EXPECT_EQ(s->getImgTileSize(), 5);
    EXPECT_EQ(s->getScanRangeMax(), 42);
    EXPECT_EQ(s->getBackground(), QColor(1, 2, 3, 4));
    EXPECT_EQ(s->getMixRefl(), 0.5);
    EXPECT_EQ(s->getMixColor(), 0.25);
    EXPECT_EQ(s->getStatus(), 2);
    EXPECT_EQ(s->getProjection(), 1);
}

TEST(ZybFile, CreateAndRemoveWithFolders)
{
    TempFolder dir;
    // The dot inside the name matters: only the last ending is cut off, so the folders are
    // v.rev_results and v.rev_info.
    const QString path = dir.file("v.rev.zyb");
    ASSERT_TRUE(ZybFileHandler::createZybFile(path, true, true));
    // A leftover tile, to show that creating the layout again empties the results folder.
    ASSERT_TRUE(writeAll(dir.file("v.rev_results/tile.png"), "x"));
    {
        ZybFileHandler zyb(path);
        // Puts a layer into the file, so that its absence further down proves the second create
        // wrote a fresh layout over the old one.
        zyb.setActiveLayer(0);
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    }
    ASSERT_TRUE(ZybFileHandler::createZybFile(path, true, true));
    EXPECT_TRUE(QDir(dir.file("v.rev_results")).isEmpty());
    EXPECT_TRUE(QDir(dir.file("v.rev_info")).exists());
    EXPECT_TRUE(readXml(path).documentElement().firstChildElement("Layer").isNull());
    ASSERT_TRUE(ZybFileHandler::removeZybFile(path, true));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(dir.file("v.rev_results")));
}

TEST(ZybFile, SaveHonoursTheAbsolutePathSwitch)
{
    TempFolder dir;
    const QString path = dir.file("p.zyb");
    for (const bool absolute : {false, true}) {
        ZybFileHandler zyb(path);
        auto section = std::dynamic_pointer_cast<ElementBaseSection>(
            ElementFactory::getInstance()->createElement(ElementType::Section));
        section->setOutputFile(dir.file("out/a.zyb"));
        // In the second round the handler has already loaded the section saved in the first. The
        // assignment replaces it, so the path read below belongs to this round.
        zyb.elements = {section};
        ASSERT_TRUE(zyb.saveXMLFile(QString(), absolute));
        EXPECT_FALSE(section->isAbsolutePaths()); // restored after the save
        const QString stored = readXml(path)
                                   .documentElement()
                                   .firstChildElement("Annotation")
                                   .firstChildElement("Element")
                                   .firstChildElement("Process")
                                   .firstChildElement("FilePath")
                                   .text();
        // The switch decides how the path is stored: in full, or relative to the layout's folder
        // as out/a.zyb.
        EXPECT_EQ(stored, absolute ? dir.file("out/a.zyb") : QString("out/a.zyb")) << absolute;
    }
}

namespace {

// A layout whose annotation or tile grid was damaged or made to harm.
struct HostileLayoutCase
{
    const char *name;
    const char *from;
    const char *to;
};

class HostileLayout : public ::testing::TestWithParam<HostileLayoutCase>
{
};

} // namespace

// Every element reader checks sizes before it reshapes: the layout opens, an
// element that cannot be read is kept as it stands, the loaded sections can
// be used, and a save loses no annotation.
TEST_P(HostileLayout, OpensAndKeepsEveryAnnotation)
{
    TempFolder dir;
    QString text = QString::fromLatin1(OLD_LAYOUT).arg(QLatin1String("3.3"));
    // A fragment that no longer occurs in the template would be replaced nowhere, and the case
    // would pass on an undamaged layout.
    ASSERT_TRUE(text.contains(QLatin1String(GetParam().from)));
    text.replace(QLatin1String(GetParam().from), QLatin1String(GetParam().to));
    const QString path = dir.file("hostile.zyb");
    ASSERT_TRUE(writeAll(path, text.toUtf8()));
    // Taken from the damaged file itself, before a handler sees it, as the list that the save has
    // to reproduce.
    const QStringList before = annotationNames(path);

    ZybFileHandler zyb;
    ASSERT_TRUE(zyb.readXMLFile(path));
    for (const auto &e : qAsConst(zyb.elements)) {
        if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(e)) {
            // A loaded section must have a full 4 x 4 motion, 16 values, whatever its faces looked
            // like in the file.
            EXPECT_EQ(section->getSectionMotion().total(), 16u);
        }
    }
    const QString out = dir.file("out.zyb");
    ASSERT_TRUE(zyb.saveXMLFile(out, false));
    EXPECT_EQ(annotationNames(out), before);
}

// Points and faces need four values; the cases give one, two, three or five. The single value case
// also lacks the size attributes, so the reader cannot rely on them being there.
INSTANTIATE_TEST_SUITE_P(
    Damages, HostileLayout,
    ::testing::Values(
        HostileLayoutCase{"webPointOfFiveValues", R"(<Point3d id="0">0 0 0 1</Point3d>)",
                          R"(<Point3d id="0">0 0 0 1 7</Point3d>)"},
        HostileLayoutCase{"webPointOfTwoValues", R"(<Point3d id="2">5 5 0 1</Point3d>)",
                          R"(<Point3d id="2">5 5</Point3d>)"},
        HostileLayoutCase{"sectionFaceOfTwoValues",
                          R"(<PX rows="4" cols="1" type="double">1 0 0 1</PX>)",
                          R"(<PX rows="2" cols="1" type="double">1 0</PX>)"},
        HostileLayoutCase{"sectionFaceOfOneValue",
                          R"(<NY rows="4" cols="1" type="double">0 0 -20 1</NY>)", R"(<NY>7</NY>)"},
        HostileLayoutCase{"sectionFaceOfThreeValues",
                          R"(<PZ rows="4" cols="1" type="double">0 3 0 1</PZ>)",
                          R"(<PZ rows="3" cols="1" type="double">0 3 0</PZ>)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Tile ids come from the grid's size in the file: one beyond an int names no
// tile, and setting a tile under it creates nothing.
TEST(ZybFile, TileIndexBeyondAnIntNamesNoTile)
{
    TempFolder dir;
    QString text = QString::fromLatin1(OLD_LAYOUT).arg(QLatin1String("3.3"));
    // The row count is 2^30, so column u starts at u * 2^30 and the index passes the int range
    // from column 2 on.
    text.replace(QLatin1String(R"(<Size u="1" v="1"/>)"),
                 QLatin1String(R"(<Size u="4" v="1073741824"/>)"));
    const QString path = dir.file("grid.zyb");
    ASSERT_TRUE(writeAll(path, text.toUtf8()));
    ZybFileHandler zyb;
    ASSERT_TRUE(zyb.readXMLFile(path));
    EXPECT_EQ(zyb.getTileIndex(0, 7), 7);
    // 1 * 1073741824 + 5 = 1073741829 still fits an int.
    EXPECT_EQ(zyb.getTileIndex(1, 5), 1073741829);
    // 3 * 1073741824 + 5 = 3221225477 is above 2147483647; the result is -1 and not a wrapped
    // number that might name another tile.
    EXPECT_EQ(zyb.getTileIndex(3, 5), -1);
    // Passing the -1 straight on must be harmless: no tile is created, so the path does not appear
    // in the saved file.
    zyb.setTileFilePath(zyb.getTileIndex(3, 5), QStringLiteral("./far.png"), true);
    const QString out = dir.file("out.zyb");
    ASSERT_TRUE(zyb.saveXMLFile(out, false));
    EXPECT_FALSE(readAll(out).contains("far.png"));
}
