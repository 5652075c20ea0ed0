// One session under load from three threads at once: RTP accounting on one,
// the engine's reports and RTCP reception on another, the readers of source
// information and the enumeration on a third. Run under the thread
// sanitizer, it shows that the session's state is never touched unguarded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "qelrtp_rtp.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRunTime = 2s;
constexpr int kMaxRounds = 1'000'000;  // bounds every loop in count as well as in time
constexpr uint32_t kRemoteBase = 0x5000;
constexpr uint32_t kRemoteSources = 8;
constexpr uint32_t kDirectBase = 0x6000;
constexpr uint32_t kDirectSources = 16;

void putWord(std::vector<uint8_t> &out, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
}

// An SR from `sender` with one report block about `about`, its SDES CNAME
// and, when asked, its BYE.
std::vector<uint8_t> compoundFrom(uint32_t sender, uint32_t about, uint32_t round, bool bye) {
    std::vector<uint8_t> out;
    putWord(out, 0x81C8000C);
    putWord(out, sender);
    putWord(out, 0xE0000000u + round);  // NTP seconds
    putWord(out, round << 8);          // NTP fraction
    putWord(out, round * 160);
    putWord(out, round);
    putWord(out, round * 160);
    putWord(out, about);
    putWord(out, (3u << 24) | round);
    putWord(out, 1000 + round);
    putWord(out, 7);
    putWord(out, 0);
    putWord(out, 0);
    putWord(out, 0x81CA0003);
    putWord(out, sender);
    const uint8_t cnameItem[8] = {1, 4, 'p', 'e', 'e', 'r', 0, 0};
    out.insert(out.end(), std::begin(cnameItem), std::end(cnameItem));
    if (bye) {
        putWord(out, 0x81CB0001);
        putWord(out, sender);
    }
    return out;
}

class SessionStress : public RtcpModuleTest {
protected:
    void SetUp() override {
        RtcpModuleTest::SetUp();
        ASSERT_EQ(rtpInit(), 0);
        rtcpSetReportPeriod(1'000'000);  // 1 ms: many reports built while the others run
    }
    void TearDown() override {
        rtpEnd();
        RtcpModuleTest::TearDown();
    }
};

TEST_F(SessionStress, AccountingReportsReceptionAndReadersRunTogether) {
    std::atomic<RtcpSession *> shared{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> accounted{0};
    std::atomic<int> engineRounds{0};
    std::atomic<int> readerRounds{0};

    // Engine thread: owns the engine the session is registered with, so
    // the report timer and the readable callback run here, next to reports
    // and reception driven by hand.
    std::thread engineThread([&] {
        QelSelectEngine *engine = nullptr;
        ASSERT_EQ(QelSelectConstruct(&engine, 16, 16), 0);
        RtcpSession *session = rtcpOpen(kOwnSsrc, 0, "stress");
        ASSERT_NE(session, nullptr);
        PeerSocket peer;
        rtcpSetRemoteAddress(session, kLoopback, peer.port());
        const uint16_t sessionPort = rtcpGetPort(session);
        shared.store(session);

        uint8_t report[1470];
        const auto end = std::chrono::steady_clock::now() + kRunTime;
        for (uint32_t round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < end; ++round) {
            const uint32_t sender = kRemoteBase + round % kRemoteSources;
            std::vector<uint8_t> packet = compoundFrom(sender, kOwnSsrc, round, round % 5 == 4);
            if (round % 2 == 0) {
                RtcpBuffer buffer{static_cast<int32_t>(packet.size()), packet.data()};
                rtcpProcessCompoundRTCPPacket(session, &buffer, ntpTimeNow());
            } else {
                sendDatagramTo(sessionPort, packet.data(), packet.size());
            }
            if (round % 3 == 0) {
                RtcpBuffer buffer{sizeof(report), report};
                rtcpCreateRTCPPacket(session, &buffer);
            }
            QelSelectRunOnce(0);
            peer.drain();
            ++engineRounds;
        }
        stop.store(true);
        // The others are done with the session before it closes.
        while (shared.load() != nullptr) std::this_thread::sleep_for(1ms);
        rtcpClose(session);
        QelSelectDestruct(engine, 16);
    });

    while (shared.load() == nullptr && !stop.load()) std::this_thread::sleep_for(1ms);
    RtcpSession *session = shared.load();
    ASSERT_NE(session, nullptr);

    // RTP thread: a real stream through the binding, and more sources
    // accounted by hand.
    std::thread rtpThread([&] {
        RtpSessionHandle sender = rtpOpen(0, 0, 0);
        RtpSessionHandle receiver = rtpOpen(0, 0, 0);
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(receiver, nullptr);
        rtpSetRemoteAddress(sender, kLoopback, rtpGetPort(receiver));
        rtpSetRTCPSession(sender, session);
        rtpSetRTCPSession(receiver, session);
        uint8_t buffer[12 + 160] = {};
        for (uint32_t round = 0; round < kMaxRounds && !stop.load(); ++round) {
            RtpPacketInfo info{};
            info.timestamp = round * 160;
            info.dataOffset = 12;
            info.payloadType = 0;
            if (rtpWrite(sender, buffer, sizeof(buffer), &info) == 0) {
                // Read only what has arrived, so that the loop never blocks.
                for (int wait = 0; wait < 100 && rtpGetAvailableBytes(receiver) <= 0; ++wait) {
                    std::this_thread::sleep_for(50us);
                }
                if (rtpGetAvailableBytes(receiver) > 0) {
                    RtpPacketInfo received{};
                    rtpReadEx(receiver, buffer, sizeof(buffer), round * 160 + round % 7, &received);
                }
            }
            const uint32_t direct = kDirectBase + round % kDirectSources;
            rtcpRTPPacketRecv(session, direct, round * 10, round * 10 + round % 3,
                              static_cast<uint16_t>(round / kDirectSources));
            ++accounted;
        }
        // Detached first: closing an RTP session closes its RTCP session.
        rtpSetRTCPSession(sender, nullptr);
        rtpSetRTCPSession(receiver, nullptr);
        rtpClose(sender);
        rtpClose(receiver);
    });

    // Readers, and now and then a stop and a restart of the reports.
    std::thread readerThread([&] {
        static std::atomic<int> visited;
        const auto started = std::chrono::steady_clock::now();
        for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
            RtcpSourceInfo info{};
            rtcpGetSourceInfo(session, kOwnSsrc, &info);
            rtcpGetSourceInfo(session, kRemoteBase + static_cast<uint32_t>(round) % kRemoteSources, &info);
            rtcpGetSourceInfo(session, kDirectBase + static_cast<uint32_t>(round) % kDirectSources, &info);
            rtcpEnumParticipants(session, [](RtcpSession *s, uint32_t ssrc) -> int32_t {
                RtcpSourceInfo entry{};
                rtcpGetSourceInfo(s, ssrc, &entry);
                ++visited;
                return 0;
            });
            uint32_t ssrc = 0;
            for (int32_t i = rtcpGetEnumFirst(session, &ssrc); i >= 0; i = rtcpGetEnumNext(session, i, &ssrc)) {
            }
            rtcpCheckSSRCCollision(session);
            if (round % 500 == 499 && std::chrono::steady_clock::now() - started < kRunTime - 200ms) {
                rtcpStop(session);
                rtcpSetRemoteAddress(session, kLoopback, 9);
            }
            ++readerRounds;
        }
    });

    rtpThread.join();
    readerThread.join();

    // Whatever interleaving happened, no source has two live entries.
    std::vector<uint32_t> live;
    uint32_t ssrc = 0;
    for (int32_t i = rtcpGetEnumFirst(session, &ssrc); i >= 0; i = rtcpGetEnumNext(session, i, &ssrc)) {
        live.push_back(ssrc);
    }
    EXPECT_EQ(std::set<uint32_t>(live.begin(), live.end()).size(), live.size());

    shared.store(nullptr);
    engineThread.join();
    EXPECT_GT(accounted.load(), 0);
    EXPECT_GT(engineRounds.load(), 0);
    EXPECT_GT(readerRounds.load(), 0);
}

}  // namespace
