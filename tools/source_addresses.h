// Where each source's RTP and RTCP last came from, by SSRC, for the output:
// the library gives every datagram's source, the tool remembers the last.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <optional>

#include "endpoint.h"
#include "session_report.h"

namespace qeltool {

class SourceAddresses {
public:
    void rtpFrom(uint32_t ssrc, const sockaddr_storage &from) { note(rtp_, ssrc, from); }
    void rtcpFrom(uint32_t ssrc, const sockaddr_storage &from) { note(rtcp_, ssrc, from); }
    std::optional<Endpoint> rtpOf(uint32_t ssrc) const { return find(rtp_, ssrc); }
    // Sets the addresses of each source known here.
    void fill(std::vector<SourceReport> &sources) const;

private:
    static void note(std::map<uint32_t, Endpoint> &addresses, uint32_t ssrc, const sockaddr_storage &from);
    static std::optional<Endpoint> find(const std::map<uint32_t, Endpoint> &addresses, uint32_t ssrc);

    std::map<uint32_t, Endpoint> rtp_;
    std::map<uint32_t, Endpoint> rtcp_;
};

}  // namespace qeltool
