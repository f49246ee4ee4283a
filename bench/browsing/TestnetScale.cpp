// Browsing at scale on the private test network: 1000 "_oca._tcp." instances published on
// the device side, browsed through Avahi on the host side and admitted by the registry.
// Reports the time from the end of publishing until every instance is admitted, and the
// heap held per device by the registry and the browser together. Probes are answered by a
// stand-in prober, so only browsing is measured. Run through scripts/testnet/run-in-testnet.sh.
#include "../../tests/browsing/TestNetwork.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/dnssd/AvahiDnsSdBrowser.h"
#include "support/FakeDiscovery.h"
#include "support/TestRuntime.h"

#include <malloc.h>

#include <cstdio>

using namespace discovery;
using namespace std::chrono_literals;

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (!testsupport::TestNetwork::available()) {
        std::fprintf(stderr, "needs the test network: run through scripts/testnet/run-in-testnet.sh\n");
        return 2;
    }
    testsupport::TestRuntime rt;
    testsupport::CapturingLogger log;
    auto loop = platform::AvahiClientLoop::create();
    auto prober = std::make_shared<testsupport::ScriptedProber>(rt.general());
    const auto heapBefore = mallinfo2().uordblks;
    auto registry = MDNSServiceDiscovery::create({
        .executors = rt.executors(),
        .browserFactory = platform::makeAvahiBrowserFactory(loop),
        .proberFactory = [prober] { return prober; },
        .logger = &log,
    });
    registry->startDiscovery();

    testsupport::DevicePublisher publisher;
    const auto published = std::chrono::steady_clock::now();
    publisher.publishMany("Scale Amp", "_oca._tcp", 50000, count, { "model=QYRA-8" });
    const auto established = std::chrono::steady_clock::now();
    const bool all = rt.runUntil([&] { return registry->deviceNames().size() == std::size_t(count); }, 120s);
    const auto admitted = std::chrono::steady_clock::now();
    rt.runFor(200ms);
    const auto heapAfter = mallinfo2().uordblks;

    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("instances,%d\nadmitted,%zu\npublish_ms,%.0f\nadmit_after_publish_ms,%.0f\nbytes_per_device,%.0f\n",
        count, registry->tcpDevices().size(), ms(established - published), ms(admitted - established),
        double(heapAfter - std::min(heapAfter, heapBefore)) / count);

    std::vector<platform::TaskHandle> tasks;
    for (auto& [id, task] : registry->proberTasks())
        tasks.push_back(task);
    registry.reset();
    rt.runUntil([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.isFinished(); }); }, 10s);
    rt.runFor(50ms);
    return all ? 0 : 1;
}
