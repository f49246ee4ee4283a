/*
 * Looks up a host name with getaddrinfo on a detached thread while the caller waits, bounded by a
 * deadline and an abandon flag. The caller and the thread share one Lookup through a shared_ptr.
 * The thread publishes its status and addresses under the mutex and notifies; the caller waits on
 * the condition variable in short slices. If the caller gives up first, it throws and drops its
 * reference, and the thread frees the Lookup with the last one when getaddrinfo returns.
 */
#include "updater/HostLookup.h"

#include "updater/UpdateError.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace updater {

namespace {

using namespace std::chrono_literals;

// How often a waiting caller looks at its abandon flag.
constexpr auto abandonCheckInterval = 50ms;

// Shared by the caller and the lookup's thread: whichever goes last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    // Only done tells the caller the lookup has ended; status and addresses are read after it is
    // true, under the mutex.
    bool done = false;
    int status = 0;
    std::vector<std::string> addresses;
};

// Returns an empty text for a family other than IPv4 or IPv6, or when inet_ntop fails; addressesOf
// drops such entries.
std::string numericText(const addrinfo& entry)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (entry.ai_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr;
    else if (entry.ai_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr;
    if (!address || !inet_ntop(entry.ai_family, address, text, sizeof text))
        return {};
    return text;
}

// Drops repeated texts but keeps the order getaddrinfo gave, so that order reaches libcurl's cache
// unchanged.
std::vector<std::string> addressesOf(const addrinfo* list)
{
    std::vector<std::string> addresses;
    for (auto* entry = list; entry; entry = entry->ai_next) {
        auto text = numericText(*entry);
        if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    return addresses;
}

// Runs getaddrinfo without holding the mutex and takes the mutex only to publish, so a waiting
// caller is never held up by the lookup itself.
void runLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    auto addresses = status == 0 ? addressesOf(list) : std::vector<std::string> {};
    if (list)
        freeaddrinfo(list);
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->finished.notify_all();
}

} // namespace

std::vector<std::string> lookUpHost(
    const std::string& host, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& abandon)
{
    auto lookup = std::make_shared<Lookup>();
    // The thread copies the shared_ptr and the host, so nothing it uses lives on the caller's
    // stack after the caller throws and returns.
    std::thread([lookup, host] { runLookup(lookup, host); }).detach();
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done) {
        if (abandon.load())
            throw UpdateError("The update check was cancelled");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw UpdateError("Could not download the update feed: the lookup of the update host timed out");
        // Waits at most 50 ms, or less when the deadline is nearer, then checks done, the flag and
        // the clock again; a spurious wakeup just repeats the loop. At 20 ms before the deadline,
        // the wait is 20 ms and the next pass throws.
        lookup->finished.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(abandonCheckInterval, deadline - now));
    }
    // A successful call with an empty list is reported as "no address" instead of handing libcurl
    // nothing to connect to.
    if (lookup->status != 0 || lookup->addresses.empty())
        throw UpdateError("Could not download the update feed: the update host could not be looked up ("
            + std::string(lookup->status != 0 ? gai_strerror(lookup->status) : "no address") + ")");
    return lookup->addresses;
}

} // namespace updater
