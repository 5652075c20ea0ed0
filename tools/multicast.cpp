#include "multicast.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "tool_error.h"

namespace qeltool {

namespace {

bool isUdpSocketOn(int fd, uint16_t port) {
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_DGRAM) return false;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0 && local.sin_family == AF_INET &&
           ntohs(local.sin_port) == port;
}

}  // namespace

void setMulticastTtl(uint16_t localPort, uint8_t ttl) {
    DIR *descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        throw ToolError(Failure::Network, std::string("cannot list this process's sockets: ") + std::strerror(errno));
    int found = -1;
    for (dirent *entry = readdir(descriptors); entry != nullptr && found < 0; entry = readdir(descriptors)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && fd != dirfd(descriptors) && isUdpSocketOn(static_cast<int>(fd), localPort))
            found = static_cast<int>(fd);
    }
    closedir(descriptors);
    if (found < 0) throw ToolError(Failure::Network, "cannot find the socket of port " + std::to_string(localPort));
    const unsigned char value = ttl;
    if (setsockopt(found, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0)
        throw ToolError(Failure::Network, "cannot set the time to live on port " + std::to_string(localPort) + ": " +
                                              std::strerror(errno));
}

void joinGroup(int fd, uint32_t group, uint32_t localAddress) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(group);
    membership.imr_interface.s_addr = htonl(localAddress);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        throw ToolError(Failure::Network, "cannot join group " + addressText(group) + ": " + std::strerror(errno));
}

}  // namespace qeltool
