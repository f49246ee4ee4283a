#pragma once

#include "platform/dnssd/AvahiClientLoop.h"
#include "platform/dnssd/ServiceResolver.h"
#include "platform/runtime/Logger.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

// Resolves a service instance through Avahi with one lookup, as LookupFamilies says. Fails with Avahi's text when the
// lookup finds nothing or the daemon cannot be reached. The caller bounds the wait (cancelling the awaiting task stops
// the lookup). An address that no device on the network may be reached at (loopback, unspecified, multicast, broadcast)
// is refused with RefusedAddressError, and a line to `logger`.
//
// libavahi-client makes and frees each lookup with a round trip that blocks its poll thread: given
// several loops, the lookups take turns over them, so that many probes at once do not wait for
// each other's round trips to a busy daemon.
class AvahiDnsSdResolver final : public ServiceResolver {
public:
    explicit AvahiDnsSdResolver(std::shared_ptr<AvahiClientLoop> loop, Logger& logger = standardLogger());
    // `loops` is not empty.
    explicit AvahiDnsSdResolver(std::vector<std::shared_ptr<AvahiClientLoop>> loops, Logger& logger = standardLogger());

    boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service, LookupFamilies families) override;

private:
    std::vector<std::shared_ptr<AvahiClientLoop>> loops_;
    std::atomic<std::size_t> next_ { 0 };
    Logger& logger_;
};

} // namespace platform
