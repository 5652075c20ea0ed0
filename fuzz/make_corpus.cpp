// Writes the seed corpora of the fuzz targets: packets made by the
// library's own packers and reports made by its own report builder, with a
// few edits of the RTP header bits that the packer never sets.
//
//   make_corpus <corpus directory>    (normally fuzz/corpus)
#include <sys/stat.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "playout_script.h"
#include "qelrtp.h"
#include "rtcp/feedback_packet.h"
#include "rtcp_fuzz_session.h"
#include "srtp/srtp_channel.h"
#include "srtp_fuzz_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one small valid or deliberately bent input per case and writes each to a file under the
// corpus directory, in a subdirectory named after its fuzz target. The RTP seeds all come from one
// shared session, which main opens before the first seed function and closes after the last;
// report seeds open a short-lived RTCP session each. The SRTP seeds wrap the same plain packets
// and reports, while the playout seeds are scripts of puts and gets rather than packets. A file
// that cannot be written ends the program at once with status 1.
std::string corpusRoot;

// An existing file of that name is overwritten, so names must differ within a target. An empty
// seed is fine: zero bytes written equals the zero asked for, and an empty file remains.
void writeSeed(const std::string &target, const std::string &name, const Bytes &bytes) {
    const std::string directory = corpusRoot + "/" + target;
    // The result is ignored because the directory usually exists already; a real failure shows up
    // when the file is opened.
    mkdir(directory.c_str(), 0755);
    const std::string path = directory + "/" + name;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(file);
}

// Used by packRtp, so it must be open before any RTP packet is built.
RtpSessionHandle rtpSession;

// One RTP packet: `media` media bytes behind the payload header that
// `packHeader` writes in front of them, and the RTP fixed header.
template <typename PackHeader>
Bytes packRtp(uint8_t payloadType, size_t media, PackHeader packHeader) {
    // Room in front of the media for the payload header and the RTP header, which are written
    // backwards from here by moving info.dataOffset down.
    constexpr int32_t kMediaOffset = 64;
    Bytes buffer(kMediaOffset + media);
    // A rising pattern from 0x40, so that media bytes are easy to spot in a seed.
    for (size_t i = 0; i < media; ++i) buffer[kMediaOffset + i] = static_cast<uint8_t>(0x40 + i);
    RtpPacketInfo info{};
    info.timestamp = 160;
    info.payloadType = payloadType;
    info.dataOffset = kMediaOffset;
    packHeader(buffer.data(), &info);
    rtpPack(rtpSession, buffer.data(), static_cast<int32_t>(buffer.size()), &info);
    // Only the finished packet is kept; the unused room in front is dropped. With 24 media bytes
    // and no payload header, the 12-byte RTP header starts at offset 52 and the seed has 36 bytes.
    return Bytes(buffer.begin() + info.dataOffset, buffer.begin() + info.dataOffset + info.length);
}

Bytes plainRtp(size_t media) {
    return packRtp(96, media, [](void *, RtpPacketInfo *) {});
}

// The edits rely on the fixed header being 12 bytes, so that byte 12 is the first media byte. Each
// variant starts from the same plain packet and changes only what it names.
void rtpSeeds() {
    const Bytes plain = plainRtp(24);
    writeSeed("rtp_receive_fuzzer", "plain", plain);
    Bytes csrcs = plain;
    // The count of 2 claims bytes 12 to 19, which leaves 16 of the 24 media bytes.
    csrcs[0] |= 0x02;  // two CSRC words, taken from the media
    writeSeed("rtp_receive_fuzzer", "csrc_list", csrcs);
    Bytes extension = plain;
    // Sets the extension bit. Bytes 12 to 15 become the extension header, with its length in 14
    // and 15, and bytes 16 to 23 its data, so 12 media bytes remain.
    extension[0] |= 0x10;
    extension[14] = 0;
    extension[15] = 2;  // two words of extension data
    writeSeed("rtp_receive_fuzzer", "extension", extension);
    Bytes padding = plain;
    padding[0] |= 0x20;
    // The last byte counts the padding, itself included: 4 leaves 20 media bytes.
    padding.back() = 4;
    writeSeed("rtp_receive_fuzzer", "padding", padding);
    writeSeed("rtp_receive_fuzzer", "wake_up", Bytes{0});
}

template <typename Header, typename Packer>
void payloadSeed(const std::string &target, const std::string &name, Packer pack, Header header, size_t media = 16) {
    // The header is this function's own copy and lives until the seed is written, so the packer
    // may safely be handed its address.
    writeSeed(target, name, packRtp(96, media, [&](void *buffer, RtpPacketInfo *info) {
                  pack(buffer, 0, info, &header);
              }));
}

void payloadSeeds() {
    // The audio formats have no payload header, so the int is a dummy and the lambda passes null
    // in its place. The 160 is the media size.
    payloadSeed<int>("audio_unpack_fuzzer", "pcmu", [](void *b, int32_t l, RtpPacketInfo *i, int *) {
        rtpPCMUPack(b, l, i, nullptr);
    }, 0, 160);
    payloadSeed<int>("audio_unpack_fuzzer", "g729", [](void *b, int32_t l, RtpPacketInfo *i, int *) {
        rtpG729Pack(b, l, i, nullptr);
    }, 0, 20);

    // The events and tones are carried wholly by the payload header, hence no media behind it.
    payloadSeed("telephone_event_fuzzer", "digit_5_end", rtpDtmfEventPack, RtpDtmfEvent{5, 1, 10, 800}, 0);
    // 63 and 65535 are the largest values that the 6-bit volume and the 16-bit duration can hold.
    payloadSeed("telephone_event_fuzzer", "flash", rtpDtmfEventPack, RtpDtmfEvent{16, 0, 63, 65535}, 0);

    uint16_t frequencies[] = {350, 440, 480, 620};
    // Each seed uses the first `count` frequencies, from none at all to three.
    for (uint32_t count = 0; count <= 3; ++count) {
        payloadSeed("telephone_tones_fuzzer", "tones_" + std::to_string(count), rtpDtmfTonesPack,
                    RtpDtmfTones{300, 1, 20, 1600, frequencies, count}, 0);
    }

    payloadSeed("h261_unpack_fuzzer", "intra", rtpH261Pack, RtpH261Header{3, 5, 1, 0, 7, 12, 20, 3, 29});

    const char *modes[] = {"mode_a", "mode_a_pb", "mode_b", "mode_c"};
    for (uint32_t mode = 0; mode < 4; ++mode) {
        // F and P together select the mode: 0,0 and 0,1 give mode A without and with PB frames,
        // 1,0 gives B and 1,1 gives C. The other fields are the same in all four seeds.
        const uint32_t f = mode >= 2 ? 1 : 0;
        const uint32_t p = mode == 1 || mode == 3 ? 1 : 0;
        payloadSeed("h263_unpack_fuzzer", modes[mode], rtpH263Pack,
                    RtpH263Header{f, p, 2, 3, 2, 1, 0, 1, 2, 5, 77, 9, 130, 17, 4, 252, 9, 1});
        payloadSeed("h263a_unpack_fuzzer", modes[mode], rtpH263aPack,
                    RtpH263aHeader{f, p, 2, 3, 2, 1, 0, 1, 1, 2, 5, 77, 9, 300, 17, 4, 120, 9, 1});
    }

    // The message type names the file, so each entry needs a type of its own.
    const RtpAnnexQMessage messages[] = {
        {1, 3, 0, 2, 1, 4, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 3, 3, 0, 0, 0, 0, 0},
        {4, 0, 0, 0, 0, 0, 5, 1, 0, 0}, {5, 0, 0, 0, 0, 0, 2, 0, 1, 0}, {6, 0, 0, 0, 0, 0, 0, 0, 0, 9},
        {7, 0, 0, 0, 0, 0, 0, 0, 0, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const RtpAnnexQMessage &message : messages) {
        payloadSeed("camera_control_fuzzer", "code_" + std::to_string(message.messageType), rtpAnnexQMessagePack,
                    message, 0);
    }
}

// The report that a session with SSRC `ssrc` sends after hearing RTP from
// `heard` (and sending RTP itself when `sends` is set).
Bytes report(uint32_t ssrc, std::vector<uint32_t> heard, bool sends) {
    RtcpSessionHandle reporter = rtcpOpen(ssrc, 0, "seed@127.0.0.1");
    for (uint32_t source : heard) {
        // Sources heard with one packet lost along the way.
        for (uint16_t sequence = 40; sequence < 60; ++sequence) {
            // Nineteen of the twenty sequence numbers from 40 to 59 are heard; 50 is the one lost.
            if (sequence != 50) rtcpRTPPacketRecv(reporter, source, 160u * sequence, 160u * sequence + 3, sequence);
        }
    }
    if (sends) rtcpRTPPacketSent(reporter, 160, 9000);
    Bytes bytes(1470);
    // The length goes in as the room and comes back as the report's size, to which the bytes are
    // then cut.
    RtcpBuffer buffer{static_cast<int32_t>(bytes.size()), bytes.data()};
    rtcpCreateRTCPPacket(reporter, &buffer);
    rtcpClose(reporter);
    bytes.resize(static_cast<size_t>(buffer.length));
    return bytes;
}

// Feedback as our senders build it: alone (reduced size) and behind a
// report; an APP packet with its name and data.
void feedbackSeeds(const std::string &target) {
    // The losses straddle the sequence wrap. A NACK entry names one number and can flag the 16
    // after it, so one starting at 65534 can also cover 65535, 0 and 5, while 40 needs another.
    // Five entries are enough for the worst case of one per loss.
    const uint16_t lost[] = {65534, 65535, 0, 5, 40};
    uint16_t scratch[5];
    uint32_t entries[5];
    const int32_t entryCount = packNackEntries(lost, 5, scratch, entries, 5);
    Bytes nack(static_cast<size_t>(kFeedbackHeaderBytes + 4 * entryCount));
    buildNack(nack.data(), kFuzzKnownSources[0], kFuzzOwnSsrc, entries, entryCount);
    Bytes pli(kPliBytes);
    buildPli(pli.data(), kFuzzKnownSources[1], kFuzzOwnSsrc);
    Bytes fir(kFirBytes);
    buildFir(fir.data(), kFuzzKnownSources[2], kFuzzOwnSsrc, 7);
    // The length field of 3 counts 32-bit words less one, so the packet is 16 bytes: header, SSRC,
    // four-letter name and four data bytes.
    Bytes app = {0x83, kRtcpApplication, 0, 3, 0x0A, 0x0A, 0x0A, 0x01, 'q', 'e', 'l', 'r', 1, 2, 3, 4};
    writeSeed(target, "nack_reduced_size", nack);
    writeSeed(target, "pli_reduced_size", pli);
    writeSeed(target, "fir_reduced_size", fir);
    // The report has to come first, as a regular compound packet begins with one.
    Bytes compound = report(kFuzzKnownSources[0], {kFuzzOwnSsrc}, false);
    for (const Bytes *packet : std::initializer_list<const Bytes *>{&nack, &pli, &fir, &app})
        compound.insert(compound.end(), packet->begin(), packet->end());
    writeSeed(target, "report_with_feedback_and_app", compound);
}

// The last argument of report decides between a sender report and a receiver report; the list of
// heard sources decides whom its blocks describe.
void rtcpSeeds() {
    const std::string target = "rtcp_compound_fuzzer";
    const Bytes senderReport = report(kFuzzKnownSources[0], {kFuzzOwnSsrc, kFuzzKnownSources[1]}, true);
    writeSeed(target, "sr_about_us", senderReport);
    writeSeed(target, "rr_from_new_source", report(0x0B0B0B0B, {kFuzzOwnSsrc, kFuzzKnownSources[2]}, false));
    // A reporter that heard its own SSRC appends a BYE.
    writeSeed(target, "rr_with_bye", report(kFuzzKnownSources[2], {kFuzzKnownSources[2], kFuzzOwnSsrc}, false));
    writeSeed(target, "sr_with_our_ssrc", report(kFuzzOwnSsrc, {kFuzzKnownSources[0]}, true));
    // Four bytes short while the length fields still claim the full size.
    writeSeed(target, "truncated", Bytes(senderReport.begin(), senderReport.end() - 4));
    writeSeed(target, "empty", Bytes{});
    feedbackSeeds(target);
}

// Protected packets and reports of every suite, as our own sessions send
// them, behind the byte that names the suite and the kind of packet.
void srtpSeeds() {
    // One leading byte, then the packet: its low bits choose the suite, and kFuzzSrtcpBit marks a
    // report.
    const std::string target = "srtp_unprotect_fuzzer";
    const Bytes media = plainRtp(160);
    Bytes csrcs = plainRtp(24);
    csrcs[0] |= 0x02;
    // Made before the loop, since a local named `report` hides the function inside it.
    const Bytes compound = report(kFuzzKnownSources[0], {kFuzzOwnSsrc}, true);
    for (uint8_t suiteBits = 0; suiteBits < 4; ++suiteBits) {
        const RtpSrtpKeys keys = fuzzSrtpKeys(fuzzSuite(suiteBits));
        const std::string suite = "suite" + std::to_string(keys.suite);
        // RTP and RTCP get a channel each, made from the same keys and destroyed at the end of the
        // round.
        SrtpChannel *rtp = srtpChannelCreate(&keys, SrtpPackets::Rtp);
        SrtpChannel *rtcp = srtpChannelCreate(&keys, SrtpPackets::Rtcp);
        if (rtp == nullptr || rtcp == nullptr) std::exit(1);
        for (const auto &[name, packet] : {std::pair<std::string, Bytes>{"media", media}, {"csrc_list", csrcs}}) {
            int32_t length = 0;
            if (srtpProtectRtp(rtp, packet.data(), static_cast<int32_t>(packet.size()), &length) != 0) std::exit(1);
            Bytes seed{suiteBits};
            // The protected packet lies in the channel's own send buffer and is copied out before
            // the next packet goes through that channel.
            seed.insert(seed.end(), rtp->sendBuffer.get(), rtp->sendBuffer.get() + length);
            writeSeed(target, suite + "_rtp_" + name, seed);
        }
        Bytes report = compound;
        auto length = static_cast<int32_t>(report.size());
        // Reports are protected in place, so the trailer's room is added first; the length still
        // names the plain report going in and the protected one coming out.
        report.resize(report.size() + kSrtpTrailerRoom);
        if (srtpProtectRtcp(rtcp, report.data(), &length) != 0) std::exit(1);
        report.resize(static_cast<size_t>(length));
        report.insert(report.begin(), static_cast<uint8_t>(suiteBits | kFuzzSrtcpBit));
        writeSeed(target, suite + "_srtcp_report", report);
        srtpChannelDestroy(rtp);
        srtpChannelDestroy(rtcp);
    }
    // Unprotected media behind a suite byte of 0.
    Bytes plain{0};
    plain.insert(plain.end(), media.begin(), media.end());
    writeSeed(target, "plain_rtp", plain);
}

// Streams as a receiver sees them: in order, with swapped pairs and a
// loss, across the wraps, with a second source, with events mixed in.
void playoutSeeds() {
    using namespace playout_script;
    const std::string target = "playout_sequence_fuzzer";
    auto stream = [](uint16_t firstSequence, uint32_t firstTimestamp, bool swapPairs, int32_t lost) {
        Bytes script;
        encodeSettings(script, 8, 160, 480, 0);
        for (int32_t k = 0; k < 24; ++k) {
            // Swapping gives the order 1, 0, 3, 2 and so on; 24 is even, so no number falls
            // outside 0 to 23. A `lost` of -1 matches nothing.
            const int32_t sent = swapPairs ? (k % 2 == 0 ? k + 1 : k - 1) : k;
            if (sent != lost) {
                encodePut(script, 0, static_cast<uint16_t>(firstSequence + sent),
                          firstTimestamp + static_cast<uint32_t>(sent) * 160, 0, 160, 160);
            }
            // A get follows even where the put was left out, so the script asks once per round
            // despite the loss.
            encodeGet(script, 0);
        }
        encodeGet(script, 2000);
        return script;
    };
    writeSeed(target, "in_order", stream(1000, 0, false, -1));
    writeSeed(target, "swapped_pairs_and_a_loss", stream(1000, 0, true, 9));
    // The sequence number reaches 0 at packet 6. The timestamp starts 1024 below its wrap and
    // passes it at packet 7 (7 * 160 = 1120), which is the one lost.
    writeSeed(target, "wraps", stream(65530, 0xFFFFFC00, false, 7));

    Bytes sources;
    encodeSettings(sources, 4, 32, 240, -1);
    for (int32_t k = 0; k < 8; ++k) {
        // The source changes from 0 to 1 at k == 4, the one round with the last argument true,
        // while sequence numbers and timestamps run on without a gap.
        encodePut(sources, k < 4 ? 0 : 1, static_cast<uint16_t>(100 + k), static_cast<uint32_t>(k) * 80, 8, 32, 80,
                  k == 4);
        encodePut(sources, 0, static_cast<uint16_t>(100 + k), static_cast<uint32_t>(k) * 80, 101, 4, 0);
        encodeGet(sources, 0);
    }
    writeSeed(target, "new_source_and_events", sources);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    corpusRoot = argv[1];
    // Makes one level only: the parent directory must exist, or the first seed cannot be written.
    mkdir(corpusRoot.c_str(), 0755);
    // Both libraries are needed: RTP for the packets and RTCP for the sessions that report opens.
    if (rtpInitEx(kLoopback) != 0 || rtcpInitEx(kLoopback) != 0) return 1;
    rtpSession = rtpOpen(0, 0, 0);
    if (rtpSession == nullptr) return 1;
    rtpSeeds();
    payloadSeeds();
    rtcpSeeds();
    srtpSeeds();
    playoutSeeds();
    rtpClose(rtpSession);
    rtcpEnd();
    rtpEnd();
    return 0;
}
