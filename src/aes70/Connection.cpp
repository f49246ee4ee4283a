#include "aes70/Connection.h"

#include "aes70/DeviceManager.h"
#include "aes70/Hop.h"
#include "aes70/Ocp1Errors.h"
#include "aes70/Race.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace aes70 {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Keeps the connection alive for as long as `body` runs.
asio::awaitable<void> holding(std::shared_ptr<Connection> self, asio::awaitable<void> body)
{
    co_await std::move(body);
    self.reset();
}

bool isNotConnected(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NotConnectedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

struct Connection::PendingCommand {
    explicit PendingCommand(asio::any_io_executor library)
        : library(std::move(library))
    {
    }

    // Resumes the waiting command after what runs now on the library executor, never inside
    // it: a post from the strand to itself, which wakes no other thread.
    void wake(boost::system::error_code ec = {})
    {
        if (!waiter)
            return;
        asio::post(library, [waiting = std::move(waiter), ec] { waiting->resume(ec); });
    }

    // Resumes the waiting command here and now. For the receive loop, between two reads,
    // where nothing of its own is in progress: the answer goes on without a queued handler.
    void resumeNow()
    {
        if (auto waiting = std::move(waiter))
            waiting->resume({});
    }

    // Completes with operation_aborted when the waiting task is cancelled.
    template <typename Token> auto wait(Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.assign([this](asio::cancellation_type) { wake(asio::error::operation_aborted); });
                waiter = std::make_unique<Waiter<decltype(handler)>>(std::move(handler));
            },
            token);
    }

    asio::any_io_executor library;
    std::optional<Response> response;
    std::exception_ptr error;
    bool timedOut = false;
    // The suspended command (its completion handler, type-erased); on the library executor only.
    struct Waiting {
        virtual ~Waiting() = default;
        virtual void resume(boost::system::error_code ec) = 0;
    };
    template <typename Handler> struct Waiter final : Waiting {
        explicit Waiter(Handler h)
            : handler(std::move(h))
        {
        }
        void resume(boost::system::error_code ec) override { std::move(handler)(ec); }
        Handler handler;
    };
    std::unique_ptr<Waiting> waiter;
};

LibraryExecutors LibraryExecutors::make(const asio::any_io_executor& pool)
{
    return { asio::make_strand(pool), pool, nullptr };
}

Connection::Connection(LibraryExecutors executors, ConnectionOptions options)
    : executors_(std::move(executors))
    , options_(options)
    , deviceManager_(std::make_unique<DeviceManager>(*this))
    , deadlines_(executors_.deadlines ? executors_.deadlines : Deadlines::create(executors_.io))
    , ownsDeadlines_(!executors_.deadlines)
{
}

Connection::~Connection()
{
    // Shared limits are left alone: each operation has taken its own off as it ended.
    if (ownsDeadlines_)
        deadlines_->close();
}

std::chrono::nanoseconds Connection::effectiveTimeout(ConnectionOptions::Seconds configured) const
{
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(configured);
    const auto interval = keepAliveInterval();
    if (usesKeepAliveTimeouts() && interval > 0ns)
        limit = std::max(limit, 3 * interval);
    return limit;
}

asio::awaitable<void> Connection::connect()
{
    auto self = shared_from_this(); // kept alive while the call runs
    co_await awaitOn(executors_.library, self->connectHere());
}

asio::awaitable<void> Connection::disconnect()
{
    auto self = shared_from_this();
    co_await awaitOn(executors_.library, self->disconnectHere());
}

asio::awaitable<TransportResult<Bytes>> Connection::tryRead(std::int64_t count)
{
    TransportResult<Bytes> result;
    try {
        result.value = co_await read(count);
    } catch (...) {
        result.error = std::current_exception();
    }
    co_return result;
}

asio::awaitable<TransportResult<std::int64_t>> Connection::tryWrite(Bytes bytes)
{
    TransportResult<std::int64_t> result;
    try {
        result.value = co_await write(std::move(bytes));
    } catch (...) {
        result.error = std::current_exception();
    }
    co_return result;
}

asio::awaitable<Response> Connection::sendCommand(
    std::uint32_t targetONo, MethodId method, std::uint8_t parameterCount, Bytes parameters)
{
    auto self = shared_from_this();
    Command command { 0, targetONo, method, parameterCount, std::move(parameters) };
    co_return co_await awaitOn(executors_.library, self->sendHere(std::move(command)));
}

asio::awaitable<void> Connection::connectHere()
{
    if (state_ == State::connected)
        co_return;
    if (state_ == State::connecting)
        throw Error("AES70 connect already in progress");
    state_ = State::connecting;
    endReason_ = nullptr;
    const auto generation = ++generation_;
    decoder_ = Ocp1Decoder();
    deviceManager_->connectionStarted();
    try {
        co_await firstToEnd(connectDevice(), *deadlines_, effectiveTimeout(options_.connectionTimeout),
            [] { return ConnectTimeoutError(); });
    } catch (...) {
        if (generation == generation_ && state_ == State::connecting) {
            state_ = State::closed;
            deviceManager_->connectionEnded();
        }
        throw;
    }
    if (generation != generation_ || state_ != State::connecting)
        throw NotConnectedError(); // disconnected while the transport was opening

    state_ = State::connected;
    connected_ = true;
    lastReceived_ = std::chrono::steady_clock::now();
    receiveCancel_ = startLoop(receiveLoop());
    if (const auto interval = keepAliveInterval(); interval > 0ns)
        keepAliveCancel_ = startLoop(keepAliveLoop(interval));
}

std::shared_ptr<asio::cancellation_signal> Connection::startLoop(asio::awaitable<void> loop)
{
    // The signal lives until the loop has ended; the loops end the connection themselves.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executors_.library, holding(shared_from_this(), std::move(loop)),
        asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return signal;
}

asio::awaitable<void> Connection::disconnectHere()
{
    end(std::make_exception_ptr(NotConnectedError()));
    co_await disconnectDevice();
}

std::uint32_t Connection::allocateHandle()
{
    // Skips handles still waiting for their answer, so a late response never meets a new command.
    while (pending_.contains(nextHandle_))
        ++nextHandle_;
    return nextHandle_++;
}

asio::awaitable<Response> Connection::sendHere(Command command)
{
    if (state_ != State::connected) {
        if (endReason_)
            std::rethrow_exception(endReason_); // why it ended, not merely that it did
        throw NotConnectedError();
    }
    command.handle = allocateHandle();
    const auto handle = command.handle;
    auto pending = std::make_shared<PendingCommand>(executors_.library);
    pending_.emplace(handle, pending);
    const auto limit = deadlines_->add(Deadlines::Clock::now() + effectiveTimeout(options_.responseTimeout), [pending] {
        asio::post(pending->library, [pending] {
            pending->timedOut = true;
            pending->wake();
        });
    });
    // However the wait ends (a cancelled caller leaves it by an exception), the command's
    // limit and its entry go with it.
    struct Forget {
        Connection& connection;
        std::uint32_t handle;
        const std::shared_ptr<PendingCommand>& pending;
        std::uint64_t limit;
        ~Forget()
        {
            connection.deadlines_->remove(limit);
            auto& table = connection.pending_;
            if (auto entry = table.find(handle); entry != table.end() && entry->second == pending)
                table.erase(entry);
        }
    };
    {
        const Forget forget { *this, handle, pending, limit };
        co_await transmit(encodeCommands(std::span(&command, 1)));

        // The answer, the end of the connection or the time-out may have come while the bytes
        // were going out.
        boost::system::error_code ec;
        if (!pending->response && !pending->error && !pending->timedOut)
            co_await pending->wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!pending->response && !pending->error && ec == asio::error::operation_aborted)
            throw boost::system::system_error(asio::error::operation_aborted); // the caller was cancelled
    }

    if (pending->response) {
        if (pending->response->status != 0)
            throw StatusError(pending->response->status);
        co_return std::move(*pending->response);
    }
    if (pending->error)
        std::rethrow_exception(pending->error);
    throw ResponseTimeoutError();
}

asio::awaitable<void> Connection::receiveLoop()
{
    const auto generation = generation_;
    for (;;) {
        auto [bytes, error] = co_await tryRead(std::int64_t(decoder_.bytesWanted()));
        if (generation != generation_ || state_ != State::connected)
            co_return;
        if (error) {
            if (decoder_.buffered() > 0 && isNotConnected(error))
                error = std::make_exception_ptr(ProtocolError("connection closed in the middle of a message"));
            end(error);
            co_return;
        }
        if (!bytes.empty()) {
            lastReceived_ = std::chrono::steady_clock::now();
            decoder_.feed(bytes);
        }
        std::vector<std::shared_ptr<PendingCommand>> answered;
        try {
            while (auto pdu = decoder_.next())
                handle(std::move(*pdu), answered);
        } catch (...) {
            for (auto& pending : answered)
                pending->wake();
            end(std::current_exception());
            co_return;
        }
        for (auto& pending : answered)
            pending->resumeNow(); // may run on to a disconnect: checked below
        if (generation != generation_ || state_ != State::connected)
            co_return;
    }
}

void Connection::handle(Pdu pdu, std::vector<std::shared_ptr<PendingCommand>>& answered)
{
    if (pdu.type != PduType::response)
        return; // keep-alives only prove liveness; notifications are not subscribed to
    for (auto& message : pdu.messages) {
        auto& response = std::get<Response>(message);
        auto entry = pending_.find(response.handle);
        if (entry == pending_.end())
            continue; // an answer nobody waits for (any more)
        entry->second->response = std::move(response);
        answered.push_back(std::move(entry->second));
        pending_.erase(entry);
    }
}

asio::awaitable<void> Connection::transmit(Bytes bytes)
{
    outgoing_.push_back(std::move(bytes));
    const auto generation = generation_;
    if (writerGeneration_ == generation)
        co_return; // the write in progress sends these bytes after its own
    writerGeneration_ = generation;
    while (!outgoing_.empty() && generation == generation_ && state_ == State::connected) {
        auto next = std::move(outgoing_.front());
        outgoing_.pop_front();
        auto [count, error] = co_await tryWrite(std::move(next));
        if (error) {
            if (generation == generation_ && state_ == State::connected)
                end(error);
            break;
        }
    }
    if (writerGeneration_ == generation)
        writerGeneration_ = 0;
}

asio::awaitable<void> Connection::keepAliveLoop(std::chrono::nanoseconds interval)
{
    const auto generation = generation_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    const bool wholeSeconds = ms.count() % 1000 == 0 && ms.count() / 1000 <= 0xFFFF;
    const KeepAlive keepAlive { wholeSeconds ? std::uint32_t(ms.count() / 1000) : std::uint32_t(ms.count()),
        !wholeSeconds };
    for (;;) {
        co_await transmit(encodeKeepAlive(keepAlive));
        if (generation != generation_ || state_ != State::connected)
            co_return;
        asio::steady_timer timer(executors_.io, interval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || generation != generation_ || state_ != State::connected)
            co_return; // cancelled: the connection has ended
        if (std::chrono::steady_clock::now() - lastReceived_ > 3 * interval) {
            end(std::make_exception_ptr(KeepAliveTimeoutError()));
            co_return;
        }
    }
}

void Connection::end(std::exception_ptr reason)
{
    if (state_ == State::closed || state_ == State::idle) {
        state_ = State::closed;
        return;
    }
    state_ = State::closed;
    endReason_ = reason;
    connected_ = false;
    // On the library executor, like the loops: each pending read or wait ends at once.
    for (auto* signal : { &receiveCancel_, &keepAliveCancel_ }) {
        if (auto cancel = std::exchange(*signal, nullptr))
            cancel->emit(asio::cancellation_type::terminal);
    }
    for (auto& [handle, pending] : pending_) {
        pending->error = reason;
        pending->wake();
    }
    pending_.clear();
    outgoing_.clear();
    deviceManager_->connectionEnded();
}

} // namespace aes70
