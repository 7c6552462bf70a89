// Threads that outlive one parallel_for call. What a worker keeps per thread (the zstd
// context, the payload and wavelet buffers) then stays warm from one call to the next,
// and a call starts no thread once the pool has grown to the size it needs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::v2 {

class WorkerPool {
public:
    // Starts one thread running `body`, or throws (std::system_error when the system
    // has no thread to give).
    using StartThread = std::function<std::thread(std::function<void()>)>;

    // The most threads a pool keeps; a call that wants more workers shares them.
    static constexpr unsigned kMaxThreads = 32;

    explicit WorkerPool(StartThread start_thread = start_std_thread);
    ~WorkerPool();  // lets queued tasks finish, then joins the threads
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Grows the pool to min(threads, kMaxThreads) threads. A thread that cannot start
    // throws; those started before it stay.
    void reserve(unsigned threads);
    // Runs `task` on one pool thread, tasks in the order they were posted.
    void post(std::function<void()> task);

    // The process's pool, made at first use; a child process made by fork gets one of
    // its own (the parent's threads do not exist in it).
    static WorkerPool& shared();

private:
    static std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }
    void run();

    StartThread start_thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace qorv::v2
