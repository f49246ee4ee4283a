#pragma once

#include "platform/runtime/NetworkEndpoint.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

struct ResolvedService {
    std::string hostName; // e.g. "amp-1.local"
    std::vector<boost::asio::ip::address> addresses; // tried in this order
    std::uint16_t port = 0;
};

// What a resolve asks for, on the interface the endpoint names: the address of the protocol
// the endpoint names; or, for when that one cannot be reached, the address of the other
// protocol. An endpoint that names no protocol is asked for an address of either, both times.
enum class LookupFamilies { reported, other };

// The service resolved to an address that is not connected to (see unconnectableKind).
class RefusedAddressError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Resolves a DNS-SD service instance to its host, addresses and port. Fails with an
// exception whose what() says why; honours cancellation of the awaiting task (the
// caller bounds it with its own connect limit).
class ServiceResolver {
public:
    virtual ~ServiceResolver() = default;
    virtual boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service, LookupFamilies families) = 0;
};

} // namespace platform
