// Graph nodes, commands, splitters and the driver.

#include "CBase.h"
#include "CCommandBool.h"
#include "CCommandScanData.h"
#include "CMain.h"
#include "CSplitter.h"
#include "CSplitterMultiCast.h"
#include "TestSupport.h"
#include "VYXchunk.h"

#include <gtest/gtest.h>

#include <QMutex>

#include <opencv2/core/utility.hpp>

#include <algorithm>

namespace {

// Keeps every command it is given.
class SinkNode : public CBase
{
public:
    explicit SinkNode(int type = ComponentType::Stage) : CBase(type) {}
    // Takes any command and stores it under the lock, so a test can later inspect what arrived, in
    // arrival order.
    bool compute(std::shared_ptr<CCommand> command) override
    {
        QMutexLocker lock(&m_mutex);
        received << command;
        return true;
    }
    // Returns a copy taken under the lock, so the caller can walk the list while compute may still
    // append to the original.
    QList<std::shared_ptr<CCommand>> commands()
    {
        QMutexLocker lock(&m_mutex);
        return received;
    }

private:
    QMutex m_mutex;
    QList<std::shared_ptr<CCommand>> received;
};

// The column start serves as a serial number: tests give each block its own and read it back with
// colOf to check the order.
std::shared_ptr<CCommandScanData> blockCommand(qint64 scan, int col)
{
    auto command = std::make_shared<CCommandScanData>(CommandType::ScanData);
    command->block = std::make_shared<vyx::ScanLineBlock>();
    command->block->scanID = scan;
    command->block->colStart = col;
    return command;
}

// The cast is unchecked and the block is dereferenced directly, so pass only commands that carry a
// block, such as those from blockCommand.
int colOf(const std::shared_ptr<CCommand> &command)
{
    return std::static_pointer_cast<CCommandScanData>(command)->block->colStart;
}

} // namespace

TEST(CBase, NewNodeDefaults)
{
    auto node = std::make_shared<SinkNode>();
    EXPECT_EQ(node->getName(), QStringLiteral("CBase"));
    EXPECT_EQ(node->getQueueCapacity(), 16);
    // One CPU is left free, but the count never drops below one: 8 CPUs give 7 threads, a single
    // CPU gives 1.
    EXPECT_EQ(node->getThreads(), std::max(1, cv::getNumberOfCPUs() - 1));
    // With no destinations there is nobody to wait for, so the answer is true.
    EXPECT_TRUE(node->destinationsHaveRoom());
}

TEST(CBase, WiringRegistersBothSidesAndUnwires)
{
    auto a = std::make_shared<SinkNode>(ComponentType::ScanProvider);
    auto b = std::make_shared<SinkNode>(ComponentType::Main);
    // Only a is told about the link; b must learn its source from this call, and lose it again
    // through removeDestination.
    a->addDestination(b);
    ASSERT_EQ(b->getSources().size(), 1);
    EXPECT_EQ(b->getSources().first(), a);
    EXPECT_EQ(b->getSourcesOfType(ComponentType::ScanProvider).size(), 1);
    EXPECT_TRUE(b->getSourcesOfType(ComponentType::Main).isEmpty());
    EXPECT_EQ(a->getDestinationsOfType(ComponentType::Main).first(), b);
    a->removeDestination(b);
    EXPECT_TRUE(a->getDestinations().isEmpty());
    EXPECT_TRUE(b->getSources().isEmpty());
}

TEST(CBase, SendGivesEveryDestinationTheSameCommandFromTheSender)
{
    auto sender = std::make_shared<SinkNode>();
    auto first = std::make_shared<SinkNode>();
    auto second = std::make_shared<SinkNode>();
    sender->addDestination(first);
    sender->addDestination(second);
    // The command starts without a source, so the sender found at the end must have been filled in
    // by send. Both destinations share this one object; it is not cloned.
    auto command = std::make_shared<CCommand>(nullptr, CommandType::Plain);
    sender->send(command);
    ASSERT_EQ(first->commands().size(), 1);
    ASSERT_EQ(second->commands().size(), 1);
    EXPECT_EQ(first->commands().first(), command);
    EXPECT_EQ(second->commands().first(), command);
    EXPECT_EQ(command->getSource(), sender);
}

TEST(CBase, FinishedGraphIsFreedWithoutUnwiring)
{
    // Weak pointers observe both ends of the chain without owning them. Owning references in both
    // directions of a link would form a cycle and keep these from expiring.
    std::weak_ptr<CBase> head, tail;
    {
        auto a = std::make_shared<SinkNode>(ComponentType::ScanProvider);
        auto b = std::make_shared<CMain>();
        auto c = std::make_shared<CSplitterMultiCast>();
        auto d = std::make_shared<SinkNode>();
        a->addDestination(b);
        b->addDestination(c);
        c->addDestination(d);
        // A command left in a queue must not keep its sender alive either.
        b->compute(blockCommand(0, 0));
        a->send(blockCommand(0, 1));
        c->compute(blockCommand(0, 2));
        head = a;
        tail = d;
    }
    EXPECT_TRUE(head.expired());
    EXPECT_TRUE(tail.expired());
}

TEST(CMain, QueuesBlocksDropsEmptyOnesAndFillsToCapacity)
{
    auto driver = std::make_shared<CMain>();
    auto empty = std::make_shared<CCommandScanData>(CommandType::ScanData);
    // A scan data command without a block and a command of another type are both left out of the
    // queue, so neither uses up capacity.
    driver->compute(empty);
    driver->compute(std::make_shared<CCommandBool>(CommandType::Bool));
    EXPECT_EQ(driver->queuedCount(), 0);
    // 15 blocks stay below the default capacity of 16; the one after the loop reaches it, and the
    // room is gone.
    for (int i = 0; i < 15; ++i)
        driver->compute(blockCommand(0, i));
    EXPECT_TRUE(driver->hasRoom());
    driver->compute(blockCommand(0, 15));
    EXPECT_FALSE(driver->hasRoom());
}

struct SplitterOrderCase
{
    const char *name;
    int mode;
    QList<int> queued;
    QList<int> expected; // empty: any permutation of queued
};

class SplitterOrder : public ::testing::TestWithParam<SplitterOrderCase>
{
};

TEST_P(SplitterOrder, HandsOutInItsMode)
{
    const SplitterOrderCase c = GetParam();
    auto splitter = std::make_shared<CSplitter>();
    splitter->mode = c.mode;
    for (int col : c.queued)
        splitter->compute(blockCommand(0, col));
    QList<int> taken;
    std::shared_ptr<CCommand> out;
    // No requesting node is needed here. The loop ends at the first false, which means that the
    // queue is empty.
    while (splitter->takeCommand(out, nullptr))
        taken << colOf(out);
    // A random order cannot be predicted, so both lists are sorted before comparing. This still
    // catches lost or repeated blocks.
    if (c.expected.isEmpty()) {
        std::sort(taken.begin(), taken.end());
        QList<int> all = c.queued;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(taken, all);
    } else {
        EXPECT_EQ(taken, c.expected);
    }
}

// Mode 0 hands out the oldest block first, 1 the newest and 2 a random one. With a single block,
// random has only one possible result, so that case can name it exactly.
INSTANTIATE_TEST_SUITE_P(Modes, SplitterOrder,
                         ::testing::Values(SplitterOrderCase{"fifo", 0, {1, 2, 3}, {1, 2, 3}},
                                           SplitterOrderCase{"lifo", 1, {1, 2, 3}, {3, 2, 1}},
                                           SplitterOrderCase{"randomSingle", 2, {7}, {7}},
                                           SplitterOrderCase{
                                               "randomPermutation", 2, {1, 2, 3, 4, 5}, {}}),
                         vyxtest::CaseName());

TEST(CSplitter, KeepsOnlyBlocksButWakesForEveryCommand)
{
    auto splitter = std::make_shared<CSplitter>();
    auto stage = std::make_shared<SinkNode>();
    splitter->addDestination(stage);
    splitter->compute(std::make_shared<CCommand>(nullptr, CommandType::Plain));
    EXPECT_EQ(splitter->queuedCount(), 0);
    ASSERT_EQ(stage->commands().size(), 1);
    // The destination gets a command of type 2 sent by the splitter itself, not the plain command
    // that came in.
    EXPECT_EQ(stage->commands().first()->getType(), 2);
    EXPECT_EQ(stage->commands().first()->getSource(), splitter);
    // Called for its side effect: asking for room also sends the destinations another wake-up.
    splitter->hasRoom();
    EXPECT_EQ(stage->commands().size(), 2);
}

TEST(CSplitter, RandomModeGrowsItsCapacityWhileMemoryIsAmple)
{
    auto splitter = std::make_shared<CSplitter>();
    splitter->mode = 2;
    for (int i = 0; i < 20; ++i)
        splitter->compute(blockCommand(0, i));
    splitter->setQueueCapacity(30);
    // Each call in random mode raises the capacity by one, 30 to 31 and then 32, so the result of
    // hasRoom is ignored here. The outcome depends on the machine's free memory, hence the two
    // accepted values.
    splitter->hasRoom();
    const int after = splitter->getQueueCapacity();
    // Under memory pressure the capacity falls back to 16 instead.
    EXPECT_TRUE(after == 31 || after == 16) << after;
    if (after == 31) {
        splitter->hasRoom();
        EXPECT_EQ(splitter->getQueueCapacity(), 32);
    }
}

TEST(CSplitterMultiCast, EveryDestinationTakesTheSameBlocksInOrder)
{
    auto splitter = std::make_shared<CSplitterMultiCast>();
    auto a = std::make_shared<SinkNode>();
    auto b = std::make_shared<SinkNode>();
    auto stranger = std::make_shared<SinkNode>();
    splitter->addDestination(a);
    splitter->addDestination(b);
    auto first = blockCommand(0, 0);
    auto second = blockCommand(0, 1);
    splitter->compute(first);
    splitter->compute(second);
    std::shared_ptr<CCommand> out;
    // Blocks are handed out per registered destination, so an unknown node and a null one get
    // nothing, even though two blocks are waiting.
    EXPECT_FALSE(splitter->takeCommand(out, stranger));
    EXPECT_FALSE(splitter->takeCommand(out, nullptr));
    ASSERT_TRUE(splitter->takeCommand(out, a));
    EXPECT_EQ(out, first);
    ASSERT_TRUE(splitter->takeCommand(out, b));
    EXPECT_EQ(out, first);
    // Each destination advances on its own: b takes its second block and runs dry while a still
    // has that same block to come.
    ASSERT_TRUE(splitter->takeCommand(out, b));
    EXPECT_EQ(out, second);
    EXPECT_FALSE(splitter->takeCommand(out, b));
    ASSERT_TRUE(splitter->takeCommand(out, a));
    EXPECT_EQ(out, second);
}

TEST(CSplitterMultiCast, ReportsRoomOnlyWhileEveryDestinationHasRoom)
{
    auto splitter = std::make_shared<CSplitterMultiCast>();
    auto fast = std::make_shared<SinkNode>();
    auto slow = std::make_shared<SinkNode>();
    splitter->addDestination(fast);
    splitter->addDestination(slow);
    for (int i = 0; i < 16; ++i)
        splitter->compute(blockCommand(0, i));
    std::shared_ptr<CCommand> out;
    // Empties the share of one destination only; the other still has all 16 blocks waiting.
    while (splitter->takeCommand(out, fast)) {
    }
    EXPECT_FALSE(splitter->hasRoom());
    // The slowest destination decides: taking one block brings its backlog from 16 to 15, below
    // the capacity.
    ASSERT_TRUE(splitter->takeCommand(out, slow));
    EXPECT_TRUE(splitter->hasRoom());
}
