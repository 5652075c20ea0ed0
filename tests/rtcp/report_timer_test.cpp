// The report timer: each expiry builds a compound report and sends it, as
// one datagram, to the session's remote RTCP address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"
#include "wire/header_words.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x7F000001;

// A plain UDP socket on 127.0.0.1 standing in for the peer.
class PeerSocket {
public:
    PeerSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(kLoopback);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~PeerSocket() { ::close(fd_); }
    void sendTo(uint16_t port, const Bytes &datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(port);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    uint16_t port() const { return port_; }

    // One datagram if one arrives within timeoutMs, else empty.
    bool receive(Bytes *datagram, int timeoutMs) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1) return false;
        datagram->resize(2048);
        const ssize_t got = ::recv(fd_, datagram->data(), datagram->size(), 0);
        if (got < 0) return false;
        datagram->resize(static_cast<size_t>(got));
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class ReportTimer : public SessionFixture {
protected:
    void TearDown() override {
        rtcpSetReportPeriod(5'000'000'000ULL);
        SessionFixture::TearDown();
    }
};

TEST_F(ReportTimer, CallbackSendsTheCompoundToTheRemoteAddressAndKeepsTheTimerGoing) {
    RtcpSessionHandle session = open("timer@127.0.0.1");
    ASSERT_NE(session, nullptr);
    PeerSocket peer;
    rtcpSetRemoteAddress(session, kLoopback, peer.port());
    hear(session, 0x5000);
    ASSERT_EQ(rtcpRTPPacketSent(session, 160, 8000), 0);

    EXPECT_EQ(rtcpReportTimerCallback(session), 1);
    Bytes datagram;
    ASSERT_TRUE(peer.receive(&datagram, 2000));
    ASSERT_EQ(datagram.size(), 52u + 8u + 20u);
    EXPECT_EQ(be32(datagram, 0), 0x81C8000Cu);
    EXPECT_EQ(be32(datagram, 4), kOwnSsrc);
    EXPECT_EQ(be32(datagram, 28), 0x5000u);
    EXPECT_EQ(be32(datagram, 52), 0x81CA0006u);
    EXPECT_EQ(std::string(datagram.begin() + 62, datagram.begin() + 77), "timer@127.0.0.1");
}

TEST_F(ReportTimer, EveryPeriodSendsAFreshReport) {
    rtcpSetReportPeriod(50'000'000ULL);
    RtcpSessionHandle session = open("timer@127.0.0.1");
    ASSERT_NE(session, nullptr);
    PeerSocket peer;
    ASSERT_EQ(rtcpRTPPacketSent(session, 160, 8000), 0);
    rtcpSetRemoteAddress(session, kLoopback, peer.port());

    std::vector<Bytes> reports;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        QelSelectRunOnce(20);
        Bytes datagram;
        if (peer.receive(&datagram, 0)) reports.push_back(datagram);
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(getBitField(be32(reports[0], 0), 16, 8), 200u) << "RTP was sent before the first report";
    EXPECT_EQ(getBitField(be32(reports[1], 0), 16, 8), 201u) << "and none since";

    rtcpStop(session);
    for (int i = 0; i < 5; ++i) QelSelectRunOnce(20);
    Bytes late;
    while (peer.receive(&late, 0)) {
    }
    for (int i = 0; i < 5; ++i) QelSelectRunOnce(20);
    EXPECT_FALSE(peer.receive(&late, 0)) << "no report after the timer stopped";
}

// The engine's thread builds reports and processes received RTCP while an
// application thread accounts RTP and builds reports of its own; the thread
// sanitizer sees every access to the shared state.
TEST_F(ReportTimer, EngineCallbacksAndTheApplicationShareTheSessionSafely) {
    rtcpSetReportPeriod(2'000'000ULL);
    RtcpSessionHandle session = open("timer@127.0.0.1", 16);
    ASSERT_NE(session, nullptr);
    PeerSocket peer;
    rtcpSetRemoteAddress(session, kLoopback, peer.port());
    const uint16_t sessionPort = rtcpGetPort(session);

    std::atomic<bool> stop{false};
    std::thread application([&] {
        uint8_t scratch[1470];
        for (uint32_t seq = 1; seq < 200000 && !stop.load(); ++seq) {
            rtcpRTPPacketRecv(session, 0x5000 + seq % 20, 160 * seq, 160 * seq, static_cast<uint16_t>(seq));
            rtcpRTPPacketSent(session, 160, 160 * seq);
            if (seq % 64 == 0) {
                RtcpBuffer buffer{sizeof scratch, scratch};
                rtcpCreateRTCPPacket(session, &buffer);
            }
        }
    });
    // At least 300 rounds, and on until a report has come or 5000 rounds
    // have passed: on a busy machine 300 rounds can end before the 2 ms
    // timer has had its first turn.
    int reports = 0;
    for (uint32_t round = 0; round < 300 || (reports == 0 && round < 5000); ++round) {
        Wire wire;
        wire.header(1, 200, 12).word(0x5000 + round % 20).word(round).word(round).word(0).word(0).word(0);
        wire.reportBlock(kOwnSsrc, 0, round, 0, 0, 0);
        if (round % 7 == 0) wire.header(1, 203, 1).word(0x5000 + round % 20);
        peer.sendTo(sessionPort, wire.bytes());
        QelSelectRunOnce(1);
        Bytes datagram;
        while (peer.receive(&datagram, 0)) ++reports;
    }
    stop.store(true);
    application.join();
    EXPECT_GT(reports, 0);
}

}  // namespace
}  // namespace rtcptest
