// The host's own IPv4 and IPv6 addresses, as the system lists its interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/errno_status.h"
#include "core/fault.h"
#include "core/qel_core.h"

namespace {

// Walks the system's interface list and hands each address of `family` to
// `store(address, index)`, up to *count of them; *count is then how many.
template <typename Store>
int32_t listAddresses(int family, int32_t *count, Store store) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return QelErrnoStatus();
    int32_t stored = 0;
    for (const ifaddrs *entry = list; entry != nullptr && stored < *count; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
        store(entry->ifa_addr, stored++);
    }
    freeifaddrs(list);
    *count = stored;
    return 0;
}

}  // namespace

int32_t QelHostLocalGetAddress(int32_t *count, QelAddress *addresses) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::HostLocalGetAddress, &status)) return status;
    if (count == nullptr || *count < 0 || (*count > 0 && addresses == nullptr)) return QEL_ERROR_INVALID;
    return listAddresses(AF_INET, count, [addresses](const sockaddr *address, int32_t index) {
        addresses[index].ipv4.ip = ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
        addresses[index].port = 0;
    });
}

int32_t QelHostLocalGetIpv6Address(int32_t *count, in6_addr *addresses) {
    if (count == nullptr || *count < 0 || (*count > 0 && addresses == nullptr)) return QEL_ERROR_INVALID;
    return listAddresses(AF_INET6, count, [addresses](const sockaddr *address, int32_t index) {
        addresses[index] = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    });
}
