// How the tool reads the addresses the user writes: literals of both
// families, brackets around an IPv6 address with a port, host names, local
// addresses with or without a port, and the mistakes it refuses with the
// kind of failure they are.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "endpoint.h"
#include "tool_error.h"

namespace qeltool {
namespace {

// Feeds tables of address texts to parseEndpoint and parseLocalAddress and checks either the
// endpoint that comes back or the ToolError thrown. Accepted texts are rows of Parsed, which
// expectParsed compares field by field; refused ones are rows of Refused, matched on the kind of
// failure and a part of the message. The text is put in the trace, so a failure names its row. The
// last test instead builds an Endpoint from a raw socket address and compares it with parsed ones.
struct Parsed {
    const char *text;
    int family;
    const char *host;  // nullptr: loopback of either family, as the resolver orders them
    uint16_t port;
    const char *shown;  // Endpoint::text(); nullptr: not checked
};

bool isLoopback(const Endpoint &endpoint) {
    if (endpoint.family() == AF_INET) return endpoint.ipv4Address() >> 24 == 127;
    return endpoint.family() == AF_INET6 && endpoint.hostText() == "::1";
}

void expectParsed(const Endpoint &endpoint, const Parsed &c) {
    ASSERT_TRUE(endpoint.isSet());
    if (c.host == nullptr) {
        EXPECT_TRUE(isLoopback(endpoint)) << endpoint.text();
    } else {
        EXPECT_EQ(endpoint.family(), c.family);
        EXPECT_EQ(endpoint.hostText(), c.host);
    }
    EXPECT_EQ(endpoint.port(), c.port);
    if (c.shown != nullptr) {
        EXPECT_EQ(endpoint.text(), c.shown);
    }
}

TEST(Destination, ParsesLiteralsOfBothFamiliesAndHostNames) {
    // 65534 is the highest port that leaves room for the one above it, 65535; the tables of
    // refused texts hold 65535 itself.
    const Parsed cases[] = {
        {"[::1]:5004", AF_INET6, "::1", 5004, "[::1]:5004"},
        {"127.0.0.1:5004", AF_INET, "127.0.0.1", 5004, "127.0.0.1:5004"},
        {"localhost:5004", 0, nullptr, 5004, nullptr},
        {"[ff0e::1:2]:40000", AF_INET6, "ff0e::1:2", 40000, "[ff0e::1:2]:40000"},
        // A mapped address is the IPv4 one: it is compared and shown as such.
        {"[::ffff:127.0.0.2]:6000", AF_INET, "127.0.0.2", 6000, "127.0.0.2:6000"},
        {"239.255.42.1:65534", AF_INET, "239.255.42.1", 65534, nullptr},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        expectParsed(parseEndpoint(c.text, PortUse::Rtp), c);
    }
}

TEST(LocalAddress, TakesAnAddressAloneOrWithAPort) {
    struct Case {
        Parsed parsed;
        bool portGiven;
    };
    const Case cases[] = {
        {{"[::]:0", AF_INET6, "::", 0, "[::]:0"}, true},
        {{"[::1]:5004", AF_INET6, "::1", 5004, nullptr}, true},
        {{"127.0.0.1:5004", AF_INET, "127.0.0.1", 5004, nullptr}, true},
        {{"0.0.0.0:0", AF_INET, "0.0.0.0", 0, nullptr}, true},
        // A bare IPv6 literal is all address: its last group is no port.
        {{"::", AF_INET6, "::", 0, nullptr}, false},
        {{"2001:db8::1:5004", AF_INET6, "2001:db8::1:5004", 0, nullptr}, false},
        {{"[::1]", AF_INET6, "::1", 0, nullptr}, false},
        {{"127.0.0.1", AF_INET, "127.0.0.1", 0, nullptr}, false},
        {{"localhost", 0, nullptr, 0, nullptr}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parsed.text);
        const LocalAddress local = parseLocalAddress(c.parsed.text, PortUse::Rtp);
        expectParsed(local.endpoint, c.parsed);
        EXPECT_EQ(local.port.has_value(), c.portGiven);
    }
}

struct Refused {
    const char *text;
    Failure kind;
    const char *message;  // part of the message
};

TEST(Destination, RefusesMalformedTextsAndUnknownNames) {
    // "::1:5004" is refused because it is a valid IPv6 address as a whole, so the port could not
    // be told from a last group. Port 0 is an error for a destination, though a local address may
    // have it. Names under .invalid are reserved and do not resolve.
    const Refused cases[] = {
        {"::1:5004", Failure::Usage, "goes in brackets"},
        {"[::1]", Failure::Usage, "[IPV6]:PORT"},
        {"[::1:5004", Failure::Usage, "[IPV6]:PORT"},
        {"127.0.0.1", Failure::Usage, "HOST:PORT"},
        {":5004", Failure::Usage, "HOST:PORT"},
        {"[]:5004", Failure::Usage, "IPv6 address in brackets"},
        {"[127.0.0.1]:5004", Failure::Usage, "IPv6 address in brackets"},
        {"[zz::1]:5004", Failure::Usage, "IPv6 address in brackets"},
        {"999.1.1.1:5004", Failure::Usage, "invalid host"},
        {"no host!:5004", Failure::Usage, "invalid host"},
        {"127.0.0.1:", Failure::Usage, "invalid port"},
        {"127.0.0.1:0", Failure::Usage, "invalid port"},
        {"127.0.0.1:-1", Failure::Usage, "invalid port"},
        {"127.0.0.1:5004x", Failure::Usage, "invalid port"},
        {"[::1]:65535", Failure::Usage, "RTCP needs the next one up"},
        {"no-such-host.invalid:5004", Failure::Peer, "cannot resolve host 'no-such-host.invalid'"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // Returning at all is the failure. ADD_FAILURE records it without leaving the loop, so
            // the remaining rows are still tried.
            const Endpoint endpoint = parseEndpoint(c.text, PortUse::Rtp);
            ADD_FAILURE() << "taken as " << endpoint.text();
        } catch (const ToolError &error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(LocalAddress, RefusesWhatCannotBeBound) {
    // A name that does not resolve is a Network failure for a local address, while the same name
    // as a destination is a Peer failure.
    const Refused cases[] = {
        {"300.0.0.1", Failure::Usage, "invalid address '300.0.0.1'"},
        {"[::1]:65535", Failure::Usage, "RTCP needs the next one up"},
        {"[::1]:x", Failure::Usage, "invalid port"},
        {"", Failure::Usage, "invalid address"},
        {"no-such-host.invalid", Failure::Network, "cannot resolve"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const LocalAddress local = parseLocalAddress(c.text, PortUse::Rtp);
            ADD_FAILURE() << "taken as " << local.endpoint.text();
        } catch (const ToolError &error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// What the sockets give back is compared with what the user named: an
// IPv4 source on a dual-stack socket arrives mapped and is the same host.
TEST(Endpoint, ComparesMappedSourcesAsTheirIpv4Address) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(5004);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.2", &mapped.sin6_addr), 1);
    const Endpoint source(reinterpret_cast<const sockaddr *>(&mapped));
    EXPECT_EQ(source, parseEndpoint("127.0.0.2:5004", PortUse::Rtp));
    EXPECT_NE(source, parseEndpoint("127.0.0.2:5006", PortUse::Rtp));
    // sameHost leaves the port out: 5004 against 5006 is still the same host, while ::1 with an
    // equal port is not.
    EXPECT_TRUE(source.sameHost(parseEndpoint("127.0.0.2:5006", PortUse::Rtp)));
    EXPECT_FALSE(source.sameHost(parseEndpoint("[::1]:5004", PortUse::Rtp)));
    // The size shows that the mapped address is held as an IPv4 one, and not merely treated as
    // equal to it.
    EXPECT_EQ(source.size(), sizeof(sockaddr_in));
    EXPECT_TRUE(parseEndpoint("[ff02::1]:5004", PortUse::Rtp).isMulticast());
    EXPECT_FALSE(parseEndpoint("[::1]:5004", PortUse::Rtp).isMulticast());
    EXPECT_TRUE(Endpoint::any(AF_INET6, 0).isAny());
}

}  // namespace
}  // namespace qeltool
