// Received RTCP: a compound packet processed into an open session that
// already has a few participants and a feedback handler, each of its
// packets processed once more on its own, then a report built from what the
// packets left in the table.
#include <vector>

#include "qelrtp.h"
#include "rtcp/feedback_packet.h"
#include "rtcp/rtcp_session.h"
#include "rtcp_fuzz_session.h"
#include "received_packet.h"

namespace {

constexpr uint64_t kArrival = 0xE5A1B2C3D4E5F607ULL;
constexpr uint32_t kEchoSsrc = 0x0ECC0ECC;

struct PacketSpan {
    int32_t offset;
    int32_t bodyLength;
    uint8_t count;
    uint8_t packetType;
};

// The packets of a compound by the wire format: header words and their
// length fields. `whole` tells whether the lengths fit the datagram exactly.
std::vector<PacketSpan> walkCompound(const uint8_t *data, int32_t size, bool *whole) {
    std::vector<PacketSpan> packets;
    int32_t offset = 0;
    *whole = true;
    while (offset < size) {
        if (size - offset < 4) {
            *whole = false;
            break;
        }
        const int32_t bodyLength = 4 * (data[offset + 2] << 8 | data[offset + 3]);
        if (size - offset - 4 < bodyLength) {
            *whole = false;
            packets.push_back({offset, -1, 0, 0});  // its header is read, its body is not
            break;
        }
        packets.push_back({offset, bodyLength, static_cast<uint8_t>(data[offset] & 0x1F), data[offset + 1]});
        offset += 4 + bodyLength;
    }
    return packets;
}

RtcpSessionHandle openSession(uint32_t ssrc) {
    const int32_t size = rtcpGetAllocationSize(kFuzzParticipantCapacity);
    void *memory = new std::max_align_t[static_cast<size_t>(size) / sizeof(std::max_align_t) + 1];
    RtcpSessionHandle session = rtcpOpenFrom(ssrc, 0, "fuzz@127.0.0.1", kFuzzParticipantCapacity, memory, size);
    FUZZ_REQUIRE(session != nullptr);
    return session;
}

// Back to the same start for every input: the known sources heard from,
// each valid after two packets in sequence, and no collision.
void resetSession(RtcpSessionHandle session) {
    rtcpStop(session);
    rtcpSetSSRC(session, kFuzzOwnSsrc);
    for (uint32_t source : kFuzzKnownSources) {
        for (uint16_t sequence = 100; sequence < 103; ++sequence)
            rtcpRTPPacketRecv(session, source, 8000u * sequence, 8000u * sequence, sequence);
    }
    rtcpRTPPacketSent(session, 160, 1234);
}

RtcpSessionHandle session;  // the session under test
RtcpSessionHandle echo;     // processes the reports that `session` builds

// The datagram being processed, and what its feedback handler was given.
struct FeedbackWatch {
    const uint8_t *datagram = nullptr;
    int32_t size = 0;
    std::vector<RtcpFeedback> calls;
    uint32_t checksum = 0;  // every byte the records point at, so that each is read
};
FeedbackWatch watch;

void onFeedback(RtcpSessionHandle from, void *, const RtcpFeedback *feedback) {
    FUZZ_REQUIRE(from == session);
    FUZZ_REQUIRE(isFeedbackOrApplication(feedback->packetType));
    FUZZ_REQUIRE(feedback->length >= 0 && feedback->length <= watch.size);
    FUZZ_REQUIRE((feedback->data == nullptr) == (feedback->length == 0));
    if (feedback->data != nullptr) {
        FUZZ_REQUIRE(feedback->data >= watch.datagram && feedback->data + feedback->length <= watch.datagram + watch.size);
        for (int32_t i = 0; i < feedback->length; ++i) watch.checksum += feedback->data[i];
    }
    FUZZ_REQUIRE(feedback->count >= 0 && feedback->count <= kNackExpansionCapacity);
    for (int32_t i = 0; i < feedback->count; ++i) watch.checksum += feedback->sequenceNumbers[i];
    watch.calls.push_back(*feedback);
}

// The handler calls a compound must give: one per feedback packet with both
// SSRCs and per APP packet with SSRC and name, among the whole packets.
size_t feedbackPackets(const std::vector<PacketSpan> &packets) {
    size_t count = 0;
    for (const PacketSpan &packet : packets)
        if (packet.bodyLength >= 8 && isFeedbackOrApplication(packet.packetType)) ++count;
    return count;
}

// The lost packets a NACK body names, counted from its entries' bits.
int32_t nackNumbers(const uint8_t *fci, int32_t length) {
    int32_t count = 0;
    for (int32_t at = 0; at + 4 <= length; at += 4) count += 1 + __builtin_popcount(fci[at + 2] << 8 | fci[at + 3]);
    return count < kNackExpansionCapacity ? count : kNackExpansionCapacity;
}

void checkTable(RtcpSessionHandle s) {
    FUZZ_REQUIRE(s->participantCount >= 0 && s->participantCount <= s->participantCapacity);
    uint32_t ssrc = 0;
    int32_t visited = 0;
    for (int32_t index = rtcpGetEnumFirst(s, &ssrc); index >= 0; index = rtcpGetEnumNext(s, index, &ssrc)) {
        FUZZ_REQUIRE(++visited <= s->participantCapacity);
        RtcpSourceInfo info{};
        FUZZ_REQUIRE(rtcpGetSourceInfo(s, ssrc, &info) == 0);
        // The CNAME field holds a text and zero bytes after it.
        size_t text = 0;
        while (text < sizeof info.cname && info.cname[text] != 0) ++text;
        for (size_t i = text; i < sizeof info.cname; ++i) FUZZ_REQUIRE(info.cname[i] == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_REQUIRE(rtcpInitEx(kLoopback) == 0);
    session = openSession(kFuzzOwnSsrc);
    echo = openSession(kEchoSsrc);
    FUZZ_REQUIRE(rtcpSetFeedbackHandler(session, onFeedback, nullptr) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLargestDatagram) return 0;
    const auto length = static_cast<int32_t>(size);
    bool whole = false;
    const std::vector<PacketSpan> packets = walkCompound(data, length, &whole);

    // The compound as the receive callback hands it over.
    resetSession(session);
    ReceivedPacket datagram(data, size);
    RtcpBuffer buffer{length, datagram.data()};
    watch.datagram = datagram.data();
    watch.size = length;
    watch.calls.clear();
    const int32_t result = rtcpProcessCompoundRTCPPacket(session, &buffer, kArrival);
    FUZZ_REQUIRE(result == (whole ? 0 : RTCP_ERROR_BAD_PACKET));
    // One call per feedback or APP packet, in order, each as the packet says.
    FUZZ_REQUIRE(watch.calls.size() == feedbackPackets(packets));
    size_t call = 0;
    for (const PacketSpan &packet : packets) {
        if (packet.bodyLength < 8 || !isFeedbackOrApplication(packet.packetType)) continue;
        const RtcpFeedback &seen = watch.calls[call++];
        FUZZ_REQUIRE(seen.packetType == packet.packetType && seen.format == packet.count);
        const int32_t dataStart = packet.packetType == kRtcpApplication ? 8 : 12;
        FUZZ_REQUIRE(seen.length == packet.bodyLength + 4 - dataStart);
        if (seen.length > 0) FUZZ_REQUIRE(seen.data == datagram.data() + packet.offset + dataStart);
        const bool nack = packet.packetType == kRtcpTransportFeedback && packet.count == kFeedbackGenericNack;
        FUZZ_REQUIRE((seen.sequenceNumbers != nullptr) == nack);
        if (nack) FUZZ_REQUIRE(seen.count == nackNumbers(data + packet.offset + 12, seen.length));
    }
    // Each header word the walk reached was turned to host order exactly
    // once: no packet's processing reached into the header of the next.
    for (const PacketSpan &packet : packets) {
        const uint8_t *original = data + packet.offset;
        const uint32_t header = loadWord(datagram.data() + packet.offset, 0);
        FUZZ_REQUIRE(header == (static_cast<uint32_t>(original[0]) << 24 | static_cast<uint32_t>(original[1]) << 16 |
                                static_cast<uint32_t>(original[2]) << 8 | original[3]));
    }
    checkTable(session);

    // Each packet once more, its body alone in memory of its exact size, so
    // that reading past the body stops the run.
    resetSession(session);
    for (const PacketSpan &packet : packets) {
        if (packet.bodyLength < 0) break;
        ReceivedPacket body(data + packet.offset + 4, static_cast<size_t>(packet.bodyLength));
        const int32_t one = rtcpProcessRTCPPacket(session, body.data(), packet.bodyLength, packet.packetType,
                                                  packet.count, kArrival);
        FUZZ_REQUIRE(one == 0 || one == RTCP_ERROR_SSRC_COLLISION);
    }
    checkTable(session);

    // What the packets left in the table goes into a well-formed report,
    // which another session processes without complaint.
    std::vector<uint8_t> report(1470);
    RtcpBuffer built{static_cast<int32_t>(report.size()), report.data()};
    FUZZ_REQUIRE(rtcpCreateRTCPPacket(session, &built) == 0);
    FUZZ_REQUIRE(built.length >= 0 && built.length <= static_cast<int32_t>(report.size()));
    bool builtWhole = false;
    walkCompound(report.data(), built.length, &builtWhole);
    FUZZ_REQUIRE(builtWhole);
    ReceivedPacket reportCopy(report.data(), static_cast<size_t>(built.length));
    RtcpBuffer echoed{built.length, reportCopy.data()};
    FUZZ_REQUIRE(rtcpProcessCompoundRTCPPacket(echo, &echoed, kArrival) == 0);
    checkTable(echo);
    return 0;
}
