// A stream to a group address: `send` multicasts with the time to live it
// is given, and `recv --group` joins the group and decodes the stream. Both
// run inside a network namespace that the test makes, with the multicast
// range routed over its loopback, so that nothing leaves the machine.
#include <nlohmann/json.hpp>

#include "rtp/rtp_test_support.h"
#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Sends to one group address and listens in two ways: with the tool's own receiver, whose summary
// and WAV file are checked, and with a bare socket, which can read the time to live from the
// kernel. In both tests the listener has joined before the sender starts, because packets sent to
// a group earlier than that never reach it.
const std::string kGroup = "239.255.42.7";

class ToolMulticast : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        // Lacking the right to make a namespace says nothing about the tool, so it skips; a
        // namespace that was entered but cannot be set up is a failure.
        if (!ns_.entered()) GTEST_SKIP() << "cannot create a network namespace (needs root): " << ns_.error();
        ASSERT_TRUE(ns_.ready()) << ns_.error();
        const std::string routeError = ns_.routeMulticastOverLoopback();
        ASSERT_TRUE(routeError.empty()) << routeError;
    }

    Outcome send(uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> argv = {QELRTP_TOOL, "send", kGroup + ":" + std::to_string(port), "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, dir_.path(), "send", 15);
    }

    // The processes started from here live in the namespace too.
    NetworkNamespace ns_;
    ScratchDir dir_;
};

TEST_F(ToolMulticast, TheReceiverThatJoinedDecodesTheGroupStream) {
    const uint16_t port = 5004;  // the namespace is empty: any port is free
    Process receiver({QELRTP_TOOL, "recv", std::to_string(port), "--group", kGroup, "--json", "--duration", "20",
                      "--out", (dir_ / "out.wav").string()},
                     dir_.path(), "recv", 30);
    // Starting the sender before this line appears could lose the first packets and spoil the
    // exact count below.
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();
    const Outcome sent = send(port, {"--duration", "2"});
    ASSERT_EQ(sent.status, 0) << describe(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.interrupt();
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);

    json summary;
    for (const std::string &line : lines(received.out)) {
        const json object = json::parse(line);
        // With no summary line this stays null, and the size check below fails on 0 sources.
        if (object["type"] == "summary") summary = object;
    }
    ASSERT_EQ(summary["sources"].size(), 1u) << received.out;
    // 2 s at 20 ms a packet is 100 packets.
    EXPECT_EQ(summary["sources"][0]["received"], 100);
    EXPECT_EQ(summary["sources"][0]["cumulativeLost"], 0);
    const Audio audio = readWav(dir_ / "out.wav");
    // 2 s at 8000 Hz is 16000 samples; the bound leaves 1000 of them, 125 ms, as slack.
    EXPECT_GE(audio.samples.size(), 15000u);
    EXPECT_GT(toneShare(audio.samples, 8000, 440), 0.9);
}

TEST_F(ToolMulticast, GroupPacketsCarryTheTimeToLiveAskedFor) {
    const uint16_t port = 5008;
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The address stays zero, which is any: packets arrive addressed to the group, so a socket
    // bound to the loopback address would not get them.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << std::strerror(errno);
    ip_mreq membership{};
    inet_pton(AF_INET, kGroup.c_str(), &membership.imr_multiaddr);
    // The interface field is zero too, so the kernel picks the interface by its route to the
    // group, here the loopback.
    ASSERT_EQ(setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
    const int on = 1;
    // A UDP socket does not show the IP header; this makes the kernel attach the time to live as a
    // control message.
    setsockopt(listener, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    timeval limit{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // The sender has finished before anything is read; its packets wait in the listener's socket
    // buffer.
    const Outcome sent = send(port, {"--duration", "0.2", "--ttl", "7"});
    ASSERT_EQ(sent.status, 0) << describe(sent);

    uint8_t packet[1500];
    iovec data{packet, sizeof packet};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // 12 bytes is the fixed RTP header, so a packet needs payload to pass; a timeout returns -1
    // and fails as well.
    ASSERT_GT(recvmsg(listener, &message, 0), 12) << "no packet reached the group";
    // No packet can have -1, so a missing control message fails the comparison.
    int ttl = -1;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(header), sizeof ttl);
    EXPECT_EQ(ttl, 7);
    close(listener);
}

}  // namespace
}  // namespace tooltest
