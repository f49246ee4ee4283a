#pragma once

// A real LocalAPIServer over a test registry (fake browsers and prober: the tables are filled
// with synthetic browse results), serving a page-file folder of the test's own.

#include "app/server/LocalAPIServer.h"
#include "platform/runtime/Task.h"
#include "server/HttpTestClient.h"
#include "support/FakeDiscovery.h"
#include "support/TestRuntime.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace testsupport {

// A port free at this moment (the kernel's pick), for a one-port private range.
inline std::uint16_t freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6());
    probe.set_option(boost::asio::ip::v6_only(false));
    probe.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    probe.bind({ boost::asio::ip::address_v6::any(), 0 });
    return probe.local_endpoint().port();
}

inline bool isFree(std::uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v6(), ec);
    probe.set_option(boost::asio::ip::v6_only(false), ec);
    // As the server binds: closed connections that still hold the port do not count.
    probe.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    probe.bind({ boost::asio::ip::address_v6::any(), port }, ec);
    return !ec;
}

// A fresh folder under the system's temporary folder, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("ostrilo-http-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::filesystem::path& relative, const std::string& bytes) const
    {
        auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path path_;
};

class LocalServerTest : public ::testing::Test {
protected:
    using Slot = discovery::MDNSServiceDiscovery::BrowserSlot;

    void SetUp() override
    {
        registry = discovery::MDNSServiceDiscovery::create({
            .executors = rt.executors(),
            .browserFactory = browsers.factory(),
            .proberFactory = [this] { return prober; },
            .logger = &log,
            .retryDelays
            = { discovery::MDNSServiceDiscovery::Seconds(0.01), discovery::MDNSServiceDiscovery::Seconds(0.02) },
        });
    }

    void TearDown() override
    {
        // A test that failed half-way may leave a server object running that it never took.
        if (!http && api && api->server() && !startEnded)
            http = api->server();
        stopServer();
        api.reset();
        std::vector<platform::TaskHandle> probes;
        if (registry)
            for (const auto& [id, task] : registry->proberTasks())
                probes.push_back(task);
        registry.reset();
        rt.runUntil([&] { return std::all_of(probes.begin(), probes.end(), [](auto& t) { return t.isFinished(); }); },
            std::chrono::seconds(5));
    }

    app::LocalAPIServer::Dependencies dependencies(app::PortRange range)
    {
        app::LocalAPIServer::Dependencies d {
            .executors = rt.executors(),
            .mdnsDiscovery = registry,
            .logger = &log,
            .assetsFolder = assets.path() / "assets",
            .portRange = range,
            .requestTimeout = std::chrono::seconds(5),
        };
        return d;
    }

    // Creates the server and runs `start` as a task on the test's main thread.
    void launch(app::PortRange range)
    {
        api = app::LocalAPIServer::create(dependencies(range));
        startTask = platform::spawnTask(rt.main(), api->start(), [this](std::exception_ptr e) {
            startError = e;
            startEnded = true;
        });
    }

    // Launches on one free port and waits until it listens.
    void launchListening()
    {
        auto p = freePort();
        launch({ p, p });
        ASSERT_TRUE(rt.runUntil(
            [&] { return startEnded || (api->server() && api->server()->boundPort() != 0); }, std::chrono::seconds(5)));
        ASSERT_FALSE(startEnded);
        http = api->server();
        port = http->boundPort();
    }

    void stopServer()
    {
        if (!http)
            return;
        if (startEnded) {
            waitUntilServerObjectIsLetGo();
            return;
        }
        bool stopped = false;
        platform::spawnTask(rt.main(), http->stop(), [&](std::exception_ptr) { stopped = true; });
        rt.runUntil([&] { return stopped && startEnded; }, std::chrono::seconds(5));
        waitUntilServerObjectIsLetGo();
    }

    // Connections and tasks let go of the server object on their own executors; it must not
    // outlive the pool its strands belong to. Held here, and by `api` while it keeps it.
    void waitUntilServerObjectIsLetGo()
    {
        const long holders = 1 + long(api && api->server() == http);
        ASSERT_TRUE(rt.runUntil([&] { return http.use_count() == holders; }, std::chrono::seconds(5)));
    }

    ClientResponse fetch(ClientRequest request)
    {
        return whileRunning(rt, [this, request] { return fetchBlocking(port, request); });
    }

    void admit(Slot slot, const std::string& name, platform::TxtRecord txt = { { "model", "QYRA-8" } })
    {
        const std::string type = slot == Slot::tcp ? "_oca._tcp." : "_oca._udp.";
        platform::BrowseResult result { platform::NetworkEndpoint::service(name, type, "local."), std::move(txt) };
        registry->handleBrowseResults({}, { { platform::BrowseChange::Kind::added, result, {} } }, type, slot);
    }

    TestRuntime rt { 4 };
    CapturingLogger log;
    FakeBrowserFactory browsers;
    std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>(rt.general());
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry;
    TemporaryFolder assets;
    std::shared_ptr<app::LocalAPIServer> api;
    std::shared_ptr<platform::HttpServer> http;
    platform::TaskHandle startTask;
    std::exception_ptr startError;
    bool startEnded = false;
    std::uint16_t port = 0;
};

} // namespace testsupport
