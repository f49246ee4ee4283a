/*
 * Browses one DNS-SD service type through Avahi over a shared AvahiClientLoop and reports what it
 * finds. Each service instance is keyed by name, type and domain, and remembers every interface
 * and protocol pair it was seen on. An instance has at most one resolver, which fetches its TXT
 * record. Found, changed and removed results, and state changes, are queued and handed to the
 * handlers from deferred work on the poll thread. Public calls take the loop's lock through
 * locked(); Avahi callbacks already run with it held.
 */
#include "platform/AvahiDnsSdBrowser.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <algorithm>

namespace platform {

namespace {

// Avahi names types and domains without the final "."; our endpoints carry it.
std::string withFinalDot(std::string text)
{
    // An empty string also gets the dot, so "" becomes "." and "local" becomes "local.".
    if (text.empty() || text.back() != '.')
        text += '.';
    return text;
}

// Strips one trailing dot at most, so "local." becomes "local" and "" stays "".
std::string withoutFinalDot(std::string text)
{
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

// An entry without '=' maps to an empty value, and an entry with an empty key is skipped.
// try_emplace keeps the first of two equal keys, so "a=1" followed by "a=2" yields a:1.
TxtRecord txtRecordFromAvahi(AvahiStringList* strings)
{
    TxtRecord record;
    for (auto* item = strings; item; item = avahi_string_list_get_next(item)) {
        // The length comes from the list item's size, not from a terminator.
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

void AvahiDnsSdBrowser::ResolverDeleter::operator()(AvahiServiceResolver* resolver) const
{
    avahi_service_resolver_free(resolver);
}

void AvahiDnsSdBrowser::BrowserDeleter::operator()(AvahiServiceBrowser* browser) const
{
    avahi_service_browser_free(browser);
}

AvahiDnsSdBrowser::AvahiDnsSdBrowser(std::shared_ptr<AvahiClientLoop> loop, std::string serviceType)
    : loop_(std::move(loop))
    , serviceType_(std::move(serviceType))
{
}

AvahiDnsSdBrowser::~AvahiDnsSdBrowser()
{
    cancel();
}

void AvahiDnsSdBrowser::setStateUpdateHandler(StateHandler handler)
{
    loop_->locked([&] { stateHandler_ = std::move(handler); });
}

void AvahiDnsSdBrowser::setBrowseResultsChangedHandler(ResultsHandler handler)
{
    loop_->locked([&] { resultsHandler_ = std::move(handler); });
}

void AvahiDnsSdBrowser::start()
{
    loop_->locked([&] {
        // A browser starts at most once. After cancel() it never starts, and a start that failed
        // is not retried.
        if (started_ || cancelled_)
            return;
        started_ = true;
        std::string error;
        AvahiClient* client = loop_->client(error);
        if (!client)
            return report({ BrowserState::Kind::failed, error });
        browser_.reset(avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
            withoutFinalDot(serviceType_).c_str(), nullptr, AvahiLookupFlags(0), &AvahiDnsSdBrowser::onBrowse, this));
        if (!browser_)
            return report({ BrowserState::Kind::failed, avahi_strerror(avahi_client_errno(client)) });
        // The browser registers as a listener only once it exists, so clientFailed() always has
        // something to tear down.
        loop_->addListener(this);
        listening_ = true;
        report({ BrowserState::Kind::ready, {} });
    });
}

void AvahiDnsSdBrowser::cancel()
{
    loop_->locked([&] {
        // Set before teardown, so any handler call that was already deferred sees it and does
        // nothing.
        cancelled_ = true;
        teardown();
        loop_->cancelDeferred(this);
        stateHandler_ = nullptr;
        resultsHandler_ = nullptr;
    });
}

void AvahiDnsSdBrowser::onBrowse(AvahiServiceBrowser* avahiBrowser, AvahiIfIndex interface, AvahiProtocol protocol,
    AvahiBrowserEvent event, const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self)
{
    auto* browser = static_cast<AvahiDnsSdBrowser*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // One name can show up on several interfaces and protocols, and each of these is a
        // separate copy. CACHE_EXHAUSTED and ALL_FOR_NOW change nothing.
        return browser->copyAdded({ name, type, domain }, { interface, protocol });
    case AVAHI_BROWSER_REMOVE:
        return browser->copyRemoved({ name, type, domain }, { interface, protocol });
    case AVAHI_BROWSER_FAILURE:
        return browser->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(avahiBrowser))));
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        return;
    }
}

void AvahiDnsSdBrowser::copyAdded(const Key& key, Copy copy)
{
    // operator[] inserts an empty slot for a new key, which is then filled. A copy seen twice is
    // ignored. A resolver starts only when none is running.
    auto& slot = instances_[key];
    if (!slot) {
        slot = std::make_unique<Instance>();
        slot->owner = this;
        slot->key = key;
    }
    if (std::find(slot->copies.begin(), slot->copies.end(), copy) != slot->copies.end())
        return;
    slot->copies.push_back(copy);
    if (!slot->resolver)
        resolveNext(*slot);
}

void AvahiDnsSdBrowser::copyRemoved(const Key& key, Copy copy)
{
    auto found = instances_.find(key);
    if (found == instances_.end())
        return;
    auto& instance = *found->second;
    std::erase(instance.copies, copy);
    // The removal is reported only if the instance was ever shown. Erasing the instance also frees
    // its resolver.
    if (instance.copies.empty()) {
        if (instance.shown)
            queueChange({ BrowseChange::Kind::removed, *instance.shown, std::nullopt });
        instances_.erase(found);
        return;
    }
    // The resolver moves to another copy only when the copy it ran on is the one that went away.
    if (instance.resolver && instance.resolvingOn == copy) {
        instance.resolver.reset();
        resolveNext(instance);
    }
}

// One kept resolver per instance, on one of its copies: the TXT record is the same on all of
// them, and a single source cannot report an older record after a newer one.
void AvahiDnsSdBrowser::resolveNext(Instance& instance)
{
    // The browser's own client: this runs inside its callbacks, where the loop must not
    // replace a client that has just failed.
    AvahiClient* client = browser_ ? avahi_service_browser_get_client(browser_.get()) : nullptr;
    const auto& [name, type, domain] = instance.key;
    // copies is never empty here: callers reach this right after a push_back, or after checking
    // that copies is not empty.
    instance.resolvingOn = instance.copies.front();
    if (client) {
        instance.resolver.reset(avahi_service_resolver_new(client, instance.resolvingOn.interface,
            instance.resolvingOn.protocol, name.c_str(), type.c_str(), domain.c_str(), AVAHI_PROTO_UNSPEC,
            AvahiLookupFlags(0), &AvahiDnsSdBrowser::onResolve, &instance));
    }
    // With no client, or when Avahi could not make a resolver, the instance is still shown, just
    // without a record.
    if (!instance.resolver)
        resolved(instance, std::nullopt);
}

void AvahiDnsSdBrowser::onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
    const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
    AvahiLookupResultFlags, void* data)
{
    // data points at the Instance that the map holds through a unique_ptr, so its address stays
    // stable while it is resolving.
    auto& instance = *static_cast<Instance*>(data);
    if (event == AVAHI_RESOLVER_FOUND)
        return instance.owner->resolved(instance, txtRecordFromAvahi(txt));
    // A resolver that failed reports nothing more. A result already shown keeps its last
    // record; one never shown appears without a record rather than not at all.
    instance.resolver.reset();
    if (!instance.shown)
        instance.owner->resolved(instance, std::nullopt);
}

void AvahiDnsSdBrowser::resolved(Instance& instance, std::optional<TxtRecord> txt)
{
    const auto& [name, type, domain] = instance.key;
    // Avahi's type and domain get their final dot back, to match our endpoints.
    BrowseResult result { NetworkEndpoint::service(name, withFinalDot(type), withFinalDot(domain)), std::move(txt) };
    // The first result for an instance is reported as added, even when it has no record.
    if (!instance.shown) {
        instance.shown = result;
        return queueChange({ BrowseChange::Kind::added, std::move(result), std::nullopt });
    }
    // Avahi repeats a record now and then unchanged, in any order of its strings: only a
    // different set of keys and values is a change.
    if (!result.txtRecord || *instance.shown == result)
        return;
    auto old = std::exchange(instance.shown, result);
    queueChange({ BrowseChange::Kind::changed, std::move(result), std::move(old) });
}

void AvahiDnsSdBrowser::clientFailed(const std::string& error)
{
    // The browser does not call removeListener: the loop has already dropped it.
    listening_ = false; // the loop drops its listeners when it tells them
    fail(error);
}

void AvahiDnsSdBrowser::fail(const std::string& error)
{
    teardown();
    report({ BrowserState::Kind::failed, error });
}

void AvahiDnsSdBrowser::teardown()
{
    // Clearing the instances frees their resolvers before the browser itself is freed. Queued
    // changes are dropped, so no stale result reaches a handler.
    if (listening_)
        loop_->removeListener(this);
    listening_ = false;
    instances_.clear();
    browser_.reset();
    pending_.clear();
}

void AvahiDnsSdBrowser::report(BrowserState state)
{
    // Handlers run on the poll thread, never on the caller's: start() is called from anywhere.
    loop_->defer(this, [this, state] {
        // state is captured by value, so the call still sees it after report() has returned.
        if (cancelled_ || !stateHandler_)
            return;
        auto handler = stateHandler_; // the handler may replace itself
        handler(state);
    });
}

void AvahiDnsSdBrowser::queueChange(BrowseChange change)
{
    pending_.push_back(std::move(change));
    // Changes made within one poll turn are merged into a single handler call. For example, two
    // additions and one removal lead to one call carrying three changes.
    if (flushQueued_)
        return;
    flushQueued_ = true;
    loop_->defer(this, [this] { flush(); });
}

void AvahiDnsSdBrowser::flush()
{
    flushQueued_ = false;
    auto changes = std::move(pending_);
    // Cleared explicitly, since a moved-from vector is not guaranteed to be empty.
    pending_.clear();
    if (cancelled_ || changes.empty() || !resultsHandler_)
        return;
    // The handler receives every result shown now, in map order, together with the batch of
    // changes.
    std::vector<BrowseResult> results;
    results.reserve(instances_.size());
    for (const auto& [key, instance] : instances_) {
        if (instance->shown)
            results.push_back(*instance->shown);
    }
    auto handler = resultsHandler_;
    handler(results, changes);
}

ServiceBrowserFactory makeAvahiBrowserFactory(std::shared_ptr<AvahiClientLoop> loop)
{
    // Every browser made by this factory shares the same loop, and so the same client and poll
    // thread.
    return [loop](const std::string& serviceType) -> std::shared_ptr<ServiceBrowser> {
        return std::make_shared<AvahiDnsSdBrowser>(loop, serviceType);
    };
}

} // namespace platform
