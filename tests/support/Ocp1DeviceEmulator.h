#pragma once

// A real OCP.1 device for tests: it listens on a loopback TCP port, answers GetDeviceName
// the way the test scripts it, and counts what it sees. Runs on its own thread.

#include "aes70/Ocp1Codec.h"
#include "platform/runtime/NetworkEndpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Ocp1DeviceEmulator {
public:
    struct Script {
        enum class Answer {
            name, // status OK with `deviceName` (an empty name included)
            error, // status `errorStatus`, no parameters
            never, // reads on, answers nothing
            closeAtOnce, // closes its side of each connection as soon as it is accepted
            raw, // sends `raw` as it is in place of the response
        };
        enum class PackedWith {
            nothing,
            keepAlive, // a keep-alive PDU, then the response, in one write
            notification, // a notification PDU, then the response, in one write
            strayResponse, // one response PDU of two messages: first one for a handle nobody sent
        };
        Answer answer = Answer::name;
        std::string deviceName = "Device";
        std::uint8_t errorStatus = 8; // NotImplemented
        aes70::Bytes raw;
        std::optional<std::size_t> rawHandleAt; // where to write the command's handle into `raw`
        PackedWith packedWith = PackedWith::nothing;
        std::size_t chunkSize = 0; // > 0: the answer goes out in pieces of this many bytes
        std::chrono::milliseconds chunkDelay { 0 };
        std::chrono::milliseconds answerDelay { 0 };
        bool closeAfterAnswer = false;
        bool answerKeepAlives = true; // with a keep-alive of the same heartbeat
        aes70::Bytes greeting; // sent as soon as a connection is accepted, before anything is read
    };

    Ocp1DeviceEmulator();
    explicit Ocp1DeviceEmulator(Script script);
    ~Ocp1DeviceEmulator();
    Ocp1DeviceEmulator(const Ocp1DeviceEmulator&) = delete;
    Ocp1DeviceEmulator& operator=(const Ocp1DeviceEmulator&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    platform::NetworkEndpoint endpoint() const;
    void setScript(Script script);

    std::size_t connectionsAccepted() const noexcept { return accepted_.load(); }
    // Connections whose controller closed them (end of stream or reset seen here).
    std::size_t connectionsClosedByPeer() const noexcept { return closedByPeer_.load(); }
    std::size_t keepAlivesReceived() const noexcept { return keepAlives_.load(); }
    std::vector<aes70::Command> commands() const;

    // Polls until `done` holds; tells whether it did within `timeout`.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    struct Session;
    Script script() const;
    void startAccepting();
    void record(const aes70::Command& command);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<aes70::Command> commands_;
    std::atomic<std::size_t> accepted_ { 0 };
    std::atomic<std::size_t> closedByPeer_ { 0 };
    std::atomic<std::size_t> keepAlives_ { 0 };
    std::thread thread_;
};

// A loopback listener that never accepts and whose accept queue is full: a connect to it
// gets no answer to its SYN, like a host that never becomes reachable, without leaving
// this machine.
class UnansweredListener {
public:
    UnansweredListener();
    ~UnansweredListener();
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    platform::NetworkEndpoint endpoint() const;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

} // namespace testsupport
