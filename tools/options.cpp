/*
 * Turns the command line into a Command ready to run, or into an exit status. CLI11 writes simple
 * values straight into the command's fields, while addresses, the SSRC, payload types and keys
 * land in locals first and are converted after the parse, where checks across several options are
 * possible. Send and recv each have an SrtpArguments that registers the key options, builds the
 * SRTP setup from them and later wipes the texts. That wipe has to happen while the parser still
 * exists.
 */
#include "options.h"

#include <qelrtp.h>

#include <CLI/CLI.hpp>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "address_options.h"
#include "dtmf.h"
#include "tool_error.h"

namespace qeltool {

namespace {

constexpr double kLongestRunSeconds = 24 * 3600;

uint32_t parseSsrc(const std::string &text) {
    try {
        size_t used = 0;
        // Base 0 lets the prefix choose the base: 0x10 is 16, 010 is 8 and 10 is ten. The whole
        // text must be used, so 12x is refused. A leading minus is checked apart because stoull
        // accepts one and wraps the value around. Empty or overflowing input makes stoull throw a
        // logic_error, which ends in the same usage error.
        const unsigned long long value = std::stoull(text, &used, 0);
        if (used == text.size() && text[0] != '-' && value <= UINT32_MAX) return static_cast<uint32_t>(value);
    } catch (const std::logic_error &) {
    }
    throw ToolError(Failure::Usage, "invalid SSRC '" + text + "': expected a 32-bit number, such as 0x1234abcd");
}

// An SDES item holds at most 255 bytes of text.
void checkCname(const std::string &cname) {
    if (cname.size() > 255) throw ToolError(Failure::Usage, "invalid CNAME: longer than 255 characters");
}

constexpr const char *kExitStatusHelp =
    "Exit status: 0 done; 2 usage: the command line is wrong; 3 file: a sound, SDP or key file cannot be read or "
    "written; 4 network: a local port, address or group cannot be used; 5 peer: the destination cannot be "
    "resolved or reached; 1 anything else.";

// The protection options of send and recv, as texts until both are parsed.
class SrtpArguments {
public:
    // CLI11 keeps references to the members bound here and fills them during the parse, so this
    // object must stay in place until then. The option pointers are kept because setup() has to
    // tell an option that was given from one left at its default.
    void addTo(CLI::App *command) {
        suite_ = command->add_option("--srtp-suite", suiteName_, "SRTP suite: " + srtpSuiteNames())
                     ->capture_default_str();
        key_ = command->add_option("--srtp-key", keyText_,
                                   "SRTP: base64 master key and salt of what we send, as SDP's a=crypto inline "
                                   "carries it; other local users can see it in the process list until it is "
                                   "parsed: --srtp-key-file is safer");
        keyFile_ = command->add_option("--srtp-key-file", keyPath_, "SRTP: a file holding the --srtp-key text")
                       ->excludes(key_);
        peerKey_ = command->add_option("--srtp-peer-key", peerKeyText_,
                                       "SRTP: base64 key of what we receive (default: the --srtp-key one); seen in the "
                                       "process list as --srtp-key is");
        peerKeyFile_ =
            command->add_option("--srtp-peer-key-file", peerKeyPath_, "SRTP: a file holding the --srtp-peer-key text")
                ->excludes(peerKey_);
    }

    // The keys given, or nothing for plain RTP. Throws ToolError.
    std::shared_ptr<const SrtpSetup> setup() const {
        const bool peerKeyGiven = peerKey_->count() != 0 || peerKeyFile_->count() != 0;
        // Counts decide, not texts: the suite name has a default, so only its count shows that the
        // user asked for SRTP. A suite or a peer key without a key of our own is a usage error.
        if (key_->count() == 0 && keyFile_->count() == 0) {
            if (peerKeyGiven || suite_->count() != 0)
                throw ToolError(Failure::Usage, "SRTP needs --srtp-key or --srtp-key-file");
            return nullptr;
        }
        const std::optional<SrtpSuite> suite = srtpSuiteNamed(suiteName_);
        if (!suite)
            throw ToolError(Failure::Usage, "unknown SRTP suite '" + suiteName_ + "': expected " + srtpSuiteNames());
        // The two directions get separate SecretBytes, since both are moved into the setup. With
        // no peer key the second keyOf call repeats this one, which reads a key file again.
        SecretBytes sendKey = keyOf(key_, keyText_, keyPath_, *suite, "--srtp-key");
        // Without a key of the peer's, what we receive is under our own key.
        SecretBytes receiveKey = peerKeyGiven ? keyOf(peerKey_, peerKeyText_, peerKeyPath_, *suite, "--srtp-peer-key")
                                              : keyOf(key_, keyText_, keyPath_, *suite, "--srtp-key");
        return std::make_shared<const SrtpSetup>(*suite, std::move(sendKey), std::move(receiveKey));
    }

    // Wipes the key texts: ours and the parser's copies.
    void wipe() {
        wipeText(keyText_);
        wipeText(peerKeyText_);
        // results() gives a const reference to strings the option itself owns, so the cast lets
        // them be overwritten where they lie. The file options are left out, as they hold paths
        // and not keys.
        for (CLI::Option *option : {key_, peerKey_}) {
            // The parser keeps what it parsed; its copies are ours to wipe.
            for (std::string &text : const_cast<CLI::results_t &>(option->results())) wipeText(text);
        }
    }

private:
    // The key of textOption's text, or else of the file its "-file" sibling names.
    static SecretBytes keyOf(const CLI::Option *textOption, const std::string &text, const std::string &path,
                             const SrtpSuite &suite, const std::string &name) {
        // The callers have checked that a text or a path was given, and excludes() in addTo()
        // rules out both, so without a text the path is set.
        if (textOption->count() != 0) return parseKeyText(text, suite, name.c_str());
        return readKeyFile(path, suite, (name + "-file").c_str());
    }

    std::string suiteName_ = kDefaultSrtpSuite;
    std::string keyText_, keyPath_, peerKeyText_, peerKeyPath_;
    // Owned by the CLI::App and null until addTo(), so setup() and wipe() may run only after it
    // and while the parser lives.
    CLI::Option *suite_ = nullptr;
    CLI::Option *key_ = nullptr;
    CLI::Option *keyFile_ = nullptr;
    CLI::Option *peerKey_ = nullptr;
    CLI::Option *peerKeyFile_ = nullptr;
};

// Wipes the keys however parsing ends: the texts of send's and recv's
// options, and the program's arguments, so that the process list shows
// them no longer.
class KeyTextWiper {
public:
    KeyTextWiper(int argc, char **argv, SrtpArguments &send, SrtpArguments &recv)
        : argc_(argc), argv_(argv), send_(send), recv_(recv) {}
    ~KeyTextWiper() {
        send_.wipe();
        recv_.wipe();
        for (int at = 1; at < argc_; at++) {
            // Both spellings are covered: the key as the next argument and the key after an equals
            // sign. For --srtp-key=abc the name has 10 characters, so 11 are compared and the wipe
            // starts at abc. Comparing the equals sign too keeps --srtp-key-file=PATH from
            // matching.
            for (const std::string name : {"--srtp-key", "--srtp-peer-key"}) {
                if (argv_[at] == name && at + 1 < argc_) wipeText(argv_[at + 1]);
                if (std::strncmp(argv_[at], (name + "=").c_str(), name.size() + 1) == 0)
                    wipeText(argv_[at] + name.size() + 1);
            }
        }
    }
    KeyTextWiper(const KeyTextWiper &) = delete;
    KeyTextWiper &operator=(const KeyTextWiper &) = delete;

private:
    int argc_;
    char **argv_;
    SrtpArguments &send_;
    SrtpArguments &recv_;
};

}  // namespace

std::string defaultCname() {
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even when
    // a long host name is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
    // A user id without an account entry gives a null pointer; the name is then qelrtp, and
    // qelrtp@localhost when the host name fails too.
    const passwd *user = getpwuid(getuid());
    return std::string(user != nullptr ? user->pw_name : "qelrtp") + "@" + host;
}

// Returns nothing when the command is to run. Otherwise command may be partly filled and is not to
// be used.
std::optional<int> parseCommandLine(int argc, char **argv, Command &command) {
    CLI::App app{"qelrtp: send and receive RTP audio with RTCP reports"};
    app.set_version_flag("--version", std::string("qelrtp ") + rtpGetVersion());
    app.require_subcommand(1);
    app.footer(kExitStatusHelp);

    // send and recv share bind here and dtmfPayloadType below, which works because exactly one
    // subcommand is accepted.
    std::string destination, bind, peer, ssrc, group, onlyFrom;
    uint16_t localPort = 0;
    // Parsed as int so that the range checks see the number the user typed before it is narrowed
    // to 8 bits; -1 means that --pt was not given.
    int dtmfPayloadType = 101, payloadType = -1, ttl = 1;

    CLI::App *send = app.add_subcommand("send", "stream a sound file or a tone as RTP packets, RTCP on PORT+1");
    send->footer(kExitStatusHelp);
    send->add_option("destination", destination,
                     "HOST:PORT of the receiver's RTP port, [IPV6]:PORT for an IPv6 one (a group address multicasts)")
        ->required();
    send->add_option("file", command.send.wavPath, "WAV (or any sound) file; a 440 Hz tone when absent");
    send->add_option("--codec", command.send.codec, "pcmu, pcma or g722")
        ->check(CLI::IsMember({"pcmu", "pcma", "g722"}))
        ->capture_default_str();
    send->add_option("--pt", payloadType, "payload type of the audio (default: the codec's, 0, 8 or 9)")
        ->check(CLI::Range(0, 127));
    send->add_option("--ptime", command.send.packetMs, "milliseconds of audio per packet, 10 to 60")
        ->check(CLI::Range(10, 60))
        ->capture_default_str();
    send->add_option("--ssrc", ssrc, "SSRC of the stream, such as 0x1234abcd (default: random)");
    send->add_option("--sdp", command.send.sdpPath, "write an SDP description of the stream to this file first");
    send->add_option("--ttl", ttl, "time to live of packets to a group address")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    send->add_option("--dtmf", command.send.dtmf, "DTMF digits to send as RFC 2833 events (0-9 * # A-D)");
    send->add_option("--dtmf-pt", dtmfPayloadType, "payload type of telephone events")
        ->check(CLI::Range(96, 127))
        ->capture_default_str();
    send->add_option("--cname", command.send.cname, "RTCP CNAME (default: user@host)");
    send->add_option("--duration", command.send.durationSeconds,
                     "seconds to send; 0: the whole file, or 10 s of tone")
        ->check(CLI::Range(0.0, kLongestRunSeconds))
        ->capture_default_str();
    // Kept so that --local-port 0 can be told from the option left out, as both leave localPort at
    // 0.
    CLI::Option *localPortOption =
        send->add_option("--local-port", localPort, "local RTP port, RTCP on the next one up; 0: any free pair")
            ->capture_default_str();
    send->add_option("--bind", bind,
                     "local address to bind, HOST or HOST:PORT, an IPv6 one in brackets with a port (default: any "
                     "of the destination's family)");
    send->add_flag("--json", command.send.json, "one JSON object per line instead of the status line");
    SrtpArguments sendSrtp;
    sendSrtp.addTo(send);

    std::string port;
    CLI::App *recv = app.add_subcommand("recv", "receive RTP on PORT and RTCP on PORT+1, decode into WAV files");
    recv->footer(kExitStatusHelp);
    recv->add_option("port", port, "local RTP port (RTCP on the next one up); or the port of --bind HOST:PORT");
    recv->add_option("--out", command.recv.outPath,
                     "WAV file for the decoded audio; NAME-SSRC.wav per source once a second one is heard");
    recv->add_option("--jitter-ms", command.recv.jitterMs, "playout delay that absorbs late and reordered packets")
        ->check(CLI::Range(0, 1000))
        ->capture_default_str();
    recv->add_option("--group", group, "multicast group address (IPv4 or IPv6) to join on PORT and PORT+1");
    recv->add_option("--duration", command.recv.durationSeconds, "seconds to receive; 0: until interrupted")
        ->check(CLI::Range(0.0, kLongestRunSeconds))
        ->capture_default_str();
    recv->add_option("--cname", command.recv.cname, "RTCP CNAME (default: user@host)");
    recv->add_option("--bind", bind,
                     "local address to bind, HOST or HOST:PORT, an IPv6 one in brackets with a port, such as "
                     "[::]:5004 (default: any IPv4 address; any IPv6 one, dual stack, when --group, --peer or "
                     "--only-from is IPv6)");
    CLI::Option *peerOption = recv->add_option(
        "--peer", peer, "HOST:PORT to send reports to (default: where the sender's reports come from)");
    CLI::Option *onlyFromOption =
        recv->add_option("--only-from", onlyFrom,
                         "HOST:PORT: take RTP only from this source address and port, refuse the rest");
    recv->add_flag("--latch", command.recv.latch,
                   "take RTP from the first stream heard (3 packets in sequence) and refuse other sources, "
                   "following it to a new address after 2 s of silence; reports go where it is")
        ->excludes(onlyFromOption)
        ->excludes(peerOption);
    recv->add_option("--dtmf-pt", dtmfPayloadType, "payload type of telephone events")
        ->check(CLI::Range(96, 127))
        ->capture_default_str();
    recv->add_flag("--json", command.recv.json, "one JSON object per line instead of the status line");
    SrtpArguments recvSrtp;
    recvSrtp.addTo(recv);

    CLI::App *demo = app.add_subcommand("demo", "a sender and a receiver in this process on 127.0.0.1");
    demo->footer(kExitStatusHelp);
    demo->add_option("--duration", command.demo.durationSeconds, "seconds to run (two report periods)")
        ->check(CLI::Range(1.0, 600.0))
        ->capture_default_str();
    demo->add_flag("--srtp", command.demo.srtp, "protect both directions with SRTP and SRTCP under random keys");

    // Declared after app and both argument sets, so it is destroyed before them: its wipe goes
    // through options that app owns. By then any setup() call has finished with the texts.
    const KeyTextWiper wiper(argc, argv, sendSrtp, recvSrtp);
    try {
        // A mistyped command is caught ahead of the parser so that the message can name it and
        // list the real ones. Options such as --version, and an empty command line, go on to the
        // parser.
        const std::string first = argc > 1 ? argv[1] : "";
        if (!first.empty() && first[0] != '-' && first != "send" && first != "recv" && first != "demo")
            throw ToolError(Failure::Usage,
                            std::string("unknown command '") + argv[1] + "': expected send, recv or demo");
        app.parse(argc, argv);
        if (send->parsed()) {
            command.kind = Command::Kind::Send;
            SendOptions &options = command.send;
            const SendAddresses addresses = sendAddresses(
                destination, bind, localPortOption->count() != 0 ? std::optional<uint16_t>(localPort) : std::nullopt);
            options.destination = addresses.destination;
            options.local = addresses.local;
            if (const auto bad = firstInvalidDigit(options.dtmf))
                throw ToolError(Failure::Usage, std::string("invalid DTMF digit '") + *bad + "': expected 0-9, *, #, A-D");
            if (options.local.port() == 65535)
                throw ToolError(Failure::Usage, "invalid local port 65535: RTCP needs the next one up");
            // The default is filled in before the check, so a long user and host name is held to
            // the 255 bytes as well.
            if (options.cname.empty()) options.cname = defaultCname();
            checkCname(options.cname);
            options.dtmfPayloadType = static_cast<uint8_t>(dtmfPayloadType);
            // The codecs' own types, 0, 8 and 9, cannot meet a telephone-event type of 96 to 127,
            // so only a given --pt is compared. The clash is refused even when no digits are to be
            // sent: --pt 101 needs a --dtmf-pt other than its default.
            if (payloadType >= 0) {
                if (payloadType == dtmfPayloadType)
                    throw ToolError(Failure::Usage, "invalid payload type " + std::to_string(payloadType) +
                                                        ": the telephone events use it (--dtmf-pt)");
                options.payloadType = static_cast<uint8_t>(payloadType);
            }
            if (!ssrc.empty()) options.ssrc = parseSsrc(ssrc);
            options.ttl = static_cast<uint8_t>(ttl);
            // Done last, so a key file is read only once the other options have passed their
            // checks.
            options.srtp = sendSrtp.setup();
        } else if (recv->parsed()) {
            command.kind = Command::Kind::Recv;
            RecvOptions &options = command.recv;
            // These texts are handed over together because they depend on each other: the port may
            // come from --bind, and the default family follows --group, --peer and --only-from.
            const RecvAddresses addresses = recvAddresses(port, bind, group, peer, onlyFrom);
            options.local = addresses.local;
            options.group = addresses.group;
            options.peer = addresses.peer;
            options.onlyFrom = addresses.onlyFrom;
            if (options.cname.empty()) options.cname = defaultCname();
            checkCname(options.cname);
            options.dtmfPayloadType = static_cast<uint8_t>(dtmfPayloadType);
            options.srtp = recvSrtp.setup();
        } else {
            // The parser has insisted on one subcommand, so this is demo, whose options went
            // directly into command.demo.
            command.kind = Command::Kind::Demo;
        }
    } catch (const CLI::CallForHelp &help) {
        // Help and version requests are ParseErrors too in CLI11, so they have to be caught before
        // the general handler; exit() prints the text and returns 0.
        return app.exit(help);
    } catch (const CLI::CallForAllHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion &version) {
        return app.exit(version);
    } catch (const CLI::ParseError &error) {
        std::cerr << "qelrtp: " << error.what() << " (see qelrtp --help)\n";
        // CLI11 has status codes of its own; returning Usage keeps to those the help lists.
        return static_cast<int>(Failure::Usage);
    } catch (const ToolError &error) {
        std::cerr << "qelrtp: " << error.what() << "\n";
        return error.exitStatus();
    }
    return std::nullopt;
}

}  // namespace qeltool
