#include "views/MVCViewer2d.h"
#include "items2d/Viewer2dVisBase.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Where the element hangs: under the view's own element, under another
// section, under a standard-view section, under a scan, or nowhere.
enum class Under
{
    View,
    OtherSection,
    StandardSection,
    Scan,
    Nothing
};

struct CreationCase
{
    const char *name;
    int type;
    unsigned extraFlags;
    int viewType;
    int viewProjection;
    int elementProjection;
    Under parent;
    const char *itemClass; // nullptr: the view shows no item
    double z;
    bool selectable;
    int viewElementType;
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
    ~Creation()
    {
        for (auto &e : trees) {
            e->clearLinks();
        }
    }

    void hang(const std::shared_ptr<Element> &elem, Under parent)
    {
        std::shared_ptr<Element> holder;
        switch (parent) {
        case Under::View:
            holder = viewElement;
            break;
        case Under::OtherSection:
            holder = make(1008);
            break;
        case Under::StandardSection: {
            auto section = std::dynamic_pointer_cast<ElementBaseSection>(make(1008));
            section->setStandardView(true);
            holder = section;
            break;
        }
        case Under::Scan:
            holder = make(1031);
            break;
        case Under::Nothing:
            trees << elem;
            return;
        }
        holder->addChild(elem);
        trees << holder;
    }

    MVCViewer2d view;
    std::shared_ptr<Element> viewElement;
    QList<std::shared_ptr<Element>> trees;
};

void expectItem(QGBaseItem *raw, const char *itemClass, double z, bool selectable)
{
    std::unique_ptr<QGBaseItem> item(raw);
    if (!itemClass) {
        EXPECT_EQ(item, nullptr) << (item ? item->metaObject()->className() : "");
        return;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), itemClass);
    EXPECT_EQ(item->zValue(), z);
    EXPECT_EQ(bool(item->flags() & QGraphicsItem::ItemIsSelectable), selectable);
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
    elem->setFlags(elem->getFlags() | c.extraFlags);
    elem->setProjection(c.elementProjection);
    setup.hang(elem, c.parent);
    expectItem(setup.view.createViewItem(elem), c.itemClass, c.z, c.selectable);
}

constexpr int STD = WTypeStandard;
constexpr int LAY = WTypeLayout;
constexpr int PANO = WType2dPano;

INSTANTIATE_TEST_SUITE_P(
    Elements, ViewItemCreation,
    ::testing::Values(
        CreationCase{"tileBelowEverything", 1004, 0, STD, 1, 1, Under::View, "QGTileItem", -1,
                     false, 1008, false},
        CreationCase{"hiddenDistanceNone", 1005, 0x8, STD, 1, 1, Under::View, nullptr, 0, false,
                     1008, false},
        CreationCase{"hiddenEvenWhenShownEverywhere", 1005, 0x88, STD, 1, 1, Under::View, nullptr,
                     0, false, 1008, false},
        CreationCase{"distanceOfAnotherViewNone", 1005, 0, STD, 1, 1, Under::OtherSection, nullptr,
                     0, false, 1008, false},
        CreationCase{"distanceShownEverywhere", 1005, 0x80, STD, 1, 1, Under::OtherSection,
                     "QGDistItem", 2, true, 1008, false},
        CreationCase{"area", 1006, 0, STD, 1, 1, Under::View, "QGAreaItem", 2, true, 1008, false},
        CreationCase{"angle", 1009, 0, STD, 1, 1, Under::View, "QGAngleItem", 2, true, 1008, false},
        CreationCase{"text", 1007, 0, STD, 1, 1, Under::View, "QGTextItem", 2, true, 1008, false},
        CreationCase{"sectionInTopView", 1008, 0, STD, 1, 1, Under::View, "QGBaseSectionItem", 2,
                     true, 1008, false},
        CreationCase{"sectionInFrontView", 1008, 0, STD, 16, 1, Under::View, "QGBaseSectionItem", 2,
                     true, 1008, false},
        CreationCase{"sectionInLeftView", 1008, 0, STD, 4, 16, Under::View, "QGBaseSectionItem", 2,
                     true, 1008, false},
        CreationCase{"sectionInRightViewNone", 1008, 0, STD, 8, 1, Under::View, nullptr, 0, false,
                     1008, false},
        CreationCase{"sectionInLayoutNone", 1008, 0, LAY, 1, 1, Under::View, nullptr, 0, false,
                     1008, false},
        CreationCase{"alignment", 1021, 0, STD, 1, 1, Under::View, "QGAlignItem", 2, true, 1008,
                     false},
        CreationCase{"mesh", 1013, 0, STD, 1, 1, Under::View, "QGMeshItem", 3, true, 1008, false},
        CreationCase{"contour", 1030, 0, STD, 1, 1, Under::View, "QGContourItem", 3, true, 1008,
                     false},
        CreationCase{"volume", 1012, 0, STD, 1, 1, Under::View, "QGVolumeItem", 3, true, 1008,
                     false},
        CreationCase{"heightPoint", 1015, 0, STD, 1, 1, Under::View, "QGHeightPointItem", 3, true,
                     1008, false},
        CreationCase{"heightPointInUnrolledViewNone", 1015, 0, STD, 1, 1, Under::View, nullptr, 0,
                     false, 1025, false},
        CreationCase{"selection", 1018, 0, STD, 1, 1, Under::View, "QGSelectItem", 1000, false,
                     1008, false},
        CreationCase{"merger", 1019, 0, STD, 1, 1, Under::View, "QGMergerItem", 3, true, 1008,
                     false},
        CreationCase{"webExport", 1020, 0, STD, 1, 1, Under::View, "QGWebItem", 4, true, 1008,
                     false},
        CreationCase{"photoMatch", 1029, 0, STD, 1, 1, Under::View, "QGPhotoMatchItem", 2, true,
                     1008, false},
        CreationCase{"autoVectorizer", 1040, 0, STD, 1, 1, Under::View, "QGAutoVectorizerItem", 4,
                     true, 1008, false},
        CreationCase{"vectorLine", 1043, 0, STD, 1, 1, Under::View, "QGVecLineItem", 5, true, 1008,
                     false},
        CreationCase{"vectorCurve", 1044, 0, STD, 1, 1, Under::View, "QGVecCurveItem", 5, true,
                     1008, false},
        CreationCase{"vectorPoint", 1042, 0, STD, 1, 1, Under::View, "QGVecPointItem", 5, true,
                     1008, false},
        CreationCase{"linePointFinderOnTop", 1050, 0, STD, 1, 1, Under::View, "QGVecPointFindItem",
                     10, false, 1008, false},
        CreationCase{"unrolledUnderTheViewInAnyView", 1024, 0, LAY, 16, 16, Under::View,
                     "QGCylidricalSectionItem", 3, true, 1008, false},
        CreationCase{"polygonalDrawnInTop", 1025, 0x80, STD, 16, 1, Under::OtherSection,
                     "QGPolySectionItem", 3, true, 1008, false},
        CreationCase{"curveSeenFromTop", 1026, 0x80, STD, 1, 16, Under::OtherSection,
                     "QGCurveSectionItem", 3, true, 1008, false},
        CreationCase{"unrolledFrontInFrontNone", 1026, 0x80, STD, 16, 16, Under::OtherSection,
                     nullptr, 0, false, 1008, false},
        CreationCase{"unrolledElsewhereInLayoutNone", 1024, 0x80, LAY, 1, 1, Under::OtherSection,
                     nullptr, 0, false, 1008, false},
        CreationCase{"cloudExportOfTheViewsSection", 1028, 0, LAY, 1, 1, Under::View,
                     "QGCloudExportItem", 4, true, 1008, false},
        CreationCase{"cloudExportInPanorama", 1028, 0, PANO, 1, 1, Under::View, "QGCloudExportItem",
                     4, true, 1008, false},
        CreationCase{"cloudExportInThreeDNone", 1028, 0, WType3dView, 1, 1, Under::View, nullptr, 0,
                     false, 1008, false},
        CreationCase{"cloudExportFrontInLeftNone", 1028, 0, STD, 4, 16, Under::View, nullptr, 0,
                     false, 1008, false},
        CreationCase{"cloudExportLeftInFrontNone", 1028, 0, STD, 16, 4, Under::View, nullptr, 0,
                     false, 1008, false},
        CreationCase{"cloudExportOfAnotherSectionNone", 1028, 0x80, STD, 1, 1, Under::OtherSection,
                     nullptr, 0, false, 1008, false},
        CreationCase{"cloudExportOfStandardViewInStandard", 1028, 0x80, STD, 1, 1,
                     Under::StandardSection, "QGCloudExportItem", 4, true, 1008, false},
        CreationCase{"cloudExportOfStandardViewInLayoutNone", 1028, 0x80, LAY, 1, 1,
                     Under::StandardSection, nullptr, 0, false, 1008, false},
        CreationCase{"cloudExportUnderScanNone", 1028, 0x80, STD, 1, 1, Under::Scan, nullptr, 0,
                     false, 1008, false},
        CreationCase{"cloudExportWithoutParentNone", 1028, 0x80, STD, 1, 1, Under::Nothing, nullptr,
                     0, false, 1008, false},
        CreationCase{"sphereFeature", 1032, 0, STD, 1, 1, Under::View, "QGSphereRectItem", 2, true,
                     1008, false},
        CreationCase{"targetFeature", 1033, 0, STD, 1, 1, Under::View, "QGTargetRectItem", 2, true,
                     1008, false},
        CreationCase{"pointFeature", 1034, 0, STD, 1, 1, Under::View, "QGPointRectItem", 2, true,
                     1008, false},
        CreationCase{"planeFeatureAsArea", 1035, 0, STD, 1, 1, Under::View, "QGAreaItem", 2, true,
                     1008, false},
        CreationCase{"registrationNone", 1027, 0, STD, 1, 1, Under::View, nullptr, 0, false, 1008,
                     false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- scans ----

struct ScanCase
{
    const char *name;
    bool viewIsStandard;
    int viewElementType;
    bool inUsedScans;
    bool posed;
    int regStatus;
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
    auto scan = std::dynamic_pointer_cast<ElementScan>(make(1031));
    scan->setScanID(7);
    scan->setFlags(scan->getFlags() | 0x80);
    if (c.posed) {
        scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    }
    scan->setRegStatus(c.regStatus);
    scan->setRectLinear(c.rectLinear);
    if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(setup.viewElement)) {
        section->setUsedScans(c.inUsedScans ? QList<qint64>{3, 7} : QList<qint64>{3});
    }
    setup.hang(scan, Under::OtherSection);
    expectItem(setup.view.createViewItem(scan), c.itemClass, 1, c.selectable);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanItemCreation,
    ::testing::Values(
        ScanCase{"registeredInStandardView", true, 1008, false, true, 0x4, true, "QGScanItem",
                 false},
        ScanCase{"virtualIsSelectable", true, 1008, false, true, 0x80, true, "QGScanItem", true},
        ScanCase{"usedBySection", false, 1008, true, true, 0x4, true, "QGScanItem", false},
        ScanCase{"notUsedBySectionNone", false, 1008, false, true, 0x4, true, nullptr, false},
        ScanCase{"withoutPoseNone", true, 1008, false, false, 0x4, true, nullptr, false},
        ScanCase{"unregisteredNone", true, 1008, false, true, 0, true, nullptr, false},
        ScanCase{"cubeScanNone", true, 1008, false, true, 0x4, false, nullptr, false},
        ScanCase{"inUnrolledViewNone", false, 1026, true, true, 0x4, true, nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ViewItemCreation, SectionThatIsAStandardViewGetsNone)
{
    Creation setup(1008, false, STD, 1);
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(make(1008));
    section->setStandardView(true);
    setup.hang(section, Under::View);
    EXPECT_EQ(setup.view.createViewItem(section), nullptr);
}

TEST(ViewItemCreation, ViewWithoutElementShowsNothing)
{
    MVCViewer2d view;
    view.setViewType(WTypeStandard);
    auto dist = make(1005);
    dist->setFlags(dist->getFlags() | 0x80);
    EXPECT_EQ(view.createViewItem(dist), nullptr);
}

TEST(ViewItemCreation, ItemGetsTheViewsElementPaletteAndResolution)
{
    Creation setup(1008, false, STD, 1);
    auto mesh = make(1013);
    setup.hang(mesh, Under::View);
    std::unique_ptr<QGBaseItem> item(setup.view.createViewItem(mesh));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Element>(item->getViewAbleElement()), setup.viewElement);
    EXPECT_EQ(item->getColorSetting(), setup.view.getColorSetting());
    EXPECT_DOUBLE_EQ(item->getViewResolution(), setup.view.getViewRes());
}

} // namespace
