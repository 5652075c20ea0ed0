// Pack plus unpack of each payload header, one round trip per iteration, in
// a buffer laid out as on the wire. Beside them: the RTP fixed header alone
// (rtpPack, the receive-side word conversion, rtpUnpack) and one sendto of a
// 172-byte datagram on loopback, the system call every packet pays anyway.
//
// "allocations" counts every heap allocation of the process over the timed
// loop; a benchmark that sees one fails.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "loopback_baseline.h"
#include "qelrtp.h"
#include "wire/header_words.h"

namespace {

using bench::measureWithoutAllocations;

constexpr int32_t kMediaOffset = 24;  // room for the RTP header and the largest payload header
constexpr int32_t kPacketEnd = 24 + 160;

struct Packet {
    alignas(8) uint8_t bytes[256] = {};
    RtpPacketInfo info{};
};

// Pack in front of the media, then unpack from where the payload header
// begins, as a receiver finds it after the RTP read.
template <typename Record>
void payloadRoundTrip(benchmark::State &state, int32_t (*pack)(void *, int32_t, RtpPacketInfo *, Record *),
                      int32_t (*unpack)(void *, int32_t, RtpPacketInfo *, Record *), Record sent) {
    Packet packet;
    Record received{};
    measureWithoutAllocations(state, [&] {
        packet.info.dataOffset = kMediaOffset;
        pack(packet.bytes, kPacketEnd, &packet.info, &sent);
        packet.info.length = kPacketEnd;
        unpack(packet.bytes, kPacketEnd, &packet.info, &received);
        benchmark::DoNotOptimize(received);
        benchmark::DoNotOptimize(packet.info);
        benchmark::ClobberMemory();
    });
}

void BM_RtpHeaderAlone(benchmark::State &state) {
    rtpInitEx(0x7F000001);
    alignas(8) static uint8_t sessionMemory[1024];
    if (rtpGetAllocationSize() > static_cast<int32_t>(sizeof sessionMemory)) {
        state.SkipWithError("session record larger than expected");
        rtpEnd();
        return;
    }
    RtpSessionHandle session = rtpOpenFrom(0, 0, 0, sessionMemory, sizeof sessionMemory);
    if (session == nullptr) {
        state.SkipWithError("rtpOpenFrom failed");
        rtpEnd();
        return;
    }
    Packet packet;
    measureWithoutAllocations(state, [&] {
        packet.info.dataOffset = kMediaOffset;
        rtpPack(session, packet.bytes, kPacketEnd, &packet.info);
        // What rtpRead does to a datagram before it parses the header.
        networkToHostWords(packet.bytes + packet.info.dataOffset, 0, 3);
        const int32_t start = packet.info.dataOffset;
        packet.info.length = kPacketEnd - start;
        rtpUnpack(session, packet.bytes + start, packet.info.length, &packet.info);
        benchmark::DoNotOptimize(packet.info);
        benchmark::ClobberMemory();
    });
    rtpClose(session);
    rtpEnd();
}
BENCHMARK(BM_RtpHeaderAlone);

void BM_SendtoLoopback(benchmark::State &state) { bench::measureSendto(state, 172); }
BENCHMARK(BM_SendtoLoopback);

void BM_Pcmu(benchmark::State &state) {
    Packet packet;
    measureWithoutAllocations(state, [&] {
        packet.info.dataOffset = kMediaOffset;
        rtpPCMUPack(packet.bytes, kPacketEnd, &packet.info, nullptr);
        packet.info.length = kPacketEnd;
        rtpPCMUUnpack(packet.bytes, kPacketEnd, &packet.info, nullptr);
        benchmark::DoNotOptimize(packet.info);
        benchmark::ClobberMemory();
    });
}

void BM_TelephoneEvent(benchmark::State &state) {
    payloadRoundTrip<RtpDtmfEvent>(state, rtpDtmfEventPack, rtpDtmfEventUnpack, {5, 1, 10, 800});
}

void BM_TelephoneTonesTwoFrequencies(benchmark::State &state) {
    static uint16_t frequencies[] = {350, 440};
    Packet packet;
    RtpDtmfTones sent{0, 1, 10, 800, frequencies, 2};
    RtpDtmfTones received{};
    measureWithoutAllocations(state, [&] {
        packet.info.dataOffset = kMediaOffset;
        rtpDtmfTonesPack(packet.bytes, kMediaOffset, &packet.info, &sent);
        packet.info.length = kMediaOffset;
        rtpDtmfTonesUnpack(packet.bytes, kMediaOffset, &packet.info, &received);
        uint16_t low = 0, high = 0;
        rtpDtmfTonesGetByIndex(packet.bytes, 0, &packet.info, &received, &low);
        rtpDtmfTonesGetByIndex(packet.bytes, 1, &packet.info, &received, &high);
        benchmark::DoNotOptimize(low);
        benchmark::DoNotOptimize(high);
        benchmark::ClobberMemory();
    });
}

void BM_H261(benchmark::State &state) {
    payloadRoundTrip<RtpH261Header>(state, rtpH261Pack, rtpH261Unpack, {3, 5, 1, 0, 1, 2, 10, 31, 17});
}

RtpH263Header h263(uint32_t f, uint32_t p) {
    return {f, p, 5, 3, 2, 1, 0, 1, 2, 5, 0xA7, 19, 0xC4, 27, 0x81, 0x42, 0x24, 0x18};
}
void BM_H263ModeA(benchmark::State &state) { payloadRoundTrip(state, rtpH263Pack, rtpH263Unpack, h263(0, 0)); }
void BM_H263ModeB(benchmark::State &state) { payloadRoundTrip(state, rtpH263Pack, rtpH263Unpack, h263(1, 0)); }
void BM_H263ModeC(benchmark::State &state) { payloadRoundTrip(state, rtpH263Pack, rtpH263Unpack, h263(1, 1)); }

RtpH263aHeader h263a(uint32_t f, uint32_t p) {
    return {f, p, 5, 3, 2, 1, 0, 1, 1, 2, 5, 0xA7, 19, 300, 27, 127, 0x42, 0x24, 0x18};
}
void BM_H263aModeA(benchmark::State &state) { payloadRoundTrip(state, rtpH263aPack, rtpH263aUnpack, h263a(0, 0)); }
void BM_H263aModeB(benchmark::State &state) { payloadRoundTrip(state, rtpH263aPack, rtpH263aUnpack, h263a(1, 0)); }
void BM_H263aModeC(benchmark::State &state) { payloadRoundTrip(state, rtpH263aPack, rtpH263aUnpack, h263a(1, 1)); }

void BM_CameraStartAction(benchmark::State &state) {
    payloadRoundTrip<RtpAnnexQMessage>(state, rtpAnnexQMessagePack, rtpAnnexQMessageUnpack,
                                       {1, 3, 0, 2, 1, 4, 0, 0, 0, 0});
}

BENCHMARK(BM_Pcmu);
BENCHMARK(BM_TelephoneEvent);
BENCHMARK(BM_TelephoneTonesTwoFrequencies);
BENCHMARK(BM_H261);
BENCHMARK(BM_H263ModeA);
BENCHMARK(BM_H263ModeB);
BENCHMARK(BM_H263ModeC);
BENCHMARK(BM_H263aModeA);
BENCHMARK(BM_H263aModeB);
BENCHMARK(BM_H263aModeC);
BENCHMARK(BM_CameraStartAction);

}  // namespace

BENCHMARK_MAIN();
