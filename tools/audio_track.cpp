#include "audio_track.h"

#include <algorithm>

#include "tool_error.h"

namespace qeltool {

namespace {

constexpr int32_t kHeldFrames = 256;       // also the reorder window, in sequence numbers
constexpr int32_t kLongestPayload = 1500;  // a datagram's worth
constexpr size_t kMostSamples = 2 * kLongestPayload;
constexpr int32_t kMostFramesPerCall = 2 * kHeldFrames;
constexpr int64_t kSlackSeconds = 2;  // how far the file may run ahead of the time since its first frame

}  // namespace

AudioTrack::AudioTrack(std::unique_ptr<Codec> codec, uint8_t payloadType, std::unique_ptr<WavWriter> file,
                       uint32_t delay)
    : codec_(std::move(codec)), file_(std::move(file)), delay_(delay),
      samplesPerTick_(codec_->sampleRate() / Codec::kRtpClockRate) {
    RtpPlayoutConfig config{};
    config.capacity = kHeldFrames;
    config.maxPayloadSize = kLongestPayload;
    config.delay = delay;
    config.payloadType = payloadType;
    playout_ = rtpPlayoutOpen(&config);
    if (playout_ == nullptr) throw ToolError(Failure::Network, "cannot make a playout buffer");
    recentEvents_.fill(-1);
    file_->reopen(codec_->sampleRate());
}

AudioTrack::~AudioTrack() { rtpPlayoutClose(playout_); }

void AudioTrack::put(const uint8_t *packet, const RtpPacketInfo &info, uint32_t arrivalTime) {
    rtpPlayoutPut(playout_, packet, &info, arrivalTime);  // what it drops, it counts
}

void AudioTrack::eventTook(uint16_t sequenceNumber) {
    recentEvents_[nextEvent_] = sequenceNumber;
    nextEvent_ = (nextEvent_ + 1) % recentEvents_.size();
}

bool AudioTrack::wasEvent(uint16_t sequenceNumber) const {
    return std::find(recentEvents_.begin(), recentEvents_.end(), sequenceNumber) != recentEvents_.end();
}

void AudioTrack::play(uint32_t now, int64_t nowNs) {
    RtpPlayoutFrame frame{};
    for (int32_t i = 0; i < kMostFramesPerCall; i++) {
        const int32_t got = rtpPlayoutGet(playout_, now, &frame);
        if (got == RTP_PLAYOUT_FRAME) {
            writeFrame(frame, nowNs);
        } else if (got == RTP_PLAYOUT_LOST) {
            writeLoss(frame);
        } else {
            return;
        }
    }
}

void AudioTrack::drain(uint32_t now, int64_t nowNs) {
    // Every frame held is due by its arrival plus twice the delay.
    play(now + 2 * delay_ + 1, nowNs);
}

void AudioTrack::writeFrame(const RtpPlayoutFrame &frame, int64_t nowNs) {
    if (counts_.played == 0 && counts_.concealed == 0) firstFrameNs_ = nowNs;
    fillGap(frame.duration, nowNs);
    int16_t samples[kMostSamples];
    const size_t decoded = codec_->decode(frame.payload, static_cast<size_t>(frame.length), samples);
    file_->write(samples, decoded);
    lastFrameSamples_ = decoded;
    counts_.played++;
}

void AudioTrack::writeLoss(const RtpPlayoutFrame &frame) {
    // A loss of unknown length is taken to be as long as the frame before it.
    const size_t count = std::min(frame.duration != 0 ? size_t{frame.duration} * samplesPerTick_ : lastFrameSamples_,
                                  kMostSamples);
    int16_t samples[kMostSamples];
    if (wasEvent(frame.sequenceNumber)) {
        std::fill(samples, samples + count, int16_t{0});
        counts_.silent++;
    } else if (codec_->conceal(samples, count)) {
        counts_.concealed++;
    } else {
        counts_.silent++;
    }
    file_->write(samples, count);
    lastFrameSamples_ = count;
}

void AudioTrack::fillGap(uint32_t duration, int64_t nowNs) {
    const size_t step = size_t{duration} * samplesPerTick_;
    if (step <= lastFrameSamples_) return;
    // The file never runs ahead of the clock: a sender that jumps its
    // timestamps, or lies about them, does not make us write hours of silence.
    const int64_t sinceFirst = std::max<int64_t>(nowNs - firstFrameNs_, 0);
    const size_t rate = codec_->sampleRate();
    const size_t reachable = static_cast<size_t>(sinceFirst / 1000000) * rate / 1000 + size_t{kSlackSeconds} * rate;
    const size_t written = file_->samplesWritten();
    if (written >= reachable) return;
    file_->writeSilence(std::min(step - lastFrameSamples_, reachable - written));
}

TrackCounts AudioTrack::counts() const {
    TrackCounts counts = counts_;
    rtpPlayoutGetStats(playout_, &counts.playout);
    return counts;
}

}  // namespace qeltool
