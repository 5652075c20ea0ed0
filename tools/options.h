// The command line: subcommands send, recv and demo and their options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "srtp_keys.h"

namespace qeltool {

// An IPv4 address and port, both in host order as the library takes them.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string text() const;
};

// Parses "HOST:PORT", resolving HOST to an IPv4 address; the port has to
// leave room for RTCP one above. Throws ToolError.
Endpoint parseEndpoint(const std::string &text);
// Parses a dotted IPv4 address. Throws ToolError.
uint32_t parseAddress(const std::string &text);
// 224.0.0.0 to 239.255.255.255.
bool isMulticast(uint32_t ip);
// The dotted form of a host-order address.
std::string addressText(uint32_t ip);

struct SendOptions {
    Endpoint destination;
    std::string wavPath;  // empty: a generated tone
    std::string codec = "pcmu";
    std::optional<uint8_t> payloadType;  // unset: the codec's static one
    uint32_t packetMs = 20;
    std::optional<uint32_t> ssrc;  // unset: a random one
    std::string sdpPath;
    uint8_t ttl = 1;  // multicast destinations only
    std::string dtmf;
    std::string cname;
    double durationSeconds = 0;  // 0: the whole file, or 10 s of tone
    uint16_t localPort = 0;      // 0: any free pair
    uint32_t bindAddress = 0;
    uint8_t dtmfPayloadType = 101;
    bool json = false;
    std::shared_ptr<const SrtpSetup> srtp;  // unset: plain RTP
};

struct RecvOptions {
    uint16_t port = 0;
    std::string outPath;
    double durationSeconds = 0;  // 0: until interrupted
    uint32_t jitterMs = 60;
    std::optional<uint32_t> group;  // a multicast group to join
    std::string cname;
    uint32_t bindAddress = 0;
    std::optional<Endpoint> peer;  // where reports go; learnt from the first report when unset
    uint8_t dtmfPayloadType = 101;
    bool json = false;
    std::shared_ptr<const SrtpSetup> srtp;  // unset: plain RTP
};

struct DemoOptions {
    double durationSeconds = 12;
    bool srtp = false;  // protected with keys of its own, never shown
};

struct Command {
    enum class Kind { Send, Recv, Demo } kind = Kind::Demo;
    SendOptions send;
    RecvOptions recv;
    DemoOptions demo;
};

// Parses the command line into command. Returns an exit status when the
// program is to stop at once (help, version, or a usage error already
// reported as one line on stderr).
std::optional<int> parseCommandLine(int argc, char **argv, Command &command);

// "user@host" for this machine, the default CNAME.
std::string defaultCname();

}  // namespace qeltool
