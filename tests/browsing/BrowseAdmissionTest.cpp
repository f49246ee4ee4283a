// Admission of browse results into the registry, driven by synthetic deliveries.
#include "discovery/MDNSServiceDiscovery.h"
#include "support/FakeDiscovery.h"
#include "support/ReleaseRegistry.h"
#include "support/TestRuntime.h"

#include <gtest/gtest.h>

using namespace discovery;
using namespace std::chrono_literals;
using platform::BrowseChange;
using platform::BrowseResult;
using platform::NetworkEndpoint;
using platform::TxtRecord;
using Slot = MDNSServiceDiscovery::BrowserSlot;
using Kind = BrowseChange::Kind;

namespace {

// The service types used throughout. `deliver` sends the tcp string to the TCP browser slot and
// any other type to the UDP slot.
const std::string tcp = "_oca._tcp.";
const std::string udp = "_oca._udp.";

// Builds a browse result whose endpoint is a named service. Passing std::nullopt for txt models a
// result that has no TXT record at all. With the default domain, the tests expect ids of the form
// name + type + "local.", as in "Desk._oca._tcp.local.".
BrowseResult service(const std::string& name, const std::string& type, std::optional<TxtRecord> txt,
    const std::string& domain = "local.")
{
    return { NetworkEndpoint::service(name, type, domain), std::move(txt) };
}
// Builds a result with model "QYRA-8", which the admission cases show passes the model check
// because it starts with QYRA.
BrowseResult qyra(const std::string& name, const std::string& type, const std::string& domain = "local.")
{
    return service(name, type, TxtRecord { { "model", "QYRA-8" } }, domain);
}

// Each test gets its own registry wired to fake browsers, one shared scripted prober and a
// capturing logger. The tests then feed it browse deliveries directly rather than through a
// browser.
class Admission : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both retry delays are 0.01 s, so any retry the registry schedules stays well inside a
        // test's run time.
        registry = MDNSServiceDiscovery::create({
            .executors = rt.executors(),
            .browserFactory = browsers.factory(),
            .proberFactory = [this] { return prober; },
            .logger = &log,
            .retryDelays = { MDNSServiceDiscovery::Seconds(0.01), MDNSServiceDiscovery::Seconds(0.01) },
        });
        // Counts every objectWillChange emission. Tests reset the counter right before the step
        // whose announcements they check.
        registry->objectWillChange.connect([this] { ++announcements; });
    }
    void TearDown() override { testsupport::releaseRegistry(rt, registry, 5s, 20ms); }

    // Only the size of the full result list matters here: it is `total` copies of a placeholder.
    // It shows up in the summary line, so total 3 logs "3 total services". The changes themselves
    // carry the results under test.
    void deliver(const std::vector<BrowseChange>& changes, const std::string& type, std::size_t total = 0)
    {
        registry->handleBrowseResults(
            std::vector<BrowseResult>(total, qyra("x", type)), changes, type, type == tcp ? Slot::tcp : Slot::udp);
    }
    // Runs the runtime until no device's probe status is pending. Because ASSERT_TRUE sits inside
    // a void helper, a timeout fails the test but returns only from settle, so the caller's next
    // lines still run.
    void settle()
    {
        ASSERT_TRUE(rt.runUntil([&] {
            for (const auto& [id, status] : registry->deviceProbeStatuses())
                if (status.kind() == DeviceProbeStatus::Kind::pending)
                    return false;
            return true;
        }));
    }
    std::vector<std::string> lines() { return log.lines(); }

    testsupport::TestRuntime rt;
    testsupport::CapturingLogger log;
    testsupport::FakeBrowserFactory browsers;
    // The factory hands out this one instance for every probe, so `script` and `calls` cover all
    // probes of the registry.
    std::shared_ptr<testsupport::ScriptedProber> prober = std::make_shared<testsupport::ScriptedProber>(rt.general());
    int announcements = 0;
    std::shared_ptr<MDNSServiceDiscovery> registry;
};

// Admission needs a model value that begins with "QYRA", compared case-sensitively from the first
// character. The key lookup is case-sensitive too, and an empty record, a missing record and a
// "Model" key all count as no key.
TEST_F(Admission, ModelDecidesAdmission)
{
    struct Case {
        const char* what;
        std::optional<TxtRecord> txt;
        std::string line; // after "Desk" the second line of the delivery
    };
    const std::string found = "➕ Found device: Desk (_oca._tcp.)";
    const std::string noKey = "🚫 Ignoring device Desk: model key not found in TXT record";
    const std::vector<Case> cases = {
        { "exact prefix", TxtRecord { { "model", "QYRA" } }, found },
        { "prefix and more", TxtRecord { { "model", "QYRA-8 Pro" }, { "serial", "7" } }, found },
        { "lower case", TxtRecord { { "model", "qyra-8" } },
            "🚫 Ignoring device Desk: model 'qyra-8' does not start with QYRA" },
        { "not at the start", TxtRecord { { "model", "XQYRA" } },
            "🚫 Ignoring device Desk: model 'XQYRA' does not start with QYRA" },
        { "empty value", TxtRecord { { "model", "" } }, "🚫 Ignoring device Desk: model '' does not start with QYRA" },
        { "key in another case", TxtRecord { { "Model", "QYRA-8" } }, noKey },
        { "empty record", TxtRecord {}, noKey },
        { "no record", std::nullopt, noKey },
    };
    for (const auto& c : cases) {
        // The loop calls SetUp and TearDown itself so each case starts from a new registry. SetUp
        // does not clear the log, hence the log.clear after each case.
        SetUp();
        deliver({ { Kind::added, service("Desk", tcp, c.txt), {} } }, tcp, 1);
        EXPECT_EQ(lines(), (std::vector<std::string> { "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services", c.line }))
            << c.what;
        // Only cases expecting the "found" line are admitted, and an admitted id must appear both
        // in the device table and among probe statuses.
        const bool admitted = c.line == found;
        EXPECT_EQ(registry->tcpDevices().contains("Desk._oca._tcp.local."), admitted) << c.what;
        EXPECT_EQ(registry->deviceProbeStatuses().contains("Desk._oca._tcp.local."), admitted) << c.what;
        if (admitted) {
            const auto& record = registry->tcpDevices().at("Desk._oca._tcp.local.");
            EXPECT_EQ(record.name, "Desk");
            EXPECT_EQ(record.type, tcp);
            // Only admitted cases reach this dereference, and each of them carries a record.
            EXPECT_EQ(record.txtRecord, *c.txt);
            EXPECT_EQ(record.source, ServiceSource::discovered());
        }
        TearDown();
        log.clear();
    }
}

// A changed result whose new TXT fails the model check is logged and ignored. The old entry keeps
// its record, timestamp, probed name, address and success status, and no further probe is made.
// "Device" and "addr-of-Desk" are what the scripted prober's unscripted run produced.
TEST_F(Admission, ChangeWithForeignModelKeepsTheEntryAndItsProbeData)
{
    const std::string id = "Desk._oca._tcp.local.";
    deliver({ { Kind::added, qyra("Desk", tcp), {} } }, tcp);
    settle();
    const auto before = registry->tcpDevices().at(id);
    const int probes = prober->calls;
    log.clear();

    auto foreign = service("Desk", tcp, TxtRecord { { "model", "OTHER-1" } });
    // The change carries the new result first and the previous one third.
    deliver({ { Kind::changed, foreign, qyra("Desk", tcp) } }, tcp, 1);
    EXPECT_EQ(lines(),
        (std::vector<std::string> { "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services",
            "🚫 Ignoring device Desk: model 'OTHER-1' does not start with QYRA" }));
    const auto& after = registry->tcpDevices().at(id);
    EXPECT_EQ(after.txtRecord, before.txtRecord);
    EXPECT_EQ(after.discoveredAt, before.discoveredAt);
    EXPECT_EQ(registry->deviceNames().at(id), "Device");
    EXPECT_EQ(registry->deviceAddresses().at(id), "addr-of-Desk");
    EXPECT_EQ(registry->deviceProbeStatuses().at(id), DeviceProbeStatus::success());
    EXPECT_EQ(prober->calls, probes);
}

// A change that passes the check replaces the record and restarts probing. The generation goes up
// by one and the status turns pending. The earlier probe's name and address remain until the new
// probe, scripted to answer "Renamed" after 50 ms, completes.
TEST_F(Admission, ChangeWithTheSameDataReplacesTheRecordAndProbesAgain)
{
    const std::string id = "Desk._oca._tcp.local.";
    deliver({ { Kind::added, qyra("Desk", tcp), {} } }, tcp);
    settle();
    const auto firstSeen = registry->tcpDevices().at(id).discoveredAt;
    const auto generation = registry->deviceProbeGenerations().at(id);
    // The 50 ms delay keeps the new probe pending long enough for the checks before settle to see
    // it.
    prober->script({ "Renamed", {}, 50ms });
    log.clear();

    deliver({ { Kind::changed, qyra("Desk", tcp), qyra("Desk", tcp) } }, tcp, 1);
    EXPECT_EQ(lines(),
        (std::vector<std::string> {
            "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services", "🔄 Updated device: Desk (_oca._tcp.)" }));
    EXPECT_GE(registry->tcpDevices().at(id).discoveredAt, firstSeen);
    EXPECT_EQ(registry->deviceProbeStatuses().at(id), DeviceProbeStatus::pending());
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), generation + 1);
    EXPECT_EQ(registry->deviceNames().at(id), "Device") << "the old name stays while the new probe runs";
    EXPECT_EQ(registry->deviceAddresses().at(id), "addr-of-Desk");
    settle();
    EXPECT_EQ(registry->deviceNames().at(id), "Renamed");
}

// A TCP add removes one UDP entry with the same instance name, even when two exist in different
// domains. The lower-case "amp" stays, so the name match is case-sensitive.
TEST_F(Admission, TcpResultPromotesExactlyOneUdpTwin)
{
    deliver(
        { { Kind::added, qyra("Amp", udp, "local."), {} }, { Kind::added, qyra("Amp", udp, "example."), {} } }, udp);
    deliver({ { Kind::added, qyra("amp", udp), {} } }, udp); // another name: never promoted
    ASSERT_EQ(registry->udpDevices().size(), 3u);
    settle();
    log.clear();

    deliver({ { Kind::added, qyra("Amp", tcp), {} } }, tcp, 1);
    EXPECT_EQ(lines(),
        (std::vector<std::string> { "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services",
            "➕ Found device: Amp (_oca._tcp.)", "🔄 Promoted Amp to TCP — removed UDP entry" }));
    EXPECT_EQ(registry->udpDevices().size(), 2u);
    EXPECT_TRUE(registry->udpDevices().contains("amp._oca._udp.local."));
    // The promoted-away entry keeps its probe data until the UDP browser reports it lost.
    std::string promoted
        = registry->udpDevices().contains("Amp._oca._udp.local.") ? "Amp._oca._udp.example." : "Amp._oca._udp.local.";
    EXPECT_EQ(registry->deviceProbeStatuses().at(promoted), DeviceProbeStatus::success());
    EXPECT_TRUE(registry->deviceNames().contains(promoted));

    log.clear();
    // The removal is rebuilt in the same domain as the promoted id so that it names that very
    // endpoint. Only then are its status, name, address and generation dropped.
    const std::string domain = promoted.ends_with("example.") ? "example." : "local.";
    deliver({ { Kind::removed, qyra("Amp", udp, domain), {} } }, udp);
    EXPECT_EQ(lines(),
        (std::vector<std::string> {
            "🔍 Browser [_oca._udp.]: 1 changes, 0 total services", "➖ Lost device: " + promoted + " (_oca._udp.)" }));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains(promoted));
    EXPECT_FALSE(registry->deviceNames().contains(promoted));
    EXPECT_FALSE(registry->deviceAddresses().contains(promoted));
    EXPECT_FALSE(registry->deviceProbeGenerations().contains(promoted));
}

// Promotion only runs when the TCP result arrives second. A UDP result added after its TCP twin is
// listed beside it.
TEST_F(Admission, NoPromotionWithoutAUdpTwinAndNoneFromTheUdpSide)
{
    deliver({ { Kind::added, qyra("Amp", tcp), {} } }, tcp);
    deliver({ { Kind::added, qyra("Amp", udp), {} } }, udp);
    EXPECT_EQ(lines(),
        (std::vector<std::string> { "🔍 Browser [_oca._tcp.]: 1 changes, 0 total services",
            "➕ Found device: Amp (_oca._tcp.)", "🔍 Browser [_oca._udp.]: 1 changes, 0 total services",
            "➕ Found device: Amp (_oca._udp.)" }));
    EXPECT_TRUE(registry->tcpDevices().contains("Amp._oca._tcp.local."));
    EXPECT_TRUE(registry->udpDevices().contains("Amp._oca._udp.local."));
}

TEST_F(Admission, RemovalDropsEveryPerIdDatum)
{
    const std::string id = "Desk._oca._tcp.local.";
    // The 10 s script keeps the probe running when the removal arrives, so the removal must cancel
    // a live task.
    prober->script({ "Slow", {}, 10s });
    deliver({ { Kind::added, qyra("Desk", tcp), {} } }, tcp);
    // Copied out before the removal, because the registry drops its own handle to the task.
    auto task = registry->proberTasks().at(id);
    log.clear();

    deliver({ { Kind::removed, qyra("Desk", tcp), {} } }, tcp);
    EXPECT_EQ(lines(),
        (std::vector<std::string> {
            "🔍 Browser [_oca._tcp.]: 1 changes, 0 total services", "➖ Lost device: " + id + " (_oca._tcp.)" }));
    EXPECT_TRUE(task.isCancelled());
    EXPECT_FALSE(registry->tcpDevices().contains(id));
    EXPECT_FALSE(registry->proberTasks().contains(id));
    EXPECT_FALSE(registry->deviceProbeGenerations().contains(id));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains(id));
    ASSERT_TRUE(rt.runUntil([&] { return task.isFinished(); }));
    // The extra 20 ms after the task finishes gives any late write a chance to show up in
    // deviceNames.
    rt.runFor(20ms);
    EXPECT_FALSE(registry->deviceNames().contains(id)) << "a cancelled probe writes nothing";
}

// Removing an id that was never admitted still logs "Lost device" with the full id and writes four
// tables, one announcement each. The contents of those tables do not change.
TEST_F(Admission, RemovalOfANeverAdmittedIdOnlyLogsAndAnnounces)
{
    deliver({ { Kind::added, qyra("Kept", tcp), {} } }, tcp);
    settle();
    const auto devices = registry->tcpDevices().size();
    const auto statuses = registry->deviceProbeStatuses();
    log.clear();
    // Reset after settle so the count covers only the removal.
    announcements = 0;

    deliver({ { Kind::removed, qyra("Stranger", tcp), {} } }, tcp, 1);
    EXPECT_EQ(lines(),
        (std::vector<std::string> { "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services",
            "➖ Lost device: Stranger._oca._tcp.local. (_oca._tcp.)" }));
    EXPECT_EQ(registry->tcpDevices().size(), devices);
    EXPECT_EQ(registry->deviceProbeStatuses(), statuses);
    EXPECT_EQ(announcements, 4) << "table, names, addresses and statuses are each written";
}

// An empty change list and an "identical" change each log only the summary line, admit nothing and
// announce nothing.
TEST_F(Admission, DeliveriesWithoutEffect)
{
    struct Case {
        const char* what;
        std::vector<BrowseChange> changes;
        std::size_t total;
        std::string line;
    };
    const std::vector<Case> cases = {
        { "no changes", {}, 3, "🔍 Browser [_oca._tcp.]: 0 changes, 3 total services" },
        { "identical", { { Kind::identical, qyra("Desk", tcp), {} } }, 1,
            "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services" },
    };
    for (const auto& c : cases) {
        SetUp();
        // SetUp leaves the counter as it was, so it is zeroed for each new registry.
        announcements = 0;
        deliver(c.changes, tcp, c.total);
        EXPECT_EQ(lines(), std::vector<std::string> { c.line }) << c.what;
        EXPECT_TRUE(registry->tcpDevices().empty()) << c.what;
        EXPECT_EQ(announcements, 0) << c.what;
        TearDown();
        log.clear();
    }
}

// Changes in one delivery are applied in order. Blink is added and then removed, leaving neither
// an entry nor a probe status, while the later add of Stay still takes effect.
TEST_F(Admission, ChangesOfOneDeliveryApplyInOrder)
{
    deliver({ { Kind::added, qyra("Blink", tcp), {} }, { Kind::removed, qyra("Blink", tcp), {} },
                { Kind::added, qyra("Stay", tcp), {} } },
        tcp, 1);
    EXPECT_EQ(lines(),
        (std::vector<std::string> { "🔍 Browser [_oca._tcp.]: 3 changes, 1 total services",
            "➕ Found device: Blink (_oca._tcp.)", "➖ Lost device: Blink._oca._tcp.local. (_oca._tcp.)",
            "➕ Found device: Stay (_oca._tcp.)" }));
    EXPECT_FALSE(registry->tcpDevices().contains("Blink._oca._tcp.local."));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains("Blink._oca._tcp.local."));
    EXPECT_TRUE(registry->tcpDevices().contains("Stay._oca._tcp.local."));
}

// A host-and-port endpoint that passes the model check is still admitted. It is named "Unknown",
// typed "unknown", and keyed by the address text followed by ':' and the port.
TEST_F(Admission, ResultThatIsNotAServiceIsNamedUnknown)
{
    BrowseResult odd { NetworkEndpoint::hostPort(
                           platform::IPv4Host { boost::asio::ip::make_address_v4("192.0.2.7") }, 65000),
        TxtRecord { { "model", "QYRA-1" } } };
    deliver({ { Kind::added, odd, {} } }, tcp);
    EXPECT_EQ(lines().back(), "➕ Found device: Unknown (_oca._tcp.)");
    const auto& record = registry->tcpDevices().at("192.0.2.7:65000");
    EXPECT_EQ(record.name, "Unknown");
    EXPECT_EQ(record.type, "unknown");
}

} // namespace
