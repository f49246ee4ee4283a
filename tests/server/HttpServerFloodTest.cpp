// A flood of clients that each send half a header and wait, a header and then a body a byte
// a second, or a long pipeline of requests whose answers they never read, against a server
// whose process has a desktop's open-file limit: ordinary requests keep being answered at
// once, and the server never holds more connections than its limit.

#include "platform/http/HttpServer.h"
#include "platform/runtime/Task.h"
#include "server/HttpTestClient.h"
#include "support/TestRuntime.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::size_t openFileCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The soft open-file limit of this process, lowered for the life of the object.
class LoweredFileLimit {
public:
    explicit LoweredFileLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_ {};
    bool ok_ = false;
};

// The slow clients' process: started with a pipe on each of its standard input and output;
// it ends when its input closes.
class SlowClients {
public:
    SlowClients(std::uint16_t port, int count, const char* mode)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string portText = std::to_string(port), countText = std::to_string(count);
        char* argv[] = { const_cast<char*>(OSTRILO_SLOW_CLIENTS), portText.data(), countText.data(),
            const_cast<char*>(mode), nullptr };
        if (posix_spawn(&pid_, OSTRILO_SLOW_CLIENTS, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~SlowClients()
    {
        if (input_ >= 0)
            ::close(input_);
        if (output_ >= 0)
            ::close(output_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

    // Its "ready <n>" line, once it has come: how many connections it holds.
    std::optional<int> ready()
    {
        pollfd p { output_, POLLIN, 0 };
        if (::poll(&p, 1, 0) == 1) {
            char chunk[64];
            auto n = ::read(output_, chunk, sizeof chunk);
            if (n > 0)
                line_.append(chunk, std::size_t(n));
        }
        if (line_.find('\n') == std::string::npos)
            return std::nullopt;
        return std::atoi(line_.c_str() + std::string("ready ").size());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string line_;
};

// A second in a normal build; the sanitizers make every accept and close several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto answerBound = 3s;
#else
constexpr auto answerBound = 1s;
#endif

struct Flood {
    const char* mode; // as the slow clients' process takes it
    int clients;
};

class ServerUnderFlood : public ::testing::TestWithParam<Flood> { };

TEST_P(ServerUnderFlood, OrdinaryRequestsAreAnsweredAtOnceAndConnectionsStayBounded)
{
    testsupport::TestRuntime rt { 4 };
    testsupport::CapturingLogger log;
    platform::HttpServer::Options options;
    // Long enough that only the connection limit can make room during the test.
    options.headerTimeout = 60s;
    options.requestTimeout = 60s;
    options.logger = &log;
    const std::size_t limit = options.maxConnections;
    ASSERT_LT(limit, 1024u / 2);

    LoweredFileLimit fileLimit(1024);
    ASSERT_TRUE(fileLimit.ok());
    const auto baseline = openFileCount();
    ASSERT_LT(baseline, 64u);

    auto server = platform::HttpServer::create(rt.general(), 0, options);
    bool ended = false;
    platform::spawnTask(rt.main(), server->run(), [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(rt.runUntil([&] { return server->boundPort() != 0 || ended; }, 5s));
    const auto port = server->boundPort();
    // The page the slow clients ask for is as large as a page: a client that does not read
    // its answers soon leaves its connection waiting to write.
    int added = 0;
    platform::spawnTask(rt.main(),
        server->addRoute("/index.html",
            [](platform::HttpRequest) -> asio::awaitable<platform::HttpResponse> {
                co_return platform::HttpResponse::make(200, {}, std::string(16 * 1024, 'p'));
            }),
        [&](std::exception_ptr) { ++added; });
    ASSERT_TRUE(rt.runUntil([&] { return added == 1; }, 5s));
    platform::spawnTask(rt.main(),
        server->addRoute("*",
            [](platform::HttpRequest) -> asio::awaitable<platform::HttpResponse> {
                co_return platform::HttpResponse::make(200, {}, "ok");
            }),
        [&](std::exception_ptr) { ++added; });
    ASSERT_TRUE(rt.runUntil([&] { return added == 2; }, 5s));

    struct Outcome {
        int answered = 0;
        std::vector<std::string> failures;
        std::chrono::steady_clock::duration slowest {};
        std::size_t mostOpenFiles = 0;
        int heldBySlowClients = -1;
    };
    auto outcome = testsupport::whileRunning(
        rt,
        [&] {
            Outcome o;
            SlowClients flood(port, GetParam().clients, GetParam().mode);
            if (!flood.started()) {
                o.failures.push_back("slow clients not started");
                return o;
            }
            std::optional<std::chrono::steady_clock::time_point> readyAt;
            const auto began = std::chrono::steady_clock::now();
            // Ordinary requests all through the flood, and a second after it stands: at least
            // ten of them, however long a sanitizer build takes over each.
            while (std::chrono::steady_clock::now() - began < 20s
                && (!readyAt || std::chrono::steady_clock::now() - *readyAt < 1s || o.answered < 10)) {
                auto sent = std::chrono::steady_clock::now();
                auto answer = testsupport::fetchBlocking(port, testsupport::get("/ordinary"));
                auto took = std::chrono::steady_clock::now() - sent;
                o.slowest = std::max(o.slowest, took);
                if (answer.body == "ok")
                    ++o.answered;
                else
                    o.failures.push_back(answer.error.empty() ? std::to_string(answer.status) : answer.error);
                o.mostOpenFiles = std::max(o.mostOpenFiles, openFileCount());
                if (!readyAt)
                    if (auto held = flood.ready()) {
                        readyAt = std::chrono::steady_clock::now();
                        o.heldBySlowClients = *held;
                    }
                std::this_thread::sleep_for(20ms);
            }
            return o;
        },
        40s);

    EXPECT_EQ(outcome.heldBySlowClients, GetParam().clients) << "the kernel queues what the server does not take";
    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.size() << " failed, first: " << outcome.failures.front();
    EXPECT_GE(outcome.answered, 10);
    EXPECT_LT(outcome.slowest, answerBound);
    // The server's connections, the test client's one and the runtime's own descriptors.
    EXPECT_LE(outcome.mostOpenFiles, baseline + limit + 16);

    // After the flood, the server is as before.
    auto after
        = testsupport::whileRunning(rt, [&] { return testsupport::fetchBlocking(port, testsupport::get("/after")); });
    EXPECT_EQ(after.body, "ok") << after.error;

    bool stopped = false;
    platform::spawnTask(rt.main(), server->stop(), [&](std::exception_ptr) { stopped = true; });
    ASSERT_TRUE(rt.runUntil([&] { return stopped && ended; }, 5s));
    rt.runUntil([&] { return server.use_count() == 1; }, 5s);
    std::printf("[ figures  ] %d %s clients: %d ordinary requests answered, slowest %.1f ms\n", GetParam().clients,
        GetParam().mode, outcome.answered, std::chrono::duration<double, std::milli>(outcome.slowest).count());
}

// More slow senders than the process has descriptors; readers that never read, beside a full
// server, each holding a connection whose answers pile up.
INSTANTIATE_TEST_SUITE_P(SlowHeadersBodiesAndReaders, ServerUnderFlood,
    ::testing::Values(Flood { "header", 1100 }, Flood { "body", 1100 }, Flood { "pipeline", 300 }),
    [](const auto& info) { return std::string(info.param.mode); });

} // namespace
