// What goes on the wire is exactly what libsrtp's own srtp_protect and
// srtp_protect_rtcp make of the same packet with the same key, every suite.
#include <chrono>

#include "rtcp/rtcp_session.h"
#include "srtp_fixture.h"

namespace {

using namespace std::chrono_literals;

class SrtpFormatTest : public SrtpPairTest {};

TEST_P(SrtpFormatTest, ProtectedRtpIsWhatLibsrtpMakesOfThePacket) {
    PeerSocket peer;
    rtpSetRemoteAddress(a_, kLoopback, peer.port());
    ReferenceContext reference(GetParam().suite, keysA_.send, ssrc_any_outbound);
    // Several packets, so that the index advances in both alike, of sizes
    // that do and do not fill a cipher block.
    for (const size_t size : {160u, 1u, 0u, 1187u}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + size);
        ASSERT_EQ(write(a_, payload, static_cast<uint32_t>(size) * 8), 0);
        // rtpWrite leaves the plain packet in the caller's buffer.
        EXPECT_EQ(peer.receive(), reference.protect(written_)) << size << " bytes of payload";
    }
}

TEST_P(SrtpFormatTest, ProtectedReportIsWhatLibsrtpMakesOfTheCompound) {
    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    rtcpSetReportPeriod(std::chrono::nanoseconds(20ms).count());
    RtpSessionHandle sender = rtpOpenEx(0, 0, 0, "sender@example.net");
    ASSERT_NE(sender, nullptr);
    const RtpSrtpKeys keys = keysA_.keys(GetParam().suite);
    ASSERT_EQ(rtpSetSrtp(sender, &keys), 0);
    PeerSocket peer;
    rtpSetRemoteAddress(sender, kLoopback, peer.port());
    ASSERT_EQ(write(sender, std::vector<uint8_t>(160, 1), 0), 0);
    ASSERT_FALSE(peer.receive().empty());
    rtcpSetRemoteAddress(rtpGetRTCPSession(sender), kLoopback, peer.port());

    std::vector<uint8_t> wire;
    for (int round = 0; round < 400 && wire.empty(); ++round) {
        QelSelectRunOnce(5);
        wire = peer.receive(0);
    }
    rtpClose(sender);
    rtcpSetReportPeriod(5'000'000'000ULL);
    rtcpEnd();
    ASSERT_FALSE(wire.empty()) << "no report within two seconds";

    // The peer's view: it unprotects to an SR from the sender, encrypted (E flag) on the wire.
    ReferenceContext receiver(GetParam().suite, keysA_.send, ssrc_any_inbound, true);
    const std::vector<uint8_t> plain = receiver.unprotect(wire, true);
    ASSERT_GE(plain.size(), 28u);
    EXPECT_EQ(plain[1], 200);
    EXPECT_NE(std::vector<uint8_t>(wire.begin() + 8, wire.begin() + 28),
              std::vector<uint8_t>(plain.begin() + 8, plain.begin() + 28));
    ReferenceContext reference(GetParam().suite, keysA_.send, ssrc_any_outbound, true);
    EXPECT_EQ(wire, reference.protect(plain, true));
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtpFormatTest, ::testing::ValuesIn(kSuites), suiteName);

}  // namespace
