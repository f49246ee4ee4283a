#pragma once

// Test doubles for the registry's seams: browsers that only record what was asked of them,
// and a prober whose answers the test scripts. For pure registry logic only.

#include "discovery/DeviceNameProber.h"
#include "platform/dnssd/ServiceBrowser.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

class FakeBrowser final : public platform::ServiceBrowser {
public:
    explicit FakeBrowser(std::string type)
        : serviceType(std::move(type))
    {
    }
    void setStateUpdateHandler(StateHandler h) override { stateHandler = std::move(h); }
    void setBrowseResultsChangedHandler(ResultsHandler h) override { resultsHandler = std::move(h); }
    void start() override { started = true; }
    void cancel() override
    {
        cancelled = true;
        cancelledOn = std::this_thread::get_id();
    }

    std::string serviceType;
    StateHandler stateHandler;
    ResultsHandler resultsHandler;
    bool started = false;
    bool cancelled = false;
    std::thread::id cancelledOn;
};

struct FakeBrowserFactory {
    std::vector<std::shared_ptr<FakeBrowser>> made;
    platform::ServiceBrowserFactory factory()
    {
        return [this](const std::string& type) {
            auto b = std::make_shared<FakeBrowser>(type);
            made.push_back(b);
            return b;
        };
    }
};

// Answers each probe with the next scripted outcome (a name, or an error text), after an
// optional delay; with nothing scripted it answers "Device" at once.
class ScriptedProber final : public discovery::DeviceNameProber {
public:
    struct Outcome {
        std::string name; // used when error is empty
        std::string error; // non-empty: the probe fails with this text
        std::chrono::milliseconds delay { 0 };
    };
    explicit ScriptedProber(boost::asio::any_io_executor io)
        : io_(std::move(io))
    {
    }
    void script(Outcome outcome)
    {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
    }
    boost::asio::awaitable<discovery::ProbedDevice> probe(discovery::DiscoveredService service) override
    {
        ++calls;
        Outcome outcome { "Device", {}, {} };
        {
            std::lock_guard lock(mutex_);
            if (!outcomes_.empty()) {
                outcome = outcomes_.front();
                outcomes_.pop_front();
            }
        }
        if (outcome.delay.count() > 0) {
            boost::asio::steady_timer timer(io_, outcome.delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Counted once the caller has let go of its executor (a probe task's strand), after
        // doing what it does with the answer up to its next wait. The function is named
        // apart from the co_await: g++ 12 destroys a lambda made inside one twice.
        auto own = co_await boost::asio::this_coro::executor;
        auto count = [handedOn = handedOn_] { ++*handedOn; };
        boost::asio::post(own, std::move(count));
        if (!outcome.error.empty())
            throw std::runtime_error(outcome.error);
        co_return discovery::ProbedDevice { outcome.name, "addr-of-" + service.name };
    }
    int handedOn() const { return *handedOn_; }
    std::atomic<int> calls { 0 };

private:
    boost::asio::any_io_executor io_;
    std::mutex mutex_;
    std::deque<Outcome> outcomes_;
    // Shared with the counting handler, which may run after the prober is gone.
    std::shared_ptr<std::atomic<int>> handedOn_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace testsupport
