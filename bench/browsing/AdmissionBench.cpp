// Admission at scale: 1000 "_oca._tcp." instances delivered one by one as a browser does (the
// whole result set with each change), each admitted, stored and probed. Reports the time to
// admit all of them and the registry's heap use per device once every probe has ended.
#include "discovery/MDNSServiceDiscovery.h"
#include "support/FakeDiscovery.h"
#include "support/TestRuntime.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

using namespace discovery;
using platform::BrowseChange;
using platform::BrowseResult;

namespace {

constexpr int deviceCount = 1000;

BrowseResult instance(int i)
{
    return { platform::NetworkEndpoint::service("Amp " + std::to_string(i), "_oca._tcp.", "local."),
        platform::TxtRecord { { "model", "QYRA-8" }, { "serial", std::to_string(100000 + i) } } };
}

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

void admitThousand(benchmark::State& state)
{
    std::vector<BrowseResult> all;
    for (int i = 0; i < deviceCount; ++i)
        all.push_back(instance(i));
    double bytesPerDevice = 0;

    for (auto _ : state) {
        state.PauseTiming();
        testsupport::TestRuntime rt;
        testsupport::CapturingLogger log;
        testsupport::FakeBrowserFactory browsers;
        auto prober = std::make_shared<testsupport::ScriptedProber>(rt.general());
        auto registry = MDNSServiceDiscovery::create({
            .executors = rt.executors(),
            .browserFactory = browsers.factory(),
            .proberFactory = [prober] { return prober; },
            .logger = &log,
        });
        std::vector<BrowseResult> shown;
        shown.reserve(deviceCount);
        const auto heapBefore = heapInUse();
        state.ResumeTiming();

        for (int i = 0; i < deviceCount; ++i) {
            shown.push_back(all[std::size_t(i)]);
            registry->handleBrowseResults(shown, { { BrowseChange::Kind::added, all[std::size_t(i)], {} } },
                "_oca._tcp.", MDNSServiceDiscovery::BrowserSlot::tcp);
        }

        state.PauseTiming();
        if (registry->tcpDevices().size() != deviceCount)
            state.SkipWithError("not every device was admitted");
        rt.runUntil([&] { return registry->deviceNames().size() == deviceCount; }, std::chrono::seconds(60));
        rt.runFor(std::chrono::milliseconds(50));
        // Only the registry's own data: the bench's copies of the results are gone by now.
        shown = {};
        shown.shrink_to_fit();
        bytesPerDevice = double(heapInUse() - std::min(heapInUse(), heapBefore)) / deviceCount;
        std::vector<platform::TaskHandle> tasks;
        for (auto& [id, task] : registry->proberTasks())
            tasks.push_back(task);
        registry.reset();
        rt.runUntil([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.isFinished(); }); },
            std::chrono::seconds(10));
        rt.runFor(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    state.counters["devices"] = deviceCount;
    state.counters["bytes_per_device"] = bytesPerDevice;
}

} // namespace

BENCHMARK(admitThousand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
