// Wall clock, NTP time, the running timestamp and the random generator.
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "core_fixtures.h"

namespace {

// Each test builds its objects on the stack, calls the core functions directly and compares
// results with fixed numbers or with a second source. The conversions run from seconds and
// nanoseconds to a QelTime and on to an NTP value, so a failed first step stops the test before
// the second reads its output. Clock readings are checked against the system's own time and
// against each other. The generators are compared by drawing from twins built with one seed, first
// in step and then from several threads at once.
TEST(NtpTime, ConvertsSystemTimeToSecondsSince1900AndBinaryFraction) {
    struct Case {
        int64_t seconds;
        int64_t nanoseconds;
        uint32_t ntpSeconds;
        uint32_t fraction;
    };
    const Case cases[] = {
        {0, 0, 2208988800u, 0},                     // 1970-01-01
        {0, 500000000, 2208988800u, 0x80000000u},   // half a second
        {0, 250000000, 2208988800u, 0x40000000u},
        {0, 1, 2208988800u, 4u},                    // 2^32 / 10^9, cut
        {0, 999999999, 2208988800u, 0xFFFFFFFBu},   // stays below the next second
        {1766448000, 0, 3975436800u, 0},            // 2025-12-23
        {2085978495, 0, 0xFFFFFFFFu, 0},            // last second of era 0
        {2085978496, 0, 0, 0},                      // 2036-02-07 06:28:16: era 1 starts at 0
    };
    for (const Case &c : cases) {
        QelTime time{};
        QelNtpTime ntp{};
        // The time is normalised first and the NTP value is made from it; ASSERT stops here
        // because a failed construct would make the comparisons below meaningless.
        ASSERT_EQ(QelTimeConstruct(&time, c.seconds, c.nanoseconds), 0);
        ASSERT_EQ(QelNtpTimeConstructFromTime(&ntp, &time, kQelNtpMode32x32), 0);
        EXPECT_EQ(ntp.seconds, c.ntpSeconds) << c.seconds << "." << c.nanoseconds;
        EXPECT_EQ(ntp.fraction, c.fraction) << c.seconds << "." << c.nanoseconds;
        // The 64-bit form keeps seconds in the high half and the fraction in the low half, so half
        // a second after 1970 is 2208988800 << 32 | 0x80000000.
        EXPECT_EQ(QelNtpTimeTo64(&ntp), (static_cast<uint64_t>(c.ntpSeconds) << 32) | c.fraction);
    }
}

TEST(NtpTime, RefusesAnUnknownMode) {
    QelTime time{};
    QelNtpTime ntp{};
    ASSERT_EQ(QelTimeConstruct(&time, 1, 0), 0);
    EXPECT_EQ(QelNtpTimeConstructFromTime(&ntp, &time, 2), QEL_ERROR_INVALID);
}

TEST(Time, ConstructCarriesNanosecondsIntoSeconds) {
    struct Case {
        int64_t seconds, nanoseconds, wantSeconds, wantNanoseconds;
    };
    // Nanoseconds end in 0..999999999 whatever their sign going in: 1 s and -1 ns borrow a second
    // and become 0 s and 999999999 ns, while 5 s and -2000000000 ns become exactly 3 s and 0 ns.
    for (const Case c : {Case{1, 1500000000, 2, 500000000}, Case{1, -1, 0, 999999999},
                         Case{5, -2000000000, 3, 0}, Case{7, 999999999, 7, 999999999}}) {
        QelTime time{};
        ASSERT_EQ(QelTimeConstruct(&time, c.seconds, c.nanoseconds), 0);
        EXPECT_EQ(time.seconds, c.wantSeconds);
        EXPECT_EQ(time.nanoseconds, c.wantNanoseconds);
    }
}

TEST(Clock, WallClockIsTheSystemTimeAndTimestampNeverGoesBack) {
    QelTime now{};
    ASSERT_EQ(QelClockGet(&now), 0);
    // The two clocks are read one after the other and time() drops the fraction, so a difference
    // of up to 2 s is accepted.
    EXPECT_LE(std::abs(now.seconds - static_cast<int64_t>(std::time(nullptr))), 2);
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LT(now.nanoseconds, 1000000000);

    int64_t previous = QelTimestampGet();
    for (int round = 0; round < 1000; ++round) {
        const int64_t current = QelTimestampGet();
        // Equal readings pass, since two calls can fall within one tick.
        EXPECT_GE(current, previous);
        previous = current;
    }
}

TEST(RandomGenerator, SameSeedSameStreamAndEveryBitMoves) {
    QelRandomGenerator first{}, second{}, other{};
    ASSERT_EQ(QelRandomGeneratorConstruct(&first, 0), 0);
    ASSERT_EQ(QelRandomGeneratorConstruct(&second, 0), 0);
    ASSERT_EQ(QelRandomGeneratorConstruct(&other, 1), 0);
    int32_t ones[32] = {};
    std::set<uint32_t> seen;
    int32_t sameAsOtherSeed = 0;
    constexpr int kDraws = 4000;
    for (int draw = 0; draw < kDraws; ++draw) {
        const uint32_t value = QelRandomGeneratorGetValue(&first);
        ASSERT_EQ(value, QelRandomGeneratorGetValue(&second));
        // The third generator is drawn once per round, so values are compared at the same position
        // of both streams.
        sameAsOtherSeed += value == QelRandomGeneratorGetValue(&other);
        seen.insert(value);
        for (int bit = 0; bit < 32; ++bit) ones[bit] += (value >> bit) & 1;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));  // no repeats in a short run
    EXPECT_EQ(sameAsOtherSeed, 0);                        // neighbouring seeds do not share values
    // With 4000 draws sigma is sqrt(4000 * 0.25), about 31.6, so five of them are 158, rounded up
    // to 160. The seeds are fixed, so the counts are the same on each run.
    for (int bit = 0; bit < 32; ++bit) {
        // Each bit is set about half the time: 2000 +- 5 sigma.
        EXPECT_NEAR(ones[bit], kDraws / 2, 160) << "bit " << bit;
    }
}

TEST(RandomGenerator, DrawsFromManyThreadsAreTheSingleThreadedStream) {
    constexpr int kThreads = 4;
    constexpr int kDraws = 2000;
    QelRandomGenerator shared{}, alone{};
    ASSERT_EQ(QelRandomGeneratorConstruct(&shared, 99), 0);
    ASSERT_EQ(QelRandomGeneratorConstruct(&alone, 99), 0);
    // All four inner vectors exist before a thread starts, and each thread appends only to its
    // own, so the generator is the only thing the threads contend for.
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&shared, &drawn, thread] {
            for (int draw = 0; draw < kDraws; ++draw) drawn[thread].push_back(QelRandomGeneratorGetValue(&shared));
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Which thread gets which value depends on scheduling, so the 8000 draws are compared as
    // multisets: order is ignored, but a repeated or missing value still shows.
    std::multiset<uint32_t> together, expected;
    for (const auto &values : drawn) together.insert(values.begin(), values.end());
    for (int draw = 0; draw < kThreads * kDraws; ++draw) expected.insert(QelRandomGeneratorGetValue(&alone));
    EXPECT_EQ(together, expected);  // no draw lost or repeated
}

}  // namespace
