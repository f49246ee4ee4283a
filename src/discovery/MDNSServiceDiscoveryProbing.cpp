// Probe scheduling: one background task per device that asks the prober for the device's
// name, retries with pauses, and records the outcome if it is still the newest probe.
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/BootClock.h"
#include "platform/runtime/Task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <sstream>

namespace discovery {

namespace asio = boost::asio;

namespace {

std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string formatDelay(std::chrono::duration<double> delay)
{
    std::ostringstream text;
    text << delay; // the standard form of a duration: "5s", "10s"
    return text.str();
}

} // namespace

void MDNSServiceDiscovery::startProbe(const DiscoveredService& service)
{
    const auto& id = service.id;
    if (auto running = proberTasks_.find(id); running != proberTasks_.end())
        cancelProbe(running->second);
    const auto generation = ++issuedProbeGenerations_[id];
    deviceProbeGenerations_[id] = generation;
    deviceProbeStatuses_.mutate([&](auto& table) { table.insert_or_assign(id, DeviceProbeStatus::pending()); });
    // Its own strand: cancellable coroutines must not run on the bare pool. The prober, once it
    // exists, goes with the task: a thousand probes do not each hop back here to fetch it.
    auto makeTask = [weakSelf = weak_from_this(), service, generation, prober = prober_](platform::TaskHandle self) {
        return runProbe(weakSelf, service, generation, prober, std::move(self));
    };
    auto strand = asio::make_strand(executors_.general);
    auto task = probeBatch_ ? probeBatch_->spawn(strand, std::move(makeTask))
                            : platform::spawnTask(strand, std::move(makeTask));
    proberTasks_.insert_or_assign(id, std::move(task));
}

void MDNSServiceDiscovery::cancelProbe(const platform::TaskHandle& task)
{
    if (probeBatch_)
        probeBatch_->cancel(task);
    else
        task.cancel();
}

void MDNSServiceDiscovery::withProbeBatch(const std::function<void()>& work)
{
    if (probeBatch_)
        return work();
    platform::TaskBatch batch(executors_.general);
    struct Scope {
        platform::TaskBatch*& field;
        ~Scope() { field = nullptr; }
    } scope { probeBatch_ };
    probeBatch_ = &batch;
    work();
}

bool MDNSServiceDiscovery::isCurrent(const std::string& id, std::int64_t generation) const
{
    auto entry = deviceProbeGenerations_.find(id);
    return entry != deviceProbeGenerations_.end() && entry->second == generation;
}

namespace {

// The registry belongs to the main thread: a probe that ends holding the last reference
// hands it back there rather than destroying the registry on the pool.
struct MainThreadReference {
    asio::any_io_executor main;
    std::shared_ptr<MDNSServiceDiscovery> registry;

    MainThreadReference(asio::any_io_executor executor, std::shared_ptr<MDNSServiceDiscovery> held)
        : main(std::move(executor))
        , registry(std::move(held))
    {
    }
    MainThreadReference(const MainThreadReference&) = delete;
    MainThreadReference& operator=(const MainThreadReference&) = delete;
    ~MainThreadReference()
    {
        if (registry)
            asio::post(main, [last = std::move(registry)] {});
    }
};

} // namespace

asio::awaitable<void> MDNSServiceDiscovery::runProbe(std::weak_ptr<MDNSServiceDiscovery> weakSelf, DiscoveredService s,
    std::int64_t generation, std::shared_ptr<DeviceNameProber> prober, platform::TaskHandle task)
{
    // Held until the task ends: a running probe keeps the registry alive.
    auto locked = weakSelf.lock();
    if (!locked)
        co_return;
    const auto main = locked->executors_.main;
    const MainThreadReference held(main, std::move(locked));
    auto* self = held.registry.get();
    const auto id = s.id;
    int failures = 0;

    // The main-thread steps are named before each co_await (ARCHITECTURE.md, coroutine rule 1).
    for (;;) {
        if (task.isCancelled())
            co_return;
        if (!prober) {
            auto takeProber = [self] { return self->prober(); };
            prober = co_await platform::runOn(main, std::move(takeProber));
        }

        std::exception_ptr error;
        ProbedDevice found;
        {
            // The attempt, and with it the prober's time limits, starts once it has a place;
            // the place is given back before the result is handled or a retry waits.
            platform::ConcurrencyLimit::Permit place;
            try {
                place = co_await self->probeLimit_->acquire();
            } catch (...) {
                error = std::current_exception();
            }
            if (error || task.isCancelled())
                co_return; // only a cancellation ends the wait
            try {
                found = co_await prober->probe(s);
            } catch (...) {
                error = std::current_exception();
            }
        }

        if (!error) {
            if (task.isCancelled())
                co_return;
            auto writeSuccess = [self, &id, &s, &found, generation] {
                if (!self->isCurrent(id, generation))
                    return;
                self->proberTasks_.erase(id);
                self->deviceNames_.mutate([&](auto& t) { t.insert_or_assign(id, found.name); });
                self->deviceAddresses_.mutate([&](auto& t) { t.insert_or_assign(id, found.address); });
                self->deviceProbeStatuses_.mutate(
                    [&](auto& t) { t.insert_or_assign(id, DeviceProbeStatus::success()); });
                self->log(
                    "✅ OCA device name: " + platform::peerText(found.name) + " for " + platform::peerText(s.name));
            };
            co_await platform::runOn(main, std::move(writeSuccess));
            co_return;
        }

        if (platform::isCancellationError(error))
            co_return;
        const int attempt = failures + 1;
        const auto text = describe(error);
        self->log("⚠️ Probe attempt " + std::to_string(attempt) + "/" + std::to_string(probeAttemptLimit)
            + " failed for " + platform::peerText(s.name) + ": " + platform::peerText(text));
        if (attempt == probeAttemptLimit) {
            if (task.isCancelled())
                co_return;
            auto writeFailure = [self, &id, &s, &text, generation] {
                if (!self->isCurrent(id, generation))
                    return;
                self->proberTasks_.erase(id);
                self->deviceProbeStatuses_.mutate(
                    [&](auto& t) { t.insert_or_assign(id, DeviceProbeStatus::failure(text)); });
                self->log("⚠️ Device name probe failed for " + platform::peerText(s.name) + " after "
                    + std::to_string(probeAttemptLimit) + " attempts");
            };
            co_await platform::runOn(main, std::move(writeFailure));
            co_return;
        }

        ++failures;
        if (task.isCancelled())
            co_return;
        const auto delay = self->retryDelays_[std::size_t(failures - 1)];
        self->log("🔄 Retrying probe for " + platform::peerText(s.name) + " (attempt " + std::to_string(attempt + 1)
            + "/" + std::to_string(probeAttemptLimit) + ") in " + formatDelay(delay) + "\u2026");
        try {
            co_await platform::sleepFor(
                self->executors_.general, std::chrono::duration_cast<platform::BootClock::duration>(delay));
        } catch (...) {
            co_return; // ended by cancellation
        }
    }
}

} // namespace discovery
