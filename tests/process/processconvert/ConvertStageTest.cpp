/*
 * Tests the conversion stages on their own, without the task around them. Blocks travel from a
 * Feeder through a splitter into one or more stages that work in the background; finishInput()
 * must return before a test looks at counts, and finalizeCurrentScan() must follow before it looks
 * at files. The first tests cover queueing, preview and scaling in the common base, the later ones
 * the VYX stage with its splitting, filling, index entries and handling of failed scans. Static
 * helpers are called directly on blocks whose cell values follow from their position.
 */
#include "CConvertProcessor.h"
#include "CConvertVYXProcessor.h"
#include "ConvertFixtures.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "foundation/ktdefsHelper.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QImage>

#include <cmath>

#include <gtest/gtest.h>

using namespace convertfixture;

namespace {

// A stage that only counts what it is given, slowly enough now and then for
// wake-ups to meet a running burst.
class CountingStage : public CConvertProcessor
{
public:
    void finalizeCurrentScan() override {}
    void processScanData(std::shared_ptr<vyx::ScanLineBlock> block) override
    {
        // A null block is not counted, because the test of the pointer comes first. After each
        // seventh block the thread gives way, which varies the timing.
        if (block && (++seen % 7) == 0)
            QThread::yieldCurrentThread();
    }
    bool writeData(std::shared_ptr<vyx::ScanLineBlock>) override { return true; }
    bool initializeNewScan(std::shared_ptr<vyx::ScanLineBlock>) override { return true; }
    int seen = 0; // touched by the stage's bursts and, after finishInput, the test
};

struct Graph
{
    std::shared_ptr<Feeder> feeder = std::make_shared<Feeder>();
    std::shared_ptr<CSplitterMultiCast> splitter = std::make_shared<CSplitterMultiCast>();
    QList<std::shared_ptr<CConvertProcessor>> stages;

    // Connects the stages listed at this moment, so the list must be filled first.
    void wire()
    {
        feeder->addDestination(splitter);
        for (const auto &s : stages)
            splitter->addDestination(s);
    }
};

TEST(ConvertProcessor, EveryBlockSentIsTakenBeforeFinalising)
{
    // Many tiny blocks and two stages make the moment between a burst's last
    // empty look at the queue and its end likely; repeated to meet it.
    for (int round = 0; round < 60; ++round) {
        Graph g;
        auto a = std::make_shared<CountingStage>();
        auto b = std::make_shared<CountingStage>();
        g.stages << a << b;
        g.wire();
        const int blocks = 200;
        // One empty block is sent again and again; the stage counts deliveries and never looks
        // inside.
        auto tiny = std::make_shared<vyx::ScanLineBlock>();
        // Room is asked for again after every wait, since activity in the splitter need not mean
        // that there is room.
        for (int i = 0; i < blocks; ++i) {
            // The driver only sends while the splitter has room.
            while (!g.splitter->hasRoom())
                g.splitter->waitForActivity(g.splitter->activityCount(), 1);
            g.feeder->feed(tiny);
        }
        // Both stages are drained before either counter is read, because the counters are plain
        // integers written by the stages' bursts.
        a->finishInput();
        b->finishInput();
        // The splitter hands every block to both stages, so each must reach 200 and not a share of
        // it.
        ASSERT_EQ(a->seen, blocks) << "round " << round;
        ASSERT_EQ(b->seen, blocks) << "round " << round;
        EXPECT_FALSE(a->isRunning());
    }
}

TEST(ConvertProcessor, OnlySplittersWakeTheStage)
{
    auto stage = std::make_shared<CountingStage>();
    auto driver = std::make_shared<Feeder>();
    auto wake = std::make_shared<CCommandScanData>(CommandType::ScanData);
    // The source is a Feeder and not a splitter. The command is accepted, yet it must not start a
    // burst.
    wake->setSource(driver);
    EXPECT_TRUE(stage->compute(wake));
    EXPECT_FALSE(stage->isActive());
    EXPECT_FALSE(stage->isRunning());
}

TEST(ConvertProcessor, NonBlockCommandsAreDropped)
{
    Graph g;
    auto stage = std::make_shared<CountingStage>();
    g.stages << stage;
    g.wire();
    // It carries the type ScanData but is a plain CCommand without a block, so the stage cannot
    // rely on the type alone before it uses the command as a CCommandScanData.
    auto other = std::make_shared<CCommand>(nullptr, CommandType::ScanData);
    g.feeder->send(other);
    // A real block sent afterwards shows that the dropped command did not stop the stage.
    g.feeder->feed(std::make_shared<vyx::ScanLineBlock>());
    stage->finishInput();
    EXPECT_EQ(stage->seen, 1);
}

struct PreviewCase
{
    const char *name;
    int rows, cols;
    double scale; // preview pixels per scan cell
};

class PreviewScale : public ::testing::TestWithParam<PreviewCase>
{
};

TEST_P(PreviewScale, ScalesByTheLongerSide)
{
    const PreviewCase p = GetParam();
    QImage preview(1000, 500, QImage::Format_ARGB32);
    preview.fill(Qt::black);
    auto block = std::make_shared<vyx::ScanLineBlock>();
    block->rows = p.rows;
    block->cols = p.cols;
    block->rowStart = 0;
    // The block covers columns 1000 to 1099 and starts at row 0, so in the preview it touches the
    // top edge and stands clear of the left one.
    block->colStart = 1000;
    block->color = cv::Mat_<cv::Vec3b>(100, 100, cv::Vec3b(200, 200, 200));
    // Colour wins over reflectance when both are there.
    block->reflectance = cv::Mat_<uchar>(100, 100, uchar(10));
    CConvertProcessor::updatePreview(block, preview);
    // Expected position and width in preview pixels: 200 and 20 for the wide scan, 100 and 10 for
    // the tall one, 250 and 25 for the square one.
    const int x0 = int(std::floor(1000 * p.scale + 0.5));
    const int w = int(std::ceil(100 * p.scale));
    const QColor inside = preview.pixelColor(x0 + w / 2, w / 2);
    EXPECT_EQ(inside.red(), 200);
    EXPECT_EQ(inside.green(), 200);
    // The checks stay two pixels away from the block's edges, where rounding may decide either
    // way.
    EXPECT_EQ(preview.pixelColor(x0 + w + 2, w / 2), QColor(Qt::black));
    if (x0 > 2) {
        EXPECT_EQ(preview.pixelColor(x0 - 2, w / 2), QColor(Qt::black));
    }
}

// The longer side alone sets the scale, and columns count when both are equal: the square scan
// gets 1000 / 4000 = 0.25 and not 500 / 4000.
INSTANTIATE_TEST_SUITE_P(Shapes, PreviewScale,
                         ::testing::Values(PreviewCase{"wide", 2000, 5000, 1000.0 / 5000},
                                           PreviewCase{"tall", 5000, 2000, 500.0 / 5000},
                                           PreviewCase{"square", 4000, 4000, 1000.0 / 4000}),
                         vyxtest::CaseName());

TEST(ConvertProcessor, ScaleBlockByOneKeepsBits)
{
    auto block = orderedBlock(0, 3, 4, 0, 3);
    // 0.1 + 0.2 is not exactly 0.3 in binary, so any detour through rounding or a narrower type
    // would change its bits.
    block->X(0, 0) = 0.1 + 0.2;
    // scaleBlock() works in place, so the old values need a deep copy.
    const cv::Mat before = block->X.clone();
    CConvertProcessor::scaleBlock(block, 1.0);
    // Compares 8 bytes per double, because even the smallest change counts when the factor is 1.
    EXPECT_EQ(std::memcmp(before.data, block->X.data, before.total() * 8), 0);
    CConvertProcessor::scaleBlock(block, 2.0);
    EXPECT_DOUBLE_EQ(block->X(0, 1), 2 * before.at<double>(0, 1));
}

TEST(ConvertVYXProcessor, SplitBlockTilesWithoutGaps)
{
    struct Case
    {
        int rows, cols, blockRow, blockCol;
        // Widths of the parts from left to right, and the height of a full part; a blockRow of 0
        // leaves the rows uncut.
        QList<int> widths;
        int partRows;
    } cases[] = {
        {300, 1000, 0, 256, {256, 256, 256, 232}, 300},
        {10, 20, 4, 20, {20}, 4},
        {5, 5, 0, 256, {5}, 5},
    };
    for (const Case &k : cases) {
        auto block = orderedBlock(0, k.rows, k.cols, 0, k.cols - 1);
        // 1000 columns cut at 256 give three full parts and a rest of 232. A block narrower than
        // the limit comes back as one part.
        const auto parts = CConvertVYXProcessor::splitBlock(block, k.blockRow, k.blockCol);
        // The number of rows of parts is rounded up: 10 rows cut at 4 give (10 + 3) / 4 = 3, of
        // heights 4, 4 and 2.
        ASSERT_EQ(parts.size(), k.widths.size() * ((k.rows + k.partRows - 1) / k.partRows))
            << k.cols;
        qint64 cells = 0;
        for (const auto &p : parts) {
            // Start and end are both inclusive, hence the + 1.
            ASSERT_EQ(p->X.cols, p->colEnd - p->colStart + 1);
            ASSERT_EQ(p->X.rows, p->rowEnd - p->rowStart + 1);
            // The source block starts at row and column 0, so a part's position in the scan is
            // also its index into the source.
            EXPECT_EQ(p->X(0, 0), block->X(p->rowStart, p->colStart));
            EXPECT_EQ(p->color(0, 0), block->color(p->rowStart, p->colStart));
            cells += p->X.total();
        }
        // Matching corners alone would not reveal a gap or an overlap; the sum of all cells does.
        EXPECT_EQ(cells, qint64(k.rows) * k.cols);
        // With uncut rows, part i is the strip number i, and each must begin right after the one
        // before it.
        if (k.blockRow == 0) {
            for (int i = 0; i < parts.size(); ++i) {
                EXPECT_EQ(parts[i]->X.cols, k.widths[i]);
                EXPECT_EQ(parts[i]->colStart, i == 0 ? 0 : parts[i - 1]->colEnd + 1);
            }
        }
    }
}

TEST(ConvertVYXProcessor, InvalidCellsTakeTheMeanOfValidNeighbours)
{
    auto block = orderedBlock(0, 3, 3, 0, 2);
    block->valid.setTo(0);
    // 7 marks the cells that have not been filled, so a changed value can be told from an
    // untouched one.
    block->X.setTo(7);
    block->valid(0, 0) = 1;
    block->X(0, 0) = 1;
    block->valid(0, 2) = 1;
    block->X(0, 2) = 3;
    CConvertVYXProcessor::fillInvalidCells(block);
    // Cells (0, 0) and (0, 2) hold 1 and 3, and their mean is 2.
    EXPECT_DOUBLE_EQ(block->X(1, 1), 2.0); // two valid neighbours
    // The neighbours of (2, 0) include the centre, which is filled but still invalid. If filled
    // values counted, this cell would change too and the result would depend on the order of the
    // cells.
    EXPECT_DOUBLE_EQ(block->X(2, 0), 7.0); // none: unchanged
    // Filling changes the coordinates only; the cell must not pass for a measured one afterwards.
    EXPECT_EQ(block->valid(1, 1), 0);
}

// Feeds blocks of ordered scans in the given order through a splitter into
// the VYX stage and finalises it as the conversion task does.
struct VyxRun
{
    // Declared first so that it is destroyed last, after the stage and the element that use its
    // paths.
    TempFolder folder;
    std::shared_ptr<ElementConvert> element;
    Graph g;
    std::shared_ptr<CConvertVYXProcessor> stage = std::make_shared<CConvertVYXProcessor>();

    explicit VyxRun(int scans)
    {
        element = convertElement(folder.path(), scans);
        element->setSinglePointDist(0);
        // The stage works with the same element object, so a test may still change outputs, unit
        // or shift before it calls run().
        stage->setElement(element);
        g.stages << stage;
        g.wire();
    }
    void run(const QList<std::shared_ptr<vyx::ScanLineBlock>> &blocks)
    {
        for (const auto &b : blocks)
            g.feeder->feed(b);
        // The order matters: finishInput() waits until the queued blocks are taken, and only then
        // can the last scan be closed as complete.
        stage->finishInput();
        stage->finalizeCurrentScan();
    }
};

// Reads a whole scan back and compares it with the formulas that orderedBlock() filled it from.
// Returns nothing, so that ASSERT macros can be used; a failed one ends this check but not the
// calling test.
void expectScanReadsBack(const QString &path, int s, int rows, int cols, double maxError)
{
    vyx::VYXReader reader;
    ASSERT_TRUE(reader.open(path)) << path.toStdString();
    auto b = reader.getVYXBlock(QRectF(0, 0, cols, rows));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->X.rows, rows);
    ASSERT_EQ(b->X.cols, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const bool off = cellMissing(s, r, c);
            ASSERT_EQ(b->valid(r, c), off ? 0 : 1) << s << " " << r << " " << c;
            // Compared for missing cells too, because orderedBlock() gives them reflectance and
            // colour although their coordinates are invalid.
            EXPECT_EQ(b->reflectance(r, c), cellReflectance(s, r, c));
            EXPECT_EQ(b->color(r, c), cellColor(s, r, c));
            if (off)
                continue;
            EXPECT_NEAR(b->X(r, c), cellX(s, r, c), maxError + 1e-12);
            EXPECT_NEAR(b->Y(r, c), cellY(s, r, c), maxError + 1e-12);
            EXPECT_NEAR(b->Z(r, c), cellZ(s, r, c), maxError + 1e-12);
        }
}

TEST(ConvertVYXProcessor, InterleavedScansGiveOneCompleteFileAndEntryEach)
{
    VyxRun run(2);
    const int rows = 6, cols = 9;
    // Blocks of the two scans alternate, so the stage has to keep scan 0 open while parts of scan
    // 1 arrive. Each scan's own blocks run from column 0 to 8 without a gap.
    run.run({orderedBlock(0, rows, cols, 0, 2), orderedBlock(1, rows, cols, 0, 3),
             orderedBlock(0, rows, cols, 3, 5), orderedBlock(1, rows, cols, 4, 8),
             orderedBlock(0, rows, cols, 6, 8)});
    EXPECT_FALSE(run.stage->isError()) << run.stage->getErrorCode();
    vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
    ASSERT_EQ(index.getScanIDs(), (QList<qint64>{0, 1}));
    for (int s = 0; s < 2; ++s) {
        const QString path = QDir(run.folder.path()).filePath(QStringLiteral("scan%1.vyx").arg(s));
        expectScanReadsBack(path, s, rows, cols, 0.0005);
        EXPECT_EQ(index.getScanFilePath(s), path);
        const QDomElement e = index.getScanElement(s);
        EXPECT_EQ(e.attribute("datatype"), "rectlinear");
        EXPECT_FALSE(e.firstChildElement("MaxDistance").isNull());
        EXPECT_TRUE(QFileInfo::exists(index.getPreview(s, true)));
        EXPECT_TRUE(index.hasDataType(s, 7));
    }
}

// Many small scans: the index is not saved after each, yet the file the
// stage leaves names every scan with its preview, written whole.
TEST(ConvertVYXProcessor, ManySmallScansEndInTheSavedIndexWithTheirPreviews)
{
    const int scans = 60;
    VyxRun run(scans);
    QList<std::shared_ptr<vyx::ScanLineBlock>> blocks;
    // One block holds all of a scan's columns, so every scan is complete as soon as its block is
    // taken.
    for (int s = 0; s < scans; ++s)
        blocks << orderedBlock(s, 2, 3, 0, 2);
    run.run(blocks);
    EXPECT_FALSE(run.stage->isError()) << run.stage->getErrorCode();
    vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
    ASSERT_EQ(index.getScanIDs().size(), scans);
    for (int s = 0; s < scans; ++s) {
        // Loading the image proves more than the file's existence: a half-written preview would
        // come out null.
        const QImage preview(index.getPreview(s, true));
        ASSERT_FALSE(preview.isNull()) << s;
        // The size set in convertElement(), although the scan itself has only 2 x 3 cells.
        EXPECT_EQ(preview.size(), QSize(100, 50)) << s;
        EXPECT_FALSE(index.getScanElement(s).firstChildElement("MaxDistance").isNull()) << s;
    }
}

TEST(ConvertVYXProcessor, FailedScansAreDroppedAndReported)
{
    struct Case
    {
        const char *name;
        bool readError;  // the provider marks a block it failed to read
        bool unwritable; // the scan's output cannot be created
        quint32 expected;
    } cases[] = {
        {"read error", true, false, ktdefs::STATUSERROR_LOAD},
        {"write error", false, true, ktdefs::STATUSERROR_SAVE},
    };
    for (const Case &k : cases) {
        VyxRun run(2);
        QStringList outputs = run.element->getScanFiles();
        // The folders in this path do not exist, so the file cannot be opened for writing.
        if (k.unwritable)
            outputs[1] = QDir(run.folder.path()).filePath("missing/folder/scan1.vyx");
        run.element->setScanFiles(outputs);
        // The second half of scan 1. In the read error case the scan has already begun with good
        // columns when the failure arrives, so what was written must be removed again.
        auto bad = orderedBlock(1, 4, 6, 3, 5);
        bad->hasError = k.readError;
        run.run({orderedBlock(0, 4, 6, 0, 5), orderedBlock(1, 4, 6, 0, 2), bad});
        EXPECT_TRUE(run.stage->getErrorCode() & k.expected) << k.name;
        vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
        EXPECT_EQ(index.getScanIDs(), QList<qint64>{0}) << k.name;
        EXPECT_FALSE(QFile::exists(outputs[1])) << k.name;
        // Scan 0 passes through the same stage and must not suffer from the failure of scan 1.
        expectScanReadsBack(outputs[0], 0, 4, 6, 0.0005);
    }
}

TEST(ConvertVYXProcessor, IncompleteScanIsDropped)
{
    VyxRun run(1);
    // Columns 0 to 2 of 6 arrive and then the input ends. Only finalising can notice this, and it
    // counts as a load error.
    run.run({orderedBlock(0, 4, 6, 0, 2)});
    EXPECT_TRUE(run.stage->getErrorCode() & ktdefs::STATUSERROR_LOAD);
    EXPECT_FALSE(QFile::exists(run.element->getScanFiles()[0]));
    vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
    EXPECT_TRUE(index.getScanIDs().isEmpty());
}

TEST(ConvertVYXProcessor, RefusesScanIdsWithoutOutput)
{
    VyxRun run(1);
    // The element has one output, for ID 0, so ID 1 would reach past the end of the list.
    run.run({orderedBlock(1, 4, 6, 0, 5)});
    EXPECT_TRUE(run.stage->isError());
    vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
    EXPECT_TRUE(index.getScanIDs().isEmpty());
}

TEST(ConvertVYXProcessor, UnorderedBlocksAreNotItsOwn)
{
    VyxRun run(1);
    auto block = orderedBlock(0, 4, 6, 0, 5);
    // Blocks that are not origin based are passed over: no file is made, and no error is raised
    // either.
    block->isOrigin = false;
    run.run({block});
    EXPECT_FALSE(run.stage->isError());
    EXPECT_FALSE(QFile::exists(run.element->getScanFiles()[0]));
}

struct UnitCase
{
    const char *name;
    double unit;
};

class DistanceUnits : public ::testing::TestWithParam<UnitCase>
{
};

// The scan's distance range is stated in the unit of the coordinates it
// describes, both ends alike.
TEST_P(DistanceUnits, MinAndMaxDistanceInTheOutputUnit)
{
    const double unit = GetParam().unit;
    VyxRun run(1);
    run.element->setUnitMulti(unit);
    const int rows = 5, cols = 7;
    // The scan comes in two blocks, so the range has to be gathered over both.
    run.run({orderedBlock(0, rows, cols, 0, 3), orderedBlock(0, rows, cols, 4, 6)});
    ASSERT_FALSE(run.stage->isError()) << run.stage->getErrorCode();
    // Starting values that the first measured cell replaces. Missing cells are left out, since
    // their zero coordinates would give a nearest distance of 0.
    double nearest = 1e300, farthest = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (!cellMissing(0, r, c)) {
                const double d =
                    std::sqrt(cellX(0, r, c) * cellX(0, r, c) + cellY(0, r, c) * cellY(0, r, c) +
                              cellZ(0, r, c) * cellZ(0, r, c));
                nearest = std::min(nearest, d);
                farthest = std::max(farthest, d);
            }
    vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
    const QDomElement e = index.getScanElement(0);
    // The tolerance grows and shrinks with the unit, so the check is equally strict in all three.
    EXPECT_NEAR(e.firstChildElement("MinDistance").text().toDouble(), nearest * unit, 1e-4 * unit);
    EXPECT_NEAR(e.firstChildElement("MaxDistance").text().toDouble(), farthest * unit, 1e-4 * unit);
}

INSTANTIATE_TEST_SUITE_P(Units, DistanceUnits,
                         ::testing::Values(UnitCase{"metres", 1.0}, UnitCase{"millimetres", 1000.0},
                                           UnitCase{"kilometres", 0.001}),
                         vyxtest::CaseName());

TEST(ConvertVYXProcessor, EntryMotionCarriesUnitAndShift)
{
    VyxRun run(1);
    run.element->setUnitMulti(0.001);
    run.element->setShift((cv::Mat_<double>(3, 1) << 1000, 2000, 0));
    auto block = orderedBlock(0, 3, 3, 0, 2);
    // The unit is applied before the shift: 5000 * 0.001 + 1000 = 1005 and -3000 * 0.001 + 2000 =
    // 1997. The other way round, the first would be 6.
    block->motion(0, 3) = 5000;
    block->motion(1, 3) = -3000;
    run.run({block});
    vyx::VYXx index(QDir(run.folder.path()).filePath("index.vyxx"));
    const cv::Mat m = index.getScanMotion(0, cv::Mat());
    ASSERT_EQ(m.rows, 4);
    EXPECT_NEAR(m.at<double>(0, 3), 1005, 1e-9);
    EXPECT_NEAR(m.at<double>(1, 3), 1997, 1e-9);
}

} // namespace
