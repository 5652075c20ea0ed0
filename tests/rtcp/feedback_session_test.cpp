// Feedback between sessions: what rtcpSendNack, rtcpSendPli and rtcpSendFir
// put on the wire, compound or reduced size; the feedback handler called
// once per packet from the readable callback and from compound processing;
// hostile compounds; and the handler replaced while other threads receive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"
#include "session_fixture.h"

namespace rtcptest {
namespace {

using Bytes = std::vector<uint8_t>;
using Numbers = std::vector<uint16_t>;
using namespace std::chrono_literals;

constexpr uint32_t kSenderSsrc = 0x5E4D0001;
constexpr uint32_t kMedia = 0x3EDA0001;

// What a handler call saw, copied out of the record.
struct Seen {
    uint8_t packetType = 0;
    uint8_t format = 0;
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    Numbers numbers;
    // Set from the pointer, not from the list, so a packet without sequence numbers is told apart
    // from one that gave an empty list.
    bool numbersGiven = false;
    Bytes data;
    bool locked = false;  // the session's lock was held during the call
};

// A host context for the feedback handler: its address is passed at registration and comes back as
// `context` in each call. The vector is unguarded, so a Recorder serves only tests in which the
// test's own thread runs the engine or processes the compound.
struct Recorder {
    std::vector<Seen> seen;
    // Static so that it fits a plain function pointer; the instance is recovered from `context`.
    // Numbers and data are copied through their pointers here, which keeps the record usable after
    // the call returns.
    static void onFeedback(RtcpSessionHandle session, void *context, const RtcpFeedback *feedback) {
        Seen one;
        one.packetType = feedback->packetType;
        one.format = feedback->format;
        one.senderSsrc = feedback->senderSsrc;
        one.mediaSsrc = feedback->mediaSsrc;
        one.numbersGiven = feedback->sequenceNumbers != nullptr;
        if (feedback->sequenceNumbers != nullptr)
            one.numbers.assign(feedback->sequenceNumbers, feedback->sequenceNumbers + feedback->count);
        // A null pointer and a length of zero both leave `data` empty, so tests on `data` alone
        // don't tell the two apart.
        if (feedback->data != nullptr) one.data.assign(feedback->data, feedback->data + feedback->length);
        // The state shows a lock held by whatever thread, not just this one. The flag is
        // conclusive because a single thread works on the session in the tests that check it.
        one.locked = session->lock.state.load() != kQelLockFree;
        static_cast<Recorder *>(context)->seen.push_back(one);
    }
};

// Two sessions on loopback, of which only the receiver has a handler. The sender starts without a
// remote address: a test that wants traffic calls toReceiver() or sets another address first.
class FeedbackSessions : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        sender = open("tx@127.0.0.1", 8, kSenderSsrc);
        receiver = open("rx@127.0.0.1", 8, kOwnSsrc);
        // A fatal failure here makes GoogleTest skip the test body, so the tests use both handles
        // without checking them again.
        ASSERT_TRUE(sender != nullptr && receiver != nullptr);
        ASSERT_EQ(rtcpSetFeedbackHandler(receiver, &Recorder::onFeedback, &recorder), 0);
    }
    // Kept out of SetUp because RefusedCallsSendNothing needs a sender that has no address yet.
    void toReceiver() { rtcpSetRemoteAddress(sender, kLoopback, rtcpGetPort(receiver)); }

    // Runs the engine, bounded, until `count` feedback packets have arrived.
    void awaitFeedback(size_t count) {
        // Running out of turns is not reported here, so each caller asserts the size of `seen`
        // before it indexes into it.
        for (int i = 0; i < 200 && recorder.seen.size() < count; ++i) QelSelectRunOnce(50);
    }

    RtcpSessionHandle sender = nullptr;
    RtcpSessionHandle receiver = nullptr;
    Recorder recorder;
};

TEST_F(FeedbackSessions, NackPliAndFirArriveAsSentInEitherForm) {
    // The order matters because both passes share the sessions. A compound pass run first would
    // leave the receiver with an entry for kSenderSsrc, and the reduced pass, which expects none,
    // would then fail.
    for (const bool reduced : {true, false}) {
        SCOPED_TRACE(reduced ? "reduced size" : "compound");
        recorder.seen.clear();
        ASSERT_EQ(rtcpSetReducedSize(sender, reduced ? 1 : 0), 0);
        toReceiver();
        // Unsorted, with 7 twice and a run that crosses the 16-bit wrap, to exercise ordering and
        // duplicates together.
        const uint16_t lost[] = {7, 65535, 3, 0, 7};
        ASSERT_EQ(rtcpSendNack(sender, kMedia, lost, 5), 0);
        ASSERT_EQ(rtcpSendPli(sender, kMedia), 0);
        ASSERT_EQ(rtcpSendFir(sender, kMedia), 0);
        awaitFeedback(3);
        ASSERT_EQ(recorder.seen.size(), 3u);

        const Seen &nack = recorder.seen[0];
        EXPECT_EQ(nack.packetType, 205);
        EXPECT_EQ(nack.format, 1);
        EXPECT_EQ(nack.senderSsrc, kSenderSsrc);
        EXPECT_EQ(nack.mediaSsrc, kMedia);
        // Order follows the wrap, not the plain values: 65535 comes first and 0, 3 and 7 lie 1, 4
        // and 8 after it. All are within the 16 numbers a NACK mask reaches, so one entry can hold
        // them, and the second 7 disappears.
        EXPECT_EQ(nack.numbers, (Numbers{65535, 0, 3, 7}));
        EXPECT_FALSE(nack.locked) << "the handler runs without the session's lock";

        const Seen &pli = recorder.seen[1];
        EXPECT_EQ(pli.packetType, 206);
        EXPECT_EQ(pli.format, 1);
        EXPECT_EQ(pli.mediaSsrc, kMedia);
        EXPECT_FALSE(pli.numbersGiven);
        EXPECT_TRUE(pli.data.empty());

        // A FIR names its target in the entry, not in the header: the media SSRC is 0 and the
        // eight data bytes begin with the SSRC asked for. The request number follows at byte 4.
        const Seen &fir = recorder.seen[2];
        EXPECT_EQ(fir.packetType, 206);
        EXPECT_EQ(fir.format, 4);
        EXPECT_EQ(fir.mediaSsrc, 0u);
        ASSERT_EQ(fir.data.size(), 8u);
        EXPECT_EQ(be32(fir.data.data()), kMedia);
        // Only the compound form tells the receiver of the sender (it runs second).
        EXPECT_EQ(entry(receiver, kSenderSsrc) != nullptr, !reduced);
    }
}

// The datagrams as a plain socket receives them.
TEST_F(FeedbackSessions, CompoundCarriesAnEmptyRrAndTheCnameReducedSizeTheFeedbackAlone) {
    PeerSocket peer;
    const int handle = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(handle, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
    // into `local`.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(handle, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    ::getsockname(handle, reinterpret_cast<sockaddr *>(&local), &size);
    // The session takes address and port in host byte order, hence ntohs here, while the socket
    // structure above needed htonl.
    rtcpSetRemoteAddress(sender, kLoopback, ntohs(local.sin_port));
    // RTP sent and a source heard: the feedback still takes neither an SR nor a block.
    hear(sender, kMedia, 3);
    ASSERT_EQ(rtcpRTPPacketSent(sender, 160, 0), 0);

    // A failed receive yields an empty vector, which then fails the comparison with the expected
    // bytes.
    const auto receive = [&] {
        Bytes datagram(1500);
        const ssize_t got = ::recv(handle, datagram.data(), datagram.size(), 0);
        datagram.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return datagram;
    };
    ASSERT_EQ(rtcpSendPli(sender, kMedia), 0);
    const Bytes compound = receive();
    // The second header argument is the RTCP length, in 32-bit words less one: 1 for an RR of
    // header and SSRC, 2 for a PLI of header and two SSRCs. The RR's count of 0 says that it has
    // no report block, although a source was heard.
    const Bytes expected = Wire()
                               .header(0, 201, 1)
                               .word(kSenderSsrc)
                               .sdes(kSenderSsrc, 1, "tx@127.0.0.1")
                               .header(1, 206, 2)
                               .word(kSenderSsrc)
                               .word(kMedia)
                               .bytes();
    EXPECT_EQ(compound, expected);

    ASSERT_EQ(rtcpSetReducedSize(sender, 1), 0);
    // A mask covers the 16 numbers after its base. From 100 it reaches 116, so 101 becomes bit 0
    // of the first entry (0x0064, 0x0001) and 117 needs a second one (0x0075, 0x0000). That makes
    // five words, so the length field is 4.
    const uint16_t lost[] = {100, 101, 117};
    ASSERT_EQ(rtcpSendNack(sender, kMedia, lost, 3), 0);
    EXPECT_EQ(receive(), Wire().header(1, 205, 4).word(kSenderSsrc).word(kMedia).word(0x00640001).word(0x00750000).bytes());
    ::close(handle);

    // The reports go on as before: the next one is still an SR with its block.
    const Bytes report = build(sender);
    ASSERT_GE(report.size(), 8u);
    EXPECT_EQ(report[1], 200);
    // The low five bits of the first byte count the report blocks; the one block is for kMedia,
    // heard above.
    EXPECT_EQ(report[0] & 0x1F, 1);
}

TEST_F(FeedbackSessions, EachFirIsANewRequestNumberedPerMediaSource) {
    toReceiver();
    // Hearing a source gives it an entry in the sender's table, where its own FIR count can live.
    hear(sender, kMedia);
    hear(sender, kMedia + 1);
    // kMedia + 7 and + 8 have no entry: they share one count.
    const uint32_t targets[] = {kMedia, kMedia, kMedia + 1, kMedia + 7, kMedia, kMedia + 8, kMedia + 1};
    // Read beside `targets`: kMedia at positions 0, 1 and 4 gets 0, 1, 2; kMedia + 1 at 2 and 6
    // gets 0, 1; the two unknown sources at 3 and 5 get 0, 1 from the shared count.
    const uint8_t numbers[] = {0, 1, 0, 0, 2, 1, 1};
    for (uint32_t target : targets) ASSERT_EQ(rtcpSendFir(sender, target), 0);
    awaitFeedback(7);
    ASSERT_EQ(recorder.seen.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        ASSERT_EQ(recorder.seen[i].data.size(), 8u);
        EXPECT_EQ(be32(recorder.seen[i].data.data()), targets[i]) << i;
        EXPECT_EQ(recorder.seen[i].data[4], numbers[i]) << i;
    }
}

TEST_F(FeedbackSessions, RefusedCallsSendNothing) {
    PeerSocket peer;
    const uint16_t one[] = {1};
    // No remote address yet.
    EXPECT_EQ(rtcpSendNack(sender, kMedia, one, 1), QEL_ERROR_NOT_FOUND);
    EXPECT_EQ(rtcpSendPli(sender, kMedia), QEL_ERROR_NOT_FOUND);
    EXPECT_EQ(rtcpSendFir(sender, kMedia), QEL_ERROR_NOT_FOUND);

    rtcpSetRemoteAddress(sender, kLoopback, peer.port());
    std::vector<uint16_t> scattered;  // one entry each
    // Steps of 64 exceed the 16 numbers a mask reaches, so no two share an entry. The last value
    // is 1023 * 64 = 65472, so nothing wraps and no value repeats.
    for (uint16_t i = 0; i < 1024; ++i) scattered.push_back(static_cast<uint16_t>(i * 64));
    std::vector<uint16_t> dense(1024);  // a thousand duplicates of one run fit easily
    // The values run from 0 to 16: 0 as the base and 1 to 16 as the mask bits, exactly what a
    // single entry can express.
    for (size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<uint16_t>(i % 17);
    struct Case {
        const char *name;
        const uint16_t *numbers;
        int32_t count;
        int32_t status;
    } cases[] = {
        {"null numbers", nullptr, 1, QEL_ERROR_INVALID},
        {"no number", one, 0, QEL_ERROR_INVALID},
        {"negative count", one, -1, QEL_ERROR_INVALID},
        {"more than 1024", dense.data(), 1025, QEL_ERROR_INVALID},
        {"more entries than a datagram holds", scattered.data(), 260, QEL_ERROR_INVALID},
        {"as many entries as a datagram holds", scattered.data(), 259, 0},
        {"1024 numbers in one entry", dense.data(), 1024, 0},
    };
    // The case that claims 1025 numbers gets a buffer which really has that many, so the refusal
    // is tested on the count alone, with every claimed element readable.
    std::vector<uint16_t> longer(dense);
    longer.push_back(0);
    // The index is tied to the position of the "more than 1024" row; a row added or moved above it
    // must change this number too.
    cases[3].numbers = longer.data();
    int sent = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(rtcpSendNack(sender, kMedia, c.numbers, c.count), c.status) << c.name;
        if (c.status == 0) ++sent;
    }
    int arrived = 0;
    // Waits for as many datagrams as there were accepted calls, for about two seconds at most.
    for (int i = 0; i < 200 && arrived < sent; ++i) {
        arrived += peer.drain();
        if (arrived < sent) std::this_thread::sleep_for(10ms);
    }
    // The extra drain picks up surplus datagrams. If a refused call had sent something, the sum
    // would exceed `sent`.
    EXPECT_EQ(arrived + peer.drain(), sent);
}

// ---- Processing by hand -----------------------------------------------------

TEST_F(FeedbackSessions, CompoundProcessingCallsTheHandlerOncePerFeedbackOrAppPacketInOrder) {
    const Bytes compound = Wire()
                               .header(0, 201, 1)
                               .word(kMedia)
                               .header(1, 205, 3)  // NACK
                               .word(kMedia)
                               .word(kOwnSsrc)
                               .word(0x00100003)
                               .sdes(kMedia, 1, "peer@127.0.0.1")
                               .header(15, 206, 3)  // an application-layer PSFB
                               .word(kMedia)
                               .word(kOwnSsrc)
                               .text("REMB")
                               .header(2, 204, 3)  // APP
                               .word(kMedia)
                               .text("qelr")
                               .word(0xCAFEF00D)
                               .header(1, 206, 1)  // too short for a media SSRC: passed over
                               .word(kMedia)
                               .header(3, 205, 2)  // TMMBR without its FCI
                               .word(kMedia)
                               .word(0)
                               .bytes();
    std::vector<uint8_t> after;
    ASSERT_EQ(process(receiver, compound, 0, &after), 0);
    // Five feedback packets and one APP packet would make six less the malformed PSFB, but the
    // compound has four feedback packets and one APP: five in all, less the one too short for a
    // media SSRC.
    ASSERT_EQ(recorder.seen.size(), 4u);
    // The entry 0x00100003 has base 16 and mask bits 0 and 1, which stand for 17 and 18.
    EXPECT_EQ(recorder.seen[0].numbers, (Numbers{16, 17, 18}));
    EXPECT_EQ(recorder.seen[1].format, 15);
    EXPECT_EQ(recorder.seen[1].data, (Bytes{'R', 'E', 'M', 'B'}));
    EXPECT_EQ(recorder.seen[2].packetType, 204);
    // For an APP packet the record's format is the subtype from the header's count field, and the
    // data begins with the four-character name, followed by the payload.
    EXPECT_EQ(recorder.seen[2].format, 2);
    EXPECT_EQ(recorder.seen[2].senderSsrc, kMedia);
    EXPECT_EQ(recorder.seen[2].data, (Bytes{'q', 'e', 'l', 'r', 0xCA, 0xFE, 0xF0, 0x0D}));
    EXPECT_EQ(recorder.seen[3].format, 3);
    // A missing FCI does not hold the packet back: with both SSRCs present it is delivered, just
    // without data.
    EXPECT_TRUE(recorder.seen[3].data.empty());
    // The rest of the compound was processed as always.
    RtcpSourceInfo info{};
    ASSERT_EQ(rtcpGetSourceInfo(receiver, kMedia, &info), 0);
    EXPECT_STREQ(info.cname, "peer@127.0.0.1");
    // The feedback packets' words after their header stay as received.
    EXPECT_EQ(be32(after, 12), kMedia);
    // The RR takes bytes 0 to 7 and the NACK starts at 8, so its sender SSRC is at 12, its media
    // SSRC at 16 and its entry at 20.
    EXPECT_EQ(be32(after, 20), 0x00100003u);
}

TEST_F(FeedbackSessions, ReducedSizeAndOverrunningCompounds) {
    struct Case {
        const char *name;
        Bytes compound;
        int32_t status;
        size_t calls;
    };
    const Bytes pli = Wire().header(1, 206, 2).word(kMedia).word(kOwnSsrc).bytes();
    Bytes pliThenOverrun = pli;
    // A length of 9 claims ten words, 40 bytes, while only 16 are there.
    const Bytes overrun = Wire().header(1, 205, 9).word(kMedia).word(kOwnSsrc).word(0x00010000).bytes();
    pliThenOverrun.insert(pliThenOverrun.end(), overrun.begin(), overrun.end());
    const std::vector<Case> cases = {
        {"reduced size: a PLI alone", pli, 0, 1},
        {"the packets before an overrun are delivered, the overrunning one is not", pliThenOverrun,
         RTCP_ERROR_BAD_PACKET, 1},
        {"a NACK whose length runs past the datagram", overrun, RTCP_ERROR_BAD_PACKET, 0},
        {"a feedback header cut short", Bytes{0x81, 206, 0}, RTCP_ERROR_BAD_PACKET, 0},
    };
    for (const Case &c : cases) {
        recorder.seen.clear();
        EXPECT_EQ(process(receiver, c.compound), c.status) << c.name;
        EXPECT_EQ(recorder.seen.size(), c.calls) << c.name;
    }
    // With no handler the same compounds change nothing else.
    ASSERT_EQ(rtcpSetFeedbackHandler(receiver, nullptr, nullptr), 0);
    // Emptied again because the last case may have left records, and the check below must see only
    // what comes after the handler was removed.
    recorder.seen.clear();
    EXPECT_EQ(process(receiver, pli), 0);
    EXPECT_TRUE(recorder.seen.empty());
}

// A handler that answers with a PLI and hands the rest of the compound to
// another handler: neither call waits for the turn it already holds.
struct Answering {
    RtcpSessionHandle replyFrom;
    Recorder *next;
    int calls = 0;
    static void onFeedback(RtcpSessionHandle session, void *context, const RtcpFeedback *feedback) {
        auto *self = static_cast<Answering *>(context);
        ++self->calls;
        EXPECT_EQ(rtcpSendPli(self->replyFrom, feedback->senderSsrc), 0);
        // Takes effect from the next packet of the same compound, since the current one is already
        // being delivered to this handler.
        EXPECT_EQ(rtcpSetFeedbackHandler(session, &Recorder::onFeedback, self->next), 0);
    }
};

TEST_F(FeedbackSessions, AHandlerMaySendAndReplaceItselfTheRestGoesToTheNewOne) {
    PeerSocket peer;
    // The handler replies from this same session, and without a remote address its rtcpSendPli
    // would return QEL_ERROR_NOT_FOUND.
    rtcpSetRemoteAddress(receiver, kLoopback, peer.port());
    Answering answering{receiver, &recorder};
    ASSERT_EQ(rtcpSetFeedbackHandler(receiver, &Answering::onFeedback, &answering), 0);
    Bytes twoPlis = Wire().header(1, 206, 2).word(kMedia).word(kOwnSsrc).bytes();
    // A different sender SSRC from the first PLI's, so the record shows which of the two reached
    // the new handler.
    const Bytes second = Wire().header(1, 206, 2).word(kMedia + 1).word(kOwnSsrc).bytes();
    twoPlis.insert(twoPlis.end(), second.begin(), second.end());
    ASSERT_EQ(process(receiver, twoPlis), 0);
    // The first PLI goes to `answering`, which installs the recorder; the second goes to the
    // recorder. Two calls here would mean that the replacement waited for the end of the compound.
    EXPECT_EQ(answering.calls, 1);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].senderSsrc, kMedia + 1);
}

// ---- Threads ------------------------------------------------------------------

struct Watched {
    // Set by the test only after the call that replaced this handler has returned; from then on no
    // call may still be running.
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterRetirement{0};
    static void onFeedback(RtcpSessionHandle, void *context, const RtcpFeedback *) {
        auto *self = static_cast<Watched *>(context);
        self->calls.fetch_add(1);
        for (int i = 0; i < 20; ++i) std::this_thread::yield();  // a window for the replacement to overlap
        // Checked at the end of the call, not at its start, so a call that began before the
        // replacement and outlasted it is counted as well.
        if (self->retired.load()) self->callsAfterRetirement.fetch_add(1);
    }
};

TEST_F(FeedbackSessions, AReplacedHandlerNeverRunsAgainWhileTwoThreadsReceive) {
    // Carries the session from the engine's thread to the test. Set back to null, it tells that
    // thread that nobody uses the session any more and that it may close it.
    std::atomic<RtcpSessionHandle> shared{nullptr};
    std::atomic<bool> stop{false};
    // The engine's thread: the receiving session's readable callback runs here.
    std::thread engineThread([&] {
        QelSelectEngine *engine = nullptr;
        ASSERT_EQ(QelSelectConstruct(&engine, 16, 16), 0);
        RtcpSessionHandle session = rtcpOpen(kOwnSsrc + 1, 0, "threads@127.0.0.1");
        ASSERT_NE(session, nullptr);
        shared.store(session);
        for (int round = 0; round < 100000 && !stop.load(); ++round) QelSelectRunOnce(5);
        while (shared.load() != nullptr) std::this_thread::sleep_for(1ms);
        // Closed on the thread that opened it, and only after the test has joined the two threads
        // that use it or send to it.
        rtcpClose(session);
        QelSelectDestruct(engine, 16);
    });
    while (shared.load() == nullptr) std::this_thread::sleep_for(1ms);
    RtcpSessionHandle session = shared.load();
    rtcpSetRemoteAddress(sender, kLoopback, rtcpGetPort(session));
    ASSERT_EQ(rtcpSetReducedSize(sender, 1), 0);

    // Another thread processes compounds by hand, beside the engine's.
    std::thread processor([&] {
        const Bytes pli = Wire().header(1, 206, 2).word(kMedia).word(kOwnSsrc).bytes();
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            // Processing takes a writable buffer, so each round gets a fresh copy and the original
            // stays intact.
            Bytes copy(pli);
            RtcpBuffer buffer{static_cast<int32_t>(copy.size()), copy.data()};
            rtcpProcessCompoundRTCPPacket(session, &buffer, 0);
        }
    });
    std::thread transmitter([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            rtcpSendPli(sender, kMedia);
            std::this_thread::sleep_for(100us);
        }
    });

    // Holding pointers keeps each Watched at a fixed address while the vector grows. They live
    // until the threads are joined, so a late call would be counted instead of touching freed
    // memory.
    std::vector<std::unique_ptr<Watched>> handlers;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
        handlers.push_back(std::make_unique<Watched>());
        ASSERT_EQ(rtcpSetFeedbackHandler(session, &Watched::onFeedback, handlers.back().get()), 0);
        // The previous handler is retired only once the replacement call has returned. Marking it
        // earlier would count calls that are still allowed to finish.
        if (handlers.size() > 1) handlers[handlers.size() - 2]->retired.store(true);
        std::this_thread::sleep_for(200us);
    }
    ASSERT_EQ(rtcpSetFeedbackHandler(session, nullptr, nullptr), 0);
    handlers.back()->retired.store(true);
    std::this_thread::sleep_for(20ms);  // the threads go on a little with no handler
    stop.store(true);
    processor.join();
    transmitter.join();
    // Must follow both joins: the engine's thread closes the session as soon as it sees null.
    shared.store(nullptr);
    engineThread.join();

    int calls = 0;
    for (const auto &handler : handlers) {
        EXPECT_EQ(handler->callsAfterRetirement.load(), 0);
        calls += handler->calls.load();
    }
    // Without at least one call, the zero counts above would prove nothing.
    EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace rtcptest
