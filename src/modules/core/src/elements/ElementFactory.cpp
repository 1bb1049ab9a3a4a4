/*
 * Creates elements from a numeric type id or a type string, and turns ids into readable names. Ids
 * index a table directly, through one bounds-checked lookup that creation and naming share;
 * strings are searched for in a second table, which can also preset the projection. The tables are
 * independent, so a class meant to be reachable both ways needs an entry in each. Both ways of
 * creating return a null pointer and write to the debug log when nothing fits.
 */
#include "elements/ElementFactory.h"

#include "elements/Element3DView.h"
#include "elements/ElementAngle.h"
#include "elements/ElementArea.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementCorrespondence.h"
#include "elements/ElementCurveSection.h"
#include "elements/ElementCylindricalSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementForceAngle.h"
#include "elements/ElementGHMHelmert.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementGHMSurface.h"
#include "elements/ElementGrid.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementIntersectLines.h"
#include "elements/ElementMergeLines.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementPolySection.h"
#include "elements/ElementProfileLines.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementSelect.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "elements/ElementTransform.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecInsertPoint.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementVolume.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"

#include <QDebug>

#include <iterator>

namespace {

// Gives every class a creator with the same signature, so that the tables can hold plain function
// pointers. T needs a default constructor and Element as a base. The shared pointer remembers how
// to destroy the T it was made with, even after its conversion to Element.
template <class T> std::shared_ptr<Element> make()
{
    return std::make_shared<T>();
}

// Name and creator are independent of each other: 1064 has a name but no class, 1050 a class but
// no name, and 1023 neither.
struct TypeEntry
{
    const char *name; // null: the generic "UnknownElement" text
    std::shared_ptr<Element> (*create)();
};

// The id of the table's first row; subtracting it turns an id into an index.
constexpr int FIRST_TYPE_ID = ElementType::Abstract;

// Indexed by type id - 1000. An entry without a creator has no class.
const TypeEntry TYPE_TABLE[] = {
    {"Abstract", &make<Element>},                                          // 1000
    {"Root", &make<ElementRoot>},                                          // 1001
    {"Layer", nullptr},                                                    // 1002
    {"Grid", &make<ElementGrid>},                                          // 1003
    {"Tile", &make<ElementTile>},                                          // 1004
    {"Dist", &make<ElementDist>},                                          // 1005
    {"Area", &make<ElementArea>},                                          // 1006
    {"Text", &make<ElementText>},                                          // 1007
    {"Section", &make<ElementBaseSection>},                                // 1008
    {"Angle", &make<ElementAngle>},                                        // 1009
    {"Icon", nullptr},                                                     // 1010
    {"Marker", nullptr},                                                   // 1011
    {"Volume", &make<ElementVolume>},                                      // 1012
    {"Mesh", &make<ElementMesh>},                                          // 1013
    {"Brush", &make<ElementBrush>},                                        // 1014
    {"HeightPoint", &make<ElementHeightPoint>},                            // 1015
    {"Quality", nullptr},                                                  // 1016
    {"Move", nullptr},                                                     // 1017
    {"Select", &make<ElementSelect>},                                      // 1018
    {"Merger", &make<ElementMerger>},                                      // 1019
    {"Web export", &make<ElementWeb>},                                     // 1020
    {"Transform", &make<ElementTransform>},                                // 1021
    {nullptr, &make<ElementConvert>},                                      // 1022
    {nullptr, nullptr},                                                    // 1023
    {"CylindricalSection", &make<ElementCylindricalSection>},              // 1024
    {"PolySection", &make<ElementPolySection>},                            // 1025
    {"CurveSection", &make<ElementCurveSection>},                          // 1026
    {"Registration", &make<ElementRegistration>},                          // 1027
    {"CloudExport", &make<ElementCloudExport>},                            // 1028
    {"PhotoMatch", &make<ElementPhotoMatch>},                              // 1029
    {"Contour", &make<ElementContourVectorizer>},                          // 1030
    {"Scan", &make<ElementScan>},                                          // 1031
    {"Sphere", &make<ElementSphereFeature>},                               // 1032
    {"Target", &make<ElementTargetFeature>},                               // 1033
    {"Point", &make<ElementPointFeature>},                                 // 1034
    {"Plane", &make<ElementPlaneFeature>},                                 // 1035
    {"FeatureFind", &make<ElementFeatureFind>},                            // 1036
    {"Geodetic", &make<ElementGeodeticPoint>},                             // 1037
    {"Correspondence", &make<ElementCorrespondence>},                      // 1038
    {nullptr, nullptr},                                                    // 1039
    {"AutoVectorizer", &make<ElementAutoVectorizer>},                      // 1040
    {"VectorizerGroup", &make<ElementVectorizerGroup>},                    // 1041
    {"Vectorizer point", &make<ElementVecPoint>},                          // 1042
    {"Vectorizer line", &make<ElementVecLine>},                            // 1043
    {"Vectorizer Curve", &make<ElementVecCurve>},                          // 1044
    {"Vectorizer - InsertPoint element", &make<ElementVecInsertPoint>},    // 1045
    {"Vectorizer - MergeLines element", &make<ElementMergeLines>},         // 1046
    {"Vectorizer - IntersectLines element", &make<ElementIntersectLines>}, // 1047
    {"Vectorizer - ForceAngle element", &make<ElementForceAngle>},         // 1048
    {"Profiler", &make<ElementProfileLines>},                              // 1049
    {nullptr, &make<ElementLinePointFind>},                                // 1050
    {"Remove", &make<ElementTicket>},                                      // 1051
    {"3DView", &make<Element3DView>},                                      // 1052
    {"Colorize", &make<ElementColorize>},                                  // 1053
    {"SearchCorresp", &make<ElementSearchCorres>},                         // 1054
    {"GHM_Point", &make<ElementGHMPoint>},                                 // 1055
    {"GHM_Helmert", &make<ElementGHMHelmert>},                             // 1056
    {"GHM_HelmertRef", &make<ElementGHMHelmertRef>},                       // 1057
    {"GHM_HelmertScale", &make<ElementGHMHelmert7>},                       // 1058
    {"GHM_Absolute6", &make<ElementGHMAbsolute6>},                         // 1059
    {"GHM_Plane Point Global", &make<ElementGHMPlanePointGlobal>},         // 1060
    {"GHM_Plane Point Local", &make<ElementGHMPlanePointLocal>},           // 1061
    {"GHM_C2C Relative Global", &make<ElementGHMRelative12>},              // 1062
    {"GHM_Correspondence", &make<ElementGHMCorresRelative12>},             // 1063
    {"GHM_Quaternion Pseudo", nullptr},                                    // 1064
    {nullptr, &make<ElementGHMAbsoluteCameraByLineCorrespondence>},        // 1065
    {"GHM_Sphere", &make<ElementGHMSphere>},                               // 1066
    {nullptr, &make<ElementGHMPlaneH>},                                    // 1067
    {nullptr, &make<ElementGHMPlaneHPseudo>},                              // 1068
    {nullptr, &make<ElementGHMPlanePatchlet>},                             // 1069
    {nullptr, nullptr},                                                    // 1070
    {"GHM_Inclinometer", &make<ElementGHMInclinometer>},                   // 1071
};

// Taken from the table itself, so the bounds check in entryOf follows when rows are added.
constexpr int TYPE_COUNT = static_cast<int>(std::size(TYPE_TABLE));
// With the last id at 1071 this demands 1071 - 1000 + 1 = 72 rows. It checks the count only: two
// swapped rows still compile and would create the wrong classes, so keep an unused id as a row of
// nulls and put a new row at its id's place.
static_assert(TYPE_COUNT == ElementType::GHMInclinometer - FIRST_TYPE_ID + 1,
              "one entry per type id, the last one included");

// Null means the id lies outside the table. A row that is returned may still lack its name or its
// creator, so callers test both the pointer and the field they need. The pointer refers to a
// static table and stays valid while the program runs.
const TypeEntry *entryOf(int typeId)
{
    if (typeId < FIRST_TYPE_ID || typeId >= FIRST_TYPE_ID + TYPE_COUNT) {
        return nullptr;
    }
    // Id 1005 gives index 5, the "Dist" row.
    return &TYPE_TABLE[typeId - FIRST_TYPE_ID];
}

// Strings are not the names of the type table: "point" creates an ElementHeightPoint, while the id
// named "Point" creates an ElementPointFeature, and ElementTicket is "ticket" here but "Remove"
// there. Do not feed elementTypeName's result back in as a type string.
struct StringEntry
{
    const char *typeString;
    std::shared_ptr<Element> (*create)();
    int projection; // -1: left as the constructor set it
};

// Tested in this order; the first match wins. The comparison is exact:
// callers lower-case stored strings where they need to.
const StringEntry STRING_TABLE[] = {
    {"layout", &make<ElementBaseSection>, 16},
    {"section", &make<ElementBaseSection>, 1},
    {"merger", &make<ElementMerger>, -1},
    {"webexport", &make<ElementWeb>, -1},
    {"mesh", &make<ElementMesh>, -1},
    {"contour", &make<ElementContourVectorizer>, -1},
    {"dist", &make<ElementDist>, -1},
    {"area", &make<ElementArea>, -1},
    {"text", &make<ElementText>, -1},
    {"angle", &make<ElementAngle>, -1},
    {"point", &make<ElementHeightPoint>, -1},
    {"volume", &make<ElementVolume>, -1},
    {"cylindricalsection", &make<ElementCylindricalSection>, -1},
    {"polysection", &make<ElementPolySection>, -1},
    {"curvesection", &make<ElementCurveSection>, -1},
    {"photomatch", &make<ElementPhotoMatch>, -1},
    {"align", &make<ElementTransform>, -1},
    {"transform", &make<ElementTransform>, -1},
    {"vectorizergroup", &make<ElementVectorizerGroup>, -1},
    {"cloudexport", &make<ElementCloudExport>, -1},
    {"sphere", &make<ElementSphereFeature>, -1},
    {"target", &make<ElementTargetFeature>, -1},
    {"plane", &make<ElementPlaneFeature>, -1},
    {"ticket", &make<ElementTicket>, -1},
};

} // namespace

// The one instance is built on the first call, and C++ guarantees that this happens once even if
// several threads arrive together. Each caller gets a shared pointer to that same object.
std::shared_ptr<ElementFactory> ElementFactory::getInstance()
{
    // Calling new inside a member function works with a non-public constructor too, which
    // std::make_shared could not reach.
    static const std::shared_ptr<ElementFactory> instance(new ElementFactory);
    return instance;
}

// The new element is in the state its default constructor leaves, and the caller is the first
// owner. Check the result before using it.
std::shared_ptr<Element> ElementFactory::createElement(int typeId)
{
    const TypeEntry *entry = entryOf(typeId);
    // Two cases fail here: an id outside the table, where entry is null, and an id without a
    // class, such as 1002 for "Layer".
    if (entry && entry->create) {
        return entry->create();
    }
    // The name helps when the id is known but has no class: 1010 is logged as "Icon". An id
    // outside the table is logged as "UnknownElement" with its number.
    qDebug() << "ElementFactory::createElement"
             << " By Type " + elementTypeName(typeId);
    qDebug() << "ElementFactory::createElement"
             << QString(" Error: Element type %1 not defined in factory").arg(typeId);
    return std::shared_ptr<Element>();
}

// Looks for the string from the top of the table, which is short enough for a linear search.
// Several strings may lead to one class, as "align" and "transform" do. An empty or unknown string
// gives a null pointer.
std::shared_ptr<Element> ElementFactory::createElement(QString typeString)
{
    for (const StringEntry &entry : STRING_TABLE) {
        // Case counts: "Dist" does not match "dist" and would end in the failure branch.
        if (typeString != QLatin1String(entry.typeString)) {
            continue;
        }
        // Leaves the loop, not the function, so that a row without a creator is logged and
        // answered like an unknown string.
        if (!entry.create) {
            break;
        }
        std::shared_ptr<Element> e = entry.create();
        // Tells apart strings that share a class: "layout" and "section" both create an
        // ElementBaseSection, with projection 16 and 1. A row with -1 skips the call, so the
        // constructor's value stands; 0 would count as a real projection.
        if (entry.projection >= 0) {
            e->setProjection(entry.projection);
        }
        return e;
    }
    qDebug() << "ElementFactory::createElement"
             << " By String " + typeString;
    return std::shared_ptr<Element>();
}

// A free function, usable without the factory instance. It always returns some text, so it suits
// log output for any id, including ids that cannot be created.
QString elementTypeName(int typeId)
{
    const TypeEntry *entry = entryOf(typeId);
    // A row may exist without a name: 1050 can be created, yet its text is "UnknownElement 1050",
    // the same form an id outside the table gets.
    if (entry && entry->name) {
        return QString::fromLatin1(entry->name);
    }
    return QString("UnknownElement %1").arg(typeId);
}
