#pragma once

// A real device registry for the window's tests, with browsers that only record what they
// were asked and a prober that answers every device with a fixed name, or never answers.

#include "discovery/MDNSServiceDiscovery.h"
#include "platform/dnssd/ServiceBrowser.h"
#include "support/TestRuntime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace uitest {

class IdleBrowser final : public platform::ServiceBrowser {
public:
    void setStateUpdateHandler(StateHandler) override { }
    void setBrowseResultsChangedHandler(ResultsHandler) override { }
    void start() override { }
    void cancel() override { }
};

// Answers every probe with "Probed <name>", fails every probe of a device whose name starts
// with "fail", or (answers false) never answers.
class FixedNameProber final : public discovery::DeviceNameProber {
public:
    FixedNameProber(boost::asio::any_io_executor io, bool answers)
        : io_(std::move(io))
        , answers_(answers)
    {
    }
    boost::asio::awaitable<discovery::ProbedDevice> probe(discovery::DiscoveredService service) override
    {
        if (!answers_) {
            boost::asio::steady_timer timer(io_, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (service.name.rfind("fail", 0) == 0)
            throw std::runtime_error("Connection timed out");
        co_return discovery::ProbedDevice { "Probed " + service.name, "10.9.8.7" };
    }

private:
    boost::asio::any_io_executor io_;
    bool answers_;
};

inline std::shared_ptr<discovery::MDNSServiceDiscovery> makeRegistry(
    platform::Executors executors, platform::Logger* logger, bool probesAnswer = false)
{
    auto general = executors.general;
    return discovery::MDNSServiceDiscovery::create({
        .executors = executors,
        .browserFactory = [](const std::string&) { return std::make_shared<IdleBrowser>(); },
        .proberFactory = [general, probesAnswer] { return std::make_shared<FixedNameProber>(general, probesAnswer); },
        .logger = logger,
        .retryDelays
        = { discovery::MDNSServiceDiscovery::Seconds(0.01), discovery::MDNSServiceDiscovery::Seconds(0.01) },
    });
}

// Releases the registry and lets its cancelled probe tasks finish on the test thread, so no
// main-thread work that refers to the pool outlives the runtime.
inline void releaseRegistry(
    testsupport::TestRuntime& runtime, std::shared_ptr<discovery::MDNSServiceDiscovery>& registry)
{
    if (!registry)
        return;
    // A running probe holds the registry: cancel them all first.
    for (const auto& [id, task] : registry->proberTasks())
        task.cancel();
    std::weak_ptr<discovery::MDNSServiceDiscovery> weak = registry;
    registry.reset();
    runtime.runUntil([&] { return weak.expired(); }, std::chrono::seconds(5));
    runtime.runFor(std::chrono::milliseconds(20));
}

// Hands the registry one browsed device as its browser would.
inline void announce(discovery::MDNSServiceDiscovery& registry, const std::string& name, const std::string& type,
    platform::TxtRecord txt = { { "model", "QYRA-1" } })
{
    platform::BrowseResult result { platform::NetworkEndpoint::service(name, type, "local."), std::move(txt) };
    auto slot = type == "_oca._tcp." ? discovery::MDNSServiceDiscovery::BrowserSlot::tcp
                                     : discovery::MDNSServiceDiscovery::BrowserSlot::udp;
    registry.handleBrowseResults(
        { result }, { platform::BrowseChange { platform::BrowseChange::Kind::added, result, {} } }, type, slot);
}

} // namespace uitest
