// What others can send to a listening `qelrtp recv`: garbage on both ports,
// timestamps that jump, and reports from sources that never sent media.
#include <nlohmann/json.hpp>

#include <random>

#include "tool_process.h"

namespace tooltest {
namespace {

// A UDP socket on 127.0.0.1 that sends datagrams to the receiver's ports.
class Peer {
public:
    Peer() : socket_(0) {}
    void sendTo(uint16_t port, const std::vector<uint8_t> &datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // Whether a datagram arrives within the wait.
    bool receives(std::chrono::milliseconds wait) const {
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(wait.count() / 1000);
        limit.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t buffer[1500];
        return recv(fd(), buffer, sizeof buffer, 0) > 0;
    }
    int fd() const { return socket_.fd(); }

private:
    BoundSocket socket_;
};

void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::vector<uint8_t> rtpPacket(uint32_t ssrc, uint16_t sequence, uint32_t timestamp) {
    std::vector<uint8_t> packet(12 + 160, 0xFF);
    packet[0] = 0x80;
    packet[1] = 0;  // PCMU
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    put32(packet, 4, timestamp);
    put32(packet, 8, ssrc);
    return packet;
}

// A sender report without report blocks: header, SSRC, NTP, RTP time, counts.
std::vector<uint8_t> senderReport(uint32_t ssrc) {
    std::vector<uint8_t> report(28, 0);
    report[0] = 0x80;
    report[1] = 200;
    report[3] = 6;  // length in words, less one
    put32(report, 4, ssrc);
    put32(report, 8, 0xE0000000u);
    return report;
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        port_ = freePorts(2);
        receiver_ = std::make_unique<Process>(
            std::vector<std::string>{QELRTP_TOOL, "recv", std::to_string(port_), "--bind", "127.0.0.1", "--json",
                                     "--duration", "30", "--out", (dir_ / "out.wav").string()},
            dir_.path(), "recv", 40);
        ASSERT_TRUE(receiver_->waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver_->outSoFar();
    }

    Outcome stopReceiver() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        receiver_->interrupt();
        return receiver_->wait();
    }

    ScratchDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> receiver_;
};

TEST_F(HostileInput, GarbageOnBothPortsLeavesTheReceiverRunning) {
    Peer peer;
    std::mt19937 random(7);  // 32-bit results
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> datagram(random() % 1400);
        for (uint8_t &byte : datagram) byte = static_cast<uint8_t>(random());
        const bool rtcp = random() % 2 == 0;
        if (datagram.size() >= 12 && random() % 2 == 0) {
            // Headers that look right, so that parsing goes past them.
            datagram[0] = static_cast<uint8_t>(0x80 | (datagram[0] & 0x3F));
            const uint8_t rtpTypes[] = {0, 8, 9, 101, 0x80 | 101};
            const uint8_t rtcpTypes[] = {200, 201, 202, 203};
            datagram[1] = rtcp ? rtcpTypes[random() % 4] : rtpTypes[random() % 5];
            if (!rtcp) put32(datagram, 8, static_cast<uint32_t>(1 + random() % 3));
        }
        peer.sendTo(static_cast<uint16_t>(port_ + (rtcp ? 1 : 0)), datagram);
    }
    const Outcome received = stopReceiver();
    EXPECT_EQ(received.status, 0) << describe(received);
    EXPECT_TRUE(received.err.empty()) << received.err;
    for (const std::string &line : lines(received.out))
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST_F(HostileInput, TimestampJumpsDoNotRunTheFileAheadOfTheClock) {
    Peer peer;
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 20; i++) {
        peer.sendTo(port_, rtpPacket(0x5EED, i, i * 40000u));  // 5 s ahead each time
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Outcome received = stopReceiver();
    ASSERT_EQ(received.status, 0) << describe(received);
    const Audio output = readWav(dir_ / "out.wav");
    EXPECT_GE(output.samples.size(), 20u * 160u);
    EXPECT_LE(output.samples.size(), static_cast<size_t>((elapsed + 2.5) * 8000)) << "silence was made up";
}

// The receiver answers where reports come from, but only for a source whose
// media it receives: a report alone cannot aim its reports at anyone.
TEST_F(HostileInput, ReportsAnswerOnlySourcesThatSendMedia) {
    Peer stranger, sender;
    for (uint16_t i = 0; i < 10; i++) sender.sendTo(port_, rtpPacket(0xA11CE, i, i * 160u));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sender.sendTo(static_cast<uint16_t>(port_ + 1), senderReport(0xA11CE));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stranger.sendTo(static_cast<uint16_t>(port_ + 1), senderReport(0xBAD));  // would take the reports over
    EXPECT_TRUE(sender.receives(std::chrono::milliseconds(7000))) << "no receiver report came back";
    EXPECT_FALSE(stranger.receives(std::chrono::milliseconds(10)));
    const Outcome received = stopReceiver();
    EXPECT_EQ(received.status, 0) << describe(received);
}

}  // namespace
}  // namespace tooltest
