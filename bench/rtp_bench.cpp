// RTP packet paths against the raw system calls, measured in the same run.
//
//   rtp_bench                          the Google Benchmark suite
//   rtp_bench --driver MODE COUNT      COUNT calls of one path in a plain loop, for
//                                      callgrind and strace (see bench/README.md);
//                                      MODE is write, sendto, read, readex or recvfrom
//
// Every packet is 172 bytes (12-byte header, 160 bytes of media) on
// 127.0.0.1. The other end of each loop fills or drains with read/write, so
// that a system call count tells the measured calls apart.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "loopback_baseline.h"
#include "stream_peer.h"
#include "tsc_timing.h"
#include "qelrtp.h"
#include "wire/header_words.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kPacketBytes = 172;
constexpr int32_t kHeaderBytes = 12;
constexpr int kBatch = 128;  // packets per timed batch of sends: well within the socket buffers

using bench::loopbackAddress;
using bench::portOf;

int rawSocket() {
    const int handle = bench::rawLoopbackSocket();
    if (handle < 0) {
        std::perror("socket");
        std::exit(1);
    }
    return handle;
}

// A raw socket connected to `port` on 127.0.0.1, for a stream peer.
int connectedTo(uint16_t port) {
    const int handle = rawSocket();
    sockaddr_in peer = loopbackAddress(port);
    if (connect(handle, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return handle;
}

// The modules and one session on 127.0.0.1, its buffers as large as the
// raw sockets'; with a CNAME, an RTCP session is attached to it.
struct RtpEnd {
    explicit RtpEnd(const char *cname = nullptr) {
        if (rtpInitEx(kLoopback) != 0 || rtcpInitEx(kLoopback) != 0 ||
            (session = rtpOpenEx(0, 0, 0, cname)) == nullptr) {
            std::fprintf(stderr, "cannot open an RTP session\n");
            std::exit(1);
        }
        rtpSetReceiveBufferSize(session, 1 << 20);
        rtpSetTransmitBufferSize(session, 1 << 20);
    }
    ~RtpEnd() {
        rtpClose(session);
        rtcpEnd();
        rtpEnd();
    }
    RtpSessionHandle session = nullptr;
};

void drain(int handle, int count) {
    uint8_t sink[1500];
    for (int i = 0; i < count; ++i)
        if (read(handle, sink, sizeof sink) < 0) std::exit(1);
}

using bench::BatchTimer;
using bench::Packet;
using bench::StreamPeer;
using bench::CacheEvictor;
using bench::secondsPerTick;
using bench::ticksNow;

void reportPerPacket(benchmark::State &state, int64_t allocated, int batch = kBatch) {
    const auto packets = static_cast<double>(state.iterations() * batch);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["per_packet"] = benchmark::Counter(packets, benchmark::Counter::kIsRate |
                                                                   benchmark::Counter::kInvert);
    bench::reportAllocations(state, allocated);
}

// ---- Header round trip --------------------------------------------------

void BM_PackUnpack(benchmark::State &state) {
    RtpEnd end;
    Packet packet;
    RtpPacketInfo info{};
    bench::measureWithoutAllocations(state, [&] {
        info.dataOffset = kHeaderBytes;
        info.timestamp += 160;
        rtpPack(end.session, packet.bytes, kPacketBytes, &info);
        networkToHostWords(packet.bytes, 0, 3);  // what rtpRead does after the receive
        rtpUnpack(end.session, packet.bytes, kPacketBytes, &info);
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_PackUnpack);

// ---- Sending -------------------------------------------------------------

void BM_RawSendto(benchmark::State &state) {
    const int sender = rawSocket();
    const int receiver = rawSocket();
    const sockaddr_in to = loopbackAddress(portOf(receiver));
    Packet packet;
    int64_t allocated = 0;
    for (auto _ : state) {
        {
            BatchTimer timer(state, allocated);
            for (int i = 0; i < kBatch; ++i)
                sendto(sender, packet.bytes, kPacketBytes, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        drain(receiver, kBatch);
    }
    reportPerPacket(state, allocated);
    close(sender);
    close(receiver);
}
BENCHMARK(BM_RawSendto)->UseManualTime();

void BM_RtpWrite(benchmark::State &state) {
    RtpEnd end;
    const int receiver = rawSocket();
    rtpSetRemoteAddress(end.session, kLoopback, portOf(receiver));
    Packet packet;
    RtpPacketInfo info{};
    int64_t allocated = 0;
    for (auto _ : state) {
        {
            BatchTimer timer(state, allocated);
            for (int i = 0; i < kBatch; ++i) {
                info.dataOffset = kHeaderBytes;
                info.timestamp += 160;
                rtpWrite(end.session, packet.bytes, kPacketBytes, &info);
            }
        }
        drain(receiver, kBatch);
    }
    reportPerPacket(state, allocated);
    close(receiver);
}
BENCHMARK(BM_RtpWrite)->UseManualTime();

// ---- Receiving -------------------------------------------------------------
// Measured as a host receives: a peer queues a burst of packets outside the
// timed region, so each batch starts after other system calls have run on
// the CPU, and the reads of the burst follow one another. The mixed run puts
// other work of the host between two reads, which evicts the caches, so that
// every read finds the library's code and data cold.

constexpr int kReceiveBatch = 64;  // packets queued between two timed batches
constexpr int kMixedBatches = 150;  // per run of a mixed benchmark: 9600 reads

enum class ReceivePath { Recvfrom, Read, ReadEx };

// One receiving end and the peer that fills it: a plain socket read with
// recvfrom, or an RTP session read with rtpRead or, with an RTCP session
// attached that accounts each packet to its source, rtpReadEx.
class ReceiveEnd {
public:
    explicit ReceiveEnd(ReceivePath path) : path_(path) {
        if (path == ReceivePath::Recvfrom) {
            raw_ = rawSocket();
            peer_.emplace(connectedTo(portOf(raw_)));
        } else {
            rtp_.emplace(path == ReceivePath::ReadEx ? "bench@127.0.0.1" : nullptr);
            const int peer = connectedTo(rtpGetPort(rtp_->session));
            peerPort_ = portOf(peer);
            peer_.emplace(peer);
        }
    }
    ~ReceiveEnd() {
        if (raw_ >= 0) close(raw_);
    }
    ReceiveEnd(const ReceiveEnd &) = delete;
    ReceiveEnd &operator=(const ReceiveEnd &) = delete;

    void refill(int count) { peer_->send(count); }

    // Puts the session under `policy` with the peer as its remote; the latch
    // is taken on the peer before anything is timed.
    void setSourcePolicy(int32_t policy) {
        rtpSetRemoteAddress(rtp_->session, kLoopback, peerPort_);
        if (rtpSetSourcePolicy(rtp_->session, policy) != 0) std::exit(1);
        refill(3);
        for (int i = 0; i < 3; ++i) receiveOne();
    }

    // Reads one queued datagram with the call a host makes for it.
    void receiveOne() {
        switch (path_) {
        case ReceivePath::Recvfrom: {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            recvfrom(raw_, packet_.bytes, sizeof packet_.bytes, 0, reinterpret_cast<sockaddr *>(&from), &size);
            break;
        }
        case ReceivePath::Read:
            rtpRead(rtp_->session, packet_.bytes, sizeof packet_.bytes, &info_);
            break;
        case ReceivePath::ReadEx:
            rtpReadEx(rtp_->session, packet_.bytes, sizeof packet_.bytes, arrival_ += 160, &info_);
            break;
        }
    }

private:
    ReceivePath path_;
    int raw_ = -1;
    std::optional<RtpEnd> rtp_;
    std::optional<StreamPeer> peer_;
    uint16_t peerPort_ = 0;  // where the peer sends from
    Packet packet_;
    RtpPacketInfo info_{};
    uint32_t arrival_ = 0;
};

// Batches of reads of a burst that the peer queued before each batch.
void measureBatches(benchmark::State &state, ReceiveEnd &end) {
    int64_t allocated = 0;
    for (auto _ : state) {
        end.refill(kReceiveBatch);
        BatchTimer timer(state, allocated);
        for (int i = 0; i < kReceiveBatch; ++i) end.receiveOne();
    }
    reportPerPacket(state, allocated, kReceiveBatch);
}

void measureBatches(benchmark::State &state, ReceivePath path) {
    ReceiveEnd end(path);
    measureBatches(state, end);
}

void BM_RawRecvfrom(benchmark::State &state) { measureBatches(state, ReceivePath::Recvfrom); }
BENCHMARK(BM_RawRecvfrom)->UseManualTime();

void BM_RtpRead(benchmark::State &state) { measureBatches(state, ReceivePath::Read); }
BENCHMARK(BM_RtpRead)->UseManualTime();

// rtpRead plus the accounting of each packet to its source in the attached
// RTCP session (one source, in the table after the first packet).
void BM_RtpReadEx(benchmark::State &state) { measureBatches(state, ReceivePath::ReadEx); }
BENCHMARK(BM_RtpReadEx)->UseManualTime();

// rtpReadEx under each source policy: 0 takes every sender (the default),
// 1 checks the sender against the remote, 2 the latch, held by the peer.
void BM_RtpReadExUnderPolicy(benchmark::State &state) {
    ReceiveEnd end(ReceivePath::ReadEx);
    end.setSourcePolicy(static_cast<int32_t>(state.range(0)));
    measureBatches(state, end);
}
BENCHMARK(BM_RtpReadExUnderPolicy)
    ->Arg(RTP_SOURCE_ANY)
    ->Arg(RTP_SOURCE_REMOTE)
    ->Arg(RTP_SOURCE_LATCH)
    ->UseManualTime();

// Each read of a burst follows the host's other work over state.range(0)
// KiB; only the reads are timed.
void measureMixed(benchmark::State &state, ReceivePath path) {
    ReceiveEnd end(path);
    CacheEvictor evictor(static_cast<size_t>(state.range(0)) * 1024);
    const double tickSeconds = secondsPerTick();
    int64_t allocated = 0;
    for (auto _ : state) {
        end.refill(kReceiveBatch);
        const int64_t allocationsBefore = bench::allocationsSoFar();
        uint64_t ticks = 0;
        for (int i = 0; i < kReceiveBatch; ++i) {
            evictor.run();
            const uint64_t start = ticksNow();
            end.receiveOne();
            ticks += ticksNow() - start;
        }
        allocated += bench::allocationsSoFar() - allocationsBefore;
        state.SetIterationTime(static_cast<double>(ticks) * tickSeconds);
    }
    reportPerPacket(state, allocated, kReceiveBatch);
}

// 256 KiB of other work evicts the first-level caches (48 KiB here), 2 MiB
// also the second level (1 MiB per core here).
void BM_RawRecvfromMixed(benchmark::State &state) { measureMixed(state, ReceivePath::Recvfrom); }
BENCHMARK(BM_RawRecvfromMixed)->Arg(256)->Arg(2048)->Iterations(kMixedBatches)->UseManualTime();

void BM_RtpReadMixed(benchmark::State &state) { measureMixed(state, ReceivePath::Read); }
BENCHMARK(BM_RtpReadMixed)->Arg(256)->Arg(2048)->Iterations(kMixedBatches)->UseManualTime();

void BM_RtpReadExMixed(benchmark::State &state) { measureMixed(state, ReceivePath::ReadEx); }
BENCHMARK(BM_RtpReadExMixed)->Arg(256)->Arg(2048)->Iterations(kMixedBatches)->UseManualTime();

// The three paths in turns: one loop serves a plain socket, a session read
// with rtpRead and one read with rtpReadEx, a burst of 64 for each in turn,
// every read timed by itself with the time-stamp counter (after the host's
// other work over state.range(0) KiB when that is not 0). Batches a few
// microseconds apart meet the same load of a shared machine, so the ratios
// of the sums, given as counters, move far less between repetitions than
// ratios of benchmarks run seconds apart. The order of the three turns
// rotates from one iteration to the next.
void BM_ReceiveInTurns(benchmark::State &state) {
    constexpr int kPaths = 3;
    ReceiveEnd ends[kPaths] = {ReceiveEnd(ReceivePath::Recvfrom), ReceiveEnd(ReceivePath::Read),
                               ReceiveEnd(ReceivePath::ReadEx)};
    std::optional<CacheEvictor> evictor;
    if (state.range(0) > 0) evictor.emplace(static_cast<size_t>(state.range(0)) * 1024);
    uint64_t ticks[kPaths] = {};
    int64_t allocated = 0;
    int first = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < kPaths; ++turn) {
            const int path = (first + turn) % kPaths;
            ends[path].refill(kReceiveBatch);
            const int64_t allocationsBefore = bench::allocationsSoFar();
            for (int i = 0; i < kReceiveBatch; ++i) {
                if (evictor) evictor->run();
                const uint64_t start = ticksNow();
                ends[path].receiveOne();
                ticks[path] += ticksNow() - start;
            }
            allocated += bench::allocationsSoFar() - allocationsBefore;
        }
        first = (first + 1) % kPaths;
    }
    const double packets = static_cast<double>(state.iterations() * kReceiveBatch);
    const double nanoseconds = secondsPerTick() * 1e9 / packets;
    const char *names[kPaths] = {"recvfrom_ns", "rtpRead_ns", "rtpReadEx_ns"};
    for (int path = 0; path < kPaths; ++path) state.counters[names[path]] = static_cast<double>(ticks[path]) * nanoseconds;
    state.counters["rtpRead_pct"] = 100.0 * static_cast<double>(ticks[1]) / static_cast<double>(ticks[0]);
    state.counters["rtpReadEx_pct"] = 100.0 * static_cast<double>(ticks[2]) / static_cast<double>(ticks[0]);
    bench::reportAllocations(state, allocated);
}
BENCHMARK(BM_ReceiveInTurns)->Arg(0)->Arg(256)->Arg(2048)->Iterations(300);

// ---- Driver for callgrind and strace ---------------------------------------
// A plain loop of `count` calls of one path, in batches, with the other end
// served by read/write outside the measured calls.

bool receiveMode(const std::string &mode, ReceivePath *path) {
    if (mode == "recvfrom") *path = ReceivePath::Recvfrom;
    else if (mode == "read") *path = ReceivePath::Read;
    else if (mode == "readex") *path = ReceivePath::ReadEx;
    else return false;
    return true;
}

int runDriver(const std::string &mode, long count) {
    ReceivePath path = ReceivePath::Recvfrom;
    if (receiveMode(mode, &path)) {
        ReceiveEnd end(path);
        for (long done = 0; done < count; done += kReceiveBatch) {
            const int batch = static_cast<int>(std::min<long>(count - done, kReceiveBatch));
            end.refill(batch);
            for (int i = 0; i < batch; ++i) end.receiveOne();
        }
        return 0;
    }
    if (mode != "write" && mode != "sendto") {
        std::fprintf(stderr, "unknown driver mode %s (write, sendto, read, readex, recvfrom)\n", mode.c_str());
        return 2;
    }
    RtpEnd end;
    const int peer = rawSocket();
    const int sender = rawSocket();
    const sockaddr_in to = loopbackAddress(portOf(peer));
    rtpSetRemoteAddress(end.session, kLoopback, portOf(peer));
    Packet packet;
    RtpPacketInfo info{};
    for (long done = 0; done < count; done += kBatch) {
        const int batch = static_cast<int>(std::min<long>(count - done, kBatch));
        for (int i = 0; i < batch; ++i) {
            if (mode == "write") {
                info.dataOffset = kHeaderBytes;
                rtpWrite(end.session, packet.bytes, kPacketBytes, &info);
            } else {
                sendto(sender, packet.bytes, kPacketBytes, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            }
        }
        drain(peer, batch);
    }
    close(peer);
    close(sender);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--driver") return runDriver(argv[2], std::atol(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
