// The playout buffer under any sequence of puts and gets: it never holds
// more than its capacity, its counts add up, every frame it hands out is one
// that was stored, byte for byte, and handed out once, a loss carries no
// bytes and a bounded length, and in the end every frame held comes out.
#include <map>
#include <tuple>
#include <vector>

#include "playout_script.h"
#include "received_packet.h"

namespace {

using Key = std::tuple<uint32_t, uint16_t, uint32_t>;  // SSRC, sequence number, timestamp
using Stored = std::multimap<Key, std::vector<uint8_t>>;

void checkCounts(RtpPlayoutHandle playout, const RtpPlayoutConfig &config) {
    RtpPlayoutStats stats{};
    FUZZ_REQUIRE(rtpPlayoutGetStats(playout, &stats) == 0);
    FUZZ_REQUIRE(stats.held >= 0 && stats.held <= config.capacity);
    FUZZ_REQUIRE(stats.packets == stats.stored + stats.duplicates + stats.late + stats.ahead +
                                      stats.wrongPayloadType + stats.tooLong + stats.full + stats.oldSource);
    FUZZ_REQUIRE(stats.stored == stats.played + static_cast<uint32_t>(stats.held));
}

// Takes the frame out of what was stored; it must be there with its bytes.
void checkFrame(const RtpPlayoutFrame &frame, const RtpPlayoutConfig &config, Stored &stored) {
    if (config.payloadType >= 0) FUZZ_REQUIRE(frame.payloadType == config.payloadType);
    FUZZ_REQUIRE(frame.length >= 0 && frame.length <= config.maxPayloadSize);
    const auto [first, last] = stored.equal_range({frame.ssrc, frame.sequenceNumber, frame.timestamp});
    auto match = first;
    while (match != last && !(match->second.size() == static_cast<size_t>(frame.length) &&
                              (frame.length == 0 || std::memcmp(match->second.data(), frame.payload,
                                                                match->second.size()) == 0))) {
        ++match;
    }
    FUZZ_REQUIRE(match != last);  // else a frame handed out that was not stored
    stored.erase(match);
}

// Gets at `now` until nothing is due; at most `limit` results.
void drain(RtpPlayoutHandle playout, const RtpPlayoutConfig &config, uint32_t now, int32_t limit, Stored &stored) {
    RtpPlayoutFrame frame{};
    for (int32_t call = 0; call < limit; ++call) {
        const int32_t result = rtpPlayoutGet(playout, now, &frame);
        checkCounts(playout, config);
        if (result == RTP_PLAYOUT_NOT_DUE) return;
        if (result == RTP_PLAYOUT_FRAME) {
            checkFrame(frame, config, stored);
        } else {
            FUZZ_REQUIRE(result == RTP_PLAYOUT_LOST);
            FUZZ_REQUIRE(frame.payload == nullptr && frame.length == 0);
            FUZZ_REQUIRE(frame.duration <= 2 * config.delay);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < playout_script::kSettingsSize || size > kLargestDatagram) return 0;
    const RtpPlayoutConfig config = playout_script::decodeSettings(data);
    RtpPlayoutHandle playout = rtpPlayoutOpen(&config);
    FUZZ_REQUIRE(playout != nullptr);

    Stored stored;
    uint32_t clock = 0;
    uint32_t tag = 0;
    size_t offset = playout_script::kSettingsSize;
    playout_script::Operation operation{};
    const int32_t drainLimit = 2 * config.capacity * config.capacity + 2;
    while (playout_script::decodeOperation(data, size, &offset, &operation)) {
        clock += operation.advance;
        if (!operation.isPut) {
            drain(playout, config, clock, drainLimit, stored);
            continue;
        }
        // The payload behind a 12-byte header, in memory of exactly its size.
        const size_t length = static_cast<size_t>(operation.payloadLength);
        std::vector<uint8_t> bytes(12 + length);
        ++tag;
        for (size_t i = 0; i < length; ++i) bytes[12 + i] = static_cast<uint8_t>(tag * 131 + i * 7);
        ReceivedPacket packet(bytes.data(), bytes.size());
        RtpPacketInfo info = operation.packet;
        info.dataOffset = 12;
        info.length = packet.size();
        const int32_t result = rtpPlayoutPut(playout, packet.data(), &info, clock);
        FUZZ_REQUIRE(result >= RTP_PLAYOUT_STORED && result <= RTP_PLAYOUT_OLD_SOURCE);
        if (result == RTP_PLAYOUT_STORED) {
            stored.insert({{info.ssrc, info.sequenceNumber, info.timestamp},
                           std::vector<uint8_t>(bytes.begin() + 12, bytes.end())});
        }
        checkCounts(playout, config);
    }
    // No frame is due later than its arrival plus twice the delay.
    drain(playout, config, clock + 2 * config.delay, drainLimit, stored);
    RtpPlayoutStats stats{};
    rtpPlayoutGetStats(playout, &stats);
    FUZZ_REQUIRE(stats.held == 0);
    FUZZ_REQUIRE(stored.empty());
    rtpPlayoutClose(playout);
    return 0;
}
