#include "options.h"

#include <qelrtp.h>

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "dtmf.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr double kLongestRunSeconds = 24 * 3600;

uint16_t parsePort(const std::string &text, const std::string &what) {
    try {
        size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 10);
        if (used == text.size() && value >= 1 && value <= 65535) return static_cast<uint16_t>(value);
    } catch (const std::exception &) {
    }
    throw ToolError("invalid " + what + " '" + text + "': expected a number from 1 to 65535");
}

// An SDES item holds at most 255 bytes of text.
void checkCname(const std::string &cname) {
    if (cname.size() > 255) throw ToolError("invalid CNAME: longer than 255 characters");
}

}  // namespace

std::string Endpoint::text() const {
    in_addr address{};
    address.s_addr = htonl(ip);
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port);
}

uint32_t parseAddress(const std::string &text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw ToolError("invalid address '" + text + "': expected an IPv4 address such as 127.0.0.1");
    return ntohl(address.s_addr);
}

Endpoint parseEndpoint(const std::string &text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw ToolError("invalid destination '" + text + "': expected HOST:PORT");
    const std::string host = text.substr(0, colon);
    Endpoint endpoint;
    endpoint.port = parsePort(text.substr(colon + 1), "port");

    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        endpoint.ip = ntohl(literal.s_addr);
        return endpoint;
    }
    // Refuse what cannot be a host name before asking the resolver about it.
    const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                       std::string::npos)
        throw ToolError("invalid host '" + host + "': expected an IPv4 address or a host name");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr)
        throw ToolError("cannot resolve host '" + host + "': " + gai_strerror(error));
    endpoint.ip = ntohl(reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return endpoint;
}

std::string defaultCname() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
    const passwd *user = getpwuid(getuid());
    return std::string(user != nullptr ? user->pw_name : "qelrtp") + "@" + host;
}

std::optional<int> parseCommandLine(int argc, char **argv, Command &command) {
    CLI::App app{"qelrtp: send and receive RTP audio with RTCP reports"};
    app.set_version_flag("--version", std::string("qelrtp ") + rtpGetVersion());
    app.require_subcommand(1);

    std::string destination, bind, peer;
    int dtmfPayloadType = 101;

    CLI::App *send = app.add_subcommand("send", "stream a WAV file or a tone as 20 ms RTP packets, RTCP on PORT+1");
    send->add_option("destination", destination, "HOST:PORT of the receiver's RTP port")->required();
    send->add_option("file", command.send.wavPath, "WAV (or any sound) file; a 440 Hz tone when absent");
    send->add_option("--codec", command.send.codec, "pcmu, pcma or g722")
        ->check(CLI::IsMember({"pcmu", "pcma", "g722"}));
    send->add_option("--dtmf", command.send.dtmf, "DTMF digits to send as RFC 2833 events (0-9 * # A-D)");
    send->add_option("--cname", command.send.cname, "RTCP CNAME (default user@host)");
    send->add_option("--duration", command.send.durationSeconds, "seconds to send (default: the file, or 10 s)")
        ->check(CLI::Range(0.0, kLongestRunSeconds));
    send->add_option("--local-port", command.send.localPort, "local RTP port; RTCP is the next one up (default any)");
    send->add_option("--bind", bind, "local IPv4 address to bind (default any)");
    send->add_option("--dtmf-pt", dtmfPayloadType, "payload type of telephone events")->check(CLI::Range(96, 127));
    send->add_flag("--json", command.send.json, "one JSON object per report period instead of the status line");

    std::string port;
    CLI::App *recv = app.add_subcommand("recv", "receive RTP on PORT and RTCP on PORT+1, decode into a WAV file");
    recv->add_option("port", port, "local RTP port (RTCP on the next one up)")->required();
    recv->add_option("--out", command.recv.outPath, "WAV file to write the decoded audio to");
    recv->add_option("--duration", command.recv.durationSeconds, "seconds to receive (default: until interrupted)")
        ->check(CLI::Range(0.0, kLongestRunSeconds));
    recv->add_option("--cname", command.recv.cname, "RTCP CNAME (default user@host)");
    recv->add_option("--bind", bind, "local IPv4 address to bind (default any)");
    recv->add_option("--peer", peer, "HOST:PORT to send reports to (default: where the sender's reports come from)");
    recv->add_option("--dtmf-pt", dtmfPayloadType, "payload type of telephone events")->check(CLI::Range(96, 127));
    recv->add_flag("--json", command.recv.json, "one JSON object per report period instead of the status line");

    CLI::App *demo = app.add_subcommand("demo", "a sender and a receiver in this process on 127.0.0.1");
    demo->add_option("--duration", command.demo.durationSeconds, "seconds to run (default 12: two report periods)")
        ->check(CLI::Range(1.0, 600.0));

    try {
        const std::string first = argc > 1 ? argv[1] : "";
        if (!first.empty() && first[0] != '-' && first != "send" && first != "recv" && first != "demo")
            throw ToolError(std::string("unknown command '") + argv[1] + "': expected send, recv or demo");
        app.parse(argc, argv);
        if (send->parsed()) {
            command.kind = Command::Kind::Send;
            command.send.destination = parseEndpoint(destination);
            if (const auto bad = firstInvalidDigit(command.send.dtmf))
                throw ToolError(std::string("invalid DTMF digit '") + *bad + "': expected 0-9, *, #, A-D");
            if (command.send.localPort == 65535) throw ToolError("invalid local port 65535: RTCP needs the next one up");
            if (!bind.empty()) command.send.bindAddress = parseAddress(bind);
            if (command.send.cname.empty()) command.send.cname = defaultCname();
            checkCname(command.send.cname);
            command.send.dtmfPayloadType = static_cast<uint8_t>(dtmfPayloadType);
        } else if (recv->parsed()) {
            command.kind = Command::Kind::Recv;
            command.recv.port = parsePort(port, "port");
            if (command.recv.port == 65535) throw ToolError("invalid port 65535: RTCP needs the next one up");
            if (!bind.empty()) command.recv.bindAddress = parseAddress(bind);
            if (!peer.empty()) command.recv.peer = parseEndpoint(peer);
            if (command.recv.cname.empty()) command.recv.cname = defaultCname();
            checkCname(command.recv.cname);
            command.recv.dtmfPayloadType = static_cast<uint8_t>(dtmfPayloadType);
        } else {
            command.kind = Command::Kind::Demo;
        }
    } catch (const CLI::CallForHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion &version) {
        return app.exit(version);
    } catch (const CLI::ParseError &error) {
        std::cerr << "qelrtp: " << error.what() << " (see qelrtp --help)\n";
        return error.get_exit_code() != 0 ? error.get_exit_code() : 2;
    } catch (const ToolError &error) {
        std::cerr << "qelrtp: " << error.what() << "\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace qeltool
