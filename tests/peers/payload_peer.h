// What the payload peer tests add to the shared peer fixture: an RTP
// session that sends our packets to 127.0.0.1, tshark's decoding of them
// as RTP, and gst-launch-1.0 run as a receiver of them.
#pragma once

#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "qelrtp.h"

namespace payload_peer {

// Our side: an RTP session on 127.0.0.1 sending to `port` there.
class RtpSender {
  public:
    explicit RtpSender(uint16_t port) {
        initStatus_ = rtpInitEx(peer::kLoopback);
        if (initStatus_ == 0) session_ = rtpOpen(0, 0, 0);
        if (session_ != nullptr) rtpSetRemoteAddress(session_, peer::kLoopback, port);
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

// A tshark capture of our RTP packets, decoded as RTP.
class RtpCapture : public peer::TsharkCapture {
  public:
    RtpCapture(peer::TempDir &dir, uint16_t port, int packets) : TsharkCapture(dir, port, packets, "rtp") {}

    // One row per packet with the given fields, separated by commas; extra
    // options such as payload-type preferences come first.
    std::vector<std::vector<std::string>> decode(const std::vector<std::string> &options,
                                                 const std::vector<std::string> &fields, std::string *failure) {
        std::vector<std::string> arguments(options);
        arguments.insert(arguments.end(), {"-T", "fields", "-E", "separator=,", "-E", "occurrence=f"});
        for (const std::string &field : fields) arguments.insert(arguments.end(), {"-e", field});
        int status = 0;
        const std::string out = read(arguments, &status);
        std::vector<std::vector<std::string>> rows;
        if (status != 0) {
            *failure = out;
            return rows;
        }
        for (const std::string &line : peer::lines(out)) rows.push_back(peer::split(line, ','));
        return rows;
    }

    // Every malformed-packet mark and every expert item of note level or
    // above that tshark reports for the capture, one line each.
    std::string complaints(const std::vector<std::string> &options) {
        std::vector<std::string> arguments(options);
        arguments.insert(arguments.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=;", "-e",
                                           "frame.number", "-e", "_ws.expert.message", "-e", "_ws.malformed",
                                           "_ws.malformed || _ws.expert.severity >= 4194304"});
        int status = 0;
        const std::string out = read(arguments, &status);
        return status == 0 ? out : "tshark failed: " + out;
    }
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
GstRun runGstReceiver(peer::TempDir &dir, uint16_t port, const std::vector<std::string> &pipeline,
                      const std::vector<std::string> &environment, Send send) {
    GstRun run;
    const std::string out = dir.file("gst.out");
    const std::string err = dir.file("gst.err");
    std::vector<std::string> argv = {peer::findTool("gst-launch-1.0")};
    argv.insert(argv.end(), pipeline.begin(), pipeline.end());
    peer::Child child(argv, 30, out, err, environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (child.started() && std::chrono::steady_clock::now() < deadline) {
        if (peer::portTaken(port) && peer::readFile(out).find("Setting pipeline to PLAYING") != std::string::npos) {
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
    run.out = peer::readFile(out);
    run.err = peer::readFile(err);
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
