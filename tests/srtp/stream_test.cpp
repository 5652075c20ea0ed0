// Protected streams between two sessions on 127.0.0.1, every suite: media
// both ways, sequence numbers across the wrap, and protection turned off.
#include "srtp_fixture.h"

namespace {

// Sends patterned payloads through a keyed pair of sessions and compares what comes out, either at
// the other session or at a raw socket put in its place. A payload follows from its size and seed
// alone, each byte 7 above the last modulo 256, so a check rebuilds the expected bytes instead of
// storing them. Writing and reading share one thread, with the sockets holding datagrams in
// between.
std::vector<uint8_t> media(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
}

class SrtpStreamTest : public SrtpPairTest {};

TEST_P(SrtpStreamTest, MediaArrivesIntactBothWaysAndIsNotPlainOnTheWire) {
    // All ten packets are sent before the first read, so each socket queues five. The timestamps,
    // 0 to 640 from A and 1000 to 1004 from B, show order and direction.
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(write(a_, media(160, static_cast<uint8_t>(i)), 160 * i), 0);
        ASSERT_EQ(write(b_, media(20, static_cast<uint8_t>(100 + i)), 1000 + i), 0);
    }
    for (uint32_t i = 0; i < 5; ++i) {
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &info), 0);
        EXPECT_EQ(info.timestamp, 160 * i);
        EXPECT_EQ(info.ssrc, rtpGetSSRC(a_));
        ASSERT_EQ(info.length, 12 + 160);  // the tag is gone
        EXPECT_EQ(std::vector<uint8_t>(buffer + info.dataOffset, buffer + info.length),
                  media(160, static_cast<uint8_t>(i)));

        // This direction goes through rtpRead and the other through rtpReadEx, so both read calls
        // are covered.
        ASSERT_EQ(readWithin(a_, buffer, sizeof buffer, &info), 0);
        EXPECT_EQ(info.timestamp, 1000 + i);
        EXPECT_EQ(std::vector<uint8_t>(buffer + info.dataOffset, buffer + info.length),
                  media(20, static_cast<uint8_t>(100 + i)));
    }
    EXPECT_EQ(srtpStatsOf(a_).authenticationFailures + srtpStatsOf(a_).replays, 0u);
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures + srtpStatsOf(b_).replays, 0u);

    // What a plain peer sees: the header in the clear, the payload not, the tag behind.
    PeerSocket peer;
    rtpSetRemoteAddress(a_, kLoopback, peer.port());
    RtpPacketInfo sent{};
    ASSERT_EQ(write(a_, media(160, 9), 42, &sent), 0);
    const std::vector<uint8_t> wire = peer.receive();
    // The tag is all that protection adds: 182 bytes with a 10-byte tag, 176 with 4 and 188 with
    // 16.
    ASSERT_EQ(wire.size(), 12u + 160u + static_cast<size_t>(GetParam().rtpTagLength));
    EXPECT_EQ(wire[2] << 8 | wire[3], sent.sequenceNumber);
    // Stops at 172 to leave the tag out; with it the sizes would differ and the comparison would
    // pass even for a plain payload.
    EXPECT_NE(std::vector<uint8_t>(wire.begin() + 12, wire.begin() + 172), media(160, 9));
    // The caller's buffer keeps the plain packet.
    EXPECT_EQ(std::vector<uint8_t>(written_.begin() + 12, written_.end()), media(160, 9));
}

// The rollover counter is not sent in the packet, so each end must advance its own when the 16-bit
// number wraps. The numbers run 65532 to 65535, then 0 to 3 from i = 4 on. A receiver that missed
// the step would fail authentication from that packet.
TEST_P(SrtpStreamTest, SequenceWrapKeepsTheRolloverCounterInStep) {
    // Makes rtpWrite take the number from info, which lets the test place the wrap.
    rtpUseSequenceNumber(a_);
    // A stream that starts just below the wrap and runs well past it.
    for (uint32_t i = 0; i < 8; ++i) {
        std::vector<uint8_t> payload = media(40, static_cast<uint8_t>(i));
        std::vector<uint8_t> packet(12);
        packet.insert(packet.end(), payload.begin(), payload.end());
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = i;
        info.sequenceNumber = static_cast<uint16_t>(65532 + i);
        ASSERT_EQ(rtpWrite(a_, packet.data(), static_cast<int32_t>(packet.size()), &info), 0);

        uint8_t buffer[256];
        RtpPacketInfo got{};
        ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &got), 0) << "packet " << i;
        EXPECT_EQ(got.sequenceNumber, static_cast<uint16_t>(65532 + i));
        EXPECT_EQ(std::vector<uint8_t>(buffer + got.dataOffset, buffer + got.length), payload);
    }
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures, 0u);
}

TEST_P(SrtpStreamTest, TurningProtectionOffReturnsToPlainPackets) {
    ASSERT_EQ(rtpSetSrtp(a_, nullptr), 0);
    ASSERT_EQ(rtpSetSrtp(b_, nullptr), 0);
    // srtpStatsOf also expects the call itself to succeed, so the counts must stay readable with
    // protection off.
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures, 0u);

    PeerSocket peer;
    rtpSetRemoteAddress(a_, kLoopback, peer.port());
    ASSERT_EQ(write(a_, media(160, 3), 7), 0);
    const std::vector<uint8_t> wire = peer.receive();
    ASSERT_EQ(wire.size(), 172u);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 12, wire.end()), media(160, 3));

    // The receiving side is plain too: an unprotected packet of 12 + 30 bytes is taken whole, with
    // no tag cut from its end.
    peer.sendTo(rtpPacket(0x80, 0, 1, 2, 0x1234, media(30, 1)), rtpGetPort(b_));
    uint8_t buffer[256];
    RtpPacketInfo got{};
    ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got.length, 42);
}

// A sends to its own port. Its send and receive keys differ, so checking the tag would fail and
// give RTP_ERROR_AUTH. The expected RTP_ERROR and unmoved counts show the packet is dropped as its
// own, and kNothingArrived would fail the test as well.
TEST_P(SrtpStreamTest, OwnPacketsComingBackAreDroppedNotCountedAsForgeries) {
    rtpSetRemoteAddress(a_, kLoopback, rtpGetPort(a_));
    ASSERT_EQ(write(a_, media(40, 1), 1), 0);
    uint8_t buffer[256];
    RtpPacketInfo info{};
    EXPECT_EQ(readExWithin(a_, buffer, sizeof buffer, &info), RTP_ERROR);
    EXPECT_EQ(srtpStatsOf(a_).authenticationFailures + srtpStatsOf(a_).replays, 0u);
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtpStreamTest, ::testing::ValuesIn(kSuites), suiteName);

}  // namespace
