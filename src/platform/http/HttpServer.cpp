#include "platform/http/HttpServer.h"

#include "platform/runtime/Sockets.h"
#include "platform/runtime/Task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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

// One connection: reads requests one after another (keep-alive), hands each to its route's
// handler and writes the answer. Runs on its own strand, where its handlers run too; one
// timer serves every request of the connection.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<HttpServer> server, tcp::socket socket)
        : server_(std::move(server))
        , stream_(std::move(socket))
        , wake_(stream_.get_executor())
    {
    }

    awaitable<void> run();

    asio::any_io_executor executor() { return stream_.get_executor(); }

    // The connection's task: owns the session from the moment it is created, not only once
    // it first runs (that happens later, on the session's own strand).
    static awaitable<void> serve(std::shared_ptr<Session> session) { co_await session->run(); }

    // From any thread: drops the connection at once.
    void close()
    {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }

    // From any thread: drops the connection if it still waits for a request.
    void closeIfWaiting()
    {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waitingSince_.load() != 0)
                self->closeNow();
        });
    }

    // When the connection began to wait for its next request; 0 while one is being answered.
    Clock::rep waitingSince() const noexcept { return waitingSince_.load(); }

private:
    enum class Outcome { answered, failed, timedOut, clientGone, closed };

    awaitable<HttpResponse> answer(
        HttpRequest request, const HttpHandler& handler, std::shared_ptr<const Routes> routes);
    awaitable<void> write(const HttpResponse& response, bool keepAlive, bool headOnly);
    void closeNow()
    {
        closed_ = true;
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        wake_.cancel();
    }
    void shutdown()
    {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    void watchClient();
    awaitable<void> stopWatchingClient();
    bool refuseForeignHost(const http::request_parser<http::string_body>& parser);
    void logRefusedHost(std::string_view shown);

    std::shared_ptr<HttpServer> server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    asio::steady_timer wake_;
    std::atomic<Clock::rep> waitingSince_ { 0 };
    bool closed_ = false;

    // The request being answered. A handler left behind after a time-out keeps its own
    // signal and cancellation; the next request gets fresh ones.
    std::uint64_t requestNumber_ = 0;
    std::shared_ptr<asio::cancellation_signal> handlerSignal_ = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<HttpRequestCancellation> cancellation_ = std::make_shared<HttpRequestCancellation>();
    bool handlerDone_ = false;
    std::optional<HttpResponse> handlerResponse_;
    bool watching_ = false;
    bool watchEnded_ = false;
    bool clientGone_ = false;
    // The client's end of stream has been read: no read may wait for more (the reactor
    // would not report the end a second time).
    bool clientHalfClosed_ = false;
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
    std::vector<std::pair<Clock::rep, std::shared_ptr<Session>>> waiting;
    for (auto& [id, weakSession] : sessions)
        if (auto session = weakSession.lock(); session && session->waitingSince() != 0)
            waiting.emplace_back(session->waitingSince(), std::move(session));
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

namespace {

std::optional<unsigned> statusForReadError(const boost::system::error_code& ec)
{
    if (ec == http::error::header_limit)
        return 431;
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
        return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return 400;
    return std::nullopt;
}

// The handler as a task of its own. It holds the route table, and with it the handler
// object, for as long as it runs: a timed-out handler may outlive its connection's wait.
template <typename Routes>
awaitable<HttpResponse> callHandler(
    std::shared_ptr<const Routes> /* routes: kept alive */, const HttpHandler* handler, HttpRequest request)
{
    co_return co_await (*handler)(std::move(request));
}

} // namespace

bool HttpServer::Session::refuseForeignHost(const http::request_parser<http::string_body>& parser)
{
    const auto& message = parser.get();
    const auto port = server_->state_->boundPort.load();
    const auto quoted = [](std::string_view text) { return '"' + peerText(text) + '"'; };
    const auto host = message.find(http::field::host);
    const bool single = host != message.end() && message.count(http::field::host) == 1;
    if (!single || !isOwnLoopbackHost(host->value(), port)) {
        logRefusedHost(host == message.end() ? std::string("(none)") : quoted(host->value()));
        return true;
    }
    // A target in absolute form names the server itself, and that name counts, not Host's.
    if (auto authority = requestAuthority(message.target()); authority && !isOwnLoopbackHost(*authority, port)) {
        logRefusedHost(quoted(*authority));
        return true;
    }
    return false;
}

void HttpServer::Session::logRefusedHost(std::string_view shown)
{
    server_->options_.logger->line("⚠️ Request refused: Host " + std::string(shown) + " is not this server");
}

namespace {

// Whether the request's transfer codings are ones this server can read: none, or "chunked"
// alone. Any other would leave the body's end unknown, and its bytes would be read as the
// next request.
bool hasOnlyKnownTransferCoding(const http::request_parser<http::string_body>& parser)
{
    const auto& message = parser.get();
    std::size_t codings = 0;
    bool known = true;
    auto [field, end] = message.equal_range(http::field::transfer_encoding);
    for (; field != end; ++field) {
        std::size_t inField = 0;
        for (const auto& coding : http::token_list(field->value())) {
            ++inField;
            known = known && beast::iequals(coding, "chunked");
        }
        known = known && inField > 0; // an empty list names no coding this server knows
        codings += inField;
    }
    return known && codings <= 1;
}

} // namespace

awaitable<void> HttpServer::Session::run()
{
    auto self = shared_from_this();
    const auto& options = server_->options_;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(std::uint32_t(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
        parser.body_limit(options.bodyLimit);
        // The header must come within its own limit, the whole request within the request
        // limit; the wait for a kept-alive connection's next request counts as header time.
        const auto began = Clock::now();
        waitingSince_ = std::max<Clock::rep>(began.time_since_epoch().count(), 1);
        stream_.expires_after(std::min(options.headerTimeout, options.requestTimeout));
        auto [headerError, headerBytes]
            = co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(use_awaitable));
        if (closed_)
            co_return;
        if (!headerError && refuseForeignHost(parser)) {
            waitingSince_ = 0;
            co_await write(HttpResponse::make(403), false, false);
            shutdown();
            co_return;
        }
        if (!headerError && !hasOnlyKnownTransferCoding(parser)) {
            waitingSince_ = 0;
            co_await write(HttpResponse::make(501), false, false);
            shutdown();
            co_return;
        }
        // A connection still sending its body waits for a request as much as one still
        // sending its header: at the connection limit it may be closed to make room.
        boost::system::error_code readError = headerError;
        if (!readError && !parser.is_done()) {
            stream_.expires_at(began + options.requestTimeout);
            auto [bodyError, bodyBytes]
                = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(use_awaitable));
            readError = bodyError;
            if (closed_)
                co_return;
        }
        waitingSince_ = 0;
        if (readError) {
            if (auto status = statusForReadError(readError); status && parser.got_some())
                co_await write(HttpResponse::make(*status), false, false);
            shutdown();
            co_return;
        }
        auto& message = parser.get();
        const bool keepAlive = message.keep_alive();
        const bool headOnly = message.method() == http::verb::head;
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = requestPath(request.target);
        request.body = std::move(message.body());

        auto routes = server_->routes_.load();
        const HttpHandler* handler = nullptr;
        for (const auto& route : *routes) {
            if (routeMatches(route.path, request.path)) {
                handler = &route.handler;
                break;
            }
        }
        // Not a conditional expression around the co_await: g++ 12 destroys its temporary twice.
        HttpResponse response = HttpResponse::make(404);
        if (handler)
            response = co_await answer(std::move(request), *handler, std::move(routes));
        if (closed_)
            co_return;
        co_await write(response, keepAlive, headOnly);
        // After a half-close only requests already received are answered.
        if (closed_ || !keepAlive || (clientHalfClosed_ && buffer_.size() == 0)) {
            shutdown();
            co_return;
        }
    }
}

// While a handler runs, the connection is read on: a client that resets has gone, and its
// handler is cancelled at once. A clean end of the stream is a client that has sent all it
// will send (a half-close, as `nc -N` or `curl` with a request piped in do): it still gets
// its answer. Bytes of a pipelined next request are kept.
void HttpServer::Session::watchClient()
{
    if (closed_ || handlerDone_ || watchEnded_ || clientHalfClosed_ || buffer_.size() >= server_->options_.headerLimit)
        return;
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(2048), [self = shared_from_this()](boost::system::error_code ec, std::size_t bytes) {
            self->watching_ = false;
            if (!ec) {
                self->buffer_.commit(bytes);
                self->watchClient();
            } else if (ec == asio::error::eof) {
                // Nothing more will come, but the answer (and those of requests already
                // received) still goes out.
                self->watchEnded_ = true;
                self->clientHalfClosed_ = true;
            } else if (ec != asio::error::operation_aborted) {
                self->clientGone_ = true;
            }
            if (!self->watching_)
                self->wake_.cancel();
        });
}

awaitable<void> HttpServer::Session::stopWatchingClient()
{
    watchEnded_ = true;
    if (!watching_)
        co_return;
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
    while (watching_) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(use_awaitable));
    }
}

awaitable<HttpResponse> HttpServer::Session::answer(
    HttpRequest request, const HttpHandler& handler, std::shared_ptr<const Routes> routes)
{
    // The handler runs as a task of its own on this strand; the connection waits for it at
    // most the request time-out and then answers 500, cancelling the task, however long it
    // goes on.
    const auto number = ++requestNumber_;
    handlerDone_ = false;
    handlerResponse_.reset();
    clientGone_ = false;
    watchEnded_ = false;
    request.cancellation = cancellation_;
    auto signal = handlerSignal_;
    asio::co_spawn(stream_.get_executor(), callHandler(std::move(routes), &handler, std::move(request)),
        asio::bind_cancellation_slot(signal->slot(),
            [self = shared_from_this(), number, signal](std::exception_ptr error, HttpResponse response) {
                if (self->requestNumber_ != number)
                    return;
                self->handlerDone_ = true;
                // Only whether it failed is kept: the exception object stays here.
                if (!error)
                    self->handlerResponse_ = std::move(response);
                self->wake_.cancel();
            }));

    watchClient();
    const auto deadline = Clock::now() + server_->options_.requestTimeout;
    bool timedOut = false;
    while (!handlerDone_ && !clientGone_ && !closed_ && !timedOut) {
        wake_.expires_at(deadline);
        auto [ec] = co_await wake_.async_wait(asio::as_tuple(use_awaitable));
        timedOut = !ec;
    }
    co_await stopWatchingClient();

    if (handlerDone_) {
        if (!handlerResponse_)
            co_return HttpResponse::make(500);
        co_return std::move(*handlerResponse_);
    }
    // Given up: the handler is told at once, and this connection goes on without it.
    cancellation_->cancel();
    signal->emit(asio::cancellation_type::terminal);
    cancellation_ = std::make_shared<HttpRequestCancellation>();
    handlerSignal_ = std::make_shared<asio::cancellation_signal>();
    if (clientGone_)
        closeNow();
    co_return HttpResponse::make(500);
}

awaitable<void> HttpServer::Session::write(const HttpResponse& response, bool keepAlive, bool headOnly)
{
    http::response<http::span_body<const char>> message { http::status(response.status), 11 };
    for (const auto& [name, value] : response.headers)
        message.set(name, value);
    message.keep_alive(keepAlive);
    const auto bytes = response.bytes();
    message.content_length(bytes.size());
    if (!headOnly)
        message.body() = beast::span<const char>(bytes.data(), bytes.size());
    stream_.expires_after(server_->options_.requestTimeout);
    auto [writeError, written] = co_await http::async_write(stream_, message, asio::as_tuple(use_awaitable));
    if (writeError)
        closed_ = true;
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
        // Named, not a temporary inside the co_await: g++ 12 mishandles capturing lambda
        // temporaries in a co_await expression (their captures are copied bitwise).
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
