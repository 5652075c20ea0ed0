// Building and processing compound RTCP reports.
//
// Building: an SR with 1 and with 31 report blocks and the SDES of a
// 32-character CNAME, each source having sent an SR (so every block's DLSR
// reads the clock once per report). Processing: the same compounds, as
// received, through rtcpProcessCompoundRTCPPacket on a session whose table
// already holds the senders. Processing converts the datagram in place, so
// each iteration first copies the network-order bytes into a scratch buffer;
// that memcpy is part of the figure, and BM_CopyOnly shows what it costs.
// Beside them, one sendto plus recvfrom of a datagram of the same size on
// loopback: the system calls that carry each report, against which the
// figures are quoted.
//
// "allocations" counts every heap allocation of the process over the timed
// loop; a benchmark that sees one fails. The core's fault hook stays off, so that
// its call counting does not weigh on the clock read.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "core/fault.h"
#include "loopback_baseline.h"
#include "qelrtp.h"
#include "rtcp/rtcp_session.h"

namespace {

using bench::allocationsSoFar;

constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kFirstSource = 0x20000000;
const std::string kCname(32, 'c');  // 32 characters

// A session in static memory whose table holds `sources` senders, each
// heard through RTP and through one SR.
class BenchSession {
public:
    explicit BenchSession(uint32_t sources) {
        QelFaultDisable();
        if (rtcpInit() != 0) return;
        memory_.resize(static_cast<size_t>(rtcpGetAllocationSize(50)));
        session_ = rtcpOpenFrom(kOwnSsrc, 0, kCname.c_str(), 50, memory_.data(), static_cast<int32_t>(memory_.size()));
        if (session_ == nullptr) return;
        const uint64_t now = ntpTimeNow();
        for (uint32_t i = 0; i < sources; ++i) {
            rtcpRTPPacketRecv(session_, kFirstSource + i, 0, 0, 1);
            uint8_t sr[28] = {0x80, 0xC8, 0x00, 0x06};
            const uint32_t ssrc = htonl(kFirstSource + i);
            std::memcpy(sr + 4, &ssrc, 4);
            RtcpBuffer buffer{sizeof sr, sr};
            rtcpProcessCompoundRTCPPacket(session_, &buffer, now);
        }
        rtcpRTPPacketSent(session_, 160, 0);
    }
    ~BenchSession() {
        if (session_ != nullptr) rtcpClose(session_);
        rtcpEnd();
    }
    RtcpSessionHandle get() const { return session_; }

    // As if RTP had been sent and every source heard since the last report.
    void markNewData(uint32_t sources) {
        session_->sentSinceReport = 1;
        for (uint32_t i = 0; i < sources; ++i) session_->participants[i].hasNewData = 1;
    }

private:
    std::vector<uint8_t> memory_;
    RtcpSessionHandle session_ = nullptr;
};

void BM_BuildCompound(benchmark::State &state) {
    const auto blocks = static_cast<uint32_t>(state.range(0));
    BenchSession session(blocks);
    if (session.get() == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    alignas(4) uint8_t out[1470];
    int32_t written = 0;
    const int64_t before = allocationsSoFar();
    for (auto _ : state) {
        session.markNewData(blocks);
        RtcpBuffer buffer{sizeof out, out};
        rtcpCreateRTCPPacket(session.get(), &buffer);
        written = buffer.length;
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    const int64_t allocations = allocationsSoFar() - before;
    state.counters["bytes"] = written;
    if (written != static_cast<int32_t>(28 + 24 * blocks + 8 + 36)) state.SkipWithError("unexpected report size");
    bench::reportAllocations(state, allocations, "building allocated");
}
BENCHMARK(BM_BuildCompound)->Arg(1)->Arg(31);

// The compound that a peer with `blocks` sources would send us: its SR with
// `blocks` report blocks (the first about us) and its SDES, in network order.
std::vector<uint8_t> receivedCompound(uint32_t blocks) {
    BenchSession peer(0);
    std::vector<uint8_t> wire(1470);
    if (peer.get() == nullptr) return {};
    rtcpSetSSRC(peer.get(), kFirstSource);
    for (uint32_t i = 0; i < blocks; ++i) rtcpRTPPacketRecv(peer.get(), i == 0 ? kOwnSsrc : 0x30000000 + i, 0, 0, 1);
    rtcpRTPPacketSent(peer.get(), 160, 0);
    RtcpBuffer buffer{static_cast<int32_t>(wire.size()), wire.data()};
    rtcpCreateRTCPPacket(peer.get(), &buffer);
    wire.resize(static_cast<size_t>(buffer.length));
    return wire;
}

void BM_ProcessCompound(benchmark::State &state) {
    const auto blocks = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> wire = receivedCompound(blocks);
    BenchSession session(1);  // holds the sender kFirstSource
    if (session.get() == nullptr || wire.empty()) {
        state.SkipWithError("no session");
        return;
    }
    const uint64_t arrival = ntpTimeNow();
    alignas(4) uint8_t scratch[1470];
    int32_t result = 0;
    const int64_t before = allocationsSoFar();
    for (auto _ : state) {
        std::memcpy(scratch, wire.data(), wire.size());
        RtcpBuffer buffer{static_cast<int32_t>(wire.size()), scratch};
        result |= rtcpProcessCompoundRTCPPacket(session.get(), &buffer, arrival);
        benchmark::ClobberMemory();
    }
    const int64_t allocations = allocationsSoFar() - before;
    state.counters["bytes"] = static_cast<double>(wire.size());
    if (result != 0) state.SkipWithError("processing failed");
    if (session.get()->participants[0].reportFromSource.ssrc != kOwnSsrc) state.SkipWithError("block about us not taken");
    if (session.get()->participantCount != 1) state.SkipWithError("the sender was not found in the table");
    bench::reportAllocations(state, allocations, "processing allocated");
}
BENCHMARK(BM_ProcessCompound)->Arg(1)->Arg(31);

// The fresh copy that each processing iteration makes, alone.
void BM_CopyOnly(benchmark::State &state) {
    const std::vector<uint8_t> wire = receivedCompound(static_cast<uint32_t>(state.range(0)));
    alignas(4) uint8_t scratch[1470];
    for (auto _ : state) {
        std::memcpy(scratch, wire.data(), wire.size());
        benchmark::DoNotOptimize(scratch);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOnly)->Arg(1)->Arg(31);

// The clock read that each report with a DLSR makes, alone.
void BM_NtpTimeNow(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(ntpTimeNow());
}
BENCHMARK(BM_NtpTimeNow);

// One sendto and one recvfrom of a report-sized datagram on loopback.
void BM_SendtoRecvfromLoopback(benchmark::State &state) {
    bench::measureSendtoRecvfrom(state, static_cast<size_t>(state.range(0)));
}
// The sizes of the two compounds: 80 and 800 bytes.
BENCHMARK(BM_SendtoRecvfromLoopback)->Arg(80)->Arg(800);

}  // namespace

BENCHMARK_MAIN();
