// The sending end: one RTP session with its RTCP session, paced by the
// monotonic clock at one packet per frame of the packet time. Audio frames
// and DTMF events share the frame slots; a slot taken by an event skips its audio.
#pragma once

#include <qelrtp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio_input.h"
#include "codec.h"
#include "dtmf.h"
#include "options.h"
#include "session_report.h"
#include "source_addresses.h"
#include "status_output.h"

namespace qeltool {

class Sender {
public:
    // Opens the sessions and points RTP at options.destination and RTCP at
    // remoteRtcpPort on the same host. Throws ToolError.
    Sender(const SendOptions &options, uint16_t remoteRtcpPort, StatusOutput &output, const char *role = "send");
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Sends every packet due by nowNs; false once the whole stream is sent.
    // Throws ToolError when a send fails.
    bool sendDue(int64_t nowNs);
    int64_t nextPacketNs() const;
    // True once after each RTCP datagram that came in.
    bool takeReportArrived();
    SessionReport report(int64_t nowNs);
    uint16_t rtpPort() const;
    uint16_t rtcpPort() const;
    // The local RTP address, port included.
    Endpoint local() const;
    // The time to live of packets and reports sent to a group. Throws ToolError.
    void setMulticastTtl(uint8_t ttl);
    uint32_t ssrc() const;
    uint8_t payloadType() const;
    const Codec &codec() const { return *codec_; }

private:
    static void onReport(RtcpSessionHandle session, void *context, uint32_t ssrc);
    uint32_t slotsFor(double seconds) const;
    uint32_t digitSlot(size_t digit) const;
    void sendSlot(uint32_t slot);
    void sendAudio(uint32_t timestamp, bool marker);
    void sendEvent(uint8_t eventCode, uint32_t index, uint32_t eventTimestamp);
    void write(uint8_t *packet, int32_t len, RtpPacketInfo &info);

    SendOptions options_;
    StatusOutput &output_;
    const char *role_;
    std::unique_ptr<Codec> codec_;
    DtmfEventPlan dtmfPlan_;
    std::unique_ptr<AudioSource> audio_;
    RtpSessionHandle rtp_ = nullptr;
    RtcpSessionHandle rtcp_ = nullptr;
    int32_t headerRoom_ = 0;
    uint32_t totalSlots_ = 0;
    uint32_t nextSlot_ = 0;
    uint32_t timestampBase_ = 0;
    int64_t startNs_ = 0;
    uint64_t packetsSent_ = 0;
    uint64_t octetsSent_ = 0;
    bool reportArrived_ = false;
    bool protected_ = false;
    SourceAddresses addresses_;
    RoundTripTracker roundTrips_;
    SourceHistory history_;
};

}  // namespace qeltool
