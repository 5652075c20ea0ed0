// The RTCP accounting of one received RTP packet, rtcpRTPPacketRecv, with 1,
// 10 and 50 sources in the table and the packet's source always the last
// one, so that the look-up walks the whole table. Beside it, one sendto plus
// recvfrom of a 172-byte datagram on loopback: the system calls that bring
// each packet in, against which the accounting is quoted.
//
// "allocations" counts operator new and the library's own allocator over
// the timed loop; a benchmark that sees one fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/fault.h"
#include "qelrtp.h"

namespace {

std::atomic<int64_t> newCalls{0};

int64_t allocationsSoFar() {
    return newCalls.load(std::memory_order_relaxed) + QelFaultCallCount(QelFaultPoint::MemoryAlloc);
}

constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kFirstSource = 0x20000000;

void BM_RtcpPacketRecv(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    QelFaultReset();  // counts the library's allocations; no fault is armed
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
    const int64_t before = allocationsSoFar();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtcpRTPPacketRecv(session, farthest, timestamp + 3, timestamp, sequenceNumber));
        ++sequenceNumber;
        timestamp += 160;
    }
    const int64_t allocations = allocationsSoFar() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("the packet path allocated");
    rtcpClose(session);
    rtcpEnd();
}
BENCHMARK(BM_RtcpPacketRecv)->Arg(1)->Arg(10)->Arg(50);

void BM_SendtoRecvfromLoopback(benchmark::State &state) {
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        state.SkipWithError("no loopback socket");
    }
    uint8_t datagram[172] = {0x80};
    uint8_t received[1500];
    for (auto _ : state) {
        ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
        benchmark::DoNotOptimize(::recvfrom(receiver, received, sizeof received, 0, nullptr, nullptr));
    }
    ::close(sender);
    ::close(receiver);
}
BENCHMARK(BM_SendtoRecvfromLoopback);

}  // namespace

// Counts every allocation through operator new, the benchmark library's
// included. Kept out of line, so that the compiler does not pair the malloc
// and free inside them with new and delete.
__attribute__((noinline)) void *operator new(std::size_t size) {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

BENCHMARK_MAIN();
