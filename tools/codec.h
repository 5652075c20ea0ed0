// The audio codecs the tool speaks, through libspandsp, with the payload
// type, the sample rate and the payload packer that belong to each.
#pragma once

#include <qelrtp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qeltool {

class Codec {
public:
    // The RTP clock of every codec here runs at 8000 Hz; G.722 samples at
    // 16000 Hz but keeps the 8000 Hz RTP clock of its registration.
    static constexpr uint32_t kRtpClockRate = 8000;
    static constexpr uint32_t timestampsIn(uint32_t ms) { return kRtpClockRate * ms / 1000; }

    // "pcmu", "pcma" or "g722"; null for any other name.
    static std::unique_ptr<Codec> byName(const std::string &name);
    // The codec of a static payload type (0, 8, 9); null for any other.
    static std::unique_ptr<Codec> byPayloadType(uint8_t payloadType);

    virtual ~Codec() = default;
    virtual const char *name() const = 0;
    virtual uint8_t payloadType() const = 0;
    virtual uint32_t sampleRate() const = 0;
    uint32_t samplesIn(uint32_t ms) const { return sampleRate() * ms / 1000; }
    // The name of the encoding in SDP (RFC 3551), such as "PCMU".
    virtual const char *encodingName() const = 0;

    // Encodes samples and returns the bytes written to out.
    virtual size_t encode(const int16_t *samples, size_t count, uint8_t *out) = 0;
    // Decodes bytes and returns the samples written to out, which has room
    // for two samples per byte (G.722 gives two, G.711 one).
    virtual size_t decode(const uint8_t *bytes, size_t count, int16_t *out) = 0;
    // Fills count samples in place of a lost frame. G.711 conceals it from
    // the audio decoded before (libspandsp's packet-loss concealment) and
    // returns true; the others give silence and return false.
    virtual bool conceal(int16_t *out, size_t count) = 0;

    // Stamps the packet with the codec's payload type through the library's packer.
    virtual int32_t pack(void *buffer, int32_t len, RtpPacketInfo *info) const = 0;
    // The room the packet needs in front of the media.
    virtual int32_t headerRoom() const = 0;
};

}  // namespace qeltool
