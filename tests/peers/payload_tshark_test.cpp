// Our payload headers as tshark reads them: telephone events, H.261 and H.263
// in the RFC 2190 layout, packed by our packers and sent with rtpWrite on
// 127.0.0.1, captured on the loopback interface and decoded field by field,
// with no malformed-packet mark or expert complaint.
//
// tshark 4.0 misreads a few fields (its masks are wrong): the RFC 2190 MBA,
// VMV1 and HMV2 and the H.261 VMVD; and it takes an RFC 2190 mode A header
// with the P bit set for a mode B header. Those fields are checked by our
// own reading of the captured bytes instead.
#include <gtest/gtest.h>

#include "payload_streams.h"

namespace {

using namespace peer;
using namespace payload_peer;

// The low `width` bits: what the wire carries of a record field.
uint32_t cut(uint32_t value, uint32_t width) { return value & ((1u << width) - 1u); }

uint32_t bitsOf(const std::vector<uint8_t> &bytes, size_t wordOffset, uint32_t position, uint32_t width) {
    const uint32_t word = uint32_t{bytes.at(wordOffset)} << 24 | uint32_t{bytes.at(wordOffset + 1)} << 16 |
                          uint32_t{bytes.at(wordOffset + 2)} << 8 | bytes.at(wordOffset + 3);
    return (word >> position) & ((1u << width) - 1u);
}

// Captures `count` packets that `send` sends to a fresh port and gives the
// decoded rows of `fields` (the captured UDP payload comes last in each).
class TsharkPeer : public ::testing::Test {
  protected:
    template <typename Send>
    std::vector<std::vector<std::string>> captureAndDecode(int count, const std::vector<std::string> &options,
                                                           std::vector<std::string> fields, Send send) {
        RtpCapture capture(dir_, sink_.port(), count);
        if (!capture.ready()) {
            ADD_FAILURE() << "tshark did not start capturing on lo: " << capture.errors();
            return {};
        }
        RtpSender sender(sink_.port());
        if (!sender.ready()) {
            ADD_FAILURE() << "no RTP session to send with";
            return {};
        }
        send(sender);
        if (!capture.finish()) {
            ADD_FAILURE() << "the capture did not end with " << count << " packets: " << capture.errors();
            return {};
        }
        fields.push_back("udp.payload");
        std::string failure;
        auto rows = capture.decode(options, fields, &failure);
        EXPECT_EQ(failure, "");
        EXPECT_EQ(rows.size(), static_cast<size_t>(count));
        for (const auto &row : rows) EXPECT_EQ(row.size(), fields.size()) << "a row of tshark's output is short";
        EXPECT_EQ(capture.complaints(options), "") << "tshark flagged packets as malformed or wrong";
        return rows;
    }

    void SetUp() override {
        PEER_REQUIRE_TOOL("tshark", "tshark");
        ASSERT_TRUE(dir_.valid());
    }

    TempDir dir_;
    UdpSink sink_;
};

TEST_F(TsharkPeer, DecodesOurTelephoneEventsUnderADynamicPayloadType) {
    constexpr uint8_t kEventPayloadType = 96;
    auto stream = dtmfStream();
    // Fields beyond their widths go out cut: event 261 as 5, volume 74 as 10.
    stream.push_back({{261, 3, 74, 0x10280}, 1, 40000, {}});
    const auto rows = captureAndDecode(
        static_cast<int>(stream.size()), {"-o", "rtpevent.event_payload_type_value:96"},
        {"rtp.p_type", "rtp.marker", "rtp.timestamp", "rtpevent.event_id", "rtpevent.end_of_event",
         "rtpevent.volume", "rtpevent.duration"},
        [&](RtpSender &sender) {
            for (const auto &packet : stream) ASSERT_EQ(sendPacked(sender, rtpDtmfEventPack, packet, kEventPayloadType), 0);
        });
    ASSERT_EQ(rows.size(), stream.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        const RtpDtmfEvent &sent = stream[k].header;
        EXPECT_EQ(rows[k][0], "96");
        EXPECT_EQ(rows[k][1], std::to_string(stream[k].marker));
        EXPECT_EQ(rows[k][2], std::to_string(stream[k].timestamp));
        EXPECT_EQ(rows[k][3], std::to_string(cut(sent.event, 8)));
        EXPECT_EQ(rows[k][4], std::to_string(cut(sent.end, 1)));
        EXPECT_EQ(rows[k][5], std::to_string(cut(sent.volume, 6)));
        EXPECT_EQ(rows[k][6], std::to_string(cut(sent.duration, 16)));
    }
}

TEST_F(TsharkPeer, DecodesOurH261Headers) {
    const auto stream = h261Stream();
    const auto rows = captureAndDecode(static_cast<int>(stream.size()), {},
                                       {"rtp.p_type", "rtp.marker", "h261.sbit", "h261.ebit", "h261.i", "h261.v",
                                        "h261.gobn", "h261.mbap", "h261.quant", "h261.hmvd"},
                                       [&](RtpSender &sender) {
                                           for (const auto &packet : stream)
                                               ASSERT_EQ(sendPacked(sender, rtpH261Pack, packet), 0);
                                       });
    ASSERT_EQ(rows.size(), stream.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        const RtpH261Header &sent = stream[k].header;
        // A packet that starts with a GOB header carries no GOB state.
        const bool gobState = sent.gobn != 0;
        EXPECT_EQ(rows[k][0], "31");
        EXPECT_EQ(rows[k][1], std::to_string(stream[k].marker));
        EXPECT_EQ(rows[k][2], std::to_string(cut(sent.sbit, 3)));
        EXPECT_EQ(rows[k][3], std::to_string(cut(sent.ebit, 3)));
        EXPECT_EQ(rows[k][4], std::to_string(cut(sent.i, 1)));
        EXPECT_EQ(rows[k][5], std::to_string(cut(sent.v, 1)));
        EXPECT_EQ(rows[k][6], std::to_string(cut(sent.gobn, 4)));
        EXPECT_EQ(rows[k][7], std::to_string(gobState ? cut(sent.mbap, 5) : 0));
        EXPECT_EQ(rows[k][8], std::to_string(gobState ? cut(sent.quant, 5) : 0));
        EXPECT_EQ(rows[k][9], std::to_string(gobState ? cut(sent.hmvd, 5) : 0));
        // tshark prints the whole last byte as VMVD; read its low five bits.
        const std::vector<uint8_t> captured = hexBytes(rows[k][10]);
        EXPECT_EQ(bitsOf(captured, 12, 0, 5), gobState ? cut(sent.vmvd, 5) : 0);
    }
}

TEST_F(TsharkPeer, DecodesOurRfc2190H263HeadersInEveryMode) {
    const auto stream = h263aStream();
    const auto rows = captureAndDecode(
        static_cast<int>(stream.size()), {},
        {"rtp.p_type", "rfc2190.ftype", "rfc2190.pbframes", "rfc2190.sbit", "rfc2190.ebit", "rfc2190.srcformat",
         "rfc2190.picture_coding_type", "rfc2190.unrestricted_motion_vector", "rfc2190.syntax_based_arithmetic",
         "rfc2190.advanced_prediction", "rfc2190.dbq", "rfc2190.trb", "rfc2190.tr", "rfc2190.quant", "rfc2190.gobn",
         "rfc2190.hmv1", "rfc2190.vmv2"},
        [&](RtpSender &sender) {
            for (const auto &packet : stream) ASSERT_EQ(sendPacked(sender, rtpH263aPack, packet), 0);
        });
    ASSERT_EQ(rows.size(), stream.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const RtpH263aHeader &sent = stream[k].header;
        SCOPED_TRACE("packet " + std::to_string(k) + ", f " + std::to_string(sent.f) + " p " + std::to_string(sent.p));
        const auto &row = rows[k];
        EXPECT_EQ(row[0], "34");
        EXPECT_EQ(row[1], std::to_string(sent.f));
        EXPECT_EQ(row[2], std::to_string(sent.p));
        EXPECT_EQ(row[3], std::to_string(sent.sbit));
        EXPECT_EQ(row[4], std::to_string(sent.ebit));
        EXPECT_EQ(row[5], std::to_string(sent.src));
        const std::vector<uint8_t> captured = hexBytes(row[17]);
        if (sent.f == 0 && sent.p == 1) {
            // tshark 4.0 takes a mode A header with P set for a mode B one
            // and reads the media as its second word; the picture options
            // and the PB-frame fields of the single word are read here.
            EXPECT_EQ(bitsOf(captured, 12, 20, 1), sent.i) << "I";
            EXPECT_EQ(bitsOf(captured, 12, 19, 1), sent.u) << "U";
            EXPECT_EQ(bitsOf(captured, 12, 18, 1), sent.s) << "S";
            EXPECT_EQ(bitsOf(captured, 12, 17, 1), sent.a) << "A";
            EXPECT_EQ(bitsOf(captured, 12, 11, 2), sent.dbq) << "DBQ";
            EXPECT_EQ(bitsOf(captured, 12, 8, 3), sent.trb) << "TRB";
            EXPECT_EQ(bitsOf(captured, 12, 0, 8), sent.tr) << "TR";
        } else {
            EXPECT_EQ(row[6], std::to_string(sent.i));
            EXPECT_EQ(row[7], std::to_string(sent.u));
            EXPECT_EQ(row[8], std::to_string(sent.s));
            EXPECT_EQ(row[9], std::to_string(sent.a));
            if (sent.p == 1) {
                EXPECT_EQ(row[10], std::to_string(sent.dbq));
                EXPECT_EQ(row[11], std::to_string(sent.trb));
                EXPECT_EQ(row[12], std::to_string(sent.tr));
            }
        }
        if (sent.f == 1) {
            EXPECT_EQ(row[13], std::to_string(sent.quant));
            EXPECT_EQ(row[14], std::to_string(sent.gobn));
            EXPECT_EQ(row[15], std::to_string(sent.hmv1));
            EXPECT_EQ(row[16], std::to_string(sent.vmv2));
            // tshark's masks for these three are wrong; read them from the
            // captured header words, behind the 12-byte RTP header.
            EXPECT_EQ(bitsOf(captured, 12, 2, 9), sent.mba) << "MBA";
            EXPECT_EQ(bitsOf(captured, 16, 14, 7), sent.vmv1) << "VMV1";
            EXPECT_EQ(bitsOf(captured, 16, 7, 7), sent.hmv2) << "HMV2";
        }
        // The media follows the header of the packet's mode.
        const size_t headerBytes = sent.f == 0 ? 4 : sent.p == 0 ? 8 : 12;
        ASSERT_EQ(captured.size(), 12 + headerBytes + stream[k].media.size());
        EXPECT_TRUE(std::equal(stream[k].media.begin(), stream[k].media.end(), captured.begin() + 12 + headerBytes));
    }
}

}  // namespace
