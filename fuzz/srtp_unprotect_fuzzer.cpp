// The SRTP and SRTCP unprotect path: any datagram unprotected in place, in
// memory of exactly its size, under fresh contexts of the suite the first
// byte names; what passes is parsed as RTP or processed as RTCP on its
// shortened length.
#include "qelrtp.h"
#include "received_packet.h"
#include "srtp/srtp_channel.h"
#include "srtp_fuzz_keys.h"

namespace {

constexpr uint64_t kArrival = 0xE5A1B2C3D4E5F607ULL;

RtcpSessionHandle rtcpSession;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_REQUIRE(rtcpInitEx(0x7F000001) == 0);
    rtcpSession = rtcpOpen(0x51E55100, 0, "fuzz@127.0.0.1");
    FUZZ_REQUIRE(rtcpSession != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > kLargestDatagram) return 0;
    const bool rtcp = (data[0] & kFuzzSrtcpBit) != 0;
    const RtpSrtpKeys keys = fuzzSrtpKeys(fuzzSuite(data[0]));
    // Fresh contexts, so that an input's outcome does not hang on the ones before.
    SrtpChannel *channel = srtpChannelCreate(&keys, rtcp ? SrtpPackets::Rtcp : SrtpPackets::Rtp);
    FUZZ_REQUIRE(channel != nullptr);

    ReceivedPacket datagram(data + 1, size - 1);
    int32_t length = datagram.size();
    // The RTP receive path unprotects only what holds a fixed header.
    const bool tried = rtcp || length >= 12;
    const int32_t result = !tried ? RTP_ERROR
                           : rtcp ? srtpUnprotectRtcp(channel, datagram.data(), &length)
                                  : srtpUnprotectRtp(channel, datagram.data(), &length);
    RtpSrtpStats stats{};
    srtpAddStats(channel, &stats);
    srtpChannelDestroy(channel);
    if (!tried) return 0;
    FUZZ_REQUIRE(result == 0 || result == RTP_ERROR_AUTH);
    // Every refusal is counted once.
    FUZZ_REQUIRE(stats.authenticationFailures + stats.replays == (result == 0 ? 0u : 1u));
    if (result != 0) return 0;
    FUZZ_REQUIRE(length >= 0 && length <= datagram.size());

    // The plain packet alone in memory of its exact size.
    ReceivedPacket plain(datagram.data(), static_cast<size_t>(length));
    if (rtcp) {
        RtcpBuffer buffer{length, plain.data()};
        const int32_t processed = rtcpProcessCompoundRTCPPacket(rtcpSession, &buffer, kArrival);
        FUZZ_REQUIRE(processed == 0 || processed == RTCP_ERROR_BAD_PACKET);
        rtcpStop(rtcpSession);
        return 0;
    }
    FUZZ_REQUIRE(length >= 12);
    RtpPacketInfo info{};
    const int32_t parsed = receiveRtp(plain, &info);
    FUZZ_REQUIRE(parsed == 0 || parsed == RTP_ERROR);
    if (parsed == 0) FUZZ_REQUIRE(info.dataOffset <= info.length && info.length <= length);
    return 0;
}
