#pragma once

// The application's real HTTP server for window tests, serving the test pages of
// tests/ui/pages (or another folder, such as the application's own pages) on a port range
// of its own.

#include "GtkTestSupport.h"
#include "app/server/LocalAPIServer.h"
#include "platform/runtime/Task.h"

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>

namespace uitest {

inline const app::PortRange uiTestPorts { 18310, 18339 };
// The application tests run beside the widget tests: a range of their own, so that a fixture
// waiting for its port never finds the other binary's server answering there.
inline const app::PortRange appTestPorts { 18340, 18369 };

class LocalServerFixture {
public:
    LocalServerFixture(platform::Executors executors, std::weak_ptr<discovery::MDNSServiceDiscovery> registry,
        platform::Logger* logger, std::filesystem::path assetsFolder = OSTRILO_UI_TEST_PAGES)
        : executors_(executors)
        , server_(app::LocalAPIServer::create({
              .executors = executors,
              .mdnsDiscovery = std::move(registry),
              .logger = logger,
              .assetsFolder = std::move(assetsFolder),
              .portRange = uiTestPorts,
          }))
    {
        task_ = platform::spawnTask(executors.main, server_->start(), [this](std::exception_ptr) { ended_ = true; });
    }
    ~LocalServerFixture()
    {
        if (auto http = server_->server()) {
            bool stopped = false;
            platform::spawnTask(executors_.main, http->stop(), [&](std::exception_ptr) { stopped = true; });
            iterateUntil([&] { return stopped; }, std::chrono::seconds(5));
        }
        task_.cancel();
        iterateUntil([&] { return ended_; }, std::chrono::seconds(5));
    }

    // Waits until the server accepts connections; tells whether it did. The port it tries may
    // be another process's (tests run side by side): ready means our own server has bound it.
    bool waitUntilReady()
    {
        return iterateUntil(
            [&] {
                const auto& server = server_->server();
                return server && server->boundPort() == server_->port() && accepts(server_->port());
            },
            std::chrono::seconds(10));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

private:
    static bool accepts(std::uint16_t port)
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({ boost::asio::ip::make_address("127.0.0.1"), port }, ec);
        return !ec;
    }

    platform::Executors executors_;
    std::shared_ptr<app::LocalAPIServer> server_;
    platform::TaskHandle task_;
    bool ended_ = false;
};

} // namespace uitest
