#include "elements/ElementFactory.h"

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
#include "elements/ElementFeatures.h"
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
#include "elements/ElementRegisterScan.h"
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
#include "elements/Elements.h"

#include <QDebug>

#include <iterator>

namespace {

template <class T> std::shared_ptr<Element> make()
{
    return std::make_shared<T>();
}

struct TypeEntry
{
    const char *name; // null: the generic "UnknownElement" text
    std::shared_ptr<Element> (*create)();
};

constexpr int FIRST_TYPE_ID = 1000;

// Indexed by type id - 1000. An entry without a creator has no class.
const TypeEntry TYPE_TABLE[] = {
    {"Abstract", &make<Element>},               // 1000
    {"Root", &make<ElementRoot>},               // 1001
    {"Layer", nullptr},                         // 1002
    {"Grid", &make<ElementGrid>},               // 1003
    {"Tile", &make<ElementTile>},               // 1004
    {"Dist", &make<ElementDist>},               // 1005
    {"Area", &make<ElementArea>},               // 1006
    {"Text", &make<ElementText>},               // 1007
    {"Section", &make<ElementBaseSection>},     // 1008
    {"Angle", &make<ElementAngle>},             // 1009
    {"Icon", nullptr},                          // 1010
    {"Marker", nullptr},                        // 1011
    {"Volume", &make<ElementVolume>},           // 1012
    {"Mesh", &make<ElementMesh>},               // 1013
    {"Brush", &make<ElementBrush>},             // 1014
    {"HeightPoint", &make<ElementHeightPoint>}, // 1015
    {"Quality", nullptr},                       // 1016
    {"Move", nullptr},                          // 1017
    {"Select", &make<ElementSelect>},           // 1018
    {"Merger", &make<ElementMerger>},           // 1019
    {"Web export", &make<ElementWeb>},          // 1020
    {"Transform", nullptr},                     // 1021 ElementTransform: not built yet
    {nullptr, &make<ElementConvert>},           // 1022
    {nullptr, nullptr},                         // 1023
    {"CylindricalSection", &make<ElementCylindricalSection>}, // 1024
    {"PolySection", &make<ElementPolySection>},               // 1025
    {"CurveSection", &make<ElementCurveSection>},             // 1026
    {"Registration", nullptr},                          // 1027 ElementRegistration: not built yet
    {"CloudExport", &make<ElementCloudExport>},         // 1028
    {"PhotoMatch", &make<ElementPhotoMatch>},           // 1029
    {"Contour", &make<ElementContourVectorizer>},       // 1030
    {"Scan", &make<ElementScan>},                       // 1031
    {"Sphere", &make<ElementSphereFeature>},            // 1032
    {"Target", &make<ElementTargetFeature>},            // 1033
    {"Point", &make<ElementPointFeature>},              // 1034
    {"Plane", &make<ElementPlaneFeature>},              // 1035
    {"FeatureFind", nullptr},                           // 1036 ElementFeatureFind: not built yet
    {"Geodetic", &make<ElementGeodeticPoint>},          // 1037
    {"Correspondence", nullptr},                        // 1038 ElementCorrespondence: not built yet
    {nullptr, nullptr},                                 // 1039
    {"AutoVectorizer", &make<ElementAutoVectorizer>},   // 1040
    {"VectorizerGroup", &make<ElementVectorizerGroup>}, // 1041
    {"Vectorizer point", &make<ElementVecPoint>},       // 1042
    {"Vectorizer line", &make<ElementVecLine>},         // 1043
    {"Vectorizer Curve", &make<ElementVecCurve>},       // 1044
    {"Vectorizer - InsertPoint element", &make<ElementVecInsertPoint>},    // 1045
    {"Vectorizer - MergeLines element", &make<ElementMergeLines>},         // 1046
    {"Vectorizer - IntersectLines element", &make<ElementIntersectLines>}, // 1047
    {"Vectorizer - ForceAngle element", &make<ElementForceAngle>},         // 1048
    {"Profiler", &make<ElementProfileLines>},                              // 1049
    {nullptr, &make<ElementLinePointFind>},                                // 1050
    {"Remove", &make<ElementTicket>},                                      // 1051
    {"3DView", &make<Element3DView>},                                      // 1052
    {"Colorize", &make<ElementColorize>},                                  // 1053
    {"SearchCorresp", nullptr},           // 1054 ElementSearchCorres: not built yet
    {"GHM_Point", nullptr},               // 1055 ElementGHMPoint: not built yet
    {"GHM_Helmert", nullptr},             // 1056 ElementGHMHelmert: not built yet
    {"GHM_HelmertRef", nullptr},          // 1057 ElementGHMHelmertRef: not built yet
    {"GHM_HelmertScale", nullptr},        // 1058 ElementGHMHelmert7: not built yet
    {"GHM_Absolute6", nullptr},           // 1059 ElementGHMAbsolute6: not built yet
    {"GHM_Plane Point Global", nullptr},  // 1060 ElementGHMPlanePointGlobal: not built yet
    {"GHM_Plane Point Local", nullptr},   // 1061 ElementGHMPlanePointLocal: not built yet
    {"GHM_C2C Relative Global", nullptr}, // 1062 ElementGHMRelative12: not built yet
    {"GHM_Correspondence", nullptr},      // 1063 ElementGHMCorresRelative12: not built yet
    {"GHM_Quaternion Pseudo", nullptr},   // 1064
    {nullptr, nullptr},      // 1065 ElementGHMAbsoluteCameraByLineCorrespondence: not built yet
    {"GHM_Sphere", nullptr}, // 1066 ElementGHMSphere: not built yet
    {nullptr, nullptr},      // 1067 ElementGHMPlaneH: not built yet
    {nullptr, nullptr},      // 1068 ElementGHMPlaneHPseudo: not built yet
    {nullptr, nullptr},      // 1069 ElementGHMPlanePatchlet: not built yet
    {nullptr, nullptr},      // 1070
    {"GHM_Inclinometer", nullptr}, // 1071 ElementGHMInclinometer: not built yet
};

constexpr int TYPE_COUNT = static_cast<int>(std::size(TYPE_TABLE));
static_assert(TYPE_COUNT == 72, "one entry per type id 1000-1071");

const TypeEntry *entryOf(int typeId)
{
    if (typeId < FIRST_TYPE_ID || typeId >= FIRST_TYPE_ID + TYPE_COUNT) {
        return nullptr;
    }
    return &TYPE_TABLE[typeId - FIRST_TYPE_ID];
}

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
    {"align", nullptr, -1},     // ElementTransform: not built yet
    {"transform", nullptr, -1}, // ElementTransform: not built yet
    {"vectorizergroup", &make<ElementVectorizerGroup>, -1},
    {"cloudexport", &make<ElementCloudExport>, -1},
    {"sphere", &make<ElementSphereFeature>, -1},
    {"target", &make<ElementTargetFeature>, -1},
    {"plane", &make<ElementPlaneFeature>, -1},
    {"ticket", &make<ElementTicket>, -1},
};

} // namespace

std::shared_ptr<ElementFactory> ElementFactory::getInstance()
{
    static const std::shared_ptr<ElementFactory> instance(new ElementFactory);
    return instance;
}

std::shared_ptr<Element> ElementFactory::createElement(int typeId)
{
    const TypeEntry *entry = entryOf(typeId);
    if (entry && entry->create) {
        return entry->create();
    }
    qDebug() << "ElementFactory::createElement"
             << " By Type " + elementTypeName(typeId);
    qDebug() << "ElementFactory::createElement"
             << QString(" Error: Element type %1 not defined in factory").arg(typeId);
    return std::shared_ptr<Element>();
}

std::shared_ptr<Element> ElementFactory::createElement(QString typeString)
{
    for (const StringEntry &entry : STRING_TABLE) {
        if (typeString != QLatin1String(entry.typeString)) {
            continue;
        }
        if (!entry.create) {
            break;
        }
        std::shared_ptr<Element> e = entry.create();
        if (entry.projection >= 0) {
            e->setProjection(entry.projection);
        }
        return e;
    }
    qDebug() << "ElementFactory::createElement"
             << " By String " + typeString;
    return std::shared_ptr<Element>();
}

QString elementTypeName(int typeId)
{
    const TypeEntry *entry = entryOf(typeId);
    if (entry && entry->name) {
        return QString::fromLatin1(entry->name);
    }
    return QString("UnknownElement %1").arg(typeId);
}
