/*
 * Checks which graphics item the 2D view makes for an element, with its class, stacking value and
 * selectability, or that it makes none. Creation sets up a view with its own element and hangs the
 * tested element under a chosen parent; expectItem() then takes over the item the view returns,
 * compares it and deletes it. Two tables drive this, one for elements of many types and one for
 * scans, and three single tests cover what fits no row. Flags, projection, pose and status are set
 * before the item is asked for, because the view decides at that call.
 */
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "items2d/Viewer2dVisBase.h"
#include "views/MVCViewer2d.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Where the element hangs: under the view's own element, under another
// section, under a standard-view section, under a scan, or nowhere.
enum class Under
{
    // The element that the view itself shows; most rows use this as the plain case.
    View,
    OtherSection,
    // Differs from OtherSection only in the standard-view mark, which decides whether a cloud
    // export from outside the view's element is shown.
    StandardSection,
    Scan,
    // The element stays without a parent.
    Nothing
};

// One row of the table. Rows are filled by position, so a new field in the middle would shift the
// values of every row.
struct CreationCase
{
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char *name;
    int type;
    // Added to the flags the element is created with. By the rows, 0x80 shows an element in views
    // other than its own and 0x8 hides it. Hiding wins: 0x88 under the view's own element still
    // gives no item.
    unsigned extraFlags;
    // The same element can depend on it: a plain section gets an item in a standard view and none
    // in a layout, and a cloud export gets none in the 3D view.
    int viewType;
    // By the names of the rows, 1 is the view from the top, 16 from the front, 4 from the left and
    // 8 from the right. A section under the view's element is shown in the first three and not in
    // the last.
    int viewProjection;
    // For an unrolled section under another parent the two projections have to differ: 1 in a view
    // of 16 is drawn, and so is 16 in a view of 1, but 16 in 16 is not. Directly under the view's
    // element equal ones are drawn too. A cloud export goes the other way: 1 in 1 is shown, while
    // 16 in 4 and 4 in 16 are not.
    int elementProjection;
    // Matters together with the flags. A distance under another section gets no item with flags 0
    // and one with 0x80. For a cloud export 0x80 is not enough: its parent must also be a
    // standard-view section and the view a standard one.
    Under parent;
    const char *itemClass; // nullptr: the view shows no item
    // Compared only when an item is expected, so rows without one carry 0. The selection row uses
    // the number of ElementType::Abstract, and its expected value follows that constant.
    double z;
    bool selectable;
    // Type of the element the view shows. One row sets it to a polygonal section, where a height
    // point gets no item although it does in a plain section.
    int viewElementType;
    // False in every row here; the scan table further down is where it varies.
    bool viewIsStandard;
};

std::shared_ptr<Element> make(int type)
{
    return ElementFactory::getInstance()->createElement(type);
}

// Builds the view's element and the element's parents for one case; every
// tree is cut at the end.
class Creation
{
public:
    // The type must be one that can be cast to ElementViewAble, since the result is used without a
    // check. The standard-view mark is set only if the element is a section. The view gets its
    // element fully prepared.
    Creation(int viewElementType, bool viewIsStandard, int viewType, int viewProjection)
    {
        viewElement = make(viewElementType);
        auto viewAble = std::dynamic_pointer_cast<ElementViewAble>(viewElement);
        viewAble->setViewProjection(viewProjection);
        viewAble->setViewMatrix(cv::Mat::eye(4, 4, CV_64F));
        if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(viewElement)) {
            section->setStandardView(viewIsStandard);
        }
        view.setViewElement(viewElement);
        view.setViewType(viewType);
        trees << viewElement;
    }
    // Runs while the view and all elements still exist. With Under::View the view's element is in
    // the list twice, so its links are cleared twice.
    ~Creation()
    {
        for (auto &e : trees) {
            e->clearLinks();
        }
    }

    // Puts the element under a parent of the chosen kind. Flags and projection are set by the
    // caller, normally before this.
    void hang(const std::shared_ptr<Element> &elem, Under parent)
    {
        std::shared_ptr<Element> holder;
        switch (parent) {
        case Under::View:
            holder = viewElement;
            break;
        case Under::OtherSection:
            holder = make(ElementType::Section);
            break;
        case Under::StandardSection: {
            auto section =
                std::dynamic_pointer_cast<ElementBaseSection>(make(ElementType::Section));
            section->setStandardView(true);
            holder = section;
            break;
        }
        case Under::Scan:
            holder = make(ElementType::Scan);
            break;
        case Under::Nothing:
            // With no parent the element is itself the root to be cut, and there is no holder to
            // add it to.
            trees << elem;
            return;
        }
        holder->addChild(elem);
        // The holder is a local pointer; the list keeps the parent alive until the test ends, so
        // the element does not lose it before the view looks at it.
        trees << holder;
    }

    MVCViewer2d view;
    std::shared_ptr<Element> viewElement;
    QList<std::shared_ptr<Element>> trees;
};

// Takes ownership of the item, which is deleted on every way out, also after a failed ASSERT.
// Without an expected class the stacking value and selectability are ignored.
void expectItem(QGBaseItem *raw, const char *itemClass, double z, bool selectable)
{
    std::unique_ptr<QGBaseItem> item(raw);
    if (!itemClass) {
        EXPECT_EQ(item, nullptr) << (item ? item->metaObject()->className() : "");
        return;
    }
    ASSERT_NE(item, nullptr);
    // The name comes from the object's own meta information, so a base class in place of the
    // expected class would not pass.
    EXPECT_STREQ(item->metaObject()->className(), itemClass);
    EXPECT_EQ(item->zValue(), z);
    EXPECT_EQ(bool(item->flags() & QGraphicsItem::ItemIsSelectable), selectable);
    // The view returns the item free, not placed under another one, so deleting it here takes it
    // from no parent.
    EXPECT_EQ(item->parentItem(), nullptr);
}

class ViewItemCreation : public ::testing::TestWithParam<CreationCase>
{
};

TEST_P(ViewItemCreation, ItemClassStackingAndSelectability)
{
    const CreationCase &c = GetParam();
    Creation setup(c.viewElementType, c.viewIsStandard, c.viewType, c.viewProjection);
    auto elem = make(c.type);
    ASSERT_NE(elem, nullptr);
    // The bits are added, so the flags the factory gave this type stay in force.
    elem->setFlags(elem->getFlags() | c.extraFlags);
    elem->setProjection(c.elementProjection);
    setup.hang(elem, c.parent);
    expectItem(setup.view.createViewItem(elem), c.itemClass, c.z, c.selectable);
}

constexpr int STD = WTypeStandard;
constexpr int LAY = WTypeLayout;
constexpr int PANO = WType2dPano;

// Many rows come in pairs that differ in one or two values, so a failing row points at the rule
// behind it. The expected stacking runs from -1 for tiles over 2 for measurements, plain sections
// and features, 3 for meshes and unrolled sections and 5 for vector elements up to 10 for the line
// point finder.
INSTANTIATE_TEST_SUITE_P(
    Elements, ViewItemCreation,
    ::testing::Values(
        CreationCase{"tileBelowEverything", ElementType::Tile, 0, STD, 1, 1, Under::View,
                     "QGTileItem", -1, false, ElementType::Section, false},
        CreationCase{"hiddenDistanceNone", ElementType::Dist, 0x8, STD, 1, 1, Under::View, nullptr,
                     0, false, ElementType::Section, false},
        CreationCase{"hiddenEvenWhenShownEverywhere", ElementType::Dist, 0x88, STD, 1, 1,
                     Under::View, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"distanceOfAnotherViewNone", ElementType::Dist, 0, STD, 1, 1,
                     Under::OtherSection, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"distanceShownEverywhere", ElementType::Dist, 0x80, STD, 1, 1,
                     Under::OtherSection, "QGDistItem", 2, true, ElementType::Section, false},
        CreationCase{"area", ElementType::Area, 0, STD, 1, 1, Under::View, "QGAreaItem", 2, true,
                     ElementType::Section, false},
        CreationCase{"angle", ElementType::Angle, 0, STD, 1, 1, Under::View, "QGAngleItem", 2, true,
                     ElementType::Section, false},
        CreationCase{"text", ElementType::Text, 0, STD, 1, 1, Under::View, "QGTextItem", 2, true,
                     ElementType::Section, false},
        CreationCase{"sectionInTopView", ElementType::Section, 0, STD, 1, 1, Under::View,
                     "QGBaseSectionItem", 2, true, ElementType::Section, false},
        CreationCase{"sectionInFrontView", ElementType::Section, 0, STD, 16, 1, Under::View,
                     "QGBaseSectionItem", 2, true, ElementType::Section, false},
        CreationCase{"sectionInLeftView", ElementType::Section, 0, STD, 4, 16, Under::View,
                     "QGBaseSectionItem", 2, true, ElementType::Section, false},
        CreationCase{"sectionInRightViewNone", ElementType::Section, 0, STD, 8, 1, Under::View,
                     nullptr, 0, false, ElementType::Section, false},
        CreationCase{"sectionInLayoutNone", ElementType::Section, 0, LAY, 1, 1, Under::View,
                     nullptr, 0, false, ElementType::Section, false},
        CreationCase{"alignment", ElementType::Transform, 0, STD, 1, 1, Under::View, "QGAlignItem",
                     2, true, ElementType::Section, false},
        CreationCase{"mesh", ElementType::Mesh, 0, STD, 1, 1, Under::View, "QGMeshItem", 3, true,
                     ElementType::Section, false},
        CreationCase{"contour", ElementType::ContourVectorizer, 0, STD, 1, 1, Under::View,
                     "QGContourItem", 3, true, ElementType::Section, false},
        CreationCase{"volume", ElementType::Volume, 0, STD, 1, 1, Under::View, "QGVolumeItem", 3,
                     true, ElementType::Section, false},
        CreationCase{"heightPoint", ElementType::HeightPoint, 0, STD, 1, 1, Under::View,
                     "QGHeightPointItem", 3, true, ElementType::Section, false},
        CreationCase{"heightPointInUnrolledViewNone", ElementType::HeightPoint, 0, STD, 1, 1,
                     Under::View, nullptr, 0, false, ElementType::PolySection, false},
        CreationCase{"selection", ElementType::Select, 0, STD, 1, 1, Under::View, "QGSelectItem",
                     ElementType::Abstract, false, ElementType::Section, false},
        CreationCase{"merger", ElementType::Merger, 0, STD, 1, 1, Under::View, "QGMergerItem", 3,
                     true, ElementType::Section, false},
        CreationCase{"webExport", ElementType::WebExport, 0, STD, 1, 1, Under::View, "QGWebItem", 4,
                     true, ElementType::Section, false},
        CreationCase{"photoMatch", ElementType::PhotoMatch, 0, STD, 1, 1, Under::View,
                     "QGPhotoMatchItem", 2, true, ElementType::Section, false},
        CreationCase{"autoVectorizer", ElementType::AutoVectorizer, 0, STD, 1, 1, Under::View,
                     "QGAutoVectorizerItem", 4, true, ElementType::Section, false},
        CreationCase{"vectorLine", ElementType::VecLine, 0, STD, 1, 1, Under::View, "QGVecLineItem",
                     5, true, ElementType::Section, false},
        CreationCase{"vectorCurve", ElementType::VecCurve, 0, STD, 1, 1, Under::View,
                     "QGVecCurveItem", 5, true, ElementType::Section, false},
        CreationCase{"vectorPoint", ElementType::VecPoint, 0, STD, 1, 1, Under::View,
                     "QGVecPointItem", 5, true, ElementType::Section, false},
        CreationCase{"linePointFinderOnTop", ElementType::LinePointFind, 0, STD, 1, 1, Under::View,
                     "QGVecPointFindItem", 10, false, ElementType::Section, false},
        CreationCase{"unrolledUnderTheViewInAnyView", ElementType::CylindricalSection, 0, LAY, 16,
                     16, Under::View, "QGCylidricalSectionItem", 3, true, ElementType::Section,
                     false},
        CreationCase{"polygonalDrawnInTop", ElementType::PolySection, 0x80, STD, 16, 1,
                     Under::OtherSection, "QGPolySectionItem", 3, true, ElementType::Section,
                     false},
        CreationCase{"curveSeenFromTop", ElementType::CurveSection, 0x80, STD, 1, 16,
                     Under::OtherSection, "QGCurveSectionItem", 3, true, ElementType::Section,
                     false},
        CreationCase{"unrolledFrontInFrontNone", ElementType::CurveSection, 0x80, STD, 16, 16,
                     Under::OtherSection, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"unrolledElsewhereInLayoutNone", ElementType::CylindricalSection, 0x80, LAY, 1,
                     1, Under::OtherSection, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportOfTheViewsSection", ElementType::CloudExport, 0, LAY, 1, 1,
                     Under::View, "QGCloudExportItem", 4, true, ElementType::Section, false},
        CreationCase{"cloudExportInPanorama", ElementType::CloudExport, 0, PANO, 1, 1, Under::View,
                     "QGCloudExportItem", 4, true, ElementType::Section, false},
        CreationCase{"cloudExportInThreeDNone", ElementType::CloudExport, 0, WType3dView, 1, 1,
                     Under::View, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportFrontInLeftNone", ElementType::CloudExport, 0, STD, 4, 16,
                     Under::View, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportLeftInFrontNone", ElementType::CloudExport, 0, STD, 16, 4,
                     Under::View, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportOfAnotherSectionNone", ElementType::CloudExport, 0x80, STD, 1, 1,
                     Under::OtherSection, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportOfStandardViewInStandard", ElementType::CloudExport, 0x80, STD, 1,
                     1, Under::StandardSection, "QGCloudExportItem", 4, true, ElementType::Section,
                     false},
        CreationCase{"cloudExportOfStandardViewInLayoutNone", ElementType::CloudExport, 0x80, LAY,
                     1, 1, Under::StandardSection, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportUnderScanNone", ElementType::CloudExport, 0x80, STD, 1, 1,
                     Under::Scan, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"cloudExportWithoutParentNone", ElementType::CloudExport, 0x80, STD, 1, 1,
                     Under::Nothing, nullptr, 0, false, ElementType::Section, false},
        CreationCase{"sphereFeature", ElementType::SphereFeature, 0, STD, 1, 1, Under::View,
                     "QGSphereRectItem", 2, true, ElementType::Section, false},
        CreationCase{"targetFeature", ElementType::TargetFeature, 0, STD, 1, 1, Under::View,
                     "QGTargetRectItem", 2, true, ElementType::Section, false},
        CreationCase{"pointFeature", ElementType::PointFeature, 0, STD, 1, 1, Under::View,
                     "QGPointRectItem", 2, true, ElementType::Section, false},
        CreationCase{"planeFeatureAsArea", ElementType::PlaneFeature, 0, STD, 1, 1, Under::View,
                     "QGAreaItem", 2, true, ElementType::Section, false},
        CreationCase{"registrationNone", ElementType::Registration, 0, STD, 1, 1, Under::View,
                     nullptr, 0, false, ElementType::Section, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- scans ----

struct ScanCase
{
    const char *name;
    // In a standard view the list of used scans does not count: the first row is shown although
    // its scan is not in the list.
    bool viewIsStandard;
    int viewElementType;
    // Whether the view's section lists the scan under test. It decides only for a section that is
    // not a standard view.
    bool inUsedScans;
    // Whether the scan is given a pose; the identity is enough to count as one.
    bool posed;
    // By the rows, 0x4 is a registered scan and 0x80 a virtual one. Both are shown, but only the
    // virtual one can be selected. With 0 there is no item.
    int regStatus;
    // False stands for the cube scan of the table, which gets no item even when registered and
    // posed.
    bool rectLinear;
    const char *itemClass;
    bool selectable;
};

class ScanItemCreation : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(ScanItemCreation, ShownWhenRectilinearPosedAndUsed)
{
    const ScanCase &c = GetParam();
    Creation setup(c.viewElementType, c.viewIsStandard, STD, 1);
    auto scan = std::dynamic_pointer_cast<ElementScan>(make(ElementType::Scan));
    // The id that the list of used scans below either contains or lacks.
    scan->setScanID(7);
    // The scan hangs under another section, so this flag is needed for it to be considered at all.
    // A missing item then comes from the row's own values and not from the parent.
    scan->setFlags(scan->getFlags() | 0x80);
    if (c.posed) {
        scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    }
    scan->setRegStatus(c.regStatus);
    scan->setRectLinear(c.rectLinear);
    if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(setup.viewElement)) {
        // Both lists hold another scan's id, so the view cannot pass by merely finding the list
        // filled. With {3, 7} scan 7 is used, with {3} it is not.
        section->setUsedScans(c.inUsedScans ? QList<qint64>{3, 7} : QList<qint64>{3});
    }
    setup.hang(scan, Under::OtherSection);
    // Scans are expected at 1 in every row, above the tiles at -1 and below the measurements at 2.
    expectItem(setup.view.createViewItem(scan), c.itemClass, 1, c.selectable);
}

// The first row meets every condition, and the rows without pose, without registration and with
// the cube scan each break one of them. The row for the unrolled view repeats the one used by a
// section and changes only the type of the view's element.
INSTANTIATE_TEST_SUITE_P(
    Scans, ScanItemCreation,
    ::testing::Values(ScanCase{"registeredInStandardView", true, ElementType::Section, false, true,
                               0x4, true, "QGScanItem", false},
                      ScanCase{"virtualIsSelectable", true, ElementType::Section, false, true, 0x80,
                               true, "QGScanItem", true},
                      ScanCase{"usedBySection", false, ElementType::Section, true, true, 0x4, true,
                               "QGScanItem", false},
                      ScanCase{"notUsedBySectionNone", false, ElementType::Section, false, true,
                               0x4, true, nullptr, false},
                      ScanCase{"withoutPoseNone", true, ElementType::Section, false, false, 0x4,
                               true, nullptr, false},
                      ScanCase{"unregisteredNone", true, ElementType::Section, false, true, 0, true,
                               nullptr, false},
                      ScanCase{"cubeScanNone", true, ElementType::Section, false, true, 0x4, false,
                               nullptr, false},
                      ScanCase{"inUnrolledViewNone", false, ElementType::CurveSection, true, true,
                               0x4, true, nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The row sectionInTopView has the same view and parent and gets an item, so here the mark on the
// section is what prevents it. These single tests run under the plain suite name, while the
// table's tests carry the prefix Elements/.
TEST(ViewItemCreation, SectionThatIsAStandardViewGetsNone)
{
    Creation setup(ElementType::Section, false, STD, 1);
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(make(ElementType::Section));
    section->setStandardView(true);
    setup.hang(section, Under::View);
    EXPECT_EQ(setup.view.createViewItem(section), nullptr);
}

TEST(ViewItemCreation, ViewWithoutElementShowsNothing)
{
    // Creation is not used, because it would give the view an element.
    MVCViewer2d view;
    view.setViewType(WTypeStandard);
    auto dist = make(ElementType::Dist);
    // With this flag a distance is shown even outside its own view, so the missing view element is
    // the only reason left for getting no item.
    dist->setFlags(dist->getFlags() | 0x80);
    EXPECT_EQ(view.createViewItem(dist), nullptr);
}

TEST(ViewItemCreation, ItemGetsTheViewsElementPaletteAndResolution)
{
    Creation setup(ElementType::Section, false, STD, 1);
    auto mesh = make(ElementType::Mesh);
    setup.hang(mesh, Under::View);
    // Declared after the setup and so destroyed before it: the item is gone by the time the tree
    // is cut and the view is destroyed.
    std::unique_ptr<QGBaseItem> item(setup.view.createViewItem(mesh));
    ASSERT_NE(item, nullptr);
    // The item returns its element as another pointer type; the cast brings both sides to Element
    // before they are compared.
    EXPECT_EQ(std::dynamic_pointer_cast<Element>(item->getViewAbleElement()), setup.viewElement);
    EXPECT_EQ(item->getColorSetting(), setup.view.getColorSetting());
    EXPECT_DOUBLE_EQ(item->getViewResolution(), setup.view.getViewRes());
}

} // namespace
