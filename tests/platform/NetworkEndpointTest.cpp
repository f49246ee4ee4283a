/*
 * Tests the text and address checks of platform::NetworkEndpoint: the descriptions of service and
 * host-and-port endpoints, the zone kept in IPv6 host text, and which addresses unconnectableKind
 * rejects. Service descriptions join instance, type and domain. Host-and-port descriptions put the
 * port after a colon and bracket IPv6 hosts.
 */
#include "platform/runtime/NetworkEndpoint.h"

#include <gtest/gtest.h>

using namespace platform;
namespace ip = boost::asio::ip;

TEST(NetworkEndpoint, DebugDescriptions)
{
    struct Case {
        NetworkEndpoint endpoint;
        std::string expected;
    };
    // An empty domain reads as local., a missing trailing dot is added, and the interface, such as
    // veth0, does not appear.
    const Case cases[] = {
        { NetworkEndpoint::service("Desk Amp", "_oca._tcp.", "local."), "Desk Amp._oca._tcp.local." },
        { NetworkEndpoint::service("Desk", "_oca._tcp.", ""), "Desk._oca._tcp.local." },
        { NetworkEndpoint::service("Desk", "_oca._udp.", "local", "veth0"), "Desk._oca._udp.local." },
        { NetworkEndpoint::service("Desk", "_oca._tcp.", "example.org."), "Desk._oca._tcp.example.org." },
        { NetworkEndpoint::hostPort(HostName { "amp.local", "" }, 65000), "amp.local:65000" },
        { NetworkEndpoint::hostPort(IPv4Host { ip::make_address_v4("192.168.1.20") }, 65000), "192.168.1.20:65000" },
        { NetworkEndpoint::hostPort(IPv6Host { ip::make_address_v6("fe80::1") }, 80), "[fe80::1]:80" },
        { NetworkEndpoint::hostPort(OtherHost { "weird" }, 1), "weird:1" },
        { NetworkEndpoint(OtherEndpoint { "url:x" }), "url:x" },
    };
    // For every case, the plain description matches the debug one.
    for (const auto& c : cases) {
        EXPECT_EQ(c.endpoint.debugDescription(), c.expected);
        EXPECT_EQ(c.endpoint.description(), c.expected);
    }
}

TEST(NetworkEndpoint, ServiceCopiesOnOtherInterfacesShareTheirText)
{
    auto a = NetworkEndpoint::service("Amp", "_oca._tcp.", "local.", "eth0");
    auto b = NetworkEndpoint::service("Amp", "_oca._tcp.", "local.", "wlan0");
    EXPECT_EQ(a.debugDescription(), b.debugDescription());
}

TEST(NetworkEndpoint, HostTextKeepsTheZone)
{
    // The %1 suffix is a numeric zone, and the host text keeps it exactly as the address prints
    // it.
    auto scoped = ip::make_address_v6("fe80::1%1");
    EXPECT_EQ(hostText(IPv6Host { scoped }), scoped.to_string());
    EXPECT_NE(hostText(IPv6Host { scoped }).find('%'), std::string::npos);
}

// A device's own address is refused when it points back at this machine or at no single host,
// in every form it can take.
TEST(NetworkEndpoint, UnconnectableAddressesOfEveryForm)
{
    // Each address maps to a kind name, or to an empty string when it can be connected.
    // IPv4-mapped IPv6 forms get the same kind as their IPv4 address, and link-local and
    // documentation addresses pass.
    const std::pair<const char*, const char*> cases[] = {
        { "127.0.0.1", "loopback" },
        { "127.255.0.9", "loopback" },
        { "::1", "loopback" },
        { "::ffff:127.0.0.1", "loopback" },
        { "0.0.0.0", "unspecified" },
        { "::", "unspecified" },
        { "::ffff:0.0.0.0", "unspecified" },
        { "224.0.0.251", "multicast" },
        { "ff02::fb", "multicast" },
        { "::ffff:239.1.2.3", "multicast" },
        { "255.255.255.255", "broadcast" },
        { "::ffff:255.255.255.255", "broadcast" },
        { "192.0.2.66", "" },
        { "198.51.100.2", "" },
        { "fe80::1", "" },
        { "2001:db8::7", "" },
        { "::ffff:192.0.2.66", "" },
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(platform::unconnectableKind(boost::asio::ip::make_address(text)), kind) << text;
}
