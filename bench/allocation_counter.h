// Counts every heap allocation of the process (the library's, the core's,
// the C++ runtime's and the benchmark library's): malloc, calloc, realloc
// and aligned_alloc are replaced here, and every operator new, plain or
// aligned, takes its memory through them, so it is counted once there.
//
// This header defines the replaced allocation functions: exactly one
// translation unit of a binary includes it (each bench/<name>_bench.cpp is
// its own binary).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *memory, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace bench {

inline std::atomic<int64_t> allocationCalls{0};

inline int64_t allocationsSoFar() { return allocationCalls.load(std::memory_order_relaxed); }

inline void countAllocation() { allocationCalls.fetch_add(1, std::memory_order_relaxed); }

// Publishes `allocations` as the benchmark's "allocations" counter; any at
// all fail the benchmark with `failure`, as the packet paths allocate
// nothing.
inline void reportAllocations(benchmark::State &state, int64_t allocations,
                              const char *failure = "the packet path allocated") {
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError(failure);
}

// Times one batch of packet calls as the benchmark's manual time and adds
// the allocations made inside it to `allocated`.
class BatchTimer {
public:
    BatchTimer(benchmark::State &state, int64_t &allocated)
        : state_(state), allocated_(allocated), allocationsBefore_(allocationsSoFar()), start_(Clock::now()) {}
    ~BatchTimer() {
        const auto elapsed = Clock::now() - start_;
        allocated_ += allocationsSoFar() - allocationsBefore_;
        state_.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    BatchTimer(const BatchTimer &) = delete;
    BatchTimer &operator=(const BatchTimer &) = delete;

private:
    using Clock = std::chrono::steady_clock;
    benchmark::State &state_;
    int64_t &allocated_;
    int64_t allocationsBefore_;
    Clock::time_point start_;
};

// Runs `body` once per iteration of the timed loop and reports what it
// allocated.
template <typename Body>
void measureWithoutAllocations(benchmark::State &state, Body body) {
    const int64_t before = allocationsSoFar();
    for (auto _ : state) body();
    reportAllocations(state, allocationsSoFar() - before);
}

}  // namespace bench

extern "C" {
void *malloc(size_t size) {
    bench::countAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    bench::countAllocation();
    return __libc_calloc(count, size);
}
void *realloc(void *memory, size_t size) {
    bench::countAllocation();
    return __libc_realloc(memory, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    bench::countAllocation();
    return __libc_memalign(alignment, size);
}
}
