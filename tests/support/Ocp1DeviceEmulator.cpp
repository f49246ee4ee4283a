/*
 * Runs an OCP.1 device on a loopback TCP port for tests, on an io_context driven by its own
 * thread. The constructor binds the acceptor, queues the accept loop and only then starts the
 * thread. Each accepted socket gets its own Session coroutine, which feeds what it reads to an
 * Ocp1Decoder, counts keep-alives, records commands under the mutex and answers each command from
 * a fresh copy of the Script. Because the script is copied again for each connection and each
 * command, setScript from the test thread takes effect on the next command. UnansweredListener
 * fills a zero-backlog listen queue with non-blocking connects until one of them hangs.
 */
#include "support/Ocp1DeviceEmulator.h"

#include "aes70/Ocp1Errors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Script = Ocp1DeviceEmulator::Script;

namespace {

// Zero or negative durations return before any timer is created, so the default script adds no
// wait.
asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The checks run in order: an error script wins over everything else, then the target must be
// object 1, then the method must be {3, 4}. For example, a command to object 2 with Answer::name
// gets status 5 and no parameters. Only the success case carries one parameter.
aes70::Response answerFor(const aes70::Command& command, const Script& script)
{
    aes70::Response response { command.handle, 0, 0, {} };
    if (script.answer == Script::Answer::error) {
        response.status = script.errorStatus;
    } else if (command.targetONo != 1) {
        response.status = 5; // BadONo
    } else if (command.method != aes70::MethodId { 3, 4 }) {
        response.status = 8; // NotImplemented
    } else {
        response.parameterCount = 1;
        aes70::appendOcaString(response.parameters, script.deviceName);
    }
    return response;
}

// Raw answers skip encoding. When rawHandleAt leaves room for 4 bytes, the command's handle is
// written there big-endian. For example, handle 0x01020304 at offset 10 sets bytes 10 to 13 to 01
// 02 03 04. An offset past size minus 4 leaves raw as it is.
aes70::Bytes answerBytes(const aes70::Command& command, const Script& script)
{
    if (script.answer == Script::Answer::raw) {
        auto bytes = script.raw;
        if (auto at = script.rawHandleAt; at && *at + 4 <= bytes.size())
            for (int i = 0; i < 4; ++i)
                bytes[*at + std::size_t(i)] = std::uint8_t(command.handle >> (24 - 8 * i));
        return bytes;
    }
    const auto response = answerFor(command, script);
    aes70::Bytes bytes;
    // The keepAlive and notification cases only build the leading PDU and break out, so the
    // response PDU is appended after the switch. The nothing and strayResponse cases return
    // directly.
    switch (script.packedWith) {
    case Script::PackedWith::nothing:
        return aes70::encodeResponses(std::span(&response, 1));
    case Script::PackedWith::keepAlive:
        bytes = aes70::encodeKeepAlive({ 1, false });
        break;
    case Script::PackedWith::notification: {
        const std::uint8_t data[] = { 0, 1, 2, 3 };
        bytes = aes70::encodeNotification(1, { 1, 1 }, data);
        break;
    }
    case Script::PackedWith::strayResponse: {
        // The stray message's handle is offset by 1000 from the command's. It is placed first in
        // the same response PDU, before the real answer.
        aes70::Response stray { command.handle + 1000, 0, 1, {} };
        aes70::appendOcaString(stray.parameters, "Stray");
        const aes70::Response both[] = { stray, response };
        return aes70::encodeResponses(both);
    }
    }
    auto tail = aes70::encodeResponses(std::span(&response, 1));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

} // namespace

// Holds no state of its own: every connection runs a static coroutine on the emulator's context
// and works through the Ocp1DeviceEmulator reference.
struct Ocp1DeviceEmulator::Session {
    static asio::awaitable<void> run(Ocp1DeviceEmulator& device, tcp::socket socket)
    {
        // The script is read once at accept for this choice, so setScript changes it only for
        // connections accepted afterwards.
        if (device.script().answer == Script::Answer::closeAtOnce) {
            // Closes its sending side and drops whatever still comes, so the controller sees
            // the end of the stream rather than a reset that depends on timing.
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            std::vector<std::uint8_t> sink(4096);
            // The loop reads and discards until an error ends it. End of stream or reset counts as
            // closed by the peer; operation_aborted, from a socket closed on this side, does not.
            while (!ec)
                co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            if (ec != asio::error::operation_aborted)
                ++device.closedByPeer_;
            co_return;
        }
        // The greeting is written before the first read, so a controller sees these bytes before
        // any answer. A failed write ends the session without counting a close.
        if (const auto greeting = device.script().greeting; !greeting.empty()) {
            boost::system::error_code ec;
            co_await asio::async_write(socket, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
        }
        // The decoder lives across reads, so a PDU split over several reads is reassembled before
        // next() returns it.
        aes70::Ocp1Decoder decoder;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            boost::system::error_code ec;
            const auto n
                = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec != asio::error::operation_aborted)
                    ++device.closedByPeer_;
                co_return;
            }
            try {
                decoder.feed(std::span(buffer.data(), n));
                // One read can carry several PDUs and each PDU several messages. All of them are
                // handled before the next read.
                while (auto pdu = decoder.next()) {
                    for (const auto& message : pdu->messages) {
                        if (const auto* keepAlive = std::get_if<aes70::KeepAlive>(&message)) {
                            ++device.keepAlives_;
                            // The echo reuses the received keep-alive, so it carries the same
                            // heartbeat.
                            if (device.script().answerKeepAlives)
                                co_await asio::async_write(
                                    socket, asio::buffer(aes70::encodeKeepAlive(*keepAlive)), asio::use_awaitable);
                        } else if (const auto* command = std::get_if<aes70::Command>(&message)) {
                            // Recorded before answering, so commands() shows it even when the
                            // script never answers or closes afterwards.
                            device.record(*command);
                            // False means answer() closed the socket; reading on would fail, so
                            // the session ends here.
                            if (!co_await answer(socket, *command, device.script()))
                                co_return;
                        }
                    }
                }
            } catch (const std::exception&) {
                co_return; // a broken controller stream or a failed write: drop the connection
            }
        }
    }

    // Sends the scripted answer; false when the connection was closed afterwards.
    static asio::awaitable<bool> answer(tcp::socket& socket, const aes70::Command& command, Script script)
    {
        // Never answering still returns true, so the session keeps reading and recording later
        // commands.
        if (script.answer == Script::Answer::never)
            co_return true;
        // The delay comes before the bytes are built; script was copied by value, so a setScript
        // during the wait does not change this answer.
        co_await pause(script.answerDelay);
        const auto bytes = answerBytes(command, script);
        // Chunks are cut from the front and the last one may be short. For example, 25 bytes with
        // chunkSize 10 go out as 10, 10 and 5. chunkDelay follows every chunk, the last one
        // included.
        if (script.chunkSize == 0) {
            co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
        } else {
            for (std::size_t at = 0; at < bytes.size(); at += script.chunkSize) {
                const auto size = std::min(script.chunkSize, bytes.size() - at);
                co_await asio::async_write(socket, asio::buffer(bytes.data() + at, size), asio::use_awaitable);
                co_await pause(script.chunkDelay);
            }
        }
        // Errors from shutdown and close are ignored, because the socket is dropped either way.
        if (script.closeAfterAnswer) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return false;
        }
        co_return true;
    }
};

// Delegates with a default Script, which answers with the name "Device".
Ocp1DeviceEmulator::Ocp1DeviceEmulator()
    : Ocp1DeviceEmulator(Script {})
{
}

// Port 0 lets the kernel choose a free loopback port, which is read back into port_.
Ocp1DeviceEmulator::Ocp1DeviceEmulator(Script script)
    : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    , script_(std::move(script))
{
    port_ = acceptor_.local_endpoint().port();
    // The accept coroutine is queued before the thread starts, so run() has work and does not
    // return at once.
    startAccepting();
    thread_ = std::thread([this] { context_.run(); });
}

Ocp1DeviceEmulator::~Ocp1DeviceEmulator()
{
    // stop() makes run() return on the emulator's thread, and join() waits for it; suspended
    // sessions are not resumed after this.
    context_.stop();
    thread_.join();
}

platform::NetworkEndpoint Ocp1DeviceEmulator::endpoint() const
{
    return platform::NetworkEndpoint::hostPort(platform::IPv4Host { asio::ip::address_v4::loopback() }, port_);
}

// Taken under the mutex, because sessions copy the script on the context thread while a test may
// replace it.
void Ocp1DeviceEmulator::setScript(Script script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

Script Ocp1DeviceEmulator::script() const
{
    std::lock_guard lock(mutex_);
    return script_;
}

std::vector<aes70::Command> Ocp1DeviceEmulator::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

// Called from the context thread while the test thread may read commands(), hence the mutex.
void Ocp1DeviceEmulator::record(const aes70::Command& command)
{
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
}

// The loop ends at the first accept error. Each accepted socket is counted and its session is
// spawned detached, so the loop accepts again at once.
void Ocp1DeviceEmulator::startAccepting()
{
    asio::co_spawn(
        context_,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                boost::system::error_code ec;
                auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    co_return;
                ++accepted_;
                asio::co_spawn(context_, Session::run(*this, std::move(socket)), asio::detached);
            }
        },
        asio::detached);
}

// done is checked before the deadline, so a condition already true gives true even with a zero
// timeout. Otherwise it polls every 2 ms.
bool Ocp1DeviceEmulator::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// True when a non-blocking connect to `port` completes within `wait`; the socket is kept.
bool connectsWithin(std::uint16_t port, std::chrono::milliseconds wait, int& fd)
{
    // Non-blocking, so the connect cannot stall; fd is left open whatever the outcome, and the
    // caller closes it.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect that completes at once is success. Otherwise poll waits for writability for at
    // most wait, and SO_ERROR tells whether the connect succeeded.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    pollfd p { fd, POLLOUT, 0 };
    if (::poll(&p, 1, int(wait.count())) != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

} // namespace

// Binds a loopback port with a backlog of 0, then connects to it repeatedly until one connect does
// not complete within 200 ms.
UnansweredListener::UnansweredListener()
{
    // Whatever is open when set-up fails is closed here: the destructor does not run then.
    struct CloseOnFailure {
        // The constructor throws before fillers_ and listener_ are handed to the destructor, so
        // this guard closes them on the way out. It is disarmed only on success.
        UnansweredListener& owner;
        bool armed = true;
        ~CloseOnFailure()
        {
            if (!armed)
                return;
            for (int fd : owner.fillers_)
                ::close(fd);
            if (owner.listener_ >= 0)
                ::close(owner.listener_);
        }
    } guard { *this };
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 picks a free port; getsockname reads it back into address.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot set up the unanswered listener");
    port_ = ntohs(address.sin_port);
    // Connect until one attempt hangs: from then on the kernel drops every new SYN.
    for (int i = 0; i < 16; ++i) {
        int fd = -1;
        const bool connected = connectsWithin(port_, std::chrono::milliseconds(200), fd);
        fillers_.push_back(fd);
        if (!connected) {
            guard.armed = false;
            return;
        }
    }
    throw std::runtime_error("the accept queue never filled up");
}

// Closes the fillers and the listener that the constructor left open on success.
UnansweredListener::~UnansweredListener()
{
    for (int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

platform::NetworkEndpoint UnansweredListener::endpoint() const
{
    return platform::NetworkEndpoint::hostPort(platform::IPv4Host { asio::ip::address_v4::loopback() }, port_);
}

} // namespace testsupport
