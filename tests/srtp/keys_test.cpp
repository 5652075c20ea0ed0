// Keying a session: what rtpSetSrtp and rtcpSetSrtp refuse (leaving the
// session as it was), keys replaced while a stream runs, and closing keyed
// sessions, whose state must all be freed (the sanitizer builds check).
#include <functional>

#include "srtp_fixture.h"

namespace {

// A way to make valid keys invalid. The function changes a structure that was good until then, so
// a refusal can only come from what it changed.
struct InvalidKeysCase {
    const char *name;
    std::function<void(RtpSrtpKeys *)> spoil;
};

// The lengths are changed relative to the suite's own, one byte down or up, so the same rows serve
// suites with different key lengths. Send and receive sides have separate rows, since a check of
// only one of them would let the other through.
const InvalidKeysCase kInvalidKeys[] = {
    {"NoSuite", [](RtpSrtpKeys *k) { k->suite = 0; }},
    {"SuiteBeyondTheLast", [](RtpSrtpKeys *k) { k->suite = 5; }},
    {"NegativeSuite", [](RtpSrtpKeys *k) { k->suite = -1; }},
    {"NullSendKey", [](RtpSrtpKeys *k) { k->sendKey = nullptr; }},
    {"NullReceiveKey", [](RtpSrtpKeys *k) { k->receiveKey = nullptr; }},
    {"SendKeyOneShort", [](RtpSrtpKeys *k) { --k->sendKeyLength; }},
    {"SendKeyOneLong", [](RtpSrtpKeys *k) { ++k->sendKeyLength; }},
    {"ReceiveKeyOneShort", [](RtpSrtpKeys *k) { --k->receiveKeyLength; }},
    {"ReceiveKeyOneLong", [](RtpSrtpKeys *k) { ++k->receiveKeyLength; }},
    {"KeysOfZeroLength", [](RtpSrtpKeys *k) { k->sendKeyLength = k->receiveKeyLength = 0; }},
    {"NegativeLength", [](RtpSrtpKeys *k) { k->sendKeyLength = -30; }},
};

// The suite is carried next to the spoiler because the valid keys have to be built for that suite
// before they are spoiled.
struct InvalidKeysParam {
    SuiteCase suite;
    InvalidKeysCase invalid;
};

// Used by googletest when it prints the parameter. The space is allowed here, but not in the test
// name built at the instantiation.
void PrintTo(const InvalidKeysParam &param, std::ostream *out) { *out << param.suite.name << " " << param.invalid.name; }

// Pairs each suite with each of the 11 rows, then adds three cases that make sense for one suite
// only: a length that is valid, but for a different suite.
std::vector<InvalidKeysParam> everySuiteAndInvalidKeys() {
    std::vector<InvalidKeysParam> params;
    for (const SuiteCase &suite : kSuites)
        for (const InvalidKeysCase &invalid : kInvalidKeys) params.push_back({suite, invalid});
    // A key of another suite's length.
    params.push_back({kSuites[0], {"GcmLengthForAesCm", [](RtpSrtpKeys *k) { k->sendKeyLength = k->receiveKeyLength = 28; }}});
    // The suites are picked by position, so these cases depend on the order of kSuites. Reordering
    // that table would pair the lengths with the wrong suites.
    params.push_back({kSuites[2], {"AesCmLengthForGcm", [](RtpSrtpKeys *k) { k->sendKeyLength = k->receiveKeyLength = 30; }}});
    params.push_back({kSuites[3], {"Gcm128LengthForGcm256", [](RtpSrtpKeys *k) { k->sendKeyLength = k->receiveKeyLength = 28; }}});
    return params;
}

// A keyed pair with RTCP, in which one session is given bad keys.
class SrtpInvalidKeysTest : public RtpLoopbackTest, public ::testing::WithParamInterface<InvalidKeysParam> {
protected:
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        // RTCP is started before the sessions are opened, because the tests also need the RTCP
        // session that belongs to a_.
        ASSERT_EQ(rtcpInitEx(kLoopback), 0);
        a_ = rtpOpenEx(0, 0, 0, "a@example.net");
        b_ = rtpOpenEx(0, 0, 0, "b@example.net");
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        // Only this direction gets an address, as streamFlows sends from a_ to b_ and never back.
        rtpSetRemoteAddress(a_, kLoopback, rtpGetPort(b_));
    }
    void TearDown() override {
        rtpClose(a_);
        rtpClose(b_);
        // Comes after both closes, so that no session with RTCP is left when RTCP is shut down.
        rtcpEnd();
        RtpLoopbackTest::TearDown();
    }
    const SuiteCase &suite() const { return GetParam().suite; }
    // Spoils a structure of its own and returns it. The pair is not changed, so a test can take
    // good and bad keys from the same one.
    RtpSrtpKeys spoiled(const KeyPair &pair) const {
        RtpSrtpKeys keys = pair.keys(suite().suite);
        GetParam().invalid.spoil(&keys);
        return keys;
    }
    // A packet from a_ that b_ reads whole.
    void streamFlows() {
        // 12 bytes for the header and 40 of zero payload, 52 in all.
        uint8_t packet[52] = {};
        RtpPacketInfo info{};
        info.dataOffset = 12;
        // A fatal failure leaves only this helper, and the calling test runs on.
        ASSERT_EQ(rtpWrite(a_, packet, sizeof packet, &info), 0);
        uint8_t buffer[256];
        ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &info), 0);
        // The length read equals the length written, so nothing that protection adds on the wire
        // is left in what the caller gets.
        EXPECT_EQ(info.length, 52);
    }

    // Built while the fixture is constructed, which works because googletest sets the parameter
    // before that.
    KeyPair keysA_ = keysOfA(suite());
    KeyPair keysB_ = keysOfB(suite());
    RtpSessionHandle a_ = nullptr;
    RtpSessionHandle b_ = nullptr;
};

TEST_P(SrtpInvalidKeysTest, PlainSessionIsRefusedAndStaysPlain) {
    const RtpSrtpKeys keys = spoiled(keysA_);
    EXPECT_EQ(rtpSetSrtp(a_, &keys), QEL_ERROR_INVALID);
    // The RTCP session is keyed through a call of its own, so its checks are tested separately
    // with the same bad keys.
    EXPECT_EQ(rtcpSetSrtp(rtpGetRTCPSession(a_), &keys), QEL_ERROR_INVALID);
    streamFlows();  // b_ is plain: a protected packet would be refused
}

TEST_P(SrtpInvalidKeysTest, KeyedSessionIsRefusedAndKeepsItsKeys) {
    const RtpSrtpKeys goodA = keysA_.keys(suite().suite);
    const RtpSrtpKeys goodB = keysB_.keys(suite().suite);
    ASSERT_EQ(rtpSetSrtp(a_, &goodA), 0);
    ASSERT_EQ(rtpSetSrtp(b_, &goodB), 0);
    // Shows that the good keys work before the bad ones are tried. Otherwise a failure of the
    // second call could not be blamed on the refused keys.
    streamFlows();
    const RtpSrtpKeys keys = spoiled(keysA_);
    EXPECT_EQ(rtpSetSrtp(a_, &keys), QEL_ERROR_INVALID);
    EXPECT_EQ(rtcpSetSrtp(rtpGetRTCPSession(a_), &keys), QEL_ERROR_INVALID);
    // Only a_ was given bad keys, so if the refusal had dropped or changed its state, b_ could no
    // longer read what it sends.
    streamFlows();  // the same stream, on the same keys and counters
}

INSTANTIATE_TEST_SUITE_P(Table, SrtpInvalidKeysTest, ::testing::ValuesIn(everySuiteAndInvalidKeys()),
                         [](const ::testing::TestParamInfo<InvalidKeysParam> &param) {
                             // Joined by an underscore because a test name may hold only letters,
                             // digits and underscores. The names in both tables must keep to that,
                             // and each combination must be unique.
                             return std::string(param.param.suite.name) + "_" + param.param.invalid.name;
                         });

class SrtpKeysTest : public SrtpPairTest {};

TEST_P(SrtpKeysTest, NullSessionAndNullStatsAreRefused) {
    // Valid keys, so that the missing session is the only reason for the refusals below.
    const RtpSrtpKeys keys = keysA_.keys(GetParam().suite);
    EXPECT_EQ(rtpSetSrtp(nullptr, &keys), QEL_ERROR_INVALID);
    EXPECT_EQ(rtcpSetSrtp(nullptr, &keys), QEL_ERROR_INVALID);
    RtpSrtpStats stats{};
    EXPECT_EQ(rtpGetSrtpStats(nullptr, &stats), QEL_ERROR_INVALID);
    EXPECT_EQ(rtpGetSrtpStats(a_, nullptr), QEL_ERROR_INVALID);
}

TEST_P(SrtpKeysTest, NewKeysOnBothEndsKeepTheStreamAndTheCounts) {
    uint8_t buffer[256];
    RtpPacketInfo info{};
    PeerSocket stranger;
    // A plain packet of 42 bytes sent to a keyed session. It fails authentication and leaves a
    // count of 1, which the change of keys further down must not reset.
    stranger.sendTo(rtpPacket(0x80, 0, 1, 1, 0x0BADF00D, std::vector<uint8_t>(30)), rtpGetPort(b_));
    ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &info), RTP_ERROR_AUTH);

    const KeyPair nextA = {keyBytes(GetParam().keyLength, 0x21), keyBytes(GetParam().keyLength, 0x61)};
    // The same two keys with their roles exchanged: what one end sends with, the other receives
    // with.
    const KeyPair nextB = {nextA.receive, nextA.send};
    const RtpSrtpKeys keysA = nextA.keys(GetParam().suite);
    const RtpSrtpKeys keysB = nextB.keys(GetParam().suite);
    ASSERT_EQ(rtpSetSrtp(a_, &keysA), 0);
    ASSERT_EQ(rtpSetSrtp(b_, &keysB), 0);
    ASSERT_EQ(write(a_, std::vector<uint8_t>(40, 5), 9), 0);
    ASSERT_EQ(readExWithin(b_, buffer, sizeof buffer, &info), 0);
    // 12 bytes of header and 40 of payload, read with the new keys on both ends.
    EXPECT_EQ(info.length, 52);
    // Still the stranger's packet. A count of 0 would mean that the new keys had reset it, and 2
    // that the packet after the change had been refused.
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures, 1u);

    // Off drops the counts with the keys.
    ASSERT_EQ(rtpSetSrtp(b_, nullptr), 0);
    EXPECT_EQ(srtpStatsOf(b_).authenticationFailures, 0u);
}

// Keyed sessions of every kind, closed in every way; a leak fails the
// sanitizer builds.
TEST_P(SrtpKeysTest, ClosingKeyedSessionsFreesTheirState) {
    ASSERT_EQ(rtcpInitEx(kLoopback), 0);
    const RtpSrtpKeys keys = keysA_.keys(GetParam().suite);
    RtpSessionHandle withRtcp = rtpOpenEx(0, 0, 0, "with-rtcp@example.net");
    ASSERT_NE(withRtcp, nullptr);
    ASSERT_EQ(rtpSetSrtp(withRtcp, &keys), 0);
    ASSERT_EQ(rtpSetSrtp(withRtcp, &keys), 0);  // the replaced state is freed too
    // The session is its own peer, which gives the write a destination without a second socket.
    // The packet is never read, so the session closes with it still waiting.
    rtpSetRemoteAddress(withRtcp, kLoopback, rtpGetPort(withRtcp));
    ASSERT_EQ(write(withRtcp, std::vector<uint8_t>(40, 5), 9), 0);
    EXPECT_EQ(rtpClose(withRtcp), 0);

    // Static, so the same memory is used again for each suite, which is sound because the session
    // in it is closed before the test ends.
    alignas(8) static uint8_t memory[4096];
    // Stops the test with a clear failure if a session ever outgrows the array.
    ASSERT_LE(rtpGetAllocationSize(), static_cast<int32_t>(sizeof memory));
    RtpSessionHandle inCallerMemory = rtpOpenFrom(0, 0, 0, memory, sizeof memory);
    ASSERT_NE(inCallerMemory, nullptr);
    ASSERT_EQ(rtpSetSrtp(inCallerMemory, &keys), 0);
    // The memory of the session itself stays with the test, so what the close has to free here is
    // the state that keying added.
    EXPECT_EQ(rtpClose(inCallerMemory), 0);

    // An RTCP session without an RTP session, which no rtpClose will reach. It has to be closed by
    // its own call, before rtcpEnd.
    RtcpSessionHandle alone = rtcpOpen(0x1234, 0, "alone@example.net");
    ASSERT_NE(alone, nullptr);
    ASSERT_EQ(rtcpSetSrtp(alone, &keys), 0);
    EXPECT_EQ(rtcpClose(alone), 0);
    rtcpEnd();
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtpKeysTest, ::testing::ValuesIn(kSuites), suiteName);

}  // namespace
