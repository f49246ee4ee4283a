/*
 * Turns hosts and endpoints into text for display and logs, and adds or strips the final dot of
 * DNS names.
 */
#include "platform/NetworkEndpoint.h"

namespace platform {

namespace {
// Gathers the lambdas' call operators into one visitor for std::visit; the guide below deduces F
// from the lambdas given.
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
    // An empty domain stands for local.
    if (domain.empty())
        return "local.";
    if (domain.back() != '.')
        return domain + ".";
    return domain;
}

std::string NetworkEndpoint::debugDescription() const
{
    // A service reads name.type.domain: name "Kitchen", type "_x._tcp." and an empty domain give
    // "Kitchen._x._tcp.local.".
    return std::visit(Overloaded {
                          [](const HostPortEndpoint& e) {
                              auto host = hostText(e.host);
                              // IPv6 addresses are bracketed so the port's colon stands apart, as
                              // in [fe80::1]:80.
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
