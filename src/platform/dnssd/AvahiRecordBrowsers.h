#pragma once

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

// Record browsers of the Avahi daemon, asked for without waiting: libavahi-client makes every
// object with a blocking round trip, and while the daemon takes in a flood of announcements
// each one waits for it, so a thousand of them in a row take seconds. Here the requests go out
// over a system-bus connection of our own, as many at a time as the bus lets one connection
// wait for, and the daemon answers them as it gets to them.
//
// To the daemon the connection is one client, with its own object limit. Everything runs on
// the thread of the poll it is given; it is made, used and freed there (or once that thread
// has ended).
class AvahiRecordBrowsers {
public:
    using Id = std::uint64_t;
    struct Event {
        AvahiBrowserEvent kind;
        std::span<const std::uint8_t> rdata; // of a record that is new or gone
        int error = 0; // an Avahi error code, with AVAHI_BROWSER_FAILURE
    };
    // Told of the browser's events; after a failure it hears nothing more, and its id is to be
    // freed.
    using Handler = std::function<void(const Event&)>;

    // Connects to the system bus; null when it cannot, with libdbus's text in `error`.
    static std::unique_ptr<AvahiRecordBrowsers> connect(const AvahiPoll* poll, std::string& error);
    ~AvahiRecordBrowsers();
    AvahiRecordBrowsers(const AvahiRecordBrowsers&) = delete;
    AvahiRecordBrowsers& operator=(const AvahiRecordBrowsers&) = delete;

    // Asks for a browser of the records `name` has of `type`; returns at once. A refused or
    // lost request, and a connection that has failed, reach the handler as a failure.
    Id browse(
        AvahiIfIndex interface, AvahiProtocol protocol, const std::string& name, std::uint16_t type, Handler handler);
    // The handler is not called again; the daemon's object goes as soon as it is known.
    void free(Id id);

    // Browsers the daemon has made for us and we still hold.
    std::size_t held() const noexcept { return held_; }
    // The bus connection has gone: nothing made here works any more.
    bool failed() const noexcept { return failed_; }

    // The calls one connection may have waiting for the daemon's answer. The system bus
    // allows 128 per connection.
    static constexpr std::size_t maxInFlight = 100;

private:
    struct Browser {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name;
        std::uint16_t type;
        Handler handler;
        bool sent = false;
        // The daemon's object once made, named by the connection that made it: after a
        // restart of the daemon, a new one may give the same path to another object.
        std::string daemon;
        std::string path;
    };
    class Glue;

    AvahiRecordBrowsers(const AvahiPoll* poll, DBusConnection* connection);
    static void onKick(AvahiTimeout* timeout, void* self);
    void sendWaiting();
    void send(Id id, Browser& browser);
    static void onAnswer(DBusPendingCall* call, void* self);
    void answered(DBusPendingCall* call);
    void signalled(DBusMessage* message);
    void disconnected();
    void fail(Id id, int error);
    void sendFree(const std::string& daemon, const std::string& path);

    const AvahiPoll* poll_;
    DBusConnection* connection_;
    std::unique_ptr<Glue> glue_;
    AvahiTimeout* kick_ = nullptr; // sends what waits
    Id nextId_ = 1;
    std::unordered_map<Id, Browser> browsers_;
    std::map<std::pair<std::string, std::string>, Id> byObject_; // daemon, path
    std::deque<Id> waiting_; // not sent yet, in the order asked
    // Requests that wait for their answer, also those of browsers freed meanwhile (their
    // object is freed when it is made).
    std::unordered_map<DBusPendingCall*, Id> inFlight_;
    std::size_t held_ = 0;
    bool failed_ = false;
};

} // namespace platform
