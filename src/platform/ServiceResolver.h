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
};

// Resolves a DNS-SD service instance to its host, addresses and port. Fails with an
// exception whose what() says why; honours cancellation of the awaiting task (the
// caller bounds it with its own connect limit).
class ServiceResolver {
public:
    virtual ~ServiceResolver() = default;
    virtual boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service) = 0;
};

} // namespace platform
