// One probe's AES70 traffic on loopback: connect, GetDeviceName, disconnect. Through our
// controller layer and transport, and beside it a bare client that sends hand-packed bytes
// over a blocking socket, so the layer's own cost shows as the ratio of the two.
#include "aes70/DeviceManager.h"
#include "discovery/Ocp1BonjourTCPConnection.h"
#include "support/Ocp1DeviceEmulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> probeOnce(std::shared_ptr<discovery::Ocp1BonjourTCPConnection> connection)
{
    co_await connection->connect();
    auto name = co_await connection->deviceManager().deviceName.read();
    co_await connection->disconnect();
    co_return name;
}

void libraryExchange(benchmark::State& state)
{
    testsupport::Ocp1DeviceEmulator device;
    asio::thread_pool pool(2);
    auto executors = aes70::LibraryExecutors::make(pool.get_executor());
    for (auto _ : state) {
        auto connection = std::make_shared<discovery::Ocp1BonjourTCPConnection>(
            executors, device.endpoint(), aes70::ConnectionOptions {});
        auto name
            = asio::co_spawn(asio::make_strand(pool.get_executor()), probeOnce(connection), asio::use_future).get();
        if (name != "Device")
            state.SkipWithError("wrong name");
    }
    pool.join();
}

void bareExchange(benchmark::State& state)
{
    testsupport::Ocp1DeviceEmulator device;
    asio::io_context context;
    const std::uint8_t command[] = { 0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1a, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00 };
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), device.port());
    std::array<std::uint8_t, 28> response {}; // the answer "Device": 10 header + 12 message + 6 name bytes
    for (auto _ : state) {
        asio::ip::tcp::socket socket(context);
        socket.connect(target);
        asio::write(socket, asio::buffer(command));
        asio::read(socket, asio::buffer(response));
        if (response[0] != 0x3b || response[18] != 0)
            state.SkipWithError("unexpected answer");
        socket.close();
    }
}

} // namespace

BENCHMARK(libraryExchange)->Name("aes70/connect_getDeviceName_disconnect/library")->UseRealTime();
BENCHMARK(bareExchange)->Name("aes70/connect_getDeviceName_disconnect/bare")->UseRealTime();
BENCHMARK_MAIN();
