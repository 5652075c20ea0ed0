// The tone unpacker behind the RTP receive path, then every frequency slot
// that rtpDtmfTonesGetByIndex accepts for what the unpacker found.
#include <algorithm>

#include "received_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    ReceivedPacket packet(data, size);
    RtpPacketInfo info{};
    RtpDtmfTones tones{};
    if (receiveAndUnpack<RtpDtmfTones>(packet, rtpDtmfTonesUnpack, &tones, &info) != 0) return 0;

    // Walk the slots the unpacker allows, and the last one it allows, which
    // is where a wrong count would reach furthest past the packet.
    const uint32_t count = tones.count;
    const uint32_t walked = std::min<uint32_t>(count, 2 * kLargestDatagram);
    uint16_t frequency = 0xFFFF;
    for (uint32_t index = 0; index < walked; ++index) {
        FUZZ_REQUIRE(rtpDtmfTonesGetByIndex(packet.data(), index, &info, &tones, &frequency) == 0);
        FUZZ_REQUIRE(frequency <= 4095);
    }
    if (count > 0)
        FUZZ_REQUIRE(rtpDtmfTonesGetByIndex(packet.data(), count - 1, &info, &tones, &frequency) == 0);
    frequency = 0xFFFF;
    FUZZ_REQUIRE(rtpDtmfTonesGetByIndex(packet.data(), count, &info, &tones, &frequency) == RTP_ERROR_OUT_OF_RANGE);
    FUZZ_REQUIRE(frequency == 0xFFFF);
    return 0;
}
