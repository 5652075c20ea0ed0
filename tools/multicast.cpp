/*
 * Adds an IPv4 group membership to a socket the caller owns, turning host-order addresses into the
 * network order the kernel wants; a refusal becomes a network ToolError with the group and errno's
 * text.
 */
#include "multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "options.h"
#include "tool_error.h"

namespace qeltool {

void joinGroup(int fd, uint32_t group, uint32_t localAddress) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(group);
    membership.imr_interface.s_addr = htonl(localAddress);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        throw ToolError(Failure::Network,
                        "cannot join group " + Endpoint::ipv4(group, 0).hostText() + ": " + std::strerror(errno));
}

}  // namespace qeltool
