#pragma once

#include "platform/NetworkEndpoint.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ResolvedService {
    std::string hostName; // e.g. "amp-1.local"
    std::vector<boost::asio::ip::address> addresses; // tried in this order
    std::uint16_t port = 0;
    // IPv4 answered before the IPv6 lookup was due, so IPv6 was not asked: resolve again with
    // LookupFamilies::ipv6 when none of these addresses can be reached.
    bool ipv6Unasked = false;
};

// What a resolve asks for: IPv4 and IPv6 (a resolver may leave IPv6 out once IPv4 has
// answered, and says so), or IPv6 alone.
enum class LookupFamilies { both, ipv6 };

// Resolves a DNS-SD service instance to its host, addresses and port. Fails with an
// exception whose what() says why; honours cancellation of the awaiting task (the
// caller bounds it with its own connect limit).
class ServiceResolver {
public:
    virtual ~ServiceResolver() = default;
    virtual boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service, LookupFamilies families) = 0;
};

} // namespace platform
