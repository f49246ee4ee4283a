/*
 * Tests the mDNS device registry against fakes: a browser factory that records the browsers it
 * makes, a scripted prober, and a test runtime whose executors the test drives with runUntil and
 * runFor. Each test builds the registry through the fixture and feeds it browse changes through
 * handleBrowseResults or manual entries. It then checks the merged device list, the per-id probe
 * tables, the log lines and the change announcements counted through objectWillChange. Tests that
 * loop over cases call SetUp and TearDown themselves. TearDown waits until the registry is really
 * destroyed, because a probe task still running can hold it. Several tests check that late probe
 * results, late browser events and cancelled waits never write into the tables.
 */
#include "discovery/MDNSServiceDiscovery.h"
#include "support/FakeDiscovery.h"
#include "support/TestRuntime.h"

#include <gtest/gtest.h>

#include <future>

#include <thread>

using namespace discovery;
using namespace std::chrono_literals;
using platform::BrowseChange;
using platform::BrowseResult;
using Slot = MDNSServiceDiscovery::BrowserSlot;

namespace {

// The lines startDiscovery logs, in this order, when discovery is not yet running; tests append to
// this list or splice it into what a restart logs.
const std::vector<std::string> startLines = {
    "🔍 Starting mDNS service discovery...",
    "🔍 Browser started for _oca._tcp.",
    "🔍 Browser started for _oca._udp.",
    "✅ mDNS discovery started for _oca._tcp. and _oca._udp.",
};

// The TXT record defaults to a single model key, so every result carries a non-empty record unless
// the caller passes another.
BrowseResult result(const std::string& name, const std::string& type,
    std::optional<platform::TxtRecord> txt = { { { "model", "QYRA-8" } } })
{
    return { platform::NetworkEndpoint::service(name, type, "local."), std::move(txt) };
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each call replaces the registry; announcements is not reset here, so in looping tests it
        // keeps counting across cases.
        registry = MDNSServiceDiscovery::create(dependencies());
        // Counts every announcement; the tests compare this count with the number of table writes
        // an action makes.
        registry->objectWillChange.connect([this] { ++announcements; });
    }
    MDNSServiceDiscovery::Dependencies dependencies()
    {
        // Every call hands out the same shared prober and counts how often the registry asks for
        // one. Two retry delays are given because create refuses fewer, as
        // RetryDelayListsWithoutAPauseForEveryRetryAreRefused shows.
        return {
            .executors = rt.executors(),
            .browserFactory = browsers.factory(),
            .proberFactory =
                [this] {
                    ++proberCreations;
                    return prober;
                },
            .logger = &log,
            .retryDelays = { MDNSServiceDiscovery::Seconds(0.01), MDNSServiceDiscovery::Seconds(0.02) },
        };
    }
    // The fixture's registry, replaced by one that asks `other` for names.
    void useProber(std::shared_ptr<DeviceNameProber> other)
    {
        // The old registry is destroyed before the new one is built. The replacement is not
        // connected to the announcements counter.
        TearDown();
        auto with = dependencies();
        with.proberFactory = [other] { return other; };
        registry = MDNSServiceDiscovery::create(std::move(with));
    }
    // Releases the registry and waits until it is really gone: a probe task that is still
    // finishing holds it until it ends.
    void TearDown() override
    {
        if (!registry)
            return;
        // A weak pointer lets the wait see the destruction without itself keeping the registry
        // alive.
        std::weak_ptr<MDNSServiceDiscovery> weak = registry;
        registry.reset();
        // The runtime has to keep running, because the last reference may be dropped by a probe
        // task on one of its executors.
        EXPECT_TRUE(rt.runUntil([&] { return weak.expired(); }, 5s));
    }

    // Calls handleBrowseResults directly with an empty result list and one added change, so no
    // fake browser and no hop to the main thread is involved; the slot picks the service type.
    void admit(Slot slot, const std::string& name)
    {
        const std::string type = slot == Slot::tcp ? "_oca._tcp." : "_oca._udp.";
        registry->handleBrowseResults({}, { { BrowseChange::Kind::added, result(name, type), {} } }, type, slot);
    }
    void lose(Slot slot, const std::string& name)
    {
        const std::string type = slot == Slot::tcp ? "_oca._tcp." : "_oca._udp.";
        registry->handleBrowseResults({}, { { BrowseChange::Kind::removed, result(name, type), {} } }, type, slot);
    }
    // Ids in the order allDevices returns them, which is the merged and sorted view of TCP, UDP
    // and manual entries.
    std::vector<std::string> listedIds() const
    {
        std::vector<std::string> ids;
        for (const auto& s : registry->allDevices())
            ids.push_back(s.id);
        return ids;
    }
    // An empty status table counts as settled.
    bool allProbesSettled()
    {
        for (const auto& [id, status] : registry->deviceProbeStatuses())
            if (status.kind() == DeviceProbeStatus::Kind::pending)
                return false;
        return true;
    }

    testsupport::TestRuntime rt;
    testsupport::CapturingLogger log;
    testsupport::FakeBrowserFactory browsers;
    // Shared by every registry the fixture builds. Tests script the name and delay of its next
    // answer and read how many probes it has served through calls.
    std::shared_ptr<testsupport::ScriptedProber> prober = std::make_shared<testsupport::ScriptedProber>(rt.general());
    int proberCreations = 0;
    int announcements = 0;
    std::shared_ptr<MDNSServiceDiscovery> registry;
};

} // namespace

TEST_F(Registry, AllDevicesMergesAndSorts)
{
    struct Case {
        const char* what;
        std::vector<std::string> tcp, udp, manual;
        std::vector<std::string> expected; // ids
    };
    // Read from the cases: a UDP service whose name equals a TCP one exactly is hidden, while a
    // case difference keeps both. Order ignores case. A manual entry whose name exactly matches a
    // network service is hidden, even when that service is a hidden UDP twin. The manual ids here
    // are manual:name:1:tcp, because each case passes the name as the host.
    const std::vector<Case> cases = {
        { "empty", {}, {}, {}, {} },
        { "exact-name twin hides UDP", { "Amp" }, { "Amp" }, {}, { "Amp._oca._tcp.local." } },
        { "case differs: both, TCP first", { "Amp" }, { "amp" }, {},
            { "Amp._oca._tcp.local.", "amp._oca._udp.local." } },
        { "case-insensitive order", { "Beta" }, { "alpha" }, { "Gamma" },
            { "alpha._oca._udp.local.", "Beta._oca._tcp.local.", "manual:Gamma:1:tcp" } },
        { "manual hidden by a hidden UDP twin", { "Amp" }, { "Amp" }, { "Amp" }, { "Amp._oca._tcp.local." } },
        { "manual hidden by UDP", {}, { "Desk" }, { "Desk", "desk" },
            { "Desk._oca._udp.local.", "manual:desk:1:tcp" } },
    };
    for (const auto& c : cases) {
        // Each case gets a fresh registry and releases it at the end, so no entry carries over to
        // the next case.
        SetUp();
        for (const auto& n : c.tcp)
            admit(Slot::tcp, n);
        for (const auto& n : c.udp)
            admit(Slot::udp, n);
        for (const auto& n : c.manual)
            registry->addManualEntry(n, n, 1, TransportProtocol::tcp);
        EXPECT_EQ(listedIds(), c.expected) << c.what;
        TearDown();
    }
}

// A hidden manual entry stays stored and comes back into the list once the UDP service that hid it
// is removed.
TEST_F(Registry, ManualEntryReappearsOnceItsTwinIsGone)
{
    registry->addManualEntry("Amp", "10.0.0.5", 65000, TransportProtocol::tcp);
    admit(Slot::udp, "Amp");
    EXPECT_EQ(listedIds(), (std::vector<std::string> { "Amp._oca._udp.local." }));
    EXPECT_TRUE(registry->manualEntries().contains("manual:10.0.0.5:65000:tcp"));
    lose(Slot::udp, "Amp");
    EXPECT_EQ(listedIds(), (std::vector<std::string> { "manual:10.0.0.5:65000:tcp" }));
}

// A second start only logs a warning. It makes no new browsers, so exactly one TCP and one UDP
// browser exist, both started and neither cancelled.
TEST_F(Registry, StartDiscoveryTwiceOnlyWarns)
{
    registry->startDiscovery();
    registry->startDiscovery();
    auto expected = startLines;
    expected.push_back("⚠️ mDNS discovery already running");
    EXPECT_EQ(log.lines(), expected);
    ASSERT_EQ(browsers.made.size(), 2u);
    EXPECT_EQ(browsers.made[0]->serviceType, "_oca._tcp.");
    EXPECT_EQ(browsers.made[1]->serviceType, "_oca._udp.");
    EXPECT_TRUE(browsers.made[0]->started && browsers.made[1]->started);
    EXPECT_FALSE(browsers.made[0]->cancelled || browsers.made[1]->cancelled);
    EXPECT_TRUE(registry->isDiscovering());
}

// Runs once with discovery idle and once with it running. In both cases restart clears every
// discovered table and all probe bookkeeping, keeps the manual entries and starts discovery again;
// the stop lines appear only when discovery was running.
TEST_F(Registry, RestartWhileIdleAndWhileRunning)
{
    for (bool running : { false, true }) {
        SetUp();
        registry->addManualEntry("Desk", "10.0.0.9", 5, TransportProtocol::udp);
        // The manual entry's probe is allowed to finish first, so probesBefore already includes
        // it.
        ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
        if (running)
            registry->startDiscovery();
        admit(Slot::tcp, "Amp");
        admit(Slot::udp, "Stage");
        ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
        const int probesBefore = prober->calls;
        log.clear();

        registry->restartDiscovery();

        std::vector<std::string> expected = { "🔄 Restarting mDNS discovery..." };
        if (running) {
            expected.push_back("🛑 Stopping mDNS discovery...");
            expected.push_back("✅ mDNS discovery stopped");
            EXPECT_TRUE(browsers.made[0]->cancelled && browsers.made[1]->cancelled);
            // Stopping also detaches the handlers from the cancelled browsers, shown here for the
            // TCP one.
            EXPECT_FALSE(browsers.made[0]->resultsHandler || browsers.made[0]->stateHandler);
        }
        expected.push_back("🗑️ Cleared all discovered devices");
        expected.insert(expected.end(), startLines.begin(), startLines.end());
        EXPECT_EQ(log.lines(), expected) << "running=" << running;
        EXPECT_TRUE(registry->tcpDevices().empty());
        EXPECT_TRUE(registry->udpDevices().empty());
        EXPECT_TRUE(registry->deviceNames().empty());
        EXPECT_TRUE(registry->deviceAddresses().empty());
        EXPECT_TRUE(registry->deviceProbeStatuses().empty());
        EXPECT_TRUE(registry->deviceProbeGenerations().empty());
        EXPECT_TRUE(registry->proberTasks().empty());
        EXPECT_EQ(listedIds(), (std::vector<std::string> { "manual:10.0.0.9:5:udp" }));
        // A retry or re-probe scheduled before the restart would have run within this time, given
        // the 10 ms and 20 ms retry delays.
        rt.runFor(30ms);
        EXPECT_EQ(prober->calls, probesBefore) << "no probe after a restart";
        EXPECT_EQ(proberCreations, 1) << "the prober survives restarts";
        TearDown();
        // Cleared so that indices 0 and 1 refer to the browsers of the next iteration.
        browsers.made.clear();
        proberCreations = 0;
    }
}

TEST_F(Registry, AddingTheSameEntryTwiceKeepsOneAndSupersedesItsProbe)
{
    // The first probe is scripted to take 2 s, so it is still running when it is superseded.
    prober->script({ "Slow", {}, 2s });
    registry->addManualEntry("192.168.1.100", "192.168.1.100", 65000, TransportProtocol::udp);
    const std::string id = "manual:192.168.1.100:65000:udp";
    EXPECT_EQ(registry->deviceProbeStatuses().at(id), DeviceProbeStatus::pending());
    auto firstTask = registry->proberTasks().at(id);
    // Waits until the prober has actually been called, so the second add supersedes a probe that
    // is in progress rather than one still queued.
    ASSERT_TRUE(rt.runUntil([&] { return prober->calls == 1; }));

    prober->script({ "Fast", {}, 0ms });
    // Adding the same host, port and transport again maps to the same id: the entry is kept once,
    // the generation becomes 2 and the first task is cancelled.
    registry->addManualEntry("192.168.1.100", "192.168.1.100", 65000, TransportProtocol::udp);
    EXPECT_EQ(registry->manualEntries().size(), 1u);
    EXPECT_EQ(registry->manualEntries().at(id).type, "_oca._udp.");
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), 2);
    EXPECT_TRUE(firstTask.isCancelled());

    // Also waits for the cancelled first task to end, so a "Slow" result from it would have had
    // its chance to land.
    ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled() && firstTask.isFinished(); }));
    EXPECT_EQ(registry->deviceNames().at(id), "Fast");
    EXPECT_EQ(registry->deviceProbeStatuses().at(id), DeviceProbeStatus::success());
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "✅ OCA device name: Fast for 192.168.1.100" }));
    EXPECT_FALSE(registry->proberTasks().contains(id)) << "a task that wrote its result leaves the table";
}

// A manual entry stores the given name, a type derived from the transport, a host:port endpoint,
// an empty TXT record, a manual source, and an address label of the form host:port (transport).
TEST_F(Registry, ManualEntryRecordAndLabel)
{
    registry->addManualEntry("Amp", "192.168.1.100", 65000, TransportProtocol::tcp);
    const auto& entry = registry->manualEntries().at("manual:192.168.1.100:65000:tcp");
    EXPECT_EQ(entry.name, "Amp");
    EXPECT_EQ(entry.type, "_oca._tcp.");
    EXPECT_EQ(entry.endpoint, platform::NetworkEndpoint::hostPort(platform::HostName { "192.168.1.100", {} }, 65000));
    EXPECT_TRUE(entry.txtRecord.empty());
    EXPECT_EQ(entry.source, ServiceSource::manual("192.168.1.100", 65000));
    EXPECT_EQ(registry->deviceAddresses().at(entry.id), "192.168.1.100:65000 (tcp)");
}

// Ports just past either end of the range and ones far above it write nothing and announce
// nothing; 0 and 65535 are both accepted, giving two ids.
TEST_F(Registry, PortsOutsideTheRangeStoreNothing)
{
    for (std::int64_t port : { -1LL, 65536LL, 1LL << 40 }) {
        registry->addManualEntry("x", "x", port, TransportProtocol::tcp);
    }
    EXPECT_TRUE(registry->manualEntries().empty());
    EXPECT_TRUE(registry->deviceProbeStatuses().empty());
    EXPECT_EQ(announcements, 0);
    registry->addManualEntry("x", "x", 0, TransportProtocol::tcp);
    registry->addManualEntry("x", "x", 65535, TransportProtocol::tcp);
    EXPECT_EQ(registry->manualEntries().size(), 2u);
}

// Removal does not check whether the id exists: all four tables are written, and announced, even
// for an unknown id.
TEST_F(Registry, RemovingAnAbsentEntryStillAnnouncesItsWrites)
{
    registry->removeManualEntry("manual:nowhere:1:tcp");
    EXPECT_EQ(announcements, 4); // manual entries, names, addresses, statuses
    EXPECT_TRUE(log.lines().empty());
}

// Removing an entry while its probe runs cancels the task and erases every table row for the id; a
// result arriving later adds nothing back and logs nothing.
TEST_F(Registry, RemovingAnEntryDuringItsProbeDropsEverythingAndTheLateResult)
{
    prober->script({ "Late", {}, 50ms });
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    const std::string id = "manual:10.0.0.5:1:tcp";
    auto task = registry->proberTasks().at(id);
    ASSERT_TRUE(rt.runUntil([&] { return prober->calls == 1; }));
    registry->removeManualEntry(id);
    EXPECT_TRUE(task.isCancelled());
    ASSERT_TRUE(rt.runUntil([&] { return task.isFinished(); }));
    // Runs past the probe's scripted 50 ms, so any result it still produced would already have
    // been delivered.
    rt.runFor(80ms);
    EXPECT_FALSE(registry->deviceNames().contains(id));
    EXPECT_FALSE(registry->deviceAddresses().contains(id));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains(id));
    EXPECT_FALSE(registry->deviceProbeGenerations().contains(id));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, EveryWriteIsAnnouncedBeforeItIsMade)
{
    // The observer sees the old value at every announcement.
    std::vector<std::pair<std::size_t, std::size_t>> seen; // (manual entries, statuses)
    // A second observer next to the fixture's counter; it records the table sizes at the moment
    // each announcement fires.
    registry->objectWillChange.connect(
        [&] { seen.emplace_back(registry->manualEntries().size(), registry->deviceProbeStatuses().size()); });
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    // manual entry, address label, pending status
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>> { { 0, 0 }, { 1, 0 }, { 1, 0 } }));
    // Settling adds three more announcements to the three made by adding; starting discovery adds
    // one more, for the isDiscovering flag.
    ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
    EXPECT_EQ(announcements, 6); // + name, address, success
    registry->startDiscovery();
    EXPECT_EQ(announcements, 7); // isDiscovering
}

// Browser callbacks made on a foreign thread are posted to the main thread, and the tables change
// only when the runtime runs there. Once the registry is gone, the cancelled browsers keep their
// handlers, but calling them has no effect.
TEST_F(Registry, BrowserEventsHopToTheMainThreadAndAreDroppedOnceTheRegistryIsGone)
{
    registry->startDiscovery();
    auto tcp = browsers.made.at(0);
    // Stands in for the platform calling back on its own thread; join makes sure both calls were
    // made before the check.
    std::thread([&] {
        tcp->stateHandler({ platform::BrowserState::Kind::ready, {} });
        tcp->resultsHandler(
            { result("Amp", "_oca._tcp.") }, { { BrowseChange::Kind::added, result("Amp", "_oca._tcp."), {} } });
    }).join();
    EXPECT_TRUE(registry->tcpDevices().empty()) << "applied on the main thread only";
    ASSERT_TRUE(rt.runUntil([&] { return registry->tcpDevices().size() == 1; }));
    EXPECT_TRUE(log.contains("✅ Browser [_oca._tcp.]: Ready - actively discovering"));
    EXPECT_TRUE(log.contains("➕ Found device: Amp (_oca._tcp.)"));
    EXPECT_TRUE(log.contains("🔍 Browser [_oca._tcp.]: 1 changes, 1 total services"));

    ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
    TearDown(); // releases the registry
    EXPECT_TRUE(tcp->cancelled) << "release cancels the browsers";
    EXPECT_TRUE(tcp->resultsHandler) << "release leaves the handlers in place";
    log.clear();
    tcp->resultsHandler({}, { { BrowseChange::Kind::added, result("Late", "_oca._tcp."), {} } });
    rt.runFor(20ms);
    EXPECT_TRUE(log.lines().empty());
    // Gives the fixture a registry again for the framework's own TearDown.
    SetUp();
}

// Results a browser handed over just before discovery stopped (or restarted) are still on
// their way to the main thread; they must not bring back what stopping cleared.
TEST_F(Registry, ResultsOnTheirWayWhenTheBrowserGoesAreDropped)
{
    for (const bool restart : { false, true }) {
        SCOPED_TRACE(restart ? "restart" : "stop");
        registry->startDiscovery();
        // Each start makes a new TCP and UDP pair, so the TCP browser of the latest start is the
        // second to last.
        auto tcp = browsers.made.at(browsers.made.size() - 2); // made before the UDP one
        // The handler posts these results to the main thread, and they are still queued when
        // discovery stops or restarts.
        tcp->resultsHandler(
            { result("Amp", "_oca._tcp.") }, { { BrowseChange::Kind::added, result("Amp", "_oca._tcp."), {} } });
        if (restart)
            registry->restartDiscovery();
        else
            registry->stopDiscovery();
        rt.runFor(20ms);
        EXPECT_TRUE(registry->tcpDevices().empty());
        // After a restart discovery is running again; stopping it here lets the next iteration
        // start cleanly.
        registry->stopDiscovery();
        rt.runFor(20ms);
    }
}

// The probe task keeps the registry alive after the last outside reference is dropped, and
// releases it when the 100 ms probe ends.
TEST_F(Registry, ARunningProbeKeepsTheRegistryAliveUntilItEnds)
{
    prober->script({ "Late", {}, 100ms });
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    ASSERT_TRUE(rt.runUntil([&] { return prober->calls == 1; }));
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(rt.runUntil([&] { return weak.expired(); }, 5s));
    SetUp();
}

// A snapshot is a shared pointer to an unchanging copy of a table, so a reader on another thread
// can walk it while the main thread writes. A new copy is made only after a write; without one,
// the same pointer comes back.
TEST_F(Registry, SnapshotsAreReadOnOtherThreadsWhileTheTablesChange)
{
    admit(Slot::tcp, "Amp");
    registry->addManualEntry("Desk", "10.0.0.9", 5, TransportProtocol::udp);
    auto devices = registry->tcpDevicesSnapshot();
    auto manual = registry->manualEntriesSnapshot();
    auto statuses = registry->deviceProbeStatusesSnapshot();
    EXPECT_EQ(registry->tcpDevicesSnapshot(), devices) << "a snapshot without a write in between is shared";

    std::size_t seenDevices = 0, seenManual = 0, seenStatuses = 0;
    std::thread reader([&] {
        // Each pass sees the one snapshotted device, which has a non-empty name, so seenDevices
        // ends at 200. Statuses hold two rows, Amp and Desk.
        for (int i = 0; i < 200; ++i) {
            for (const auto& [id, s] : *devices)
                seenDevices += s.name.size() > 0 ? 1 : 0;
            seenManual = manual->size();
            seenStatuses = statuses->size();
        }
    });
    for (int i = 0; i < 50; ++i) {
        admit(Slot::tcp, "Extra" + std::to_string(i));
        lose(Slot::tcp, "Amp");
        // Only the first pass removes anything; later passes remove an absent id.
        registry->removeManualEntry("manual:10.0.0.9:5:udp");
    }
    reader.join();
    EXPECT_EQ(seenDevices, 200u);
    EXPECT_EQ(seenManual, 1u);
    EXPECT_EQ(seenStatuses, 2u);
    EXPECT_EQ(devices->size(), 1u);
    // Amp is gone and 50 Extra devices remain, and their probes supply the 50 names and addresses
    // seen after settling.
    EXPECT_EQ(registry->tcpDevices().size(), 50u);
    EXPECT_TRUE(registry->manualEntriesSnapshot()->empty());

    // Names and addresses of settled probes reach new snapshots only.
    auto namesBefore = registry->deviceNamesSnapshot();
    auto addressesBefore = registry->deviceAddressesSnapshot();
    ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
    EXPECT_TRUE(namesBefore->empty());
    EXPECT_TRUE(addressesBefore->empty());
    EXPECT_EQ(registry->deviceNamesSnapshot()->size(), 50u);
    EXPECT_EQ(registry->deviceAddressesSnapshot()->size(), 50u);
}

// The old probe's answer is delivered after the entry has been removed and added again. Its
// generation no longer matches, so it is dropped and the new entry stays pending.
TEST_F(Registry, AnEntryRemovedAndAddedAgainNeverTakesAStaleResult)
{
    const std::string id = "manual:10.0.0.5:1:tcp";
    prober->script({ "Old", {}, 30ms });
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    ASSERT_TRUE(rt.runUntil([&] { return prober->calls == 1; }));
    // The old result is on its way to the main thread, which does not run meanwhile: the
    // probe task has handed it on and let go of its strand.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls in real time instead of calling runUntil, so the main-thread queue holding the old
    // result is not processed yet.
    while (prober->handedOn() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(prober->handedOn(), 1);
    registry->removeManualEntry(id);
    prober->script({ "New", {}, 10s });
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), 2) << "a generation is never given twice";
    auto current = registry->proberTasks().at(id);

    // Lets the queued old result reach the main thread, where it has to be discarded.
    rt.runFor(50ms);
    EXPECT_FALSE(registry->deviceNames().contains(id));
    EXPECT_EQ(registry->deviceProbeStatuses().at(id), DeviceProbeStatus::pending());
    ASSERT_TRUE(registry->proberTasks().contains(id)) << "the current task stays cancellable";
    registry->removeManualEntry(id);
    EXPECT_TRUE(current.isCancelled());
    EXPECT_TRUE(log.lines().empty());

    // A restart drops every generation, yet the next probe of the id still counts on.
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    registry->restartDiscovery();
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    // Generations come from a counter that restart does not reset: the third add got 3, and the
    // add after the restart gets 4.
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), 4);
}

namespace {

// Its first probe blocks the pool thread it runs on until the test lets it fail, so nothing
// else (a posted cancel included) runs on that task's strand before the failure is handled.
// Later probes answer at once.
class HeldFailureProber final : public DeviceNameProber {
public:
    // Only the first call takes the blocking path, since exchange hands true to exactly one
    // caller. Later calls answer "New" with an address built from the service name.
    boost::asio::awaitable<ProbedDevice> probe(DiscoveredService service) override
    {
        if (!first_.exchange(false)) {
            co_return ProbedDevice { "New", "addr-of-" + service.name };
        }
        entered = true;
        // A blocking wait rather than co_await, so the pool thread and the task's strand stay
        // occupied until fail is called.
        failure_.get_future().wait();
        throw std::runtime_error("refused");
    }
    void fail() { failure_.set_value(); }
    std::atomic<bool> entered { false };

private:
    std::atomic<bool> first_ { true };
    std::promise<void> failure_;
};

} // namespace

// The first probe is held while a second add supersedes it, and the second probe succeeds. When
// the held probe then fails, the superseded task must log no retry and start no further probe.
TEST_F(Registry, ATaskSupersededBeforeItsPauseAnnouncesNoRetry)
{
    auto held = std::make_shared<HeldFailureProber>();
    useProber(held);
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    const std::string id = "manual:10.0.0.5:1:tcp";
    auto first = registry->proberTasks().at(id);
    // Waits until the first probe is inside its blocking section; the cancel posted by the next
    // add then cannot run on that strand before the failure.
    ASSERT_TRUE(rt.runUntil([&] { return held->entered.load(); }));
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
    held->fail();
    ASSERT_TRUE(rt.runUntil([&] { return first.isFinished(); }));
    rt.runFor(30ms);

    EXPECT_EQ(registry->deviceNames().at(id), "New");
    EXPECT_EQ(log.count("✅ OCA device name: New for Amp"), 1u);
    for (const auto& line : log.lines())
        EXPECT_FALSE(line.starts_with("🔄 Retrying probe")) << line;
    // Besides the one name line, at most one other line may appear, whatever the failed attempt
    // logs.
    EXPECT_LE(log.lines().size(), 2u) << "at most one more attempt line";
}

TEST_F(Registry, RetryDelayListsWithoutAPauseForEveryRetryAreRefused)
{
    using Seconds = MDNSServiceDiscovery::Seconds;
    struct Case {
        std::vector<Seconds> delays;
        bool accepted;
    };
    // Read from the cases: an empty list and a single delay are refused with invalid_argument,
    // while two delays are accepted.
    const std::vector<Case> cases = {
        { {}, false },
        { { Seconds(0.01) }, false },
        { { Seconds(0.01), Seconds(0.02) }, true },
    };
    for (const auto& c : cases) {
        auto with = dependencies();
        with.retryDelays = c.delays;
        if (c.accepted) {
            EXPECT_NO_THROW(MDNSServiceDiscovery::create(std::move(with))) << c.delays.size();
        } else {
            EXPECT_THROW(MDNSServiceDiscovery::create(std::move(with)), std::invalid_argument) << c.delays.size();
        }
    }
}

// When a probe task drops the last reference, destruction and the browser cancel still happen on
// the test's main thread, as cancelledOn shows.
TEST_F(Registry, AProbeHoldingTheLastReferenceReleasesTheRegistryOnTheMainThread)
{
    registry->startDiscovery();
    auto browser = browsers.made.at(0);
    prober->script({ "Late", {}, 50ms });
    registry->addManualEntry("Amp", "10.0.0.5", 1, TransportProtocol::tcp);
    ASSERT_TRUE(rt.runUntil([&] { return prober->calls == 1; }));
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    ASSERT_TRUE(rt.runUntil([&] { return weak.expired(); }, 5s));
    EXPECT_TRUE(browser->cancelled);
    EXPECT_EQ(browser->cancelledOn, std::this_thread::get_id()) << "released where the registry lives";
    SetUp();
}

TEST_F(Registry, AProbeCancelledWhileWaitingForItsTurnTakesNoPlace)
{
    auto with = dependencies();
    with.concurrentProbeLimit = 1;
    // The fixture's registry is released before the limited one is built. The limited one is not
    // connected to the announcements counter.
    TearDown();
    registry = MDNSServiceDiscovery::create(std::move(with));
    prober->script({ "First", {}, 150ms });
    registry->addManualEntry("A", "10.0.0.1", 1, TransportProtocol::tcp);
    ASSERT_TRUE(rt.runUntil([&] { return prober->calls == 1; }));
    // B has to wait for A's 150 ms probe, because the limit allows only one probe at a time.
    registry->addManualEntry("B", "10.0.0.2", 1, TransportProtocol::tcp);
    auto waiting = registry->proberTasks().at("manual:10.0.0.2:1:tcp");
    rt.runFor(20ms);
    EXPECT_EQ(prober->calls, 1) << "the second attempt waits for its turn";
    registry->removeManualEntry("manual:10.0.0.2:1:tcp");
    // Removing B ends its wait at once rather than after A's probe; B is never probed, and C runs
    // after A with the prober's unscripted name.
    ASSERT_TRUE(rt.runUntil([&] { return waiting.isFinished(); }, 100ms)) << "a cancelled wait ends at once";
    registry->addManualEntry("C", "10.0.0.3", 1, TransportProtocol::tcp);

    ASSERT_TRUE(rt.runUntil([&] { return allProbesSettled(); }));
    EXPECT_EQ(prober->calls, 2) << "A, then C; never B";
    EXPECT_EQ(registry->deviceNames().at("manual:10.0.0.1:1:tcp"), "First");
    EXPECT_EQ(registry->deviceNames().at("manual:10.0.0.3:1:tcp"), "Device");
    EXPECT_FALSE(registry->deviceProbeStatuses().contains("manual:10.0.0.2:1:tcp"));

    auto refused = dependencies();
    // A limit of zero is refused when the registry is created.
    refused.concurrentProbeLimit = 0;
    EXPECT_THROW(MDNSServiceDiscovery::create(std::move(refused)), std::invalid_argument);
}
