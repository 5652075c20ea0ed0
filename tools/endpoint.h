// Addresses as the user writes them and as the sockets take them: IPv4 and
// IPv6 literals and host names, with or without a port, parsed into one
// record that either family fits in.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qeltool {

// A UDP address of either family with its port; an unset one has family AF_UNSPEC.
class Endpoint {
public:
    Endpoint() = default;
    // The address of a sockaddr of family AF_INET or AF_INET6; an IPv4-mapped
    // IPv6 address is taken as the IPv4 one it carries. Anything else stays unset.
    explicit Endpoint(const sockaddr *address);
    explicit Endpoint(const sockaddr_storage &address) : Endpoint(reinterpret_cast<const sockaddr *>(&address)) {}
    // An IPv4 address and port in host order, as the library's IPv4 calls take them.
    static Endpoint ipv4(uint32_t address, uint16_t port);
    // The wildcard address of family (AF_INET or AF_INET6) on port.
    static Endpoint any(int family, uint16_t port);

    bool isSet() const { return storage_.ss_family != AF_UNSPEC; }
    int family() const { return storage_.ss_family; }
    uint16_t port() const;
    Endpoint withPort(uint16_t port) const;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage_); }
    socklen_t size() const;
    // The address in host order; 0 for an IPv6 one.
    uint32_t ipv4Address() const;
    bool isAny() const;
    bool isMulticast() const;
    // The same address, whatever the ports.
    bool sameHost(const Endpoint &other) const;
    bool operator==(const Endpoint &other) const { return sameHost(other) && port() == other.port(); }
    bool operator!=(const Endpoint &other) const { return !(*this == other); }

    // "127.0.0.1" or "::1".
    std::string hostText() const;
    // "127.0.0.1:5004" or "[::1]:5004".
    std::string text() const;

private:
    sockaddr_storage storage_{};
};

// What a port is for: an RTP port leaves room for its RTCP port one above.
enum class PortUse { Rtp, Any };

// A port number of text, 1 to 65535 (65534 for RTP). what names it in the
// message. Throws ToolError (usage).
uint16_t parsePort(const std::string &text, const std::string &what, PortUse use);

// Parses "HOST:PORT": an IPv4 literal, an IPv6 literal in brackets
// ("[::1]:5004") or a host name, resolved with getaddrinfo to its first
// address of family (AF_UNSPEC: either). what names the argument in the
// messages. Throws ToolError: usage for a malformed text, peer for a name
// that does not resolve.
Endpoint parseEndpoint(const std::string &text, PortUse use, const std::string &what = "destination",
                       int family = AF_UNSPEC);

// Parses a local address to bind: "HOST" (an IPv6 literal with or without
// brackets) or "HOST:PORT" as parseEndpoint takes it. The port is 0 when
// none is given, and then port is unset. Throws ToolError.
struct LocalAddress {
    Endpoint endpoint;
    std::optional<uint16_t> port;
};
LocalAddress parseLocalAddress(const std::string &text, PortUse use);

// Parses an address without a port: an IPv4 or IPv6 literal (brackets
// allowed) or a host name. what names the argument in the messages. Throws ToolError.
Endpoint parseHost(const std::string &text, const std::string &what, int family = AF_UNSPEC);

}  // namespace qeltool
