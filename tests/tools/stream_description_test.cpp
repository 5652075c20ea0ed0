// `send --sdp` describes the stream before its first packet, and players
// that know nothing of this tool receive and decode it from that file alone.
#include "tool_process.h"

namespace tooltest {
namespace {

struct PlayerCase {
    const char *name;
    const char *player;  // "ffmpeg" or "gstreamer"
    std::vector<std::string> sendOptions;
    // The rate the decoded WAV must have: 8000 for G.711, but 16000 for G.722, although its RTP
    // clock runs at 8000.
    int outputRate;
    bool ipv6 = false;  // to ::1, so that the file says c=IN IP6
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const PlayerCase &c, std::ostream *os) { *os << c.name; }

// Goes through the shell, which `command -v` needs, being a shell builtin; exit status zero means
// the program was found.
bool present(const std::string &check) { return std::system((check + " > /dev/null 2>&1").c_str()) == 0; }

class StreamDescription : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(StreamDescription, APlayerDecodesTheStreamFromTheFileAlone) {
    QELRTP_REQUIRE_TOOL();
    const PlayerCase &c = GetParam();
    const bool ffmpeg = std::string(c.player) == "ffmpeg";
    if (ffmpeg && !present("command -v ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    if (!ffmpeg && !present("gst-inspect-1.0 sdpdemux")) GTEST_SKIP() << "GStreamer's sdpdemux is not installed";
    ScratchDir dir;
    // Two consecutive ports, the first even: RTP goes there, and RTCP by convention to the next
    // one.
    const uint16_t port = freePorts(2);
    const fs::path sdp = dir / "stream.sdp";
    const fs::path decoded = dir / "decoded.wav";

    const std::string host = c.ipv6 ? "::1" : "127.0.0.1";
    // An IPv6 address needs brackets where a port follows, as in [::1]:5004; --bind gets the bare
    // address.
    const std::string destination = (c.ipv6 ? "[::1]" : host) + ":" + std::to_string(port);
    // Six seconds of stream leave a player time to start and still collect the two seconds ffmpeg
    // is asked for.
    std::vector<std::string> argv = {QELRTP_TOOL, "send", destination, "--bind", host,
                                     "--duration", "6", "--sdp", sdp.string()};
    argv.insert(argv.end(), c.sendOptions.begin(), c.sendOptions.end());
    Process sender(argv, dir.path(), "send", 15);
    ASSERT_TRUE(sender.waitForOutput("send: from port", std::chrono::seconds(5))) << sender.outSoFar();
    ASSERT_TRUE(fs::exists(sdp)) << "the description comes before the first packet";

    Outcome played;
    if (ffmpeg) {
        // ffmpeg opens the description as a file and the media over rtp and udp, so the whitelist
        // names all three. -t 2 makes it stop by itself while the stream is still running.
        played = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-protocol_whitelist",
                      "file,udp,rtp", "-i", sdp.string(), "-t", "2", "-y", decoded.string()},
                     dir.path(), "ffmpeg", 20);
    } else {
        // -e makes gst-launch answer an interrupt with an end-of-stream event instead of stopping
        // at once.
        Process gstreamer({"gst-launch-1.0", "-e", "filesrc", "location=" + sdp.string(), "!", "sdpdemux", "!",
                           "decodebin", "!", "audioconvert", "!", "wavenc", "!", "filesink",
                           "location=" + decoded.string()},
                          dir.path(), "gst", 20);
        // The pipeline is not told how much to record, so it runs until the sender is done; the
        // pause lets the last packets reach the file.
        sender.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gstreamer.interrupt();  // end of stream: wavenc completes the file
        played = gstreamer.wait();
    }
    ASSERT_EQ(played.status, 0) << describe(played) << "\n--- sdp\n" << readFile(sdp);
    const Outcome sent = sender.wait();

    const Audio audio = readWav(decoded);
    ASSERT_EQ(audio.rate, c.outputRate) << readFile(sdp);
    // At 8000 Hz this asks for 12000 samples. It also keeps the trimming below in range: a quarter
    // second off both ends still leaves a second to measure.
    ASSERT_GE(audio.samples.size(), static_cast<size_t>(1.5 * audio.rate)) << "too little was decoded";
    // The sender's tone is 440 Hz: the player heard the stream, not noise.
    const std::vector<short> middle(audio.samples.begin() + audio.rate / 4, audio.samples.end() - audio.rate / 4);
    EXPECT_GT(toneShare(middle, audio.rate, 440), 0.9) << readFile(sdp);
}

INSTANTIATE_TEST_SUITE_P(
    Players, StreamDescription,
    ::testing::Values(PlayerCase{"FfmpegPcmu", "ffmpeg", {}, 8000},
                      PlayerCase{"FfmpegPcmaOnADynamicTypeIn30msPackets", "ffmpeg",
                                 {"--codec", "pcma", "--pt", "97", "--ptime", "30", "--ssrc", "0x5eed"}, 8000},
                      PlayerCase{"FfmpegG722", "ffmpeg", {"--codec", "g722"}, 16000},
                      PlayerCase{"FfmpegPcmuOverIpv6", "ffmpeg", {}, 8000, true},
                      PlayerCase{"SdpdemuxPcmuWithEvents", "gstreamer", {"--pt", "96", "--dtmf", "12"}, 8000}),
    [](const ::testing::TestParamInfo<PlayerCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tooltest
