#pragma once

#include "aes70/Connection.h"
#include "discovery/DeviceNameProber.h"
#include "discovery/Ocp1BonjourTCPConnection.h"
#include "platform/dnssd/ServiceResolver.h"
#include "platform/runtime/Executors.h"
#include "platform/runtime/Logger.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace discovery {

// Asks one device, over one short-lived AES70 connection, for its device name, and works out
// the address label it is shown under. Stateless between probes; each probe runs on the
// prober's own library executor (a strand shared by its connections), so several probes
// interleave without sharing anything and no step of a probe hops to another thread.
class OCADeviceProber final : public DeviceNameProber, public std::enable_shared_from_this<OCADeviceProber> {
public:
    using Seconds = std::chrono::duration<double>;

    // The two failures of the prober itself; what() is the case name.
    class ProbeError final : public std::exception {
    public:
        enum class Case { timeout, noValue };
        explicit ProbeError(Case c) noexcept
            : case_(c)
        {
        }
        Case value() const noexcept { return case_; }
        const char* what() const noexcept override { return case_ == Case::timeout ? "timeout" : "noValue"; }
        bool operator==(const ProbeError& other) const noexcept { return case_ == other.case_; }

    private:
        Case case_;
    };

    struct Options {
        aes70::ConnectionOptions connection; // the same for every probe
        Seconds connectLimit { 5.0 }; // the connect step
        Seconds nameLimit { 5.0 }; // the name step
        std::chrono::milliseconds transportConnectLimit = Ocp1BonjourTCPConnection::defaultConnectLimit;
    };

    struct Dependencies {
        platform::Executors executors;
        platform::Logger* logger = &platform::standardLogger();
        std::shared_ptr<platform::ServiceResolver> resolver; // for browsed devices; may be null
        Options options;
    };

    static std::shared_ptr<OCADeviceProber> create(Dependencies dependencies);
    ~OCADeviceProber() override;
    OCADeviceProber(const OCADeviceProber&) = delete;
    OCADeviceProber& operator=(const OCADeviceProber&) = delete;
    // For MDNSServiceDiscovery::Dependencies::proberFactory.
    static DeviceNameProberFactory factory(Dependencies dependencies);

    // The device's name and address label. Throws ProbeError, the recorded failure of the
    // name, the connect's error, or operation_aborted when the calling task is cancelled.
    boost::asio::awaitable<ProbedDevice> probe(DiscoveredService service) override;

    // The longest device name a probe keeps, in bytes of UTF-8. The protocol allows 65,535
    // code points (up to 256 KiB); real names are short (an mDNS label holds 63 bytes, device
    // front panels show a few dozen characters). 1 KiB is many times any of them, and keeps
    // a thousand devices' names within 1 MiB.
    static constexpr std::size_t maximumNameBytes = 1024;
    // `name` as it is kept: valid UTF-8 (bytes that are not become U+FFFD) of at most
    // maximumNameBytes, cut between code points and ended with "…" where it was longer.
    static std::string storedName(std::string_view name);

    // The connection's DeviceName: the value already known, else one read from the device and
    // the first value or failure recorded for it. Runs on the prober's library executor.
    boost::asio::awaitable<std::string> readDeviceName(std::shared_ptr<aes70::Connection> connection);

    // Runs `operation` against a time limit: its result or error, or ProbeError timeout when
    // the limit passes first. Ends only once both the operation and the timer have ended.
    template <typename T> boost::asio::awaitable<T> withTimeout(Seconds limit, boost::asio::awaitable<T> operation);

private:
    explicit OCADeviceProber(Dependencies dependencies);

    boost::asio::awaitable<ProbedDevice> probeHere(DiscoveredService service);
    boost::asio::awaitable<void> connectStep(std::shared_ptr<Ocp1BonjourTCPConnection> connection, std::string name);
    boost::asio::awaitable<std::string> readDeviceNameHere(std::shared_ptr<aes70::Connection> connection);
    // withTimeout on the library executor, with the limit kept among `deadlines` (a probe
    // uses its connection's).
    template <typename T>
    boost::asio::awaitable<T> withTimeoutHere(
        aes70::Deadlines& deadlines, Seconds limit, boost::asio::awaitable<T> operation);

    platform::Executors executors_;
    aes70::LibraryExecutors library_;
    platform::Logger& logger_;
    std::shared_ptr<platform::ServiceResolver> resolver_;
    Options options_;
};

} // namespace discovery

template <> struct std::hash<discovery::OCADeviceProber::ProbeError> {
    std::size_t operator()(const discovery::OCADeviceProber::ProbeError& e) const noexcept
    {
        return std::hash<int> {}(int(e.value()));
    }
};
