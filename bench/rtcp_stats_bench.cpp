// The RTCP accounting of one received RTP packet, rtcpRTPPacketRecv, with 1,
// 10 and 50 sources in the table and the packet's source always the last
// one, so that the look-up walks the whole table. Beside it, one sendto plus
// recvfrom of a 172-byte datagram on loopback: the system calls that bring
// each packet in, against which the accounting is quoted.
//
// "allocations" counts every heap allocation of the process over the timed
// loop; a benchmark that sees one fails.
//
//   rtcp_stats_bench [benchmark flags]                  one thread, as a plain benchmark runs
//   rtcp_stats_bench --beside-another-thread [flags]    with one more thread in the process, as
//                                                       in a host: the session's lock then
//                                                       takes atomic operations
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>

#include "allocation_counter.h"
#include "core/fault.h"
#include "loopback_baseline.h"
#include "qelrtp.h"

namespace {

constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kFirstSource = 0x20000000;

void BM_RtcpPacketRecv(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    QelFaultDisable();  // the hook's call counting would weigh on every lock taken
    if (rtcpInit() != 0) {
        state.SkipWithError("rtcpInit failed");
        return;
    }
    RtcpSessionHandle session = rtcpOpen(kOwnSsrc, 0, "bench@127.0.0.1");
    if (session == nullptr) {
        state.SkipWithError("rtcpOpen failed");
        rtcpEnd();
        return;
    }
    for (uint32_t i = 0; i < sources; ++i) rtcpRTPPacketRecv(session, kFirstSource + i, 0, 0, 1);
    const uint32_t farthest = kFirstSource + sources - 1;

    uint16_t sequenceNumber = 2;
    uint32_t timestamp = 0;
    bench::measureWithoutAllocations(state, [&] {
        benchmark::DoNotOptimize(rtcpRTPPacketRecv(session, farthest, timestamp + 3, timestamp, sequenceNumber));
        ++sequenceNumber;
        timestamp += 160;
    });
    rtcpClose(session);
    rtcpEnd();
}
BENCHMARK(BM_RtcpPacketRecv)->Arg(1)->Arg(10)->Arg(50);

void BM_SendtoRecvfromLoopback(benchmark::State &state) { bench::measureSendtoRecvfrom(state, 172); }
BENCHMARK(BM_SendtoRecvfromLoopback);

}  // namespace

int main(int argc, char **argv) {
    // Parked for the whole run; its mere existence makes the process threaded.
    std::promise<void> finished;
    std::thread other;
    if (argc > 1 && std::string(argv[1]) == "--beside-another-thread") {
        other = std::thread([done = finished.get_future()] { done.wait(); });
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    finished.set_value();
    if (other.joinable()) other.join();
    return 0;
}
