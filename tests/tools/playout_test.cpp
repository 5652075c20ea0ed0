// What `recv` writes when the network reorders and loses packets, and when
// more than one source is heard: the playout buffer puts swapped packets
// back in place, a lost G.711 frame is concealed rather than left silent,
// the figures count exactly what was dropped, and each source has a file.
#include <nlohmann/json.hpp>
#include <spandsp/telephony.h>
// g711.h uses top_bit without including where it is declared.
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include <random>
#include <set>

#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

constexpr size_t kFrameSamples = 160;
constexpr std::ptrdiff_t kCrossFadeSamples = 30;  // libspandsp's longest overlap after a fill-in

class Playout : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        port_ = freePorts(2);
    }

    void startReceiver(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {QELRTP_TOOL, "recv", std::to_string(port_), "--bind", "127.0.0.1",
                                         "--json", "--duration", "40", "--out", (dir_ / "out.wav").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        receiver_ = std::make_unique<Process>(argv, dir_.path(), "recv", 50);
        ASSERT_TRUE(receiver_->waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver_->outSoFar();
    }

    // Waits for a figures line taken after the last packet, then stops the receiver.
    Outcome stopReceiver() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        receiver_->interrupt();
        return receiver_->wait();
    }

    Outcome send(const std::vector<std::string> &extra, const std::string &name) {
        std::vector<std::string> argv = {QELRTP_TOOL, "send", "127.0.0.1:" + std::to_string(port_), "--bind",
                                         "127.0.0.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, dir_.path(), name, 20);
    }

    static std::vector<json> objectsOfType(const std::string &out, const std::string &type) {
        std::vector<json> found;
        for (const std::string &line : lines(out)) {
            const json object = json::parse(line);
            if (object["type"] == type) found.push_back(object);
        }
        return found;
    }

    ScratchDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> receiver_;
};

struct Frame {
    uint16_t sequenceNumber;
    uint32_t timestamp;
    std::vector<uint8_t> payload;  // G.711 u-law
};

std::vector<uint8_t> rtpPacket(uint32_t ssrc, const Frame &frame) {
    std::vector<uint8_t> packet = {0x80, 0, static_cast<uint8_t>(frame.sequenceNumber >> 8),
                                   static_cast<uint8_t>(frame.sequenceNumber)};
    for (uint32_t word : {frame.timestamp, ssrc})
        for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(word >> shift));
    packet.insert(packet.end(), frame.payload.begin(), frame.payload.end());
    return packet;
}

std::vector<short> decodeUlaw(const std::vector<uint8_t> &bytes) {
    g711_state_t *decoder = g711_init(nullptr, G711_ULAW);
    std::vector<short> samples(bytes.size());
    g711_decode(decoder, samples.data(), bytes.data(), static_cast<int>(bytes.size()));
    g711_free(decoder);
    return samples;
}

// 16 pairs of packets swapped on the way and 5 % of the others lost, from a
// source that sends no RTCP: every frame is in the file at its place, the
// swapped ones as sent, the lost ones concealed; the loss counted is the
// loss made, and the last live figures are the summary's.
TEST_F(Playout, SwappedPairsKeepTheirPlaceAndLostFramesAreConcealed) {
    constexpr size_t kFrames = 250;  // 5 s
    startReceiver({"--jitter-ms", "1000"});  // room for a loaded machine; a swap is 20 ms

    const Audio signal = makeSignal(8000, 1, kFrames * 0.02);
    g711_state_t *encoder = g711_init(nullptr, G711_ULAW);
    std::vector<Frame> frames;
    for (size_t i = 0; i < kFrames; i++) {
        Frame frame{static_cast<uint16_t>(65400 + i), static_cast<uint32_t>(4294960000u + i * kFrameSamples),
                    std::vector<uint8_t>(kFrameSamples)};  // both wrap on the way
        g711_encode(encoder, frame.payload.data(), signal.samples.data() + i * kFrameSamples, kFrameSamples);
        frames.push_back(frame);
    }
    g711_free(encoder);

    std::set<size_t> swapped, lost;
    for (size_t first = 10; swapped.size() < 32; first += 15) swapped.insert({first, first + 1});
    std::mt19937 random(14);
    for (size_t i = 1; i + 1 < kFrames; i++)
        if (swapped.count(i) == 0 && random() % 100 < 5) lost.insert(i);
    ASSERT_GE(lost.size(), 5u);

    std::vector<size_t> order;
    for (size_t i = 0; i < kFrames; i++) {
        if (swapped.count(i) != 0 && swapped.count(i + 1) != 0 && (i - 10) % 15 == 0) {
            order.push_back(i + 1);
            order.push_back(i);
            i++;
        } else if (lost.count(i) == 0) {
            order.push_back(i);
        }
    }
    BoundSocket peer(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    const auto start = std::chrono::steady_clock::now();
    size_t slot = 0;
    for (size_t index : order) {
        // Each packet leaves in the slot of the later of itself and the one before it.
        slot = std::max(slot, index);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * slot));
        const std::vector<uint8_t> packet = rtpPacket(0xC0FFEE, frames[index]);
        sendto(peer.fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // Live figures that count the last packet, then the summary.
    EXPECT_TRUE(receiver_->waitForOutput("\"received\":" + std::to_string(kFrames - lost.size()) + ",",
                                         std::chrono::seconds(10)));
    const Outcome received = stopReceiver();
    ASSERT_EQ(received.status, 0) << describe(received);

    const std::vector<json> summaries = objectsOfType(received.out, "summary");
    ASSERT_EQ(summaries.size(), 1u) << received.out;
    ASSERT_EQ(summaries[0]["sources"].size(), 1u) << received.out;
    const json &summary = summaries[0]["sources"][0];
    EXPECT_EQ(summary["cumulativeLost"], lost.size());
    EXPECT_EQ(summary["expected"], kFrames);
    EXPECT_EQ(summary["received"], kFrames - lost.size());
    const std::vector<json> live = objectsOfType(received.out, "stats");
    ASSERT_FALSE(live.empty()) << received.out;
    EXPECT_EQ(live.back()["sources"], summaries[0]["sources"]) << "the live figures end where the summary is";

    const std::vector<json> playout = objectsOfType(received.out, "playout");
    ASSERT_EQ(playout.size(), 1u) << received.out;
    EXPECT_EQ(playout[0]["concealed"], lost.size());
    EXPECT_EQ(playout[0]["silent"], 0);
    EXPECT_EQ(playout[0]["late"], 0);
    EXPECT_EQ(playout[0]["played"], kFrames - lost.size());

    const Audio output = readWav(dir_ / "out.wav");
    ASSERT_EQ(output.samples.size(), kFrames * kFrameSamples) << "every frame has its place";
    for (size_t i = 0; i < kFrames; i++) {
        SCOPED_TRACE("frame " + std::to_string(i) + (swapped.count(i) ? " (swapped)" : lost.count(i) ? " (lost)" : ""));
        const std::vector<short> written(output.samples.begin() + static_cast<std::ptrdiff_t>(i * kFrameSamples),
                                         output.samples.begin() + static_cast<std::ptrdiff_t>((i + 1) * kFrameSamples));
        double energy = 0;
        for (short sample : written) energy += static_cast<double>(sample) * sample;
        EXPECT_GT(energy / kFrameSamples, 1000.0 * 1000.0) << "a silent frame";
        if (lost.count(i) == 0) {
            // After a concealed frame the first samples cross-fade from it into the real ones.
            const std::ptrdiff_t fade = lost.count(i - 1) != 0 ? kCrossFadeSamples : 0;
            const std::vector<short> sent = decodeUlaw(frames[i].payload);
            EXPECT_EQ(std::vector<short>(written.begin() + fade, written.end()),
                      std::vector<short>(sent.begin() + fade, sent.end()));
        }
    }
}

// Sine files of two frequencies, one per sender, so that each file shows whose it is.
void writeTone(const fs::path &path, double hz, double seconds) {
    Audio tone{8000, 1, {}};
    for (size_t i = 0; i < static_cast<size_t>(8000 * seconds); i++)
        tone.samples.push_back(static_cast<short>(std::lround(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000))));
    writeWav(path, tone);
}

void expectToneFile(const fs::path &path, double hz, size_t minimumSamples) {
    const Audio audio = readWav(path);
    EXPECT_GE(audio.samples.size(), minimumSamples) << path;
    EXPECT_GT(toneShare(audio.samples, 8000, hz), 0.9) << path;
}

TEST_F(Playout, TwoSendersAtOnceEachGetAFileOfTheirOwn) {
    startReceiver();
    writeTone(dir_ / "low.wav", 500, 2);
    writeTone(dir_ / "high.wav", 1300, 2);
    Process low({QELRTP_TOOL, "send", "127.0.0.1:" + std::to_string(port_), "--bind", "127.0.0.1", "--ssrc", "0xa",
                 (dir_ / "low.wav").string()},
                dir_.path(), "low", 20);
    const Outcome high = send({"--ssrc", "0xb", (dir_ / "high.wav").string()}, "high");
    ASSERT_EQ(high.status, 0) << describe(high);
    ASSERT_EQ(low.wait().status, 0);
    const Outcome received = stopReceiver();
    ASSERT_EQ(received.status, 0) << describe(received);

    EXPECT_FALSE(fs::exists(dir_ / "out.wav")) << "named after its source once a second one was heard";
    expectToneFile(dir_ / "out-0000000a.wav", 500, 15000);
    expectToneFile(dir_ / "out-0000000b.wav", 1300, 15000);
    EXPECT_EQ(objectsOfType(received.out, "summary")[0]["sources"].size(), 2u) << received.out;
}

TEST_F(Playout, ASenderRestartedWithANewSsrcGoesOnIntoANewFile) {
    startReceiver();
    writeTone(dir_ / "first.wav", 500, 1);
    writeTone(dir_ / "again.wav", 1300, 1);
    const std::string localPort = std::to_string(freePorts(2));
    for (const auto &[ssrc, file] : {std::pair{"0x1", "first.wav"}, std::pair{"0x2", "again.wav"}}) {
        const Outcome sent = send({"--local-port", localPort, "--ssrc", ssrc, (dir_ / file).string()}, file);
        ASSERT_EQ(sent.status, 0) << describe(sent);
    }
    const Outcome received = stopReceiver();
    ASSERT_EQ(received.status, 0) << describe(received);
    expectToneFile(dir_ / "out-00000001.wav", 500, 7500);
    expectToneFile(dir_ / "out-00000002.wav", 1300, 7500);
}

}  // namespace
}  // namespace tooltest
