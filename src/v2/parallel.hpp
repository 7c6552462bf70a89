// Worker threads for tile work, progress reports and cancellation points: the one
// parallel primitive of the codec. Started threads live only inside one parallel_for call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "status.hpp"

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

// parallel_for with the thread start injectable, so a failing start can be tested.
// start_thread(body) returns a running std::thread or throws.
template <class F, class StartThread>
void parallel_for_with(size_t count, unsigned workers, F& function, StartThread&& start_thread) {
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i) function(i);
        return;
    }

    std::atomic<uint64_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    // The first error wins; closing the counter stops the hand-out of further items.
    const auto keep_error = [&](std::exception_ptr current) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = current;
        next.store(count);
    };
    const auto work = [&] {
        try {
            for (;;) {
                const uint64_t i = next.fetch_add(1);
                if (i >= count) break;
                function(static_cast<size_t>(i));
            }
        } catch (...) {
            keep_error(std::current_exception());
        }
    };

    // The calling thread is the last worker: its thread-local state (the zstd context,
    // the wavelet buffers) stays warm from one call to the next, and one thread fewer
    // is started per call.
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);  // may throw before any thread exists
    for (unsigned w = 0; w + 1 < workers; ++w) {
        try {
            pool.push_back(start_thread(work));
        } catch (...) {
            // A thread that cannot start (std::system_error) fails the operation
            // once the started workers have drained.
            keep_error(std::current_exception());
            break;
        }
    }
    work();
    for (std::thread& thread : pool) thread.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

// Calls function(i) once for every i in [0, count) unless an error stops it, then
// rethrows the first error. With one worker the items run in order on the calling
// thread; otherwise the calling thread and `workers` - 1 started threads take items
// one at a time from a shared counter, in increasing order.
template <class F>
void parallel_for(size_t count, unsigned workers, F function) {
    detail::parallel_for_with(count, workers, function, [](const auto& body) { return std::thread(body); });
}

inline void report_progress(const OperationControl* control, const char* stage, uint64_t completed,
                            uint64_t total) {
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
