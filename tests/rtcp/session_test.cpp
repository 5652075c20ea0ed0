// Opening and closing RTCP sessions: sizes, the CNAME item, the SSRC and
// collision state, starting and stopping the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "support/endpoint_fields.h"
#include "support/socket_buffers.h"

namespace {

// Opens sessions in library memory and in caller blocks, and compares return codes, record fields
// and block sizes with values worked out here. The first tests cover the CNAME item and the block
// layout, where a refused open must leave the caller's bytes alone. The later ones take the
// session opened by the fixture, put packets, addresses or handlers into it through the public
// calls, and then read the record itself. Once a test has set a remote address, it reads the
// record under the lock or from a snapshot taken under it.
class SessionOpen : public RtcpModuleTest {};

struct CnameItemCase {
    int32_t length;
    // Size of the whole item: two header bytes, the text, and the zero padding up to a multiple of
    // four.
    int32_t itemBytes;
};

void PrintTo(const CnameItemCase &c, std::ostream *os) { *os << c.length << " characters"; }

class CnameItem : public RtcpModuleTest, public ::testing::WithParamInterface<CnameItemCase> {};

TEST_P(CnameItem, IsTypeLengthTextAndZeroPadding) {
    const std::string cname(static_cast<size_t>(GetParam().length), 'x');
    RtcpSession *session = rtcpOpen(kOwnSsrc, 0, cname.c_str());
    ASSERT_NE(session, nullptr);
    const uint8_t *item = session->cnameItem;
    EXPECT_EQ(item[0], 1);
    EXPECT_EQ(item[1], GetParam().length);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(item + 2), cname.size()), cname);
    // At least one zero must follow the text, so the item is 2 + n + 1 bytes rounded up to a
    // multiple of 4, which equals (n + 6) & ~3. One character gives 7 & ~3 = 4. Two characters
    // fill four bytes exactly, leaving no room for the zero, and so take 8.
    const int32_t itemBytes = (item[1] + 6) & ~3;
    EXPECT_EQ(itemBytes, GetParam().itemBytes);
    for (int32_t i = 2 + GetParam().length; i < itemBytes; ++i) EXPECT_EQ(item[i], 0) << "byte " << i;
    rtcpClose(session);
}

// The pairs 1 and 2, and 5 and 6, lie on either side of a step in the rounded size. 255 is the
// longest text that the one-byte length can describe: 2 + 255 = 257 bytes, padded to 260.
INSTANTIATE_TEST_SUITE_P(Lengths, CnameItem,
                         ::testing::Values(CnameItemCase{0, 4}, CnameItemCase{1, 4}, CnameItemCase{2, 8},
                                           CnameItemCase{5, 8}, CnameItemCase{6, 12}, CnameItemCase{255, 260}));

// A name of 256 characters does not fit the one-byte length, and a null name has no text. Both
// must be refused before the first write to the caller's block.
TEST_F(SessionOpen, RefusedCnameLeavesTheBufferUntouched) {
    const std::string tooLong(256, 'x');
    for (const char *cname : {tooLong.c_str(), static_cast<const char *>(nullptr)}) {
        // The eight bytes beyond the allocation size are filled and counted too, so a write past
        // the end of the block would also show. The size passed is the exact one, which leaves the
        // name as the only ground for refusal.
        std::vector<uint8_t> memory(static_cast<size_t>(rtcpGetAllocationSize(4)) + 8, 0x5A);
        EXPECT_EQ(rtcpOpenFrom(kOwnSsrc, 0, cname, 4, memory.data(), rtcpGetAllocationSize(4)), nullptr);
        EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x5A), static_cast<long>(memory.size()));
    }
}

TEST_F(SessionOpen, BufferMustHoldTheAllocationSize) {
    const int32_t size = rtcpGetAllocationSize(3);
    ASSERT_GT(size, rtcpGetAllocationSize(2));
    std::vector<uint64_t> memory = sessionMemory(3);
    std::memset(memory.data(), 0x5A, memory.size() * sizeof(uint64_t));
    // One byte short is enough for a refusal; the same block is accepted below with the full size.
    EXPECT_EQ(rtcpOpenFrom(kOwnSsrc, 0, "me", 3, memory.data(), size - 1), nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(memory.data())[0], 0x5A);

    RtcpSession *session = rtcpOpenFrom(kOwnSsrc, 0, "me", 3, memory.data(), size);
    ASSERT_EQ(session, reinterpret_cast<RtcpSession *>(memory.data()));
    EXPECT_EQ(session->participantCapacity, 3);
    EXPECT_EQ(session->allocatedByLibrary, 0u);
    // The table follows the record and its SSRC array in the caller's block.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(participantSsrcs(session)), reinterpret_cast<uint8_t *>(session + 1));
    // Three SSRC words take 12 bytes and are padded to 16 before the records start. The third
    // record must then end exactly at the reported size, with no slack that could hide a wrong
    // sum.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(session->participants + 3), reinterpret_cast<uint8_t *>(memory.data()) + size);
    EXPECT_EQ(rtcpClose(session), 0);
    // The caller's memory is left as it was at close; only the caller frees it.
    EXPECT_EQ(session->ssrc, kOwnSsrc);
}

struct SizeCase {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char *name;
    int32_t maxParticipants;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.maxParticipants; }

class AllocationSize : public RtcpModuleTest, public ::testing::WithParamInterface<SizeCase> {};

// A count whose size wraps 32 bits, or a negative one, must never pass for
// a small buffer.
TEST_P(AllocationSize, UnrepresentableCountIsNegativeAndRefused) {
    EXPECT_LT(rtcpGetAllocationSize(GetParam().maxParticipants), 0);
    std::vector<uint8_t> memory(4096, 0x5A);
    // The claimed size is the largest possible, so comparing sizes cannot cause the refusal; it
    // has to come from the count itself. The real block has only 4096 bytes, all checked
    // afterwards.
    EXPECT_EQ(rtcpOpenFrom(kOwnSsrc, 0, "me", GetParam().maxParticipants, memory.data(), INT32_MAX), nullptr);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x5A), 4096);
}

// Each entry takes its record and a word of the SSRC array, which is padded to 8 bytes.
constexpr int64_t kEntryBytes = sizeof(RtcpParticipant) + 4;
// Works in 64 bits so that the sum stays exact where an int32_t would overflow. The SSRC array of
// three entries is 12 bytes rounded up to 16, while that of two is 8 and needs no padding.
constexpr int64_t blockBytes(int64_t entries) {
    return static_cast<int64_t>(sizeof(RtcpSession)) + ((entries * 4 + 7) & ~int64_t{7}) +
           entries * static_cast<int64_t>(sizeof(RtcpParticipant));
}
constexpr int32_t largestFitting() {
    // The quotient leaves out the padding, which adds 4 bytes when the count is odd. The estimate
    // can therefore be slightly too high, and the loops settle on the last count whose padded size
    // still fits.
    int64_t entries = (INT32_MAX - static_cast<int64_t>(sizeof(RtcpSession))) / kEntryBytes;
    while (blockBytes(entries + 1) <= INT32_MAX) ++entries;
    while (blockBytes(entries) > INT32_MAX) --entries;
    return static_cast<int32_t>(entries);
}
const int32_t kLargestFitting = largestFitting();

// "wraps_to_small" takes the first count whose entries alone exceed 2^32 bytes. Were an entry 100
// bytes, it would be 42949673, giving 4294967300 bytes; cut to 32 bits, that leaves 4, which would
// look like a tiny table.
INSTANTIATE_TEST_SUITE_P(Counts, AllocationSize,
                         ::testing::Values(SizeCase{"minus_one", -1}, SizeCase{"most_negative", INT32_MIN},
                                           SizeCase{"one_past_fitting", kLargestFitting + 1},
                                           SizeCase{"wraps_to_small", static_cast<int32_t>(
                                                                          (1LL << 32) / kEntryBytes + 1)},
                                           SizeCase{"largest", INT32_MAX}),
                         [](const ::testing::TestParamInfo<SizeCase> &param) { return std::string(param.param.name); });

TEST(AllocationSizeRange, GrowsByOneEntryUpToTheLargestThatFits) {
    EXPECT_EQ(rtcpGetAllocationSize(0), static_cast<int32_t>(sizeof(RtcpSession)));
    // Measured over two entries because an even count needs no padding. A single entry would add 4
    // bytes more than kEntryBytes.
    EXPECT_EQ(rtcpGetAllocationSize(2) - rtcpGetAllocationSize(0), static_cast<int32_t>(2 * kEntryBytes));
    EXPECT_EQ(rtcpGetAllocationSize(kLargestFitting), blockBytes(kLargestFitting));
}

class SessionCalls : public RtcpSessionTest {};

TEST_F(SessionCalls, OpenedOnPortZeroReportsTheChosenPort) {
    EXPECT_NE(rtcpGetPort(session), 0);
    EXPECT_EQ(session->allocatedByLibrary, 1u);
    // rtcpOpen takes no participant count, so this is the library's own choice.
    EXPECT_EQ(session->participantCapacity, 50);
}

TEST_F(SessionCalls, SocketKeepsBuffersNoSmallerThanTheSystems) {
    EXPECT_EQ(socketBufferSize(session->socket.handle, SO_SNDBUF), sessionBufferSize(SO_SNDBUF));
    EXPECT_EQ(socketBufferSize(session->socket.handle, SO_RCVBUF), sessionBufferSize(SO_RCVBUF));
}

TEST_F(SessionCalls, CloseOfNullIsAnError) { EXPECT_EQ(rtcpClose(nullptr), RTP_ERROR); }

// A packet bearing the session's own SSRC starts the collision. Building the BYE moves the state
// on but does not end it; only the new SSRC does.
TEST_F(SessionCalls, CollisionStaysUntilTheSsrcChanges) {
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 0);
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    EXPECT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), RTCP_ERROR_SSRC_COLLISION);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1);

    uint8_t packet[1470];
    RtcpBuffer buffer{sizeof(packet), packet};
    rtcpCreateRTCPPacket(session, &buffer);  // carries the BYE
    // The state now differs from the one just after detection, yet rtcpCheckSSRCCollision must
    // answer 1 for both.
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.collisionState; }), kRtcpByeSent);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1);

    EXPECT_EQ(rtcpSetSSRC(session, 0x2222), 0);
    EXPECT_EQ(rtcpGetSSRC(session), 0x2222u);
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 0);
    uint32_t ssrc = 0;
    EXPECT_EQ(rtcpGetEnumFirst(session, &ssrc), 0);  // the table is kept
    EXPECT_EQ(ssrc, 0xAu);
    // The old SSRC is just another source now.
    EXPECT_EQ(rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1), 0);
}

// Each part of the state is given a value first: a running timer, a source, sender counters and a
// collision. Otherwise a zero after the stop could simply mean that it had never been set.
TEST_F(SessionCalls, StopClearsTheBooksAndKeepsTheIdentity) {
    // Only the address matters: it is compared after the stop, and the handler never writes
    // through it.
    const uint8_t handlerContext = 0;
    rtcpSetRTCPRecvEventHandler(session, [](RtcpSession *, void *, uint32_t) {}, const_cast<uint8_t *>(&handlerContext));
    rtcpSetRemoteAddress(session, kLoopback, 9);
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    rtcpRTPPacketSent(session, 160, 1);
    rtcpRTPPacketRecv(session, kOwnSsrc, 0, 0, 1);
    // The stop changes the record in place, so the values to compare with have to be copied
    // beforehand.
    const SessionSnapshot before(session);

    EXPECT_EQ(rtcpStop(session), 0);
    const SessionSnapshot after(session);
    EXPECT_EQ(after->reportTimerRunning, 0u);
    EXPECT_EQ(after->participantCount, 0);
    EXPECT_EQ(after->collisionState, kRtcpNoCollision);
    EXPECT_EQ(after->sentSinceReport, 0u);
    EXPECT_EQ(after->senderInfo.packetCount, 0u);
    EXPECT_EQ(after->senderInfo.ntpTime, 0u);
    EXPECT_EQ(after->ssrc, kOwnSsrc);
    EXPECT_EQ(std::memcmp(after->cnameItem, before->cnameItem, sizeof(after->cnameItem)), 0);
    EXPECT_EQ(ipv4Of(after->remote), kLoopback);
    EXPECT_EQ(portOf(after->remote), 9);
    EXPECT_EQ(after->receiveHandler, before->receiveHandler);
    EXPECT_EQ(after->receiveContext, &handlerContext);
}

struct StopAddressCase {
    const char *name;
    uint32_t ip;
    uint16_t port;
};

void PrintTo(const StopAddressCase &c, std::ostream *os) { *os << c.name; }

class RemoteAddressZero : public RtcpSessionTest, public ::testing::WithParamInterface<StopAddressCase> {};

// A zero in either half of the address is enough to mean stop. A valid address is set first, so
// that there is a timer to stop and a remote address to preserve.
TEST_P(RemoteAddressZero, ActsAsStop) {
    rtcpSetRemoteAddress(session, kLoopback, 9);
    ASSERT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimerRunning; }), 1u);
    rtcpRTPPacketRecv(session, 0xA, 0, 0, 1);
    rtcpRTPPacketSent(session, 160, 1);

    rtcpSetRemoteAddress(session, GetParam().ip, GetParam().port);
    const SessionSnapshot after(session);
    EXPECT_EQ(after->reportTimerRunning, 0u);
    EXPECT_EQ(after->participantCount, 0);
    EXPECT_EQ(after->senderInfo.packetCount, 0u);
    EXPECT_EQ(portOf(after->remote), 9);  // the address is not changed by a stop
}

INSTANTIATE_TEST_SUITE_P(Addresses, RemoteAddressZero,
                         ::testing::Values(StopAddressCase{"ip_zero", 0, 9}, StopAddressCase{"port_zero", kLoopback, 0},
                                           StopAddressCase{"both_zero", 0, 0}),
                         [](const ::testing::TestParamInfo<StopAddressCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(SessionCalls, SecondRemoteAddressKeepsTheOneTimer) {
    rtcpSetRemoteAddress(session, kLoopback, 9);
    // Host and port both differ from the first call, so the checks below show that each was
    // replaced.
    rtcpSetRemoteAddress(session, kLoopback + 1, 10);
    // The count starts from the reset in SetUp. Two calls but one start mean that the second
    // address reused the running timer.
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::TimerStart), 1);
    const SessionSnapshot state(session);
    EXPECT_EQ(state->reportTimerRunning, 1u);
    EXPECT_EQ(ipv4Of(state->remote), kLoopback + 1);
    EXPECT_EQ(portOf(state->remote), 10);
}

TEST_F(SessionCalls, StopThenRemoteAddressStartsTheReportsAgain) {
    rtcpSetRemoteAddress(session, kLoopback, 9);
    rtcpStop(session);
    rtcpSetRemoteAddress(session, kLoopback, 9);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.reportTimerRunning; }), 1u);
    // Unlike a second address alone, which leaves the count at 1, the stop in between makes the
    // next address start the timer anew.
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::TimerStart), 2);
}

// Joined on the loopback interface, which sends nothing to any network.
TEST_F(SessionCalls, JoinsAGroupOnTheLocalAddressWithoutRedirectingReports) {
    constexpr uint32_t kGroup = 0xEFFF2A07;  // 239.255.42.7
    // Takes no session, and comes before the join because it selects the interface that the join
    // uses.
    rtcpSetLocalAddress(kLoopback);
    rtcpSetRemoteAddress(session, kLoopback, 9);
    EXPECT_EQ(rtcpSetGroupAddress(session, kGroup), 0);
    EXPECT_EQ(rtcpSetGroupAddress(session, kGroup), QEL_STATUS_FROM_ERRNO(EADDRINUSE));  // already a member
    EXPECT_EQ(rtcpSetGroupAddress(session, kLoopback), QEL_STATUS_FROM_ERRNO(EINVAL));  // not a group
    // Copied as a whole in one hold of the lock, so IP and port belong together. Joining must
    // leave the report destination as it was set above.
    const QelEndpoint remote = underLock(session, [](RtcpSession &s) { return s.remote; });
    EXPECT_EQ(ipv4Of(remote), kLoopback);
    EXPECT_EQ(portOf(remote), 9);
}

TEST_F(SessionCalls, ReceiveHandlerIsStored) {
    static int context;
    // A lambda without captures converts to a plain function pointer, which can be compared with
    // the stored one.
    RtcpReceiveHandler handler = [](RtcpSession *, void *, uint32_t) {};
    EXPECT_EQ(rtcpSetRTCPRecvEventHandler(session, handler, &context), 0);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.receiveHandler; }), handler);
    // Null is accepted and removes the handler. It is set after a real one, so that the null read
    // back proves a change.
    EXPECT_EQ(rtcpSetRTCPRecvEventHandler(session, nullptr, nullptr), 0);
    EXPECT_EQ(underLock(session, [](RtcpSession &s) { return s.receiveHandler; }), nullptr);
}

}  // namespace
