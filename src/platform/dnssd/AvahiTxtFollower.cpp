/*
 * AvahiTxtConnections keeps a numbered list of daemon connections, each with a flag for having
 * been refused an object, and hands out the first one not flagged, remaking any that is missing or
 * failed. A follower asks such a connection for one TXT record browser and keeps the records it
 * reports, newest last, telling its owner of the newest. A failure drops the browser and defers
 * the owner's again_ with a growing pause. A refusal for too many objects from a connection that
 * already holds some flags that connection and defers again_ at once, so the next follow() lands
 * on another one.
 */
#include "platform/dnssd/AvahiTxtFollower.h"

#include "platform/dnssd/AvahiDnsSdBrowser.h"

#include <avahi-common/defs.h>
#include <avahi-common/error.h>

#include <algorithm>

namespace platform {

AvahiTxtConnections::AvahiTxtConnections(AvahiClientLoop& loop, std::string channel)
    : loop_(loop)
    , channel_(std::move(channel))
{
}

std::shared_ptr<AvahiDaemonObjects> AvahiTxtConnections::withRoom()
{
    // The loop runs to size() inclusive: when every connection is full, index size() appends an
    // empty slot and connects it. With two full connections, i = 2 makes the channel "<channel>
    // TXT 2".
    for (std::size_t i = 0; i <= connections_.size(); ++i) {
        if (i == connections_.size())
            connections_.emplace_back();
        auto& connection = connections_[i];
        if (!connection.objects || connection.objects->failed()) {
            std::string error;
            // Assigning a whole Connection also clears the full flag of a failed connection that
            // is made anew.
            connection = { loop_.daemonObjects(channel_ + " TXT " + std::to_string(i), error), false };
            // A failed connect leaves an empty slot at this index, which the next call tries again
            // under the same number.
            if (!connection.objects)
                return nullptr;
        }
        if (!connection.full)
            return connection.objects;
    }
    return nullptr;
}

void AvahiTxtConnections::full(const std::shared_ptr<AvahiDaemonObjects>& objects)
{
    markFull(objects, true);
}

void AvahiTxtConnections::freedOne(const std::shared_ptr<AvahiDaemonObjects>& objects)
{
    markFull(objects, false);
}

void AvahiTxtConnections::markFull(const std::shared_ptr<AvahiDaemonObjects>& objects, bool full)
{
    // Connections are matched by pointer identity, so one that has since been replaced takes no
    // flag.
    for (auto& connection : connections_) {
        if (connection.objects == objects)
            connection.full = full;
    }
}

AvahiTxtFollower::AvahiTxtFollower(AvahiClientLoop& loop, AvahiTxtConnections& connections,
    const std::vector<std::chrono::milliseconds>& retryDelays, Current current, Again again)
    : loop_(loop)
    , connections_(connections)
    , retryDelays_(retryDelays)
    , current_(std::move(current))
    , again_(std::move(again))
{
}

AvahiTxtFollower::~AvahiTxtFollower()
{
    stop();
}

// The followers are asked for without waiting, over connections of their own, so that a
// thousand instances arriving at once are followed as fast as the daemon answers.
void AvahiTxtFollower::follow(
    const std::optional<std::string>& fullName, AvahiIfIndex interface, AvahiProtocol protocol)
{
    // The previous browser is freed and any pending retry cancelled before anything new is asked
    // for.
    stop();
    if (!fullName)
        return failed();
    connection_ = connections_.withRoom();
    if (!connection_)
        return failed();
    interface_ = interface;
    protocol_ = protocol;
    // The handler captures this; the destructor's stop() frees the browser id that carries it.
    browser_ = connection_->browse(interface, protocol, *fullName, AVAHI_DNS_TYPE_TXT,
        [this](const AvahiDaemonObjects::Event& event) { onEvent(event); });
}

void AvahiTxtFollower::stop()
{
    drop();
    loop_.cancelDeferred(this);
    againPending_ = false;
}

void AvahiTxtFollower::onEvent(const AvahiDaemonObjects::Event& event)
{
    switch (event.kind) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
        return seen(event.kind, txtRecordFromWire(event.rdata.data(), event.rdata.size()));
    case AVAHI_BROWSER_FAILURE:
        // Only a full connection is passed over; a fresh one that is refused as well, or
        // another error, is tried again later.
        if (event.error == AVAHI_ERR_TOO_MANY_OBJECTS && connection_->held() > 0)
            return elsewhere();
        return failed();
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        return;
    }
}

void AvahiTxtFollower::seen(AvahiBrowserEvent event, std::optional<TxtRecord> txt)
{
    switch (event) {
    case AVAHI_BROWSER_NEW:
        if (!txt)
            return;
        // A record that arrives resets the pause, so the next failure starts again at the first
        // delay.
        failures_ = 0;
        records_.push_back(*txt);
        return current_(*txt);
    case AVAHI_BROWSER_REMOVE:
        // A changed record arrives before the old one is flushed: what is left is current.
        if (txt) {
            // Only the first equal record is erased, so a duplicate that is still announced stays.
            if (auto old = std::find(records_.begin(), records_.end(), *txt); old != records_.end())
                records_.erase(old);
        }
        // If nothing is left, nothing is reported and the owner keeps the last record. Example:
        // [A], B arrives: [A, B], current B; A removed: [B], B reported again.
        if (!records_.empty())
            current_(records_.back());
        return;
    default:
        return;
    }
}

void AvahiTxtFollower::drop()
{
    if (connection_) {
        connection_->free(browser_);
        connections_.freedOne(connection_);
    }
    connection_.reset();
    browser_ = 0;
    records_.clear();
}

void AvahiTxtFollower::failed()
{
    drop();
    // The index is clamped to the last delay: with {1 s, 5 s, 30 s}, failures 0, 1 and 2 or more
    // wait 1 s, 5 s and 30 s. The header requires the list not to be empty.
    const auto delay = retryDelays_[std::min(failures_, retryDelays_.size() - 1)];
    ++failures_;
    againPending_ = true;
    // The deferral is keyed by this, so stop() can cancel it with cancelDeferred(this).
    loop_.defer(
        this, [this] { again_(); }, delay);
}

void AvahiTxtFollower::elsewhere()
{
    // The pointer is copied because drop() resets connection_. drop() also calls freedOne(), which
    // clears the flag, so full() has to come after it or the flag would end up cleared.
    const auto full = connection_;
    drop();
    connections_.full(full);
    againPending_ = true;
    // No pause and no count of failures: the new connection is tried on the loop's next turn.
    loop_.defer(this, [this] { again_(); });
}

} // namespace platform
