// Shared fixtures of the tool's tests: running the built binaries and peers
// as bounded subprocesses, free loopback ports, scratch directories and WAV
// files.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this; Process copies it into the child's environment.
extern char **environ;

// The build passes where the tool, the build tree and the compilers are.
// Without the tool they are empty, and the tests skip themselves.
#ifndef QELRTP_TOOL
#define QELRTP_TOOL ""
#define QELRTP_BUILD_DIR ""
#define QELRTP_SOURCE_DIR ""
#define QELRTP_CMAKE "cmake"
#define QELRTP_CPACK "cpack"
#define QELRTP_GENERATOR "Ninja"
#define QELRTP_C_COMPILER "cc"
#define QELRTP_CXX_COMPILER "c++"
#define QELRTP_SANITIZE_FLAGS ""
#endif

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body or
// SetUp; from a helper it would leave only the helper. The do-while makes it a single statement
// that takes a semicolon.
#define QELRTP_REQUIRE_TOOL()                                                                                   \
    do {                                                                                                        \
        if (std::string(QELRTP_TOOL).empty()) GTEST_SKIP() << "the tool is not built";                          \
    } while (0)

namespace tooltest {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, which waitForText relies on
// while it polls.
inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no empty last line, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// A scratch directory removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "qelrtp-tool-XXXXXX").string();
        // mkdtemp overwrites the X's in place with the name it made, so it needs the writable
        // buffer, and the path is taken only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // The overload with an error code does not report a failed removal by throwing, which in a
        // destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

// The defaults stand for a process that never started or was already waited for: not exited,
// status -1.
struct Outcome {
    bool exited = false;  // ended by exit, not by a signal
    int status = -1;      // exit status
    std::string out;
    std::string err;
};

// A subprocess under `timeout -k 2 LIMIT`, stdout and stderr to files.
class Process {
public:
    Process(std::vector<std::string> argv, const fs::path &outputDir, const std::string &name, int limitSeconds,
            const std::vector<std::string> &environment = {})
        : outPath_(outputDir / (name + ".out")), errPath_(outputDir / (name + ".err")) {
        // timeout bounds the run: it sends SIGTERM after limitSeconds and SIGKILL two seconds
        // later if the command is still there. The wait below can therefore block without a limit
        // of its own.
        std::vector<std::string> command = {"timeout", "-k", "2", std::to_string(limitSeconds)};
        command.insert(command.end(), argv.begin(), argv.end());
        std::vector<char *> args;
        // The pointers refer into command's strings, so command must be complete before this loop
        // and outlive the spawn; the null pointer ends the list.
        for (std::string &arg : command) args.push_back(arg.data());
        args.push_back(nullptr);

        std::vector<std::string> env;
        for (char **entry = environ; *entry != nullptr; entry++) env.emplace_back(*entry);
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char *> envp;
        // Taken only after the last insertion, because a growing env would move its strings and
        // leave these pointers dangling.
        for (std::string &entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The files are named after the process and truncated, so processes that share an output
        // directory need different names.
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The result is an error number, not errno. It covers starting timeout itself; a command
        // that timeout cannot find shows up later as exit status 127.
        const int error = posix_spawnp(&pid_, "timeout", &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) pid_ = -1;
    }
    ~Process() {
        // The check matters beyond saving a call: kill with pid -1 would signal every process this
        // user may signal. waitpid then collects the child so that no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // The signal goes to timeout, which passes it on to the command and keeps waiting for it.
    void interrupt() const {
        if (pid_ > 0) kill(pid_, SIGINT);
    }
    std::string outSoFar() const { return readFile(outPath_); }

    // Blocks until the process ends, then reads both files whole. The exit status can be collected
    // once: a second call finds pid_ at -1 and returns status -1, though still with the output.
    Outcome wait() {
        Outcome outcome;
        int raw = 0;
        if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_) {
            // timeout(1) reports a killed child as 128 + signal, and 124 when the limit struck.
            outcome.exited = WIFEXITED(raw) && WEXITSTATUS(raw) < 124;
            // Both branches use the shell's numbering, so a death by SIGKILL (9) reads as 137
            // whether timeout reports it or dies of it. An exit status of 2 gives exited true and
            // status 2; a run cut off at the limit gives false and 124.
            outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        // Once collected, the pid may be given to another process, so the destructor must not
        // signal it.
        pid_ = -1;
        outcome.out = readFile(outPath_);
        outcome.err = readFile(errPath_);
        return outcome;
    }

    // Waits until stdout holds text, at most limit.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds limit) const {
        return waitForText(outPath_, text, limit);
    }
    bool waitForError(const std::string &text, std::chrono::milliseconds limit) const {
        return waitForText(errPath_, text, limit);
    }

private:
    // Polls the whole file every 20 ms, so text written before the call counts too. Output becomes
    // visible only when the child flushes it, and a child that ends without writing the text still
    // costs the full limit.
    static bool waitForText(const fs::path &path, const std::string &text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path outPath_;
    fs::path errPath_;
    pid_t pid_ = -1;
};

inline Outcome run(std::vector<std::string> argv, const fs::path &outputDir, const std::string &name,
                   int limitSeconds, const std::vector<std::string> &environment = {}) {
    Process process(std::move(argv), outputDir, name, limitSeconds, environment);
    return process.wait();
}

inline std::string describe(const Outcome &outcome) {
    return "status " + std::to_string(outcome.status) + "\n--- stdout\n" + outcome.out + "\n--- stderr\n" +
           outcome.err;
}

// An open UDP socket on 127.0.0.1, holding its port.
class BoundSocket {
public:
    // Port 0 lets the system choose, and getsockname then tells which port it was. A failed bind
    // does not throw: ok() turns false and port() stays 0, which freePorts uses to test ports.
    explicit BoundSocket(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~BoundSocket() {
        if (fd_ >= 0) close(fd_);
    }
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The first of `count` consecutive free UDP ports on 127.0.0.1, the first even.
inline uint16_t freePorts(int count) {
    for (int attempt = 0; attempt < 200; attempt++) {
        BoundSocket probe(0);
        if (!probe.ok()) continue;
        // Rounds down to even: a probe on 40001 gives 40000, one on 40000 stays.
        const auto first = static_cast<uint16_t>(probe.port() & ~1u);
        // Refuses the privileged ports and keeps first + i within 16 bits: with a count of 2, the
        // highest first that passes is 65532.
        if (first < 1024 || first > 65535 - count) continue;
        std::vector<std::unique_ptr<BoundSocket>> held;
        bool allFree = true;
        for (int i = 0; i < count && allFree; i++) {
            // The probe itself holds this port, so binding it again would fail and make a free
            // range look taken.
            if (first + i == probe.port()) continue;
            held.push_back(std::make_unique<BoundSocket>(static_cast<uint16_t>(first + i)));
            allFree = held.back()->ok();
        }
        // The sockets close on return, so that the caller's processes can bind the ports; nothing
        // reserves them from then on.
        if (allFree) return first;
    }
    throw std::runtime_error("no free ports");
}

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<short> samples;  // interleaved
};

inline void writeWav(const fs::path &path, const Audio &audio) {
    SF_INFO format{};
    format.samplerate = audio.rate;
    format.channels = audio.channels;
    format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &format);
    // A fatal assertion returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_write_short(file, audio.samples.data(), static_cast<sf_count_t>(audio.samples.size()));
    sf_close(file);
}

inline Audio readWav(const fs::path &path) {
    Audio audio;
    SF_INFO format{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &format);
    // An unreadable file gives rate 0 and no samples, so a check of the rate catches it.
    if (file == nullptr) return audio;
    audio.rate = format.samplerate;
    audio.channels = format.channels;
    audio.samples.resize(static_cast<size_t>(format.frames * format.channels));
    sf_read_short(file, audio.samples.data(), static_cast<sf_count_t>(audio.samples.size()));
    sf_close(file);
    return audio;
}

// A test signal: a chord of three sines with a slow swell, so that every
// G.711 segment is visited and an offset or a dropped frame shows.
inline double testSignal(double seconds) {
    // The swell runs from 0.15 to 0.95 and the sine weights add up to 1, so the result stays
    // within 0.95 either way.
    const double swell = 0.15 + 0.8 * std::fabs(std::sin(2 * M_PI * 0.7 * seconds));
    return swell * (0.5 * std::sin(2 * M_PI * 440 * seconds) + 0.3 * std::sin(2 * M_PI * 1230 * seconds) +
                    0.2 * std::sin(2 * M_PI * 2710 * seconds));
}

// The level of channel k, so that a mix-down is told from taking one channel.
inline double channelLevel(int channel) { return 1.0 / (1 + channel); }

// The level expected of an averaging mix-down: two channels give (1 + 0.5) / 2 = 0.75, where the
// first channel alone would give 1. Needs at least one channel.
inline double mixedLevel(int channels) {
    double sum = 0;
    for (int channel = 0; channel < channels; channel++) sum += channelLevel(channel);
    return sum / channels;
}

inline Audio makeSignal(int rate, int channels, double seconds) {
    Audio audio{rate, channels, {}};
    const auto frames = static_cast<size_t>(rate * seconds);
    for (size_t frame = 0; frame < frames; frame++) {
        // Peaks at 19000 at most, well inside the 16-bit range, so the rounding cast cannot
        // overflow.
        const double value = 20000 * testSignal(static_cast<double>(frame) / rate);
        for (int channel = 0; channel < channels; channel++)
            audio.samples.push_back(static_cast<short>(std::lround(value * channelLevel(channel))));
    }
    return audio;
}

// The share of the signal's energy at frequency hz (Goertzel), 0 to 1: near 1
// for a clean tone of that frequency.
inline double toneShare(const std::vector<short> &samples, int rate, double hz) {
    if (samples.empty()) return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
    double previous = 0, beforePrevious = 0, energy = 0;
    for (short sample : samples) {
        // The filter resonates at hz: two past values are all the state it needs, and energy sums
        // the squares of all samples for comparison.
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        energy += static_cast<double>(sample) * sample;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // Scaled so that a pure tone gives 1: amplitude 1000 over 8000 samples has power 1.6e13 and
    // energy 4e9, and 2 * 1.6e13 / (8000 * 4e9) = 1. Silence has no energy and gives 0 instead of
    // a division by zero.
    return energy > 0 ? 2 * power / (static_cast<double>(samples.size()) * energy) : 0;
}

// The samples of decoded, at the rate and channel count of input, that
// differ from input's by more than G.711 quantisation allows.
inline size_t samplesBeyondG711(const Audio &input, const Audio &decoded) {
    size_t bad = 0;
    // Compares only the length both have, so missing or extra samples do not count as bad; a
    // caller who cares must check the sizes.
    for (size_t i = 0; i < input.samples.size() && i < decoded.samples.size(); i++) {
        const int in = input.samples[i], out = decoded.samples[i];
        // The allowance grows with the level, as G.711's steps do: 32 around silence, 500 + 32 =
        // 532 for a sample of 8000.
        if (std::abs(out - in) > std::abs(in) / 16 + 32) bad++;
    }
    return bad;
}

// Sign changes along the samples: 880 a second for a 440 Hz tone.
inline size_t zeroCrossings(const std::vector<short> &samples) {
    // Zero counts as positive, so -1, 0, 1 is one crossing. Fewer than two samples give none.
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); i++)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) crossings++;
    return crossings;
}

}  // namespace tooltest
