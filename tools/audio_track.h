// One source's audio on its way to its file: the packets go through a
// playout buffer of the library, which puts them back in order and says
// which frames are missing; the frames come out at their time, decoded, a
// lost one concealed, the slot of a telephone event left silent.
#pragma once

#include <qelrtp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "codec.h"
#include "wav_writer.h"

namespace qeltool {

struct TrackCounts {
    uint64_t played = 0;     // frames decoded from packets
    uint64_t concealed = 0;  // lost frames filled in
    uint64_t silent = 0;     // frames left silent: telephone events, losses a codec cannot conceal
    RtpPlayoutStats playout{};
};

class AudioTrack {
public:
    // delay in RTP timestamp units. Throws ToolError.
    AudioTrack(std::unique_ptr<Codec> codec, uint8_t payloadType, std::unique_ptr<WavWriter> file, uint32_t delay);
    ~AudioTrack();
    AudioTrack(const AudioTrack &) = delete;
    AudioTrack &operator=(const AudioTrack &) = delete;

    void put(const uint8_t *packet, const RtpPacketInfo &info, uint32_t arrivalTime);
    // A telephone event of the same source took this sequence number: its slot is silence, not a loss.
    void eventTook(uint16_t sequenceNumber);
    // Writes every frame due at now (media clock); nowNs bounds the file by the time since its first frame.
    void play(uint32_t now, int64_t nowNs);
    // Writes what is still held, at the end of the run.
    void drain(uint32_t now, int64_t nowNs);
    WavWriter &file() { return *file_; }
    TrackCounts counts() const;

private:
    void writeFrame(const RtpPlayoutFrame &frame, int64_t nowNs);
    void writeLoss(const RtpPlayoutFrame &frame);
    // Silence for a step in the timestamps that no frame filled, as far as the clock allows.
    void fillGap(uint32_t duration, int64_t nowNs);
    bool wasEvent(uint16_t sequenceNumber) const;

    std::unique_ptr<Codec> codec_;
    std::unique_ptr<WavWriter> file_;
    RtpPlayoutHandle playout_ = nullptr;
    uint32_t delay_;
    uint32_t samplesPerTick_;
    size_t lastFrameSamples_ = 0;
    int64_t firstFrameNs_ = 0;
    std::array<int32_t, 32> recentEvents_{};  // sequence numbers, -1 when free
    size_t nextEvent_ = 0;
    TrackCounts counts_;
};

}  // namespace qeltool
