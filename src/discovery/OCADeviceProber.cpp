#include "discovery/OCADeviceProber.h"

#include "aes70/DeviceManager.h"
#include "aes70/Hop.h"
#include "aes70/Race.h"
#include "platform/runtime/BootClock.h"
#include "platform/runtime/Task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace discovery {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> disconnectQuietly(std::shared_ptr<Ocp1BonjourTCPConnection> connection)
{
    try {
        co_await connection->disconnect();
    } catch (...) {
        // A failed close changes nothing for the probe.
    }
}

} // namespace

std::shared_ptr<OCADeviceProber> OCADeviceProber::create(Dependencies dependencies)
{
    return std::shared_ptr<OCADeviceProber>(new OCADeviceProber(std::move(dependencies)));
}

DeviceNameProberFactory OCADeviceProber::factory(Dependencies dependencies)
{
    return [dependencies = std::move(dependencies)]() -> std::shared_ptr<DeviceNameProber> {
        return create(dependencies);
    };
}

OCADeviceProber::OCADeviceProber(Dependencies dependencies)
    : executors_(std::move(dependencies.executors))
    , library_(aes70::LibraryExecutors::make(executors_.general))
    , logger_(*dependencies.logger)
    , resolver_(std::move(dependencies.resolver))
    , options_(std::move(dependencies.options))
{
    // One timer for the limits of all the prober's connections and steps: probes in a row
    // find it armed already and leave it so, rather than each setting and cancelling its own.
    library_.deadlines = aes70::Deadlines::create(executors_.general);
}

OCADeviceProber::~OCADeviceProber()
{
    // Every probe has ended (each holds the prober); the timer's wait must not outlive it.
    library_.deadlines->close();
}

asio::awaitable<ProbedDevice> OCADeviceProber::probe(DiscoveredService service)
{
    auto self = shared_from_this();
    co_return co_await aes70::awaitOn<ProbedDevice>(library_.library, self->probeHere(std::move(service)));
}

asio::awaitable<ProbedDevice> OCADeviceProber::probeHere(DiscoveredService s)
{
    // Every step below runs on the library executor, where the connection does its work:
    // none of them moves the probe to another thread.
    auto connection = std::make_shared<Ocp1BonjourTCPConnection>(
        library_, s.endpoint, options_.connection, resolver_, options_.transportConnectLimit);
    // Every probe goes over TCP; the type only decides the word in a browsed device's label.
    const std::string word(protocolWord(s.type));

    std::exception_ptr failure;
    ProbedDevice found;
    try {
        co_await withTimeoutHere<void>(connection->deadlines(), options_.connectLimit, connectStep(connection, s.name));
        found.name = storedName(co_await withTimeoutHere<std::string>(
            connection->deadlines(), options_.nameLimit, readDeviceNameHere(connection)));
        // `s` is this probe's own copy, taken by the caller when the probe started, so its
        // display texts are read here: no other thread ever sees this copy.
        // (Written out: ARCHITECTURE.md, coroutine rule 2.)
        if (auto manualLabel = s.manualAddressLabel())
            found.address = std::move(*manualLabel);
        else
            found.address = co_await connection->remoteAddressDescription(word);
    } catch (...) {
        failure = std::current_exception();
    }
    // However the probe ended, its connection closes, and the probe is not held up by it:
    // closing this transport waits for nothing (the socket is closed; the connection's
    // loops end later on their own). Done here, on the library executor, it needs no task
    // of its own and no hand-over to another thread. A cancelled probe closes too:
    // cancellation is not looked at meanwhile.
    const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await disconnectQuietly(connection);
    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
    if (failure)
        std::rethrow_exception(failure);
    co_return found;
}

std::string OCADeviceProber::storedName(std::string_view name)
{
    static constexpr std::string_view cutMark = "…";
    // Made valid first, and only as far as the bound reaches: the rest is never kept.
    std::string out;
    out.reserve(std::min(name.size(), maximumNameBytes + U8_MAX_LENGTH));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = std::int32_t(std::min<std::size_t>(name.size(), INT32_MAX));
    for (std::int32_t i = 0; i < length && out.size() <= maximumNameBytes;) {
        const auto start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            out += "\uFFFD";
        else
            out.append(name.substr(std::size_t(start), std::size_t(i - start)));
    }
    if (out.size() <= maximumNameBytes)
        return out;
    // Cut between code points, with room for the mark.
    auto cut = maximumNameBytes - cutMark.size();
    while (cut > 0 && (static_cast<std::uint8_t>(out[cut]) & 0xC0) == 0x80)
        --cut;
    out.resize(cut);
    out += cutMark;
    return out;
}

asio::awaitable<void> OCADeviceProber::connectStep(
    std::shared_ptr<Ocp1BonjourTCPConnection> connection, std::string name)
{
    logger_.line("🔌 Connecting to " + platform::peerText(name) + "...");
    co_await connection->connect();
    logger_.line("✅ Connected to " + platform::peerText(name));
}

asio::awaitable<std::string> OCADeviceProber::readDeviceName(std::shared_ptr<aes70::Connection> connection)
{
    auto self = shared_from_this();
    co_return co_await aes70::awaitOn<std::string>(library_.library, self->readDeviceNameHere(std::move(connection)));
}

asio::awaitable<std::string> OCADeviceProber::readDeviceNameHere(std::shared_ptr<aes70::Connection> connection)
{
    auto& property = connection->deviceManager().deviceName;
    auto state = property.valueState();
    if (auto* value = std::get_if<std::string>(&state)) {
        if (value->empty())
            throw ProbeError(ProbeError::Case::noValue);
        co_return *value;
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&state))
        std::rethrow_exception(*failure);

    try {
        (void)co_await property.read();
    } catch (...) {
        // The outcome is taken from the recorded value below, whatever the read said.
    }
    // The read's own cancellation was swallowed above; a cancelled step must still end.
    if (co_await platform::isCancelled())
        throw boost::system::system_error(asio::error::operation_aborted);

    auto first = co_await property.firstValue();
    if (!first)
        throw ProbeError(ProbeError::Case::noValue);
    if (auto* failure = std::get_if<std::exception_ptr>(&*first))
        std::rethrow_exception(*failure);
    auto& name = std::get<std::string>(*first);
    if (name.empty())
        throw ProbeError(ProbeError::Case::noValue);
    co_return name;
}

template <typename T>
asio::awaitable<T> OCADeviceProber::withTimeoutHere(
    aes70::Deadlines& deadlines, Seconds limit, asio::awaitable<T> operation)
{
    // The operation runs on the library executor, the probe's own. The limit runs on the
    // boot-time clock, which keeps counting while the machine sleeps.
    co_return co_await aes70::firstToEnd(std::move(operation), deadlines,
        std::chrono::duration_cast<aes70::Deadlines::Clock::duration>(limit),
        [] { return ProbeError(ProbeError::Case::timeout); });
}

template <typename T> asio::awaitable<T> OCADeviceProber::withTimeout(Seconds limit, asio::awaitable<T> operation)
{
    auto deadlines = aes70::Deadlines::create(executors_.general);
    struct Close {
        std::shared_ptr<aes70::Deadlines> deadlines;
        ~Close() { deadlines->close(); }
    } close { deadlines };
    co_return co_await aes70::awaitOn<T>(library_.library, withTimeoutHere(*deadlines, limit, std::move(operation)));
}

template asio::awaitable<void> OCADeviceProber::withTimeout<void>(Seconds, asio::awaitable<void>);
template asio::awaitable<std::string> OCADeviceProber::withTimeout<std::string>(Seconds, asio::awaitable<std::string>);

} // namespace discovery
