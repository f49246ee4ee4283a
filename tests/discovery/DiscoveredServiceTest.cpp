/*
 * Checks how a DiscoveredService derives its id, manual address label and endpoint display name,
 * for records entered by hand and for browsed ones. It also checks that equality and hashing
 * depend on the id alone, and tests the text forms of transport protocols, probe statuses and
 * service sources. manualRecord builds its id with manualDeviceId and uses a host-and-port
 * endpoint; browsedRecord uses the endpoint's debug description as the id. The cases are kept in
 * tables and checked in loops.
 */
#include "discovery/DiscoveredService.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace discovery;
using platform::NetworkEndpoint;

namespace {
DiscoveredService manualRecord(
    const std::string& host, std::int64_t port, TransportProtocol protocol, std::string type = {})
{
    // An empty type is replaced by the protocol's own service type, so a case passes a type only
    // to set a different one.
    if (type.empty())
        type = protocol == TransportProtocol::tcp ? "_oca._tcp." : "_oca._udp.";
    // The port goes through std::uint16_t for the endpoint, while manualDeviceId and
    // ServiceSource::manual take the full 64-bit value; the table's ports all fit.
    return { manualDeviceId(host, port, protocol), host, type,
        NetworkEndpoint::hostPort(platform::HostName { host, {} }, std::uint16_t(port)), {}, {},
        ServiceSource::manual(host, port) };
}
DiscoveredService browsedRecord(NetworkEndpoint endpoint, std::string name = "Desk")
{
    auto id = endpoint.debugDescription();
    return { id, std::move(name), "_oca._tcp.", std::move(endpoint), {}, {}, ServiceSource::discovered() };
}
} // namespace

TEST(DiscoveredService, ManualIdsLabelsAndDisplayTexts)
{
    struct Case {
        std::string host;
        std::int64_t port;
        TransportProtocol protocol;
        std::string type; // empty: the protocol's own
        std::string id, label, display;
    };
    // The last two cases differ only in type. The id keeps the protocol given (tcp) both times,
    // but the label follows the type: upper-case "_OCA._TCP." still reads as tcp, while
    // "_oca._sctp." gives udp.
    const Case cases[] = {
        { "10.0.0.5", 1, TransportProtocol::tcp, "", "manual:10.0.0.5:1:tcp", "10.0.0.5:1 (tcp)", "10.0.0.5" },
        { "fe80::1", 65000, TransportProtocol::udp, "", "manual:fe80::1:65000:udp", "fe80::1:65000 (udp)", "fe80::1" },
        { "192.168.1.100", 65000, TransportProtocol::tcp, "", "manual:192.168.1.100:65000:tcp",
            "192.168.1.100:65000 (tcp)", "192.168.1.100" },
        { "amp.local", 80, TransportProtocol::tcp, "_OCA._TCP.", "manual:amp.local:80:tcp", "amp.local:80 (tcp)",
            "amp.local" },
        { "amp.local", 80, TransportProtocol::tcp, "_oca._sctp.", "manual:amp.local:80:tcp", "amp.local:80 (udp)",
            "amp.local" },
    };
    for (const auto& c : cases) {
        auto r = manualRecord(c.host, c.port, c.protocol, c.type);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.manualAddressLabel(), c.label) << c.id;
        EXPECT_EQ(r.endpointDisplayName(), c.display) << c.id;
    }
}

TEST(DiscoveredService, BrowsedDisplayTexts)
{
    namespace ip = boost::asio::ip;
    struct Case {
        NetworkEndpoint endpoint;
        std::optional<std::string> display;
    };
    // The empty domain and "local" both display as ".local.", and an IPv6 address keeps its zone
    // as Boost prints it. An endpoint that is neither a service nor a host and port has no display
    // name.
    const Case cases[] = {
        { NetworkEndpoint::service("Desk", "_oca._tcp.", "local"), "Desk._oca._tcp.local." },
        { NetworkEndpoint::service("Desk", "_oca._tcp.", ""), "Desk._oca._tcp.local." },
        { NetworkEndpoint::service("Desk", "_oca._tcp.", "example.org."), "Desk._oca._tcp.example.org." },
        { NetworkEndpoint::hostPort(platform::IPv6Host { ip::make_address_v6("fe80::1%1") }, 5),
            ip::make_address_v6("fe80::1%1").to_string() },
        { NetworkEndpoint::hostPort(platform::IPv4Host { ip::make_address_v4("192.168.1.20") }, 5), "192.168.1.20" },
        { NetworkEndpoint::hostPort(platform::OtherHost { "odd" }, 5), "odd" },
        { NetworkEndpoint(platform::OtherEndpoint { "x" }), std::nullopt },
    };
    for (const auto& c : cases) {
        auto r = browsedRecord(c.endpoint);
        EXPECT_EQ(r.endpointDisplayName(), c.display) << r.id;
        EXPECT_EQ(r.manualAddressLabel(), std::nullopt) << "a browsed record never has a manual label";
    }
}

// a and b differ only in name and TXT record, so they compare and hash the same. c differs in
// protocol, which is part of the id, so the set of three holds two.
TEST(DiscoveredService, EqualityAndHashingGoByIdAlone)
{
    auto a = manualRecord("h", 1, TransportProtocol::tcp);
    auto b = a;
    b.name = "other";
    b.txtRecord = { { "model", "QYRA" } };
    auto c = manualRecord("h", 1, TransportProtocol::udp);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<DiscoveredService> {}(a), std::hash<DiscoveredService> {}(b));
    EXPECT_NE(a, c);
    std::unordered_set<DiscoveredService> set { a, b, c };
    EXPECT_EQ(set.size(), 2u);
}

TEST(DiscoveredService, EnumerationValues)
{
    EXPECT_EQ(transportProtocolFromRaw("udp"), TransportProtocol::udp);
    EXPECT_EQ(transportProtocolFromRaw("tcp"), TransportProtocol::tcp);
    // Parsing is exact: upper case, a leading space and empty text all give no protocol.
    for (auto text : { "UDP", "TCP", " tcp", "" })
        EXPECT_EQ(transportProtocolFromRaw(text), std::nullopt) << text;
    EXPECT_EQ(rawValue(allTransportProtocols[0]), "tcp");
    EXPECT_EQ(rawValue(allTransportProtocols[1]), "udp");

    // Two failure statuses are equal only when their texts match too.
    EXPECT_EQ(DeviceProbeStatus::failure("x"), DeviceProbeStatus::failure("x"));
    EXPECT_NE(DeviceProbeStatus::failure("x"), DeviceProbeStatus::failure("y"));
    EXPECT_NE(DeviceProbeStatus::pending(), DeviceProbeStatus::success());

    EXPECT_EQ(ServiceSource::manual("h", 1), ServiceSource::manual("h", 1));
    EXPECT_NE(ServiceSource::manual("h", 1), ServiceSource::manual("h", 2));
    EXPECT_NE(ServiceSource::manual("h", 1), ServiceSource::discovered());
    EXPECT_EQ(std::hash<ServiceSource> {}(ServiceSource::manual("h", 1)),
        std::hash<ServiceSource> {}(ServiceSource::manual("h", 1)));
}
