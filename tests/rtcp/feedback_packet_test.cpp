// Feedback packets on the wire: the NACK bitmask packing of any list of
// lost packets, the exact bytes of NACK, PLI and FIR, and what reading a
// received body takes from it, never past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "rtcp/feedback_packet.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;
using Numbers = std::vector<uint16_t>;

// One NACK entry as the tests compare it: `pid` is a lost sequence number, and bit i of `blp`
// marks pid + 1 + i as lost too, so an entry names at most 17 packets. {100, 0x8011} has bits 0, 4
// and 15 set and names 100, 101, 105 and 116.
struct Entry {
    uint16_t pid;
    uint16_t blp;
    bool operator==(const Entry &other) const { return pid == other.pid && blp == other.blp; }
};

// Lets a failed comparison print the mask in hex. The stream is put back to decimal so that later
// numbers in the same message read normally.
std::ostream &operator<<(std::ostream &out, const Entry &entry) {
    return out << "{" << entry.pid << ", 0x" << std::hex << entry.blp << std::dec << "}";
}

std::vector<Entry> pack(const Numbers &numbers, int32_t capacity, int32_t *result) {
    // The packer gets a work array as long as the input, duplicates included, and room for exactly
    // `capacity` output words.
    Numbers scratch(numbers.size());
    std::vector<uint32_t> words(static_cast<size_t>(capacity));
    *result = packNackEntries(numbers.data(), static_cast<int32_t>(numbers.size()), scratch.data(), words.data(),
                              capacity);
    std::vector<Entry> entries;
    // A refusal gives -1 in `*result`, so the loop does not run and the returned list is empty.
    // Callers tell a refusal from an empty packing by `*result`.
    for (int32_t i = 0; i < *result; ++i)
        entries.push_back({static_cast<uint16_t>(words[i] >> 16), static_cast<uint16_t>(words[i])});
    return entries;
}

struct PackingCase {
    const char *name;
    Numbers lost;
    std::vector<Entry> entries;
};

class NackPacking : public ::testing::TestWithParam<PackingCase> {};

TEST_P(NackPacking, CoversEveryLostPacketWithTheFewestEntries) {
    const PackingCase &c = GetParam();
    int32_t written = 0;
    // Entries are compared in order, so a case fixes which number the packing starts from as well
    // as how the packets are grouped.
    EXPECT_EQ(pack(c.lost, 64, &written), c.entries);
    EXPECT_EQ(written, static_cast<int32_t>(c.entries.size()));
}

Numbers run(uint16_t first, int count) {
    Numbers numbers;
    // The cast wraps at 65536, so a run may cross from 65535 to 0.
    for (int i = 0; i < count; ++i) numbers.push_back(static_cast<uint16_t>(first + i));
    return numbers;
}

// A run given from its last number down, each number twice.
Numbers backwardsTwice(uint16_t first, int count) {
    Numbers numbers;
    // Inserts two copies of each number. For 65530 and 40 the input starts 33, 33, 32, 32 and ends
    // 65530, 65530. Packed, it is 65530 to 10, then 11 to 27, then 28 to 33: 17 + 17 + 6 packets,
    // the last with five mask bits, 0x001F.
    for (int i = count - 1; i >= 0; --i) numbers.insert(numbers.end(), 2, static_cast<uint16_t>(first + i));
    return numbers;
}

// Where numbers wrap, the expected first entry is the one after the widest gap: for 30000, 0 and
// 65535 that gap is the 35535 before 65535, so 65535 leads and 0 is its bit 0. With 0 and 32768
// both gaps are equal and the lower number leads. The mask reaches 16 past the pid, so 27 does not
// fit the entry of 10, while 43 is bit 15 of the entry of 27.
INSTANTIATE_TEST_SUITE_P(
    Cases, NackPacking,
    ::testing::Values(
        PackingCase{"one", {100}, {{100, 0x0000}}},
        PackingCase{"seventeen_in_a_row_fill_one_entry", run(100, 17), {{100, 0xFFFF}}},
        PackingCase{"the_eighteenth_starts_a_second", run(100, 18), {{100, 0xFFFF}, {117, 0x0000}}},
        PackingCase{"any_order_and_duplicates", {116, 105, 101, 101, 100, 116}, {{100, 0x8011}}},
        PackingCase{"across_the_wrap", {1, 65534, 0, 65535}, {{65534, 0x0007}}},
        PackingCase{"wrap_run_then_a_far_one", {30000, 0, 65535}, {{65535, 0x0001}, {30000, 0x0000}}},
        PackingCase{"halves_apart_start_from_the_lowest", {32768, 0}, {{0, 0x0000}, {32768, 0x0000}}},
        PackingCase{"seventeen_apart_is_beyond_the_mask", {10, 27, 28, 43}, {{10, 0x0000}, {27, 0x8001}}},
        PackingCase{"every_other_packet", {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, {{2, 0xAAAA}, {20, 0x0000}}},
        PackingCase{"a_long_list_backwards_and_twice_across_the_wrap", backwardsTwice(65530, 40),
                    {{65530, 0xFFFF}, {11, 0xFFFF}, {28, 0x001F}}}),
    [](const ::testing::TestParamInfo<PackingCase> &param) { return std::string(param.param.name); });

// The three numbers lie more than 16 apart, so each needs its own entry. With room for two the
// result is -1, not a count of the entries that fitted.
TEST(NackPackingCapacity, MoreEntriesThanRoomIsRefusedExactFitIsNot) {
    int32_t written = 0;
    pack({1, 100, 200}, 2, &written);
    EXPECT_EQ(written, -1);
    pack({1, 100, 200}, 3, &written);
    EXPECT_EQ(written, 3);
}

// ---- Exact bytes ----------------------------------------------------------

Bytes built(int32_t room, const std::function<int32_t(uint8_t *)> &build, int32_t *size) {
    // The filler lets the caller see whether a builder wrote beyond its packet. Builders are not
    // told the room, so it must exceed the largest packet built.
    Bytes out(static_cast<size_t>(room), 0xEE);
    *size = build(out.data());
    return out;
}

TEST(FeedbackBytes, NackPliAndFirAreLaidOutAsTheRfcsDraw) {
    struct Case {
        const char *name;
        std::function<int32_t(uint8_t *)> build;
        Bytes expected;
    };
    // Each word is an entry in host order, pid in the high half and mask in the low half. The
    // expected bytes show them in network order.
    const uint32_t entries[] = {0x0064'8011u, 0xFFFE'0007u};
    // The last header argument is the packet's length in 32-bit words minus one: the NACK has five
    // words, 20 bytes, and so carries 4, while the PLI has three and carries 2.
    const std::vector<Case> cases = {
        {"nack",
         [&](uint8_t *out) { return buildNack(out, 0x11223344, 0x55667788, entries, 2); },
         Wire().header(1, 205, 4).word(0x11223344).word(0x55667788).word(0x00648011).word(0xFFFE0007).bytes()},
        {"pli", [](uint8_t *out) { return buildPli(out, 0x11223344, 0x55667788); },
         Wire().header(1, 206, 2).word(0x11223344).word(0x55667788).bytes()},
        {"fir: media SSRC 0 in the header, the target and number in the FCI",
         [](uint8_t *out) { return buildFir(out, 0x11223344, 0x55667788, 0xA5); },
         Wire().header(4, 206, 4).word(0x11223344).word(0).word(0x55667788).word(0xA5000000).bytes()},
    };
    for (const Case &c : cases) {
        int32_t size = 0;
        Bytes out = built(64, c.build, &size);
        // Must stop the test on a mismatch, because the size is used below as a range end and as
        // an index.
        ASSERT_EQ(size, static_cast<int32_t>(c.expected.size())) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + size), c.expected) << c.name;
        EXPECT_EQ(out[static_cast<size_t>(size)], 0xEE) << c.name << ": written past the packet";
    }
}

// ---- Reading a received body ---------------------------------------------

struct Read {
    std::unique_ptr<uint8_t[]> body;  // what feedback.data points into
    bool taken = false;
    // `sequenceNumbers` in here points into an array local to readBody, so after the return it may
    // only be tested for null. The values are in `numbers`.
    RtcpFeedback feedback{};
    Numbers numbers;
};

// Reads `body` from heap memory of exactly its size, so an over-read is
// caught by the address sanitizer.
Read readBody(const Bytes &body, uint8_t packetType, uint8_t format, int32_t capacity = kNackExpansionCapacity) {
    Read read;
    read.body.reset(new uint8_t[body.size()]);
    uint8_t *const exact = read.body.get();
    std::copy(body.begin(), body.end(), exact);
    // One element more than the reader is told of, so that the check at index `count` stays inside
    // the array even when the expansion fills it. The test numbers must not include the marker
    // 0xDEAD.
    Numbers expanded(static_cast<size_t>(capacity) + 1, 0xDEAD);
    read.taken = readFeedback(exact, static_cast<int32_t>(body.size()), packetType, format, expanded.data(),
                              capacity, &read.feedback);
    if (read.taken && read.feedback.sequenceNumbers != nullptr) {
        EXPECT_EQ(read.feedback.sequenceNumbers, expanded.data());
        read.numbers.assign(expanded.begin(), expanded.begin() + read.feedback.count);
        EXPECT_EQ(expanded[static_cast<size_t>(read.feedback.count)], 0xDEAD) << "written past the count";
    }
    // `data` is null when nothing follows the fixed fields; otherwise its whole range must lie
    // within the body.
    if (read.taken && read.feedback.data != nullptr) {
        EXPECT_GE(read.feedback.data, exact);
        EXPECT_LE(read.feedback.data + read.feedback.length, exact + body.size());
    }
    return read;
}

// Drops the four-byte common header, since readFeedback takes the type and format as arguments and
// its body starts at the sender SSRC.
Bytes bodyOf(const Bytes &packet) { return Bytes(packet.begin() + 4, packet.end()); }

TEST(FeedbackReading, NackExpandsEveryEntryInItsOrderAndPacksBackTheSame) {
    // Across the wrap and beyond one entry, in no order, with a duplicate.
    const Numbers lost = {3, 65533, 65535, 0, 16, 40, 65535};
    // Packs to {65533, 0x0026}, {16, 0} and {40, 0}: 65535, 0 and 3 are 2, 3 and 6 past 65533,
    // bits 1, 2 and 5, while 16 is 19 past it and needs a new entry.
    int32_t count = 0;
    const std::vector<Entry> entries = pack(lost, 16, &count);
    std::vector<uint32_t> words;
    for (const Entry &entry : entries) words.push_back(static_cast<uint32_t>(entry.pid) << 16 | entry.blp);
    Bytes packet(kFeedbackHeaderBytes + 4 * words.size());
    ASSERT_EQ(buildNack(packet.data(), 1, 0xABCDEF01, words.data(), count), static_cast<int32_t>(packet.size()));

    const Read read = readBody(bodyOf(packet), 205, 1);
    ASSERT_TRUE(read.taken);
    EXPECT_EQ(read.feedback.packetType, 205);
    EXPECT_EQ(read.feedback.format, 1);
    EXPECT_EQ(read.feedback.senderSsrc, 1u);
    EXPECT_EQ(read.feedback.mediaSsrc, 0xABCDEF01u);
    // The order is that of the entries, pid first and then rising mask bits, so the input order is
    // gone and the duplicate 65535 appears once.
    EXPECT_EQ(read.numbers, (Numbers{65533, 65535, 0, 3, 16, 40}));
    EXPECT_EQ(read.feedback.length, static_cast<int32_t>(4 * words.size()));
}

TEST(FeedbackReading, WhatEachBodyGivesAndWhatIsPassedOver) {
    struct Case {
        const char *name;
        Bytes body;
        uint8_t packetType;
        uint8_t format;
        bool taken;
        Numbers numbers;
        int32_t length;  // bytes after the media SSRC (APP: after the SSRC)
    };
    // In the cut NACK only the whole entry is expanded, 0x00050001 to 5 and 6, yet `length` is 6
    // because the two leftover bytes still count as data. An APP body needs its SSRC and a
    // four-byte name, 8 bytes; feedback needs both SSRCs, also 8. Shorter bodies are refused.
    const std::vector<Case> cases = {
        {"pli", Wire().word(7).word(9).bytes(), 206, 1, true, {}, 0},
        {"fir keeps its FCI", Wire().word(7).word(0).word(9).word(0x01000000).bytes(), 206, 4, true, {}, 8},
        {"other RTPFB by its bytes", Wire().word(7).word(9).word(0x12345678).bytes(), 205, 3, true, {}, 4},
        {"other PSFB by its bytes", Wire().word(7).word(9).text("REMB").bytes(), 206, 15, true, {}, 4},
        {"nack with no entry", Wire().word(7).word(9).bytes(), 205, 1, true, {}, 0},
        {"nack cut inside its second entry", Wire().word(7).word(9).word(0x00050001).byte(0).byte(9).bytes(), 205, 1,
         true, {5, 6}, 6},
        {"app: name and data", Wire().word(7).text("qelr").word(1).bytes(), 204, 3, true, {}, 8},
        {"app with its name alone", Wire().word(7).text("qelr").bytes(), 204, 0, true, {}, 4},
        {"app without a whole name", Wire().word(7).byte('q').bytes(), 204, 0, false, {}, 0},
        {"feedback without a media SSRC", Wire().word(7).byte(0).byte(0).bytes(), 206, 1, false, {}, 0},
        {"empty body", Bytes{}, 205, 1, false, {}, 0},
    };
    for (const Case &c : cases) {
        const Read read = readBody(c.body, c.packetType, c.format);
        ASSERT_EQ(read.taken, c.taken) << c.name;
        // A refused body has no further expectations, and reading a media SSRC from these short
        // ones would run past their end.
        if (!c.taken) continue;
        EXPECT_EQ(read.feedback.packetType, c.packetType) << c.name;
        EXPECT_EQ(read.feedback.format, c.format) << c.name;
        EXPECT_EQ(read.feedback.senderSsrc, 7u) << c.name;
        EXPECT_EQ(read.feedback.mediaSsrc, c.packetType == 204 ? 0u : be32(c.body, 4)) << c.name;
        EXPECT_EQ(read.numbers, c.numbers) << c.name;
        EXPECT_EQ(read.feedback.length, c.length) << c.name;
        EXPECT_EQ(read.feedback.data == nullptr, c.length == 0) << c.name;
        if (c.length > 0) {
            // An APP packet has no media SSRC, so its data starts with the name, right after the
            // one SSRC.
            const size_t start = c.packetType == 204 ? 4 : 8;
            EXPECT_EQ(Bytes(read.feedback.data, read.feedback.data + c.length), Bytes(c.body.begin() + start, c.body.end()))
                << c.name;
        }
        const bool nack = c.packetType == 205 && c.format == 1;
        // A NACK without entries still gives a non-null array with a count of 0, so the pointer
        // tells a NACK from other feedback.
        EXPECT_EQ(read.feedback.sequenceNumbers != nullptr, nack) << c.name;
    }
}

TEST(FeedbackReading, ExpansionStopsAtTheArraysEnd) {
    // Two full entries name 34 packets; room for 20 keeps the first 20.
    const Bytes body = Wire().word(7).word(9).word(0x0064FFFF).word(0x0100FFFF).bytes();
    // The first entry gives 100 to 116, 17 numbers, and the second starts at 256. The limit falls
    // inside the second entry, after 256, 257 and 258, so an entry can be expanded in part.
    const Read read = readBody(body, 205, 1, 20);
    ASSERT_TRUE(read.taken);
    ASSERT_EQ(read.feedback.count, 20);
    EXPECT_EQ(read.numbers.front(), 100);
    EXPECT_EQ(read.numbers[16], 116);
    EXPECT_EQ(read.numbers[17], 256);
    EXPECT_EQ(read.numbers.back(), 258);
}

}  // namespace
}  // namespace rtcptest
