#pragma once

#include "platform/dnssd/AvahiClientLoop.h"
#include "platform/dnssd/ServiceBrowser.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <avahi-common/strlst.h>

namespace platform {

// TXT strings as a key-value map: text before the first "=" is the key, the rest the value
// (empty without "="); the first occurrence of a key wins; an empty key is skipped.
TxtRecord txtRecordFromAvahi(AvahiStringList* strings);
// The same from a TXT record's wire form (length-prefixed strings), where the first
// occurrence on the wire wins; none when the bytes are not a TXT record.
std::optional<TxtRecord> txtRecordFromWire(const void* data, std::size_t size);

struct AvahiBrowserOptions {
    // The pauses before the TXT lookup of an instance is tried again after it failed (the
    // daemon's object limit, a lost lookup); the last one repeats while the instance is there.
    std::vector<std::chrono::milliseconds> txtRetryDelays { std::chrono::seconds(1), std::chrono::seconds(2),
        std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30) };
    // The pauses before a connection to the daemon is tried again when none could be made (no
    // system bus) or one failed before the daemon ever answered it; the last one repeats. A
    // connection that was running is made anew at once: it waits for the daemon by itself.
    std::vector<std::chrono::milliseconds> reconnectDelays { std::chrono::seconds(1), std::chrono::seconds(2),
        std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30) };
};

// A DNS-SD browser for one service type over Avahi. Avahi reports one copy of an instance per
// interface and IP protocol; here they are one result per (name, type, domain), present
// from its first copy until its last copy is gone. Each result carries the instance's TXT
// record, followed by one record browser per instance (a single daemon object, the least a
// follower can cost) so that a TXT change is reported as `changed`. The result's endpoint names
// the interface and protocol of one copy, an IPv4 one where there is one (a changed choice is
// reported as `changed`), and the follower runs on that copy. The followers are
// asked for without waiting, over D-Bus connections of their own (AvahiDaemonObjects), and
// spill over to a further connection when the daemon's per-client object limit is reached. A
// result appears once its TXT record is known; a failed lookup is tried again after the
// option's pauses.
// Changes that arise in one turn of the poll thread are delivered together; in a long turn
// (many instances at once) they go out at least every 100 ms.
//
// The states tell what the daemon says: `waiting` while no daemon runs yet (browsing starts
// when one appears), `ready` once the daemon has reported everything it knew at the start,
// `failed` with Avahi's text when browsing is refused. A daemon that goes away while browsing
// (a restart, a package upgrade) is `waiting` again, with Avahi's text: the results stay until
// a daemon is back, browsing resumes by itself, and once that daemon is `ready` the results it
// did not report are `removed`.
//
// All Avahi work happens on the loop's poll thread; the methods only hand requests over.
class AvahiDnsSdBrowser final : public ServiceBrowser {
public:
    AvahiDnsSdBrowser(std::shared_ptr<AvahiClientLoop> loop, std::string serviceType, AvahiBrowserOptions options = {});
    ~AvahiDnsSdBrowser() override;
    AvahiDnsSdBrowser(const AvahiDnsSdBrowser&) = delete;
    AvahiDnsSdBrowser& operator=(const AvahiDnsSdBrowser&) = delete;

    void setStateUpdateHandler(StateHandler handler) override;
    void setBrowseResultsChangedHandler(ResultsHandler handler) override;
    void start() override;
    void cancel() override;

private:
    class Core;
    std::shared_ptr<AvahiClientLoop> loop_;
    std::shared_ptr<Core> core_;
};

// Makes Avahi browsers that all deliver on the loop's poll thread.
ServiceBrowserFactory makeAvahiBrowserFactory(std::shared_ptr<AvahiClientLoop> loop, AvahiBrowserOptions options = {});

} // namespace platform
