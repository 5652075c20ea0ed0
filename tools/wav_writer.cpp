/*
 * Writes 16-bit mono samples to a WAV file that is open from construction to destruction, counting
 * them so that the rate can change only while the file is still empty.
 */
#include "wav_writer.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sound_file_error.h"
#include "tool_error.h"

namespace qeltool {

WavWriter::WavWriter(std::string path, uint32_t sampleRate) : path_(std::move(path)), sampleRate_(sampleRate) {
    open();
}

WavWriter::~WavWriter() {
    if (file_ != nullptr) sf_close(file_);
}

void WavWriter::open() {
    SF_INFO format{};
    format.samplerate = static_cast<int>(sampleRate_);
    format.channels = 1;
    format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open(path_.c_str(), SFM_WRITE, &format);
    if (file_ == nullptr) throw ToolError(Failure::File, "cannot write '" + path_ + "': " + soundFileError(nullptr));
}

void WavWriter::reopen(uint32_t sampleRate) {
    // Once samples are written the request is ignored and the old rate stays.
    if (sampleRate == sampleRate_ || written_ > 0) return;
    sf_close(file_);
    // Cleared before open(), which may throw; the destructor would otherwise close the old handle
    // again.
    file_ = nullptr;
    sampleRate_ = sampleRate;
    open();
}

void WavWriter::rename(const std::string &path) {
    if (std::rename(path_.c_str(), path.c_str()) != 0)
        throw ToolError(Failure::File, "cannot rename '" + path_ + "' to '" + path + "': " + std::strerror(errno));
    // Updated only after success, so later messages name the real file.
    path_ = path;
}

void WavWriter::write(const int16_t *samples, size_t count) {
    const sf_count_t done = sf_write_short(file_, samples, static_cast<sf_count_t>(count));
    if (done != static_cast<sf_count_t>(count)) throw ToolError(Failure::File, "cannot write '" + path_ + "': " + soundFileError(file_));
    written_ += count;
}

void WavWriter::writeSilence(size_t count) {
    // One shared block of zeros, written in pieces: 10000 samples go out as 4096, 4096 and 1808.
    static const std::vector<int16_t> silence(4096, 0);
    while (count > 0) {
        const size_t chunk = std::min(count, silence.size());
        write(silence.data(), chunk);
        count -= chunk;
    }
}

}  // namespace qeltool
