// The worker pool: threads waiting for posted tasks.
#include "worker_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace qorv::v2 {

WorkerPool::WorkerPool(StartThread start_thread) : start_thread_(std::move(start_thread)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::reserve(unsigned threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t wanted = std::min(threads, kMaxThreads);
    if (threads_.size() >= wanted) return;
    threads_.reserve(wanted);
    while (threads_.size() < wanted) threads_.push_back(start_thread_([this] { run(); }));
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

namespace {

// Guards the shared pool's pointer and owner. Held across fork (taken before, released
// after in both processes), so that a child never starts with it locked.
std::mutex shared_mutex;
WorkerPool* shared_pool = nullptr;
pid_t shared_owner = 0;

void register_fork_handlers() {
    static const bool registered = [] {
        pthread_atfork([] { shared_mutex.lock(); }, [] { shared_mutex.unlock(); }, [] { shared_mutex.unlock(); });
        return true;
    }();
    (void)registered;
}

}  // namespace

WorkerPool& WorkerPool::shared() {
    register_fork_handlers();
    // Never destroyed: its threads wait for work until the process ends. A forked
    // child finds the pid changed and makes its own pool, leaving the parent's (whose
    // threads do not exist there) untouched.
    std::lock_guard<std::mutex> lock(shared_mutex);
    const pid_t pid = getpid();
    if (shared_pool == nullptr || shared_owner != pid) {
        shared_pool = new WorkerPool();
        shared_owner = pid;
    }
    return *shared_pool;
}

}  // namespace qorv::v2
