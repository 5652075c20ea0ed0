// The host-address table both modules fill at their first start.
#include "core/host_address_table.h"

#include "core/qel_core.h"

int32_t QelHostAddressTableFill(QelHostAddressTable *table) {
    QelAddress addresses[kQelHostAddressTableSize];
    int32_t count = kQelHostAddressTableSize;
    const int32_t status = QelHostLocalGetAddress(&count, addresses);
    if (status != 0) return status;
    for (int32_t i = 0; i < count && i < kQelHostAddressTableSize; ++i)
        table->ip[i] = QelAddressIpv4GetIp(QelAddressGetIpv4(&addresses[i]));
    return 0;
}

bool QelHostAddressTableHolds(const QelHostAddressTable *table, uint32_t ip) {
    for (const uint32_t entry : table->ip) {
        if (entry == 0) return false;
        if (entry == ip) return true;
    }
    return false;
}
