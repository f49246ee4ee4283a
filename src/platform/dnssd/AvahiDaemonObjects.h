#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/watch.h>

struct DBusConnection;
struct DBusMessage;
struct DBusPendingCall;
struct DBusWatch;
struct DBusTimeout;

namespace platform {

// Record browsers and service resolvers of the Avahi daemon, asked for without waiting:
// libavahi-client makes every object with a blocking round trip, and while the daemon takes in
// a flood of announcements each one waits for it, so a thousand of them in a row take seconds.
// Here the requests go out over a system-bus connection of our own, as many at a time as the
// bus lets one connection wait for, and the daemon answers them as it gets to them.
//
// To the daemon the connection is one client, with its own object limit. Everything runs on
// the thread of the poll it is given; it is made, used and freed there (or once that thread
// has ended).
class AvahiDaemonObjects {
public:
    using Id = std::uint64_t;
    struct Event {
        AvahiBrowserEvent kind;
        std::span<const std::uint8_t> rdata; // of a record that is new or gone
        int error = 0; // an Avahi error code, with AVAHI_BROWSER_FAILURE
    };
    // Told of a record browser's events; after a failure it hears nothing more, and its id is
    // to be freed.
    using Handler = std::function<void(const Event&)>;

    struct Resolved {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string host;
        AvahiAddress address;
        std::uint16_t port;
    };
    // Told once of a resolver's outcome: what it found, or (null) an Avahi error code. Its id
    // is to be freed then.
    using ResolveHandler = std::function<void(const Resolved* found, int error)>;

    // Connects to the system bus; null when it cannot, with libdbus's text in `error`.
    static std::unique_ptr<AvahiDaemonObjects> connect(const AvahiPoll* poll, std::string& error);
    ~AvahiDaemonObjects();
    AvahiDaemonObjects(const AvahiDaemonObjects&) = delete;
    AvahiDaemonObjects& operator=(const AvahiDaemonObjects&) = delete;

    // Asks for a browser of the records `name` has of `type`; returns at once. A refused or
    // lost request, and a connection that has failed, reach the handler as a failure.
    Id browse(
        AvahiIfIndex interface, AvahiProtocol protocol, const std::string& name, std::uint16_t type, Handler handler);
    // Asks for a resolver of a service instance, its address of `protocol` (and without its TXT
    // record); returns at once. A refused or lost request, a daemon that went away after
    // making it, and a connection that has failed, reach the handler as an error.
    Id resolve(AvahiIfIndex interface, AvahiProtocol protocol, const std::string& name, const std::string& type,
        const std::string& domain, ResolveHandler handler);
    // The handler is not called again; the daemon's object goes as soon as it is known.
    void free(Id id);

    // Requests wait to be sent, or for their answers.
    bool busy() const noexcept { return !waiting_.empty() || !inFlight_.empty(); }
    // Requests are held back while `busy` says so, but none longer than `limit`; resume()
    // sends them once it no longer does.
    void holdBackWhile(std::function<bool()> busy, std::chrono::milliseconds limit)
    {
        holdBack_ = std::move(busy);
        holdLimit_ = limit;
    }
    void resume() { sendWaiting(); }
    // Told whenever it is no longer busy (it may be told again).
    void setIdleHandler(std::function<void()> handler) { idle_ = std::move(handler); }

    // Objects the daemon has made for us and we still hold.
    std::size_t held() const noexcept { return held_; }
    // The bus connection has gone: nothing made here works any more.
    bool failed() const noexcept { return failed_; }

    // The calls one connection may have waiting for the daemon's answer. The system bus
    // allows 128 per connection.
    static constexpr std::size_t maxInFlight = 100;

private:
    struct MessageUnref {
        void operator()(DBusMessage* message) const;
    };
    struct Object {
        // The request until it is sent.
        std::unique_ptr<DBusMessage, MessageUnref> request;
        const char* interface; // the D-Bus interface of the object
        Handler onEvent; // of a record browser
        ResolveHandler onResolved; // of a resolver
        bool sent = false;
        // The daemon's object once made, named by the connection that made it: after a
        // restart of the daemon, a new one may give the same path to another object.
        std::string daemon;
        std::string path;
    };
    class Glue;

    AvahiDaemonObjects(const AvahiPoll* poll, DBusConnection* connection);
    Id ask(DBusMessage* request, const char* interface, Handler onEvent, ResolveHandler onResolved);
    static void onKick(AvahiTimeout* timeout, void* self);
    void sendWaiting();
    void send(Id id, Object& object);
    static void onAnswer(DBusPendingCall* call, void* self);
    void answered(DBusPendingCall* call);
    void signalled(DBusMessage* message);
    void browserSignalled(Id id, DBusMessage* message);
    void resolverSignalled(Id id, DBusMessage* message);
    void ownerChanged(DBusMessage* message);
    void disconnected();
    void forget(Object& object);
    void fail(Id id, int error);
    void sendFree(const std::string& daemon, const std::string& path, const char* interface);
    void tellIfIdle();
    bool holdingBack();

    const AvahiPoll* poll_;
    DBusConnection* connection_;
    std::unique_ptr<Glue> glue_;
    AvahiTimeout* kick_ = nullptr; // sends what waits
    Id nextId_ = 1;
    std::unordered_map<Id, Object> objects_;
    std::map<std::pair<std::string, std::string>, Id> byObject_; // daemon, path
    std::deque<Id> waiting_; // not sent yet, in the order asked
    // Requests that wait for their answer, also those of objects freed meanwhile (the
    // daemon's object is freed when it is made).
    struct InFlight {
        Id id;
        const char* interface;
    };
    std::unordered_map<DBusPendingCall*, InFlight> inFlight_;
    std::size_t held_ = 0;
    bool failed_ = false;
    std::function<bool()> holdBack_;
    std::chrono::milliseconds holdLimit_ {};
    std::chrono::steady_clock::time_point heldSince_; // of the oldest request held back
    std::function<void()> idle_;
};

} // namespace platform
