// The application's HTTP server on its own, for load tests: a registry holding a given number
// of browsed devices, the real page files, one given port. Runs until SIGINT or SIGTERM.
//
//   http_bench_server <port> <assets folder> <number of devices>

#include "app/server/LocalAPIServer.h"
#include "platform/Task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <assets folder> <number of devices>\n", argv[0]);
        return 2;
    }
    const auto port = std::uint16_t(std::atoi(argv[1]));
    const int deviceCount = std::atoi(argv[3]);

    boost::asio::io_context mainContext;
    boost::asio::thread_pool pool(4);
    platform::Executors executors { mainContext.get_executor(), pool.get_executor() };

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

    app::LocalAPIServer::Dependencies dependencies;
    dependencies.executors = executors;
    dependencies.mdnsDiscovery = registry;
    dependencies.assetsFolder = argv[2];
    dependencies.portRange = { port, port };
    auto server = app::LocalAPIServer::create(dependencies);

    bool ended = false;
    int status = 0;
    platform::spawnTask(executors.main, server->start(), [&](std::exception_ptr error) {
        ended = true;
        status = error ? 1 : 0;
    });

    boost::asio::signal_set signals(mainContext, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        if (auto http = server->server())
            platform::spawnTask(executors.main, http->stop());
    });

    while (!ended)
        mainContext.run_one();
    signals.cancel();
    server.reset();
    registry.reset();
    mainContext.poll();
    pool.join();
    return status;
}
