// The receiving end: an RTP session read through an event handler with
// arrival times for the jitter estimate, an RTCP session attached to it, and
// a socket of the tool's own on the RTCP port whose datagrams are handed to
// the library for processing. Reading RTCP here is what lets the receiver
// answer whoever sends the reports: the library does not say where a
// datagram came from. With SRTP the library's RTCP session reads the port
// itself, as only it unprotects SRTCP, and the reports go to --peer. Every packet is also counted in the reception books
// of the live figures, and each source's audio goes through a track of its
// own into its file.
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

    // Processes the RTCP datagrams waiting on the RTCP port.
    void pollReports();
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
    uint16_t rtcpPort() const { return rtcpPort_; }
    const std::string &digitsReceived() const { return digits_; }
    // What SRTP refused so far; nothing for a plain session.
    std::optional<RtpSrtpStats> srtpStats() const;

private:
    static void onReadable(RtpSessionHandle session, void *context);
    static void onProtectedReport(RtcpSessionHandle session, void *context, uint32_t ssrc);
    void protect(const SrtpSetup &srtp);
    void closeReportSocket();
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
    void handleReport(uint8_t *datagram, int32_t length, uint32_t sourceIp, uint16_t sourcePort, uint64_t arrival);

    RecvOptions options_;
    StatusOutput &output_;
    const char *role_;
    RtpSessionHandle rtp_ = nullptr;
    RtcpSessionHandle rtcp_ = nullptr;
    int rtcpSocket_ = -1;
    uint16_t rtcpPort_ = 0;
    std::optional<Endpoint> peer_;
    bool peerFixed_ = false;
    std::unique_ptr<WavWriter> firstFile_;  // until the first source takes it
    std::map<uint32_t, std::unique_ptr<AudioTrack>> tracks_;
    std::optional<std::pair<uint32_t, uint32_t>> lastEvent_;  // SSRC and timestamp of the last event shown
    std::string digits_;
    std::unique_ptr<ReceptionBooks> books_;
    std::vector<ReceptionFigures> figures_;
    std::map<uint32_t, std::string> cnames_;
    bool eventsNoted_ = false;
    bool reportArrived_ = false;
    bool protected_ = false;
    int64_t startNs_ = 0;
    RoundTripTracker roundTrips_;
    SourceHistory history_;
};

}  // namespace qeltool
