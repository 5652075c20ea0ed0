// The host's own IPv4 addresses, as the system lists its interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/errno_status.h"
#include "core/fault.h"
#include "core/qel_core.h"

int32_t QelHostLocalGetAddress(int32_t *count, QelAddress *addresses) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::HostLocalGetAddress, &status)) return status;
    if (count == nullptr || *count < 0 || (*count > 0 && addresses == nullptr)) return QEL_ERROR_INVALID;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return QelErrnoStatus();
    int32_t stored = 0;
    for (const ifaddrs *entry = list; entry != nullptr && stored < *count; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto *inet = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        addresses[stored].ipv4.ip = ntohl(inet->sin_addr.s_addr);
        addresses[stored].port = 0;
        ++stored;
    }
    freeifaddrs(list);
    *count = stored;
    return 0;
}
