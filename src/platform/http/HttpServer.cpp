#include "platform/http/HttpServer.h"
#include "platform/http/HttpServerSession.h"

#include "platform/runtime/Sockets.h"
#include "platform/runtime/Task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

HttpServerError::HttpServerError(std::string operation, boost::system::error_code code)
    : std::runtime_error(operation + ": " + code.message())
    , code_(code)
{
}

bool isOwnLoopbackHost(std::string_view host, std::uint16_t port)
{
    std::string portText(1, ':');
    portText += std::to_string(port);
    if (host.size() <= portText.size() || host.substr(host.size() - portText.size()) != portText)
        return false;
    const auto name = host.substr(0, host.size() - portText.size());
    auto equalsIgnoringCase = [name](std::string_view expected) {
        return name.size() == expected.size()
            && std::equal(name.begin(), name.end(), expected.begin(),
                [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
    };
    return equalsIgnoringCase("127.0.0.1") || equalsIgnoringCase("localhost") || equalsIgnoringCase("[::1]");
}

struct HttpServer::State {
    explicit State(asio::any_io_executor generalExecutor)
        : general(std::move(generalExecutor))
        , strand(asio::make_strand(general))
        , acceptor(strand)
        , slotFreed(strand)
    {
    }
    // Everything below is touched on `strand` only, except boundPort.
    asio::any_io_executor general;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    // Woken when a connection ends, for an accept loop that waits for a free slot.
    asio::steady_timer slotFreed;
    bool runStarted = false;
    bool listening = false;
    bool stopped = false;
    std::atomic<std::uint16_t> boundPort { 0 };
    std::vector<std::shared_ptr<asio::steady_timer>> listenWaiters;
    std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
    std::uint64_t nextSessionId = 0;

    void wakeListenWaiters()
    {
        for (auto& timer : listenWaiters)
            timer->cancel();
    }
    // No grace: the listener and every open connection go at once.
    void closeAll();
    // Asks up to `count` connections that have waited longest for a request to close; tells
    // how many were asked (none when every connection is being answered).
    std::size_t evictLongestWaiting(std::size_t count);
    // How many connections wait in the listener's queue (at least 1 when asked after a
    // wait for one).
    std::size_t queuedConnections();
};

void HttpServer::State::closeAll()
{
    boost::system::error_code ignored;
    acceptor.close(ignored);
    listening = false;
    for (auto& [id, weakSession] : sessions)
        if (auto session = weakSession.lock())
            session->close();
    sessions.clear();
    slotFreed.cancel();
}

std::size_t HttpServer::State::evictLongestWaiting(std::size_t count)
{
    const auto now = Clock::now().time_since_epoch().count();
    std::vector<std::pair<Clock::rep, std::shared_ptr<Session>>> waiting;
    for (auto& [id, weakSession] : sessions)
        if (auto session = weakSession.lock(); session) {
            const auto since = session->waitingSince();
            if (since != 0 && since <= now)
                waiting.emplace_back(since, std::move(session));
        }
    count = std::min(count, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + std::ptrdiff_t(count), waiting.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i)
        waiting[i].second->closeIfWaiting();
    return count;
}

std::size_t HttpServer::State::queuedConnections()
{
    // For a listening socket the kernel reports the length of its accept queue here.
    tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 1;
    return std::max<std::size_t>(info.tcpi_unacked, 1);
}

std::shared_ptr<HttpServer> HttpServer::create(asio::any_io_executor general, std::uint16_t port, Options options)
{
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(general), port, options));
}

HttpServer::HttpServer(asio::any_io_executor general, std::uint16_t port, Options options)
    : port_(port)
    , options_(options)
    , state_(std::make_unique<State>(std::move(general)))
    , routes_(std::make_shared<const Routes>())
{
    if (!options_.logger)
        options_.logger = &standardLogger();
    options_.maxConnections = std::max<std::size_t>(options_.maxConnections, 1);
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::boundPort() const noexcept
{
    return state_->boundPort.load();
}

// The public coroutines take their strong reference when they are called, not when they
// first run: the caller may let go of the object in between.
awaitable<void> HttpServer::addRoute(std::string path, HttpHandler handler)
{
    return [](std::shared_ptr<HttpServer> self, std::string path, HttpHandler handler) -> awaitable<void> {
        // Named first (ARCHITECTURE.md, coroutine rule 1).
        auto add = [self, path = std::move(path), handler = std::move(handler)]() mutable {
            // Only ever written here, on the strand: a plain read-copy-replace.
            auto routes = std::make_shared<Routes>(*self->routes_.load());
            routes->push_back({ std::move(path), std::move(handler) });
            self->routes_.store(std::move(routes));
        };
        co_await runOn(self->state_->strand, std::move(add));
    }(shared_from_this(), std::move(path), std::move(handler));
}

awaitable<void> HttpServer::run()
{
    return [](std::shared_ptr<HttpServer> self) -> awaitable<void> {
        auto outcome = co_await runOn(self->state_->strand, self->acceptLoop());
        if (outcome.code && outcome.operation.empty())
            throw boost::system::system_error(outcome.code);
        if (outcome.code)
            throw HttpServerError(outcome.operation, outcome.code);
    }(shared_from_this());
}

namespace {

// Failures of one accepted connection or a passing shortage: the listener itself is fine.
bool isTransientAcceptError(const boost::system::error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again
        || ec == asio::error::would_block || ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space
        || ec == asio::error::no_memory || ec == boost::system::error_code(ENFILE, boost::system::system_category())
        || ec == boost::system::error_code(EPROTO, boost::system::system_category());
}

} // namespace

awaitable<HttpServer::ListenerOutcome> HttpServer::acceptLoop()
{
    auto self = shared_from_this();
    auto& state = *state_;
    if (state.runStarted)
        co_return ListenerOutcome { "run", asio::error::already_started };
    state.runStarted = true;
    if (state.stopped)
        co_return ListenerOutcome {};

    boost::system::error_code ec;
    auto failed = [&](const char* operation) {
        state.closeAll();
        return ListenerOutcome { operation, ec };
    };
    // The loopback only: the server is for this machine's own window, never for the network.
    ec = openCloseOnExec(state.acceptor, tcp::v4());
    if (ec)
        co_return failed("open");
    state.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec)
        co_return failed("set SO_REUSEADDR");
    state.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (ec)
        co_return failed("bind");
    state.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return failed("listen");
    state.boundPort = state.acceptor.local_endpoint(ec).port();
    state.listening = true;
    state.wakeListenWaiters();

    // The end of the run when it was stopped or cancelled (the cancellation error).
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto ended = [&](const boost::system::error_code& error) -> std::optional<ListenerOutcome> {
        if (state.stopped)
            return ListenerOutcome {};
        if (error == asio::error::operation_aborted && cancellation.cancelled() != asio::cancellation_type::none) {
            state.stopped = true;
            state.closeAll();
            return ListenerOutcome { {}, error };
        }
        return std::nullopt;
    };

    for (;;) {
        // At the limit, new connections wait in the listen queue; one that is there makes the
        // longest-waiting idle connection close.
        if (state.sessions.size() >= options_.maxConnections) {
            auto [waitError]
                = co_await state.acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
            if (auto end = ended(waitError))
                co_return *end;
            if (waitError) {
                ec = waitError;
                co_return failed("accept");
            }
            if (state.sessions.size() >= options_.maxConnections) {
                // As many as wait at the door, so that a long queue is taken in one go.
                state.evictLongestWaiting(std::min<std::size_t>(state.queuedConnections(), 64));
                state.slotFreed.expires_after(std::chrono::milliseconds(20));
                auto [slotError] = co_await state.slotFreed.async_wait(asio::as_tuple(use_awaitable));
                if (auto end = ended(slotError))
                    co_return *end;
                continue;
            }
        }
        auto [acceptError, socket] = co_await acceptCloseOnExec(state.acceptor, asio::make_strand(state.general));
        if (auto end = ended(acceptError))
            co_return *end;
        if (acceptError) {
            if (isTransientAcceptError(acceptError)) {
                state.slotFreed.expires_after(std::chrono::milliseconds(50));
                co_await state.slotFreed.async_wait(asio::as_tuple(use_awaitable));
                continue;
            }
            ec = acceptError;
            co_return failed("accept");
        }
        auto session = std::make_shared<Session>(self, std::move(socket));
        auto id = state.nextSessionId++;
        state.sessions[id] = session;
        asio::co_spawn(session->executor(), Session::serve(session), [self, id](std::exception_ptr) {
            asio::post(self->state_->strand, [self, id] {
                if (self->state_->sessions.erase(id) != 0)
                    self->state_->slotFreed.cancel();
            });
        });
    }
}

awaitable<void> HttpServer::waitUntilListening(std::chrono::milliseconds timeout)
{
    // On the strand: no error once listening, else the time-out or the cancellation.
    auto wait = [](std::shared_ptr<HttpServer> server,
                    std::chrono::milliseconds limit) -> awaitable<boost::system::error_code> {
        auto& state = *server->state_;
        if (state.listening)
            co_return boost::system::error_code {};
        auto timer = std::make_shared<asio::steady_timer>(state.strand, limit);
        state.listenWaiters.push_back(timer);
        co_await timer->async_wait(asio::as_tuple(use_awaitable));
        std::erase(state.listenWaiters, timer);
        if (state.listening)
            co_return boost::system::error_code {};
        if (co_await isCancelled())
            co_return asio::error::operation_aborted;
        co_return asio::error::timed_out;
    };
    return [](std::shared_ptr<HttpServer> self, auto wait, std::chrono::milliseconds limit) -> awaitable<void> {
        auto code = co_await runOn(self->state_->strand, wait(self, limit));
        if (code == asio::error::operation_aborted)
            throw boost::system::system_error(code);
        if (code)
            throw HttpServerError("wait for the listener", code);
    }(shared_from_this(), wait, timeout);
}

awaitable<void> HttpServer::stop()
{
    auto close = [self = shared_from_this()] {
        self->state_->stopped = true;
        self->state_->closeAll();
    };
    return runOn(state_->strand, std::move(close));
}

} // namespace platform
