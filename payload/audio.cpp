// The audio formats carry no payload header: packing stamps the format's
// static payload type, unpacking has nothing to do.
#include "qelrtp_payload.h"
#include "qelrtp_rtp.h"

namespace {

// Only payloadType changes. dataOffset stays where it was because no payload header goes in front
// of the media, so the next header packed lands directly before the audio. info is dereferenced
// unchecked and must not be null.
int32_t stampPayloadType(RtpPacketInfo *info, uint8_t payloadType) {
    info->payloadType = payloadType;
    return 0;
}

}  // namespace

extern "C" {

// The buffer, its length and the last argument are ignored in these packers, so null is fine for
// them. The stamp has to be in info before the RTP header is built from it.
int32_t rtpPCMUPack(void *, int32_t, RtpPacketInfo *info, void *) { return stampPayloadType(info, 0); }
int32_t rtpG7231Pack(void *, int32_t, RtpPacketInfo *info, void *) { return stampPayloadType(info, 4); }
int32_t rtpPCMAPack(void *, int32_t, RtpPacketInfo *info, void *) { return stampPayloadType(info, 8); }
int32_t rtpG722Pack(void *, int32_t, RtpPacketInfo *info, void *) { return stampPayloadType(info, 9); }
int32_t rtpG728Pack(void *, int32_t, RtpPacketInfo *info, void *) { return stampPayloadType(info, 15); }
int32_t rtpG729Pack(void *, int32_t, RtpPacketInfo *info, void *) { return stampPayloadType(info, 18); }

// The media already begins at info->dataOffset after the RTP read.
int32_t rtpPCMUUnpack(void *, int32_t, RtpPacketInfo *, void *) { return 0; }
// Neither the payload type nor the remaining length is checked: a packet of another format or with
// no media also gives 0, where rtpH261Unpack returns RTP_ERROR for one too short.
int32_t rtpG7231Unpack(void *, int32_t, RtpPacketInfo *, void *) { return 0; }
int32_t rtpPCMAUnpack(void *, int32_t, RtpPacketInfo *, void *) { return 0; }
int32_t rtpG722Unpack(void *, int32_t, RtpPacketInfo *, void *) { return 0; }
int32_t rtpG728Unpack(void *, int32_t, RtpPacketInfo *, void *) { return 0; }
int32_t rtpG729Unpack(void *, int32_t, RtpPacketInfo *, void *) { return 0; }

// Nothing is added to the RTP header's size, whereas rtpH261GetHeaderLength adds its 4 bytes.
int32_t rtpPCMUGetHeaderLength(void) { return rtpGetHeaderLength(); }
int32_t rtpG7231GetHeaderLength(void) { return rtpGetHeaderLength(); }
int32_t rtpPCMAGetHeaderLength(void) { return rtpGetHeaderLength(); }
int32_t rtpG722GetHeaderLength(void) { return rtpGetHeaderLength(); }
int32_t rtpG728GetHeaderLength(void) { return rtpGetHeaderLength(); }
int32_t rtpG729GetHeaderLength(void) { return rtpGetHeaderLength(); }

}  // extern "C"
