// The packet streams the payload peer tests send: each packet's header
// record, media, marker and timestamp, packed by our packers and sent with
// rtpWrite. The streams are valid for a decoder: bit counts SBIT and EBIT of
// neighbouring packets add up to whole bytes, pictures start with their
// start codes, every frame ends with a marked packet.
#pragma once

#include <vector>

#include "payload_peer.h"

namespace payload_peer {

template <typename Record>
struct StreamPacket {
    Record header;
    uint32_t marker;
    uint32_t timestamp;
    std::vector<uint8_t> media;
};

// Packs `packet` with `pack` in front of its media and sends it; a nonzero
// `payloadType` replaces the one the packer left (the telephone-event
// packer sets none). Gives rtpWrite's result.
template <typename Record>
int32_t sendPacked(RtpSender &sender, int32_t (*pack)(void *, int32_t, RtpPacketInfo *, Record *),
                   const StreamPacket<Record> &packet, uint8_t payloadType = 0) {
    constexpr int32_t kMediaOffset = 64;
    uint8_t buffer[1500] = {};
    std::copy(packet.media.begin(), packet.media.end(), buffer + kMediaOffset);
    const int32_t end = kMediaOffset + static_cast<int32_t>(packet.media.size());
    RtpPacketInfo info{};
    info.dataOffset = kMediaOffset;
    info.marker = packet.marker;
    info.timestamp = packet.timestamp;
    Record header = packet.header;
    pack(buffer, end, &info, &header);
    if (payloadType != 0) info.payloadType = payloadType;
    return sender.send(buffer, end, info);
}

inline std::vector<uint8_t> filler(size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); }

inline std::vector<uint8_t> startingWith(std::vector<uint8_t> head, size_t count, uint8_t value) {
    head.resize(head.size() + count, value);
    return head;
}

// ---- Telephone events: four digits, each a start, two updates and the
// three end packets that RFC 2833 repeats, all with the digit's timestamp.
struct DtmfDigit {
    uint32_t event;
    uint8_t volume;
};

inline const std::vector<DtmfDigit> &dtmfDigits() {
    static const std::vector<DtmfDigit> digits = {{1, 10}, {5, 20}, {11, 7}, {15, 63}};
    return digits;
}

inline std::vector<StreamPacket<RtpDtmfEvent>> dtmfStream() {
    std::vector<StreamPacket<RtpDtmfEvent>> stream;
    uint32_t timestamp = 8000;
    for (const DtmfDigit &digit : dtmfDigits()) {
        for (uint32_t step = 1; step <= 3; ++step) {
            stream.push_back({{digit.event, 0, digit.volume, 160 * step}, step == 1 ? 1u : 0u, timestamp, {}});
        }
        for (int repeat = 0; repeat < 3; ++repeat) stream.push_back({{digit.event, 1, digit.volume, 640}, 0, timestamp, {}});
        timestamp += 1600;
    }
    return stream;
}

// ---- H.261: two frames of three packets. The first packet of a frame
// starts with the picture start code, so its GOBN is 0; the others carry the
// GOB state, motion vectors of -1 and -15 among them.
inline std::vector<StreamPacket<RtpH261Header>> h261Stream() {
    std::vector<StreamPacket<RtpH261Header>> stream;
    for (uint32_t frame = 0; frame < 2; ++frame) {
        const uint32_t timestamp = 90000 + 3003 * frame;
        // sbit ebit i v gobn mbap quant hmvd vmvd
        stream.push_back({{0, 3, 1, 1, 0, 0, 0, 0, 0}, 0, timestamp, startingWith({0x00, 0x01, 0x00, 0x88}, 60, 0x5A)});
        stream.push_back({{5, 0, 1, 1, 3, 7, 12, 31, 17}, 0, timestamp, filler(48, 0x3C)});
        stream.push_back({{0, 2, frame, 1, 12, 31, 1, 16, 31}, 1, timestamp, filler(40, 0xA6)});
    }
    return stream;
}

// ---- H.263 in the RFC 2190 layout: every mode. A picture starts in mode A
// with its start code (the second with the PB-frame fields), the packets
// after it start at macroblocks in modes B and C.
inline std::vector<StreamPacket<RtpH263aHeader>> h263aStream() {
    const std::vector<uint8_t> pictureStart = {0x00, 0x00, 0x80, 0x02, 0x08};
    // f p sbit ebit src i u a s dbq trb tr gobn mba quant hmv1 vmv1 hmv2 vmv2
    return {
        {{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 3000, startingWith(pictureStart, 60, 0x00)},
        {{1, 0, 0, 3, 2, 1, 1, 1, 0, 0, 0, 0, 1, 5, 10, 127, 3, 65, 2}, 0, 3000, filler(50, 0x11)},
        {{1, 1, 5, 0, 2, 1, 0, 0, 1, 1, 2, 33, 4, 300, 31, 1, 126, 64, 127}, 1, 3000, filler(40, 0x22)},
        {{0, 1, 0, 0, 2, 1, 1, 1, 1, 3, 7, 200, 0, 0, 0, 0, 0, 0, 0}, 0, 6000, startingWith(pictureStart, 60, 0x00)},
        {{1, 0, 0, 0, 2, 1, 0, 1, 0, 0, 0, 0, 8, 1, 16, 64, 63, 1, 100}, 1, 6000, filler(30, 0x33)},
    };
}

}  // namespace payload_peer
