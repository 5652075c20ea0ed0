// Shared by the report and reception tests: a started RTCP module, a session
// in test-owned memory with a chosen table size, sources fed through the RTP
// accounting, and a writer for RTCP packets in network order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qelrtp.h"
#include "rtcp/rtcp_session.h"

namespace rtcptest {

constexpr uint32_t kOwnSsrc = 0x11223344;

inline uint32_t be32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}
inline uint32_t be32(const std::vector<uint8_t> &bytes, size_t at) { return be32(bytes.data() + at); }

// Builds RTCP bytes as they travel: big-endian words, raw bytes where needed.
class Wire {
public:
    Wire &word(uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
        return *this;
    }
    // Header word: version 2, the 5-bit count, the type and the length field in words.
    Wire &header(uint32_t count, uint32_t type, uint32_t lengthWords) {
        return word(0x80000000u | ((count & 0x1Fu) << 24) | ((type & 0xFFu) << 16) | (lengthWords & 0xFFFFu));
    }
    Wire &byte(uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    Wire &text(const std::string &value) {
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Wire &zeros(size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    // An SDES chunk with one item, padded with 1 to 4 zero bytes as a report writes it.
    Wire &sdesChunk(uint32_t ssrc, uint8_t type, const std::string &value) {
        word(ssrc).byte(type).byte(static_cast<uint8_t>(value.size())).text(value);
        return zeros(4 - (value.size() + 2) % 4);
    }
    // A whole SDES packet of one such chunk; `extraWords` overstates its length.
    Wire &sdes(uint32_t ssrc, uint8_t type, const std::string &value, uint32_t extraWords = 0) {
        const auto chunkWords = static_cast<uint32_t>(1 + (value.size() + 6) / 4);
        header(1, 202, chunkWords + extraWords);
        return sdesChunk(ssrc, type, value);
    }
    Wire &reportBlock(uint32_t ssrc, uint32_t lossWord, uint32_t extendedSeq, uint32_t jitter, uint32_t lsr,
                      uint32_t dlsr) {
        return word(ssrc).word(lossWord).word(extendedSeq).word(jitter).word(lsr).word(dlsr);
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// The RTCP module started for each test, with a session in test memory.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rtcpInit(), 0); }
    void TearDown() override {
        for (RtcpSessionHandle session : sessions_) rtcpClose(session);
        rtcpEnd();
    }

    RtcpSessionHandle open(const std::string &cname = "me@127.0.0.1", int32_t capacity = 50,
                           uint32_t ssrc = kOwnSsrc) {
        memory_.emplace_back(static_cast<size_t>(rtcpGetAllocationSize(capacity)));
        RtcpSessionHandle session = rtcpOpenFrom(ssrc, 0, cname.c_str(), capacity, memory_.back().data(),
                                                 static_cast<int32_t>(memory_.back().size()));
        EXPECT_NE(session, nullptr);
        if (session != nullptr) sessions_.push_back(session);
        return session;
    }

    // A source heard through RTP: valid with its first packet (sequence 1),
    // then `more` packets in sequence, 160 timestamp units apart.
    static void hear(RtcpSessionHandle session, uint32_t ssrc, int more = 0) {
        for (int i = 0; i <= more; ++i) {
            const auto step = static_cast<uint32_t>(i);
            ASSERT_EQ(rtcpRTPPacketRecv(session, ssrc, 1000 + 160 * step, 5000 + 160 * step,
                                        static_cast<uint16_t>(1 + i)),
                      0);
        }
    }

    static RtcpParticipant *entry(RtcpSessionHandle session, uint32_t ssrc) {
        QelLockGet(&session->lock);
        RtcpParticipant *found = findParticipant(session, ssrc);
        QelLockRelease(&session->lock);
        return found;
    }

    // Builds a report into a buffer of `capacity` bytes; the result holds what was written.
    static std::vector<uint8_t> build(RtcpSessionHandle session, int32_t capacity = 1470) {
        std::vector<uint8_t> out(static_cast<size_t>(capacity > 0 ? capacity : 0));
        RtcpBuffer buffer{capacity, out.data()};
        EXPECT_EQ(rtcpCreateRTCPPacket(session, &buffer), 0);
        out.resize(static_cast<size_t>(buffer.length));
        return out;
    }

    // Processes a copy of `wire` in a heap buffer of exactly its size, so an
    // over-read is caught by the address sanitizer.
    static int32_t process(RtcpSessionHandle session, const std::vector<uint8_t> &wire, uint64_t arrival = 0,
                           std::vector<uint8_t> *after = nullptr) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[wire.size()]);
        if (!wire.empty()) std::memcpy(copy.get(), wire.data(), wire.size());
        RtcpBuffer buffer{static_cast<int32_t>(wire.size()), copy.get()};
        const int32_t result = rtcpProcessCompoundRTCPPacket(session, &buffer, arrival);
        if (after != nullptr) after->assign(copy.get(), copy.get() + wire.size());
        return result;
    }

private:
    std::vector<std::vector<uint8_t>> memory_;
    std::vector<RtcpSessionHandle> sessions_;
};

}  // namespace rtcptest
