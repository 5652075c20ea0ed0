/*
 * Puts libspandsp's G.711 and G.722 coders behind one interface, so that a caller picks a codec by
 * name or payload type and never handles the library's states. Each object owns the states it
 * creates and frees them in its destructor, which is why copying is deleted. The states carry over
 * from call to call, so a stream's frames go through one object in order, and separate streams
 * need separate objects. G.711's decode also feeds the loss concealment, which conceal then draws
 * on.
 */
#include "codec.h"

#include <spandsp/telephony.h>
// g711.h uses top_bit without including where it is declared.
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>

#include <algorithm>
#include <climits>

#include "loss_concealment.h"

namespace qeltool {

namespace {

constexpr uint8_t kPayloadTypePcmu = 0;
constexpr uint8_t kPayloadTypePcma = 8;
constexpr uint8_t kPayloadTypeG722 = 9;
// At this rate a byte carries two samples: 20 ms are 320 samples and 160 bytes, as many bytes as
// ticks of the 8000 Hz RTP clock.
constexpr int kG722BitRate = 64000;

// The library takes its lengths as int. A larger count is cut to INT_MAX instead of turning
// negative, so the rest would go unprocessed.
int clampToInt(size_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

class G711Codec final : public Codec {
public:
    // aLaw picks the library's state here and the names, payload type and packer later, so it must
    // not change afterwards. The null argument makes the library allocate the state.
    explicit G711Codec(bool aLaw)
        : aLaw_(aLaw), state_(g711_init(nullptr, aLaw ? G711_ALAW : G711_ULAW)) {}
    ~G711Codec() override { g711_free(state_); }
    G711Codec(const G711Codec &) = delete;
    G711Codec &operator=(const G711Codec &) = delete;

    const char *name() const override { return aLaw_ ? "pcma" : "pcmu"; }
    const char *encodingName() const override { return aLaw_ ? "PCMA" : "PCMU"; }
    uint8_t payloadType() const override { return aLaw_ ? kPayloadTypePcma : kPayloadTypePcmu; }
    uint32_t sampleRate() const override { return 8000; }

    size_t encode(const int16_t *samples, size_t count, uint8_t *out) override {
        return static_cast<size_t>(g711_encode(state_, out, samples, clampToInt(count)));
    }
    size_t decode(const uint8_t *bytes, size_t count, int16_t *out) override {
        const int decoded = g711_decode(state_, out, bytes, clampToInt(count));
        // Without this step conceal would have no recent audio to continue from. It takes the
        // decoded samples, not the bytes.
        concealment_.received(out, static_cast<size_t>(decoded));
        return static_cast<size_t>(decoded);
    }
    bool conceal(int16_t *out, size_t count) override {
        concealment_.fillIn(out, count);
        return true;
    }
    int32_t pack(void *buffer, int32_t len, RtpPacketInfo *info) const override {
        return aLaw_ ? rtpPCMAPack(buffer, len, info, nullptr) : rtpPCMUPack(buffer, len, info, nullptr);
    }
    int32_t headerRoom() const override {
        return aLaw_ ? rtpPCMAGetHeaderLength() : rtpPCMUGetHeaderLength();
    }

private:
    bool aLaw_;
    g711_state_t *state_;
    LossConcealment concealment_;
};

// Encoder and decoder each have a state, because G.722 adapts to the signal and the two directions
// carry different audio.
class G722Codec final : public Codec {
public:
    G722Codec()
        : encoder_(g722_encode_init(nullptr, kG722BitRate, 0)),
          decoder_(g722_decode_init(nullptr, kG722BitRate, 0)) {}
    ~G722Codec() override {
        g722_encode_free(encoder_);
        g722_decode_free(decoder_);
    }
    G722Codec(const G722Codec &) = delete;
    G722Codec &operator=(const G722Codec &) = delete;

    const char *name() const override { return "g722"; }
    const char *encodingName() const override { return "G722"; }
    uint8_t payloadType() const override { return kPayloadTypeG722; }
    uint32_t sampleRate() const override { return 16000; }

    size_t encode(const int16_t *samples, size_t count, uint8_t *out) override {
        return static_cast<size_t>(g722_encode(encoder_, out, samples, clampToInt(count)));
    }
    size_t decode(const uint8_t *bytes, size_t count, int16_t *out) override {
        return static_cast<size_t>(g722_decode(decoder_, out, bytes, clampToInt(count)));
    }
    bool conceal(int16_t *out, size_t count) override {
        // The buffer is filled even though the result is false, since AudioTrack writes it to the
        // file either way. The decoder is left as the last packet left it.
        std::fill(out, out + count, int16_t{0});
        return false;
    }
    int32_t pack(void *buffer, int32_t len, RtpPacketInfo *info) const override {
        return rtpG722Pack(buffer, len, info, nullptr);
    }
    int32_t headerRoom() const override { return rtpG722GetHeaderLength(); }

private:
    g722_encode_state_t *encoder_;
    g722_decode_state_t *decoder_;
};

}  // namespace

// The match is exact, case included: "PCMU" gives null.
std::unique_ptr<Codec> Codec::byName(const std::string &name) {
    if (name == "pcmu") return std::make_unique<G711Codec>(false);
    if (name == "pcma") return std::make_unique<G711Codec>(true);
    if (name == "g722") return std::make_unique<G722Codec>();
    return nullptr;
}

std::unique_ptr<Codec> Codec::byPayloadType(uint8_t payloadType) {
    switch (payloadType) {
    case kPayloadTypePcmu: return std::make_unique<G711Codec>(false);
    case kPayloadTypePcma: return std::make_unique<G711Codec>(true);
    case kPayloadTypeG722: return std::make_unique<G722Codec>();
    // Dynamic payload types such as 96 end here too, as the number alone does not tell their
    // encoding.
    default: return nullptr;
    }
}

}  // namespace qeltool
