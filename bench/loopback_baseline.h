// The raw system calls that every packet pays anyway, measured in the same
// run as the library's paths so that those can be quoted against them: a
// sendto, or a sendto plus recvfrom, of one datagram on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace bench {

constexpr size_t kLargestDatagram = 1500;

inline sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A plain UDP socket bound to 127.0.0.1, with room for several batches;
// -1 when it cannot be made.
inline int rawLoopbackSocket() {
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = loopbackAddress(0);
    if (handle < 0 || ::bind(handle, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        if (handle >= 0) ::close(handle);
        return -1;
    }
    const int size = 1 << 20;
    ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return handle;
}

inline uint16_t portOf(int handle) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(handle, reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

// A sending and a receiving UDP socket on 127.0.0.1.
class LoopbackPair {
  public:
    LoopbackPair() : sender_(::socket(AF_INET, SOCK_DGRAM, 0)), receiver_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        ready_ = sender_ >= 0 && receiver_ >= 0 &&
                 ::bind(receiver_, reinterpret_cast<sockaddr *>(&address_), sizeof address_) == 0 &&
                 ::getsockname(receiver_, reinterpret_cast<sockaddr *>(&address_), &length) == 0;
    }
    ~LoopbackPair() {
        ::close(sender_);
        ::close(receiver_);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;

    bool ready() const { return ready_; }
    ssize_t send(const uint8_t *datagram, size_t size) const {
        return ::sendto(sender_, datagram, size, 0, reinterpret_cast<const sockaddr *>(&address_), sizeof address_);
    }
    ssize_t receive(uint8_t *into, size_t room) const { return ::recvfrom(receiver_, into, room, 0, nullptr, nullptr); }

  private:
    int sender_;
    int receiver_;
    sockaddr_in address_{};
    bool ready_ = false;
};

// One sendto of a `size`-byte datagram per iteration. The receiver's queue
// fills and the kernel drops the rest: the cost measured is that of the
// send alone.
inline void measureSendto(benchmark::State &state, size_t size) {
    LoopbackPair pair;
    if (!pair.ready() || size > kLargestDatagram) {
        state.SkipWithError("no loopback socket");
        return;
    }
    uint8_t datagram[kLargestDatagram] = {0x80};
    for (auto _ : state) benchmark::DoNotOptimize(pair.send(datagram, size));
}

// One sendto and one recvfrom of a `size`-byte datagram per iteration.
inline void measureSendtoRecvfrom(benchmark::State &state, size_t size) {
    LoopbackPair pair;
    if (!pair.ready() || size > kLargestDatagram) {
        state.SkipWithError("no loopback socket");
        return;
    }
    uint8_t datagram[kLargestDatagram] = {0x80};
    uint8_t received[kLargestDatagram];
    for (auto _ : state) {
        pair.send(datagram, size);
        benchmark::DoNotOptimize(pair.receive(received, sizeof received));
    }
}

}  // namespace bench
