// One name exchange on loopback, driven the way the application drives a probe: a coroutine
// on a strand of a four-thread pool, with the main thread a GLib main loop of its own.
//  - probe_browsed, probe_manual: OCADeviceProber::probe, the application's whole path (time
//    limits, connection, device manager read, address label, disconnect) for a browsed
//    device (label from the open connection) and a manual entry (label from the record);
//  - library: the connection alone: connect, DeviceName read, disconnect;
//  - bare: the same exchange as hand-packed bytes over an Asio socket in one coroutine,
//    the least a client on this runtime can do.
// Each reports per exchange: context switches of the process and exceptions raised (throws
// and rethrows, counted where every one of them passes: the unwinder's raise entry points).
#include "aes70/DeviceManager.h"
#include "discovery/OCADeviceProber.h"
#include "platform/runtime/GlibExecutor.h"
#include "support/Ocp1DeviceEmulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <glib.h>
#include <sys/resource.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> raised { 0 };

} // namespace

// Every C++ throw and rethrow ends in one of these two; counted, then passed on.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception)
{
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    raised.fetch_add(1, std::memory_order_relaxed);
    return next(exception);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception)
{
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_Resume_or_Rethrow"));
    raised.fetch_add(1, std::memory_order_relaxed);
    return next(exception);
}

namespace {

// The application's runtime: the general pool and a GLib main loop on its own thread.
class Runtime {
public:
    Runtime()
        : context_(g_main_context_new())
        , loop_(g_main_loop_new(context_, FALSE))
        , glib_(context_)
    {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        while (!g_main_loop_is_running(loop_))
            std::this_thread::yield();
    }
    ~Runtime()
    {
        g_main_loop_quit(loop_);
        thread_.join();
        glib_.close();
        pool_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    platform::Executors executors() { return { platform::GlibExecutor(glib_), pool_.get_executor() }; }
    // How a probe task is started: a coroutine on its own strand of the pool.
    template <typename T> T run(asio::awaitable<T> task)
    {
        return asio::co_spawn(asio::make_strand(pool_.get_executor()), std::move(task), asio::use_future).get();
    }

private:
    asio::thread_pool pool_ { 4 };
    GMainContext* context_;
    GMainLoop* loop_;
    platform::GlibContext glib_;
    std::thread thread_;
};

class NullLogger final : public platform::Logger {
protected:
    void writeLine(std::string_view) override { }
};

long contextSwitches()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Runs `exchange` once per iteration and reports the counts per exchange.
template <typename Exchange> void measure(benchmark::State& state, Exchange exchange)
{
    exchange(); // the first one pays for lazy set-up (resolver threads, allocations)
    const auto switchesBefore = contextSwitches();
    const auto raisedBefore = raised.load();
    for (auto _ : state)
        if (!exchange())
            state.SkipWithError("wrong answer");
    const double n = double(state.iterations());
    state.counters["ctxsw"] = double(contextSwitches() - switchesBefore) / n;
    state.counters["raised"] = double(raised.load() - raisedBefore) / n;
}

// A browsed device (its label read from the open connection) or a manual entry (its label
// taken from the record).
void probe(benchmark::State& state, bool manual)
{
    testsupport::Ocp1DeviceEmulator device;
    NullLogger logger;
    Runtime runtime;
    auto prober = discovery::OCADeviceProber::create({ runtime.executors(), &logger, nullptr, {} });
    const discovery::DiscoveredService service {
        manual ? discovery::manualDeviceId("127.0.0.1", device.port(), discovery::TransportProtocol::tcp)
               : "Amp._oca._tcp.local.",
        "Amp", "_oca._tcp.", device.endpoint(), {}, std::chrono::system_clock::now(),
        manual ? discovery::ServiceSource::manual("127.0.0.1", device.port()) : discovery::ServiceSource::discovered()
    };
    measure(state, [&] { return runtime.run(prober->probe(service)).name == "Device"; });
    // Background disconnects still running end before the runtime goes.
    testsupport::Ocp1DeviceEmulator::waitFor(
        [&] { return device.connectionsClosedByPeer() == device.connectionsAccepted(); }, std::chrono::seconds(5));
}

void probeBrowsed(benchmark::State& state)
{
    probe(state, false);
}
void probeManual(benchmark::State& state)
{
    probe(state, true);
}

asio::awaitable<bool> libraryOnly(std::shared_ptr<discovery::Ocp1BonjourTCPConnection> c)
{
    co_await c->connect();
    auto name = co_await c->deviceManager().deviceName.read();
    co_await c->disconnect();
    co_return name == "Device";
}

void library(benchmark::State& state)
{
    testsupport::Ocp1DeviceEmulator device;
    Runtime runtime;
    auto lib = aes70::LibraryExecutors::make(runtime.executors().general);
    measure(state, [&] {
        auto c = std::make_shared<discovery::Ocp1BonjourTCPConnection>(
            lib, device.endpoint(), aes70::ConnectionOptions {});
        return runtime.run(libraryOnly(c));
    });
}

asio::awaitable<bool> bareExchange(asio::ip::tcp::endpoint target)
{
    static constexpr std::uint8_t command[] = { 0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1a, 0x01, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00 };
    std::array<std::uint8_t, 28> response {}; // the answer "Device": 10 header + 12 message + 6 name bytes
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_await asio::async_write(socket, asio::buffer(command), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_await asio::async_read(socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
    socket.close(ec);
    co_return response[0] == 0x3b && response[18] == 0;
}

void bare(benchmark::State& state)
{
    testsupport::Ocp1DeviceEmulator device;
    Runtime runtime;
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), device.port());
    measure(state, [&] { return runtime.run(bareExchange(target)); });
}

} // namespace

// AES70_BENCH_ITERATIONS fixes the number of exchanges, so that counts taken from outside
// (perf stat, strace) can be divided by it.
int main(int argc, char** argv)
{
    const char* fixed = std::getenv("AES70_BENCH_ITERATIONS");
    for (auto [name, function] : { std::pair { "aes70/name_exchange/probe_browsed", &probeBrowsed },
             std::pair { "aes70/name_exchange/probe_manual", &probeManual },
             std::pair { "aes70/name_exchange/library", &library }, std::pair { "aes70/name_exchange/bare", &bare } }) {
        auto* registered = benchmark::RegisterBenchmark(name, function)->UseRealTime();
        if (fixed)
            registered->Iterations(std::stoll(fixed));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
