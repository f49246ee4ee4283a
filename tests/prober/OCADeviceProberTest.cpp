// The device-name prober and the probe scheduling of the registry together, against the
// OCP.1 device emulator over real loopback TCP, with short durations.
#include "discovery/OCADeviceProber.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/CharacterClasses.h"
#include "support/Ocp1DeviceEmulator.h"
#include "support/TestRuntime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using discovery::DeviceProbeStatus;
using discovery::DiscoveredService;
using discovery::MDNSServiceDiscovery;
using discovery::OCADeviceProber;
using Emulator = testsupport::Ocp1DeviceEmulator;
using Script = Emulator::Script;
namespace asio = boost::asio;

namespace {

// Counts exceptions raised anywhere in the process. The two unwinder entry points below add to it,
// and the tests compare it before and after. It is atomic because throws happen on pool threads
// while the test thread reads it.
std::atomic<std::uint64_t> exceptionsRaised { 0 };

} // namespace

// Every C++ throw and rethrow passes through one of these two: counted, then passed on.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception)
{
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    // RTLD_NEXT finds the next definition of the same symbol in library search order, which is the
    // unwinder's own. It is looked up once, on the first throw, and a function-local static is
    // initialised thread-safely.
    static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    // Counts before forwarding, so a raise is counted whatever the unwinder then returns.
    exceptionsRaised.fetch_add(1);
    return next(exception);
}

// The same interception on the rethrow entry point, so a rethrown exception counts as one more
// raise.
extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception)
{
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_Resume_or_Rethrow"));
    exceptionsRaised.fetch_add(1);
    return next(exception);
}

namespace {

// An emulator script that answers the name query with `name`. Every other field keeps the Script
// defaults.
Script answering(std::string name)
{
    Script script;
    script.deviceName = std::move(name);
    return script;
}

// An emulator script that answers with an error carrying `status`. The tests expect the status to
// appear in the failure text, as BadONo for 5 and DeviceError for 2.
Script failingWithStatus(std::uint8_t status)
{
    Script script;
    script.answer = Script::Answer::error;
    script.errorStatus = status;
    return script;
}

// Uses the Seconds type's stream operator, the same formatting the retry log lines show; the
// NewProbe test expects 10 s to appear as "10s".
std::string delayText(MDNSServiceDiscovery::Seconds delay)
{
    std::ostringstream text;
    text << delay;
    return text.str();
}

// TCP sockets of this machine that are still trying to reach `port` (state SYN_SENT).
std::size_t connectsInProgressTo(std::uint16_t port)
{
    // The kernel's IPv4 TCP table. The first getline drops the header row. Each later row begins
    // with the slot, the local address, the remote address as hex IP:hex port, and the state in
    // hex.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port)
            ++count;
    }
    return count;
}

// The tests drive the real registry and prober through `rt`, and check behaviour through the
// registry's tables, the captured log and the emulator's counters.
class ProberTest : public ::testing::Test {
protected:
    // Lets the work that finished probes still queue on the main thread (frames being torn
    // down after their hop back) run while the pool exists.
    void TearDown() override { rt.runFor(100ms); }

    // Short limits let failure cases end within seconds. With nameLimit at 1 s, three silent
    // attempts cost about 3 s plus the retry pauses.
    static OCADeviceProber::Options fastOptions()
    {
        OCADeviceProber::Options options;
        options.connectLimit = 2s;
        options.nameLimit = 1s; // a silent device costs three of these
        options.transportConnectLimit = 1s;
        options.connection.connectionTimeout = 2s;
        return options;
    }

    // The browser factory returns null, so only manual entries and explicit startProbe calls
    // produce probes. The delays are the pauses between three attempts: 20 ms after the first and
    // 40 ms after the second.
    std::shared_ptr<MDNSServiceDiscovery> makeRegistry(OCADeviceProber::Options options = fastOptions(),
        std::vector<MDNSServiceDiscovery::Seconds> delays = { 20ms, 40ms })
    {
        MDNSServiceDiscovery::Dependencies dependencies;
        dependencies.executors = rt.executors();
        dependencies.browserFactory
            = [](const std::string&) -> std::shared_ptr<platform::ServiceBrowser> { return nullptr; };
        // The prober shares the fixture's executors and logger, so its log lines land in `log`
        // beside the registry's.
        dependencies.proberFactory = OCADeviceProber::factory({ rt.executors(), &log, nullptr, options });
        dependencies.logger = &log;
        dependencies.retryDelays = std::move(delays);
        return MDNSServiceDiscovery::create(std::move(dependencies));
    }

    // nullopt means the registry holds no status for `id`. The removal tests use this to show that
    // nothing was left behind.
    static std::optional<DeviceProbeStatus> status(const MDNSServiceDiscovery& registry, const std::string& id)
    {
        auto entry = registry.deviceProbeStatuses().find(id);
        if (entry == registry.deviceProbeStatuses().end())
            return std::nullopt;
        return entry->second;
    }
    // Polls until a status exists and has left pending, for up to 20 s. It returns false on a
    // timeout, so callers wrap it in ASSERT_TRUE and stop there.
    bool waitForOutcome(const MDNSServiceDiscovery& registry, const std::string& id)
    {
        return rt.runUntil(
            [&] {
                auto s = status(registry, id);
                return s && s->kind() != DeviceProbeStatus::Kind::pending;
            },
            20s);
    }
    static std::string text(const std::map<std::string, std::string>& table, const std::string& id)
    {
        auto entry = table.find(id);
        return entry == table.end() ? "<none>" : entry->second;
    }

    // `log` keeps every line the prober and registry write, in order, and the tests compare whole
    // sequences against it.
    testsupport::TestRuntime rt { 3 };
    testsupport::CapturingLogger log;
};

} // namespace

TEST_F(ProberTest, FirstAttemptSucceeds)
{
    Emulator device(answering("Stage-Left"));
    auto registry = makeRegistry();
    registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    // Pending is visible straight after addManualEntry, with generation 1, before the runtime has
    // run anything.
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::pending());
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), 1);

    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::success());
    EXPECT_EQ(text(registry->deviceNames(), id), "Stage-Left");
    EXPECT_EQ(text(registry->deviceAddresses(), id), "127.0.0.1:" + std::to_string(device.port()) + " (tcp)");
    // Once the outcome is recorded, the registry keeps no task for the entry.
    EXPECT_TRUE(registry->proberTasks().empty());
    EXPECT_EQ(log.lines(),
        (std::vector<std::string> {
            "🔌 Connecting to Amp...", "✅ Connected to Amp", "✅ OCA device name: Stage-Left for Amp" }));
    // The connection is closed in the background once the probe has returned.
    EXPECT_TRUE(rt.runUntil([&] { return device.connectionsClosedByPeer() == 1; }, 5s));
    // Exactly one connection: a first-attempt success never retries.
    EXPECT_EQ(device.connectionsAccepted(), 1u);
}

TEST_F(ProberTest, ASuccessfulProbeRaisesNoException)
{
    // Time limits that were not reached, answers, the background disconnect and the loops it
    // ends all finish through results and error codes; an exception is for a failure only.
    Emulator device(answering("Stage-Left"));
    // The prober is used directly, without a registry, so the counted window covers only the probe
    // and its own background work.
    auto prober = OCADeviceProber::create({ rt.executors(), &log, nullptr, fastOptions() });
    struct Case {
        const char* what;
        discovery::ServiceSource source;
        std::string label;
    };
    const auto address = "127.0.0.1:" + std::to_string(device.port()) + " (tcp)";
    const Case cases[] = {
        { "manual entry", discovery::ServiceSource::manual("127.0.0.1", device.port()), address },
        { "browsed device", discovery::ServiceSource::discovered(), address },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto closedBefore = device.connectionsClosedByPeer();
        DiscoveredService record { "Amp", "Amp", "_oca._tcp.", device.endpoint(), {}, std::chrono::system_clock::now(),
            c.source };
        // This snapshot is taken just before the spawn. The difference below counts every raise in
        // the process until the disconnect has finished.
        const auto before = exceptionsRaised.load();
        auto probing = asio::co_spawn(asio::make_strand(rt.general()), prober->probe(record), asio::use_future);
        // wait_for(0s) polls the future without blocking, so runUntil keeps driving the runtime
        // while the probe runs.
        ASSERT_TRUE(rt.runUntil([&] { return probing.wait_for(0s) == std::future_status::ready; }, 10s));
        const auto result = probing.get();
        // Waits for the peer to see the close, then lets the disconnect's remaining work run, so
        // that work also falls inside the counted window.
        ASSERT_TRUE(rt.runUntil([&] { return device.connectionsClosedByPeer() == closedBefore + 1; }, 5s));
        rt.runFor(50ms); // the disconnect's own end
        EXPECT_EQ(exceptionsRaised.load() - before, 0u);
        EXPECT_EQ(result.name, "Stage-Left");
        EXPECT_EQ(result.address, c.label);
    }
}

TEST_F(ProberTest, AProberLeavesNoTimerBehind)
{
    // The limits of a prober's probes share one timer, which stays armed from one probe to
    // the next. Once the prober is gone it holds nothing: a pool that is joined (not
    // stopped) ends at once, not when the longest limit would have passed.
    Emulator device(answering("Stage-Left"));
    // A pool separate from the runtime, so joining it shows whether the prober left work pending
    // there.
    asio::thread_pool pool(2);
    auto options = fastOptions();
    // Every limit is set to 30 s. A timer left armed would keep join() waiting about 30 s, which
    // fails the 10 s bound below.
    options.connectLimit = 30s;
    options.nameLimit = 30s;
    options.transportConnectLimit = 30s;
    options.connection.connectionTimeout = 30s;
    options.connection.responseTimeout = 30s;
    auto prober = OCADeviceProber::create({ { rt.main(), pool.get_executor() }, &log, nullptr, options });
    for (int probe = 1; probe <= 2; ++probe) {
        SCOPED_TRACE(probe);
        const DiscoveredService record { "Amp", "Amp", "_oca._tcp.", device.endpoint(), {},
            std::chrono::system_clock::now(), discovery::ServiceSource::discovered() };
        auto probing = asio::co_spawn(asio::make_strand(pool), prober->probe(record), asio::use_future);
        // get() blocks this thread until the probe, spawned on the pool's strand, has produced its
        // result.
        EXPECT_EQ(probing.get().name, "Stage-Left");
    }
    // Dropping the last reference ends the prober. After that, nothing it armed may still keep the
    // pool busy.
    prober.reset();
    // This polls without driving `rt`. Two closes mean both probes' background disconnects have
    // finished.
    ASSERT_TRUE(Emulator::waitFor([&] { return device.connectionsClosedByPeer() == 2; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    pool.join();
    // join() returns only once the pool has no outstanding work, so a still-armed shared timer
    // would show up here as a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ProberTest, ThreeFailuresEndInTheThirdErrorsText)
{
    Script silent;
    silent.answer = Script::Answer::never;
    Script closing;
    closing.answer = Script::Answer::closeAtOnce;
    Script garbling;
    // A greeting the prober rejects, with the sync-byte error the case below expects.
    garbling.greeting = { 0x3c, 0, 1, 0, 0, 0, 0x1f, 3, 0, 1 };
    struct Case {
        const char* what;
        Script script;
        std::string error;
    };
    // Each case fails all three attempts with the same text, and the final status carries the
    // third attempt's text.
    const Case cases[] = {
        { "empty name", answering(""), "noValue" },
        { "never answers", silent, "timeout" },
        { "error status", failingWithStatus(5), "Device answered with status BadONo (5)" },
        { "closes at once", closing, "Not connected" },
        { "sends garbage first", garbling, "Invalid OCP.1 data: wrong sync byte" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Emulator device(c.script);
        auto registry = makeRegistry();
        registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
        const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);

        ASSERT_TRUE(waitForOutcome(*registry, id));
        EXPECT_EQ(status(*registry, id), DeviceProbeStatus::failure(c.error));
        std::vector<std::string> expected;
        // Each attempt logs connecting, connected and its failure. A retry line follows the first
        // two attempts only, with makeRegistry's default pauses: 20 ms after attempt 1 and 40 ms
        // after attempt 2.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            expected.push_back("🔌 Connecting to Amp...");
            expected.push_back("✅ Connected to Amp");
            expected.push_back("⚠️ Probe attempt " + std::to_string(attempt) + "/3 failed for Amp: " + c.error);
            if (attempt < 3)
                expected.push_back("🔄 Retrying probe for Amp (attempt " + std::to_string(attempt + 1) + "/3) in "
                    + delayText(attempt == 1 ? 20ms : 40ms) + "\u2026");
        }
        // After the last attempt, one summary line closes the sequence.
        expected.push_back("⚠️ Device name probe failed for Amp after 3 attempts");
        EXPECT_EQ(log.lines(), expected);
        // Three closes, one for each attempt's connection.
        EXPECT_TRUE(rt.runUntil([&] { return device.connectionsClosedByPeer() == 3; }, 5s));
    }
}

TEST_F(ProberTest, FailedProbeKeepsTheEarlierNameAndAddress)
{
    Emulator device(answering("Stage-Left"));
    auto registry = makeRegistry();
    registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    ASSERT_TRUE(waitForOutcome(*registry, id));
    ASSERT_EQ(status(*registry, id), DeviceProbeStatus::success());

    // From now on the emulator answers with error status 2. The registry's stored name and address
    // stay as the first probe left them.
    device.setScript(failingWithStatus(2));
    // Probing the same entry again raises its generation to 2 and sets the status back to pending.
    registry->startProbe(registry->manualEntries().at(id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::pending());
    EXPECT_EQ(text(registry->deviceNames(), id), "Stage-Left"); // visible while the new probe runs
    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::failure("Device answered with status DeviceError (2)"));
    EXPECT_EQ(text(registry->deviceNames(), id), "Stage-Left");
    EXPECT_EQ(text(registry->deviceAddresses(), id), "127.0.0.1:" + std::to_string(device.port()) + " (tcp)");
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), 2);
}

TEST_F(ProberTest, ManualEntryIsReachedOverTcpWhateverItsProtocol)
{
    Emulator device(answering("Desk"));
    auto registry = makeRegistry();
    // The entry says udp, yet the emulator is reached over TCP and accepts one connection. The
    // stored label still reports udp.
    registry->addManualEntry("Desk Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::udp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::udp);
    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::success());
    EXPECT_EQ(text(registry->deviceNames(), id), "Desk");
    EXPECT_EQ(text(registry->deviceAddresses(), id), "127.0.0.1:" + std::to_string(device.port()) + " (udp)");
    EXPECT_EQ(device.connectionsAccepted(), 1u);
}

TEST_F(ProberTest, BrowsedDeviceIsLabelledWithTheAddressConnectedTo)
{
    struct Case {
        std::string type;
        std::string word;
    };
    // The transport word comes from the service type regardless of letter case, so both spellings
    // of the TCP type are labelled tcp.
    const Case cases[] = { { "_oca._tcp.", "tcp" }, { "_OCA._TCP.", "tcp" }, { "_oca._udp.", "udp" } };
    Emulator device(answering("Stage-Left"));
    auto registry = makeRegistry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Reached by name: the label shows the address the connection actually went to.
        auto endpoint = platform::NetworkEndpoint::hostPort(platform::HostName { "localhost", {} }, device.port());
        // The instance name contains the type, so each case gets its own record.id and status.
        DiscoveredService record { "Stage-Left." + c.type + "local.", "Stage Left", c.type, endpoint, {},
            std::chrono::system_clock::now(), discovery::ServiceSource::discovered() };
        registry->startProbe(record);
        ASSERT_TRUE(waitForOutcome(*registry, record.id));
        EXPECT_EQ(status(*registry, record.id), DeviceProbeStatus::success());
        EXPECT_EQ(text(registry->deviceAddresses(), record.id),
            "127.0.0.1:" + std::to_string(device.port()) + " (" + c.word + ")");
    }
}

TEST_F(ProberTest, NewProbeDuringTheRetryPauseReplacesTheOldOneSilently)
{
    Emulator device(failingWithStatus(5));
    // Ten-second pauses leave a long window in which the first probe is asleep between attempts.
    auto registry = makeRegistry(fastOptions(), { 10s, 10s });
    registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    // Four lines are the first attempt's connecting, connected, failure and retry notice, so the
    // old probe is now in its pause.
    ASSERT_TRUE(rt.runUntil([&] { return log.lines().size() == 4; }, 10s)); // in the 10 s pause

    device.setScript(answering("Stage-Left"));
    registry->startProbe(registry->manualEntries().at(id));
    // The new probe takes generation 2. The expected log shows no further line from the replaced
    // probe.
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), 2);
    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::success());
    // Gives a late line from the replaced probe time to appear before the log is compared.
    rt.runFor(100ms);
    EXPECT_EQ(log.lines(),
        (std::vector<std::string> {
            "🔌 Connecting to Amp...",
            "✅ Connected to Amp",
            "⚠️ Probe attempt 1/3 failed for Amp: Device answered with status BadONo (5)",
            "🔄 Retrying probe for Amp (attempt 2/3) in 10s\u2026",
            "🔌 Connecting to Amp...",
            "✅ Connected to Amp",
            "✅ OCA device name: Stage-Left for Amp",
        }));
}

TEST_F(ProberTest, RemovalDuringAProbeLeavesNoLateResult)
{
    Script slow = answering("Stage-Left");
    // The 300 ms delay keeps the name request outstanding while the entry is removed.
    slow.answerDelay = 300ms;
    Emulator device(slow);
    auto registry = makeRegistry(fastOptions());
    registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    // One command received means the probe is connected and waiting for its answer.
    ASSERT_TRUE(rt.runUntil([&] { return device.commands().size() == 1; }, 10s));

    // The handle is copied out first, because removal takes the entry, and its task, out of the
    // registry's table.
    auto task = registry->proberTasks().at(id);
    registry->removeManualEntry(id);
    ASSERT_TRUE(rt.runUntil([&] { return task.isFinished(); }, 5s));
    // 500 ms outlasts the 300 ms delay, so a late answer has had its chance to write a result.
    rt.runFor(500ms); // past the moment the answer arrives
    EXPECT_FALSE(status(*registry, id));
    EXPECT_EQ(text(registry->deviceNames(), id), "<none>");
    EXPECT_EQ(text(registry->deviceAddresses(), id), "<none>");
    EXPECT_FALSE(log.contains("✅ OCA device name: Stage-Left for Amp"));
    // The probe's connection is still closed after the cancel.
    EXPECT_TRUE(rt.runUntil([&] { return device.connectionsClosedByPeer() == 1; }, 5s));
}

TEST_F(ProberTest, CancellingWhileConnectingEndsAtOnceAndStillDisconnects)
{
    // Connects to this port stay in SYN_SENT, which the wait below relies on to see an attempt in
    // progress.
    testsupport::UnansweredListener nowhere;
    // A baseline, so sockets already connecting to the same port do not skew the counts.
    const auto before = connectsInProgressTo(nowhere.port());
    auto options = fastOptions();
    // With 30 s limits, only the cancel can end the connect inside the 2 s bound below.
    options.connectLimit = 30s;
    options.transportConnectLimit = 30s;
    options.connection.connectionTimeout = 30s;
    auto registry = makeRegistry(options);
    registry->addManualEntry("Far", "127.0.0.1", nowhere.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", nowhere.port(), discovery::TransportProtocol::tcp);
    ASSERT_TRUE(rt.runUntil([&] { return connectsInProgressTo(nowhere.port()) == before + 1; }, 5s));

    auto task = registry->proberTasks().at(id);
    const auto start = std::chrono::steady_clock::now();
    registry->removeManualEntry(id);
    ASSERT_TRUE(rt.runUntil([&] { return task.isFinished(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The attempt's socket is closed by the background disconnect.
    EXPECT_TRUE(rt.runUntil([&] { return connectsInProgressTo(nowhere.port()) == before; }, 5s));
    // A cancelled probe logs no connected line, failure or retry after its first line.
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "🔌 Connecting to Far..." }));
    EXPECT_FALSE(status(*registry, id));
}

TEST_F(ProberTest, UnreachableHostFailsAtTheTransportsLimitWithoutConnecting)
{
    testsupport::UnansweredListener nowhere;
    const auto before = connectsInProgressTo(nowhere.port());
    auto options = fastOptions();
    // The transport limit of 100 ms fires long before connectLimit's 2 s, so the transport's
    // time-out text becomes the error.
    options.transportConnectLimit = 100ms;
    auto registry = makeRegistry(options);
    registry->addManualEntry("Far", "127.0.0.1", nowhere.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", nowhere.port(), discovery::TransportProtocol::tcp);

    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::failure("Connection timed out"));
    // All three attempts start to connect and none gets through.
    EXPECT_EQ(log.count("🔌 Connecting to Far..."), 3u);
    EXPECT_EQ(log.count("⚠️ Probe attempt 3/3 failed for Far: Connection timed out"), 1u);
    EXPECT_FALSE(log.contains("✅ Connected to Far"));
    // Every timed-out attempt's socket is closed again.
    EXPECT_TRUE(rt.runUntil([&] { return connectsInProgressTo(nowhere.port()) == before; }, 5s));
}

TEST_F(ProberTest, WithTimeoutWaitsForBothChildren)
{
    // Built with default options: only withTimeout is used here, so the limits do not matter.
    auto prober = OCADeviceProber::create({ rt.executors(), &log, nullptr, {} });
    auto strand = asio::make_strand(rt.general());
    auto general = rt.general();

    // An operation that ignores cancellation and takes 300 ms: the time-out of 50 ms wins,
    // but withTimeout returns only after the operation has ended too.
    auto stubborn = [](asio::any_io_executor io, std::atomic<bool>& ended) -> asio::awaitable<void> {
        asio::steady_timer timer(io, 300ms);
        boost::system::error_code ec;
        // An empty cancellation slot detaches the wait from cancellation, so the time-out's cancel
        // cannot cut it short. redirect_error stores any error in `ec` instead of throwing it.
        co_await timer.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
        ended = true;
    };
    std::atomic<bool> ended { false };
    const auto start = std::chrono::steady_clock::now();
    auto timedOut = asio::co_spawn(strand, prober->withTimeout<void>(50ms, stubborn(general, ended)), asio::use_future);
    try {
        timedOut.get();
        ADD_FAILURE() << "no time-out";
    } catch (const OCADeviceProber::ProbeError& e) {
        const OCADeviceProber::ProbeError timeout(OCADeviceProber::ProbeError::Case::timeout);
        // A time-out built directly must compare equal and hash equally to the one thrown.
        EXPECT_EQ(e, timeout);
        EXPECT_EQ(std::hash<OCADeviceProber::ProbeError> {}(e), std::hash<OCADeviceProber::ProbeError> {}(timeout));
        EXPECT_STREQ(e.what(), "timeout");
    }
    EXPECT_TRUE(ended.load());
    // At least 300 ms shows withTimeout waited for the stubborn child long after its 50 ms limit
    // fired.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // The operation's own result and error leave unchanged.
    auto value = [](asio::any_io_executor io) -> asio::awaitable<std::string> {
        asio::steady_timer timer(io, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return "done";
    };
    // Within the limit, the operation's value comes back unchanged.
    EXPECT_EQ(
        asio::co_spawn(strand, prober->withTimeout<std::string>(5s, value(general)), asio::use_future).get(), "done");
    auto failing = []() -> asio::awaitable<std::string> {
        // The throw comes before co_return, so the coroutine always fails. The error must arrive
        // as noValue, not be turned into a time-out.
        throw OCADeviceProber::ProbeError(OCADeviceProber::ProbeError::Case::noValue);
        co_return "";
    };
    auto failed = asio::co_spawn(strand, prober->withTimeout<std::string>(5s, failing()), asio::use_future);
    try {
        failed.get();
        ADD_FAILURE() << "no error";
    } catch (const OCADeviceProber::ProbeError& e) {
        EXPECT_STREQ(e.what(), "noValue");
    }
}

// A device may name itself with 65,535 code points: the registry keeps a bounded, valid,
// visibly cut name instead.
TEST_F(ProberTest, LongDeviceNameIsKeptBoundedAndMarkedAsCut)
{
    std::string huge;
    // Each "é" is two bytes in UTF-8, so the name is 131,070 bytes long, far over the bound.
    for (int i = 0; i < 65535; ++i)
        huge += "é";
    Emulator device(answering(huge));
    auto registry = makeRegistry();
    registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::success());
    const auto stored = text(registry->deviceNames(), id);
    EXPECT_LE(stored.size(), OCADeviceProber::maximumNameBytes);
    EXPECT_EQ(stored, OCADeviceProber::storedName(huge));
    // "…" takes three bytes in UTF-8, so the stored name must end in exactly those three bytes.
    EXPECT_EQ(stored.substr(stored.size() - 3), "…");
    // The first 8 bytes are four whole two-byte "é", so the kept part begins undamaged.
    EXPECT_EQ(stored.substr(0, 8), "éééé");
}

// A device may hide characters in its name that are drawn as nothing, or pile marks on one
// letter: the name is kept as it came, and the log line that reports it shows each invisible
// character escaped and at most the bound of raw marks on a letter.
TEST_F(ProberTest, InvisibleCharactersAndPiledMarksOfADeviceNameAreEscapedInTheLog)
{
    const auto repeated = [](std::string_view text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += text;
        return out;
    };
    const std::size_t bound = platform::maximumMarksPerCharacter;
    // The name holds a zero-width joiner, a word joiner, two tag characters, and 40 combining
    // acute accents piled on the final "p".
    const std::string name = "Stage\u200dLeft\u2060\U000E0041\U000E007F Amp" + repeated("\u0301", 40);
    Emulator device(answering(name));
    auto registry = makeRegistry();
    registry->addManualEntry("Amp", "127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    const auto id = discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp);
    ASSERT_TRUE(waitForOutcome(*registry, id));
    EXPECT_EQ(status(*registry, id), DeviceProbeStatus::success());
    // The stored name keeps every character exactly as it came.
    EXPECT_EQ(text(registry->deviceNames(), id), name);
    // Invisible characters appear as lower-case hex escapes. The first `bound` accents stay raw
    // and the remaining 40 - bound are escaped.
    EXPECT_EQ(log.lines().back(),
        "✅ OCA device name: Stage\\u200dLeft\\u2060\\U000e0041\\U000e007f Amp" + repeated("\u0301", bound)
            + repeated("\\u0301", 40 - bound) + " for Amp");
}

TEST(StoredDeviceName, IsValidUTF8WithinTheBound)
{
    constexpr auto bound = OCADeviceProber::maximumNameBytes;
    const std::string emoji = "\xF0\x9F\x8E\x9A"; // four bytes
    struct Case {
        const char* what;
        std::string in, out;
    };
    // One byte over: bound - 3 letters plus the three-byte "…" fill the bound exactly. Cut inside
    // a four-byte character: bound - 5 letters leave room for only two bytes of the first emoji
    // before "…", and a partial character is dropped, so the result is bound - 2 bytes. Invalid
    // input: each invalid sequence becomes the three-byte replacement character the expected
    // string shows.
    const Case cases[] = {
        { "a real name", "Stage-Left Amp", "Stage-Left Amp" },
        { "exactly the bound", std::string(bound, 'a'), std::string(bound, 'a') },
        { "one byte over", std::string(bound + 1, 'a'), std::string(bound - 3, 'a') + "…" },
        { "a cut inside a four-byte character", std::string(bound - 5, 'a') + emoji + emoji,
            std::string(bound - 5, 'a') + "…" },
        { "bytes that are not UTF-8", std::string("Amp \xff\xc3(\xed\xa0\x80"),
            "Amp \xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "empty", "", "" },
    };
    for (const auto& c : cases) {
        const auto stored = OCADeviceProber::storedName(c.in);
        EXPECT_EQ(stored, c.out) << c.what;
        // The byte bound is checked for every case, including those the cut does not touch.
        EXPECT_LE(stored.size(), bound) << c.what;
    }
}
