// RTP sessions: opening in caller and library memory, SSRC generation,
// ports, socket options, the wake-up's destination, and every failure of an
// open leaving nothing behind.
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "rtcp/rtcp_session.h"
#include "rtp_test_support.h"
#include "support/socket_buffers.h"

namespace {

class RtpSessionTest : public RtpLoopbackTest {};

TEST_F(RtpSessionTest, OpenFromTakesOnlyAWholeAlignedRecordAndLeavesTheMemoryToTheCaller) {
    const int32_t size = rtpGetAllocationSize();
    ASSERT_GT(size, 0);
    // Words of 64 bits give the alignment the record needs. The division rounds down, so the extra
    // words cover the remainder and the one-byte shift tried below: a size of 100 would give 14
    // words, 112 bytes, and the shifted record would end at byte 101.
    std::vector<uint64_t> storage(static_cast<size_t>(size) / 8 + 2, 0xA5A5A5A5A5A5A5A5u);
    auto *memory = reinterpret_cast<uint8_t *>(storage.data());
    const std::vector<uint64_t> untouched = storage;

    // Only the length is wrong here and only the alignment in the next attempt, so each refusal
    // has a single possible cause. The non-zero fill would reveal even a record that was merely
    // cleared.
    EXPECT_EQ(rtpOpenFrom(0, 0, 0, memory, size - 1), nullptr);
    EXPECT_EQ(storage, untouched) << "a buffer one byte short is not written";
    EXPECT_EQ(rtpOpenFrom(0, 0, 0, memory + 1, size), nullptr);
    EXPECT_EQ(storage, untouched) << "a misaligned buffer is not written";

    const int fds = openDescriptorCount();
    RtpSessionHandle session = rtpOpenFrom(0, 0, 0, memory, size);
    // The handle is the caller's buffer itself, not a record allocated elsewhere. The assertion is
    // fatal because the session is dereferenced next.
    ASSERT_EQ(static_cast<void *>(session), static_cast<void *>(memory));
    EXPECT_EQ(session->allocatedByLibrary, 0u);
    EXPECT_NE(rtpGetPort(session), 0);
    EXPECT_EQ(rtpClose(session), 0);
    EXPECT_EQ(openDescriptorCount(), fds);
    // The vector frees the memory; a free by rtpClose would be caught here.
}

// One mask and pattern with the result they must give. In the cases below fixedBits equals mask |
// pattern and varyingBits is its complement, so between them they account for all 32 bits of an
// SSRC.
struct SsrcCase {
    const char *name;
    uint32_t mask;
    uint32_t pattern;
    uint32_t fixedBits;   // bits that must equal pattern in every SSRC
    uint32_t varyingBits; // bits expected to differ between draws
};

// Named in test output by what it covers.
void PrintTo(const SsrcCase &c, std::ostream *out) { *out << c.name; }

class RtpSsrcTest : public RtpSessionTest, public ::testing::WithParamInterface<SsrcCase> {};

// Each case looks at 18 SSRCs: three sessions, each with the one drawn at open and five
// regenerated ones. The set outlives the sessions, so variation is judged over all of them
// together.
TEST_P(RtpSsrcTest, MaskClearsAndPatternSetsBitsAtEveryOpenAndRegeneration) {
    const SsrcCase &c = GetParam();
    std::set<uint32_t> varying;
    for (int open = 0; open < 3; ++open) {
        RtpSessionHandle session = rtpOpen(0, c.pattern, c.mask);
        ASSERT_NE(session, nullptr);
        std::vector<uint32_t> ssrcs = {rtpGetSSRC(session)};
        for (int i = 0; i < 5; ++i) {
            const uint32_t regenerated = rtpRegenSSRC(session);
            // The new SSRC must also be stored in the session, not just returned.
            EXPECT_EQ(regenerated, rtpGetSSRC(session));
            ssrcs.push_back(regenerated);
        }
        for (uint32_t ssrc : ssrcs) {
            EXPECT_EQ(ssrc & c.fixedBits, c.pattern & c.fixedBits) << std::hex << ssrc;
            varying.insert(ssrc & c.varyingBits);
        }
        rtpClose(session);
    }
    // With every bit fixed the set holds the single value 0, so variation can't be asked for. The
    // other cases leave at least 23 bits free, which makes 18 equal draws practically impossible.
    if (c.varyingBits != 0) {
        EXPECT_GT(varying.size(), 1u) << "the unmasked bits come from the generator";
    }
}

// The third case separates the two steps: a draw of 0xABCD1234 loses the masked byte, giving
// 0xABCD0034, and the pattern then sets bit 0, giving 0xABCD0035. A pattern limited to the mask
// would lose that bit.
INSTANTIATE_TEST_SUITE_P(
    Masks, RtpSsrcTest,
    ::testing::Values(SsrcCase{"AllBitsMasked", 0xFFFFFFFF, 0x12345678, 0xFFFFFFFF, 0},
                      SsrcCase{"TopByteMasked", 0xFF000000, 0x12000000, 0xFF000000, 0x00FFFFFF},
                      SsrcCase{"PatternBitOutsideTheMaskIsStillSet", 0x0000FF00, 0x00000001, 0x0000FF01,
                               0xFFFF00FE},
                      SsrcCase{"NoMaskNoPattern", 0, 0, 0, 0xFFFFFFFF}),
    [](const ::testing::TestParamInfo<SsrcCase> &param) { return param.param.name; });

TEST_F(RtpSessionTest, SessionsDrawDifferentSsrcsAndSequenceNumbersFromOneGenerator) {
    RtpSessionHandle first = rtpOpen(0, 0, 0);
    RtpSessionHandle second = rtpOpen(0, 0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(rtpGetSSRC(first), rtpGetSSRC(second));
    EXPECT_NE(first->sequenceNumber, second->sequenceNumber);
    // The opposite of the 0 found after rtpOpenFrom: this record belongs to the library.
    EXPECT_EQ(first->allocatedByLibrary, 1u);
    rtpClose(first);
    rtpClose(second);
}

int socketOption(RtpSessionHandle session, int name) { return socketBufferSize(session->socket.handle, name); }

TEST_F(RtpSessionTest, OpenBindsToTheLocalAddressWithBroadcastBlockingAndBuffersNoSmallerThanTheSystems) {
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(getsockname(session->socket.handle, reinterpret_cast<sockaddr *>(&bound), &size), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), kLoopback);
    EXPECT_EQ(rtpGetPort(session), ntohs(bound.sin_port)) << "the port the system chose";
    EXPECT_EQ(socketOption(session, SO_BROADCAST), 1);
    // A blocking socket is what lets rtpRead wait for a packet instead of returning at once.
    EXPECT_EQ(fcntl(session->socket.handle, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(socketOption(session, SO_SNDBUF), sessionBufferSize(SO_SNDBUF));
    EXPECT_EQ(socketOption(session, SO_RCVBUF), sessionBufferSize(SO_RCVBUF));

    // The core's negative status must not leak out as a port number. The caller gets 0, which no
    // bound socket can have.
    QelFaultArm(QelFaultPoint::SocketGetLocalAddress, 0, -5);
    EXPECT_EQ(rtpGetPort(session), 0);
    rtpClose(session);
}

TEST_F(RtpSessionTest, OpenOnAPortInUseFailsAndLeavesNothingOpen) {
    PeerSocket holder;
    // Counted after the holder is open, so its descriptor is in both counts and only a leftover of
    // the failed open would change the second.
    const int fds = openDescriptorCount();
    EXPECT_EQ(rtpOpen(holder.port(), 0, 0), nullptr);
    EXPECT_EQ(openDescriptorCount(), fds);
}

TEST_F(RtpSessionTest, BufferSizesChangeOneSideEach) {
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    // Linux doubles the requested size to allow for its own bookkeeping and reports the doubled
    // value, so 65536 reads back as 131072. The opposite buffer is read after each change to show
    // that it kept its size.
    EXPECT_EQ(rtpSetReceiveBufferSize(session, 65536), 0);
    EXPECT_EQ(socketOption(session, SO_RCVBUF), 2 * 65536);
    EXPECT_EQ(socketOption(session, SO_SNDBUF), sessionBufferSize(SO_SNDBUF));
    EXPECT_EQ(rtpSetTransmitBufferSize(session, 32768), 0);
    EXPECT_EQ(socketOption(session, SO_SNDBUF), 2 * 32768);
    EXPECT_EQ(socketOption(session, SO_RCVBUF), 2 * 65536);
    EXPECT_EQ(rtpSetTrasmitBufferSize(session, 16384), 0);
    EXPECT_EQ(socketOption(session, SO_SNDBUF), 2 * 16384);
    EXPECT_EQ(socketOption(session, SO_RCVBUF), 2 * 65536);

    // Different codes for the two calls show that each passes on the status armed for it, not one
    // left from the call before.
    QelFaultArm(QelFaultPoint::SocketSetBuffers, 0, -31);
    EXPECT_EQ(rtpSetReceiveBufferSize(session, 4096), -31);
    QelFaultArm(QelFaultPoint::SocketSetBuffers, 0, -32);
    EXPECT_EQ(rtpSetTrasmitBufferSize(session, 4096), -32);
    rtpClose(session);
}

// The time to live of group packets, for the RTP socket and the attached
// RTCP socket alike; a value outside 0 to 255 changes nothing.
TEST_F(RtpSessionTest, MulticastTimeToLiveIsSetOnBothSocketsWithinItsRange) {
    // This open also attaches an RTCP session, whose socket has a time to live of its own. Setting
    // one therefore doesn't set the other, and the test calls both setters.
    RtpSessionHandle session = rtpOpenEx(0, 0, 0, "ttl@host");
    ASSERT_NE(session, nullptr);
    const int rtpSocket = session->socket.handle;
    const int rtcpSocket = rtpGetRTCPSession(session)->socket.handle;
    const auto ttlOf = [](int socket) {
        unsigned char ttl = 0;
        socklen_t size = sizeof ttl;
        EXPECT_EQ(getsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size), 0);
        return static_cast<int>(ttl);
    };
    // Both ends of the range and a value between. 255 comes last, so it is the value that must
    // survive the refused calls below.
    for (const int ttl : {0, 16, 255}) {
        SCOPED_TRACE(ttl);
        EXPECT_EQ(rtpSetMulticastTtl(session, ttl), 0);
        EXPECT_EQ(rtcpSetMulticastTtl(rtpGetRTCPSession(session), ttl), 0);
        EXPECT_EQ(ttlOf(rtpSocket), ttl);
        EXPECT_EQ(ttlOf(rtcpSocket), ttl);
    }
    // The library has to refuse -1 itself, since Linux accepts it as a request for the default of
    // 1. The final reads of 255 would expose a value that had reached the kernel.
    for (const int ttl : {-1, 256}) {
        EXPECT_EQ(rtpSetMulticastTtl(session, ttl), QEL_ERROR_INVALID);
        EXPECT_EQ(rtcpSetMulticastTtl(rtpGetRTCPSession(session), ttl), QEL_ERROR_INVALID);
    }
    EXPECT_EQ(ttlOf(rtpSocket), 255);
    EXPECT_EQ(ttlOf(rtcpSocket), 255);
    rtpClose(session);
}

// 30 datagrams of 1200 bytes overflow a receive buffer of 8192 bytes.
TEST_F(RtpSessionTest, BurstIntoAFreshSessionIsNotLost) {
    constexpr int kBurst = 30;
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    PeerSocket peer;
    // 0x80 is RTP version 2 without padding, extension or contributing sources; 0x60 is payload
    // type 96 with the marker clear. The resize below keeps this 12-byte header and adds 1188
    // payload bytes.
    std::vector<uint8_t> packet = rtpPacket(0x80, 0x60, 0, 0, 0x5EED);
    packet.resize(1200, 7);
    for (uint16_t sequence = 0; sequence < kBurst; ++sequence) {
        // The low byte of the sequence number is enough, as 30 packets never carry into packet[2].
        packet[3] = static_cast<uint8_t>(sequence);
        peer.sendTo(packet, rtpGetPort(session));
    }
    // Counts the packets and is also the sequence number expected next, so loss, reordering and
    // duplicates all show. The loop may read one packet more than was sent, which exposes a
    // surplus without running on forever.
    int received = 0;
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    // Loopback delivers at the send: whatever is not waiting now was dropped.
    while (received <= kBurst && rtpGetAvailableBytes(session) > 0) {
        // Reached only when bytes are waiting, because a read on the empty blocking socket would
        // hang the test.
        ASSERT_EQ(rtpRead(session, buffer, sizeof buffer, &info), 0);
        EXPECT_EQ(info.sequenceNumber, received);
        ++received;
    }
    EXPECT_EQ(received, kBurst);
    rtpClose(session);
}

TEST_F(RtpSessionTest, AvailableBytesCountsWhatWaitsOrPassesTheCoreStatus) {
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(rtpGetAvailableBytes(session), 0);
    PeerSocket peer;
    // The first byte, 1, isn't an RTP version 2 header, yet the datagram counts: the call reports
    // waiting bytes without parsing them.
    peer.sendTo(std::vector<uint8_t>(172, 1), rtpGetPort(session));
    EXPECT_EQ(rtpGetAvailableBytes(session), 172);
    QelFaultArm(QelFaultPoint::SocketGetBytesAvailable, 0, -44);
    EXPECT_EQ(rtpGetAvailableBytes(session), -44);
    rtpClose(session);
}

TEST_F(RtpSessionTest, NullHandlesAreIgnoredWhereAllowed) {
    // Only the close has a status to compare. The two setters pass by returning without touching
    // the null session.
    EXPECT_EQ(rtpClose(nullptr), 0);
    rtpSetRemoteAddress(nullptr, kLoopback, 5004);
    rtpSetEventHandler(nullptr, nullptr, nullptr);
}

struct OpenFailureCase {
    const char *name;
    QelFaultPoint point;
};

// Named in test output by what it covers.
void PrintTo(const OpenFailureCase &c, std::ostream *out) { *out << c.name; }

class RtpOpenFailureTest : public RtpSessionTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(RtpOpenFailureTest, FailedOpenReturnsNullAndLeavesNoSocketOrMemory) {
    const int fds = openDescriptorCount();
    QelFaultArm(GetParam().point, 0, -66);
    EXPECT_EQ(rtpOpen(0, 0, 0), nullptr);
    // Proves that the open reached the armed step; a null result alone could come from some other
    // failure.
    EXPECT_TRUE(QelFaultFired());
    EXPECT_EQ(openDescriptorCount(), fds);

    // The same failure in caller memory, where there is no record to free but a socket may still
    // have to be closed. The added word makes up for the division rounding down.
    std::vector<uint64_t> storage(static_cast<size_t>(rtpGetAllocationSize()) / 8 + 1);
    QelFaultReset();
    QelFaultArm(GetParam().point, 0, -66);
    EXPECT_EQ(rtpOpenFrom(0, 0, 0, storage.data(), rtpGetAllocationSize()), nullptr);
    EXPECT_EQ(openDescriptorCount(), fds);
    // The sanitizer build reports the record of rtpOpen if it was not freed.
}

// In the broadcast, blocking and bind cases the socket already exists when the step fails, so
// these show that the open closes it again.
INSTANTIATE_TEST_SUITE_P(Steps, RtpOpenFailureTest,
                         ::testing::Values(OpenFailureCase{"LocalAddress", QelFaultPoint::AddressConstruct},
                                           OpenFailureCase{"Socket", QelFaultPoint::SocketConstruct},
                                           OpenFailureCase{"Broadcast", QelFaultPoint::SocketSetBroadcast},
                                           OpenFailureCase{"Blocking", QelFaultPoint::SocketSetBlocking},
                                           OpenFailureCase{"Bind", QelFaultPoint::SocketBind}),
                         [](const ::testing::TestParamInfo<OpenFailureCase> &param) { return param.param.name; });

TEST_F(RtpSessionTest, OpenFailsWithoutMemoryAndIgnoresAFailureToSizeTheBuffers) {
    const int fds = openDescriptorCount();
    QelFaultArm(QelFaultPoint::MemoryAlloc, 0, -1);
    EXPECT_EQ(rtpOpen(0, 0, 0), nullptr);
    EXPECT_EQ(openDescriptorCount(), fds);

    // Buffer sizes are an improvement, not a condition of opening. The fired check shows that the
    // open did try to set them and carried on after the failure.
    QelFaultArm(QelFaultPoint::SocketSetBuffers, 0, -1);
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    EXPECT_NE(session, nullptr);
    EXPECT_TRUE(QelFaultFired());
    rtpClose(session);
}

// Reads the wake-up on a socket bound to any address and returns the
// address it was sent to.
uint32_t wakeUpDestination(RtpSessionHandle session) {
    // Makes the kernel attach the destination address to received datagrams. It is set before the
    // wake-up is sent, so that the datagram arrives with it.
    const int on = 1;
    setsockopt(session->socket.handle, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    EXPECT_EQ(rtpResume(session), 0);
    // The socket blocks, so the wait is limited here to two seconds. A return of 0 stands for
    // failure in this function, as neither expected address is 0.
    pollfd ready{session->socket.handle, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) return 0;
    // Starts at a value other than the expected 0, so the check after recvmsg proves that the byte
    // came from the datagram.
    uint8_t byte = 0xFF;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(session->socket.handle, &message, 0) != 1 || byte != 0) return 0;
    for (cmsghdr *item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            // ipi_addr is the destination in the packet's header, which is what tells the two
            // wake-up targets apart.
            return ntohl(info.ipi_addr.s_addr);
        }
    }
    return 0;
}

TEST(RtpWakeUp, SessionBoundToAnyWakesItselfOnTheLocalAddressOrElseTheFirstHostAddress) {
    // A socket bound to any address only inside a namespace of our own.
    NetworkNamespace ns;
    // Without the privilege to make a namespace the test is skipped, but a loopback that can't be
    // brought up inside one is a failure.
    if (!ns.entered()) GTEST_SKIP() << "cannot create a network namespace (needs root): " << ns.error();
    ASSERT_TRUE(ns.ready()) << ns.error();
    QelFaultReset();
    rtpSetLocalAddress(0);
    ASSERT_EQ(rtpInit(), 0);
    RtpSessionHandle session = rtpOpen(0, 0, 0);
    ASSERT_NE(session, nullptr);

    rtpSetLocalAddress(0x7F000003);
    EXPECT_EQ(wakeUpDestination(session), 0x7F000003u);

    rtpSetLocalAddress(0);
    const uint32_t firstHostAddress = rtpModule.localIpTable.ip[0];
    rtpModule.localIpTable.ip[0] = 0x7F000004;
    EXPECT_EQ(wakeUpDestination(session), 0x7F000004u);
    rtpModule.localIpTable.ip[0] = firstHostAddress;

    // The session is closed and the module ended while the thread is still inside the namespace,
    // which ns leaves only at the end of the scope.
    rtpClose(session);
    rtpEnd();
}

}  // namespace
