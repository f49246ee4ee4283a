#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstdint>

namespace platform {

// A clock that keeps counting while the machine sleeps, so a retry pause that spans a
// suspend is not stretched by the time spent suspended.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using BootTimer = boost::asio::basic_waitable_timer<BootClock>;

// Sleeps on the boot-time clock. The timer lives on `ioExecutor` (a pool executor: I/O
// objects made on the main-loop executor would start a hidden scheduler thread); the
// caller resumes on its own executor. Throws operation_aborted when the task is cancelled.
boost::asio::awaitable<void> sleepFor(boost::asio::any_io_executor ioExecutor, BootClock::duration duration);

} // namespace platform
