// SRTP packet paths, per suite, against the same work done by hand with
// libsrtp and the raw system calls, measured in the same run:
//
//   BM_ProtectSendto     srtp_protect in place + sendto     BM_SrtpRtpWrite    rtpWrite on a keyed session
//   BM_RecvfromUnprotect recvfrom + srtp_unprotect          BM_SrtpRtpReadEx   rtpReadEx on a keyed session with RTCP
//
// Every packet is 172 bytes before protection (12-byte header, 160 bytes of
// media) on 127.0.0.1; the argument is the suite (RTP_SRTP_ constants). As
// in rtp_bench, a batch is timed by hand: the other end drains or refills
// outside the timed region, and every allocation inside a batch fails the
// benchmark.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srtp2/srtp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "loopback_baseline.h"
#include "qelrtp.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kPacketBytes = 172;
constexpr int32_t kHeaderBytes = 12;
constexpr int kSendBatch = 128;
constexpr int kReceiveBatch = 64;

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

using bench::loopbackAddress;
using bench::portOf;

int rawSocket() {
    const int handle = bench::rawLoopbackSocket();
    if (handle < 0) fail("socket");
    return handle;
}

void drain(int handle, int count) {
    uint8_t sink[1600];
    for (int i = 0; i < count; ++i)
        if (read(handle, sink, sizeof sink) < 0) fail("read");
}

int32_t keyLength(int32_t suite) {
    return suite == RTP_SRTP_AEAD_AES_128_GCM ? 28 : suite == RTP_SRTP_AEAD_AES_256_GCM ? 44 : 30;
}

// The one key both ends use, of the suite's length.
std::vector<uint8_t> benchKey(int32_t suite) {
    std::vector<uint8_t> key(static_cast<size_t>(keyLength(suite)));
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 + 3 * i);
    return key;
}

// A libsrtp context of one direction for RTP, set up as by hand.
srtp_t handContext(int32_t suite, std::vector<uint8_t> &key, srtp_ssrc_type_t direction) {
    srtp_init();
    srtp_policy_t policy{};
    switch (suite) {
    case RTP_SRTP_AES128_CM_HMAC_SHA1_32: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp); break;
    case RTP_SRTP_AEAD_AES_128_GCM: srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp); break;
    case RTP_SRTP_AEAD_AES_256_GCM: srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp); break;
    default: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp); break;
    }
    policy.rtcp = policy.rtp;
    policy.ssrc.type = direction;
    policy.key = key.data();
    policy.window_size = 128;
    srtp_t context = nullptr;
    if (srtp_create(&context, &policy) != srtp_err_status_ok) fail("srtp_create");
    return context;
}

// The modules and one keyed session on 127.0.0.1, with an RTCP session
// when a CNAME is given.
struct KeyedEnd {
    KeyedEnd(int32_t suite, const char *cname) : key(benchKey(suite)) {
        if (rtpInitEx(kLoopback) != 0 || rtcpInitEx(kLoopback) != 0 ||
            (session = rtpOpenEx(0, 0, 0, cname)) == nullptr)
            fail("rtpOpenEx");
        rtpSetReceiveBufferSize(session, 1 << 20);
        rtpSetTransmitBufferSize(session, 1 << 20);
        const RtpSrtpKeys keys{suite, key.data(), keyLength(suite), key.data(), keyLength(suite)};
        if (rtpSetSrtp(session, &keys) != 0) fail("rtpSetSrtp");
    }
    ~KeyedEnd() {
        rtpClose(session);
        rtcpEnd();
        rtpEnd();
    }
    std::vector<uint8_t> key;
    RtpSessionHandle session = nullptr;
};

// The RTP header of a peer's packet (version 2, PCMA, another SSRC) with
// sequence and timestamp written in.
void writeHeader(uint8_t *packet, uint16_t sequence, uint32_t timestamp) {
    const uint8_t header[kHeaderBytes] = {0x80, 0x08, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(packet, header, sizeof header);
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    for (int byte = 0; byte < 4; ++byte) packet[4 + byte] = static_cast<uint8_t>(timestamp >> (24 - 8 * byte));
}

using bench::BatchTimer;

// Which of the measured paths a figure belongs to, for the comparison of
// allocations: each library path against the hand-made one of its suite.
enum class Direction { Send, Receive };

// Allocations per packet of the hand-made paths, per direction and suite,
// as measured in this run (-1 while not measured).
double handAllocationsPerPacket[2][5] = {{-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}};

// Publishes the per-packet time and allocations. libsrtp's own crypto
// backend may allocate per packet (Debian builds it on NSS): the hand-made
// paths record what it allocates, and a library path fails only when it
// allocates more per packet than libsrtp alone.
void reportPerPacket(benchmark::State &state, int64_t allocated, int batch, Direction direction, bool byHand) {
    const auto packets = static_cast<double>(state.iterations() * batch);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["per_packet"] =
        benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double perPacket = packets > 0 ? static_cast<double>(allocated) / packets : 0;
    state.counters["allocations"] = perPacket;
    double &hand = handAllocationsPerPacket[static_cast<int>(direction)][state.range(0)];
    if (byHand) {
        hand = perPacket;
    } else if (hand < 0) {
        state.counters["libsrtp_allocations"] = -1;  // its hand-made counterpart was not run
    } else {
        state.counters["libsrtp_allocations"] = hand;
        // Less than one allocation in a hundred packets is the benchmark's, not the path's.
        if (perPacket > hand + 0.01) state.SkipWithError("the library allocated beyond what libsrtp allocates");
    }
}

// The far end of a receive path: protects a stream with the shared key and
// queues it, outside the timed region.
class ProtectedPeer {
public:
    ProtectedPeer(int32_t suite, uint16_t port) : key_(benchKey(suite)), handle_(rawSocket()) {
        context_ = handContext(suite, key_, ssrc_any_outbound);
        const sockaddr_in to = loopbackAddress(port);
        if (connect(handle_, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) fail("connect");
    }
    ~ProtectedPeer() {
        srtp_dealloc(context_);
        close(handle_);
    }
    ProtectedPeer(const ProtectedPeer &) = delete;
    ProtectedPeer &operator=(const ProtectedPeer &) = delete;

    void send(int count) {
        for (int i = 0; i < count; ++i) {
            std::memset(packet_, 0x5A, kPacketBytes);
            writeHeader(packet_, ++sequence_, timestamp_ += 160);
            int length = kPacketBytes;
            if (srtp_protect(context_, packet_, &length) != srtp_err_status_ok) fail("srtp_protect");
            if (write(handle_, packet_, static_cast<size_t>(length)) != length) fail("write");
        }
    }

private:
    std::vector<uint8_t> key_;
    int handle_;
    srtp_t context_ = nullptr;
    alignas(8) uint8_t packet_[kPacketBytes + SRTP_MAX_TRAILER_LEN] = {};
    uint16_t sequence_ = 0;
    uint32_t timestamp_ = 0;
};

// ---- Sending -------------------------------------------------------------

void BM_ProtectSendto(benchmark::State &state) {
    const auto suite = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> key = benchKey(suite);
    srtp_t context = handContext(suite, key, ssrc_any_outbound);
    const int sender = rawSocket();
    const int receiver = rawSocket();
    const sockaddr_in to = loopbackAddress(portOf(receiver));
    alignas(8) uint8_t packet[kPacketBytes + SRTP_MAX_TRAILER_LEN] = {};
    std::memset(packet, 0x5A, sizeof packet);
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    int64_t allocated = 0;
    for (auto _ : state) {
        {
            BatchTimer timer(state, allocated);
            for (int i = 0; i < kSendBatch; ++i) {
                writeHeader(packet, ++sequence, timestamp += 160);
                int length = kPacketBytes;
                srtp_protect(context, packet, &length);
                sendto(sender, packet, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to);
            }
        }
        drain(receiver, kSendBatch);
    }
    reportPerPacket(state, allocated, kSendBatch, Direction::Send, true);
    srtp_dealloc(context);
    close(sender);
    close(receiver);
}

void BM_SrtpRtpWrite(benchmark::State &state) {
    KeyedEnd end(static_cast<int32_t>(state.range(0)), nullptr);
    const int receiver = rawSocket();
    rtpSetRemoteAddress(end.session, kLoopback, portOf(receiver));
    alignas(8) uint8_t packet[kPacketBytes];
    std::memset(packet, 0x5A, sizeof packet);
    RtpPacketInfo info{};
    info.payloadType = 8;
    int64_t allocated = 0;
    // The stream's first packet sets it up in libsrtp, outside the timing.
    info.dataOffset = kHeaderBytes;
    rtpWrite(end.session, packet, kPacketBytes, &info);
    drain(receiver, 1);
    for (auto _ : state) {
        {
            BatchTimer timer(state, allocated);
            for (int i = 0; i < kSendBatch; ++i) {
                info.dataOffset = kHeaderBytes;
                info.timestamp += 160;
                rtpWrite(end.session, packet, kPacketBytes, &info);
            }
        }
        drain(receiver, kSendBatch);
    }
    reportPerPacket(state, allocated, kSendBatch, Direction::Send, false);
    close(receiver);
}

// ---- Receiving -----------------------------------------------------------

void BM_RecvfromUnprotect(benchmark::State &state) {
    const auto suite = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> key = benchKey(suite);
    srtp_t context = handContext(suite, key, ssrc_any_inbound);
    const int receiver = rawSocket();
    ProtectedPeer peer(suite, portOf(receiver));
    alignas(8) uint8_t packet[1600];
    int64_t allocated = 0;
    int64_t refused = 0;
    // The stream's first packet sets it up in libsrtp, outside the timing.
    peer.send(1);
    int first = static_cast<int>(recv(receiver, packet, sizeof packet, 0));
    srtp_unprotect(context, packet, &first);
    for (auto _ : state) {
        peer.send(kReceiveBatch);
        BatchTimer timer(state, allocated);
        for (int i = 0; i < kReceiveBatch; ++i) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            int length = static_cast<int>(
                recvfrom(receiver, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &size));
            if (srtp_unprotect(context, packet, &length) != srtp_err_status_ok) ++refused;
        }
    }
    if (refused != 0) state.SkipWithError("libsrtp refused the stream");
    reportPerPacket(state, allocated, kReceiveBatch, Direction::Receive, true);
    srtp_dealloc(context);
    close(receiver);
}

void BM_SrtpRtpReadEx(benchmark::State &state) {
    const auto suite = static_cast<int32_t>(state.range(0));
    KeyedEnd end(suite, "bench@127.0.0.1");
    ProtectedPeer peer(suite, rtpGetPort(end.session));
    alignas(8) uint8_t packet[1600];
    RtpPacketInfo info{};
    uint32_t arrival = 0;
    int64_t allocated = 0;
    int64_t refused = 0;
    peer.send(1);
    rtpReadEx(end.session, packet, sizeof packet, arrival, &info);
    for (auto _ : state) {
        peer.send(kReceiveBatch);
        BatchTimer timer(state, allocated);
        for (int i = 0; i < kReceiveBatch; ++i)
            if (rtpReadEx(end.session, packet, sizeof packet, arrival += 160, &info) != 0) ++refused;
    }
    if (refused != 0) state.SkipWithError("the session refused the stream");
    reportPerPacket(state, allocated, kReceiveBatch, Direction::Receive, false);
}

void everySuite(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgName("suite")->DenseRange(RTP_SRTP_AES128_CM_HMAC_SHA1_80, RTP_SRTP_AEAD_AES_256_GCM)->UseManualTime();
}

// Each measured call beside its hand-made counterpart, suite by suite.
BENCHMARK(BM_ProtectSendto)->Apply(everySuite);
BENCHMARK(BM_SrtpRtpWrite)->Apply(everySuite);
BENCHMARK(BM_RecvfromUnprotect)->Apply(everySuite);
BENCHMARK(BM_SrtpRtpReadEx)->Apply(everySuite);

}  // namespace

BENCHMARK_MAIN();
