#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace updater {

// Bounds of one feed download, so that a slow, stalled or huge answer cannot hold a check.
// The connect time-out also bounds the lookup of the host's addresses.
struct FeedLimits {
    std::chrono::milliseconds connectTimeout { std::chrono::seconds(10) };
    std::chrono::milliseconds totalTimeout { std::chrono::seconds(30) };
    std::size_t maxBytes = 1024 * 1024;
};

// Fetches the feed at `url` and returns its body; throws UpdateError with a text for people.
// Blocking; meant for a worker thread. Gives up soon after `abandon` becomes true.
using FeedFetcher
    = std::function<std::string(const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon)>;

// Whether `url` may serve as a feed address: https, or plain http to this machine only
// (a feed served on loopback), with a host. Throws UpdateError with the reason otherwise.
void checkFeedURL(const std::string& url);

// The real fetcher: libcurl, http(s) only, redirects (at most five) only to https, no proxy
// from the environment, peer certificates verified.
//
// Nothing of a download may reach a process started meanwhile (the web view starts its
// processes with every descriptor that is not close-on-exec), and nothing of it may hold up
// the end of the process. So libcurl opens its sockets close-on-exec, never looks a host up
// itself (its lookup thread has a socket pair of its own, and a transfer cut short waits for
// that thread's getaddrinfo, which takes as long as the name servers let it), and the socket
// pair libcurl makes with its transfer machinery is marked close-on-exec at once. Make the
// client on the thread that starts child processes (the main thread): no process can be
// started between libcurl's making the pair and its marking.
class FeedClient {
public:
    FeedClient();
    ~FeedClient();
    FeedClient(const FeedClient&) = delete;
    FeedClient& operator=(const FeedClient&) = delete;

    // One download at a time, on any one thread. A host lookup still waiting when `abandon`
    // is seen is left to end on its own thread.
    std::string download(const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon);

private:
    struct MultiDeleter {
        void operator()(void* multi) const;
    };
    std::unique_ptr<void, MultiDeleter> multi_;
};

} // namespace updater
