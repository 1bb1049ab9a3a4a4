// Coordinate files to positions, names and normals: separators detected
// from the first lines, column roles, units, handedness and shift, rows
// that cannot be read, and the geodetic points the project makes of them.

#include "widgets/CoordFileImportDialog.h"
#include "widgets/QMetricDoubleSpinBox.h"

#include "GuiTestSupport.h"
#include "ProjectOperationsFixture.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGrid.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// One file content with what the preview and the import make of it. The two counts differ because
// the preview keeps lines by their number of columns, while the import also has to turn them into
// numbers: header_line gives 4 rows, X Y Z does not convert, so 3 positions remain and row 1 is
// named.
struct SnippetCase
{
    const char *name;
    const char *content;
    int columnSeparator;  // 0 undetected, 1 comma, 2 whitespace, 3 semicolon
    int decimalSeparator; // 0 dot, 1 comma
    int rows;             // rows read into the preview
    int positions;        // positions imported with the preset roles
    double first[3];      // the first position
    // Empty when the file has no name column; the import still gives one name for each position.
    const char *firstName;
    int normals;
    int badRow; // the row message 385 names, 0 for none
};

class CoordSnippet : public ::testing::TestWithParam<SnippetCase>
{
protected:
    TempFolder dir;
};

// The preview comes first because it detects the separators and sets the column roles that
// importFile then works with.
TEST_P(CoordSnippet, ReadsWhatTheFileHolds)
{
    const SnippetCase &c = GetParam();
    const QString path = dir.file("points.txt");
    ASSERT_TRUE(writeAll(path, c.content));
    CoordFileImportDialog dialog;
    EXPECT_EQ(dialog.readFile2GUI(path), c.rows);
    EXPECT_EQ(dialog.getColumnSeparator(), c.columnSeparator);
    EXPECT_EQ(dialog.getDecimalSeparator(), c.decimalSeparator);
    EXPECT_EQ(dialog.cb_colSeperator->currentIndex(), c.columnSeparator);
    if (c.rows == 0)
        return;

    // Only a row that cannot be read shows a message.
    std::shared_ptr<guitest::SeenModal> seen;
    // Set up before the import, because the message is modal and importFile cannot return until it
    // is closed.
    if (c.badRow)
        seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_EQ(dialog.importFile(path), c.positions);
    if (c.badRow) {
        EXPECT_TRUE(seen->seen);
        EXPECT_TRUE(seen->text.contains(QStringLiteral("line %1!").arg(c.badRow)))
            << seen->text.toStdString();
    }
    if (c.positions == 0)
        return;
    const cv::Mat_<double> first = dialog.getPositions().first();
    EXPECT_LT(distance(first, point(c.first[0], c.first[1], c.first[2])), 1e-9);
    EXPECT_EQ(dialog.getNames().size(), c.positions);
    EXPECT_EQ(dialog.getNames().first(), c.firstName);
    EXPECT_EQ(dialog.getNormals().size(), c.normals);
}

// Some cases differ from a neighbour in one respect. Two semicolon lines are split at the
// semicolons, but one such line is split at its commas into 1, 5;2, 5;3 and 5, so its row gives no
// position. In short_and_long_lines the lines of two and four columns are dropped while reading,
// with no message, and 2 rows remain. In not_a_number_coordinate all 4 rows are read and nan and
// inf are refused by the import, which names row 2, the first of them. A normal of length zero
// costs the row its position too.
const SnippetCase kSnippets[] = {
    {"whitespace_dots",
     "1.5 2.5 3.5\n1.5 2.5 3.5\n1.5 2.5 3.5\n",
     2,
     0,
     3,
     3,
     {1.5, 2.5, 3.5},
     "",
     0,
     0},
    {"semicolon_decimal_comma",
     "1,5;2,5;3,5\n4,5;5,5;6,5\n",
     3,
     1,
     2,
     2,
     {1.5, 2.5, 3.5},
     "",
     0,
     0},
    {"single_semicolon_line_reads_as_commas", "1,5;2,5;3,5\n", 1, 0, 1, 0, {0, 0, 0}, "", 0, 1},
    {"commas", "1,2,3\n4,5,6\n", 1, 0, 2, 2, {1, 2, 3}, "", 0, 0},
    {"whole_numbers_with_blanks", "10 20 30\n40 50 60\n", 2, 0, 2, 2, {10, 20, 30}, "", 0, 0},
    {"whole_numbers_with_semicolons", "10;20;30\n40;50;60\n", 3, 0, 2, 2, {10, 20, 30}, "", 0, 0},
    {"two_dots_undetected", "1.5 2 3\n4 5.5 6\n", 0, 0, 0, 0, {0, 0, 0}, "", 0, 0},
    {"header_line",
     "X Y Z\n1.0 2.0 3.0\n4.0 5.0 6.0\n7.0 8.0 9.0\n",
     2,
     0,
     4,
     3,
     {1, 2, 3},
     "",
     0,
     1},
    {"short_and_long_lines",
     "1.0 2.0 3.0\n1.0 2.0\n4.0 5.0 6.0 7.0\n8.0 9.0 10.0\n",
     2,
     0,
     2,
     2,
     {1, 2, 3},
     "",
     0,
     0},
    {"names_first",
     "# survey\n P1  1.0 2.0 3.0\nP2 4.0 5.0 6.0\nP3 7.0 8.0 9.0\n",
     2,
     0,
     3,
     3,
     {1, 2, 3},
     "P1",
     0,
     0},
    {"normals",
     "A 1.0 2.0 3.0 0 0 2\nB 4.0 5.0 6.0 0 3 0\nC 7.0 8.0 9.0 1 0 0\n",
     2,
     0,
     3,
     3,
     {1, 2, 3},
     "A",
     3,
     0},
    {"not_a_number_coordinate",
     "A 1.0 2.0 3.0\nB nan 5.0 6.0\nC 7.0 inf 9.0\nD 1.5 2.5 3.5\n",
     2,
     0,
     4,
     2,
     {1, 2, 3},
     "A",
     0,
     2},
    {"zero_normal",
     "A 1.0 2.0 3.0 0 0 1\nB 4.0 5.0 6.0 0 0 0\nC 7.0 8.0 9.0 1 0 0\n",
     2,
     0,
     3,
     2,
     {1, 2, 3},
     "A",
     2,
     2},
};

INSTANTIATE_TEST_SUITE_P(Files, CoordSnippet, ::testing::ValuesIn(kSnippets), vyxtest::CaseName());

// ------------------------------------------- roles, units, handedness, shift

struct ImportCase
{
    const char *name;
    int unit;
    // Cast to COORDSYSTEM; 1 exchanges x and y on import.
    int system;
    // A number in the global unit, not in the file's unit.
    double shiftShown;
    const char *globalUnit;
    double expected[3];
};

class CoordImportSettings : public ::testing::TestWithParam<ImportCase>
{
protected:
    TempFolder dir;
};

TEST_P(CoordImportSettings, AppliesUnitHandednessAndShift)
{
    const ImportCase &c = GetParam();
    // Set before the dialog is made, so that its shift box works in this unit from the start.
    ConfigFileHandler::getInstance()->setQString("GlobalUnit", c.globalUnit);
    const QString path = dir.file("p.xyz");
    ASSERT_TRUE(writeAll(path, "10.0 20.0 30.0\n1.0 2.0 3.0\n1.0 2.0 3.0\n"));
    CoordFileImportDialog dialog;
    ASSERT_EQ(dialog.readFile2GUI(path), 3);
    dialog.cb_importunit->setCurrentIndex(c.unit);
    // As the user types it, in the unit shown.
    dialog.sp_shiftX->QDoubleSpinBox::setValue(c.shiftShown);
    ASSERT_EQ(dialog.importFile(path, ktdefs::COORDSYSTEM(c.system)), 3);
    EXPECT_LT(
        distance(dialog.getPositions().first(), point(c.expected[0], c.expected[1], c.expected[2])),
        1e-9);
    // The configuration is one object for the whole process, so the next tests would otherwise
    // inherit this unit.
    ConfigFileHandler::getInstance()->setQString("GlobalUnit", "meter");
}

// The first line of the file, 10 20 30, is the one compared. 10 feet are 10 * 0.3048 = 3.048 m, a
// survey foot is 1200 / 3937 m, and a shift of 1 typed in millimetres moves x from 10 to 10.001.
const ImportCase kImports[] = {
    {"metres", 0, 0, 0, "meter", {10, 20, 30}},
    {"left_handed", 0, 1, 0, "meter", {20, 10, 30}},
    {"feet", 4, 0, 0, "meter", {3.048, 6.096, 9.144}},
    {"us_survey_feet",
     6,
     0,
     0,
     "meter",
     {10 * 1200.0 / 3937, 20 * 1200.0 / 3937, 30 * 1200.0 / 3937}},
    {"shift_in_metres", 0, 0, 1, "meter", {11, 20, 30}},
    {"shift_in_millimetres", 0, 0, 1, "millimeter", {10.001, 20, 30}},
};

INSTANTIATE_TEST_SUITE_P(Settings, CoordImportSettings, ::testing::ValuesIn(kImports),
                         vyxtest::CaseName());

class CoordDialog : public ::testing::Test
{
protected:
    TempFolder dir;
};

// The steps build on each other: the boxes keep their state from one import to the next, and an
// import refused for its roles leaves the dialog usable. In each box entry 0 is no role, 1 Name, 2
// X, 3 Y and 4 Z.
TEST_F(CoordDialog, RoleBoxesChooseTheColumnsAndCatchMistakes)
{
    const QString path = dir.file("p.cor");
    ASSERT_TRUE(writeAll(path, "P1 1.0 2.0 3.0\nP2 4.0 5.0 6.0\n"));
    CoordFileImportDialog dialog;
    ASSERT_EQ(dialog.readFile2GUI(path), 2);
    QTableWidget *table = dialog.tw_columnOrder;
    ASSERT_EQ(table->columnCount(), 4);
    // The role boxes fill the table's row 0, so the rows of the file start at row 1.
    auto role = [&](int column) { return qobject_cast<QComboBox *>(table->cellWidget(0, column)); };
    EXPECT_EQ(role(0)->currentText(), "Name");
    EXPECT_EQ(role(3)->currentText(), "Z-coordinates");
    EXPECT_EQ(role(0)->count(), 5);

    // Z on two columns.
    role(0)->setCurrentIndex(4);
    auto twice = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_EQ(dialog.importFile(path), 0);
    EXPECT_TRUE(twice->text.contains("twice")) << twice->text.toStdString();

    // No Z at all.
    role(0)->setCurrentIndex(0);
    role(3)->setCurrentIndex(0);
    auto missing = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_EQ(dialog.importFile(path), 0);
    EXPECT_TRUE(missing->text.contains("missing axis")) << missing->text.toStdString();

    // X and Y exchanged through the boxes.
    role(3)->setCurrentIndex(4);
    // Column 1 becomes Y and column 2 X, so P1 1.0 2.0 3.0 is read as (2, 1, 3). Column 0 still
    // has no role, which is why both names come back empty.
    role(1)->setCurrentIndex(3);
    role(2)->setCurrentIndex(2);
    ASSERT_EQ(dialog.importFile(path), 2);
    EXPECT_LT(distance(dialog.getPositions().first(), point(2, 1, 3)), 1e-12);
    EXPECT_EQ(dialog.getNames(), (QStringList{"", ""}));
}

TEST_F(CoordDialog, RowsBeyondThePreviewAreImportedUpToTheLimit)
{
    QByteArray content;
    for (int i = 0; i < 800; ++i)
        content += QByteArray::number(i) + ".5 1.5 2.5\n";
    const QString path = dir.file("many.xyz");
    ASSERT_TRUE(writeAll(path, content));
    CoordFileImportDialog dialog;
    dialog.setMaxRows(600);
    // The limit is reported while reading, so the message has to be awaited here and not at the
    // import.
    auto limit = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    ASSERT_EQ(dialog.readFile2GUI(path), 600);
    EXPECT_TRUE(limit->text.contains("600")) << limit->text.toStdString();
    // One more than the preview rows, for the row of role boxes; the import below still takes all
    // 600 lines.
    EXPECT_EQ(dialog.tw_columnOrder->rowCount(), CoordFileImportDialog::kPreviewRows + 1);
    ASSERT_EQ(dialog.importFile(path), 600);
    EXPECT_LT(distance(dialog.getPositions().last(), point(599.5, 1.5, 2.5)), 1e-12);
}

TEST_F(CoordDialog, ShownDialogImportsWhenImportIsPressed)
{
    const QString path = dir.file("p.xyz");
    ASSERT_TRUE(writeAll(path, "1.0 2.0 3.0\n4.0 5.0 6.0\n"));
    // importCoordFile blocks in its modal dialog, so the user's actions run from this callback
    // inside it. An ASSERT that fails here leaves only the callback, not the test.
    auto shown = guitest::answerNextModal([path](QWidget *w) {
        auto *dialog = qobject_cast<CoordFileImportDialog *>(w);
        ASSERT_TRUE(dialog);
        EXPECT_FALSE(dialog->pb_import->isEnabled());
        dialog->le_fpath->setText(path);
        // A separator chosen by hand re-reads the file and enables Import.
        dialog->cb_colSeperator->setCurrentIndex(2);
        ASSERT_TRUE(dialog->pb_import->isEnabled());
        // Millimetres: 4.0 in the file becomes 0.004 m.
        dialog->cb_importunit->setCurrentIndex(2);
        QTest::mouseClick(dialog->pb_import, Qt::LeftButton);
    });
    // Old entries in the lists show that the import replaces what it is given: 2 positions come
    // back, not 3.
    QList<cv::Mat_<double>> positions{cv::Mat_<double>::zeros(4, 1)};
    QList<cv::Mat_<double>> normals;
    QStringList names{"stale"};
    EXPECT_EQ(CoordFileImportDialog::importCoordFile(QString(), positions, names, normals, 500), 2);
    EXPECT_TRUE(shown->seen);
    ASSERT_EQ(positions.size(), 2);
    EXPECT_LT(distance(positions[1], point(0.004, 0.005, 0.006)), 1e-12);
    EXPECT_EQ(names, (QStringList{"", ""}));
    EXPECT_TRUE(normals.isEmpty());
}

TEST_F(CoordDialog, AbortLeavesTheListsEmpty)
{
    auto shown = guitest::answerNextModal([](QWidget *w) {
        auto *dialog = qobject_cast<CoordFileImportDialog *>(w);
        ASSERT_TRUE(dialog);
        QTest::mouseClick(dialog->pb_abort, Qt::LeftButton);
    });
    QList<cv::Mat_<double>> positions{cv::Mat_<double>::zeros(4, 1)}, normals;
    QStringList names{"stale"};
    EXPECT_EQ(CoordFileImportDialog::importCoordFile(dir.path(), positions, names, normals, 500),
              0);
    EXPECT_TRUE(shown->seen);
    EXPECT_TRUE(positions.isEmpty());
    EXPECT_TRUE(names.isEmpty());
}

TEST_F(CoordDialog, UnreadableDrawingIsReported)
{
    const QString path = dir.file("broken.dxf");
    ASSERT_TRUE(writeAll(path, "not a drawing"));
    CoordFileImportDialog dialog;
    EXPECT_EQ(dialog.readDWG2GUI(path), 0);
    EXPECT_FALSE(dialog.l_feedback->text().isEmpty());
    EXPECT_EQ(dialog.tw_columnOrder->rowCount(), 0);
    // The user reads why, as the converter said it.
    QList<std::shared_ptr<Element>> elements;
    ktdefs::DrawingImportReport report;
    // The converter is called directly on the same file to get its error text, so the check does
    // not depend on the wording.
    ASSERT_FALSE(ktdefs::readDwgDxf(path, elements, report));
    ASSERT_FALSE(report.error.isEmpty());
    EXPECT_TRUE(dialog.l_feedback->text().contains(report.error))
        << dialog.l_feedback->text().toStdString();
}

// ----------------------------------------------------- geodetic points

class GeodeticImport : public OpenProjectTest
{
};

TEST_F(GeodeticImport, PointsOfAFileBecomeGeodeticPointsAndFitTheGrid)
{
    open();
    const QString path = dir.file("control.cor");
    ASSERT_TRUE(writeAll(path, "GP1 123.4 56.7 8.9\nGP2 123.4 56.7 8.9\nGP3 123.4 56.7 8.9\n"));
    EXPECT_EQ(pm()->importGeodeticPoints(path), 3);
    QStringList names;
    for (const auto &e : model->getElementsOfType(ElementType::GeodeticPoint)) {
        names << e->getName();
        EXPECT_TRUE(e->hasAncestor(pm()->getRegistrationElement()));
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"GP1", "GP2", "GP3"}));
    const auto grid = only<ElementGrid>(ElementType::Grid);
    ASSERT_TRUE(grid);
    // The three points are equal, yet the origin is not their place: x 123.4 gives 125 and y 56.7
    // gives 55, the nearest multiples of 5, and the height 4 lies below their 8.9.
    EXPECT_LT(distance(grid->getOrigin(), point(125, 55, 4)), 1e-9);
}

TEST_F(GeodeticImport, FileWithoutPointsIsReported)
{
    open();
    const QString path = dir.file("empty.cor");
    // Two columns cannot hold three coordinates, so no row qualifies.
    ASSERT_TRUE(writeAll(path, "only two\n"));
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_EQ(pm()->importGeodeticPoints(path), 0);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(model->getElementsOfType(ElementType::GeodeticPoint).isEmpty());
}

} // namespace
