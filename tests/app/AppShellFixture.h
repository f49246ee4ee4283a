#pragma once

// What the application shell's tests share: a registry on test browsers, a server manager
// with short waits, a block of free loopback ports held or released on demand, and a plain
// GET to the server the manager started.

#include "app/APIServerManager.h"
#include "support/FakeDiscovery.h"
#include "support/TakenPortRange.h"
#include "support/TestRuntime.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>

namespace testsupport {

using namespace std::chrono_literals;

// Holds `count` consecutive ports on [::] (IPv4 mapped in, so 127.0.0.1 is taken too), so a
// server given that range finds every port busy; release() frees them for a server to take.
class HeldPorts {
public:
    explicit HeldPorts(int count)
    {
        std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 200 && acceptors_.empty(); ++attempt) {
            auto first = std::uniform_int_distribution<int>(20000, 60000)(random);
            if (holdAll(std::uint16_t(first), count))
                range_ = {std::uint16_t(first), std::uint16_t(first + count - 1)};
        }
        if (acceptors_.empty())
            throw std::runtime_error("no block of free ports found");
    }
    app::PortRange range() const { return range_; }
    void release() { acceptors_.clear(); }

private:
    bool holdAll(std::uint16_t first, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto acceptor = testsupport::holdPort(io_, std::uint16_t(first + i));
            if (!acceptor) {
                acceptors_.clear();
                return false;
            }
            acceptors_.push_back(std::move(acceptor));
        }
        return true;
    }

    boost::asio::io_context io_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    app::PortRange range_;
};

// The status line of GET <path> at 127.0.0.1:<port>, or the error text; runs on its own
// thread so the test thread can keep running the main executor.
inline std::future<std::string> fetchStatusLine(std::uint16_t port, std::string path)
{
    return std::async(std::launch::async, [port, path] {
        namespace asio = boost::asio;
        try {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({asio::ip::make_address("127.0.0.1"), port});
            std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                                  + "\r\nConnection: close\r\n\r\n";
            asio::write(socket, asio::buffer(request));
            std::string answer;
            boost::system::error_code error;
            asio::read(socket, asio::dynamic_buffer(answer), error);
            return answer.substr(0, answer.find("\r\n"));
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    });
}

inline std::uint16_t portOf(const std::string& url)
{
    return std::uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

class AppShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry = discovery::MDNSServiceDiscovery::create({
            .executors = rt.executors(),
            .browserFactory = browsers.factory(),
            .proberFactory = [this] { return prober; },
            .logger = &log,
        });
    }

    // Releases the manager (which stops its server) and waits until its background task has
    // ended and its server object is gone, then releases the registry.
    void TearDown() override
    {
        if (manager) {
            auto task = manager->serverTask();
            std::weak_ptr<app::LocalAPIServer> server = manager->server();
            manager.reset();
            if (task) {
                EXPECT_TRUE(rt.runUntil([&] { return task.isFinished(); }, 10s));
            }
            // The stopping task holds the server until its stop has come back.
            EXPECT_TRUE(rt.runUntil([&] { return server.expired(); }, 10s));
        }
        std::weak_ptr<discovery::MDNSServiceDiscovery> weak = registry;
        registry.reset();
        EXPECT_TRUE(rt.runUntil([&] { return weak.expired(); }, 5s));
    }

    void makeManager(app::PortRange range, std::chrono::milliseconds listenTimeout = 5s,
                     std::chrono::milliseconds pollInterval = 5ms)
    {
        manager = app::APIServerManager::create({
            .executors = rt.executors(),
            .logger = &log,
            .portRange = range,
            .pollInterval = pollInterval,
            .listenTimeout = listenTimeout,
        });
    }

    // Runs `task` on the main thread; `done` turns true when it ends.
    platform::TaskHandle spawn(boost::asio::awaitable<void> task, bool& done)
    {
        return platform::spawnTask(rt.main(), std::move(task), [&done](std::exception_ptr) { done = true; });
    }

    bool finish(const platform::TaskHandle& task, std::chrono::milliseconds timeout = 10s)
    {
        return rt.runUntil([&] { return task.isFinished(); }, timeout);
    }

    std::vector<std::string> linesFrom(std::size_t first) const
    {
        auto all = log.lines();
        return {all.begin() + std::ptrdiff_t(std::min(first, all.size())), all.end()};
    }

    // Where `line` first stands in the log (npos when absent), for checking the order of lines.
    std::size_t indexOf(const std::string& line) const
    {
        auto all = log.lines();
        auto it = std::find(all.begin(), all.end(), line);
        return it == all.end() ? std::string::npos : std::size_t(it - all.begin());
    }

    // Every one of `lines` is in the log, each after the one before it.
    void expectInOrder(const std::vector<std::string>& lines) const
    {
        std::size_t previous = 0;
        for (const auto& line : lines) {
            auto at = indexOf(line);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_GE(at, previous) << line;
            previous = at;
        }
    }

    std::size_t indexOfPrefix(const std::string& prefix) const
    {
        auto all = log.lines();
        auto it = std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        return it == all.end() ? std::string::npos : std::size_t(it - all.begin());
    }

    TestRuntime rt;
    CapturingLogger log;
    FakeBrowserFactory browsers;
    std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>(rt.general());
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry;
    std::shared_ptr<app::APIServerManager> manager;
};

} // namespace testsupport
