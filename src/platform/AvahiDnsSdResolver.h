#pragma once

#include "platform/AvahiClientLoop.h"
#include "platform/ServiceResolver.h"

#include <chrono>
#include <memory>

namespace platform {

// Resolves a service instance through Avahi: one lookup for its IPv4 and one for its IPv6
// address. The IPv6 lookup starts `ipv6Delay` after the IPv4 one, or at once when that fails:
// an IPv4 answer that comes first spares the daemon the second lookup (each lookup is several
// queries, and a busy daemon answers all of them more slowly), and the answer says IPv6 was
// not asked. Once both run, it answers when both have answered, or `settleTime` after the
// first address when the other family is slow or missing; IPv4 addresses come first. Fails
// with Avahi's text when neither finds the service or the daemon cannot be reached. The
// caller bounds the wait (cancelling the awaiting task stops the lookups).
struct AvahiResolverOptions {
    std::chrono::milliseconds settleTime { 200 };
    std::chrono::milliseconds ipv6Delay { 500 };
};

class AvahiDnsSdResolver final : public ServiceResolver {
public:
    using Options = AvahiResolverOptions;

    explicit AvahiDnsSdResolver(std::shared_ptr<AvahiClientLoop> loop, Options options = {});

    boost::asio::awaitable<ResolvedService> resolve(ServiceEndpoint service, LookupFamilies families) override;

private:
    std::shared_ptr<AvahiClientLoop> loop_;
    Options options_;
};

} // namespace platform
