// The registry's limit on probes in progress, with the real prober against OCP.1 device
// emulators over loopback TCP: waiting for a turn must not eat into a probe's time limits.
#include "discovery/MDNSServiceDiscovery.h"
#include "discovery/OCADeviceProber.h"
#include "support/FakeDiscovery.h"
#include "support/Ocp1DeviceEmulator.h"
#include "support/TestRuntime.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace discovery;
using namespace std::chrono_literals;
using Emulator = testsupport::Ocp1DeviceEmulator;

namespace {

// Passes every probe to the real prober and records how many were in progress at once.
class InFlightCounter final : public DeviceNameProber {
public:
    // Wraps a real prober, forwarding each probe to it unchanged.
    explicit InFlightCounter(std::shared_ptr<DeviceNameProber> inner)
        : inner_(std::move(inner))
    {
    }
    // The in-flight count goes up on entry. The Leave guard lowers it when the coroutine frame is
    // destroyed, which also happens when the inner probe throws.
    boost::asio::awaitable<ProbedDevice> probe(DiscoveredService service) override
    {
        const int now = ++inFlight_;
        int seen = most.load();
        // Raises most to now unless it is already higher. On failure compare_exchange_weak reloads
        // seen: if most is 2 and now is 3, it stores 3; if another probe stored 4 in between, seen
        // becomes 4 and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) { }
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave { inFlight_ };
        co_return co_await inner_->probe(std::move(service));
    }
    std::atomic<int> most { 0 };

private:
    std::shared_ptr<DeviceNameProber> inner_;
    std::atomic<int> inFlight_ { 0 };
};

} // namespace

TEST(ProbeLimit, QueuedProbesStartTheirTimeLimitsWithTheirOwnAttempt)
{
    struct Case {
        std::size_t limit;
        int devices;
    };
    // With one place, the last device waits about five answer delays: longer than a probe's
    // limits, which it must not count.
    const std::vector<Case> cases = { { 1, 6 }, { 3, 9 } };
    const auto answerDelay = 100ms;
    for (const auto& c : cases) {
        testsupport::TestRuntime rt(4);
        testsupport::CapturingLogger log;
        testsupport::FakeBrowserFactory browsers;
        std::vector<std::unique_ptr<Emulator>> emulators;
        for (int i = 0; i < c.devices; ++i) {
            Emulator::Script script;
            script.deviceName = "Device " + std::to_string(i);
            script.answerDelay = answerDelay;
            emulators.push_back(std::make_unique<Emulator>(script));
        }
        OCADeviceProber::Options options;
        options.connectLimit = 400ms;
        options.nameLimit = 400ms;
        auto counter = std::make_shared<InFlightCounter>(OCADeviceProber::create({
            .executors = rt.executors(),
            .logger = &log,
            .resolver = nullptr,
            .options = options,
        }));
        auto registry = MDNSServiceDiscovery::create({
            .executors = rt.executors(),
            .browserFactory = browsers.factory(),
            .proberFactory = [counter] { return counter; },
            .logger = &log,
            .retryDelays = { MDNSServiceDiscovery::Seconds(0.01), MDNSServiceDiscovery::Seconds(0.01) },
            .concurrentProbeLimit = c.limit,
        });

        const auto start = std::chrono::steady_clock::now();
        for (const auto& emulator : emulators)
            registry->addManualEntry("Amp", "127.0.0.1", emulator->port(), TransportProtocol::tcp);
        // Waits up to 20 s for every status to leave pending.
        ASSERT_TRUE(rt.runUntil(
            [&] {
                const auto& statuses = registry->deviceProbeStatuses();
                return std::all_of(statuses.begin(), statuses.end(),
                    [](const auto& entry) { return entry.second.kind() != DeviceProbeStatus::Kind::pending; });
            },
            20s));
        const auto elapsed = std::chrono::steady_clock::now() - start;

        for (int i = 0; i < c.devices; ++i) {
            const auto id = manualDeviceId("127.0.0.1", emulators[std::size_t(i)]->port(), TransportProtocol::tcp);
            EXPECT_EQ(registry->deviceProbeStatuses().at(id), DeviceProbeStatus::success()) << id;
            EXPECT_EQ(registry->deviceNames().at(id), "Device " + std::to_string(i)) << id;
        }
        // No line may begin with the warning sign.
        for (const auto& line : log.lines())
            EXPECT_FALSE(line.starts_with("⚠️")) << line;
        // At no time did more probes run than the limit allows.
        EXPECT_LE(counter->most.load(), int(c.limit));
        // The lower bound is one answer delay per round of limit probes: 6 devices with limit 1
        // take 6 rounds, so at least 600 ms; 9 devices with limit 3 take 3 rounds, so at least 300
        // ms.
        EXPECT_GE(elapsed, answerDelay * ((c.devices + int(c.limit) - 1) / int(c.limit))) << "the probes took turns";

        // The registry is released and its destruction awaited while the runtime and emulators of
        // this case are still alive.
        std::weak_ptr<MDNSServiceDiscovery> weak = registry;
        registry.reset();
        EXPECT_TRUE(rt.runUntil([&] { return weak.expired(); }, 5s));
        rt.runFor(50ms);
    }
}
