#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Named constants that dialogs, preferences, exporters and file handlers
// share. Where a setting stores a choice, it stores the list position, so the
// order of every list is part of the settings and project files and must not
// change. The constants are inline so that they are built before any static
// object of a file that includes this header.

namespace ktdefs {

// Choice lists, shown in combo boxes in list order.
inline const QList<double> CUBESIZES = {5, 10, 50, 100, 500, 1000, 5000, 10000, 50000, 100000};
inline const QList<double> MAXERRORS = {0.0001, 0.0002, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1};
inline const QList<double> MIN_SCAN_DISTANCES = {0, 0.1, 0.5, 1, 2, 5, 10};
inline const QList<double> SCAN_RANGES = {0,  5,  10,  15,  20,  25,   30,
                                          40, 50, 100, 200, 400, 1000, 10000};
// Metric steps, then inch-based steps (0.1 in to 4 in), then metres; not sorted.
inline const QList<double> TILE_RESOLUTIONS = {
    0.0001,   0.0002,  0.0005, 0.001,  0.002,  0.005,  0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 0.00254,
    0.003175, 0.00635, 0.0127, 0.0254, 0.0508, 0.1016, 1,    2,    5,    10,  20,  50,  100};
inline const QList<int> TILE_PIXELS = {1000, 2000, 5000, 10000};
inline const QList<int> PDF_DPIS = {75, 150, 300, 600, 1200};
inline const QStringList PAPER_FORMATS = {
    QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("A2"),    QStringLiteral("A3"),
    QStringLiteral("A4"), QStringLiteral("A5"), QStringLiteral("Letter")};
// QPageSize::PageSizeId of PAPER_FORMATS, position by position.
inline const QList<int> PAPER_PAGESIZE_IDS = {5, 6, 7, 8, 0, 9, 2};
inline const QStringList DWG_VERSIONS = {
    QStringLiteral("AC14"), QStringLiteral("AC15"), QStringLiteral("AC18"), QStringLiteral("AC21"),
    QStringLiteral("AC24"), QStringLiteral("AC27"), QStringLiteral("AC32")};
inline const QStringList CLOUDEXPORT_FILTERS = {QStringLiteral("downsample"),
                                                QStringLiteral("octree"), QStringLiteral("surface"),
                                                QStringLiteral("scan")};
inline const QStringList CLOUDEXPORT_FORMATS = {
    QStringLiteral("xyz"), QStringLiteral("las"), QStringLiteral("laz"), QStringLiteral("e57"),
    QStringLiteral("rcp"), QStringLiteral("stl"), QStringLiteral("pod"), QStringLiteral("spw"),
    QStringLiteral("ptx"), QStringLiteral("ptg"), QStringLiteral("asc")};
inline const QStringList FORCE_PROJECTIONS = {QStringLiteral("none"), QStringLiteral("planar"),
                                              QStringLiteral("planarorigin"),
                                              QStringLiteral("projectiveplanar")};
inline const QStringList SCAN_COLORIZE_METHODS = {QStringLiteral("height"),
                                                  QStringLiteral("cluster")};

// Export kinds: the position is the kind that elements keep in their map of
// requested exports. The two lists are parallel.
inline const QStringList EXPORT_SUFFIXES = {
    QStringLiteral("dwg"),   QStringLiteral("dxf"), QStringLiteral("dae"),  QStringLiteral("kmz"),
    QStringLiteral("world"), QStringLiteral("xyz"), QStringLiteral("html"), QStringLiteral("pdf"),
    QStringLiteral("ktp"),   QStringLiteral("zyb"), QStringLiteral("obj"),  QStringLiteral("stl"),
    QStringLiteral("ply"),   QStringLiteral("x"),   QStringLiteral("txt"),  QStringLiteral("3ds"),
    QStringLiteral("stp"),   QStringLiteral("las"), QStringLiteral("laz"),  QStringLiteral("e57"),
    QStringLiteral("rcp"),   QStringLiteral("asc"), QStringLiteral("ptg"),  QStringLiteral("ptx")};
inline const QStringList EXPORT_NAMES = {
    QStringLiteral("DWG"),  QStringLiteral("DXF"),           QStringLiteral("Collada"),
    QStringLiteral("KMZ"),  QStringLiteral("WORLD"),         QStringLiteral("XYZ"),
    QStringLiteral("Html"), QStringLiteral("PDF"),           QStringLiteral("KTP"),
    QStringLiteral("ZYB"),  QStringLiteral("Wavefront obj"), QStringLiteral("STL"),
    QStringLiteral("PLY"),  QStringLiteral("DirectX"),       QStringLiteral("TXT"),
    QStringLiteral("3DS"),  QStringLiteral("Step"),          QStringLiteral("LAS"),
    QStringLiteral("LAZ"),  QStringLiteral("E57"),           QStringLiteral("RCP"),
    QStringLiteral("ASC"),  QStringLiteral("PTG"),           QStringLiteral("PTX")};

// Scan-source kinds as project and layout files name them in the "type" of a
// "SourceFile"; the position is the kind's number (12 the VYXx scan index).
inline const QStringList SCANSOURCE_TYPE_NAMES = {
    QStringLiteral("none"),         QStringLiteral("faro"),      QStringLiteral("ptx"),
    QStringLiteral("ptg"),          QStringLiteral("riegl"),     QStringLiteral("las"),
    QStringLiteral("e57"),          QStringLiteral("zf"),        QStringLiteral("ipcwrapper"),
    QStringLiteral("xyz"),          QStringLiteral("Sim"),       QStringLiteral("Zyb"),
    QStringLiteral("Vyxx"),         QStringLiteral("Mpc"),       QStringLiteral("Pcd"),
    QStringLiteral("vtk"),          QStringLiteral("mesh"),      QStringLiteral("dotProduct"),
    QStringLiteral("Rcp"),          QStringLiteral("Potree"),    QStringLiteral("Surestar"),
    QStringLiteral("GeoTiff"),      QStringLiteral("Esri"),      QStringLiteral("ply"),
    QStringLiteral("CloudCompare"), QStringLiteral("Image"),     QStringLiteral("topcon"),
    QStringLiteral("SEMA"),         QStringLiteral("PointTools")};

// Sibling programs and codes.
inline const QString CONVERTER_EXE = QStringLiteral("VyxConverter.exe");
inline const QString DWG_CONVERTER_EXE = QStringLiteral("Zyb2Dwg.exe");
inline const QString ACCESS_CODE = QStringLiteral("wup!");

// Folder names of a project's and a layout's result structure: names ending in
// "/" are path prefixes, names starting with "_" are appended to a base name.
inline const QString FOLDER_INFO = QStringLiteral("_info/");
inline const QString FOLDER_RESULTS = QStringLiteral("_results/");
inline const QString FOLDER_WEB = QStringLiteral("_web");
inline const QString FOLDER_POINTCLOUD = QStringLiteral("_PointCloud/");
inline const QString FOLDER_LOD = QStringLiteral("LevelOfDetail/");
inline const QString FOLDER_PREVIEWS = QStringLiteral("Previews/");
inline const QString FOLDER_REFERENCES = QStringLiteral("References/");
inline const QString FOLDER_3D = QStringLiteral("3D/");
inline const QString FOLDER_RESULTS_KTP = QStringLiteral("_Results/");
inline const QString FOLDER_DOCUMENTATION = QStringLiteral("Documentation/");
inline const QString FOLDER_ORTHOPHOTOS = QStringLiteral("Orthophotos/");

// Logos in the compiled-in resources.
inline const QString LOGO_256 = QStringLiteral(":/img/logosets/mireveld_256.png");
inline const QString LOGO_1024 = QStringLiteral(":/img/logosets/mireveld_1024.png");

// Icons of the desktop interface, in the compiled-in resources.
// The control overlay of the 2D and 3D views.
inline const QString ICON_OVERLAY_HOME = QStringLiteral(":/img/StyleVelmora/Normal/Home.svg");
inline const QString ICON_OVERLAY_LAYER = QStringLiteral(":/img/Icon_Set_Grey/button_layer.png");
inline const QString ICON_OVERLAY_PANO_2D = QStringLiteral(":/img/Icon_Set_Grey/button_pano2D.png");
inline const QString ICON_OVERLAY_PANO_3D = QStringLiteral(":/img/Icon_Set_Grey/button_pano3D.png");
inline const QString ICON_OVERLAY_VISIBILITY =
    QStringLiteral(":/img/Icon_Set_Grey/button_visibilitytrans.png");
// The window icon of a document sub-window, by the kind of view it holds.
inline const QString ICON_VIEW_SCAN_IMPORT =
    QStringLiteral(":/img/Icon_Set_Blue/button_project.png");
inline const QString ICON_VIEW_REGISTRATION =
    QStringLiteral(":/img/Icon_Set_Red/button_constraints.png");
inline const QString ICON_VIEW_CURVE_SECTION =
    QStringLiteral(":/img/Icon_Set_Grey/button_unfoldcurve.png");
inline const QString ICON_VIEW_CYLINDRICAL_SECTION =
    QStringLiteral(":/img/Icon_Set_Grey/button_unfoldellipse.png");
inline const QString ICON_VIEW_POLYLINE_SECTION =
    QStringLiteral(":/img/Icon_Set_Grey/button_unfoldpolygon.png");
inline const QString ICON_VIEW_LAYOUT = QStringLiteral(":/img/Icon_Set_Blue/button_grundris2.png");
inline const QString ICON_VIEW_STANDARD =
    QStringLiteral(":/img/Icon_Set_Green/button_grundris2.png");
inline const QString ICON_VIEW_OTHER = QStringLiteral(":/img/Icon_Set_Blue/button_mesh.png");
inline const QString ICON_VIEW_PANORAMA = QStringLiteral(":/img/Icon_Set_Grey/button_pano.png");
inline const QString ICON_VIEW_TRANSFORMATION =
    QStringLiteral(":/img/Icon_Set_Blue/button_georeference.png");
// The start and stop buttons of the job list.
inline const QString ICON_JOB_START = QStringLiteral(":/img/Icon_Set_Blue/button_start_R.png");
inline const QString ICON_JOB_STOP = QStringLiteral(":/img/Icon_Set_Red/button_stop2.png");
// The view-mode action of the main window: what it switches to.
inline const QString ICON_MODE_TABBED = QStringLiteral(":/img/Icon_Set_Blue/button_tabbed.png");
inline const QString ICON_MODE_TILED = QStringLiteral(":/img/Icon_Set_Blue/button_tiled.png");

// Default depth colour ramp in the ramp's text form (range 0 to 5).
inline const QString DEPTH_COLOR_MAP = QStringLiteral(
    "DepthColorMap: QLinearGradient(x1: 0, y1: 0, x2: 5, y2: 0, stop: 0 #ffff0000, stop: 0.1 "
    "#ffff9900, stop: 0.2 #ffccff00, stop: 0.3 #ff32ff00, stop: 0.4 #ff00ff65, stop: 0.5 "
    "#ff00ffff, stop: 0.6 #ff0065ff, stop: 0.7 #ff3300ff, stop: 0.8 #ffcb00ff, stop: 0.9 "
    "#ffff0098, stop: 1 #ffff0000)");

namespace detail {
// The status label and progress groove share one style that differs only in
// the selector and the four gradient colours.
inline QString labelStyle(const QString &selector, const char *c0, const char *c1, const char *c2,
                          const char *c3)
{
    return QStringLiteral("%1 {color: white; font-weight: bold; background: QLinearGradient( x1: "
                          "0, y1: 0, x2: 0, y2: 1,stop: 0 %2 , stop: 0.55 %3, stop: 0.56 %4, "
                          "stop:1 %5); border: 0px solid black;text-align: center; padding: 0px; "
                          "border-radius: 0px; width: 10px;}")
        .arg(selector, QLatin1String(c0), QLatin1String(c1), QLatin1String(c2), QLatin1String(c3));
}

inline QString progressStyle(const char *c0, const char *c1, const char *c2, const char *c3)
{
    return labelStyle(QStringLiteral("QProgressBar"), "#CECECE", "#616161", "#434343", "#9A9A9A") +
           QStringLiteral(" QProgressBar::chunk::horizontal {background: QLinearGradient( x1: 0, "
                          "y1: 0, x2: 0, y2: 1,stop: 0 %1, stop: 0.55 %2, stop: 0.56 %3, stop:1 "
                          "%4); border-radius: 1px;width: 6px;margin: 1px;}")
               .arg(QLatin1String(c0), QLatin1String(c1), QLatin1String(c2), QLatin1String(c3));
}
} // namespace detail

// Status label styles of the job list.
inline const QString STYLE_LABEL_GRAY =
    detail::labelStyle(QStringLiteral("QLabel"), "#CECECE", "#616161", "#434343", "#9A9A9A");
inline const QString STYLE_LABEL_RED =
    detail::labelStyle(QStringLiteral("QLabel"), "#e6b5b5", "#923131", "#642121", "#cb6464");
inline const QString STYLE_LABEL_YELLOW =
    detail::labelStyle(QStringLiteral("QLabel"), "#E6E3B5", "#928B31", "#645F21", "#CCC567");

// Progress bar styles; blue is the ordinary one, the others mark states.
inline const QString STYLE_PROGRESS_BLUE =
    detail::progressStyle("#B9D4E4", "#367A97", "#045E83", "#4ACBEB");
inline const QString STYLE_PROGRESS_GREEN =
    detail::progressStyle("#b4e5b2", "#359130", "#236020", "#6acb66");
inline const QString STYLE_PROGRESS_PURPLE =
    detail::progressStyle("#E5B5E5", "#923696", "#622163", "#E04BEB");
inline const QString STYLE_PROGRESS_RED =
    detail::progressStyle("#e6b5b5", "#923131", "#642121", "#cb6464");
inline const QString STYLE_PROGRESS_WHITE =
    detail::progressStyle("#FEFEFE", "#CACACA", "#A9A9A9", "#EDEDED");
inline const QString STYLE_PROGRESS_YELLOW =
    detail::progressStyle("#e6e3b5", "#928B31", "#645F21", "#CCC567");

} // namespace ktdefs

// Names of the curve types 0-3, indexed by the curve type id.
inline const QStringList CURVE_TYPE_NAMES = {QStringLiteral("polygon"),
                                             QStringLiteral("cubicbezier"),
                                             QStringLiteral("ellipse"), QStringLiteral("none")};

// Folder under the user's temporary directory that holds the IPC queues' files.
inline const QString IPC_SHARED_DIR_NAME = QStringLiteral("KT_boostipc");
