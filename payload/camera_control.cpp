// Far-end camera control messages: a code byte, then one byte of fields
// (two for START ACTION, whose last byte is the timeout). The codes are not
// interpreted beyond choosing which fields travel.
#include "payload/bit_layout.h"
#include "payload/packet_bytes.h"

namespace {

enum CameraMessage : uint32_t {
    kStartAction = 1,
    kContinueAction = 2,
    kStopAction = 3,
    kSelectVideoSource = 4,
    kVideoSourceSwitched = 5,
    kStoreAsPreset = 6,
    kActivatePreset = 7,
};

constexpr int32_t kMessageBytes = 2;
constexpr int32_t kStartActionBytes = 3;

}  // namespace

extern "C" {

int32_t rtpAnnexQMessagePack(void *buffer, int32_t, RtpPacketInfo *info, RtpAnnexQMessage *header) {
    // The whole 32-bit code chooses the form; only its low byte is sent, so
    // 257 goes out as code 1 with the two bytes of an unknown code.
    const uint32_t code = header->messageType;
    info->dataOffset -= code == kStartAction ? kStartActionBytes : kMessageBytes;
    uint8_t *bytes = payload::bytesAt(buffer, info->dataOffset);
    bytes[0] = static_cast<uint8_t>(code);
    switch (code) {
        case kStartAction:
            bytes[2] = static_cast<uint8_t>(payload::CameraTimeoutByte::put(0, *header));
            [[fallthrough]];
        case kContinueAction:
        case kStopAction:
            bytes[1] = static_cast<uint8_t>(payload::CameraMotionByte::put(0, *header));
            break;
        case kSelectVideoSource:
        case kVideoSourceSwitched:
            bytes[1] = static_cast<uint8_t>(payload::CameraVideoSourceByte::put(0, *header));
            break;
        case kStoreAsPreset:
        case kActivatePreset:
            bytes[1] = static_cast<uint8_t>(payload::CameraPresetByte::put(0, *header));
            break;
        default:
            break;  // an unknown code's second byte keeps what the buffer held
    }
    return 0;
}

int32_t rtpAnnexQMessageUnpack(void *buffer, int32_t, RtpPacketInfo *info, RtpAnnexQMessage *header) {
    if (!payload::packetHolds(*info, kMessageBytes)) return RTP_ERROR;
    const uint8_t *bytes = payload::bytesAt(buffer, info->dataOffset);
    const uint32_t code = bytes[0];
    const int32_t messageBytes = code == kStartAction ? kStartActionBytes : kMessageBytes;
    if (!payload::packetHolds(*info, messageBytes)) return RTP_ERROR;

    header->messageType = code;
    switch (code) {
        case kStartAction:
            payload::CameraTimeoutByte::take(bytes[2], *header);
            [[fallthrough]];
        case kContinueAction:
        case kStopAction:
            payload::CameraMotionByte::take(bytes[1], *header);
            break;
        case kSelectVideoSource:
        case kVideoSourceSwitched:
            payload::CameraVideoSourceByte::take(bytes[1], *header);
            break;
        case kStoreAsPreset:
        case kActivatePreset:
            payload::CameraPresetByte::take(bytes[1], *header);
            break;
        default:
            break;
    }
    info->dataOffset += messageBytes;
    return 0;
}

}  // extern "C"
