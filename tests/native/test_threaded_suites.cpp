// The ThreadSanitizer run (`make test-tsan`) selects the tests whose suite name starts
// with "Threaded". This file makes the convention hold: in the normal build, every test
// is watched, and a test that runs code on a thread other than the main one while its
// suite is not named Threaded... fails the run, naming the suite to rename.
//
// A test counts as threaded when it starts a thread (pthread_create is interposed here)
// or when a thread that already existed, such as a kept pool thread, wakes up during it
// (its context switches in /proc/self/task/<tid>/status change). Threads are let settle
// (every one but the main thread asleep) before each count, so that a helper going back
// to sleep after one test is not charged to the next.
//
// Sanitizer builds interpose pthread_create themselves, and the TSan run is what this
// selection feeds: the check is left out there.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORV_WATCH_THREADS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QORV_WATCH_THREADS 0
#endif
#endif
#ifndef QORV_WATCH_THREADS
#define QORV_WATCH_THREADS 1
#endif

#include <gtest/gtest.h>

#if QORV_WATCH_THREADS

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned long> threads_started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    threads_started.fetch_add(1, std::memory_order_relaxed);
    return real(thread, attributes, body, argument);
}

namespace {

const std::string kPrefix = "Threaded";

std::vector<std::string> other_threads() {
    std::vector<std::string> tids;
    const std::string main = std::to_string(getpid());
    if (DIR* folder = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != main) tids.push_back(name);
        }
        closedir(folder);
    }
    return tids;
}

// The thread's scheduling state letter, or 0 once it has gone.
char state_of(const std::string& tid) {
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

unsigned long switches_of(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    unsigned long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        unsigned long count = 0;
        fields >> count;
        total += count;
    }
    return total;
}

// Waits (at most two seconds) until every thread but the main one sleeps, then counts.
std::map<std::string, unsigned long> settled_switches() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool asleep = true;
        for (const std::string& tid : other_threads()) {
            const char state = state_of(tid);
            asleep = asleep && (state == 0 || state == 'S' || state == 'D');
        }
        if (asleep || std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::map<std::string, unsigned long> switches;
    for (const std::string& tid : other_threads()) switches[tid] = switches_of(tid);
    return switches;
}

// Whether code ran on another thread between begin() and ran_elsewhere().
class ThreadWatch {
public:
    void begin() {
        before_ = settled_switches();
        started_ = threads_started.load();
    }

    bool ran_elsewhere() const {
        bool woke = threads_started.load() != started_;
        for (const auto& [tid, count] : settled_switches()) {
            const auto earlier = before_.find(tid);
            woke = woke || (earlier != before_.end() && earlier->second != count);
        }
        return woke;
    }

private:
    std::map<std::string, unsigned long> before_;
    unsigned long started_ = 0;
};

// What the TSan run selects: a suite named Threaded... (after a parametrised prefix).
bool selected(const std::string& suite) {
    const size_t slash = suite.rfind('/');
    return suite.compare(slash == std::string::npos ? 0 : slash + 1, kPrefix.size(), kPrefix) == 0;
}

class EveryTest : public testing::EmptyTestEventListener {
public:
    std::vector<std::string> offenders;

    void OnTestStart(const testing::TestInfo&) override { watch_.begin(); }

    void OnTestEnd(const testing::TestInfo& info) override {
        if (!selected(info.test_suite_name()) && watch_.ran_elsewhere()) {
            offenders.push_back(std::string(info.test_suite_name()) + "." + info.name());
        }
    }

private:
    ThreadWatch watch_;
};

EveryTest* every_test = [] {
    auto* listener = new EveryTest;
    testing::UnitTest::GetInstance()->listeners().Append(listener);  // the listeners own it
    return listener;
}();

class ThreadedSuitesAreNamed : public testing::Environment {
public:
    void TearDown() override {
        for (const std::string& test : every_test->offenders) {
            ADD_FAILURE() << test << " runs code on other threads: name its suite " << kPrefix
                          << "... so that the ThreadSanitizer run selects it";
        }
    }
};

[[maybe_unused]] testing::Environment* const named = testing::AddGlobalTestEnvironment(new ThreadedSuitesAreNamed);

}  // namespace

// The watch itself sees a thread started and joined, and a sleeping thread woken to run
// something; it sees nothing when only the main thread works.
TEST(ThreadedSuiteWatch, SeesStartedAndWokenThreadsOnly) {
    ThreadWatch watch;
    watch.begin();
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < 1000; ++i) sum = sum + i;
    EXPECT_FALSE(watch.ran_elsewhere());

    watch.begin();
    std::thread([] {}).join();
    EXPECT_TRUE(watch.ran_elsewhere());

    std::mutex mutex;
    std::condition_variable wake;
    int round = 0;
    std::thread kept([&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return round == 1; });
        round = 2;
        wake.notify_all();
        wake.wait(lock, [&] { return round == 3; });
    });
    watch.begin();  // kept is asleep, waiting for round 1
    {
        std::unique_lock lock(mutex);
        round = 1;
        wake.notify_all();
        wake.wait(lock, [&] { return round == 2; });
    }
    EXPECT_TRUE(watch.ran_elsewhere());
    {
        std::lock_guard lock(mutex);
        round = 3;
    }
    wake.notify_all();
    kept.join();
}

TEST(ThreadedSuiteWatch, SelectsSuitesByTheirPrefix) {
    EXPECT_TRUE(selected("ThreadedPipeline"));
    EXPECT_TRUE(selected("Cases/ThreadedDecode"));
    EXPECT_FALSE(selected("Pipeline"));
    EXPECT_FALSE(selected("Threaded/Pipeline"));
}

#endif
