/*
 * Checks how the element factory turns a numeric type id or a text key into an element of a
 * concrete class. Two tables of ids cover the numeric route: one starts from raw numbers and also
 * checks display names, log messages and the type the new element reports, while the other starts
 * from the ElementType constants and pins each to its literal number. A third table covers the
 * text route and the projection it leaves on the element. The tests share the instance returned by
 * getInstance(), and each loop builds a fresh element per row, so rows do not depend on one
 * another's elements.
 */
#include "elements/ElementFactory.h"
#include "TestSupport.h"
#include "elements/ElementCorrespondence.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMHelmert.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementGHMSurface.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"

#include "elements/Element3DView.h"
#include "elements/ElementAngle.h"
#include "elements/ElementArea.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementCurveSection.h"
#include "elements/ElementCylindricalSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementForceAngle.h"
#include "elements/ElementGrid.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementIntersectLines.h"
#include "elements/ElementMergeLines.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementPolySection.h"
#include "elements/ElementProfileLines.h"
#include "elements/ElementSelect.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecInsertPoint.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementVolume.h"
#include "elements/ElementWeb.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

// One expected outcome for a numeric id. A null cls selects the failure branch of the loop, where
// the log messages are checked instead of the element's class and type.
struct TypeCase
{
    // Written as a plain number rather than an ElementType constant, so renumbering a constant
    // cannot quietly shift this table along with it.
    int id;
    // Expected result of elementTypeName(), which is independent of whether the factory can build
    // the id. Layer (1002) has a name but no element, while 1022 builds an ElementConvert and
    // still reads "UnknownElement 1022".
    const char *name;
    const std::type_info *cls; // null: no element is created
    // What getType() must return on the new element, which can differ from the id asked for: a
    // request for 1014 gives an ElementBrush that reports 1000. Rows without a class hold 0 here,
    // and it is not read for them.
    int typeAfterConstruction;
    bool builtLater; // a kind of this model whose class comes later
};

// Covers 1000 to 1071 without gaps, then the neighbours 999 and 1072 and a negative id to fix the
// behaviour outside the range. Ids inside the range with neither a class nor a name of their own,
// such as 1023, 1039 and 1070, are listed too, so that giving one a meaning makes its row fail. A
// new element kind needs its row here and in the table of
// EveryTypeNameKeepsItsStoredNumberAndClass.
const TypeCase TYPE_CASES[] = {
    {1000, "Abstract", &typeid(Element), 1000, false},
    {1001, "Root", &typeid(ElementRoot), 1001, false},
    {1002, "Layer", nullptr, 0, false},
    {1003, "Grid", &typeid(ElementGrid), 1003, false},
    {1004, "Tile", &typeid(ElementTile), 1004, false},
    {1005, "Dist", &typeid(ElementDist), 1005, false},
    {1006, "Area", &typeid(ElementArea), 1006, false},
    {1007, "Text", &typeid(ElementText), 1007, false},
    {1008, "Section", &typeid(ElementBaseSection), 1008, false},
    {1009, "Angle", &typeid(ElementAngle), 1009, false},
    {1010, "Icon", nullptr, 0, false},
    {1011, "Marker", nullptr, 0, false},
    {1012, "Volume", &typeid(ElementVolume), 1012, false},
    {1013, "Mesh", &typeid(ElementMesh), 1013, false},
    {1014, "Brush", &typeid(ElementBrush), 1000, false},
    {1015, "HeightPoint", &typeid(ElementHeightPoint), 1015, false},
    {1016, "Quality", nullptr, 0, false},
    {1017, "Move", nullptr, 0, false},
    {1018, "Select", &typeid(ElementSelect), 1018, false},
    {1019, "Merger", &typeid(ElementMerger), 1019, false},
    {1020, "Web export", &typeid(ElementWeb), 1020, false},
    {1021, "Transform", &typeid(ElementTransform), 1021, false},
    {1022, "UnknownElement 1022", &typeid(ElementConvert), 1022, false},
    {1023, "UnknownElement 1023", nullptr, 0, false},
    {1024, "CylindricalSection", &typeid(ElementCylindricalSection), 1024, false},
    {1025, "PolySection", &typeid(ElementPolySection), 1025, false},
    {1026, "CurveSection", &typeid(ElementCurveSection), 1026, false},
    {1027, "Registration", &typeid(ElementRegistration), 1027, false},
    {1028, "CloudExport", &typeid(ElementCloudExport), 1028, false},
    {1029, "PhotoMatch", &typeid(ElementPhotoMatch), 1029, false},
    {1030, "Contour", &typeid(ElementContourVectorizer), 1030, false},
    {1031, "Scan", &typeid(ElementScan), 1031, false},
    {1032, "Sphere", &typeid(ElementSphereFeature), 1032, false},
    {1033, "Target", &typeid(ElementTargetFeature), 1033, false},
    {1034, "Point", &typeid(ElementPointFeature), 1034, false},
    {1035, "Plane", &typeid(ElementPlaneFeature), 1035, false},
    {1036, "FeatureFind", &typeid(ElementFeatureFind), 1036, false},
    {1037, "Geodetic", &typeid(ElementGeodeticPoint), 1037, false},
    {1038, "Correspondence", &typeid(ElementCorrespondence), 1038, false},
    {1039, "UnknownElement 1039", nullptr, 0, false},
    {1040, "AutoVectorizer", &typeid(ElementAutoVectorizer), 1040, false},
    {1041, "VectorizerGroup", &typeid(ElementVectorizerGroup), 1041, false},
    {1042, "Vectorizer point", &typeid(ElementVecPoint), 1042, false},
    {1043, "Vectorizer line", &typeid(ElementVecLine), 1043, false},
    {1044, "Vectorizer Curve", &typeid(ElementVecCurve), 1044, false},
    {1045, "Vectorizer - InsertPoint element", &typeid(ElementVecInsertPoint), 1045, false},
    {1046, "Vectorizer - MergeLines element", &typeid(ElementMergeLines), 1046, false},
    {1047, "Vectorizer - IntersectLines element", &typeid(ElementIntersectLines), 1047, false},
    {1048, "Vectorizer - ForceAngle element", &typeid(ElementForceAngle), 1048, false},
    {1049, "Profiler", &typeid(ElementProfileLines), 1049, false},
    {1050, "UnknownElement 1050", &typeid(ElementLinePointFind), 1050, false},
    {1051, "Remove", &typeid(ElementTicket), 1051, false},
    {1052, "3DView", &typeid(Element3DView), 1052, false},
    {1053, "Colorize", &typeid(ElementColorize), 1053, false},
    {1054, "SearchCorresp", &typeid(ElementSearchCorres), 1054, false},
    {1055, "GHM_Point", &typeid(ElementGHMPoint), 1055, false},
    {1056, "GHM_Helmert", &typeid(ElementGHMHelmert), 1056, false},
    {1057, "GHM_HelmertRef", &typeid(ElementGHMHelmertRef), 1057, false},
    {1058, "GHM_HelmertScale", &typeid(ElementGHMHelmert7), 1058, false},
    {1059, "GHM_Absolute6", &typeid(ElementGHMAbsolute6), 1059, false},
    {1060, "GHM_Plane Point Global", &typeid(ElementGHMPlanePointGlobal), 1060, false},
    {1061, "GHM_Plane Point Local", &typeid(ElementGHMPlanePointLocal), 1061, false},
    {1062, "GHM_C2C Relative Global", &typeid(ElementGHMRelative12), 1062, false},
    {1063, "GHM_Correspondence", &typeid(ElementGHMCorresRelative12), 1063, false},
    {1064, "GHM_Quaternion Pseudo", nullptr, 0, false},
    {1065, "UnknownElement 1065", &typeid(ElementGHMAbsoluteCameraByLineCorrespondence), 1065,
     false},
    {1066, "GHM_Sphere", &typeid(ElementGHMSphere), 1066, false},
    {1067, "UnknownElement 1067", &typeid(ElementGHMPlaneH), 1067, false},
    {1068, "UnknownElement 1068", &typeid(ElementGHMPlaneHPseudo), 1068, false},
    {1069, "UnknownElement 1069", &typeid(ElementGHMPlanePatchlet), 1069, false},
    {1070, "UnknownElement 1070", nullptr, 0, false},
    {1071, "GHM_Inclinometer", &typeid(ElementGHMInclinometer), 1071, false},
    {999, "UnknownElement 999", nullptr, 0, false},
    {1072, "UnknownElement 1072", nullptr, 0, false},
    {-5, "UnknownElement -5", nullptr, 0, false},
};

} // namespace

// Walks TYPE_CASES and checks the name first, since that applies to each row, then splits on
// whether the factory is expected to return an element.
TEST(ElementFactory, EveryTypeIdHasItsNameAndKind)
{
    auto factory = ElementFactory::getInstance();
    for (const TypeCase &c : TYPE_CASES) {
        // Adds the id to any failure message inside this pass; without it a failed check in the
        // loop would not say which row it came from.
        SCOPED_TRACE(c.id);
        // The text is part of the expectation, including spaces and punctuation, as in "Vectorizer
        // - InsertPoint element".
        EXPECT_EQ(elementTypeName(c.id), c.name);
        if (c.builtLater) {
            continue;
        }
        // Must exist before createElement() is called, because the messages looked for below are
        // produced by that call. Its scope is one pass of the loop, so each row looks at its own
        // capture.
        LogCapture log;
        const std::shared_ptr<Element> e = factory->createElement(c.id);
        // An id that cannot be built has to give a null pointer and also leave a trace in the log.
        // For 1023 the two expected texts are " By Type UnknownElement 1023" and " Error: Element
        // type 1023 not defined in factory".
        if (!c.cls) {
            EXPECT_FALSE(e);
            EXPECT_TRUE(log.contains(" By Type " + elementTypeName(c.id)));
            EXPECT_TRUE(
                log.contains(QString(" Error: Element type %1 not defined in factory").arg(c.id)));
            // The checks further down dereference the element, so a row that expects null has to
            // stop here.
            continue;
        }
        // An ASSERT rather than an EXPECT, because the next lines dereference e. A null here ends
        // the whole test, and the remaining rows are not run.
        ASSERT_TRUE(e);
        // typeid on the dereferenced pointer yields the class of the actual object, not the static
        // type Element. The match is exact: a class derived from the expected one fails, which a
        // dynamic_cast would let through. The streamed name shows what was built instead.
        EXPECT_EQ(typeid(*e), *c.cls) << typeid(*e).name();
        // Compared with the separate column rather than with c.id, because of rows like Brush,
        // where the two differ.
        EXPECT_EQ(e->getType(), c.typeAfterConstruction);
        // The element's own name must follow the type it reports, not the id requested. For the
        // Brush row that means the name of 1000, "Abstract", although elementTypeName(1014) is
        // "Brush".
        EXPECT_EQ(e->typeName(), elementTypeName(c.typeAfterConstruction));
        // The factory's pointer owns the element, so it can link itself.
        EXPECT_EQ(e->shared_from_this(), e);
    }
}

// The names stand for the numbers stored in project files and sent to the
// helper processes: a name moved to another number would silently change
// what every file means.
TEST(ElementFactory, EveryTypeNameKeepsItsStoredNumberAndClass)
{
    // Rows exist only for ids that have an ElementType constant, so 1023, 1039 and 1070 are
    // absent. The struct has no name, which is why the loop below binds its rows with auto.
    const struct
    {
        // The constant as the program uses it; its value comes from the header and is the thing
        // under test.
        int type;
        // The literal number the constant must keep. When a row fails, changing this value to
        // match would hide exactly the break the test is there to catch.
        int stored;
        const std::type_info *cls; // null: no element is created
    } cases[] = {
        {ElementType::Abstract, 1000, &typeid(Element)},
        {ElementType::Root, 1001, &typeid(ElementRoot)},
        {ElementType::Layer, 1002, nullptr},
        {ElementType::Grid, 1003, &typeid(ElementGrid)},
        {ElementType::Tile, 1004, &typeid(ElementTile)},
        {ElementType::Dist, 1005, &typeid(ElementDist)},
        {ElementType::Area, 1006, &typeid(ElementArea)},
        {ElementType::Text, 1007, &typeid(ElementText)},
        {ElementType::Section, 1008, &typeid(ElementBaseSection)},
        {ElementType::Angle, 1009, &typeid(ElementAngle)},
        {ElementType::Icon, 1010, nullptr},
        {ElementType::Marker, 1011, nullptr},
        {ElementType::Volume, 1012, &typeid(ElementVolume)},
        {ElementType::Mesh, 1013, &typeid(ElementMesh)},
        {ElementType::Brush, 1014, &typeid(ElementBrush)},
        {ElementType::HeightPoint, 1015, &typeid(ElementHeightPoint)},
        {ElementType::Quality, 1016, nullptr},
        {ElementType::Move, 1017, nullptr},
        {ElementType::Select, 1018, &typeid(ElementSelect)},
        {ElementType::Merger, 1019, &typeid(ElementMerger)},
        {ElementType::WebExport, 1020, &typeid(ElementWeb)},
        {ElementType::Transform, 1021, &typeid(ElementTransform)},
        {ElementType::Convert, 1022, &typeid(ElementConvert)},
        {ElementType::CylindricalSection, 1024, &typeid(ElementCylindricalSection)},
        {ElementType::PolySection, 1025, &typeid(ElementPolySection)},
        {ElementType::CurveSection, 1026, &typeid(ElementCurveSection)},
        {ElementType::Registration, 1027, &typeid(ElementRegistration)},
        {ElementType::CloudExport, 1028, &typeid(ElementCloudExport)},
        {ElementType::PhotoMatch, 1029, &typeid(ElementPhotoMatch)},
        {ElementType::ContourVectorizer, 1030, &typeid(ElementContourVectorizer)},
        {ElementType::Scan, 1031, &typeid(ElementScan)},
        {ElementType::SphereFeature, 1032, &typeid(ElementSphereFeature)},
        {ElementType::TargetFeature, 1033, &typeid(ElementTargetFeature)},
        {ElementType::PointFeature, 1034, &typeid(ElementPointFeature)},
        {ElementType::PlaneFeature, 1035, &typeid(ElementPlaneFeature)},
        {ElementType::FeatureFind, 1036, &typeid(ElementFeatureFind)},
        {ElementType::GeodeticPoint, 1037, &typeid(ElementGeodeticPoint)},
        {ElementType::Correspondence, 1038, &typeid(ElementCorrespondence)},
        {ElementType::AutoVectorizer, 1040, &typeid(ElementAutoVectorizer)},
        {ElementType::VectorizerGroup, 1041, &typeid(ElementVectorizerGroup)},
        {ElementType::VecPoint, 1042, &typeid(ElementVecPoint)},
        {ElementType::VecLine, 1043, &typeid(ElementVecLine)},
        {ElementType::VecCurve, 1044, &typeid(ElementVecCurve)},
        {ElementType::VecInsertPoint, 1045, &typeid(ElementVecInsertPoint)},
        {ElementType::MergeLines, 1046, &typeid(ElementMergeLines)},
        {ElementType::IntersectLines, 1047, &typeid(ElementIntersectLines)},
        {ElementType::ForceAngle, 1048, &typeid(ElementForceAngle)},
        {ElementType::ProfileLines, 1049, &typeid(ElementProfileLines)},
        {ElementType::LinePointFind, 1050, &typeid(ElementLinePointFind)},
        {ElementType::Ticket, 1051, &typeid(ElementTicket)},
        {ElementType::View3D, 1052, &typeid(Element3DView)},
        {ElementType::Colorize, 1053, &typeid(ElementColorize)},
        {ElementType::SearchCorres, 1054, &typeid(ElementSearchCorres)},
        {ElementType::GHMPoint, 1055, &typeid(ElementGHMPoint)},
        {ElementType::GHMHelmert, 1056, &typeid(ElementGHMHelmert)},
        {ElementType::GHMHelmertRef, 1057, &typeid(ElementGHMHelmertRef)},
        {ElementType::GHMHelmert7, 1058, &typeid(ElementGHMHelmert7)},
        {ElementType::GHMAbsolute6, 1059, &typeid(ElementGHMAbsolute6)},
        {ElementType::GHMPlanePointGlobal, 1060, &typeid(ElementGHMPlanePointGlobal)},
        {ElementType::GHMPlanePointLocal, 1061, &typeid(ElementGHMPlanePointLocal)},
        {ElementType::GHMRelative12, 1062, &typeid(ElementGHMRelative12)},
        {ElementType::GHMCorresRelative12, 1063, &typeid(ElementGHMCorresRelative12)},
        {ElementType::GHMQuaternionPseudo, 1064, nullptr},
        {ElementType::GHMAbsoluteCameraByLineCorrespondence, 1065,
         &typeid(ElementGHMAbsoluteCameraByLineCorrespondence)},
        {ElementType::GHMSphere, 1066, &typeid(ElementGHMSphere)},
        {ElementType::GHMPlaneH, 1067, &typeid(ElementGHMPlaneH)},
        {ElementType::GHMPlaneHPseudo, 1068, &typeid(ElementGHMPlaneHPseudo)},
        {ElementType::GHMPlanePatchlet, 1069, &typeid(ElementGHMPlanePatchlet)},
        {ElementType::GHMInclinometer, 1071, &typeid(ElementGHMInclinometer)},
    };
    auto factory = ElementFactory::getInstance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        // Constant against literal. If two constants were swapped, say VecPoint and VecLine, both
        // rows would fail here with 1043 against 1042 and 1042 against 1043.
        EXPECT_EQ(c.type, c.stored);
        LogCapture log;
        // Built from the constant, not from the stored number, so the class check below ties the
        // constant's name to its class even when the number check above has already failed.
        const std::shared_ptr<Element> e = factory->createElement(c.type);
        // Constants such as Layer, Icon and GHMQuaternionPseudo are reserved numbers without an
        // element. Only the null result matters here; the log texts for such ids are checked in
        // EveryTypeIdHasItsNameAndKind.
        if (!c.cls) {
            EXPECT_FALSE(e);
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(typeid(*e), *c.cls) << typeid(*e).name();
    }
}

// Pins the two flags that separate vector geometry from the group element. For the kinds tested
// with both flags, exactly one is true: point, line and curve are parts, and the vectorizer group
// is a group.
TEST(ElementFactory, VectorKindsAreMarked)
{
    auto factory = ElementFactory::getInstance();
    for (int id : {ElementType::VecPoint, ElementType::VecLine, ElementType::VecCurve}) {
        // Each call builds a new element that lives only until the end of the statement, so the
        // two flags are read from separate, freshly constructed objects. The streamed id names the
        // kind that failed, as no trace is set in this loop.
        EXPECT_TRUE(factory->createElement(id)->isVectorPart()) << id;
        EXPECT_FALSE(factory->createElement(id)->isVectorGroup()) << id;
    }
    EXPECT_TRUE(factory->createElement(ElementType::VectorizerGroup)->isVectorGroup());
    EXPECT_FALSE(factory->createElement(ElementType::VectorizerGroup)->isVectorPart());
    // The insert-point element shares the Vec prefix with the three parts but must not count as
    // one, so the flag cannot be inferred from the constant's name.
    EXPECT_FALSE(factory->createElement(ElementType::VecInsertPoint)->isVectorPart());
}

// Checks creation by text key. These keys are a vocabulary of their own, apart from the display
// names: "point" builds an ElementHeightPoint, whereas the display name "Point" belongs to id
// 1034, an ElementPointFeature.
TEST(ElementFactory, TypeStrings)
{
    const struct
    {
        // Keys are matched exactly. "Layout", "SPHERE" and " layout" must all fail, so neither
        // letter case nor a leading space is forgiven. Two keys may share a class, as "align" and
        // "transform" do.
        const char *text;
        const std::type_info *cls;
        // Expected getProjection() right after creation. It is what tells "layout" (16) from
        // "section" (1), since both build an ElementBaseSection. The cylindrical, poly and curve
        // sections also expect 1, and rows without a class never read it.
        int projection;
    } cases[] = {
        {"layout", &typeid(ElementBaseSection), 16},
        {"section", &typeid(ElementBaseSection), 1},
        {"merger", &typeid(ElementMerger), 0},
        {"webexport", &typeid(ElementWeb), 0},
        {"mesh", &typeid(ElementMesh), 0},
        {"contour", &typeid(ElementContourVectorizer), 0},
        {"dist", &typeid(ElementDist), 0},
        {"area", &typeid(ElementArea), 0},
        {"text", &typeid(ElementText), 0},
        {"angle", &typeid(ElementAngle), 0},
        {"point", &typeid(ElementHeightPoint), 0},
        {"volume", &typeid(ElementVolume), 0},
        {"cylindricalsection", &typeid(ElementCylindricalSection), 1},
        {"polysection", &typeid(ElementPolySection), 1},
        {"curvesection", &typeid(ElementCurveSection), 1},
        {"photomatch", &typeid(ElementPhotoMatch), 0},
        {"vectorizergroup", &typeid(ElementVectorizerGroup), 0},
        {"cloudexport", &typeid(ElementCloudExport), 0},
        {"sphere", &typeid(ElementSphereFeature), 0},
        {"target", &typeid(ElementTargetFeature), 0},
        {"plane", &typeid(ElementPlaneFeature), 0},
        {"ticket", &typeid(ElementTicket), 0},
        {"align", &typeid(ElementTransform), 0},
        {"transform", &typeid(ElementTransform), 0},
        {"Layout", nullptr, 0},
        {"SPHERE", nullptr, 0},
        {" layout", nullptr, 0},
        {"", nullptr, 0},
        {"geodetic", nullptr, 0},
    };
    auto factory = ElementFactory::getInstance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // Passing a QString selects the overload that takes text; the other tests pass an int and
        // reach the one that takes a type id.
        const std::shared_ptr<Element> e = factory->createElement(QString(c.text));
        if (!c.cls) {
            EXPECT_FALSE(e);
            // The rejected key must appear in the log unchanged. For " layout" the expected text
            // therefore has two spaces after "String", one from the prefix and one from the key
            // itself.
            EXPECT_TRUE(log.contains(" By String " + QString(c.text)));
            continue;
        }
        // Stops the test on a null element before it is dereferenced for the class and projection
        // checks.
        ASSERT_TRUE(e);
        EXPECT_EQ(typeid(*e), *c.cls);
        // The class check alone would pass if "layout" and "section" were mixed up; this
        // comparison is the one that would notice.
        EXPECT_EQ(e->getProjection(), c.projection);
    }
}

// Two calls must hand back the same factory, so code in different places that asks for it works
// with one object.
TEST(ElementFactory, OneInstance)
{
    EXPECT_EQ(ElementFactory::getInstance(), ElementFactory::getInstance());
    // Needed next to the comparison above, because two null results would also compare equal.
    EXPECT_TRUE(ElementFactory::getInstance());
}
