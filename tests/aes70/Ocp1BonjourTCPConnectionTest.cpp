// The TCP transport's slots on their own, over real loopback sockets.
#include "discovery/Ocp1BonjourTCPConnection.h"
#include "Await.h"
#include "aes70/DeviceManager.h"
#include "aes70/Ocp1Errors.h"
#include "platform/runtime/Task.h"
#include "support/Descriptors.h"
#include "support/Ocp1DeviceEmulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using aes70test::await;
using Connection = discovery::Ocp1BonjourTCPConnection;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The far end as plain bytes: the test writes and reads it directly.
class RawPeer {
public:
    // Port 0 has the system pick a free loopback port; the io_context is never run because
    // accept() here is synchronous.
    RawPeer()
        : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
    }
    // The IPv4 loopback address with the port the system picked, in the form the transport
    // connects to.
    platform::NetworkEndpoint endpoint() const
    {
        return platform::NetworkEndpoint::hostPort(
            platform::IPv4Host { asio::ip::address_v4::loopback() }, acceptor_.local_endpoint().port());
    }
    // Blocks until a connection arrives; tests call it after connectDevice() has succeeded, so one
    // is already waiting.
    tcp::socket accept() { return acceptor_.accept(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
};

// Stands in for the DNS-SD resolver: every service is this one address and port.
class FixedResolver final : public platform::ServiceResolver {
public:
    FixedResolver(asio::ip::address address, std::uint16_t port)
        : address_(address)
        , port_(port)
    {
    }
    // Ignores the service and the families asked for, and always answers with the one address and
    // port given.
    asio::awaitable<platform::ResolvedService> resolve(platform::ServiceEndpoint, platform::LookupFamilies) override
    {
        co_return platform::ResolvedService { "desk.local", { address_ }, port_ };
    }

private:
    asio::ip::address address_;
    std::uint16_t port_;
};

// Answers a resolve for the reported protocol with `first`, and one for the other protocol with
// `second` (a failure when there is none); records what each call asked for.
class StagedResolver final : public platform::ServiceResolver {
public:
    StagedResolver(std::optional<tcp::endpoint> first, std::optional<tcp::endpoint> second)
        : first_(first)
        , second_(second)
    {
    }
    // Records the families before answering, so `asked` also lists lookups that failed; a missing
    // answer throws "Timeout reached", which the last case of
    // OtherProtocolIsAskedForOnlyWhenTheReportedOneFails expects as the connect error.
    asio::awaitable<platform::ResolvedService> resolve(
        platform::ServiceEndpoint, platform::LookupFamilies families) override
    {
        asked.push_back(families);
        const auto& answer = families == platform::LookupFamilies::reported ? first_ : second_;
        if (!answer)
            throw std::runtime_error("Timeout reached");
        co_return platform::ResolvedService { "desk.local", { answer->address() }, answer->port() };
    }
    std::vector<platform::LookupFamilies> asked;

private:
    std::optional<tcp::endpoint> first_;
    std::optional<tcp::endpoint> second_;
};

// Binds a free loopback port and returns its number; the acceptor closes on return, so nothing
// listens there and tests use it for a refused connect.
std::uint16_t closedPort()
{
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port(); // closed again when the acceptor goes
}

// Waits until our end of the connection to `peerPort` holds at least `bytes` unread.
bool waitForReceived(std::uint16_t peerPort, std::size_t bytes)
{
    // Polls the socket table every 1ms for up to 5s.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        // Our end is the socket whose remote port is the peer's listening port; receiveQueue
        // counts bytes arrived but not yet read by us.
        for (const auto& socket : testsupport::tcpTable())
            if (socket.remotePort == peerPort && socket.receiveQueue >= bytes)
                return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

class TransportTest : public ::testing::Test {
protected:
    ~TransportTest() override { pool.join(); }

    // No resolver and the default connect limit unless a test passes its own; the options are
    // always the defaults.
    std::shared_ptr<Connection> make(platform::NetworkEndpoint endpoint,
        std::shared_ptr<platform::ServiceResolver> resolver = nullptr,
        std::chrono::milliseconds limit = Connection::defaultConnectLimit)
    {
        return std::make_shared<Connection>(
            library, std::move(endpoint), aes70::ConnectionOptions {}, std::move(resolver), limit);
    }
    // A single read() call of the transport with maximum n, awaited on the pool.
    aes70test::Outcome<aes70::Bytes> read(const std::shared_ptr<Connection>& c, std::int64_t n)
    {
        return await(pool.get_executor(), c->read(n));
    }
    // The description is the endpoint's text with `word` in parentheses after it, e.g. "Desk
    // (udp)".
    std::string label(const std::shared_ptr<Connection>& c, const std::string& word)
    {
        return *await(pool.get_executor(), c->remoteAddressDescription(word)).value;
    }

    asio::thread_pool pool { 3 };
    aes70::LibraryExecutors library = aes70::LibraryExecutors::make(pool.get_executor());
};

} // namespace

// Three cases: a read returns everything already there even when more than it asked for (60 for
// 10); a large read returns exactly its count (100000 of 150000); and a single read never returns
// more than 65536.
TEST_F(TransportTest, ReadTakesWhatHasArrivedUpToItsMaximum)
{
    RawPeer peer;
    auto connection = make(peer.endpoint());
    ASSERT_FALSE(await(pool.get_executor(), connection->connectDevice()).error);
    auto far = peer.accept();

    asio::write(far, asio::buffer(aes70::Bytes(60, 0xAB)));
    ASSERT_TRUE(waitForReceived(peer.port(), 60));
    auto whole = read(connection, 10);
    ASSERT_TRUE(whole.value) << whole.errorText();
    EXPECT_EQ(whole.value->size(), 60u); // one read for the header brings the whole message

    asio::write(far, asio::buffer(aes70::Bytes(150000, 1)));
    auto large = read(connection, 100000);
    ASSERT_TRUE(large.value);
    EXPECT_EQ(large.value->size(), 100000u); // at least and at most the count asked for
    // The remaining 50000 bytes are drained in reads of at least 10, and no read may return more
    // than is left.
    std::size_t rest = 0;
    while (rest < 50000) {
        auto part = read(connection, 10);
        ASSERT_TRUE(part.value);
        EXPECT_GE(part.value->size(), 10u);
        EXPECT_LE(part.value->size(), 50000u - rest);
        rest += part.value->size();
    }

    asio::write(far, asio::buffer(aes70::Bytes(70000, 2)));
    // With more than 65536 bytes waiting, a result of at most 65536 shows a per-read cap rather
    // than bytes still in transit.
    ASSERT_TRUE(waitForReceived(peer.port(), 65537)) << "more than one read may take has arrived";
    auto capped = read(connection, 10);
    ASSERT_TRUE(capped.value);
    EXPECT_LE(capped.value->size(), 65536u);
    await(pool.get_executor(), connection->disconnectDevice());
}

// A child process started meanwhile (the web view's) must not inherit a device connection.
TEST_F(TransportTest, TheConnectionIsCloseOnExec)
{
    RawPeer peer;
    auto connection = make(peer.endpoint());
    ASSERT_FALSE(await(pool.get_executor(), connection->connectDevice()).error);
    auto far = peer.accept();
    // This process's sockets connected to the peer's port; exactly one, the transport's, is
    // expected.
    const auto ours = testsupport::ownSocketsOfPort(peer.port(), true);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours.front().closeOnExec);
    await(pool.get_executor(), connection->disconnectDevice());
}

// The peer writes five bytes and closes; the first read still delivers them, short of the 10
// asked, and only the next read reports NotConnectedError.
TEST_F(TransportTest, PeerCloseHandsOverTheLastBytesThenNotConnected)
{
    RawPeer peer;
    auto connection = make(peer.endpoint());
    ASSERT_FALSE(await(pool.get_executor(), connection->connectDevice()).error);
    {
        auto far = peer.accept();
        asio::write(far, asio::buffer(aes70::Bytes { 1, 2, 3, 4, 5 }));
    } // closed
    auto last = read(connection, 10);
    ASSERT_TRUE(last.value) << last.errorText();
    EXPECT_EQ(*last.value, (aes70::Bytes { 1, 2, 3, 4, 5 })); // fewer than asked: the stream has ended
    auto after = read(connection, 10);
    EXPECT_TRUE(after.failedWith<aes70::NotConnectedError>()) << after.errorText();
    await(pool.get_executor(), connection->disconnectDevice());
}

// write() completes with the number of bytes sent (42), and the peer reads exactly those bytes in
// order.
TEST_F(TransportTest, WriteReturnsTheCountOnceSent)
{
    RawPeer peer;
    auto connection = make(peer.endpoint());
    ASSERT_FALSE(await(pool.get_executor(), connection->connectDevice()).error);
    auto far = peer.accept();
    aes70::Bytes bytes(42);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i);
    auto sent = await(pool.get_executor(), connection->write(bytes));
    ASSERT_TRUE(sent.value) << sent.errorText();
    EXPECT_EQ(*sent.value, 42);
    aes70::Bytes received(42);
    asio::read(far, asio::buffer(received));
    EXPECT_EQ(received, bytes);
    await(pool.get_executor(), connection->disconnectDevice());
}

// read() and write() fail with NotConnectedError both before connecting and after disconnecting; a
// repeated disconnectDevice() reports no error.
TEST_F(TransportTest, ReadAndWriteNeedAnOpenTransport)
{
    RawPeer peer;
    auto connection = make(peer.endpoint());
    EXPECT_TRUE(read(connection, 10).failedWith<aes70::NotConnectedError>());
    EXPECT_TRUE(await(pool.get_executor(), connection->write({ 1, 2 })).failedWith<aes70::NotConnectedError>());

    ASSERT_FALSE(await(pool.get_executor(), connection->connectDevice()).error);
    auto far = peer.accept();
    EXPECT_FALSE(await(pool.get_executor(), connection->disconnectDevice()).error);
    EXPECT_FALSE(await(pool.get_executor(), connection->disconnectDevice()).error); // nothing left to close
    EXPECT_TRUE(read(connection, 10).failedWith<aes70::NotConnectedError>());
    EXPECT_TRUE(await(pool.get_executor(), connection->write({ 1, 2 })).failedWith<aes70::NotConnectedError>());

    std::array<std::uint8_t, 1> byte {};
    boost::system::error_code ec;
    // The peer getting eof shows disconnectDevice() really closed the socket.
    far.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof); // the device saw the close
}

// A read waiting for data that never comes is still pending at 50ms; disconnectDevice() must end
// it, and the NotConnectedError comes out of the future's get().
TEST_F(TransportTest, DisconnectEndsAReadInProgress)
{
    RawPeer peer;
    auto connection = make(peer.endpoint());
    ASSERT_FALSE(await(pool.get_executor(), connection->connectDevice()).error);
    auto far = peer.accept();
    auto reading = asio::co_spawn(asio::make_strand(pool.get_executor()), connection->read(10), asio::use_future);
    EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
    await(pool.get_executor(), connection->disconnectDevice());
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(reading.get(), aes70::NotConnectedError);
}

// With no library time-out in the way, the 150ms transport limit ends the attempt with the
// system's "Connection timed out" text, and afterwards reads see no connection.
TEST_F(TransportTest, ConnectThatNeverCompletesEndsAtTheTransportLimit)
{
    testsupport::UnansweredListener nowhere;
    auto connection = make(nowhere.endpoint(), nullptr, 150ms);
    auto connect = await(pool.get_executor(), connection->connectDevice());
    EXPECT_EQ(connect.errorText(), "Connection timed out");
    EXPECT_GE(connect.took, 150ms);
    EXPECT_LT(connect.took, 3s);
    EXPECT_TRUE(read(connection, 10).failedWith<aes70::NotConnectedError>()); // the attempt was cancelled

    // Through the library's connect, when its own time-out is the longer one.
    aes70::ConnectionOptions options;
    options.connectionTimeout = 10s;
    // The library's 10s connection time-out is longer, so the 150ms transport limit still decides
    // the result and its text.
    auto viaLibrary = std::make_shared<Connection>(library, nowhere.endpoint(), options, nullptr, 150ms);
    auto libraryConnect = await(pool.get_executor(), viaLibrary->connect());
    EXPECT_EQ(libraryConnect.errorText(), "Connection timed out");
    EXPECT_LT(libraryConnect.took, 3s);
    await(pool.get_executor(), viaLibrary->disconnect());
}

// Nothing listens on the closed port, so the connect fails fast with the system's "Connection
// refused".
TEST_F(TransportTest, RefusedConnectFailsAtOnceWithTheSystemsText)
{
    auto connection = make(platform::NetworkEndpoint::hostPort(platform::HostName { "127.0.0.1", {} }, closedPort()));
    auto connect = await(pool.get_executor(), connection->connectDevice());
    EXPECT_EQ(connect.errorText(), "Connection refused");
    EXPECT_LT(connect.took, 2s);
}

// The 30s limit keeps the attempt pending; after 100ms it is cancelled, and the completion handler
// must get operation_aborted within 1s.
TEST_F(TransportTest, CancellingAConnectEndsItPromptly)
{
    testsupport::UnansweredListener nowhere;
    auto connection = make(nowhere.endpoint(), nullptr, 30s);
    std::promise<std::exception_ptr> ended;
    auto task = platform::spawnTask(asio::make_strand(pool.get_executor()), connection->connectDevice(),
        [&](std::exception_ptr e) { ended.set_value(e); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    task.cancel();
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    try {
        std::rethrow_exception(future.get());
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "not a cancellation";
    }
    await(pool.get_executor(), connection->disconnectDevice());
}

// Without a resolver a service endpoint fails with a message naming the full service, where the
// empty domain appears as "local.". With a resolver the label shows the service name before
// connecting, the resolved address and port while connected, and the service name again after
// disconnect().
TEST_F(TransportTest, ServiceEndpointsGoThroughTheResolver)
{
    const auto desk = platform::NetworkEndpoint::service("Desk", "_oca._udp.", "");
    auto unresolvable = make(desk);
    auto failed = await(pool.get_executor(), unresolvable->connectDevice());
    EXPECT_EQ(failed.errorText(), "Cannot resolve service Desk._oca._udp.local.: no DNS-SD resolver available");

    testsupport::Ocp1DeviceEmulator device;
    auto connection = make(desk, std::make_shared<FixedResolver>(asio::ip::address_v4::loopback(), device.port()));
    EXPECT_EQ(label(connection, "udp"), "Desk (udp)");
    // The lambda is invoked at once with the connection by value, so the shared_ptr lives inside
    // the coroutine for its whole run.
    auto name = await(pool.get_executor(), [](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
        co_await c->connect();
        co_return co_await c->deviceManager().deviceName.read();
    }(connection));
    EXPECT_EQ(name.value, "Device") << name.errorText();
    EXPECT_EQ(label(connection, "udp"), "127.0.0.1:" + std::to_string(device.port()) + " (udp)");
    await(pool.get_executor(), connection->disconnect());
    EXPECT_EQ(label(connection, "udp"), "Desk (udp)");
}

// The address of the protocol the device was seen over comes first; the other protocol's is
// asked for only when that one does not answer or is not found, and an address tried already
// is not tried again. A failed second lookup leaves the first failure as the reason.
TEST_F(TransportTest, OtherProtocolIsAskedForOnlyWhenTheReportedOneFails)
{
    using Families = platform::LookupFamilies;
    const auto desk = platform::NetworkEndpoint::service("Desk", "_oca._tcp.", "");
    testsupport::Ocp1DeviceEmulator device;
    const tcp::endpoint reachable(asio::ip::address_v4::loopback(), device.port());
    // closedPort() is called once, so both refusing answers in the cases below are the same
    // endpoint.
    const tcp::endpoint refusing(asio::ip::address_v4::loopback(), closedPort());
    struct Case {
        std::optional<tcp::endpoint> first;
        std::optional<tcp::endpoint> second;
        std::vector<Families> asked;
        std::string error;
    };
    // An empty error means success. E.g. refusing then reachable: the reported lookup's address is
    // refused, the other family is asked, and the connect succeeds; refusing then none: the second
    // lookup throws, but "Connection refused" stays the reason.
    const Case cases[] = {
        { reachable, std::nullopt, { Families::reported }, "" },
        { refusing, reachable, { Families::reported, Families::other }, "" },
        { std::nullopt, reachable, { Families::reported, Families::other }, "" },
        { refusing, std::nullopt, { Families::reported, Families::other }, "Connection refused" },
        { refusing, refusing, { Families::reported, Families::other }, "Connection refused" },
        { std::nullopt, std::nullopt, { Families::reported, Families::other }, "Timeout reached" },
    };
    for (const auto& c : cases) {
        // A new resolver per case, so `asked` starts empty.
        auto resolver = std::make_shared<StagedResolver>(c.first, c.second);
        auto connection = make(desk, resolver);
        auto outcome = await(pool.get_executor(), connection->connectDevice());
        EXPECT_EQ(outcome.errorText(), c.error);
        EXPECT_EQ(resolver->asked, c.asked);
        await(pool.get_executor(), connection->disconnectDevice());
    }
}

// The port follows the host after a colon, with no brackets for IPv6 and no scope shown; a host
// name made only of a zone gives an empty host; a service shows its instance, with the domain
// added when one is given; any other endpoint shows its own text.
TEST_F(TransportTest, AddressLabelOfEveryKindOfEndpoint)
{
    auto linkLocal = asio::ip::make_address_v6("fe80::1");
    linkLocal.scope_id(1);
    struct Case {
        platform::NetworkEndpoint endpoint;
        std::string word;
        std::string expected;
    };
    const Case cases[] = {
        { platform::NetworkEndpoint::hostPort(platform::IPv4Host { asio::ip::make_address_v4("192.168.1.20") }, 65000),
            "tcp", "192.168.1.20:65000 (tcp)" },
        { platform::NetworkEndpoint::hostPort(platform::IPv6Host { linkLocal }, 65000), "tcp", "fe80::1:65000 (tcp)" },
        { platform::NetworkEndpoint::hostPort(platform::HostName { "amp-1.local", {} }, 50001), "udp",
            "amp-1.local:50001 (udp)" },
        { platform::NetworkEndpoint::hostPort(platform::HostName { "%only-a-zone", {} }, 7), "tcp", ":7 (tcp)" },
        { platform::NetworkEndpoint::service("Desk", "_oca._tcp.", ""), "udp", "Desk (udp)" },
        { platform::NetworkEndpoint::service("Desk", "_oca._tcp.", "local."), "udp", "Desk.local. (udp)" },
        { platform::NetworkEndpoint(platform::OtherEndpoint { "somewhere" }), "tcp", "somewhere (tcp)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(label(make(c.endpoint), c.word), c.expected);

    testsupport::Ocp1DeviceEmulator device;
    auto connected = make(platform::NetworkEndpoint::hostPort(platform::HostName { "localhost", {} }, device.port()));
    ASSERT_FALSE(await(pool.get_executor(), connected->connectDevice()).error);
    const auto actual = label(connected, "tcp");
    // Connected by the name "localhost", the label must show the address actually connected to.
    EXPECT_TRUE(actual == "127.0.0.1:" + std::to_string(device.port()) + " (tcp)")
        << actual; // the address, not the name
    await(pool.get_executor(), connected->disconnectDevice());
}

TEST_F(TransportTest, IdentityAndKeepAliveSettings)
{
    auto byAddress = make(
        platform::NetworkEndpoint::hostPort(platform::IPv4Host { asio::ip::make_address_v4("10.0.0.5") }, 65000));
    // The prefix is "oca/tcp/" followed by address:port, or by instance.type.domain for a service;
    // for an address endpoint the description is the same string.
    EXPECT_EQ(byAddress->connectionPrefix(), "oca/tcp/10.0.0.5:65000");
    EXPECT_EQ(byAddress->description(), "oca/tcp/10.0.0.5:65000");
    auto byService = make(platform::NetworkEndpoint::service("Desk Amp", "_oca._tcp.", "local."));
    EXPECT_EQ(byService->connectionPrefix(), "oca/tcp/Desk Amp._oca._tcp.local.");
    EXPECT_FALSE(*byAddress == *byService);
    // A plain transport sends no keep-alives and does not raise time-outs; the static_assert makes
    // sure one cannot be built from options alone.
    EXPECT_EQ(byAddress->keepAliveInterval(), std::chrono::nanoseconds::zero());
    EXPECT_FALSE(byAddress->usesKeepAliveTimeouts());
    static_assert(!std::is_constructible_v<Connection, aes70::ConnectionOptions>);
}
