#pragma once

#include "platform/AvahiClientLoop.h"
#include "platform/ServiceBrowser.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <avahi-client/lookup.h>

namespace platform {

// TXT strings as a key-value map: text before the first "=" is the key, the rest the value
// (empty without "="); the first occurrence of a key wins; an empty key is skipped.
TxtRecord txtRecordFromAvahi(AvahiStringList* strings);

// A DNS-SD browser for one service type over Avahi. Avahi reports one copy of an instance per
// interface and IP protocol; here they are one result per (name, type, domain), present
// from its first copy until its last copy is gone. Each result carries the instance's TXT
// record, read by a resolver that is kept open so that a TXT change is reported as `changed`.
// A result appears once its TXT record is known (or resolving has failed: then without one).
// Changes that arise in one turn of the poll thread are delivered together.
class AvahiDnsSdBrowser final : public ServiceBrowser, private AvahiClientLoop::Listener {
public:
    AvahiDnsSdBrowser(std::shared_ptr<AvahiClientLoop> loop, std::string serviceType);
    ~AvahiDnsSdBrowser() override;
    AvahiDnsSdBrowser(const AvahiDnsSdBrowser&) = delete;
    AvahiDnsSdBrowser& operator=(const AvahiDnsSdBrowser&) = delete;

    void setStateUpdateHandler(StateHandler handler) override;
    void setBrowseResultsChangedHandler(ResultsHandler handler) override;
    // Reports `ready` once browsing runs, or `failed` with Avahi's text when the daemon
    // cannot be reached; a lost daemon connection later is a `failed` as well.
    void start() override;
    void cancel() override;

private:
    using Key = std::tuple<std::string, std::string, std::string>; // name, type, domain as Avahi gives them
    struct Copy {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        bool operator==(const Copy&) const = default;
    };
    struct ResolverDeleter {
        void operator()(AvahiServiceResolver* resolver) const;
    };
    struct BrowserDeleter {
        void operator()(AvahiServiceBrowser* browser) const;
    };
    struct Instance {
        AvahiDnsSdBrowser* owner = nullptr;
        Key key;
        std::vector<Copy> copies;
        std::unique_ptr<AvahiServiceResolver, ResolverDeleter> resolver;
        Copy resolvingOn {};
        std::optional<BrowseResult> shown; // what the handler was last told
    };

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self);
    static void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
        const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
        AvahiLookupResultFlags, void* instance);
    void copyAdded(const Key& key, Copy copy);
    void copyRemoved(const Key& key, Copy copy);
    void resolveNext(Instance& instance);
    void resolved(Instance& instance, std::optional<TxtRecord> txt);
    void clientFailed(const std::string& error) override;
    void fail(const std::string& error);
    void teardown();
    void report(BrowserState state);
    void queueChange(BrowseChange change);
    void flush();

    std::shared_ptr<AvahiClientLoop> loop_;
    std::string serviceType_;
    // Everything below is touched only under the loop's lock.
    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
    bool started_ = false;
    bool cancelled_ = false;
    bool listening_ = false;
    std::unique_ptr<AvahiServiceBrowser, BrowserDeleter> browser_;
    std::map<Key, std::unique_ptr<Instance>> instances_;
    std::vector<BrowseChange> pending_;
    bool flushQueued_ = false;
};

// Makes Avahi browsers that all deliver on the loop's poll thread.
ServiceBrowserFactory makeAvahiBrowserFactory(std::shared_ptr<AvahiClientLoop> loop);

} // namespace platform
