// The H.261 payload header unpacker behind the RTP receive path.
#include "received_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    ReceivedPacket packet(data, size);
    RtpPacketInfo info{};
    RtpH261Header header{};
    receiveAndUnpack<RtpH261Header>(packet, rtpH261Unpack, &header, &info);
    return 0;
}
