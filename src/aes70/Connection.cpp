#include "aes70/Connection.h"

#include "aes70/DeviceManager.h"
#include "aes70/Ocp1Errors.h"
#include "aes70/Race.h"

#include "platform/Task.h"
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace aes70 {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Ends only by throwing: `Timeout` once `limit` has passed, operation_aborted when cancelled.
template <typename Timeout> asio::awaitable<void> timeLimit(asio::any_io_executor io, std::chrono::nanoseconds limit)
{
    asio::steady_timer timer(io, limit);
    co_await timer.async_wait(asio::use_awaitable);
    throw Timeout();
}

// Keeps the connection alive for as long as `body` runs.
asio::awaitable<void> holding(std::shared_ptr<Connection> self, asio::awaitable<void> body)
{
    co_await std::move(body);
    self.reset();
}

} // namespace

struct Connection::PendingCommand {
    explicit PendingCommand(const asio::any_io_executor& io, std::chrono::nanoseconds limit)
        : timer(io, limit)
    {
    }
    asio::steady_timer timer; // expires at the response time-out; cancelled to wake the waiter
    std::optional<Response> response;
    std::exception_ptr error;
};

LibraryExecutors LibraryExecutors::make(const asio::any_io_executor& pool)
{
    return { asio::make_strand(pool), pool };
}

Connection::Connection(LibraryExecutors executors, ConnectionOptions options)
    : executors_(std::move(executors))
    , options_(options)
    , deviceManager_(std::make_unique<DeviceManager>(*this))
    , outgoingReady_(executors_.io)
{
}

Connection::~Connection() = default;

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
    co_await platform::runOn<void>(executors_.library, self->connectHere());
}

asio::awaitable<void> Connection::disconnect()
{
    auto self = shared_from_this();
    co_await platform::runOn<void>(executors_.library, self->disconnectHere());
}

asio::awaitable<Response> Connection::sendCommand(
    std::uint32_t targetONo, MethodId method, std::uint8_t parameterCount, Bytes parameters)
{
    auto self = shared_from_this();
    Command command { 0, targetONo, method, parameterCount, std::move(parameters) };
    co_return co_await platform::runOn<Response>(executors_.library, self->sendHere(std::move(command)));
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
        co_await firstToEnd(connectDevice(),
            timeLimit<ConnectTimeoutError>(executors_.io, effectiveTimeout(options_.connectionTimeout)));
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
    auto self = shared_from_this();
    const auto ignore = [](std::exception_ptr) {}; // the loops end the connection themselves
    receiveTask_ = platform::spawnTask(executors_.library, holding(self, receiveLoop()), ignore);
    writeTask_ = platform::spawnTask(executors_.library, holding(self, writeLoop()), ignore);
    if (const auto interval = keepAliveInterval(); interval > 0ns)
        keepAliveTask_ = platform::spawnTask(executors_.library, holding(self, keepAliveLoop(interval)), ignore);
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
    auto pending = std::make_shared<PendingCommand>(executors_.io, effectiveTimeout(options_.responseTimeout));
    pending_.emplace(handle, pending);
    outgoing_.push_back(encodeCommands(std::span(&command, 1)));
    outgoingReady_.notifyAll();

    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (auto entry = pending_.find(handle); entry != pending_.end() && entry->second == pending)
        pending_.erase(entry);

    if (pending->response) {
        if (pending->response->status != 0)
            throw StatusError(pending->response->status);
        co_return std::move(*pending->response);
    }
    if (pending->error)
        std::rethrow_exception(pending->error);
    if (!ec)
        throw ResponseTimeoutError();
    throw boost::system::system_error(asio::error::operation_aborted); // the caller was cancelled
}

asio::awaitable<void> Connection::receiveLoop()
{
    const auto generation = generation_;
    try {
        for (;;) {
            Bytes bytes;
            try {
                bytes = co_await read(std::int64_t(decoder_.bytesWanted()));
            } catch (const NotConnectedError&) {
                if (decoder_.buffered() > 0)
                    throw ProtocolError("connection closed in the middle of a message");
                throw;
            }
            if (generation != generation_ || state_ != State::connected)
                co_return;
            if (!bytes.empty()) {
                lastReceived_ = std::chrono::steady_clock::now();
                decoder_.feed(bytes);
            }
            while (auto pdu = decoder_.next())
                handle(std::move(*pdu));
        }
    } catch (...) {
        if (generation == generation_ && state_ == State::connected)
            end(std::current_exception());
    }
}

void Connection::handle(Pdu pdu)
{
    if (pdu.type != PduType::response)
        return; // keep-alives only prove liveness; notifications are not subscribed to
    for (auto& message : pdu.messages) {
        auto& response = std::get<Response>(message);
        auto entry = pending_.find(response.handle);
        if (entry == pending_.end())
            continue; // an answer nobody waits for (any more)
        entry->second->response = std::move(response);
        entry->second->timer.cancel();
        pending_.erase(entry);
    }
}

asio::awaitable<void> Connection::writeLoop()
{
    const auto generation = generation_;
    try {
        for (;;) {
            while (outgoing_.empty())
                co_await outgoingReady_.wait();
            if (generation != generation_ || state_ != State::connected)
                co_return;
            auto bytes = std::move(outgoing_.front());
            outgoing_.pop_front();
            co_await write(std::move(bytes));
        }
    } catch (...) {
        if (generation == generation_ && state_ == State::connected)
            end(std::current_exception());
    }
}

asio::awaitable<void> Connection::keepAliveLoop(std::chrono::nanoseconds interval)
{
    const auto generation = generation_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    const bool wholeSeconds = ms.count() % 1000 == 0 && ms.count() / 1000 <= 0xFFFF;
    const KeepAlive keepAlive { wholeSeconds ? std::uint32_t(ms.count() / 1000) : std::uint32_t(ms.count()),
        !wholeSeconds };
    try {
        for (;;) {
            outgoing_.push_back(encodeKeepAlive(keepAlive));
            outgoingReady_.notifyAll();
            asio::steady_timer timer(executors_.io, interval);
            co_await timer.async_wait(asio::use_awaitable);
            if (generation != generation_ || state_ != State::connected)
                co_return;
            if (std::chrono::steady_clock::now() - lastReceived_ > 3 * interval)
                throw KeepAliveTimeoutError();
        }
    } catch (...) {
        if (generation == generation_ && state_ == State::connected
            && !platform::isCancellationError(std::current_exception()))
            end(std::current_exception());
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
    receiveTask_.cancel();
    writeTask_.cancel();
    keepAliveTask_.cancel();
    for (auto& [handle, pending] : pending_) {
        pending->error = reason;
        pending->timer.cancel();
    }
    pending_.clear();
    outgoing_.clear();
    deviceManager_->connectionEnded();
}

} // namespace aes70
