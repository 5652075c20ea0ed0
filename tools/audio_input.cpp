/*
 * Two sources hand out 16-bit mono frames of whatever length the caller asks for: a sine computed
 * from a running phase, and a sound file read in blocks. For a file, readBlock refills mono_ with
 * mixed-down floats once the previous block is used up, nextFrame passes them on directly or
 * through the converter, and the finished frame is then rounded to 16 bits. monoUsed_ and
 * monoCount_ carry the unread rest of a block from one call to the next, so frame length and block
 * length need not match.
 */
#include "audio_input.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sound_file_error.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr double kToneAmplitude = 10000.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kReadFrames = 4096;

// The clamp comes first because float files and the converter's filter can overshoot full scale,
// and the cast cannot hold such values. 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384
// (16383.5 rounded away from zero).
int16_t toSample(float value) { return static_cast<int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f)); }

class ToneSource final : public AudioSource {
public:
    // The phase advance per sample: 440 Hz at 8000 Hz is 0.055 of a turn, about 0.3456 radians.
    ToneSource(uint32_t sampleRate, double frequencyHz) : step_(kTwoPi * frequencyHz / sampleRate) {}
    bool nextFrame(int16_t *out, size_t count) override {
        for (size_t i = 0; i < count; i++) {
            out[i] = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase_)));
            // The phase lives on between calls, so frames join without a click, and wrapping it
            // keeps its precision however long the tone runs.
            phase_ = std::fmod(phase_ + step_, kTwoPi);
        }
        return true;
    }
    uint64_t totalSamples() const override { return 0; }

private:
    double step_;
    double phase_ = 0.0;
};

// Reads a block at a time: mono mix-down, then the rate conversion, which
// keeps its filter state from block to block.
class SoundFileSource final : public AudioSource {
public:
    SoundFileSource(const std::string &path, uint32_t sampleRate) : path_(path) {
        SF_INFO format{};
        file_ = sf_open(path.c_str(), SFM_READ, &format);
        if (file_ == nullptr) throw ToolError(Failure::File, "cannot read '" + path + "': " + soundFileError(nullptr));
        // Also keeps the divisions below and in readBlock away from zero.
        if (format.channels < 1 || format.samplerate < 1 || format.frames < 0) {
            // A constructor that throws runs no destructor, so file_ is closed by hand here and
            // where the converter cannot be made.
            sf_close(file_);
            throw ToolError(Failure::File, "cannot read '" + path + "': no audio in it");
        }
        channels_ = static_cast<size_t>(format.channels);
        ratio_ = static_cast<double>(sampleRate) / format.samplerate;
        // Computed from the frame count in the file's header, not from what the converter
        // delivers: 16001 frames at 16000 Hz become 8000 samples at 8000 Hz.
        totalSamples_ = static_cast<uint64_t>(std::floor(static_cast<double>(format.frames) * ratio_));
        // At equal rates converter_ stays null, which tells nextFrame to copy straight from mono_.
        // The converter has one channel because the mix-down comes before it.
        if (static_cast<uint32_t>(format.samplerate) != sampleRate) {
            int error = 0;
            converter_ = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
            if (converter_ == nullptr) {
                sf_close(file_);
                throw ToolError(Failure::File, "cannot convert '" + path + "': " + src_strerror(error));
            }
        }
        interleaved_.resize(kReadFrames * channels_);
        mono_.resize(kReadFrames);
    }
    ~SoundFileSource() override {
        if (converter_ != nullptr) src_delete(converter_);
        sf_close(file_);
    }
    SoundFileSource(const SoundFileSource &) = delete;
    SoundFileSource &operator=(const SoundFileSource &) = delete;

    uint64_t totalSamples() const override { return totalSamples_; }

    bool nextFrame(int16_t *out, size_t count) override {
        std::vector<float> converted(count);
        size_t produced = 0;
        while (produced < count) {
            // readBlock overwrites mono_ from its start, so it may run only when the block is used
            // up.
            if (monoUsed_ == monoCount_ && !inputEnded_) readBlock();
            const size_t pending = monoCount_ - monoUsed_;
            if (converter_ == nullptr) {
                const size_t taken = std::min(pending, count - produced);
                std::copy_n(mono_.begin() + static_cast<std::ptrdiff_t>(monoUsed_), taken, converted.begin() +
                                                                                          static_cast<std::ptrdiff_t>(produced));
                monoUsed_ += taken;
                produced += taken;
                if (taken == 0 && inputEnded_) break;
                continue;
            }
            SRC_DATA step{};
            step.data_in = mono_.data() + monoUsed_;
            step.input_frames = static_cast<long>(pending);
            step.data_out = converted.data() + produced;
            step.output_frames = static_cast<long>(count - produced);
            step.src_ratio = ratio_;
            // inputEnded_ is set by an empty read, so pending is 0 by then; these calls bring out
            // the samples still held in the converter's filter.
            step.end_of_input = inputEnded_ ? 1 : 0;
            const int error = src_process(converter_, &step);
            if (error != 0) throw ToolError(Failure::File, "cannot convert '" + path_ + "': " + src_strerror(error));
            monoUsed_ += static_cast<size_t>(step.input_frames_used);
            produced += static_cast<size_t>(step.output_frames_gen);
            // Before the end, a pass may take input and give nothing while the filter fills. Only
            // after it does an idle pass mean that the tail is out.
            if (step.output_frames_gen == 0 && step.input_frames_used == 0 && inputEnded_) break;
        }
        std::transform(converted.begin(), converted.begin() + static_cast<std::ptrdiff_t>(produced), out, toSample);
        // The last partial frame is padded and still counts as a frame: with 100 samples left and
        // a count of 160, 60 zeros follow and the result is true. The next call gives 160 zeros
        // and false.
        std::fill(out + produced, out + count, int16_t{0});
        return produced > 0;
    }

private:
    void readBlock() {
        // The count is in frames, not single values, which is why interleaved_ holds kReadFrames
        // times channels_. A short read is used as it is; an empty one ends the input.
        const sf_count_t frames = sf_readf_float(file_, interleaved_.data(), static_cast<sf_count_t>(kReadFrames));
        monoCount_ = frames > 0 ? static_cast<size_t>(frames) : 0;
        monoUsed_ = 0;
        if (monoCount_ == 0) inputEnded_ = true;
        for (size_t frame = 0; frame < monoCount_; frame++) {
            float sum = 0.0f;
            for (size_t channel = 0; channel < channels_; channel++) sum += interleaved_[frame * channels_ + channel];
            // The average, not the sum, so that loud channels together stay in range: 0.8 and 0.4
            // give 0.6.
            mono_[frame] = sum / static_cast<float>(channels_);
        }
    }

    std::string path_;
    SNDFILE *file_ = nullptr;
    SRC_STATE *converter_ = nullptr;
    size_t channels_ = 1;
    double ratio_ = 1.0;
    uint64_t totalSamples_ = 0;
    std::vector<float> interleaved_;
    std::vector<float> mono_;
    size_t monoCount_ = 0;
    size_t monoUsed_ = 0;
    bool inputEnded_ = false;
};

}  // namespace

std::unique_ptr<AudioSource> openSoundFile(const std::string &path, uint32_t sampleRate) {
    return std::make_unique<SoundFileSource>(path, sampleRate);
}

std::unique_ptr<AudioSource> makeToneSource(uint32_t sampleRate, double frequencyHz) {
    return std::make_unique<ToneSource>(sampleRate, frequencyHz);
}

}  // namespace qeltool
