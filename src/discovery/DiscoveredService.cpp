/*
 * Converts transport protocols to and from their text words, and builds the id and labels a device
 * is shown under: the manual id, the manual "host:port (protocol)" label and the endpoint's
 * display name. The manual label takes its protocol word from the service type, not from the id.
 */
#include "discovery/DiscoveredService.h"

#include <unicode/unistr.h>

namespace discovery {

std::string_view rawValue(TransportProtocol protocol) noexcept
{
    return protocol == TransportProtocol::tcp ? "tcp" : "udp";
}

std::optional<TransportProtocol> transportProtocolFromRaw(std::string_view text) noexcept
{
    // Exact match, case included: "TCP" gives nothing.
    for (auto p : allTransportProtocols)
        if (rawValue(p) == text)
            return p;
    return std::nullopt;
}

std::string manualDeviceId(std::string_view host, std::int64_t port, TransportProtocol protocol)
{
    std::string id = "manual:";
    id.append(host).append(":").append(std::to_string(port)).append(":").append(rawValue(protocol));
    return id;
}

std::string_view protocolWord(std::string_view serviceType)
{
    auto folded = icu::UnicodeString::fromUTF8(icu::StringPiece(serviceType.data(), std::int32_t(serviceType.size())));
    folded.foldCase();
    // Any type without "_tcp" in any case, the empty type included, is called udp.
    return folded.indexOf(icu::UnicodeString(u"_tcp")) >= 0 ? "tcp" : "udp";
}

std::optional<std::string> DiscoveredService::manualAddressLabel() const
{
    auto manual = source.asManual();
    if (!manual)
        return std::nullopt;
    std::string label = manual->host;
    label.append(":").append(std::to_string(manual->port)).append(" (").append(protocolWord(type)).append(")");
    return label;
}

std::optional<std::string> DiscoveredService::endpointDisplayName() const
{
    // Name, type and normalized domain are joined as given, e.g. name "Amp" and type "_oca._tcp."
    // give "Amp._oca._tcp." followed by the normalized domain.
    if (auto service = endpoint.asService())
        return service->name + "." + service->type + platform::normalizedDomain(service->domain);
    if (auto hostPort = endpoint.asHostPort()) {
        // Addresses print whole here, zone included: only the connection's label cuts it.
        return platform::hostText(hostPort->host);
    }
    return std::nullopt;
}

} // namespace discovery
