// A table of the host's own IPv4 addresses, as each module keeps one to
// recognise its own packets coming back.
#pragma once

#include <cstdint>

inline constexpr int32_t kQelHostAddressTableSize = 20;

struct QelHostAddressTable {
    uint32_t ip[kQelHostAddressTableSize];  // in the order the system lists them; a 0 entry ends the list
};

// Stores the host's addresses from entry 0 on; entries past the last address
// keep what they held. Returns the core status of the address query.
int32_t QelHostAddressTableFill(QelHostAddressTable *table);

// True when `ip` is one of the table's addresses; 0 never is.
bool QelHostAddressTableHolds(const QelHostAddressTable *table, uint32_t ip);
