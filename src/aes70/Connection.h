#pragma once

#include "aes70/Deadlines.h"
#include "aes70/Ocp1Codec.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace aes70 {

class DeviceManager;

// Where AES70 work runs: `library` is the one serial executor (a strand) shared by every
// connection, on which all connection state lives; `io` is the pool on which sockets and
// timers are made. `deadlines`, when set, keeps the time limits of every connection made
// with these executors on one timer, which then stays armed from one connection to the
// next instead of being set and cancelled for each; whoever sets it closes it. When null,
// each connection has limits of its own.
struct LibraryExecutors {
    boost::asio::any_io_executor library;
    boost::asio::any_io_executor io;
    std::shared_ptr<Deadlines> deadlines;
    static LibraryExecutors make(const boost::asio::any_io_executor& pool);
};

// No flag is defined: this layer does not reconnect, so there is nothing to switch on.
enum class ConnectionFlags : std::uint32_t { none = 0 };
enum class Batching { none };

struct ConnectionOptions {
    using Seconds = std::chrono::duration<double>;
    ConnectionFlags flags = ConnectionFlags::none;
    Seconds connectionTimeout { 2.0 };
    Seconds responseTimeout { 5.0 };
    // Kept for the options' shape; reconnection is never switched on, so unused.
    std::int64_t reconnectMaxTries = 15;
    Seconds reconnectPause { 0.25 };
    std::pair<std::int64_t, std::int64_t> reconnectExponentialBackoffThreshold { 3, 8 }; // half-open [3, 8)
    Batching batching = Batching::none;
};

// What a transport operation gave: its value, or the error that ended it.
template <typename T> struct TransportResult {
    T value {};
    std::exception_ptr error;
};

// An AES70 controller connection. It frames OCP.1, hands out command handles, matches
// responses and applies the time-outs; a subclass supplies the transport through the
// virtual slots below, which this class calls on the library executor.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Bytes = aes70::Bytes;

    Connection(LibraryExecutors executors, ConnectionOptions options);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Transport slots.
    // How often to send a keep-alive; zero sends none and checks no liveness.
    virtual std::chrono::nanoseconds keepAliveInterval() const { return std::chrono::seconds(1); }
    // The connection's identity: its description, equality, and the prefix of its texts.
    virtual std::string connectionPrefix() const = 0;
    // Opens the transport; returns once it is open, throws when it cannot be opened.
    virtual boost::asio::awaitable<void> connectDevice() = 0;
    virtual boost::asio::awaitable<void> disconnectDevice() = 0;
    // At least `count` bytes unless the stream ends; may return more.
    virtual boost::asio::awaitable<Bytes> read(std::int64_t count) = 0;
    virtual boost::asio::awaitable<std::int64_t> write(Bytes bytes) = 0;
    // The same two as results instead of exceptions; the connection's own traffic goes
    // through these, so that a connection that ends normally raises nothing. By default
    // they call read and write; a transport that can fail without throwing overrides them.
    virtual boost::asio::awaitable<TransportResult<Bytes>> tryRead(std::int64_t count);
    virtual boost::asio::awaitable<TransportResult<std::int64_t>> tryWrite(Bytes bytes);
    // Whether the time-outs are raised to three keep-alive intervals when those are longer.
    virtual bool usesKeepAliveTimeouts() const { return true; }

    // Opens the transport under the connection time-out, then starts receiving. Throws
    // ConnectTimeoutError, the transport's error, or operation_aborted when cancelled.
    boost::asio::awaitable<void> connect();
    // Closes the connection and its transport; commands still waiting fail with NotConnectedError.
    boost::asio::awaitable<void> disconnect();
    // Sends a command that wants a response and waits for it under the response time-out.
    // Returns a response with status OK; throws StatusError, ResponseTimeoutError,
    // NotConnectedError, the error that ended the connection, or operation_aborted.
    boost::asio::awaitable<Response> sendCommand(
        std::uint32_t targetONo, MethodId method, std::uint8_t parameterCount, Bytes parameters);

    // Present from creation on (object number 1).
    DeviceManager& deviceManager() noexcept { return *deviceManager_; }
    bool isConnected() const noexcept { return connected_.load(); }
    const ConnectionOptions& options() const noexcept { return options_; }
    const LibraryExecutors& executors() const noexcept { return executors_; }
    // The connection's time limits, on one timer; also for the steps of whoever uses it.
    Deadlines& deadlines() noexcept { return *deadlines_; }
    std::string description() const { return connectionPrefix(); }
    bool operator==(const Connection& other) const { return connectionPrefix() == other.connectionPrefix(); }

protected:
    std::chrono::nanoseconds effectiveTimeout(ConnectionOptions::Seconds configured) const;

private:
    enum class State { idle, connecting, connected, closed };
    struct PendingCommand;

    boost::asio::awaitable<void> connectHere();
    boost::asio::awaitable<void> disconnectHere();
    boost::asio::awaitable<Response> sendHere(Command command);
    boost::asio::awaitable<void> receiveLoop();
    boost::asio::awaitable<void> transmit(Bytes bytes);
    boost::asio::awaitable<void> keepAliveLoop(std::chrono::nanoseconds interval);
    std::shared_ptr<boost::asio::cancellation_signal> startLoop(boost::asio::awaitable<void> loop);
    // Records the answers; the commands that got one are resumed by the caller afterwards.
    void handle(Pdu pdu, std::vector<std::shared_ptr<PendingCommand>>& answered);
    void end(std::exception_ptr reason);
    std::uint32_t allocateHandle();

    LibraryExecutors executors_;
    ConnectionOptions options_;
    std::unique_ptr<DeviceManager> deviceManager_;
    std::atomic<bool> connected_ { false };
    std::shared_ptr<Deadlines> deadlines_;
    bool ownsDeadlines_; // made for this connection alone, and closed with it

    // Everything below lives on the library executor.
    State state_ = State::idle;
    std::uint64_t generation_ = 0; // one per connect, so a stale loop never ends a newer one
    std::exception_ptr endReason_; // what ended the last connection; every later command fails with it
    Ocp1Decoder decoder_;
    std::map<std::uint32_t, std::shared_ptr<PendingCommand>> pending_;
    std::deque<Bytes> outgoing_; // sent in order by whichever command found no write in progress
    std::uint64_t writerGeneration_ = 0; // the generation whose writer is sending, or 0
    std::uint32_t nextHandle_ = 1;
    std::chrono::steady_clock::time_point lastReceived_;
    // Emitted on the library executor when the connection ends; each loop holds its own.
    std::shared_ptr<boost::asio::cancellation_signal> receiveCancel_;
    std::shared_ptr<boost::asio::cancellation_signal> keepAliveCancel_;
};

} // namespace aes70
