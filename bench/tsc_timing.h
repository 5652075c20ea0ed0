// Timing one call at a time with the processor's time-stamp counter, and
// the host's other work that evicts the caches between two calls.
#pragma once

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// The processor's time-stamp counter. Reading it touches no memory, so a
// read timed right after the caches were evicted pays nothing extra for the
// timing; the counter runs at a constant rate here (constant_tsc).
inline uint64_t ticksNow() {
    unsigned int processor = 0;
    const uint64_t ticks = __rdtscp(&processor);
    _mm_lfence();
    return ticks;
}

inline double secondsPerTick() {
    static const double seconds = [] {
        using Clock = std::chrono::steady_clock;
        const auto wallStart = Clock::now();
        const uint64_t tickStart = ticksNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t ticks = ticksNow() - tickStart;
        return std::chrono::duration<double>(Clock::now() - wallStart).count() / static_cast<double>(ticks);
    }();
    return seconds;
}

// The host's other work between two reads: it writes to every cache line of
// a buffer, which pushes the packet path's code and data out of the caches
// that the buffer does not fit beside it.
class CacheEvictor {
public:
    explicit CacheEvictor(size_t bytes) : lines_(bytes) {}
    void run() {
        for (size_t offset = 0; offset < lines_.size(); offset += 64) ++lines_[offset];
        benchmark::ClobberMemory();
    }

private:
    std::vector<uint8_t> lines_;
};

}  // namespace bench
