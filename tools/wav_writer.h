// The receiver's output file: 16-bit mono WAV through libsndfile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace qeltool {

class WavWriter {
public:
    // Opens the file at once, so that an unwritable path fails before any
    // packet arrives. Throws ToolError.
    WavWriter(std::string path, uint32_t sampleRate);
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    uint32_t sampleRate() const { return sampleRate_; }
    // Starts the file again at another rate; only before anything was written.
    void reopen(uint32_t sampleRate);
    // Gives the file another name; writing goes on into it. Throws ToolError.
    void rename(const std::string &path);
    const std::string &path() const { return path_; }
    void write(const int16_t *samples, size_t count);
    void writeSilence(size_t count);
    size_t samplesWritten() const { return written_; }

private:
    void open();

    std::string path_;
    uint32_t sampleRate_;
    SNDFILE *file_ = nullptr;
    size_t written_ = 0;
};

}  // namespace qeltool
