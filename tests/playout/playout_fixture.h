// A playout buffer with a checker around it: every packet is put from a
// heap block of exactly its size (AddressSanitizer sees any read past it),
// every stored payload is remembered, and every frame handed out must be
// one of them, byte for byte, and handed out once. A small clock runs a
// stream through the buffer: packets are put at their arrival times and the
// buffer is drained at every tick.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qelrtp.h"

namespace playout_test {

inline constexpr uint32_t kStep = 160;   // 20 ms at 8 kHz
inline constexpr uint32_t kDelay = 480;  // 60 ms
inline constexpr uint32_t kSsrc = 0x5EED0001;

struct Packet {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t arrival = 0;
    uint32_t ssrc = kSsrc;
    uint8_t payloadType = 0;
    uint8_t marker = 0;
    int32_t length = 160;
    uint8_t salt = 0;  // tells apart two packets with the same header
};

// One result of rtpPlayoutGet that handed something out.
struct Out {
    int32_t kind;  // RTP_PLAYOUT_FRAME or RTP_PLAYOUT_LOST
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t duration;
    uint8_t newStream;
    uint32_t now;  // when it was handed out
};

inline uint8_t payloadByte(const Packet &packet, int32_t index) {
    uint32_t mixed = packet.ssrc * 2654435761U ^ packet.sequence * 40503U ^ packet.timestamp * 2246822519U ^
                     static_cast<uint32_t>(index) * 3266489917U ^ packet.salt * 668265263U;
    mixed ^= mixed >> 15;
    return static_cast<uint8_t>(mixed ^ (mixed >> 8));
}

inline RtpPlayoutConfig defaultConfig() {
    RtpPlayoutConfig config{};
    config.capacity = 16;
    config.maxPayloadSize = 200;
    config.delay = kDelay;
    config.payloadType = 0;
    return config;
}

// A regular stream: packet k carries first + k and timestamp firstTs + k
// steps, and arrives at firstArrival + k steps.
inline std::vector<Packet> regularStream(int32_t count, uint16_t firstSequence = 1000, uint32_t firstTimestamp = 0,
                                         uint32_t firstArrival = 0) {
    std::vector<Packet> packets;
    for (int32_t k = 0; k < count; ++k) {
        Packet packet;
        packet.sequence = static_cast<uint16_t>(firstSequence + k);
        packet.timestamp = firstTimestamp + static_cast<uint32_t>(k) * kStep;
        packet.arrival = firstArrival + static_cast<uint32_t>(k) * kStep;
        packets.push_back(packet);
    }
    return packets;
}

class PlayoutFixture : public ::testing::Test {
  protected:
    void TearDown() override { rtpPlayoutClose(playout_); }

    void open(const RtpPlayoutConfig &config) {
        rtpPlayoutClose(playout_);
        config_ = config;
        playout_ = rtpPlayoutOpen(&config);
        ASSERT_NE(playout_, nullptr);
    }

    int32_t put(const Packet &packet) {
        const size_t size = 12 + static_cast<size_t>(packet.length);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
        std::memset(bytes.get(), 0x80, 12);
        for (int32_t i = 0; i < packet.length; ++i) bytes[12 + static_cast<size_t>(i)] = payloadByte(packet, i);
        RtpPacketInfo info{};
        info.ssrc = packet.ssrc;
        info.sequenceNumber = packet.sequence;
        info.timestamp = packet.timestamp;
        info.payloadType = packet.payloadType;
        info.marker = packet.marker;
        info.dataOffset = 12;
        info.length = static_cast<int32_t>(size);
        const int32_t result = rtpPlayoutPut(playout_, bytes.get(), &info, packet.arrival);
        if (result == RTP_PLAYOUT_STORED) {
            std::vector<uint8_t> payload(bytes.get() + 12, bytes.get() + size);
            stored_[{packet.ssrc, packet.sequence, packet.timestamp}] = payload;
        }
        checkBound();
        return result;
    }

    // Every frame and loss due at `now`, checked against what was stored.
    std::vector<Out> drain(uint32_t now) {
        std::vector<Out> out;
        RtpPlayoutFrame frame{};
        for (int32_t call = 0; call <= 2 * kMaxCapacity + 2; ++call) {
            const int32_t result = rtpPlayoutGet(playout_, now, &frame);
            checkBound();
            if (result == RTP_PLAYOUT_NOT_DUE) return out;
            EXPECT_TRUE(result == RTP_PLAYOUT_FRAME || result == RTP_PLAYOUT_LOST) << result;
            if (result == RTP_PLAYOUT_FRAME) checkPayload(frame);
            if (result == RTP_PLAYOUT_LOST) {
                EXPECT_EQ(frame.payload, nullptr);
                EXPECT_EQ(frame.length, 0);
            }
            out.push_back({result, frame.sequenceNumber, frame.timestamp, frame.ssrc, frame.duration,
                           frame.newStream, now});
        }
        ADD_FAILURE() << "rtpPlayoutGet never said that nothing is due";
        return out;
    }

    // Puts the packets at their arrival times (in the order given among
    // those arriving at once) and drains at every tick from the first
    // arrival to `drainUntil` past the last one.
    std::vector<Out> run(const std::vector<Packet> &packets, uint32_t drainUntil = 3 * kDelay,
                         uint32_t tick = kStep / 8) {
        std::vector<Out> out;
        if (packets.empty()) return out;
        std::vector<size_t> order(packets.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const uint32_t start = packets.front().arrival;
        auto since = [&](uint32_t time) { return time - start; };  // the clock may wrap
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return since(packets[a].arrival) < since(packets[b].arrival); });
        const uint32_t end = since(packets[order.back()].arrival) + drainUntil;
        size_t next = 0;
        for (uint32_t elapsed = 0; elapsed <= end; elapsed += tick) {
            while (next < order.size() && since(packets[order[next]].arrival) <= elapsed) put(packets[order[next++]]);
            const std::vector<Out> due = drain(start + elapsed);
            out.insert(out.end(), due.begin(), due.end());
        }
        return out;
    }

    RtpPlayoutStats stats() {
        RtpPlayoutStats counts{};
        EXPECT_EQ(rtpPlayoutGetStats(playout_, &counts), 0);
        return counts;
    }

    // Every packet put is stored or dropped for one reason; every frame
    // stored is handed out or still held.
    void expectCountsAddUp() {
        const RtpPlayoutStats counts = stats();
        EXPECT_EQ(counts.packets, counts.stored + counts.duplicates + counts.late + counts.ahead +
                                      counts.wrongPayloadType + counts.tooLong + counts.full + counts.oldSource);
        EXPECT_EQ(counts.stored, counts.played + static_cast<uint32_t>(counts.held));
    }

    static constexpr int32_t kMaxCapacity = 4096;
    RtpPlayoutHandle playout_ = nullptr;
    RtpPlayoutConfig config_{};

  private:
    void checkBound() {
        RtpPlayoutStats counts{};
        rtpPlayoutGetStats(playout_, &counts);
        ASSERT_GE(counts.held, 0);
        ASSERT_LE(counts.held, config_.capacity);
    }

    void checkPayload(const RtpPlayoutFrame &frame) {
        const auto found = stored_.find({frame.ssrc, frame.sequenceNumber, frame.timestamp});
        ASSERT_NE(found, stored_.end()) << "a frame that was never stored: seq " << frame.sequenceNumber;
        ASSERT_EQ(static_cast<size_t>(frame.length), found->second.size());
        if (frame.length > 0) {
            ASSERT_NE(frame.payload, nullptr);
            EXPECT_EQ(std::memcmp(frame.payload, found->second.data(), found->second.size()), 0)
                << "payload of seq " << frame.sequenceNumber << " is not what was put";
        }
        stored_.erase(found);  // a frame is handed out once
    }

    std::map<std::tuple<uint32_t, uint16_t, uint32_t>, std::vector<uint8_t>> stored_;
};

// Names a parameterised case after its `name`.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &param) {
    return param.param.name;
}

// The sequence numbers of the outputs of one kind.
inline std::vector<uint16_t> sequencesOf(const std::vector<Out> &out, int32_t kind) {
    std::vector<uint16_t> sequences;
    for (const Out &o : out) {
        if (o.kind == kind) sequences.push_back(o.sequence);
    }
    return sequences;
}

// The sequence numbers in the order handed out, frames and losses alike.
inline std::vector<uint16_t> sequencesOf(const std::vector<Out> &out) {
    std::vector<uint16_t> sequences;
    for (const Out &o : out) sequences.push_back(o.sequence);
    return sequences;
}

inline std::vector<uint16_t> sequenceRange(uint16_t first, int32_t count) {
    std::vector<uint16_t> sequences;
    for (int32_t k = 0; k < count; ++k) sequences.push_back(static_cast<uint16_t>(first + k));
    return sequences;
}

}  // namespace playout_test
