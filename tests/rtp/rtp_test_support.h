// Shared fixtures of the RTP tests: the module started on 127.0.0.1, plain
// UDP sockets to play the peer, and a count of open descriptors.
#pragma once

#include "support/datagram_receive.h"
#include "support/free_port.h"
#include "support/open_descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "qelrtp.h"
#include "rtp/rtp_session.h"

inline constexpr uint32_t kLoopback = 0x7F000001;         // 127.0.0.1
inline constexpr uint32_t kOtherLoopback = 0x7F000002;    // on lo, not among the host's addresses

inline constexpr int32_t kNotReturned = 12345;


// A plain UDP socket bound to ip on a port of the system's choice.
class PeerSocket {
public:
    // port 0: one of the system's choice.
    explicit PeerSocket(uint32_t ip = kLoopback, uint16_t port = 0) {
        handle_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = address(ip, port);
        if (handle_ < 0 || bind(handle_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ADD_FAILURE() << "peer socket on " << std::hex << ip << ":" << std::dec << port << ": "
                          << std::strerror(errno);
            return;
        }
        socklen_t size = sizeof local;
        getsockname(handle_, reinterpret_cast<sockaddr *>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~PeerSocket() {
        if (handle_ >= 0) close(handle_);
    }
    PeerSocket(const PeerSocket &) = delete;
    PeerSocket &operator=(const PeerSocket &) = delete;

    uint16_t port() const { return port_; }

    void sendTo(const void *bytes, size_t count, uint16_t port, uint32_t ip = kLoopback) const {
        const sockaddr_in to = address(ip, port);
        ASSERT_EQ(sendto(handle_, bytes, count, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(count));
    }
    void sendTo(const std::vector<uint8_t> &bytes, uint16_t port, uint32_t ip = kLoopback) const {
        sendTo(bytes.data(), bytes.size(), port, ip);
    }

    // One datagram waiting within timeoutMs, or an empty vector; *from gets its source.
    std::vector<uint8_t> receive(int timeoutMs = 1000, sockaddr_in *from = nullptr) const {
        return receiveDatagramWithin(handle_, timeoutMs, reinterpret_cast<sockaddr *>(from), sizeof *from);
    }

private:
    static sockaddr_in address(uint32_t ip, uint16_t port) {
        sockaddr_in inet{};
        inet.sin_family = AF_INET;
        inet.sin_addr.s_addr = htonl(ip);
        inet.sin_port = htons(port);
        return inet;
    }

    int handle_ = -1;
    uint16_t port_ = 0;
};

// Waits until thread `tid` of this process sleeps in a receive system call.
inline bool blockedInReceive(pid_t tid, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path);
        long number = -1;
        if (file >> number && (number == SYS_recvfrom || number == SYS_recvmsg)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A thread blocked in rtpRead on a session, to be woken from the test's thread.
class BlockedReader {
public:
    // withReport: the thread calls rtpReadEx rather than rtpRead.
    explicit BlockedReader(RtpSessionHandle session, bool withReport = false)
        : session_(session), thread_([this, session, withReport] {
              tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
              result_.store(withReport ? rtpReadEx(session, buffer_, sizeof buffer_, 0, &info_)
                                       : rtpRead(session, buffer_, sizeof buffer_, &info_));
              done_.store(true);
          }) {}
    // A test that failed before waking the reader still ends: the session is
    // open then, and a wake-up lets the thread return.
    ~BlockedReader() {
        if (!thread_.joinable()) return;
        if (!done_.load()) rtpResume(session_);
        thread_.join();
    }

    bool blocked() {
        while (tid_.load() == 0) std::this_thread::yield();
        return blockedInReceive(tid_.load());
    }
    // Joins the thread once it returned within the timeout.
    bool returned(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done_.load()) return false;
        thread_.join();
        return true;
    }
    int32_t result() const { return result_.load(); }
    const RtpPacketInfo &info() const { return info_; }
    const uint8_t *buffer() const { return buffer_; }

private:
    RtpSessionHandle session_;
    uint8_t buffer_[256] = {};
    RtpPacketInfo info_{};
    std::atomic<pid_t> tid_{0};
    std::atomic<int32_t> result_{kNotReturned};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The module started on 127.0.0.1, so that sessions bind there and nothing,
// not even a wake-up, goes to another of the host's addresses.
class RtpLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        QelFaultReset();
        ASSERT_EQ(rtpInitEx(kLoopback), 0);
    }
    void TearDown() override {
        QelFaultReset();
        rtpEnd();
    }
};

// The 12-byte fixed header in network order, then `rest`.
inline std::vector<uint8_t> rtpPacket(uint8_t byte0, uint8_t byte1, uint16_t sequence, uint32_t timestamp,
                                      uint32_t ssrc, const std::vector<uint8_t> &rest = {}) {
    std::vector<uint8_t> packet = {byte0,
                                   byte1,
                                   static_cast<uint8_t>(sequence >> 8),
                                   static_cast<uint8_t>(sequence),
                                   static_cast<uint8_t>(timestamp >> 24),
                                   static_cast<uint8_t>(timestamp >> 16),
                                   static_cast<uint8_t>(timestamp >> 8),
                                   static_cast<uint8_t>(timestamp),
                                   static_cast<uint8_t>(ssrc >> 24),
                                   static_cast<uint8_t>(ssrc >> 16),
                                   static_cast<uint8_t>(ssrc >> 8),
                                   static_cast<uint8_t>(ssrc)};
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

// Moves the calling thread into a network namespace of its own with only
// its loopback up, and back out when destroyed. Multicast and broadcast
// traffic is sent only in here. Sockets made inside stay inside: close them
// before the namespace goes.
class NetworkNamespace {
public:
    NetworkNamespace() {
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            error_ = std::string("/proc/self/ns/net: ") + std::strerror(errno);
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (control < 0 || ioctl(control, SIOCGIFFLAGS, &request) != 0) {
            error_ = std::string("reading the loopback's flags: ") + std::strerror(errno);
        } else {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            if (ioctl(control, SIOCSIFFLAGS, &request) != 0)
                error_ = std::string("bringing the loopback up: ") + std::strerror(errno);
        }
        if (control >= 0) close(control);
    }
    ~NetworkNamespace() {
        if (entered_ && setns(original_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot leave the namespace";
        if (original_ >= 0) close(original_);
    }
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    // Routes the multicast range over the loopback with 127.0.0.1 as the
    // source, as a host routes it over an interface; returns an error text.
    std::string routeMulticastOverLoopback() const {
        struct {
            nlmsghdr header;
            rtmsg route;
            char attributes[64];
        } request{};
        request.header.nlmsg_type = RTM_NEWROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.route.rtm_family = AF_INET;
        request.route.rtm_dst_len = 4;
        request.route.rtm_table = RT_TABLE_MAIN;
        request.route.rtm_protocol = RTPROT_BOOT;
        request.route.rtm_scope = RT_SCOPE_LINK;
        request.route.rtm_type = RTN_UNICAST;
        auto add = [&request](unsigned short type, const void *value, size_t size) {
            auto *attribute = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) +
                                                         NLMSG_ALIGN(request.header.nlmsg_len));
            attribute->rta_type = type;
            attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
            std::memcpy(RTA_DATA(attribute), value, size);
            request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
        };
        const uint32_t destination = htonl(0xE0000000);
        const uint32_t source = htonl(0x7F000001);
        const int loopback = static_cast<int>(if_nametoindex("lo"));
        add(RTA_DST, &destination, sizeof destination);
        add(RTA_PREFSRC, &source, sizeof source);
        add(RTA_OIF, &loopback, sizeof loopback);

        const int link = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (link < 0) return std::string("netlink: ") + std::strerror(errno);
        std::string error;
        char reply[512];
        if (send(link, &request, request.header.nlmsg_len, 0) < 0) {
            error = std::string("netlink send: ") + std::strerror(errno);
        } else if (recv(link, reply, sizeof reply, 0) < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            error = "netlink: no answer";
        } else {
            const auto *answer = reinterpret_cast<const nlmsghdr *>(reply);
            const auto *status = static_cast<const nlmsgerr *>(NLMSG_DATA(answer));
            if (answer->nlmsg_type == NLMSG_ERROR && status->error != 0)
                error = std::string("adding the route: ") + std::strerror(-status->error);
        }
        close(link);
        return error;
    }

    // True once the thread is inside: a false here means namespaces cannot be made.
    bool entered() const { return entered_; }
    // True once inside with the loopback up.
    bool ready() const { return entered_ && error_.empty(); }
    const std::string &error() const { return error_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string error_;
};
