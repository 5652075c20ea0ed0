// Running an independent peer tool (tshark, gst-launch-1.0) as a child
// process, for every peer test: no shell, every child under `timeout -k`,
// its output in files of a private temporary directory, and loopback ports
// found free at run time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace peer {

constexpr uint32_t kLoopback = 0x7F000001;

// The full path of a tool on PATH, or empty.
inline std::string findTool(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Fails the test, with what to install, when a peer tool is missing.
#define PEER_REQUIRE_TOOL(name, package)                                                                 \
    do {                                                                                                 \
        if (::peer::findTool(name).empty())                                                              \
            FAIL() << "peer tool '" << (name) << "' not found on PATH: install the Debian package(s) "   \
                   << (package) << " (scripts/install-deps.sh does)";                                    \
    } while (0)

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of `text` that are not empty.
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// The fields of `line`; a trailing separator ends with an empty field.
inline std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::stringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// A private directory for one test's files, removed with them.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/qelrtp-peer-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        // Only the files this test wrote live here.
        for (const std::string &file : files_) ::unlink(file.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    bool valid() const { return !path_.empty(); }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// A UDP port on 127.0.0.1 that is free at this moment.
inline uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
    ::close(fd);
    return ntohs(local.sin_port);
}

// True once some other socket holds `port` on 127.0.0.1 (a peer that has
// bound it is ready to receive).
inline bool portTaken(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0;
    ::close(fd);
    return taken;
}

// A bound socket that receives our datagrams while tshark watches, so the
// port is ours for the whole test.
class UdpSink {
  public:
    UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~UdpSink() { ::close(fd_); }
    UdpSink(const UdpSink &) = delete;
    UdpSink &operator=(const UdpSink &) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_;
    uint16_t port_ = 0;
};

// One child: `timeout -k 2 -s INT <seconds> <argv...>`, stdout and stderr to
// files, extra environment entries added to ours. Spawned rather than
// forked, as the test process runs threads of its own.
class Child {
  public:
    Child(const std::vector<std::string> &argv, int seconds, const std::string &stdoutPath,
          const std::string &stderrPath, const std::vector<std::string> &environment = {}) {
        std::vector<std::string> full = {findTool("timeout"), "-k", "2", "-s", "INT", std::to_string(seconds)};
        full.insert(full.end(), argv.begin(), argv.end());
        std::vector<char *> args;
        for (std::string &arg : full) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> envStrings(environment);
        for (char **entry = environ; *entry != nullptr; ++entry) envStrings.emplace_back(*entry);
        std::vector<char *> env;
        for (std::string &entry : envStrings) env.push_back(entry.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait(5);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }
    // Asks the child to finish; the timeout wrapper passes SIGINT on.
    void interrupt() {
        if (pid_ > 0 && !waited_) ::kill(pid_, SIGINT);
    }
    // The exit status, or -1 while the child still runs after `seconds`
    // (or never started).
    int wait(int seconds) {
        if (waited_ || pid_ <= 0) return status_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    bool waited_ = false;
    int status_ = -1;
};

// Waits, bounded, until `path` contains `text`.
inline bool waitForText(const std::string &path, const std::string &text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Runs a tool to the end and gives its standard output; *status is its exit
// status, and its standard error is appended when that is not 0.
inline std::string runToEnd(const std::vector<std::string> &argv, int seconds, TempDir &dir, const std::string &name,
                            int *status) {
    const std::string out = dir.file(name + ".out");
    const std::string err = dir.file(name + ".err");
    Child child(argv, seconds, out, err);
    *status = child.started() ? child.wait(seconds + 5) : -1;
    return readFile(out) + (*status != 0 ? "\n[stderr] " + readFile(err) : std::string());
}

// A tshark capture on the loopback interface of `packets` UDP datagrams to
// `port`, written to a file and read afterwards with that port decoded as
// `protocol` ("rtp", "rtcp").
class TsharkCapture {
  public:
    TsharkCapture(TempDir &dir, uint16_t port, int packets, std::string protocol)
        : dir_(dir), port_(port), protocol_(std::move(protocol)), pcap_(dir.file("capture.pcap")),
          err_(dir.file("capture.err")),
          child_({findTool("tshark"), "-q", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-c",
                  std::to_string(packets), "-a", "duration:20", "-w", pcap_},
                 25, dir.file("capture.out"), err_) {}

    // True once dumpcap listens; packets sent before that are lost.
    bool ready() {
        if (!child_.started() || !waitForText(err_, "Capturing on", 15)) return false;
        // dumpcap says so a moment before its filter is in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return true;
    }

    // Waits for the capture to end after the last packet was sent.
    bool finish() { return child_.wait(25) == 0; }
    std::string errors() const { return readFile(err_); }

    // Runs `tshark -r <capture> -d udp.port==<port>,<protocol> <arguments>`
    // to the end and gives its standard output, as runToEnd does.
    std::string read(const std::vector<std::string> &arguments, int *status) {
        std::vector<std::string> argv = {findTool("tshark"), "-r", pcap_, "-d",
                                         "udp.port==" + std::to_string(port_) + "," + protocol_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runToEnd(argv, 20, dir_, "read" + std::to_string(++reads_), status);
    }

    // Every frame's `fields`, each field to its values in packet order
    // (tshark -T fields, all occurrences).
    std::vector<std::map<std::string, std::vector<std::string>>> fieldsOfFrames(const std::vector<std::string> &fields) {
        std::vector<std::string> arguments = {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E",
                                              "aggregator=;"};
        for (const std::string &field : fields) {
            arguments.push_back("-e");
            arguments.push_back(field);
        }
        int status = -1;
        const std::string out = read(arguments, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::map<std::string, std::vector<std::string>>> frames;
        for (const std::string &line : split(out, '\n')) {
            if (line.empty() || line.rfind("[stderr]", 0) == 0) continue;
            const std::vector<std::string> columns = split(line, '|');
            if (columns.size() != fields.size()) continue;
            std::map<std::string, std::vector<std::string>> frame;
            for (size_t i = 0; i < fields.size(); ++i)
                frame[fields[i]] = columns[i].empty() ? std::vector<std::string>{} : split(columns[i], ';');
            frames.push_back(frame);
        }
        return frames;
    }

    // The frames tshark finds malformed or notes an error-level expert item
    // on, one line each (frame, severity, message); empty when none.
    std::string flaggedFrames(int *status) {
        return read({"-T", "fields", "-e", "frame.number", "-e", "_ws.expert.severity", "-e", "_ws.expert.message",
                     "_ws.malformed || _ws.expert.severity >= 8388608"},
                    status);
    }

  private:
    TempDir &dir_;
    uint16_t port_;
    std::string protocol_;
    std::string pcap_;
    std::string err_;
    Child child_;
    int reads_ = 0;
};

}  // namespace peer
