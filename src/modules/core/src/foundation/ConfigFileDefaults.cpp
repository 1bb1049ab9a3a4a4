// The default of every key of config.xml, the upgrade of files written by
// older versions, and the switch to imperial units.

#include "foundation/ConfigFileHandler.h"

#include "foundation/panoLayers.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QDebug>
#include <QLocale>
#include <QStandardPaths>

namespace {

// Falls back to 0 when there is no application object, so comparisons with edition 2 take their
// other branch instead of dereferencing null.
int currentEdition()
{
    const MireveldApplication *app = MireveldApplication::instance();
    return app ? app->edition : 0;
}

// Gives the seven layers one common colour. The values are text, the form in which writeLocked
// stores map values; in Qt's #AARRGGBB notation it means alpha 192 with 255, 0, 255, the same
// colour as the default of Vectorizer_LineColor. standardValues and checkUpdateConfig both take
// the map from here, so a repaired file gets the same layers as a new one.
QMap<QString, QVariant> defaultLayerColors()
{
    QMap<QString, QVariant> m;
    for (const char *layer :
         {"1st_floor", "2nd_floor", "3rd_floor", "basement", "door", "wall", "window"})
        m.insert(QString::fromLatin1(layer), QStringLiteral("#c0ff00ff"));
    return m;
}

} // namespace

// Overwrites each key listed here, whatever it held before, and leaves other keys alone, for
// example HTML-Template, which checkUpdateConfig adds. Each setter takes m_mutex for itself and
// emits propertyChange, so the caller must not hold the lock, and a reader on another thread can
// see old and new values mixed while this runs. The document needs its root element first, which
// is why newDocument comes before this call.
void ConfigFileHandler::standardValues(bool save)
{
    const int edition = currentEdition();
    const MireveldApplication *app = MireveldApplication::instance();

    // General, network and paths
    setQString("ScanSourcePath",
               QStandardPaths::standardLocations(QStandardPaths::DesktopLocation).value(0));
    setQString("Language", "detect");
    setInt("FontSize", 8);
    setInt("IconSize", 100);
    setQString("TempPath", "");
    setBool("ZYBOverViewGrid", false);
    setBool("ZYBScanSource", false);
    setDouble("GridStep", 10);
    setDouble("GridAngle", 0);
    setBool("UpdateCheck", true);
    // As a 64-bit number -1 has all bits set, so getWaitFlag answers true for each nonzero flag
    // until setWaitFlag clears it.
    setInt("WaitFlags", -1);
    setInt("ProxyUse", 0);
    setQString("ProxyIP", "127.0.0.1");
    setInt("ProxyPort", 80);
    setInt("ConnectionTimeOut", 5);
    setQString("Mireveld4CADFilePath", "");
    setQString("Faro_RedirectionSDK", "");
    setInt("Import_VYXConvertRestriction", 48);
    setDouble("Import_VYXCompression", 1);
    setDouble("Import_SinglePointFilterDistance", 0.5);

    // Views, import previews and memory
    setDouble("ZoomSpeed", 0.25);
    setDouble("InitSceneScale", 0.7);
    setInt("ScanNameAngle", -25);
    setInt("ScanNameFontSize", 11);
    setDouble("Duplicate_Offset", 1);
    setBool("AutoMerge", false);
    setQString("AutoMergeExtension", "_AutoMerger");
    setInt("ImageResizeMethod", 0);
    setInt("ImportPreviewCols", 1000);
    setInt("ImportPreviewRows", 500);
    setQString("Web-logo", "");
    setQString("DWGVersion", "AC14");
    setInt("ViewerCacheSize", 104857600);
    setBool("DynamicImageCache", true);
    setInt("MaxImageCacheSize", 104857600);
    setInt("MinFreeProcessingMem", 1048576000);

    // PDF reports, merger, CAD connections and statistics
    setQString("PDF-Background", "white");
    setInt("PDF-DrawImageBoundsCut", 100);
    // The default is picked by position: index 4 needs a list of at least five entries, and
    // reordering the list changes the default without touching this code. The same holds for the
    // other at() calls here.
    setQString("PDF-Paperformat", ktdefs::PAPER_FORMATS.at(4));
    setInt("PDF-PaperDPI", ktdefs::PDF_DPIS.at(1));
    setBool("PDF-ScanPos", false);
    setBool("PDF-ScanNames", false);
    setBool("PDF-ScanInfo", true);
    setBool("Merger_Cut", true);
    setBool("Merger_Grid", true);
    setBool("Merger_Scaler", true);
    setDouble("Merger_ScanMarkerSize", 0.1);
    setBool("ConnectCADFlexi", false);
    setBool("ConnectCADMireveld", true);
    setBool("ConnectCADSema", false);
    setBool("UploadStatisticFile", true);

    // 3D view
    setDouble("View3D_ZoomSpeed", 1);
    setDouble("View3D_FOV", 45);
    setInt("View3D_Antialiasing", 4);
    setInt("View3D_PointSizeMode", 1);
    setDouble("View3D_PointSize", 1.5);
    setInt("View3D_PointNumber", 15000000);
    setDouble("View3D_VecLineWidth", 1.5);
    setQString("View3D_SkyDomeImage", "./images/SkyEarth.png");

    // Sections, tiles, units and drawing export
    setDouble("Section_MinScanPointDistance", 0);
    setDouble("ScanRange", 30);
    // Edition 2 starts with tiles four times as coarse, 0.02 against 0.005.
    // changeStandardUnits2Imperial makes the same distinction, so a change to the editions
    // concerns both places.
    setDouble("TileResolution", edition == 2 ? 0.02 : 0.005);
    setDouble("TileResolutionMobil", 0.1);
    setDouble("TileResolutionAirborne", 1);
    setDouble("TileResolutionVelmora", 0.02);
    setDouble("TileResolutionNavvis", 0.01);
    setInt("TilePixel", 1000);
    setDouble("ElevationQuantization", 0.0001);
    setDouble("ScatterDist", 0.05);
    setQColor("Section_BackGroundColor", QColor(255, 255, 255, 255));
    setQString("ImageType", "png");
    setQString("ForceProjection", ktdefs::FORCE_PROJECTIONS.at(0));
    setDouble("IntensityMixing", 0);
    setDouble("ColorMixing", 0);
    setDouble("Section_Amplifying", 0);
    setInt("CoordSystemSize", 150);
    setQString("DXFUnit", "Meter");
    setQString("GlobalUnit", "Meter");
    setBool("WriteDXF", true);
    setBool("WriteDWG", true);
    setBool("WriteCollada", true);
    setBool("WriteXFile", false);
    setBool("Write3DS", false);
    setBool("WriteOBJ", false);
    setBool("WriteSTL", false);
    setBool("WritePLY", false);
    setBool("WriteKMZ", false);
    setBool("WriteWorldFiles", false);
    setBool("WriteAbsolutePathDWG", false);

    // Panoramas, meshes and web export
    setDouble("PanoramaOverlapping", 5);
    setDouble("PanoramaOverlappingCorrelation", 0.95);
    setBool("PanoramaOpenPlanar", true);
    setBool("PanoramaFlipV", false);
    setBool("PanoramaFlipH", false);
    setDouble("PanoramaContrastEnhancement", 0);
    setQString("PanoramaViewLayerPreSelection", ktdefs::PANO_LAYER_NAMES.at(0));
    setInt("PanoramaFilterMethod", 3);
    setInt("PanoramaMaxRows", 4000);
    setInt("PanoramaMaxColumns", 8000);
    setDouble("PanoramaPointSize", 0.01);
    setQString("PanoramaBackgroundImage", "");
    setBool("PanoramaDelRefImgAfterProcessing", true);
    setDouble("PanoramaVisualScanDistance", 20);
    setBool("ScanBackGroundLoader", true);
    setDouble("PanoramaMinScanPointDistance", 0);
    setDouble("PanoramaMaxScanPointDistance", 200);
    setQString("PanoramaDepthColorMap", ktdefs::DEPTH_COLOR_MAP);
    setInt("ElevationMedianKernel", 5);
    setInt("MaxMeshPoints", 100000);
    setDouble("MeshAccuracy", 0.1);
    setQString("WebExport_Project", "");
    setQString("WebExport_Team", "");
    // Without an application object the key is still created, with an empty text.
    setQString("WebExport_Link", app ? app->webAddress : QString());
    setInt("WebExport_Pano", 1);
    setInt("WebExportPanoramaMaxColumns", 4000);
    setInt("WebExportPanoramaMaxRows", 2000);

    // Display colours and the vectorizer
    setQColor("GridColor", QColor(192, 192, 192, 128));
    setQColor("TextColor", QColor(0, 0, 0, 255));
    setQColor("ScanPosColor1", QColor(0, 255, 0, 128));
    setQColor("ScanPosColor2", QColor(255, 0, 0, 128));
    setQColor("Background3D", QColor(45, 45, 100, 255));
    setQColor("Mesh3D_General", QColor(192, 192, 255, 128));
    setQColor("Mesh3D_SurfaceSelected", QColor(0, 0, 255, 128));
    setQColor("Mesh3D_CeilSelected", QColor(255, 0, 0, 128));
    setDouble("Vectorizer_PointSize", 7);
    setQColor("Vectorizer_PointColor", QColor(0, 0, 255, 192));
    setQColor("Vectorizer_SelectedPointColor", QColor(255, 0, 0, 192));
    setDouble("Vectorizer_LineWidth", 3);
    setQColor("Vectorizer_LineColor", QColor(255, 0, 255, 192));
    setQColor("Vectorizer_SelectedLineColor", QColor(255, 0, 0, 192));
    setDouble("Vectorizer_LineMinLength", 0.5);
    setDouble("Vectorizer_CloseGapDist", 0.1);
    setDouble("Vectorizer_PeuckerDist", 0.01);
    setDouble("Vectorizer_PeuckerMinLength", 0.04);
    setInt("Vectorizer_ContourMinPixel", 5);
    setDouble("Vectorizer_MergeAngle", 10);
    setDouble("Vectorizer_MergePointDist", 0.05);
    setQString("Vectorizer_CurveType", "cubicbezier");
    setQString("Vectorizer_DXFUnit", "Meter");
    setQString("Vectorizer_ForceProjection", "None");
    setDouble("Profiler_Accuracy", 0.1);
    setQVariantMap("Vectorizer_LayerColors", defaultLayerColors());

    // Points, sketches, cloud export, registration and shortcuts
    setQString("PanoramaRenderTypes", panoLayersToDataTypes(0x1300000));
    setInt("Point3DPrecision", 4);
    setDouble("Sketch_PointInterpolation", 0);
    setBool("Sketch_PointTextVisible", true);
    setQStringList("Point3DTextDisplay", {"1", "0", "0", "0"});
    setBool("Sketch_PointMultiView", false);
    setDouble("CloudExport_ScanRange", 50);
    setQString("CloudExport_FilterType", ktdefs::CLOUDEXPORT_FILTERS.at(0));
    setQString("CloudExport_Format", ktdefs::CLOUDEXPORT_FORMATS.at(4));
    // A single blank is a real value here and depends on the CDATA branch in writeLocked to
    // survive a save and load.
    setQString("CloudExport_ASCIISeparator", " ");
    setBool("RegisterAutoFitTargets", true);
    setBool("RegisterSearchTargets", false);
    setBool("RegisterSearchSpheres", true);
    setBool("RegisterSearchPlanes", true);
    setInt("RegisterSearchPlanesNum", 100);
    setDouble("RegisterSearchPlanesMinimum", 1);
    setInt("RegisterSuperPixelSize", 5);
    // This list and RegisterSphereDiameterActive line up by index, five entries each: the "1" in
    // fourth place belongs to 0.145. Adding or removing a diameter means changing both lists, here
    // and in the 3.01 step of checkUpdateConfig, whose active entries differ from these.
    setQStringList("RegisterSphereDiameter", {"0.060", "0.100", "0.140", "0.145", "0.200"});
    setQStringList("RegisterSphereDiameterActive", {"0", "0", "0", "1", "0"});
    setDouble("RegisterGeodeticStd", 0.001);
    setDouble("RegisterTargetStd", 0.001);
    setDouble("RegisterSphereStd", 0.001);
    setDouble("RegisterPointStd", 0.025);
    setDouble("RegisterScanPointStd", 0.0025);
    setInt("RegisterC2CPointsPerScan", 5000);
    setDouble("RegisterC2CScanOverlap", 30);
    setDouble("RegisterAutoAssignMaxDistance", 0.1);
    setDouble("RegisterAutoAssignDistanceFactor", 10);
    setDouble("RegisterAutoAssignLevelingDegree", 20);
    setDouble("RegisterAutoAssignWeakAngleDegree", 10);
    setInt("RegisterAutoAssignBreakNumber", 5);
    setInt("RegisterFeatureMapping", 104);
    setDouble("RegisterSigma0Factor", 1);
    setQColor("RegisterScanPosColor", QColor(0, 128, 0, 128));
    setQColor("RegisterSphereColor", QColor(0, 128, 0, 128));
    setQColor("RegisterRefPointColor", QColor(128, 0, 0, 128));
    setInt("RegisterPDFQualityPerPage", 30);
    setInt("RegisterFindMaxNumSpheres", 20);
    setDouble("RegisterExternScanPosStd", 1);
    setDouble("RegisterExternScanAngleStd", 1);
    setDouble("RegisterRelativeCheckDistance", 20);
    // An empty map still creates the element, so a later getQVariantMap finds the key and does not
    // store its own default.
    setQVariantMap("ShortCuts", {});

    // Every key now holds the current key set's value: the upgrade steps
    // must not run over these values again at the next load.
    stampVersion(kConfigVersion);

    if (save) {
        QString path;
        {
            // The path is copied in a scope of its own because saveXMLFile takes the same
            // non-recursive mutex; calling it with the lock held would deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            path = filePath;
        }
        saveXMLFile(path);
        qDebug() << "Save Config XML to: " << path;
    }
}

// Runs each step whose version is above the one in the file, oldest first: a file at 3.5 skips the
// steps for 3.01 and 3.5 and gets those for 3.6, 3.7 and 4.0. A step overwrites its keys even
// where the user had chosen other values. The checks after the steps run at every call, whatever
// the version. The changes stay in memory until saveXMLFile is called. The caller must not hold
// m_mutex, which the getters and setters take themselves.
bool ConfigFileHandler::checkUpdateConfig()
{
    double version;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool ok = false;
        // Parsed in the C locale because stampVersion writes a dot whatever the system locale is.
        // A missing attribute counts as 3.3, while text that is not a number counts as 0.0 and so
        // runs every step.
        version = QLocale::c().toDouble(
            doc.documentElement().attribute(QStringLiteral("version"), QStringLiteral("3.3")), &ok);
        if (!ok)
            version = 0.0;
    }

    const bool step301 = version < 3.01;
    if (step301) {
        qDebug() << "Update Config File to version 3.01";
        setQStringList("RegisterSphereDiameter", {"0.060", "0.100", "0.140", "0.145", "0.200"});
        setQStringList("RegisterSphereDiameterActive", {"1", "1", "0", "1", "0"});
        setDouble("RegisterScanPointStd", 0.0025);
        setInt("RegisterC2CPointsPerScan", 5000);
        setDouble("RegisterC2CScanOverlap", 30);
    }
    // The values equal those in standardValues, so an upgraded file and a new one agree on these
    // keys.
    if (version < 3.5) {
        setDouble("RegisterPointStd", 0.025);
        setDouble("RegisterAutoAssignMaxDistance", 0.1);
        setDouble("ZoomSpeed", 0.25);
    }
    if (version < 3.6)
        setBool("ZYBOverViewGrid", false);
    if (version < 3.7) {
        setBool("ConnectCADMireveld", true);
        setBool("ConnectCADFlexi", false);
        setBool("ConnectCADSema", false);
    }
    if (version < 4.0) {
        setQColor("Mesh3D_General", QColor(192, 192, 255, 128));
        setQStringList("Point3DTextDisplay", {"1", "0", "0", "0"});
    }

    // The empty default lets one test cover two cases: a missing key, which the getter creates
    // with an empty text, and a key that exists without text.
    if (getQString("HTML-Template", QString()).isEmpty())
        setQString("HTML-Template", "Mireveld.html");

    // Caps the timeout at 30 by way of thousandths: 5 becomes 5000 and returns as 5, while 60
    // becomes 60000, is cut to 30000 and returns as 30. Smaller values, 0 included, pass
    // unchanged, and a missing key is first created as 5.
    const qint64 timeout = getInt("ConnectionTimeOut", 5);
    setInt("ConnectionTimeOut", qMin(timeout * 1000, qint64(30000)) / 1000);

    // The getter creates a missing key as an empty map, so missing and empty are treated alike. A
    // map the user emptied gets the default layers back at the next load.
    if (getQVariantMap("Vectorizer_LayerColors", {}).isEmpty())
        setQVariantMap("Vectorizer_LayerColors", defaultLayerColors());

    // Stamp the version the steps brought the file to, so they run once per
    // file and not over the user's values at every start; a file of a newer
    // program keeps its own version.
    stampVersion(qMax(version, kConfigVersion));
    // True means only that the 3.01 step ran. A file brought up from 3.3 gives false although its
    // keys were changed.
    return step301;
}

// Replaces values without converting them: a resolution the user had set is overwritten by the
// fixed one below, and other keys, such as GridStep, keep their numbers. The Delta_ keys are
// written here but not in standardValues, so a later standardValues call restores the metric units
// and leaves the Delta_ keys as set here.
void ConfigFileHandler::changeStandardUnits2Imperial(bool save)
{
    const int edition = currentEdition();
    setQString("GlobalUnit", "ft");
    // Read as metres, the resolutions are simple inch sizes near the metric defaults, not values
    // in feet: 0.0254 is one inch, 0.00635 a quarter, 0.0127 a half and 0.1016 four inches.
    setDouble("TileResolution", edition == 2 ? 0.0254 : 0.00635);
    setQString("DXFUnit", "ft");
    setDouble("TileResolutionMobil", 0.1016);
    setDouble("TileResolutionAirborne", 1);
    setDouble("TileResolutionVelmora", 0.0254);
    setDouble("TileResolutionNavvis", 0.0127);
    setQString("Delta_DXFUnit", "ft");
    setDouble("Delta_TileResolution", 0.0127);
    setDouble("Delta_TileResolutionMobil", 0.1016);
    setDouble("Delta_TileResolutionAirborne", 1);
    setDouble("Delta_TileResolutionVelmora", 0.0508);
    setDouble("Delta_TileResolutionNavvis", 0.0254);
    setQString("Vectorizer_DXFUnit", "ft");
    if (save) {
        QString path;
        {
            // As in standardValues, this lock has to end before saveXMLFile takes it again.
            std::lock_guard<std::mutex> lock(m_mutex);
            path = filePath;
        }
        saveXMLFile(path);
        qDebug() << "Save Config XML to: " << path;
    }
}
