// The packet paths of sessions opened at an address (rtpOpenAt) against the
// raw system calls and against each other, measured in the same run and in
// turns, as BM_ReceiveInTurns of rtp_bench does:
//
//   BM_ReadFromInTurns/N     rtpReadFrom against rtpReadEx (and recvfrom) on 127.0.0.1
//   BM_Ipv6ReceiveInTurns/N  rtpRead, rtpReadEx and rtpReadFrom against recvfrom on ::1
//   BM_Ipv6SendInTurns       rtpWrite against sendto on ::1
//
// N is the host's other work before each read in KiB (0: none; 256 evicts
// the first-level caches, 2048 the second level too). Every packet is 172
// bytes (12-byte header, 160 bytes of media); the peer sends a live stream,
// so that the RTCP accounting takes the path of a valid source. Each
// benchmark's counters are the time per packet of each path and the ratios
// of the sums against its baseline.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "qelrtp.h"
#include "stream_peer.h"
#include "tsc_timing.h"

namespace {

constexpr int32_t kPacketBytes = 172;
constexpr int32_t kHeaderBytes = 12;
constexpr int kBatch = 64;  // packets per turn: well within the socket buffers
constexpr int kBufferBytes = 1 << 20;

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_storage loopbackOf(int family, uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET6) {
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_loopback;
        ipv6->sin6_port = htons(port);
    } else {
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ipv4->sin_port = htons(port);
    }
    return address;
}

socklen_t lengthOf(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// A plain UDP socket on the loopback of `family`, with room for many batches.
int rawSocket(int family) {
    const int handle = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage local = loopbackOf(family, 0);
    if (handle < 0 || bind(handle, reinterpret_cast<const sockaddr *>(&local), lengthOf(family)) != 0)
        fail("raw socket");
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
    setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    return handle;
}

uint16_t portOf(int handle) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    getsockname(handle, reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
}

// Both modules, for the life of one benchmark.
struct Modules {
    Modules() {
        if (rtpInit() != 0 || rtcpInit() != 0) fail("starting the modules");
    }
    ~Modules() {
        rtcpEnd();
        rtpEnd();
    }
};

// A session at the loopback of `family`, its buffers as large as the raw
// sockets'; with a CNAME, an RTCP session is attached to it.
RtpSessionHandle openSession(int family, const char *cname) {
    const sockaddr_storage local = loopbackOf(family, 0);
    RtpSessionHandle session = rtpOpenAt(reinterpret_cast<const sockaddr *>(&local), 0, 0, cname);
    if (session == nullptr) fail("opening a session");
    rtpSetReceiveBufferSize(session, kBufferBytes);
    rtpSetTransmitBufferSize(session, kBufferBytes);
    return session;
}

// A raw socket of `family` connected to `port` on its loopback, for a stream peer.
int connectedTo(int family, uint16_t port) {
    const int handle = rawSocket(family);
    const sockaddr_storage to = loopbackOf(family, port);
    if (connect(handle, reinterpret_cast<const sockaddr *>(&to), lengthOf(family)) != 0) fail("connect");
    return handle;
}

enum class ReceivePath { Recvfrom, Read, ReadEx, ReadFrom };

// One receiving end of a family and the peer that fills it. The library's
// ends with the RTCP accounting (rtpReadEx, rtpReadFrom) have an RTCP
// session attached.
class ReceiveEnd {
public:
    ReceiveEnd(ReceivePath path, int family) : path_(path) {
        if (path == ReceivePath::Recvfrom) {
            raw_ = rawSocket(family);
            peer_.emplace(connectedTo(family, portOf(raw_)));
            return;
        }
        const bool accounted = path == ReceivePath::ReadEx || path == ReceivePath::ReadFrom;
        session_ = openSession(family, accounted ? "bench@loopback" : nullptr);
        peer_.emplace(connectedTo(family, rtpGetPort(session_)));
    }
    ~ReceiveEnd() {
        if (raw_ >= 0) close(raw_);
        if (session_ != nullptr) rtpClose(session_);
    }
    ReceiveEnd(const ReceiveEnd &) = delete;
    ReceiveEnd &operator=(const ReceiveEnd &) = delete;

    void refill(int count) { peer_->send(count); }

    // Reads one queued datagram with the call a host makes for it; every
    // path learns the source but rtpRead and rtpReadEx, which cannot.
    void receiveOne() {
        switch (path_) {
        case ReceivePath::Recvfrom: {
            socklen_t size = sizeof from_;
            recvfrom(raw_, packet_.bytes, sizeof packet_.bytes, 0, reinterpret_cast<sockaddr *>(&from_), &size);
            break;
        }
        case ReceivePath::Read:
            rtpRead(session_, packet_.bytes, sizeof packet_.bytes, &info_);
            break;
        case ReceivePath::ReadEx:
            rtpReadEx(session_, packet_.bytes, sizeof packet_.bytes, arrival_ += 160, &info_);
            break;
        case ReceivePath::ReadFrom:
            rtpReadFrom(session_, packet_.bytes, sizeof packet_.bytes, arrival_ += 160, &info_, &from_);
            break;
        }
        benchmark::DoNotOptimize(from_);
    }

private:
    ReceivePath path_;
    int raw_ = -1;
    RtpSessionHandle session_ = nullptr;
    std::optional<bench::StreamPeer> peer_;
    bench::Packet packet_;
    RtpPacketInfo info_{};
    sockaddr_storage from_{};
    uint32_t arrival_ = 0;
};

struct NamedPath {
    ReceivePath path;
    int family;
    const char *name;  // of its counters
};

// The paths in turns: each iteration queues a burst for each in turn and
// times every read by itself, after the host's other work over
// state.range(0) KiB when that is not 0; the order rotates from one
// iteration to the next. The first path is the baseline of the ratios.
void receiveInTurns(benchmark::State &state, const std::vector<NamedPath> &paths) {
    Modules modules;
    std::vector<std::unique_ptr<ReceiveEnd>> ends;
    for (const NamedPath &path : paths) ends.push_back(std::make_unique<ReceiveEnd>(path.path, path.family));
    std::optional<bench::CacheEvictor> evictor;
    if (state.range(0) > 0) evictor.emplace(static_cast<size_t>(state.range(0)) * 1024);
    const size_t count = paths.size();
    std::vector<uint64_t> ticks(count, 0);
    int64_t allocated = 0;
    size_t first = 0;
    for (auto _ : state) {
        for (size_t turn = 0; turn < count; ++turn) {
            const size_t path = (first + turn) % count;
            ends[path]->refill(kBatch);
            const int64_t allocationsBefore = bench::allocationsSoFar();
            for (int i = 0; i < kBatch; ++i) {
                if (evictor) evictor->run();
                const uint64_t start = bench::ticksNow();
                ends[path]->receiveOne();
                ticks[path] += bench::ticksNow() - start;
            }
            allocated += bench::allocationsSoFar() - allocationsBefore;
        }
        first = (first + 1) % count;
    }
    const double nanoseconds = bench::secondsPerTick() * 1e9 / static_cast<double>(state.iterations() * kBatch);
    for (size_t path = 0; path < count; ++path) {
        state.counters[std::string(paths[path].name) + "_ns"] = static_cast<double>(ticks[path]) * nanoseconds;
        if (path > 0)
            state.counters[std::string(paths[path].name) + "_pct"] =
                100.0 * static_cast<double>(ticks[path]) / static_cast<double>(ticks[0]);
    }
    bench::reportAllocations(state, allocated);
}

// rtpReadFrom against rtpReadEx, both accounting to an RTCP session, on an
// IPv4 session (rtpReadFrom_pct); recvfrom with its source as well, for
// scale (recvfrom_pct, also against rtpReadEx).
void BM_ReadFromInTurns(benchmark::State &state) {
    receiveInTurns(state, {{ReceivePath::ReadEx, AF_INET, "rtpReadEx"},
                           {ReceivePath::ReadFrom, AF_INET, "rtpReadFrom"},
                           {ReceivePath::Recvfrom, AF_INET, "recvfrom"}});
}
BENCHMARK(BM_ReadFromInTurns)->Arg(0)->Arg(256)->Arg(2048)->Iterations(300);

// The IPv6 receive paths against recvfrom (with the source) on ::1.
void BM_Ipv6ReceiveInTurns(benchmark::State &state) {
    receiveInTurns(state, {{ReceivePath::Recvfrom, AF_INET6, "recvfrom"},
                           {ReceivePath::Read, AF_INET6, "rtpRead"},
                           {ReceivePath::ReadEx, AF_INET6, "rtpReadEx"},
                           {ReceivePath::ReadFrom, AF_INET6, "rtpReadFrom"}});
}
BENCHMARK(BM_Ipv6ReceiveInTurns)->Arg(0)->Arg(256)->Arg(2048)->Iterations(300);

void drain(int handle, int count) {
    uint8_t sink[1500];
    for (int i = 0; i < count; ++i)
        if (read(handle, sink, sizeof sink) < 0) fail("drain");
}

// rtpWrite on an IPv6 session against sendto on ::1, in turns: each
// iteration times a batch of sends of each, the receivers drained between
// the batches; the order alternates.
void BM_Ipv6SendInTurns(benchmark::State &state) {
    Modules modules;
    RtpSessionHandle session = openSession(AF_INET6, nullptr);
    const int sender = rawSocket(AF_INET6);
    const int rawReceiver = rawSocket(AF_INET6);
    const int rtpReceiver = rawSocket(AF_INET6);
    const sockaddr_storage rawTo = loopbackOf(AF_INET6, portOf(rawReceiver));
    const sockaddr_storage rtpTo = loopbackOf(AF_INET6, portOf(rtpReceiver));
    rtpSetRemote(session, reinterpret_cast<const sockaddr *>(&rtpTo));
    bench::Packet packet;
    RtpPacketInfo info{};
    uint64_t ticks[2] = {};
    int64_t allocated = 0;
    bool rawFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool raw = (turn == 0) == rawFirst;
            const int64_t allocationsBefore = bench::allocationsSoFar();
            const uint64_t start = bench::ticksNow();
            for (int i = 0; i < kBatch; ++i) {
                if (raw) {
                    sendto(sender, packet.bytes, kPacketBytes, 0, reinterpret_cast<const sockaddr *>(&rawTo),
                           sizeof(sockaddr_in6));
                } else {
                    info.dataOffset = kHeaderBytes;
                    info.timestamp += 160;
                    rtpWrite(session, packet.bytes, kPacketBytes, &info);
                }
            }
            ticks[raw ? 0 : 1] += bench::ticksNow() - start;
            allocated += bench::allocationsSoFar() - allocationsBefore;
            drain(raw ? rawReceiver : rtpReceiver, kBatch);
        }
        rawFirst = !rawFirst;
    }
    const double nanoseconds = bench::secondsPerTick() * 1e9 / static_cast<double>(state.iterations() * kBatch);
    state.counters["sendto_ns"] = static_cast<double>(ticks[0]) * nanoseconds;
    state.counters["rtpWrite_ns"] = static_cast<double>(ticks[1]) * nanoseconds;
    state.counters["rtpWrite_pct"] = 100.0 * static_cast<double>(ticks[1]) / static_cast<double>(ticks[0]);
    bench::reportAllocations(state, allocated);
    rtpClose(session);
    close(sender);
    close(rawReceiver);
    close(rtpReceiver);
}
BENCHMARK(BM_Ipv6SendInTurns)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
