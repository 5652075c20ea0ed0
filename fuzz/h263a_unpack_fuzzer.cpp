// The H.263 payload header unpacker in the RFC 2190 layout (modes A, B and
// C chosen by the packet) behind the RTP receive path.
#include "received_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    ReceivedPacket packet(data, size);
    RtpPacketInfo info{};
    RtpH263aHeader header{};
    receiveAndUnpack<RtpH263aHeader>(packet, rtpH263aUnpack, &header, &info);
    return 0;
}
