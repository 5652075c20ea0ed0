#include "receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "dtmf.h"
#include "media_clock.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr int32_t kReadsPerWakeup = 256;
constexpr int32_t kDatagramBytes = 1500;
constexpr int32_t kReceiveBufferBytes = 256 * 1024;
constexpr size_t kMostTracks = 16;
constexpr int32_t kEventBytes = 4;
constexpr size_t kMaxSourcesListed = 64;
constexpr uint8_t kFirstDynamicPayloadType = 96;

// rtpRead leaves the header words in host order; the version is the top two bits of the first.
bool isVersion2(const uint8_t *packet) {
    uint32_t first = 0;
    std::memcpy(&first, packet, sizeof first);
    return first >> 30 == 2;
}

// Says which of the two ports could not be opened at local: an RTP
// session alone is tried on the RTP port.
ToolError openFailure(const Endpoint &local) {
    const uint16_t port = local.port();
    if (port == 0) return ToolError(Failure::Network, "cannot open a pair of ports at " + local.hostText());
    RtpSessionHandle rtpOnly = rtpOpenAt(local.get(), 0, 0, nullptr);
    const bool rtcpFailed = rtpOnly != nullptr;
    rtpClose(rtpOnly);
    const std::string which = rtcpFailed ? "RTCP port " + std::to_string(port + 1) : "RTP port " + std::to_string(port);
    return ToolError(Failure::Network, "cannot open " + which + " at " + local.hostText() + ": in use or not permitted");
}

}  // namespace

Receiver::Receiver(const RecvOptions &options, StatusOutput &output, const char *role)
    : options_(options), output_(output), role_(role) {
    // Opened at once, so that an unwritable path fails before any packet arrives.
    if (!options.outPath.empty()) firstFile_ = std::make_unique<WavWriter>(options.outPath, 8000);

    // The RTCP session on the port above is attached: every packet read is
    // accounted to it, and its reports leave from the port they arrive on.
    rtp_ = rtpOpenAt(options.local.get(), 0, 0, options.cname.c_str());
    if (rtp_ == nullptr) throw openFailure(options.local);
    rtcp_ = rtpGetRTCPSession(rtp_);
    try {
        books_ = std::make_unique<ReceptionBooks>(rtpGetSSRC(rtp_), options.cname);
        if (options.group) join(*options.group);
        if (options.srtp) protect(*options.srtp);
        applySourcePolicy();
    } catch (...) {
        rtpClose(rtp_);
        throw;
    }
    // Room for about a second of packets: a busy host that stalls for a
    // moment keeps its packets instead of losing them.
    rtpSetReceiveBufferSize(rtp_, kReceiveBufferBytes);
    rtcpSetRTCPRecvEventHandler(rtcp_, onReport, this);
    rtpSetEventHandler(rtp_, onReadable, this);
    if (options.peer) setPeer(*options.peer);
    startNs_ = monotonicNs();
}

Receiver::~Receiver() {
    rtcpSendBye(rtcp_, "receiver stopped");  // to the sender it reported to; none when it never heard one
    rtpClose(rtp_);  // closes the attached RTCP session too
}

// The attached RTCP session joins with the RTP session.
void Receiver::join(const Endpoint &group) {
    const int32_t joined = rtpJoinGroup(rtp_, group.get());
    if (joined != 0) throw ToolError(Failure::Network, withStatus("cannot join group " + group.hostText(), joined));
}

void Receiver::applySourcePolicy() {
    int32_t status = 0;
    if (options_.onlyFrom) {
        // The remote policy takes what comes from the remote: ours is the one sender named.
        status = rtpSetRemote(rtp_, options_.onlyFrom->get());
        if (status == 0) status = rtpSetSourcePolicy(rtp_, RTP_SOURCE_REMOTE);
    } else if (options_.latch) {
        status = rtpSetSourcePolicy(rtp_, RTP_SOURCE_LATCH);
    }
    if (status != 0) throw ToolError(Failure::Network, withStatus("cannot set the source policy", status));
}

void Receiver::protect(const SrtpSetup &srtp) {
    const RtpSrtpKeys keys = srtp.keys();
    const int32_t status = rtpSetSrtp(rtp_, &keys);
    if (status != 0) throw ToolError(Failure::Usage, withStatus("cannot protect the session", status));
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
uint16_t Receiver::rtcpPort() const { return rtcpGetPort(rtcp_); }

Endpoint Receiver::local() const {
    sockaddr_storage address{};
    rtpGetLocal(rtp_, &address);
    return Endpoint(address);
}

std::optional<uint64_t> Receiver::refused() const {
    if (!options_.onlyFrom && !options_.latch) return std::nullopt;
    return rtpGetForeignCount(rtp_);
}

void Receiver::setPeer(const Endpoint &peer) {
    const int32_t status = rtcpSetRemote(rtcp_, peer.get());
    if (status != 0) throw ToolError(Failure::Network, withStatus("cannot send reports to " + peer.text(), status));
    peer_ = peer;
    peerFixed_ = true;
}

bool Receiver::takeReportArrived() { return std::exchange(reportArrived_, false); }

void Receiver::onReadable(RtpSessionHandle session, void *context) {
    auto *receiver = static_cast<Receiver *>(context);
    uint8_t packet[kDatagramBytes];
    // The socket is non-blocking while the handler is installed: read until it is empty.
    for (int32_t read = 0; read < kReadsPerWakeup; read++) {
        RtpPacketInfo info{};
        sockaddr_storage from{};
        const uint32_t arrival = rtpUnitsAt(monotonicNs(), Codec::kRtpClockRate);
        const int32_t status = rtpReadFrom(session, packet, sizeof packet, arrival, &info, &from);
        // Malformed, our own packet coming back, refused by SRTP or by the
        // source policy: each counted by the library.
        if (status == RTP_ERROR || status == RTP_ERROR_AUTH || status == RTP_ERROR_FOREIGN) continue;
        if (status != 0) break;
        if (isVersion2(packet)) {
            receiver->books_->account(info.ssrc, arrival, info.timestamp, info.sequenceNumber);
            receiver->addresses_.rtpFrom(info.ssrc, from);
        }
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

void Receiver::onReport(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *receiver = static_cast<Receiver *>(context);
    sockaddr_storage from{};
    if (rtcpGetLastSource(session, &from) == 0) {
        receiver->addresses_.rtcpFrom(ssrc, from);
        receiver->answer(ssrc, Endpoint(from));
    }
    receiver->noteReport(ssrc);
}

void Receiver::answer(uint32_t senderSsrc, const Endpoint &source) {
    // A fixed peer stays; a latched session's reports follow the latch.
    if (peerFixed_ || options_.latch || (peer_ && *peer_ == source)) return;
    // Answer the sender where its reports come from, but only a source whose
    // RTP we receive (and, with --only-from, from its host): anyone else
    // could aim our reports at a third party.
    if (books_->packetsReceived().count(senderSsrc) == 0) return;
    if (options_.onlyFrom && !options_.onlyFrom->sameHost(source)) return;
    if (rtcpSetRemote(rtcp_, source.get()) == 0) peer_ = source;
}

void Receiver::noteReport(uint32_t senderSsrc) {
    roundTrips_.reportArrived(rtcp_, senderSsrc);
    reportArrived_ = true;
    std::vector<SourceReport> sources = collectSources(rtcp_, roundTrips_, books_->packetsReceived());
    addresses_.fill(sources);
    for (const SourceReport &source : sources)
        if (source.ssrc == senderSsrc) output_.event(std::string(role_) + ": " + describeArrival(source));
}

std::vector<ReceptionFigures> Receiver::takeFigures() {
    figures_ = books_->take();
    for (ReceptionFigures &figures : figures_) {
        figures.rtpAddress = addresses_.rtpOf(figures.ssrc);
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
    addresses_.fill(report.sources);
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
