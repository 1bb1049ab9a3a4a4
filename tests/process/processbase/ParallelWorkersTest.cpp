#include <gtest/gtest.h>

#include "ParallelWorkers.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts how often each share of a call ran.
struct Tally
{
    explicit Tally(int workers) : runs(size_t(workers)) {}
    std::vector<std::atomic<int>> runs;

    bool eachOnce() const
    {
        for (const auto &r : runs)
            if (r.load() != 1)
                return false;
        return true;
    }
};

TEST(RunWorkers, EveryShareRunsOnceWithItsNumberAndTheCount)
{
    for (int workers : {0, 1, 2, 3, 8, 33}) {
        const int expected = std::max(1, workers);
        Tally tally(expected);
        std::atomic<int> wrongCount{0};
        runWorkers(workers, [&](int w, int n) {
            tally.runs[size_t(w)].fetch_add(1);
            if (n != expected)
                wrongCount.fetch_add(1);
        });
        EXPECT_TRUE(tally.eachOnce()) << workers << " workers";
        EXPECT_EQ(wrongCount.load(), 0) << workers << " workers";
    }
}

// A share that asks for workers of its own, from many callers at once, as the
// pair searches of a round do: the pool must neither lose nor repeat a share
// and must not wait on itself.
TEST(RunWorkers, NestedCallsFromManyThreadsAllEnd)
{
    constexpr int kCallers = 6, kOuter = 5, kInner = 7, kRounds = 40;
    std::atomic<long> ran{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round)
                runWorkers(kOuter, [&](int, int) {
                    Tally inner(kInner);
                    runWorkers(kInner, [&](int w, int) {
                        inner.runs[size_t(w)].fetch_add(1);
                        ran.fetch_add(1);
                    });
                    EXPECT_TRUE(inner.eachOnce());
                });
        });
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(ran.load(), long(kCallers) * kRounds * kOuter * kInner);
}

// What a share wrote is seen by the caller once the call has returned.
TEST(RunWorkers, WritesOfTheSharesAreSeenAfterTheCall)
{
    std::vector<int> out(64, 0);
    for (int round = 1; round <= 200; ++round) {
        runWorkers(8, [&](int w, int n) {
            for (size_t k = size_t(w); k < out.size(); k += size_t(n))
                out[k] = round;
        });
        for (int v : out)
            ASSERT_EQ(v, round);
    }
}

} // namespace
