// The playout buffer's steady state: each iteration puts one packet of a
// 20 ms G.711 stream (160 bytes of media behind a 12-byte header) and gets
// the frame due at that moment, three packets behind, as a receiver playing
// with a 60 ms delay does. Beside it, the baseline: a memcpy of the whole
// 172-byte packet into a ring of the same size, the copy that any buffer
// which keeps a packet pays.
//
// "allocations" counts every heap allocation of the process over the timed
// loop; a benchmark that sees one fails.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "qelrtp.h"

namespace {

using bench::measureWithoutAllocations;

constexpr int32_t kHeader = 12;
constexpr int32_t kMedia = 160;
constexpr int32_t kPacket = kHeader + kMedia;
constexpr uint32_t kStep = 160;
constexpr uint32_t kDelay = 480;
constexpr int32_t kCapacity = 16;

RtpPlayoutConfig benchConfig() { return RtpPlayoutConfig{kCapacity, kMedia, kDelay, 0}; }

void BM_MemcpyPacket(benchmark::State &state) {
    alignas(16) static uint8_t packet[kPacket] = {0x80};
    alignas(16) static uint8_t ring[kCapacity][kPacket];
    uint32_t next = 0;
    measureWithoutAllocations(state, [&] {
        std::memcpy(ring[next % kCapacity], packet, kPacket);
        benchmark::DoNotOptimize(ring[next % kCapacity]);
        ++next;
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_MemcpyPacket);

void putGetStream(benchmark::State &state, bool swapPairs) {
    const RtpPlayoutConfig config = benchConfig();
    std::vector<uint8_t> memory(static_cast<size_t>(rtpPlayoutGetAllocationSize(&config)) + 16);
    void *aligned = memory.data() + (16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16;
    RtpPlayoutHandle playout = rtpPlayoutOpenFrom(&config, aligned, static_cast<int32_t>(memory.size() - 16));
    if (playout == nullptr) {
        state.SkipWithError("rtpPlayoutOpenFrom failed");
        return;
    }
    alignas(16) uint8_t packet[kPacket] = {0x80};
    RtpPacketInfo info{};
    info.ssrc = 0x5EED0001;
    info.dataOffset = kHeader;
    info.length = kPacket;
    RtpPlayoutFrame frame{};
    uint32_t index = 0;
    int64_t frames = 0;
    measureWithoutAllocations(state, [&] {
        // With swapping, packet 2k+1 is put before packet 2k.
        uint32_t sent = index;
        if (swapPairs) sent = index % 2 == 0 ? index + 1 : index - 1;
        info.sequenceNumber = static_cast<uint16_t>(sent);
        info.timestamp = sent * kStep;
        const uint32_t now = index * kStep;
        rtpPlayoutPut(playout, packet, &info, now);
        frames += rtpPlayoutGet(playout, now, &frame) == RTP_PLAYOUT_FRAME ? 1 : 0;
        benchmark::DoNotOptimize(frame);
        ++index;
    });
    RtpPlayoutStats stats{};
    rtpPlayoutGetStats(playout, &stats);
    if (stats.lost != 0 || stats.stored != stats.packets) state.SkipWithError("the stream did not play cleanly");
    state.counters["frames"] = static_cast<double>(frames);
    rtpPlayoutClose(playout);
}

void BM_PlayoutPutGetInOrder(benchmark::State &state) { putGetStream(state, false); }
BENCHMARK(BM_PlayoutPutGetInOrder);

void BM_PlayoutPutGetSwappedPairs(benchmark::State &state) { putGetStream(state, true); }
BENCHMARK(BM_PlayoutPutGetSwappedPairs);

}  // namespace

BENCHMARK_MAIN();
