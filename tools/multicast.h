// What receiving from a multicast group takes beyond the library's group
// join, on the tool's own RTCP socket.
#pragma once

#include <cstdint>

namespace qeltool {

// Joins the group on a socket of the tool's own, on the interface of
// localAddress (0: the one the routes choose). Throws ToolError.
void joinGroup(int fd, uint32_t group, uint32_t localAddress);

}  // namespace qeltool
