// Where the sender's audio comes from: a sound file of any rate and channel
// count, mixed down to mono and converted to the codec's rate as it is read,
// or a tone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qeltool {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills one frame; once the source has run out the rest is silence and
    // the result is false.
    virtual bool nextFrame(int16_t *samples, size_t count) = 0;
    // Samples the source gives in all, at the codec's rate; 0 for no end.
    virtual uint64_t totalSamples() const = 0;
};

// Opens a sound file through libsndfile, converted with libsamplerate while
// it is read. Throws ToolError when the file cannot be read or converted.
std::unique_ptr<AudioSource> openSoundFile(const std::string &path, uint32_t sampleRate);
// A sine of the given frequency at about a third of full scale, without end.
std::unique_ptr<AudioSource> makeToneSource(uint32_t sampleRate, double frequencyHz);

}  // namespace qeltool
