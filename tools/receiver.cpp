#include "receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "dtmf.h"
#include "media_clock.h"
#include "multicast.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr int32_t kReadsPerWakeup = 256;
constexpr int32_t kDatagramBytes = 1500;
constexpr int32_t kReceiveBufferBytes = 256 * 1024;
constexpr size_t kMostTracks = 16;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr int32_t kEventBytes = 4;
constexpr size_t kMaxSourcesListed = 64;
constexpr uint8_t kFirstDynamicPayloadType = 96;

// rtpRead leaves the header words in host order; the version is the top two bits of the first.
bool isVersion2(const uint8_t *packet) {
    uint32_t first = 0;
    std::memcpy(&first, packet, sizeof first);
    return first >> 30 == 2;
}

int openReportSocket(uint32_t address, uint16_t port, uint16_t &boundPort) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ToolError(Failure::Network, std::string("cannot open the RTCP socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        const int error = errno;
        close(fd);
        throw ToolError(Failure::Network, "cannot open RTCP port " + std::to_string(port) + ": " + std::strerror(error));
    }
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
    // The kernel stamps each datagram's arrival: the loop looks at this
    // socket only between engine runs, and the delay since the last SR that
    // our reports carry has to count from the true arrival.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    boundPort = ntohs(local.sin_port);
    return fd;
}

// The arrival time the kernel stamped on a datagram, as NTP; now when there is none.
uint64_t arrivalNtp(msghdr &message) {
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            return ntpFromRealtime(stamp);
        }
    }
    return ntpNow();
}

}  // namespace

Receiver::Receiver(const RecvOptions &options, StatusOutput &output, const char *role)
    : options_(options), output_(output), role_(role) {
    // Opened at once, so that an unwritable path fails before any packet arrives.
    if (!options.outPath.empty()) firstFile_ = std::make_unique<WavWriter>(options.outPath, 8000);

    const uint16_t port = options.local.port();
    rtp_ = rtpOpen(port, 0, 0);
    if (rtp_ == nullptr) {
        throw ToolError(Failure::Network, port == 0 ? std::string("cannot open an RTP port")
                                          : "cannot open RTP port " + std::to_string(port) +
                                                ": in use or not permitted");
    }
    // Plain reports are read on a socket of the tool's own, which tells
    // where they come from; SRTCP only the library's RTCP socket unprotects,
    // so with SRTP the RTCP session listens on the port itself.
    const uint16_t reportPort = port == 0 ? 0 : port + 1;
    try {
        if (!options.srtp) rtcpSocket_ = openReportSocket(options.local.ipv4Address(), reportPort, rtcpPort_);
    } catch (...) {
        rtpClose(rtp_);
        throw;
    }
    // Attached to the RTP session, which accounts every packet read to it;
    // with a socket of the tool's own it sends from a port of its own.
    rtcp_ = rtcpOpen(rtpGetSSRC(rtp_), options.srtp ? reportPort : 0, options.cname.c_str());
    if (rtcp_ == nullptr) {
        closeReportSocket();
        rtpClose(rtp_);
        throw ToolError(Failure::Network, options.srtp && reportPort != 0
                                              ? "cannot open RTCP port " + std::to_string(reportPort) +
                                                    ": in use or not permitted"
                                              : std::string("cannot open the RTCP session"));
    }
    if (options.srtp) rtcpPort_ = rtcpGetPort(rtcp_);
    rtpSetRTCPSession(rtp_, rtcp_);
    try {
        books_ = std::make_unique<ReceptionBooks>(rtpGetSSRC(rtp_), options.cname);
        if (options.group) {
            const uint32_t group = options.group->ipv4Address();
            int32_t joined = rtpSetGroupAddress(rtp_, group);
            if (joined == 0 && options.srtp) joined = rtcpSetGroupAddress(rtcp_, group);
            if (joined != 0)
                throw ToolError(Failure::Network, withStatus("cannot join group " + options.group->hostText(), joined));
            if (!options.srtp) joinGroup(rtcpSocket_, group, options.local.ipv4Address());
        }
        if (options.srtp) protect(*options.srtp);
    } catch (...) {
        closeReportSocket();
        rtpClose(rtp_);
        throw;
    }
    // Room for about a second of packets: a busy host that stalls for a
    // moment keeps its packets instead of losing them.
    rtpSetReceiveBufferSize(rtp_, kReceiveBufferBytes);
    rtpSetEventHandler(rtp_, onReadable, this);
    if (options.peer) setPeer(*options.peer);
    startNs_ = monotonicNs();
}

Receiver::~Receiver() {
    rtpClose(rtp_);  // closes the attached RTCP session too
    closeReportSocket();
}

void Receiver::closeReportSocket() {
    if (rtcpSocket_ >= 0) close(rtcpSocket_);
    rtcpSocket_ = -1;
}

void Receiver::protect(const SrtpSetup &srtp) {
    const RtpSrtpKeys keys = srtp.keys();
    const int32_t status = rtpSetSrtp(rtp_, &keys);
    if (status != 0) throw ToolError(Failure::Usage, withStatus("cannot protect the session", status));
    rtcpSetRTCPRecvEventHandler(rtcp_, onProtectedReport, this);
    protected_ = true;
    options_.srtp.reset();  // libsrtp keeps what it derived; our copy goes with its last holder
}

std::optional<RtpSrtpStats> Receiver::srtpStats() const {
    if (!protected_) return std::nullopt;
    RtpSrtpStats stats{};
    rtpGetSrtpStats(rtp_, &stats);
    return stats;
}

uint16_t Receiver::rtpPort() const { return rtpGetPort(rtp_); }

void Receiver::setPeer(const Endpoint &peer) {
    peer_ = peer;
    peerFixed_ = true;
    rtcpSetRemoteAddress(rtcp_, peer.ipv4Address(), peer.port());
}

bool Receiver::takeReportArrived() { return std::exchange(reportArrived_, false); }

void Receiver::onReadable(RtpSessionHandle session, void *context) {
    auto *receiver = static_cast<Receiver *>(context);
    uint8_t packet[kDatagramBytes];
    // The socket is non-blocking while the handler is installed: read until it is empty.
    for (int32_t read = 0; read < kReadsPerWakeup; read++) {
        RtpPacketInfo info{};
        const uint32_t arrival = rtpUnitsAt(monotonicNs(), Codec::kRtpClockRate);
        const int32_t status = rtpReadEx(session, packet, sizeof packet, arrival, &info);
        // Malformed, our own packet coming back, or refused by SRTP (counted by the library).
        if (status == RTP_ERROR || status == RTP_ERROR_AUTH) continue;
        if (status != 0) break;
        if (isVersion2(packet)) receiver->books_->account(info.ssrc, arrival, info.timestamp, info.sequenceNumber);
        receiver->handlePacket(packet, info, arrival);
    }
}

void Receiver::handlePacket(uint8_t *packet, RtpPacketInfo &info, uint32_t arrival) {
    if (info.dataOffset > info.length || info.length > kDatagramBytes) return;
    if (info.payloadType == options_.dtmfPayloadType) {
        handleEvent(packet, info);
    } else {
        if (info.payloadType >= kFirstDynamicPayloadType && info.length - info.dataOffset == kEventBytes)
            noteEventsElsewhere(info.payloadType);
        handleAudio(packet, info, arrival);
    }
}

void Receiver::handleEvent(uint8_t *packet, RtpPacketInfo &info) {
    const auto track = tracks_.find(info.ssrc);
    if (track != tracks_.end()) track->second->eventTook(info.sequenceNumber);
    if (info.length - info.dataOffset < 4) return;
    RtpDtmfEvent event{};
    rtpDtmfEventUnpack(packet, info.length, &info, &event);
    // Every packet of an event carries the event's start timestamp: show each event once.
    const auto key = std::make_pair(info.ssrc, info.timestamp);
    if (lastEvent_ == key) return;
    lastEvent_ = key;
    const char digit = dtmfDigit(event.event);
    digits_ += digit;
    const double elapsed = static_cast<double>(monotonicNs() - startNs_) / 1e9;
    output_.event(std::string(role_) + ": dtmf " + digit + " from " + hexSsrc(info.ssrc));
    output_.object({{"type", "dtmf"}, {"role", role_}, {"time", elapsed}, {"ssrc", hexSsrc(info.ssrc)},
                    {"digit", std::string(1, digit)}, {"event", event.event}});
}

// A payload of one event on a dynamic type that is not ours looks like
// telephone events the user meant us to read: say so, once.
void Receiver::noteEventsElsewhere(uint8_t payloadType) {
    if (eventsNoted_) return;
    eventsNoted_ = true;
    const std::string text = "packets of 4 bytes on payload type " + std::to_string(payloadType) +
                             " look like telephone events; they are ignored, --dtmf-pt " +
                             std::to_string(payloadType) + " reads them";
    output_.event(std::string(role_) + ": note: " + text);
    output_.object({{"type", "note"}, {"role", role_}, {"text", text}});
}

void Receiver::handleAudio(uint8_t *packet, RtpPacketInfo &info, uint32_t arrival) {
    if (options_.outPath.empty()) return;
    auto track = tracks_.find(info.ssrc);
    if (track == tracks_.end()) {
        if (tracks_.size() >= kMostTracks) return;
        std::unique_ptr<Codec> codec = Codec::byPayloadType(info.payloadType);
        if (!codec) return;  // not a payload type this tool decodes
        track = tracks_.emplace(info.ssrc, startTrack(info.ssrc, std::move(codec), info.payloadType)).first;
    }
    track->second->put(packet, info, arrival);
}

std::string Receiver::pathFor(uint32_t ssrc) const {
    const std::string &path = options_.outPath;
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && path.find('/', dot) == std::string::npos && dot > 0;
    char name[16];
    std::snprintf(name, sizeof name, "-%08x", ssrc);
    return hasExtension ? path.substr(0, dot) + name + path.substr(dot) : path + name;
}

std::unique_ptr<AudioTrack> Receiver::startTrack(uint32_t ssrc, std::unique_ptr<Codec> codec, uint8_t payloadType) {
    std::unique_ptr<WavWriter> file;
    if (tracks_.empty()) {
        file = std::move(firstFile_);  // the only source so far writes to the name given
    } else {
        if (tracks_.size() == 1) {
            // A second source: every file is named after its source from now on.
            const auto &[firstSsrc, firstTrack] = *tracks_.begin();
            firstTrack->file().rename(pathFor(firstSsrc));
            announceFile(firstSsrc, firstTrack->file().path());
        }
        file = std::make_unique<WavWriter>(pathFor(ssrc), 8000);
    }
    auto track = std::make_unique<AudioTrack>(std::move(codec), payloadType, std::move(file),
                                              options_.jitterMs * Codec::kRtpClockRate / 1000);
    announceFile(ssrc, track->file().path());
    return track;
}

void Receiver::announceFile(uint32_t ssrc, const std::string &path) {
    output_.event(std::string(role_) + ": audio of " + hexSsrc(ssrc) + " goes to " + path);
    output_.object({{"type", "output"}, {"role", role_}, {"ssrc", hexSsrc(ssrc)}, {"file", path}});
}

void Receiver::play(int64_t nowNs) {
    const uint32_t now = rtpUnitsAt(nowNs, Codec::kRtpClockRate);
    for (auto &[ssrc, track] : tracks_) track->play(now, nowNs);
}

void Receiver::finishPlayout(int64_t nowNs) {
    const uint32_t now = rtpUnitsAt(nowNs, Codec::kRtpClockRate);
    for (auto &[ssrc, track] : tracks_) {
        track->drain(now, nowNs);
        const TrackCounts counts = track->counts();
        const std::string text = hexSsrc(ssrc) + " into " + track->file().path() + ": " +
                                 std::to_string(counts.played) + " frames played, " +
                                 std::to_string(counts.concealed) + " concealed, " + std::to_string(counts.silent) +
                                 " silent; " + std::to_string(counts.playout.late) + " late, " +
                                 std::to_string(counts.playout.duplicates) + " duplicates dropped";
        output_.event(std::string(role_) + ": playout " + text);
        output_.object({{"type", "playout"},
                        {"role", role_},
                        {"ssrc", hexSsrc(ssrc)},
                        {"file", track->file().path()},
                        {"played", counts.played},
                        {"concealed", counts.concealed},
                        {"silent", counts.silent},
                        {"late", counts.playout.late},
                        {"duplicates", counts.playout.duplicates}});
    }
}

void Receiver::pollReports() {
    if (rtcpSocket_ < 0) return;  // the library reads protected reports itself
    uint8_t datagram[kDatagramBytes];
    for (int32_t read = 0; read < kReadsPerWakeup; read++) {
        sockaddr_in source{};
        iovec data{datagram, sizeof datagram};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t received = recvmsg(rtcpSocket_, &message, 0);
        if (received < 0) return;  // empty (or failing): the next wake-up tries again
        handleReport(datagram, static_cast<int32_t>(received), ntohl(source.sin_addr.s_addr), ntohs(source.sin_port),
                     arrivalNtp(message));
    }
}

void Receiver::handleReport(uint8_t *datagram, int32_t length, uint32_t sourceIp, uint16_t sourcePort,
                            uint64_t arrival) {
    uint32_t senderSsrc = 0;
    const bool isReport = length >= 8 && (datagram[1] == kRtcpSenderReport || datagram[1] == kRtcpReceiverReport);
    if (isReport) {
        std::memcpy(&senderSsrc, datagram + 4, sizeof senderSsrc);
        senderSsrc = ntohl(senderSsrc);
    }

    RtcpBuffer buffer{length, datagram};
    if (rtcpProcessCompoundRTCPPacket(rtcp_, &buffer, arrival) != 0 || !isReport) return;

    // Answer the sender where its reports come from, but only a source whose
    // RTP we receive: anyone else could aim our reports at a third party.
    if (!peerFixed_ && books_->packetsReceived().count(senderSsrc) != 0 &&
        (!peer_ || *peer_ != Endpoint::ipv4(sourceIp, sourcePort))) {
        peer_ = Endpoint::ipv4(sourceIp, sourcePort);
        rtcpSetRemoteAddress(rtcp_, sourceIp, sourcePort);
    }
    noteReport(senderSsrc);
}

void Receiver::onProtectedReport(RtcpSessionHandle, void *context, uint32_t ssrc) {
    static_cast<Receiver *>(context)->noteReport(ssrc);
}

void Receiver::noteReport(uint32_t senderSsrc) {
    roundTrips_.reportArrived(rtcp_, senderSsrc);
    reportArrived_ = true;
    for (const SourceReport &source : collectSources(rtcp_, roundTrips_, books_->packetsReceived()))
        if (source.ssrc == senderSsrc) output_.event(std::string(role_) + ": " + describeArrival(source));
}

std::vector<ReceptionFigures> Receiver::takeFigures() {
    figures_ = books_->take();
    for (ReceptionFigures &figures : figures_) {
        RtcpSourceInfo info{};
        if (rtcpGetSourceInfo(rtcp_, figures.ssrc, &info) == 0 && !info.isSelf) cnames_[figures.ssrc] = cnameOf(info);
        const auto known = cnames_.find(figures.ssrc);
        if (known != cnames_.end()) figures.cname = known->second;
    }
    return figures_;
}

SessionReport Receiver::report(int64_t nowNs) {
    SessionReport report;
    report.role = role_;
    report.elapsedSeconds = static_cast<double>(nowNs - startNs_) / 1e9;
    report.ssrc = rtpGetSSRC(rtp_);
    report.srtp = srtpStats();
    const std::map<uint32_t, uint64_t> &received = books_->packetsReceived();
    report.sources = history_.merge(collectSources(rtcp_, roundTrips_, received));
    for (SourceReport &source : report.sources) {
        const auto counted = received.find(source.ssrc);
        if (counted != received.end()) source.packetsReceived = counted->second;
    }
    // Sources heard that the session's table does not hold (it has room for 50) still show their figures.
    for (const ReceptionFigures &figures : figures_) {
        auto listed = std::find_if(report.sources.begin(), report.sources.end(),
                                   [&](const SourceReport &source) { return source.ssrc == figures.ssrc; });
        if (listed == report.sources.end()) {
            if (report.sources.size() >= kMaxSourcesListed) continue;
            SourceReport source;
            source.ssrc = figures.ssrc;
            source.cname = figures.cname;
            source.packetsReceived = figures.received;
            listed = report.sources.insert(report.sources.end(), source);
        }
        listed->reception = figures;
    }
    return report;
}

}  // namespace qeltool
