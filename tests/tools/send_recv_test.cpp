// qelrtp send into qelrtp recv on 127.0.0.1: the decoded audio against the
// input, the reports both ends exchange, DTMF, and the demo.
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

const std::string kTool = QELRTP_TOOL;

class SendRecv : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        port_ = freePorts(2);
    }

    // Starts recv on port_, waits until it listens.
    std::unique_ptr<Process> startReceiver(std::vector<std::string> extra, const std::string &name = "recv") {
        std::vector<std::string> argv = {kTool, "recv", std::to_string(port_), "--bind", "127.0.0.1", "--json",
                                         "--duration", "30"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto receiver = std::make_unique<Process>(argv, dir_.path(), name, 40);
        EXPECT_TRUE(receiver->waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver->outSoFar();
        return receiver;
    }

    Outcome send(std::vector<std::string> extra, int limitSeconds) {
        std::vector<std::string> argv = {kTool, "send", "127.0.0.1:" + std::to_string(port_), "--bind", "127.0.0.1",
                                         "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, dir_.path(), "send", limitSeconds);
    }

    // Lets the last packets land, then ends the receiver as a user would, with ^C.
    static Outcome stop(Process &receiver) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver.interrupt();
        return receiver.wait();
    }

    static std::vector<json> objects(const std::string &out) {
        std::vector<json> result;
        for (const std::string &line : lines(out)) result.push_back(json::parse(line));
        return result;
    }

    static json lastReport(const std::string &out) {
        json last;
        for (const json &object : objects(out))
            if (object["type"] == "report") last = object;
        return last;
    }

    ScratchDir dir_;
    uint16_t port_ = 0;
};

struct AudioCase {
    const char *name;
    const char *codec;
    int inputRate;
    int inputChannels;
    int outputRate;
    double minimumSnrDb;  // 0: compare sample by sample within G.711 quantisation; G.711 gives about 37 dB
};

void PrintTo(const AudioCase &c, std::ostream *os) { *os << c.name; }

class AudioRoundTrip : public SendRecv, public ::testing::WithParamInterface<AudioCase> {};

// The best signal-to-noise ratio of decoded against expected over small
// shifts: resampling and G.722 both delay the signal by a few samples.
double bestSnrDb(const std::vector<short> &decoded, const std::vector<double> &expected, int rate) {
    const size_t margin = static_cast<size_t>(rate / 20);
    double best = -100;
    for (int lag = 0; lag <= 48; lag++) {
        double signal = 0, noise = 0;
        for (size_t i = margin; i + margin < expected.size() && i + lag < decoded.size(); i++) {
            const double error = decoded[i + lag] - expected[i];
            signal += expected[i] * expected[i];
            noise += error * error;
        }
        if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
    }
    return best;
}

TEST_P(AudioRoundTrip, DecodedAudioMatchesTheInput) {
    const AudioCase &c = GetParam();
    const double seconds = 2.0;
    const Audio input = makeSignal(c.inputRate, c.inputChannels, seconds);
    writeWav(dir_ / "in.wav", input);

    auto receiver = startReceiver({"--out", (dir_ / "out.wav").string()});
    const Outcome sent = send({(dir_ / "in.wav").string(), "--codec", c.codec}, 15);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    const Outcome received = stop(*receiver);
    ASSERT_EQ(received.status, 0) << describe(received);

    const Audio output = readWav(dir_ / "out.wav");
    ASSERT_EQ(output.rate, c.outputRate);
    ASSERT_EQ(output.channels, 1);
    const size_t expectedSamples = static_cast<size_t>(seconds * c.outputRate);
    const size_t frame = static_cast<size_t>(c.outputRate / 50);
    ASSERT_GE(output.samples.size() + frame, expectedSamples) << "audio is missing";
    ASSERT_LE(output.samples.size(), expectedSamples + frame) << "audio was added";

    const json report = lastReport(received.out);
    ASSERT_EQ(report["sources"].size(), 1u) << received.out;
    EXPECT_EQ(report["sources"][0]["packetsReceived"], lastReport(sent.out)["packetsSent"]);

    if (c.minimumSnrDb == 0) {
        // Same rate, one channel: sample i of the output is sample i of the input, quantised.
        size_t worst = 0;
        int worstError = 0;
        for (size_t i = 0; i < expectedSamples && i < output.samples.size(); i++) {
            const int in = input.samples[i], out = output.samples[i];
            const int allowed = std::abs(in) / 16 + 32;
            if (std::abs(out - in) > allowed && std::abs(out - in) > worstError) {
                worst = i;
                worstError = std::abs(out - in);
            }
        }
        EXPECT_EQ(worstError, 0) << "sample " << worst << ": in " << input.samples[worst] << ", out "
                                 << output.samples[worst];
    } else {
        std::vector<double> expected(expectedSamples);
        for (size_t i = 0; i < expected.size(); i++)
            expected[i] = 20000 * mixedLevel(c.inputChannels) * testSignal(static_cast<double>(i) / c.outputRate);
        const double snr = bestSnrDb(output.samples, expected, c.outputRate);
        RecordProperty("snrDb", std::to_string(snr));
        EXPECT_GE(snr, c.minimumSnrDb);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AudioRoundTrip,
    ::testing::Values(AudioCase{"PcmuAt8kMono", "pcmu", 8000, 1, 8000, 0},
                      AudioCase{"PcmaAt8kMono", "pcma", 8000, 1, 8000, 0},
                      AudioCase{"PcmuFrom44k1Stereo", "pcmu", 44100, 2, 8000, 33},
                      AudioCase{"PcmaFrom48kSixChannels", "pcma", 48000, 6, 8000, 33},
                      AudioCase{"G722At16kMono", "g722", 16000, 1, 16000, 30},
                      AudioCase{"G722From44k1Stereo", "g722", 44100, 2, 16000, 30}),
    [](const ::testing::TestParamInfo<AudioCase> &param) { return std::string(param.param.name); });

// Two report periods: the receiver learns where the sender's reports come
// from and answers them, so each end ends up with the other's CNAME and
// statistics, and the sender with a round-trip time. DTMF digits sent as
// events arrive once each, in order.
TEST_F(SendRecv, ReportsFlowBothWaysAndDigitsArrive) {
    auto receiver = startReceiver({"--cname", "bob@test"});
    const Outcome sent = send({"--cname", "alice@test", "--duration", "11.5", "--dtmf", "1#9"}, 25);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    const Outcome received = stop(*receiver);
    ASSERT_EQ(received.status, 0) << describe(received);

    std::string digits;
    for (const json &object : objects(received.out))
        if (object["type"] == "dtmf") digits += object["digit"].get<std::string>();
    EXPECT_EQ(digits, "1#9");

    const json atReceiver = lastReport(received.out);
    ASSERT_EQ(atReceiver["sources"].size(), 1u) << received.out;
    const json &sender = atReceiver["sources"][0];
    EXPECT_EQ(sender["cname"], "alice@test");
    EXPECT_EQ(sender["packetsReceived"], 575);
    EXPECT_EQ(sender["ssrc"], lastReport(sent.out)["ssrc"]);
    ASSERT_FALSE(sender["reportToSource"].is_null()) << "the receiver never reported";
    EXPECT_EQ(sender["reportToSource"]["cumulativeLost"], 0);
    EXPECT_FALSE(sender["senderPackets"].is_null());

    const json atSender = lastReport(sent.out);
    EXPECT_EQ(atSender["packetsSent"], 575);
    ASSERT_EQ(atSender["sources"].size(), 1u) << sent.out;
    const json &peer = atSender["sources"][0];
    EXPECT_EQ(peer["cname"], "bob@test");
    ASSERT_FALSE(peer["reportFromSource"].is_null()) << "no receiver report reached the sender";
    EXPECT_EQ(peer["reportFromSource"]["cumulativeLost"], 0);
    ASSERT_FALSE(peer["rttMs"].is_null());
    // Our SRs carry the time they leave, so the round trip is a loopback's.
    EXPECT_GE(peer["rttMs"].get<double>(), 0.0);
    EXPECT_LT(peer["rttMs"].get<double>(), 2.0);
    EXPECT_TRUE(sender["left"].get<bool>()) << "the sender's BYE did not reach the receiver";
}

// The status line is what a user watches: without --json recv refreshes it
// at least once a second and shows each digit on a line of its own.
TEST_F(SendRecv, StatusLinesShowPacketsAndDigits) {
    std::vector<std::string> argv = {kTool, "recv", std::to_string(port_), "--bind", "127.0.0.1", "--duration", "30"};
    Process receiver(argv, dir_.path(), "recv-status", 40);
    ASSERT_TRUE(receiver.waitForOutput("listening", std::chrono::seconds(5))) << receiver.outSoFar();
    const Outcome sent = run({kTool, "send", "127.0.0.1:" + std::to_string(port_), "--bind", "127.0.0.1",
                              "--duration", "3", "--dtmf", "7"},
                             dir_.path(), "send-status", 15);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    const Outcome received = stop(receiver);
    ASSERT_EQ(received.status, 0) << describe(received);

    int statusLines = 0;
    bool digitShown = false;
    for (const std::string &line : lines(received.out)) {
        if (line.rfind("recv ", 0) == 0 && line.find(" pkts") != std::string::npos) statusLines++;
        if (line.find("dtmf 7") != std::string::npos) digitShown = true;
    }
    EXPECT_GE(statusLines, 3) << received.out;
    EXPECT_TRUE(digitShown) << received.out;
    EXPECT_NE(received.out.find(" 150 pkts"), std::string::npos) << received.out;
}

// Events on a payload type the receiver was not told of are not taken for
// audio, and the user hears of it once.
TEST_F(SendRecv, EventsOnAnotherPayloadTypeAreNotedOnce) {
    auto receiver = startReceiver({});
    const Outcome sent = send({"--duration", "1.5", "--dtmf", "12", "--dtmf-pt", "100"}, 15);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    const Outcome received = stop(*receiver);
    ASSERT_EQ(received.status, 0) << describe(received);
    int notes = 0;
    for (const json &object : objects(received.out)) {
        EXPECT_NE(object["type"], "dtmf");
        if (object["type"] == "note") {
            notes++;
            EXPECT_NE(object["text"].get<std::string>().find("--dtmf-pt 100"), std::string::npos) << object;
        }
    }
    EXPECT_EQ(notes, 1) << received.out;
}

// The README's first command: both ends in one process, two report periods.
TEST(Demo, ShowsTheReportExchangeAndTheDigits) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const Outcome demo = run({kTool, "demo"}, dir.path(), "demo", 30);
    ASSERT_EQ(demo.status, 0) << describe(demo);
    EXPECT_TRUE(demo.err.empty()) << demo.err;
    bool senderReportSeen = false, receiverReportSeen = false, roundTripSeen = false;
    for (const std::string &line : lines(demo.out)) {
        if (line.rfind("recv: rtcp from", 0) == 0 && line.find("SR ") != std::string::npos) senderReportSeen = true;
        if (line.rfind("send: rtcp from", 0) == 0 && line.find("RR about us lost 0") != std::string::npos)
            receiverReportSeen = true;
        if (line.rfind("send: rtcp from", 0) == 0 && line.find("rtt ") != std::string::npos) roundTripSeen = true;
    }
    EXPECT_TRUE(senderReportSeen) << demo.out;
    EXPECT_TRUE(receiverReportSeen) << demo.out;
    EXPECT_TRUE(roundTripSeen) << demo.out;
    EXPECT_NE(demo.out.find("digits received: 123"), std::string::npos) << demo.out;
}

}  // namespace
}  // namespace tooltest
