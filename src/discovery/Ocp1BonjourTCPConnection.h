#pragma once

#include "aes70/Connection.h"
#include "platform/dnssd/ServiceResolver.h"
#include "platform/runtime/NetworkEndpoint.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace discovery {

// Carries OCP.1 over one TCP connection to a device's endpoint: a DNS-SD service found by
// browsing (resolved through `resolver`) or a host and port given by hand. Supplies the
// AES70 connection's transport and the address label of a browsed device.
class Ocp1BonjourTCPConnection : public aes70::Connection {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds defaultConnectLimit { 4500 };

    // `resolver` may be null: a service endpoint then fails to connect with a clear error.
    Ocp1BonjourTCPConnection(aes70::LibraryExecutors executors, platform::NetworkEndpoint endpoint,
        aes70::ConnectionOptions options, std::shared_ptr<platform::ServiceResolver> resolver = nullptr,
        Milliseconds connectLimit = defaultConnectLimit);
    // A connection always goes to an endpoint; one made from options alone would have none.
    explicit Ocp1BonjourTCPConnection(aes70::ConnectionOptions options) = delete;
    ~Ocp1BonjourTCPConnection() override;

    std::chrono::nanoseconds keepAliveInterval() const override { return std::chrono::nanoseconds::zero(); }
    std::string connectionPrefix() const override;
    boost::asio::awaitable<void> connectDevice() override;
    boost::asio::awaitable<void> disconnectDevice() override;
    boost::asio::awaitable<Bytes> read(std::int64_t count) override;
    boost::asio::awaitable<std::int64_t> write(Bytes bytes) override;
    boost::asio::awaitable<aes70::TransportResult<Bytes>> tryRead(std::int64_t count) override;
    boost::asio::awaitable<aes70::TransportResult<std::int64_t>> tryWrite(Bytes bytes) override;
    bool usesKeepAliveTimeouts() const override { return false; }

    // "<host>:<port> (<word>)" for the address actually connected to (the endpoint itself
    // before a connect), an IPv6 zone cut and no brackets; "<name>[.<domain>] (<word>)" for a
    // service endpoint; otherwise the endpoint's debug description and the word.
    boost::asio::awaitable<std::string> remoteAddressDescription(std::string protocolWord);

    const platform::NetworkEndpoint& endpoint() const noexcept { return endpoint_; }

private:
    struct Socket;
    boost::asio::awaitable<void> connectHere();
    boost::asio::awaitable<aes70::TransportResult<Bytes>> readHere(std::int64_t count);
    boost::asio::awaitable<aes70::TransportResult<std::int64_t>> writeHere(Bytes bytes);
    boost::asio::awaitable<void> open(std::shared_ptr<Socket> socket);
    boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve(platform::LookupFamilies families);
    // Connects to the first of `addresses` that answers; false when none does (`ec` says why).
    boost::asio::awaitable<bool> tryEach(
        Socket& socket, const std::vector<boost::asio::ip::tcp::endpoint>& addresses, boost::system::error_code& ec);
    std::string describeRemote(const std::string& protocolWord) const;

    const platform::NetworkEndpoint endpoint_;
    std::shared_ptr<Socket> nwConnection_; // on the library executor only
    boost::asio::any_io_executor queue_; // this connection's own: its socket and timer live there
    std::shared_ptr<platform::ServiceResolver> resolver_;
    Milliseconds connectLimit_;
};

} // namespace discovery
