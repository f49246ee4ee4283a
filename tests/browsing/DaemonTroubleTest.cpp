// Discovery while the host's avahi-daemon is missing, restarted, frozen or short of objects:
// the registry with its real parts on the private mDNS test network. Each test puts the daemon
// back as the network made it.
#include "TestNetwork.h"
#include "TestnetRegistry.h"
#include "platform/dnssd/AvahiDaemonObjects.h"

#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <gtest/gtest.h>

#include <future>

using namespace discovery;
using namespace std::chrono_literals;
using testsupport::DevicePublisher;
using testsupport::DeviceSide;
using testsupport::named;
using testsupport::tcpId;
using testsupport::TestNetwork;
using testsupport::uniqueName;

namespace {

std::string found(const std::string& name)
{
    return "➕ Found device: " + name + " (_oca._tcp.)";
}

class DaemonTrouble : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs the test network (run through scripts/testnet/run-in-testnet.sh)";
    }
    void TearDown() override
    {
        if (paused)
            TestNetwork::resumeHostAvahi();
        endRegistry();
        if (reconfigured) {
            TestNetwork::stopHostAvahi();
            TestNetwork::startHostAvahi();
        }
    }

    void makeRegistry(platform::AvahiClientLoop::Options loopOptions = {})
    {
        loop = platform::AvahiClientLoop::create(loopOptions);
        platform::AvahiBrowserOptions options { .txtRetryDelays = { 100ms, 300ms } };
        registry = testsupport::makeTestnetRegistry(rt, log, loop, options);
    }
    void endRegistry() { testsupport::releaseRegistry(rt, registry, 10s, 50ms); }

    bool probedWith(const std::string& id, DeviceProbeStatus::Kind kind, std::chrono::milliseconds limit = 20s)
    {
        return testsupport::probedWith(rt, *registry, id, kind, limit);
    }
    bool sawReady(std::chrono::milliseconds limit = 10s)
    {
        return rt.runUntil(
            [&] {
                return log.contains("✅ Browser [_oca._tcp.]: Ready - actively discovering")
                    && log.contains("✅ Browser [_oca._udp.]: Ready - actively discovering");
            },
            limit);
    }
    template <typename F> static std::chrono::steady_clock::duration timed(F&& call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    }

    testsupport::TestRuntime rt;
    testsupport::CapturingLogger log;
    std::shared_ptr<platform::AvahiClientLoop> loop;
    std::shared_ptr<MDNSServiceDiscovery> registry;
    bool paused = false;
    bool reconfigured = false;
};

TEST_F(DaemonTrouble, StopAndRestartReturnAtOnceWhileTheDaemonIsFrozen)
{
    DeviceSide device(named("Thawed"));
    DevicePublisher publisher;
    makeRegistry();
    registry->startDiscovery();
    ASSERT_TRUE(sawReady());

    TestNetwork::pauseHostAvahi();
    paused = true;
    const auto stopTime = timed([&] { registry->stopDiscovery(); });
    rt.runFor(100ms);
    const auto startTime = timed([&] { registry->startDiscovery(); });
    rt.runFor(100ms);
    const auto restartTime = timed([&] { registry->restartDiscovery(); });
    rt.runFor(300ms);
    const auto destroyTime = timed([&] { endRegistry(); });
    RecordProperty("stop_us", int(std::chrono::duration_cast<std::chrono::microseconds>(stopTime).count()));
    RecordProperty("start_us", int(std::chrono::duration_cast<std::chrono::microseconds>(startTime).count()));
    RecordProperty("restart_us", int(std::chrono::duration_cast<std::chrono::microseconds>(restartTime).count()));
    EXPECT_LT(stopTime, 50ms);
    EXPECT_LT(startTime, 50ms);
    EXPECT_LT(restartTime, 50ms);
    EXPECT_LT(destroyTime, 1s) << "dropping the registry waits for nothing but its own tasks";

    TestNetwork::resumeHostAvahi();
    paused = false;
    log.clear();
    makeRegistry();
    registry->startDiscovery();
    ASSERT_TRUE(sawReady(20s));
    const auto name = uniqueName("Thawed Amp");
    publisher.publish(name, "_oca._tcp", device.port(), { "model=QYRA-8" });
    ASSERT_TRUE(probedWith(tcpId(name), DeviceProbeStatus::Kind::success));
    EXPECT_EQ(registry->deviceNames().at(tcpId(name)), "Thawed");
}

// The registry released while the daemon is frozen leaves the poll thread inside a call that
// waits for the daemon (a browser's free). Ending the loop then waits for it only as long as
// its bound, not for the daemon's answer: the thread finishes on its own.
TEST_F(DaemonTrouble, EndingTheLoopWaitsForAFrozenDaemonOnlyAsLongAsItsBound)
{
    constexpr auto bound = 300ms;
    makeRegistry({ .closeWait = bound });
    registry->startDiscovery();
    ASSERT_TRUE(sawReady());

    TestNetwork::pauseHostAvahi();
    paused = true;
    endRegistry();
    const auto endTime = timed([&] { loop.reset(); });
    RecordProperty("end_us", int(std::chrono::duration_cast<std::chrono::microseconds>(endTime).count()));
    EXPECT_GE(endTime, bound) << "the poll thread was not held by the daemon: this shows nothing";
    EXPECT_LT(endTime, bound + 2s) << "ending the loop waited for the frozen daemon";
}

TEST_F(DaemonTrouble, BrowsersWaitForADaemonThatIsNotRunningYet)
{
    TestNetwork::stopHostAvahi();
    reconfigured = true;
    DeviceSide device(named("Late Riser"));
    makeRegistry();
    registry->startDiscovery();
    ASSERT_TRUE(rt.runUntil([&] {
        return log.contains("⏳ Browser [_oca._tcp.]: Waiting - Daemon not running")
            && log.contains("⏳ Browser [_oca._udp.]: Waiting - Daemon not running");
    }));
    rt.runFor(300ms);
    EXPECT_FALSE(log.contains("✅ Browser [_oca._tcp.]: Ready - actively discovering"));
    EXPECT_FALSE(log.contains("❌ Browser [_oca._tcp.]: Failed - Daemon not running"));

    TestNetwork::startHostAvahi();
    ASSERT_TRUE(sawReady());
    DevicePublisher publisher;
    const auto name = uniqueName("Late Amp");
    publisher.publish(name, "_oca._tcp", device.port(), { "model=QYRA-8" });
    ASSERT_TRUE(probedWith(tcpId(name), DeviceProbeStatus::Kind::success));
    EXPECT_EQ(log.count("⏳ Browser [_oca._tcp.]: Waiting - Daemon not running"), 1u);
}

// A restart of the daemon (a package upgrade) while devices are listed: each browser waits
// for the new daemon by itself and then lists what that daemon has. The device withdrawn
// during the outage goes with all its probe data, the one published after it is found and
// probed, and the one that stayed keeps its entry and its name.
TEST_F(DaemonTrouble, BrowsingResumesAfterADaemonRestartWithWhatTheNewDaemonHas)
{
    DeviceSide device(named("Through The Upgrade"));
    DevicePublisher publisher;
    makeRegistry();
    registry->startDiscovery();
    ASSERT_TRUE(sawReady());
    const auto kept = uniqueName("Kept Amp");
    const auto leaving = uniqueName("Leaving Amp");
    const auto arriving = uniqueName("Arriving Amp");
    publisher.publish(kept, "_oca._tcp", device.port(), { "model=QYRA-8" });
    publisher.publish(leaving, "_oca._tcp", device.port(), { "model=QYRA-8" });
    ASSERT_TRUE(probedWith(tcpId(kept), DeviceProbeStatus::Kind::success));
    ASSERT_TRUE(probedWith(tcpId(leaving), DeviceProbeStatus::Kind::success));

    reconfigured = true; // the daemon is started again however the test ends
    TestNetwork::stopHostAvahi();
    ASSERT_TRUE(rt.runUntil([&] {
        return log.contains("⏳ Browser [_oca._tcp.]: Waiting - Daemon connection failed")
            && log.contains("⏳ Browser [_oca._udp.]: Waiting - Daemon connection failed");
    }));
    publisher.withdraw(leaving);
    log.clear();
    TestNetwork::startHostAvahi();
    ASSERT_TRUE(sawReady());
    publisher.publish(arriving, "_oca._tcp", device.port(), { "model=QYRA-8" });

    ASSERT_TRUE(rt.runUntil([&] { return log.contains("➖ Lost device: " + tcpId(leaving) + " (_oca._tcp.)"); }));
    ASSERT_TRUE(probedWith(tcpId(arriving), DeviceProbeStatus::Kind::success));
    EXPECT_EQ(registry->deviceNames().at(tcpId(arriving)), "Through The Upgrade");
    EXPECT_FALSE(registry->tcpDevices().contains(tcpId(leaving)));
    EXPECT_FALSE(registry->deviceNames().contains(tcpId(leaving)));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains(tcpId(leaving)));
    EXPECT_TRUE(registry->tcpDevices().contains(tcpId(kept)));
    EXPECT_EQ(registry->deviceNames().at(tcpId(kept)), "Through The Upgrade");
    EXPECT_EQ(registry->deviceProbeStatuses().at(tcpId(kept)).kind(), DeviceProbeStatus::Kind::success);
    EXPECT_FALSE(log.contains("➖ Lost device: " + tcpId(kept) + " (_oca._tcp.)"));
    EXPECT_FALSE(log.contains(found(kept))) << "the device that stayed was listed anew";
    EXPECT_TRUE(registry->isDiscovering());
    for (const auto& line : log.lines())
        EXPECT_FALSE(line.starts_with("❌ Browser")) << line;
}

// A client of the daemon holds three objects here: the browsers spread their TXT followers
// over further clients, so no instance waits for room.
TEST_F(DaemonTrouble, MoreInstancesThanOneClientMayHoldAreAllAdmitted)
{
    TestNetwork::stopHostAvahi();
    TestNetwork::startHostAvahi({ "objects-per-client-max=3" });
    reconfigured = true;
    DevicePublisher publisher;
    makeRegistry();
    registry->startDiscovery();
    ASSERT_TRUE(sawReady());

    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) {
        names.push_back(uniqueName("Crowd Amp"));
        publisher.publish(names.back(), "_oca._tcp", 50131, { "model=QYRA-8" });
    }
    ASSERT_TRUE(rt.runUntil(
        [&] { return std::all_of(names.begin(), names.end(), [&](const auto& n) { return log.contains(found(n)); }); },
        15s));
    for (const auto& name : names)
        EXPECT_EQ(registry->tcpDevices().at(tcpId(name)).txtRecord.at("model"), "QYRA-8");
}

// The daemon takes three clients with one object each: the TCP browser, the UDP browser and
// one TXT follower. The second device's lookup is refused until the first device has gone.
TEST_F(DaemonTrouble, RefusedTxtLookupIsTriedAgainUntilTheDeviceIsAdmitted)
{
    TestNetwork::stopHostAvahi();
    TestNetwork::startHostAvahi({ "objects-per-client-max=1", "clients-max=3" });
    reconfigured = true;
    DevicePublisher publisher;
    makeRegistry();
    registry->startDiscovery();
    ASSERT_TRUE(sawReady());

    const std::vector<std::string> names = { uniqueName("First Amp"), uniqueName("Second Amp") };
    for (const auto& name : names)
        publisher.publish(name, "_oca._tcp", 50130, { "model=QYRA-8" });
    ASSERT_TRUE(rt.runUntil([&] { return log.contains(found(names[0])) || log.contains(found(names[1])); }, 15s));
    const auto first = log.contains(found(names[0])) ? names[0] : names[1];
    const auto second = first == names[0] ? names[1] : names[0];
    rt.runFor(1500ms); // several retries of the refused lookup
    EXPECT_FALSE(log.contains(found(second)));
    EXPECT_FALSE(log.contains("🚫 Ignoring device " + second + ": model key not found in TXT record"));

    publisher.withdraw(first);
    ASSERT_TRUE(rt.runUntil([&] { return log.contains(found(second)); }, 15s));
    EXPECT_EQ(registry->tcpDevices().at(tcpId(second)).txtRecord.at("model"), "QYRA-8");
    EXPECT_FALSE(log.contains("🚫 Ignoring device " + second + ": model key not found in TXT record"));
}

// Runs `work` on the loop's poll thread and waits for its result.
template <typename F> auto onPollThread(platform::AvahiClientLoop& loop, F work)
{
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
}

// The follower connection's client may hold one object. A follower freed while the frozen
// daemon has not answered yet is freed once the daemon has made it: the next one gets the room
// and sees the TXT record. Left behind, it would hold the room as long as the connection lasts.
TEST_F(DaemonTrouble, FollowerFreedBeforeTheDaemonAnswersLeavesNoObjectBehind)
{
    TestNetwork::stopHostAvahi();
    TestNetwork::startHostAvahi({ "objects-per-client-max=1" });
    reconfigured = true;
    DevicePublisher publisher;
    const auto name = uniqueName("Freed Amp");
    publisher.publish(name, "_oca._tcp", 50132, { "model=QYRA-8" });
    char fullName[AVAHI_DOMAIN_NAME_MAX];
    ASSERT_EQ(avahi_service_name_join(fullName, sizeof fullName, name.c_str(), "_oca._tcp", "local"), 0);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AvahiBrowserEvent> heard; // by the freed follower
    std::optional<AvahiBrowserEvent> outcome; // of the latest follower after it
    std::string txt;
    const auto browse = [&](std::shared_ptr<platform::AvahiDaemonObjects>& browsers, bool first) {
        return browsers->browse(AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, fullName, AVAHI_DNS_TYPE_TXT,
            [&, first](const platform::AvahiDaemonObjects::Event& event) {
                std::lock_guard lock(mutex);
                if (first) {
                    heard.push_back(event.kind);
                } else if (event.kind == AVAHI_BROWSER_NEW || event.kind == AVAHI_BROWSER_FAILURE) {
                    outcome = event.kind;
                    txt.assign(event.rdata.begin(), event.rdata.end());
                }
                changed.notify_all();
            });
    };
    // Made after what its handlers use, so that it ends first.
    auto loop = platform::AvahiClientLoop::create();
    auto browsers = onPollThread(*loop, [&] {
        std::string error;
        return loop->daemonObjects("freed", error);
    });
    ASSERT_TRUE(browsers);

    TestNetwork::pauseHostAvahi();
    paused = true;
    const auto first = onPollThread(*loop, [&] { return browse(browsers, true); });
    std::this_thread::sleep_for(200ms); // the request is on its way to the frozen daemon
    onPollThread(*loop, [&] { browsers->free(first); });
    TestNetwork::resumeHostAvahi();
    paused = false;

    // The freed follower's object is freed as soon as its answer is in; until then the next
    // one may be refused for want of room.
    const auto giveUp = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            outcome.reset();
        }
        const auto next = onPollThread(*loop, [&] { return browse(browsers, false); });
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return outcome.has_value(); });
        if (outcome == AVAHI_BROWSER_NEW || std::chrono::steady_clock::now() > giveUp)
            break;
        lock.unlock();
        onPollThread(*loop, [&] { browsers->free(next); });
        std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcome, AVAHI_BROWSER_NEW) << "the freed follower still holds the client's only object";
    EXPECT_NE(txt.find("model=QYRA-8"), std::string::npos);
    EXPECT_TRUE(heard.empty()) << "a freed follower was told of events";
}

} // namespace
