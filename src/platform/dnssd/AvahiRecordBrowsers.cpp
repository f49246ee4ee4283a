/*
 * Asks the Avahi daemon for record browsers over a system-bus connection of its own, with Glue
 * running all of libdbus's I/O on an Avahi poll. browse() only queues a request and arms the kick
 * timeout; on the poll's next turn sendWaiting() sends RecordBrowserNew calls, keeping at most
 * maxInFlight unanswered, and each answer stores the object's sender and path. Later RecordBrowser
 * signals are routed by that (sender, path) pair to the browser's handler. A browser fails through
 * fail() once, after which its handler is silent until free(), which also asks the daemon to drop
 * the object. Handlers may free browsers while they are being called.
 */
#include "platform/dnssd/AvahiRecordBrowsers.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <dbus/dbus.h>

#include <array>
#include <cstring>
#include <utility>

namespace platform {

namespace {

constexpr const char* avahiName = "org.freedesktop.Avahi";
constexpr const char* browserInterface = "org.freedesktop.Avahi.RecordBrowser";

// Turns a D-Bus error name into an Avahi error code: the daemon's own errors keep their meaning,
// while bus-level no-reply and timeout count as AVAHI_ERR_TIMEOUT.
int avahiErrorOf(const char* dbusName)
{
    static constexpr std::array<std::pair<const char*, int>, 7> known { {
        { "org.freedesktop.Avahi.TooManyObjectsError", AVAHI_ERR_TOO_MANY_OBJECTS },
        { "org.freedesktop.Avahi.TooManyClientsError", AVAHI_ERR_TOO_MANY_CLIENTS },
        { "org.freedesktop.Avahi.TimeoutError", AVAHI_ERR_TIMEOUT },
        { DBUS_ERROR_NO_REPLY, AVAHI_ERR_TIMEOUT },
        { DBUS_ERROR_TIMEOUT, AVAHI_ERR_TIMEOUT },
        { DBUS_ERROR_SERVICE_UNKNOWN, AVAHI_ERR_NO_DAEMON },
        { DBUS_ERROR_DISCONNECTED, AVAHI_ERR_DISCONNECTED },
    } };
    // A null name, which is what a missing reply or a Failure signal without a string gives, falls
    // through to the generic D-Bus error.
    if (dbusName) {
        for (const auto& [name, code] : known) {
            if (std::strcmp(name, dbusName) == 0)
                return code;
        }
    }
    return AVAHI_ERR_DBUS_ERROR;
}

// The record data of an ItemNew or ItemRemove signal (interface, protocol, name, class, type,
// data, flags); false when the signal does not have that form.
bool recordDataOf(DBusMessage* message, std::span<const std::uint8_t>& rdata)
{
    DBusMessageIter it;
    if (!dbus_message_iter_init(message, &it))
        return false;
    // Skips interface, protocol, name, class and type, checking each type; a signal whose
    // arguments are shorter or of other types is refused rather than misread.
    for (int type : { DBUS_TYPE_INT32, DBUS_TYPE_INT32, DBUS_TYPE_STRING, DBUS_TYPE_UINT16, DBUS_TYPE_UINT16 }) {
        if (dbus_message_iter_get_arg_type(&it) != type || !dbus_message_iter_next(&it))
            return false;
    }
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY
        || dbus_message_iter_get_element_type(&it) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&it, &bytes);
    // The span points into the message's own memory, so it is only valid while the signal is being
    // handled; an empty byte array gives an empty span.
    const std::uint8_t* data = nullptr;
    int size = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &size);
    rdata = size > 0 && data ? std::span<const std::uint8_t>(data, std::size_t(size)) : std::span<const std::uint8_t>();
    return true;
}

} // namespace

// Runs libdbus's I/O on the Avahi poll: its watches and timeouts become the poll's, and the
// messages that came in are dispatched from a callback of the poll's own, some at a time.
class AvahiRecordBrowsers::Glue {
public:
    Glue(const AvahiPoll* poll, DBusConnection* connection)
        : poll_(poll)
        , connection_(connection)
    {
    }
    // The dispatch status function goes first, so that tearing down the watches cannot re-arm
    // dispatch_ just before it is freed.
    ~Glue()
    {
        dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
        // Frees the poll's watches and timeouts through remove().
        dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        // Timeouts are handed back the same way as watches, each removeTimeout freeing its poll
        // timeout.
        dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (dispatch_)
            poll_->timeout_free(dispatch_);
    }
    Glue(const Glue&) = delete;
    Glue& operator=(const Glue&) = delete;

    // Returns false when the poll or libdbus cannot take the callbacks; the caller then gives up
    // the whole connection.
    bool install()
    {
        // Made disarmed (no due time); onStatus arms it whenever messages are waiting.
        dispatch_ = poll_->timeout_new(poll_, nullptr, &Glue::onDispatch, this);
        if (!dispatch_)
            return false;
        if (!dbus_connection_set_watch_functions(
                connection_, &Glue::addWatch, &Glue::removeWatch, &Glue::toggleWatch, this, nullptr)
            || !dbus_connection_set_timeout_functions(
                connection_, &Glue::addTimeout, &Glue::removeTimeout, &Glue::toggleTimeout, this, nullptr))
            return false;
        dbus_connection_set_dispatch_status_function(connection_, &Glue::onStatus, this, nullptr);
        // Messages may already be queued before the status function was set, and libdbus only
        // reports changes, so the current status is applied once by hand.
        onStatus(connection_, dbus_connection_get_dispatch_status(connection_), this);
        return true;
    }

private:
    // What libdbus keeps with a watch or timeout of its own: the poll's counterpart while it
    // is enabled.
    struct Watch {
        Glue* glue;
        AvahiWatch* watch = nullptr;
    };
    struct Timeout {
        Glue* glue;
        AvahiTimeout* timeout = nullptr;
    };
    // Messages dispatched per turn of the poll, so that a flood of signals does not hold back
    // the poll's other work.
    static constexpr int dispatchBatch = 64;

    // Error and hang-up are always asked for, so a dead socket still reaches dbus_watch_handle and
    // libdbus can report the disconnect.
    static AvahiWatchEvent avahiEvents(unsigned flags)
    {
        int events = AVAHI_WATCH_ERR | AVAHI_WATCH_HUP;
        if (flags & DBUS_WATCH_READABLE)
            events |= AVAHI_WATCH_IN;
        if (flags & DBUS_WATCH_WRITABLE)
            events |= AVAHI_WATCH_OUT;
        return AvahiWatchEvent(events);
    }
    static unsigned dbusFlags(AvahiWatchEvent events)
    {
        unsigned flags = 0;
        if (events & AVAHI_WATCH_IN)
            flags |= DBUS_WATCH_READABLE;
        if (events & AVAHI_WATCH_OUT)
            flags |= DBUS_WATCH_WRITABLE;
        if (events & AVAHI_WATCH_ERR)
            flags |= DBUS_WATCH_ERROR;
        if (events & AVAHI_WATCH_HUP)
            flags |= DBUS_WATCH_HANGUP;
        return flags;
    }

    // An enabled watch is on the poll; a disabled one is not (a hung-up socket would keep
    // waking the poll even with no events asked for).
    static void update(DBusWatch* dbusWatch)
    {
        auto* data = static_cast<Watch*>(dbus_watch_get_data(dbusWatch));
        const auto* poll = data->glue->poll_;
        const bool enabled = dbus_watch_get_enabled(dbusWatch);
        // Three cases: enabled without a poll watch makes one, enabled with one updates its
        // events, disabled with one frees it.
        if (enabled && !data->watch) {
            data->watch = poll->watch_new(poll, dbus_watch_get_unix_fd(dbusWatch),
                avahiEvents(dbus_watch_get_flags(dbusWatch)), &onWatch, dbusWatch);
        } else if (enabled) {
            poll->watch_update(data->watch, avahiEvents(dbus_watch_get_flags(dbusWatch)));
        } else if (data->watch) {
            poll->watch_free(data->watch);
            data->watch = nullptr;
        }
    }
    // The Watch is owned by libdbus through the free function given here, so it lives exactly as
    // long as the DBusWatch.
    static dbus_bool_t addWatch(DBusWatch* dbusWatch, void* self)
    {
        dbus_watch_set_data(
            dbusWatch, new Watch { static_cast<Glue*>(self) }, [](void* p) { delete static_cast<Watch*>(p); });
        update(dbusWatch);
        // Returning false tells libdbus the watch could not be added: only an enabled watch whose
        // poll watch could not be made counts as a failure.
        return !dbus_watch_get_enabled(dbusWatch) || static_cast<Watch*>(dbus_watch_get_data(dbusWatch))->watch;
    }
    static void removeWatch(DBusWatch* dbusWatch, void*)
    {
        auto* data = static_cast<Watch*>(dbus_watch_get_data(dbusWatch));
        if (data && data->watch) {
            data->glue->poll_->watch_free(data->watch);
            data->watch = nullptr;
        }
    }
    static void toggleWatch(DBusWatch* dbusWatch, void*) { update(dbusWatch); }
    static void onWatch(AvahiWatch*, int, AvahiWatchEvent events, void* dbusWatch)
    {
        // May remove the watch, and the poll's with it.
        dbus_watch_handle(static_cast<DBusWatch*>(dbusWatch), dbusFlags(events));
    }

    // Keeps the poll timeout in step with libdbus's: disabled frees it, enabled sets it due one
    // interval from now, e.g. an interval of 25000 ms is due 25 s after this call.
    static void arm(DBusTimeout* dbusTimeout)
    {
        auto* data = static_cast<Timeout*>(dbus_timeout_get_data(dbusTimeout));
        const auto* poll = data->glue->poll_;
        if (!dbus_timeout_get_enabled(dbusTimeout)) {
            if (data->timeout)
                poll->timeout_free(data->timeout);
            data->timeout = nullptr;
            return;
        }
        struct timeval due;
        avahi_elapse_time(&due, unsigned(dbus_timeout_get_interval(dbusTimeout)), 0);
        if (data->timeout)
            poll->timeout_update(data->timeout, &due);
        else
            data->timeout = poll->timeout_new(poll, &due, &onTimeout, dbusTimeout);
    }
    // Same ownership as addWatch: the Timeout record is freed by libdbus along with the
    // DBusTimeout.
    static dbus_bool_t addTimeout(DBusTimeout* dbusTimeout, void* self)
    {
        dbus_timeout_set_data(
            dbusTimeout, new Timeout { static_cast<Glue*>(self) }, [](void* p) { delete static_cast<Timeout*>(p); });
        arm(dbusTimeout);
        return !dbus_timeout_get_enabled(dbusTimeout)
            || static_cast<Timeout*>(dbus_timeout_get_data(dbusTimeout))->timeout;
    }
    static void removeTimeout(DBusTimeout* dbusTimeout, void*)
    {
        auto* data = static_cast<Timeout*>(dbus_timeout_get_data(dbusTimeout));
        if (data && data->timeout) {
            data->glue->poll_->timeout_free(data->timeout);
            data->timeout = nullptr;
        }
    }
    static void toggleTimeout(DBusTimeout* dbusTimeout, void*) { arm(dbusTimeout); }
    static void onTimeout(AvahiTimeout*, void* dbusTimeout)
    {
        // libdbus's timeouts repeat until removed: armed again first, since handling it may
        // remove it, and free what we keep with it.
        arm(static_cast<DBusTimeout*>(dbusTimeout));
        dbus_timeout_handle(static_cast<DBusTimeout*>(dbusTimeout));
    }

    // Only DATA_REMAINS arms the dispatch timeout, due now so it fires on the poll's next turn
    // instead of inside libdbus's callback; other states leave it as it is.
    static void onStatus(DBusConnection*, DBusDispatchStatus status, void* self)
    {
        auto* glue = static_cast<Glue*>(self);
        if (status != DBUS_DISPATCH_DATA_REMAINS)
            return;
        struct timeval now;
        avahi_elapse_time(&now, 0, 0);
        glue->poll_->timeout_update(glue->dispatch_, &now);
    }
    // Disarms first, then dispatches at most dispatchBatch messages; e.g. with 150 queued, this
    // turn handles 64, re-arms, the next handles 64 more, and the third handles 22 and stops.
    static void onDispatch(AvahiTimeout*, void* self)
    {
        auto* glue = static_cast<Glue*>(self);
        glue->poll_->timeout_update(glue->dispatch_, nullptr);
        for (int i = 0; i < dispatchBatch; ++i) {
            if (dbus_connection_dispatch(glue->connection_) != DBUS_DISPATCH_DATA_REMAINS)
                return;
        }
        // Data is still queued after a full batch, so dispatch is due again on the next turn.
        onStatus(glue->connection_, DBUS_DISPATCH_DATA_REMAINS, glue);
    }

    const AvahiPoll* poll_;
    DBusConnection* connection_;
    AvahiTimeout* dispatch_ = nullptr;
};

// Builds the connection, its kick timeout, the Glue and the message filter; if any step fails the
// half-made object is destroyed on return, which closes the connection.
std::unique_ptr<AvahiRecordBrowsers> AvahiRecordBrowsers::connect(const AvahiPoll* poll, std::string& error)
{
    DBusError dbusError;
    dbus_error_init(&dbusError);
    // A bus connection of its own: the shared one belongs to whoever made it first.
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &dbusError);
    if (!connection) {
        error = dbusError.message ? dbusError.message : "D-Bus system bus not reachable";
        dbus_error_free(&dbusError);
        return nullptr;
    }
    // A dropped bus must only fail the browsers, not end the process, which is libdbus's default
    // for bus connections.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    std::unique_ptr<AvahiRecordBrowsers> made(new AvahiRecordBrowsers(poll, connection));
    made->kick_ = poll->timeout_new(poll, nullptr, &AvahiRecordBrowsers::onKick, made.get());
    // The filter takes the local Disconnected signal and every RecordBrowser signal; whether a
    // signal belongs to one of ours is decided in signalled(), and anything else is left to other
    // filters.
    if (!made->kick_ || !made->glue_->install()
        || !dbus_connection_add_filter(
            connection,
            [](DBusConnection*, DBusMessage* message, void* self) {
                auto* browsers = static_cast<AvahiRecordBrowsers*>(self);
                if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                    browsers->disconnected();
                    return DBUS_HANDLER_RESULT_HANDLED;
                }
                if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL
                    && dbus_message_has_interface(message, browserInterface)) {
                    browsers->signalled(message);
                    return DBUS_HANDLER_RESULT_HANDLED;
                }
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            },
            made.get(), nullptr)) {
        // dbusError is not filled on this path, so it needs no freeing.
        error = "D-Bus connection could not be watched";
        return nullptr;
    }
    // Sent without waiting for the bus's answer.
    dbus_bus_add_match(connection,
        "type='signal',sender='org.freedesktop.Avahi',interface='org.freedesktop.Avahi.RecordBrowser'", nullptr);
    return made;
}

AvahiRecordBrowsers::AvahiRecordBrowsers(const AvahiPoll* poll, DBusConnection* connection)
    : poll_(poll)
    , connection_(connection)
    , glue_(std::make_unique<Glue>(poll, connection))
{
}

// Pending calls are cancelled and dropped, so answered() is never called on a destroyed object.
AvahiRecordBrowsers::~AvahiRecordBrowsers()
{
    // The daemon frees a client's objects when its connection closes.
    for (auto& [call, id] : inFlight_) {
        dbus_pending_call_cancel(call);
        dbus_pending_call_unref(call);
    }
    inFlight_.clear();
    if (kick_)
        poll_->timeout_free(kick_);
    // Glue goes before the connection is closed, so its poll watches and timeouts are gone before
    // libdbus drops its own.
    glue_.reset();
    // A private connection must be closed before its last reference is released.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

// Only queues the browser and makes the kick due; nothing is sent and no handler runs inside this
// call.
AvahiRecordBrowsers::Id AvahiRecordBrowsers::browse(
    AvahiIfIndex interface, AvahiProtocol protocol, const std::string& name, std::uint16_t type, Handler handler)
{
    const Id id = nextId_++;
    browsers_.emplace(id, Browser { interface, protocol, name, type, std::move(handler), false, {}, {} });
    waiting_.push_back(id);
    // Sent from a callback of its own, so that the caller has the id before any answer.
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    poll_->timeout_update(kick_, &now);
    return id;
}

void AvahiRecordBrowsers::onKick(AvahiTimeout*, void* self)
{
    auto* browsers = static_cast<AvahiRecordBrowsers*>(self);
    browsers->poll_->timeout_update(browsers->kick_, nullptr);
    browsers->sendWaiting();
}

void AvahiRecordBrowsers::sendWaiting()
{
    // Requests beyond maxInFlight stay queued; answered() calls this again as each answer frees a
    // slot.
    while (!waiting_.empty() && inFlight_.size() < maxInFlight) {
        const Id id = waiting_.front();
        waiting_.pop_front();
        // An id freed while it was waiting is simply skipped.
        if (auto found = browsers_.find(id); found != browsers_.end())
            send(id, found->second);
    }
}

void AvahiRecordBrowsers::send(Id id, Browser& browser)
{
    // Marked sent even when it fails at once, so free() knows it is no longer in waiting_.
    browser.sent = true;
    // After a disconnect, requests still queued fail with the disconnect instead of being sent on
    // a dead connection.
    if (failed_)
        return fail(id, AVAHI_ERR_DISCONNECTED);
    DBusMessage* request
        = dbus_message_new_method_call(avahiName, "/", "org.freedesktop.Avahi.Server", "RecordBrowserNew");
    const dbus_int32_t interface = browser.interface;
    const dbus_int32_t protocol = browser.protocol;
    const char* name = browser.name.c_str();
    const dbus_uint16_t clazz = AVAHI_DNS_CLASS_IN;
    const dbus_uint16_t type = browser.type;
    const dbus_uint32_t flags = 0;
    DBusPendingCall* call = nullptr;
    // Building, filling or sending the call can only fail for lack of memory (or a closed
    // connection giving no call), reported as AVAHI_ERR_NO_MEMORY.
    if (!request
        || !dbus_message_append_args(request, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol, DBUS_TYPE_STRING,
            &name, DBUS_TYPE_UINT16, &clazz, DBUS_TYPE_UINT16, &type, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)
        || !dbus_connection_send_with_reply(connection_, request, &call, DBUS_TIMEOUT_USE_DEFAULT) || !call) {
        if (request)
            dbus_message_unref(request);
        return fail(id, AVAHI_ERR_NO_MEMORY);
    }
    dbus_message_unref(request);
    // Recorded before the notify is set, because the notify may run inside
    // dbus_pending_call_set_notify and must find the call here.
    inFlight_.emplace(call, id);
    // A call on a connection that has just closed is answered at once, inside this.
    dbus_pending_call_set_notify(call, &AvahiRecordBrowsers::onAnswer, this, nullptr);
}

void AvahiRecordBrowsers::onAnswer(DBusPendingCall* call, void* self)
{
    static_cast<AvahiRecordBrowsers*>(self)->answered(call);
}

// An unknown call means it was already handled or cancelled, and is ignored.
void AvahiRecordBrowsers::answered(DBusPendingCall* call)
{
    auto inFlight = inFlight_.find(call);
    if (inFlight == inFlight_.end())
        return;
    const Id id = inFlight->second;
    inFlight_.erase(inFlight);
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    dbus_pending_call_unref(call);
    const char* path = nullptr;
    const char* daemon = reply ? dbus_message_get_sender(reply) : nullptr;
    // A browser is made only by a method return that has a sender and carries an object path; any
    // other reply, or none, is an error.
    const bool made = reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN && daemon
        && dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path;
    const int error = made ? 0 : avahiErrorOf(reply ? dbus_message_get_error_name(reply) : nullptr);
    auto found = browsers_.find(id);
    // path and daemon point into the reply, so they are copied or sent on before the reply is
    // unreferenced below.
    if (found == browsers_.end()) {
        if (made)
            sendFree(daemon, path); // freed while the request was on its way
    } else if (made) {
        found->second.daemon = daemon;
        found->second.path = path;
        byObject_.emplace(std::pair(found->second.daemon, found->second.path), id);
        ++held_;
    }
    if (reply)
        dbus_message_unref(reply);
    // Fails only after the reply is released and the bookkeeping is done, since the handler may
    // free browsers or call browse().
    if (found != browsers_.end() && !made)
        fail(id, error);
    // This answer freed a slot, so the next queued request may go out.
    sendWaiting();
}

void AvahiRecordBrowsers::signalled(DBusMessage* message)
{
    const char* daemon = dbus_message_get_sender(message);
    const char* path = dbus_message_get_path(message);
    if (!daemon || !path)
        return;
    // Only the daemon that made the object speaks for it.
    auto found = byObject_.find(std::pair(std::string(daemon), std::string(path)));
    if (found == byObject_.end())
        return;
    const Id id = found->second;
    // Starts as a failure with no data; only the recognised signals below change it, and unknown
    // ones return without calling the handler.
    Event event { AVAHI_BROWSER_FAILURE, {}, 0 };
    if (dbus_message_is_signal(message, browserInterface, "ItemNew")
        || dbus_message_is_signal(message, browserInterface, "ItemRemove")) {
        event.kind
            = dbus_message_is_signal(message, browserInterface, "ItemNew") ? AVAHI_BROWSER_NEW : AVAHI_BROWSER_REMOVE;
        // An ItemNew or ItemRemove whose arguments cannot be read is dropped rather than reported
        // with empty data.
        if (!recordDataOf(message, event.rdata))
            return;
    } else if (dbus_message_is_signal(message, browserInterface, "AllForNow")) {
        event.kind = AVAHI_BROWSER_ALL_FOR_NOW;
    } else if (dbus_message_is_signal(message, browserInterface, "CacheExhausted")) {
        event.kind = AVAHI_BROWSER_CACHE_EXHAUSTED;
    } else if (dbus_message_is_signal(message, browserInterface, "Failure")) {
        const char* name = nullptr;
        // When the error name cannot be read it stays null and avahiErrorOf gives the generic
        // D-Bus error.
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        return fail(id, avahiErrorOf(name));
    } else {
        return;
    }
    // The handler may free this browser, or others.
    auto handler = browsers_.at(id).handler;
    handler(event);
}

// Once set, failed_ stops later sends and Free calls, since the daemon frees a client's objects
// when its connection closes.
void AvahiRecordBrowsers::disconnected()
{
    failed_ = true;
    std::vector<Id> ids;
    ids.reserve(browsers_.size());
    for (const auto& [id, browser] : browsers_) {
        // Only browsers holding an object are failed here; those never sent fail when send() sees
        // failed_.
        if (browser.sent && !browser.path.empty())
            ids.push_back(id);
    }
    // Requests on their way are answered by libdbus with an error of their own.
    for (Id id : ids)
        fail(id, AVAHI_ERR_DISCONNECTED);
}

// Failing an id that was already freed does nothing.
void AvahiRecordBrowsers::fail(Id id, int error)
{
    auto found = browsers_.find(id);
    if (found == browsers_.end())
        return;
    // The handler is copied out before being replaced, so the call below still reaches the owner
    // even though the stored one is now a no-op.
    auto handler = found->second.handler;
    // Heard once: after this, nothing is told until the owner frees it.
    found->second.handler = [](const Event&) {};
    handler(Event { AVAHI_BROWSER_FAILURE, {}, error });
}

void AvahiRecordBrowsers::free(Id id)
{
    auto found = browsers_.find(id);
    if (found == browsers_.end())
        return;
    auto& browser = found->second;
    // A browser holding an object leaves the signal index and the held_ count, and the daemon is
    // asked to free the object while the connection still stands.
    if (!browser.path.empty()) {
        byObject_.erase(std::pair(browser.daemon, browser.path));
        --held_;
        if (!failed_)
            sendFree(browser.daemon, browser.path);
    } else if (!browser.sent) {
        std::erase(waiting_, id);
    }
    browsers_.erase(found);
}

// Fire-and-forget: no reply is asked for, and a failure to build the message is ignored.
void AvahiRecordBrowsers::sendFree(const std::string& daemon, const std::string& path)
{
    // The names come from the bus; they are checked first because libdbus rejects invalid names
    // passed to dbus_message_new_method_call as a caller error.
    if (!dbus_validate_path(path.c_str(), nullptr) || !dbus_validate_bus_name(daemon.c_str(), nullptr))
        return;
    DBusMessage* message = dbus_message_new_method_call(daemon.c_str(), path.c_str(), browserInterface, "Free");
    if (!message)
        return;
    dbus_message_set_no_reply(message, TRUE);
    dbus_connection_send(connection_, message, nullptr);
    dbus_message_unref(message);
}

} // namespace platform
