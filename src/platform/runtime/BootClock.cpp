/*
 * Reads CLOCK_BOOTTIME as a nanosecond count and sleeps on a timer of that clock, so pauses keep
 * counting through suspend.
 */
#include "platform/runtime/BootClock.h"

#include <boost/asio/use_awaitable.hpp>

#include <ctime>

namespace platform {

BootClock::time_point BootClock::now() noexcept
{
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Seconds scaled to nanoseconds; a signed 64-bit count spans about 292 years.
    return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

boost::asio::awaitable<void> sleepFor(boost::asio::any_io_executor ioExecutor, BootClock::duration duration)
{
    BootTimer timer(ioExecutor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace platform
