/*
 * Drives the transform dialog against an open project and checks the motion it fits between a
 * reference table and a scan table, along with table editing, the pairing search and the apply
 * step. Most tests fill both tables, run the calculation, then read the spin boxes, the delta
 * table and the motion kept in the dialog's element. A good calculation enables the align button,
 * and applying uses that same element, so calculating has to come first. Cell text depends on the
 * shared GlobalUnit setting, which the fixture puts to meter before it builds the dialog.
 */
#include "dialogs/TransformCalculator.h"

#include "ConstellationTask.h"
#include "GuiTestSupport.h"
#include "ProjectOperationsFixture.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixMotions.h"
#include "widgets/CoordFileImportDialog.h"
#include "widgets/QMetricDoubleSpinBox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cmath>

namespace {

using namespace projectfixture;

std::shared_ptr<ConfigFileHandler> cfg()
{
    return ConfigFileHandler::getInstance();
}

QList<cv::Mat_<double>> cloud(const QList<std::array<double, 3>> &xyz)
{
    QList<cv::Mat_<double>> points;
    for (const auto &p : xyz)
        points << cv::Mat_<double>(point(p[0], p[1], p[2]));
    return points;
}

// A 10 by 8 rectangle plus its centre. The uneven heights keep the points off any common line or
// plane, so a fit is held in all directions.
const QList<std::array<double, 3>> kSquare = {
    {0, 0, 0}, {10, 0, 1}, {10, 8, 2}, {0, 8, 0.5}, {5, 4, 3}};

// Picks a context-menu entry as soon as the menu pops up.
void chooseFromMenu(const QString &entry)
{
    // The timer only fires once an event loop runs, so this has to be armed before the menu is
    // opened. A failed ASSERT in here leaves the lambda, not the test.
    QTimer::singleShot(50, [entry] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction *action : menu->actions()) {
            if (action->text() == entry) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        }
        // With no matching entry the menu is closed, so that it does not stay open and hold up the
        // test; the caller's own checks then show that nothing happened.
        menu->close();
    });
}

class Calculator : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        // Set before the dialog exists, so its tables start out in metres whatever unit an earlier
        // test left behind.
        cfg()->setQString("GlobalUnit", "meter");
        open();
        calc = std::make_unique<TransformCalculator>(&pm()->session());
        calc->resize(1000, 800);
    }
    void TearDown() override
    {
        // The dialog was given a pointer to the session, so it goes before the base class tears
        // the project down.
        calc.reset();
        OpenProjectTest::TearDown();
    }

    // Replaces the rows of both tables, so a test can call it again with other clouds. The empty
    // lists mean that no point names are given.
    void fill(const QList<cv::Mat_<double>> &ref, const QList<cv::Mat_<double>> &scan)
    {
        calc->setTablePoints(calc->refModel_, ref, {});
        calc->setTablePoints(calc->scanModel_, scan, {});
    }

    void contextMenu(QTableView *table, int row, const QString &entry)
    {
        // A negative row aims 2 pixels above the bottom of the viewport, which is empty space
        // while the table is short. Other rows are hit 2 pixels below their upper edge.
        const int y =
            row < 0 ? table->viewport()->height() - 2 : table->rowViewportPosition(row) + 2;
        chooseFromMenu(entry);
        emit table->customContextMenuRequested(QPoint(5, y));
    }

    // A missing item gives an empty string, so a wrong row count shows up as a failed comparison
    // instead of a null access.
    QString cell(QStandardItemModel *model, int row, int column)
    {
        return model->item(row, column) ? model->item(row, column)->text() : QString();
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
        // Checked here so that a wrong handle layout is reported by the helper and not only as a
        // puzzling failure in an apply test.
        EXPECT_EQ(top->computeViewDirection(), 1);
        model->addElement(top, false);
        return top;
    }

    std::unique_ptr<TransformCalculator> calc;
};

// ---------------------------------------------------------------- calculation

struct CalcCase
{
    const char *name;
    // Index into the transformation type combo box.
    int type;
    double scale;
    // Subtracted after scaling, so the motion expected from cloud to reference has the opposite
    // sign.
    double shift[3];
    bool helmert;
    double expect[3];
    double expectScale;
    // When false, only a large residual is checked, and expect and expectScale are not compared.
    bool zeroResiduals;
};

class Calculation : public Calculator, public ::testing::WithParamInterface<CalcCase>
{
};

// Derives the reference from the cloud by a known scale and shift, then expects the dialog to find
// it again. In the Shift case the cloud point (10, 0, 1) becomes (9, -2, -2), so the result must
// be -1, -2, -3.
TEST_P(Calculation, GivesTheMotionFromCloudToReference)
{
    const CalcCase &c = GetParam();
    QList<cv::Mat_<double>> scan = cloud(kSquare), ref;
    for (const auto &p : scan)
        ref << cv::Mat_<double>(point(p(0) * c.scale - c.shift[0], p(1) * c.scale - c.shift[1],
                                      p(2) * c.scale - c.shift[2]));
    fill(ref, scan);
    calc->cb_transformationType->setCurrentIndex(c.type);
    calc->cb_Helmert->setChecked(c.helmert);
    ASSERT_TRUE(calc->onCalculate());
    EXPECT_TRUE(calc->pb_align->isEnabled());
    ASSERT_EQ(calc->deltaModel_->rowCount(), 5);
    double largest = 0;
    for (int row = 0; row < 5; ++row)
        largest = std::max(largest, std::abs(calc->deltaModel_->item(row, 0)->text().toDouble()));
    // Doubling the cloud moves the corner (0, 0, 0) about 6.5 further from the centroid, far above
    // the 0.1 limit. The return skips the parameter checks, which have no exact answer here.
    if (!c.zeroResiduals) {
        // A rigid model cannot take up a scale.
        EXPECT_GT(largest, 0.1);
        return;
    }
    EXPECT_LT(largest, 1e-3);
    EXPECT_LT(calc->sp_rms->metricValue(), 1e-4);
    EXPECT_NEAR(calc->sp_X->metricValue(), c.expect[0], 1e-4);
    EXPECT_NEAR(calc->sp_Y->metricValue(), c.expect[1], 1e-4);
    EXPECT_NEAR(calc->sp_Z->metricValue(), c.expect[2], 1e-4);
    EXPECT_NEAR(calc->sp_scale->value(), c.expectScale, 1e-6);
    // Only the last case, with index 4, gets here. Its second and third residual columns must be
    // exactly zero, not just small.
    if (c.type > 2) {
        for (int row = 0; row < 5; ++row) {
            EXPECT_DOUBLE_EQ(calc->deltaModel_->item(row, 1)->text().toDouble(), 0);
            EXPECT_DOUBLE_EQ(calc->deltaModel_->item(row, 2)->text().toDouble(), 0);
        }
    }
    EXPECT_FALSE(calc->element()->getMotion().empty());
}

// The two scale cases use the same data and differ in the type: index 2 absorbs the factor, index
// 1 cannot. The flat case keeps a height shift of 3 out of the result. The last case expects zeros
// in the shift boxes although the data is shifted, while its residuals still vanish. The names
// become test name suffixes, so they must stay unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Examples, Calculation,
    ::testing::Values(CalcCase{"Identity", 1, 1, {0, 0, 0}, true, {0, 0, 0}, 1, true},
                      CalcCase{"Shift", 1, 1, {1, 2, 3}, true, {-1, -2, -3}, 1, true},
                      CalcCase{"ScaleWith3DScale", 2, 2, {0, 0, 0}, true, {0, 0, 0}, 2, true},
                      CalcCase{"ScaleWith3D", 1, 2, {0, 0, 0}, true, {0, 0, 0}, 1, false},
                      CalcCase{"FlatIgnoresHeights", 0, 1, {1, 2, 3}, true, {-1, -2, 0}, 1, true},
                      CalcCase{
                          "NonlinearWithoutHelmert", 4, 1, {1, 2, 3}, false, {0, 0, 0}, 1, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Calculator, IdentityHasZeroSigmas)
{
    fill(cloud(kSquare), cloud(kSquare));
    ASSERT_TRUE(calc->onCalculate());
    EXPECT_NEAR(calc->sp_sigma0->value(), 0, 1e-4);
    EXPECT_NEAR(calc->sp_sX->metricValue(), 0, 1e-4);
    EXPECT_NEAR(calc->sp_sKappa->value(), 0, 1e-4);
}

// Points on one line leave a turn about the line free; the result used to be
// taken and could reach the project motion.
TEST_F(Calculator, CollinearPointsAreRefused)
{
    // A good result comes first, so the checks at the end prove that the refusal clears it; on a
    // fresh dialog they would pass anyway.
    fill(cloud(kSquare), cloud(kSquare));
    ASSERT_TRUE(calc->onCalculate());
    ASSERT_TRUE(calc->pb_align->isEnabled());
    const auto line = cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}});
    fill(line, line);
    EXPECT_FALSE(calc->onCalculate());
    EXPECT_FALSE(calc->pb_align->isEnabled());
    EXPECT_TRUE(calc->element()->getMotion().empty());
    EXPECT_EQ(calc->deltaModel_->rowCount(), 0);
}

// Rows pair up by position: seven reference rows against four scan rows give four pairs, and the
// surplus rows are ignored.
TEST_F(Calculator, OnlyTheRowsBothTablesHaveTakePart)
{
    QList<std::array<double, 3>> many = kSquare;
    many << std::array<double, 3>{100, 100, 100} << std::array<double, 3>{-50, 3, 1};
    fill(cloud(many), cloud(kSquare).mid(0, 4));
    ASSERT_TRUE(calc->onCalculate());
    EXPECT_EQ(calc->deltaModel_->rowCount(), 4);
}

TEST_F(Calculator, TooFewPairsChangeNothing)
{
    fill(cloud(kSquare), cloud(kSquare));
    ASSERT_TRUE(calc->onCalculate());
    // Leaves two pairs, which is too few. The rows are taken from the model directly, not through
    // the Remove entry, which would itself withdraw the result. Unlike the collinear case, this
    // refusal keeps the earlier result.
    calc->scanModel_->removeRows(2, 3);
    EXPECT_FALSE(calc->onCalculate());
    EXPECT_TRUE(calc->pb_align->isEnabled());
    EXPECT_EQ(calc->deltaModel_->rowCount(), 5);
}

// ---------------------------------------------------------------- pairing search

TEST_F(Calculator, SearchPairsShuffledPointsAndCalculates)
{
    QList<std::array<double, 3>> ref = {{0, 0, 0},   {12, 1, 0.5}, {3, 17, 1},
                                        {20, 22, 2}, {-8, 9, 0.2}, {15, -6, 1.5}};
    const cv::Mat shift = pose(0.3, 5, -2, 1);
    QList<cv::Mat_<double>> scan;
    // The cloud is the reference moved by the inverse pose and listed backwards, so scan row 0
    // belongs to reference row 5. Pairing by position would fail, and the search has to find the
    // order.
    for (int i = ref.size() - 1; i >= 0; --i)
        scan << cv::Mat_<double>(cv::invertMotion(shift) * point(ref[i][0], ref[i][1], ref[i][2]));
    fill(cloud(ref), scan);
    calc->sp_maxdiffauto->setValue(0.5);
    calc->onFindConstellation();
    ASSERT_EQ(calc->refModel_->rowCount(), calc->scanModel_->rowCount());
    ASSERT_GE(calc->refModel_->rowCount(), 3);
    // No onCalculate() call is made here; the search must have run the calculation itself.
    EXPECT_TRUE(calc->pb_align->isEnabled());
    EXPECT_LT(calc->sp_rms->metricValue(), 1e-3);
}

TEST_F(Calculator, SecondPressStopsTheSearchWithoutAMessage)
{
    // The fixed seed gives the same clouds in each run. Two unrelated sets of 400 points and a
    // tight tolerance are there to keep the search busy until the timer fires.
    cv::RNG rng(7);
    QList<cv::Mat_<double>> ref, scan;
    for (int i = 0; i < 400; ++i) {
        ref << cv::Mat_<double>(point(rng.uniform(0., 100.), rng.uniform(0., 100.), 0));
        scan << cv::Mat_<double>(point(rng.uniform(0., 100.), rng.uniform(0., 100.), 0));
    }
    fill(ref, scan);
    // This small calculation enables the align button, so the last check has something to see
    // withdrawn. The big clouds are then put back.
    fill(cloud(kSquare), cloud(kSquare));
    ASSERT_TRUE(calc->onCalculate());
    fill(ref, scan);
    calc->sp_maxdiffauto->setValue(0.001);
    bool wasRunning = false;
    // Fires while the first onFindConstellation() call is still in progress, so the call inside
    // acts as the second press. If the search is already over, wasRunning stays false and the test
    // fails instead of passing without having tested the stop.
    QTimer::singleShot(20, [&] {
        wasRunning = ConstellationTask::getInstance()->isRunning();
        if (wasRunning)
            calc->onFindConstellation();
    });
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); }, 3000);
    calc->onFindConstellation();
    // Gives a late message box time to appear before seen is checked.
    QTest::qWait(100);
    EXPECT_TRUE(wasRunning) << "the search ended before the second press";
    EXPECT_FALSE(seen->seen);
    EXPECT_EQ(calc->refModel_->rowCount(), 400);
    EXPECT_EQ(calc->scanModel_->rowCount(), 400);
    // The calculation before the search cannot be applied to the new element.
    EXPECT_FALSE(calc->pb_align->isEnabled());
}

// ---------------------------------------------------------------- tables

TEST_F(Calculator, AddPointEnablesTheSearchAndKeepsTheUnitFormat)
{
    // Only two pairs exist at first, so the search button is off; the third scan row added below
    // makes it available.
    fill(cloud(kSquare).mid(0, 3), cloud(kSquare).mid(0, 2));
    calc->onImportPoint3D(); // the project has no points: tables unchanged
    EXPECT_EQ(calc->scanModel_->rowCount(), 2);
    EXPECT_FALSE(calc->pb_find->isEnabled());
    contextMenu(calc->tw_scanxyz, -1, "Add Point");
    ASSERT_EQ(calc->scanModel_->rowCount(), 3);
    EXPECT_EQ(cell(calc->scanModel_, 2, 0), "New|3");
    EXPECT_EQ(cell(calc->scanModel_, 2, 1), "0.0000");
    EXPECT_TRUE(calc->pb_find->isEnabled());
    EXPECT_TRUE(calc->pb_calc->isEnabled());

    // New rows follow the unit in force when they are added: four decimals in metres, one in
    // millimetres, which is the same step of 0.1 mm.
    cfg()->setQString("GlobalUnit", "millimeter");
    contextMenu(calc->tw_scanxyz, -1, "Add Point");
    EXPECT_EQ(cell(calc->scanModel_, 3, 0), "New|4");
    EXPECT_EQ(cell(calc->scanModel_, 3, 1), "0.0");
    cfg()->setQString("GlobalUnit", "meter");
}

TEST_F(Calculator, RemoveAfterCalculationWithdrawsTheResult)
{
    fill(cloud(kSquare), cloud(kSquare));
    ASSERT_TRUE(calc->onCalculate());
    // Removing a row moves those below it up, so later pairs no longer match the calculated ones
    // and the old result must go.
    contextMenu(calc->tw_refxyz, 0, "Remove");
    EXPECT_EQ(calc->refModel_->rowCount(), 4);
    EXPECT_FALSE(calc->pb_align->isEnabled());
    EXPECT_EQ(calc->deltaModel_->rowCount(), 0);
    EXPECT_TRUE(calc->element()->getMotion().empty());
}

TEST_F(Calculator, RemoveOnASortedTableRemovesTheRowShown)
{
    calc->setTablePoints(calc->scanModel_, cloud(kSquare), {"b", "d", "a", "e", "c"});
    // Sorting changes only the view: its row 0 shows "a", which is row 2 in the model. Using the
    // view row as a model row would remove "b" instead.
    calc->tw_scanxyz->sortByColumn(0, Qt::AscendingOrder);
    contextMenu(calc->tw_scanxyz, 0, "Remove");
    QStringList names;
    for (int row = 0; row < calc->scanModel_->rowCount(); ++row)
        names << cell(calc->scanModel_, row, 0);
    EXPECT_EQ(names, QStringList({"b", "d", "e", "c"}));
}

TEST_F(Calculator, UnitSwitchRewritesCellsAndHeaders)
{
    fill(cloud({{1.2345, 0, 0}}), {});
    EXPECT_EQ(calc->refModel_->headerData(1, Qt::Horizontal).toString(), "X [m]");
    // The cells must change as soon as the setting does; no event loop runs before the checks.
    cfg()->setQString("GlobalUnit", "millimeter");
    EXPECT_EQ(cell(calc->refModel_, 0, 1), "1234.5");
    EXPECT_EQ(calc->refModel_->headerData(1, Qt::Horizontal).toString(), "X [mm]");
    cfg()->setQString("GlobalUnit", "meter");
    EXPECT_EQ(cell(calc->refModel_, 0, 1), "1.2345");
}

TEST_F(Calculator, CopyPutsTheSelectedCloudRowsOnTheClipboard)
{
    calc->setTablePoints(calc->scanModel_, cloud({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}),
                         {"p1", "p2", "p3"});
    calc->tw_scanxyz->selectRow(0);
    // Select without Clear adds row 2 to the selection, leaving a gap at p2 that must not be
    // copied.
    calc->tw_scanxyz->selectionModel()->select(calc->tw_scanxyz->model()->index(2, 0),
                                               QItemSelectionModel::Select |
                                                   QItemSelectionModel::Rows);
    // Emptied first, so that text left from earlier cannot satisfy the check.
    QApplication::clipboard()->clear();
    QTest::keyClick(calc->tw_scanxyz, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(),
              "p1\t1.0000\t2.0000\t3.0000\np3\t7.0000\t8.0000\t9.0000");
}

TEST_F(Calculator, ExportedPointsReadBackThroughTheCoordinateImport)
{
    calc->setTablePoints(calc->refModel_, cloud({{1.5, 2, 3}, {4, 5.25, 6}, {7, 8, 9.125}}),
                         {"A", "B", "C"});
    const QString path = dir.file("points.txt");
    auto seen = guitest::answerNextModal([&path](QWidget *w) {
        auto *files = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(files, nullptr);
        files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
        // accept() is protected in QFileDialog but public in QDialog, hence the cast.
        static_cast<QDialog *>(files)->accept();
    });
    contextMenu(calc->tw_refxyz, 0, "Export Scan points");
    EXPECT_TRUE(seen->seen);
    QList<cv::Mat_<double>> positions, normals;
    QStringList names;
    ASSERT_EQ(CoordFileImportDialog::importCoordFile(path, positions, names, normals, 500), 3);
    EXPECT_EQ(names, QStringList({"A", "B", "C"}));
    EXPECT_LT(distance(positions[1], point(4, 5.25, 6)), 1e-9);
}

TEST_F(Calculator, ArrowsMoveRowsAndStopAtTheEnds)
{
    calc->setTablePoints(calc->refModel_, cloud({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}),
                         {"a", "b", "c"});
    calc->tw_refxyz->selectRow(0);
    ASSERT_TRUE(calc->pb_ref_up->isEnabled());
    QTest::mouseClick(calc->pb_ref_up, Qt::LeftButton);
    // The top row cannot move up, so the click changes nothing.
    EXPECT_EQ(cell(calc->refModel_, 0, 0), "a");
    QTest::mouseClick(calc->pb_ref_do, Qt::LeftButton);
    EXPECT_EQ(cell(calc->refModel_, 0, 0), "b");
    EXPECT_EQ(cell(calc->refModel_, 1, 0), "a");
    // The selection moves along with the row, so repeated clicks keep moving the same point.
    EXPECT_EQ(calc->tw_refxyz->selectionModel()->selectedRows().first().row(), 1);
    calc->tw_refxyz->selectRow(2);
    QTest::mouseClick(calc->pb_ref_do, Qt::LeftButton);
    EXPECT_EQ(cell(calc->refModel_, 2, 0), "c");
}

TEST_F(Calculator, ProjectPointsAreListedByKind)
{
    auto hp = std::dynamic_pointer_cast<ElementHeightPoint>(
        ElementFactory::getInstance()->createElement(ElementType::HeightPoint));
    hp->setName("HP");
    hp->setNumber(7);
    hp->setPoint3d(point(1, 2, 3));
    model->addElement(hp, false);
    // Gets no global position, so it must be left out: three elements in the project, but two rows
    // in the table.
    auto unplaced = std::dynamic_pointer_cast<ElementFeature>(
        ElementFactory::getInstance()->createElement(ElementType::TargetFeature));
    unplaced->setName("nowhere");
    model->addElement(unplaced, false);
    auto placed = std::dynamic_pointer_cast<ElementFeature>(
        ElementFactory::getInstance()->createElement(ElementType::TargetFeature));
    placed->setName("T1");
    placed->setGlobalPosition(point(4, 5, 6));
    model->addElement(placed, false);

    QTest::mouseClick(calc->pb_updatepoints, Qt::LeftButton);
    ASSERT_EQ(calc->scanModel_->rowCount(), 2);
    EXPECT_EQ(cell(calc->scanModel_, 0, 0), "HP|7");
    EXPECT_EQ(cell(calc->scanModel_, 1, 0), placed->getName());

    calc->cb_targets->setChecked(false);
    calc->onImportPoint3D();
    EXPECT_EQ(calc->scanModel_->rowCount(), 1);
}

// ---------------------------------------------------------------- apply

TEST_F(Calculator, ApplyRefusesWithoutATopView)
{
    fill(cloud(kSquare), cloud(kSquare));
    ASSERT_TRUE(calc->onCalculate());
    // Armed before onApply(), because the message box holds that call until it is answered.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    calc->onApply();
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(model->getElementsOfType(ElementType::Transform).isEmpty());
}

TEST_F(Calculator, RealignmentInvertsOnceAndWritesTheProtocol)
{
    auto top = addTopView();
    QList<cv::Mat_<double>> scan = cloud(kSquare), ref;
    for (const auto &p : scan)
        ref << cv::Mat_<double>(point(p(0) - 1, p(1) - 2, p(2) - 3));
    fill(ref, scan);
    ASSERT_TRUE(calc->onCalculate());
    // Cloned because copies of a cv::Mat share their data, and a change made in place by the apply
    // step would otherwise alter this value too.
    const cv::Mat calculated = calc->element()->getMotion().clone();

    QTest::mouseClick(calc->pb_align, Qt::LeftButton);
    auto element = calc->element();
    EXPECT_LT(cv::norm(element->getMotion(), cv::invertMotion(calculated)), 1e-9);
    EXPECT_TRUE(model->getElementsOfType(ElementType::Transform).contains(element));
    EXPECT_TRUE(element->isSelected());
    EXPECT_DOUBLE_EQ(element->getAScale(), 20.0);
    EXPECT_EQ(element->getProjection(), top->getProjection());

    // Inverting a second time would bring back the calculated motion, so a repeated apply must
    // leave the element as it is.
    calc->onApply();
    EXPECT_LT(cv::norm(element->getMotion(), cv::invertMotion(calculated)), 1e-9);

    const QStringList lines = QString::fromUtf8(readAll(calc->protocolPath())).split('\n');
    // One header, five pairs, 14 summary lines, and the empty piece that split() leaves after the
    // final newline.
    ASSERT_EQ(lines.size(), 1 + 5 + 14 + 1) << calc->protocolPath().toStdString();
    EXPECT_TRUE(lines[0].startsWith("Reference system:\tID\tX\tY\tZ\tPointcloud system:"));
    EXPECT_EQ(lines[1].split('\t').size(), 13);
    // The protocol gives the motion as calculated, -1 in X, and not the inverse stored in the
    // element, which would give +1.
    EXPECT_EQ(lines[7], "X [m]:\t-1.0000\t0.0000");
    EXPECT_EQ(lines[17], "Transformation:\t3D");
    EXPECT_TRUE(lines[18].startsWith("Transformation Motion:\t"));
    EXPECT_TRUE(lines[19].startsWith("New Project Motion:\t"));
    EXPECT_TRUE(lines.last().isEmpty());
}

TEST_F(Calculator, ResamplingQueuesAJobForTheNewProject)
{
    addTopView();
    QList<cv::Mat_<double>> scan = cloud(kSquare), ref;
    for (const auto &p : scan)
        ref << cv::Mat_<double>(point(2 * p(0), 2 * p(1), 2 * p(2)));
    fill(ref, scan);
    calc->cb_transformationType->setCurrentIndex(2);
    EXPECT_TRUE(calc->cb_newProject->isChecked());
    ASSERT_TRUE(calc->onCalculate());
    cfg()->setQString("ScanSourcePath", dir.path());
    QString proposed;
    const QString chosen = dir.file("NewSite");
    auto seen = guitest::answerNextModal([&](QWidget *w) {
        auto *files = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(files, nullptr);
        auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        // The proposed name is read before it is overwritten, so both the suggestion and the
        // chosen path can be checked.
        proposed = name->text();
        name->setText(chosen);
        static_cast<QDialog *>(files)->accept();
    });
    QTest::mouseClick(calc->pb_align, Qt::LeftButton);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(proposed, "Site_transformed.ktp");
    auto element = calc->element();
    // The name was typed without an extension, so the dialog has to add .ktp itself.
    EXPECT_EQ(element->getOutputFile(), chosen + ".ktp");
    EXPECT_TRUE(element->isProcessable());
    EXPECT_EQ(element->getFlags(), 0x100u);
    EXPECT_EQ(element->getInputFiles(), QStringList({indexPath}));
    EXPECT_EQ(element->getVYXx(), pm()->getVYXx());
    EXPECT_EQ(element->getKtpFileHandler(), pm()->getKtpHandler());
    EXPECT_EQ(element->geodetics.size(), 5);
    EXPECT_TRUE(model->getElementsOfType(ElementType::Transform).contains(element));
    // Unlike the realignment above, queuing the job leaves no protocol file at this point.
    EXPECT_FALSE(QFile::exists(calc->protocolPath()));
}

} // namespace
