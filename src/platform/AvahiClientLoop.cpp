#include "platform/AvahiClientLoop.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace platform {

void AvahiClientLoop::PollDeleter::operator()(AvahiThreadedPoll* poll) const
{
    avahi_threaded_poll_free(poll);
}
void AvahiClientLoop::ClientDeleter::operator()(AvahiClient* client) const
{
    avahi_client_free(client);
}

AvahiClientLoop::Lock::Lock(AvahiClientLoop& loop)
    : loop_(loop.onPollThread() ? nullptr : &loop)
{
    if (loop_)
        avahi_threaded_poll_lock(loop_->poll_.get());
}

AvahiClientLoop::Lock::~Lock()
{
    if (loop_)
        avahi_threaded_poll_unlock(loop_->poll_.get());
}

AvahiClientLoop::AvahiClientLoop() = default;

std::shared_ptr<AvahiClientLoop> AvahiClientLoop::create()
{
    std::shared_ptr<AvahiClientLoop> loop(new AvahiClientLoop());
    loop->poll_.reset(avahi_threaded_poll_new());
    if (!loop->poll_)
        throw std::runtime_error("Avahi poll thread could not be created");
    const AvahiPoll* api = avahi_threaded_poll_get(loop->poll_.get());
    loop->timeout_ = api->timeout_new(api, nullptr, &AvahiClientLoop::onTimeout, loop.get());
    if (!loop->timeout_)
        throw std::runtime_error("Avahi poll timer could not be created");
    // The first callback on the new thread tells which thread is the poll thread, so that
    // work started from inside a callback does not try to take the lock it already holds.
    auto* raw = loop.get();
    loop->defer(raw, [raw] { raw->pollThread_.store(std::this_thread::get_id()); });
    if (avahi_threaded_poll_start(loop->poll_.get()) < 0)
        throw std::runtime_error("Avahi poll thread could not be started");
    return loop;
}

AvahiClientLoop::~AvahiClientLoop()
{
    if (onPollThread()) {
        // Cannot join the thread we are on: end it and leave its memory behind.
        avahi_threaded_poll_quit(poll_.get());
        (void)client_.release();
        (void)poll_.release();
        return;
    }
    if (poll_)
        avahi_threaded_poll_stop(poll_.get());
    // The thread is gone: whatever still waits on the client hears that it has closed.
    tellListeners("Avahi client closed");
    client_.reset();
    deferred_.clear();
    poll_.reset(); // frees timeout_ with it
}

AvahiClient* AvahiClientLoop::client(std::string& error)
{
    if (client_ && avahi_client_get_state(client_.get()) == AVAHI_CLIENT_FAILURE)
        dropFailedClient();
    if (client_)
        return client_.get();
    int code = 0;
    AvahiClient* made = avahi_client_new(
        avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0), &AvahiClientLoop::onClientState, this, &code);
    if (!made) {
        error = avahi_strerror(code);
        return nullptr;
    }
    if (avahi_client_get_state(made) == AVAHI_CLIENT_FAILURE) {
        error = avahi_strerror(avahi_client_errno(made));
        avahi_client_free(made);
        return nullptr;
    }
    client_.reset(made);
    return made;
}

void AvahiClientLoop::onClientState(AvahiClient* client, AvahiClientState state, void* self)
{
    auto* loop = static_cast<AvahiClientLoop*>(self);
    if (state != AVAHI_CLIENT_FAILURE || client != loop->client_.get())
        return; // a failure while connecting is reported by avahi_client_new itself
    // A client must not be freed inside its own callback.
    loop->defer(loop, [loop, client] {
        if (loop->client_.get() == client)
            loop->dropFailedClient();
    });
}

void AvahiClientLoop::dropFailedClient()
{
    tellListeners(avahi_strerror(avahi_client_errno(client_.get())));
    client_.reset();
}

// Every listener is told once and dropped; one that is removed meanwhile (its owner gone
// while another listener was told) is skipped.
void AvahiClientLoop::tellListeners(const std::string& error)
{
    telling_ = std::exchange(listeners_, {});
    while (!telling_.empty()) {
        auto* listener = telling_.front();
        telling_.erase(telling_.begin());
        listener->clientFailed(error);
    }
}

void AvahiClientLoop::addListener(Listener* listener)
{
    listeners_.push_back(listener);
}

void AvahiClientLoop::removeListener(Listener* listener)
{
    std::erase(listeners_, listener);
    std::erase(telling_, listener);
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
    static_cast<AvahiClientLoop*>(self)->runDue();
}

void AvahiClientLoop::runDue()
{
    // Runs what is due now, in the order it was deferred; work deferred meanwhile waits for
    // the next turn, so a callback that keeps deferring cannot starve the daemon's messages.
    auto now = std::chrono::steady_clock::now();
    auto notDue
        = std::stable_partition(deferred_.begin(), deferred_.end(), [now](const Deferred& d) { return d.due <= now; });
    running_.assign(std::make_move_iterator(deferred_.begin()), std::make_move_iterator(notDue));
    deferred_.erase(deferred_.begin(), notDue);
    for (std::size_t i = 0; i < running_.size(); ++i) {
        // An earlier item of this turn may have cancelled it (cancelDeferred empties it).
        auto work = std::move(running_[i].work);
        if (work)
            work();
    }
    running_.clear();
    armTimeout();
}

} // namespace platform
