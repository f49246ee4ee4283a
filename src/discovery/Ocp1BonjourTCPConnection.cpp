#include "discovery/Ocp1BonjourTCPConnection.h"

#include "aes70/Hop.h"
#include "aes70/Ocp1Errors.h"
#include "aes70/Race.h"
#include "platform/runtime/Sockets.h"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

namespace discovery {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The transport's own connect limit passed.
class ConnectionTimeoutError : public std::runtime_error {
public:
    ConnectionTimeoutError()
        : std::runtime_error("Connection timed out")
    {
    }
};

constexpr std::size_t receiveMaximum = 65536;
// What a read makes room for when nothing is waiting yet: a reply is a few dozen bytes.
constexpr std::size_t receiveRoom = 1024;

// A failure of the socket, passed on with the system's own text ("Connection refused").
std::exception_ptr socketError(const boost::system::error_code& ec)
{
    if (ec == asio::error::operation_aborted)
        return std::make_exception_ptr(boost::system::system_error(ec)); // stays recognisable as a cancellation
    return std::make_exception_ptr(std::system_error(std::error_code(ec.value(), ec.category())));
}

[[noreturn]] void throwSocketError(const boost::system::error_code& ec)
{
    std::rethrow_exception(socketError(ec));
}

template <typename T> T valueOrThrow(aes70::TransportResult<T> result)
{
    if (result.error)
        std::rethrow_exception(result.error);
    return std::move(result.value);
}

std::string cutZone(std::string host)
{
    if (auto percent = host.find('%'); percent != std::string::npos)
        host.erase(percent);
    return host;
}

} // namespace

struct Ocp1BonjourTCPConnection::Socket {
    explicit Socket(const asio::any_io_executor& executor)
        : socket(executor)
    {
    }
    tcp::socket socket;
    bool closedByUs = false; // set by disconnectDevice: a pending operation then ends as not connected
    // The end of the stream has been read. Remembered, because Asio 1.26 does not report it a
    // second time: a further receive would wait for ever.
    bool peerClosed = false;
    // The address the device was seen with is one that is never connected to: when nothing
    // else connects either, this says why, also once the connect limit has passed.
    std::exception_ptr refusal;
};

Ocp1BonjourTCPConnection::Ocp1BonjourTCPConnection(aes70::LibraryExecutors executors,
    platform::NetworkEndpoint endpoint, aes70::ConnectionOptions options,
    std::shared_ptr<platform::ServiceResolver> resolver, Milliseconds connectLimit)
    : aes70::Connection(executors, options)
    , endpoint_(std::move(endpoint))
    , queue_(asio::make_strand(executors.io))
    , resolver_(std::move(resolver))
    , connectLimit_(connectLimit)
{
}

Ocp1BonjourTCPConnection::~Ocp1BonjourTCPConnection() = default;

std::string Ocp1BonjourTCPConnection::connectionPrefix() const
{
    return "oca/tcp/" + endpoint_.description();
}

asio::awaitable<void> Ocp1BonjourTCPConnection::connectDevice()
{
    co_await aes70::awaitOn(executors().library, connectHere());
}

asio::awaitable<void> Ocp1BonjourTCPConnection::connectHere()
{
    auto socket = std::make_shared<Socket>(queue_);
    nwConnection_ = socket;
    try {
        // The first outcome decides, once: the open socket, its failure, or the limit; the
        // other is cancelled and has ended before this goes on.
        co_await aes70::firstToEnd(open(socket), deadlines(), connectLimit_, [] { return ConnectionTimeoutError(); });
    } catch (const ConnectionTimeoutError&) {
        boost::system::error_code ignored;
        socket->socket.close(ignored);
        if (socket->refusal)
            std::rethrow_exception(socket->refusal);
        throw;
    }
}

asio::awaitable<void> Ocp1BonjourTCPConnection::open(std::shared_ptr<Socket> socket)
{
    boost::system::error_code ec = asio::error::host_not_found;
    if (!endpoint_.asService()) {
        if (co_await tryEach(*socket, co_await resolve(platform::LookupFamilies::reported), ec))
            co_return;
        throwSocketError(ec);
    }
    // A browsed device is looked up where the daemon saw it. When that address does not answer
    // (or the lookup fails, or finds an address never connected to), its address of the other
    // protocol is asked for: a device may announce itself over both and serve over one, and a
    // bad address of one protocol does not make the other's bad.
    std::vector<tcp::endpoint> tried;
    std::exception_ptr lookupError; // the first one: it says most about the device
    const auto keepFirstLookupError = [&] {
        if (!lookupError)
            lookupError = std::current_exception();
    };
    for (auto families : { platform::LookupFamilies::reported, platform::LookupFamilies::other }) {
        std::vector<tcp::endpoint> addresses;
        try {
            addresses = co_await resolve(families);
        } catch (const platform::RefusedAddressError&) {
            if (families == platform::LookupFamilies::reported)
                socket->refusal = std::current_exception();
            keepFirstLookupError();
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted)
                throw;
            keepFirstLookupError();
        } catch (...) {
            keepFirstLookupError();
        }
        std::erase_if(addresses, [&](const tcp::endpoint& address) {
            return std::find(tried.begin(), tried.end(), address) != tried.end();
        });
        tried.insert(tried.end(), addresses.begin(), addresses.end());
        if (co_await tryEach(*socket, addresses, ec))
            co_return;
    }
    if (socket->refusal)
        std::rethrow_exception(socket->refusal);
    if (ec == asio::error::host_not_found && lookupError)
        std::rethrow_exception(lookupError); // nothing was tried: the lookup's own text says why
    if (ec == asio::error::host_not_found)
        throw std::runtime_error("Service " + endpoint_.debugDescription() + " resolved to no usable address");
    throwSocketError(ec);
}

asio::awaitable<bool> Ocp1BonjourTCPConnection::tryEach(
    Socket& socket, const std::vector<tcp::endpoint>& addresses, boost::system::error_code& ec)
{
    for (const auto& address : addresses) {
        if (socket.closedByUs)
            throw aes70::NotConnectedError();
        boost::system::error_code ignored;
        socket.socket.close(ignored);
        // Opened here rather than by the connect, so that no child process inherits it.
        ec = platform::openCloseOnExec(socket.socket, address.protocol());
        if (ec)
            continue;
        co_await socket.socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            socket.socket.non_blocking(true, ec); // writes are tried in place first
            co_return true;
        }
        if (ec == asio::error::operation_aborted) {
            if (socket.closedByUs)
                throw aes70::NotConnectedError();
            throwSocketError(ec);
        }
    }
    co_return false;
}

asio::awaitable<std::vector<tcp::endpoint>> Ocp1BonjourTCPConnection::resolve(platform::LookupFamilies families)
{
    if (const auto* service = endpoint_.asService()) {
        if (!resolver_)
            throw std::runtime_error(
                "Cannot resolve service " + endpoint_.debugDescription() + ": no DNS-SD resolver available");
        auto resolved = co_await resolver_->resolve(*service, families);
        std::vector<tcp::endpoint> endpoints;
        for (const auto& address : resolved.addresses)
            endpoints.emplace_back(address, resolved.port);
        if (endpoints.empty())
            throw std::runtime_error("Service " + endpoint_.debugDescription() + " resolved to no address");
        co_return endpoints;
    }
    const auto* hostPort = endpoint_.asHostPort();
    if (!hostPort)
        throw std::runtime_error("Cannot connect to " + endpoint_.debugDescription() + ": not a host or service");
    if (const auto* v4 = std::get_if<platform::IPv4Host>(&hostPort->host))
        co_return std::vector<tcp::endpoint> { { v4->address, hostPort->port } };
    if (const auto* v6 = std::get_if<platform::IPv6Host>(&hostPort->host))
        co_return std::vector<tcp::endpoint> { { v6->address, hostPort->port } };
    const auto* name = std::get_if<platform::HostName>(&hostPort->host);
    if (!name)
        throw std::runtime_error("Cannot connect to " + endpoint_.debugDescription() + ": unknown kind of host");

    tcp::resolver resolver(queue_);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(
        name->name, std::to_string(hostPort->port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted)
        throwSocketError(ec);
    if (ec)
        throw std::runtime_error("Cannot resolve host " + name->name + ": " + ec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

asio::awaitable<void> Ocp1BonjourTCPConnection::disconnectDevice()
{
    // (Named first: ARCHITECTURE.md, coroutine rule 1.)
    const auto close = [this] {
        if (nwConnection_) {
            nwConnection_->closedByUs = true;
            boost::system::error_code ignored;
            nwConnection_->socket.close(ignored);
        }
        nwConnection_.reset();
    };
    co_await aes70::callOn(executors().library, close);
}

asio::awaitable<aes70::Bytes> Ocp1BonjourTCPConnection::read(std::int64_t count)
{
    co_return valueOrThrow(co_await tryRead(count));
}

asio::awaitable<std::int64_t> Ocp1BonjourTCPConnection::write(aes70::Bytes bytes)
{
    co_return valueOrThrow(co_await tryWrite(std::move(bytes)));
}

asio::awaitable<aes70::TransportResult<aes70::Bytes>> Ocp1BonjourTCPConnection::tryRead(std::int64_t count)
{
    co_return co_await aes70::awaitOn(executors().library, readHere(count));
}

asio::awaitable<aes70::TransportResult<std::int64_t>> Ocp1BonjourTCPConnection::tryWrite(aes70::Bytes bytes)
{
    co_return co_await aes70::awaitOn(executors().library, writeHere(std::move(bytes)));
}

asio::awaitable<aes70::TransportResult<aes70::Bytes>> Ocp1BonjourTCPConnection::readHere(std::int64_t count)
{
    aes70::TransportResult<aes70::Bytes> result;
    auto socket = nwConnection_; // held: a disconnect may drop the field meanwhile
    if (!socket || !socket->socket.is_open() || socket->peerClosed) {
        result.error = std::make_exception_ptr(aes70::NotConnectedError());
        co_return result;
    }
    const auto atLeast = std::size_t(std::max<std::int64_t>(count, 0));
    auto& bytes = result.value;
    // Room for the whole maximum in every waiting read of hundreds of probes stays resident
    // long after they end: make room for what is already waiting, and let a longer message
    // come in further reads.
    boost::system::error_code unknown;
    const auto waiting = socket->socket.available(unknown);
    bytes.resize(std::max({ atLeast, std::min(waiting, receiveMaximum), receiveRoom }));
    boost::system::error_code ec;
    const auto got = co_await asio::async_read(socket->socket, asio::buffer(bytes), asio::transfer_at_least(atLeast),
        asio::redirect_error(asio::use_awaitable, ec));
    bytes.resize(got);
    if (ec == asio::error::eof) {
        socket->peerClosed = true;
        if (got == 0) // what came before the close is handed over first
            result.error = std::make_exception_ptr(aes70::NotConnectedError());
    } else if (ec) {
        result.error = socket->closedByUs ? std::make_exception_ptr(aes70::NotConnectedError()) : socketError(ec);
    }
    co_return result;
}

asio::awaitable<aes70::TransportResult<std::int64_t>> Ocp1BonjourTCPConnection::writeHere(aes70::Bytes bytes)
{
    aes70::TransportResult<std::int64_t> result;
    auto socket = nwConnection_;
    if (!socket || !socket->socket.is_open()) {
        result.error = std::make_exception_ptr(aes70::NotConnectedError());
        co_return result;
    }
    // A message almost always fits the socket's send buffer: written in place it needs no
    // trip through the reactor and wakes no other thread. The socket is non-blocking, so
    // what does not fit is left to the asynchronous write.
    boost::system::error_code ec;
    std::size_t sent = socket->socket.write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
    }
    // Not cancelled with the caller, not even before it starts: bytes half sent would break
    // the stream for every other command. Closing the socket ends it.
    if (!ec && sent < bytes.size()) {
        const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::async_write(socket->socket, asio::buffer(bytes) + sent,
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
        co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
    }
    if (ec)
        result.error = socket->closedByUs ? std::make_exception_ptr(aes70::NotConnectedError()) : socketError(ec);
    else
        result.value = std::int64_t(bytes.size());
    co_return result;
}

asio::awaitable<std::string> Ocp1BonjourTCPConnection::remoteAddressDescription(std::string protocolWord)
{
    const auto describe = [this, word = std::move(protocolWord)] { return describeRemote(word); };
    co_return co_await aes70::callOn(executors().library, describe);
}

std::string Ocp1BonjourTCPConnection::describeRemote(const std::string& word) const
{
    const auto suffix = " (" + word + ")";
    if (nwConnection_ && nwConnection_->socket.is_open()) {
        boost::system::error_code ec;
        auto remote = nwConnection_->socket.remote_endpoint(ec);
        if (!ec)
            return cutZone(remote.address().to_string()) + ":" + std::to_string(remote.port()) + suffix;
    }
    if (const auto* hostPort = endpoint_.asHostPort())
        return cutZone(platform::hostText(hostPort->host)) + ":" + std::to_string(hostPort->port) + suffix;
    if (const auto* service = endpoint_.asService())
        return service->name + (service->domain.empty() ? "" : "." + service->domain) + suffix;
    return endpoint_.debugDescription() + suffix;
}

} // namespace discovery
