#include "platform/dnssd/AvahiDnsSdBrowser.h"

#include "platform/dnssd/AvahiTxtFollower.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <net/if.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace platform {

TxtRecord txtRecordFromAvahi(AvahiStringList* strings)
{
    TxtRecord record;
    for (auto* item = strings; item; item = avahi_string_list_get_next(item)) {
        std::string_view entry(
            reinterpret_cast<const char*>(avahi_string_list_get_text(item)), avahi_string_list_get_size(item));
        auto equals = entry.find('=');
        auto key = entry.substr(0, equals);
        if (key.empty())
            continue;
        auto value = equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
        record.try_emplace(std::string(key), value);
    }
    return record;
}

std::optional<TxtRecord> txtRecordFromWire(const void* data, std::size_t size)
{
    AvahiStringList* strings = nullptr;
    if (avahi_string_list_parse(data, size, &strings) < 0)
        return std::nullopt;
    // Avahi's parser builds the list last string first: turned round, the key that comes
    // first on the wire is the one that counts.
    strings = avahi_string_list_reverse(strings);
    auto record = txtRecordFromAvahi(strings);
    avahi_string_list_free(strings);
    return record;
}

// The browser's state on the poll thread. It lives as long as work for it is queued there, so
// the browser object can go away on its own thread at once. Its Avahi objects are freed only
// on the poll thread; once the loop has ended they are gone with the client.
class AvahiDnsSdBrowser::Core final : public AvahiClientLoop::Listener, public std::enable_shared_from_this<Core> {
public:
    Core(AvahiClientLoop& loop, std::string serviceType, AvahiBrowserOptions options)
        : loop_(loop)
        , serviceType_(std::move(serviceType))
        , channel_("browse " + serviceType_)
        , options_(std::move(options))
        , txtConnections_(loop, channel_)
    {
        if (options_.txtRetryDelays.empty())
            options_.txtRetryDelays.push_back(std::chrono::seconds(1));
        if (options_.reconnectDelays.empty())
            options_.reconnectDelays.push_back(std::chrono::seconds(1));
    }

    // Any thread.
    void setStateHandler(StateHandler handler)
    {
        std::lock_guard lock(handlersMutex_);
        if (!silenced_)
            stateHandler_ = std::move(handler);
    }
    void setResultsHandler(ResultsHandler handler)
    {
        std::lock_guard lock(handlersMutex_);
        if (!silenced_)
            resultsHandler_ = std::move(handler);
    }
    void silence()
    {
        StateHandler state;
        ResultsHandler results;
        std::lock_guard lock(handlersMutex_);
        silenced_ = true;
        state = std::exchange(stateHandler_, nullptr);
        results = std::exchange(resultsHandler_, nullptr);
    }

    // Poll thread.
    void start();
    void stop();

private:
    using Key = std::tuple<std::string, std::string, std::string>; // name, type, domain as Avahi gives them
    struct Copy {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        bool operator==(const Copy&) const = default;
    };
    struct Instance {
        Key key;
        std::vector<Copy> copies; // none: a result of a daemon that went away, not seen again yet
        std::unique_ptr<AvahiTxtFollower> follower;
        std::optional<BrowseResult> shown; // what the handler was last told
    };
    static constexpr std::chrono::milliseconds maxDeliveryDelay { 100 };

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self);
    void open(AvahiClient* client);
    void clientRunning() override;
    void clientFailed(const std::string& error) override;
    void lose(const std::string& error);
    void reconnectSoon();
    void reconnect();
    void forgetUnseen();
    void copyAdded(const Key& key, Copy copy);
    void copyRemoved(const Key& key, Copy copy);
    static Copy probedCopy(const Instance& instance);
    void follow(Instance& instance);
    void show(Instance& instance, const TxtRecord& txt);
    void fail(const std::string& error);
    void teardown();
    void report(BrowserState state);
    void queueChange(BrowseChange change);
    void flush();

    AvahiClientLoop& loop_;
    std::string serviceType_;
    std::string channel_; // of the service browser's client; the followers' connections are numbered
    AvahiBrowserOptions options_;

    // Any thread, under the mutex. It is held while a handler runs, so that a setter returning
    // means the old handler has finished and is not called again; recursive, so that a handler
    // may replace itself.
    std::recursive_mutex handlersMutex_;
    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
    bool silenced_ = false;

    // Poll thread only.
    bool started_ = false;
    bool ended_ = false; // stopped or failed: nothing starts again
    bool readyReported_ = false; // of the daemon browsed now
    std::size_t connectFailures_ = 0; // clients in a row that could not be made or never ran
    AvahiServiceBrowser* browser_ = nullptr;
    AvahiTxtConnections txtConnections_;
    std::map<Key, std::unique_ptr<Instance>> instances_;
    std::vector<BrowseChange> pending_;
    std::chrono::steady_clock::time_point pendingSince_;
    bool flushQueued_ = false; // a deferred flush; one that finds nothing pending does nothing
};

void AvahiDnsSdBrowser::Core::start()
{
    if (started_ || ended_)
        return;
    started_ = true;
    std::string error;
    AvahiClient* client = loop_.client(channel_, error);
    if (!client)
        return fail(error);
    loop_.addListener(channel_, this);
    if (!AvahiClientLoop::isRunning(client))
        return report({ BrowserState::Kind::waiting, avahi_strerror(AVAHI_ERR_NO_DAEMON) });
    open(client);
}

void AvahiDnsSdBrowser::Core::open(AvahiClient* client)
{
    // A daemon that has just started registers its host name while its interfaces come up: a
    // browser made then says it has told everything before it has asked the network, and the
    // results of the daemon before would be removed for nothing. It is made once the daemon
    // runs (the loop tells of that state as well).
    if (avahi_client_get_state(client) == AVAHI_CLIENT_S_REGISTERING)
        return;
    browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
        withoutFinalDot(serviceType_).c_str(), nullptr, AvahiLookupFlags(0), &Core::onBrowse, this);
    if (browser_) {
        connectFailures_ = 0;
        return;
    }
    const int error = avahi_client_errno(client);
    if (error != AVAHI_ERR_DISCONNECTED && error != AVAHI_ERR_NO_DAEMON && error != AVAHI_ERR_DBUS_ERROR)
        return fail(avahi_strerror(error));
    // The daemon went away again before it answered (a restart in steps): the client hears of
    // it later, if at all, so this browser stops listening to that one and connects anew.
    loop_.removeListener(this);
    lose(avahi_strerror(error));
}

void AvahiDnsSdBrowser::Core::clientRunning()
{
    if (browser_ || ended_)
        return;
    std::string error;
    if (AvahiClient* client = loop_.client(channel_, error))
        open(client);
    else
        fail(error);
}

void AvahiDnsSdBrowser::Core::clientFailed(const std::string& error)
{
    lose(error);
}

// The daemon went away (a restart, a package upgrade) and took Avahi's browser and the
// followers with it. The results stay as they are until a daemon is back and has said what it
// has: what it does not have then has left meanwhile.
void AvahiDnsSdBrowser::Core::lose(const std::string& error)
{
    if (ended_)
        return;
    if (browser_)
        avahi_service_browser_free(browser_);
    browser_ = nullptr;
    for (auto& [key, instance] : instances_) {
        instance->follower->stop();
        instance->copies.clear();
    }
    readyReported_ = false;
    report({ BrowserState::Kind::waiting, error });
    reconnectSoon();
}

// A new client waits for the daemon by itself (it watches the daemon's name on the bus), so
// after a client that ran, the next one is made at once. Only after a client that could not
// be made (no bus) or failed before it ran is there a pause, so that nothing spins while the
// bus is away. Never from inside the failure: the failed client is freed after its listeners
// are told. The loop drops deferred work when it ends, so an ending loop never connects again.
void AvahiDnsSdBrowser::Core::reconnectSoon()
{
    const auto& delays = options_.reconnectDelays;
    const auto delay = connectFailures_ == 0 ? std::chrono::milliseconds(0)
                                             : delays[std::min(connectFailures_ - 1, delays.size() - 1)];
    ++connectFailures_;
    loop_.defer(
        this,
        [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->reconnect();
        },
        delay);
}

void AvahiDnsSdBrowser::Core::reconnect()
{
    if (ended_ || browser_)
        return;
    std::string error;
    AvahiClient* client = loop_.client(channel_, error);
    if (!client)
        return reconnectSoon();
    loop_.addListener(channel_, this);
    if (AvahiClientLoop::isRunning(client))
        open(client);
}

// What the daemon browsed now has reported everything it knew at the start: the results of the
// daemon before it that it does not know are gone.
void AvahiDnsSdBrowser::Core::forgetUnseen()
{
    std::erase_if(instances_, [this](const auto& entry) {
        const auto& instance = *entry.second;
        if (!instance.copies.empty())
            return false;
        if (instance.shown)
            queueChange({ BrowseChange::Kind::removed, *instance.shown, std::nullopt });
        return true;
    });
}

void AvahiDnsSdBrowser::Core::stop()
{
    ended_ = true;
    teardown();
}

void AvahiDnsSdBrowser::Core::onBrowse(AvahiServiceBrowser* avahiBrowser, AvahiIfIndex interface,
    AvahiProtocol protocol, AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
    AvahiLookupResultFlags, void* self)
{
    auto* core = static_cast<Core*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        return core->copyAdded({ name, type, domain }, { interface, protocol });
    case AVAHI_BROWSER_REMOVE:
        return core->copyRemoved({ name, type, domain }, { interface, protocol });
    case AVAHI_BROWSER_FAILURE:
        return core->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(avahiBrowser))));
    case AVAHI_BROWSER_ALL_FOR_NOW:
        if (!core->readyReported_) {
            core->readyReported_ = true;
            core->forgetUnseen();
            core->report({ BrowserState::Kind::ready, {} });
        }
        return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
}

void AvahiDnsSdBrowser::Core::copyAdded(const Key& key, Copy copy)
{
    auto& slot = instances_[key];
    if (!slot) {
        slot = std::make_unique<Instance>();
        slot->key = key;
        auto& instance = *slot;
        slot->follower = std::make_unique<AvahiTxtFollower>(
            loop_, txtConnections_, options_.txtRetryDelays,
            [this, &instance](const TxtRecord& txt) { show(instance, txt); }, [this, &instance] { follow(instance); });
    }
    if (std::find(slot->copies.begin(), slot->copies.end(), copy) != slot->copies.end())
        return;
    slot->copies.push_back(copy);
    if (slot->shown)
        show(*slot, *slot->shown->txtRecord); // it may name a better copy now
    if (!slot->follower->busy())
        follow(*slot);
}

void AvahiDnsSdBrowser::Core::copyRemoved(const Key& key, Copy copy)
{
    auto found = instances_.find(key);
    if (found == instances_.end())
        return;
    auto& instance = *found->second;
    std::erase(instance.copies, copy);
    if (instance.copies.empty()) {
        if (instance.shown)
            queueChange({ BrowseChange::Kind::removed, *instance.shown, std::nullopt });
        instances_.erase(found);
        return;
    }
    if (instance.shown)
        show(instance, *instance.shown->txtRecord); // it named that copy, maybe
    if (instance.follower->followsOn(copy.interface, copy.protocol))
        follow(instance);
}

// The copy a probe looks the instance up on: an IPv4 one where there is one, since a device
// that announces itself over both protocols may still serve its control protocol over IPv4
// alone.
AvahiDnsSdBrowser::Core::Copy AvahiDnsSdBrowser::Core::probedCopy(const Instance& instance)
{
    const auto v4 = std::find_if(instance.copies.begin(), instance.copies.end(),
        [](const Copy& copy) { return copy.protocol == AVAHI_PROTO_INET; });
    return v4 != instance.copies.end() ? *v4 : instance.copies.front();
}

// One follower per instance, on the copy a probe looks it up on.
void AvahiDnsSdBrowser::Core::follow(Instance& instance)
{
    if (!browser_)
        return instance.follower->stop();
    const auto& [name, type, domain] = instance.key;
    char fullName[AVAHI_DOMAIN_NAME_MAX];
    const bool named
        = avahi_service_name_join(fullName, sizeof fullName, name.c_str(), type.c_str(), domain.c_str()) >= 0;
    const auto copy = probedCopy(instance);
    instance.follower->follow(
        named ? std::optional<std::string>(fullName) : std::nullopt, copy.interface, copy.protocol);
}

// The result names one copy of the instance: the probe looks it up there, on the interface and
// over the protocol the daemon saw it on, and nowhere else.
void AvahiDnsSdBrowser::Core::show(Instance& instance, const TxtRecord& txt)
{
    const auto& [name, type, domain] = instance.key;
    const auto [interface, protocol] = probedCopy(instance);
    char interfaceName[IF_NAMESIZE] = {};
    if (interface <= 0 || !if_indextoname(unsigned(interface), interfaceName))
        interfaceName[0] = '\0';
    const auto ip = protocol == AVAHI_PROTO_INET ? IpProtocol::ipv4
        : protocol == AVAHI_PROTO_INET6          ? IpProtocol::ipv6
                                                 : IpProtocol::any;
    BrowseResult result { NetworkEndpoint::service(name, withFinalDot(type), withFinalDot(domain), interfaceName, ip),
        txt };
    if (!instance.shown) {
        instance.shown = result;
        return queueChange({ BrowseChange::Kind::added, std::move(result), std::nullopt });
    }
    // The order of a record's strings may vary: only a different set of keys and values is
    // a change.
    if (*instance.shown == result)
        return;
    auto old = std::exchange(instance.shown, result);
    queueChange({ BrowseChange::Kind::changed, std::move(result), std::move(old) });
}

void AvahiDnsSdBrowser::Core::fail(const std::string& error)
{
    ended_ = true;
    teardown();
    report({ BrowserState::Kind::failed, error });
}

void AvahiDnsSdBrowser::Core::teardown()
{
    loop_.removeListener(this);
    instances_.clear(); // their followers stop with them
    if (browser_)
        avahi_service_browser_free(browser_);
    browser_ = nullptr;
    txtConnections_.clear();
    pending_.clear();
}

void AvahiDnsSdBrowser::Core::report(BrowserState state)
{
    // After the changes queued so far, in the order things happened.
    loop_.defer(this, [self = shared_from_this(), state] {
        std::lock_guard lock(self->handlersMutex_);
        if (self->silenced_ || !self->stateHandler_)
            return;
        auto handler = self->stateHandler_; // the handler may replace itself
        handler(state);
    });
}

void AvahiDnsSdBrowser::Core::queueChange(BrowseChange change)
{
    const auto now = std::chrono::steady_clock::now();
    if (pending_.empty())
        pendingSince_ = now;
    pending_.push_back(std::move(change));
    // Avahi dispatches the daemon's messages in one go while more keep coming (each follower
    // made is a round trip, during which the next messages queue up): when a thousand
    // instances arrive, the deferred delivery would wait for all of them. Changes that have
    // waited long enough go out from here.
    if (now - pendingSince_ >= maxDeliveryDelay)
        return flush();
    if (flushQueued_)
        return;
    flushQueued_ = true;
    loop_.defer(this, [self = shared_from_this()] {
        self->flushQueued_ = false;
        self->flush();
    });
}

void AvahiDnsSdBrowser::Core::flush()
{
    auto changes = std::exchange(pending_, {});
    std::lock_guard lock(handlersMutex_);
    if (silenced_ || changes.empty() || !resultsHandler_)
        return;
    std::vector<BrowseResult> results;
    results.reserve(instances_.size());
    for (const auto& [key, instance] : instances_) {
        if (instance->shown)
            results.push_back(*instance->shown);
    }
    auto handler = resultsHandler_;
    handler(std::move(results), std::move(changes));
}

AvahiDnsSdBrowser::AvahiDnsSdBrowser(
    std::shared_ptr<AvahiClientLoop> loop, std::string serviceType, AvahiBrowserOptions options)
    : loop_(std::move(loop))
    , core_(std::make_shared<Core>(*loop_, std::move(serviceType), std::move(options)))
{
}

AvahiDnsSdBrowser::~AvahiDnsSdBrowser()
{
    cancel();
}

void AvahiDnsSdBrowser::setStateUpdateHandler(StateHandler handler)
{
    core_->setStateHandler(std::move(handler));
}

void AvahiDnsSdBrowser::setBrowseResultsChangedHandler(ResultsHandler handler)
{
    core_->setResultsHandler(std::move(handler));
}

void AvahiDnsSdBrowser::start()
{
    loop_->post([core = core_] { core->start(); });
}

void AvahiDnsSdBrowser::cancel()
{
    core_->silence();
    loop_->post([core = core_] { core->stop(); });
}

ServiceBrowserFactory makeAvahiBrowserFactory(std::shared_ptr<AvahiClientLoop> loop, AvahiBrowserOptions options)
{
    return [loop, options](const std::string& serviceType) -> std::shared_ptr<ServiceBrowser> {
        return std::make_shared<AvahiDnsSdBrowser>(loop, serviceType, options);
    };
}

} // namespace platform
