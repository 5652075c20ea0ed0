#include "audio_input.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "sound_file_error.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr double kToneAmplitude = 10000.0;
constexpr double kTwoPi = 6.283185307179586;

class SampleSource final : public AudioSource {
public:
    explicit SampleSource(std::vector<int16_t> samples) : samples_(std::move(samples)) {}
    bool nextFrame(int16_t *out, size_t count) override {
        const size_t available = samples_.size() - std::min(position_, samples_.size());
        const size_t taken = std::min(available, count);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), taken, out);
        std::fill(out + taken, out + count, int16_t{0});
        position_ += taken;
        return taken > 0;
    }

private:
    std::vector<int16_t> samples_;
    size_t position_ = 0;
};

class ToneSource final : public AudioSource {
public:
    ToneSource(uint32_t sampleRate, double frequencyHz) : step_(kTwoPi * frequencyHz / sampleRate) {}
    bool nextFrame(int16_t *out, size_t count) override {
        for (size_t i = 0; i < count; i++) {
            out[i] = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase_)));
            phase_ = std::fmod(phase_ + step_, kTwoPi);
        }
        return true;
    }

private:
    double step_;
    double phase_ = 0.0;
};

struct SoundFileCloser {
    void operator()(SNDFILE *file) const { sf_close(file); }
};

}  // namespace

std::vector<int16_t> readMonoAudio(const std::string &path, uint32_t sampleRate) {
    SF_INFO format{};
    std::unique_ptr<SNDFILE, SoundFileCloser> file(sf_open(path.c_str(), SFM_READ, &format));
    if (!file) throw ToolError("cannot read '" + path + "': " + soundFileError(nullptr));
    if (format.channels < 1 || format.samplerate < 1 || format.frames < 0)
        throw ToolError("cannot read '" + path + "': no audio in it");

    const auto channels = static_cast<size_t>(format.channels);
    std::vector<float> interleaved(static_cast<size_t>(format.frames) * channels);
    const sf_count_t framesRead = sf_readf_float(file.get(), interleaved.data(), format.frames);
    const auto frames = static_cast<size_t>(std::max<sf_count_t>(framesRead, 0));

    std::vector<float> mono(frames);
    for (size_t frame = 0; frame < frames; frame++) {
        float sum = 0.0f;
        for (size_t channel = 0; channel < channels; channel++) sum += interleaved[frame * channels + channel];
        mono[frame] = sum / static_cast<float>(channels);
    }

    std::vector<float> converted;
    if (static_cast<uint32_t>(format.samplerate) == sampleRate || frames == 0) {
        converted = std::move(mono);
    } else {
        const double ratio = static_cast<double>(sampleRate) / format.samplerate;
        converted.resize(static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1);
        SRC_DATA conversion{};
        conversion.data_in = mono.data();
        conversion.input_frames = static_cast<long>(frames);
        conversion.data_out = converted.data();
        conversion.output_frames = static_cast<long>(converted.size());
        conversion.src_ratio = ratio;
        const int error = src_simple(&conversion, SRC_SINC_BEST_QUALITY, 1);
        if (error != 0) throw ToolError("cannot convert '" + path + "': " + src_strerror(error));
        converted.resize(static_cast<size_t>(conversion.output_frames_gen));
    }

    std::vector<int16_t> samples(converted.size());
    std::transform(converted.begin(), converted.end(), samples.begin(), [](float value) {
        return static_cast<int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
    });
    return samples;
}

std::unique_ptr<AudioSource> makeSampleSource(std::vector<int16_t> samples) {
    return std::make_unique<SampleSource>(std::move(samples));
}

std::unique_ptr<AudioSource> makeToneSource(uint32_t sampleRate, double frequencyHz) {
    return std::make_unique<ToneSource>(sampleRate, frequencyHz);
}

}  // namespace qeltool
