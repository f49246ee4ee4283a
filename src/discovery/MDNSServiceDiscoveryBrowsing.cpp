// The registry's side of DNS-SD browsing: browser start, state lines, admission of results.
#include "discovery/MDNSServiceDiscovery.h"

#include <boost/asio/post.hpp>

namespace discovery {

namespace asio = boost::asio;
using platform::BrowseChange;
using platform::BrowserState;

// If the factory yields no browser, the method returns before touching the slot, so any browser
// already held there stays in place and no log line is written.
void MDNSServiceDiscovery::startBrowser(const std::string& serviceType, BrowserSlot slot)
{
    auto created = browserFactory_(serviceType);
    if (!created)
        return;
    // Each event becomes its own main-thread task that holds the registry weakly: events of
    // a registry that is gone are dropped without a trace.
    std::weak_ptr<MDNSServiceDiscovery> weak = weak_from_this();
    auto main = executors_.main;
    // State events only lead to a log line, so each posted task carries just the state and the
    // service type.
    created->setStateUpdateHandler([weak, main, serviceType](const BrowserState& state) {
        asio::post(main, [weak, serviceType, state] {
            if (auto self = weak.lock())
                self->handleBrowserState(state, serviceType);
        });
    });
    // Results that were on their way when the browser was stopped or replaced are dropped:
    // they would bring back devices that stopping has just cleared.
    std::weak_ptr<platform::ServiceBrowser> weakBrowser = created;
    created->setBrowseResultsChangedHandler([weak, weakBrowser, main, serviceType, slot](
                                                std::vector<platform::BrowseResult> results,
                                                std::vector<BrowseChange> changes) {
        // Only the count of the whole set is needed here: the set itself stays behind.
        asio::post(main, [weak, weakBrowser, serviceType, slot, total = results.size(), changes = std::move(changes)] {
            auto self = weak.lock();
            auto sender = weakBrowser.lock();
            // A stopped or replaced slot holds a different browser or none, so late results of the
            // old browser fail this comparison and are dropped on the main thread.
            if (self && sender && sender == self->browser(slot))
                self->applyBrowseResults(total, changes, serviceType, slot);
        });
    });
    // Stored before start() so that the first results, which are posted only once the browser
    // runs, already match browser(slot) in the check above.
    browser(slot) = created;
    created->start();
    log("🔍 Browser started for " + serviceType);
}

// Only logs. The error texts from the platform pass through peerText like every other
// device-supplied string in these lines.
void MDNSServiceDiscovery::handleBrowserState(const BrowserState& state, const std::string& serviceType)
{
    const std::string prefix = "Browser [" + serviceType + "]: ";
    switch (state.kind) {
    case BrowserState::Kind::setup:
        return log("🔍 " + prefix + "Setup");
    case BrowserState::Kind::ready:
        return log("✅ " + prefix + "Ready - actively discovering");
    case BrowserState::Kind::waiting:
        return log("⏳ " + prefix + "Waiting - " + platform::peerText(state.errorDescription));
    case BrowserState::Kind::failed:
        return log("❌ " + prefix + "Failed - " + platform::peerText(state.errorDescription));
    case BrowserState::Kind::cancelled:
        return log("🛑 " + prefix + "Cancelled");
    default:
        return log("⚠️ " + prefix + "Unknown state");
    }
}

// The id is the endpoint's debugDescription, the same key the removed case computes, so an add and
// a later remove meet on one table entry. A result that is not a service gets the name "Unknown"
// and the type "unknown". A missing TXT record becomes an empty one, which applyChange then
// rejects for lacking a model key.
DiscoveredService MDNSServiceDiscovery::makeService(const platform::BrowseResult& result)
{
    const auto* service = result.endpoint.asService();
    return DiscoveredService {
        .id = result.endpoint.debugDescription(),
        .name = service ? service->name : "Unknown",
        .type = service ? service->type : "unknown",
        .endpoint = result.endpoint,
        .txtRecord = result.txtRecord.value_or(platform::TxtRecord {}),
        .discoveredAt = std::chrono::system_clock::now(),
        .source = ServiceSource::discovered(),
    };
}

void MDNSServiceDiscovery::handleBrowseResults(const std::vector<platform::BrowseResult>& results,
    const std::vector<BrowseChange>& changes, const std::string& serviceType, BrowserSlot slot)
{
    // Behaves like the posted path, which passes only the count of results.
    applyBrowseResults(results.size(), changes, serviceType, slot);
}

void MDNSServiceDiscovery::applyBrowseResults(std::size_t total, const std::vector<platform::BrowseChange>& changes,
    const std::string& serviceType, BrowserSlot slot)
{
    log("🔍 Browser [" + serviceType + "]: " + std::to_string(changes.size()) + " changes, " + std::to_string(total)
        + " total services");
    // The probes started for all changes of one delivery share one batch; a batch already open is
    // joined rather than replaced.
    withProbeBatch([&] {
        for (const auto& change : changes)
            applyChange(change, serviceType, slot);
    });
}

void MDNSServiceDiscovery::applyChange(const BrowseChange& change, const std::string& serviceType, BrowserSlot slot)
{
    switch (change.kind) {
    case BrowseChange::Kind::added:
    case BrowseChange::Kind::changed: {
        auto s = makeService(change.result);
        // Admission needs a "model" TXT key whose value begins with "QYRA": "QYRA-8" passes, while
        // "XQYRA" or a lowercase "qyra" is ignored.
        auto model = s.txtRecord.find("model");
        if (model == s.txtRecord.end()) {
            log("🚫 Ignoring device " + platform::peerText(s.name) + ": model key not found in TXT record");
            return;
        }
        if (!model->second.starts_with("QYRA")) {
            log("🚫 Ignoring device " + platform::peerText(s.name) + ": model '" + platform::peerText(model->second)
                + "' does not start with QYRA");
            return;
        }
        // insert_or_assign lets a changed result overwrite the earlier entry. startProbe then
        // cancels any probe still running for this id and issues a new generation.
        table(slot).mutate([&](auto& devices) { devices.insert_or_assign(s.id, s); });
        startProbe(s);
        log((change.kind == BrowseChange::Kind::added ? "➕ Found device: " : "🔄 Updated device: ")
            + platform::peerText(s.name) + " (" + serviceType + ")");
        // For a type such as "_oca._tcp." the first UDP entry with the same name is erased, so a
        // device seen over both protocols stays listed once, under TCP.
        if (serviceType.ends_with("tcp.")) {
            const auto& udp = udpDevices();
            auto twin
                = std::find_if(udp.begin(), udp.end(), [&](const auto& entry) { return entry.second.name == s.name; });
            if (twin != udp.end()) {
                auto twinId = twin->first;
                udpDevices_.mutate([&](auto& devices) { devices.erase(twinId); });
                log("🔄 Promoted " + platform::peerText(s.name) + " to TCP — removed UDP entry");
            }
        }
        return;
    }
    case BrowseChange::Kind::removed: {
        auto id = change.result.endpoint.debugDescription();
        // The entry leaves only this slot's table; forgetDevice then clears the device's other
        // per-id state.
        table(slot).mutate([&](auto& devices) { devices.erase(id); });
        forgetDevice(id);
        log("➖ Lost device: " + platform::peerText(id) + " (" + serviceType + ")");
        return;
    }
    // An unchanged result alters nothing and is not logged.
    case BrowseChange::Kind::identical:
        return;
    }
}

} // namespace discovery
