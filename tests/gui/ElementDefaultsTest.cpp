// New elements of an open project: output files numbered past the files on
// disk and the elements of the model, names, and the virtual scan's number;
// the 3D grid fitted to the project and the geo-reference shift, also as a
// layout view takes it off.

#include "ProjectOperationsFixture.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGrid.h"
#include "elements/ElementMerger.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/ElementWeb.h"
#include "foundation/ktdefsHelper.h"
#include "items2d/Viewer2dVisBase.h"
#include "views/MVCViewer2d.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace projectfixture;

namespace {

// The element comes back outside any model and before initElement, so a test can still set
// projection, type or output, on which the defaults depend.
std::shared_ptr<Element> create(int type)
{
    return ElementFactory::getInstance()->createElement(type);
}

// An empty string means either that the element is not processable or that it has no output file
// yet; callers can't tell the two apart.
QString outputOf(const std::shared_ptr<Element> &e)
{
    auto p = std::dynamic_pointer_cast<ElementProcessable>(e);
    return p ? p->getOutputFile() : QString();
}

// One element to initialise: made by make, after prepare has set up the
// project; its output file relative to the project's results folder and its
// name afterwards.
struct DefaultsCase
{
    const char *name;
    // Runs once the project is open but before make, so it can use the project's folders and fill
    // the model.
    std::function<void(KtpFileHandler &, MVCModelBase &)> prepare;
    std::function<std::shared_ptr<Element>(MVCModelBase &)> make;
    // Empty when the element must end up without an output file.
    const char *output;
    const char *elementName;
};

// Serves both TEST_P and TEST_F. Only the TEST_P body may call GetParam(), as a plain TEST_F has
// no parameter.
class ElementDefaults : public OpenProjectTest, public ::testing::WithParamInterface<DefaultsCase>
{
};

// Projection 1 has to be set before initElement: with it a section becomes Section_0, without it
// the side_layout case expects Layout_0.
std::shared_ptr<Element> topSection(MVCModelBase &)
{
    auto e = create(ElementType::Section);
    e->setProjection(1);
    return e;
}

void nothing(KtpFileHandler &, MVCModelBase &)
{}

void touch(const QString &path)
{
    // WriteOnly creates the file and leaves it empty, cutting off any content it had. A failed
    // assertion returns from this helper only; the calling test carries on.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// An element of the model that holds the file as its output.
void holding(MVCModelBase &model, const QString &file, bool processable)
{
    auto e = create(ElementType::CloudExport);
    auto p = std::dynamic_pointer_cast<ElementProcessable>(e);
    p->setOutputFile(file);
    // The flag decides whether the path counts as taken: the same file name pushes a new section
    // to number 1 when true and leaves it number 0 when false.
    p->setProcessable(processable);
    model.addElement(e, false);
}

TEST_P(ElementDefaults, TakesTheFirstFreeNumberOfItsType)
{
    open(false);
    // The order matters: prepare must occupy its numbers before initElement looks for a free one,
    // and make may rely on what prepare added.
    GetParam().prepare(*ktp, *model);
    const std::shared_ptr<Element> e = GetParam().make(*model);
    pm()->initElement(e);
    const QString results = ktp->getResultFolder();
    const QString output = outputOf(e);
    // An empty expectation needs its own branch, since joining it to the results folder would give
    // the folder's path instead of an empty string.
    if (QString(GetParam().output).isEmpty())
        EXPECT_EQ(output, QString());
    else
        EXPECT_EQ(output, results + GetParam().output);
    EXPECT_EQ(e->getName(), GetParam().elementName);
}

// Each row expects the number in the file name and in the element name to agree. In
// same_base_name_on_disk a .png blocks a .zyb: the extension is ignored, so Section_0.png makes
// the next section Section_1.
const DefaultsCase kDefaults[] = {
    {"first_section", nothing, topSection, "Orthophotos/Section_0.zyb", "Section_0"},
    {"side_layout", nothing, [](MVCModelBase &) { return create(ElementType::Section); },
     "Orthophotos/Layout_0.zyb", "Layout_0"},
    {"same_base_name_on_disk",
     [](KtpFileHandler &k, MVCModelBase &) { touch(k.getOrthoFolder() + "Section_0.png"); },
     topSection, "Orthophotos/Section_1.zyb", "Section_1"},
    {"held_by_an_element",
     [](KtpFileHandler &k, MVCModelBase &m) {
         // No such file is written to disk here, so only the element in the model can move the new
         // section on to Section_1.
         holding(m, k.getOrthoFolder() + "Section_0.zyb", true);
     },
     topSection, "Orthophotos/Section_1.zyb", "Section_1"},
    {"held_by_an_unprocessable_element",
     [](KtpFileHandler &k, MVCModelBase &m) {
         holding(m, k.getOrthoFolder() + "Section_0.zyb", false);
     },
     topSection, "Orthophotos/Section_0.zyb", "Section_0"},
    {"merger_under_section", nothing,
     [](MVCModelBase &) {
         auto section = create(ElementType::Section);
         // The parent's name becomes the prefix, with its space turned into an underscore: "Top
         // View" gives Top_View_Merger_0.
         section->setName("Top View");
         auto merger = create(ElementType::Merger);
         // Set before initElement, because the output's extension follows the image type.
         std::dynamic_pointer_cast<ElementMerger>(merger)->setImageType(
             ktdefs::imageTypeFromString("png"));
         // The merger must be a child before it is initialised, or it would be named as in
         // merger_alone, without the prefix.
         section->addChild(merger);
         return merger;
     },
     "Documentation/Top_View_Merger_0.png", "Top_View_Merger_0"},
    {"merger_alone", nothing,
     [](MVCModelBase &) {
         auto merger = create(ElementType::Merger);
         std::dynamic_pointer_cast<ElementMerger>(merger)->setImageType(
             ktdefs::imageTypeFromString("png"));
         return merger;
     },
     "Documentation/Merger_0.png", "Merger_0"},
    {"web_export_without_html", nothing,
     [](MVCModelBase &) {
         auto web = create(ElementType::WebExport);
         // With these arguments the export is named PDF_0.pdf in the Documentation folder, not
         // after a web page.
         std::dynamic_pointer_cast<ElementProcessable>(web)->setExportType(6, false);
         return web;
     },
     "Documentation/PDF_0.pdf", "PDF_0"},
    {"cloud_export", nothing, [](MVCModelBase &) { return create(ElementType::CloudExport); },
     "3D/Cloud_0.rcp", "Cloud_0"},
    {"transform", nothing, [](MVCModelBase &) { return create(ElementType::Transform); }, "",
     "Transform_Site_0"},
    {"second_transform",
     [](KtpFileHandler &, MVCModelBase &m) {
         auto t = create(ElementType::Transform);
         // A transform has no output file, so its number can only come from names in the model:
         // Transform_Site_0 is held and the next one gets 1.
         t->setName("Transform_Site_0");
         m.addElement(t, false);
     },
     [](MVCModelBase &) { return create(ElementType::Transform); }, "", "Transform_Site_1"},
};

INSTANTIATE_TEST_SUITE_P(Types, ElementDefaults, ::testing::ValuesIn(kDefaults),
                         vyxtest::CaseName());

TEST_F(ElementDefaults, OutputAlreadySetIsKept)
{
    open(false);
    auto e = create(ElementType::CylindricalSection);
    // A path outside the project with a second dot in its name shows that a preset output is
    // neither moved, renumbered nor cut at the first dot.
    std::dynamic_pointer_cast<ElementProcessable>(e)->setOutputFile("/elsewhere/Mine.v2.zyb");
    pm()->initElement(e);
    EXPECT_EQ(outputOf(e), "/elsewhere/Mine.v2.zyb");
}

TEST_F(ElementDefaults, SectionsOfOtherProjectTypesGetTheirResolutionAndDepth)
{
    ktp->setProjectType(2);
    open(false);
    auto e = std::dynamic_pointer_cast<ElementBaseSection>(create(ElementType::Section));
    pm()->initElement(e);
    EXPECT_DOUBLE_EQ(e->getBoxHalfDepth(), 32);
    EXPECT_DOUBLE_EQ(e->getTileRes(), 1.0);
    EXPECT_DOUBLE_EQ(e->getImgTileSize(), 1000.0);

    // The type changes while the project stays open; the next initElement must use the new type's
    // values, with nothing kept from the first section.
    ktp->setProjectType(4);
    auto fourthType = std::dynamic_pointer_cast<ElementBaseSection>(create(ElementType::Section));
    pm()->initElement(fourthType);
    EXPECT_DOUBLE_EQ(fourthType->getBoxHalfDepth(), 0.5);
    EXPECT_DOUBLE_EQ(fourthType->getTileRes(), 0.01);
}

TEST_F(ElementDefaults, UsedScansSkipDisabledAndVirtualExceptForWebExports)
{
    // Scan 0 is plainly registered and scan 1 is also disabled: the cloud export takes only 0, the
    // web export both, and the 3D view none.
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, pose(0, 0, 0, 0));
    addScan(1, "B", vyx::VYXxBase::ScanRegistered | vyx::VYXxBase::ScanDisabled, pose(0, 1, 0, 0));
    open();
    auto cloud = create(ElementType::CloudExport);
    pm()->initElement(cloud);
    EXPECT_EQ(std::dynamic_pointer_cast<ElementProcessable>(cloud)->getUsedScans(),
              (QList<qint64>{0}));
    auto web = create(ElementType::WebExport);
    pm()->initElement(web);
    QList<qint64> all = std::dynamic_pointer_cast<ElementProcessable>(web)->getUsedScans();
    // Sorted because the test fixes which ids are used, not their order.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (QList<qint64>{0, 1}));
    auto view = create(ElementType::View3D);
    pm()->initElement(view);
    EXPECT_TRUE(std::dynamic_pointer_cast<ElementProcessable>(view)->getUsedScans().isEmpty());
}

TEST_F(ElementDefaults, VirtualScanTakesAFreeNumberAndDeletesNoFile)
{
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, pose(0, 0, 0, 0));
    addScan(1, "B", vyx::VYXxBase::ScanRegistered, pose(0, 1, 0, 0));
    // Entry 4 is in the index only; a file of number 5 is on disk.
    addScan(4, "Gone", vyx::VYXxBase::ScanNone | vyx::VYXxBase::ScanDisabled, cv::Mat());
    open();
    const QString taken = dir.file("index/Site_V_5.vyx");
    touch(taken);
    // Read before the scan is initialised, so the later comparison also catches a file that was
    // overwritten or recreated, not just one deleted.
    const QByteArray before = readAll(taken);

    auto scan = std::dynamic_pointer_cast<ElementScan>(create(ElementType::Scan));
    scan->setRegStatus(REGSTATUS_VIRTUAL);
    pm()->initElement(scan);
    // Entries hold 0, 1 and 4, and the file on disk holds 5, so 6 is next. The gaps at 2 and 3 are
    // not filled.
    EXPECT_EQ(scan->getScanID(), 6);
    EXPECT_EQ(scan->getName(), "Site_V_6");
    EXPECT_EQ(scan->getOutputFile(), QFileInfo(indexPath).absolutePath() + "/Site_V_6.vyx");
    EXPECT_TRUE(scan->isProcessable());
    // All four bits of the mask must be set; a plain non-zero test would pass with just one of
    // them.
    EXPECT_EQ(scan->getFlags() & 0x3a0, 0x3a0u);
    EXPECT_TRUE(QFile::exists(taken));
    EXPECT_EQ(readAll(taken), before);
}

// A job still naming a removed scan's id, and an entry whose file went
// missing after the project was read: a new virtual scan passes both.
TEST_F(ElementDefaults, VirtualScanPassesIdsThatJobsAndEntriesStillName)
{
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, pose(0, 0, 0, 0));
    addScan(3, "Moved", vyx::VYXxBase::ScanRegistered, pose(0, 1, 0, 0));
    ASSERT_TRUE(QFile::remove(QFileInfo(indexPath).absolutePath() + "/Moved.vyx"));
    open();
    auto job = create(ElementType::CloudExport);
    // No scan has id 9; only this job names it.
    std::dynamic_pointer_cast<ElementProcessable>(job)->setUsedScans({0, 9});
    model->addElement(job, false);

    auto scan = std::dynamic_pointer_cast<ElementScan>(create(ElementType::Scan));
    scan->setRegStatus(REGSTATUS_VIRTUAL);
    pm()->initElement(scan);
    // The highest id named anywhere is the job's 9, above the entries' 0 and 3, so the new scan
    // gets 10.
    EXPECT_EQ(scan->getScanID(), 10);

    // Without the job, 9 is no longer named. The first virtual scan was never added to the model,
    // so its 10 is not held either, and numbering resumes after entry 3 with 4.
    model->removeElement(job, nullptr, true);
    auto next = std::dynamic_pointer_cast<ElementScan>(create(ElementType::Scan));
    next->setRegStatus(REGSTATUS_VIRTUAL);
    pm()->initElement(next);
    EXPECT_EQ(next->getScanID(), 4);
}

// -------------------------------------------------------------- 3D grid

struct GridCase
{
    const char *name;
    QList<cv::Mat> geodetic;
    QList<cv::Mat> scans;
    bool scansDisabled;
    QRectF rect;
    // Zero marks a case without usable positions, where rect is ignored and the grid must keep its
    // default size and step.
    double step;
    cv::Mat origin;
};

class GridFit : public OpenProjectTest, public ::testing::WithParamInterface<GridCase>
{
};

TEST_P(GridFit, SizesAndCentresTheGrid)
{
    const GridCase &c = GetParam();
    for (int i = 0; i < c.scans.size(); ++i)
        addScan(i, QStringLiteral("S%1").arg(i),
                vyx::VYXxBase::ScanRegistered | (c.scansDisabled ? vyx::VYXxBase::ScanDisabled : 0),
                c.scans[i]);
    open();
    const auto registration = pm()->getRegistrationElement();
    for (const cv::Mat &p : c.geodetic) {
        auto gp = std::make_shared<ElementGeodeticPoint>();
        // Copying a cv::Mat shares its data, so the clone keeps the point from writing into the
        // constant case table.
        gp->setPosition(p.clone());
        registration->addChild(gp);
    }
    // The points hang below the registration element, so it must be in the model before adjustGrid
    // can find them there.
    model->addElement(registration, true);
    pm()->adjustGrid();
    const auto grid = only<ElementGrid>(ElementType::Grid);
    ASSERT_TRUE(grid);
    if (c.step > 0) {
        EXPECT_EQ(grid->getRect(), c.rect);
        EXPECT_DOUBLE_EQ(grid->getStep(), c.step);
    } else {
        // Without positions only the origin is set.
        const auto fresh = std::dynamic_pointer_cast<ElementGrid>(create(ElementType::Grid));
        EXPECT_EQ(grid->getRect(), fresh->getRect());
        EXPECT_DOUBLE_EQ(grid->getStep(), fresh->getStep());
    }
    EXPECT_LT(distance(grid->getOrigin(), c.origin), 1e-9);
    // A second fit adopts the grid instead of making another.
    pm()->adjustGrid();
    EXPECT_EQ(model->getElementsOfType(ElementType::Grid).size(), 1);
}

// Centres snap to a multiple of the step: 123.4, 56.7 with step 5 gives 125, 55, and the middle of
// 0 and 950 with step 50 goes from 475 to 500. Heights agree with the lowest point less 5,
// rounded: 8.9 gives 4, and 0 gives -5. In points_before_scans the distant scans change nothing,
// as one geodetic point is enough to set them aside.
const GridCase kGrids[] = {
    {"one_point",
     {point(123.4, 56.7, 8.9)},
     {},
     false,
     QRectF(-50, -50, 100, 100),
     5,
     point(125, 55, 4)},
    {"wide_points",
     {point(0, 0, 0), point(950, 30, 2)},
     {},
     false,
     QRectF(-500, -500, 1000, 1000),
     50,
     point(500, 0, -5)},
    {"points_before_scans",
     {point(123.4, 56.7, 8.9)},
     {pose(0, 1000, 1000, 0), pose(0, -900, 50, 3)},
     false,
     QRectF(-50, -50, 100, 100),
     5,
     point(125, 55, 4)},
    {"scan_poses",
     {},
     {pose(0, 10, 10, 1), pose(0.4, 30, 12, 2)},
     false,
     QRectF(-50, -50, 100, 100),
     5,
     point(20, 10, -4)},
    {"all_scans_disabled", {}, {pose(0, 10, 10, 1)}, true, QRectF(), 0, point(0, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Projects, GridFit, ::testing::ValuesIn(kGrids), vyxtest::CaseName());

// -------------------------------------------------- geo-reference shift

struct ShiftCase
{
    const char *name;
    // The element type for which the shift is asked; a section gets none even in a far-off
    // project.
    int kind;
    cv::Mat first, second;
    // The expected translation, not the scans' position, hence the negative signs for a project at
    // positive coordinates.
    double tx, ty, tz;
};

class GeoRefShift : public OpenProjectTest, public ::testing::WithParamInterface<ShiftCase>
{
};

TEST_P(GeoRefShift, MovesByWholeKilometresTowardsTheOrigin)
{
    const ShiftCase &c = GetParam();
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, c.first);
    addScan(1, "B", vyx::VYXxBase::ScanRegistered, c.second);
    open();
    const cv::Mat expected = pose(0, c.tx, c.ty, c.tz);
    EXPECT_LT(distance(cv::Mat(pm()->getGeoRefShift(c.kind)), expected), 1e-9);
}

// In far_off, x lies around 1200 and shifts by -1000, while y around 2700 shifts by -3000: the
// nearest kilometre, not the one below. A height of 250.3 rounds to no shift.
const ShiftCase kShifts[] = {
    {"far_off", ElementType::Scan, pose(0, 1100, 2600, 250.3), pose(0, 1300, 2800, 250.3), -1000,
     -3000, 0},
    {"near", ElementType::Scan, pose(0, 5, 15, 30), pose(0, 15, 25, 30), 0, 0, 0},
    {"other_kind", ElementType::Section, pose(0, 1100, 2600, 250.3), pose(0, 1300, 2800, 250.3), 0,
     0, 0},
};

INSTANTIATE_TEST_SUITE_P(Projects, GeoRefShift, ::testing::ValuesIn(kShifts), vyxtest::CaseName());

// The main window hands a layout view its section before the view joins its
// project: a far-off project's shift comes off all the same.
class LayoutViewShift : public OpenProjectTest
{
};

TEST_F(LayoutViewShift, SectionGivenBeforeTheProjectIsPlacedAsOneGivenAfter)
{
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, pose(0, 1100, 2600, 250.3));
    addScan(1, "B", vyx::VYXxBase::ScanRegistered, pose(0, 1300, 2800, 250.3));
    open();
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(create(ElementType::Section));
    section->setViewProjection(1);
    // The identity matrix adds no placement of its own to the section's view.
    section->setViewMatrix(cv::Mat::eye(4, 4, CV_64F));
    MVCViewer2d early;
    // This view gets its section while it has no model, the late one only after setModel;
    // otherwise both are set up alike.
    early.setViewElement(section);
    model->registerView(&early);
    early.setModel(model);
    MVCViewer2d late;
    model->registerView(&late);
    late.setModel(model);
    late.setViewElement(section);

    // Guards the comparison below, which would also hold if both views ignored the shift.
    EXPECT_NE(late.getRootItem()->transform(), QTransform()) << "the project is far off";
    EXPECT_EQ(early.getRootItem()->transform(), late.getRootItem()->transform());
    // The model was given pointers to local views, so both are taken out before they go out of
    // scope. The checks above use EXPECT, so a failure still reaches these lines.
    model->unregisterView(&early);
    model->unregisterView(&late);
}

} // namespace
