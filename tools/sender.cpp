/*
 * Turns audio and DTMF digits into a timed stream of RTP packets. The constructor fixes the number
 * of slots, opens the session pair and starts the clock; after that sendDue() sends one packet for
 * each slot whose time has come. sendSlot() decides between audio and event, and both paths build
 * their packet around the same headerRoom_ offset and leave through write(), which counts it. RTCP
 * reports come in separately through onReport(), which updates the address and round-trip records
 * that report() later reads.
 */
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
constexpr uint32_t kFirstDigitMs = 200;     // into the stream
constexpr uint32_t kBetweenDigitsMs = 100;  // of audio between two digits
constexpr uint32_t kLongestFrameMs = 60;
// Room for the largest header in front of the largest frame (G.722: 480 bytes in 60 ms).
constexpr size_t kPacketBytes = 64 + 480;
constexpr size_t kLargestFrameSamples = 16 * kLongestFrameMs;

}  // namespace

// Rounds up, so a part of a packet time still gets a whole slot: 0.05 s at 20 ms is 2.5, giving 3.
uint32_t Sender::slotsFor(double seconds) const {
    return static_cast<uint32_t>(std::ceil(seconds * 1000.0 / options_.packetMs));
}

// Both divisions round down to whole slots. At 20 ms the first digit starts at slot 10 and each
// gap is 5 slots; at 30 ms they are 6 and 3 slots, or 180 and 90 ms.
uint32_t Sender::digitSlot(size_t digit) const {
    const uint32_t between = dtmfPlan_.frames() + kBetweenDigitsMs / options_.packetMs;
    return kFirstDigitMs / options_.packetMs + static_cast<uint32_t>(digit) * between;
}

// A constructor that throws runs no destructor, so the failures after rtpOpenAt() has succeeded
// close the session themselves before they throw.
Sender::Sender(const SendOptions &options, uint16_t remoteRtcpPort, StatusOutput &output, const char *role)
    : options_(options), output_(output), role_(role), codec_(Codec::byName(options.codec)),
      dtmfPlan_(options.packetMs) {
    if (!codec_) throw ToolError(Failure::Usage, "unknown codec '" + options.codec + "'");
    if (options.packetMs < 10 || options.packetMs > kLongestFrameMs)
        throw ToolError(Failure::Usage, "invalid packet time: expected 10 to 60 ms");
    const uint32_t rate = codec_->sampleRate();
    const uint32_t frameSamples = codec_->samplesIn(options.packetMs);

    audio_ = options.wavPath.empty() ? makeToneSource(rate, kToneHz) : openSoundFile(options.wavPath, rate);
    uint32_t audioSlots = 0;
    if (options.wavPath.empty()) {
        audioSlots = slotsFor(options.durationSeconds > 0 ? options.durationSeconds : kDefaultToneSeconds);
    } else {
        // Rounds up so that the last, partly filled frame is sent too: 1601 samples in frames of
        // 160 make 11 slots. The cap below keeps the count within 32 bits.
        const uint64_t frames = (audio_->totalSamples() + frameSamples - 1) / frameSamples;
        const auto fileSlots = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX / 2));
        // A duration can shorten a file but not extend it.
        audioSlots = options.durationSeconds > 0 ? std::min(fileSlots, slotsFor(options.durationSeconds)) : fileSlots;
    }
    const uint32_t dtmfSlots = options.dtmf.empty() ? 0 : digitSlot(options.dtmf.size() - 1) + dtmfPlan_.frames();
    // The longer of the two wins, so digits that outlast the audio are still sent to the end.
    totalSlots_ = std::max(audioSlots, dtmfSlots);
    headerRoom_ = std::max(codec_->headerRoom(), rtpDtmfEventGetHeaderLength());

    // A mask of all ones makes the pattern the SSRC.
    const uint32_t ssrcMask = options.ssrc ? UINT32_MAX : 0;
    const uint16_t localPort = options.local.port();
    rtp_ = rtpOpenAt(options.local.get(), options.ssrc.value_or(0), ssrcMask, options.cname.c_str());
    if (rtp_ == nullptr) {
        throw ToolError(Failure::Network, localPort == 0
                            ? "cannot open a pair of ports at " + options.local.hostText()
                            : "cannot open RTP port " + std::to_string(localPort) + " and RTCP port " +
                                  std::to_string(localPort + 1) + " at " + options.local.hostText() +
                                  ": in use or not permitted");
    }
    rtcp_ = rtpGetRTCPSession(rtp_);
    if (options.srtp) {
        // The attached RTCP session is keyed with it; libsrtp keeps what it derived from the keys.
        const RtpSrtpKeys keys = options.srtp->keys();
        const int32_t status = rtpSetSrtp(rtp_, &keys);
        if (status != 0) {
            rtpClose(rtp_);
            throw ToolError(Failure::Usage, withStatus("cannot protect the session", status));
        }
        protected_ = true;
        options_.srtp.reset();
    }
    int32_t aimed = rtpSetRemote(rtp_, options.destination.get());
    // The handler gets this object's address, so the object must stay where it is; the class
    // deletes copying.
    rtcpSetRTCPRecvEventHandler(rtcp_, onReport, this);
    // Every codec's timestamps run at 8 kHz, also on a dynamic payload type.
    rtcpSetClockRate(rtcp_, Codec::kRtpClockRate);
    if (aimed == 0) aimed = rtcpSetRemote(rtcp_, options.destination.withPort(remoteRtcpPort).get());
    if (aimed != 0) {
        rtpClose(rtp_);
        throw ToolError(Failure::Peer, withStatus("cannot send to " + options.destination.text(), aimed));
    }

    // RFC 3550 asks for a random first timestamp.
    std::random_device entropy;
    timestampBase_ = entropy();
    // Taken last, so set-up time does not count and slot 0 is due at once.
    startNs_ = monotonicNs();
}

// rtcp_ was obtained from rtp_ and is not closed on its own, so the BYE has to go out before
// rtpClose().
Sender::~Sender() {
    rtcpSendBye(rtcp_, "end of stream");  // the close itself says nothing
    rtpClose(rtp_);
}

uint16_t Sender::rtpPort() const { return rtpGetPort(rtp_); }
uint16_t Sender::rtcpPort() const { return rtcpGetPort(rtcp_); }

Endpoint Sender::local() const {
    sockaddr_storage address{};
    rtpGetLocal(rtp_, &address);
    return Endpoint(address);
}

void Sender::setMulticastTtl(uint8_t ttl) {
    int32_t status = rtpSetMulticastTtl(rtp_, ttl);
    if (status == 0) status = rtcpSetMulticastTtl(rtcp_, ttl);
    if (status != 0) throw ToolError(Failure::Network, withStatus("cannot set the time to live of group packets", status));
}

uint32_t Sender::ssrc() const { return rtpGetSSRC(rtp_); }
uint8_t Sender::payloadType() const { return options_.payloadType.value_or(codec_->payloadType()); }

int64_t Sender::nextPacketNs() const {
    // Counted from the start and not from the last packet, so delays do not add up. The cast comes
    // first to keep the product in 64 bits: at 20 ms, slot 215 is already 4.3e9 ns, more than 32
    // bits hold.
    return startNs_ + static_cast<int64_t>(nextSlot_) * options_.packetMs * 1000000;
}

// Reading clears the flag, so several reports between two calls show as one.
bool Sender::takeReportArrived() { return std::exchange(reportArrived_, false); }

// Catches up after a delay: called at 45 ms with nothing sent, it sends the 20 ms slots 0, 1 and 2
// in a row. The call that sends the last slot already returns false.
bool Sender::sendDue(int64_t nowNs) {
    while (nextSlot_ < totalSlots_ && nextPacketNs() <= nowNs) sendSlot(nextSlot_++);
    return nextSlot_ < totalSlots_;
}

void Sender::sendSlot(uint32_t slot) {
    const uint32_t frameTimestamps = Codec::timestampsIn(options_.packetMs);
    // Unsigned arithmetic wraps at 32 bits, as RTP timestamps do. The 8 kHz clock gives 160 per 20
    // ms slot.
    const uint32_t timestamp = timestampBase_ + slot * frameTimestamps;
    for (size_t digit = 0; digit < options_.dtmf.size(); digit++) {
        const uint32_t first = digitSlot(digit);
        if (slot >= first && slot < first + dtmfPlan_.frames()) {
            // The audio of the slot is skipped, so that audio stays in time after the event.
            int16_t skipped[kLargestFrameSamples];
            audio_->nextFrame(skipped, codec_->samplesIn(options_.packetMs));
            // Every packet of a digit carries the timestamp of the digit's first slot; the index
            // tells sendEvent() how far the event has come.
            sendEvent(*dtmfEventCode(options_.dtmf[digit]), slot - first, timestampBase_ + first * frameTimestamps);
            return;
        }
    }
    sendAudio(timestamp, slot == 0);
}

void Sender::sendAudio(uint32_t timestamp, bool marker) {
    uint8_t packet[kPacketBytes];
    int16_t samples[kLargestFrameSamples];
    const size_t count = codec_->samplesIn(options_.packetMs);
    audio_->nextFrame(samples, count);
    // The payload goes in at headerRoom_, which leaves pack() the space in front for the headers.
    const size_t bytes = codec_->encode(samples, count, packet + headerRoom_);

    RtpPacketInfo info{};
    info.dataOffset = headerRoom_;
    info.timestamp = timestamp;
    info.marker = marker ? 1 : 0;
    const int32_t len = headerRoom_ + static_cast<int32_t>(bytes);
    codec_->pack(packet, len, &info);
    // Set after pack() so that a payload type from the options holds, whatever pack() left in
    // info.
    info.payloadType = payloadType();
    write(packet, len, info);
}

void Sender::sendEvent(uint8_t eventCode, uint32_t index, uint32_t eventTimestamp) {
    uint8_t packet[kPacketBytes];
    const DtmfPacket plan = dtmfPlan_.packet(index, Codec::timestampsIn(options_.packetMs));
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
        throw ToolError(Failure::Peer, "cannot send to " + options_.destination.text() +
                                           ": host unreachable from here (" + qelrtpStatusText(status) + ")");
    if (status != 0) throw ToolError(Failure::Peer, withStatus("cannot send to " + options_.destination.text(), status));
    packetsSent_++;
    octetsSent_ += static_cast<uint64_t>(info.length - rtpGetHeaderLength());
}

void Sender::onReport(RtcpSessionHandle session, void *context, uint32_t ssrc) {
    auto *sender = static_cast<Sender *>(context);
    sockaddr_storage from{};
    if (rtcpGetLastSource(session, &from) == 0) sender->addresses_.rtcpFrom(ssrc, from);
    // Done before the sources are collected, so the line printed below can show the round trip of
    // this very report.
    sender->roundTrips_.reportArrived(session, ssrc);
    sender->reportArrived_ = true;
    std::vector<SourceReport> sources = collectSources(session, sender->roundTrips_, {});
    sender->addresses_.fill(sources);
    for (const SourceReport &source : sources)
        if (source.ssrc == ssrc) sender->output_.event(std::string(sender->role_) + ": " + describeArrival(source));
}

SessionReport Sender::report(int64_t nowNs) {
    SessionReport report;
    report.role = role_;
    report.sending = true;
    report.elapsedSeconds = static_cast<double>(nowNs - startNs_) / 1e9;
    report.ssrc = rtpGetSSRC(rtp_);
    if (protected_) {
        report.srtp.emplace();
        rtpGetSrtpStats(rtp_, &*report.srtp);
    }
    report.packetsSent = packetsSent_;
    report.octetsSent = octetsSent_;
    report.sources = history_.merge(collectSources(rtcp_, roundTrips_, {}));
    // Filled after the merge so that sources kept only by the history get their addresses as well;
    // the history stores them without.
    addresses_.fill(report.sources);
    return report;
}

}  // namespace qeltool
