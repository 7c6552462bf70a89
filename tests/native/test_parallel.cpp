#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "parallel.hpp"

using namespace qorv::v2;

struct ThreadsCase {
    unsigned requested;
    ExecutionPolicy policy;
    size_t jobs;
    unsigned hardware;
    unsigned expected;
};

class EffectiveThreadsTest : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(EffectiveThreadsTest, ChoosesWorkerCount) {
    const ThreadsCase& c = GetParam();
    EXPECT_EQ(effective_threads_for(c.requested, c.policy, c.jobs, c.hardware), c.expected);
}

constexpr auto kThreaded = ExecutionPolicy::Threaded;
constexpr auto kSynchronous = ExecutionPolicy::Synchronous;

INSTANTIATE_TEST_SUITE_P(
    Table, EffectiveThreadsTest,
    ::testing::Values(ThreadsCase{0, kThreaded, 1, 32, 1},         // one job runs on the caller
                      ThreadsCase{0, kThreaded, 0, 32, 1},         // no jobs at all
                      ThreadsCase{0, kThreaded, 100, 0, 1},        // hardware count not reported
                      ThreadsCase{0, kThreaded, 100, 32, 8},       // automatic mode capped
                      ThreadsCase{0, kThreaded, 3, 32, 3},         // never more workers than jobs
                      ThreadsCase{0, kThreaded, 100, 2, 2},        // automatic follows the hardware
                      ThreadsCase{64, kThreaded, 100, 2, 64},      // a request beats the hardware count
                      ThreadsCase{64, kThreaded, 5, 2, 5},         // ... but not the job count
                      ThreadsCase{16, kSynchronous, 100, 32, 1},   // synchronous runs on the caller alone
                      ThreadsCase{0, kSynchronous, 100, 32, 1}));  // ... in automatic mode too

TEST(EffectiveThreads, UsesTheHardwareCountWithinTheCap) {
    const unsigned automatic = effective_threads(0, kThreaded, 1000);
    EXPECT_GE(automatic, 1u);
    EXPECT_LE(automatic, kMaxAutomaticThreads);
    EXPECT_EQ(effective_threads(3, kThreaded, 1000), 3u);
}

class ThreadedParallelForWorkers : public ::testing::TestWithParam<unsigned> {};

TEST_P(ThreadedParallelForWorkers, RunsEveryIndexExactlyOnce) {
    constexpr size_t kCount = 5000;
    std::vector<std::atomic<int>> runs(kCount);
    parallel_for(kCount, GetParam(), [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
}

TEST_P(ThreadedParallelForWorkers, ZeroItemsCallNothing) {
    std::atomic<int> calls{0};
    parallel_for(0, GetParam(), [&](size_t) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, ThreadedParallelForWorkers, ::testing::Values(0u, 1u, 2u, 7u, 64u));

TEST(ThreadedParallelFor, OneWorkerRunsInOrderAndStopsAtTheError) {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> order;
    try {
        parallel_for(10, 1, [&](size_t i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            order.push_back(i);
            if (i == 3) throw std::invalid_argument("three");
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "three");
    }
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ThreadedParallelFor, StopsHandingOutItemsAfterAnError) {
    // Without the error the remaining items would take seconds; with it only the
    // items already handed out finish.
    constexpr size_t kCount = 20000;
    std::atomic<size_t> started{0};
    EXPECT_THROW(parallel_for(kCount, 4,
                              [&](size_t i) {
                                  started.fetch_add(1);
                                  if (i == 10) throw std::runtime_error("stop");
                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                              }),
                 std::runtime_error);
    EXPECT_LT(started.load(), 1000u);
}

TEST(ThreadedParallelFor, RethrowsTheFirstErrorWithItsType) {
    // Index 0 fails at once; every other index fails later with another type.
    std::atomic<bool> first_failed{false};
    try {
        parallel_for(64, 8, [&](size_t i) {
            if (i == 0) {
                first_failed.store(true);
                throw std::invalid_argument("first");
            }
            while (!first_failed.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            throw std::runtime_error("later");
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "first");
    }
}

namespace {

// Runs `workers` items that each wait until all of them are running, so that every
// worker must hold one at once; returns the threads that held them.
std::set<std::thread::id> threads_holding_items(unsigned workers, WorkerPool& pool = WorkerPool::shared()) {
    std::atomic<unsigned> inside{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto item = [&](size_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        inside.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inside.load() < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    detail::parallel_for_with(workers, workers, item, pool);
    return threads;
}

}  // namespace

TEST(ThreadedParallelFor, CallingThreadAndKeptPoolThreadsAreTheWorkers) {
    WorkerPool pool;
    const std::set<std::thread::id> first = threads_holding_items(3, pool);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(first.count(std::this_thread::get_id()), 1u);
    // The helpers outlive the call: the next call runs on the same threads, whose
    // per-thread state is still there.
    EXPECT_EQ(threads_holding_items(3, pool), first);
}

TEST(ThreadedParallelFor, ForkedChildHasWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
    threads_holding_items(2);  // the parent's pool has a thread
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(threads_holding_items(2).size() == 2 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadedParallelFor, CallsInsideItemsFinishWhenEveryHelperIsBusy) {
    std::vector<std::atomic<int>> runs(64);
    parallel_for(
        8, 8, [&](size_t outer) { parallel_for(8, 8, [&](size_t inner) { runs[outer * 8 + inner].fetch_add(1); }); });
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

TEST(ThreadedParallelFor, ThreadThatCannotStartFailsAfterJoiningTheOthers) {
    constexpr size_t kCount = 200;
    std::vector<std::atomic<int>> runs(kCount);
    unsigned starts = 0;
    auto function = [&](size_t i) { runs[i].fetch_add(1); };
    const auto start_two = [&](const auto& body) {
        if (++starts > 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(body);
    };
    WorkerPool pool(start_two);
    EXPECT_THROW(detail::parallel_for_with(kCount, 5, function, pool), std::system_error);
    EXPECT_EQ(starts, 3u);  // no start attempted after the failure
    for (size_t i = 0; i < kCount; ++i) ASSERT_LE(runs[i].load(), 1) << "index " << i;
}

TEST(ThreadedParallelFor, FirstThreadFailingToStartRunsNothing) {
    std::atomic<int> calls{0};
    auto function = [&](size_t) { calls.fetch_add(1); };
    const auto never = [](const auto&) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    WorkerPool pool(never);
    EXPECT_THROW(detail::parallel_for_with(10, 4, function, pool), std::system_error);
    EXPECT_EQ(calls.load(), 0);
}

namespace {

struct Recorder {
    bool cancel = false;
    int polls = 0;
    std::vector<std::string> reports;
};

bool recorder_cancelled(void* context) {
    auto* recorder = static_cast<Recorder*>(context);
    ++recorder->polls;
    return recorder->cancel;
}

void recorder_progress(void* context, const char* stage, uint64_t completed, uint64_t total) {
    static_cast<Recorder*>(context)->reports.push_back(std::string(stage) + " " + std::to_string(completed) + "/" +
                                                       std::to_string(total));
}

}  // namespace

TEST(ThreadedControl, NullControlsDoNothing) {
    EXPECT_NO_THROW(check_cancelled(nullptr));
    EXPECT_NO_THROW(report_progress(nullptr, "encode", 1, 2));
    OperationControl empty;
    EXPECT_NO_THROW(check_cancelled(&empty));
    EXPECT_NO_THROW(report_progress(&empty, "encode", 1, 2));
}

TEST(ThreadedControl, PassesContextToCallbacks) {
    Recorder recorder;
    const OperationControl control{&recorder, recorder_cancelled, recorder_progress};
    check_cancelled(&control);
    report_progress(&control, "decode", 3, 4);
    EXPECT_EQ(recorder.polls, 1);
    EXPECT_EQ(recorder.reports, (std::vector<std::string>{"decode 3/4"}));

    recorder.cancel = true;
    try {
        check_cancelled(&control);
        FAIL() << "no exception";
    } catch (const OperationCancelled& error) {
        EXPECT_STREQ(error.what(), "operation cancelled");
    }
}

TEST(ThreadedControl, CancellationInsideWorkersStopsTheLoop) {
    std::atomic<bool> cancel{false};
    const OperationControl control{&cancel, [](void* c) { return static_cast<std::atomic<bool>*>(c)->load(); },
                                   nullptr};
    std::atomic<size_t> finished{0};
    EXPECT_THROW(parallel_for(100000, 4,
                              [&](size_t i) {
                                  check_cancelled(&control);
                                  if (i == 50) cancel.store(true);
                                  finished.fetch_add(1);
                              }),
                 OperationCancelled);
    EXPECT_LT(finished.load(), 100000u);
}
