// Shared fixtures of the SRTP tests: a key for every suite, a pair of
// sessions on 127.0.0.1 keyed against each other, bounded reads, and a
// libsrtp context driven by hand to play the peer.
#pragma once

#include <poll.h>

#include <srtp2/srtp.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rtp/rtp_test_support.h"

inline constexpr int32_t kNothingArrived = 12345;

struct SuiteCase {
    const char *name;
    int32_t suite;
    int32_t keyLength;
    int32_t rtpTagLength;
};

inline constexpr SuiteCase kSuites[] = {
    {"AesCm128HmacSha1_80", RTP_SRTP_AES128_CM_HMAC_SHA1_80, 30, 10},
    {"AesCm128HmacSha1_32", RTP_SRTP_AES128_CM_HMAC_SHA1_32, 30, 4},
    {"AeadAes128Gcm", RTP_SRTP_AEAD_AES_128_GCM, 28, 16},
    {"AeadAes256Gcm", RTP_SRTP_AEAD_AES_256_GCM, 44, 16},
};

// Tests are named and printed by their suite.
inline void PrintTo(const SuiteCase &suite, std::ostream *out) { *out << suite.name; }
inline std::string suiteName(const ::testing::TestParamInfo<SuiteCase> &info) { return info.param.name; }

// A key of `length` bytes counting up from `first`.
inline std::vector<uint8_t> keyBytes(int32_t length, uint8_t first) {
    std::vector<uint8_t> key(static_cast<size_t>(length));
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
    return key;
}

// Keys of one end: what it sends with and what it receives with.
struct KeyPair {
    std::vector<uint8_t> send;
    std::vector<uint8_t> receive;
    RtpSrtpKeys keys(int32_t suite) const {
        return RtpSrtpKeys{suite, send.data(), static_cast<int32_t>(send.size()), receive.data(),
                           static_cast<int32_t>(receive.size())};
    }
};

// The two ends' keys: each receives with what the other sends with.
// The session's refusal counts, read with a call that must succeed.
inline RtpSrtpStats srtpStatsOf(RtpSessionHandle session) {
    RtpSrtpStats counts{};
    EXPECT_EQ(rtpGetSrtpStats(session, &counts), 0);
    return counts;
}

inline KeyPair keysOfA(const SuiteCase &suite) { return {keyBytes(suite.keyLength, 0x10), keyBytes(suite.keyLength, 0x80)}; }
inline KeyPair keysOfB(const SuiteCase &suite) { return {keyBytes(suite.keyLength, 0x80), keyBytes(suite.keyLength, 0x10)}; }

// Waits up to timeoutMs for a datagram on a socket; true when one is there.
inline bool waitReadable(int handle, int timeoutMs = 2000) {
    pollfd ready{handle, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

inline int32_t readExWithin(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info,
                            int timeoutMs = 2000) {
    if (!waitReadable(session->socket.handle, timeoutMs)) return kNothingArrived;
    return rtpReadEx(session, buffer, len, 0, info);
}

inline int32_t readWithin(RtpSessionHandle session, void *buffer, int32_t len, RtpPacketInfo *info,
                          int timeoutMs = 2000) {
    if (!waitReadable(session->socket.handle, timeoutMs)) return kNothingArrived;
    return rtpRead(session, buffer, len, info);
}

// One libsrtp context of one direction, set up as the library sets up its
// own, to protect or unprotect packets by hand.
class ReferenceContext {
public:
    ReferenceContext(int32_t suite, const std::vector<uint8_t> &key, srtp_ssrc_type_t direction, bool rtcp = false) {
        srtp_init();
        srtp_policy_t policy{};
        setPolicy(suite, rtcp, &policy.rtp);
        setPolicy(suite, rtcp, &policy.rtcp);
        policy.ssrc.type = direction;
        policy.key = const_cast<uint8_t *>(key.data());
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&context_, &policy), srtp_err_status_ok);
    }
    ~ReferenceContext() {
        if (context_ != nullptr) srtp_dealloc(context_);
    }
    ReferenceContext(const ReferenceContext &) = delete;
    ReferenceContext &operator=(const ReferenceContext &) = delete;

    std::vector<uint8_t> protect(std::vector<uint8_t> packet, bool rtcp = false) {
        int length = static_cast<int>(packet.size());
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
        const srtp_err_status_t status =
            rtcp ? srtp_protect_rtcp(context_, packet.data(), &length) : srtp_protect(context_, packet.data(), &length);
        EXPECT_EQ(status, srtp_err_status_ok);
        packet.resize(static_cast<size_t>(length));
        return packet;
    }
    // The plain packet, or empty when libsrtp refuses it.
    std::vector<uint8_t> unprotect(std::vector<uint8_t> packet, bool rtcp = false) {
        int length = static_cast<int>(packet.size());
        const srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(context_, packet.data(), &length)
                                              : srtp_unprotect(context_, packet.data(), &length);
        if (status != srtp_err_status_ok) return {};
        packet.resize(static_cast<size_t>(length));
        return packet;
    }

private:
    // As RFC 4568 pairs them: SRTCP keeps the 80-bit tag under the 32-bit suite.
    static void setPolicy(int32_t suite, bool rtcp, srtp_crypto_policy_t *policy) {
        if (suite == RTP_SRTP_AES128_CM_HMAC_SHA1_32 && !rtcp) {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(policy);
        } else if (suite == RTP_SRTP_AEAD_AES_128_GCM) {
            srtp_crypto_policy_set_aes_gcm_128_16_auth(policy);
        } else if (suite == RTP_SRTP_AEAD_AES_256_GCM) {
            srtp_crypto_policy_set_aes_gcm_256_16_auth(policy);
        } else {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy);
        }
    }
    srtp_t context_ = nullptr;
};

// Two sessions on 127.0.0.1 sending to each other, each keyed with its
// end's keys for the suite under test.
class SrtpPairTest : public RtpLoopbackTest, public ::testing::WithParamInterface<SuiteCase> {
protected:
    void SetUp() override {
        RtpLoopbackTest::SetUp();
        a_ = rtpOpen(0, 0, 0);
        b_ = rtpOpen(0, 0, 0);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        rtpSetRemoteAddress(a_, kLoopback, rtpGetPort(b_));
        rtpSetRemoteAddress(b_, kLoopback, rtpGetPort(a_));
        const RtpSrtpKeys keysA = keysA_.keys(GetParam().suite);
        const RtpSrtpKeys keysB = keysB_.keys(GetParam().suite);
        ASSERT_EQ(rtpSetSrtp(a_, &keysA), 0);
        ASSERT_EQ(rtpSetSrtp(b_, &keysB), 0);
    }
    void TearDown() override {
        rtpClose(a_);
        rtpClose(b_);
        RtpLoopbackTest::TearDown();
    }

    // Writes `payload` behind a 12-byte header; the buffer is kept for comparing.
    int32_t write(RtpSessionHandle from, const std::vector<uint8_t> &payload, uint32_t timestamp,
                  RtpPacketInfo *sent = nullptr) {
        written_.assign(12, 0);
        written_.insert(written_.end(), payload.begin(), payload.end());
        RtpPacketInfo info{};
        info.dataOffset = 12;
        info.timestamp = timestamp;
        info.payloadType = 0;
        const int32_t status = rtpWrite(from, written_.data(), static_cast<int32_t>(written_.size()), &info);
        if (sent != nullptr) *sent = info;
        return status;
    }

    KeyPair keysA_ = keysOfA(GetParam());
    KeyPair keysB_ = keysOfB(GetParam());
    RtpSessionHandle a_ = nullptr;
    RtpSessionHandle b_ = nullptr;
    std::vector<uint8_t> written_;
};
