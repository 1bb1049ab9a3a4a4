/*
 * Drives the annotation export and import dialogs on an open project, with modal windows answered
 * by code instead of a user. An answer has to be queued before the call that opens its window,
 * because that call does not return until the window closes. The first tests cover export and
 * import from another project; the later ones feed small DXF texts to the CAD tab and check what
 * arrives in the top view, what the message says and whether the dialog closes. Elements are
 * counted before and after, so what the project already holds does not matter.
 */
#include "dialogs/AnnotationExportDlg.h"
#include "dialogs/AnnotationImportDlg.h"

#include "DxfProbe.h"
#include "GuiTestSupport.h"
#include "ProjectOperationsFixture.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementFactory.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVectorizerGroup.h"
#include "foundation/ConfigFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"
#include "widgets/QMultiComboBox.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

namespace {

using namespace projectfixture;

// A distance of length 1 along x, starting at x. Different values of x give elements that do not
// coincide.
std::shared_ptr<Element> distance(double x)
{
    auto dist = std::dynamic_pointer_cast<ElementDist>(
        ElementFactory::getInstance()->createElement(ElementType::Dist));
    dist->setStartPoint(point(x, 0, 0));
    dist->setEndPoint(point(x + 1, 0, 0));
    // cv::Mat copies share their data, so clone() gives the projected points their own.
    dist->setStartPointProj(dist->getStartPoint().clone());
    dist->setEndPointProj(dist->getEndPoint().clone());
    return dist;
}

// Answers the next file dialog with the path typed into its name field.
std::shared_ptr<guitest::SeenModal> answerFile(const QString &path)
{
    // Call this before the dialog opens. The returned record tells afterwards whether the window
    // was seen.
    return guitest::answerNextModal([path](QWidget *w) {
        auto *files = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(files, nullptr);
        // "fileNameEdit" is the name field of Qt's own file dialog; a native one has no such
        // child.
        files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
        // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog *>(files)->accept();
    });
}

class AnnotationDialogs : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        // The base class has to run first: dir and ktp are used right below.
        OpenProjectTest::SetUp();
        // The open project has a top layout with one distance to export.
        const QString zyb = dir.file("top.zyb");
        ZybFileHandler layout(zyb);
        layout.elements = {distance(10)};
        ASSERT_TRUE(layout.saveXMLFile(zyb, false));
        ASSERT_TRUE(ktp->addLayoutReference("Top", zyb, true));
        // Layout and reference are saved before open(), so that the project is complete on disk
        // when it is opened.
        ASSERT_TRUE(ktp->saveXMLFile());
        open();
    }

    // A section that counts as the project's top standard view.
    std::shared_ptr<ElementBaseSection> addTopView()
    {
        auto top = std::dynamic_pointer_cast<ElementBaseSection>(
            ElementFactory::getInstance()->createElement(ElementType::Section));
        top->setProjection(16);
        top->setHandle(2, point(1, 0, 0));
        top->setHandle(3, point(-1, 0, 0));
        top->setHandle(6, point(0, 0, 1));
        top->setHandle(7, point(0, 0, -1));
        top->setStandardView(true);
        model->addElement(top, false);
        return top;
    }
};

// The dialog used to lower-case the whole name before writing.
TEST_F(AnnotationDialogs, ExportedDrawingKeepsItsName)
{
    AnnotationExportDlg dialog(&pm()->session());
    const QString out = dir.file("exports/Out.DXF");
    // The dialog is given a path in an existing folder; creating it is left to the test.
    ASSERT_TRUE(QDir().mkpath(dir.file("exports")));
    auto seen = answerFile(out);
    EXPECT_TRUE(dialog.choose());
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(QFileInfo(out).isFile());
    EXPECT_FALSE(QFile::exists(dir.file("exports/out.dxf")));
    EXPECT_TRUE(probeDxf(out).ok);
    // A successful export also remembers the folder it wrote to.
    EXPECT_EQ(ConfigFileHandler::getInstance()->getQString("KTPPath", ""), dir.file("exports"));
}

TEST_F(AnnotationDialogs, NameWithoutDrawingSuffixBecomesADrawing)
{
    AnnotationExportDlg dialog(&pm()->session());
    answerFile(dir.file("model.dae"));
    // Drawings in the binary format are refused by the bridge; nothing is written.
    EXPECT_FALSE(dialog.choose());
    // Neither the typed name nor the one with ".dwg" appended may exist after the refusal.
    EXPECT_FALSE(QFile::exists(dir.file("model.dae")));
    EXPECT_FALSE(QFile::exists(dir.file("model.dae.dwg")));
}

TEST_F(AnnotationDialogs, NameOutsideLatin1IsRefused)
{
    AnnotationExportDlg dialog(&pm()->session());
    answerFile(dir.file(QStringLiteral("\u03a9mega.dxf")));
    // Second answer in line: the first is for the file dialog, this one for the message that
    // refuses the name.
    auto message = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_FALSE(dialog.choose());
    QTest::qWait(50);
    EXPECT_TRUE(message->seen);
    EXPECT_TRUE(message->text.contains("ASCII")) << message->text.toStdString();
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("\u03a9mega.dxf"))));
}

TEST_F(AnnotationDialogs, ElementsComeFromTheOtherProjectsStandardViews)
{
    auto top = addTopView();
    TempFolder other;
    const QString otherKtp = other.file("Other.ktp");
    {
        KtpFileHandler source(otherKtp);
        source.setProjectName("Other");
        const QString zyb = other.file("othertop.zyb");
        ZybFileHandler layout(zyb);
        // The distances are stored in a layout of projection 1, the one these tests match with the
        // top view of the open project.
        layout.setActiveLayer(0);
        layout.setProjection(1);
        layout.elements = {distance(1), distance(2)};
        ASSERT_TRUE(layout.saveXMLFile(zyb, false));
        ZybFileHandler check(zyb);
        // Reads the layout back first: if the projection were not stored, the import would find
        // nothing and the fault would seem to lie in the dialog.
        ASSERT_EQ(check.getProjection(), 1);
        ASSERT_TRUE(source.addLayoutReference("Top", zyb, true));
        ASSERT_TRUE(source.saveXMLFile());
    }
    AnnotationImportDlg dialog(&pm()->session());
    dialog.onTabChange(0);
    // With no project chosen there is nothing to import, so the button starts disabled and the
    // chosen path enables it.
    EXPECT_FALSE(dialog.pb_import->isEnabled());
    auto seen = answerFile(otherKtp);
    QTest::mouseClick(dialog.pb_file_KTP, Qt::LeftButton);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(dialog.le_fpath_KTP->text(), otherKtp);
    ASSERT_TRUE(dialog.pb_import->isEnabled());

    const int before = model->getElementsOfType(ElementType::Dist).size();
    QTest::mouseClick(dialog.pb_import, Qt::LeftButton);
    // Both distances of the other layout arrive, and the next line makes sure that they hang under
    // the top view.
    EXPECT_EQ(model->getElementsOfType(ElementType::Dist).size(), before + 2);
    EXPECT_EQ(top->getChildren(ElementType::Dist, false).size(), 2);
    EXPECT_FALSE(dialog.pb_import->isEnabled());

    // The import is one step of the undo history, and Undo takes it back.
    ASSERT_EQ(model->getEntries().size(), 1);
    ASSERT_TRUE(model->undoLast(model));
    EXPECT_EQ(model->getElementsOfType(ElementType::Dist).size(), before);
    EXPECT_TRUE(top->getChildren(ElementType::Dist, false).isEmpty());
    EXPECT_TRUE(model->getEntries().isEmpty()) << "taking it back records nothing";
}

TEST_F(AnnotationDialogs, UncheckedTypesStayInTheOtherProject)
{
    addTopView();
    TempFolder other;
    const QString otherKtp = other.file("Other.ktp");
    {
        KtpFileHandler source(otherKtp);
        const QString zyb = other.file("othertop.zyb");
        ZybFileHandler layout(zyb);
        layout.setActiveLayer(0);
        layout.setProjection(1);
        layout.elements = {distance(1)};
        ASSERT_TRUE(layout.saveXMLFile(zyb, false));
        ASSERT_TRUE(source.addLayoutReference("Top", zyb, true));
        ASSERT_TRUE(source.saveXMLFile());
    }
    AnnotationImportDlg dialog(&pm()->session());
    dialog.cb_types_KTP->setItemChecked(10, false); // "Distance"
    const int before = model->getElementsOfType(ElementType::Dist).size();
    // parseKTP returns the number of imported elements. The layout holds nothing but a distance,
    // so with that type unchecked the result is 0.
    EXPECT_EQ(dialog.parseKTP(otherKtp), 0);
    EXPECT_EQ(model->getElementsOfType(ElementType::Dist).size(), before);
}

// No addTopView here. The refusal must come before the drawing is read, which the absence of
// "readDwgDxf" in the log shows.
TEST_F(AnnotationDialogs, DrawingImportNeedsATopView)
{
    const QString dxf = dir.file("points.dxf");
    ASSERT_TRUE(writeAll(dxf, "0\nEOF\n"));
    AnnotationImportDlg dialog(&pm()->session());
    dialog.le_fpath_dwg->setText(dxf);
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    LogCapture log;
    EXPECT_EQ(dialog.parseDWG(dxf), 0);
    EXPECT_TRUE(seen->seen);
    EXPECT_FALSE(log.contains("readDwgDxf"));
}

// onTabChange is called directly, so each call re-evaluates the button for the index given. Index
// 0 looks at the project path, 1 at the drawing path, where a file that does not exist keeps
// Import disabled.
TEST_F(AnnotationDialogs, SwitchingTabsReevaluatesImport)
{
    AnnotationImportDlg dialog(&pm()->session());
    EXPECT_EQ(dialog.tab_import->currentIndex(), 2);
    dialog.le_fpath_KTP->setText(ktpPath);
    dialog.onTabChange(0);
    EXPECT_TRUE(dialog.pb_import->isEnabled());
    dialog.onTabChange(3);
    EXPECT_FALSE(dialog.pb_import->isEnabled());
    dialog.le_fpath_dwg->setText(dir.file("missing.dxf"));
    dialog.onTabChange(1);
    EXPECT_FALSE(dialog.pb_import->isEnabled());
}

// ------------------------------------------------------------ drawings

QByteArray drawing(const QByteArray &entities)
{
    // DXF is a list of pairs, a group code on one line and its value on the next. The entities
    // passed in must therefore start with "0" and end with a newline, or the pairs after them
    // shift.
    return "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n0\nENDSEC\n"
           "0\nSECTION\n2\nENTITIES\n" +
           entities + "0\nENDSEC\n0\nEOF\n";
}

QByteArray point(int x)
{
    // Code 8 is the layer, 10, 20 and 30 are x, y and z: point(2) lies at (2, 2.5, 0.5) on layer
    // "0".
    return "0\nPOINT\n8\n0\n10\n" + QByteArray::number(x) + "\n20\n2.5\n30\n0.5\n";
}

// Runs from (0, 0, 0) to (4, 0, 0) on layer "walls", the name the layer test follows through
// import and export.
const QByteArray kLine = "0\nLINE\n8\nwalls\n10\n0\n20\n0\n30\n0\n11\n4\n21\n0\n31\n0\n";
// Spline and hatch are bare stubs without control points or boundary. They need only be recognised
// and counted, never drawn.
const QByteArray kSpline = "0\nSPLINE\n8\n0\n70\n8\n71\n3\n";
const QByteArray kHatch = "0\nHATCH\n8\n0\n2\nSOLID\n";
const QByteArray kText = "0\nTEXT\n8\n0\n10\n1\n20\n1\n30\n0\n40\n0.2\n1\nDoor\n";
// Three vertices, not closed. The import reports this kind as POLYLINE, without the LW.
const QByteArray kPolyline =
    "0\nLWPOLYLINE\n8\n0\n90\n3\n70\n0\n10\n0\n20\n0\n10\n1\n20\n0\n10\n1\n20\n1\n";

// The import dialog on the CAD tab of a project with a top view.
class DrawingImport : public AnnotationDialogs
{
protected:
    void SetUp() override
    {
        AnnotationDialogs::SetUp();
        top = addTopView();
    }
    void TearDown() override
    {
        // The converter setting is not part of the fixture and would outlive the test. Clearing it
        // here works even when an assertion ended the test early.
        ktdefs::setDrawingConverter(QString());
        AnnotationDialogs::TearDown();
    }

    void choose(AnnotationImportDlg &dialog, const QString &path)
    {
        // Setting the text does not rely on a signal; onTabChange(1) re-evaluates the button. A
        // failed assertion here leaves this helper only, and the calling test goes on.
        dialog.le_fpath_dwg->setText(path);
        dialog.onTabChange(1);
        ASSERT_TRUE(dialog.pb_import->isEnabled());
    }

    // Presses Import and answers the message box it may show.
    std::shared_ptr<guitest::SeenModal> import(AnnotationImportDlg &dialog)
    {
        // Queued before the click, because the message blocks the click until it is answered. An
        // answer nobody needed is withdrawn again, so it cannot catch a later window.
        auto message = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
        QTest::mouseClick(dialog.pb_import, Qt::LeftButton);
        // A message shows while Import is handled, or not at all.
        guitest::stopAnswering();
        return message;
    }

    std::shared_ptr<ElementBaseSection> top;
};

// One drawing that yields nothing, with the parts of the message that have to explain why.
struct UnreadableCase
{
    const char *name;
    // A QByteArray and not a C string, since some cases contain zero bytes.
    QByteArray bytes;
    // Expected in the message: the reason, and how the converter ended.
    const char *reason;
    const char *ending;
    // Points the converter at a path that does not exist.
    bool noConverter;
};

// DrawingImport already is a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class UnreadableDrawing : public DrawingImport, public ::testing::WithParamInterface<UnreadableCase>
{
};

// The dialog used to close without a word and import nothing.
TEST_P(UnreadableDrawing, IsNamedAndTheDialogStaysWithNothingImported)
{
    const UnreadableCase &c = GetParam();
    const QString dxf = dir.file("plan.dxf");
    ASSERT_TRUE(writeAll(dxf, c.bytes));
    if (c.noConverter)
        ktdefs::setDrawingConverter(dir.file("no-converter"));
    AnnotationImportDlg dialog(&pm()->session());
    // The spy stands before the click, so that a dialog closing during the import is counted.
    QSignalSpy closed(&dialog, &QDialog::finished);
    choose(dialog, dxf);
    const int before = model->getAllElements(true).size();

    const auto message = import(dialog);
    ASSERT_TRUE(message->seen);
    EXPECT_EQ(message->icon, QMessageBox::Warning);
    EXPECT_TRUE(message->text.contains("nothing was imported")) << message->text.toStdString();
    EXPECT_TRUE(message->text.contains(QString::fromLatin1(c.reason)))
        << message->text.toStdString();
    EXPECT_TRUE(message->text.contains(QString::fromLatin1(c.ending)))
        << message->text.toStdString();
    EXPECT_EQ(closed.count(), 0) << "the dialog stays for another file";
    EXPECT_TRUE(dialog.pb_import->isEnabled());
    EXPECT_EQ(model->getAllElements(true).size(), before);
    EXPECT_TRUE(model->getEntries().isEmpty()) << "no empty step in the undo history";
}

// Built from kLine, so it has to stay below it: globals of one source file are initialised in the
// order of their definition.
const QByteArray kGood = drawing(point(1) + kLine);

// "truncated" stops after the last whole entity and "cutInAGroup" in the middle of a word, at
// "LI". The image passes its length of 16 because the bytes contain zeros, at which a C string
// would end. "nothingToImport" is a readable drawing, and "converterMissing" uses the good one so
// that only the converter can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Drawings, UnreadableDrawing,
    ::testing::Values(UnreadableCase{"truncated", kGood.left(kGood.indexOf("0\nENDSEC\n0\nEOF")),
                                     "ends before its EOF mark", "exit code 0", false},
                      UnreadableCase{"cutInAGroup", kGood.left(kGood.indexOf("LINE") + 2),
                                     "ends before its EOF mark", "exit code 0", false},
                      UnreadableCase{"garbage", QByteArray("this is no drawing\n\x01\x02\x03\n"),
                                     "group code expected at line 1", "exit code 0", false},
                      UnreadableCase{"empty", QByteArray(), "ends before its EOF mark",
                                     "exit code 0", false},
                      UnreadableCase{"image", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                                     "group code expected", "exit code 0", false},
                      UnreadableCase{"binaryDrawing", QByteArray("AC1015") + QByteArray(64, '\0'),
                                     "DWG drawing", "exit code 0", false},
                      UnreadableCase{"nothingToImport", drawing(kSpline + kHatch),
                                     "left out: 1 HATCH, 1 SPLINE", "exit code 0", false},
                      UnreadableCase{"converterMissing", kGood, "missing or not executable",
                                     "no-converter", true}),
    vyxtest::CaseName());

// Entities the import has no element for used to vanish without a word.
TEST_F(DrawingImport, EntitiesThatCannotBeImportedAreCountedPerKind)
{
    const QString dxf = dir.file("plan.dxf");
    ASSERT_TRUE(writeAll(dxf, drawing(point(1) + kSpline + point(2) + kHatch + kLine + kSpline +
                                      kText + kPolyline)));
    AnnotationImportDlg dialog(&pm()->session());
    QSignalSpy closed(&dialog, &QDialog::finished);
    choose(dialog, dxf);

    const auto message = import(dialog);
    ASSERT_TRUE(message->seen);
    EXPECT_EQ(message->icon, QMessageBox::Information);
    // Eight entities go in; two points and one line are imported, which leaves five: 1 + 1 + 2 +
    // 1. The kinds are listed alphabetically, not in the order of the file.
    EXPECT_EQ(message->text.toStdString(), "5 entities of the drawing were not imported: "
                                           "1 HATCH, 1 POLYLINE, 2 SPLINE, 1 TEXT");
    // What can be imported still is.
    EXPECT_EQ(top->getChildren(ElementType::HeightPoint, false).size(), 2);
    // Searched with true, unlike the points, because the lines sit one level deeper, inside a
    // vectorizer group.
    EXPECT_EQ(top->getChildren(ElementType::VecLine, true).size(), 1);
    EXPECT_EQ(closed.count(), 1);
}

// The counterpart of the test above: with nothing left out no message may appear, and the dialog
// closes by itself.
TEST_F(DrawingImport, ADrawingImportedWholeSaysNothing)
{
    const QString dxf = dir.file("plan.dxf");
    ASSERT_TRUE(writeAll(dxf, kGood));
    AnnotationImportDlg dialog(&pm()->session());
    QSignalSpy closed(&dialog, &QDialog::finished);
    choose(dialog, dxf);

    EXPECT_FALSE(import(dialog)->seen);
    EXPECT_EQ(top->getChildren(ElementType::HeightPoint, false).size(), 1);
    EXPECT_EQ(top->getChildren(ElementType::VecLine, true).size(), 1);
    EXPECT_EQ(closed.count(), 1);
}

// An imported line used to take the first layer of the desktop's settings
// ("1st_floor"), and the drawing exported afterwards renamed the layer.
TEST_F(DrawingImport, LinesKeepTheirLayerThroughImportAndExport)
{
    auto settings = ConfigFileHandler::getInstance();
    const QMap<QString, QVariant> old = settings->getQVariantMap("Vectorizer_LayerColors", {});
    // Puts a different layer first in the settings, so that a line taking its layer from there
    // would show up as "1st_floor". The old map goes back right after the import, as the settings
    // object is shared.
    settings->setQVariantMap("Vectorizer_LayerColors", {{"1st_floor", "#ff00ff00"}});
    const QString dxf = dir.file("plan.dxf");
    ASSERT_TRUE(writeAll(dxf, kGood));
    AnnotationImportDlg dialog(&pm()->session());
    choose(dialog, dxf);
    import(dialog);
    settings->setQVariantMap("Vectorizer_LayerColors", old);

    const auto groups = top->getChildren(ElementType::VectorizerGroup, false);
    ASSERT_EQ(groups.size(), 1);
    auto group = std::dynamic_pointer_cast<ElementVectorizerGroup>(groups.first());
    const auto lines = group->getChildren(ElementType::VecLine, false);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<ElementVecLine>(lines.first())->getLayerName(), "walls");
    EXPECT_TRUE(group->layerColors.contains("walls"));

    // The layout as the desktop saves it, exported as a drawing and read back.
    const QString zyb = dir.file("top.zyb");
    {
        ZybFileHandler layout(zyb);
        // Overwrites the layout the project refers to. The distance from SetUp is gone with it, so
        // the exported drawing holds just the imported group.
        layout.elements = {group};
        ASSERT_TRUE(layout.saveXMLFile(zyb, false));
    }
    const QString out = dir.file("back.dxf");
    ASSERT_TRUE(ktdefs::writeKTPAnnotations2DXFDWG(ktp->getFilePath(), out, 1));
    const DxfProbe probe = probeDxf(out);
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    QStringList layers;
    // The line may come back as either kind, so both are accepted. What counts is that there is
    // exactly one and that it is on "walls".
    for (const DxfProbeEntity &e : probe.entities)
        if (e.kind == "LINE" || e.kind == "POLYLINE")
            layers << e.layer;
    EXPECT_EQ(layers, QStringList{"walls"});
}

} // namespace
