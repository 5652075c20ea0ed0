// The latch's decisions, fed datagrams and a clock the test drives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/source_latch.h"

namespace {

// Puts a numeric IPv4 address and port into the generic storage type the steps carry. The storage
// starts zeroed, so every byte not set here is zero. `ip` must be dotted-decimal text, since
// inet_pton resolves no host names; the port is given in host order and stored in network order.
sockaddr_storage ipv4(const char *ip, uint16_t port) {
    sockaddr_storage storage{};
    auto &inet = reinterpret_cast<sockaddr_in &>(storage);
    inet.sin_family = AF_INET;
    inet.sin_port = htons(port);
    inet_pton(AF_INET, ip, &inet.sin_addr);
    return storage;
}

// The IPv6 counterpart of ipv4(). Flow label and scope id stay zero, so two results differ only by
// the address and port passed in.
sockaddr_storage ipv6(const char *ip, uint16_t port) {
    sockaddr_storage storage{};
    auto &inet6 = reinterpret_cast<sockaddr_in6 &>(storage);
    inet6.sin6_family = AF_INET6;
    inet6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &inet6.sin6_addr);
    return storage;
}

// The peer, the same peer behind a NAT that gave it a new port, a stranger.
const sockaddr_storage kPeer = ipv4("127.0.0.2", 5000);
const sockaddr_storage kPeerRebound = ipv4("127.0.0.2", 6000);
// Shares port 5000 with kPeer, so only the address can tell the two apart; kPeerRebound is the
// opposite case, with the same address and another port.
const sockaddr_storage kStranger = ipv4("127.0.0.9", 5000);
const sockaddr_storage kPeer6 = ipv6("fd00::2", 5000);
// Differs from kPeer6 in the port alone, as kStranger6 does in the address alone, so each half of
// the IPv6 comparison is tested by itself.
const sockaddr_storage kPeer6OtherPort = ipv6("fd00::2", 5002);
const sockaddr_storage kStranger6 = ipv6("fd00::9", 5000);

using Admit = LatchAdmission;
using Change = LatchChange;
// A kJunk step reaches the latch as a null packet, so the SSRC and sequence written in that step
// are ignored and stand as 0.
constexpr bool kValid = true, kJunk = false;

// One datagram together with the answers expected for it. `from` is not owned: it points at the
// address constants above, which outlive every table, so steps can be copied freely between
// vectors.
struct Step {
    const sockaddr_storage *from;
    bool valid;
    uint32_t ssrc;
    uint16_t sequence;
    int64_t ms;  // arrival, on the session's clock
    Admit admission;
    Change change;  // only looked at when the datagram is observed
};

// Feeds one datagram through admission and, unless refused, observation.
void feed(SourceLatch *latch, const Step &step, size_t index) {
    SCOPED_TRACE("step " + std::to_string(index));
    // Milliseconds to nanoseconds: a step at 1999 ms is fed as 1,999,000,000. The 64-bit type
    // matters, as 32 bits would overflow after about two seconds.
    const int64_t now = step.ms * 1'000'000;
    const auto *from = reinterpret_cast<const sockaddr *>(step.from);
    // A mismatch leaves only this function, not the test, so the caller goes on with the next
    // step. Past this line the real admission equals the expected one, which is why the next check
    // may use step.admission. Admission also has to note that the latched source spoke, because
    // FromLatched datagrams are never passed to observation.
    ASSERT_EQ(sourceLatchAdmit(latch, from, now), step.admission);
    // The session tells the latch only of what it may learn from.
    if (step.admission == Admit::Refuse || step.admission == Admit::FromLatched) return;
    const LatchPacket packet{step.ssrc, step.sequence};
    // The null pointer stands for a datagram that did not hold a valid packet. It is still
    // observed, because it has to break a run in progress.
    EXPECT_EQ(sourceLatchObserve(latch, from, step.valid ? &packet : nullptr, now), step.change);
}

// A named list of steps played in order against one latch. The name becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct Scenario {
    const char *name;
    std::vector<Step> steps;
};

class SourceLatchScenario : public ::testing::TestWithParam<Scenario> {};

// Plays one scenario on a latch of its own, so no state passes between scenarios.
// Zero-initialisation gives the state in which nothing is latched yet.
TEST_P(SourceLatchScenario, DecidesEveryDatagramAsExpected) {
    SourceLatch latch{};
    const auto &steps = GetParam().steps;
    // The index appears in failure traces. Where a scenario uses latchedOnPeer, its three opening
    // steps are 0 to 2, so the first step listed in the table is step 3.
    for (size_t i = 0; i < steps.size(); ++i) feed(&latch, steps[i], i);
}

// The peer latched at 0 ms with SSRC 1, sequence 100 to 102.
std::vector<Step> latchedOnPeer(std::vector<Step> then) {
    // Steps passed in `then` carry on from here: 103 is the peer's next sequence number, and
    // silence counts from 0 ms.
    std::vector<Step> steps = {
        {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
        {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
        {&kPeer, kValid, 1, 102, 0, Admit::Take, Change::Latched},
    };
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// Three datagrams in a row from one address and port, with one SSRC and sequence numbers rising by
// one, complete a run. The datagram that breaks a run can begin the next: after 100, 101, 103, the
// 103 counts as first, so 105 latches. The silence limit is inclusive: last heard at 0 ms, the
// peer still holds the latch at 1999 and a newcomer is tried at 2000. Junk from the latched
// address also counts as speech: heard at 1500, it keeps others out at 3000 (1500 ms later) but
// not at 3500.
const Scenario kScenarios[] = {
    {"ThreeInARowLatchAndStrangersAreThenRefused",
     latchedOnPeer({
         {&kStranger, kValid, 9, 1, 10, Admit::Refuse, Change::None},
         {&kPeer, kValid, 1, 103, 20, Admit::FromLatched, Change::None},
     })},
    {"TheFirstSenderIsNotFavoured",
     {
         {&kStranger, kValid, 9, 1, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 102, 0, Admit::Take, Change::Latched},
         {&kStranger, kValid, 9, 2, 0, Admit::Refuse, Change::None},
     }},
    {"ASequenceGapStartsTheRunAgain",
     {
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 103, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 104, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 105, 0, Admit::Take, Change::Latched},
     }},
    {"ARepeatedSequenceNumberStartsTheRunAgain",
     {
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 102, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 103, 0, Admit::Take, Change::Latched},
     }},
    {"AnSsrcChangeStartsTheRunAgain",
     {
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 2, 102, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 2, 103, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 2, 104, 0, Admit::Take, Change::Latched},
     }},
    {"TheSequenceNumberWrapsWithinARun",
     {
         {&kPeer, kValid, 1, 65534, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 65535, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 0, 0, Admit::Take, Change::Latched},
     }},
    {"ADatagramFromElsewhereBreaksTheRun",
     {
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kStranger, kValid, 9, 7, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 102, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 103, 0, Admit::Take, Change::Latched},
     }},
    {"AnInvalidDatagramBreaksTheRun",
     {
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeer, kJunk, 0, 0, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 102, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 103, 0, Admit::Take, Change::Latched},
     }},
    {"APortIsASourceOfItsOwn",
     {
         {&kPeer, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeerRebound, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer, kValid, 1, 102, 0, Admit::Take, Change::None},
     }},
    {"Ipv6SourcesLatchByAddressAndPort",
     {
         {&kPeer6, kValid, 1, 100, 0, Admit::Take, Change::None},
         {&kPeer6, kValid, 1, 101, 0, Admit::Take, Change::None},
         {&kPeer6, kValid, 1, 102, 0, Admit::Take, Change::Latched},
         {&kPeer6OtherPort, kValid, 1, 103, 0, Admit::Refuse, Change::None},
         {&kStranger6, kValid, 1, 103, 0, Admit::Refuse, Change::None},
         {&kPeer, kValid, 1, 103, 0, Admit::Refuse, Change::None},
         {&kPeer6, kValid, 1, 103, 0, Admit::FromLatched, Change::None},
     }},
    {"ARebindingIsFollowedAfterTwoSecondsOfSilence",
     latchedOnPeer({
         {&kPeerRebound, kValid, 1, 103, 1999, Admit::Refuse, Change::None},
         {&kPeerRebound, kValid, 1, 104, 2000, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 105, 2010, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 106, 2020, Admit::Trial, Change::Moved},
         {&kPeerRebound, kValid, 1, 107, 2030, Admit::FromLatched, Change::None},
         {&kPeer, kValid, 1, 108, 2040, Admit::Refuse, Change::None},
     })},
    {"SilenceIsCountedFromTheLatchedSourcesLastDatagram",
     latchedOnPeer({
         {&kPeer, kJunk, 0, 0, 1500, Admit::FromLatched, Change::None},
         {&kPeerRebound, kValid, 1, 103, 3000, Admit::Refuse, Change::None},
         {&kPeerRebound, kValid, 1, 104, 3500, Admit::Trial, Change::None},
     })},
    {"TheLatchedSourceSpeakingAgainEndsATrial",
     latchedOnPeer({
         {&kPeerRebound, kValid, 1, 103, 2500, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 104, 2510, Admit::Trial, Change::None},
         {&kPeer, kValid, 1, 105, 2520, Admit::FromLatched, Change::None},
         {&kPeerRebound, kValid, 1, 106, 2530, Admit::Refuse, Change::None},
     })},
    {"AnInvalidTrialDatagramStartsTheRunAgain",
     latchedOnPeer({
         {&kPeerRebound, kValid, 1, 103, 2500, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 104, 2510, Admit::Trial, Change::None},
         {&kPeerRebound, kJunk, 0, 0, 2520, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 105, 2530, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 106, 2540, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 107, 2550, Admit::Trial, Change::Moved},
     })},
    {"TheLatchMovesAgainAfterAnotherSilence",
     latchedOnPeer({
         {&kPeerRebound, kValid, 1, 103, 2000, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 104, 2000, Admit::Trial, Change::None},
         {&kPeerRebound, kValid, 1, 105, 2000, Admit::Trial, Change::Moved},
         {&kPeer, kValid, 1, 106, 3999, Admit::Refuse, Change::None},
         {&kPeer, kValid, 1, 107, 4000, Admit::Trial, Change::None},
         {&kPeer, kValid, 1, 108, 4000, Admit::Trial, Change::None},
         {&kPeer, kValid, 1, 109, 4000, Admit::Trial, Change::Moved},
     })},
};

// Names each case after its scenario instead of its position in the table, so a failure or a
// filter shows which rule is concerned.
INSTANTIATE_TEST_SUITE_P(Latch, SourceLatchScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

// A stranger sending far more than the peer, with a perfect run, while the
// peer speaks: refused throughout, and none of it counts once the peer
// falls silent.
TEST(SourceLatchFlood, AStrangerSendingMoreNeverMovesTheLatch) {
    SourceLatch latch{};
    // With nothing to add, latchedOnPeer yields just the three steps that latch the peer.
    for (const Step &step : latchedOnPeer({})) feed(&latch, step, 0);
    for (int i = 0; i < 1000; ++i) {
        const int64_t ms = i;  // the peer speaks every 100 ms meanwhile
        // Goes before the stranger's datagram of the same millisecond. The peer sends 103 at 0 ms
        // up to 112 at 900 ms, so it is never silent for more than 100 ms, far below the two
        // seconds that would open a trial.
        if (i % 100 == 0) feed(&latch, {&kPeer, kValid, 1, static_cast<uint16_t>(103 + i / 100), ms, Admit::FromLatched, Change::None}, 0);
        // Sequence numbers 0 to 999 without a gap: a run that would latch at its third datagram if
        // refused ones were counted.
        feed(&latch, {&kStranger, kValid, 9, static_cast<uint16_t>(i), ms, Admit::Refuse, Change::None},
             static_cast<size_t>(i));
    }
    // Silent from 900 ms: at 2900 ms the stranger's long run is gone, and it
    // takes three datagrams of a new one.
    feed(&latch, {&kStranger, kValid, 9, 1000, 2900, Admit::Trial, Change::None}, 0);
    // 1000 follows directly on the flood's last number, 999. Had the refused run been kept, the
    // step before this one would already have moved the latch.
    feed(&latch, {&kStranger, kValid, 9, 1001, 2900, Admit::Trial, Change::None}, 1);
    feed(&latch, {&kStranger, kValid, 9, 1002, 2900, Admit::Trial, Change::Moved}, 2);
}

// Resets a latched latch and shows that another source can then take it from the beginning.
TEST(SourceLatchReset, ForgetsTheLatchAndAnyRun) {
    SourceLatch latch{};
    for (const Step &step : latchedOnPeer({})) feed(&latch, step, 0);
    sourceLatchReset(&latch);
    // Only 10 ms after the peer latched, silence cannot explain this: without the reset the answer
    // would be Refuse. Take, rather than Trial, shows that no latched source remains.
    feed(&latch, {&kStranger, kValid, 9, 1, 10, Admit::Take, Change::None}, 0);
    feed(&latch, {&kStranger, kValid, 9, 2, 10, Admit::Take, Change::None}, 1);
    // The stranger needs a full run of three, and the result is Latched, not Moved, because there
    // is no earlier source to move from.
    feed(&latch, {&kStranger, kValid, 9, 3, 10, Admit::Take, Change::Latched}, 2);
}

}  // namespace
