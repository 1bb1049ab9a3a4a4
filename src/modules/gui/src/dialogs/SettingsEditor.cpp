/*
 * Builds the tabbed preferences dock and carries its values between the controls and the shared
 * ConfigFileHandler. Each page builder loads the stored values first and connects its controls
 * afterwards, so filling a page triggers no slot. The slots of the global, 3D and experimental
 * pages serve many controls each and ask sender() which one changed; many values reach the store
 * at once that way. The remaining ones wait in their controls until onApply collects them, saves
 * the settings file and hides the dock.
 */
#include "dialogs/SettingsEditor.h"

#include "dialogs/SettingsEditorSupport.h"
#include "elements/ElementGrid.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/DebugConsole.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "mvc/MVCBase.h"
#include "project/InitMireveld.h"
#include "project/ProjectManager.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QShortCutWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStandardPaths>
#include <QSurfaceFormat>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <opencv2/core.hpp>

#include <cmath>

using namespace settingseditor;

// The pages must exist before the connections and before fillRegistrationPage, which come last.
// Without a session the dock still works; steps that need a project's model are then left out.
SettingsEditor::SettingsEditor(ProjectSession *session, QWidget *parent)
    : QDockWidget(parent), session_(session)
{
    setObjectName(QStringLiteral("SettingsEditor"));
    setWindowTitle(tr("Preferences"));
    auto *frame = new QWidget(this);
    auto *layout = new QVBoxLayout(frame);
    tabs_ = new QTabWidget(frame);
    layout->addWidget(tabs_);
    pb_Apply = new QPushButton(tr("Apply"), frame);
    pb_Apply->setObjectName(QStringLiteral("pb_Apply"));
    layout->addWidget(pb_Apply, 0, Qt::AlignRight);
    setWidget(frame);

    tabs_->addTab(scrolled(buildGlobalPage()), tr("Global"));
    tabs_->addTab(scrolled(build3DViewPage()), tr("3D View"));
    tabs_->addTab(scrolled(buildSectionPage()), tr("Section"));
    tabs_->addTab(scrolled(buildWebMergerPage()), tr("Web and Merger"));
    tabs_->addTab(scrolled(buildSketchPage()), tr("Sketch"));
    tabs_->addTab(scrolled(buildMeshPage()), tr("Mesh"));
    tabs_->addTab(scrolled(buildVectorizerPage()), tr("Vectorizer"));
    tabs_->addTab(scrolled(buildCloudExportPage()), tr("Cloud Export"));
    tabs_->addTab(scrolled(buildRegistrationPage()), tr("Registration"));
    shortcuts_ = new QShortCutWidget(tabs_);
    // Must be the very widget given to addTab, because preferencesChangedShortCuts looks it up
    // with indexOf. Unlike the other pages it is not wrapped by scrolled(); if it ever is, the
    // wrapper has to be stored here instead.
    shortcutsPage_ = shortcuts_;
    tabs_->addTab(shortcutsPage_, tr("Shortcuts"));
    tabs_->addTab(scrolled(buildExperimentalPage()), tr("Experimental"));

    connect(pb_Apply, &QPushButton::pressed, this, &SettingsEditor::onApply);
    // Connected after the tabs are added, since adding the first tab already changes the current
    // index.
    connect(tabs_, &QTabWidget::currentChanged, this, &SettingsEditor::preferencesChangedShortCuts);
    fillRegistrationPage();
}

// The matrices in memHold are plain heap objects without a Qt parent, so the widget tree does not
// free them.
SettingsEditor::~SettingsEditor()
{
    qDeleteAll(memHold);
    memHold.clear();
}

// Null without a session. A model that is not null therefore proves that session_ is set, which
// preferencesChangedGlobal relies on when it refreshes the scan colours.
MVCModelBase *SettingsEditor::projectModel() const
{
    return session_ ? session_->getModel() : nullptr;
}

// Builds a style sheet that keeps the caption readable on any background and lets the border hint
// at the transparency.
QString SettingsEditor::colorButtonStyle(const QColor &color)
{
    const int grey = int(0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue());
    // White text goes on backgrounds with a grey value up to 150, black text from 151 on. Pure
    // green has 0.587 * 255, cut to 149; 255 - 149 is 106, above 104, so its text is white.
    const QString text = 255 - grey > 104 ? QStringLiteral("#ffffff") : QStringLiteral("#000000");
    const double a = color.alphaF();
    // Blends the colour over white by its alpha. Red at half opacity gives a border of about (1,
    // 0.5, 0.5). The background uses color.name(), which leaves alpha out, so only the border
    // shows it.
    const QColor border = QColor::fromRgbF(color.redF() * a + (1 - a), color.greenF() * a + (1 - a),
                                           color.blueF() * a + (1 - a));
    return QStringLiteral(
               "QPushButton { background-color : %1; color : %2; border: 4px solid %3; }")
        .arg(color.name(), text, border.name());
}

// Starts from the stored colour, or black if the key is missing, and writes the choice to the
// store at once, without waiting for Apply. Returns false and changes nothing when the dialog is
// cancelled, which Qt reports as an invalid colour.
bool SettingsEditor::pickColor(const QString &key, QPushButton *button, bool alpha)
{
    auto cfg = ConfigFileHandler::getInstance();
    const QColor start = cfg->getQColor(key, QColor(Qt::black));
    const QColor color = QColorDialog::getColor(start, this, tr("Select Color"),
                                                alpha ? QColorDialog::ShowAlphaChannel
                                                      : QColorDialog::ColorDialogOptions());
    if (!color.isValid())
        return false;
    cfg->setQColor(key, color);
    button->setStyleSheet(colorButtonStyle(color));
    return true;
}

// The dialog opens in the folder of the image already chosen, or in the images folder beside the
// program when the field is blank. Field and store are set together so that they agree; false
// means nothing was picked.
bool SettingsEditor::browseImage(QLineEdit *field, const QString &key)
{
    QString start = QCoreApplication::applicationDirPath() + "/images";
    if (!field->text().trimmed().isEmpty())
        start = QFileInfo(field->text()).absoluteDir().absolutePath();
    const QString file = QFileDialog::getOpenFileName(this, tr("Open Image File"), start,
                                                      InitMireveld::getImageFilter());
    // A cancelled dialog keeps what was chosen before.
    if (file.isEmpty())
        return false;
    field->setText(file);
    ConfigFileHandler::getInstance()->setQString(key, file);
    return true;
}

void SettingsEditor::closeEvent(QCloseEvent *event)
{
    // Changes not applied stay in the controls for the next opening; the
    // immediate ones are in the store already.
    hide();
    event->accept();
}

// ---------------------------------------------------------------- Global

QWidget *SettingsEditor::buildGlobalPage()
{
    // The four path rows below hand back their line edit and button through the pointers passed to
    // pathRow; the connections at the end depend on these being set.
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);

    sb_FontSize = spin(page, "sb_FontSize", 6, 32, int(cfg->getInt("FontSize", 9)));
    form->addRow(tr("Font size"), sb_FontSize);
    sb_IconSize = spin(page, "sb_IconSize", 25, 400, int(cfg->getInt("IconSize", 100)));
    sb_IconSize->setSuffix(QStringLiteral(" %"));
    form->addRow(tr("Icon size"), sb_IconSize);
    cb_GlobalUnit = combo(page, "cb_GlobalUnit", unitNames());
    // The enum value serves as the combo index, so unitNames() has to list the units in the order
    // of ktdefs::UNITS. The slot casts the index back in the same way.
    cb_GlobalUnit->setCurrentIndex(
        int(ktdefs::unitFromString(cfg->getQString("GlobalUnit", QStringLiteral("meter")))));
    form->addRow(tr("Unit"), cb_GlobalUnit);
    sb_ConvertRestriction = spin(page, "sb_ConvertRestriction", 0, 1000,
                                 int(cfg->getInt("Import_VYXConvertRestriction", 0)));
    form->addRow(tr("Parallel conversions (0 = all cores)"), sb_ConvertRestriction);
    // This box and the compression below are not connected to the slot. Their changes reach the
    // store only through applyGlobalAnd3D.
    sp_SinglePointFilter = metricBox(page, "sp_SinglePointFilter", 0, 1,
                                     cfg->getDouble("Import_SinglePointFilterDistance", 0.02));
    form->addRow(tr("Single point filter distance"), sp_SinglePointFilter);
    cb_Compression = combo(page, "cb_Compression", {tr("Fast"), tr("Normal"), tr("Strong")});
    // The store counts the levels from 1, the combo from 0: the default 2 selects index 1, Normal.
    // applyGlobalAnd3D adds the 1 again.
    cb_Compression->setCurrentIndex(int(cfg->getDouble("Import_VYXCompression", 2)) - 1);
    form->addRow(tr("Scan compression"), cb_Compression);
    sp_ZoomSpeed = dspin(page, "sp_ZoomSpeed", 0.1, 10, cfg->getDouble("ZoomSpeed", 1), 2);
    form->addRow(tr("Zoom speed"), sp_ZoomSpeed);
    // The store holds a factor, the box shows percent. Rounding matters here: 0.29 * 100 comes out
    // slightly below 29 in double, and a plain cast would show 28.
    sb_InitSceneScale = spin(page, "sb_InitSceneScale", 1, 1000,
                             int(std::lround(cfg->getDouble("InitSceneScale", 1) * 100)));
    sb_InitSceneScale->setSuffix(QStringLiteral(" %"));
    form->addRow(tr("Initial scene scale"), sb_InitSceneScale);

    // Slider and spin box show the same setting and start from the same value; the slot keeps them
    // equal afterwards.
    const int angle = int(cfg->getInt("ScanNameAngle", 0));
    sl_ScanNameAngle = new QSlider(Qt::Horizontal, page);
    sl_ScanNameAngle->setObjectName(QStringLiteral("sl_ScanNameAngle"));
    sl_ScanNameAngle->setRange(-180, 180);
    sl_ScanNameAngle->setValue(angle);
    sb_ScanNameAngle = spin(page, "sb_ScanNameAngle", -180, 180, angle);
    auto *angleRow = new QHBoxLayout;
    angleRow->addWidget(sl_ScanNameAngle);
    angleRow->addWidget(sb_ScanNameAngle);
    form->addRow(tr("Scan name angle"), angleRow);
    sb_ScanNameFontSize =
        spin(page, "sb_ScanNameFontSize", 4, 72, int(cfg->getInt("ScanNameFontSize", 10)));
    form->addRow(tr("Scan name font size"), sb_ScanNameFontSize);
    cb_ScanColorize = combo(page, "cb_ScanColorize", ktdefs::SCAN_COLORIZE_METHODS);
    // indexOf gives -1 for a name that is not in the list; the maximum turns that into the first
    // entry instead of an empty combo. The DWG version below is treated alike.
    cb_ScanColorize->setCurrentIndex(std::max(
        0, ktdefs::SCAN_COLORIZE_METHODS.indexOf(cfg->getQString("ScanColorizeMethod", "height"))));
    form->addRow(tr("Scan colours"), cb_ScanColorize);
    sp_GridStep = metricBox(page, "sp_GridStep", 0.001, 10000, cfg->getDouble("GridStep", 1));
    form->addRow(tr("Grid step"), sp_GridStep);
    sp_GridAngle = dspin(page, "sp_GridAngle", -360, 360, cfg->getDouble("GridAngle", 0), 3);
    form->addRow(tr("Grid angle"), sp_GridAngle);
    sb_EdgeFinder = spin(page, "sb_EdgeFinder", 1, 100, int(cfg->getInt("EdgeFinderDistance", 5)));
    form->addRow(tr("Edge finder distance"), sb_EdgeFinder);
    cb_CADFlexi = check(page, "cb_CADFlexi", tr("Connect CAD (Flexi)"),
                        cfg->getBool("ConnectCADFlexi", false));
    cb_CADMireveld = check(page, "cb_CADMireveld", tr("Connect CAD (Mireveld)"),
                           cfg->getBool("ConnectCADMireveld", false));
    cb_CADSema =
        check(page, "cb_CADSema", tr("Connect CAD (Sema)"), cfg->getBool("ConnectCADSema", false));
    form->addRow(cb_CADFlexi);
    form->addRow(cb_CADMireveld);
    form->addRow(cb_CADSema);
    sp_DuplicateOffset =
        metricBox(page, "sp_DuplicateOffset", 0, 1000, cfg->getDouble("Duplicate_Offset", 1));
    form->addRow(tr("Offset of duplicates"), sp_DuplicateOffset);
    cb_UploadStatistic = check(page, "cb_UploadStatistic", tr("Upload usage statistics"),
                               cfg->getBool("UploadStatisticFile", false));
    form->addRow(cb_UploadStatistic);
    form->addRow(tr("Web logo"), pathRow(page, "le_WebLogo", &le_WebLogo, &pb_WebLogo,
                                         cfg->getQString("Web-logo", QString())));
    form->addRow(tr("Temporary folder"), pathRow(page, "le_TempPath", &le_TempPath, &pb_TempPath,
                                                 cfg->getQString("TempPath", QString())));
    form->addRow(tr("Redirection SDK"),
                 pathRow(page, "le_RedirectionSDK", &le_RedirectionSDK, &pb_RedirectionSDK,
                         cfg->getQString("Faro_RedirectionSDK", QString())));
    form->addRow(tr("CAD plug-in file"),
                 pathRow(page, "le_CADFile", &le_CADFile, &pb_CADFile,
                         cfg->getQString("Mireveld4CADFilePath", QString())));
    cb_DWGVersion = combo(page, "cb_DWGVersion", ktdefs::DWG_VERSIONS);
    cb_DWGVersion->setCurrentIndex(
        std::max(0, ktdefs::DWG_VERSIONS.indexOf(cfg->getQString("DWGVersion", "AC18"))));
    form->addRow(tr("DWG version"), cb_DWGVersion);

    // One slot serves all the controls connected below. A new control needs both a connection here
    // and a branch in preferencesChangedGlobal, or its changes go unnoticed.
    const auto slot = &SettingsEditor::preferencesChangedGlobal;
    for (QSpinBox *box : {sb_FontSize, sb_IconSize, sb_ConvertRestriction, sb_InitSceneScale,
                          sb_ScanNameAngle, sb_ScanNameFontSize, sb_EdgeFinder})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, slot);
    // The casts bring the metric boxes to the base type, as a braced list in a loop must have
    // elements of one type.
    for (QDoubleSpinBox *box : {sp_ZoomSpeed, static_cast<QDoubleSpinBox *>(sp_GridStep),
                                sp_GridAngle, static_cast<QDoubleSpinBox *>(sp_DuplicateOffset)})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, slot);
    for (QComboBox *box : {cb_GlobalUnit, cb_ScanColorize, cb_DWGVersion})
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, slot);
    for (QCheckBox *box : {cb_CADFlexi, cb_CADMireveld, cb_CADSema, cb_UploadStatistic})
        connect(box, &QCheckBox::toggled, this, slot);
    for (QPushButton *button : {pb_WebLogo, pb_TempPath, pb_RedirectionSDK, pb_CADFile})
        connect(button, &QPushButton::pressed, this, slot);
    connect(sl_ScanNameAngle, &QSlider::valueChanged, this, slot);
    return page;
}

// Works only as a slot: called directly, sender() is null and no branch matches. Each branch
// stores its own setting, and some also refresh what the project shows.
void SettingsEditor::preferencesChangedGlobal()
{
    auto cfg = ConfigFileHandler::getInstance();
    QObject *from = sender();
    MVCModelBase *model = projectModel();
    // The angle branch copies the value from one control to the other. Unblocked, that setValue
    // would emit valueChanged and enter this slot a second time, storing the angle and updating
    // the scans twice.
    const QSignalBlocker b1(sl_ScanNameAngle), b2(sb_ScanNameAngle), b3(sp_GridStep),
        b4(sp_GridAngle);

    if (from == sb_FontSize) {
        cfg->setInt("FontSize", sb_FontSize->value());
    } else if (from == sb_IconSize) {
        // The size reaches the settings file with Apply; the tool bars follow at once.
        const int n = int(std::lround(sb_IconSize->value() * 0.01 * 36));
        // Tool bars are searched below the host of the project's views, or below the dock's parent
        // when there is no session or no host. 100 % stands for 36 pixels, so 150 % gives 54 and
        // 25 % gives 9.
        QWidget *root = session_ ? session_->getManager()->views().host() : nullptr;
        if (!root)
            root = parentWidget();
        if (root) {
            for (QToolBar *bar : root->findChildren<QToolBar *>())
                bar->setIconSize(QSize(n, n));
        }
    } else if (from == cb_GlobalUnit) {
        // Stored as text, not as a number; buildGlobalPage turns it back with unitFromString.
        cfg->setQString("GlobalUnit",
                        ktdefs::unit2QString(ktdefs::UNITS(cb_GlobalUnit->currentIndex()), 1));
    } else if (from == sb_ConvertRestriction) {
        cfg->setInt("Import_VYXConvertRestriction", sb_ConvertRestriction->value());
    } else if (from == sp_ZoomSpeed) {
        cfg->setDouble("ZoomSpeed", sp_ZoomSpeed->value());
    } else if (from == sb_InitSceneScale) {
        // Back from percent to the factor: 250 is stored as 2.5.
        cfg->setDouble("InitSceneScale", sb_InitSceneScale->value() * 0.01);
    } else if (from == sl_ScanNameAngle || from == sb_ScanNameAngle) {
        const bool fromSpin = from == sb_ScanNameAngle;
        const int angle = fromSpin ? sb_ScanNameAngle->value() : sl_ScanNameAngle->value();
        // Copies the angle to the control that did not send the change.
        if (fromSpin)
            sl_ScanNameAngle->setValue(angle);
        else
            sb_ScanNameAngle->setValue(angle);
        cfg->setInt("ScanNameAngle", angle);
        // The angle is stored before the scans are updated, so that a redraw reading the setting
        // finds the new value. Without a project only the setting changes.
        if (model)
            model->updateElements(model->getElementsOfType(ElementType::Scan));
        qDebug() << "SettingsEditor::preferencesChangedGlobal" << (fromSpin ? "Sp: " : "Sl: ")
                 << cfg->getInt("ScanNameAngle", 0);
    } else if (from == sb_ScanNameFontSize) {
        cfg->setInt("ScanNameFontSize", sb_ScanNameFontSize->value());
        if (model)
            model->updateElements(model->getElementsOfType(ElementType::Scan));
    } else if (from == cb_ScanColorize) {
        cfg->setQString("ScanColorizeMethod", cb_ScanColorize->currentText());
        if (model) {
            // The colours are refreshed after the new method is stored and before the scan
            // elements are updated.
            session_->refreshScanColors();
            model->updateElements(model->getElementsOfType(ElementType::Scan));
        }
    } else if (from == sp_GridStep || from == sp_GridAngle) {
        // Step and angle are written together whichever of the two changed, because every grid
        // below gets both.
        cfg->setDouble("GridStep", sp_GridStep->metricValue());
        cfg->setDouble("GridAngle", sp_GridAngle->value());
        if (model) {
            const auto grids = model->getElementsOfType(ElementType::Grid);
            for (const auto &element : grids) {
                if (auto grid = std::dynamic_pointer_cast<ElementGrid>(element)) {
                    grid->setStep(sp_GridStep->metricValue());
                    // The setting and the box hold degrees, the grid element takes radians: 90
                    // becomes about 1.571.
                    grid->setAngle(sp_GridAngle->value() * M_PI / 180.0);
                }
            }
            model->updateElements(grids);
            // Sections are updated as well, at a point where the grids already carry the new step
            // and angle.
            model->updateElements(model->getElementsOfType(ElementType::Section));
        }
    } else if (from == sb_EdgeFinder) {
        cfg->setInt("EdgeFinderDistance", sb_EdgeFinder->value());
    } else if (from == cb_CADFlexi || from == cb_CADMireveld || from == cb_CADSema) {
        // One branch covers the three boxes, so all three flags are written on any change;
        // rewriting the two unchanged ones does no harm.
        cfg->setBool("ConnectCADFlexi", cb_CADFlexi->isChecked());
        cfg->setBool("ConnectCADMireveld", cb_CADMireveld->isChecked());
        cfg->setBool("ConnectCADSema", cb_CADSema->isChecked());
    } else if (from == sp_DuplicateOffset) {
        cfg->setDouble("Duplicate_Offset", sp_DuplicateOffset->metricValue());
    } else if (from == cb_UploadStatistic) {
        cfg->setBool("UploadStatisticFile", cb_UploadStatistic->isChecked());
    } else if (from == pb_WebLogo) {
        const QStringList desktop =
            QStandardPaths::standardLocations(QStandardPaths::DesktopLocation);
        const QString file = QFileDialog::getOpenFileName(
            this, tr("Open Image File"), desktop.isEmpty() ? QString() : desktop.first(),
            InitMireveld::getImageFilter());
        // A cancelled dialog returns an empty string, which leaves field and store as they were.
        // The folder choices below follow the same rule.
        if (!file.isEmpty()) {
            le_WebLogo->setText(file);
            cfg->setQString("Web-logo", file);
        }
    } else if (from == pb_TempPath) {
        const QString dir =
            QFileDialog::getExistingDirectory(this, tr("Choose directory")).trimmed();
        if (!dir.isEmpty()) {
            cfg->setQString("TempPath", dir);
            le_TempPath->setText(dir);
            qDebug() << "New TempPath: " << dir;
        }
    } else if (from == pb_RedirectionSDK) {
        const QString dir =
            QFileDialog::getExistingDirectory(this, tr("Choose directory")).trimmed();
        if (!dir.isEmpty()) {
            cfg->setQString("Faro_RedirectionSDK", dir);
            le_RedirectionSDK->setText(dir);
        }
    } else if (from == pb_CADFile) {
        const QString dir =
            QFileDialog::getExistingDirectory(this, tr("Choose directory for mireveld4cad.zyb"));
        if (!dir.isEmpty()) {
            // The user picks a folder, but the setting is a file path with a fixed name: /data/cad
            // is stored as /data/cad/mireveld4cad.zyb. The field is then filled from the store, so
            // it shows the full path.
            cfg->setQString("Mireveld4CADFilePath", dir + "/mireveld4cad.zyb");
            le_CADFile->setText(cfg->getQString("Mireveld4CADFilePath", QString()));
        }
    } else if (from == cb_DWGVersion) {
        cfg->setQString("DWGVersion", cb_DWGVersion->currentText());
    }
}

// ---------------------------------------------------------------- 3D view

QWidget *SettingsEditor::build3DViewPage()
{
    // Values are loaded before the connections at the end, as on the global page. All the controls
    // here are connected except the contrast slider.
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    sp_View3DZoomSpeed =
        dspin(page, "sp_View3DZoomSpeed", 0.1, 10, cfg->getDouble("View3D_ZoomSpeed", 1), 2);
    form->addRow(tr("Zoom speed"), sp_View3DZoomSpeed);
    sb_MoveLOD = spin(page, "sb_MoveLOD", 0, 10, int(cfg->getInt("View3D_MoveLOD", 2)));
    form->addRow(tr("Detail while moving"), sb_MoveLOD);
    cb_PointSizeMode = combo(page, "cb_PointSizeMode", {tr("Fixed"), tr("By distance")});
    cb_PointSizeMode->setCurrentIndex(int(cfg->getInt("View3D_PointSizeMode", 0)));
    form->addRow(tr("Point size mode"), cb_PointSizeMode);
    sp_PointSize = dspin(page, "sp_PointSize", 0.1, 50, cfg->getDouble("View3D_PointSize", 2), 1);
    form->addRow(tr("Point size"), sp_PointSize);
    // The store counts single points, the box counts millions. The division drops the remainder,
    // so a stored 2500000 shows as 2; the file keeps the exact number until the box is changed.
    sb_PointNumber = spin(page, "sb_PointNumber", 1, 1000,
                          int(cfg->getInt("View3D_PointNumber", 10000000) / 1000000));
    sb_PointNumber->setSuffix(tr(" million"));
    form->addRow(tr("Points shown"), sb_PointNumber);
    cb_Controller = combo(page, "cb_Controller", {tr("Orbit"), tr("First person")});
    cb_Controller->setCurrentIndex(int(cfg->getInt("View3D_Controller", 0)));
    form->addRow(tr("Navigation"), cb_Controller);
    pb_Background3D =
        colorButton(page, "pb_Background3D", cfg->getQColor("Background3D", QColor(Qt::black)));
    form->addRow(tr("Background"), pb_Background3D);
    pb_MeshGeneral =
        colorButton(page, "pb_MeshGeneral", cfg->getQColor("Mesh3D_General", QColor(Qt::black)));
    form->addRow(tr("Mesh"), pb_MeshGeneral);
    pb_MeshSurfaceSelected = colorButton(page, "pb_MeshSurfaceSelected",
                                         cfg->getQColor("Mesh3D_SurfaceSelected", Qt::black));
    form->addRow(tr("Selected surface"), pb_MeshSurfaceSelected);
    pb_MeshCeilSelected =
        colorButton(page, "pb_MeshCeilSelected", cfg->getQColor("Mesh3D_CeilSelected", Qt::black));
    form->addRow(tr("Selected ceiling"), pb_MeshCeilSelected);
    cb_Antialiasing = combo(page, "cb_Antialiasing", {"1", "2", "4", "8", "16"});
    {
        // Finds the largest entry that does not exceed the stored number; index i stands for 2 to
        // the power i samples. For 4 the loop accepts 2 and 4, rejects 8 and stops at index 2. A
        // stored 6 also ends there, and 100 stops at the last entry, 16. Values below 1 count as
        // 1.
        const qint64 samples = std::max<qint64>(1, cfg->getInt("View3D_Antialiasing", 4));
        int index = 0;
        while ((qint64(1) << (index + 1)) <= samples && index + 1 < cb_Antialiasing->count())
            ++index;
        cb_Antialiasing->setCurrentIndex(index);
    }
    form->addRow(tr("Antialiasing samples"), cb_Antialiasing);
    sp_VecLineWidth =
        dspin(page, "sp_VecLineWidth", 0.1, 20, cfg->getDouble("View3D_VecLineWidth", 1), 1);
    form->addRow(tr("Vector line width"), sp_VecLineWidth);
    form->addRow(tr("Sky dome image"), pathRow(page, "le_SkyDome", &le_SkyDome, &pb_SkyDome,
                                               cfg->getQString("View3D_SkyDomeImage", QString())));
    sl_ContrastEnhancement = new QSlider(Qt::Horizontal, page);
    sl_ContrastEnhancement->setObjectName(QStringLiteral("sl_ContrastEnhancement"));
    sl_ContrastEnhancement->setRange(0, 100);
    // The slider's 0 to 100 stands for a stored 0 to 1. It has no connection below, so dragging it
    // takes effect with Apply only.
    sl_ContrastEnhancement->setValue(
        int(std::lround(cfg->getDouble("PanoramaContrastEnhancement", 0) * 100)));
    form->addRow(tr("Panorama contrast enhancement"), sl_ContrastEnhancement);

    const auto slot = &SettingsEditor::preferencesChanged3DView;
    for (QDoubleSpinBox *box : {sp_View3DZoomSpeed, sp_PointSize, sp_VecLineWidth})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, slot);
    for (QSpinBox *box : {sb_MoveLOD, sb_PointNumber})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, slot);
    for (QComboBox *box : {cb_PointSizeMode, cb_Controller, cb_Antialiasing})
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, slot);
    for (QPushButton *button :
         {pb_Background3D, pb_MeshGeneral, pb_MeshSurfaceSelected, pb_MeshCeilSelected, pb_SkyDome})
        connect(button, &QPushButton::pressed, this, slot);
    return page;
}

// Counterpart of preferencesChangedGlobal for the 3D page, again told apart by sender(). It only
// writes settings and touches no elements of the project.
void SettingsEditor::preferencesChanged3DView()
{
    auto cfg = ConfigFileHandler::getInstance();
    QObject *from = sender();
    // The colour branches wait in a dialog with its own event loop. Until the slot returns, the
    // four colour buttons emit nothing; signals blocked this way are dropped, not delivered later.
    const QSignalBlocker b1(pb_Background3D), b2(pb_MeshGeneral), b3(pb_MeshSurfaceSelected),
        b4(pb_MeshCeilSelected);
    if (from == sp_View3DZoomSpeed) {
        cfg->setDouble("View3D_ZoomSpeed", sp_View3DZoomSpeed->value());
    } else if (from == sb_MoveLOD) {
        cfg->setInt("View3D_MoveLOD", sb_MoveLOD->value());
    } else if (from == cb_PointSizeMode) {
        cfg->setInt("View3D_PointSizeMode", cb_PointSizeMode->currentIndex());
    } else if (from == sp_PointSize) {
        cfg->setDouble("View3D_PointSize", sp_PointSize->value());
    } else if (from == sb_PointNumber) {
        // Multiplied in 64 bits; the top of the range, 1000, becomes 1000000000 points.
        cfg->setInt("View3D_PointNumber", qint64(sb_PointNumber->value()) * 1000000);
    } else if (from == cb_Controller) {
        cfg->setInt("View3D_Controller", cb_Controller->currentIndex());
    } else if (from == pb_Background3D) {
        // The background is chosen without an alpha channel, while the three mesh colours may be
        // translucent.
        pickColor("Background3D", pb_Background3D, false);
    } else if (from == pb_MeshGeneral) {
        pickColor("Mesh3D_General", pb_MeshGeneral, true);
    } else if (from == pb_MeshSurfaceSelected) {
        pickColor("Mesh3D_SurfaceSelected", pb_MeshSurfaceSelected, true);
    } else if (from == pb_MeshCeilSelected) {
        pickColor("Mesh3D_CeilSelected", pb_MeshCeilSelected, true);
    } else if (from == cb_Antialiasing) {
        // The reverse of the lookup in build3DViewPage: index 3 gives 8 samples. An empty
        // selection has index -1 and is raised to 0, which gives 1 and avoids a negative shift.
        const int samples = 1 << std::max(0, cb_Antialiasing->currentIndex());
        cfg->setInt("View3D_Antialiasing", samples);
        QSurfaceFormat format = QSurfaceFormat::defaultFormat();
        format.setSamples(samples);
        // A changed default format applies to surfaces created from now on; views already open
        // keep the sample count they were made with.
        QSurfaceFormat::setDefaultFormat(format);
    } else if (from == sp_VecLineWidth) {
        cfg->setDouble("View3D_VecLineWidth", sp_VecLineWidth->value());
    } else if (from == pb_SkyDome) {
        browseImage(le_SkyDome, "View3D_SkyDomeImage");
    }
}

// ---------------------------------------------------------------- Apply

void SettingsEditor::applyGlobalAnd3D()
{
    // Collects the values of the two pages that their slots do not store. The icon size belongs
    // here because its slot only resizes the tool bars.
    auto cfg = ConfigFileHandler::getInstance();
    cfg->setInt("IconSize", sb_IconSize->value());
    cfg->setDouble("Import_SinglePointFilterDistance", sp_SinglePointFilter->metricValue());
    // The combo index counts from 0 and the stored level from 1, so Fast is written as 1 and
    // Strong as 3.
    cfg->setDouble("Import_VYXCompression", cb_Compression->currentIndex() + 1);
    cfg->setDouble("PanoramaContrastEnhancement", sl_ContrastEnhancement->value() * 0.01);
}

// Gathers what still waits in the controls, then writes the file. A new setting that is not stored
// at once has to be collected before saveXMLFile, or it stays out of the saved file.
void SettingsEditor::onApply()
{
    auto cfg = ConfigFileHandler::getInstance();
    applyGlobalAnd3D();
    applySectionPages();
    applySketchAndVectorizer();
    applyRegistration();
    // Ends a running shortcut recording before the settings are saved and the list is rebuilt.
    shortcuts_->stopRecord();
    // The two flip boxes sit on the experimental page but are not connected to its slot; this is
    // where they enter the store.
    cfg->setBool("PanoramaFlipV", cb_PanoramaFlipV->isChecked());
    cfg->setBool("PanoramaFlipH", cb_PanoramaFlipH->isChecked());
    cfg->saveXMLFile(QString());
    shortcuts_->buildModel();
    // The dock is hidden, not destroyed, so the controls and the memory held by the filler survive
    // until it is shown again.
    hide();
}

// ---------------------------------------------------------------- Shortcuts, experimental

void SettingsEditor::preferencesChangedShortCuts(int index)
{
    // Called for every tab change, but only the shortcut page is rebuilt, each time it comes to
    // the front. Looking the page up by widget keeps this right if tabs are added or moved.
    if (index != tabs_->indexOf(shortcutsPage_))
        return;
    shortcuts_->buildModel();
    qDebug() << "Update the shortcutlist";
}

// The memory filler and the two lock boxes start from fixed values on every run, as they are not
// read from the settings. The line-info box reflects the current state of DebugConsole.
QWidget *SettingsEditor::buildExperimentalPage()
{
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    // The upper limit is 1048576 MiB, which is 1 TiB. Starting at 0 matches the empty memHold.
    sb_RAMFiller = spin(page, "sb_RAMFiller", 0, 1 << 20, 0);
    sb_RAMFiller->setSuffix(QStringLiteral(" MiB"));
    form->addRow(tr("Occupy memory"), sb_RAMFiller);
    cb_LockRAMFiller = check(page, "cb_LockRAMFiller", tr("Lock memory filler"), false);
    form->addRow(cb_LockRAMFiller);
    cb_LineInfo = check(page, "cb_LineInfo", tr("Source line in log lines"),
                        DebugConsole::getInstance()->isLineInfo());
    form->addRow(cb_LineInfo);
    cb_LockLineInfo = check(page, "cb_LockLineInfo", tr("Lock log option"), false);
    form->addRow(cb_LockLineInfo);
    cb_PanoramaFlipV = check(page, "cb_PanoramaFlipV", tr("Flip panoramas vertically"),
                             cfg->getBool("PanoramaFlipV", false));
    form->addRow(cb_PanoramaFlipV);
    cb_PanoramaFlipH = check(page, "cb_PanoramaFlipH", tr("Flip panoramas horizontally"),
                             cfg->getBool("PanoramaFlipH", false));
    form->addRow(cb_PanoramaFlipH);

    const auto slot = &SettingsEditor::preferencesChangedExperimental;
    connect(sb_RAMFiller, qOverload<int>(&QSpinBox::valueChanged), this, slot);
    for (QCheckBox *box : {cb_LineInfo, cb_LockRAMFiller, cb_LockLineInfo})
        connect(box, &QCheckBox::toggled, this, slot);
    return page;
}

// Acts on the running program only and writes no setting.
void SettingsEditor::preferencesChangedExperimental()
{
    QObject *from = sender();
    const QSignalBlocker b1(cb_LockRAMFiller), b2(cb_LockLineInfo);
    if (from == sb_RAMFiller) {
        const int n = sb_RAMFiller->value();
        qDebug() << "RAMFillersize: " << n << "  memHold: " << memHold.size();
        // Brings the number of held blocks to the value of the box. With 5 blocks and a new value
        // of 3, the last two are freed; with 8, three are added. The box cannot go below 0, so the
        // loop always has a reachable target.
        while (memHold.size() != n) {
            if (memHold.size() > n) {
                delete memHold.takeLast();
            } else {
                // 1024 x 1024 elements of one byte make exactly 1 MiB, the unit of the box. The
                // zero fill writes to the whole block, so the memory is really used and not merely
                // reserved. memHold owns it until it is taken out here or in the destructor.
                memHold.append(new cv::Mat(cv::Mat::zeros(1024, 1024, CV_8UC1)));
            }
        }
    } else if (from == cb_LineInfo) {
        DebugConsole::getInstance()->setLineInfo(cb_LineInfo->isChecked());
    } else if (from == cb_LockRAMFiller) {
        // Locking only disables the spin box against accidental changes; blocks already held stay
        // allocated. The lock for the log option works the same way.
        sb_RAMFiller->setEnabled(!cb_LockRAMFiller->isChecked());
    } else if (from == cb_LockLineInfo) {
        cb_LineInfo->setEnabled(!cb_LockLineInfo->isChecked());
    }
}
