// The command line: subcommands send, recv and demo and their options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "endpoint.h"
#include "srtp_keys.h"

namespace qeltool {

struct SendOptions {
    Endpoint destination;
    Endpoint local;  // the address and RTP port to bind; port 0: any free pair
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
    uint8_t dtmfPayloadType = 101;
    bool json = false;
    std::shared_ptr<const SrtpSetup> srtp;  // unset: plain RTP
};

struct RecvOptions {
    Endpoint local;  // the address and RTP port to bind; port 0: any free pair
    std::string outPath;
    double durationSeconds = 0;  // 0: until interrupted
    uint32_t jitterMs = 60;
    std::optional<Endpoint> group;  // a multicast group to join
    std::string cname;
    std::optional<Endpoint> peer;  // where reports go; learnt from the first report when unset
    // The source policy: RTP from onlyFrom alone, or latched on the first
    // stream heard; neither: from anyone.
    std::optional<Endpoint> onlyFrom;
    bool latch = false;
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
