#include "platform/AvahiDnsSdResolver.h"

#include "platform/MdnsHeardRecords.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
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

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace platform {

namespace asio = boost::asio;

namespace {

// Address lookups have a client of their own: the objects browsers keep open never leave them
// short of room.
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

// One resolve: an IPv4 and an IPv6 lookup of the same instance. It keeps itself alive until
// it has answered. It is prepared on the awaiting side; everything after that happens on the
// loop's poll thread, so neither the awaiting thread nor a canceller waits for the daemon.
class Lookup final : public AvahiClientLoop::Listener, public std::enable_shared_from_this<Lookup> {
public:
    Lookup(std::weak_ptr<AvahiClientLoop> loop, AvahiDnsSdResolver::Options options)
        : loop_(std::move(loop))
        , options_(options)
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
        interface_ = index == 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(index);
        if (families == LookupFamilies::both) {
            if (auto heard = heardAnswer(loop, service))
                return finish(nullptr, std::move(*heard));
        }
        std::string error;
        client_ = loop.client(lookupChannel, error);
        if (!client_)
            return finish(errorText(error));
        if (!AvahiClientLoop::isRunning(client_))
            return finish(errorText(avahi_strerror(AVAHI_ERR_NO_DAEMON)));
        loop.addListener(lookupChannel, this);
        listening_ = true;
        name_ = service.name;
        type_ = withoutFinalDot(service.type);
        domain_ = withoutFinalDot(service.domain);
        if (families == LookupFamilies::ipv6) {
            families_[0].done = true; // not asked for
            start(families_[1]);
        } else {
            start(families_[0]);
            if (options_.ipv6Delay.count() <= 0)
                start(families_[1]);
            else
                loop.defer(
                    this, [this] { startIPv6(); }, options_.ipv6Delay);
        }
        progress();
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
    struct Family {
        AvahiProtocol protocol;
        bool started = false;
        Lookup* lookup = nullptr;
        AvahiServiceResolver* resolver = nullptr;
        bool done = false;
        std::string error;
        std::optional<ResolvedService> found;
    };

    // What the device has announced to the network, when it is still fresh: the daemon, while
    // it takes in a flood of announcements, answers no lookup for seconds. The answer says IPv6
    // was not asked, so that a device none of the addresses heard reaches is looked up over
    // IPv6 through the daemon.
    std::optional<ResolvedService> heardAnswer(const AvahiClientLoop& loop, const ServiceEndpoint& service) const
    {
        auto heard = loop.heardRecordsIfHeld();
        if (!heard)
            return std::nullopt;
        const auto instance = serviceInstanceName(service.name, service.type, service.domain);
        if (instance.empty())
            return std::nullopt;
        auto found = heard->cache().service(interface_, instance, std::chrono::steady_clock::now());
        if (!found)
            return std::nullopt;
        return ResolvedService { std::move(found->hostName), std::move(found->addresses), found->port, true };
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
        AvahiResolverEvent event, const char*, const char*, const char*, const char* host, const AvahiAddress* address,
        uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* data)
    {
        auto& family = *static_cast<Family*>(data);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            family.found = ResolvedService { host ? host : "", { toAsio(*address, interface) }, port };
        } else {
            family.error = avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
        }
        avahi_service_resolver_free(resolver); // answered: a lookup reports once
        family.resolver = nullptr;
        family.done = true;
        family.lookup->progress();
    }

    // Each family over its own transport: a daemon answers an address over the IP protocol it
    // publishes it on (IPv4 addresses often only over IPv4).
    void start(Family& family)
    {
        family.started = true;
        family.lookup = this;
        family.resolver = avahi_service_resolver_new(client_, interface_, family.protocol, name_.c_str(), type_.c_str(),
            domain_.empty() ? nullptr : domain_.c_str(), family.protocol, AVAHI_LOOKUP_NO_TXT, &Lookup::onResolve,
            &family);
        if (!family.resolver) {
            family.done = true;
            family.error = avahi_strerror(avahi_client_errno(client_));
        }
    }

    void startIPv6()
    {
        if (finished_ || families_[1].started)
            return;
        start(families_[1]);
        progress();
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

    void progress()
    {
        if (finished_)
            return;
        auto& ipv4 = families_[0];
        auto& ipv6 = families_[1];
        if (!ipv6.started) {
            if (!ipv4.done)
                return; // the IPv6 lookup comes when due
            if (ipv4.found)
                return finishWithAnswers(); // IPv6 never asked
            start(ipv6); // IPv4 found nothing: IPv6 at once
            if (!ipv6.done)
                return;
        }
        const bool allDone = ipv4.done && ipv6.done;
        const bool anyFound = ipv4.found || ipv6.found;
        if (allDone)
            return finishWithAnswers();
        if (anyFound && !settleArmed_) {
            settleArmed_ = true;
            if (auto loop = loop_.lock())
                loop->defer(
                    this, [this] { finishWithAnswers(); }, options_.settleTime);
        }
    }

    void finishWithAnswers()
    {
        std::optional<ResolvedService> answer;
        for (const auto& family : families_) { // IPv4 first
            if (!family.found)
                continue;
            if (!answer) {
                answer = family.found;
                continue;
            }
            for (const auto& address : family.found->addresses)
                answer->addresses.push_back(address);
        }
        if (answer) {
            answer->ipv6Unasked = !families_[1].started;
            return finish(nullptr, std::move(*answer));
        }
        finish(errorText(!families_[0].error.empty() ? families_[0].error : families_[1].error));
    }

    void clientFailed(const std::string& error) override
    {
        listening_ = false;
        for (auto& family : families_)
            family.resolver = nullptr; // freed with the client
        finish(errorText(error));
    }

    void finish(std::exception_ptr error, ResolvedService result = {})
    {
        if (finished_)
            return;
        finished_ = true;
        auto keep = std::move(self_); // gone at the end of this call, when nothing else holds it
        for (auto& family : families_) {
            if (family.resolver)
                avahi_service_resolver_free(family.resolver);
            family.resolver = nullptr;
        }
        if (auto loop = loop_.lock()) {
            loop->cancelDeferred(this);
            if (listening_)
                loop->removeListener(this);
        }
        listening_ = false;
        if (auto completion = std::move(completion_))
            completion->deliver(error, std::move(result));
    }

    std::weak_ptr<AvahiClientLoop> loop_;
    AvahiDnsSdResolver::Options options_;
    AvahiClient* client_ = nullptr;
    AvahiIfIndex interface_ = AVAHI_IF_UNSPEC;
    std::string name_, type_, domain_;
    std::array<Family, 2> families_ { Family { AVAHI_PROTO_INET, false, {}, {}, {}, {}, {} },
        Family { AVAHI_PROTO_INET6, false, {}, {}, {}, {}, {} } };
    std::unique_ptr<Completion> completion_;
    std::shared_ptr<Lookup> self_;
    bool listening_ = false;
    bool settleArmed_ = false;
    bool finished_ = false;
};

} // namespace

AvahiDnsSdResolver::AvahiDnsSdResolver(std::shared_ptr<AvahiClientLoop> loop, Options options)
    : loop_(std::move(loop))
    , options_(options)
{
}

namespace {

// A plain function, not a coroutine: g++ 12 destroys the captures of a lambda that is built
// inside a co_await expression twice.
asio::awaitable<ResolvedService> startLookup(const std::shared_ptr<AvahiClientLoop>& loop,
    AvahiDnsSdResolver::Options options, const ServiceEndpoint& service, LookupFamilies families,
    asio::any_io_executor executor)
{
    auto lookup = std::make_shared<Lookup>(loop, options);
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
    auto lookup = startLookup(loop_, options_, service, families, executor);
    auto resolved = co_await std::move(lookup);
    co_return resolved;
}

} // namespace platform
