// The readable callback on real sockets: own reports coming back are
// dropped, everything else is processed and announced to the receive
// handler with the SSRC of the datagram's first packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "core/fault.h"
#include "report_fixture.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;

// Addresses here are in host byte order; sendFrom converts them for the system calls.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOtherLoopback = 0x7F000002;  // on lo, but not among the host's listed addresses
constexpr uint32_t kPeer = 0x0A0B0C0D;

// Datagrams go through real sockets: sendFrom puts one on the session's port, drain lets the
// engine run the readable callback, and onReceive notes what was announced. Tests then compare
// those notes with the participant table.
class ReceptionCallback : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // Bound to 127.0.0.1 so that a peer can take the same port on 127.0.0.2.
        ASSERT_EQ(rtcpSetLocalAddress(kLoopback), 0);
        // The test for own reports relies on the host's address table, which need not list
        // loopback, so it is added where absent.
        if (isLocalAddress(kLoopback) == 0) addLocalAddress(kLoopback);
        ASSERT_EQ(isLocalAddress(kOtherLoopback), 0);
        session = open("me@127.0.0.1", 8);
        ASSERT_NE(session, nullptr);
        port = rtcpGetPort(session);
        ASSERT_NE(port, 0);
        ASSERT_EQ(rtcpSetRTCPRecvEventHandler(session, &ReceptionCallback::onReceive, this), 0);
    }
    void TearDown() override {
        QelFaultReset();
        SessionFixture::TearDown();
    }

    // Takes the first zero entry, the one that ends the list. A full table is left as it is.
    static void addLocalAddress(uint32_t ip) {
        for (uint32_t &slot : rtcpModule.localIpTable.ip) {
            if (slot == 0) {
                slot = ip;
                return;
            }
        }
    }

    static void onReceive(RtcpSessionHandle from, void *context, uint32_t ssrc) {
        auto *self = static_cast<ReceptionCallback *>(context);
        // The handler may call back into the session: no lock is held.
        RtcpSourceInfo info{};
        // Looked up inside the handler, so true shows that the datagram had been processed before
        // it was announced.
        self->knownInHandler.push_back(rtcpGetSourceInfo(from, ssrc, &info) == 0);
        self->announced.push_back(ssrc);
    }

    // Sends from a socket of our own bound to ip:fromPort (0: any port).
    void sendFrom(uint32_t ip, uint16_t fromPort, const Bytes &datagram) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(ip);
        local.sin_port = htons(fromPort);
        // Binding fixes the source address and port the session will see, which is what it judges
        // a datagram by.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(port);
        EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
        ::close(fd);
    }

    // Runs the engine until it has nothing more to do (bounded).
    void drain() {
        // A round that handles nothing ends the loop; the limit of 20 keeps a socket that stays
        // readable from hanging the test.
        for (int i = 0; i < 20 && QelSelectRunOnce(100) > 0; ++i) {
        }
    }

    RtcpSessionHandle session = nullptr;
    uint16_t port = 0;
    std::vector<uint32_t> announced;
    // Runs parallel to announced: whether the session knew that SSRC at the time of the call.
    std::vector<bool> knownInHandler;
};

Bytes receiverReport(uint32_t sender) { return Wire().header(0, 201, 1).word(sender).bytes(); }

TEST_F(ReceptionCallback, OwnReportComingBackIsDroppedTheSameBytesFromAnotherPortAreNot) {
    const Bytes datagram = receiverReport(kPeer);
    QelAddress self{};
    ASSERT_NE(QelAddressConstructIpv4(&self, kLoopback, port), nullptr);
    // Sent through the session's own socket to its own port, so the datagram comes back with
    // exactly the session's address and port as its source.
    ASSERT_EQ(QelSocketSendBuffer(&session->socket, datagram.data(), static_cast<int32_t>(datagram.size()), &self), 0);
    drain();
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(entry(session, kPeer), nullptr);

    // Same bytes and same address; only the port, picked by the system, differs, and that is
    // enough for the report to be processed.
    sendFrom(kLoopback, 0, datagram);
    drain();
    EXPECT_EQ(announced, std::vector<uint32_t>{kPeer});
    EXPECT_EQ(knownInHandler, std::vector<bool>{true});
}

TEST_F(ReceptionCallback, CompoundLongerThanAnMtuIsProcessedWhole) {
    constexpr uint32_t kSecond = 0x0E0F1011;
    Wire wire;
    for (uint32_t sender : {kPeer, kSecond}) {
        // The length counts words after the header: 1 + 6 * 31 = 187, so each report takes 188 * 4
        // = 752 bytes. The last block of the second one starts at 752 + 8 + 30 * 24 = 1480.
        wire.header(31, 201, 1 + 6 * 31).word(sender);
        for (uint32_t block = 0; block < 30; ++block) wire.reportBlock(0x9000 + block, 0, 0, 0, 0, 0);
        wire.reportBlock(kOwnSsrc, 0x01000002, 77, 5, 6, 7);  // about us, the last block
    }
    wire.sdes(kSecond, 1, "second@127.0.0.1");
    ASSERT_GT(wire.size(), 1470u);
    sendFrom(kLoopback, 0, wire.bytes());
    drain();
    // One announcement for the whole datagram, carrying the first sender, although both senders
    // were processed.
    EXPECT_EQ(announced, std::vector<uint32_t>{kPeer});
    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(session, kSecond, &info), 0);
    EXPECT_EQ(info.reportFromSource.extendedHighestSeq, 77u) << "a block past byte 1470";
    EXPECT_STREQ(info.cname, "second@127.0.0.1");
}

TEST_F(ReceptionCallback, OurPortNumberOnAnotherAddressIsProcessed) {
    sendFrom(kOtherLoopback, port, receiverReport(kPeer));
    drain();
    EXPECT_EQ(announced, std::vector<uint32_t>{kPeer});
}

TEST_F(ReceptionCallback, HandlerGetsTheFirstPacketsSsrcAsProcessingLeftIt) {
    const Bytes app = Wire().header(0, 204, 2).word(kPeer).text("name").bytes();
    uint32_t appAsReceived;
    // Processing does not convert the SSRC of an APP packet, so the handler gets the four bytes as
    // they lie in memory. On a little-endian host 0x0A0B0C0D arrives as 0x0D0C0B0A.
    std::memcpy(&appAsReceived, app.data() + 4, 4);
    struct Row {
        const char *name;
        Bytes datagram;
        uint32_t ssrc;
    };
    // The known types are announced in host byte order. The last two rows hold no SSRC at all and
    // are announced as 0.
    const Row rows[] = {
        {"sr", Wire().header(0, 200, 6).word(kPeer).zeros(20).bytes(), kPeer},
        {"sdes", Wire().sdes(0x01020304, 1, "x").bytes(), 0x01020304},
        {"bye", Wire().header(1, 203, 1).word(0x05060708).bytes(), 0x05060708},
        {"app first: as received", app, appAsReceived},
        {"empty datagram", {}, 0},
        {"header word alone", Wire().header(0, 201, 0).bytes(), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        announced.clear();
        sendFrom(kLoopback, 0, row.datagram);
        drain();
        EXPECT_EQ(announced, std::vector<uint32_t>{row.ssrc});
    }
}

TEST_F(ReceptionCallback, BadPacketIsNotAnnouncedButWhatCameBeforeItStays) {
    Wire wire;
    // The second header promises two words but one follows. The first report is complete and has
    // already been processed when the error is found.
    wire.header(0, 201, 1).word(kPeer).header(0, 201, 2).word(0x77777777);
    sendFrom(kLoopback, 0, wire.bytes());
    drain();
    EXPECT_TRUE(announced.empty());
    EXPECT_NE(entry(session, kPeer), nullptr);
    EXPECT_EQ(entry(session, 0x77777777), nullptr);
}

TEST_F(ReceptionCallback, ReportCarryingOurSsrcFromElsewhereIsACollisionAndStillAnnounced) {
    Wire wire;
    wire.header(0, 201, 1).word(kOwnSsrc).sdes(kOwnSsrc, 1, "impostor");
    sendFrom(kLoopback, 0, wire.bytes());
    drain();
    EXPECT_EQ(announced, std::vector<uint32_t>{kOwnSsrc});
    EXPECT_EQ(rtcpCheckSSRCCollision(session), 1);
    // Our own SSRC must not enter the participant table; the collision is noted on the session
    // instead.
    EXPECT_EQ(session->participantCount, 0);
}

// Without the local port, the source address alone has to decide: a host address may be our own
// and is dropped, while any other address cannot be.
TEST_F(ReceptionCallback, UnreadableLocalPortDropsWhatMayBeOurOwnOnly) {
    QelFaultArm(QelFaultPoint::SocketGetLocalAddress, 0, QEL_ERROR_INJECTED);
    sendFrom(kLoopback, 0, receiverReport(kPeer));
    drain();
    EXPECT_TRUE(QelFaultFired());
    EXPECT_TRUE(announced.empty()) << "from a host address: it may be our own report";

    // Armed again, because the first datagram used up the fault.
    QelFaultArm(QelFaultPoint::SocketGetLocalAddress, 0, QEL_ERROR_INJECTED);
    sendFrom(kOtherLoopback, 0, receiverReport(kPeer));
    drain();
    EXPECT_EQ(announced, std::vector<uint32_t>{kPeer}) << "from elsewhere it cannot be ours";
}

TEST_F(ReceptionCallback, FailedReceiveProcessesNothing) {
    sendFrom(kLoopback, 0, receiverReport(kPeer));
    QelFaultArm(QelFaultPoint::SocketReceive, 0, QEL_ERROR_INJECTED);
    // Exactly one round, not drain(): a second round would already read the waiting datagram and
    // hide the effect of the failure.
    ASSERT_EQ(QelSelectRunOnce(1000), 1);
    EXPECT_TRUE(QelFaultFired());
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(entry(session, kPeer), nullptr);

    drain();  // the datagram is still waiting and is read next time
    EXPECT_EQ(announced, std::vector<uint32_t>{kPeer});
}

}  // namespace
}  // namespace rtcptest
