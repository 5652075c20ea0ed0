// The far-end camera control message unpacker behind the RTP receive path.
#include "received_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    ReceivedPacket packet(data, size);
    RtpPacketInfo info{};
    RtpAnnexQMessage message{};
    receiveAndUnpack<RtpAnnexQMessage>(packet, rtpAnnexQMessageUnpack, &message, &info);
    return 0;
}
