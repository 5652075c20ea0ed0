// What the payload peer tests share: an RTP session that sends our packets
// to 127.0.0.1, the independent tools (tshark, gst-launch-1.0) run as child
// processes under `timeout -k` with no shell, their output in files of a
// private temporary directory, and loopback ports found free at run time.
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

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qelrtp.h"

extern char **environ;

namespace payload_peer {

constexpr uint32_t kLoopback = 0x7F000001;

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
#define PAYLOAD_PEER_REQUIRE_TOOL(name, package)                                                         \
    do {                                                                                                 \
        if (::payload_peer::findTool(name).empty())                                                      \
            FAIL() << "peer tool '" << (name) << "' not found on PATH: install the Debian package(s) "   \
                   << (package) << " (scripts/install-deps.sh does)";                                    \
    } while (0)

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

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
        char pattern[] = "/tmp/qelrtp-payload-peer-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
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
// files, extra environment entries added to ours.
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
    // The exit status, or -1 while the child still runs after `seconds`.
    int wait(int seconds) {
        if (waited_) return status_;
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

// Our side: an RTP session on 127.0.0.1 sending to `port` there.
class RtpSender {
  public:
    explicit RtpSender(uint16_t port) {
        initStatus_ = rtpInitEx(kLoopback);
        if (initStatus_ == 0) session_ = rtpOpen(0, 0, 0);
        if (session_ != nullptr) rtpSetRemoteAddress(session_, kLoopback, port);
    }
    ~RtpSender() {
        if (session_ != nullptr) rtpClose(session_);
        if (initStatus_ == 0) rtpEnd();
    }
    RtpSender(const RtpSender &) = delete;
    RtpSender &operator=(const RtpSender &) = delete;
    bool ready() const { return session_ != nullptr; }
    RtpSessionHandle session() const { return session_; }

    // Sends what a packer left in `buffer` from info.dataOffset up to `end`.
    int32_t send(uint8_t *buffer, int32_t end, RtpPacketInfo &info) { return rtpWrite(session_, buffer, end, &info); }

  private:
    int32_t initStatus_ = -1;
    RtpSessionHandle session_ = nullptr;
};

// A tshark capture on the loopback interface of `packets` UDP datagrams to
// `port`, written to a file and decoded afterwards.
class TsharkCapture {
  public:
    TsharkCapture(TempDir &dir, uint16_t port, int packets)
        : dir_(dir), port_(port), pcap_(dir.file("capture.pcap")), err_(dir.file("capture.err")),
          child_({findTool("tshark"), "-q", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-c",
                  std::to_string(packets), "-a", "duration:20", "-w", pcap_},
                 25, dir.file("capture.out"), err_) {}

    // True once dumpcap listens; packets sent before that are lost.
    bool ready() {
        if (!child_.started() || !waitForText(err_, "Capturing on", 15)) return false;
        // dumpcap says so a moment before its filter is in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }

    // Waits for the capture to end after the last packet was sent.
    bool finish() { return child_.wait(25) == 0; }
    std::string errors() const { return readFile(err_); }

    // One row per packet with the given fields, separated by commas; extra
    // options such as payload-type preferences come first.
    std::vector<std::vector<std::string>> decode(const std::vector<std::string> &options,
                                                 const std::vector<std::string> &fields, std::string *failure) {
        std::vector<std::string> argv = {findTool("tshark"), "-r", pcap_, "-d",
                                         "udp.port==" + std::to_string(port_) + ",rtp"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-T", "fields", "-E", "separator=,", "-E", "occurrence=f"});
        for (const std::string &field : fields) argv.insert(argv.end(), {"-e", field});
        int status = 0;
        const std::string out = runToEnd(argv, 20, dir_, "decode" + std::to_string(++decodes_), &status);
        std::vector<std::vector<std::string>> rows;
        if (status != 0) {
            *failure = out;
            return rows;
        }
        for (const std::string &line : lines(out)) rows.push_back(split(line, ','));
        return rows;
    }

    // Every malformed-packet mark and every expert item of note level or
    // above that tshark reports for the capture, one line each.
    std::string complaints(const std::vector<std::string> &options) {
        std::vector<std::string> argv = {findTool("tshark"), "-r", pcap_, "-d",
                                         "udp.port==" + std::to_string(port_) + ",rtp"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=;", "-e", "frame.number",
                                 "-e", "_ws.expert.message", "-e", "_ws.malformed",
                                 "_ws.malformed || _ws.expert.severity >= 4194304"});
        int status = 0;
        const std::string out = runToEnd(argv, 20, dir_, "expert", &status);
        return status == 0 ? out : "tshark failed: " + out;
    }

  private:
    TempDir &dir_;
    uint16_t port_;
    std::string pcap_;
    std::string err_;
    Child child_;
    int decodes_ = 0;
};

// The bytes of a hex dump such as tshark's udp.payload, colons or not.
inline std::vector<uint8_t> hexBytes(const std::string &hex) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    for (size_t k = 0; k + 1 < digits.size(); k += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
    }
    return bytes;
}

// Runs gst-launch-1.0 with `pipeline` (one argument per element word),
// waits until its udpsrc has bound `port`, and after `send` lets it drain,
// interrupts it and gives what it printed.
struct GstRun {
    std::string out;
    std::string err;
    int status = -1;
    bool listened = false;
};

template <typename Send>
GstRun runGstReceiver(TempDir &dir, uint16_t port, const std::vector<std::string> &pipeline,
                      const std::vector<std::string> &environment, Send send) {
    GstRun run;
    const std::string out = dir.file("gst.out");
    const std::string err = dir.file("gst.err");
    std::vector<std::string> argv = {findTool("gst-launch-1.0")};
    argv.insert(argv.end(), pipeline.begin(), pipeline.end());
    Child child(argv, 30, out, err, environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (child.started() && std::chrono::steady_clock::now() < deadline) {
        if (portTaken(port) && readFile(out).find("Setting pipeline to PLAYING") != std::string::npos) {
            run.listened = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (run.listened) {
        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    child.interrupt();
    run.status = child.wait(15);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// Every match of `pattern` in `text`, as its captured groups.
inline std::vector<std::vector<std::string>> matches(const std::string &text, const std::string &pattern) {
    std::vector<std::vector<std::string>> result;
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
        std::vector<std::string> groups;
        for (size_t k = 1; k < it->size(); ++k) groups.push_back((*it)[k].str());
        result.push_back(groups);
    }
    return result;
}

}  // namespace payload_peer
