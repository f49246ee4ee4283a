#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace platform {

// Where a device is reached: a host and a port (a manual entry, a resolved address) or a
// DNS-SD service instance found by browsing. A plain value, defined once, so the texts made
// from it (device ids, labels) are the same everywhere.

struct HostName {
    std::string name;
    std::string interface; // empty: none
    bool operator==(const HostName&) const = default;
};
struct IPv4Host {
    boost::asio::ip::address_v4 address;
    bool operator==(const IPv4Host&) const = default;
};
struct IPv6Host {
    boost::asio::ip::address_v6 address; // may carry a scope (zone)
    bool operator==(const IPv6Host&) const = default;
};
struct OtherHost {
    std::string description;
    bool operator==(const OtherHost&) const = default;
};
using Host = std::variant<HostName, IPv4Host, IPv6Host, OtherHost>;

// The host's own text: a name as given, an address in its standard form (an IPv6 zone
// after "%" included), another kind of host its description.
std::string hostText(const Host& host);

struct HostPortEndpoint {
    Host host;
    std::uint16_t port = 0;
    bool operator==(const HostPortEndpoint&) const = default;
};

// The IP protocol that mDNS carried a service instance over: each one is a network of its own,
// on which the instance's records are looked up.
enum class IpProtocol { any, ipv4, ipv6 };

struct ServiceEndpoint {
    std::string name;
    std::string type; // e.g. "_oca._tcp." (with its final ".")
    std::string domain; // e.g. "local." or "local"; empty means the default domain
    // Where the instance was seen (empty: any interface), and over which protocol; neither is
    // part of any text, since copies are merged.
    std::string interface;
    IpProtocol protocol = IpProtocol::any;
    bool operator==(const ServiceEndpoint&) const = default;
};

struct OtherEndpoint {
    std::string description;
    bool operator==(const OtherEndpoint&) const = default;
};

class NetworkEndpoint {
public:
    using Kind = std::variant<HostPortEndpoint, ServiceEndpoint, OtherEndpoint>;

    NetworkEndpoint(Kind kind) noexcept // NOLINT: implicit on purpose
        : kind_(std::move(kind))
    {
    }
    static NetworkEndpoint hostPort(Host host, std::uint16_t port)
    {
        return Kind(HostPortEndpoint { std::move(host), port });
    }
    static NetworkEndpoint service(std::string name, std::string type, std::string domain, std::string interface = {},
        IpProtocol protocol = IpProtocol::any)
    {
        return Kind(
            ServiceEndpoint { std::move(name), std::move(type), std::move(domain), std::move(interface), protocol });
    }

    const Kind& kind() const noexcept { return kind_; }
    const HostPortEndpoint* asHostPort() const noexcept { return std::get_if<HostPortEndpoint>(&kind_); }
    const ServiceEndpoint* asService() const noexcept { return std::get_if<ServiceEndpoint>(&kind_); }

    // Stable text per endpoint: a browsed device's id.
    //   service:   <name>.<type><domain>, the domain ending in "." ("local." when empty)
    //   host/port: <host>:<port>, an IPv6 address in brackets
    //   other:     its description
    std::string debugDescription() const;
    // The standard text; the same as the debug description.
    std::string description() const { return debugDescription(); }

    bool operator==(const NetworkEndpoint&) const = default;

private:
    Kind kind_;
};

// What makes an address unfit for a connection to a device on the network: "loopback",
// "unspecified", "multicast" or "broadcast" (IPv4, IPv6, and IPv4 mapped into IPv6); empty
// when it is fit.
std::string unconnectableKind(const boost::asio::ip::address& address);

// "local." for an empty domain, a final "." appended when missing.
std::string normalizedDomain(const std::string& domain);

// A DNS name with and without its final "." (Avahi names types and domains without it; our
// endpoints carry it). An empty name stays empty without.
std::string withFinalDot(std::string name);
std::string withoutFinalDot(std::string name);

} // namespace platform
