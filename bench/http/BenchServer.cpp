// The application's HTTP server as the application runs it, for load tests: the server
// manager and its LocalAPIServer on the GLib main loop (the real main-thread executor), the
// shared thread pool, a registry holding a given number of browsed devices, the real page
// files, one given port.
//
//   http_bench_server <port> <assets folder> <number of devices>
//
// A heartbeat on the main loop measures how long the loop goes without running it:
// SIGUSR1 starts a measurement, SIGUSR2 writes "longest main-loop stall: <ms> ms (<n>
// beats)" to standard error. SIGINT or SIGTERM stop the server and end the process.

#include "app/APIServerManager.h"
#include "platform/runtime/GlibExecutor.h"
#include "platform/runtime/Task.h"

#include <boost/asio/thread_pool.hpp>
#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class NoBrowser final : public platform::ServiceBrowser {
public:
    void setStateUpdateHandler(StateHandler) override { }
    void setBrowseResultsChangedHandler(ResultsHandler) override { }
    void start() override { }
    void cancel() override { }
};

class InstantProber final : public discovery::DeviceNameProber {
public:
    boost::asio::awaitable<discovery::ProbedDevice> probe(discovery::DiscoveredService service) override
    {
        co_return discovery::ProbedDevice { service.name, "192.0.2.1" };
    }
};

// Beats every `interval` on the main loop; a beat that comes late shows how long the loop was
// held by other work.
class Heartbeat {
public:
    static constexpr auto interval = std::chrono::milliseconds(5);

    Heartbeat() { source_ = g_timeout_add(guint(interval.count()), &Heartbeat::beat, this); }
    ~Heartbeat() { g_source_remove(source_); }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    void reset()
    {
        longest_ = {};
        beats_ = 0;
        last_ = Clock::now();
    }
    void report() const
    {
        std::fprintf(stderr, "longest main-loop stall: %.1f ms (%ld beats)\n",
            std::chrono::duration<double, std::milli>(longest_).count(), beats_);
    }

private:
    using Clock = std::chrono::steady_clock;
    static gboolean beat(gpointer data)
    {
        auto* self = static_cast<Heartbeat*>(data);
        const auto now = Clock::now();
        self->longest_ = std::max(self->longest_, now - self->last_ - Clock::duration(interval));
        self->last_ = now;
        ++self->beats_;
        return G_SOURCE_CONTINUE;
    }

    guint source_ = 0;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_ {};
    long beats_ = 0;
};

void iterate(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <assets folder> <number of devices> <pool threads>\n", argv[0]);
        return 2;
    }
    const auto port = std::uint16_t(std::atoi(argv[1]));
    const int deviceCount = std::atoi(argv[3]);
    const int poolThreads = std::max(1, std::atoi(argv[4]));

    platform::GlibContext mainContext;
    boost::asio::thread_pool pool(poolThreads);
    platform::Executors executors { platform::GlibExecutor(mainContext), pool.get_executor() };
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    auto registry = discovery::MDNSServiceDiscovery::create({
        .executors = executors,
        .browserFactory = [](const std::string&) { return std::make_shared<NoBrowser>(); },
        .proberFactory = [] { return std::make_shared<InstantProber>(); },
        .logger = &platform::standardLogger(),
        .retryDelays = { discovery::MDNSServiceDiscovery::Seconds(5), discovery::MDNSServiceDiscovery::Seconds(10) },
    });
    for (int i = 0; i < deviceCount; ++i) {
        const std::string name = "Bench Amp " + std::to_string(i);
        platform::BrowseResult result { platform::NetworkEndpoint::service(name, "_oca._tcp.", "local."),
            platform::TxtRecord { { "model", "QYRA-" + std::to_string(i % 8) }, { "fw", "2.1.0" } } };
        registry->handleBrowseResults({}, { { platform::BrowseChange::Kind::added, result, {} } }, "_oca._tcp.",
            discovery::MDNSServiceDiscovery::BrowserSlot::tcp);
    }

    auto manager = app::APIServerManager::create({
        .executors = executors,
        .portRange = { port, port },
        .assetsFolder = argv[2],
    });
    manager->setMdnsDiscovery(registry);
    platform::spawnTask(executors.main, manager->startServer());

    Heartbeat heartbeat;
    struct Signals {
        Heartbeat* heartbeat;
        GMainLoop* loop;
    } signals { &heartbeat, loop };
    g_unix_signal_add(
        SIGUSR1, [](gpointer data) { return static_cast<Signals*>(data)->heartbeat->reset(), gboolean(TRUE); },
        &signals);
    g_unix_signal_add(
        SIGUSR2, [](gpointer data) { return static_cast<Signals*>(data)->heartbeat->report(), gboolean(TRUE); },
        &signals);
    for (int signal : { SIGINT, SIGTERM })
        g_unix_signal_add(
            signal, [](gpointer data) { return g_main_loop_quit(static_cast<Signals*>(data)->loop), gboolean(FALSE); },
            &signals);
    g_main_loop_run(loop);

    // The order the runtime needs: the manager released (it stops its server) while both
    // executors run, then the executors.
    auto task = manager->serverTask();
    manager.reset();
    iterate([&] { return !task || task.isFinished(); }, std::chrono::seconds(5));
    registry.reset();
    iterate([] { return false; }, std::chrono::milliseconds(200));
    mainContext.close();
    pool.stop();
    pool.join();
    g_main_loop_unref(loop);
    return 0;
}
