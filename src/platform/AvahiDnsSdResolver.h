#pragma once

#include "platform/AvahiClientLoop.h"
#include "platform/ServiceResolver.h"

#include <chrono>
#include <memory>

namespace platform {

// Resolves a service instance through Avahi: one lookup for its IPv4 and one for its IPv6
// address, side by side. It answers once both have answered, or `settleTime` after the first
// address when the other family is slow or missing; IPv4 addresses come first. Fails with
// Avahi's text when neither finds the service or the daemon cannot be reached. The caller
// bounds the wait (cancelling the awaiting task stops the lookups).
class AvahiDnsSdResolver final : public ServiceResolver {
public:
    explicit AvahiDnsSdResolver(
        std::shared_ptr<AvahiClientLoop> loop, std::chrono::milliseconds settleTime = std::chrono::milliseconds(200));

    boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service) override;

private:
    std::shared_ptr<AvahiClientLoop> loop_;
    std::chrono::milliseconds settleTime_;
};

} // namespace platform
