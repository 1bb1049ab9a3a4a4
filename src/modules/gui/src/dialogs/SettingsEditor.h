/*
 * Declares a dock widget that shows the stored preferences as pages of controls and writes changes
 * back. A build method creates the controls of a page and keeps pointers to them in the public
 * members, which start as null, so a page must be built before its slot or apply method reads
 * them. While the user edits, the page's slot finds the changed control and either adjusts related
 * controls or stores the setting, passing some changes on to the open project's elements. Values
 * without such handling stay in their controls until the apply methods collect them. The
 * registration page needs one more step: fillRegistrationPage() loads its values and connects its
 * controls.
 */
#pragma once

#include <QDockWidget>
#include <QList>

// Forward declarations are enough because these classes appear here only as pointers or
// references; the source files include the full headers.
class MVCModelBase;
class ProjectSession;
class QCheckBox;
class QCloseEvent;
class QColor;
class QColorRampEditor;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QListWidget;
class QMetricDoubleSpinBox;
class QMultiComboBox;
class QPushButton;
class QShortCutWidget;
class QSlider;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace cv {
class Mat;
}

// The preferences editor: one page per area of the program. Most controls
// write their setting the moment they change; the rest are written, and the
// settings file saved, when the user presses Apply.
class SettingsEditor : public QDockWidget
{
    Q_OBJECT

public:
    // Settings that touch the project's elements reach session's; without a
    // project only the settings are written.
    explicit SettingsEditor(ProjectSession *session, QWidget *parent = nullptr);
    ~SettingsEditor() override;

    // The style sheet of a colour button showing the colour: readable text
    // on it and a border of the colour laid over white.
    static QString colorButtonStyle(const QColor &color);

    // Rebuilds the registration page from the stored settings; connects its
    // controls once however often it runs.
    void fillRegistrationPage();

    // Blocks of the RAM filler held at present.
    int heldMemoryBlocks() const { return memHold.size(); }

    QTabWidget *tabs_ = nullptr;
    QPushButton *pb_Apply = nullptr;

    // Global page
    QSpinBox *sb_FontSize = nullptr;
    QSpinBox *sb_IconSize = nullptr;
    QComboBox *cb_GlobalUnit = nullptr;
    QSpinBox *sb_ConvertRestriction = nullptr;
    QMetricDoubleSpinBox *sp_SinglePointFilter = nullptr;
    QComboBox *cb_Compression = nullptr;
    QDoubleSpinBox *sp_ZoomSpeed = nullptr;
    QSpinBox *sb_InitSceneScale = nullptr;
    QSlider *sl_ScanNameAngle = nullptr;
    QSpinBox *sb_ScanNameAngle = nullptr;
    QSpinBox *sb_ScanNameFontSize = nullptr;
    QComboBox *cb_ScanColorize = nullptr;
    QMetricDoubleSpinBox *sp_GridStep = nullptr;
    QDoubleSpinBox *sp_GridAngle = nullptr;
    QSpinBox *sb_EdgeFinder = nullptr;
    QCheckBox *cb_CADFlexi = nullptr;
    QCheckBox *cb_CADMireveld = nullptr;
    QCheckBox *cb_CADSema = nullptr;
    QMetricDoubleSpinBox *sp_DuplicateOffset = nullptr;
    QCheckBox *cb_UploadStatistic = nullptr;
    QLineEdit *le_WebLogo = nullptr;
    QPushButton *pb_WebLogo = nullptr;
    QLineEdit *le_TempPath = nullptr;
    QPushButton *pb_TempPath = nullptr;
    QLineEdit *le_RedirectionSDK = nullptr;
    QPushButton *pb_RedirectionSDK = nullptr;
    QLineEdit *le_CADFile = nullptr;
    QPushButton *pb_CADFile = nullptr;
    QComboBox *cb_DWGVersion = nullptr;

    // 3DView page
    QDoubleSpinBox *sp_View3DZoomSpeed = nullptr;
    QSpinBox *sb_MoveLOD = nullptr;
    QComboBox *cb_PointSizeMode = nullptr;
    QDoubleSpinBox *sp_PointSize = nullptr;
    QSpinBox *sb_PointNumber = nullptr;
    QComboBox *cb_Controller = nullptr;
    QPushButton *pb_Background3D = nullptr;
    QPushButton *pb_MeshGeneral = nullptr;
    QPushButton *pb_MeshSurfaceSelected = nullptr;
    QPushButton *pb_MeshCeilSelected = nullptr;
    QComboBox *cb_Antialiasing = nullptr;
    QDoubleSpinBox *sp_VecLineWidth = nullptr;
    QLineEdit *le_SkyDome = nullptr;
    QPushButton *pb_SkyDome = nullptr;
    QSlider *sl_ContrastEnhancement = nullptr;

    // Section page
    QComboBox *cb_TileResolution[5] = {};
    // Filled from a fixed list of distances, so the current index is a position in that list and
    // not a distance.
    QComboBox *cb_MinScanDistance = nullptr;
    QComboBox *cb_ScanRange = nullptr;
    QComboBox *cb_TilePixel = nullptr;
    QDoubleSpinBox *sp_Amplifying = nullptr;
    // Each row carries its format id under Qt::UserRole. applySectionPages() finds rows by that
    // id, so their order on screen is free.
    QListWidget *lw_ExportFormats = nullptr;
    QComboBox *cb_DXFUnit = nullptr;
    QComboBox *cb_Background = nullptr;
    // Percent from 0 to 100, stored as a fraction. The slider and its spin box mirror each other,
    // and changing either sets the colour mixing pair to 0.
    QSlider *sl_IntensityMixing = nullptr;
    QSpinBox *sb_IntensityMixing = nullptr;
    QSlider *sl_ColorMixing = nullptr;
    QSpinBox *sb_ColorMixing = nullptr;
    QComboBox *cb_ImageType = nullptr;
    QComboBox *cb_ForceProjection = nullptr;
    QLineEdit *le_AutoMergeExtension = nullptr;
    QCheckBox *cb_SectionDelta = nullptr;
    QCheckBox *cb_SectionPDF = nullptr;
    QCheckBox *cb_AutoMerge = nullptr;
    QSpinBox *sb_WorkerThreads = nullptr;
    QCheckBox *cb_NamePrefix = nullptr;

    // WebMerger page
    QDoubleSpinBox *sp_PanoOverlapping = nullptr;
    QDoubleSpinBox *sp_PanoOverlappingCorrelation = nullptr;
    QComboBox *cb_HtmlTemplate = nullptr;
    QComboBox *cb_WebExportPano = nullptr;
    QLineEdit *le_WebExportLink = nullptr;
    QComboBox *cb_PaperFormat = nullptr;
    QComboBox *cb_PaperDPI = nullptr;
    QCheckBox *cb_PDFScanNames = nullptr;
    QCheckBox *cb_PDFScanInfo = nullptr;
    QCheckBox *cb_PDFScanPos = nullptr;
    QComboBox *cb_PDFBackground = nullptr;
    QCheckBox *cb_MergerCut = nullptr;
    QCheckBox *cb_MergerScaler = nullptr;
    QCheckBox *cb_MergerGrid = nullptr;
    QMetricDoubleSpinBox *sp_MergerMarkerSize = nullptr;

    // Mesh page
    QMetricDoubleSpinBox *sp_MeshAccuracy = nullptr;

    // CloudExport page
    QComboBox *cb_CloudScanRange = nullptr;
    QComboBox *cb_CloudFilter = nullptr;
    QComboBox *cb_CloudFormat = nullptr;
    QComboBox *cb_CloudSeparator = nullptr;

    // Sketch page
    QComboBox *cb_Point3DPrecision = nullptr;
    QCheckBox *cb_PointMultiView = nullptr;
    QCheckBox *cb_PointTextVisible = nullptr;
    // Shown in centimetres but stored in metres: 5 on screen is 0.05 in the settings.
    QDoubleSpinBox *sp_PointInterpolation = nullptr;
    QMultiComboBox *cb_Point3DText = nullptr;
    QMultiComboBox *cb_RenderTypes = nullptr;
    QLineEdit *le_PanoBackground = nullptr;
    QPushButton *pb_PanoBackground = nullptr;
    QCheckBox *cb_PanoOpenPlanar = nullptr;
    QCheckBox *cb_BackGroundLoader = nullptr;
    QComboBox *cb_PanoLayer = nullptr;
    // Kept even and at twice sb_PanoRows; changing either box recalculates the other.
    QSpinBox *sb_PanoColumns = nullptr;
    QSpinBox *sb_PanoRows = nullptr;
    QColorRampEditor *w_DepthColorMap = nullptr;
    QComboBox *cb_PanoMinDistance = nullptr;
    QComboBox *cb_PanoMaxDistance = nullptr;
    // This field and the two patch sizes below it are shown in millimetres and stored in metres.
    QDoubleSpinBox *sp_PanoPointSize = nullptr;
    QDoubleSpinBox *sp_SinglePatchSize = nullptr;
    QDoubleSpinBox *sp_FillPatchSize = nullptr;
    QDoubleSpinBox *sp_VisualScanDistance = nullptr;

    // Vectorizer page
    QComboBox *cb_CurveType = nullptr;
    QMetricDoubleSpinBox *sp_LineMinLength = nullptr;
    QMetricDoubleSpinBox *sp_PeuckerDist = nullptr;
    QMetricDoubleSpinBox *sp_PeuckerMinLength = nullptr;
    QDoubleSpinBox *sp_MergeAngle = nullptr;
    QMetricDoubleSpinBox *sp_MergePointDist = nullptr;
    QMetricDoubleSpinBox *sp_ProfilerAccuracy = nullptr;
    QMetricDoubleSpinBox *sp_CloseGapDist = nullptr;
    QComboBox *cb_VectorizerDXFUnit = nullptr;
    QComboBox *cb_VectorizerProjection = nullptr;
    // Holds layer names. The colour of a layer is kept apart from it, in a settings map keyed by
    // the name.
    QComboBox *cb_Layer = nullptr;
    QPushButton *pb_LayerColor = nullptr;
    // The names of cb_Layer as one comma-separated text. It stays hidden until pb_LayerNames is
    // pressed, and commitLayerNames() turns it back into the list.
    QLineEdit *le_LayerNames = nullptr;
    QPushButton *pb_LayerNames = nullptr;
    QPushButton *pb_PointColor = nullptr;
    QPushButton *pb_SelectedPointColor = nullptr;
    QPushButton *pb_LineColor = nullptr;
    QPushButton *pb_SelectedLineColor = nullptr;
    QSpinBox *sb_VectorPointSize = nullptr;
    QDoubleSpinBox *sp_VectorLineWidth = nullptr;
    QPushButton *pb_VectorizerReset = nullptr;

    // Registration page
    QCheckBox *cb_SearchTargets = nullptr;
    QCheckBox *cb_AutoFitTargets = nullptr;
    QCheckBox *cb_SearchSpheres = nullptr;
    QCheckBox *cb_SearchPlanes = nullptr;
    QSpinBox *sb_PlanesNum = nullptr;
    QMetricDoubleSpinBox *sp_PlanesMinimum = nullptr;
    QSpinBox *sb_SuperPixelSize = nullptr;
    QDoubleSpinBox *sp_LevelingDegree = nullptr;
    // Box k stands for bit k + 1 of the stored mask, so index 0 is bit 1 and index 5 is bit 6.
    QCheckBox *cb_FeatureMapping[6] = {};
    // Diameters as whole millimetres separated by commas, although the settings hold them in
    // metres.
    QLineEdit *le_Spheres = nullptr;
    // One checkable entry per stored diameter; the check mark says whether that diameter is in
    // use.
    QMultiComboBox *cb_Spheres = nullptr;
    QPushButton *pb_Spheres = nullptr;
    QMetricDoubleSpinBox *sp_ScanPointStd = nullptr;
    QSpinBox *sb_C2CPoints = nullptr;
    QMetricDoubleSpinBox *sp_C2COverlap = nullptr;
    QMetricDoubleSpinBox *sp_ExternPosStd = nullptr;
    QDoubleSpinBox *sp_ExternAngleStd = nullptr;
    QSpinBox *sb_DistanceFactor = nullptr;
    // This field and the next three are in millimetres, while the settings and the registration
    // element take metres.
    QDoubleSpinBox *sp_GeodeticStd = nullptr;
    QDoubleSpinBox *sp_TargetStd = nullptr;
    QDoubleSpinBox *sp_SphereStd = nullptr;
    QDoubleSpinBox *sp_PointStd = nullptr;
    // Degrees here and in the settings, but converted to radians for the registration element.
    QDoubleSpinBox *sp_InclinometerStd = nullptr;
    // Shown only by the planes search that needs them.
    QWidget *w_RegistrationHidden1 = nullptr;
    // The form label that belongs to w_RegistrationHidden1. It can be null when the form has no
    // label for that field, so it is tested before use.
    QWidget *w_RegistrationHidden2 = nullptr;

    // ShortCuts page
    QWidget *shortcutsPage_ = nullptr;
    QShortCutWidget *shortcuts_ = nullptr;

    // Experimental page
    QSpinBox *sb_RAMFiller = nullptr;
    QCheckBox *cb_LineInfo = nullptr;
    QCheckBox *cb_LockRAMFiller = nullptr;
    QCheckBox *cb_LockLineInfo = nullptr;
    QCheckBox *cb_PanoramaFlipV = nullptr;
    QCheckBox *cb_PanoramaFlipH = nullptr;

public slots:
    void onApply();
    void preferencesChangedGlobal();
    void preferencesChanged3DView();
    // Serves every connected control of the page and asks sender() which one changed. Called
    // outside a signal it finds no match and changes nothing.
    void preferencesChangedSection();
    void preferencesChangedWebMerger();
    void preferencesChangedSketch();
    void preferencesChangedMesh();
    void preferencesChangedVectorizer();
    void preferencesChangedCloudExport();
    void preferencesChangedRegistration();
    void preferencesChangedShortCuts(int index);
    void preferencesChangedExperimental();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The open project's model; null without one.
    MVCModelBase *projectModel() const;

    QWidget *buildGlobalPage();
    QWidget *build3DViewPage();
    // Returns a page without a parent, so the caller has to put it into a parent that will own it.
    QWidget *buildSectionPage();
    QWidget *buildWebMergerPage();
    QWidget *buildSketchPage();
    QWidget *buildMeshPage();
    QWidget *buildVectorizerPage();
    QWidget *buildCloudExportPage();
    // Creates the controls mostly with fixed starting values; fillRegistrationPage() must follow
    // to load the stored ones and connect the signals.
    QWidget *buildRegistrationPage();
    QWidget *buildExperimentalPage();

    void applyGlobalAnd3D();
    // Covers the section, web and merger, mesh and cloud export pages, so all of these must have
    // been built.
    void applySectionPages();
    void applySketchAndVectorizer();
    // Stores just the values of the planes search; the rest of the registration page is stored by
    // its slot as it changes.
    void applyRegistration();

    // Opens the colour dialog for the stored colour; false when cancelled.
    bool pickColor(const QString &key, QPushButton *button, bool alpha);
    // Asks for an image file starting beside the file in the field; false
    // when cancelled (the field and the setting stay as they were).
    bool browseImage(QLineEdit *field, const QString &key);
    void showLayerColor();
    // Expects the signals of cb_Layer and le_LayerNames to be blocked by the caller, because it
    // rewrites both.
    void commitLayerNames();
    // Replaces the stored diameters by those typed into le_Spheres and refills the page from the
    // result.
    void commitSpheres();

    // May be null. The code asks projectModel() first and uses the session only when that returned
    // a model.
    ProjectSession *const session_;
    QList<cv::Mat *> memHold;
};
