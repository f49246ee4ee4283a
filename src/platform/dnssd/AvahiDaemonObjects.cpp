/*
 * Creates Avahi record browsers and service resolvers by talking to the daemon directly over a
 * private D-Bus system bus connection, and never blocks on a reply. browse() and resolve() build
 * the method call and hand it to ask(), which queues it under a new id and arms the kick timeout.
 * onKick and sendWaiting then send queued requests as far as holding back and the in-flight cap
 * allow. answered() records the object path the daemon returns, so that signalled() can route
 * later signals by sender and path to the owner's handler. Glue drives libdbus's watches, timeouts
 * and dispatching from the poll's own callbacks, so every handler runs from a poll callback. A
 * failure reaches an owner's handler at most once, whether it comes from a reply, a Failure
 * signal, the daemon leaving the bus or the connection dropping.
 */
#include "platform/dnssd/AvahiDaemonObjects.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <dbus/dbus.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Destination of the create calls; ownerChanged also follows the owners of this name.
constexpr const char* avahiName = "org.freedesktop.Avahi";
constexpr const char* browserInterface = "org.freedesktop.Avahi.RecordBrowser";
constexpr const char* resolverInterface = "org.freedesktop.Avahi.ServiceResolver";

// Maps a D-Bus error name to an Avahi code by exact string comparison over the table. For example,
// DBUS_ERROR_NAME_HAS_NO_OWNER gives AVAHI_ERR_NO_DAEMON, which is what a stopped daemon yields,
// since ask() turns auto-start off.
int avahiErrorOf(const char* dbusName)
{
    static constexpr std::array<std::pair<const char*, int>, 15> known { {
        { "org.freedesktop.Avahi.TooManyObjectsError", AVAHI_ERR_TOO_MANY_OBJECTS },
        { "org.freedesktop.Avahi.TooManyClientsError", AVAHI_ERR_TOO_MANY_CLIENTS },
        { "org.freedesktop.Avahi.TimeoutError", AVAHI_ERR_TIMEOUT },
        { "org.freedesktop.Avahi.NotFoundError", AVAHI_ERR_NOT_FOUND },
        { "org.freedesktop.Avahi.NoNetworkError", AVAHI_ERR_NO_NETWORK },
        { "org.freedesktop.Avahi.InvalidServiceNameError", AVAHI_ERR_INVALID_SERVICE_NAME },
        { "org.freedesktop.Avahi.InvalidServiceTypeError", AVAHI_ERR_INVALID_SERVICE_TYPE },
        { "org.freedesktop.Avahi.InvalidDomainNameError", AVAHI_ERR_INVALID_DOMAIN_NAME },
        { "org.freedesktop.Avahi.InvalidInterfaceIndexError", AVAHI_ERR_INVALID_INTERFACE },
        { "org.freedesktop.Avahi.InvalidProtocolError", AVAHI_ERR_INVALID_PROTOCOL },
        { DBUS_ERROR_NO_REPLY, AVAHI_ERR_TIMEOUT },
        { DBUS_ERROR_TIMEOUT, AVAHI_ERR_TIMEOUT },
        { DBUS_ERROR_SERVICE_UNKNOWN, AVAHI_ERR_NO_DAEMON },
        { DBUS_ERROR_NAME_HAS_NO_OWNER, AVAHI_ERR_NO_DAEMON },
        { DBUS_ERROR_DISCONNECTED, AVAHI_ERR_DISCONNECTED },
    } };
    // Null arrives when there was no reply at all, or when a Failure signal carried no string;
    // like any unknown name, it gives the generic AVAHI_ERR_DBUS_ERROR.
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
    // Each of the five leading arguments must have its type and be followed by another.
    // dbus_message_iter_next is false at the last argument, so this also proves that a sixth
    // argument, the data, exists.
    for (int type : { DBUS_TYPE_INT32, DBUS_TYPE_INT32, DBUS_TYPE_STRING, DBUS_TYPE_UINT16, DBUS_TYPE_UINT16 }) {
        if (dbus_message_iter_get_arg_type(&it) != type || !dbus_message_iter_next(&it))
            return false;
    }
    // The data must be an array of bytes ("ay"); any other form drops the signal in
    // browserSignalled.
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY
        || dbus_message_iter_get_element_type(&it) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&it, &bytes);
    const std::uint8_t* data = nullptr;
    int size = 0;
    // The pointer goes into the message's own buffer, so `rdata` is valid only while the signal is
    // being handled.
    dbus_message_iter_get_fixed_array(&bytes, &data, &size);
    // An empty array gives an empty span rather than a null pointer with a size.
    rdata = size > 0 && data ? std::span<const std::uint8_t>(data, std::size_t(size)) : std::span<const std::uint8_t>();
    return true;
}

// The error a Failure signal names.
int failureOf(DBusMessage* message)
{
    const char* name = nullptr;
    // On a malformed signal `name` stays null, which maps to AVAHI_ERR_DBUS_ERROR.
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return avahiErrorOf(name);
}

// A resolver's Found signal (interface, protocol, name, type, domain, host, address protocol,
// address, port, TXT, flags); false when the signal does not have that form or names no
// address.
bool resolvedOf(DBusMessage* message, AvahiDaemonObjects::Resolved& resolved)
{
    dbus_int32_t interface = 0, protocol = 0, addressProtocol = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr, *address = nullptr;
    dbus_uint16_t port = 0;
    DBusMessageIter it;
    if (!dbus_message_iter_init(message, &it))
        return false;
    // Reads one basic argument only when its type matches, then steps on. The trailing TXT and
    // flags are never read, and name, type and domain are only checked for their type.
    const auto take = [&it](int type, void* value) {
        if (dbus_message_iter_get_arg_type(&it) != type)
            return false;
        dbus_message_iter_get_basic(&it, value);
        dbus_message_iter_next(&it);
        return true;
    };
    if (!take(DBUS_TYPE_INT32, &interface) || !take(DBUS_TYPE_INT32, &protocol) || !take(DBUS_TYPE_STRING, &name)
        || !take(DBUS_TYPE_STRING, &type) || !take(DBUS_TYPE_STRING, &domain) || !take(DBUS_TYPE_STRING, &host)
        || !take(DBUS_TYPE_INT32, &addressProtocol) || !take(DBUS_TYPE_STRING, &address)
        || !take(DBUS_TYPE_UINT16, &port))
        return false;
    // The address comes as text in the address protocol's family; text that does not parse makes
    // resolverSignalled fail the resolver with AVAHI_ERR_INVALID_PACKET.
    if (!avahi_address_parse(address, AvahiProtocol(addressProtocol), &resolved.address))
        return false;
    resolved.interface = interface;
    resolved.protocol = protocol;
    resolved.host = host;
    resolved.port = port;
    return true;
}

} // namespace

// Runs libdbus's I/O on the Avahi poll: its watches and timeouts become the poll's, and the
// messages that came in are dispatched from a callback of the poll's own, some at a time.
class AvahiDaemonObjects::Glue {
public:
    // Only stores the pointers; nothing touches the connection until install().
    Glue(const AvahiPoll* poll, DBusConnection* connection)
        : poll_(poll)
        , connection_(connection)
    {
    }
    ~Glue()
    {
        // The status function goes first, so that no onStatus call can update dispatch_ after it
        // is freed below.
        dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
        // Frees the poll's watches and timeouts through remove().
        dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (dispatch_)
            poll_->timeout_free(dispatch_);
    }
    Glue(const Glue&) = delete;
    Glue& operator=(const Glue&) = delete;

    bool install()
    {
        // Created disarmed (a null time); onStatus arms it whenever libdbus has messages to
        // dispatch.
        dispatch_ = poll_->timeout_new(poll_, nullptr, &Glue::onDispatch, this);
        if (!dispatch_)
            return false;
        // On failure connect() drops the whole object, and this destructor removes whatever had
        // been installed.
        if (!dbus_connection_set_watch_functions(
                connection_, &Glue::addWatch, &Glue::removeWatch, &Glue::toggleWatch, this, nullptr)
            || !dbus_connection_set_timeout_functions(
                connection_, &Glue::addTimeout, &Glue::removeTimeout, &Glue::toggleTimeout, this, nullptr))
            return false;
        dbus_connection_set_dispatch_status_function(connection_, &Glue::onStatus, this, nullptr);
        // The status function is only called on a change, so messages queued before it was set
        // need this one call to be dispatched.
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

    // Error and hang-up are always asked for, whatever libdbus wants.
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
        // The DBusWatch itself is the poll watch's data, so onWatch hands events straight back to
        // libdbus.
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
    static dbus_bool_t addWatch(DBusWatch* dbusWatch, void* self)
    {
        // libdbus calls the free function when the watch goes or its data is replaced, so each
        // Watch lives exactly as long as its DBusWatch.
        dbus_watch_set_data(
            dbusWatch, new Watch { static_cast<Glue*>(self) }, [](void* p) { delete static_cast<Watch*>(p); });
        update(dbusWatch);
        // False tells libdbus that an enabled watch could not be put on the poll; a disabled one
        // needs no poll watch.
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

    // A disabled timeout has no poll timeout. An enabled one is due its interval from now, and a
    // toggle restarts that interval.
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
        // The interval is in milliseconds: for 25000, the poll timeout falls due 25 s after this
        // call.
        avahi_elapse_time(&due, unsigned(dbus_timeout_get_interval(dbusTimeout)), 0);
        if (data->timeout)
            poll->timeout_update(data->timeout, &due);
        else
            data->timeout = poll->timeout_new(poll, &due, &onTimeout, dbusTimeout);
    }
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

    static void onStatus(DBusConnection*, DBusDispatchStatus status, void* self)
    {
        auto* glue = static_cast<Glue*>(self);
        // Only queued messages matter here; the dispatching itself is left to onDispatch, a later
        // turn of the poll, rather than done inside this call.
        if (status != DBUS_DISPATCH_DATA_REMAINS)
            return;
        struct timeval now;
        avahi_elapse_time(&now, 0, 0);
        glue->poll_->timeout_update(glue->dispatch_, &now);
    }
    static void onDispatch(AvahiTimeout*, void* self)
    {
        auto* glue = static_cast<Glue*>(self);
        // Disarmed first, then armed again below only when a full batch still left messages. With
        // 100 queued, 64 are dispatched now and the other 36 on the next turn.
        glue->poll_->timeout_update(glue->dispatch_, nullptr);
        for (int i = 0; i < dispatchBatch; ++i) {
            if (dbus_connection_dispatch(glue->connection_) != DBUS_DISPATCH_DATA_REMAINS)
                return;
        }
        onStatus(glue->connection_, DBUS_DISPATCH_DATA_REMAINS, glue);
    }

    const AvahiPoll* poll_;
    DBusConnection* connection_;
    AvahiTimeout* dispatch_ = nullptr;
};

void AvahiDaemonObjects::MessageUnref::operator()(DBusMessage* message) const
{
    dbus_message_unref(message);
}

std::unique_ptr<AvahiDaemonObjects> AvahiDaemonObjects::connect(const AvahiPoll* poll, std::string& error)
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
    // libdbus's bus connections exit the process on disconnect by default; turned off, a lost bus
    // only reaches disconnected().
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<AvahiDaemonObjects> made(new AvahiDaemonObjects(poll, connection));
    // The kick timeout starts disarmed; ask() and holdingBack() set when it fires.
    made->kick_ = poll->timeout_new(poll, nullptr, &AvahiDaemonObjects::onKick, made.get());
    // On any failure `made` is destroyed on return, which frees the kick timeout, removes the glue
    // and closes the connection.
    if (!made->kick_ || !made->glue_->install()
        || !dbus_connection_add_filter(
            connection,
            [](DBusConnection*, DBusMessage* message, void* self) {
                auto* objects = static_cast<AvahiDaemonObjects*>(self);
                // libdbus emits this local signal itself when the connection drops.
                if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                    objects->disconnected();
                    return DBUS_HANDLER_RESULT_HANDLED;
                }
                if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
                    objects->ownerChanged(message);
                    // Not claimed, so that other filters and handlers on the connection still see
                    // it.
                    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
                }
                // Every signal of the two interfaces is taken here; those of objects not made
                // through this connection are dropped in signalled().
                if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL
                    && (dbus_message_has_interface(message, browserInterface)
                        || dbus_message_has_interface(message, resolverInterface))) {
                    objects->signalled(message);
                    return DBUS_HANDLER_RESULT_HANDLED;
                }
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            },
            made.get(), nullptr)) {
        error = "D-Bus connection could not be watched";
        return nullptr;
    }
    // Sent without waiting for the bus's answer.
    dbus_bus_add_match(connection,
        "type='signal',sender='org.freedesktop.Avahi',interface='org.freedesktop.Avahi.RecordBrowser'", nullptr);
    dbus_bus_add_match(connection,
        "type='signal',sender='org.freedesktop.Avahi',interface='org.freedesktop.Avahi.ServiceResolver'", nullptr);
    // A daemon that goes away takes its objects with it: a resolver it made never answers.
    dbus_bus_add_match(connection,
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.freedesktop.Avahi'",
        nullptr);
    return made;
}

AvahiDaemonObjects::AvahiDaemonObjects(const AvahiPoll* poll, DBusConnection* connection)
    : poll_(poll)
    , connection_(connection)
    , glue_(std::make_unique<Glue>(poll, connection))
{
}

// Pending calls are cancelled first, so that onAnswer can never run on a freed object. The glue
// goes before the connection closes.
AvahiDaemonObjects::~AvahiDaemonObjects()
{
    // The daemon frees a client's objects when its connection closes.
    for (auto& [call, inFlight] : inFlight_) {
        dbus_pending_call_cancel(call);
        dbus_pending_call_unref(call);
    }
    inFlight_.clear();
    if (kick_)
        poll_->timeout_free(kick_);
    glue_.reset();
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

// Asks for a RecordBrowserNew of class IN and the given type. A message that cannot be built still
// gets an id, and it fails later in send() with AVAHI_ERR_NO_MEMORY, after the caller has the id.
AvahiDaemonObjects::Id AvahiDaemonObjects::browse(
    AvahiIfIndex interface, AvahiProtocol protocol, const std::string& name, std::uint16_t type, Handler handler)
{
    DBusMessage* request
        = dbus_message_new_method_call(avahiName, "/", "org.freedesktop.Avahi.Server", "RecordBrowserNew");
    const dbus_int32_t dbusInterface = interface;
    const dbus_int32_t dbusProtocol = protocol;
    const char* dbusName = name.c_str();
    const dbus_uint16_t clazz = AVAHI_DNS_CLASS_IN;
    const dbus_uint16_t dbusType = type;
    const dbus_uint32_t flags = 0;
    if (request
        && !dbus_message_append_args(request, DBUS_TYPE_INT32, &dbusInterface, DBUS_TYPE_INT32, &dbusProtocol,
            DBUS_TYPE_STRING, &dbusName, DBUS_TYPE_UINT16, &clazz, DBUS_TYPE_UINT16, &dbusType, DBUS_TYPE_UINT32,
            &flags, DBUS_TYPE_INVALID)) {
        dbus_message_unref(request);
        request = nullptr;
    }
    // No resolve handler: a set onEvent is what marks the entry as a browser in signalled() and
    // fail().
    return ask(request, browserInterface, std::move(handler), nullptr);
}

// Asks for a ServiceResolverNew. resolvedOf never reads the TXT, and AVAHI_LOOKUP_NO_TXT asks the
// daemon not to look it up.
AvahiDaemonObjects::Id AvahiDaemonObjects::resolve(AvahiIfIndex interface, AvahiProtocol protocol,
    const std::string& name, const std::string& type, const std::string& domain, ResolveHandler handler)
{
    DBusMessage* request
        = dbus_message_new_method_call(avahiName, "/", "org.freedesktop.Avahi.Server", "ServiceResolverNew");
    const dbus_int32_t dbusInterface = interface;
    const dbus_int32_t dbusProtocol = protocol;
    const char* dbusName = name.c_str();
    const char* dbusType = type.c_str();
    const char* dbusDomain = domain.c_str();
    const dbus_uint32_t flags = AVAHI_LOOKUP_NO_TXT;
    if (request
        && !dbus_message_append_args(request, DBUS_TYPE_INT32, &dbusInterface, DBUS_TYPE_INT32, &dbusProtocol,
            DBUS_TYPE_STRING, &dbusName, DBUS_TYPE_STRING, &dbusType, DBUS_TYPE_STRING, &dbusDomain, DBUS_TYPE_INT32,
            &dbusProtocol, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)) {
        dbus_message_unref(request);
        request = nullptr;
    }
    return ask(request, resolverInterface, nullptr, std::move(handler));
}

// The id comes from nextId_, and the entry starts unsent with no daemon or path. It is queued in
// waiting_, and the kick is armed for now.
AvahiDaemonObjects::Id AvahiDaemonObjects::ask(
    DBusMessage* request, const char* interface, Handler onEvent, ResolveHandler onResolved)
{
    const Id id = nextId_++;
    if (request) {
        // A daemon that is not running is not started for us: that is the system's to decide.
        dbus_message_set_auto_start(request, FALSE);
    }
    objects_.emplace(id,
        Object { std::unique_ptr<DBusMessage, MessageUnref>(request), interface, std::move(onEvent),
            std::move(onResolved), false, {}, {} });
    waiting_.push_back(id);
    // Sent from a callback of its own, so that the caller has the id before any answer.
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    poll_->timeout_update(kick_, &now);
    return id;
}

// Disarmed first; holdingBack() may arm it again for when the hold runs out.
void AvahiDaemonObjects::onKick(AvahiTimeout*, void* self)
{
    auto* objects = static_cast<AvahiDaemonObjects*>(self);
    objects->poll_->timeout_update(objects->kick_, nullptr);
    objects->sendWaiting();
}

// At most maxInFlight requests are awaiting answers; the rest wait until answered() frees a slot
// and calls here again.
void AvahiDaemonObjects::sendWaiting()
{
    if (holdingBack())
        return;
    while (!waiting_.empty() && inFlight_.size() < maxInFlight) {
        const Id id = waiting_.front();
        waiting_.pop_front();
        // Ids freed while waiting are no longer in objects_ and are skipped.
        if (auto found = objects_.find(id); found != objects_.end())
            send(id, found->second);
    }
}

void AvahiDaemonObjects::send(Id id, Object& object)
{
    // Marked sent before anything can fail, so that free() and disconnected() treat it as past the
    // queue.
    object.sent = true;
    auto request = std::move(object.request);
    // After a disconnect nothing is sent; the owner hears AVAHI_ERR_DISCONNECTED through fail(),
    // whose handler may free this entry, hence the immediate return.
    if (failed_)
        return fail(id, AVAHI_ERR_DISCONNECTED);
    DBusPendingCall* call = nullptr;
    if (!request || !dbus_connection_send_with_reply(connection_, request.get(), &call, DBUS_TIMEOUT_USE_DEFAULT)
        || !call)
        return fail(id, AVAHI_ERR_NO_MEMORY);
    // The entry must exist before the notify is set: answered() looks the call up there, and on a
    // closed connection it runs inside set_notify.
    inFlight_.emplace(call, InFlight { id, object.interface });
    // A call on a connection that has just closed is answered at once, inside this.
    dbus_pending_call_set_notify(call, &AvahiDaemonObjects::onAnswer, this, nullptr);
}

void AvahiDaemonObjects::onAnswer(DBusPendingCall* call, void* self)
{
    static_cast<AvahiDaemonObjects*>(self)->answered(call);
}

// An unknown call is ignored. A reply counts as made only when it is a method return from a named
// sender with an object path; any other reply, or none, is turned into an error code.
void AvahiDaemonObjects::answered(DBusPendingCall* call)
{
    auto inFlight = inFlight_.find(call);
    if (inFlight == inFlight_.end())
        return;
    // Copied out, since the erase on the next line ends the entry.
    const auto [id, interface] = inFlight->second;
    inFlight_.erase(inFlight);
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    dbus_pending_call_unref(call);
    const char* path = nullptr;
    // The sender is the daemon's unique bus name; only signals from that name are taken for this
    // object later.
    const char* daemon = reply ? dbus_message_get_sender(reply) : nullptr;
    const bool made = reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN && daemon
        && dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path;
    const int error = made ? 0 : avahiErrorOf(reply ? dbus_message_get_error_name(reply) : nullptr);
    auto found = objects_.find(id);
    if (found == objects_.end()) {
        if (made)
            sendFree(daemon, path, interface); // freed while the request was on its way
    } else if (made) {
        found->second.daemon = daemon;
        found->second.path = path;
        // Keyed by the strings stored in the entry, since `daemon` and `path` point into the reply
        // released below.
        byObject_.emplace(std::pair(found->second.daemon, found->second.path), id);
        ++held_;
    }
    if (reply)
        dbus_message_unref(reply);
    // Told only after the reply is released, since the handler may free this entry or others.
    if (found != objects_.end() && !made)
        fail(id, error);
    sendWaiting();
    tellIfIdle();
}

// Whether what waits is held back still; if so, it is sent at the latest when it has waited
// for the limit.
bool AvahiDaemonObjects::holdingBack()
{
    if (!holdBack_ || waiting_.empty() || !holdBack_()) {
        heldSince_ = {};
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // A zero time point means no hold is running.
    if (heldSince_ == std::chrono::steady_clock::time_point {})
        heldSince_ = now;
    const auto left = heldSince_ + holdLimit_ - now;
    if (left <= std::chrono::steady_clock::duration::zero())
        return false;
    struct timeval due;
    // The rest is rounded up, so the kick never comes a fraction early. With a 1000 ms limit and a
    // hold started 400 ms ago, the kick falls due in 600 ms.
    avahi_elapse_time(&due, unsigned(std::chrono::ceil<std::chrono::milliseconds>(left).count()), 0);
    poll_->timeout_update(kick_, &due);
    return true;
}

void AvahiDaemonObjects::tellIfIdle()
{
    // Checked after every answer and every free().
    if (idle_ && !busy()) {
        auto idle = idle_; // it may replace itself
        idle();
    }
}

void AvahiDaemonObjects::signalled(DBusMessage* message)
{
    const char* daemon = dbus_message_get_sender(message);
    const char* path = dbus_message_get_path(message);
    // The filter already matched the interface; what follows needs the sender and path as well.
    if (!daemon || !path)
        return;
    // Only the daemon that made the object speaks for it, and only as what it is.
    auto found = byObject_.find(std::pair(std::string(daemon), std::string(path)));
    if (found == byObject_.end())
        return;
    const Id id = found->second;
    const auto& object = objects_.at(id);
    // A signal of the other interface on a known path is ignored.
    if (!dbus_message_has_interface(message, object.interface))
        return;
    // fail() swaps a handler for a no-op, never null, so a failed browser still takes this branch.
    if (object.onEvent)
        return browserSignalled(id, message);
    resolverSignalled(id, message);
}

void AvahiDaemonObjects::browserSignalled(Id id, DBusMessage* message)
{
    // The failure kind is only a start value; each branch that goes on sets its own kind.
    Event event { AVAHI_BROWSER_FAILURE, {}, 0 };
    if (dbus_message_is_signal(message, browserInterface, "ItemNew")
        || dbus_message_is_signal(message, browserInterface, "ItemRemove")) {
        event.kind
            = dbus_message_is_signal(message, browserInterface, "ItemNew") ? AVAHI_BROWSER_NEW : AVAHI_BROWSER_REMOVE;
        // A malformed ItemNew or ItemRemove is dropped, and the browser keeps running.
        if (!recordDataOf(message, event.rdata))
            return;
    } else if (dbus_message_is_signal(message, browserInterface, "AllForNow")) {
        event.kind = AVAHI_BROWSER_ALL_FOR_NOW;
    } else if (dbus_message_is_signal(message, browserInterface, "CacheExhausted")) {
        event.kind = AVAHI_BROWSER_CACHE_EXHAUSTED;
    } else if (dbus_message_is_signal(message, browserInterface, "Failure")) {
        return fail(id, failureOf(message));
    } else {
        return;
    }
    // The handler may free this browser, or others.
    auto handler = objects_.at(id).onEvent;
    handler(event);
}

void AvahiDaemonObjects::resolverSignalled(Id id, DBusMessage* message)
{
    // A Found that cannot be parsed fails the resolver like a Failure does.
    if (dbus_message_is_signal(message, resolverInterface, "Failure"))
        return fail(id, failureOf(message));
    if (!dbus_message_is_signal(message, resolverInterface, "Found"))
        return;
    Resolved resolved {};
    if (!resolvedOf(message, resolved))
        return fail(id, AVAHI_ERR_INVALID_PACKET);
    auto& object = objects_.at(id);
    // Told once: after this, nothing is told until the owner frees it.
    auto handler = std::exchange(object.onResolved, [](const Resolved*, int) {});
    handler(&resolved, 0);
}

void AvahiDaemonObjects::ownerChanged(DBusMessage* message)
{
    // The signal's arguments are the name, old owner and new owner; an empty old owner means the
    // name just gained an owner and nothing was lost.
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
            &newOwner, DBUS_TYPE_INVALID)
        || std::strcmp(name, avahiName) != 0 || !*oldOwner)
        return;
    const std::string gone = oldOwner;
    // Ids are collected first, since forget() erases from byObject_.
    std::vector<Id> ids;
    for (const auto& [object, id] : byObject_) {
        if (object.first == gone)
            ids.push_back(id);
    }
    for (Id id : ids) {
        // Forgotten before being failed: the daemon that made the objects is gone, so free() must
        // send it no Free.
        if (auto found = objects_.find(id); found != objects_.end())
            forget(found->second);
        fail(id, AVAHI_ERR_DISCONNECTED);
    }
}

void AvahiDaemonObjects::disconnected()
{
    // From here send() fails everything at once, and free() sends no Free.
    failed_ = true;
    std::vector<Id> ids;
    ids.reserve(objects_.size());
    for (const auto& [id, object] : objects_) {
        // Only objects the daemon actually made are failed here; unsent ones fail in send()
        // because of failed_.
        if (object.sent && !object.path.empty())
            ids.push_back(id);
    }
    // Requests on their way are answered by libdbus with an error of their own.
    for (Id id : ids)
        fail(id, AVAHI_ERR_DISCONNECTED);
}

// The daemon's object is gone (or going): it is no longer ours to free.
void AvahiDaemonObjects::forget(Object& object)
{
    // No path means nothing is held, so forgetting twice is harmless.
    if (object.path.empty())
        return;
    byObject_.erase(std::pair(object.daemon, object.path));
    // Balances the increment in answered().
    --held_;
    object.daemon.clear();
    object.path.clear();
}

// An unknown id is ignored. The handler is swapped for a no-op, so later signals and fails reach
// nothing, and it is called through the taken copy, so it may free the entry.
void AvahiDaemonObjects::fail(Id id, int error)
{
    auto found = objects_.find(id);
    if (found == objects_.end())
        return;
    auto& object = found->second;
    // Heard once: after this, nothing is told until the owner frees it.
    if (object.onEvent) {
        auto handler = std::exchange(object.onEvent, [](const Event&) {});
        handler(Event { AVAHI_BROWSER_FAILURE, {}, error });
    } else if (object.onResolved) {
        auto handler = std::exchange(object.onResolved, [](const Resolved*, int) {});
        handler(nullptr, error);
    }
}

// Three cases. For a held object the entry is forgotten and a Free is sent unless the connection
// has failed. An unsent request is taken off waiting_. A request in flight just loses its entry,
// and answered() frees the daemon's object once the reply comes.
void AvahiDaemonObjects::free(Id id)
{
    auto found = objects_.find(id);
    if (found == objects_.end())
        return;
    auto& object = found->second;
    if (!object.path.empty()) {
        // Copied, since forget() clears both.
        const auto daemon = object.daemon;
        const auto path = object.path;
        forget(object);
        if (!failed_)
            sendFree(daemon, path, object.interface);
    } else if (!object.sent) {
        std::erase(waiting_, id);
    }
    objects_.erase(found);
    tellIfIdle();
}

void AvahiDaemonObjects::sendFree(const std::string& daemon, const std::string& path, const char* interface)
{
    // Checked with libdbus's validators before a message is built from them; an invalid one means
    // no Free is sent.
    if (!dbus_validate_path(path.c_str(), nullptr) || !dbus_validate_bus_name(daemon.c_str(), nullptr))
        return;
    // Addressed to the unique name that made the object, so it reaches that daemon even when the
    // Avahi name has a new owner.
    DBusMessage* message = dbus_message_new_method_call(daemon.c_str(), path.c_str(), interface, "Free");
    if (!message)
        return;
    // No answer is asked for or awaited.
    dbus_message_set_no_reply(message, TRUE);
    dbus_connection_send(connection_, message, nullptr);
    dbus_message_unref(message);
}

} // namespace platform
