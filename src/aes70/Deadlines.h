#pragma once

#include "platform/runtime/BootClock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace aes70 {

// The time limits of one connection (its connect, its commands, and the steps of whoever
// uses it) over a single timer, armed for the earliest. A limit whose operation ends in
// time is only taken off the list: the timer is not touched, so a success costs no timer
// cancellation and wakes no other thread. Thread-safe.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
public:
    using Clock = platform::BootClock;

    static std::shared_ptr<Deadlines> create(const boost::asio::any_io_executor& io);
    ~Deadlines();
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // Calls `expire` on a pool thread once `at` has passed, unless remove(id) came first.
    std::uint64_t add(Clock::time_point at, std::function<void()> expire);
    void remove(std::uint64_t id);
    // Drops every limit and stops the timer.
    void close();

private:
    explicit Deadlines(const boost::asio::any_io_executor& io);
    void armLocked();
    void fired(const boost::system::error_code& ec, std::uint64_t arming);

    std::mutex mutex_; // guards everything below, the timer included
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> entries_;
    std::map<std::uint64_t, Clock::time_point> times_;
    platform::BootTimer timer_;
    std::optional<Clock::time_point> armedFor_;
    std::uint64_t nextId_ = 1;
    std::uint64_t arming_ = 0; // tells a superseded wait from the current one
};

} // namespace aes70
