// The AES70 connection, device manager and DeviceName property over real loopback TCP
// against the device emulator.
#include "Await.h"
#include "aes70/DeviceManager.h"
#include "aes70/Ocp1Errors.h"
#include "discovery/Ocp1BonjourTCPConnection.h"
#include "support/Hex.h"
#include "support/Ocp1DeviceEmulator.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using aes70test::await;
using Emulator = testsupport::Ocp1DeviceEmulator;
using Script = Emulator::Script;
using Connection = discovery::Ocp1BonjourTCPConnection;
namespace asio = boost::asio;

namespace {

using testsupport::hex;

// Starts from default-constructed ConnectionOptions and changes only the response time-out, so a
// test that needs a short or long response limit keeps every other option at its default.
aes70::ConnectionOptions optionsWith(std::chrono::milliseconds responseTimeout)
{
    aes70::ConnectionOptions options;
    options.responseTimeout = responseTimeout;
    return options;
}

// Connect and read run in one coroutine, so a single await gives one outcome and one `took` for
// both steps; an exception from connect() ends the coroutine before the read is sent.
asio::awaitable<std::string> connectAndReadName(std::shared_ptr<Connection> connection)
{
    co_await connection->connect();
    co_return co_await connection->deviceManager().deviceName.read();
}

// Rethrows the stored exception only to reach its what() text; only std::exception types are
// caught, so an exception of any other type propagates out of this helper.
std::string text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Keep-alives every `interval` (and, if asked, time-outs raised to match), otherwise the same transport.
class KeepAliveConnection final : public Connection {
public:
    // Executors, endpoint and options go to the base transport unchanged; interval and
    // raiseTimeouts feed only the two overrides below, and raiseTimeouts defaults to false.
    KeepAliveConnection(aes70::LibraryExecutors executors, platform::NetworkEndpoint endpoint,
        std::chrono::milliseconds interval, aes70::ConnectionOptions options = {}, bool raiseTimeouts = false)
        : discovery::Ocp1BonjourTCPConnection(std::move(executors), std::move(endpoint), options)
        , interval_(interval)
        , raiseTimeouts_(raiseTimeouts)
    {
    }
    // The plain transport reports a zero interval (see IdentityAndKeepAliveSettings), and
    // KeepAlivesFlowOnlyWhenTheIntervalIsNotZero shows that zero sends no keep-alives, so
    // overriding this is what turns them on.
    std::chrono::nanoseconds keepAliveInterval() const override { return interval_; }
    // When true, KeepAliveTimeoutsRaiseTheResponseTimeOutToThreeIntervals expects a read with a
    // 50ms response limit and a 200ms interval to take at least 600ms.
    bool usesKeepAliveTimeouts() const override { return raiseTimeouts_; }

private:
    std::chrono::milliseconds interval_;
    bool raiseTimeouts_;
};

// Every test awaits on the same three-thread pool that the library executors use.
class ConnectionTest : public ::testing::Test {
protected:
    // join() runs before the members are destroyed; without a prior stop() it waits for
    // outstanding work, so each test disconnects its connections first.
    ~ConnectionTest() override { pool.join(); }

    // A plain transport to the emulator, with no keep-alives and the given options.
    std::shared_ptr<Connection> connectionTo(const Emulator& device, aes70::ConnectionOptions options = {})
    {
        return std::make_shared<Connection>(library, device.endpoint(), options);
    }
    // Takes the base aes70::Connection, so KeepAliveConnection pointers convert as well; the
    // outcome of disconnect() is discarded.
    void disconnect(const std::shared_ptr<aes70::Connection>& connection)
    {
        await(pool.get_executor(), connection->disconnect());
    }

    asio::thread_pool pool { 3 };
    // Members initialise in declaration order, so the pool already exists when its executor is
    // taken here.
    aes70::LibraryExecutors library = aes70::LibraryExecutors::make(pool.get_executor());
};

} // namespace

// Each case gets its own emulator and connection, so the command count and peer-close count
// checked below start from zero every time.
TEST_F(ConnectionTest, ReadsTheNameWhateverShapeTheAnswerTakes)
{
    struct Case {
        const char* what;
        Script script;
        std::string expected;
    };
    // A script that differs from the default only in the name the device reports.
    auto named = [](std::string name) {
        Script s;
        s.deviceName = std::move(name);
        return s;
    };
    // Fixes the name at "Stage-Left" and lets `change` alter only how the answer is delivered, so
    // each shaped case expects that same string.
    auto shaped = [](auto change) {
        Script s;
        s.deviceName = "Stage-Left";
        change(s);
        return s;
    };
    // The chunkSize/chunkDelay cases make the reader rebuild one answer from many small writes;
    // the packedWith cases put another message in the same write as the response, and a response
    // for an unsent handle must be skipped, not matched.
    const Case cases[] = {
        { "a plain answer", named("Stage-Left"), "Stage-Left" },
        { "the empty name", named(""), "" },
        { "a name beyond ASCII", named("Bühne🎛"), "Bühne🎛" },
        { "byte by byte with pauses", shaped([](Script& s) { s.chunkSize = 1, s.chunkDelay = 2ms; }), "Stage-Left" },
        { "header split from body", shaped([](Script& s) { s.chunkSize = 7, s.chunkDelay = 10ms; }), "Stage-Left" },
        { "after a keep-alive in one write", shaped([](Script& s) { s.packedWith = Script::PackedWith::keepAlive; }),
            "Stage-Left" },
        { "after a notification in one write",
            shaped([](Script& s) { s.packedWith = Script::PackedWith::notification; }), "Stage-Left" },
        { "beside a response for a handle nobody sent",
            shaped([](Script& s) { s.packedWith = Script::PackedWith::strayResponse; }), "Stage-Left" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator device(c.script);
        auto connection = connectionTo(device);
        auto& property = connection->deviceManager().deviceName;
        // Before any read the property holds NotYetRead, not an empty string, which is a valid
        // name here.
        EXPECT_TRUE(std::holds_alternative<aes70::NotYetRead>(property.valueState()));

        auto read = await(pool.get_executor(), connectAndReadName(connection));
        // ASSERT inside the loop returns from the whole test, so a failing case stops the cases
        // after it.
        ASSERT_EQ(read.value, c.expected) << read.errorText();
        // A successful read also stores the value in the property's valueState.
        EXPECT_EQ(std::get<std::string>(property.valueState()), c.expected);
        // The value is already known, so firstValue() completes at once; both layers must be
        // present: the outcome holds a value, and firstValue() gave a state rather than the empty
        // result it gives when the connection ends.
        auto first = await(pool.get_executor(), property.firstValue());
        ASSERT_TRUE(first.value && *first.value);
        EXPECT_EQ(std::get<std::string>(**first.value), c.expected);

        // Exactly one recorded command means connect() sent none of its own and the read was sent
        // once, whatever shape the answer took.
        const auto commands = device.commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].targetONo, 1u);
        EXPECT_EQ(commands[0].method, (aes70::MethodId { 3, 4 }));
        EXPECT_EQ(commands[0].parameterCount, 0);

        // The emulator counts the client's close; waitFor polls for up to 5s, and the count is 1
        // because each case has its own emulator.
        disconnect(connection);
        EXPECT_FALSE(connection->isConnected());
        EXPECT_TRUE(Emulator::waitFor([&] { return device.connectionsClosedByPeer() == 1; }, 5s));
    }
}

// Status 5 is rendered by name and number in the error text; the failure is stored in valueState
// as an exception_ptr, and firstValue() resolves with that failure rather than waiting for a
// value.
TEST_F(ConnectionTest, ErrorStatusIsRecordedAsThePropertysFailure)
{
    Script script;
    script.answer = Script::Answer::error;
    script.errorStatus = 5;
    Emulator device(script);
    auto connection = connectionTo(device);

    auto read = await(pool.get_executor(), connectAndReadName(connection));
    EXPECT_TRUE(read.failedWith<aes70::StatusError>());
    EXPECT_EQ(read.errorText(), "Device answered with status BadONo (5)");
    auto state = connection->deviceManager().deviceName.valueState();
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(state));
    EXPECT_EQ(text(std::get<std::exception_ptr>(state)), "Device answered with status BadONo (5)");
    auto first = await(pool.get_executor(), connection->deviceManager().deviceName.firstValue());
    ASSERT_TRUE(first.value && *first.value);
    EXPECT_EQ(text(std::get<std::exception_ptr>(**first.value)), "Device answered with status BadONo (5)");
    EXPECT_TRUE(connection->isConnected()); // an error answer is no reason to drop the connection
    disconnect(connection);
}

// Unlike an error status, a response time-out leaves the property NotYetRead and the connection
// open; `took` of at least 150ms shows the full limit was waited out.
TEST_F(ConnectionTest, SilentDeviceEndsInResponseTimeoutAndLeavesTheValueUnread)
{
    Script script;
    script.answer = Script::Answer::never;
    Emulator device(script);
    auto connection = connectionTo(device, optionsWith(150ms));

    auto read = await(pool.get_executor(), connectAndReadName(connection));
    EXPECT_TRUE(read.failedWith<aes70::ResponseTimeoutError>()) << read.errorText();
    EXPECT_GE(read.took, 150ms);
    EXPECT_TRUE(std::holds_alternative<aes70::NotYetRead>(connection->deviceManager().deviceName.valueState()));
    EXPECT_TRUE(connection->isConnected());
    disconnect(connection);
}

// The device closes as soon as it accepts, so the read meets a closed connection and fails with
// NotConnectedError; the later disconnect() is still made.
TEST_F(ConnectionTest, DeviceThatClosesAtOnceGivesNotConnected)
{
    Script script;
    script.answer = Script::Answer::closeAtOnce;
    Emulator device(script);
    auto connection = connectionTo(device);

    auto read = await(pool.get_executor(), connectAndReadName(connection));
    EXPECT_TRUE(read.failedWith<aes70::NotConnectedError>()) << read.errorText();
    EXPECT_EQ(read.errorText(), "Not connected");
    EXPECT_FALSE(connection->isConnected());
    disconnect(connection);
}

TEST_F(ConnectionTest, BadBytesFromTheDeviceEndInAClearErrorAtOnce)
{
    // A valid answer to the command, for cutting short.
    const auto valid = hex("3b 0001 0000001f 03 0001 00000016 00000000 00 01 000a 53746167652d4c656674");
    // closeAfter has the emulator close once the raw bytes are written; errorPrefix only has to
    // begin the error text; only the case whose fault lies inside a message body expects the
    // connection kept.
    struct Case {
        const char* what;
        aes70::Bytes raw;
        bool closeAfter;
        std::string errorPrefix;
        bool staysConnected;
    };
    const Case cases[] = {
        { "wrong sync byte", hex("3c 0001 0000001f 03 0001 00000016"), false, "Invalid OCP.1 data: wrong sync", false },
        { "PDU size far past the limit", hex("3b 0001 7fffffff 03 0001"), false, "Invalid OCP.1 data: bad PDU size",
            false },
        { "message overrunning its PDU", hex("3b 0001 00000013 03 0001 000000ff 00000000 00 00"), false,
            "Invalid OCP.1 data: message size", false },
        { "closed in the middle of a message", aes70::Bytes(valid.begin(), valid.begin() + 15), true,
            "Invalid OCP.1 data: connection closed in the middle", false },
        { "name length past its message", hex("3b 0001 00000017 03 0001 0000000e 00000000 00 01 0009 4142"), false,
            "Invalid OCP.1 data: string runs past", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.answer = Script::Answer::raw;
        script.raw = c.raw;
        script.rawHandleAt = 14; // the response's handle field
        script.closeAfterAnswer = c.closeAfter;
        Emulator device(script);
        // A 5s response limit makes the 2s bound below tell an immediate protocol error apart from
        // a waited-out response time-out.
        auto connection = connectionTo(device, optionsWith(5s));

        auto read = await(pool.get_executor(), connectAndReadName(connection));
        // rfind with position 0 can only match at the start, so this is a starts-with test.
        EXPECT_EQ(read.errorText().rfind(c.errorPrefix, 0), 0u) << read.errorText();
        EXPECT_LT(read.took, 2s); // not the response time-out
        EXPECT_EQ(connection->isConnected(), c.staysConnected);
        auto state = connection->deviceManager().deviceName.valueState();
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(state));
        // The property records the same failure text the read reported.
        EXPECT_EQ(text(std::get<std::exception_ptr>(state)), read.errorText());
        disconnect(connection);
    }
}

// The bad bytes arrive before any command, so connect() succeeds and the connection then ends on
// its own; every later read and sendCommand, even after disconnect(), must fail with the full text
// of the error that ended it, including its detail (e.g. "bad PDU size 2147483647").
TEST_F(ConnectionTest, TheErrorThatEndedTheConnectionAnswersEveryLaterCommand)
{
    struct Case {
        const char* what;
        aes70::Bytes greeting;
        std::string error;
    };
    const Case cases[] = {
        { "wrong sync byte", hex("3c 0001 0000001f 03 0001 00000016"), "Invalid OCP.1 data: wrong sync byte" },
        { "PDU size past the limit", hex("3b 0001 7fffffff 03 0001"), "Invalid OCP.1 data: bad PDU size 2147483647" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.greeting = c.greeting; // before the device has seen any command
        Emulator device(script);
        auto connection = connectionTo(device);
        ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);
        // Waits until the reader has met the bad bytes and ended the connection, so the read below
        // is made on an already-ended connection.
        ASSERT_TRUE(Emulator::waitFor([&] { return !connection->isConnected(); }, 5s));

        auto read = await(pool.get_executor(), connection->deviceManager().deviceName.read());
        EXPECT_EQ(read.errorText(), c.error);
        EXPECT_TRUE(read.failedWith<aes70::ProtocolError>());
        auto state = connection->deviceManager().deviceName.valueState();
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(state));
        EXPECT_EQ(text(std::get<std::exception_ptr>(state)), c.error);
        EXPECT_EQ(await(pool.get_executor(), connection->sendCommand(1, { 3, 4 }, 0, {})).errorText(), c.error);
        disconnect(connection); // closing what has already ended does not hide why it ended
        EXPECT_EQ(await(pool.get_executor(), connection->sendCommand(1, { 3, 4 }, 0, {})).errorText(), c.error);
        // No command reached the device, so each failure came from the recorded error, not from a
        // fresh exchange.
        EXPECT_TRUE(device.commands().empty());
    }
}

// The only answer belongs to a handle no command used; it is dropped, the read runs into its 200ms
// response limit, and the connection stays open.
TEST_F(ConnectionTest, AnswerForAnUnknownHandleIsIgnored)
{
    Script script;
    script.answer = Script::Answer::raw;
    script.raw = hex("3b 0001 0000001f 03 0001 00000016 0000ffff 00 01 000a 53746167652d4c656674");
    Emulator device(script);
    auto connection = connectionTo(device, optionsWith(200ms));

    auto read = await(pool.get_executor(), connectAndReadName(connection));
    EXPECT_TRUE(read.failedWith<aes70::ResponseTimeoutError>()) << read.errorText();
    EXPECT_TRUE(connection->isConnected());
    disconnect(connection);
}

// Both before connect() and after disconnect(), commands fail with NotConnectedError rather than
// waiting.
TEST_F(ConnectionTest, CommandsNeedAnOpenConnection)
{
    Emulator device;
    auto connection = connectionTo(device);
    auto before = await(pool.get_executor(), connection->deviceManager().deviceName.read());
    EXPECT_TRUE(before.failedWith<aes70::NotConnectedError>());

    ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);
    EXPECT_TRUE(connection->isConnected());
    disconnect(connection);
    auto after = await(pool.get_executor(), connection->sendCommand(1, { 3, 4 }, 0, {}));
    EXPECT_TRUE(after.failedWith<aes70::NotConnectedError>());
    disconnect(connection); // a second disconnect is harmless
}

// The device never answers, so firstValue() waits; the 100ms timeout shows it is still pending,
// and disconnect() must end the wait with an empty optional rather than leave it hanging.
TEST_F(ConnectionTest, ValueWaitEndsEmptyWhenTheConnectionEnds)
{
    Script script;
    script.answer = Script::Answer::never;
    Emulator device(script);
    auto connection = connectionTo(device);
    ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);

    auto waiting = asio::co_spawn(
        asio::make_strand(pool.get_executor()), connection->deviceManager().deviceName.firstValue(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    disconnect(connection);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());
}

// The 30s response limit rules out a time-out; waiting until the emulator has logged the command
// makes disconnect() meet a command in flight, and its NotConnectedError comes out of the future's
// get().
TEST_F(ConnectionTest, PendingCommandFailsWhenDisconnected)
{
    Script script;
    script.answer = Script::Answer::never;
    Emulator device(script);
    auto connection = connectionTo(device, optionsWith(30s));
    ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);

    auto reading = asio::co_spawn(
        asio::make_strand(pool.get_executor()), connection->sendCommand(1, { 3, 4 }, 0, {}), asio::use_future);
    ASSERT_TRUE(Emulator::waitFor([&] { return device.commands().size() == 1; }, 5s));
    disconnect(connection);
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(reading.get(), aes70::NotConnectedError);
}

// The transport limit (30s, the fifth argument) is far above the library's 200ms connection
// time-out, so the library's limit ends the attempt with ConnectTimeoutError, well under 5s.
TEST_F(ConnectionTest, ConnectGivesUpAfterTheConnectionTimeOut)
{
    testsupport::UnansweredListener nowhere;
    aes70::ConnectionOptions options;
    options.connectionTimeout = 200ms;
    auto connection = std::make_shared<Connection>(library, nowhere.endpoint(), options, nullptr, 30s);

    auto connect = await(pool.get_executor(), connection->connect());
    EXPECT_TRUE(connect.failedWith<aes70::ConnectTimeoutError>()) << connect.errorText();
    EXPECT_GE(connect.took, 200ms);
    EXPECT_LT(connect.took, 5s);
    EXPECT_FALSE(connection->isConnected());
    disconnect(connection);
}

// Each block has its own scope, so its emulator and connection are gone before the next block
// starts.
TEST_F(ConnectionTest, KeepAlivesFlowOnlyWhenTheIntervalIsNotZero)
{
    {
        Emulator device;
        auto connection = std::make_shared<KeepAliveConnection>(library, device.endpoint(), 100ms);
        ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);
        ASSERT_TRUE(Emulator::waitFor([&] { return device.keepAlivesReceived() >= 5; }, 5s));
        EXPECT_TRUE(connection->isConnected()); // the device's keep-alives prove it is there
        disconnect(connection);
    }
    {
        Script script;
        // The emulator stops answering keep-alives, so with a 40ms interval the connection must
        // end itself, and a later command reports KeepAliveTimeoutError as the reason.
        script.answerKeepAlives = false;
        Emulator device(script);
        auto connection = std::make_shared<KeepAliveConnection>(library, device.endpoint(), 40ms);
        ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);
        EXPECT_TRUE(Emulator::waitFor([&] { return !connection->isConnected(); }, 5s));
        auto after = await(pool.get_executor(), connection->sendCommand(1, { 3, 4 }, 0, {}));
        EXPECT_TRUE(after.failedWith<aes70::KeepAliveTimeoutError>()) << after.errorText(); // why it ended
        disconnect(connection);
    }
    {
        Emulator device;
        auto connection = connectionTo(device);
        ASSERT_FALSE(await(pool.get_executor(), connection->connect()).error);
        // A plain connection has a zero interval, so 200ms pass without a single keep-alive.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(device.keepAlivesReceived(), 0u);
        disconnect(connection);
    }
}

TEST_F(ConnectionTest, KeepAliveTimeoutsRaiseTheResponseTimeOutToThreeIntervals)
{
    Script script;
    script.answer = Script::Answer::never;
    Emulator device(script);
    // One emulator that never answers serves both runs; with a 50ms limit and a 200ms interval,
    // raising gives three intervals (600ms), while the configured limit ends the read well before
    // that.
    for (bool raise : { false, true }) {
        SCOPED_TRACE(raise ? "raised" : "as configured");
        auto connection
            = std::make_shared<KeepAliveConnection>(library, device.endpoint(), 200ms, optionsWith(50ms), raise);
        auto read = await(pool.get_executor(), connectAndReadName(connection));
        EXPECT_TRUE(read.failedWith<aes70::ResponseTimeoutError>()) << read.errorText();
        if (raise)
            EXPECT_GE(read.took, 600ms);
        else
            EXPECT_LT(read.took, 600ms);
        disconnect(connection);
    }
}
