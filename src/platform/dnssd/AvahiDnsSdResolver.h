#pragma once

#include "platform/dnssd/AvahiClientLoop.h"
#include "platform/dnssd/ServiceResolver.h"
#include "platform/runtime/Logger.h"

#include <memory>

namespace platform {

// Resolves a service instance through Avahi with one lookup, as LookupFamilies says. Fails with Avahi's text when the
// lookup finds nothing or the daemon cannot be reached. The caller bounds the wait (cancelling the awaiting task stops
// the lookup). An address that no device on the network may be reached at (loopback, unspecified, multicast, broadcast)
// is refused with RefusedAddressError, and a line to `logger`.
//
// The lookups are asked of the daemon without waiting for it (AvahiDaemonObjects), over a
// connection of their own, so that many probes at once share one thread and one connection.
class AvahiDnsSdResolver final : public ServiceResolver {
public:
    explicit AvahiDnsSdResolver(std::shared_ptr<AvahiClientLoop> loop, Logger& logger = standardLogger());

    boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service, LookupFamilies families) override;

private:
    std::shared_ptr<AvahiClientLoop> loop_;
    Logger& logger_;
};

} // namespace platform
