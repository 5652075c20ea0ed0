// Feedback packets: building a generic NACK (packing its lost packets into
// entries and writing them), a PLI and a FIR; reading each received body
// into its record, the NACK expanded; a received NACK through compound
// processing to a handler; and rtcpSendPli, reduced size and compound.
// Beside them, in the same run: a memcpy of the same bytes (what touching
// the packet costs at the least) and one sendto of a datagram of each size
// on loopback (the system call that carries each packet), against which
// the figures are quoted.
//
// "allocations" counts every heap allocation of the process over the timed
// loop; a benchmark that sees one fails.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "core/fault.h"
#include "loopback_baseline.h"
#include "qelrtp.h"
#include "rtcp/feedback_packet.h"
#include "rtcp/rtcp_session.h"

namespace {

using bench::allocationsSoFar;
using bench::reportAllocations;

constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kMedia = 0x22222222;

// A loss list as a video receiver sends it: a burst, two singles and a
// pair across the wrap, not in order: two entries.
constexpr uint16_t kLost[] = {65535, 7, 0, 3, 4, 5, 65534, 40};
constexpr int32_t kLostCount = sizeof kLost / sizeof kLost[0];

void BM_BuildNack(benchmark::State &state) {
    alignas(4) uint8_t out[64];
    uint16_t scratch[kLostCount];
    uint32_t entries[8];
    int32_t bytes = 0;
    const int64_t before = allocationsSoFar();
    for (auto _ : state) {
        const int32_t count = packNackEntries(kLost, kLostCount, scratch, entries, 8);
        bytes = buildNack(out, kOwnSsrc, kMedia, entries, count);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, allocationsSoFar() - before);
    state.counters["bytes"] = bytes;
    if (bytes != kFeedbackHeaderBytes + 2 * kNackEntryBytes) state.SkipWithError("unexpected NACK size");
}
BENCHMARK(BM_BuildNack);

void BM_BuildPli(benchmark::State &state) {
    alignas(4) uint8_t out[64];
    bench::measureWithoutAllocations(state, [&] {
        benchmark::DoNotOptimize(buildPli(out, kOwnSsrc, kMedia));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_BuildPli);

void BM_BuildFir(benchmark::State &state) {
    alignas(4) uint8_t out[64];
    uint8_t sequence = 0;
    bench::measureWithoutAllocations(state, [&] {
        benchmark::DoNotOptimize(buildFir(out, kOwnSsrc, kMedia, sequence++));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_BuildFir);

// The packet of each kind as it arrives, header word included.
std::vector<uint8_t> packetOf(int kind) {
    std::vector<uint8_t> packet(64);
    uint16_t scratch[kLostCount];
    uint32_t entries[8];
    int32_t bytes = 0;
    if (kind == 0) bytes = buildNack(packet.data(), kMedia, kOwnSsrc, entries, packNackEntries(kLost, kLostCount, scratch, entries, 8));
    if (kind == 1) bytes = buildPli(packet.data(), kMedia, kOwnSsrc);
    if (kind == 2) bytes = buildFir(packet.data(), kMedia, kOwnSsrc, 9);
    packet.resize(static_cast<size_t>(bytes));
    return packet;
}

// Reading one received body: Arg 0 NACK (expanded to its 8 packets), 1 PLI, 2 FIR.
void BM_ReadFeedback(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    const std::vector<uint8_t> packet = packetOf(kind);
    const uint8_t packetType = packet[1];
    const auto format = static_cast<uint8_t>(packet[0] & 0x1F);
    const auto bodyLength = static_cast<int32_t>(packet.size() - 4);
    static uint16_t expanded[kNackExpansionCapacity];
    RtcpFeedback feedback{};
    bench::measureWithoutAllocations(state, [&] {
        benchmark::DoNotOptimize(readFeedback(packet.data() + 4, bodyLength, packetType, format, expanded,
                                              kNackExpansionCapacity, &feedback));
        benchmark::DoNotOptimize(feedback);
        benchmark::ClobberMemory();
    });
    if (kind == 0 && feedback.count != kLostCount - 0) state.SkipWithError("the NACK did not expand to its packets");
}
BENCHMARK(BM_ReadFeedback)->Arg(0)->Arg(1)->Arg(2);

// The least any reader pays: a copy of the same bytes.
void BM_CopyOnly(benchmark::State &state) {
    const std::vector<uint8_t> packet = packetOf(static_cast<int>(state.range(0)));
    alignas(4) uint8_t scratch[64];
    for (auto _ : state) {
        std::memcpy(scratch, packet.data(), packet.size());
        benchmark::DoNotOptimize(scratch);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOnly)->Arg(0)->Arg(1)->Arg(2);

// A session in caller memory, reporting to a socket that is never read.
class BenchSession {
public:
    BenchSession() {
        QelFaultDisable();
        if (rtcpInit() != 0) return;
        memory_.resize(static_cast<size_t>(rtcpGetAllocationSize(4)));
        session_ = rtcpOpenFrom(kOwnSsrc, 0, "bench@127.0.0.1", 4, memory_.data(), static_cast<int32_t>(memory_.size()));
        if (session_ != nullptr) rtcpSetRemoteAddress(session_, 0x7F000001, bench::portOf(sink_));
    }
    ~BenchSession() {
        if (session_ != nullptr) rtcpClose(session_);
        rtcpEnd();
        if (sink_ >= 0) ::close(sink_);
    }
    RtcpSessionHandle get() const { return session_; }

private:
    int sink_ = bench::rawLoopbackSocket();
    std::vector<uint8_t> memory_;
    RtcpSessionHandle session_ = nullptr;
};

void countCall(RtcpSessionHandle, void *context, const RtcpFeedback *feedback) {
    *static_cast<int32_t *>(context) += feedback->count;
}

// A reduced-size NACK through rtcpProcessCompoundRTCPPacket to an
// installed handler; each iteration copies the packet first, as processing
// converts its header in place.
void BM_ProcessNackToHandler(benchmark::State &state) {
    BenchSession session;
    const std::vector<uint8_t> packet = packetOf(0);
    if (session.get() == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    int32_t reported = 0;
    rtcpSetFeedbackHandler(session.get(), countCall, &reported);
    alignas(4) uint8_t scratch[64];
    bench::measureWithoutAllocations(state, [&] {
        std::memcpy(scratch, packet.data(), packet.size());
        RtcpBuffer buffer{static_cast<int32_t>(packet.size()), scratch};
        benchmark::DoNotOptimize(rtcpProcessCompoundRTCPPacket(session.get(), &buffer, 0));
        benchmark::ClobberMemory();
    });
    if (reported == 0) state.SkipWithError("the handler was not called");
}
BENCHMARK(BM_ProcessNackToHandler);

// rtcpSendPli: Arg 1 reduced size (12 bytes), 0 behind an RR and SDES (52 bytes).
void BM_SendPli(benchmark::State &state) {
    BenchSession session;
    if (session.get() == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    rtcpSetReducedSize(session.get(), static_cast<int32_t>(state.range(0)));
    int32_t failed = 0;
    bench::measureWithoutAllocations(state, [&] { failed |= rtcpSendPli(session.get(), kMedia); });
    if (failed != 0) state.SkipWithError("a send failed");
}
BENCHMARK(BM_SendPli)->Arg(1)->Arg(0);

// One sendto of a datagram of the PLI's size, reduced and compound.
void BM_RawSendto(benchmark::State &state) { bench::measureSendto(state, static_cast<size_t>(state.range(0))); }
BENCHMARK(BM_RawSendto)->Arg(12)->Arg(52);

}  // namespace

BENCHMARK_MAIN();
