// Where send and recv bind and whom they talk to, decided from the address
// options as written: a port comes from one place only, and a local address
// of one family is not asked to talk to the other (but an IPv6 wildcard,
// dual stack, talks to IPv4 too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "endpoint.h"

namespace qeltool {

struct SendAddresses {
    Endpoint destination;
    Endpoint local;  // port 0: any free pair
};

// destination "HOST:PORT"; bind "" (the wildcard of the destination's
// family), "HOST" or "HOST:PORT"; localPort from --local-port when given.
// Throws ToolError.
SendAddresses sendAddresses(const std::string &destination, const std::string &bind,
                            std::optional<uint16_t> localPort);

struct RecvAddresses {
    Endpoint local;
    std::optional<Endpoint> group;
    std::optional<Endpoint> peer;
    std::optional<Endpoint> onlyFrom;
};

// port: the positional PORT ("" when absent); bind as for send; the others
// "" when not given. Without --bind the local address is IPv4's wildcard,
// or IPv6's (dual stack) when one of the others is IPv6. Throws ToolError.
RecvAddresses recvAddresses(const std::string &port, const std::string &bind, const std::string &group,
                            const std::string &peer, const std::string &onlyFrom);

}  // namespace qeltool
