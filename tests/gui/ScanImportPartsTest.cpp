// The parts of the scan import on their own: the process budget, the blocks,
// safe scan names, the scan rows, the busy indicator and the new-project
// import dialog.

#include "ImportHelper.h"
#include "ImportProcessPlanner.h"
#include "ScanImportFixture.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsLists.h"
#include "import/ImportDlg.h"
#include "import/MVCImportHelper.h"
#include "import/ScanRepresentationWidget.h"
#include "mvc/MVCBase.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/QExpanderWidget.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMultiComboBox.h"
#include "widgets/QProgressIndicator.h"

#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

using scanimport::OpenProject;

// ---- the process budget ---------------------------------------------------

struct BudgetCase
{
    const char *name;
    int scans;
    // Grid points of the largest scan; 0 means the size is unknown.
    qint64 largestPoints;
    qint64 freeMemory;
    int threads;
    int readerLimit;
    int setting;
    int expected;
};

class ProcessBudget : public ::testing::TestWithParam<BudgetCase>
{
};

// Each case makes one limit the tightest and leaves the others wide. With 6 threads, half the
// processors gives 3, while 10 scans, a reader limit of 48 and a setting of 48 would all allow
// more.
TEST_P(ProcessBudget, IsTheSmallestOfItsLimits)
{
    const BudgetCase &c = GetParam();
    const ImportProcessPlanner::Machine machine{c.freeMemory, c.threads, c.setting};
    EXPECT_EQ(ImportProcessPlanner::budget(c.scans, c.largestPoints, c.readerLimit, machine),
              c.expected);
}

constexpr qint64 kGiB = qint64(1) << 30;

// The memory case works out as 10000 * 5000 * 56 = 2,800,000,000 bytes per process, which fits
// three times into 8 GiB. An unknown size is planned with 4048 MiB, which fits four times into 16
// GiB. The last two cases fix the lower end: without free memory one process remains, but with no
// scans the result is 0, so the minimum of one must not apply there.
INSTANTIATE_TEST_SUITE_P(
    Limits, ProcessBudget,
    ::testing::Values(BudgetCase{"memory_of_a_10000_by_5000_scan", 10, 10000 * 5000, 8 * kGiB, 16,
                                 48, 48, 3},
                      BudgetCase{"half_the_processors", 10, 1000, 64 * kGiB, 6, 48, 48, 3},
                      BudgetCase{"unknown_size_plans_4048_mib", 10, 0, 16 * kGiB, 16, 48, 48, 4},
                      BudgetCase{"reader_limit", 10, 1000, 64 * kGiB, 16, 1, 48, 1},
                      BudgetCase{"setting", 10, 1000, 64 * kGiB, 16, 48, 2, 2},
                      BudgetCase{"fewer_scans", 2, 1000, 64 * kGiB, 16, 48, 48, 2},
                      BudgetCase{"no_free_memory_still_one", 10, 1000, 0, 16, 48, 48, 1},
                      BudgetCase{"no_scans_no_process", 0, 1000, 64 * kGiB, 16, 48, 48, 0}),
    vyxtest::CaseName());

TEST(ProcessBudgetMemory, PlansFiftySixBytesPerGridPoint)
{
    // The product exceeds a 32-bit int, so the calculation has to be done in 64 bits.
    EXPECT_EQ(ImportProcessPlanner::bytesPerProcess(qint64(10000) * 5000), 2800000000LL);
    EXPECT_EQ(ImportProcessPlanner::bytesPerProcess(0), 4244635648LL);
}

// The other importer plans with the same figures and keeps its rule: a
// text grid is read by one process.
TEST(ProcessBudgetShared, TheInProcessImporterKeepsItsOneProcessRule)
{
    ImportHelper import;
    import.maxImporters = 48;
    for (int i = 0; i < 6; ++i) {
        import.scanIndices << i;
        import.scanRows.insert(i, 10);
        import.scanCols.insert(i, 10);
    }
    import.inputFiles = QStringList{"/d/a.e57"};
    // The expected number depends on the machine running the test, so it is calculated here rather
    // than written down. With 100 points a process is planned at 5600 bytes, which keeps changing
    // free memory from being the limit and making the two calls differ.
    const int machine =
        ImportProcessPlanner::budget(6, 100, 48, ImportProcessPlanner::currentMachine());
    EXPECT_EQ(import.determineNumProcessors(), machine);
    import.inputFiles = QStringList{"/d/a.ptx"};
    // Nothing but the file suffix has changed since the check above, so the drop to one process
    // comes from the file type.
    EXPECT_EQ(import.determineNumProcessors(), 1);
}

// ---- blocks ---------------------------------------------------------------

struct RowSetup
{
    const char *name;
    int type;
    const char *file;
};

// One split: the rows in their order of input, the process budget, and the blocks that must
// result.
struct BlockCase
{
    const char *name;
    std::vector<RowSetup> rows;
    int budget;
    const char *expected; // names per block, blocks separated by "|"
};

class Blocks : public OpenProject, public ::testing::WithParamInterface<BlockCase>
{
};

// Checks the grouping and the order of blocks and of names within them. The budget is not a hard
// upper bound on the number of blocks: scans of different types or workspace files stay apart even
// if that takes more blocks than processes.
TEST_P(Blocks, FollowTypesWorkspacesAndTheBudget)
{
    const BlockCase &c = GetParam();
    MVCImportHelper helper(&pm()->session());
    helper.scanIndexFiles = QStringList{indexPath};
    helper.maxImporters = c.budget;
    // A generous machine, so that maxImporters decides: half of 64 threads is 32, and even scans
    // of unknown size would fit 16 times into 64 GiB, far above the largest budget of 3 used here.
    helper.machine = ImportProcessPlanner::Machine{64 * kGiB, 64, 48};
    // Rows holds plain pointers, so this vector keeps the widgets alive until the checks are done.
    std::vector<std::unique_ptr<ScanRepresentationWidget>> owned;
    MVCImportHelper::Rows rows;
    for (const RowSetup &r : c.rows) {
        owned.push_back(std::make_unique<ScanRepresentationWidget>(&pm()->session()));
        ScanRepresentationWidget *row = owned.back().get();
        row->scan_ = std::make_shared<ElementScan>();
        row->scan_->setName(QString::fromLatin1(r.name));
        row->scan_->setRegStatus(REGSTATUS_UNIMPORTED);
        row->scanSourceType = r.type;
        row->inputFile = QString::fromLatin1(r.file);
        rows << row;
    }
    helper.scansToImport = rows.size();
    QStringList blocks;
    for (const MVCImportHelper::Rows &block : helper.subDevideScans(rows)) {
        QStringList names;
        for (const ScanRepresentationWidget *row : block)
            names << row->scan_->getName();
        blocks << names.join(',');
    }
    EXPECT_EQ(blocks.join('|'), QString::fromLatin1(c.expected));
    // The split also gives each scan its output file, beside the index and named after the scan.
    // The converter's target is thus fixed before a process starts.
    for (const ScanRepresentationWidget *row : rows)
        EXPECT_EQ(row->scan_->getOutputFile(),
                  indexFolder() + "/" + row->scan_->getName() + ".vyx");
}

// Five scans of one type on three processes give blocks of two, one and two. With a budget of one,
// the LAS scan still gets a block of its own beside the two PTX scans, and the workspace case
// gives three blocks for its three distinct file names.
INSTANTIATE_TEST_SUITE_P(Splits, Blocks,
                         ::testing::Values(BlockCase{"five_scans_budget_three",
                                                     {{"a", SST_PTX, "/s/a.ptx"},
                                                      {"b", SST_PTX, "/s/b.ptx"},
                                                      {"c", SST_PTX, "/s/c.ptx"},
                                                      {"d", SST_PTX, "/s/d.ptx"},
                                                      {"e", SST_PTX, "/s/e.ptx"}},
                                                     3,
                                                     "b,d|c|a,e"},
                                           BlockCase{"two_types_with_budget_one",
                                                     {{"a", SST_PTX, "/s/a.ptx"},
                                                      {"b", SST_LAS, "/s/b.las"},
                                                      {"c", SST_PTX, "/s/c.ptx"}},
                                                     1,
                                                     "a,c|b"},
                                           BlockCase{"one_block_per_workspace_file",
                                                     {{"a1", SST_FARO, "/s/one.fws"},
                                                      {"b1", SST_FARO, "/s/two.fws"},
                                                      {"a2", SST_FARO, "/s/one.fws"},
                                                      {"b2", SST_FARO, "/s/two.FWS"}},
                                                     1,
                                                     // Another letter case is another file.
                                                     "a1,a2|b2|b1"}),
                         vyxtest::CaseName());

// ---- scan names -----------------------------------------------------------

struct NameCase
{
    const char *name;
    const char *scan;
    const char *safe;
};

class SafeNames : public ::testing::TestWithParam<NameCase>
{
};

// A scan name becomes a file name, so what could lead out of the folder or hide the file has to be
// replaced.
TEST_P(SafeNames, StayInsideTheFolder)
{
    EXPECT_EQ(MVCImportHelper::safeScanName(QString::fromUtf8(GetParam().scan)),
              QString::fromUtf8(GetParam().safe));
}

// Separators and the tab are replaced one for one, but the two leading dots of "../up" share a
// single underscore and the slash gives the second. A name of blanks alone falls back to "Scan",
// so the file name never ends up blank.
INSTANTIATE_TEST_SUITE_P(Names, SafeNames,
                         ::testing::Values(NameCase{"plain", "Scan 001", "Scan 001"},
                                           NameCase{"parent_folder", "../up", "__up"},
                                           NameCase{"separators", "a/b\\c", "a_b_c"},
                                           NameCase{"hidden", ".scan", "_scan"},
                                           NameCase{"empty", "  ", "Scan"},
                                           NameCase{"control", "a\tb", "a_b"}),
                         vyxtest::CaseName());

// ---- scan rows ------------------------------------------------------------

struct StyleCase
{
    const char *name;
    int status;
    const QString *style; // null: the previous style stays
};

class RowStatus : public ::testing::TestWithParam<StyleCase>
{
};

// The bar is full for each status, and the style tells the statuses apart. The text comes from the
// scan itself.
TEST_P(RowStatus, ColoursTheFullBar)
{
    ScanRepresentationWidget row(nullptr);
    row.scan_ = std::make_shared<ElementScan>();
    row.scan_->setRegStatus(GetParam().status);
    // A marker value: it shows whether updateGUI() replaced the style or left it alone, which an
    // initially empty style could not show as clearly.
    row.pb_status->setStyleSheet("previous");
    row.updateGUI(row.scan_);
    EXPECT_EQ(row.pb_status->styleSheet(),
              GetParam().style ? *GetParam().style : QStringLiteral("previous"));
    EXPECT_EQ(row.pb_status->value(), 100);
    EXPECT_EQ(row.pb_status->format(), row.scan_->getRegStatusText());
}

// The cases also fix which bits win in a combination. 0x100 alone gives red, but with bit 0x1
// added, as 0x101, the bar turns white. 0x80 on its own selects no style, so the marker must
// survive.
INSTANTIATE_TEST_SUITE_P(
    Styles, RowStatus,
    ::testing::Values(StyleCase{"none", 0, &ktdefs::STYLE_PROGRESS_RED},
                      StyleCase{"unused", 0x100, &ktdefs::STYLE_PROGRESS_RED},
                      StyleCase{"unused_disabled", 0x101, &ktdefs::STYLE_PROGRESS_WHITE},
                      StyleCase{"unimported_registered", 0x6, &ktdefs::STYLE_PROGRESS_WHITE},
                      StyleCase{"origin_registered", 0x44, &ktdefs::STYLE_PROGRESS_GREEN},
                      StyleCase{"gps", 0x20, &ktdefs::STYLE_PROGRESS_PURPLE},
                      StyleCase{"extern", 0x8, &ktdefs::STYLE_PROGRESS_GREEN},
                      StyleCase{"virtual_only", 0x80, nullptr}),
    vyxtest::CaseName());

TEST(RowContent, ShowsSizeTypeAndOnlyItsOwnScan)
{
    ScanRepresentationWidget row(nullptr);
    auto scan = std::make_shared<ElementScan>();
    scan->setName("North");
    // Before its scan is set the row ignores every element.
    row.updateGUI(scan);
    EXPECT_NE(row.le_scanname->text(), QStringLiteral("North"));
    row.scan_ = scan;
    // The row's own scan is already called North but has not been shown yet. If another element's
    // update made the row refresh, the name would appear here.
    row.updateGUI(std::make_shared<ElementScan>());
    EXPECT_NE(row.le_scanname->text(), QStringLiteral("North"));

    // The text puts columns before rows, so 5000 rows and 10000 columns read "10000 x 5000".
    scan->setRowCount(5000);
    scan->setColCount(10000);
    row.updateGUI(scan);
    EXPECT_EQ(row.le_scanname->text(), QStringLiteral("North"));
    EXPECT_EQ(row.l_points->text(), QStringLiteral("10000 x 5000"));
    // A scan that is not rectilinear has no meaningful grid, so the row shows one number of
    // points: 1 row times 1234567 columns.
    scan->setRectLinear(false);
    scan->setRowCount(1);
    scan->setColCount(1234567);
    row.updateGUI(scan);
    // Grouped as the English interface groups digits.
    EXPECT_EQ(row.l_points->text(), QStringLiteral("1,234,567"));
    EXPECT_EQ(row.l_scantype->text(), QStringLiteral("Unordered"));
    // Without rows there are no points to count, and a dash is shown rather than a zero.
    scan->setRowCount(0);
    row.updateGUI(scan);
    EXPECT_EQ(row.l_points->text(), QStringLiteral("-"));
}

// Adds a model to the open project, so that a test can observe which edits in a row reach it.
class RowEdits : public OpenProject
{
protected:
    void SetUp() override
    {
        OpenProject::SetUp();
        model = pm()->requestNewModel();
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override
    {
        // The project is closed while the manager still has its handler and index, which the base
        // class removes afterwards.
        pm()->closeProject();
        OpenProject::TearDown();
    }
    // Obtained from the project manager and not deleted here.
    MVCModelBase *model = nullptr;
};

// An edit belongs to the row's scan in both passes, but it may reach the model and the index only
// once the scan has been imported. Otherwise it could be written to a scan that is already in the
// project.
TEST_F(RowEdits, AnAccuracyEditOnAnUnimportedRowStaysOutOfTheModelAndIndex)
{
    // The project holds scan 0; the new row's scan has no id of its own yet.
    QFile file(indexFolder() + "/old.vyx");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    index->getScanElement(0);
    index->setScanFilePath(0, "old.vyx");
    index->setPointAccuracy(0, 0.004);

    // The order matters. The unimported pass must run first, as it expects the index to hold the
    // initial 0.004, and the second pass overwrites that with 0.0025.
    for (int status : {int(REGSTATUS_UNIMPORTED | REGSTATUS_EXTERN), int(REGSTATUS_EXTERN)}) {
        SCOPED_TRACE(status);
        ScanRepresentationWidget row(&pm()->session());
        row.scan_ = std::make_shared<ElementScan>();
        row.scan_->setScanID(status & REGSTATUS_UNIMPORTED ? -1 : 0);
        row.scan_->setRegStatus(status);
        row.updateGUI(row.scan_);
        // The spies start after updateGUI(), so they count just what the edit causes.
        QSignalSpy created(model, &MVCModelBase::elementCreatedSignal);
        QSignalSpy changed(model, &MVCModelBase::elementChangedSignal);
        row.sb_accuracy->setValue(2.5);
        // Setting the value from code does not emit editingFinished(), so the test emits it in
        // place of a user leaving the field.
        emit row.sb_accuracy->editingFinished();
        // The field shows the accuracy a thousand times larger than it is stored: 2.5 typed
        // becomes 0.0025.
        EXPECT_NEAR(row.scan_->getPointAccuracy(), 0.0025, 1e-9);
        const bool imported = !(status & REGSTATUS_UNIMPORTED);
        // Either signal counts as the model hearing of the scan, but an edit must cause exactly
        // one of them.
        EXPECT_EQ(created.size() + changed.size(), imported ? 1 : 0);
        EXPECT_NEAR(index->getPointAccuracy(0), imported ? 0.0025 : 0.004, 1e-9);
    }
}

// The scan is imported and its id is in the index, so the missing session is what has to stop the
// rename. The name, the file and the model are all checked, since a rename would touch each of
// them.
TEST_F(RowEdits, ARowOutsideAProjectLeavesTheIndexAndModelAlone)
{
    ASSERT_TRUE(writeAll(indexFolder() + "/north.vyx", "north"));
    index->getScanElement(0);
    index->setScanName(0, "north");
    index->setScanFilePath(0, "north.vyx");
    ScanRepresentationWidget row(nullptr);
    row.scan_ = std::make_shared<ElementScan>();
    row.scan_->setScanID(0);
    row.scan_->setName("north");
    row.scan_->setRegStatus(REGSTATUS_EXTERN);
    row.updateGUI(row.scan_);
    QSignalSpy changed(model, &MVCModelBase::elementCreatedSignal);
    row.le_scanname->setText("east");
    emit row.le_scanname->editingFinished();
    EXPECT_EQ(row.scan_->getName(), QStringLiteral("north"));
    EXPECT_EQ(index->getScanName(0), QStringLiteral("north"));
    EXPECT_TRUE(QFileInfo::exists(indexFolder() + "/north.vyx"));
    EXPECT_TRUE(changed.isEmpty());
}

// One edit of the name field for a scan called north, in a folder that also holds south.vyx.
struct RenameCase
{
    const char *name;
    const char *typed;
    const char *shown; // the field and the scan afterwards
    // True where a message box must appear before the old name comes back.
    bool refused;
};

class RowRename : public RowEdits, public ::testing::WithParamInterface<RenameCase>
{
};

// The field, the scan, the index and the file on disk must agree after the edit, whether it was
// accepted or not.
TEST_P(RowRename, RenamesScanAndFileOrRestoresTheName)
{
    for (const char *name : {"north", "south"}) {
        // Each file contains its own name. That lets the later read of south.vyx notice if a
        // rename has overwritten it.
        ASSERT_TRUE(writeAll(indexFolder() + "/" + name + ".vyx", name));
        const qint64 id = QString::fromLatin1(name) == "north" ? 0 : 1;
        index->getScanElement(id);
        index->setScanName(id, name);
        index->setScanFilePath(id, QString::fromLatin1(name) + ".vyx");
    }
    ScanRepresentationWidget row(&pm()->session());
    row.scan_ = std::make_shared<ElementScan>();
    row.scan_->setScanID(0);
    row.scan_->setName("north");
    row.scan_->setRegStatus(REGSTATUS_EXTERN);
    row.updateGUI(row.scan_);
    std::shared_ptr<guitest::SeenModal> seen;
    // The answer has to be arranged before the edit, because a modal box holds up the code that
    // opened it. In the accepted cases no answer is prepared and seen stays null, so it is read
    // just under the same condition below.
    if (GetParam().refused)
        seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    QSignalSpy changed(model, &MVCModelBase::elementCreatedSignal);
    row.le_scanname->setText(QString::fromLatin1(GetParam().typed));
    emit row.le_scanname->editingFinished();
    EXPECT_EQ(row.le_scanname->text(), QString::fromLatin1(GetParam().shown));
    EXPECT_EQ(row.scan_->getName(), QString::fromLatin1(GetParam().shown));
    EXPECT_EQ(index->getScanName(0), QString::fromLatin1(GetParam().shown));
    EXPECT_TRUE(QFileInfo::exists(indexFolder() + "/" + GetParam().shown + ".vyx"));
    EXPECT_EQ(readAll(indexFolder() + "/south.vyx"), QByteArray("south"));
    if (GetParam().refused) {
        ASSERT_TRUE(seen->seen);
        EXPECT_TRUE(seen->text.contains("can not be renamed"));
    }
    // The count is one even for the unchanged, empty and refused names, where nothing is renamed.
    EXPECT_EQ(changed.size(), 1) << "the model hears of the scan in every case";
}

// " east " shows that blanks around the name are dropped. "   " becomes empty by the same step and
// brings the old name back without a message, while "south" is refused because that scan and its
// file exist.
INSTANTIATE_TEST_SUITE_P(Names, RowRename,
                         ::testing::Values(RenameCase{"new_name", " east ", "east", false},
                                           RenameCase{"same_name", "north", "north", false},
                                           RenameCase{"empty", "   ", "north", false},
                                           RenameCase{"taken", "south", "north", true}),
                         vyxtest::CaseName());

// A preview file may appear long after its row, so updateGUI() has to cope with a missing file and
// try again on a later call.
TEST(RowPreview, ShowsThePreviewOnceItIsComputed)
{
    TempFolder dir;
    const QString png = dir.file("scan.png");
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(png));
    ScanRepresentationWidget row(nullptr);
    row.scan_ = std::make_shared<ElementScan>();
    row.scan_->setPreviewFile(dir.file("missing.png"));
    row.updateGUI(row.scan_);
    // No pyramid may be kept for the missing file, or the next update would take the preview as
    // done and never load the real one.
    EXPECT_EQ(row.pyrImage_, nullptr);
    row.scan_->setPreviewFile(png);
    row.updateGUI(row.scan_);
    ASSERT_NE(row.pyrImage_, nullptr);
    const auto first = row.pyrImage_;
    row.updateGUI(row.scan_);
    EXPECT_EQ(row.pyrImage_, first) << "one pyramid per row";
    // The pixmap is not expected as soon as updateGUI() returns. The wait keeps the event loop
    // running, so a result delivered later can reach the label.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !row.l_preview->pixmap(Qt::ReturnByValue).isNull(); }, 10000));
}

// ---- busy indicator -------------------------------------------------------

TEST(BusyIndicator, KeepsItsStateWhenTheDelayChanges)
{
    QProgressIndicator indicator;
    // Changing the delay must neither start a stopped indicator nor, further down, stop a running
    // one.
    indicator.setAnimationDelay(25);
    EXPECT_FALSE(indicator.isAnimated());
    EXPECT_EQ(indicator.property("delay").toInt(), 25);
    indicator.startAnimation();
    ASSERT_TRUE(indicator.isAnimated());
    // 120 ms leaves time for about four ticks of 25 ms, so the angle has moved even if one or two
    // of them come late.
    QTest::qWait(120);
    EXPECT_NE(indicator.angle(), 0);
    indicator.setAnimationDelay(10);
    EXPECT_TRUE(indicator.isAnimated());
    // Starting again while it is running begins the turn anew, which the angle of 0 shows.
    indicator.startAnimation();
    EXPECT_EQ(indicator.angle(), 0);
    indicator.stopAnimation();
    EXPECT_FALSE(indicator.isAnimated());
    // Set by its property name, as a style sheet or a form would do it, and read back through the
    // getter.
    indicator.setProperty("color", QColor(Qt::red));
    EXPECT_EQ(indicator.color(), QColor(Qt::red));
}

// ---- the new-project dialog -----------------------------------------------

class NewProjectDialog : public ::testing::Test
{
protected:
    // Prepares a dialog with a two-scan PTX file and the real converter but does not analyse the
    // file yet. Tests can thus change the converter first, and they call analyse() or run()
    // themselves.
    void SetUp() override
    {
        auto plugins = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (plugins->getPlugins().isEmpty())
            plugins->loadPlugins();
        ptx = dir.file("room.ptx");
        ASSERT_TRUE(scanimport::makePtx(ptx));
        dlg = std::make_unique<ImportDlg>();
        dlg->importHelper->setConverterProgram(scanimport::converter());
    }

    // The dialog's result once its import ended; -1 on a time-out.
    int run(const QString &project)
    {
        // The spy is connected before the import begins, so an early finished() is not missed.
        QSignalSpy finished(dlg.get(), &QDialog::finished);
        // -2 means the dialog refused the files or the project, so no import was waited for. It
        // differs from the time-out and from the results the tests expect, which are 0, 2 and 3.
        if (!dlg->analyse({ptx}) || !dlg->chooseProject(project))
            return -2;
        if (!finished.wait(120000))
            return -1;
        return finished.first().first().toInt();
    }

    TempFolder dir;
    QString ptx;
    // Declared after dir, so the dialog is destroyed before the temporary folder its files lie in.
    std::unique_ptr<ImportDlg> dlg;
};

TEST_F(NewProjectDialog, MakesAProjectFromScanFiles)
{
    const QString project = dir.file("made/Room.ktp");
    QDir().mkpath(dir.file("made"));
    // 0 is the result for registered scans; compare the test with the registration box unchecked,
    // which ends with 3.
    ASSERT_EQ(run(project), 0);
    KtpFileHandler ktp;
    ASSERT_TRUE(ktp.readXMLFile(project));
    ASSERT_EQ(ktp.getScanSourcePaths().size(), 1);
    vyx::VYXx index(ktp.getScanSourcePaths().first());
    ASSERT_EQ(index.getScanIDs().size(), 2);
    // Masking first leaves other status bits free to be set; just the extern bit matters here.
    for (qint64 id : index.getScanIDs())
        EXPECT_EQ(index.getScanStatus(id) & vyx::VYXxBase::ScanExtern, vyx::VYXxBase::ScanExtern);
    QStringList names, paths;
    QList<bool> standard;
    EXPECT_TRUE(ktp.getLayoutReferences(names, paths, standard, 0, true));
    EXPECT_EQ(names.size(), 3);
}

TEST_F(NewProjectDialog, AdvancedPanelOpensUnderItsExpanderNotOverTheFirstRow)
{
    ASSERT_TRUE(dlg->analyse({ptx}));
    dlg->show();
    dlg->tb_advanced->setEnabled(true);
    dlg->tb_advanced->setExpanded(true);
    // Opening the panel changes the layout, and the new geometry is valid only after the pending
    // layout events have been handled.
    QCoreApplication::processEvents();
    ASSERT_TRUE(dlg->w_advanced->isVisible());
    const QRect panel = dlg->w_advanced->geometry();
    // bottom() is the last pixel row inside a rectangle, so equality would still mean an overlap
    // of one row, which this check tolerates.
    EXPECT_GE(panel.top(), dlg->tb_advanced->geometry().bottom());
    EXPECT_LE(panel.bottom(), dlg->le_output->geometry().top());
    EXPECT_FALSE(panel.intersects(dlg->l_ws->geometry()));
}

// Opened, the options made the dialog taller than the screen it was on.
TEST_F(NewProjectDialog, OpenedOptionsKeepTheDialogOnTheScreen)
{
    ASSERT_TRUE(dlg->analyse({ptx}));
    dlg->show();
    // The window frame counts towards the height on the screen, and its size is known only once
    // the window system has shown the window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    dlg->tb_advanced->setEnabled(true);
    dlg->tb_advanced->setExpanded(true);
    QCoreApplication::processEvents();
    ASSERT_TRUE(dlg->w_advanced->isVisible());
    QScreen *screen = dlg->screen();
    ASSERT_TRUE(screen);
    // The available area leaves out space the desktop reserves, such as a task bar, so it can be
    // smaller than the screen.
    const QRect room = screen->availableGeometry();
    EXPECT_TRUE(room.contains(dlg->frameGeometry()))
        << dlg->frameGeometry().height() << " px in " << room.height() << " px";
    EXPECT_LE(dlg->w_advanced->geometry().bottom(), dlg->le_output->geometry().top());
    // Every option stays within reach.
    auto *scroll = qobject_cast<QScrollArea *>(dlg->w_advanced);
    ASSERT_TRUE(scroll);
    // Limiting the height must not cut options off: either they all fit into the viewport or a
    // scroll bar is there to reach them.
    EXPECT_TRUE(scroll->widget()->height() <= scroll->viewport()->height() ||
                scroll->verticalScrollBar()->isVisible());
}

// The options shown follow the type of the analysed file: the PTX ones appear and the LAS ones
// stay hidden. isHidden() is used because the dialog is never shown here, and isVisible() would be
// false for all of them.
TEST_F(NewProjectDialog, OffersThePtxOptionsAndRefusesAnImportWithoutScans)
{
    ASSERT_TRUE(dlg->analyse({ptx}));
    EXPECT_EQ(dlg->l_ws->text(), ptx);
    EXPECT_FALSE(dlg->w_cube->isHidden());
    EXPECT_FALSE(dlg->cb_ptx_orderRowCol->isHidden());
    EXPECT_TRUE(dlg->w_las->isHidden());
    EXPECT_DOUBLE_EQ(dlg->sb_importsingledist->metricValue(), 0.0);
    ASSERT_EQ(dlg->cb_scanPositions->count(), 2);
    // Unchecking a position must at once take it out of the helper's list, which is what the
    // import goes by.
    for (int i = 0; i < 2; ++i)
        dlg->cb_scanPositions->setItemChecked(i, false);
    EXPECT_TRUE(dlg->importHelper->scanIndices.isEmpty());

    const QString project = dir.file("none/Room.ktp");
    QDir().mkpath(dir.file("none"));
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    // The choice of the project itself succeeds. The refusal comes from the import after it,
    // possibly not before the event loop runs, hence the wait for the message.
    ASSERT_TRUE(dlg->chooseProject(project));
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000));
    EXPECT_TRUE(seen->text.contains("No Scans selected"));
    // The project file must not be created before the selection has been checked, or an empty
    // project would be left behind.
    EXPECT_FALSE(QFileInfo::exists(project));
}

TEST_F(NewProjectDialog, UnregisteredScansEndWithThreeAndWithoutMotions)
{
    ASSERT_TRUE(dlg->analyse({ptx}));
    // Set after the analysis and before the project is chosen, since choosing it starts the import
    // with the options as they are then.
    dlg->cb_scansregistered->setChecked(false);
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    const QString project = dir.file("made/Room.ktp");
    QDir().mkpath(dir.file("made"));
    ASSERT_TRUE(dlg->chooseProject(project));
    ASSERT_TRUE(finished.wait(120000));
    // The separate result lets the caller tell an import that still needs registration from one
    // that is complete.
    EXPECT_EQ(finished.first().first().toInt(), 3);
    KtpFileHandler ktp;
    ASSERT_TRUE(ktp.readXMLFile(project));
    vyx::VYXx index(ktp.getScanSourcePaths().value(0));
    ASSERT_EQ(index.getScanIDs().size(), 2);
    // Neither bit may be set: a scan marked as registered or extern would pass for one with a
    // known position.
    for (qint64 id : index.getScanIDs())
        EXPECT_EQ(index.getScanStatus(id) &
                      (vyx::VYXxBase::ScanExtern | vyx::VYXxBase::ScanRegistered),
                  0);
}

TEST_F(NewProjectDialog, AnExistingProjectStaysUnlessTheUserAgrees)
{
    const QString project = dir.file("old/Room.ktp");
    QDir().mkpath(dir.file("old"));
    ASSERT_TRUE(vyx::KtpProject::createKtpProject(project, 0));
    // Taken before the dialog does anything, so a change made during the analysis would show up as
    // well.
    const auto before = snapshot(dir.file("old"));
    ASSERT_TRUE(dlg->analyse({ptx}));
    // The button text includes the ampersand that marks its shortcut key.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&No"); });
    // Declining makes chooseProject() return false, so no import is started and there is no
    // finished() to wait for.
    EXPECT_FALSE(dlg->chooseProject(project));
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(snapshot(dir.file("old")), before);
}

TEST_F(NewProjectDialog, AFailedImportRemovesOnlyTheProjectItMade)
{
    const QString fake = dir.file("fail.sh");
    // Stands in for the converter and fails at once, so the failure path runs without a damaged
    // scan file.
    ASSERT_TRUE(writeAll(fake, "#!/bin/sh\nexit 1\n"));
    // A newly written file is normally not executable, and without this bit the process could not
    // start, which would be a different failure from a non-zero exit code.
    QFile::setPermissions(fake, QFile::permissions(fake) | QFileDevice::ExeOwner);
    dlg->importHelper->setConverterProgram(fake);
    const QString project = dir.file("made/Room.ktp");
    QDir().mkpath(dir.file("made"));
    // A file of the user's in the same folder. It shows that cleaning up removes the project file
    // and its point cloud folder by name and not the folder around them.
    const QString neighbour = dir.file("made/notes.txt");
    ASSERT_TRUE(writeAll(neighbour, "keep"));
    // Arranged before the run, because the failure message appears while run() is waiting for the
    // dialog to finish.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); }, 60000);
    EXPECT_EQ(run(project), 2);
    EXPECT_TRUE(seen->seen);
    EXPECT_FALSE(QFileInfo::exists(project));
    EXPECT_FALSE(QFileInfo::exists(dir.file("made/Room_PointCloud")));
    EXPECT_EQ(readAll(neighbour), QByteArray("keep"));
}

} // namespace
