// Small timing helpers for the native benchmarks: median of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace qorv::bench {

template <class Work>
double median_seconds(int repeats, Work&& work) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

inline void report_rate(const char* name, double bytes, double seconds) {
    std::printf("%-44s %10.1f MB/s  (%.3f ms)\n", name, bytes / seconds / 1e6, seconds * 1e3);
}

// Keeps the optimiser from discarding a result.
template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

}  // namespace qorv::bench
