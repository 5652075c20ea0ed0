// The RTP receive path: fixed header, CSRC list, header extension and
// padding of any datagram.
#include "received_packet.h"

namespace {

uint32_t bigEndian32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Where the payload starts by the wire format, or -1 when the CSRC list or
// the header extension does not fit in the datagram.
int32_t payloadStart(const uint8_t *data, int32_t size) {
    int32_t offset = 12 + 4 * (data[0] & 0x0F);
    if (offset > size) return -1;
    if ((data[0] & 0x10) != 0) {
        if (offset + 4 > size) return -1;
        offset += 4 + 4 * (data[offset + 2] << 8 | data[offset + 3]);
        if (offset > size) return -1;
    }
    return offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    ReceivedPacket packet(data, size);
    RtpPacketInfo info{};
    const int32_t result = receiveRtp(packet, &info);
    if (size < 12) return 0;

    const auto received = static_cast<int32_t>(size);
    FUZZ_REQUIRE(info.sequenceNumber == (data[2] << 8 | data[3]));
    FUZZ_REQUIRE(info.payloadType == (data[1] & 0x7F));
    FUZZ_REQUIRE(info.marker == static_cast<uint32_t>(data[1] >> 7));
    FUZZ_REQUIRE(info.timestamp == bigEndian32(data + 4));
    FUZZ_REQUIRE(info.ssrc == bigEndian32(data + 8));

    const int32_t start = payloadStart(data, received);
    if (start < 0) {
        // Headers that overrun the datagram are refused, naming no payload.
        FUZZ_REQUIRE(result == RTP_ERROR && info.dataOffset == 12);
        return 0;
    }
    // Padding that would reach into the headers may be refused; anything
    // accepted leaves the payload inside the datagram.
    FUZZ_REQUIRE(result == 0 || result == RTP_ERROR);
    FUZZ_REQUIRE(info.dataOffset == start);
    if (result == 0) FUZZ_REQUIRE(info.length <= received);
    return 0;
}
