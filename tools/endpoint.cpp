/*
 * Turns address text into socket addresses and back. Text with a port is split by splitPort, its
 * number is checked by parsePort, and its host goes to resolveHost, which tries literals before it
 * asks the resolver. The public parsers differ in whether a port is wanted and in which failure an
 * unresolved name counts as. Raw addresses enter through the sockaddr constructor, which reduces
 * IPv4-mapped IPv6 to plain IPv4, so that one host has one form when compared. Addresses and ports
 * stay in network byte order in storage_ and are converted on the way in and out.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "tool_error.h"

namespace qeltool {

namespace {

// Neither cast checks the family, so callers test family() first.
const sockaddr_in &asIpv4(const sockaddr_storage &storage) { return reinterpret_cast<const sockaddr_in &>(storage); }
const sockaddr_in6 &asIpv6(const sockaddr_storage &storage) {
    return reinterpret_cast<const sockaddr_in6 &>(storage);
}

constexpr const char *kHostForms = "expected an IPv4 address, an IPv6 address or a host name";

// The first address of family that getaddrinfo gives for host, numeric only
// when numeric is set; unset when there is none.
Endpoint lookUp(const std::string &host, int family, bool numeric, std::string &error) {
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST makes a malformed literal fail at once instead of going out as a name query.
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        error = gai_strerror(status);
        return Endpoint();
    }
    Endpoint first;
    for (const addrinfo *entry = found; entry != nullptr && !first.isSet(); entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) first = Endpoint(entry->ai_addr);
    }
    // first holds its own copy of the address, so the list can go.
    freeaddrinfo(found);
    if (!first.isSet()) error = "no IPv4 or IPv6 address";
    return first;
}

// host as written, without a port: "[v6]", a bare IPv6 literal, an IPv4
// literal or a host name. hostWhat names it in the messages; a name that
// does not resolve is a failure of kind unresolved.
Endpoint resolveHost(const std::string &host, const std::string &hostWhat, int family, Failure unresolved) {
    std::string error;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // getaddrinfo, unlike inet_pton, also takes a zone such as fe80::1%eth0 and fills in the
        // scope id.
        const Endpoint literal = lookUp(host.substr(1, host.size() - 2), AF_INET6, true, error);
        if (!literal.isSet())
            throw ToolError(Failure::Usage, "invalid " + hostWhat + " '" + host + "': expected an IPv6 address in brackets");
        return literal;
    }
    // Neither an IPv4 address nor a host name contains a colon, so what fails here is a usage
    // error and no name is looked up.
    if (host.find(':') != std::string::npos) {
        const Endpoint literal = lookUp(host, AF_INET6, true, error);
        if (!literal.isSet()) throw ToolError(Failure::Usage, "invalid " + hostWhat + " '" + host + "': " + kHostForms);
        return literal;
    }
    in_addr ipv4{};
    // A literal is taken whatever family asks for; family narrows only the lookup of names. The
    // caller has to compare families itself.
    if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1) return Endpoint::ipv4(ntohl(ipv4.s_addr), 0);
    // Refuse what cannot be a host name before asking the resolver about it.
    const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    if (host.empty() || numeric ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
        throw ToolError(Failure::Usage, "invalid " + hostWhat + " '" + host + "': " + kHostForms);
    const Endpoint named = lookUp(host, family, false, error);
    if (!named.isSet()) throw ToolError(unresolved, "cannot resolve host '" + host + "': " + error);
    return named;
}

// Splits "HOST:PORT" and "[V6]:PORT" into host and port texts; false when there is no port.
bool splitPort(const std::string &text, std::string &host, std::string &port) {
    // "[::1]:5004" gives "[::1]" and "5004". The brackets stay on the host so that resolveHost
    // knows it for an IPv6 literal.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(0, close + 1);
        port = text.substr(close + 2);
        return true;
    }
    const size_t colon = text.rfind(':');
    // A leading colon means there is no host, so ":5004" is refused. That leaves host non-empty on
    // success, which parseWithPort relies on when it looks at its first character.
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

Endpoint parseWithPort(const std::string &text, PortUse use, const std::string &what, const std::string &hostWhat,
                       int family, Failure unresolved, bool zeroPort) {
    std::string host, port;
    if (!splitPort(text, host, port))
        throw ToolError(Failure::Usage, "invalid " + what + " '" + text + "': expected HOST:PORT, or [IPV6]:PORT");
    // The split at the last colon turns "::1:5004" into "::1" and "5004", but the whole text is
    // also a valid address. It is refused rather than guessed at.
    if (host.front() != '[' && host.find(':') != std::string::npos)
        throw ToolError(Failure::Usage, "invalid " + what + " '" + text +
                                            "': an IPv6 address with a port goes in brackets, such as [::1]:5004");
    // The port is checked before the host, so a bad number fails without a name lookup. Only the
    // exact text "0" passes as zero, and only with zeroPort; "00" goes to parsePort and is
    // refused.
    const uint16_t number = zeroPort && port == "0" ? 0 : parsePort(port, "port", use);
    return resolveHost(host, hostWhat, family, unresolved).withPort(number);
}

}  // namespace

// A null pointer or a family other than IPv4 and IPv6 copies nothing. The pointer must lead to a
// whole sockaddr_in or sockaddr_in6, as its family says.
Endpoint::Endpoint(const sockaddr *address) {
    if (address == nullptr) return;
    if (address->sa_family == AF_INET) {
        std::memcpy(&storage_, address, sizeof(sockaddr_in));
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, address, sizeof ipv6);
        if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
            uint32_t carried = 0;
            // The last four of the 16 bytes are the IPv4 address in network order. The endpoint
            // made from them is AF_INET, so the constructor does not come back to this branch.
            std::memcpy(&carried, ipv6.sin6_addr.s6_addr + 12, sizeof carried);
            *this = Endpoint::ipv4(ntohl(carried), ntohs(ipv6.sin6_port));
        } else {
            std::memcpy(&storage_, &ipv6, sizeof ipv6);
        }
    }
}

Endpoint Endpoint::ipv4(uint32_t address, uint16_t port) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(address);
    ipv4.sin_port = htons(port);
    return Endpoint(reinterpret_cast<const sockaddr *>(&ipv4));
}

Endpoint Endpoint::any(int family, uint16_t port) {
    // AF_UNSPEC gives the IPv4 wildcard as well.
    if (family != AF_INET6) return ipv4(0, port);
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = in6addr_any;
    ipv6.sin6_port = htons(port);
    return Endpoint(reinterpret_cast<const sockaddr *>(&ipv6));
}

uint16_t Endpoint::port() const {
    if (family() == AF_INET) return ntohs(asIpv4(storage_).sin_port);
    if (family() == AF_INET6) return ntohs(asIpv6(storage_).sin6_port);
    return 0;
}

// The rest of the address, including an IPv6 scope id, is kept; an endpoint of neither family
// comes back unchanged.
Endpoint Endpoint::withPort(uint16_t port) const {
    Endpoint copy = *this;
    if (family() == AF_INET) reinterpret_cast<sockaddr_in &>(copy.storage_).sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6 &>(copy.storage_).sin6_port = htons(port);
    return copy;
}

// The length that goes with the family, not that of the whole storage, as some systems refuse a
// socket address of the wrong length.
socklen_t Endpoint::size() const {
    if (family() == AF_INET) return sizeof(sockaddr_in);
    if (family() == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

uint32_t Endpoint::ipv4Address() const { return family() == AF_INET ? ntohl(asIpv4(storage_).sin_addr.s_addr) : 0; }

bool Endpoint::isAny() const {
    if (family() == AF_INET) return asIpv4(storage_).sin_addr.s_addr == htonl(INADDR_ANY);
    return family() == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&asIpv6(storage_).sin6_addr);
}

bool Endpoint::isMulticast() const {
    if (family() == AF_INET) return (ipv4Address() >> 28) == 0xE;
    return family() == AF_INET6 && IN6_IS_ADDR_MULTICAST(&asIpv6(storage_).sin6_addr);
}

// Ports are left out of the comparison. Two endpoints of the same family that is neither IPv4 nor
// IPv6 count as equal.
bool Endpoint::sameHost(const Endpoint &other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) return ipv4Address() == other.ipv4Address();
    if (family() != AF_INET6) return true;
    const sockaddr_in6 &mine = asIpv6(storage_), &theirs = asIpv6(other.storage_);
    // The same link-local address can exist on two interfaces and mean two hosts, so the scope
    // must match too.
    return IN6_ARE_ADDR_EQUAL(&mine.sin6_addr, &theirs.sin6_addr) && mine.sin6_scope_id == theirs.sin6_scope_id;
}

std::string Endpoint::hostText() const {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &asIpv4(storage_).sin_addr, text, sizeof text);
        return text;
    }
    if (family() != AF_INET6) return "-";
    const sockaddr_in6 &ipv6 = asIpv6(storage_);
    inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text);
    std::string result = text;
    char interface[IF_NAMESIZE] = {};
    // The zone is given by interface name, or by number when the interface has no name any more,
    // as in fe80::1%3.
    if (ipv6.sin6_scope_id != 0)
        result += "%" + (if_indextoname(ipv6.sin6_scope_id, interface) != nullptr ? std::string(interface)
                                                                                 : std::to_string(ipv6.sin6_scope_id));
    return result;
}

std::string Endpoint::text() const {
    // this-> is needed because the string being declared hides the method of the same name.
    const std::string port = ":" + std::to_string(this->port());
    return family() == AF_INET6 ? "[" + hostText() + "]" + port : hostText() + port;
}

uint16_t parsePort(const std::string &text, const std::string &what, PortUse use) {
    try {
        size_t used = 0;
        // stoul stops at the first character that is not a digit, so used is compared with the
        // length to refuse "5004x". It also accepts signs and wraps negative numbers round, which
        // could land in range, hence the test of the first character.
        const unsigned long value = std::stoul(text, &used, 10);
        if (used == text.size() && value == 65535 && use == PortUse::Rtp)
            throw ToolError(Failure::Usage, "invalid " + what + " 65535: RTCP needs the next one up");
        if (used == text.size() && value >= 1 && value <= 65535 && text[0] != '-' && text[0] != '+')
            return static_cast<uint16_t>(value);
    } catch (const std::logic_error &) {
    }
    // Reached for values out of range and, through the catch, for text that stoul finds no number
    // in or that overflows it. Both of its exceptions derive from std::logic_error.
    throw ToolError(Failure::Usage, "invalid " + what + " '" + text + "': expected a number from 1 to " +
                                        (use == PortUse::Rtp ? "65534" : "65535"));
}

Endpoint parseEndpoint(const std::string &text, PortUse use, const std::string &what, int family) {
    // A name that does not resolve counts as Failure::Peer here, against Failure::Network for
    // local addresses, and port 0 is refused.
    return parseWithPort(text, use, what, "host", family, Failure::Peer, false);
}

LocalAddress parseLocalAddress(const std::string &text, PortUse use) {
    std::string host, port;
    // A bare IPv6 literal has colons of its own: a port needs the brackets.
    in6_addr ipv6{};
    // The whole text is tried as IPv6 first, since splitPort would cut "::1" into ":" and "1".
    if (inet_pton(AF_INET6, text.c_str(), &ipv6) == 1 || !splitPort(text, host, port))
        return LocalAddress{parseHost(text, "address"), std::nullopt};
    const Endpoint endpoint = parseWithPort(text, use, "address", "address", AF_UNSPEC, Failure::Network, true);
    // A written port of 0 is returned as 0 and not as nothing, so the caller can tell "HOST:0"
    // from "HOST".
    return LocalAddress{endpoint, endpoint.port()};
}

Endpoint parseHost(const std::string &text, const std::string &what, int family) {
    return resolveHost(text, what, family, Failure::Network);
}

}  // namespace qeltool
