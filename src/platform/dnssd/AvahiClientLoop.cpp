#include "platform/dnssd/AvahiClientLoop.h"

#include "platform/dnssd/AvahiDaemonObjects.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace platform {

class AvahiClientLoop::Wakeup {
public:
    Wakeup()
        : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("Avahi poll wake-up could not be created");
    }
    ~Wakeup() { close(fd_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int fd() const noexcept { return fd_; }
    void ring() const noexcept
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(fd_, &one, sizeof one);
    }
    void drain() const noexcept
    {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

void AvahiClientLoop::PollDeleter::operator()(AvahiThreadedPoll* poll) const
{
    avahi_threaded_poll_free(poll);
}
void AvahiClientLoop::ClientDeleter::operator()(AvahiClient* client) const
{
    avahi_client_free(client);
}

AvahiClientLoop::AvahiClientLoop(Options options)
    : options_(options)
{
}

std::shared_ptr<AvahiClientLoop> AvahiClientLoop::create(Options options)
{
    std::shared_ptr<AvahiClientLoop> loop(new AvahiClientLoop(options), &AvahiClientLoop::end);
    loop->wakeup_ = std::make_unique<Wakeup>();
    loop->poll_.reset(avahi_threaded_poll_new());
    if (!loop->poll_)
        throw std::runtime_error("Avahi poll thread could not be created");
    const AvahiPoll* api = avahi_threaded_poll_get(loop->poll_.get());
    loop->timeout_ = api->timeout_new(api, nullptr, &AvahiClientLoop::onTimeout, loop.get());
    if (!loop->timeout_)
        throw std::runtime_error("Avahi poll timer could not be created");
    if (!api->watch_new(api, loop->wakeup_->fd(), AVAHI_WATCH_IN, &AvahiClientLoop::onWakeup, loop.get()))
        throw std::runtime_error("Avahi poll wake-up could not be watched");
    if (avahi_threaded_poll_start(loop->poll_.get()) < 0)
        throw std::runtime_error("Avahi poll thread could not be started");
    loop->started_ = true;
    return loop;
}

void AvahiClientLoop::end(AvahiClientLoop* loop) noexcept
{
    if (!loop->started_) {
        delete loop;
        return;
    }
    loop->ending_ = true;
    loop->wakeup_->ring();
    if (loop->closedWithin(loop->options_.closeWait)) {
        avahi_threaded_poll_stop(loop->poll_.get()); // returns at once: the thread is past its last callback
        delete loop;
        return;
    }
    // Left to the poll thread (see the class comment). What the loop holds is kept on purpose,
    // and the leak checker is told so.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(loop);
#endif
}

bool AvahiClientLoop::closedWithin(std::chrono::milliseconds limit)
{
    std::unique_lock lock(closeMutex_);
    // The poll thread itself cannot wait for itself: it closes down once the callback it is
    // in returns.
    if (!onPollThread() && closeChanged_.wait_for(lock, limit, [this] { return close_ == Close::closed; }))
        return true;
    close_ = Close::leftToPollThread;
    return false;
}

AvahiClientLoop::~AvahiClientLoop()
{
    poll_.reset(); // frees timeout_ and the wake-up watch with it
}

bool AvahiClientLoop::closeDownIfEnding()
{
    if (!ending_)
        return false;
    if (std::exchange(closing_, true))
        return true; // the poll ends after the callback that closed down
    // Whatever still waits on a client hears that it has closed. The work still queued lives
    // on until then: it may hold those that are told.
    for (auto& [channel, connection] : connections_) {
        tellFailed(*connection, "Avahi client closed");
        connection->client.reset();
    }
    daemonObjects_.clear();
    deferred_.clear();
    {
        std::lock_guard lock(postedMutex_);
        posted_.clear();
    }
    avahi_threaded_poll_quit(poll_.get());
    std::lock_guard lock(closeMutex_);
    if (close_ == Close::leftToPollThread) {
        // Nobody joins this thread: it goes when it returns.
        pthread_detach(pthread_self());
        return true;
    }
    close_ = Close::closed;
    closeChanged_.notify_all();
    return true;
}

void AvahiClientLoop::post(std::function<void()> work)
{
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    wakeup_->ring();
}

void AvahiClientLoop::onWakeup(AvahiWatch*, int, AvahiWatchEvent, void* self)
{
    auto* loop = static_cast<AvahiClientLoop*>(self);
    loop->pollThread_.store(std::this_thread::get_id());
    loop->runPosted();
}

void AvahiClientLoop::runPosted()
{
    wakeup_->drain();
    if (closeDownIfEnding())
        return;
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(postedMutex_);
        batch.swap(posted_);
    }
    for (auto& work : batch) {
        if (ending_)
            break;
        work();
    }
    closeDownIfEnding(); // while the rest of the batch still holds what it holds
}

bool AvahiClientLoop::isRunning(AvahiClient* client)
{
    switch (avahi_client_get_state(client)) {
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_COLLISION:
        return true;
    default:
        return false;
    }
}

AvahiClient* AvahiClientLoop::client(const std::string& channel, std::string& error)
{
    auto& slot = connections_[channel];
    if (!slot) {
        slot = std::make_unique<Connection>();
        slot->loop = this;
    }
    auto& connection = *slot;
    if (connection.client && avahi_client_get_state(connection.client.get()) == AVAHI_CLIENT_FAILURE)
        dropFailedClient(connection);
    if (connection.client)
        return connection.client.get();
    int code = 0;
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL,
        &AvahiClientLoop::onClientState, &connection, &code);
    if (!made) {
        error = avahi_strerror(code);
        return nullptr;
    }
    connection.client.reset(made);
    return made;
}

std::shared_ptr<AvahiDaemonObjects> AvahiClientLoop::daemonObjects(
    const std::string& channel, std::string& error, Turn turn)
{
    auto& slot = daemonObjects_[channel];
    if (slot.objects && !slot.objects->failed())
        return slot.objects;
    slot = { AvahiDaemonObjects::connect(avahi_threaded_poll_get(poll_.get()), error), turn };
    if (!slot.objects)
        return nullptr;
    if (turn == Turn::later)
        slot.objects->holdBackWhile([this] { return anyBusy(Turn::first); }, options_.laterTurnWait);
    else
        slot.objects->setIdleHandler([this] { resume(Turn::later); });
    return slot.objects;
}

bool AvahiClientLoop::anyBusy(Turn turn) const
{
    return std::any_of(daemonObjects_.begin(), daemonObjects_.end(), [turn](const auto& entry) {
        return entry.second.turn == turn && entry.second.objects && entry.second.objects->busy();
    });
}

void AvahiClientLoop::resume(Turn turn)
{
    for (auto& [channel, entry] : daemonObjects_) {
        if (entry.turn == turn && entry.objects)
            entry.objects->resume();
    }
}

void AvahiClientLoop::onClientState(AvahiClient* client, AvahiClientState state, void* data)
{
    auto& connection = *static_cast<Connection*>(data);
    auto* loop = connection.loop;
    // Called inside avahi_client_new as well, before the client is ours: its state is read
    // there once it returns.
    if (client != connection.client.get())
        return;
    if (state == AVAHI_CLIENT_FAILURE) {
        // A client must not be freed inside its own callback.
        loop->defer(loop, [loop, &connection, client] {
            if (connection.client.get() == client)
                loop->dropFailedClient(connection);
        });
    } else if (isRunning(client)) {
        loop->defer(loop, [loop, &connection, client] {
            if (connection.client.get() == client && isRunning(client))
                loop->tellRunning(connection);
        });
    }
}

void AvahiClientLoop::dropFailedClient(Connection& connection)
{
    tellFailed(connection, avahi_strerror(avahi_client_errno(connection.client.get())));
    connection.client.reset();
}

// Every listener is told once (and, of a failure, dropped); one that is removed meanwhile
// (its owner gone while another listener was told) is skipped.
void AvahiClientLoop::tellFailed(Connection& connection, const std::string& error)
{
    tell(std::exchange(connection.listeners, {}), [&](Listener& listener) { listener.clientFailed(error); });
}

void AvahiClientLoop::tellRunning(Connection& connection)
{
    tell(connection.listeners, [](Listener& listener) { listener.clientRunning(); });
}

void AvahiClientLoop::tell(std::vector<Listener*> listeners, const std::function<void(Listener&)>& message)
{
    tellings_.push_back(&listeners);
    while (!listeners.empty()) {
        auto* listener = listeners.front();
        listeners.erase(listeners.begin());
        message(*listener);
    }
    std::erase(tellings_, &listeners);
}

void AvahiClientLoop::addListener(const std::string& channel, Listener* listener)
{
    auto& slot = connections_[channel];
    if (!slot) {
        slot = std::make_unique<Connection>();
        slot->loop = this;
    }
    if (std::find(slot->listeners.begin(), slot->listeners.end(), listener) == slot->listeners.end())
        slot->listeners.push_back(listener);
}

void AvahiClientLoop::removeListener(Listener* listener)
{
    for (auto& [channel, connection] : connections_)
        std::erase(connection->listeners, listener);
    for (auto* listeners : tellings_)
        std::erase(*listeners, listener);
}

void AvahiClientLoop::defer(const void* owner, std::function<void()> work, std::chrono::milliseconds delay)
{
    deferred_.push_back({ owner, std::chrono::steady_clock::now() + delay, std::move(work) });
    armTimeout();
}

void AvahiClientLoop::cancelDeferred(const void* owner)
{
    std::erase_if(deferred_, [owner](const Deferred& d) { return d.owner == owner; });
    for (auto& item : running_) {
        if (item.owner == owner)
            item.work = nullptr;
    }
    armTimeout();
}

void AvahiClientLoop::armTimeout()
{
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    if (deferred_.empty()) {
        api->timeout_update(timeout_, nullptr);
        return;
    }
    auto next = std::min_element(deferred_.begin(), deferred_.end(), [](const Deferred& a, const Deferred& b) {
        return a.due < b.due;
    })->due;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    struct timeval when;
    avahi_elapse_time(&when, unsigned(std::max<long long>(0, wait.count())), 0);
    api->timeout_update(timeout_, &when);
}

void AvahiClientLoop::onTimeout(AvahiTimeout*, void* self)
{
    auto* loop = static_cast<AvahiClientLoop*>(self);
    loop->pollThread_.store(std::this_thread::get_id());
    loop->runDue();
}

void AvahiClientLoop::runDue()
{
    // Avahi's poll runs one callback per turn, and a timeout that is due before any watch:
    // while deferred work keeps coming due (a thousand followers made a batch at a time), the
    // wake-up watch would never run, and work posted meanwhile (an address lookup waited for
    // under a connect limit) would wait for all of it. Posted work comes first here.
    runPosted();
    if (closing_)
        return;
    // Runs what is due now, in the order it was deferred; work deferred meanwhile waits for
    // the next turn, so a callback that keeps deferring cannot starve the daemon's messages.
    auto now = std::chrono::steady_clock::now();
    auto notDue
        = std::stable_partition(deferred_.begin(), deferred_.end(), [now](const Deferred& d) { return d.due <= now; });
    running_.assign(std::make_move_iterator(deferred_.begin()), std::make_move_iterator(notDue));
    deferred_.erase(deferred_.begin(), notDue);
    for (std::size_t i = 0; i < running_.size() && !ending_; ++i) {
        // An earlier item of this turn may have cancelled it (cancelDeferred empties it).
        auto work = std::move(running_[i].work);
        if (work)
            work();
    }
    const bool closed = closeDownIfEnding(); // while the rest of the turn still holds what it holds
    running_.clear();
    if (!closed)
        armTimeout();
}

} // namespace platform
