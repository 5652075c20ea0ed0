// The telephone-event unpacker behind the RTP receive path.
#include "received_packet.h"

// Treats the input as one received packet and checks the event's field ranges only if unpacking
// succeeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    ReceivedPacket packet(data, size);
    RtpPacketInfo info{};
    RtpDtmfEvent event{};
    if (receiveAndUnpack<RtpDtmfEvent>(packet, rtpDtmfEventUnpack, &event, &info) != 0) return 0;
    // Limits follow the field widths: six volume bits give at most 63.
    FUZZ_REQUIRE(event.event <= 0xFF && event.end <= 1 && event.volume <= 63 && event.duration <= 0xFFFF);
    return 0;
}
