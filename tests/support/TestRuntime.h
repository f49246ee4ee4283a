#pragma once

#include "platform/runtime/Executors.h"
#include "platform/runtime/Logger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Records every line, for exact comparison with the expected progress output.
class CapturingLogger final : public platform::Logger {
public:
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool contains(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::size_t count(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count(lines_.begin(), lines_.end(), line));
    }

protected:
    void writeLine(std::string_view text) override
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The test thread plays the main thread: an io_context it runs itself until a condition
// holds, beside a real thread pool.
class TestRuntime {
public:
    explicit TestRuntime(std::size_t threads = 2)
        : pool_(threads)
        , guard_(mainContext_.get_executor())
    {
    }
    ~TestRuntime()
    {
        pool_.stop();
        pool_.join();
    }

    platform::Executors executors() { return { mainContext_.get_executor(), pool_.get_executor() }; }
    boost::asio::any_io_executor main() { return mainContext_.get_executor(); }
    boost::asio::any_io_executor general() { return pool_.get_executor(); }
    boost::asio::io_context& mainContext() { return mainContext_; }

    // Runs main-thread work until `done` holds or `timeout` passes; tells which.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            mainContext_.run_one_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs main-thread work for a while (to show that something does NOT happen).
    void runFor(std::chrono::milliseconds duration)
    {
        runUntil([] { return false; }, duration);
    }

private:
    // The pool outlives the main context: handlers still queued on main when the test ends
    // may hold pool executors and strands, and are destroyed with the context.
    boost::asio::thread_pool pool_;
    boost::asio::io_context mainContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

} // namespace testsupport
