#pragma once

#include "platform/dnssd/TxtRecord.h"
#include "platform/runtime/NetworkEndpoint.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One service instance as a browser reports it: its endpoint (a service endpoint), and its
// TXT record when the browser has one for it (none: metadata of another kind, or no TXT).
struct BrowseResult {
    NetworkEndpoint endpoint;
    std::optional<TxtRecord> txtRecord;
    bool operator==(const BrowseResult&) const = default;
};

struct BrowseChange {
    enum class Kind { added, removed, changed, identical };
    Kind kind;
    BrowseResult result; // added / removed: the result; changed: the new result
    std::optional<BrowseResult> oldResult; // changed only
};

struct BrowserState {
    enum class Kind { setup, ready, waiting, failed, cancelled, unknown };
    Kind kind;
    std::string errorDescription; // waiting / failed: a readable text of the error
};

// A DNS-SD browser for one service type. Handlers are called on the browser's own delivery
// queue (never the main thread), one call at a time; a handler cleared or replaced is never
// called again once the setter returns, and after cancel() no handler is called at all.
// No method waits for the service daemon: a setter waits at most for a handler call that is
// under way. The results handler gets its arguments to keep (move them on).
class ServiceBrowser {
public:
    using StateHandler = std::function<void(const BrowserState&)>;
    using ResultsHandler = std::function<void(std::vector<BrowseResult> results, std::vector<BrowseChange> changes)>;

    virtual ~ServiceBrowser() = default;
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void setBrowseResultsChangedHandler(ResultsHandler handler) = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
};

// Makes the browser for a service type (e.g. "_oca._tcp.") in the default domain, with TXT
// records. All browsers of one factory deliver on the same serial queue.
using ServiceBrowserFactory = std::function<std::shared_ptr<ServiceBrowser>(const std::string& serviceType)>;

} // namespace platform
