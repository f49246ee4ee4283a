// Devices whose address of the protocol they were seen over is one never connected to (a
// loopback A record), on the private mDNS test network: the OCP.1 transport with the real
// resolver, and the registry probing such a device. The device side serves over IPv6 at its
// link-local address.
#include "TestNetwork.h"
#include "TestnetRegistry.h"
#include "aes70/Await.h"
#include "discovery/Ocp1BonjourTCPConnection.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using namespace discovery;
using testsupport::DevicePublisher;
using testsupport::DeviceSide;
using testsupport::TestNetwork;
using testsupport::uniqueName;

namespace {

// The IPv6 link-local address of a side's end of its link (the only interface there that has one).
std::string linkLocalAddressOf(const TestNetwork::Side& side)
{
    std::string found;
    std::thread([&] {
        try {
            TestNetwork::moveThisThreadTo(side);
        } catch (const std::exception&) {
            return;
        }
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return;
        for (auto* entry = list; entry && found.empty(); entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6)
                continue;
            const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            char text[INET6_ADDRSTRLEN] = {};
            if (IN6_IS_ADDR_LINKLOCAL(&address) && inet_ntop(AF_INET6, &address, text, sizeof text))
                found = text;
        }
        freeifaddrs(list);
    }).join();
    return found;
}

std::string hostInterface()
{
    std::ifstream file(TestNetwork::env("TESTNET_DIR") + "/host/interface");
    std::string name;
    std::getline(file, name);
    return name;
}

class AddressFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs the test network (run through scripts/testnet/run-in-testnet.sh)";
        loop = platform::AvahiClientLoop::create();
        device = std::make_unique<DeviceSide>(
            testsupport::named("Served Over IPv6"), TestNetwork::deviceSide(), DeviceSide::Reach::ipv4AndIPv6);
        publisher = std::make_unique<DevicePublisher>();
        deviceIPv6 = linkLocalAddressOf(TestNetwork::deviceSide());
        ASSERT_FALSE(deviceIPv6.empty()) << "the device side has no IPv6 link-local address";
    }
    void TearDown() override { testsupport::releaseRegistry(rt, registry, 10s, 50ms); }

    // A host of its own for each service: names reused within a second come back from caches.
    static std::string uniqueHost()
    {
        return "twofold-" + std::to_string(getpid()) + "-" + std::to_string(++hosts) + ".local";
    }

    static inline int hosts = 0;
    testsupport::TestRuntime rt;
    testsupport::CapturingLogger log;
    std::shared_ptr<platform::AvahiClientLoop> loop;
    std::unique_ptr<DeviceSide> device;
    std::unique_ptr<DevicePublisher> publisher;
    std::string deviceIPv6;
    std::shared_ptr<MDNSServiceDiscovery> registry;
};

// Seen over IPv4 with a loopback address, the device is asked for its IPv6 address, which is
// connected to when it answers. When nothing connects, the refusal says why, also when the
// connect limit ends the search for the other address.
TEST_F(AddressFallback, RefusedAddressGivesWayToTheOtherProtocol)
{
    boost::asio::thread_pool pool { 2 };
    const auto library = aes70::LibraryExecutors::make(pool.get_executor());
    const auto resolver = std::make_shared<platform::AvahiDnsSdResolver>(loop, log);
    const auto served = "127.0.0.1," + deviceIPv6;
    constexpr int nothingListens = 1; // no port of the device side but the device's own is open
    struct Case {
        std::string what;
        std::string addresses;
        int port;
        std::chrono::milliseconds limit;
        bool connects;
    };
    const Case cases[] = {
        { "an IPv6 address that serves", served, device->port(), 4500ms, true },
        { "an IPv6 address that refuses the connection", served, nothingListens, 4500ms, false },
        { "no IPv6 address", "127.0.0.1", device->port(), 1500ms, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = uniqueName("Twofold Amp");
        publisher->publishAt(name, "_oca._tcp", c.port, uniqueHost(), c.addresses, { "model=QYRA-8" });
        const auto seenOverIPv4 = platform::NetworkEndpoint::service(
            name, "_oca._tcp.", "local.", hostInterface(), platform::IpProtocol::ipv4);
        const auto accepted = device->emulator().connectionsAccepted();
        auto connection = std::make_shared<Ocp1BonjourTCPConnection>(
            library, seenOverIPv4, aes70::ConnectionOptions {}, resolver, c.limit);

        auto connect = aes70test::await(pool.get_executor(), connection->connectDevice());
        EXPECT_TRUE(log.contains("⚠️ Not connecting to " + name + " at 127.0.0.1: a loopback address"));
        if (c.connects) {
            EXPECT_FALSE(connect.error) << connect.errorText();
            const auto label = aes70test::await(pool.get_executor(), connection->remoteAddressDescription("tcp"));
            EXPECT_EQ(label.value, deviceIPv6 + ":" + std::to_string(device->port()) + " (tcp)");
            EXPECT_TRUE(rt.runUntil([&] { return device->emulator().connectionsAccepted() > accepted; }, 5s));
        } else {
            EXPECT_EQ(connect.errorText(), "Service " + name + " resolved to 127.0.0.1, a loopback address");
            EXPECT_EQ(device->emulator().connectionsAccepted(), accepted);
        }
        aes70test::await(pool.get_executor(), connection->disconnectDevice());
        publisher->withdraw(name);
    }
    pool.join();
}

// What the user meets: the device is listed under its own name, at its IPv6 address.
TEST_F(AddressFallback, DeviceAnnouncingLoopbackAndAServingIPv6AddressIsProbed)
{
    registry = testsupport::makeTestnetRegistry(rt, log, loop);
    registry->startDiscovery();
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("✅ Browser [_oca._tcp.]: Ready - actively discovering"); }, 10s));
    const auto name = uniqueName("Twofold Amp");
    const auto id = testsupport::tcpId(name);
    publisher->publishAt(
        name, "_oca._tcp", device->port(), uniqueHost(), "127.0.0.1," + deviceIPv6, { "model=QYRA-8" });

    ASSERT_TRUE(testsupport::probedWith(rt, *registry, id, DeviceProbeStatus::Kind::success, 30s)) << [&] {
        auto status = registry->deviceProbeStatuses().find(id);
        return status == registry->deviceProbeStatuses().end() ? std::string("none") : status->second.failureText();
    }();
    EXPECT_EQ(registry->deviceNames().at(id), "Served Over IPv6");
    EXPECT_EQ(registry->deviceAddresses().at(id), deviceIPv6 + ":" + std::to_string(device->port()) + " (tcp)");
}

} // namespace
