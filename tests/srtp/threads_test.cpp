// A keyed session used as the thread rules allow: one thread sends while
// another receives, while the engine's thread protects and unprotects
// reports and the RTCP keys are replaced under it. Run under TSan, it shows
// the directions share no state.
#include <atomic>
#include <chrono>
#include <thread>

#include "rtcp/rtcp_session.h"
#include "srtp_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 300;

class SrtpThreadsTest : public RtpLoopbackTest, public ::testing::WithParamInterface<SuiteCase> {
protected:
    KeyPair keysA_ = keysOfA(GetParam());
    KeyPair keysB_ = keysOfB(GetParam());
};

TEST_P(SrtpThreadsTest, SendReceiveAndReportsRunOnTheirOwnThreads) {
    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    rtcpSetReportPeriod(std::chrono::nanoseconds(5ms).count());
    RtpSessionHandle sender = rtpOpenEx(0, 0, 0, "sender@example.net");
    RtpSessionHandle receiver = rtpOpenEx(0, 0, 0, "receiver@example.net");
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    const RtpSrtpKeys keysA = keysA_.keys(GetParam().suite);
    const RtpSrtpKeys keysB = keysB_.keys(GetParam().suite);
    ASSERT_EQ(rtpSetSrtp(sender, &keysA), 0);
    ASSERT_EQ(rtpSetSrtp(receiver, &keysB), 0);
    rtpSetRemoteAddress(sender, kLoopback, rtpGetPort(receiver));
    rtcpSetRemoteAddress(rtpGetRTCPSession(sender), kLoopback, rtcpGetPort(rtpGetRTCPSession(receiver)));
    rtcpSetRemoteAddress(rtpGetRTCPSession(receiver), kLoopback, rtcpGetPort(rtpGetRTCPSession(sender)));

    std::atomic<int> received{0};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        for (int attempt = 0; attempt < 2 * kPackets && received.load() < kPackets; ++attempt) {
            if (readExWithin(receiver, buffer, sizeof buffer, &info, 1000) == 0) received.fetch_add(1);
        }
        readerDone.store(true);
    });
    std::thread writer([&] {
        uint8_t packet[172] = {};
        for (int i = 0; i < kPackets; ++i) {
            RtpPacketInfo info{};
            info.dataOffset = 12;
            info.timestamp = 160u * static_cast<uint32_t>(i);
            EXPECT_EQ(rtpWrite(sender, packet, sizeof packet, &info), 0);
            if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    // This thread owns the engine: it runs the reports and the reception of
    // RTCP, and replaces the RTCP keys of the receiver now and then.
    for (int round = 0; round < 2000 && !readerDone.load(); ++round) {
        QelSelectRunOnce(2);
        if (round % 25 == 0) {
            EXPECT_EQ(rtcpSetSrtp(rtpGetRTCPSession(receiver), &keysB), 0);
        }
    }
    writer.join();
    reader.join();
    EXPECT_EQ(received.load(), kPackets);
    RtpSrtpStats stats{};
    ASSERT_EQ(rtpGetSrtpStats(receiver, &stats), 0);
    EXPECT_EQ(stats.authenticationFailures, 0u);
    rtpClose(sender);
    rtpClose(receiver);
    rtcpSetReportPeriod(5'000'000'000ULL);
    rtcpEnd();
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtpThreadsTest, ::testing::ValuesIn(kSuites), suiteName);

}  // namespace
