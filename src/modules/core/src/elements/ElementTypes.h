#pragma once

// Type ids of the project objects. They are written into project and layout
// files and sent to the helper processes, so the values must stay as they
// are; a number missing here was never given to a kind.
namespace ElementType {

enum Id : int
{
    // The base class; as a wanted type (getChildren, getElementsOfType) it
    // stands for every type.
    Abstract = 1000,
    Root = 1001,
    Layer = 1002,
    Grid = 1003,
    Tile = 1004,
    Dist = 1005,
    Area = 1006,
    Text = 1007,
    // A section, a layout and a plan: told apart by the projection.
    Section = 1008,
    Angle = 1009,
    Icon = 1010,
    Marker = 1011,
    Volume = 1012,
    Mesh = 1013,
    Brush = 1014,
    HeightPoint = 1015,
    Quality = 1016,
    Move = 1017,
    Select = 1018,
    Merger = 1019,
    WebExport = 1020,
    // A cluster of scans in a registration.
    Transform = 1021,
    Convert = 1022,
    CylindricalSection = 1024,
    PolySection = 1025,
    CurveSection = 1026,
    Registration = 1027,
    CloudExport = 1028,
    PhotoMatch = 1029,
    ContourVectorizer = 1030,
    Scan = 1031,
    SphereFeature = 1032,
    TargetFeature = 1033,
    PointFeature = 1034,
    PlaneFeature = 1035,
    FeatureFind = 1036,
    GeodeticPoint = 1037,
    Correspondence = 1038,
    AutoVectorizer = 1040,
    VectorizerGroup = 1041,
    VecPoint = 1042,
    VecLine = 1043,
    VecCurve = 1044,
    VecInsertPoint = 1045,
    MergeLines = 1046,
    IntersectLines = 1047,
    ForceAngle = 1048,
    ProfileLines = 1049,
    LinePointFind = 1050,
    Ticket = 1051,
    View3D = 1052,
    Colorize = 1053,
    SearchCorres = 1054,
    GHMPoint = 1055,
    GHMHelmert = 1056,
    GHMHelmertRef = 1057,
    GHMHelmert7 = 1058,
    GHMAbsolute6 = 1059,
    GHMPlanePointGlobal = 1060,
    GHMPlanePointLocal = 1061,
    GHMRelative12 = 1062,
    GHMCorresRelative12 = 1063,
    GHMQuaternionPseudo = 1064,
    GHMAbsoluteCameraByLineCorrespondence = 1065,
    GHMSphere = 1066,
    GHMPlaneH = 1067,
    GHMPlaneHPseudo = 1068,
    GHMPlanePatchlet = 1069,
    GHMInclinometer = 1071,
};

// True for the three unrolled sections, whose pixels are laid out along a
// surface rather than a plane.
constexpr bool isUnrolled(int type)
{
    return type == CylindricalSection || type == PolySection || type == CurveSection;
}

} // namespace ElementType
