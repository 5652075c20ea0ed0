/*
 * Turns the address options of send and recv into endpoints that fit together, or throws a usage
 * error that says what to change. Both paths parse the local address first, because its family
 * decides how the other host names are resolved. They then settle the one port that may be given
 * in two places, fill in a wildcard address where --bind is absent, and last check that the local
 * socket can reach each remote address.
 */
#include "address_options.h"

#include <netinet/in.h>

#include "tool_error.h"

namespace qeltool {

namespace {

// A socket bound to local reaches remote: the same family, or IPv4 from the
// dual-stack IPv6 wildcard.
void checkReachable(const Endpoint &local, const Endpoint &remote, const std::string &what) {
    if (local.family() == remote.family()) return;
    if (local.family() == AF_INET6 && local.isAny() && remote.family() == AF_INET) return;
    throw ToolError(Failure::Usage, what + " " + remote.text() + " is " +
                                        (remote.family() == AF_INET6 ? "IPv6" : "IPv4") + " but the local address " +
                                        local.hostText() + " is not: --bind one of its family");
}

// The family to resolve host names in, to suit the local address: either for the dual-stack wildcard.
int resolvingFamily(const std::optional<LocalAddress> &local) {
    if (!local) return AF_UNSPEC;
    const Endpoint &address = local->endpoint;
    return address.family() == AF_INET6 && address.isAny() ? AF_UNSPEC : address.family();
}

// A port as an option gives it: -1 when it is not given.
constexpr int kNoPort = -1;

// Widened to int so that -1 lies outside the port range and an explicit 0 stays distinct from no
// port.
int portGiven(const std::optional<uint16_t> &port) { return port ? *port : kNoPort; }

// The port given twice must be the same.
uint16_t onePort(int first, const std::string &firstName, int second, const std::string &secondName) {
    // 5004 and 5006 are refused, 5004 twice is accepted, and one alone is taken as it is. With
    // neither the result is 0, which in a bind lets the system choose.
    if (first != kNoPort && second != kNoPort && first != second)
        throw ToolError(Failure::Usage, firstName + " " + std::to_string(first) + " and " + secondName + " " +
                                            std::to_string(second) + " disagree: give the port once");
    return static_cast<uint16_t>(first != kNoPort ? first : second != kNoPort ? second : 0);
}

}  // namespace

SendAddresses sendAddresses(const std::string &destination, const std::string &bind,
                            std::optional<uint16_t> localPort) {
    std::optional<LocalAddress> local;
    if (!bind.empty()) local = parseLocalAddress(bind, PortUse::Rtp);
    SendAddresses addresses;
    addresses.destination = parseEndpoint(destination, PortUse::Rtp, "destination", resolvingFamily(local));
    const uint16_t port =
        onePort(portGiven(localPort), "--local-port", local ? portGiven(local->port) : kNoPort, "--bind's port");
    // Without --bind the wildcard takes the destination's family, so the check below can fail only
    // for an address the user bound.
    addresses.local = (local ? local->endpoint : Endpoint::any(addresses.destination.family(), 0)).withPort(port);
    checkReachable(addresses.local, addresses.destination, "the destination");
    return addresses;
}

RecvAddresses recvAddresses(const std::string &port, const std::string &bind, const std::string &group,
                            const std::string &peer, const std::string &onlyFrom) {
    std::optional<LocalAddress> local;
    if (!bind.empty()) local = parseLocalAddress(bind, PortUse::Rtp);
    const int family = resolvingFamily(local);
    RecvAddresses addresses;
    if (!group.empty()) {
        addresses.group = parseHost(group, "group", family);
        // Checked after parsing, so a host name that resolves to a unicast address is refused as
        // well.
        if (!addresses.group->isMulticast())
            throw ToolError(Failure::Usage, "invalid group '" + group +
                                                "': expected 224.0.0.0 to 239.255.255.255, or an IPv6 one in ff00::/8");
    }
    if (!peer.empty()) addresses.peer = parseEndpoint(peer, PortUse::Any, "peer", family);
    if (!onlyFrom.empty()) addresses.onlyFrom = parseEndpoint(onlyFrom, PortUse::Any, "--only-from", family);

    const int positional = port.empty() ? kNoPort : parsePort(port, "port", PortUse::Rtp);
    const int bound = local ? portGiven(local->port) : kNoPort;
    // Unlike send, recv cannot leave the port to the system: the sender has to know it. This check
    // must come before onePort, which would turn two missing ports into 0.
    if (positional == kNoPort && bound == kNoPort)
        throw ToolError(Failure::Usage, "recv needs the RTP port: PORT, or --bind HOST:PORT");
    const uint16_t rtpPort = onePort(positional, "port", bound, "--bind's port");

    Endpoint address = local ? local->endpoint : Endpoint::any(AF_INET, 0);
    if (!local) {
        // One IPv6 address among the three is enough to switch to the IPv6 wildcard, which still
        // reaches the IPv4 ones; an IPv4 group with an IPv6 peer therefore passes the checks
        // below.
        for (const std::optional<Endpoint> *named : {&addresses.group, &addresses.peer, &addresses.onlyFrom})
            if (*named && (*named)->family() == AF_INET6) address = Endpoint::any(AF_INET6, 0);
    }
    addresses.local = address.withPort(rtpPort);
    if (addresses.group) checkReachable(addresses.local, *addresses.group, "the group");
    if (addresses.peer) checkReachable(addresses.local, *addresses.peer, "the peer");
    if (addresses.onlyFrom) checkReachable(addresses.local, *addresses.onlyFrom, "--only-from");
    return addresses;
}

}  // namespace qeltool
