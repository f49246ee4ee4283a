#pragma once

#include "platform/dnssd/TxtRecord.h"
#include "platform/runtime/NetworkEndpoint.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace discovery {

struct ServiceSource {
    struct Discovered {
        bool operator==(const Discovered&) const = default;
    };
    struct Manual {
        std::string host;
        std::int64_t port = 0;
        bool operator==(const Manual&) const = default;
    };
    std::variant<Discovered, Manual> value;

    static ServiceSource discovered() { return { Discovered {} }; }
    static ServiceSource manual(std::string host, std::int64_t port) { return { Manual { std::move(host), port } }; }
    const Manual* asManual() const noexcept { return std::get_if<Manual>(&value); }
    bool operator==(const ServiceSource&) const = default;
};

enum class TransportProtocol { tcp, udp };
std::string_view rawValue(TransportProtocol protocol) noexcept;
std::optional<TransportProtocol> transportProtocolFromRaw(std::string_view text) noexcept;
inline constexpr TransportProtocol allTransportProtocols[] = { TransportProtocol::tcp, TransportProtocol::udp };

class DeviceProbeStatus {
public:
    enum class Kind { pending, success, failure };
    static DeviceProbeStatus pending() { return DeviceProbeStatus(Kind::pending, {}); }
    static DeviceProbeStatus success() { return DeviceProbeStatus(Kind::success, {}); }
    static DeviceProbeStatus failure(std::string text) { return DeviceProbeStatus(Kind::failure, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& failureText() const noexcept { return text_; } // empty unless failure
    bool operator==(const DeviceProbeStatus&) const = default;

private:
    DeviceProbeStatus(Kind kind, std::string text)
        : kind_(kind)
        , text_(std::move(text))
    {
    }
    Kind kind_;
    std::string text_;
};

// One device, found by browsing or added by hand. Equality, hashing and identity go by `id`
// alone, so a record that replaces an older one under the same id keeps its place.
struct DiscoveredService {
    std::string id;
    std::string name;
    std::string type;
    platform::NetworkEndpoint endpoint;
    platform::TxtRecord txtRecord;
    std::chrono::system_clock::time_point discoveredAt;
    ServiceSource source;

    bool operator==(const DiscoveredService& other) const noexcept { return id == other.id; }

    // "host:port (tcp|udp)" for a manual entry; none for a browsed device.
    std::optional<std::string> manualAddressLabel() const;
    // The endpoint as the device list shows it: a service's full name, a host's text.
    std::optional<std::string> endpointDisplayName() const;
};

// "manual:<host>:<port>:<tcp|udp>", nothing escaped.
std::string manualDeviceId(std::string_view host, std::int64_t port, TransportProtocol protocol);

// "tcp" when the type contains "_tcp" ignoring case (under the current locale), else "udp".
std::string_view protocolWord(std::string_view serviceType);

} // namespace discovery

template <> struct std::hash<discovery::DiscoveredService> {
    std::size_t operator()(const discovery::DiscoveredService& s) const noexcept
    {
        return std::hash<std::string> {}(s.id);
    }
};
template <> struct std::hash<discovery::ServiceSource> {
    std::size_t operator()(const discovery::ServiceSource& s) const noexcept
    {
        if (auto m = s.asManual())
            return std::hash<std::string> {}(m->host) * 31 + std::hash<std::int64_t> {}(m->port) * 7 + 1;
        return 0;
    }
};
