// IPv4 addresses: a host-order IP and port in the caller's storage.
#include "core/fault.h"
#include "core/qel_core.h"

QelAddress *QelAddressConstructIpv4(QelAddress *storage, uint32_t ip, uint16_t port) {
    int32_t status = 0;
    if (QelFaultHit(QelFaultPoint::AddressConstruct, &status)) return nullptr;
    if (storage == nullptr) return nullptr;
    storage->ipv4.ip = ip;
    storage->port = port;
    return storage;
}
