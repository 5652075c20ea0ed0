#include "sender.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "dtmf.h"
#include "media_clock.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr double kDefaultToneSeconds = 10.0;
constexpr double kToneHz = 440.0;
constexpr uint32_t kFirstDigitSlot = 10;    // 200 ms into the stream
constexpr uint32_t kSlotsBetweenDigits = 5; // 100 ms of audio between two digits
constexpr int64_t kFrameNs = int64_t{Codec::kFrameMs} * 1000000;
// Room for the largest header in front of the largest frame (G.722: 160 bytes).
constexpr size_t kPacketBytes = 64 + 320;

uint32_t slotsFor(double seconds) { return static_cast<uint32_t>(std::ceil(seconds * 1000.0 / Codec::kFrameMs)); }

uint32_t digitSlot(size_t digit) {
    return kFirstDigitSlot + static_cast<uint32_t>(digit) * (DtmfEventPlan::kFrames + kSlotsBetweenDigits);
}

}  // namespace

Sender::Sender(const SendOptions &options, uint16_t remoteRtcpPort, StatusOutput &output, const char *role)
    : options_(options), output_(output), role_(role), codec_(Codec::byName(options.codec)) {
    if (!codec_) throw ToolError("unknown codec '" + options.codec + "'");
    const uint32_t rate = codec_->sampleRate();

    audio_ = options.wavPath.empty() ? makeToneSource(rate, kToneHz) : openSoundFile(options.wavPath, rate);
    uint32_t audioSlots = 0;
    if (options.wavPath.empty()) {
        audioSlots = slotsFor(options.durationSeconds > 0 ? options.durationSeconds : kDefaultToneSeconds);
    } else {
        const uint64_t frames = (audio_->totalSamples() + codec_->samplesPerFrame() - 1) / codec_->samplesPerFrame();
        const auto fileSlots = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX / 2));
        audioSlots = options.durationSeconds > 0 ? std::min(fileSlots, slotsFor(options.durationSeconds)) : fileSlots;
    }
    const uint32_t dtmfSlots = options.dtmf.empty() ? 0 : digitSlot(options.dtmf.size() - 1) + DtmfEventPlan::kFrames;
    totalSlots_ = std::max(audioSlots, dtmfSlots);
    headerRoom_ = std::max(codec_->headerRoom(), rtpDtmfEventGetHeaderLength());

    rtp_ = rtpOpenEx(options.localPort, 0, 0, options.cname.c_str());
    if (rtp_ == nullptr) {
        throw ToolError(options.localPort == 0
                            ? std::string("cannot open an RTP port")
                            : "cannot open RTP port " + std::to_string(options.localPort) + " and RTCP port " +
                                  std::to_string(options.localPort + 1) + ": in use or not permitted");
    }
    rtcp_ = rtpGetRTCPSession(rtp_);
    rtpSetRemoteAddress(rtp_, options.destination.ip, options.destination.port);
    rtcpSetRTCPRecvEventHandler(rtcp_, onReport, this);
    rtcpSetRemoteAddress(rtcp_, options.destination.ip, remoteRtcpPort);

    // RFC 3550 asks for a random first timestamp.
    std::random_device entropy;
    timestampBase_ = entropy();
    startNs_ = monotonicNs();
}

Sender::~Sender() { rtpClose(rtp_); }

uint16_t Sender::rtpPort() const { return rtpGetPort(rtp_); }
uint16_t Sender::rtcpPort() const { return rtcpGetPort(rtcp_); }

int64_t Sender::nextPacketNs() const { return startNs_ + static_cast<int64_t>(nextSlot_) * kFrameNs; }

bool Sender::takeReportArrived() { return std::exchange(reportArrived_, false); }

bool Sender::sendDue(int64_t nowNs) {
    while (nextSlot_ < totalSlots_ && nextPacketNs() <= nowNs) sendSlot(nextSlot_++);
    return nextSlot_ < totalSlots_;
}

void Sender::sendSlot(uint32_t slot) {
    const uint32_t timestamp = timestampBase_ + slot * Codec::kTimestampsPerFrame;
    for (size_t digit = 0; digit < options_.dtmf.size(); digit++) {
        const uint32_t first = digitSlot(digit);
        if (slot >= first && slot < first + DtmfEventPlan::kFrames) {
            // The audio of the slot is skipped, so that audio stays in time after the event.
            std::vector<int16_t> skipped(codec_->samplesPerFrame());
            audio_->nextFrame(skipped.data(), skipped.size());
            sendEvent(*dtmfEventCode(options_.dtmf[digit]), slot - first,
                      timestampBase_ + first * Codec::kTimestampsPerFrame);
            return;
        }
    }
    sendAudio(timestamp, slot == 0);
}

void Sender::sendAudio(uint32_t timestamp, bool marker) {
    uint8_t packet[kPacketBytes];
    int16_t samples[320];
    const size_t count = codec_->samplesPerFrame();
    audio_->nextFrame(samples, count);
    const size_t bytes = codec_->encode(samples, count, packet + headerRoom_);

    RtpPacketInfo info{};
    info.dataOffset = headerRoom_;
    info.timestamp = timestamp;
    info.marker = marker ? 1 : 0;
    const int32_t len = headerRoom_ + static_cast<int32_t>(bytes);
    codec_->pack(packet, len, &info);
    write(packet, len, info);
}

void Sender::sendEvent(uint8_t eventCode, uint32_t index, uint32_t eventTimestamp) {
    uint8_t packet[kPacketBytes];
    const DtmfPacket plan = DtmfEventPlan::packet(index, Codec::kTimestampsPerFrame);
    RtpDtmfEvent event{};
    event.event = eventCode;
    event.end = plan.end ? 1 : 0;
    event.volume = DtmfEventPlan::kVolume;
    event.duration = plan.duration;

    // The event is the whole payload: it goes in front of the (empty) media at headerRoom_.
    RtpPacketInfo info{};
    info.dataOffset = headerRoom_;
    info.timestamp = eventTimestamp;
    info.marker = plan.marker ? 1 : 0;
    info.payloadType = options_.dtmfPayloadType;
    rtpDtmfEventPack(packet, headerRoom_, &info, &event);
    write(packet, headerRoom_, info);
}

void Sender::write(uint8_t *packet, int32_t len, RtpPacketInfo &info) {
    const int32_t status = rtpWrite(rtp_, packet, len, &info);
    if (status == QEL_STATUS_FROM_ERRNO(EINVAL) || status == QEL_STATUS_FROM_ERRNO(ENETUNREACH) ||
        status == QEL_STATUS_FROM_ERRNO(EHOSTUNREACH))
        throw ToolError("cannot send to " + options_.destination.text() + ": host unreachable from here (" +
                        describeStatus(status) + ")");
    if (status != 0)
        throw ToolError("cannot send to " + options_.destination.text() + ": " + describeStatus(status));
    packetsSent_++;
    octetsSent_ += static_cast<uint64_t>(info.length - rtpGetHeaderLength());
}

void Sender::onReport(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *sender = static_cast<Sender *>(context);
    sender->roundTrips_.reportArrived(session, ssrc);
    sender->reportArrived_ = true;
    for (const SourceReport &source : collectSources(session, sender->roundTrips_, {}))
        if (source.ssrc == ssrc) sender->output_.event(std::string(sender->role_) + ": " + describeArrival(source));
}

SessionReport Sender::report(int64_t nowNs) {
    SessionReport report;
    report.role = role_;
    report.sending = true;
    report.elapsedSeconds = static_cast<double>(nowNs - startNs_) / 1e9;
    report.ssrc = rtpGetSSRC(rtp_);
    report.packetsSent = packetsSent_;
    report.octetsSent = octetsSent_;
    report.sources = history_.merge(collectSources(rtcp_, roundTrips_, {}));
    return report;
}

}  // namespace qeltool
