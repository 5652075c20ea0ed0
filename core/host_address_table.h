// A table of the host's own addresses, IPv4 and IPv6, as each module keeps
// one to recognise its own packets coming back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

inline constexpr int32_t kQelHostAddressTableSize = 20;

struct QelHostAddressTable {
    uint32_t ip[kQelHostAddressTableSize];     // in the order the system lists them; a 0 entry ends the list
    in6_addr ipv6[kQelHostAddressTableSize];  // likewise; an entry of :: ends the list
};

// Stores the host's addresses from entry 0 on; entries past the last address
// keep what they held. Returns the core status of the first address query
// that fails.
int32_t QelHostAddressTableFill(QelHostAddressTable *table);

// True when `ip` is one of the table's addresses; 0 never is.
bool QelHostAddressTableHolds(const QelHostAddressTable *table, uint32_t ip);

// True when the address of `source` (AF_INET, or AF_INET6 with IPv4-mapped
// addresses looked up as IPv4) is one of the table's; the port is not
// looked at, and :: never is one.
bool QelHostAddressTableHoldsSource(const QelHostAddressTable *table, const sockaddr *source);
