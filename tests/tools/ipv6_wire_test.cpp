// The tool's RTP and RTCP over IPv6 as tshark decodes them from a capture
// on the loopback: send to recv on ::1, every datagram IPv6 from ::1, the
// media as RTP, the sender's SR and the receiver's RR each from its own RTCP
// port (the receiver's to where the sender's came from), with their CNAMEs,
// and nothing marked malformed.
#include <set>

#include "tool_process.h"

namespace tooltest {
namespace {

struct Datagram {
    std::string source;
    int sourcePort = 0;
    int destinationPort = 0;
    std::string protocol;
    std::string rtcpTypes;  // "200;202": the packets of a compound
    std::string cnames;
};

std::vector<Datagram> decode(const fs::path &pcap, const std::vector<std::string> &as, const ScratchDir &dir) {
    std::vector<std::string> argv = {"tshark", "-r", pcap.string()};
    argv.insert(argv.end(), as.begin(), as.end());
    argv.insert(argv.end(), {"-T", "fields", "-E", "separator=,", "-E", "occurrence=a", "-E", "aggregator=;", "-e",
                             "ipv6.src", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "_ws.col.Protocol", "-e",
                             "rtcp.pt", "-e", "rtcp.sdes.text", "udp"});
    const Outcome decoded = run(argv, dir.path(), "decode", 30);
    std::vector<Datagram> datagrams;
    for (const std::string &line : lines(decoded.out)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        fields.resize(6);
        datagrams.push_back({fields[0], std::atoi(fields[1].c_str()), std::atoi(fields[2].c_str()), fields[3],
                             fields[4], fields[5]});
    }
    return datagrams;
}

TEST(Ipv6OnTheWire, TsharkDecodesOurRtpAndReportsWithNothingMalformed) {
    QELRTP_REQUIRE_TOOL();
    if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ScratchDir dir;
    const uint16_t port = freePorts(4);  // recv on port and port + 1, send from port + 2 and port + 3
    const std::string rtp = std::to_string(port), rtcp = std::to_string(port + 1);
    const std::string sendRtp = std::to_string(port + 2), sendRtcp = std::to_string(port + 3);
    const fs::path pcap = dir / "ipv6.pcap";
    Process capture({"tshark", "-q", "-i", "lo", "-f", "ip6 and udp and portrange " + rtp + "-" + sendRtcp, "-a",
                     "duration:25", "-w", pcap.string()},
                    dir.path(), "capture", 30);
    ASSERT_TRUE(capture.waitForError("Capturing on", std::chrono::seconds(10))) << "tshark did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the filter is attached a moment later

    // 11 s: the sender's first report, and a period of the receiver's
    // answering it, which starts when that report arrives.
    Process receiver({QELRTP_TOOL, "recv", "--bind", "[::1]:" + rtp, "--cname", "rx@ip6", "--duration", "12.5"},
                     dir.path(), "recv", 20);
    ASSERT_TRUE(receiver.waitForOutput("listening", std::chrono::seconds(5))) << receiver.outSoFar();
    const Outcome sent = run({QELRTP_TOOL, "send", "[::1]:" + rtp, "--bind", "[::1]:" + sendRtp, "--cname",
                              "tx@ip6", "--duration", "11"},
                             dir.path(), "send", 20);
    ASSERT_EQ(sent.status, 0) << describe(sent);
    const Outcome received = receiver.wait();
    ASSERT_EQ(received.status, 0) << describe(received);
    capture.interrupt();
    capture.wait();

    const std::vector<std::string> as = {"-d", "udp.port==" + rtp + ",rtp", "-d", "udp.port==" + rtcp + ",rtcp",
                                         "-d", "udp.port==" + sendRtcp + ",rtcp"};
    const std::vector<Datagram> datagrams = decode(pcap, as, dir);
    size_t media = 0;
    std::set<std::string> senderReports, senderByes, receiverReports;
    for (const Datagram &datagram : datagrams) {
        EXPECT_EQ(datagram.source, "::1");
        if (datagram.destinationPort == port) {
            EXPECT_EQ(datagram.sourcePort, port + 2);
            EXPECT_EQ(datagram.protocol, "RTP");
            media++;
        } else if (datagram.destinationPort == port + 1) {
            EXPECT_EQ(datagram.sourcePort, port + 3);
            if (datagram.rtcpTypes == "200;202") senderReports.insert(datagram.cnames);
            if (datagram.rtcpTypes == "200;202;203") senderByes.insert(datagram.cnames);
        } else if (datagram.destinationPort == port + 3) {
            // The receiver reports from the port it reads reports on.
            EXPECT_EQ(datagram.sourcePort, port + 1);
            if (datagram.rtcpTypes == "201;202") receiverReports.insert(datagram.cnames);
        }
    }
    EXPECT_EQ(media, 550u) << "11 s of 20 ms packets";
    EXPECT_EQ(senderReports, std::set<std::string>{"tx@ip6"});
    EXPECT_EQ(receiverReports, std::set<std::string>{"rx@ip6"});
    // The sender's last compound says BYE with its reason, which tshark's
    // text field lists after the CNAME.
    EXPECT_EQ(senderByes, std::set<std::string>{"tx@ip6;end of stream"});

    std::vector<std::string> argv = {"tshark", "-r", pcap.string()};
    argv.insert(argv.end(), as.begin(), as.end());
    argv.insert(argv.end(), {"-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message",
                             "_ws.malformed || _ws.expert.severity >= 4194304"});
    const Outcome complaints = run(argv, dir.path(), "complaints", 30);
    EXPECT_EQ(complaints.status, 0) << describe(complaints);
    EXPECT_EQ(complaints.out, "") << "tshark flagged our IPv6 packets";
}

}  // namespace
}  // namespace tooltest
