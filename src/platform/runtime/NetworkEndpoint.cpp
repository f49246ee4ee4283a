/*
 * Turns endpoint values into the text that identifies them, and sorts out addresses that cannot
 * reach a device. hostText and debugDescription dispatch over their variants through the
 * Overloaded visitor, so each alternative has exactly one lambda, and a new alternative without
 * one fails to compile. unconnectableKind checks IPv4 mapped into IPv6 by the IPv4 rules. The dot
 * helpers only add or drop one final ".".
 */
#include "platform/runtime/NetworkEndpoint.h"

#include <optional>

namespace platform {

namespace {
// Merges the given lambdas into one callable whose overload set std::visit chooses from; the
// deduction guide below lets the lambdas' types be deduced from a braced list.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

std::string hostText(const Host& host)
{
    return std::visit(Overloaded {
                          [](const HostName& h) { return h.name; },
                          [](const IPv4Host& h) { return h.address.to_string(); },
                          [](const IPv6Host& h) { return h.address.to_string(); },
                          [](const OtherHost& h) { return h.description; },
                      },
        host);
}

std::string unconnectableKind(const boost::asio::ip::address& address)
{
    auto v4 = address.is_v4() ? std::optional(address.to_v4()) : std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (v4) {
        if (v4->is_loopback())
            return "loopback";
        if (v4->is_unspecified())
            return "unspecified";
        if (v4->is_multicast())
            return "multicast";
        if (*v4 == boost::asio::ip::address_v4::broadcast())
            return "broadcast";
        return {};
    }
    // Reached only for an IPv6 address that is not IPv4-mapped.
    const auto v6 = address.to_v6();
    if (v6.is_loopback())
        return "loopback";
    if (v6.is_unspecified())
        return "unspecified";
    if (v6.is_multicast())
        return "multicast";
    return {};
}

std::string withFinalDot(std::string name)
{
    // An empty name becomes ".".
    if (name.empty() || name.back() != '.')
        name += '.';
    return name;
}

std::string withoutFinalDot(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::string normalizedDomain(const std::string& domain)
{
    if (domain.empty())
        return "local.";
    if (domain.back() != '.')
        return domain + ".";
    return domain;
}

std::string NetworkEndpoint::debugDescription() const
{
    return std::visit(Overloaded {
                          [](const HostPortEndpoint& e) {
                              auto host = hostText(e.host);
                              // Brackets keep the address's own colons apart from the port's: ::1
                              // with port 80 gives "[::1]:80".
                              if (std::holds_alternative<IPv6Host>(e.host))
                                  host = "[" + host + "]";
                              return host + ":" + std::to_string(e.port);
                          },
                          [](const ServiceEndpoint& e) { return e.name + "." + e.type + normalizedDomain(e.domain); },
                          [](const OtherEndpoint& e) { return e.description; },
                      },
        kind_);
}

} // namespace platform
