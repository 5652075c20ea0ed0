// The six audio unpackers, which have no header to parse: whatever the
// packet, they leave it and its description as the receive path left them.
#include <cstring>

#include "received_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    static constexpr Unpacker<void> unpackers[] = {rtpPCMUUnpack, rtpPCMAUnpack, rtpG722Unpack,
                                                   rtpG728Unpack, rtpG729Unpack, rtpG7231Unpack};
    for (Unpacker<void> unpack : unpackers) {
        ReceivedPacket packet(data, size);
        RtpPacketInfo info{};
        if (receiveRtp(packet, &info) != 0) return 0;
        const RtpPacketInfo received = info;
        FUZZ_REQUIRE(unpack(packet.data(), packet.size(), &info, nullptr) == 0);
        FUZZ_REQUIRE(std::memcmp(&info, &received, sizeof info) == 0);
    }
    return 0;
}
