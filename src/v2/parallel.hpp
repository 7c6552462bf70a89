// Worker threads for tile work, progress reports and cancellation points: the one
// parallel primitive of the codec, on the threads of one process-wide worker pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "codec.hpp"
#include "status.hpp"
#include "worker_pool.hpp"

namespace qorv::v2 {

// Automatic mode (requested 0) never uses more than this many workers.
constexpr unsigned kMaxAutomaticThreads = 8;

// Worker count for `jobs` independent items, given the hardware thread count
// (0 when the platform does not report it). A non-zero request is honoured even
// above the hardware count, but never exceeds the number of jobs.
inline unsigned effective_threads_for(unsigned requested, ExecutionPolicy policy, size_t jobs, unsigned hardware) {
    if (policy == ExecutionPolicy::Synchronous || jobs < 2) return 1;
    const unsigned wanted = requested != 0 ? requested : std::min(std::max(hardware, 1u), kMaxAutomaticThreads);
    return static_cast<unsigned>(std::max<size_t>(std::min<size_t>(wanted, jobs), 1));
}

inline unsigned effective_threads(unsigned requested, ExecutionPolicy policy, size_t jobs) {
    return effective_threads_for(requested, policy, jobs, std::thread::hardware_concurrency());
}

namespace detail {

// What the calling thread and the pool's helpers share in one parallel_for call. It
// lives as long as the last helper task that holds it: a task that starts after the
// call has finished finds it closed and returns without touching the call's frame.
struct ParallelCall {
    std::atomic<uint64_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    unsigned active = 0;  // helpers inside the item loop
    bool closed = false;  // the call no longer takes helpers
    std::exception_ptr error;
};

// parallel_for on a given pool, so that tests can give it one whose thread start fails.
template <class F>
void parallel_for_with(size_t count, unsigned workers, F& function, WorkerPool& pool) {
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i) function(i);
        return;
    }

    const auto call = std::make_shared<ParallelCall>();
    // The first error wins; closing the counter stops the hand-out of further items.
    const auto keep_error = [&call, count](std::exception_ptr current) {
        std::lock_guard<std::mutex> lock(call->mutex);
        if (!call->error) call->error = current;
        call->next.store(count);
    };
    const auto work = [&] {
        try {
            for (;;) {
                const uint64_t i = call->next.fetch_add(1);
                if (i >= count) break;
                function(static_cast<size_t>(i));
            }
        } catch (...) {
            keep_error(std::current_exception());
        }
    };

    // The calling thread is one of the workers; the others are pool threads, started
    // once and kept, so their per-thread state (the zstd context, the payload and
    // wavelet buffers) stays warm from call to call. A thread that cannot start fails
    // the operation (std::system_error) once the workers already at it have drained.
    try {
        pool.reserve(workers - 1);
        for (unsigned w = 0; w + 1 < workers; ++w) {
            pool.post([call, &work] {
                {
                    std::lock_guard<std::mutex> lock(call->mutex);
                    if (call->closed) return;
                    ++call->active;
                }
                work();
                std::lock_guard<std::mutex> lock(call->mutex);
                if (--call->active == 0) call->idle.notify_all();
            });
        }
    } catch (...) {
        keep_error(std::current_exception());
    }
    work();
    std::unique_lock<std::mutex> lock(call->mutex);
    call->closed = true;
    call->idle.wait(lock, [&] { return call->active == 0; });
    // The error leaves the shared state here, so that the exception is released on the
    // calling thread that catches it, never by a helper dropping its last reference.
    const std::exception_ptr error = std::move(call->error);
    call->error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

// Calls function(i) once for every i in [0, count) unless an error stops it, then
// rethrows the first error. With one worker the items run in order on the calling
// thread; otherwise the calling thread and up to `workers` - 1 threads of the shared
// worker pool take items one at a time from a shared counter, in increasing order.
// Helpers busy with other calls join when they are free; the calling thread alone
// always finishes the items, so calls inside items cannot wait on each other.
template <class F>
void parallel_for(size_t count, unsigned workers, F function) {
    detail::parallel_for_with(count, workers, function, WorkerPool::shared());
}

inline void report_progress(const OperationControl* control, const char* stage, uint64_t completed, uint64_t total) {
    if (control != nullptr && control->on_progress != nullptr) {
        control->on_progress(control->context, stage, completed, total);
    }
}

// Throws OperationCancelled when the caller has asked to stop.
inline void check_cancelled(const OperationControl* control) {
    if (control != nullptr && control->is_cancelled != nullptr && control->is_cancelled(control->context)) {
        throw OperationCancelled();
    }
}

}  // namespace qorv::v2
