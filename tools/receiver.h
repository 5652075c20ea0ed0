// The receiving end: an RTP session read through an event handler with
// arrival times for the jitter estimate, and the RTCP session attached to
// it on the port above, which the library reads and sends from (SRTCP
// included). The reports answer the address the sender's reports come
// from, unless --peer fixes it or the latch decides it. Every packet is
// also counted in the reception books of the live figures, and each
// source's audio goes through a track of its own into its file.
#pragma once

#include <qelrtp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio_track.h"
#include "codec.h"
#include "options.h"
#include "reception_books.h"
#include "session_report.h"
#include "source_addresses.h"
#include "status_output.h"
#include "wav_writer.h"

namespace qeltool {

class Receiver {
public:
    // options.port 0 lets the system choose both ports. Throws ToolError.
    Receiver(const RecvOptions &options, StatusOutput &output, const char *role = "recv");
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Writes the audio frames due by now to the sources' files.
    void play(int64_t nowNs);
    // Writes what the playout buffers still hold and tells, per source, what was played.
    void finishPlayout(int64_t nowNs);
    // Sends the reports to peer from now on, whatever the sender's reports say.
    void setPeer(const Endpoint &peer);
    // True once after each RTCP datagram that came in.
    bool takeReportArrived();
    // Brings the live reception figures up to date and gives them; report() shows them too.
    std::vector<ReceptionFigures> takeFigures();
    SessionReport report(int64_t nowNs);
    uint16_t rtpPort() const;
    uint16_t rtcpPort() const;
    // The local RTP address, port included.
    Endpoint local() const;
    // The datagrams of other sources that the source policy refused; nothing without a policy.
    std::optional<uint64_t> refused() const;
    const std::string &digitsReceived() const { return digits_; }
    // What SRTP refused so far; nothing for a plain session.
    std::optional<RtpSrtpStats> srtpStats() const;

private:
    static void onReadable(RtpSessionHandle session, void *context);
    static void onReport(RtcpSessionHandle session, void *context, uint32_t ssrc);
    void join(const Endpoint &group);
    void protect(const SrtpSetup &srtp);
    void applySourcePolicy();
    // Aims the reports at where senderSsrc's reports come from, when it may.
    void answer(uint32_t senderSsrc, const Endpoint &source);
    // Call after an RTCP datagram from senderSsrc was processed.
    void noteReport(uint32_t senderSsrc);
    void handlePacket(uint8_t *packet, RtpPacketInfo &info, uint32_t arrival);
    void handleEvent(uint8_t *packet, RtpPacketInfo &info);
    void handleAudio(uint8_t *packet, RtpPacketInfo &info, uint32_t arrival);
    std::unique_ptr<AudioTrack> startTrack(uint32_t ssrc, std::unique_ptr<Codec> codec, uint8_t payloadType);
    // NAME.wav becomes NAME-<ssrc>.wav.
    std::string pathFor(uint32_t ssrc) const;
    void announceFile(uint32_t ssrc, const std::string &path);
    void noteEventsElsewhere(uint8_t payloadType);

    RecvOptions options_;
    StatusOutput &output_;
    const char *role_;
    RtpSessionHandle rtp_ = nullptr;
    RtcpSessionHandle rtcp_ = nullptr;
    std::optional<Endpoint> peer_;
    bool peerFixed_ = false;
    std::unique_ptr<WavWriter> firstFile_;  // until the first source takes it
    std::map<uint32_t, std::unique_ptr<AudioTrack>> tracks_;
    std::optional<std::pair<uint32_t, uint32_t>> lastEvent_;  // SSRC and timestamp of the last event shown
    std::string digits_;
    std::unique_ptr<ReceptionBooks> books_;
    std::vector<ReceptionFigures> figures_;
    std::map<uint32_t, std::string> cnames_;
    SourceAddresses addresses_;
    bool eventsNoted_ = false;
    bool reportArrived_ = false;
    bool protected_ = false;
    int64_t startNs_ = 0;
    RoundTripTracker roundTrips_;
    SourceHistory history_;
};

}  // namespace qeltool
