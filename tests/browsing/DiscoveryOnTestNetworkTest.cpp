// The registry with its real parts on the private mDNS test network: Avahi browsers, the
// OCP.1 prober reaching the device emulator at the address Avahi resolved, and real
// avahi-daemons on both sides.
#include "TestNetwork.h"
#include "TestnetRegistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace discovery;
using namespace std::chrono_literals;
using testsupport::DevicePublisher;
using testsupport::DeviceSide;
using testsupport::named;
using testsupport::tcpId;
using testsupport::TestNetwork;
using testsupport::uniqueName;

namespace {

// Each test gets its own registry on its own Avahi client loop, and the test runtime's runUntil
// and runFor drive it until a condition on the captured log or the registry's state holds, or a
// time limit passes.
class DiscoveryOnTestNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without TESTNET_DIR in the environment there is no test network, so the test is skipped
        // rather than failed, and loop and registry are never created.
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs the test network (run through scripts/testnet/run-in-testnet.sh)";
        loop = platform::AvahiClientLoop::create();
        registry = testsupport::makeTestnetRegistry(rt, log, loop);
    }
    void TearDown() override { testsupport::releaseRegistry(rt, registry, 10s, 50ms); }

    // Discovery starts only here, after each test has set up its device sides and publishers, and
    // waits up to 10 s for the browser's ready line in the captured log.
    void startAndWaitUntilReady()
    {
        registry->startDiscovery();
        ASSERT_TRUE(
            rt.runUntil([&] { return log.contains("✅ Browser [_oca._tcp.]: Ready - actively discovering"); }, 10s));
    }
    // True once the probe status recorded for id has the given kind; the limit defaults to 20 s.
    bool probedWith(const std::string& id, DeviceProbeStatus::Kind kind, std::chrono::milliseconds limit = 20s)
    {
        return testsupport::probedWith(rt, *registry, id, kind, limit);
    }

    testsupport::TestRuntime rt;
    testsupport::CapturingLogger log;
    std::shared_ptr<platform::AvahiClientLoop> loop;
    std::shared_ptr<MDNSServiceDiscovery> registry;
};

// Covers a device from start to end: it is published, probed through the relay, then withdrawn,
// after which every per-id map must be empty.
TEST_F(DiscoveryOnTestNetwork, DeviceIsFoundProbedOverTheResolvedAddressAndLost)
{
    // The emulator reports the name "Stage Left", which differs from the published service name,
    // so the name check below shows that the name came from the probe.
    DeviceSide device(named("Stage Left"));
    DevicePublisher publisher;
    startAndWaitUntilReady();
    // uniqueName appends the process id and a counter, e.g. "Stage Amp 4321-1", so id becomes
    // "Stage Amp 4321-1._oca._tcp.local.".
    const auto name = uniqueName("Stage Amp");
    const auto id = tcpId(name);
    publisher.publish(name, "_oca._tcp", device.port(), { "model=QYRA-8" });

    // On failure, the message shows the recorded failure text, or "none" when no status exists for
    // id.
    ASSERT_TRUE(probedWith(id, DeviceProbeStatus::Kind::success)) << "status: " << [&] {
        auto s = registry->deviceProbeStatuses().find(id);
        return s == registry->deviceProbeStatuses().end() ? std::string("none") : s->second.failureText();
    }();
    EXPECT_TRUE(log.contains("➕ Found device: " + name + " (_oca._tcp.)"));
    EXPECT_EQ(registry->deviceNames().at(id), "Stage Left");
    // The label holds the device side's address and the relay's port, so the probe went to the
    // address Avahi resolved across the test network, not to the emulator's loopback port.
    EXPECT_EQ(registry->deviceAddresses().at(id),
        TestNetwork::deviceAddress() + ":" + std::to_string(device.port()) + " (tcp)");
    EXPECT_GE(device.emulator().connectionsAccepted(), 1u);
    EXPECT_EQ(registry->tcpDevices().at(id).txtRecord.at("model"), "QYRA-8");

    publisher.withdraw(name);
    // The lost line names the device by id, not by service name.
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("➖ Lost device: " + id + " (_oca._tcp.)"); }, 15s));
    // After the loss, nothing is kept for id: device, name, address, probe status, prober task and
    // probe generation are all gone.
    EXPECT_FALSE(registry->tcpDevices().contains(id));
    EXPECT_FALSE(registry->deviceNames().contains(id));
    EXPECT_FALSE(registry->deviceAddresses().contains(id));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains(id));
    EXPECT_FALSE(registry->proberTasks().contains(id));
    EXPECT_FALSE(registry->deviceProbeGenerations().contains(id));
}

// A model that the log reports as not starting with QYRA is ignored before any probe.
TEST_F(DiscoveryOnTestNetwork, ForeignModelIsRefused)
{
    DeviceSide device;
    DevicePublisher publisher;
    startAndWaitUntilReady();
    const auto name = uniqueName("Other Brand");
    publisher.publish(name, "_oca._tcp", device.port(), { "model=ZETA-4" });
    ASSERT_TRUE(rt.runUntil(
        [&] { return log.contains("🚫 Ignoring device " + name + ": model 'ZETA-4' does not start with QYRA"); }, 15s));
    // The runtime keeps going for 300 ms after the refusal, so a late listing or probe has time to
    // show in the checks below.
    rt.runFor(300ms);
    EXPECT_FALSE(registry->tcpDevices().contains(tcpId(name)));
    EXPECT_FALSE(registry->deviceProbeStatuses().contains(tcpId(name)));
    // No accepted connection means no probe was even attempted.
    EXPECT_EQ(device.emulator().connectionsAccepted(), 0u);
}

TEST_F(DiscoveryOnTestNetwork, TxtChangeUpdatesTheDeviceAndProbesItAgain)
{
    DeviceSide device(named("Rack 2"));
    DevicePublisher publisher;
    startAndWaitUntilReady();
    const auto name = uniqueName("Rack Amp");
    const auto id = tcpId(name);
    publisher.publish(name, "_oca._tcp", device.port(), { "model=QYRA-8" });
    ASSERT_TRUE(probedWith(id, DeviceProbeStatus::Kind::success));
    // This is the generation after the first successful probe; the TXT change must raise it by
    // exactly one.
    const auto generation = registry->deviceProbeGenerations().at(id);

    publisher.setTxt(name, { "model=QYRA-16" });
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("🔄 Updated device: " + name + " (_oca._tcp.)"); }, 15s));
    EXPECT_EQ(registry->tcpDevices().at(id).txtRecord.at("model"), "QYRA-16");
    EXPECT_EQ(registry->deviceProbeGenerations().at(id), generation + 1);
    EXPECT_TRUE(probedWith(id, DeviceProbeStatus::Kind::success));
    // One TXT change must yield exactly one update line.
    EXPECT_EQ(log.count("🔄 Updated device: " + name + " (_oca._tcp.)"), 1u);
}

// A second link reaches the host, but its daemon is told to use only the first: a device there
// is neither listed nor probed, and one there with the name of a listed device does not change
// where that one is probed.
TEST_F(DiscoveryOnTestNetwork, DeviceOnALinkTheDaemonDoesNotUseIsNeverListedNorProbed)
{
    // The stranger link and its daemon are created on first use.
    const auto strangerSide = TestNetwork::strangerSide();
    DeviceSide device(named("Real Twin"));
    // The stranger's emulator reports "Stranger", so a probe that reached it would show up as that
    // device name.
    DeviceSide stranger(named("Stranger"), strangerSide);
    DevicePublisher publisher;
    DevicePublisher strangerPublisher(strangerSide);
    startAndWaitUntilReady();
    const auto twin = uniqueName("Twin Amp");
    const auto lone = uniqueName("Lone Stranger");
    // The stranger comes first, so that anything that heard it would have it at hand.
    strangerPublisher.publish(twin, "_oca._tcp", stranger.port(), { "model=QYRA-8" });
    strangerPublisher.publish(lone, "_oca._tcp", stranger.port(), { "model=QYRA-8" });
    // Gives the stranger's announcements 1.5 s to go out before the real twin is published.
    rt.runFor(1500ms);
    publisher.publish(twin, "_oca._tcp", device.port(), { "model=QYRA-8" });

    ASSERT_TRUE(probedWith(tcpId(twin), DeviceProbeStatus::Kind::success));
    EXPECT_EQ(registry->deviceNames().at(tcpId(twin)), "Real Twin");
    EXPECT_EQ(registry->deviceAddresses().at(tcpId(twin)),
        TestNetwork::deviceAddress() + ":" + std::to_string(device.port()) + " (tcp)");
    // A TXT change makes the listed one probed again, still where its daemon saw it.
    publisher.setTxt(twin, { "model=QYRA-16" });
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("🔄 Updated device: " + twin + " (_oca._tcp.)"); }, 15s));
    ASSERT_TRUE(probedWith(tcpId(twin), DeviceProbeStatus::Kind::success));
    // One more second lets any late connection toward the stranger happen before its count is
    // read.
    rt.runFor(1s);
    EXPECT_EQ(stranger.emulator().connectionsAccepted(), 0u);
    // The lone stranger's name must not appear anywhere in the log.
    EXPECT_FALSE(log.contains(lone));
    EXPECT_FALSE(registry->tcpDevices().contains(tcpId(lone)));
    EXPECT_EQ(registry->deviceNames().at(tcpId(twin)), "Real Twin");
}

// A device that names this machine's loopback as its address is listed, but never connected
// to: one warning per refused address, and the probe fails.
TEST_F(DiscoveryOnTestNetwork, DeviceAnnouncingLoopbackIsNeverConnectedTo)
{
    testsupport::Ocp1DeviceEmulator local(named("Our Own Port")); // on the host side's loopback
    DevicePublisher publisher;
    startAndWaitUntilReady();
    const auto name = uniqueName("Loopback Amp");
    // The host name is built from the emulator's port and the process id, e.g.
    // "loop-40000-4321.local".
    const auto host = "loop-" + std::to_string(local.port()) + "-" + std::to_string(getpid()) + ".local";
    publisher.publishAt(name, "_oca._tcp", local.port(), host, "127.0.0.1", { "model=QYRA-8" });

    // The probe must end in failure; up to 30 s is allowed for that.
    ASSERT_TRUE(probedWith(tcpId(name), DeviceProbeStatus::Kind::failure, 30s));
    const std::string refused = "⚠️ Not connecting to " + name + " at 127.0.0.1: a loopback address";
    EXPECT_TRUE(log.contains(refused));
    EXPECT_TRUE(log.contains("➕ Found device: " + name + " (_oca._tcp.)"));
    EXPECT_EQ(local.connectionsAccepted(), 0u);
    // The device is found, yet no device name is recorded for it.
    EXPECT_FALSE(registry->deviceNames().contains(tcpId(name)));
}

} // namespace
