// Where the sender's audio comes from: a sound file of any rate and channel
// count, mixed down to mono and converted to the codec's rate, or a tone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qeltool {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills one frame; once the source has run out the rest is silence and
    // the result is false.
    virtual bool nextFrame(int16_t *samples, size_t count) = 0;
};

// Reads the whole file through libsndfile and converts it with libsamplerate.
// Throws ToolError when the file cannot be read or converted.
std::vector<int16_t> readMonoAudio(const std::string &path, uint32_t sampleRate);

std::unique_ptr<AudioSource> makeSampleSource(std::vector<int16_t> samples);
// A sine of the given frequency at about a third of full scale, without end.
std::unique_ptr<AudioSource> makeToneSource(uint32_t sampleRate, double frequencyHz);

}  // namespace qeltool
