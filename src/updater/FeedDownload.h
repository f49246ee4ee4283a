#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace updater {

// Bounds of one feed download, so that a slow, stalled or huge answer cannot hold a check.
struct FeedLimits {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(30)};
    std::size_t maxBytes = 1024 * 1024;
};

// Fetches the feed at `url` and returns its body; throws UpdateError with a text for people.
// Blocking; meant for a worker thread. Gives up soon after `abandon` becomes true.
using FeedFetcher
    = std::function<std::string(const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon)>;

// Whether `url` may serve as a feed address: https, or plain http to this machine only
// (a feed served on loopback), with a host. Throws UpdateError with the reason otherwise.
void checkFeedURL(const std::string& url);

// The real fetcher: libcurl, http(s) only, redirects only to https, no proxy from the
// environment, peer certificates verified.
std::string downloadFeed(const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon);

} // namespace updater
