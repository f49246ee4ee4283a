#pragma once

#include "platform/dnssd/AvahiClientLoop.h"
#include "platform/dnssd/AvahiDaemonObjects.h"
#include "platform/dnssd/TxtRecord.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The connections a browser asks for TXT followers over. The daemon limits the objects of one
// client (1024 by default): when a connection is full, the followers spill over to a further
// one, so any number of instances can be followed.
class AvahiTxtConnections {
public:
    // The connections' channels are named after `channel`, and numbered.
    AvahiTxtConnections(AvahiClientLoop& loop, std::string channel);

    // The first connection that has room, or a new one when all are full (null when none can
    // be made). A connection that has failed is made anew.
    std::shared_ptr<AvahiDaemonObjects> withRoom();
    // The daemon refused `connection` one more object; it has room again once one is freed.
    void full(const std::shared_ptr<AvahiDaemonObjects>& connection);
    void freedOne(const std::shared_ptr<AvahiDaemonObjects>& connection);
    void clear() { connections_.clear(); }

private:
    struct Connection {
        std::shared_ptr<AvahiDaemonObjects> objects;
        bool full = false;
    };
    void markFull(const std::shared_ptr<AvahiDaemonObjects>& objects, bool full);

    AvahiClientLoop& loop_;
    std::string channel_;
    std::vector<Connection> connections_;
};

// One instance's TXT record, followed with a single record browser of the daemon (the least a
// follower can cost) on one copy of the instance: the record is the same on all of them, and
// a single source cannot report an older record after a newer one. It is asked for without
// waiting, and tells its owner of the record that is current now; a failed lookup is tried
// again after the pauses given, by asking the owner to follow again. Everything happens on the
// loop's poll thread; freeing it stops it, and nothing is told after that.
class AvahiTxtFollower {
public:
    // The record that is current now.
    using Current = std::function<void(const TxtRecord&)>;
    // Asks the owner to follow again (a pause after a failure, or another connection).
    using Again = std::function<void()>;

    // `retryDelays` is not empty; the last one repeats.
    AvahiTxtFollower(AvahiClientLoop& loop, AvahiTxtConnections& connections,
        const std::vector<std::chrono::milliseconds>& retryDelays, Current current, Again again);
    ~AvahiTxtFollower();
    AvahiTxtFollower(const AvahiTxtFollower&) = delete;
    AvahiTxtFollower& operator=(const AvahiTxtFollower&) = delete;

    // Follows the records of `fullName` on that interface and protocol, in place of whatever
    // it followed before; no name (one that cannot be written) counts as a failed lookup.
    void follow(const std::optional<std::string>& fullName, AvahiIfIndex interface, AvahiProtocol protocol);
    // Follows nothing, and tries nothing again.
    void stop();

    // A browser is asked for or held.
    bool following() const noexcept { return static_cast<bool>(connection_); }
    // It follows, or waits to try again.
    bool busy() const noexcept { return following() || againPending_; }
    bool followsOn(AvahiIfIndex interface, AvahiProtocol protocol) const noexcept
    {
        return following() && interface_ == interface && protocol_ == protocol;
    }

private:
    void onEvent(const AvahiDaemonObjects::Event& event);
    void seen(AvahiBrowserEvent event, std::optional<TxtRecord> txt);
    void drop();
    void failed();
    void elsewhere();

    AvahiClientLoop& loop_;
    AvahiTxtConnections& connections_;
    const std::vector<std::chrono::milliseconds>& retryDelays_;
    Current current_;
    Again again_;
    std::shared_ptr<AvahiDaemonObjects> connection_; // the connection the browser was asked of
    AvahiDaemonObjects::Id browser_ = 0;
    AvahiIfIndex interface_ = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol_ = AVAHI_PROTO_UNSPEC;
    std::vector<TxtRecord> records_; // the TXT records the browser sees now, newest last
    std::size_t failures_ = 0; // lookups failed in a row
    bool againPending_ = false;
};

} // namespace platform
