#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace updater {

// The addresses of `host` (numeric texts, IPv4 and IPv6), looked up with getaddrinfo on a
// thread of its own. getaddrinfo cannot be interrupted and waits for a silent name server
// as long as the resolver's configuration says (ten seconds and more): the caller stops
// waiting at `deadline` or soon after `abandon` becomes true, and the lookup ends on its own
// thread whenever it does. Throws UpdateError with a text for people.
std::vector<std::string> lookUpHost(
    const std::string& host, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& abandon);

} // namespace updater
