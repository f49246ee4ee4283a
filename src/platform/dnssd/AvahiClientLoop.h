#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

namespace platform {

class AvahiDaemonObjects;

struct AvahiClientLoopOptions {
    // How long ending the loop waits for the poll thread to close everything.
    std::chrono::milliseconds closeWait { 500 };
    // How long requests of a connection made for a later turn wait at most for the others.
    std::chrono::milliseconds laterTurnWait { 1000 };
};

// Connections to the Avahi daemon with their own poll thread. Every Avahi call is made on that
// thread: each one is a D-Bus round trip that waits for the daemon (up to D-Bus's 25 s when
// it does not answer), so no other thread ever makes one. Other threads hand work over with
// post(), which never waits for the poll thread.
//
// There is one client per channel (a name its users agree on), so that the objects one user
// keeps open do not use up the daemon's per-client object limit that another user needs; the
// TXT followers, one per browsed instance, and the address lookups of the prober have
// connections of their own per channel that ask without waiting (AvahiDaemonObjects). A client
// is made on first use and waits for a daemon that is not running yet; after the daemon
// connection failed it is made anew on next use. Avahi's browsers die with their client, so
// their owners are told (as listeners) and start again on their own terms; the listeners of a
// channel are also told when the loop ends.
//
// Ending the loop (its last owner letting go) closes everything on the poll thread and waits
// for that, but only for a bounded time: the poll thread may be inside a call that waits for
// a daemon that does not answer. Past that time the thread is left to finish on its own, and
// it ends as soon as that call returns; what it uses stays allocated for it, on purpose, since
// nothing can tell when it is done. The loop ends once, when the application quits, so this
// is a small, deliberate leak at process exit, not one that grows.
class AvahiClientLoop {
public:
    using Options = AvahiClientLoopOptions;

    // Told on the poll thread.
    class Listener {
    public:
        // The client was waiting for the daemon and is now connected to it.
        virtual void clientRunning() { }
        // The client has failed and everything made over it is dead; `error` is Avahi's text.
        // The listener frees or forgets its Avahi objects right there: the client is freed
        // next, and with it whatever is left.
        virtual void clientFailed(const std::string& error) = 0;

    protected:
        ~Listener() = default;
    };

    // Starts the poll thread; throws std::runtime_error when it cannot.
    static std::shared_ptr<AvahiClientLoop> create(Options options = {});
    AvahiClientLoop(const AvahiClientLoop&) = delete;
    AvahiClientLoop& operator=(const AvahiClientLoop&) = delete;

    // Any thread: runs `work` on the poll thread soon, in the order posted. Returns at once;
    // work still queued when the loop ends is dropped unrun.
    void post(std::function<void()> work);
    bool onPollThread() const noexcept { return std::this_thread::get_id() == pollThread_.load(); }

    // Poll thread: the client of `channel`, made first when there is none. It may still be
    // waiting for the daemon (AVAHI_CLIENT_CONNECTING; its listeners hear clientRunning()).
    // Null when no client can be made; `error` then holds Avahi's text.
    AvahiClient* client(const std::string& channel, std::string& error);
    static bool isRunning(AvahiClient* client);
    // Poll thread: the poll, for watches and timeouts of one's own.
    const AvahiPoll* poll() const { return avahi_threaded_poll_get(poll_.get()); }

    // Poll thread: the connection of `channel` that asks without waiting, made first when there is none or
    // the last one has failed (whoever still holds that one keeps it). Null when none can be
    // made; `error` then holds the text. A connection made for `later` sends its requests only
    // while no other connection of the loop has requests waiting, or once they have waited for
    // the option's time.
    enum class Turn { first, later };
    std::shared_ptr<AvahiDaemonObjects> daemonObjects(
        const std::string& channel, std::string& error, Turn turn = Turn::first);

    // Poll thread: runs `work` on the poll thread after `delay`, as a callback of its own.
    // Everything deferred for an owner is dropped by cancelDeferred(owner).
    void defer(
        const void* owner, std::function<void()> work, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void cancelDeferred(const void* owner);

    // Poll thread. A listener hears of the channel's client; it is dropped from a channel once
    // it has been told of that client's failure, and from all by removeListener.
    void addListener(const std::string& channel, Listener* listener);
    void removeListener(Listener* listener);

private:
    explicit AvahiClientLoop(Options options);
    // Only through end(), once the poll thread has ended.
    ~AvahiClientLoop();
    // The last owner's release: closes down on the poll thread, then frees the loop, or leaves
    // it to the poll thread when that does not finish in time.
    static void end(AvahiClientLoop* loop) noexcept;
    // Whether the poll thread closed down within `limit`; if not, the loop is its from now on.
    bool closedWithin(std::chrono::milliseconds limit);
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
    struct Connection {
        AvahiClientLoop* loop = nullptr;
        std::unique_ptr<AvahiClient, ClientDeleter> client;
        std::vector<Listener*> listeners;
    };
    class Wakeup; // the eventfd that post() writes to

    static void onClientState(AvahiClient* client, AvahiClientState state, void* connection);
    static void onTimeout(AvahiTimeout* timeout, void* self);
    static void onWakeup(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* self);
    bool anyBusy(Turn turn) const;
    void resume(Turn turn);
    void armTimeout();
    void runDue();
    void runPosted();
    // Poll thread, at the top of a callback of ours: once the loop is ending, tells every
    // listener that its client has closed, frees the clients and ends the poll.
    bool closeDownIfEnding();
    void dropFailedClient(Connection& connection);
    void tellFailed(Connection& connection, const std::string& error);
    void tellRunning(Connection& connection);
    void tell(std::vector<Listener*> listeners, const std::function<void(Listener&)>& message);

    std::unique_ptr<AvahiThreadedPoll, PollDeleter> poll_;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
    struct DaemonObjects {
        std::shared_ptr<AvahiDaemonObjects> objects;
        Turn turn;
    };
    std::map<std::string, DaemonObjects> daemonObjects_;
    AvahiTimeout* timeout_ = nullptr; // owned by the poll
    std::vector<Deferred> deferred_;
    std::vector<Deferred> running_; // the items of the turn being run
    std::vector<std::vector<Listener*>*> tellings_; // the listeners still to be told, per telling
    std::unique_ptr<Wakeup> wakeup_;
    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_; // guarded by postedMutex_
    std::atomic<std::thread::id> pollThread_ {};

    // Ending: the owner's side sets `ending_` and waits for `closed`, or gives up and leaves
    // the loop to the poll thread.
    enum class Close { open, closed, leftToPollThread };
    Options options_;
    bool started_ = false;
    std::atomic<bool> ending_ { false };
    bool closing_ = false; // poll thread
    std::mutex closeMutex_;
    std::condition_variable closeChanged_;
    Close close_ = Close::open; // guarded by closeMutex_
};

} // namespace platform
