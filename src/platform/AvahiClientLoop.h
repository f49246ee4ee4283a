#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

namespace platform {

// One connection to the Avahi daemon with its own poll thread, which is the delivery queue of
// every browser and resolver made over it. All Avahi calls happen under the poll lock; the
// poll thread holds it while it runs callbacks, so work done under `locked` never overlaps a
// callback.
//
// The client is made on first use and made anew after the daemon connection failed: Avahi's
// browsers and resolvers die with their client, so their owners are told (as listeners) and
// start again on their own terms.
class AvahiClientLoop {
public:
    // Told, on the poll thread with the lock held, that the client and everything made over
    // it are gone; `error` is Avahi's text. The listener frees its Avahi objects right there.
    class Listener {
    public:
        virtual void clientFailed(const std::string& error) = 0;

    protected:
        ~Listener() = default;
    };

    // Starts the poll thread; throws std::runtime_error when it cannot.
    static std::shared_ptr<AvahiClientLoop> create();
    ~AvahiClientLoop();
    AvahiClientLoop(const AvahiClientLoop&) = delete;
    AvahiClientLoop& operator=(const AvahiClientLoop&) = delete;

    // Runs `work` with the poll lock held; on the poll thread itself (inside a callback) the
    // lock is already held and `work` runs as is.
    template <typename F> auto locked(F&& work)
    {
        Lock lock(*this);
        return std::forward<F>(work)();
    }
    bool onPollThread() const noexcept { return std::this_thread::get_id() == pollThread_.load(); }

    // Lock held: the client, connecting first when there is none. Null when the daemon cannot
    // be reached; `error` then holds Avahi's text.
    AvahiClient* client(std::string& error);

    // Lock held: runs `work` on the poll thread after `delay`, as a callback of its own.
    // Everything deferred for an owner is dropped by cancelDeferred(owner).
    void defer(
        const void* owner, std::function<void()> work, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void cancelDeferred(const void* owner);

    // Lock held. A listener is dropped once it has been told of a failure.
    void addListener(Listener* listener);
    void removeListener(Listener* listener);

private:
    AvahiClientLoop();
    class Lock {
    public:
        explicit Lock(AvahiClientLoop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        AvahiClientLoop* loop_; // null when no lock was taken
    };
    struct Deferred {
        const void* owner;
        std::chrono::steady_clock::time_point due;
        std::function<void()> work;
    };
    struct PollDeleter {
        void operator()(AvahiThreadedPoll* poll) const;
    };
    struct ClientDeleter {
        void operator()(AvahiClient* client) const;
    };

    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void onTimeout(AvahiTimeout* timeout, void* self);
    void armTimeout();
    void runDue();
    void dropFailedClient();
    void tellListeners(const std::string& error);

    std::unique_ptr<AvahiThreadedPoll, PollDeleter> poll_;
    std::unique_ptr<AvahiClient, ClientDeleter> client_;
    AvahiTimeout* timeout_ = nullptr; // owned by the poll
    std::vector<Deferred> deferred_;
    std::vector<Deferred> running_; // the items of the turn being run
    std::vector<Listener*> listeners_;
    std::vector<Listener*> telling_; // the listeners still to be told of a failure
    std::atomic<std::thread::id> pollThread_ {};
};

} // namespace platform
