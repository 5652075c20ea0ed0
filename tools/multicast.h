// What sending to and receiving from a multicast group takes beyond the
// library's group join.
#pragma once

#include <cstdint>

namespace qeltool {

// Sets the time to live of group packets on this process's UDP socket bound
// to localPort. The library has no call for it and does not hand out its
// sockets: the socket is found among the process's descriptors by its
// port. Throws ToolError when there is none or the option is refused.
void setMulticastTtl(uint16_t localPort, uint8_t ttl);

// Joins the group on a socket of the tool's own, on the interface of
// localAddress (0: the one the routes choose). Throws ToolError.
void joinGroup(int fd, uint32_t group, uint32_t localAddress);

}  // namespace qeltool
