// The host-address table both modules fill at their first start.
#include "core/host_address_table.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/endpoint.h"
#include "core/qel_core.h"

// Filling copies the host's addresses into a fixed number of slots per family, and lookups scan a
// list up to its first all-zero entry. Filling writes no end mark, so the table must be zeroed
// before its first fill. If the IPv6 query fails, the new IPv4 entries stay in place.
int32_t QelHostAddressTableFill(QelHostAddressTable *table) {
    QelAddress addresses[kQelHostAddressTableSize];
    int32_t count = kQelHostAddressTableSize;
    int32_t status = QelHostLocalGetAddress(&count, addresses);
    if (status != 0) return status;
    for (int32_t i = 0; i < count && i < kQelHostAddressTableSize; ++i)
        table->ip[i] = QelAddressIpv4GetIp(QelAddressGetIpv4(&addresses[i]));
    int32_t ipv6Count = kQelHostAddressTableSize;
    return QelHostLocalGetIpv6Address(&ipv6Count, table->ipv6);
}

bool QelHostAddressTableHolds(const QelHostAddressTable *table, uint32_t ip) {
    for (const uint32_t entry : table->ip) {
        // Tested before the comparison, so looking up 0 ends here and never matches.
        if (entry == 0) return false;
        if (entry == ip) return true;
    }
    return false;
}

bool QelHostAddressTableHoldsSource(const QelHostAddressTable *table, const sockaddr *source) {
    if (source->sa_family == AF_INET)
        return QelHostAddressTableHolds(table, ntohl(reinterpret_cast<const sockaddr_in *>(source)->sin_addr.s_addr));
    if (source->sa_family != AF_INET6) return false;
    const in6_addr &address = reinterpret_cast<const sockaddr_in6 *>(source)->sin6_addr;
    if (QelIsIpv4Mapped(address)) return QelHostAddressTableHolds(table, QelIpv4OfMapped(address));
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return false;
    for (const in6_addr &entry : table->ipv6) {
        if (IN6_IS_ADDR_UNSPECIFIED(&entry)) return false;
        // Compares the 16 address bytes alone. The table keeps no scope id, so a link-local
        // address matches whichever interface it came through.
        if (std::memcmp(&entry, &address, sizeof entry) == 0) return true;
    }
    return false;
}
