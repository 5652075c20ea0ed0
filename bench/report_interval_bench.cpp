// Working out the RFC 3550 report interval: the deterministic interval and
// its randomised draw, as each expiry of a session's report timer does it
// (twice when it sends). Beside it, in the same run, the two calls the
// expiry makes anyway, against which the figure is quoted: a read of the
// monotonic clock (clock_gettime through the vDSO) and one draw of the
// library's random generator alone.
//
// "allocations" counts every heap allocation of the process over the timed
// loop; a benchmark that sees one fails.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "core/qel_core.h"
#include "rtcp/report_interval.h"

namespace {

using bench::allocationsSoFar;

// A large audience, a few of them senders: every branch of the share is taken.
ReportIntervalInputs audienceOf(int32_t members, int32_t senders, bool weSent) {
    ReportIntervalInputs inputs{};
    inputs.audience = {members, senders, weSent};
    inputs.rtcpBytesPerSecond = rtcpShareBytesPerSecond(64000);
    inputs.averageReportBytes = 120;
    inputs.minimumSeconds = minimumReportSeconds(false, 64000);
    inputs.initial = false;
    return inputs;
}

void BM_ReportInterval(benchmark::State &state) {
    QelRandomGenerator random{};
    QelRandomGeneratorConstruct(&random, 1);
    ReportIntervalInputs inputs = audienceOf(static_cast<int32_t>(state.range(0)), 10, state.range(1) != 0);
    const int64_t allocationsBefore = allocationsSoFar();
    for (auto _ : state) {
        benchmark::DoNotOptimize(inputs);
        benchmark::DoNotOptimize(randomisedReportIntervalNs(inputs, &random));
    }
    const int64_t allocations = allocationsSoFar() - allocationsBefore;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("the interval allocated");
}
BENCHMARK(BM_ReportInterval)->Args({1000, 0})->Args({1000, 1})->Args({2, 0});

void BM_RandomDrawOnly(benchmark::State &state) {
    QelRandomGenerator random{};
    QelRandomGeneratorConstruct(&random, 1);
    for (auto _ : state) benchmark::DoNotOptimize(QelRandomGeneratorGetValue(&random));
}
BENCHMARK(BM_RandomDrawOnly);

void BM_MonotonicClockRead(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(QelTimestampGet());
}
BENCHMARK(BM_MonotonicClockRead);

}  // namespace

BENCHMARK_MAIN();
