// The pages of the preferences editor for sections, web and merger output,
// meshes, cloud export, sketches, the vectorizer and the registration.

#include "dialogs/SettingsEditor.h"

#include "dialogs/SettingsEditorSupport.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "foundation/panoLayers.h"
#include "mvc/MVCBase.h"
#include "project/ProjectSession.h"
#include "widgets/QColorRampEditor.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMultiComboBox.h"
#include "widgets/StandardMessages.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>

#include <cmath>
#include <set>

using namespace settingseditor;

namespace {

// The five kinds of scan share one index across these keys, kTileNames, kTileHintBelow,
// cb_TileResolution and the labels and defaults in buildSectionPage(). A new kind needs an entry
// at the same position in each of them, and the loops that run to 5 must grow too.
const char *const kTileKeys[5] = {"TileResolution", "TileResolutionMobil", "TileResolutionAirborne",
                                  "TileResolutionVelmora", "TileResolutionNavvis"};
// Object names of the five boxes, in the order of kTileKeys.
const char *const kTileNames[5] = {"cb_TileResolution", "cb_TileResolutionMobil",
                                   "cb_TileResolutionAirborne", "cb_TileResolutionVelmora",
                                   "cb_TileResolutionNavvis"};
// First index of each tile-resolution list that is fine enough for the
// accuracy of that kind of scan.
const int kTileHintBelow[5] = {4, 8, 11, 4, 4};

// Ties a row of the export list to its setting. The builder and applySectionPages() both walk the
// same table, so a format added to it is loaded and saved without further code.
struct ExportFormat
{
    // Position of the format's display name in ktdefs::EXPORT_NAMES, and the tag by which a row is
    // found again. It must be unique within the table.
    int id;
    // Name of the boolean setting. It must start with the five letters "Write", because the
    // fallback name is made by cutting them off.
    const char *key;
};
// The order here is the order on screen, which is why the ids do not ascend.
const ExportFormat kExportFormats[] = {{0, "WriteDWG"},       {1, "WriteDXF"},  {2, "WriteCollada"},
                                       {13, "WriteXFile"},    {15, "Write3DS"}, {10, "WriteOBJ"},
                                       {11, "WriteSTL"},      {12, "WritePLY"}, {3, "WriteKMZ"},
                                       {4, "WriteWorldFiles"}};

// These words are shown and also stored as they are, so translating them would break reading the
// setting back. An unknown stored word falls back to the first one, "polygon".
const QStringList kCurveTypes = {QStringLiteral("polygon"), QStringLiteral("cubicbezier"),
                                 QStringLiteral("ellipse"), QStringLiteral("none")};
// One layer bit for each entry of cb_RenderTypes, in the order in which buildSketchPage() adds
// them: reflectivity, colour, points. Reordering one side alone would store the wrong types.
const quint64 kRenderLayers[3] = {0x100000, 0x200000, 0x1000000};

// Makes a box whose entries stand in the same order as the values, so the current index is also an
// index into the list. The apply methods depend on that when they read a number back with
// value(currentIndex()) instead of parsing the text.
QComboBox *listCombo(QWidget *page, const char *name, const QList<double> &values, double value)
{
    QComboBox *box = combo(page, name, numbers(values));
    box->setCurrentIndex(nearestIndex(values, value));
    return box;
}

// Counts a partially checked box as on.
bool isChecked(const QCheckBox *box)
{
    return box->checkState() != Qt::Unchecked;
}

} // namespace

// ---------------------------------------------------------------- Section

QWidget *SettingsEditor::buildSectionPage()
{
    // Loads every control from the settings first and connects signals at the very end. The order
    // matters: with the connections in place earlier, filling the controls would run
    // preferencesChangedSection() while some of its controls were still null.
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    const QString tileLabels[5] = {tr("Resolution (terrestrial)"), tr("Resolution (mobile)"),
                                   tr("Resolution (airborne)"), tr("Resolution (Velmora)"),
                                   tr("Resolution (NavVis)")};
    // Used when a resolution has not been stored yet, in the order of kTileKeys.
    const double tileDefaults[5] = {0.005, 0.05, 0.5, 0.005, 0.005};
    for (int i = 0; i < 5; ++i) {
        // The stored resolution is a number, not an index, so the setting keeps its meaning when
        // the list of choices changes.
        cb_TileResolution[i] =
            listCombo(page, kTileNames[i], ktdefs::TILE_RESOLUTIONS,
                      cfg->getDouble(QString::fromLatin1(kTileKeys[i]), tileDefaults[i]));
        form->addRow(tileLabels[i], cb_TileResolution[i]);
    }
    cb_MinScanDistance = listCombo(page, "cb_MinScanDistance", ktdefs::MIN_SCAN_DISTANCES,
                                   cfg->getDouble("Section_MinScanPointDistance", 0));
    form->addRow(tr("Minimum scan distance"), cb_MinScanDistance);
    cb_ScanRange =
        listCombo(page, "cb_ScanRange", ktdefs::SCAN_RANGES, cfg->getDouble("ScanRange", 0));
    form->addRow(tr("Scan range"), cb_ScanRange);
    // Pixels are stored as an integer and widened to double for nearestIndex().
    cb_TilePixel = combo(page, "cb_TilePixel", numbers(ktdefs::TILE_PIXELS));
    cb_TilePixel->setCurrentIndex(
        nearestIndex(ktdefs::TILE_PIXELS, double(cfg->getInt("TilePixel", 2000))));
    form->addRow(tr("Tile pixels"), cb_TilePixel);
    sp_Amplifying =
        dspin(page, "sp_Amplifying", 0, 100, cfg->getDouble("Section_Amplifying", 1), 2);
    form->addRow(tr("Amplifying"), sp_Amplifying);

    lw_ExportFormats = new QListWidget(page);
    lw_ExportFormats->setObjectName(QStringLiteral("lw_ExportFormats"));
    for (const ExportFormat &format : kExportFormats) {
        // The bounds test protects at(), which must not be called past the end. A format without a
        // display name takes its name from the key: "WriteKMZ" without its first five letters
        // gives "KMZ".
        const QString name = format.id < ktdefs::EXPORT_NAMES.size()
                                 ? ktdefs::EXPORT_NAMES.at(format.id)
                                 : QString::fromLatin1(format.key).mid(5);
        auto *item = new QListWidgetItem(name, lw_ExportFormats);
        // The id travels with the row so that applySectionPages() can identify the row whatever
        // its position.
        item->setData(Qt::UserRole, format.id);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Setting a state, even Unchecked, is also what makes the list draw a check box beside the
        // name.
        item->setCheckState(cfg->getBool(QString::fromLatin1(format.key), false) ? Qt::Checked
                                                                                 : Qt::Unchecked);
    }
    form->addRow(tr("Export formats"), lw_ExportFormats);
    cb_DXFUnit = combo(page, "cb_DXFUnit", unitNames());
    // The index is the numeric value of the unit, so unitNames() has to list the units in the
    // order of ktdefs::UNITS. Applying casts the index straight back.
    cb_DXFUnit->setCurrentIndex(int(ktdefs::unitFromString(cfg->getQString("DXFUnit", "meter"))));
    form->addRow(tr("DXF unit"), cb_DXFUnit);
    cb_Background =
        combo(page, "cb_Background",
              {tr("White"), tr("Black"), tr("Transparent white"), tr("Transparent black")});
    {
        // Reduces a stored colour to one of four choices. The order of the entries is fixed by
        // this arithmetic: 1 is added for black and 2 for transparent. QColor(0, 0, 0, 0) has
        // value 0 and alpha 0, giving 2 + 1 = 3, transparent black.
        const QColor c = cfg->getQColor("Section_BackGroundColor", QColor(Qt::white));
        // Brightness runs from 0 to 255, so any colour in the darker half counts as black.
        const bool black = c.value() < 128;
        // Transparent means an alpha of exactly 0; a half-transparent black still shows as plain
        // black, index 1.
        cb_Background->setCurrentIndex((c.alpha() == 0 ? 2 : 0) + (black ? 1 : 0));
    }
    form->addRow(tr("Background"), cb_Background);

    // Both mixings are stored as fractions from 0 to 1, while the controls show percent.
    const double intensity = cfg->getDouble("IntensityMixing", 0);
    const double colour = cfg->getDouble("ColorMixing", 0);
    // Creates a slider with a spin box beside it and hands both back through the pointers. The
    // percentage is rounded and not cut, since 0.29 * 100 is slightly below 29 in floating point
    // and would become 28. The spin box starts from the slider's value, which is already limited
    // to 0 to 100, so the two agree from the start.
    auto mixRow = [&](const char *slider, const char *box, QSlider **s, QSpinBox **b,
                      double value) {
        *s = new QSlider(Qt::Horizontal, page);
        (*s)->setObjectName(QString::fromLatin1(slider));
        (*s)->setRange(0, 100);
        (*s)->setValue(int(std::lround(value * 100)));
        *b = spin(page, box, 0, 100, (*s)->value());
        auto *row = new QHBoxLayout;
        row->addWidget(*s);
        row->addWidget(*b);
        return row;
    };
    form->addRow(tr("Intensity mixing"),
                 mixRow("sl_IntensityMixing", "sb_IntensityMixing", &sl_IntensityMixing,
                        &sb_IntensityMixing, intensity));
    form->addRow(tr("Colour mixing"), mixRow("sl_ColorMixing", "sb_ColorMixing", &sl_ColorMixing,
                                             &sb_ColorMixing, colour));
    // The order has to match ktdefs::imageType2QString(), which turns the index into the stored
    // word. Entry 0 must stay png, because preferencesChangedSection() selects index 0 when
    // transparency is needed.
    cb_ImageType = combo(page, "cb_ImageType", {"png", "jpg", "tif", "bmp", "webp"});
    // findText() gives -1 for an unknown word; std::max turns that into the first entry.
    cb_ImageType->setCurrentIndex(
        std::max(0, cb_ImageType->findText(cfg->getQString("ImageType", "png"))));
    form->addRow(tr("Image type"), cb_ImageType);
    cb_ForceProjection = combo(page, "cb_ForceProjection", ktdefs::FORCE_PROJECTIONS);
    // An unknown stored projection gives -1 from indexOf() and so selects the first entry.
    cb_ForceProjection->setCurrentIndex(
        std::max(0, ktdefs::FORCE_PROJECTIONS.indexOf(cfg->getQString("ForceProjection", "none"))));
    form->addRow(tr("Force projection"), cb_ForceProjection);
    le_AutoMergeExtension = new QLineEdit(cfg->getQString("AutoMergeExtension", QString()), page);
    le_AutoMergeExtension->setObjectName(QStringLiteral("le_AutoMergeExtension"));
    form->addRow(tr("Merge extension"), le_AutoMergeExtension);
    cb_SectionDelta =
        check(page, "cb_SectionDelta", tr("Delta images"), cfg->getBool("Section_Delta", false));
    form->addRow(cb_SectionDelta);
    cb_SectionPDF = check(page, "cb_SectionPDF", tr("PDF"), cfg->getBool("Section_PDF", false));
    form->addRow(cb_SectionPDF);
    cb_AutoMerge =
        check(page, "cb_AutoMerge", tr("Merge automatically"), cfg->getBool("AutoMerge", false));
    form->addRow(cb_AutoMerge);
    sb_WorkerThreads =
        spin(page, "sb_WorkerThreads", 0, 256, int(cfg->getInt("Section_WorkerThreads", 0)));
    form->addRow(tr("Worker threads (0 = all cores)"), sb_WorkerThreads);
    cb_NamePrefix =
        check(page, "cb_NamePrefix", tr("Prefix names"), cfg->getBool("Section_NamePrefix", false));
    form->addRow(cb_NamePrefix);

    // Controls that are connected here either affect another control, show a hint or are stored at
    // once. The others, such as the scan range, the DXF unit and the export formats, are simply
    // read by applySectionPages().
    const auto slot = &SettingsEditor::preferencesChangedSection;
    for (QComboBox *box : cb_TileResolution)
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, slot);
    for (QComboBox *box : {cb_Background, cb_ImageType})
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, slot);
    for (QSlider *slider : {sl_IntensityMixing, sl_ColorMixing})
        connect(slider, &QSlider::valueChanged, this, slot);
    for (QSpinBox *box : {sb_IntensityMixing, sb_ColorMixing, sb_WorkerThreads})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, slot);
    for (QCheckBox *box : {cb_AutoMerge, cb_NamePrefix})
        connect(box, &QCheckBox::toggled, this, slot);
    return page;
}

// Handles one changed control per call, found through sender(). It keeps dependent controls
// consistent and stores three settings at once: the automatic merge, the worker threads and the
// name prefix. Everything else it touches stays in the controls until applySectionPages() runs.
void SettingsEditor::preferencesChangedSection()
{
    auto cfg = ConfigFileHandler::getInstance();
    QObject *from = sender();
    // Blocks the signals of all controls handled here until the method returns. Without this,
    // setting the colour slider to 0 below would call the slot again with that slider as sender,
    // and that call would reset the intensity the user had just chosen.
    std::vector<std::unique_ptr<QSignalBlocker>> blocks;
    for (QObject *object : std::initializer_list<QObject *>{
             cb_TileResolution[0], cb_TileResolution[1], cb_TileResolution[2], cb_TileResolution[3],
             cb_TileResolution[4], sl_IntensityMixing, sb_IntensityMixing, sl_ColorMixing,
             sb_ColorMixing, cb_Background, cb_ImageType, cb_AutoMerge, sb_WorkerThreads,
             cb_NamePrefix})
        blocks.push_back(std::make_unique<QSignalBlocker>(object));

    // A transparent background needs an image type with an alpha channel.
    if (from == cb_Background && cb_Background->currentIndex() >= 2) {
        qDebug() << "Reset Image Type because transparency";
        cb_ImageType->setCurrentIndex(0);
    }
    // The reverse case: choosing another type than png while a transparent background is set gives
    // up the transparency. Both transparent entries, 2 and 3, go back to 0, plain white.
    if (from == cb_ImageType && cb_ImageType->currentIndex() != 0 &&
        cb_Background->currentIndex() >= 2)
        cb_Background->setCurrentIndex(0);

    // Finds which tile box sent the signal. The choice itself is not stored here but by
    // applySectionPages().
    for (int i = 0; i < 5; ++i) {
        if (from != cb_TileResolution[i])
            continue;
        // The limit is the first index that needs no hint. For the airborne box, i = 2, the limit
        // is 11, so index 10 shows the message and index 11 does not.
        if (cb_TileResolution[i]->currentIndex() < kTileHintBelow[i]) {
            auto messages = StandardMessages::getInstance();
            messages->showMessage(128, this);
            messages->finalize(128);
        }
        // The branches below concern other controls, so a tile box is finished here.
        return;
    }
    // Takes the value from the control that moved and copies it to its partner. Setting the spin
    // box to 40 moves the slider to 40 and both colour controls to 0.
    if (from == sl_IntensityMixing || from == sb_IntensityMixing) {
        const int value =
            from == sl_IntensityMixing ? sl_IntensityMixing->value() : sb_IntensityMixing->value();
        sl_IntensityMixing->setValue(value);
        sb_IntensityMixing->setValue(value);
        // Intensity and colour mixing exclude each other, and applySectionPages() relies on this
        // when it decides which of the two to store.
        sl_ColorMixing->setValue(0);
        sb_ColorMixing->setValue(0);
    } else if (from == sl_ColorMixing || from == sb_ColorMixing) {
        // Mirror image of the intensity branch: the moved control wins, its partner follows, and
        // the intensity pair drops to 0.
        const int value =
            from == sl_ColorMixing ? sl_ColorMixing->value() : sb_ColorMixing->value();
        sl_ColorMixing->setValue(value);
        sb_ColorMixing->setValue(value);
        sl_IntensityMixing->setValue(0);
        sb_IntensityMixing->setValue(0);
    } else if (from == cb_AutoMerge) {
        cfg->setBool("AutoMerge", cb_AutoMerge->isChecked());
    } else if (from == sb_WorkerThreads) {
        cfg->setInt("Section_WorkerThreads", sb_WorkerThreads->value());
    } else if (from == cb_NamePrefix) {
        cfg->setBool("Section_NamePrefix", cb_NamePrefix->isChecked());
    }
}

// ---------------------------------------------------------------- Web and merger, mesh, cloud

QWidget *SettingsEditor::buildWebMergerPage()
{
    // Connects no signals: the web, merger and PDF values stay in their controls until
    // applySectionPages() stores them.
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    sp_PanoOverlapping =
        dspin(page, "sp_PanoOverlapping", 0, 100, cfg->getDouble("PanoramaOverlapping", 10), 2);
    form->addRow(tr("Panorama overlap"), sp_PanoOverlapping);
    sp_PanoOverlappingCorrelation = dspin(page, "sp_PanoOverlappingCorrelation", 0, 100,
                                          cfg->getDouble("PanoramaOverlappingCorrelation", 0), 2);
    form->addRow(tr("Overlap correlation"), sp_PanoOverlappingCorrelation);
    cb_HtmlTemplate = combo(page, "cb_HtmlTemplate", {"default", "simple", "dark"});
    {
        // A template that is not among the built-in ones is added to the box. Otherwise findText()
        // would return -1, nothing would be selected, and applying would overwrite the stored name
        // with the text of an empty selection.
        const QString stored = cfg->getQString("HTML-Template", "default");
        if (cb_HtmlTemplate->findText(stored) < 0)
            cb_HtmlTemplate->addItem(stored);
        cb_HtmlTemplate->setCurrentIndex(cb_HtmlTemplate->findText(stored));
    }
    form->addRow(tr("Web template"), cb_HtmlTemplate);
    cb_WebExportPano = combo(page, "cb_WebExportPano", {tr("None"), tr("Cube"), tr("Sphere")});
    // The index itself is stored, so the order None, Cube, Sphere is part of the settings format.
    // New choices belong at the end.
    cb_WebExportPano->setCurrentIndex(int(cfg->getInt("WebExport_Pano", 0)));
    form->addRow(tr("Web panoramas"), cb_WebExportPano);
    le_WebExportLink = new QLineEdit(cfg->getQString("WebExport_Link", QString()), page);
    le_WebExportLink->setObjectName(QStringLiteral("le_WebExportLink"));
    form->addRow(tr("Web link"), le_WebExportLink);
    cb_PaperFormat = combo(page, "cb_PaperFormat", ktdefs::PAPER_FORMATS);
    // The name of the format is stored, not its position; a name missing from the list selects the
    // first entry.
    cb_PaperFormat->setCurrentIndex(
        std::max(0, ktdefs::PAPER_FORMATS.indexOf(cfg->getQString("PDF-Paperformat", "A4"))));
    form->addRow(tr("PDF paper"), cb_PaperFormat);
    cb_PaperDPI = combo(page, "cb_PaperDPI", numbers(ktdefs::PDF_DPIS));
    // The resolution is stored as a whole number and mapped to an entry of PDF_DPIS.
    cb_PaperDPI->setCurrentIndex(
        nearestIndex(ktdefs::PDF_DPIS, double(cfg->getInt("PDF-PaperDPI", 300))));
    form->addRow(tr("PDF resolution"), cb_PaperDPI);
    cb_PDFScanNames =
        check(page, "cb_PDFScanNames", tr("Scan names"), cfg->getBool("PDF-ScanNames", true));
    cb_PDFScanInfo =
        check(page, "cb_PDFScanInfo", tr("Scan information"), cfg->getBool("PDF-ScanInfo", true));
    cb_PDFScanPos =
        check(page, "cb_PDFScanPos", tr("Scan positions"), cfg->getBool("PDF-ScanPos", true));
    form->addRow(cb_PDFScanNames);
    form->addRow(cb_PDFScanInfo);
    form->addRow(cb_PDFScanPos);
    cb_PDFBackground = combo(page, "cb_PDFBackground", {tr("white"), tr("black")});
    // The comparison serves as the index: "black" gives 1, and any other stored word gives 0,
    // white. The stored words are fixed, while the entries on screen are translated.
    cb_PDFBackground->setCurrentIndex(cfg->getQString("PDF-Background", "white") == "black");
    form->addRow(tr("PDF background"), cb_PDFBackground);
    cb_MergerCut = check(page, "cb_MergerCut", tr("Cut"), cfg->getBool("Merger_Cut", false));
    cb_MergerScaler =
        check(page, "cb_MergerScaler", tr("Scale bar"), cfg->getBool("Merger_Scaler", false));
    cb_MergerGrid = check(page, "cb_MergerGrid", tr("Grid"), cfg->getBool("Merger_Grid", false));
    form->addRow(cb_MergerCut);
    form->addRow(cb_MergerScaler);
    form->addRow(cb_MergerGrid);
    // A metric box, so the value is read back with metricValue() and not with value().
    sp_MergerMarkerSize = metricBox(page, "sp_MergerMarkerSize", 0, 100,
                                    cfg->getDouble("Merger_ScanMarkerSize", 0.5));
    form->addRow(tr("Scan marker size"), sp_MergerMarkerSize);
    return page;
}

// Holds a single value, which applySectionPages() stores. The lower limit of 0.0001 keeps the
// accuracy from reaching zero.
QWidget *SettingsEditor::buildMeshPage()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    sp_MeshAccuracy = metricBox(page, "sp_MeshAccuracy", 0.0001, 10,
                                ConfigFileHandler::getInstance()->getDouble("MeshAccuracy", 0.01));
    form->addRow(tr("Mesh accuracy"), sp_MeshAccuracy);
    return page;
}

// Offers the same list of scan ranges as the section page but stores the choice under its own key,
// so the two pages do not affect each other.
QWidget *SettingsEditor::buildCloudExportPage()
{
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    cb_CloudScanRange = listCombo(page, "cb_CloudScanRange", ktdefs::SCAN_RANGES,
                                  cfg->getDouble("CloudExport_ScanRange", 0));
    form->addRow(tr("Scan range"), cb_CloudScanRange);
    cb_CloudFilter = combo(page, "cb_CloudFilter", ktdefs::CLOUDEXPORT_FILTERS);
    // The filter and the format below are stored by their text; a stored text that is not in the
    // list selects the first entry.
    cb_CloudFilter->setCurrentIndex(std::max(
        0, ktdefs::CLOUDEXPORT_FILTERS.indexOf(cfg->getQString("CloudExport_FilterType", ""))));
    form->addRow(tr("Filter"), cb_CloudFilter);
    cb_CloudFormat = combo(page, "cb_CloudFormat", ktdefs::CLOUDEXPORT_FORMATS);
    cb_CloudFormat->setCurrentIndex(std::max(
        0, ktdefs::CLOUDEXPORT_FORMATS.indexOf(cfg->getQString("CloudExport_Format", ""))));
    form->addRow(tr("Format"), cb_CloudFormat);
    cb_CloudSeparator = combo(page, "cb_CloudSeparator", {tr("blank"), tr("comma")});
    // A stored comma gives index 1; anything else gives 0, the blank. The entries are translated
    // words, so the character cannot be taken from the box text.
    cb_CloudSeparator->setCurrentIndex(cfg->getQString("CloudExport_ASCIISeparator", " ") == ",");
    form->addRow(tr("Separator"), cb_CloudSeparator);
    return page;
}

void SettingsEditor::preferencesChangedWebMerger()
{}
void SettingsEditor::preferencesChangedMesh()
{}
void SettingsEditor::preferencesChangedCloudExport()
{}

// Stores the section, web and merger, mesh and cloud export pages in one pass, reading straight
// from the controls. It reverses the conversions of the build methods, so a change of unit, order
// or format in one place has to be made in the other as well.
void SettingsEditor::applySectionPages()
{
    auto cfg = ConfigFileHandler::getInstance();
    // value() returns 0 for an index outside the list, so a box without a selection (index -1)
    // stores 0 and does not read past the list.
    for (int i = 0; i < 5; ++i)
        cfg->setDouble(QString::fromLatin1(kTileKeys[i]),
                       ktdefs::TILE_RESOLUTIONS.value(cb_TileResolution[i]->currentIndex()));
    cfg->setDouble("Section_MinScanPointDistance",
                   ktdefs::MIN_SCAN_DISTANCES.value(cb_MinScanDistance->currentIndex()));
    cfg->setDouble("ScanRange", ktdefs::SCAN_RANGES.value(cb_ScanRange->currentIndex()));
    cfg->setInt("TilePixel", ktdefs::TILE_PIXELS.value(cb_TilePixel->currentIndex()));
    cfg->setDouble("Section_Amplifying", sp_Amplifying->value());
    // Looks for the row whose id matches instead of using the row number. A format without a row
    // is stored as off.
    for (const ExportFormat &format : kExportFormats) {
        bool checked = false;
        for (int row = 0; row < lw_ExportFormats->count(); ++row) {
            const QListWidgetItem *item = lw_ExportFormats->item(row);
            if (item->data(Qt::UserRole).toInt() == format.id)
                checked = item->checkState() == Qt::Checked;
        }
        cfg->setBool(QString::fromLatin1(format.key), checked);
    }
    // Casts the index back to the unit, which is valid because the box lists the units in enum
    // order.
    cfg->setQString("DXFUnit", ktdefs::unit2QString(ktdefs::UNITS(cb_DXFUnit->currentIndex()), 1));
    // Reverses the reduction made in buildSectionPage(): 0 and 1 are opaque white and black, 2 and
    // 3 the same with alpha 0. Any other stored colour is replaced by one of these four when the
    // user applies.
    switch (cb_Background->currentIndex()) {
    case 0:
        cfg->setQColor("Section_BackGroundColor", QColor(255, 255, 255));
        break;
    case 1:
        cfg->setQColor("Section_BackGroundColor", QColor(0, 0, 0));
        break;
    case 2:
        cfg->setQColor("Section_BackGroundColor", QColor(255, 255, 255, 0));
        break;
    case 3:
        cfg->setQColor("Section_BackGroundColor", QColor(0, 0, 0, 0));
        break;
    // Reached without a selection; the stored colour is then left as it was.
    default:
        break;
    }
    // At most one mixing is stored above zero. A colour slider at 0 means that the intensity
    // counts, even if that is 0 too. With intensity at 40 and colour at 0, 0.4 and 0 are stored.
    // Dividing by 100.0 matters, since 40 / 100 in integers would give 0.
    if (sl_ColorMixing->value() < 1) {
        cfg->setDouble("IntensityMixing", sl_IntensityMixing->value() / 100.0);
        cfg->setDouble("ColorMixing", 0);
    } else {
        // The other mixing is written as 0 explicitly, so that an older value cannot remain beside
        // the new one.
        cfg->setDouble("IntensityMixing", 0);
        cfg->setDouble("ColorMixing", sl_ColorMixing->value() / 100.0);
    }
    // Stores a word and not the index; the box order and imageType2QString() have to agree.
    cfg->setQString("ImageType", ktdefs::imageType2QString(cb_ImageType->currentIndex()));
    cfg->setQString("ForceProjection", cb_ForceProjection->currentText());
    cfg->setQString("AutoMergeExtension", le_AutoMergeExtension->text().trimmed());
    cfg->setBool("Section_Delta", cb_SectionDelta->isChecked());
    cfg->setBool("Section_PDF", cb_SectionPDF->isChecked());

    cfg->setDouble("PanoramaOverlapping", sp_PanoOverlapping->value());
    cfg->setDouble("PanoramaOverlappingCorrelation", sp_PanoOverlappingCorrelation->value());
    // The box text is the template name, including one that was added because it was stored
    // before.
    cfg->setQString("HTML-Template", cb_HtmlTemplate->currentText());
    cfg->setInt("WebExport_Pano", cb_WebExportPano->currentIndex());
    cfg->setQString("WebExport_Link", le_WebExportLink->text());
    cfg->setQString("PDF-Paperformat", cb_PaperFormat->currentText());
    cfg->setInt("PDF-PaperDPI", ktdefs::PDF_DPIS.value(cb_PaperDPI->currentIndex()));
    // From here on the check boxes go through the local isChecked(), which treats a partial check
    // as on.
    cfg->setBool("PDF-ScanNames", isChecked(cb_PDFScanNames));
    cfg->setBool("PDF-ScanInfo", isChecked(cb_PDFScanInfo));
    cfg->setBool("PDF-ScanPos", isChecked(cb_PDFScanPos));
    // Writes the fixed words that buildWebMergerPage() compares with, not the translated text of
    // the box.
    cfg->setQString("PDF-Background", cb_PDFBackground->currentIndex() == 0 ? "white" : "black");
    cfg->setBool("Merger_Cut", isChecked(cb_MergerCut));
    cfg->setBool("Merger_Scaler", isChecked(cb_MergerScaler));
    cfg->setBool("Merger_Grid", isChecked(cb_MergerGrid));
    // Metric boxes are read through metricValue(), while plain boxes such as sp_Amplifying are
    // read through value().
    cfg->setDouble("Merger_ScanMarkerSize", sp_MergerMarkerSize->metricValue());

    cfg->setDouble("MeshAccuracy", sp_MeshAccuracy->metricValue());

    // Uses the list that filled the box; another list of ranges here would store a wrong distance
    // for the same index.
    cfg->setDouble("CloudExport_ScanRange",
                   ktdefs::SCAN_RANGES.value(cb_CloudScanRange->currentIndex()));
    cfg->setQString("CloudExport_FilterType", cb_CloudFilter->currentText());
    cfg->setQString("CloudExport_Format", cb_CloudFormat->currentText());
    // Index 1 is the comma, and everything else, including no selection, stores a blank.
    cfg->setQString("CloudExport_ASCIISeparator",
                    cb_CloudSeparator->currentIndex() == 1 ? "," : " ");
}

// ---------------------------------------------------------------- Sketch

QWidget *SettingsEditor::buildSketchPage()
{
    // Some lengths on this page are shown in centimetres or millimetres but stored in metres;
    // applySketchAndVectorizer() divides by the same factors that are multiplied here. The
    // connections come last, so loading does not trigger preferencesChangedSketch().
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    // The index equals the number of decimals and is what gets stored: "0.00" is index 2, the
    // default.
    cb_Point3DPrecision = combo(page, "cb_Point3DPrecision", {"0", "0.0", "0.00", "0.000"});
    cb_Point3DPrecision->setCurrentIndex(int(cfg->getInt("Point3DPrecision", 2)));
    form->addRow(tr("Height precision"), cb_Point3DPrecision);
    cb_PointMultiView = check(page, "cb_PointMultiView", tr("Show in every view"),
                              cfg->getBool("Sketch_PointMultiView", false));
    form->addRow(cb_PointMultiView);
    cb_PointTextVisible = check(page, "cb_PointTextVisible", tr("Show texts"),
                                cfg->getBool("Sketch_PointTextVisible", true));
    form->addRow(cb_PointTextVisible);
    // Metres to centimetres: the default 0.05 appears as 5.
    sp_PointInterpolation = dspin(page, "sp_PointInterpolation", 0, 1000,
                                  cfg->getDouble("Sketch_PointInterpolation", 0.05) * 100, 2);
    sp_PointInterpolation->setSuffix(QStringLiteral(" cm"));
    form->addRow(tr("Interpolation size"), sp_PointInterpolation);
    cb_Point3DText = new QMultiComboBox(page);
    cb_Point3DText->setObjectName(QStringLiteral("cb_Point3DText"));
    cb_Point3DText->setDisplayText(tr("Texts"));
    {
        // The flags are matched by position: number, height, name. A stored list that is too short
        // is filled up with "0", so the missing texts are off.
        const QStringList stored = cfg->getQStringList("Point3DTextDisplay", {"1", "1", "0"});
        const QStringList names = {tr("Number"), tr("Height"), tr("Name")};
        for (int i = 0; i < names.size(); ++i)
            cb_Point3DText->addItem(names[i], stored.value(i, "0").toInt() != 0);
    }
    form->addRow(tr("Height point texts"), cb_Point3DText);
    cb_RenderTypes = new QMultiComboBox(page);
    cb_RenderTypes->setObjectName(QStringLiteral("cb_RenderTypes"));
    cb_RenderTypes->setDisplayText(tr("Render types"));
    {
        // The setting is a comma-separated list of fixed words. The three entries must be added in
        // the order of kRenderLayers, because the slot turns positions into layer bits.
        const QString stored = cfg->getQString("PanoramaRenderTypes", "reflection,color");
        const QStringList words = stored.split(',');
        cb_RenderTypes->addItem(tr("Reflectivity"), words.contains("reflection"));
        cb_RenderTypes->addItem(tr("Colour"), words.contains("color"));
        cb_RenderTypes->addItem(tr("Points"), words.contains("points"));
    }
    form->addRow(tr("Panorama rendering"), cb_RenderTypes);
    form->addRow(tr("Panorama background"),
                 pathRow(page, "le_PanoBackground", &le_PanoBackground, &pb_PanoBackground,
                         cfg->getQString("PanoramaBackgroundImage", QString())));
    cb_PanoOpenPlanar = check(page, "cb_PanoOpenPlanar", tr("Open panoramas planar"),
                              cfg->getBool("PanoramaOpenPlanar", false));
    form->addRow(cb_PanoOpenPlanar);
    cb_BackGroundLoader = check(page, "cb_BackGroundLoader", tr("Load scans in the background"),
                                cfg->getBool("ScanBackGroundLoader", true));
    form->addRow(cb_BackGroundLoader);
    cb_PanoLayer = combo(page, "cb_PanoLayer", ktdefs::PANO_LAYER_NAMES);
    // An unknown layer name selects the first entry, the same one that is the default.
    cb_PanoLayer->setCurrentIndex(
        std::max(0, ktdefs::PANO_LAYER_NAMES.indexOf(cfg->getQString(
                        "PanoramaViewLayerPreSelection", ktdefs::PANO_LAYER_NAMES.first()))));
    form->addRow(tr("Panorama layer"), cb_PanoLayer);
    // The limits of columns and rows belong together: 100000 columns are 50000 rows, and 2 columns
    // are 1 row. Thanks to that, neither conversion in preferencesChangedSketch() is cut off by
    // the range of the other box.
    sb_PanoColumns =
        spin(page, "sb_PanoColumns", 2, 100000, int(cfg->getInt("PanoramaMaxColumns", 4000)));
    form->addRow(tr("Panorama columns"), sb_PanoColumns);
    sb_PanoRows = spin(page, "sb_PanoRows", 1, 50000, int(cfg->getInt("PanoramaMaxRows", 2000)));
    form->addRow(tr("Panorama rows"), sb_PanoRows);
    w_DepthColorMap = new QColorRampEditor(page);
    w_DepthColorMap->setObjectName(QStringLiteral("w_DepthColorMap"));
    {
        // The editor receives a ramp only when a text is stored and can be parsed; otherwise it
        // keeps the ramp it was created with.
        QLinearRamp ramp;
        const QString stored = cfg->getQString("PanoramaDepthColorMap", QString());
        if (!stored.isEmpty() && ramp.fromStyleSheet(stored))
            w_DepthColorMap->setRamp(ramp);
    }
    form->addRow(tr("Depth colours"), w_DepthColorMap);
    // The two distance boxes share their lists with the section page but have keys of their own.
    cb_PanoMinDistance = listCombo(page, "cb_PanoMinDistance", ktdefs::MIN_SCAN_DISTANCES,
                                   cfg->getDouble("PanoramaMinScanPointDistance", 0));
    form->addRow(tr("Minimum scan distance"), cb_PanoMinDistance);
    cb_PanoMaxDistance = listCombo(page, "cb_PanoMaxDistance", ktdefs::SCAN_RANGES,
                                   cfg->getDouble("PanoramaMaxScanPointDistance", 0));
    form->addRow(tr("Maximum scan distance"), cb_PanoMaxDistance);
    // Metres to millimetres: 0.002 appears as 2. The two patch sizes below work the same way.
    sp_PanoPointSize = dspin(page, "sp_PanoPointSize", 0, 1000,
                             cfg->getDouble("PanoramaPointSize", 0.002) * 1000, 2);
    sp_PanoPointSize->setSuffix(QStringLiteral(" mm"));
    form->addRow(tr("Point size"), sp_PanoPointSize);
    sp_SinglePatchSize = dspin(page, "sp_SinglePatchSize", 0, 1000,
                               cfg->getDouble("PanoramaSinglePointPatchSize", 0.005) * 1000, 2);
    sp_SinglePatchSize->setSuffix(QStringLiteral(" mm"));
    form->addRow(tr("Single point patch"), sp_SinglePatchSize);
    sp_FillPatchSize = dspin(page, "sp_FillPatchSize", 0, 1000,
                             cfg->getDouble("PanoramaFillPatchSize", 0.01) * 1000, 2);
    sp_FillPatchSize->setSuffix(QStringLiteral(" mm"));
    form->addRow(tr("Fill patch"), sp_FillPatchSize);
    sp_VisualScanDistance = dspin(page, "sp_VisualScanDistance", 0, 100000,
                                  cfg->getDouble("PanoramaVisualScanDistance", 50), 2);
    form->addRow(tr("Visible scan distance"), sp_VisualScanDistance);

    // The sizes and distances are not connected; they wait in their controls for
    // applySketchAndVectorizer().
    const auto slot = &SettingsEditor::preferencesChangedSketch;
    for (QComboBox *box : {cb_Point3DPrecision, cb_PanoLayer})
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, slot);
    for (QCheckBox *box :
         {cb_PointMultiView, cb_PointTextVisible, cb_PanoOpenPlanar, cb_BackGroundLoader})
        connect(box, &QCheckBox::toggled, this, slot);
    for (QMultiComboBox *box : {cb_Point3DText, cb_RenderTypes})
        connect(box, &QMultiComboBox::itemChanged, this, slot);
    for (QSpinBox *box : {sb_PanoColumns, sb_PanoRows})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, slot);
    connect(pb_PanoBackground, &QPushButton::pressed, this, slot);
    return page;
}

// Stores the display choices as soon as they change and passes them on to the height points and
// scans of an open project. The panorama size is the exception: here its two boxes are only kept
// in step, and it is stored when the user applies.
void SettingsEditor::preferencesChangedSketch()
{
    auto cfg = ConfigFileHandler::getInstance();
    QObject *from = sender();
    MVCModelBase *model = projectModel();
    // Columns and rows set each other below. With their signals active, each change would start
    // the slot again from the other box.
    const QSignalBlocker b1(sb_PanoColumns), b2(sb_PanoRows);

    if (from == cb_Point3DPrecision || from == cb_PointMultiView || from == cb_PointTextVisible) {
        const QSignalBlocker b3(cb_PointTextVisible);
        // Precision and view choice are stored together, whichever of the three controls changed.
        cfg->setInt("Point3DPrecision", cb_Point3DPrecision->currentIndex());
        cfg->setBool("Sketch_PointMultiView", cb_PointMultiView->isChecked());
        if (model) {
            const auto points = model->getElementsOfType(ElementType::HeightPoint);
            for (const auto &element : points) {
                // The cast yields null for an element of another class; such an element still has
                // its flags updated below.
                if (auto point = std::dynamic_pointer_cast<ElementHeightPoint>(element))
                    point->setTextVisible(cb_PointTextVisible->isChecked());
                // Changes bit 0x80 alone and keeps the others: flags of 0x03 become 0x83 when the
                // box is checked, and 0x83 returns to 0x03 when it is cleared.
                const uint flags = element->getFlags();
                element->setFlags(cb_PointMultiView->isChecked() ? flags | 0x80u : flags & ~0x80u);
            }
            // The changed points are reported to the model, followed by all sections, which were
            // not changed themselves.
            model->updateElements(points);
            model->updateElements(model->getElementsOfType(ElementType::Section));
        }
    } else if (from == cb_Point3DText) {
        qDebug() << "3D Point Disply Activation changed";
        // Writes one flag per entry in the order of the box, the same order in which
        // buildSketchPage() reads them.
        QStringList flags;
        for (int i = 0; i < cb_Point3DText->count(); ++i)
            flags << (cb_Point3DText->itemData(i).toBool() ? "1" : "0");
        cfg->setQStringList("Point3DTextDisplay", flags);
    } else if (from == cb_RenderTypes) {
        // Collects a bit for each checked entry. Reflectivity and points checked give 0x100000 |
        // 0x1000000 = 0x1100000, which panoLayersToDataTypes() turns into the stored text.
        qint64 mask = 0;
        // Limited by the size of kRenderLayers as well as by the box, so an extra entry would not
        // read past the array.
        for (int i = 0; i < 3 && i < cb_RenderTypes->count(); ++i) {
            if (cb_RenderTypes->itemData(i).toBool())
                mask |= qint64(kRenderLayers[i]);
        }
        cfg->setQString("PanoramaRenderTypes", panoLayersToDataTypes(mask));
    } else if (from == pb_PanoBackground) {
        // The result is not needed: a cancelled dialog leaves the field and the setting alone, and
        // nothing else depends on the choice.
        browseImage(le_PanoBackground, "PanoramaBackgroundImage");
    } else if (from == cb_PanoOpenPlanar || from == cb_BackGroundLoader || from == cb_PanoLayer) {
        // All three values are stored together, since the scans are updated from the same group of
        // controls.
        cfg->setBool("PanoramaOpenPlanar", cb_PanoOpenPlanar->isChecked());
        cfg->setBool("ScanBackGroundLoader", cb_BackGroundLoader->isChecked());
        cfg->setQString("PanoramaViewLayerPreSelection",
                        ktdefs::PANO_LAYER_NAMES.value(cb_PanoLayer->currentIndex()));
        if (model) {
            for (const auto &element : model->getElementsOfType(ElementType::Scan)) {
                auto scan = std::dynamic_pointer_cast<ElementScan>(element);
                // Elements that are not an ElementScan are passed over.
                if (!scan)
                    continue;
                // Runs for each of the three controls, so the scans always carry the current
                // planar choice.
                scan->setPanoPlanar(cb_PanoOpenPlanar->isChecked());
                // Only a new layer makes existing tiles out of date, so the other two controls
                // stop here and the tiles are kept.
                if (from != cb_PanoLayer)
                    continue;
                // The name shown in the box is turned into the numeric layer value that the scan
                // works with.
                scan->setPanoLayerTypes(
                    qint64(ktdefs::panoLayerFromString(cb_PanoLayer->currentText())));
                // The tiles are made again for the new layer.
                for (const auto &tile : scan->getChildren(ElementType::Tile, false))
                    scan->removeChild(tile);
            }
        }
    } else if (from == sb_PanoColumns) {
        // An odd number is rounded up so that the rows are exactly half: 4001 becomes 4002 columns
        // and 2001 rows.
        int columns = sb_PanoColumns->value();
        if (columns % 2)
            ++columns;
        sb_PanoColumns->setValue(columns);
        sb_PanoRows->setValue(columns / 2);
    } else if (from == sb_PanoRows) {
        // Doubling always gives an even number, so no rounding is needed: 1500 rows make 3000
        // columns.
        sb_PanoColumns->setValue(sb_PanoRows->value() * 2);
    }
}

// ---------------------------------------------------------------- Vectorizer

QWidget *SettingsEditor::buildVectorizerPage()
{
    // Builds the controls from the settings, connects them and finally paints the layer button.
    // The lengths and the merge angle are not connected and are stored by
    // applySketchAndVectorizer().
    auto cfg = ConfigFileHandler::getInstance();
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    cb_CurveType = combo(page, "cb_CurveType", kCurveTypes);
    // A stored word that is not in kCurveTypes selects "polygon".
    cb_CurveType->setCurrentIndex(
        std::max(0, kCurveTypes.indexOf(cfg->getQString("Vectorizer_CurveType", "polygon"))));
    form->addRow(tr("Curve type"), cb_CurveType);
    sp_LineMinLength = metricBox(page, "sp_LineMinLength", 0, 100,
                                 cfg->getDouble("Vectorizer_LineMinLength", 0.2));
    form->addRow(tr("Minimum line length"), sp_LineMinLength);
    sp_PeuckerDist =
        metricBox(page, "sp_PeuckerDist", 0, 10, cfg->getDouble("Vectorizer_PeuckerDist", 0.01));
    form->addRow(tr("Simplification distance"), sp_PeuckerDist);
    sp_PeuckerMinLength = metricBox(page, "sp_PeuckerMinLength", 0, 10,
                                    cfg->getDouble("Vectorizer_PeuckerMinLength", 0.04));
    form->addRow(tr("Simplification length"), sp_PeuckerMinLength);
    sp_MergeAngle =
        dspin(page, "sp_MergeAngle", 0, 180, cfg->getDouble("Vectorizer_MergeAngle", 10), 2);
    form->addRow(tr("Merge angle"), sp_MergeAngle);
    sp_MergePointDist = metricBox(page, "sp_MergePointDist", 0, 10,
                                  cfg->getDouble("Vectorizer_MergePointDist", 0.05));
    form->addRow(tr("Merge distance"), sp_MergePointDist);
    sp_ProfilerAccuracy =
        metricBox(page, "sp_ProfilerAccuracy", 0, 10, cfg->getDouble("Profiler_Accuracy", 0.01));
    form->addRow(tr("Profile accuracy"), sp_ProfilerAccuracy);
    sp_CloseGapDist =
        metricBox(page, "sp_CloseGapDist", 0, 10, cfg->getDouble("Vectorizer_CloseGapDist", 0.1));
    form->addRow(tr("Close gaps up to"), sp_CloseGapDist);
    cb_VectorizerDXFUnit = combo(page, "cb_VectorizerDXFUnit", unitNames());
    // As on the section page, the index is the numeric value of the unit.
    cb_VectorizerDXFUnit->setCurrentIndex(
        int(ktdefs::unitFromString(cfg->getQString("Vectorizer_DXFUnit", "meter"))));
    form->addRow(tr("DXF unit"), cb_VectorizerDXFUnit);
    cb_VectorizerProjection = combo(page, "cb_VectorizerProjection", ktdefs::FORCE_PROJECTIONS);
    cb_VectorizerProjection->setCurrentIndex(std::max(
        0, ktdefs::FORCE_PROJECTIONS.indexOf(cfg->getQString("Vectorizer_ForceProjection", ""))));
    form->addRow(tr("Force projection"), cb_VectorizerProjection);

    cb_Layer = new QComboBox(page);
    cb_Layer->setObjectName(QStringLiteral("cb_Layer"));
    {
        // The map leads from layer names to colour texts, and its keys come out sorted by name.
        const auto colours = cfg->getQVariantMap("Vectorizer_LayerColors", {});
        QStringList names = colours.keys();
        const QString current = cfg->getQString("Vectorizer_CurrentLayerName", "0");
        // The current layer may have no colour yet and so be missing from the map. It is put in
        // front so that it can be selected: with colours for A and B and the current layer "0",
        // the box lists 0, A, B.
        if (!names.contains(current))
            names.prepend(current);
        cb_Layer->addItems(names);
        cb_Layer->setCurrentIndex(names.indexOf(current));
    }
    // Made with an invalid colour as a placeholder; showLayerColor() at the end of this method
    // sets the real one.
    pb_LayerColor = colorButton(page, "pb_LayerColor", QColor());
    // Starts with the same names as the box, joined by ", ", so an unchanged text leads
    // commitLayerNames() back to the same list unless a name contains a comma, semicolon or space.
    le_LayerNames = new QLineEdit(page);
    le_LayerNames->setObjectName(QStringLiteral("le_LayerNames"));
    {
        QStringList names;
        for (int i = 0; i < cb_Layer->count(); ++i)
            names << cb_Layer->itemText(i);
        le_LayerNames->setText(names.join(", "));
    }
    // Hidden explicitly, so that isHidden() is true even before the page is on screen. The toggle
    // in the slot depends on that.
    le_LayerNames->hide();
    pb_LayerNames = new QPushButton(tr("Edit layers"), page);
    pb_LayerNames->setObjectName(QStringLiteral("pb_LayerNames"));
    auto *layerRow = new QHBoxLayout;
    layerRow->addWidget(cb_Layer);
    layerRow->addWidget(pb_LayerColor);
    layerRow->addWidget(pb_LayerNames);
    form->addRow(tr("Layer"), layerRow);
    form->addRow(le_LayerNames);

    pb_PointColor = colorButton(page, "pb_PointColor",
                                cfg->getQColor("Vectorizer_PointColor", QColor(0, 0, 255, 192)));
    form->addRow(tr("Point colour"), pb_PointColor);
    pb_SelectedPointColor =
        colorButton(page, "pb_SelectedPointColor",
                    cfg->getQColor("Vectorizer_SelectedPointColor", QColor(255, 0, 0, 192)));
    form->addRow(tr("Selected point colour"), pb_SelectedPointColor);
    pb_LineColor = colorButton(page, "pb_LineColor",
                               cfg->getQColor("Vectorizer_LineColor", QColor(255, 0, 255, 192)));
    form->addRow(tr("Line colour"), pb_LineColor);
    pb_SelectedLineColor =
        colorButton(page, "pb_SelectedLineColor",
                    cfg->getQColor("Vectorizer_SelectedLineColor", QColor(255, 0, 0, 192)));
    form->addRow(tr("Selected line colour"), pb_SelectedLineColor);
    // Stored as a double but edited as a whole number, so a stored fraction is cut off: 5.7
    // appears as 5.
    sb_VectorPointSize =
        spin(page, "sb_VectorPointSize", 1, 100, int(cfg->getDouble("Vectorizer_PointSize", 5)));
    form->addRow(tr("Point size"), sb_VectorPointSize);
    sp_VectorLineWidth =
        dspin(page, "sp_VectorLineWidth", 0.1, 50, cfg->getDouble("Vectorizer_LineWidth", 1), 1);
    form->addRow(tr("Line width"), sp_VectorLineWidth);
    pb_VectorizerReset = new QPushButton(tr("Reset"), page);
    pb_VectorizerReset->setObjectName(QStringLiteral("pb_VectorizerReset"));
    form->addRow(pb_VectorizerReset);

    // The buttons react to pressed, and the name field to editingFinished, so the names are
    // handled once the edit is complete and not after every key.
    const auto slot = &SettingsEditor::preferencesChangedVectorizer;
    for (QComboBox *box : {cb_CurveType, cb_Layer})
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, slot);
    for (QPushButton *button : {pb_LayerColor, pb_LayerNames, pb_PointColor, pb_SelectedPointColor,
                                pb_LineColor, pb_SelectedLineColor, pb_VectorizerReset})
        connect(button, &QPushButton::pressed, this, slot);
    connect(sb_VectorPointSize, qOverload<int>(&QSpinBox::valueChanged), this, slot);
    connect(sp_VectorLineWidth, qOverload<double>(&QDoubleSpinBox::valueChanged), this, slot);
    connect(le_LayerNames, &QLineEdit::editingFinished, this, slot);
    // Called directly, because the current layer was selected before the signals were connected.
    // It needs both cb_Layer and pb_LayerColor to exist.
    showLayerColor();
    return page;
}

// Looks up the colour of the selected layer by name and paints the button with it. A layer without
// an entry gives an empty text and therefore an invalid QColor, which colorButtonStyle() has to
// accept.
void SettingsEditor::showLayerColor()
{
    const auto colours =
        ConfigFileHandler::getInstance()->getQVariantMap("Vectorizer_LayerColors", {});
    QColor colour;
    colour.setNamedColor(colours.value(cb_Layer->currentText()).toString());
    pb_LayerColor->setStyleSheet(colorButtonStyle(colour));
}

// Turns the typed text into the entries of cb_Layer while trying to keep the same layer selected.
// It changes neither the stored colours, which remain under their old names, nor the stored
// current layer, which is written on applying.
void SettingsEditor::commitLayerNames()
{
    const QString text = le_LayerNames->text();
    // An empty text empties the box. split() would otherwise return one empty name and add it as a
    // layer.
    if (text.isEmpty()) {
        cb_Layer->clear();
        return;
    }
    QString normal = text;
    // The order of the replacements matters: ", " must go first, or the blank after a comma would
    // turn into an underscore. "wall, roof top" becomes "wall;roof_top" and then the two names
    // wall and roof_top.
    normal.replace(", ", ";").replace(",", ";").replace(" ", "_");
    const QStringList names = normal.split(';');
    // Count and index are read before the box is cleared, since they describe the old list.
    const int count = cb_Layer->count();
    const int current = cb_Layer->currentIndex();
    int index = 0;
    // If the old name is still at its old place, the index stays. Otherwise the change is taken to
    // lie before the selected layer and the index moves by the difference in length. With a, b, c
    // and b selected (index 1), typing "x, a, b, c" gives 1 + 4 - 3 = 2, which is b again. When
    // the shift would fall below 0, the first layer is selected.
    if (count > 0 && names.size() + current - count >= 0) {
        if (current < names.size() && names[current] == cb_Layer->currentText())
            index = current;
        else
            index = current + names.size() - count;
    }
    // Shows the names as they were understood, with underscores and uniform separators.
    le_LayerNames->setText(names.join(", "));
    // Clearing and refilling moves the current index several times. The caller keeps the signals
    // of the box blocked, so these steps do not reach the slot.
    cb_Layer->clear();
    cb_Layer->addItems(names);
    cb_Layer->setCurrentIndex(index);
}

// Handles colours, sizes and layers. The four drawing colours are served by a table and return
// early; the remaining controls each have a branch. Layer colours, drawing colours, curve type and
// sizes are stored at once, while layer names and the values set by a reset wait until the user
// applies.
void SettingsEditor::preferencesChangedVectorizer()
{
    auto cfg = ConfigFileHandler::getInstance();
    QObject *from = sender();
    // Held until the method returns, because commitLayerNames() rewrites both the layer box and
    // the name field.
    std::vector<std::unique_ptr<QSignalBlocker>> blocks;
    for (QObject *object : std::initializer_list<QObject *>{
             pb_PointColor, pb_SelectedPointColor, pb_LineColor, pb_SelectedLineColor,
             sb_VectorPointSize, sp_VectorLineWidth, cb_Layer, le_LayerNames})
        blocks.push_back(std::make_unique<QSignalBlocker>(object));

    // Describes one colour button: where its colour is stored, whether transparency can be chosen,
    // and which palette entry it feeds.
    struct VectorColour
    {
        QPushButton *button;
        const char *key;
        // Passed to pickColor() to say whether the dialog offers an alpha value.
        bool alpha;
        // Index into the colors of a palette obtained from getColorSetting(); it must name the
        // entry that is drawn for this item.
        int palette;
    };
    // A further colour needs a row here, an entry in the list of blocked controls and a connection
    // in buildVectorizerPage().
    const VectorColour colours[] = {
        {pb_PointColor, "Vectorizer_PointColor", false, 36},
        {pb_SelectedPointColor, "Vectorizer_SelectedPointColor", true, 37},
        {pb_LineColor, "Vectorizer_LineColor", true, 38},
        {pb_SelectedLineColor, "Vectorizer_SelectedLineColor", true, 39}};
    for (const VectorColour &colour : colours) {
        if (from != colour.button)
            continue;
        // pickColor() stores the choice under the key, so the colour can be read back from the
        // settings afterwards. On cancel nothing is stored and the palettes stay as they are.
        if (pickColor(QString::fromLatin1(colour.key), colour.button, colour.alpha)) {
            // Views holding a palette draw with the new colour from their next paint on.
            const QColor picked = cfg->getQColor(QString::fromLatin1(colour.key), Qt::black);
            // There are two palettes, selected by the flag. Both get the colour, and one that does
            // not exist is skipped.
            for (bool first : {false, true}) {
                if (auto palette = cfg->getColorSetting(first))
                    palette->colors[colour.palette] = picked;
            }
        }
        // Leaves after the matching button, whether or not a colour was picked.
        return;
    }

    MVCModelBase *model = projectModel();
    if (from == cb_CurveType) {
        const QSignalBlocker b(cb_CurveType);
        cfg->setQString("Vectorizer_CurveType", cb_CurveType->currentText());
    } else if (from == sb_VectorPointSize || from == sp_VectorLineWidth) {
        // Size and width are stored together, whichever of them changed.
        cfg->setDouble("Vectorizer_PointSize", double(sb_VectorPointSize->value()));
        cfg->setDouble("Vectorizer_LineWidth", sp_VectorLineWidth->value());
        // The list is empty because these sizes live in the settings and no element has been
        // altered.
        if (model)
            model->updateElements({});
    } else if (from == cb_Layer) {
        showLayerColor();
    } else if (from == pb_LayerColor) {
        // The map is read, changed and written back as a whole, which keeps the colours of the
        // other layers.
        auto map = cfg->getQVariantMap("Vectorizer_LayerColors", {});
        QColor start;
        start.setNamedColor(map.value(cb_Layer->currentText()).toString());
        const QColor colour =
            QColorDialog::getColor(start, this, tr("Select Color"), QColorDialog::ShowAlphaChannel);
        // A cancelled dialog returns an invalid colour; leaving here keeps the stored one.
        if (!colour.isValid())
            return;
        // HexArgb keeps the transparency, which the plain colour name would lose: half-transparent
        // red is stored as "#80ff0000". setNamedColor() reads the same form back.
        map.insert(cb_Layer->currentText(), colour.name(QColor::HexArgb));
        cfg->setQVariantMap("Vectorizer_LayerColors", map);
        pb_LayerColor->setStyleSheet(colorButtonStyle(colour));
    } else if (from == le_LayerNames) {
        commitLayerNames();
    } else if (from == pb_LayerNames) {
        // Toggles the field. isHidden() refers to the field itself, whereas isVisible() would also
        // be false when just a parent is hidden.
        le_LayerNames->setVisible(le_LayerNames->isHidden());
    } else if (from == pb_VectorizerReset) {
        // Puts back the same numbers that buildVectorizerPage() uses as defaults, so the two
        // places must be changed together. Curve type, profile accuracy, colours and sizes are not
        // reset, and the settings keep the old values until the user applies.
        sp_LineMinLength->setValue(0.2);
        sp_PeuckerDist->setValue(0.01);
        sp_PeuckerMinLength->setValue(0.04);
        sp_MergePointDist->setValue(0.05);
        sp_MergeAngle->setValue(10);
        sp_CloseGapDist->setValue(0.1);
    }
}

// Stores the values that the sketch and vectorizer slots do not write. Lengths shown in smaller
// units go back to metres here: 5 cm becomes 0.05.
void SettingsEditor::applySketchAndVectorizer()
{
    auto cfg = ConfigFileHandler::getInstance();
    cfg->setDouble("Sketch_PointInterpolation", sp_PointInterpolation->value() / 100);
    // Columns and rows already satisfy the two-to-one rule, because preferencesChangedSketch()
    // adjusts both with every change.
    cfg->setInt("PanoramaMaxColumns", sb_PanoColumns->value());
    cfg->setInt("PanoramaMaxRows", sb_PanoRows->value());
    // The ramp is saved as style sheet text, the form that fromStyleSheet() parses when the page
    // is built.
    cfg->setQString("PanoramaDepthColorMap",
                    w_DepthColorMap->getRamp().toStyleSheet("DepthColorMap"));
    cfg->setDouble("PanoramaMinScanPointDistance",
                   ktdefs::MIN_SCAN_DISTANCES.value(cb_PanoMinDistance->currentIndex()));
    cfg->setDouble("PanoramaMaxScanPointDistance",
                   ktdefs::SCAN_RANGES.value(cb_PanoMaxDistance->currentIndex()));
    // Millimetres to metres: 2 becomes 0.002. The two patch sizes follow the same rule.
    cfg->setDouble("PanoramaPointSize", sp_PanoPointSize->value() / 1000);
    cfg->setDouble("PanoramaSinglePointPatchSize", sp_SinglePatchSize->value() / 1000);
    cfg->setDouble("PanoramaFillPatchSize", sp_FillPatchSize->value() / 1000);
    cfg->setDouble("PanoramaVisualScanDistance", sp_VisualScanDistance->value());

    cfg->setDouble("Vectorizer_LineMinLength", sp_LineMinLength->metricValue());
    cfg->setDouble("Vectorizer_PeuckerDist", sp_PeuckerDist->metricValue());
    cfg->setDouble("Vectorizer_PeuckerMinLength", sp_PeuckerMinLength->metricValue());
    cfg->setDouble("Vectorizer_MergeAngle", sp_MergeAngle->value());
    cfg->setDouble("Vectorizer_MergePointDist", sp_MergePointDist->metricValue());
    cfg->setDouble("Profiler_Accuracy", sp_ProfilerAccuracy->metricValue());
    cfg->setDouble("Vectorizer_CloseGapDist", sp_CloseGapDist->metricValue());
    cfg->setQString("Vectorizer_DXFUnit",
                    ktdefs::unit2QString(ktdefs::UNITS(cb_VectorizerDXFUnit->currentIndex()), 1));
    cfg->setQString("Vectorizer_ForceProjection", cb_VectorizerProjection->currentText());
    // Saves the name of the selected layer, not its index, since the list is sorted anew each time
    // the page is built.
    cfg->setQString("Vectorizer_CurrentLayerName", cb_Layer->currentText().trimmed());
}

// ---------------------------------------------------------------- Registration

QWidget *SettingsEditor::buildRegistrationPage()
{
    // Lays out the controls with fixed starting numbers and connects nothing. The stored values
    // and the signals are added by fillRegistrationPage(), which can therefore run again without
    // building the page anew. The two external accuracies are loaded here because the fill method
    // does not set them.
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    cb_SearchTargets = check(page, "cb_SearchTargets", tr("Search targets"), false);
    cb_AutoFitTargets = check(page, "cb_AutoFitTargets", tr("Fit targets automatically"), true);
    cb_SearchSpheres = check(page, "cb_SearchSpheres", tr("Search spheres"), true);
    cb_SearchPlanes = check(page, "cb_SearchPlanes", tr("Search planes"), true);
    for (QCheckBox *box : {cb_SearchTargets, cb_AutoFitTargets, cb_SearchSpheres, cb_SearchPlanes})
        form->addRow(box);
    sb_PlanesNum = spin(page, "sb_PlanesNum", 0, 100000, 100);
    form->addRow(tr("Planes per scan"), sb_PlanesNum);
    sp_PlanesMinimum = metricBox(page, "sp_PlanesMinimum", 0, 1000, 1);
    form->addRow(tr("Minimum plane size"), sp_PlanesMinimum);
    sb_SuperPixelSize = spin(page, "sb_SuperPixelSize", 1, 100, 5);
    form->addRow(tr("Super pixel size"), sb_SuperPixelSize);
    // Remembers the field and its label so that both can be hidden together. The label exists only
    // after addRow(), so the lookup has to follow it.
    w_RegistrationHidden1 = sb_SuperPixelSize;
    w_RegistrationHidden2 = form->labelForField(sb_SuperPixelSize);
    sp_LevelingDegree = dspin(page, "sp_LevelingDegree", 0, 180, 20, 2);
    form->addRow(tr("Levelling angle"), sp_LevelingDegree);
    const QString mappingLabels[6] = {tr("Targets"),         tr("Spheres"), tr("Planes"),
                                      tr("Geodetic points"), tr("Points"),  tr("Cloud to cloud")};
    for (int k = 0; k < 6; ++k) {
        // The object names count from 1, matching the bit numbers of the mask. The temporary byte
        // array lives until the whole call has ended, so the pointer from constData() is valid
        // during it.
        cb_FeatureMapping[k] =
            check(page, QStringLiteral("cb_FeatureMapping%1").arg(k + 1).toLatin1().constData(),
                  mappingLabels[k], false);
        form->addRow(cb_FeatureMapping[k]);
    }
    cb_Spheres = new QMultiComboBox(page);
    cb_Spheres->setObjectName(QStringLiteral("cb_Spheres"));
    pb_Spheres = new QPushButton(tr("Edit"), page);
    pb_Spheres->setObjectName(QStringLiteral("pb_Spheres"));
    auto *sphereRow = new QHBoxLayout;
    sphereRow->addWidget(cb_Spheres);
    sphereRow->addWidget(pb_Spheres);
    form->addRow(tr("Sphere diameters"), sphereRow);
    // Added as a row without a label; fillRegistrationPage() hides it until the edit button is
    // pressed.
    le_Spheres = new QLineEdit(page);
    le_Spheres->setObjectName(QStringLiteral("le_Spheres"));
    form->addRow(le_Spheres);
    sp_ScanPointStd = metricBox(page, "sp_ScanPointStd", 0, 1, 0.0025);
    form->addRow(tr("Scan point accuracy"), sp_ScanPointStd);
    sb_C2CPoints = spin(page, "sb_C2CPoints", 100, 10000000, 5000);
    form->addRow(tr("Cloud-to-cloud points"), sb_C2CPoints);
    sp_C2COverlap = metricBox(page, "sp_C2COverlap", 0, 10000, 30);
    form->addRow(tr("Cloud-to-cloud overlap"), sp_C2COverlap);
    auto cfg = ConfigFileHandler::getInstance();
    // Read from the settings right away, unlike its neighbours.
    sp_ExternPosStd = metricBox(page, "sp_ExternPosStd", 0, 1000,
                                cfg->getDouble("RegisterExternScanPosStd", 0.05));
    form->addRow(tr("External position accuracy"), sp_ExternPosStd);
    sp_ExternAngleStd = dspin(page, "sp_ExternAngleStd", 0, 360,
                              cfg->getDouble("RegisterExternScanAngleStd", 1), 3);
    form->addRow(tr("External angle accuracy"), sp_ExternAngleStd);
    sb_DistanceFactor = spin(page, "sb_DistanceFactor", 1, 1000, 10);
    form->addRow(tr("Assignment distance factor"), sb_DistanceFactor);
    // The four accuracies from here on are in millimetres. Their starting numbers correspond to
    // the stored defaults: 1 to 0.001 m and 25 to 0.025 m.
    sp_GeodeticStd = dspin(page, "sp_GeodeticStd", 0, 1000, 1, 3);
    form->addRow(tr("Geodetic accuracy (mm)"), sp_GeodeticStd);
    sp_TargetStd = dspin(page, "sp_TargetStd", 0, 1000, 1, 3);
    form->addRow(tr("Target accuracy (mm)"), sp_TargetStd);
    sp_SphereStd = dspin(page, "sp_SphereStd", 0, 1000, 1, 3);
    form->addRow(tr("Sphere accuracy (mm)"), sp_SphereStd);
    sp_PointStd = dspin(page, "sp_PointStd", 0, 1000, 25, 3);
    form->addRow(tr("Point accuracy (mm)"), sp_PointStd);
    sp_InclinometerStd = dspin(page, "sp_InclinometerStd", 0, 90, 0.02, 4);
    form->addRow(tr("Inclinometer accuracy (degrees)"), sp_InclinometerStd);
    return page;
}

// Can run several times: commitSpheres() calls it after storing new diameters. It clears the
// sphere list before filling it and connects the signals last, so the first run loads all values
// without calling the slot.
void SettingsEditor::fillRegistrationPage()
{
    auto cfg = ConfigFileHandler::getInstance();
    // Also closes the text field again after the user has committed an edit.
    le_Spheres->hide();
    w_RegistrationHidden1->hide();
    if (w_RegistrationHidden2)
        w_RegistrationHidden2->hide();
    // Without clearing, every further run would add the diameters a second time.
    cb_Spheres->clear();

    cb_SearchTargets->setChecked(cfg->getBool("RegisterSearchTargets", false));
    cb_AutoFitTargets->setChecked(cfg->getBool("RegisterAutoFitTargets", true));
    cb_SearchSpheres->setChecked(cfg->getBool("RegisterSearchSpheres", true));
    cb_SearchPlanes->setChecked(cfg->getBool("RegisterSearchPlanes", true));
    sb_PlanesNum->setValue(int(cfg->getInt("RegisterSearchPlanesNum", 100)));
    sb_SuperPixelSize->setValue(int(cfg->getInt("RegisterSuperPixelSize", 5)));
    sp_PlanesMinimum->setValue(cfg->getDouble("RegisterSearchPlanesMinimum", 1));
    sp_LevelingDegree->setValue(cfg->getDouble("RegisterAutoAssignLevelingDegree", 20));
    // The default 104 is 64 + 32 + 8, that is bits 6, 5 and 3, which checks cloud to cloud, points
    // and planes. Bit 0 has no box.
    const qint64 mask = cfg->getInt("RegisterFeatureMapping", 104);
    for (int k = 1; k <= 6; ++k)
        cb_FeatureMapping[k - 1]->setChecked(mask & (qint64(1) << k));

    cb_Spheres->setDisplayText(tr("Diameter"));
    // The two lists belong together by position: the diameter in metres and whether it is in use.
    const QStringList diameters = cfg->getQStringList("RegisterSphereDiameter", {});
    const QStringList active = cfg->getQStringList("RegisterSphereDiameterActive", {});
    QString text;
    for (int i = 0; i < diameters.size(); ++i) {
        bool ok = false;
        const double d = diameters[i].toDouble(&ok);
        // A stored entry that is not a number is left out of both the text and the list.
        if (!ok)
            continue;
        // Builds the editable text in millimetres: the stored values 0.1 and 0.145 give "100,
        // 145".
        text += QString::number(int(d * 1000));
        if (i != diameters.size() - 1)
            text += ", ";
        const int mm = int(ktdefs::convertFromMeter(d, ktdefs::MILLIMETER));
        // If the list of active flags is shorter, value() returns an empty text, toInt() gives 0,
        // and the diameter appears unchecked.
        cb_Spheres->addItem(QStringLiteral("%1 mm").arg(mm), active.value(i).toInt() != 0);
    }
    le_Spheres->setText(text);

    sp_ScanPointStd->setValue(cfg->getDouble("RegisterScanPointStd", 0.0025));
    sp_C2COverlap->setValue(cfg->getDouble("RegisterC2CScanOverlap", 30));
    sb_C2CPoints->setValue(int(cfg->getInt("RegisterC2CPointsPerScan", 5000)));
    // Metres to millimetres for these four: a stored 0.025 appears as 25.
    sp_GeodeticStd->setValue(cfg->getDouble("RegisterGeodeticStd", 0.001) * 1000);
    sp_TargetStd->setValue(cfg->getDouble("RegisterTargetStd", 0.001) * 1000);
    sp_SphereStd->setValue(cfg->getDouble("RegisterSphereStd", 0.001) * 1000);
    sp_PointStd->setValue(cfg->getDouble("RegisterPointStd", 0.025) * 1000);
    // Degrees in the settings as well as on screen, so no factor is applied.
    sp_InclinometerStd->setValue(cfg->getDouble("RegisterInclinometerStd", 0.02));
    // The factor is stored as a double but edited as a whole number.
    sb_DistanceFactor->setValue(int(cfg->getDouble("RegisterAutoAssignDistanceFactor", 10)));

    const auto slot = &SettingsEditor::preferencesChangedRegistration;
    // Lets this method run repeatedly without connecting a control twice, which would handle every
    // change several times. Qt can recognise a duplicate because the slot is a member function; a
    // lambda could not be checked in this way.
    const auto unique = Qt::UniqueConnection;
    for (QCheckBox *box : {cb_SearchTargets, cb_AutoFitTargets, cb_SearchSpheres, cb_SearchPlanes})
        connect(box, &QCheckBox::toggled, this, slot, unique);
    for (QCheckBox *box : cb_FeatureMapping)
        connect(box, &QCheckBox::toggled, this, slot, unique);
    // The casts give all entries one type, since a braced list in a range-based for cannot mix
    // base and derived pointers.
    for (QDoubleSpinBox *box :
         {sp_LevelingDegree, sp_GeodeticStd, sp_TargetStd, sp_SphereStd, sp_PointStd,
          sp_InclinometerStd, static_cast<QDoubleSpinBox *>(sp_ScanPointStd),
          static_cast<QDoubleSpinBox *>(sp_C2COverlap),
          static_cast<QDoubleSpinBox *>(sp_ExternPosStd), sp_ExternAngleStd,
          static_cast<QDoubleSpinBox *>(sp_PlanesMinimum)})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, slot, unique);
    for (QSpinBox *box : {sb_C2CPoints, sb_DistanceFactor, sb_PlanesNum})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, slot, unique);
    connect(cb_Spheres, &QMultiComboBox::itemChanged, this, slot, unique);
    connect(pb_Spheres, &QPushButton::pressed, this, slot, unique);
    connect(le_Spheres, &QLineEdit::editingFinished, this, slot, unique);
}

// Parses the typed millimetres, carries over which diameters were in use, stores both lists in
// metres and refills the page from them. It runs inside preferencesChangedRegistration(), which
// keeps cb_Spheres blocked while its entries are replaced.
void SettingsEditor::commitSpheres()
{
    auto cfg = ConfigFileHandler::getInstance();
    // Comma, colon, semicolon and tab separate values, and empty pieces are skipped. A blank does
    // not separate: "100 145" stays one piece, is no number and is dropped below.
    const QStringList parts =
        le_Spheres->text().split(QRegularExpression("(\\,|\\:|\\;|\\t)"), Qt::SkipEmptyParts);
    qDebug() << "spheres added: " << parts;
    // The set sorts the diameters and removes duplicates, so "145, 100, 145" leaves 0.1 and 0.145.
    std::set<double> values;
    for (const QString &part : parts) {
        bool ok = false;
        // Accepts whole millimetres in decimal notation; a piece such as "14.5" or "abc" is
        // ignored.
        const int mm = part.trimmed().toInt(&ok, 10);
        if (ok)
            values.insert(mm / 1000.0);
    }
    // New diameters start as not in use; the flags are taken over from the old settings below.
    std::vector<std::pair<double, bool>> spheres;
    for (double value : values)
        spheres.emplace_back(value, false);
    // When no piece was a number, a single sphere of 145 mm is offered, already in use.
    if (spheres.empty())
        spheres.emplace_back(0.145, true);

    // Diameters in use before stay in use.
    const QStringList oldDiameters = cfg->getQStringList("RegisterSphereDiameter", {});
    const QStringList oldActive = cfg->getQStringList("RegisterSphereDiameterActive", {});
    // Stops at the shorter list, so lists of different length cannot be read past their end.
    for (int i = 0; i < std::min(oldDiameters.size(), oldActive.size()); ++i) {
        if (oldActive[i].toInt() == 0)
            continue;
        const double old = oldDiameters[i].toDouble();
        // Exact comparison of doubles works here because both sides are the double nearest to the
        // same decimal number: 145 / 1000.0 equals "0.145" read as a double.
        for (auto &sphere : spheres) {
            if (sphere.first == old)
                sphere.second = true;
        }
    }
    // This text is used for the debug output alone.
    QStringList shown;
    for (const auto &sphere : spheres)
        shown << QString::number(sphere.first);
    qDebug() << "Sphere Values" << shown;

    QStringList diameters, active;
    for (const auto &sphere : spheres) {
        // Zero and negative diameters are not stored.
        if (sphere.first <= 0)
            continue;
        // Diameter and flag are appended together, so the two lists have the same length and
        // order.
        diameters << QStringLiteral("%1").arg(sphere.first, 0, 'g', -1);
        active << (sphere.second ? "1" : "0");
    }
    cfg->setQStringList("RegisterSphereDiameter", diameters);
    cfg->setQStringList("RegisterSphereDiameterActive", active);
    // Must come after both lists are written, because the page is rebuilt from the settings.
    fillRegistrationPage();
    MVCModelBase *model = projectModel();
    if (model) {
        // There may be a project without a registration element; then there is nothing to hand to
        // the model.
        if (auto registration = session_->getRegistrationElement())
            model->addElement(registration, false);
    }
}

// Stores changes of the registration page at once and, with a project open, copies those that the
// registration element holds itself into that element. The settings use metres and degrees,
// whereas the element takes its angles in radians.
void SettingsEditor::preferencesChangedRegistration()
{
    auto cfg = ConfigFileHandler::getInstance();
    QObject *from = sender();
    // cb_Spheres has to be in this list: commitSpheres() empties and refills it, and its signals
    // would otherwise overwrite the stored flags with those of a half-filled list.
    std::vector<std::unique_ptr<QSignalBlocker>> blocks;
    for (QObject *object :
         std::initializer_list<QObject *>{cb_Spheres, sp_ScanPointStd, sb_C2CPoints, sp_C2COverlap,
                                          sp_ExternPosStd, sp_ExternAngleStd})
        blocks.push_back(std::make_unique<QSignalBlocker>(object));

    MVCModelBase *model = projectModel();
    // The session is asked only when there is a model, so a missing project leads to a null
    // element, which each branch tests.
    auto registration = model ? session_->getRegistrationElement() : nullptr;
    // True when the sender is one of the six mapping boxes; from can then be handled without
    // knowing which.
    const bool mapping = std::find(std::begin(cb_FeatureMapping), std::end(cb_FeatureMapping),
                                   from) != std::end(cb_FeatureMapping);

    if (from == cb_SearchTargets || from == cb_AutoFitTargets || from == cb_SearchSpheres ||
        from == cb_SearchPlanes) {
        // The four search choices are stored together, whichever of them changed.
        cfg->setBool("RegisterSearchTargets", cb_SearchTargets->isChecked());
        cfg->setBool("RegisterAutoFitTargets", cb_AutoFitTargets->isChecked());
        cfg->setBool("RegisterSearchSpheres", cb_SearchSpheres->isChecked());
        cfg->setBool("RegisterSearchPlanes", cb_SearchPlanes->isChecked());
    } else if (from == sp_LevelingDegree) {
        cfg->setDouble("RegisterAutoAssignLevelingDegree", sp_LevelingDegree->value());
        // Degrees to radians: 20 degrees become about 0.349.
        if (registration)
            registration->setLevelingAngle(sp_LevelingDegree->value() * M_PI / 180.0);
    } else if (mapping) {
        // Rebuilds the whole mask from the six boxes. With planes (k = 3) and cloud to cloud (k =
        // 6) checked, it is 8 + 64 = 72. The loop must use the same bits as
        // fillRegistrationPage().
        int mask = 0;
        for (int k = 1; k <= 6; ++k) {
            if (cb_FeatureMapping[k - 1]->isChecked())
                mask |= 1 << k;
        }
        cfg->setInt("RegisterFeatureMapping", mask);
        if (registration)
            registration->setFeatureMapping(mask);
    } else if (from == pb_Spheres) {
        // Opens or closes the text field; its content is handled when the editing is finished.
        le_Spheres->setVisible(le_Spheres->isHidden());
    } else if (from == le_Spheres) {
        commitSpheres();
    } else if (from == cb_Spheres) {
        qDebug() << "Sphere Activation changed";
        // Rewrites just the flags, one per entry in list order; the diameters themselves have not
        // changed.
        QStringList active;
        for (int i = 0; i < cb_Spheres->count(); ++i)
            active << (cb_Spheres->itemData(i).toBool() ? "1" : "0");
        cfg->setQStringList("RegisterSphereDiameterActive", active);
    } else if (from == sp_ScanPointStd) {
        cfg->setDouble("RegisterScanPointStd", sp_ScanPointStd->metricValue());
    } else if (from == sb_C2CPoints) {
        cfg->setInt("RegisterC2CPointsPerScan", sb_C2CPoints->value());
    } else if (from == sp_C2COverlap) {
        cfg->setDouble("RegisterC2CScanOverlap", sp_C2COverlap->metricValue());
    } else if (from == sp_ExternPosStd) {
        cfg->setDouble("RegisterExternScanPosStd", sp_ExternPosStd->metricValue());
    } else if (from == sp_ExternAngleStd) {
        cfg->setDouble("RegisterExternScanAngleStd", sp_ExternAngleStd->value());
    } else if (from == sb_DistanceFactor) {
        // Saved as a double, the type in which fillRegistrationPage() reads it.
        cfg->setDouble("RegisterAutoAssignDistanceFactor", double(sb_DistanceFactor->value()));
        if (registration) {
            registration->setAssignDistanceFactor(sb_DistanceFactor->value());
            // The model pointer needs no test of its own, since a registration was found only with
            // a model present.
            model->addElement(registration, false);
        }
    } else if (from == sp_GeodeticStd || from == sp_TargetStd || from == sp_SphereStd ||
               from == sp_PointStd || from == sp_InclinometerStd) {
        // All five accuracies are stored whichever changed; the first four go from millimetres to
        // metres, so 25 becomes 0.025.
        cfg->setDouble("RegisterGeodeticStd", sp_GeodeticStd->value() / 1000);
        cfg->setDouble("RegisterTargetStd", sp_TargetStd->value() / 1000);
        cfg->setDouble("RegisterSphereStd", sp_SphereStd->value() / 1000);
        cfg->setDouble("RegisterPointStd", sp_PointStd->value() / 1000);
        cfg->setDouble("RegisterInclinometerStd", sp_InclinometerStd->value());
        if (registration) {
            // The element receives the same metre values as the settings.
            registration->setGeodeticStd(sp_GeodeticStd->value() / 1000);
            registration->setTargetStd(sp_TargetStd->value() / 1000);
            registration->setSphereStd(sp_SphereStd->value() / 1000);
            registration->setPointStd(sp_PointStd->value() / 1000);
            // The element takes radians, while the setting above keeps degrees: 0.02 degrees
            // become about 0.00035.
            registration->setInclinometerStd(sp_InclinometerStd->value() * M_PI / 180.0);
            model->addElement(registration, false);
        }
    }
}

// Stores the three values of the planes search, for which preferencesChangedRegistration() has no
// branch.
void SettingsEditor::applyRegistration()
{
    auto cfg = ConfigFileHandler::getInstance();
    // The box allows 0 to 100000, but fewer than three planes are never stored: an entry of 1 is
    // saved as 3.
    cfg->setInt("RegisterSearchPlanesNum", std::max(3, sb_PlanesNum->value()));
    cfg->setDouble("RegisterSearchPlanesMinimum", sp_PlanesMinimum->metricValue());
    // Saved even while its field is hidden; the field then still holds the value loaded by
    // fillRegistrationPage().
    cfg->setInt("RegisterSuperPixelSize", sb_SuperPixelSize->value());
}
