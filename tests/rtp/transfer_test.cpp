// Sending and receiving over real UDP sockets on 127.0.0.1: two sessions
// talking, the own-packet filter, short datagrams, blocked readers woken
// from another thread, and the failures of the send and the receive.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "wire/header_words.h"
#include "rtp_test_support.h"

namespace {

using namespace std::chrono_literals;

// Returned by readWithin in place of a status. It must differ from every result a test here
// expects, so that a timeout is never taken for the answer of rtpRead.
constexpr int32_t kNothingArrived = 12345;

std::vector<uint8_t> bytes160() { return std::vector<uint8_t>(160, 0x11); }

// rtpRead, once a datagram is waiting (so that a lost packet fails the test
// instead of hanging it).
int32_t readWithin(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info,
                   int timeoutMs = 2000) {
    // Polls the session's own descriptor, so the wait leaves the datagram in place for the rtpRead
    // that follows.
    pollfd ready{session->socket.handle, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error. Both end here, before an rtpRead that could
    // block for good.
    if (poll(&ready, 1, timeoutMs) != 1) return kNothingArrived;
    return rtpRead(session, buffer, len, info);
}

class RtpTransferTest : public RtpLoopbackTest {
protected:
    // Both sessions are opened before either address is set, because each needs the port that the
    // other obtained by opening.
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        sender_ = rtpOpen(0, 0, 0);
        receiver_ = rtpOpen(0, 0, 0);
        ASSERT_NE(sender_, nullptr);
        ASSERT_NE(receiver_, nullptr);
        rtpSetRemoteAddress(sender_, kLoopback, rtpGetPort(receiver_));
        rtpSetRemoteAddress(receiver_, kLoopback, rtpGetPort(sender_));
    }
    void TearDown() override {
        // A test that closes one of these itself must set the member to nullptr, which rtpClose
        // accepts. Otherwise the session would be closed a second time here.
        rtpClose(sender_);
        rtpClose(receiver_);
        RtpLoopbackTest::TearDown();
    }

    // Writes 160 bytes of media with room for the header in front of it.
    int32_t write160(RtpSessionHandle from, uint32_t timestamp, uint8_t fill = 0x5A) {
        // 172 is 12 bytes for the fixed header plus 160 of media. The first 12 stay unset because
        // rtpWrite fills them in.
        uint8_t packet[172];
        std::memset(packet + 12, fill, 160);
        RtpPacketInfo info{};
        // The media starts at byte 12, which leaves rtpWrite exactly the room it needs to put the
        // header in front without moving the media.
        info.dataOffset = 12;
        info.timestamp = timestamp;
        info.payloadType = 8;
        return rtpWrite(from, packet, sizeof packet, &info);
    }

    RtpSessionHandle sender_ = nullptr;
    RtpSessionHandle receiver_ = nullptr;
};

TEST_F(RtpTransferTest, TwoSessionsExchangePacketsBothWays) {
    // All six packets are sent before any is read, so each socket has to queue three and hand them
    // out in order.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(write160(sender_, 160 * i, static_cast<uint8_t>(i)), 0);
        ASSERT_EQ(write160(receiver_, 1000 + i), 0);
    }
    uint16_t firstSequence = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t buffer[1500];
        RtpPacketInfo info{};
        ASSERT_EQ(readWithin(receiver_, buffer, sizeof buffer, &info), 0);
        // The test does not choose the first sequence number, so the first packet read sets the
        // base for the others.
        if (i == 0) firstSequence = info.sequenceNumber;
        // The cast keeps the comparison right across the 16-bit wrap: after a first number of
        // 65535 the next expected one is 0.
        EXPECT_EQ(info.sequenceNumber, static_cast<uint16_t>(firstSequence + i));
        EXPECT_EQ(info.timestamp, 160 * i);
        EXPECT_EQ(info.ssrc, rtpGetSSRC(sender_));
        EXPECT_EQ(info.payloadType, 8);
        EXPECT_EQ(info.marker, 0u);
        EXPECT_EQ(info.dataOffset, 12);
        EXPECT_EQ(info.length, 172);
        // Each packet was filled with its own index, so a payload delivered with another packet's
        // header would show here.
        EXPECT_EQ(std::vector<uint8_t>(buffer + 12, buffer + 172), std::vector<uint8_t>(160, static_cast<uint8_t>(i)));

        ASSERT_EQ(readWithin(sender_, buffer, sizeof buffer, &info), 0);
        EXPECT_EQ(info.timestamp, 1000 + i);
        EXPECT_EQ(info.ssrc, rtpGetSSRC(receiver_));
    }
}

TEST_F(RtpTransferTest, WriteSendsTheWholeDatagramFromTheNewStart) {
    PeerSocket peer;
    rtpSetRemoteAddress(sender_, kLoopback, peer.port());
    uint8_t packet[172];
    std::memset(packet + 12, 0xC3, 160);
    RtpPacketInfo info{};
    info.dataOffset = 12;
    info.marker = 1;
    info.payloadType = 18;
    info.timestamp = 160;
    ASSERT_EQ(rtpWrite(sender_, packet, 172, &info), 0);
    EXPECT_EQ(info.length, 172);
    // The packet now starts where its header does: the offset of 12 less the 12 bytes of header
    // gives 0.
    EXPECT_EQ(info.dataOffset, 0);

    sockaddr_in from{};
    const std::vector<uint8_t> received = peer.receive(2000, &from);
    ASSERT_EQ(received, std::vector<uint8_t>(packet, packet + 172));
    // Version 2 in the top two bits, with no padding, no extension and no contributing sources.
    EXPECT_EQ(received[0], 0x80);
    // The marker is the top bit and the payload type the lower seven: 0x80 | 18 = 0x92.
    EXPECT_EQ(received[1], 0x92);
    EXPECT_EQ(ntohs(from.sin_port), rtpGetPort(sender_));
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kLoopback);
}

// One combination of source address and SSRC, with the status the read must return for it. Only
// our SSRC together with a host address gives RTP_ERROR; either one alone lets the packet through.
struct FilterCase {
    const char *name;
    uint32_t sourceIp;
    bool ownSsrc;
    int32_t result;
};

// Named in test output by what it covers.
void PrintTo(const FilterCase &c, std::ostream *out) { *out << c.name; }

class RtpOwnPacketFilterTest : public RtpTransferTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(RtpOwnPacketFilterTest, DropsOnlyOurSsrcFromOneOfTheHostsAddresses) {
    const FilterCase &c = GetParam();
    PeerSocket peer(c.sourceIp);
    // Flipping the lowest bit gives an SSRC that is sure to differ from the receiver's, whatever
    // value the session has.
    const uint32_t ssrc = c.ownSsrc ? rtpGetSSRC(receiver_) : rtpGetSSRC(receiver_) ^ 1u;
    peer.sendTo(rtpPacket(0x80, 0x00, 77, 4242, ssrc, bytes160()), rtpGetPort(receiver_));

    uint8_t buffer[256];
    RtpPacketInfo info{};
    // Marker values that no valid parse of this packet would leave behind, so an untouched field
    // can be told from a written one.
    info.dataOffset = -5;
    info.timestamp = 99;
    ASSERT_EQ(readWithin(receiver_, buffer, sizeof buffer, &info), c.result);
    // 12 bytes of header and 160 of payload. The length is reported for a dropped packet as well.
    EXPECT_EQ(info.length, 172);
    if (c.result == RTP_ERROR) {
        EXPECT_EQ(info.dataOffset, -5) << "nothing but the length written for our own packet";
        EXPECT_EQ(info.timestamp, 99u);
    } else {
        EXPECT_EQ(info.ssrc, ssrc);
        EXPECT_EQ(info.timestamp, 4242u);
    }
    // A filtered packet left in the socket would be met again by the next read.
    EXPECT_EQ(rtpGetAvailableBytes(receiver_), 0) << "the datagram is consumed either way";
}

INSTANTIATE_TEST_SUITE_P(Sources, RtpOwnPacketFilterTest,
                         ::testing::Values(FilterCase{"OursFromAHostAddress", kLoopback, true, RTP_ERROR},
                                           FilterCase{"OursFromAnotherAddress", kOtherLoopback, true, 0},
                                           FilterCase{"AnotherSsrcFromAHostAddress", kLoopback, false, 0},
                                           FilterCase{"AnotherSsrcFromAnotherAddress", kOtherLoopback, false, 0}),
                         [](const ::testing::TestParamInfo<FilterCase> &param) { return param.param.name; });

TEST_F(RtpTransferTest, DatagramsShorterThanTheFixedHeaderAreRefused) {
    PeerSocket peer;
    // The fixed header takes 12 bytes, so 11 is the longest datagram that must still be refused.
    // All three sizes carry a first byte with a valid version, which leaves the length as the
    // reason.
    for (size_t size : {size_t{1}, size_t{4}, size_t{11}}) {
        const std::vector<uint8_t> datagram(size, 0x80);
        peer.sendTo(datagram, rtpGetPort(receiver_));
        uint8_t buffer[64];
        RtpPacketInfo info{};
        info.dataOffset = -5;
        EXPECT_EQ(readWithin(receiver_, buffer, sizeof buffer, &info), RTP_ERROR) << size << " bytes";
        // The size is reported although nothing was parsed, while the offset below keeps its
        // marker value.
        EXPECT_EQ(info.length, static_cast<int32_t>(size));
        EXPECT_EQ(info.dataOffset, -5);
    }
}

// A packet of `size` bytes with P set whose last byte counts `padding`
// bytes of padding.
std::vector<uint8_t> paddedPacket(size_t size, uint8_t padding) {
    // 0xA0 is version 2 (0x80) with the padding bit (0x20). The size must be above 12: a smaller
    // one would wrap the unsigned subtraction, and 12 itself would leave no payload byte to hold
    // the count.
    std::vector<uint8_t> packet = rtpPacket(0xA0, 0x08, 0x0102, 0x03040506, 0x0708090A, std::vector<uint8_t>(size - 12, 0x33));
    // The last byte of the packet tells how many bytes of padding there are, itself included.
    packet.back() = padding;
    return packet;
}

// A datagram and the buffer length offered for it. The length must not exceed the size of the
// datagram, because the test copies that many bytes out of it to build the expected buffer.
struct TruncationCase {
    const char *name;
    std::vector<uint8_t> datagram;
    int32_t len;
};

// Named in test output by what it covers.
void PrintTo(const TruncationCase &c, std::ostream *out) { *out << c.name; }

class RtpTruncationTest : public RtpTransferTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(RtpTruncationTest, DatagramLongerThanTheBufferIsConsumedUnparsedWithItsRealSize) {
    const TruncationCase &c = GetParam();
    PeerSocket peer;
    peer.sendTo(c.datagram, rtpGetPort(receiver_));
    // The real buffer is 16 bytes longer than the datagram although the read is told only c.len. A
    // write past c.len therefore lands in memory the test owns, and shows as a byte that is no
    // longer 0xA5.
    std::vector<uint8_t> buffer(c.datagram.size() + 16, 0xA5);
    RtpPacketInfo info{};
    info.dataOffset = -5;
    info.timestamp = 99;
    ASSERT_EQ(readWithin(receiver_, buffer.data(), c.len, &info), RTP_ERROR_TRUNCATED);
    EXPECT_EQ(info.length, static_cast<int32_t>(c.datagram.size())) << "the size a buffer needs";
    EXPECT_EQ(info.dataOffset, -5);
    EXPECT_EQ(info.timestamp, 99u);
    // What fits is stored as it came, nothing converted; nothing past len.
    std::vector<uint8_t> expected(c.datagram.begin(), c.datagram.begin() + c.len);
    // For the 200-byte datagram read with a length of 100, this gives 100 bytes of the datagram
    // followed by 116 bytes of 0xA5.
    expected.resize(buffer.size(), 0xA5);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(rtpGetAvailableBytes(receiver_), 0) << "the datagram is consumed";

    // The same datagram into a buffer of exactly its size is a packet.
    peer.sendTo(c.datagram, rtpGetPort(receiver_));
    ASSERT_EQ(readWithin(receiver_, buffer.data(), static_cast<int32_t>(c.datagram.size()), &info), 0);
    // The reported length leaves the padding out: 200 - 150 = 50, 200 - 4 = 196 and 16 - 1 = 15.
    EXPECT_EQ(info.length, static_cast<int32_t>(c.datagram.size()) - c.datagram.back());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RtpTruncationTest,
    ::testing::Values(TruncationCase{"PaddedPacketIntoHalfItsSize", paddedPacket(200, 150), 100},
                      TruncationCase{"PaddedPacketOneByteShort", paddedPacket(200, 4), 199},
                      TruncationCase{"BufferShorterThanTheFixedHeader", paddedPacket(16, 1), 11},
                      TruncationCase{"BufferOfNoBytes", paddedPacket(16, 1), 0}),
    [](const ::testing::TestParamInfo<TruncationCase> &param) { return param.param.name; });

TEST_F(RtpTransferTest, ReceiveFailuresPassTheCoreStatusBack) {
    uint8_t buffer[64];
    RtpPacketInfo info{};
    // The armed status is one that belongs to no real failure, so seeing it again proves that
    // rtpRead passes it on unchanged.
    QelFaultArm(QelFaultPoint::SocketReceive, 0, -1234);
    EXPECT_EQ(rtpRead(receiver_, buffer, sizeof buffer, &info), -1234);

    // With a handler the socket is non-blocking: an empty socket answers at once.
    rtpSetEventHandler(receiver_, [](RtpSessionHandle, void *) {}, nullptr);
    EXPECT_EQ(rtpRead(receiver_, buffer, sizeof buffer, &info), QEL_ERROR_WOULD_BLOCK);
    // Removing the handler makes the socket blocking again before the fixture closes the session.
    rtpSetEventHandler(receiver_, nullptr, nullptr);
}

TEST_F(RtpTransferTest, FailedSendStillWritesTheHeaderAndAdvancesTheCounter) {
    uint8_t packet[172] = {};
    RtpPacketInfo info{};
    info.dataOffset = 12;
    ASSERT_EQ(rtpWrite(sender_, packet, 172, &info), 0);
    const uint16_t first = info.sequenceNumber;

    QelFaultArm(QelFaultPoint::SocketSend, 0, -4321);
    // The write before set the offset to 0, so it must be put back to 12 or there would be no room
    // for a header.
    info.dataOffset = 12;
    EXPECT_EQ(rtpWrite(sender_, packet, 172, &info), -4321);
    EXPECT_EQ(info.dataOffset, 0);
    EXPECT_EQ(info.length, 172);
    EXPECT_EQ(info.sequenceNumber, static_cast<uint16_t>(first + 1));
    // The sequence number sits in bytes 2 and 3 in network order, so byte 3 holds its low half.
    // The header in the buffer is that of the failed packet.
    EXPECT_EQ(packet[3], static_cast<uint8_t>(first + 1));

    info.dataOffset = 12;
    ASSERT_EQ(rtpWrite(sender_, packet, 172, &info), 0);
    uint8_t buffer[256];
    RtpPacketInfo received{};
    ASSERT_EQ(readWithin(receiver_, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(received.sequenceNumber, first);
    ASSERT_EQ(readWithin(receiver_, buffer, sizeof buffer, &received), 0);
    // With a first number of 10, the failed packet took 11 and the next one sent carries 12. The
    // receiver sees a gap, just as for a packet lost on the way.
    EXPECT_EQ(received.sequenceNumber, static_cast<uint16_t>(first + 2)) << "the failed packet used its number";
}

TEST_F(RtpTransferTest, ResumeWakesABlockedReaderWithTheOneByteDatagram) {
    BlockedReader reader(receiver_);
    // The reader must be waiting inside the read before the resume, otherwise the test would not
    // show that a blocked call is woken.
    ASSERT_TRUE(reader.blocked());
    EXPECT_EQ(rtpResume(receiver_), 0);
    ASSERT_TRUE(reader.returned());
    // The wake-up is an ordinary datagram of one byte, so the reader returns through the same
    // refusal as for any datagram shorter than the header.
    EXPECT_EQ(reader.result(), RTP_ERROR);
    EXPECT_EQ(reader.info().length, 1);
    EXPECT_EQ(reader.buffer()[0], 0);
}

TEST_F(RtpTransferTest, CloseWakesEveryBlockedReaderWithClosedBeforeTheSocketGoes) {
    // One to three readers, because a wake-up that reaches only one of them would pass with a
    // single reader and leave the others blocked.
    for (int readers = 1; readers <= 3; ++readers) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        RtpSessionHandle session = rtpOpen(0, 0, 0);
        ASSERT_NE(session, nullptr);
        // The port is taken down now, since the session cannot be asked for it after the close.
        const uint16_t port = rtpGetPort(session);
        std::vector<std::unique_ptr<BlockedReader>> blocked;
        for (int reader = 0; reader < readers; ++reader) blocked.push_back(std::make_unique<BlockedReader>(session));
        // Every reader has to be inside its read before the close, so that none of them merely
        // finds the session already closed.
        for (auto &reader : blocked) ASSERT_TRUE(reader->blocked());
        EXPECT_EQ(rtpClose(session), 0);
        // No reader is inside once the close returns, so the port is free.
        EXPECT_TRUE(portFree(port)) << "port " << port << " still taken";
        for (auto &reader : blocked) {
            ASSERT_TRUE(reader->returned());
            EXPECT_EQ(reader->result(), RTP_ERROR_CLOSED);
        }
    }
}

TEST_F(RtpTransferTest, ReadsEnteredOnAClosedSessionInCallerMemoryReturnClosed) {
    // 64-bit elements give the memory an alignment of 8. Dividing by 8 and adding 1 covers any
    // remainder: 100 bytes give 13 elements, or 104 bytes.
    std::vector<uint64_t> storage(static_cast<size_t>(rtpGetAllocationSize()) / 8 + 1);
    RtpSessionHandle session = rtpOpenFrom(0, 0, 0, storage.data(), rtpGetAllocationSize());
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(rtpClose(session), 0);
    // Counted after the close, so that only the two reads below could change it. The storage
    // belongs to the test, which is why the handle may still be used once the session is closed.
    const int32_t receives = QelFaultCallCount(QelFaultPoint::SocketReceive);
    uint8_t buffer[64];
    RtpPacketInfo info{};
    EXPECT_EQ(rtpRead(session, buffer, sizeof buffer, &info), RTP_ERROR_CLOSED);
    EXPECT_EQ(rtpReadEx(session, buffer, sizeof buffer, 0, &info), RTP_ERROR_CLOSED);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SocketReceive), receives) << "the socket is not touched";
}

// Without a handler a reader may be blocked in the socket and needs a datagram to get out. With
// one the socket is non-blocking, so there is nobody to wake and nothing is sent.
TEST_F(RtpTransferTest, CloseSendsOneWakeUpOnlyWithoutAHandler) {
    struct {
        bool handler;
        int32_t sends;
    } const cases[] = {{false, 1}, {true, 0}};
    for (const auto &c : cases) {
        RtpSessionHandle session = rtpOpen(0, 0, 0);
        ASSERT_NE(session, nullptr);
        if (c.handler) rtpSetEventHandler(session, [](RtpSessionHandle, void *) {}, nullptr);
        // The count runs on from one case to the next, so each case is judged by the difference
        // over its own close.
        const int32_t before = QelFaultCallCount(QelFaultPoint::SocketSend);
        EXPECT_EQ(rtpClose(session), 0);
        EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SocketSend) - before, c.sends) << "handler " << c.handler;
    }
    EXPECT_EQ(rtpClose(nullptr), 0);
}

TEST_F(RtpTransferTest, ResumeFailsOnlyWhenTheBoundAddressCannotBeRead) {
    // The wake-up goes to the session's own bound address, so a failure to read that address stops
    // the resume before it can send.
    QelFaultArm(QelFaultPoint::SocketGetLocalAddress, 0, -777);
    const int32_t sendsBefore = QelFaultCallCount(QelFaultPoint::SocketSend);
    EXPECT_EQ(rtpResume(receiver_), -777);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SocketSend), sendsBefore) << "nothing sent";

    QelFaultArm(QelFaultPoint::SocketSend, 0, -778);
    // Here the address is read but the send fails, and the resume still answers 0. A caller cannot
    // tell from the status whether the datagram went out.
    EXPECT_EQ(rtpResume(receiver_), 0) << "a lost wake-up is not reported";
}

// ---- Event handlers ----------------------------------------------------

struct HandlerLog {
    // What a handler did, for the test to inspect. The counters are atomic because the handler may
    // run on another thread than the one that reads them.
    std::atomic<int32_t> calls{0};
    std::atomic<int32_t> packets{0};
    // Not atomic: the handler stores it before it raises a counter, so a test should read it only
    // after seeing a count go up.
    std::thread::id thread;
};

// Reads until the non-blocking socket is empty, as a handler should.
void drainingHandler(RtpSessionHandle session, void *context) {
    auto *log = static_cast<HandlerLog *>(context);
    log->thread = std::this_thread::get_id();
    log->calls.fetch_add(1);
    uint8_t buffer[1500];
    RtpPacketInfo info{};
    // Only reads that return 0 are counted. The first other status ends the loop, normally
    // QEL_ERROR_WOULD_BLOCK on the emptied socket, and the limit of 64 keeps a steady stream from
    // holding the engine's thread.
    for (int i = 0; i < 64 && rtpRead(session, buffer, sizeof buffer, &info) == 0; ++i) log->packets.fetch_add(1);
}

// Drives this thread's engine until `log` saw `packets`, at most two seconds.
bool runUntil(const HandlerLog &log, int32_t packets) {
    // 200 rounds of 10 milliseconds make up the two seconds. Handlers run inside QelSelectRunOnce,
    // so nothing is dispatched on this thread unless this loop turns.
    for (int round = 0; round < 200 && log.packets.load() < packets; ++round) QelSelectRunOnce(10);
    return log.packets.load() >= packets;
}

bool socketBlocking(RtpSessionHandle session) {
    // A failed fcntl gives -1, which has every bit set, so a closed descriptor is reported as not
    // blocking.
    return (fcntl(session->socket.handle, F_GETFL) & O_NONBLOCK) == 0;
}

TEST_F(RtpTransferTest, HandlerRunsOnTheEngineOfTheInstallingThread) {
    HandlerLog log;
    rtpSetEventHandler(receiver_, drainingHandler, &log);
    EXPECT_FALSE(socketBlocking(receiver_));
    ASSERT_EQ(write160(sender_, 1), 0);
    ASSERT_EQ(write160(sender_, 2), 0);
    // Waits for packets and not for calls, because one call of the handler may drain both
    // datagrams.
    ASSERT_TRUE(runUntil(log, 2));
    EXPECT_EQ(log.thread, std::this_thread::get_id());
    // The handler holds a pointer to the local log, so it is removed before the log goes out of
    // scope.
    rtpSetEventHandler(receiver_, nullptr, nullptr);
}

TEST_F(RtpTransferTest, HandlerInstalledFromAThreadWithoutEngineRunsOnTheModulesEngine) {
    HandlerLog log;
    std::thread installer([&] { rtpSetEventHandler(receiver_, drainingHandler, &log); });
    // The join makes sure the installation is complete, and the installing thread gone, before the
    // first packet is sent.
    installer.join();
    ASSERT_EQ(write160(sender_, 1), 0);
    ASSERT_TRUE(runUntil(log, 1));
    EXPECT_EQ(log.thread, std::this_thread::get_id()) << "the module's engine is this thread's";
    rtpSetEventHandler(receiver_, nullptr, nullptr);
}

TEST_F(RtpTransferTest, ReplacingTheHandlerKeepsTheRegistrationAndCallsTheNewPair) {
    HandlerLog first;
    HandlerLog second;
    rtpSetEventHandler(receiver_, drainingHandler, &first);
    // Both counts are taken after the first installation, so any change comes from the replacement
    // alone.
    const int32_t adds = QelFaultCallCount(QelFaultPoint::SelectAdd);
    const int32_t fds = QelFaultCallCount(QelFaultPoint::FdConstruct);
    rtpSetEventHandler(receiver_, drainingHandler, &second);
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SelectAdd), adds) << "registered once";
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::FdConstruct), fds);

    ASSERT_EQ(write160(sender_, 1), 0);
    ASSERT_TRUE(runUntil(second, 1));
    // The packet was sent after the replacement, so a call logged here would mean that the old
    // pair was still in use.
    EXPECT_EQ(first.calls.load(), 0);
    rtpSetEventHandler(receiver_, nullptr, nullptr);
}

TEST_F(RtpTransferTest, RemovingTheHandlerStopsDispatchAndReadsBlockAgain) {
    HandlerLog log;
    rtpSetEventHandler(receiver_, drainingHandler, &log);
    rtpSetEventHandler(receiver_, nullptr, nullptr);
    EXPECT_TRUE(socketBlocking(receiver_));

    ASSERT_EQ(write160(sender_, 1), 0);
    // Turns the engine five times with a packet waiting, which gives a registration left behind
    // the chance to call the handler.
    for (int round = 0; round < 5; ++round) QelSelectRunOnce(10);
    EXPECT_EQ(log.calls.load(), 0);
    uint8_t buffer[256];
    RtpPacketInfo info{};
    ASSERT_EQ(readWithin(receiver_, buffer, sizeof buffer, &info), 0) << "the packet waits for rtpRead";

    // The packet has been read, so this reader finds an empty socket. Staying blocked shows that
    // the read really waits and does not return at once.
    BlockedReader reader(receiver_);
    EXPECT_TRUE(reader.blocked());
    rtpResume(receiver_);
    ASSERT_TRUE(reader.returned());
    EXPECT_EQ(reader.result(), RTP_ERROR);
}

TEST_F(RtpTransferTest, NullHandlerWithoutOneInstalledChangesNothing) {
    // The context is not null on purpose: without a handler it must not lead to a registration.
    rtpSetEventHandler(receiver_, nullptr, &receiver_);
    EXPECT_TRUE(socketBlocking(receiver_));
    // Compared with 0 and not with an earlier count, so this relies on the counter starting at
    // zero in each test.
    EXPECT_EQ(QelFaultCallCount(QelFaultPoint::SelectAdd), 0);
    // Nothing can be checked afterwards; the call only has to return when there is no session.
    rtpSetEventHandler(nullptr, drainingHandler, nullptr);
}

// The installation step that is made to fail, and whether packets still reach the handler
// afterwards.
struct InstallFailureCase {
    const char *name;
    QelFaultPoint point;
    bool dispatched;  // the handler still runs: the module's engine stands in
};

// Named in test output by what it covers.
void PrintTo(const InstallFailureCase &c, std::ostream *out) { *out << c.name; }

class RtpHandlerInstallFailureTest : public RtpTransferTest,
                                     public ::testing::WithParamInterface<InstallFailureCase> {};

TEST_P(RtpHandlerInstallFailureTest, FailedInstallationStepsAreNotReportedAndCloseStillCleansUp) {
    // Counted before the installation, so that a descriptor leaked by any step of it shows in the
    // last check.
    const int fds = openDescriptorCount();
    HandlerLog log;
    QelFaultArm(GetParam().point, 0, -55);
    rtpSetEventHandler(receiver_, drainingHandler, &log);
    // Shows that the installation reached the armed step. Without this, a step that was never
    // taken would look like a failure well handled.
    EXPECT_TRUE(QelFaultFired());
    ASSERT_EQ(write160(sender_, 1), 0);
    if (GetParam().dispatched) {
        EXPECT_TRUE(runUntil(log, 1));
    } else {
        for (int round = 0; round < 5; ++round) QelSelectRunOnce(10);
        // The packet stays in the socket: without an object or a registration the engine has
        // nothing to dispatch.
        EXPECT_EQ(log.calls.load(), 0);
    }
    rtpSetEventHandler(receiver_, nullptr, nullptr);
    EXPECT_TRUE(socketBlocking(receiver_));
    rtpClose(receiver_);
    // Keeps TearDown from closing the session again.
    receiver_ = nullptr;
    // The sender stays open, so exactly one descriptor fewer than at the start is expected.
    EXPECT_EQ(openDescriptorCount(), fds - 1) << "the receiver's socket, and nothing else, is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RtpHandlerInstallFailureTest,
    ::testing::Values(InstallFailureCase{"ThreadEngine", QelFaultPoint::SelectGetThreadEngine, true},
                      InstallFailureCase{"FdObject", QelFaultPoint::FdConstruct, false},
                      InstallFailureCase{"Registration", QelFaultPoint::SelectAdd, false}),
    [](const ::testing::TestParamInfo<InstallFailureCase> &param) { return param.param.name; });

// The engine's thread dispatches while the application swaps the handler
// and its context: every call sees a matching pair.
struct PairedContext {
    std::atomic<int32_t> calls{0};
};
// The two contexts have fixed addresses at namespace level, so each handler can compare the
// context it was given with the one that belongs to it.
PairedContext contextA;
PairedContext contextB;
// Raised on the dispatching thread and read by the test's thread, hence atomic.
std::atomic<int32_t> mismatches{0};

void handlerA(RtpSessionHandle session, void *context) {
    // Were the handler and its context swapped separately, a call between the two steps would pair
    // this handler with contextB.
    if (context != &contextA) mismatches.fetch_add(1);
    contextA.calls.fetch_add(1);
    uint8_t buffer[256];
    RtpPacketInfo info{};
    // The packets are thrown away. They are read only to empty the socket, so that the next
    // dispatch comes from a new packet.
    for (int i = 0; i < 64 && rtpRead(session, buffer, sizeof buffer, &info) == 0; ++i) {
    }
}

void handlerB(RtpSessionHandle session, void *context) {
    if (context != &contextB) mismatches.fetch_add(1);
    contextB.calls.fetch_add(1);
    uint8_t buffer[256];
    RtpPacketInfo info{};
    for (int i = 0; i < 64 && rtpRead(session, buffer, sizeof buffer, &info) == 0; ++i) {
    }
}

TEST_F(RtpTransferTest, HandlerReplacedWhileTheEngineThreadDispatches) {
    std::atomic<bool> installed{false};
    std::atomic<bool> stop{false};
    std::thread engineThread([&] {
        // The engine is built, run and destroyed on this one thread. Installing the handler from
        // here is what makes this thread the one that dispatches.
        QelSelectEngine *engine = nullptr;
        if (QelSelectConstruct(&engine, 16, 0) != 0) {
            ADD_FAILURE() << "no engine for the thread";
            // Set on failure too, otherwise the test's thread would wait for it without end.
            installed.store(true);
            return;
        }
        rtpSetEventHandler(receiver_, handlerA, &contextA);
        installed.store(true);
        while (!stop.load()) QelSelectRunOnce(5);
        // The handler goes first, while the engine it is registered with still exists.
        rtpSetEventHandler(receiver_, nullptr, nullptr);
        QelSelectDestruct(engine, 0);
    });
    while (!installed.load()) std::this_thread::yield();

    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    // Three ends to the loop: 3000 swaps, 1.5 seconds, or more than 500 calls of each handler. The
    // time limit bounds a slow machine, where the counts may stay low.
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
        // Handler A is the one installed, so starting with B makes the very first round a real
        // swap.
        if (i % 2 == 0)
            rtpSetEventHandler(receiver_, handlerB, &contextB);
        else
            rtpSetEventHandler(receiver_, handlerA, &contextA);
        // The result is ignored, since a lost packet costs one dispatch and says nothing about the
        // pairing.
        write160(sender_, static_cast<uint32_t>(i));
        if (contextA.calls.load() > 500 && contextB.calls.load() > 500) break;
    }
    stop.store(true);
    // After the join no handler can run any more, so the counters are final.
    engineThread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // With no call at all the check for mismatches would pass without having tested anything.
    EXPECT_GT(contextA.calls.load() + contextB.calls.load(), 0);
}

}  // namespace
