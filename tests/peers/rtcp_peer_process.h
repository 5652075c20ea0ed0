// Running an independent peer tool (tshark, gst-launch-1.0) as a child
// process for the RTCP peer tests: no shell, every child under
// `timeout -k`, its output in files of a private temporary directory, and
// free loopback ports found at run time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rtcppeer {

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

// Fails the test with a clear message when a peer tool is missing.
#define REQUIRE_TOOL(name, package)                                                                       \
    do {                                                                                                  \
        if (::rtcppeer::findTool(name).empty())                                                           \
            FAIL() << "peer tool '" << (name) << "' not found on PATH: install the Debian package(s) "    \
                   << (package) << " (scripts/install-deps.sh does)";                                     \
    } while (0)

// A private directory for a test's files, removed with what it holds.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qelrtp-peer-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (path_.empty()) return;
        // Only the files this test wrote live here.
        for (const std::string &file : files_) ::unlink((path_ + "/" + file).c_str());
        ::rmdir(path_.c_str());
    }
    std::string file(const std::string &name) {
        files_.push_back(name);
        return path_ + "/" + name;
    }
    bool valid() const { return !path_.empty(); }

private:
    std::string path_;
    std::vector<std::string> files_;
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

// One child: `timeout -k 2 -s INT <seconds> <argv...>`, stdout and stderr to files.
class Child {
public:
    Child(const std::vector<std::string> &argv, int seconds, const std::string &stdoutPath,
          const std::string &stderrPath) {
        std::vector<std::string> full = {findTool("timeout"), "-k", "2", "-s", "INT", std::to_string(seconds)};
        full.insert(full.end(), argv.begin(), argv.end());
        std::vector<char *> args;
        for (std::string &arg : full) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                _exit(126);
            ::execv(args[0], args.data());
            _exit(127);
        }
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
    // Asks the child to finish (the timeout wrapper passes SIGINT on).
    void interrupt() {
        if (pid_ > 0 && !waited_) ::kill(pid_, SIGINT);
    }
    // The exit status, or -1 when the child is still running after `seconds`.
    int wait(int seconds) {
        if (waited_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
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

// Waits (bounded) until `path` contains `text`.
inline bool waitForText(const std::string &path, const std::string &text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Runs a tool to completion and gives its standard output.
inline std::string runToCompletion(const std::vector<std::string> &argv, int seconds, TempDir &dir,
                                   const std::string &name, int *status) {
    const std::string out = dir.file(name + ".out");
    const std::string err = dir.file(name + ".err");
    Child child(argv, seconds, out, err);
    *status = child.wait(seconds + 5);
    return readFile(out) + (*status != 0 ? "\n[stderr] " + readFile(err) : std::string());
}

}  // namespace rtcppeer
