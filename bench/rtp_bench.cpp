// RTP packet paths against the raw system calls, measured in the same run.
//
//   rtp_bench                          the Google Benchmark suite
//   rtp_bench --driver MODE COUNT      COUNT calls of one path in a plain loop, for
//                                      callgrind and strace (see bench/README.md);
//                                      MODE is write, sendto, read or recvfrom
//
// Every packet is 172 bytes (12-byte header, 160 bytes of media) on
// 127.0.0.1. The other end of each loop fills or drains with read/write, so
// that a system call count tells the measured calls apart.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocation_counter.h"
#include "qelrtp.h"
#include "wire/header_words.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kPacketBytes = 172;
constexpr int32_t kHeaderBytes = 12;
constexpr int kBatch = 128;  // packets per timed batch: well within the socket buffers

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    address.sin_port = htons(port);
    return address;
}

// A plain UDP socket on 127.0.0.1 with room for several batches.
int rawSocket() {
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = loopbackAddress(0);
    if (handle < 0 || bind(handle, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        std::perror("socket");
        std::exit(1);
    }
    const int size = 1 << 20;
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return handle;
}

uint16_t portOf(int handle) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(handle, reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

void connectTo(int handle, uint16_t port) {
    sockaddr_in peer = loopbackAddress(port);
    if (connect(handle, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        std::perror("connect");
        std::exit(1);
    }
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

// A packet as a peer sends it (version 2, PCMA, another SSRC); sending
// overwrites the header in front of the media.
struct Packet {
    Packet() {
        std::memset(bytes, 0x5A, sizeof bytes);
        const uint8_t header[kHeaderBytes] = {0x80, 0x08, 0x12, 0x34, 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
        std::memcpy(bytes, header, sizeof header);
    }
    alignas(8) uint8_t bytes[1500];
};

void drain(int handle, int count) {
    uint8_t sink[1500];
    for (int i = 0; i < count; ++i)
        if (read(handle, sink, sizeof sink) < 0) std::exit(1);
}

void fill(int handle, int count) {
    Packet packet;
    for (int i = 0; i < count; ++i)
        if (write(handle, packet.bytes, kPacketBytes) != kPacketBytes) std::exit(1);
}

using Clock = std::chrono::steady_clock;

// Times one batch of packet calls and counts the allocations made inside it.
struct BatchTimer {
    BatchTimer(benchmark::State &state, int64_t &allocated)
        : state_(state), allocated_(allocated), allocationsBefore_(bench::allocationsSoFar()), start_(Clock::now()) {}
    ~BatchTimer() {
        const auto elapsed = Clock::now() - start_;
        allocated_ += bench::allocationsSoFar() - allocationsBefore_;
        state_.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    BatchTimer(const BatchTimer &) = delete;
    BatchTimer &operator=(const BatchTimer &) = delete;

private:
    benchmark::State &state_;
    int64_t &allocated_;
    int64_t allocationsBefore_;
    Clock::time_point start_;
};

void reportPerPacket(benchmark::State &state, int64_t allocated) {
    const auto packets = static_cast<double>(state.iterations() * kBatch);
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

void BM_RawRecvfrom(benchmark::State &state) {
    const int receiver = rawSocket();
    const int filler = rawSocket();
    connectTo(filler, portOf(receiver));
    Packet packet;
    int64_t allocated = 0;
    for (auto _ : state) {
        fill(filler, kBatch);
        BatchTimer timer(state, allocated);
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            recvfrom(receiver, packet.bytes, sizeof packet.bytes, 0, reinterpret_cast<sockaddr *>(&from), &size);
        }
    }
    reportPerPacket(state, allocated);
    close(receiver);
    close(filler);
}
BENCHMARK(BM_RawRecvfrom)->UseManualTime();

void BM_RtpRead(benchmark::State &state) {
    RtpEnd end;
    const int filler = rawSocket();
    connectTo(filler, rtpGetPort(end.session));
    Packet packet;
    RtpPacketInfo info{};
    int64_t allocated = 0;
    for (auto _ : state) {
        fill(filler, kBatch);
        BatchTimer timer(state, allocated);
        for (int i = 0; i < kBatch; ++i) rtpRead(end.session, packet.bytes, sizeof packet.bytes, &info);
    }
    reportPerPacket(state, allocated);
    close(filler);
}
BENCHMARK(BM_RtpRead)->UseManualTime();

// rtpRead plus the accounting of each packet to its source in the attached
// RTCP session (one source, already in the table after the first packet).
void BM_RtpReadEx(benchmark::State &state) {
    RtpEnd end("bench@127.0.0.1");
    const int filler = rawSocket();
    connectTo(filler, rtpGetPort(end.session));
    Packet packet;
    RtpPacketInfo info{};
    uint32_t arrival = 0;
    int64_t allocated = 0;
    for (auto _ : state) {
        fill(filler, kBatch);
        BatchTimer timer(state, allocated);
        for (int i = 0; i < kBatch; ++i)
            rtpReadEx(end.session, packet.bytes, sizeof packet.bytes, arrival += 160, &info);
    }
    reportPerPacket(state, allocated);
    close(filler);
}
BENCHMARK(BM_RtpReadEx)->UseManualTime();

// ---- Driver for callgrind and strace ---------------------------------------
// A plain loop of `count` calls of one path, in batches, with the other end
// served by read/write outside the measured calls.

int runDriver(const std::string &mode, long count) {
    RtpEnd end;
    const int peer = rawSocket();
    Packet packet;
    RtpPacketInfo info{};
    const sockaddr_in to = loopbackAddress(portOf(peer));
    const int rawReceiver = rawSocket();
    const int rawSender = rawSocket();
    if (mode == "write") rtpSetRemoteAddress(end.session, kLoopback, portOf(peer));
    if (mode == "read") connectTo(peer, rtpGetPort(end.session));
    if (mode == "recvfrom") connectTo(rawSender, portOf(rawReceiver));

    for (long done = 0; done < count; done += kBatch) {
        const int batch = static_cast<int>(count - done < kBatch ? count - done : kBatch);
        if (mode == "write") {
            for (int i = 0; i < batch; ++i) {
                info.dataOffset = kHeaderBytes;
                rtpWrite(end.session, packet.bytes, kPacketBytes, &info);
            }
            drain(peer, batch);
        } else if (mode == "sendto") {
            for (int i = 0; i < batch; ++i)
                sendto(rawSender, packet.bytes, kPacketBytes, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            drain(peer, batch);
        } else if (mode == "read") {
            fill(peer, batch);
            for (int i = 0; i < batch; ++i) rtpRead(end.session, packet.bytes, sizeof packet.bytes, &info);
        } else if (mode == "recvfrom") {
            fill(rawSender, batch);
            for (int i = 0; i < batch; ++i) {
                sockaddr_in from{};
                socklen_t size = sizeof from;
                recvfrom(rawReceiver, packet.bytes, sizeof packet.bytes, 0, reinterpret_cast<sockaddr *>(&from),
                         &size);
            }
        } else {
            std::fprintf(stderr, "unknown driver mode %s (write, sendto, read, recvfrom)\n", mode.c_str());
            return 2;
        }
    }
    close(peer);
    close(rawReceiver);
    close(rawSender);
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
