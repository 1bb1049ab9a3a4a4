/*
 * Drives the settings dialog through its own widgets and checks what arrives in the shared
 * configuration, in sibling widgets and, with a project open, in the project's elements. Most
 * tests use a fixture that holds a main window, an editor without a project and a spy on the
 * configuration's change signal; a second fixture opens a project first. Counting the spied writes
 * separates settings stored as soon as a widget changes from those that wait for onApply(). Modal
 * dialogs are answered by a callback that has to be armed before the click that opens them. The
 * parameterised tests keep their inputs and expected results in tables of small structs.
 */
#include "dialogs/SettingsEditor.h"

#include "GuiTestSupport.h"
#include "ProjectOperationsFixture.h"
#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementGrid.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsLists.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMultiComboBox.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>

#include <cmath>

namespace {

// The editor writes into this same instance, which is why the tests can read its results back here
// without asking the dialog.
std::shared_ptr<ConfigFileHandler> cfg()
{
    return ConfigFileHandler::getInstance();
}

// How often the key was written while the spy listened.
int writes(const QSignalSpy &spy, const QString &key)
{
    // Each spy entry is the argument list of one emission, and its first argument is the key. The
    // comparison adds 1 or 0, so the result counts repeated writes of one key and ignores the
    // others.
    int n = 0;
    for (const auto &args : spy)
        n += args.value(0).toString() == key;
    return n;
}

// The spy is a member initialiser and therefore listens before the constructor body creates the
// editor. Writes made during that construction are recorded too, so a test expecting exactly 0 or
// 1 writes also relies on the editor not writing that key while it fills its pages.
class SettingsEditorTest : public ::testing::Test
{
protected:
    SettingsEditorTest()
    {
        window.resize(800, 600);
        // The tool bar has to belong to the window that is handed to the editor as parent; the
        // icon size test watches it there.
        bar = window.addToolBar(QStringLiteral("Tools"));
        // No project is open: the settings alone are written.
        editor = new SettingsEditor(nullptr, &window);
    }

    // Presses a button whose slot opens a modal dialog; answer runs on it.
    std::shared_ptr<guitest::SeenModal> pressAnswering(QPushButton *button,
                                                       std::function<void(QWidget *)> answer)
    {
        // Arming comes first because the click returns only after the slot has finished, and the
        // slot sits in the dialog until the answer closes it. The returned record tells the caller
        // whether a dialog appeared at all.
        auto seen = guitest::answerNextModal(std::move(answer));
        QTest::mouseClick(button, Qt::LeftButton);
        return seen;
    }

    QMainWindow window;
    QToolBar *bar = nullptr;
    // Owned by the window as its Qt child, so it is not deleted here.
    SettingsEditor *editor = nullptr;
    QSignalSpy written{cfg().get(), &ConfigFileHandler::propertyChange};
};

// Answers like a press on Cancel. The widget must be a QDialog, as the result of the cast is used
// directly.
void rejectDialog(QWidget *w)
{
    qobject_cast<QDialog *>(w)->reject();
}

// ---------------------------------------------------------------- colour buttons

struct StyleCase
{
    // Becomes the suffix of the test name, so it has to be unique within the table and limited to
    // letters, digits and underscores.
    const char *name;
    QColor colour;
    const char *background;
    const char *text;
    // The colour as it looks over white, which differs from the background only when the colour is
    // partly transparent.
    const char *border;
};

class ColorButtonStyle : public ::testing::TestWithParam<StyleCase>
{
};

TEST_P(ColorButtonStyle, ReadableTextAndBorderOverWhite)
{
    const StyleCase &c = GetParam();
    // The whole style text is compared, so a changed blank or colon in the style sheet fails here
    // as well.
    EXPECT_EQ(SettingsEditor::colorButtonStyle(c.colour),
              QStringLiteral("QPushButton { background-color : %1; color : %2; border: 4px "
                             "solid %3; }")
                  .arg(c.background, c.text, c.border));
}

// HalfBlue shows the blending: with alpha 128, white contributes 255 - 128 = 127, or 7f, to red
// and green while blue stays ff, giving #7f7fff. The background leaves the alpha out and stays
// #0000ff. Red gets white text but yellow black, so the text depends on brightness and not on a
// single channel.
INSTANTIATE_TEST_SUITE_P(
    Colours, ColorButtonStyle,
    ::testing::Values(StyleCase{"Black", QColor(0, 0, 0), "#000000", "#ffffff", "#000000"},
                      StyleCase{"Red", QColor(255, 0, 0), "#ff0000", "#ffffff", "#ff0000"},
                      StyleCase{"White", QColor(255, 255, 255), "#ffffff", "#000000", "#ffffff"},
                      StyleCase{"Yellow", QColor(255, 255, 0), "#ffff00", "#000000", "#ffff00"},
                      StyleCase{"HalfBlue", QColor(0, 0, 255, 128), "#0000ff", "#ffffff",
                                "#7f7fff"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, PickedColourIsStoredAndCancelKeepsIt)
{
    const QColor half(0, 0, 255, 128);
    pressAnswering(editor->pb_MeshGeneral, [half](QWidget *w) {
        auto *dialog = qobject_cast<QColorDialog *>(w);
        ASSERT_NE(dialog, nullptr);
        // Without this option the dialog offers no alpha, and the half transparent blue could not
        // be chosen by a user.
        EXPECT_TRUE(dialog->testOption(QColorDialog::ShowAlphaChannel));
        dialog->setCurrentColor(half);
        dialog->accept();
    });
    EXPECT_EQ(cfg()->getQColor("Mesh3D_General", Qt::black), half);
    EXPECT_EQ(editor->pb_MeshGeneral->styleSheet(), SettingsEditor::colorButtonStyle(half));

    // The second dialog must really have opened, otherwise the unchanged colour below would prove
    // nothing about cancelling.
    auto seen = pressAnswering(editor->pb_MeshGeneral, rejectDialog);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(cfg()->getQColor("Mesh3D_General", Qt::black), half);

    // The background has no alpha to choose.
    pressAnswering(editor->pb_Background3D, [](QWidget *w) {
        auto *dialog = qobject_cast<QColorDialog *>(w);
        EXPECT_FALSE(dialog->testOption(QColorDialog::ShowAlphaChannel));
        dialog->setCurrentColor(QColor(10, 20, 30));
        dialog->accept();
    });
    EXPECT_EQ(cfg()->getQColor("Background3D", Qt::white), QColor(10, 20, 30));
}

// ---------------------------------------------------------------- global and 3D pages

TEST_F(SettingsEditorTest, IconSizeReachesToolBarsAtOnceAndTheFileAtApply)
{
    TempFolder dir;
    const QString file = dir.file("config.xml");
    // Builds a separate handler on the file, so it reports what is on disk and not what the shared
    // instance holds in memory. The default of -1 stands for a missing key.
    auto stored = [&file] { return ConfigFileHandler(file).getInt("IconSize", -1); };
    // A spin box signals only real changes. Going to 60 first makes the step to 100 a change
    // whatever value was loaded. 100 percent gives 36 pixels, so 50 gives 18 further down.
    editor->sb_IconSize->setValue(60);
    editor->sb_IconSize->setValue(100);
    EXPECT_EQ(bar->iconSize(), QSize(36, 36));
    // Apply has to save to this same path later, since stored() reads the result from there.
    ASSERT_TRUE(cfg()->saveXMLFile(file));

    editor->sb_IconSize->setValue(50);
    EXPECT_EQ(bar->iconSize(), QSize(18, 18));
    EXPECT_EQ(writes(written, "IconSize"), 0);
    EXPECT_NE(stored(), 50);

    // A window that was never shown already counts as hidden, so it is shown first to make the
    // last check prove that apply closes it.
    editor->show();
    editor->onApply();
    EXPECT_EQ(stored(), 50);
    EXPECT_TRUE(editor->isHidden());
}

TEST_F(SettingsEditorTest, ScanNameSliderAndSpinBoxFollowEachOtherWithOneWrite)
{
    LogCapture log;
    // Slider and spin box set each other, so one change passes through both. A count of exactly 1
    // shows that the echo does not store the value again. The count is cumulative, hence 2 after
    // the spin box moves.
    editor->sl_ScanNameAngle->setValue(45);
    EXPECT_EQ(editor->sb_ScanNameAngle->value(), 45);
    EXPECT_EQ(writes(written, "ScanNameAngle"), 1);
    EXPECT_TRUE(log.contains("Sl: "));

    editor->sb_ScanNameAngle->setValue(-30);
    EXPECT_EQ(editor->sl_ScanNameAngle->value(), -30);
    EXPECT_EQ(writes(written, "ScanNameAngle"), 2);
    EXPECT_EQ(cfg()->getInt("ScanNameAngle", 0), -30);
}

TEST_F(SettingsEditorTest, ImmediateKeysOfTheGlobalPage)
{
    // No project is open: the key is written, nothing is recoloured.
    editor->cb_ScanColorize->setCurrentIndex(1);
    EXPECT_EQ(cfg()->getQString("ScanColorizeMethod", ""), "cluster");
    editor->cb_GlobalUnit->setCurrentIndex(6);
    EXPECT_EQ(cfg()->getQString("GlobalUnit", ""), "usft");
    // The unit is a shared setting, so it goes back to the first entry before the test continues.
    editor->cb_GlobalUnit->setCurrentIndex(0);
    editor->sb_InitSceneScale->setValue(150);
    // The box holds percent and the key a factor: 150 becomes 1.5.
    EXPECT_DOUBLE_EQ(cfg()->getDouble("InitSceneScale", 0), 1.5);

    // Toggling from the present state guarantees a change signal whatever was loaded. The single
    // box stands for three keys, each written once.
    editor->cb_CADSema->setChecked(!editor->cb_CADSema->isChecked());
    EXPECT_EQ(writes(written, "ConnectCADFlexi"), 1);
    EXPECT_EQ(writes(written, "ConnectCADMireveld"), 1);
    EXPECT_EQ(writes(written, "ConnectCADSema"), 1);
}

TEST_F(SettingsEditorTest, ThreeDViewPageConvertsWhatItStores)
{
    editor->sb_PointNumber->setValue(15);
    // The box counts in millions of points, the key in single points.
    EXPECT_EQ(cfg()->getInt("View3D_PointNumber", 0), 15000000);

    // Index 0 first, so that index 3 is a change. That entry means 8 samples, which must reach
    // both the configuration and Qt's default surface format, the one used by contexts created
    // without a format of their own.
    editor->cb_Antialiasing->setCurrentIndex(0);
    editor->cb_Antialiasing->setCurrentIndex(3);
    EXPECT_EQ(cfg()->getInt("View3D_Antialiasing", 0), 8);
    EXPECT_EQ(QSurfaceFormat::defaultFormat().samples(), 8);

    // This slider differs from the two controls above: moving it stores nothing, and only apply
    // writes 40 percent as 0.4.
    editor->sl_ContrastEnhancement->setValue(40);
    EXPECT_EQ(writes(written, "PanoramaContrastEnhancement"), 0);
    editor->onApply();
    EXPECT_DOUBLE_EQ(cfg()->getDouble("PanoramaContrastEnhancement", 0), 0.4);
}

// A cancelled dialog used to clear the setting; it now keeps what was there.
struct PathCase
{
    const char *name;
    const char *key;
    // Pointers to members let the table name a button and a field before any editor exists; each
    // test binds them to its own editor with the ->* operator.
    QPushButton *SettingsEditor::*button;
    QLineEdit *SettingsEditor::*field;
};

class CancelledPathDialog : public SettingsEditorTest,
                            public ::testing::WithParamInterface<PathCase>
{
};

TEST_P(CancelledPathDialog, ChangesNothing)
{
    const PathCase &c = GetParam();
    // Key and field both start with a value, so clearing either one would be noticed.
    cfg()->setQString(c.key, "/kept/before");
    (editor->*c.field)->setText("/kept/before");
    // Forgets anything recorded during the preparation, so the count at the end covers the dialog
    // alone.
    written.clear();
    auto seen = pressAnswering(editor->*c.button, rejectDialog);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(cfg()->getQString(c.key, ""), "/kept/before");
    EXPECT_EQ((editor->*c.field)->text(), "/kept/before");
    EXPECT_EQ(writes(written, c.key), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CancelledPathDialog,
    ::testing::Values(
        PathCase{"WebLogo", "Web-logo", &SettingsEditor::pb_WebLogo, &SettingsEditor::le_WebLogo},
        PathCase{"TempPath", "TempPath", &SettingsEditor::pb_TempPath,
                 &SettingsEditor::le_TempPath},
        PathCase{"RedirectionSDK", "Faro_RedirectionSDK", &SettingsEditor::pb_RedirectionSDK,
                 &SettingsEditor::le_RedirectionSDK},
        PathCase{"CADFile", "Mireveld4CADFilePath", &SettingsEditor::pb_CADFile,
                 &SettingsEditor::le_CADFile},
        PathCase{"SkyDome", "View3D_SkyDomeImage", &SettingsEditor::pb_SkyDome,
                 &SettingsEditor::le_SkyDome},
        PathCase{"PanoramaBackground", "PanoramaBackgroundImage",
                 &SettingsEditor::pb_PanoBackground, &SettingsEditor::le_PanoBackground}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, ChosenDirectoryNamesThePlugInFile)
{
    TempFolder dir;
    pressAnswering(editor->pb_CADFile, [&dir](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(dialog, nullptr);
        // This is the object name of the input line in Qt's own file dialog. A native dialog has
        // no such child, so the test depends on the editor opening the Qt one.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(dir.path());
        // QFileDialog::accept() is protected, but the same virtual is public in QDialog. Calling
        // it through the base still runs the file dialog's version.
        static_cast<QDialog *>(dialog)->accept();
    });
    // The user picks only a directory; the editor appends the fixed file name and shows the full
    // path in the field.
    EXPECT_EQ(cfg()->getQString("Mireveld4CADFilePath", ""), dir.path() + "/mireveld4cad.zyb");
    EXPECT_EQ(editor->le_CADFile->text(), dir.path() + "/mireveld4cad.zyb");
}

TEST_F(SettingsEditorTest, OnlyTheShortcutsPageRebuildsItsTable)
{
    LogCapture log;
    // Whichever page is current at the start, going to 0 and then 2 causes at least one page
    // change, which must not trigger the rebuild.
    editor->tabs_->setCurrentIndex(0);
    editor->tabs_->setCurrentIndex(2);
    EXPECT_FALSE(log.contains("Update the shortcutlist"));
    editor->tabs_->setCurrentWidget(editor->shortcutsPage_);
    EXPECT_TRUE(log.contains("Update the shortcutlist"));
}

TEST_F(SettingsEditorTest, RamFillerHoldsTheAskedBlocks)
{
    editor->sb_RAMFiller->setValue(3);
    EXPECT_EQ(editor->heldMemoryBlocks(), 3);
    // Growing to 5 and then shrinking to 2 checks that surplus blocks are given up and that the
    // value is a total, not an amount to add.
    editor->sb_RAMFiller->setValue(5);
    editor->sb_RAMFiller->setValue(2);
    EXPECT_EQ(editor->heldMemoryBlocks(), 2);

    editor->cb_LockRAMFiller->setChecked(true);
    EXPECT_FALSE(editor->sb_RAMFiller->isEnabled());
    editor->cb_LockRAMFiller->setChecked(false);
    EXPECT_TRUE(editor->sb_RAMFiller->isEnabled());
}

TEST_F(SettingsEditorTest, FlipFlagsAreWrittenAtApply)
{
    editor->cb_PanoramaFlipV->setChecked(true);
    editor->cb_PanoramaFlipH->setChecked(false);
    EXPECT_EQ(writes(written, "PanoramaFlipV"), 0);
    editor->onApply();
    // Each default is the opposite of the expected value, so a key that was never written fails
    // the check.
    EXPECT_TRUE(cfg()->getBool("PanoramaFlipV", false));
    EXPECT_FALSE(cfg()->getBool("PanoramaFlipH", true));
}

// ---------------------------------------------------------------- section and output pages

TEST_F(SettingsEditorTest, TransparentBackgroundAndImageTypeExcludeEachOther)
{
    LogCapture log;
    // Entry 3 is the transparent background. Starting from entry 0 with image type 1 sets up the
    // conflict: choosing transparency resets the type to 0, and choosing type 2 afterwards resets
    // the background to 0. The later choice wins in both directions.
    editor->cb_Background->setCurrentIndex(0);
    editor->cb_ImageType->setCurrentIndex(1);
    editor->cb_Background->setCurrentIndex(3);
    EXPECT_EQ(editor->cb_ImageType->currentIndex(), 0);
    EXPECT_TRUE(log.contains("Reset Image Type because transparency"));
    editor->cb_ImageType->setCurrentIndex(2);
    EXPECT_EQ(editor->cb_Background->currentIndex(), 0);
}

struct HintCase
{
    const char *name;
    // Index into the editor's array of resolution boxes: 0 for terrestrial projects, 1 for mobile
    // ones.
    int box;
    // In metres, written exactly as in the list of resolutions, because it is looked up there by
    // value.
    double resolution;
    bool hint;
};

class TileResolutionHint : public SettingsEditorTest, public ::testing::WithParamInterface<HintCase>
{
};

TEST_P(TileResolutionHint, ShownBelowTheAccuracyOfItsProjectType)
{
    const HintCase &c = GetParam();
    QComboBox *box = editor->cb_TileResolution[c.box];
    const int index = ktdefs::TILE_RESOLUTIONS.indexOf(c.resolution);
    ASSERT_GE(index, 0);
    // Start far from the tested entry, without a hint.
    {
        // Blocking the signals keeps this preset from raising a hint of its own. The scope ends
        // the block before the tested change. Entry 20 must not be the tested one, or the later
        // call would change nothing and signal nothing.
        const QSignalBlocker block(box);
        box->setCurrentIndex(20);
    }
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); }, 1500);
    box->setCurrentIndex(index);
    // When no hint is expected, waiting 1600 ms, longer than the 1500 given to answerNextModal,
    // leaves a late dialog time to be noticed. An expected hint has already been answered by the
    // time setCurrentIndex returns.
    QTest::qWait(c.hint ? 0 : 1600);
    EXPECT_EQ(seen->seen, c.hint);
    if (c.hint) {
        EXPECT_TRUE(seen->text.contains("image resolution")) << seen->text.toStdString();
    }
    // The hint only informs; the chosen resolution stays selected.
    EXPECT_EQ(box->currentIndex(), index);
}

// The cases sit on both sides of each limit: terrestrial hints at 1 mm but not at 2 mm, mobile at
// 2 cm but not at 5 cm.
INSTANTIATE_TEST_SUITE_P(Resolutions, TileResolutionHint,
                         ::testing::Values(HintCase{"Terrestrial1mm", 0, 0.001, true},
                                           HintCase{"Terrestrial2mm", 0, 0.002, false},
                                           HintCase{"Mobile2cm", 1, 0.02, true},
                                           HintCase{"Mobile5cm", 1, 0.05, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, MixingPairsExcludeEachOther)
{
    editor->sl_IntensityMixing->setValue(50);
    EXPECT_EQ(editor->sb_IntensityMixing->value(), 50);
    // Raising one mix sets the other to zero, in its slider and its spin box alike. Apply then
    // stores 30 percent as 0.3 and the displaced value as 0.
    editor->sl_ColorMixing->setValue(30);
    EXPECT_EQ(editor->sb_ColorMixing->value(), 30);
    EXPECT_EQ(editor->sl_IntensityMixing->value(), 0);
    EXPECT_EQ(editor->sb_IntensityMixing->value(), 0);
    editor->onApply();
    EXPECT_DOUBLE_EQ(cfg()->getDouble("IntensityMixing", -1), 0);
    EXPECT_DOUBLE_EQ(cfg()->getDouble("ColorMixing", -1), 0.3);

    // Both mixes may be zero together: clearing one does not bring the other back.
    editor->sb_ColorMixing->setValue(0);
    editor->onApply();
    EXPECT_DOUBLE_EQ(cfg()->getDouble("IntensityMixing", -1), 0);
    EXPECT_DOUBLE_EQ(cfg()->getDouble("ColorMixing", -1), 0);
}

TEST_F(SettingsEditorTest, ApplyWritesTheOutputPages)
{
    QListWidget *list = editor->lw_ExportFormats;
    for (int row = 0; row < list->count(); ++row) {
        // Formats are recognised by the id in their user data, so the test does not depend on the
        // order of the rows. Id 1 is the one that ends up as WriteDXF.
        const int id = list->item(row)->data(Qt::UserRole).toInt();
        list->item(row)->setCheckState(id == 1 ? Qt::Checked : Qt::Unchecked);
    }
    editor->cb_PDFBackground->setCurrentIndex(1);
    editor->cb_CloudSeparator->setCurrentIndex(0);
    // Tristate is switched on so that the box can take the partial state, which must be stored as
    // true.
    editor->cb_PDFScanNames->setTristate(true);
    editor->cb_PDFScanNames->setCheckState(Qt::PartiallyChecked);
    editor->cb_Background->setCurrentIndex(3);
    editor->cb_TilePixel->setCurrentIndex(2);
    // The key holds one more than the box shows, so 2 is stored as 3.
    editor->sb_PlanesNum->setValue(2);
    // Blanks around the extension are trimmed before it is stored.
    editor->le_AutoMergeExtension->setText("  _merged ");
    editor->onApply();

    EXPECT_TRUE(cfg()->getBool("WriteDXF", false));
    EXPECT_FALSE(cfg()->getBool("WriteXFile", true));
    EXPECT_FALSE(cfg()->getBool("WriteDWG", true));
    EXPECT_EQ(cfg()->getQString("PDF-Background", ""), "black");
    EXPECT_EQ(cfg()->getQString("CloudExport_ASCIISeparator", ""), " ");
    EXPECT_TRUE(cfg()->getBool("PDF-ScanNames", false));
    EXPECT_EQ(cfg()->getQColor("Section_BackGroundColor", Qt::red), QColor(0, 0, 0, 0));
    EXPECT_EQ(cfg()->getInt("TilePixel", 0), 5000);
    EXPECT_EQ(cfg()->getInt("RegisterSearchPlanesNum", 0), 3);
    EXPECT_EQ(cfg()->getQString("AutoMergeExtension", ""), "_merged");
}

// ---------------------------------------------------------------- sketch page

TEST_F(SettingsEditorTest, PanoramaColumnsAreEvenAndTwiceTheRows)
{
    // An odd count is raised to the next even one, so 1001 becomes 1002 and the rows follow as
    // 501. In the other direction, 400 rows give 800 columns.
    editor->sb_PanoColumns->setValue(1001);
    EXPECT_EQ(editor->sb_PanoColumns->value(), 1002);
    EXPECT_EQ(editor->sb_PanoRows->value(), 501);
    editor->sb_PanoRows->setValue(400);
    EXPECT_EQ(editor->sb_PanoColumns->value(), 800);
}

TEST_F(SettingsEditorTest, RenderTypesAndMillimetreFields)
{
    QMultiComboBox *types = editor->cb_RenderTypes;
    types->setItemChecked(0, true);
    types->setItemChecked(1, false);
    types->setItemChecked(2, true);
    // Emitted by hand so that the editor reads the checks as they stand now. Items 0 and 2 are
    // joined in list order with a comma.
    emit types->itemChanged();
    EXPECT_EQ(cfg()->getQString("PanoramaRenderTypes", "x"), "reflection,points");
    types->setItemChecked(0, false);
    types->setItemChecked(2, false);
    emit types->itemChanged();
    // The default "x" tells an empty stored value from a missing key: with nothing checked, the
    // key must exist and be empty.
    EXPECT_EQ(cfg()->getQString("PanoramaRenderTypes", "x"), "");

    // The two fields scale differently: 5 is stored as 0.05, a hundredth, and 3 as 0.003, a
    // thousandth.
    editor->sp_PointInterpolation->setValue(5);
    editor->sp_PanoPointSize->setValue(3);
    editor->onApply();
    EXPECT_DOUBLE_EQ(cfg()->getDouble("Sketch_PointInterpolation", 0), 0.05);
    EXPECT_DOUBLE_EQ(cfg()->getDouble("PanoramaPointSize", 0), 0.003);
    EXPECT_TRUE(cfg()->getQString("PanoramaDepthColorMap", "").contains("DepthColorMap"));
}

// ---------------------------------------------------------------- vectorizer page

struct LayerCase
{
    const char *name;
    QStringList before;
    // Index of the layer selected before the names are edited; the expected index after the edit
    // is the last member.
    int current;
    const char *typed;
    QStringList names;
    int index;
};

class LayerNames : public SettingsEditorTest, public ::testing::WithParamInterface<LayerCase>
{
};

TEST_P(LayerNames, AreNormalisedAndKeepASensibleCurrentLayer)
{
    const LayerCase &c = GetParam();
    editor->cb_Layer->clear();
    editor->cb_Layer->addItems(c.before);
    editor->cb_Layer->setCurrentIndex(c.current);
    editor->le_LayerNames->setText(c.typed);
    // setText() does not emit editingFinished, which a line edit sends only on Return or on losing
    // focus.
    emit editor->le_LayerNames->editingFinished();
    QStringList names;
    for (int i = 0; i < editor->cb_Layer->count(); ++i)
        names << editor->cb_Layer->itemText(i);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(editor->cb_Layer->currentIndex(), c.index);
    // The field itself is rewritten in the normal form, with ", " between the names.
    EXPECT_EQ(editor->le_LayerNames->text(), c.names.join(", "));
}

// Commas and semicolons both separate, blanks around a name go, and blanks inside become
// underscores. A trailing semicolon yields an empty last name. A current name that survives stays
// current, as "b" does at index 1; when it is gone, like "0" or "e", the last of the three new
// names is taken, index 2.
INSTANTIATE_TEST_SUITE_P(
    Texts, LayerNames,
    ::testing::Values(
        LayerCase{
            "BlanksAndCommas", {"0"}, 0, "1st floor, wall,door", {"1st_floor", "wall", "door"}, 2},
        LayerCase{"TrailingSemicolon", {"a"}, 0, "a;b;", {"a", "b", ""}, 0},
        LayerCase{
            "FewerNamesThanBefore", {"a", "b", "c", "d", "e"}, 4, "x,y,z", {"x", "y", "z"}, 2},
        LayerCase{"CurrentNameKept", {"a", "b"}, 1, "a, b, c", {"a", "b", "c"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, LayerColourIsStoredAsArgbUnderTheLayer)
{
    editor->cb_Layer->clear();
    editor->cb_Layer->addItems({"wall", "door"});
    editor->cb_Layer->setCurrentIndex(1);
    pressAnswering(editor->pb_LayerColor, [](QWidget *w) {
        auto *dialog = qobject_cast<QColorDialog *>(w);
        dialog->setCurrentColor(QColor(255, 0, 0, 128));
        dialog->accept();
    });
    // The map is keyed by layer name, not by index. The text puts alpha first: 128 is 80, followed
    // by ff0000 for red.
    EXPECT_EQ(cfg()->getQVariantMap("Vectorizer_LayerColors", {}).value("door").toString(),
              "#80ff0000");
}

TEST_F(SettingsEditorTest, PickedVectorColourReachesBothPalettes)
{
    pressAnswering(editor->pb_LineColor, [](QWidget *w) {
        auto *dialog = qobject_cast<QColorDialog *>(w);
        dialog->setCurrentColor(QColor(1, 2, 3, 200));
        dialog->accept();
    });
    // The flag selects one of the two palettes. The line button writes the same slot in both, with
    // its alpha kept.
    EXPECT_EQ(cfg()->getColorSetting(false)->colors[38], QColor(1, 2, 3, 200));
    EXPECT_EQ(cfg()->getColorSetting(true)->colors[38], QColor(1, 2, 3, 200));
}

TEST_F(SettingsEditorTest, VectorizerResetStoresNothingBeforeApply)
{
    // Moves the field away from its default, so the reset has something to undo.
    editor->sp_LineMinLength->setValue(3);
    QTest::mouseClick(editor->pb_VectorizerReset, Qt::LeftButton);
    EXPECT_NEAR(editor->sp_LineMinLength->metricValue(), 0.2, 1e-9);
    EXPECT_NEAR(editor->sp_CloseGapDist->metricValue(), 0.1, 1e-9);
    // Neither the edit nor the reset stores anything; both change only the widget, and apply then
    // writes the reset value.
    EXPECT_EQ(writes(written, "Vectorizer_LineMinLength"), 0);
    editor->onApply();
    EXPECT_NEAR(cfg()->getDouble("Vectorizer_LineMinLength", 0), 0.2, 1e-9);
}

// ---------------------------------------------------------------- registration page

struct SphereCase
{
    const char *name;
    QStringList storedBefore;
    QStringList activeBefore;
    // Typed in whole millimetres, while the stored lists hold metres as text.
    const char *typed;
    QStringList diameters;
    // Runs parallel to the diameters, with "1" for a diameter in use and "0" for one that is not.
    QStringList active;
};

class SphereDiameters : public SettingsEditorTest, public ::testing::WithParamInterface<SphereCase>
{
};

TEST_P(SphereDiameters, AreReadInMillimetresAndKeepTheirUse)
{
    const SphereCase &c = GetParam();
    cfg()->setQStringList("RegisterSphereDiameter", c.storedBefore);
    cfg()->setQStringList("RegisterSphereDiameterActive", c.activeBefore);
    // The lists were put straight into the configuration, so the page is filled again to take them
    // over.
    editor->fillRegistrationPage();
    // The input line is shown by this click and hides again once editing has finished.
    QTest::mouseClick(editor->pb_Spheres, Qt::LeftButton);
    EXPECT_FALSE(editor->le_Spheres->isHidden());
    editor->le_Spheres->setText(c.typed);
    emit editor->le_Spheres->editingFinished();
    EXPECT_EQ(cfg()->getQStringList("RegisterSphereDiameter", {"x"}), c.diameters);
    EXPECT_EQ(cfg()->getQStringList("RegisterSphereDiameterActive", {"x"}), c.active);
    EXPECT_TRUE(editor->le_Spheres->isHidden());
    EXPECT_EQ(editor->cb_Spheres->count(), c.diameters.size());
}

// In the first case 145 was in use as 0.145 and keeps its "1", while the new 100 and 200 start
// with "0". A repeated diameter is listed once. Text without a number falls back to 0.145 in use,
// whereas a zero is dropped and leaves both lists empty.
INSTANTIATE_TEST_SUITE_P(Inputs, SphereDiameters,
                         ::testing::Values(SphereCase{"MixedSeparators",
                                                      {"0.145"},
                                                      {"1"},
                                                      "100; 145,200",
                                                      {"0.1", "0.145", "0.2"},
                                                      {"0", "1", "0"}},
                                           SphereCase{
                                               "Duplicate", {}, {}, "145, 145", {"0.145"}, {"0"}},
                                           SphereCase{"NoInteger", {}, {}, "abc", {"0.145"}, {"1"}},
                                           SphereCase{"Zero", {}, {}, "0", {}, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, StoredDiameterIsShownInMillimetres)
{
    // The unreadable entry is skipped, leaving two diameters. The list of uses is shorter than
    // that, and the diameter without an entry counts as not in use.
    cfg()->setQStringList("RegisterSphereDiameter", {"0.145", "oops", "0.2"});
    cfg()->setQStringList("RegisterSphereDiameterActive", {"1"});
    editor->fillRegistrationPage();
    EXPECT_EQ(editor->le_Spheres->text(), "145, 200");
    ASSERT_EQ(editor->cb_Spheres->count(), 2);
    EXPECT_EQ(editor->cb_Spheres->itemText(0), "145 mm");
    EXPECT_TRUE(editor->cb_Spheres->itemData(0).toBool());
    EXPECT_FALSE(editor->cb_Spheres->itemData(1).toBool());

    editor->cb_Spheres->setItemChecked(1, true);
    emit editor->cb_Spheres->itemChanged();
    EXPECT_EQ(cfg()->getQStringList("RegisterSphereDiameterActive", {}), QStringList({"1", "1"}));
}

TEST_F(SettingsEditorTest, FeatureMappingIsTheMaskOfTheCheckedBoxes)
{
    for (QCheckBox *box : editor->cb_FeatureMapping)
        box->setChecked(false);
    editor->cb_FeatureMapping[0]->setChecked(true);
    editor->cb_FeatureMapping[2]->setChecked(true);
    // Box i stands for bit i + 1, so boxes 0 and 2 give 2 + 8 = 10.
    EXPECT_EQ(cfg()->getInt("RegisterFeatureMapping", 0), 10);
}

TEST_F(SettingsEditorTest, FillingTwiceConnectsOnce)
{
    editor->fillRegistrationPage();
    editor->fillRegistrationPage();
    written.clear();
    // With a second set of connections this one change would be written twice. Adding 1 to the
    // present value makes it a change whatever was loaded.
    editor->sb_C2CPoints->setValue(editor->sb_C2CPoints->value() + 1);
    EXPECT_EQ(writes(written, "RegisterC2CPointsPerScan"), 1);
}

// Runs the editor on an open project. The project must be open before the editor receives its
// session, and the editor goes before the base class tears down, because it was given a pointer
// into the project manager's session.
class SettingsEditorProjectTest : public projectfixture::OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        open();
        editor = std::make_unique<SettingsEditor>(&pm()->session());
    }
    void TearDown() override
    {
        editor.reset();
        OpenProjectTest::TearDown();
    }

    std::unique_ptr<SettingsEditor> editor;
};

TEST_F(SettingsEditorProjectTest, RegistrationValuesReachTheRegistrationElement)
{
    auto registration = pm()->getRegistrationElement();
    ASSERT_NE(registration, nullptr);
    // No apply is called in this test: each change must reach the configuration and the
    // registration element at once. Standard deviation of 2 becomes 0.002, angles go from degrees
    // to radians, and the distance factor passes unchanged.
    editor->sp_GeodeticStd->setValue(2);
    EXPECT_DOUBLE_EQ(cfg()->getDouble("RegisterGeodeticStd", 0), 0.002);
    EXPECT_DOUBLE_EQ(registration->getGeodeticStd(), 0.002);
    editor->sp_InclinometerStd->setValue(0.5);
    EXPECT_NEAR(registration->getInclinometerStd(), 0.5 * M_PI / 180, 1e-12);
    editor->sp_LevelingDegree->setValue(90);
    EXPECT_NEAR(registration->getLevelingAngle(), M_PI / 2, 1e-12);
    editor->sb_DistanceFactor->setValue(7);
    EXPECT_DOUBLE_EQ(registration->getAssignDistanceFactor(), 7);
    for (QCheckBox *box : editor->cb_FeatureMapping)
        box->setChecked(false);
    editor->cb_FeatureMapping[5]->setChecked(true);
    // Box 5 sets bit 6, which is 64, by the same rule as the stored mask.
    EXPECT_EQ(registration->getFeatureMapping(), 64);
}

TEST_F(SettingsEditorProjectTest, HeightPointsAndGridsFollowTheirPages)
{
    auto point = ElementFactory::getInstance()->createElement(ElementType::HeightPoint);
    ASSERT_NE(point, nullptr);
    // Two bits are set so that the check can tell clearing one flag from clearing them all.
    point->setFlags(0x80 | 0x100);
    model->addElement(point, false);
    auto grid = std::dynamic_pointer_cast<ElementGrid>(
        ElementFactory::getInstance()->createElement(ElementType::Grid));
    ASSERT_NE(grid, nullptr);
    model->addElement(grid, false);

    // Checking and then unchecking ensures a change signal for the final state. Only 0x80 may be
    // removed from the point; 0x100 must survive.
    editor->cb_PointMultiView->setChecked(true);
    editor->cb_PointMultiView->setChecked(false);
    EXPECT_EQ(point->getFlags(), 0x100u);
    editor->cb_PointTextVisible->setChecked(false);
    EXPECT_FALSE(std::dynamic_pointer_cast<ElementHeightPoint>(point)->getTextVisible());

    // The angle is entered in degrees and kept in radians, while the step reaches the grid
    // unconverted.
    editor->sp_GridAngle->setValue(90);
    EXPECT_NEAR(grid->getAngle(), M_PI / 2, 1e-12);
    editor->sp_GridStep->setValue(2.5);
    EXPECT_NEAR(grid->getStep(), 2.5, 1e-12);
}

} // namespace
