// qelrtp send and recv protected by SRTP and SRTCP, against each other on
// 127.0.0.1: keys checked on the command line and never shown, every
// suite carrying the audio and the reports both ways, a wrong key counted
// and heard as nothing, and the demo protected.
#include <nlohmann/json.hpp>

#include <dirent.h>

#include "srtp_suites.h"
#include "tool_output.h"
#include "tool_process.h"

namespace tooltest {
namespace {

using nlohmann::json;

// A std::string and not a bare literal, because toolWithArgument appends a NUL to it to match the
// whole of argv[0].
const std::string kTool = QELRTP_TOOL;

// The trailing newline means a key read from a file has to be accepted with a line end after the
// base64. The temporary stream closes at the end of its own statement, so the text is written out
// before the permissions narrow to owner read and write.
void writeKeyFile(const fs::path &path, const std::string &base64) {
    std::ofstream(path) << base64 << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// ---- the command line --------------------------------------------------------

struct KeyOptionCase {
    const char *name;
    // An option that starts with DIR/ stands for a file in the test's scratch directory, whose
    // path is not known when the table is written.
    std::vector<std::string> options;  // after "send 127.0.0.1:PORT" or "recv PORT"
    bool recv;
    // 2 where the options themselves are at fault, 3 where a key file cannot be read.
    int status;
    // A substring of the one line expected on stderr, not the whole line.
    const char *message;
};

// gtest finds this by argument-dependent lookup and shows the case's name in failures; without it
// the struct would be printed as raw bytes.
void PrintTo(const KeyOptionCase &c, std::ostream *os) { *os << c.name; }

// The right length for both AES_CM suites and wrong for both GCM suites, which take 28 and 44
// bytes. 30 bytes encode to 40 characters without padding.
const std::string kKey30 = base64Of(testKey(30, 1));
// Too short for every suite in srtpSuites(). 16 bytes encode to 24 characters ending in two
// padding signs, so the text is valid base64 and only its length can be refused.
const std::string kKey16 = base64Of(testKey(16, 1));

class KeyOptions : public ::testing::TestWithParam<KeyOptionCase> {};

// Each case writes both key files, whether it names them or not, runs the tool once, and checks
// exit status, message and silence about the key.
TEST_P(KeyOptions, AreRefusedWithTheirExitStatusAndNeverEchoTheKey) {
    QELRTP_REQUIRE_TOOL();
    const KeyOptionCase &c = GetParam();
    ScratchDir dir;
    writeKeyFile(dir / "short.key", kKey16);
    // 'A' belongs to the base64 alphabet, so the file can be faulted for its size but not for its
    // characters.
    std::ofstream(dir / "big.key") << std::string(4096, 'A');
    std::vector<std::string> argv = {kTool};
    if (c.recv) argv.insert(argv.end(), {"recv", "5004"});
    else argv.insert(argv.end(), {"send", "127.0.0.1:5004"});
    for (const std::string &option : c.options) {
        // The 4 skips "DIR/" itself: DIR/short.key becomes short.key under the scratch directory.
        // Text in front of the marker would be dropped, so a case must give the path as an
        // argument of its own, not as --option=DIR/name.
        const size_t at = option.find("DIR/");
        argv.push_back(at == std::string::npos ? option : (dir.path() / option.substr(at + 4)).string());
    }
    const Outcome outcome = run(argv, dir.path(), "tool", 10);
    EXPECT_EQ(outcome.status, c.status) << describe(outcome);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // Exactly one line: a usage text or a second message after the error would fail the case.
    EXPECT_EQ(lines(outcome.err).size(), 1u) << outcome.err;
    // Both real keys are looked for in every case, on stdout as well as stderr. The twelve A's
    // match any twelve characters in a row quoted from big.key.
    for (const std::string &key : {kKey30, kKey16, std::string("AAAAAAAAAAAA")}) {
        EXPECT_EQ(outcome.err.find(key), std::string::npos) << "a key was printed: " << outcome.err;
        EXPECT_EQ(outcome.out.find(key), std::string::npos) << "a key was printed: " << outcome.out;
    }
}

// Each case breaks one rule and keeps the rest valid, so that the message can only be about that
// rule: the wrong peer key, for example, comes with a good kKey30. TooShortForTheDefaultSuite
// names no suite and so also pins the default. A new case needs a unique name of letters, digits
// or underscores, since it becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Refused, KeyOptions,
    ::testing::Values(
        KeyOptionCase{"NotBase64", {"--srtp-key", "AAAA*AAAAAAA"}, false, 2, "--srtp-key: not base64"},
        KeyOptionCase{"PaddingInTheMiddle", {"--srtp-key", "AAAA=AAAAAAA"}, false, 2, "not base64"},
        KeyOptionCase{"TooShortForTheDefaultSuite", {"--srtp-key", kKey16}, false, 2, "16 bytes, AES_CM_128_HMAC_SHA1_80 takes 30"},
        KeyOptionCase{"AnAesCmKeyForAes128Gcm", {"--srtp-suite", "AEAD_AES_128_GCM", "--srtp-key", kKey30}, false, 2,
                      "30 bytes, AEAD_AES_128_GCM takes 28"},
        KeyOptionCase{"AnAesCmKeyForAes256Gcm", {"--srtp-suite", "AEAD_AES_256_GCM", "--srtp-key", kKey30}, true, 2,
                      "takes 44"},
        KeyOptionCase{"APeerKeyOfTheWrongLength", {"--srtp-key", kKey30, "--srtp-peer-key", kKey16}, true, 2,
                      "--srtp-peer-key: 16 bytes"},
        KeyOptionCase{"AnUnknownSuite", {"--srtp-suite", "AES_CM_256", "--srtp-key", kKey30}, false, 2,
                      "unknown SRTP suite 'AES_CM_256'"},
        KeyOptionCase{"APeerKeyAlone", {"--srtp-peer-key", kKey30}, true, 2, "SRTP needs --srtp-key"},
        KeyOptionCase{"ASuiteAlone", {"--srtp-suite", "AEAD_AES_128_GCM"}, false, 2, "SRTP needs --srtp-key"},
        KeyOptionCase{"AKeyAndAKeyFile", {"--srtp-key", kKey30, "--srtp-key-file", "DIR/short.key"}, false, 2,
                      "excludes"},
        KeyOptionCase{"AShortKeyInAFile", {"--srtp-key-file", "DIR/short.key"}, true, 2,
                      "--srtp-key-file: 16 bytes"},
        KeyOptionCase{"AFileBiggerThanAKey", {"--srtp-key", kKey30, "--srtp-peer-key-file", "DIR/big.key"}, false, 2,
                      "--srtp-peer-key-file: the file holds more than a key"},
        KeyOptionCase{"AMissingKeyFile", {"--srtp-key-file", "DIR/none.key"}, false, 3, "cannot read"}),
    [](const ::testing::TestParamInfo<KeyOptionCase> &param) { return std::string(param.param.name); });

// The pid of the running tool whose arguments include `marker`, or 0.
pid_t toolWithArgument(const std::string &marker) {
    // Relies on Linux's procfs. Where /proc cannot be opened the result is 0, which the caller
    // reports as a tool that is not running.
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    // The scan stops at the first match, so the marker must be an argument that only the wanted
    // process has.
    for (dirent *entry = readdir(proc); entry != nullptr && found == 0; entry = readdir(proc)) {
        const std::string cmdline = readFile(fs::path("/proc") / entry->d_name / "cmdline");
        // The kernel ends each argument in cmdline with a NUL. Searching with the NULs included
        // compares whole arguments: the marker 4000 does not match 40001, and argv[0] must be
        // exactly kTool, which rules out the test's own process.
        if (cmdline.rfind(kTool + '\0', 0) == 0 && cmdline.find('\0' + marker + '\0') != std::string::npos)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    closedir(proc);
    return found;
}

TEST(SrtpKeys, LeaveTheProcessListOnceParsed) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const std::string port = std::to_string(freePorts(2));
    // Different from kKey30, so that each search below blames the right option.
    const std::string peerKey = base64Of(testKey(30, 100));
    // The two keys are given in the two spellings, as a separate argument and after an equals
    // sign, because the value sits at a different place in argv for each.
    Process receiver({kTool, "recv", port, "--bind", "127.0.0.1", "--json", "--duration", "20", "--srtp-key", kKey30,
                      "--srtp-peer-key=" + peerKey},
                     dir.path(), "recv", 30);
    // The command line may only be read after this: "listening" shows that the options have been
    // parsed, while before it the keys could still be there.
    ASSERT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();
    // The port came from freePorts, which makes it a marker that singles out this receiver.
    const pid_t pid = toolWithArgument(port);
    ASSERT_NE(pid, 0) << "the running tool is not in the process list";
    const std::string cmdline = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // Guards the two checks below, which would also pass on an empty read or another process's
    // arguments. The option's name has to stay while its value goes.
    EXPECT_NE(cmdline.find("--srtp-key"), std::string::npos) << "not the tool's arguments";
    EXPECT_EQ(cmdline.find(kKey30), std::string::npos) << "--srtp-key still shows";
    EXPECT_EQ(cmdline.find(peerKey), std::string::npos) << "--srtp-peer-key= still shows";
    receiver.interrupt();
    const Outcome received = receiver.wait();
    EXPECT_EQ(received.status, 0) << describe(received);
}

// ---- send into recv ---------------------------------------------------------

class SrtpSendRecv : public ::testing::Test {
protected:
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        // Four ports in a row: the receiver's RTP and RTCP at offsets 0 and 1, the sender's at 2
        // and 3.
        ports_ = freePorts(4);
    }
    std::string port(int offset) const { return std::to_string(ports_ + offset); }

    // recv on ports_ answering the sender's RTCP port, ports_ + 3 (named
    // with --peer, or learnt from the sender's reports); send from ports_ + 2.
    Outcome exchange(const std::vector<std::string> &recvKeys, const std::vector<std::string> &sendKeys,
                     double seconds, Outcome &sent, bool peerNamed = true) {
        writeWav(dir_ / "in.wav", makeSignal(8000, 1, seconds));
        std::vector<std::string> recvArgs = {kTool,  "recv",  port(0), "--bind", "127.0.0.1", "--json", "--duration",
                                             "30",   "--out", (dir_ / "out.wav").string()};
        // Named up front, the receiver knows where to report before it has heard anything from the
        // sender.
        if (peerNamed) recvArgs.insert(recvArgs.end(), {"--peer", "127.0.0.1:" + port(3)});
        recvArgs.insert(recvArgs.end(), recvKeys.begin(), recvKeys.end());
        Process receiver(recvArgs, dir_.path(), "recv", 40);
        // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and this
        // function returns an Outcome.
        EXPECT_TRUE(receiver.waitForOutput("\"listening\"", std::chrono::seconds(5))) << receiver.outSoFar();
        std::vector<std::string> sendArgs = {kTool, "send", "127.0.0.1:" + port(0), (dir_ / "in.wav").string(),
                                             "--bind", "127.0.0.1", "--local-port", port(2), "--json"};
        sendArgs.insert(sendArgs.end(), sendKeys.begin(), sendKeys.end());
        // The last argument grows with the signal; the cast drops the fraction, so 6.5 s gives 6 +
        // 15 = 21.
        sent = run(sendArgs, dir_.path(), "send", static_cast<int>(seconds) + 15);
        // Leaves the receiver time to take in the last datagrams, the closing BYE among them,
        // before the interrupt ends it well ahead of its 30 s. The tests count that BYE.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver.interrupt();
        return receiver.wait();
    }

    // Tests read in.wav and out.wav from here after exchange returns.
    ScratchDir dir_;
    uint16_t ports_ = 0;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one SrtpSendRecv already has.
class SrtpSuites : public SrtpSendRecv, public ::testing::WithParamInterface<SrtpSuiteCase> {};

// Long enough for a sender report from each end, so that SRTCP is proven both ways.
TEST_P(SrtpSuites, CarryTheAudioAndTheReportsWithNothingRefused) {
    const SrtpSuiteCase &suite = GetParam();
    // Each end's --srtp-key protects what it sends and is the other end's --srtp-peer-key. Two
    // different keys make a mix-up of directions show as authentication failures.
    const std::string sendKey = base64Of(testKey(suite.keyBytes, 1));
    const std::string recvKey = base64Of(testKey(suite.keyBytes, 50));
    // The receiver reads its key from a file and the sender takes its own from the command line,
    // so both ways of giving a key are seen to work.
    writeKeyFile(dir_ / "recv.key", recvKey);
    const double seconds = 6.5;
    Outcome sent;
    const Outcome received = exchange({"--srtp-suite", suite.name, "--srtp-key-file", (dir_ / "recv.key").string(),
                                       "--srtp-peer-key", sendKey},
                                      {"--srtp-suite", suite.name, "--srtp-key", sendKey, "--srtp-peer-key", recvKey},
                                      seconds, sent);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    ASSERT_EQ(received.status, 0) << describe(received);
    for (const std::string &out : {sent.out, received.out}) {
        EXPECT_EQ(out.find(sendKey), std::string::npos) << "a key was printed";
        EXPECT_EQ(out.find(recvKey), std::string::npos) << "a key was printed";
    }

    const json summary = lastOfType(received.out, "summary");
    ASSERT_FALSE(summary.is_null()) << received.out;
    EXPECT_EQ(summary["srtp"], nothingRefused()) << summary;
    ASSERT_EQ(summary["sources"].size(), 1u) << summary;
    // Equal counts also rule out a packet lost on the loopback.
    EXPECT_EQ(summary["sources"][0]["received"], lastOfType(sent.out, "report")["packetsSent"]);

    // Our SRTCP both ways: the receiver holds the sender's SR, the sender the receiver's RR.
    const json recvReport = lastOfType(received.out, "report");
    ASSERT_EQ(recvReport["sources"].size(), 1u) << received.out;
    EXPECT_FALSE(recvReport["sources"][0]["senderPackets"].is_null()) << "no sender report came through";
    const json sendReport = lastOfType(sent.out, "report");
    EXPECT_EQ(sendReport["srtp"], nothingRefused()) << sendReport;
    ASSERT_EQ(sendReport["sources"].size(), 1u) << sent.out;
    EXPECT_FALSE(sendReport["sources"][0]["reportFromSource"].is_null()) << "no receiver report came through";

    const Audio input = readWav(dir_ / "in.wav");
    const Audio output = readWav(dir_ / "out.wav");
    ASSERT_EQ(output.rate, 8000);
    // The output may lack up to 160 samples, one 20 ms packet at 8000 Hz: of 52000 samples for 6.5
    // s, 51840 are enough. The 160 is added on the left because subtracting it from an unsigned
    // size could wrap.
    ASSERT_GE(output.samples.size() + 160, input.samples.size());
    // G.711 is lossy, so the samples are held to its error and not to equality.
    EXPECT_EQ(samplesBeyondG711(input, output), 0u);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpSuites, ::testing::ValuesIn(srtpSuites()),
                         [](const ::testing::TestParamInfo<SrtpSuiteCase> &param) {
                             // Suite names hold only letters, digits and underscores, which is
                             // what gtest allows in a test name.
                             return std::string(param.param.name);
                         });

// Without --peer the receiver answers where the sender's protected reports
// come from, from its own RTCP port: 11 s, a sender report and then a
// period of the receiver's own.
TEST_F(SrtpSendRecv, RecvAnswersProtectedReportsWhereTheyComeFrom) {
    // Neither end is given --srtp-peer-key, so this one key has to serve both directions.
    const std::string key = base64Of(testKey(30, 7));
    Outcome sent;
    const Outcome received = exchange({"--srtp-key", key}, {"--srtp-key", key}, 11, sent, false);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    ASSERT_EQ(received.status, 0) << describe(received);
    const json recvReport = lastOfType(received.out, "report");
    ASSERT_EQ(recvReport["sources"].size(), 1u) << received.out;
    EXPECT_EQ(recvReport["sources"][0]["rtcpAddress"], "127.0.0.1:" + port(3));
    EXPECT_EQ(recvReport["srtp"], nothingRefused()) << recvReport;
    const json sendReport = lastReportWithSources(sent.out);
    ASSERT_FALSE(sendReport.is_null()) << "no receiver report reached the sender: " << sent.out;
    const json &receiver = sendReport["sources"][0];
    EXPECT_EQ(receiver["rtcpAddress"], "127.0.0.1:" + port(1)) << "the reports left from another port";
    EXPECT_FALSE(receiver["reportFromSource"].is_null()) << sent.out;
    // A round trip time needs a receiver report that refers back to a sender report, so this shows
    // the whole circle: our report out, and the answer to it back.
    EXPECT_FALSE(receiver["rttMs"].is_null()) << sent.out;
}

TEST_F(SrtpSendRecv, AWrongKeyIsCountedAndNothingIsHeard) {
    Outcome sent;
    // The keys start from 2 and from 1 and have the right length, so both command lines are
    // accepted and the mismatch shows only when packets are authenticated.
    const Outcome received = exchange({"--srtp-key", base64Of(testKey(30, 2))}, {"--srtp-key", kKey30}, 2, sent);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    ASSERT_EQ(received.status, 0) << describe(received);
    const json summary = lastOfType(received.out, "summary");
    ASSERT_FALSE(summary.is_null()) << received.out;
    // Every packet and the sender's closing BYE, refused alike.
    EXPECT_EQ(summary["srtp"]["authenticationFailures"], lastOfType(sent.out, "report")["packetsSent"].get<int>() + 1)
        << summary;
    EXPECT_EQ(summary["sources"].size(), 0u) << "a refused packet was accounted";
    EXPECT_TRUE(lastOfType(received.out, "output").is_null()) << "a refused packet started a track";
    // The file must still be a readable WAV, with no samples in it.
    EXPECT_TRUE(readWav(dir_ / "out.wav").samples.empty());
}

TEST_F(SrtpSendRecv, PlainRtpToAProtectedReceiverIsRefused) {
    Outcome sent;
    const Outcome received = exchange({"--srtp-key", kKey30}, {}, 1, sent);
    ASSERT_EQ(received.status, 0) << describe(received);
    const json summary = lastOfType(received.out, "summary");
    // 1 s in packets of 20 ms makes 50, and the BYE one more.
    EXPECT_EQ(summary["srtp"]["authenticationFailures"], 50 + 1) << "every packet and the plain BYE: " << summary;
    EXPECT_TRUE(readWav(dir_ / "out.wav").samples.empty());
    EXPECT_TRUE(lastOfType(sent.out, "report").count("srtp") == 0) << "a plain session shows SRTP figures";
}

TEST(SrtpDemo, ExchangesAudioReportsAndDigitsWithNothingRefused) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const Outcome demo = run({kTool, "demo", "--srtp", "--duration", "6"}, dir.path(), "demo", 30);
    ASSERT_EQ(demo.status, 0) << describe(demo);
    EXPECT_TRUE(demo.err.empty()) << demo.err;
    bool senderReportSeen = false, receiverReportSeen = false;
    std::string lastSend, lastRecv;
    for (const std::string &line : lines(demo.out)) {
        // A colon after the name marks a line about one event, as "recv: rtcp from"; the status
        // lines have a space there, so the prefixes below do not match these.
        if (line.rfind("recv: rtcp from", 0) == 0 && line.find("SR ") != std::string::npos) senderReportSeen = true;
        if (line.rfind("send: rtcp from", 0) == 0 && line.find("RR about us") != std::string::npos)
            receiverReportSeen = true;
        // Overwritten by each later status line, so the figures checked are the final ones.
        if (line.rfind("send ", 0) == 0) lastSend = line;
        if (line.rfind("recv ", 0) == 0) lastRecv = line;
    }
    EXPECT_NE(demo.out.find("protected by SRTP and SRTCP"), std::string::npos) << demo.out;
    EXPECT_TRUE(senderReportSeen) << demo.out;
    EXPECT_TRUE(receiverReportSeen) << demo.out;
    // Had an end printed no status line, its string would still be empty and the search would
    // fail.
    for (const std::string &line : {lastSend, lastRecv})
        EXPECT_NE(line.find("| srtp: 0 authentication failures, 0 replays"), std::string::npos) << line;
    EXPECT_NE(demo.out.find("digits received: 123"), std::string::npos) << demo.out;
}

}  // namespace
}  // namespace tooltest
