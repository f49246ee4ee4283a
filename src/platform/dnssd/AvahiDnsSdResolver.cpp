#include "platform/dnssd/AvahiDnsSdResolver.h"

#include "platform/dnssd/AvahiDaemonObjects.h"

#include <avahi-common/error.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <net/if.h>

#include <cstring>
#include <stdexcept>

namespace platform {

namespace asio = boost::asio;

namespace {

// Address lookups have a connection of their own: the objects browsers keep open never leave
// them short of room.
const std::string lookupChannel = "lookups";

std::exception_ptr errorText(const std::string& text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// The awaiting coroutine's completion, resumed on its own executor.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void deliver(std::exception_ptr error, ResolvedService result) = 0;
};

template <typename Handler> class HandlerCompletion final : public Completion {
public:
    HandlerCompletion(Handler handler, asio::any_io_executor executor)
        : handler_(std::move(handler))
        , work_(std::move(executor))
    {
    }
    void deliver(std::exception_ptr error, ResolvedService result) override
    {
        auto executor = work_.get_executor();
        asio::post(executor,
            [handler = std::move(handler_), work = std::move(work_), error, result = std::move(result)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(error, std::move(result));
            });
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::any_io_executor> work_;
};

// One resolve: one lookup of the instance. It keeps itself alive until it has answered. It
// is prepared on the awaiting side; everything after that happens on the loop's poll thread,
// so neither the awaiting thread nor a canceller waits for the daemon.
class Lookup final : public AvahiClientLoop::Listener, public std::enable_shared_from_this<Lookup> {
public:
    Lookup(std::weak_ptr<AvahiClientLoop> loop, Logger& logger)
        : loop_(std::move(loop))
        , logger_(logger)
    {
    }

    // On the awaiting side, before anything is posted for this lookup.
    void prepare(std::unique_ptr<Completion> completion)
    {
        completion_ = std::move(completion);
        self_ = shared_from_this();
    }

    // Poll thread.
    void begin(AvahiClientLoop& loop, const ServiceEndpoint& service, LookupFamilies families)
    {
        if (finished_)
            return; // cancelled before it began
        const unsigned index = service.interface.empty() ? 0 : if_nametoindex(service.interface.c_str());
        const AvahiIfIndex interface = index == 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(index);
        // An address is looked up over its own protocol: a daemon publishes an address often
        // only over the protocol it belongs to.
        const AvahiProtocol seen = service.protocol == IpProtocol::ipv4 ? AVAHI_PROTO_INET
            : service.protocol == IpProtocol::ipv6                      ? AVAHI_PROTO_INET6
                                                                        : AVAHI_PROTO_UNSPEC;
        const AvahiProtocol protocol = families == LookupFamilies::reported ? seen
            : seen == AVAHI_PROTO_INET                                      ? AVAHI_PROTO_INET6
            : seen == AVAHI_PROTO_INET6                                     ? AVAHI_PROTO_INET
                                                                            : AVAHI_PROTO_UNSPEC;
        std::string error;
        objects_ = loop.daemonObjects(lookupChannel, error, AvahiClientLoop::Turn::later);
        if (!objects_)
            return finish(errorText(error));
        name_ = service.name;
        resolver_ = objects_->resolve(interface, protocol, service.name, withoutFinalDot(service.type),
            withoutFinalDot(service.domain), [this](const AvahiDaemonObjects::Resolved* found, int code) {
                if (!found)
                    return finish(errorText(avahi_strerror(code)));
                accept(ResolvedService { found->host, { toAsio(found->address, found->interface) }, found->port });
            });
        // Told when the loop ends, which takes the connection with it.
        loop.addListener(lookupChannel, this);
        listening_ = true;
    }

    // From the awaiting side (never the poll thread): stop and answer "aborted".
    void cancel()
    {
        if (auto loop = loop_.lock()) {
            loop->post([self = shared_from_this()] {
                self->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
            });
        }
    }

private:
    // A device names its own address: one that points back at this machine, or at no single
    // host, is not handed on.
    void accept(ResolvedService answer)
    {
        const auto& address = answer.addresses.front();
        const auto kind = unconnectableKind(address);
        if (kind.empty())
            return finish(nullptr, std::move(answer));
        const auto text = address.to_string();
        logger_.line("⚠️ Not connecting to " + name_ + " at " + text + ": a " + kind + " address");
        finish(std::make_exception_ptr(
            RefusedAddressError("Service " + name_ + " resolved to " + text + ", a " + kind + " address")));
    }

    static asio::ip::address toAsio(const AvahiAddress& address, AvahiIfIndex interface)
    {
        if (address.proto == AVAHI_PROTO_INET) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &address.data.ipv4.address, bytes.size()); // network order, as bytes
            return asio::ip::address_v4(bytes);
        }
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
        asio::ip::address_v6 v6(bytes);
        // A link-local address is only reachable through the interface it was seen on.
        if (v6.is_link_local() && interface > 0)
            v6.scope_id(unsigned(interface));
        return v6;
    }

    void clientFailed(const std::string& error) override
    {
        listening_ = false;
        finish(errorText(error));
    }

    void finish(std::exception_ptr error, ResolvedService result = {})
    {
        if (finished_)
            return;
        finished_ = true;
        auto keep = std::move(self_); // gone at the end of this call, when nothing else holds it
        if (objects_)
            objects_->free(resolver_); // a lookup reports once
        objects_.reset();
        if (auto loop = loop_.lock(); loop && listening_)
            loop->removeListener(this);
        listening_ = false;
        if (auto completion = std::move(completion_))
            completion->deliver(error, std::move(result));
    }

    std::weak_ptr<AvahiClientLoop> loop_;
    Logger& logger_;
    std::string name_;
    // The connection the resolver was asked of, kept while it may still answer.
    std::shared_ptr<AvahiDaemonObjects> objects_;
    AvahiDaemonObjects::Id resolver_ = 0;
    std::unique_ptr<Completion> completion_;
    std::shared_ptr<Lookup> self_;
    bool listening_ = false;
    bool finished_ = false;
};

} // namespace

AvahiDnsSdResolver::AvahiDnsSdResolver(std::shared_ptr<AvahiClientLoop> loop, Logger& logger)
    : loop_(std::move(loop))
    , logger_(logger)
{
    if (!loop_)
        throw std::invalid_argument("AvahiDnsSdResolver needs an Avahi loop");
}

namespace {

// A plain function, not a lambda (ARCHITECTURE.md, coroutine rule 1).
asio::awaitable<ResolvedService> startLookup(const std::shared_ptr<AvahiClientLoop>& loop, Logger& logger,
    const ServiceEndpoint& service, LookupFamilies families, asio::any_io_executor executor)
{
    auto lookup = std::make_shared<Lookup>(loop, logger);
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, ResolvedService)>(
        [loop, service, families, lookup, executor](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<Lookup> weak = lookup;
                slot.assign([weak](asio::cancellation_type) {
                    if (auto running = weak.lock())
                        running->cancel();
                });
            }
            using Handler = std::decay_t<decltype(handler)>;
            lookup->prepare(std::make_unique<HandlerCompletion<Handler>>(std::move(handler), executor));
            loop->post([loop = loop.get(), lookup, service, families] { lookup->begin(*loop, service, families); });
        },
        asio::use_awaitable);
}

} // namespace

asio::awaitable<ResolvedService> AvahiDnsSdResolver::resolve(ServiceEndpoint service, LookupFamilies families)
{
    auto executor = co_await asio::this_coro::executor;
    auto lookup = startLookup(loop_, logger_, service, families, executor);
    auto resolved = co_await std::move(lookup);
    co_return resolved;
}

} // namespace platform
