// The web export of a synthetic project: the folder tree in each panorama
// mode, the map's markers, hostile scan names, the shift file, the report,
// failures that must fail the run, the clean-up of earlier exports and the
// pages in a browser.

#include "WebExportFixture.h"

#include "ElementStore.h"
#include "OpenProject.h"
#include "PanoTask.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "WebTask.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

using namespace webtest;

namespace {

// Gives a test an opened project and the paths of its export. SetUp asks the virtual scans() what
// to build, so a derived fixture changes the project by overriding that one method, and a test
// only adjusts project.web before runExport.
class WebExportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { loadReaders(); }

    void SetUp() override
    {
        QString error;
        // A fatal failure here makes the test framework skip the test body; TearDown still runs
        // and clears the open project.
        ASSERT_TRUE(makeProject(dir.path(), scans(), project, error)) << error.toStdString();
        out = dir.file("out");
        // The data folder sits beside the main page and is named after it: site.html gives
        // site_web.
        data = out + QStringLiteral("/site_web");
    }

    void TearDown() override { closeProject(); }

    virtual QList<ScanSpec> scans() const { return standardScans(); }

    QString page(const QString &relative) const
    {
        return QString::fromUtf8(readAll(out + QLatin1Char('/') + relative));
    }

    // Declared first and so destroyed last: project drops its references to the index and the
    // element before the folder goes.
    TempFolder dir;
    Project project;
    QString out;
    QString data;
};

// One panorama mode with the files that must and must not exist after the run, as paths relative
// to the output folder. The name becomes the suffix of the test's name.
struct ModeCase
{
    const char *name;
    // The value for setPanoViewType: 0 no panoramas, 1 planar, 2 bubble, 3 point clouds.
    int mode;
    QStringList files;
    QStringList absent;
};

class ExportModes : public WebExportTest, public ::testing::WithParamInterface<ModeCase>
{
};

// Runs one export per mode and checks, in turn, the mode's own files, the map script, and the
// escaping of names in script and HTML. The parts after the mode blocks hold in the four modes
// alike, except where tc.mode is asked.
TEST_P(ExportModes, WriteTheirPageTree)
{
    const ModeCase &tc = GetParam();
    project.web->setPanoViewType(tc.mode);
    ASSERT_TRUE(runExport(project.web));
    // The run may change the mode on the element, as it does when only cube scans are used; with
    // ordinary scans it has to stay.
    EXPECT_EQ(project.web->getPanoViewType(), tc.mode);

    // Section tiles are filed as level/column/row. The layout is wider than one tile but not
    // higher, so level 1 has columns 0 and 1 and only row 0.
    const QStringList common = {"site.html",
                                "site.pdf",
                                "site_web/layoutOnly.html",
                                "site_web/layoutFrame.html",
                                "site_web/js/layoutLeaflet.js",
                                "site_web/js/leaflet.js",
                                "site_web/thumbnail.png",
                                "site_web/sections/section_1/0/0/0.png",
                                "site_web/sections/section_1/1/1/0.png"};
    for (const QString &file : common + tc.files)
        EXPECT_TRUE(QFileInfo::exists(out + QLatin1Char('/') + file)) << file.toStdString();
    for (const QString &file : tc.absent)
        EXPECT_FALSE(QFileInfo::exists(out + QLatin1Char('/') + file)) << file.toStdString();
    if (tc.mode == 2) {
        // The player configuration: 25 lines ended by CR LF, the image line
        // naming the web copy.
        const QByteArray xml = readAll(data + QStringLiteral("/scanpano1.xml"));
        EXPECT_EQ(xml.count("\r\n"), 25);
        EXPECT_TRUE(xml.contains("\r\n        <image path=\"panos/1.png\"/>\r\n"));
        EXPECT_TRUE(page(QStringLiteral("site_web/panoWebGL_1.html"))
                        .contains(QStringLiteral("panos/1.png")));
        EXPECT_EQ(
            QImage(data + QStringLiteral("/iApple/vr5_1/vr_files/cube_faces/480_0.jpg")).width(),
            480);
    }
    if (tc.mode == 3) {
        // The room of scan 1 around its position (40, 20, 12) in the project.
        const QJsonObject cloud =
            QJsonDocument::fromJson(
                readAll(data + QStringLiteral("/pointclouds/pointcloud_1/cloud.js")))
                .object();
        // The written scan is a grid of 24 by 72, so a cloud with 100 points or fewer would have
        // lost most of it.
        EXPECT_GT(cloud.value(QStringLiteral("points")).toInt(), 100);
        const QJsonObject box = cloud.value(QStringLiteral("tightBoundingBox")).toObject();
        // The room reaches 3 m to lower x, 5 m to upper y and 2.5 m up from the scanner, so the
        // box should start at x = 37 and end at y = 25 and z = 14.5, each within half a metre.
        EXPECT_NEAR(box.value(QStringLiteral("lx")).toDouble(), 40 - 3, 0.5);
        EXPECT_NEAR(box.value(QStringLiteral("uy")).toDouble(), 20 + 5, 0.5);
        EXPECT_NEAR(box.value(QStringLiteral("uz")).toDouble(), 12 + 2.5, 0.5);
    }
    // 320 by 160 layout pixels: two zoom levels, nothing of the empty half.
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/sections/section_1/2")));
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/sections/section_1/1/0/1.png")));

    // Heights 10, 12 and 20 m: the lowest, the one a fifth up and the top.
    const QString script = page(QStringLiteral("site_web/js/layoutLeaflet.js"));
    // Marker positions are written as [y, x], the latitude and longitude order of Leaflet: scan 1
    // at x = 40, y = 20 becomes [20, 40]. The icon follows the height, from marker1 for the lowest
    // scan to marker12 for the highest.
    EXPECT_TRUE(
        script.contains(QStringLiteral("var scan0 = L.marker([10.0000,10.0000],{icon: marker1,")));
    EXPECT_TRUE(
        script.contains(QStringLiteral("var scan1 = L.marker([20.0000,40.0000],{icon: marker3,")));
    EXPECT_TRUE(
        script.contains(QStringLiteral("var scan2 = L.marker([30.0000,70.0000],{icon: marker12,")));
    EXPECT_TRUE(script.contains(QStringLiteral("\tvar map_rows = 160.0000000000000000;\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("var startPano = 0;")));
    EXPECT_TRUE(script.contains(QStringLiteral("var panoType = %1;").arg(tc.mode)));
    // Names stay text wherever they go.
    EXPECT_TRUE(script.contains(
        QStringLiteral("title: 'Nord \\\"A\\\" \\x3C/script\\x3E\\x3Cb\\x3Ex - Z=")));
    EXPECT_TRUE(script.contains(QStringLiteral("title: 'O\\'Brien \\x26 Co - Z=12.000 [m]'")));
    const QString main = page(QStringLiteral("site.html"));
    // In HTML the same kind of text needs entities instead, and the line break of the comment
    // turns into a br element.
    EXPECT_TRUE(main.contains(QStringLiteral("Hall &lt;7&gt; &amp; &quot;yard&quot;")));
    EXPECT_TRUE(main.contains(QStringLiteral("first line<br>&lt;/script&gt;second")));
    // Only the first view stays open without panoramas; the page's own
    // script passes over it.
    EXPECT_EQ(QString(main)
                  .remove(QStringLiteral("???Mireveld_FirstFile???"))
                  .contains(QStringLiteral("???Mireveld_")),
              false);
    for (const QString &list :
         {QStringLiteral("site_web/hpanolist.html"), QStringLiteral("site_web/vpanolist.html")}) {
        // Mode 0 has no panorama lists to look into here; with no panoramas it takes a custom
        // drawing to bring them.
        if (tc.mode == 0)
            continue;
        const QString text = page(list);
        EXPECT_FALSE(text.contains(QStringLiteral("</script><b>"))) << list.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("O&#39;Brien &amp; Co"))) << list.toStdString();
    }
    // Compared in both directions: the layout-only page opens by itself without panoramas and must
    // not do so in the other modes.
    EXPECT_EQ(main.contains(QStringLiteral("window.open ('site_web/layoutOnly.html'")),
              tc.mode == 0);
}

// The absent lists keep the modes apart: the local web server and site.bat belong to the bubble
// and point cloud exports only, and planar tiles must not turn up in a bubble export. A new mode
// needs a case with both lists.
INSTANTIATE_TEST_SUITE_P(
    Panoramas, ExportModes,
    ::testing::Values(
        ModeCase{"none", 0, {}, {"site_web/pano_0.html", "site.bat", "usbwebserver"}},
        ModeCase{"planar",
                 1,
                 {"site_web/pano_0.html", "site_web/pano_2.html",
                  "site_web/panos/PanoTiles_1/0/0/0.png", "site_web/panos/0_th.png",
                  "site_web/hpanolist.html", "site_web/vpanolist.html"},
                 {"site.bat", "usbwebserver", "site_web/panoWebGL_0.html"}},
        ModeCase{"bubble",
                 2,
                 {"site_web/pano_1.html", "site_web/panoWebGL_1.html", "site_web/panoFlash_1.html",
                  "site_web/scanpano1.xml", "site_web/panos/1.png",
                  "site_web/iApple/vr5_1/index.html",
                  "site_web/iApple/vr5_1/vr_files/cube_faces/480_5.jpg", "site.bat",
                  "usbwebserver/serve.sh"},
                 {"site_web/panos/PanoTiles_1"}},
        ModeCase{"pointcloud",
                 3,
                 {"site_web/pointclouds/pointcloud_0.html",
                  "site_web/pointclouds/pointcloud_2.html", "site_web/pointclouds/data.json",
                  "site_web/pointclouds/pointcloud_1/cloud.js",
                  "site_web/pointclouds/pointcloud_1/data/r/r.bin", "site_web/hpanolist.html",
                  "site.bat", "usbwebserver/serve.sh"},
                 {"site_web/pano_0.html", "site_web/pointclouds/pointcloud_cube.html"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WebExportTest, PlanarThumbnailsAreExactlyTheListSize)
{
    project.web->setPanoViewType(1);
    // With the report switched off the run must leave no site.pdf, which is checked below.
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    const QImage thumb(data + QStringLiteral("/panos/2_th.png"));
    // Twice as wide as high, like the panorama itself, so nothing is cut or padded.
    EXPECT_EQ(thumb.size(), QSize(170, 85));
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/site.pdf")));
    // The strip links the pages that exist, each scan once by name.
    const QString strip = page(QStringLiteral("site_web/vpanolist.html"));
    // Three scans, three names: a count above 3 would mean a scan listed twice.
    EXPECT_EQ(strip.count(QStringLiteral("class=\"panolistnames\"")), 3);
    EXPECT_LT(strip.indexOf(QStringLiteral("pano_0.html")),
              strip.indexOf(QStringLiteral("pano_1.html")));
}

// With one scan the lowest and the highest height are the same, so the height range is zero and no
// fraction of it can choose an icon. The id 5 also shows that ids need not start at 0.
class SingleScan : public WebExportTest
{
protected:
    QList<ScanSpec> scans() const override { return {{5, QStringLiteral("Solo"), 20, 20, 3.0}}; }
};

// marker7 lies in the middle of the twelve icons and is the expected choice when the heights do
// not differ.
TEST_F(SingleScan, MarkerTakesTheMiddleColour)
{
    project.web->setPanoViewType(0);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    EXPECT_TRUE(page(QStringLiteral("site_web/js/layoutLeaflet.js"))
                    .contains(QStringLiteral("{icon: marker7, title: 'Solo - Z=3.000 [m]'}")));
}

// The last value, dataType 2, makes makeProject mark both scans as cubes in the index, which
// leaves the export no scan for a planar panorama.
class CubeScans : public WebExportTest
{
protected:
    QList<ScanSpec> scans() const override
    {
        return {{0, QStringLiteral("cube a"), 10, 10, 1.0, 2},
                {1, QStringLiteral("cube b"), 20, 20, 1.0, 2}};
    }
};

TEST_F(CubeScans, PlanarExportOfOnlyCubeScansShowsNoPanoramas)
{
    project.web->setPanoViewType(1);
    project.web->setExportType(7, false);
    // Having nothing to show is no error: the run succeeds and falls back to an export without
    // panoramas.
    ASSERT_TRUE(runExport(project.web));
    // The fallback is written back to the element, so a caller reads the mode that was really
    // exported.
    EXPECT_EQ(project.web->getPanoViewType(), 0);
    const QString script = page(QStringLiteral("site_web/js/layoutLeaflet.js"));
    EXPECT_FALSE(script.contains(QStringLiteral("L.marker(")));
    // -1 stands for no start panorama; 0 would be a valid scan id.
    EXPECT_TRUE(script.contains(QStringLiteral("var startPano = -1;")));
}

// Scans at coordinates in the millions, 20 m apart. A 32-bit float steps by 0.5 at 5432010.25, so
// the quarter metre would not survive in one; this is why the viewer works in a frame moved close
// to the origin.
class FarProject : public WebExportTest
{
protected:
    QList<ScanSpec> scans() const override
    {
        return {{0, QStringLiteral("far \"one\""), 5432010.25, 3210020.5, 100.0},
                {1, QStringLiteral("far two"), 5432030.25, 3210040.5, 102.0}};
    }
};

// The viewer adds the removed offset back from data.json; six significant
// digits would move it by kilometres.
TEST_F(FarProject, ShiftFileGivesTheOffsetBackExactly)
{
    // Node is only needed for the last check, so the test looks it up now but skips only after the
    // other checks have run.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    auto task = WebTask::getInstance();
    project.web->setPanoViewType(3);
    // The amount is for the whole export: 1000 points over two scans give the 500 per cloud
    // expected below.
    project.web->setPointAmount(1000);
    task->setElement(project.web);
    // The page writer is called directly, without a run of the task, so the test itself has to set
    // the element and make the folders it writes to.
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/pointclouds")));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/panos")));
    EXPECT_TRUE(
        task->writeHtmlPanosPC(WebTask::templateRoot() + QStringLiteral("/Mireveld.web"), data));
    // The task is a singleton; taking the element back keeps it from holding this test's project.
    task->setElement(nullptr);
    EXPECT_EQ(project.web->getPointsPerCloud(), 500);
    const QString cloudPage = page(QStringLiteral("site_web/pointclouds/pointcloud_0.html"));
    // The scan name ends up inside a script string, so its quotes have to be escaped.
    EXPECT_TRUE(
        cloudPage.contains(QStringLiteral("\"pointcloud_0/cloud.js\", \"far \\\"one\\\"\"")));
    EXPECT_TRUE(
        cloudPage.contains(QStringLiteral("viewer.scene.view.position.set(10.24, 20.5, 100);")));
    if (node.isEmpty())
        GTEST_SKIP() << "node is not installed";
    QProcess p;
    // After -e there is no script file among the arguments, so process.argv[1] is already the path
    // of data.json.
    p.start(node,
            {QStringLiteral("-e"),
             QStringLiteral("const m = JSON.parse(require('fs').readFileSync(process.argv[1]))"
                            ".projectMotion; process.stdout.write(m.join(' '));"),
             data + QStringLiteral("/pointclouds/data.json")});
    ASSERT_TRUE(p.waitForFinished(30000));
    // Sixteen numbers of a 4 by 4 matrix, column after column: the identity, with the offset in
    // elements 12 to 14. Reading them with node proves that the file parses and that the numbers
    // come back as whole values.
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()),
              QStringLiteral("1 0 0 0 0 1 0 0 0 0 1 0 5432000 3210000 0 1"));
}

// The page places its camera in the shifted frame: the cloud must be there too.
TEST_F(FarProject, CloudsAreWrittenInTheShiftedFrame)
{
    project.web->setPanoViewType(3);
    // A full run this time, since the clouds come from the conversion and not from the page writer
    // tested above.
    ASSERT_TRUE(runExport(project.web));
    const QJsonObject cloud =
        QJsonDocument::fromJson(
            readAll(data + QStringLiteral("/pointclouds/pointcloud_0/cloud.js")))
            .object();
    EXPECT_GT(cloud.value(QStringLiteral("points")).toInt(), 100);
    // Scan 0 stands at (5432010.25, 3210020.5, 100); the shift is (-5432000, -3210000, 0).
    const QJsonObject box = cloud.value(QStringLiteral("tightBoundingBox")).toObject();
    // In the shifted frame the scan stands at (10.25, 20.5, 100), so the expected box starts at x
    // = 7.25 and ends at y = 25.5 and z = 102.5. The height is not shifted.
    EXPECT_NEAR(box.value(QStringLiteral("lx")).toDouble(), 10.25 - 3, 0.5);
    EXPECT_NEAR(box.value(QStringLiteral("uy")).toDouble(), 20.5 + 5, 0.5);
    EXPECT_NEAR(box.value(QStringLiteral("uz")).toDouble(), 100 + 2.5, 0.5);
}

// One way to look at the layout: its projection, the global length unit and the link typed by the
// user, with the script lines and the link address they must lead to.
struct ViewCase
{
    const char *name;
    int projection;
    const char *unit;
    const char *link;
    QStringList scriptHas;
    // The address as it must stand in the href of the main page, which can differ from the link
    // that was entered.
    const char *mainLink;
};

// Does not build on WebExportTest, because the projection must be known when makeProject writes
// the layout and that happens in the test body.
class LayoutViews : public ::testing::TestWithParam<ViewCase>
{
protected:
    static void SetUpTestSuite() { loadReaders(); }
    void TearDown() override
    {
        // The unit is a setting of the whole process. Left at feet or centimetres, it would change
        // the heights in the marker titles of tests that run later.
        ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                     QStringLiteral("meter"));
        closeProject();
    }
    TempFolder dir;
};

TEST_P(LayoutViews, SetTheMapFrameUnitsAndLink)
{
    const ViewCase &tc = GetParam();
    Project project;
    QString error;
    ASSERT_TRUE(makeProject(dir.path(), standardScans(), project, error, tc.projection))
        << error.toStdString();
    // Has to be set before the run, which writes the unit into the titles and the map script.
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                 QString::fromLatin1(tc.unit));
    project.web->setLinkPath(QString::fromLatin1(tc.link));
    project.web->setPanoViewType(0);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    const QString script = QString::fromUtf8(readAll(dir.file("out/site_web/js/layoutLeaflet.js")));
    // On a miss the whole script is printed, since the wrong line is what one needs to see.
    for (const QString &line : tc.scriptHas)
        EXPECT_TRUE(script.contains(line)) << line.toStdString() << "\n" << script.toStdString();
    EXPECT_TRUE(QString::fromUtf8(readAll(dir.file("out/site.html")))
                    .contains(QStringLiteral("href=\"%1\"").arg(QString::fromLatin1(tc.mainLink))));
}

INSTANTIATE_TEST_SUITE_P(
    Views, LayoutViews,
    ::testing::Values(
        ViewCase{"topMeters",
                 1,
                 "meter",
                 "www.example.org",
                 {"\tvar map_resolutionX = 0.2500000000000000;\n",
                  "\tvar map_coordPrefix = \"xy\";", "var unitName = 'meters';",
                  "var areaUnitName = 'sqmeters';", "\tvar map_TopY = 40.0000000000000000;\n"},
                 "http://www.example.org"},
        ViewCase{"leftMirrored",
                 4,
                 "centimeter",
                 "https://example.org/a",
                 {"\tvar map_resolutionX = -0.2500000000000000;\n",
                  "\tvar map_coordPrefix = \"yz\";", "\tvar map_TopX = 0.0000000000000000;\n",
                  "L.marker([10.00,-10.00]", "Z=1200.0 [cm]", "var unitName = 'meters';"},
                 "https://example.org/a"},
        ViewCase{"frontFeet",
                 16,
                 "usft",
                 "ftp://example.org",
                 {"\tvar map_coordPrefix = \"xz\";", "var unitName = 'feet';",
                  "var areaUnitName = 'sqfeet';", "Z=32.808 [usft]'"},
                 "http://ftp://example.org"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two scans with one name but different ids, so that a list keyed by name alone would lose one of
// them.
class TwinNames : public WebExportTest
{
protected:
    QList<ScanSpec> scans() const override
    {
        return {{0, QStringLiteral("Twin"), 10, 10, 1.0}, {1, QStringLiteral("Twin"), 20, 20, 1.0}};
    }
};

// Scans that share a name are each listed; none hides another.
TEST_F(TwinNames, AreBothListed)
{
    project.web->setPanoViewType(1);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    for (const QString &list :
         {QStringLiteral("site_web/hpanolist.html"), QStringLiteral("site_web/vpanolist.html")}) {
        const QString text = page(list);
        // Pages are named by scan id, which is the one thing that tells the twins apart in the
        // lists.
        EXPECT_TRUE(text.contains(QStringLiteral("pano_0.html"))) << list.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("pano_1.html"))) << list.toStdString();
    }
}

// One reason for an export to fail. breakIt is called after SetUp has opened a sound project and
// just before the run, so the damage it does is the only difference from an export that works.
struct FailureCase
{
    const char *name;
    // What the case breaks before the run.
    std::function<void(Project &, const QString &out)> breakIt;
};

class ExportFailures : public WebExportTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(ExportFailures, FailTheRun)
{
    // Set before breakIt so that a case could still override it; planar mode makes the export need
    // the scan elements.
    project.web->setPanoViewType(1);
    GetParam().breakIt(project, out);
    EXPECT_FALSE(runExport(project.web));
    // A false result alone would not tell how the run ended, so the error bit is checked as well.
    EXPECT_TRUE(WebTask::getInstance()->getErrorCode() & 0x800);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ExportFailures,
    ::testing::Values(FailureCase{"scanElementMissing",
                                  [](Project &p, const QString &) {
                                      // The web element still lists scans 0 to 2 as used, but the
                                      // open project now has an empty store in which none of them
                                      // can be found.
                                      auto store = std::make_shared<ElementStore>();
                                      OpenProject::getInstance()->setElementStore(store);
                                      (void)p;
                                  }},
                      FailureCase{"layoutMissing",
                                  [](Project &p, const QString &) {
                                      // The path points into the existing project folder, so only
                                      // the file itself is missing.
                                      p.web->setInputFiles(
                                          {p.folder + QStringLiteral("/absent.zyb")});
                                  }},
                      FailureCase{"reportUnwritable",
                                  [](Project &, const QString &out) {
                                      // The report is first written under this .partial name; a
                                      // folder of that name keeps a file from being opened there.
                                      QDir().mkpath(out + QStringLiteral("/site.pdf.partial"));
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

// A layout tile goes after the export opened the layout: the map's tile tree
// or the report fails as a read does, naming the file, and neither the main
// page nor the report is written, where the tile showed as background.
struct LostTileCase
{
    const char *name;
    // True runs the pages alone and false the report alone, so that a failure belongs to one known
    // reader of the tile.
    bool html;
    // The run's log line at which the tile goes: the template's line (found
    // or not) opens the pages, the report's its own.
    const char *at;
    // The output that must be missing after the failed run, relative to the output folder.
    const char *written;
};

class ExportLostTile : public WebExportTest, public ::testing::WithParamInterface<LostTileCase>
{
};

TEST_P(ExportLostTile, FailsAsAReadAndWritesNoPageOrReport)
{
    const LostTileCase &c = GetParam();
    // One of the layout's 8 by 4 tiles. The assertion below makes sure the name is right;
    // otherwise nothing would be removed and the test would say nothing about a lost tile.
    const QString tile = project.folder + QStringLiteral("/plan_results/L1_3_2.png");
    ASSERT_TRUE(QFileInfo::exists(tile));
    project.web->setPanoViewType(0);
    project.web->setExportType(6, c.html);
    project.web->setExportType(7, !c.html);
    // Set up before the run and kept alive through it, because the tile has to vanish while the
    // export is working, not before it opens the layout.
    OnLogMessage lose(QString::fromLatin1(c.at), [&] { QFile::remove(tile); });
    LogCapture log;
    EXPECT_FALSE(runExport(project.web));
    const quint32 code = WebTask::getInstance()->getErrorCode();
    // Comparing with the whole constant asks for its full bit pattern, so the check also holds if
    // the constant has more than one bit.
    EXPECT_EQ(code & ktdefs::STATUSERROR_FETCH, quint32(ktdefs::STATUSERROR_FETCH))
        << std::hex << code;
    EXPECT_EQ(code & ktdefs::STATUSERROR_SAVE, quint32(ktdefs::STATUSERROR_SAVE))
        << std::hex << code;
    EXPECT_TRUE(log.contains(tile));
    EXPECT_FALSE(QFileInfo::exists(out + QLatin1Char('/') + QLatin1String(c.written)));
    // The unfinished report must be cleared away too, not only kept from getting its final name.
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/site.pdf.partial")));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ExportLostTile,
                         ::testing::Values(LostTileCase{"pages", true, "Template F", "site.html"},
                                           LostTileCase{"report", false, "--------- Export PDF",
                                                        "site.pdf"}),
                         vyxtest::CaseName());

// Another job holds the panorama task: the export fails at once and the
// other job runs to its end, not stopped by the export.
TEST_F(WebExportTest, BusyPanoramaTaskFailsTheExportOnly)
{
    auto pano = PanoTask::getInstance();
    auto group = ElementFactory::getInstance()->createElement(ElementType::Root);
    // Any scan of the open project will do as the pattern for the copies below.
    auto scan = OpenProject::getInstance()->getElementsOfType(ElementType::Scan).first();
    // 400 copies of one scan make the job long enough to be still running when the export asks for
    // the panorama task.
    for (int i = 0; i < 400; ++i) {
        auto copy = std::make_shared<ElementScan>();
        scan->copyTo(copy);
        copy->setPanoLayerTypes(0x100000);
        group->addChild(copy);
    }
    pano->setOutputFiles({});
    pano->setElement(group);
    pano->start();
    ASSERT_TRUE(pano->isRunning());
    // Planar mode is needed here: an export without panoramas has no use for the busy task.
    project.web->setPanoViewType(1);
    EXPECT_FALSE(runExport(project.web));
    EXPECT_TRUE(WebTask::getInstance()->getErrorCode() & 0x800);
    // Asked right after the export returned and before the wait below, as it decides whether the
    // two jobs really overlapped.
    const bool stillRunning = pano->isRunning();
    // The panorama task is shared by the process, so the job has to end before another test can
    // use it.
    while (!pano->wait(25))
        QCoreApplication::processEvents();
    EXPECT_FALSE(pano->getErrorCode() & 0x10) << "the other job was stopped";
    // If the job was already over, the export met a free task and the failure was not put to the
    // test; the result is then reported as skipped.
    if (!stillRunning)
        GTEST_SKIP() << "the panorama job ended before the export looked";
}

TEST_F(WebExportTest, CleanUpKeepsAnotherPagesDataFolder)
{
    project.web->setPanoViewType(0);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    // The state of the first export's folder, which the refused second run must leave exactly as
    // it is.
    const auto first = snapshot(data);

    // site.old.html has the same data folder name; its export must not take
    // site.html's folder away.
    project.web->setOutputFile(out + QStringLiteral("/site.old.html"));
    // The run is refused as a whole instead of mixing the files of two pages in one folder.
    EXPECT_FALSE(runExport(project.web));
    EXPECT_EQ(snapshot(data), first);

    // Its own earlier export is replaced.
    project.web->setOutputFile(out + QStringLiteral("/site.html"));
    ASSERT_TRUE(runExport(project.web));
    EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/js/layoutLeaflet.js")));
}

TEST_F(WebExportTest, ThumbnailAndLogoFitTheirBoxes)
{
    // Too high and too wide on purpose: 1000 by 300 goes to about 667 by 200 for the height and
    // then to 400 by 120 for the width, so both limits take part.
    QImage logo(1000, 300, QImage::Format_RGB32);
    logo.fill(Qt::blue);
    ASSERT_TRUE(logo.save(dir.file("logo.png")));
    project.web->setLogoPath(dir.file("logo.png"));
    project.web->setPanoViewType(0);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    // 320 by 160 layout pixels halved until both sides are under a tile.
    EXPECT_EQ(QImage(data + QStringLiteral("/thumbnail.png")).size(), QSize(160, 80));
    // At most 200 high, then at most 400 wide.
    const QImage shown(data + QStringLiteral("/basestyle/logo.png"));
    EXPECT_EQ(shown.size(), QSize(400, 120));
    // The centre pixel shows that the picture was scaled and not just a canvas of the right size
    // written.
    EXPECT_EQ(shown.pixelColor(200, 60), QColor(Qt::blue));
}

TEST_F(WebExportTest, CustomFileThatCannotBeCopiedStaysOnTheElement)
{
    // The upper-case ending checks that a drawing is recognised whatever the case of its suffix,
    // and that the copy keeps its name.
    writeAll(dir.file("Plan.SVG"), "<svg xmlns='http://www.w3.org/2000/svg'/>");
    // The second file lies in a folder that does not exist, so it cannot be copied.
    const QStringList files = {dir.file("Plan.SVG"), dir.file("gone/walk.mp4")};
    project.web->setCustomFiles(files);
    project.web->setPanoViewType(0);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));
    // The element keeps both paths, so a file that is out of reach today is not dropped from the
    // user's settings.
    EXPECT_EQ(project.web->getCustomFiles(), files);
    EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/customData/Plan.SVG")));
    EXPECT_TRUE(page(QStringLiteral("site_web/svg_0.html"))
                    .contains(QStringLiteral("customData/Plan.SVG")));
    // No page is made for a file that was not copied, as it would lead to nothing.
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/video_0.html")));
    // A drawing makes the lists even without panoramas; the layout-only
    // page is not forced.
    EXPECT_TRUE(
        page(QStringLiteral("site_web/hpanolist.html")).contains(QStringLiteral("svg_0.html")));
    EXPECT_FALSE(page(QStringLiteral("site.html")).contains(QStringLiteral("window.open")));
}

} // namespace

namespace {

// Returns what the tool wrote to standard output. A tool that does not start or is not done within
// 60 seconds gives an empty string, so a caller's search for a text fails instead of hanging.
QString runTool(const QString &tool, const QStringList &args)
{
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(60000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A paper format with the page size in the words of pdfinfo, in points of 1/72 inch: letter is 11
// by 8.5 inches, which gives 792 x 612.
struct PaperCase
{
    const char *name;
    int format;
    const char *pageSize;
};

class ReportPapers : public WebExportTest, public ::testing::WithParamInterface<PaperCase>
{
};

// Makes the report alone and reads it back with the poppler tools: size and page count first, then
// the text, then the pixels of the layout page.
TEST_P(ReportPapers, WriteTheLayoutToScale)
{
    const PaperCase &tc = GetParam();
    // pdfinfo stands for the whole package; pdftotext and pdftoppm come with it.
    if (QStandardPaths::findExecutable(QStringLiteral("pdfinfo")).isEmpty())
        GTEST_SKIP() << "poppler-utils are not installed";
    project.web->setPanoViewType(1);
    project.web->setExportType(6, false);
    project.web->setPaperFormat(tc.format);
    ASSERT_TRUE(runExport(project.web));
    const QString pdf = out + QStringLiteral("/site.pdf");
    // With the pages switched off, the report must not leave their data folder behind.
    EXPECT_FALSE(QFileInfo::exists(data));

    const QString info = runTool(QStringLiteral("pdfinfo"), {pdf});
    EXPECT_TRUE(info.contains(QString::fromLatin1(tc.pageSize))) << info.toStdString();
    // Front, layout information, layout, one table page, three panoramas.
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+7\\n"))))
        << info.toStdString();

    const QString text = runTool(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
    EXPECT_TRUE(text.contains(QStringLiteral("Scan 3"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("O'Brien & Co")));
    EXPECT_TRUE(text.contains(QStringLiteral("Layout Information")));
    if (tc.format == 4) {
        // 80 m over 267 mm of paper: 1 : 299.3, rounded up to 1 : 300.
        EXPECT_TRUE(text.contains(QStringLiteral("A4 Scale 1:300"))) << text.toStdString();
    }

    // The layout page is drawn, not left white.
    const QString prefix = dir.file("page");
    // Draws page 3 only, the layout, at 20 dots per inch, which is enough to tell ink from white
    // and quick even for A0.
    runTool(QStringLiteral("pdftoppm"),
            {QStringLiteral("-r"), QStringLiteral("20"), QStringLiteral("-f"), QStringLiteral("3"),
             QStringLiteral("-l"), QStringLiteral("3"), QStringLiteral("-png"), pdf, prefix});
    // The tool adds the page number to the prefix with a width of its own choosing, so the file is
    // found by pattern; exactly one match shows that a single page was drawn.
    const QStringList pages = QDir(dir.path()).entryList({QStringLiteral("page*.png")});
    ASSERT_EQ(pages.size(), 1);
    const QImage image(dir.file(pages.first()));
    ASSERT_FALSE(image.isNull());
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 200;
    // More than a twentieth of the page must be darker than grey 200. An A4 page has about 234 by
    // 165 pixels here, so roughly 1900 of them; text and a frame alone should not be taken for the
    // layout.
    EXPECT_GT(dark, image.width() * image.height() / 20);
}

// The sizes are wider than high: the report is laid out in landscape on each of the three papers.
INSTANTIATE_TEST_SUITE_P(Formats, ReportPapers,
                         ::testing::Values(PaperCase{"a4", 4, "842 x 595 pts (A4)"},
                                           PaperCase{"a0", 0, "3370 x 2384 pts (A0)"},
                                           PaperCase{"letter", 6, "792 x 612 pts (letter)"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The six faces are written on six threads from a list the caller still
// holds; touching it there must not tear the caller's copy.
TEST(CubicPanorama, FacesFromASharedListOnSixThreads)
{
    TempFolder dir;
    // A tiny panorama, twice as wide as high, keeps the many rounds below short.
    QImage pano(64, 32, QImage::Format_RGB888);
    pano.fill(Qt::darkCyan);
    const QString panoPath = dir.file("pano.png");
    ASSERT_TRUE(pano.save(panoPath));
    // Copies of a Qt list share their data until one is changed, and even a non-const access
    // counts as a change. The same list goes into each round, so the threads work next to a copy
    // that is still in use.
    QStringList faces;
    for (int k = 0; k < 6; ++k)
        faces << dir.file(QStringLiteral("face_%1.jpg").arg(k));
    // A clash between threads shows up only now and then, so one round would prove little; 200
    // give it a fair chance to appear.
    for (int round = 0; round < 200; ++round)
        ASSERT_TRUE(WebTask::generateCubicPano(panoPath, faces));
    // The file names must have survived the rounds as well: each of the six is read back from the
    // caller's list.
    for (const QString &face : faces)
        EXPECT_FALSE(QImage(face).isNull()) << face.toStdString();
}

} // namespace
