// The sender on real queues of this process: what it refuses, the identifier
// it adds, waiting for room, and the queue it creates.

#include "VYXxIPCSender.h"
#include "IPCArchive.h"
#include "TestSupport.h"

#include <boost/interprocess/ipc/message_queue.hpp>

#include <cctype>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace bip = boost::interprocess;
using vyxsdk::VYXxIPCMessage;
using vyxsdk::VYXxIPCSender;

// A queue name of this process and test, removed when the test ends.
class QueueName
{
public:
    // The process id keeps simultaneous runs apart, and removing the name first clears a queue
    // left by an earlier process with the same id. Tests declare this object before the sender, so
    // it is destroyed after it.
    explicit QueueName(const char *what)
        : name("vyxsdk_test_" + std::to_string(::getpid()) + "_" + what)
    {
        bip::message_queue::remove(name.c_str());
    }
    ~QueueName() { bip::message_queue::remove(name.c_str()); }
    const std::string name;
};

// A null word gives a message without the Command key, which differs from one with an empty
// command.
boost::shared_ptr<VYXxIPCMessage> command(const wchar_t *word)
{
    boost::shared_ptr<VYXxIPCMessage> m(new VYXxIPCMessage);
    if (word)
        m->parameters[L"Command"] = word;
    return m;
}

TEST(VYXxIPCSender, RefusesAMessageWithoutCommand)
{
    QueueName q("nocommand");
    VYXxIPCSender sender;
    ASSERT_TRUE(sender.Connect(q.name, 4, 4096));
    auto m = command(nullptr);
    m->binaries[L"PointsX"].reset(new vyxsdk::BinaryBlock(6, 1, 1));
    EXPECT_FALSE(sender.send(m, 0));
    EXPECT_EQ(sender.queue->get_num_msg(), 0u);
    // The refusal has to come before the identifier is added: the caller's message stays as it
    // was.
    EXPECT_EQ(m->parameters.count(L"UUID"), 0u);
}

TEST(VYXxIPCSender, RefusesWithoutAQueue)
{
    VYXxIPCSender sender;
    EXPECT_FALSE(sender.send(command(L"Ping"), 0));
}

TEST(VYXxIPCSender, AddsAnIdentifierAndKeepsAGivenOne)
{
    QueueName q("uuid");
    VYXxIPCSender sender;
    ASSERT_TRUE(sender.Connect(q.name, 4, 4096));
    auto m = command(L"Ping");
    ASSERT_TRUE(sender.send(m, 0));
    // send() writes the identifier into the caller's own message, so it can be read here. The
    // letters checked below run to z, not just to f.
    const std::wstring id = m->parameters.at(L"UUID");
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], L'-') << i;
        else
            EXPECT_TRUE((id[i] >= L'0' && id[i] <= L'9') || (id[i] >= L'a' && id[i] <= L'z')) << i;
    }

    auto reply = command(L"Reply");
    // The presence of the key decides, not its content: an empty identifier is kept and no new one
    // is drawn.
    reply->parameters[L"UUID"] = L"";
    ASSERT_TRUE(sender.send(reply, 0));
    EXPECT_EQ(reply->parameters.at(L"UUID"), L"");

    // What went onto the queue is the message with its identifier.
    std::string buffer(4096, '\0');
    // The buffer must hold the queue's largest message (4096), or the receive throws. Both
    // messages have priority 0 and so leave in the order sent, which makes this the Ping. Starting
    // priority at 1 shows that the 0 came from the queue.
    std::size_t received = 0;
    unsigned priority = 1;
    ASSERT_TRUE(sender.queue->try_receive(&buffer[0], buffer.size(), received, priority));
    EXPECT_EQ(priority, 0u);
    boost::shared_ptr<VYXxIPCMessage> back;
    ASSERT_TRUE(vyxsdk::decodeMessage(buffer.data(), received, back));
    EXPECT_EQ(back->parameters, m->parameters);
}

// The identifier a forked child draws first, or an empty text.
std::wstring childIdentifier()
{
    // A failed pipe or fork ends in an empty text, which the caller's length check reports.
    int fds[2];
    if (::pipe(fds) != 0)
        return std::wstring();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Drawn after the fork, so the child starts from a copy of the parent's memory, including
        // any generator state. It leaves through _exit so that it does not run the parent's exit
        // handlers or the remaining tests.
        const std::wstring id = vyxsdk::generateUuid();
        const std::string narrow(id.begin(), id.end());
        const ssize_t written = ::write(fds[1], narrow.data(), narrow.size());
        ::_exit(written == ssize_t(narrow.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    char buffer[64] = {};
    // The 36 bytes are written in one small write, which a pipe delivers whole, so one read is
    // enough. With the parent's write end closed, a child that dies early gives end of file
    // instead of a hang.
    const ssize_t n = pid > 0 ? ::read(fds[0], buffer, sizeof(buffer)) : 0;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return n > 0 ? std::wstring(buffer, buffer + n) : std::wstring();
}

TEST(VYXxIPCSender, IdentifiersAreNotTheSameSequenceInEveryProcess)
{
    // Drawing once before forking means that a generator is already in use when the children copy
    // it. If its state were simply inherited, both children and the parent's next draw would give
    // the same identifier.
    const std::wstring own = vyxsdk::generateUuid();
    const std::wstring first = childIdentifier(), second = childIdentifier();
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);
    EXPECT_NE(first, vyxsdk::generateUuid());
    EXPECT_NE(own, vyxsdk::generateUuid());
}

TEST(VYXxIPCSender, FullQueueGivesUpAfterTheTimeOut)
{
    QueueName q("full");
    VYXxIPCSender sender;
    ASSERT_TRUE(sender.Connect(q.name, 1, 4096));
    ASSERT_TRUE(sender.send(command(L"Ping"), 0));
    EXPECT_FALSE(sender.send(command(L"Ping"), 200));
    EXPECT_EQ(sender.queue->get_num_msg(), 1u);
}

TEST(VYXxIPCSender, FullQueueThatFreesAPlaceTakesTheMessage)
{
    QueueName q("frees");
    VYXxIPCSender sender;
    ASSERT_TRUE(sender.Connect(q.name, 1, 4096));
    ASSERT_TRUE(sender.send(command(L"First"), 0));
    // First is already queued, so this receive cannot block for good, even if the second send
    // fails. Whether the reader runs before or during that send does not matter.
    std::thread reader([&] {
        std::string buffer(4096, '\0');
        std::size_t received = 0;
        unsigned priority = 0;
        bip::message_queue other(bip::open_only, q.name.c_str());
        other.receive(&buffer[0], buffer.size(), received, priority);
    });
    EXPECT_TRUE(sender.send(command(L"Second"), 10000));
    reader.join();
    EXPECT_EQ(sender.queue->get_num_msg(), 1u);
}

TEST(VYXxIPCSender, OversizedMessageRaisesTheQueueError)
{
    QueueName q("oversized");
    VYXxIPCSender sender;
    ASSERT_TRUE(sender.Connect(q.name, 2, 256));
    auto m = command(L"SendScanData");
    // 100 elements of 8 bytes make 800 bytes of data, well over the queue's limit of 256. This is
    // reported by an exception, unlike a full queue, which gives false.
    m->binaries[L"PointsX"].reset(new vyxsdk::BinaryBlock(6, 100, 1));
    EXPECT_THROW(sender.send(m, 0), bip::interprocess_exception);
    EXPECT_EQ(sender.queue->get_num_msg(), 0u);
}

TEST(VYXxIPCSender, CreatesItsQueueForTheUserOnlyAndRemovesItWhenAsked)
{
    QueueName q("owner");
    {
        VYXxIPCSender sender;
        ASSERT_TRUE(sender.Connect(q.name, 2, 256));
        struct stat st;
        ASSERT_EQ(::stat(("/dev/shm/" + q.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // With this name set, the sender removes the queue when it is destroyed at the end of the
        // block. QueueName is still alive then, so the failed open below is the sender's doing.
        sender.queueName = q.name;
    }
    EXPECT_THROW(bip::message_queue(bip::open_only, q.name.c_str()), bip::interprocess_exception);
}

TEST(VYXxIPCSender, RunSendsOnceWithANegativeInterval)
{
    QueueName q("run");
    VYXxIPCSender sender;
    ASSERT_TRUE(sender.Connect(q.name, 4, 4096));
    sender.pendingMessage = command(L"Ping");
    // The interval is left as constructed. The call runs on this thread, so the test also needs it
    // to return after the single send.
    sender.IPCRun();
    EXPECT_EQ(sender.queue->get_num_msg(), 1u);
}

} // namespace
