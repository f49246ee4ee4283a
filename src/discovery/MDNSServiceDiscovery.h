#pragma once

#include "discovery/DeviceNameProber.h"
#include "discovery/DiscoveredService.h"
#include "platform/dnssd/ServiceBrowser.h"
#include "platform/runtime/ConcurrencyLimit.h"
#include "platform/runtime/Executors.h"
#include "platform/runtime/Logger.h"
#include "platform/runtime/Published.h"
#include "platform/runtime/Task.h"

#include <unicode/coll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace discovery {

// The device registry: everything the system knows about devices, published for
// observation. Lives on the main thread: every operation is called there.
class MDNSServiceDiscovery : public std::enable_shared_from_this<MDNSServiceDiscovery> {
public:
    using DeviceTable = std::map<std::string, DiscoveredService>;
    using TextTable = std::map<std::string, std::string>;
    using StatusTable = std::map<std::string, DeviceProbeStatus>;
    using Seconds = std::chrono::duration<double>;
    // Immutable values of a table, cheap to take and safe to read on any thread.
    using DeviceTableSnapshot = std::shared_ptr<const DeviceTable>;
    using TextTableSnapshot = std::shared_ptr<const TextTable>;
    using StatusTableSnapshot = std::shared_ptr<const StatusTable>;

    struct Dependencies {
        platform::Executors executors;
        platform::ServiceBrowserFactory browserFactory;
        DeviceNameProberFactory proberFactory;
        platform::Logger* logger = &platform::standardLogger();
        // Pauses before the second and the third probe attempt; create() refuses a list
        // with fewer entries.
        std::vector<Seconds> retryDelays = { Seconds(5), Seconds(10) };
        // Probe attempts in progress at once; further attempts wait their turn, and each
        // attempt's time limits start only when it starts. At least 1.
        std::size_t concurrentProbeLimit = 64;
    };

    static constexpr int probeAttemptLimit = 3;

    static std::shared_ptr<MDNSServiceDiscovery> create(Dependencies dependencies);
    ~MDNSServiceDiscovery();
    MDNSServiceDiscovery(const MDNSServiceDiscovery&) = delete;
    MDNSServiceDiscovery& operator=(const MDNSServiceDiscovery&) = delete;

    // Fires before each write of a published field, also one that changes nothing.
    sigc::signal<void()> objectWillChange;

    const DeviceTable& tcpDevices() const noexcept { return tcpDevices_.get(); }
    const DeviceTable& udpDevices() const noexcept { return udpDevices_.get(); }
    const DeviceTable& manualEntries() const noexcept { return manualEntries_.get(); }
    const TextTable& deviceNames() const noexcept { return deviceNames_.get(); }
    const TextTable& deviceAddresses() const noexcept { return deviceAddresses_.get(); }
    const StatusTable& deviceProbeStatuses() const noexcept { return deviceProbeStatuses_.get(); }
    bool isDiscovering() const noexcept { return isDiscovering_.get(); }

    // The same tables as snapshots: O(1) on the main thread, never changed by later writes.
    DeviceTableSnapshot tcpDevicesSnapshot() const { return tcpDevices_.snapshot(); }
    DeviceTableSnapshot udpDevicesSnapshot() const { return udpDevices_.snapshot(); }
    DeviceTableSnapshot manualEntriesSnapshot() const { return manualEntries_.snapshot(); }
    TextTableSnapshot deviceNamesSnapshot() const { return deviceNames_.snapshot(); }
    TextTableSnapshot deviceAddressesSnapshot() const { return deviceAddresses_.snapshot(); }
    StatusTableSnapshot deviceProbeStatusesSnapshot() const { return deviceProbeStatuses_.snapshot(); }

    // TCP devices, UDP devices without a TCP twin of the same name, manual entries without a
    // browsed twin; stably sorted by name, ignoring case, under the current locale.
    std::vector<DiscoveredService> allDevices() const;
    // The same list by reference, for a reader on the main thread that is done with it before
    // the registry changes again: a thousand records are not copied to be looked at once.
    std::vector<const DiscoveredService*> allDeviceRecords() const;

    void startDiscovery();
    void stopDiscovery();
    void restartDiscovery();
    void addManualEntry(
        const std::string& name, const std::string& host, std::int64_t port, TransportProtocol protocol);
    void removeManualEntry(std::string id);

    // Cancels a running probe of the same id, gives the id a generation it never had before
    // (one more than its last), marks it pending
    // and launches a new probe task.
    void startProbe(const DiscoveredService& service);

    // Browser side: called on the main thread with what a browser delivered.
    enum class BrowserSlot { tcp, udp };
    void handleBrowserState(const platform::BrowserState& state, const std::string& serviceType);
    void handleBrowseResults(const std::vector<platform::BrowseResult>& results,
        const std::vector<platform::BrowseChange>& changes, const std::string& serviceType, BrowserSlot table);
    static DiscoveredService makeService(const platform::BrowseResult& result);

    // Read-only views for observers and tests.
    const std::shared_ptr<platform::ServiceBrowser>& tcpBrowser() const noexcept { return tcpBrowser_; }
    const std::shared_ptr<platform::ServiceBrowser>& udpBrowser() const noexcept { return udpBrowser_; }
    const std::map<std::string, platform::TaskHandle>& proberTasks() const noexcept { return proberTasks_; }
    const std::map<std::string, std::int64_t>& deviceProbeGenerations() const noexcept
    {
        return deviceProbeGenerations_;
    }
    std::shared_ptr<DeviceNameProber> prober(); // created on first use

private:
    explicit MDNSServiceDiscovery(Dependencies dependencies);

    platform::Published<DeviceTable>& table(BrowserSlot slot)
    {
        return slot == BrowserSlot::tcp ? tcpDevices_ : udpDevices_;
    }
    std::shared_ptr<platform::ServiceBrowser>& browser(BrowserSlot slot)
    {
        return slot == BrowserSlot::tcp ? tcpBrowser_ : udpBrowser_;
    }
    void startBrowser(const std::string& serviceType, BrowserSlot slot);
    // A delivery of `total` services in all, of which `changes` changed.
    void applyBrowseResults(std::size_t total, const std::vector<platform::BrowseChange>& changes,
        const std::string& serviceType, BrowserSlot slot);
    void applyChange(const platform::BrowseChange& change, const std::string& serviceType, BrowserSlot slot);
    void forgetDevice(std::string id);
    void log(const std::string& line) { logger_.line(line); }

    // `prober`: the registry's prober when it already exists at the start (it is never
    // replaced); otherwise the task takes it on the main thread.
    static boost::asio::awaitable<void> runProbe(std::weak_ptr<MDNSServiceDiscovery> weakSelf,
        DiscoveredService service, std::int64_t generation, std::shared_ptr<DeviceNameProber> prober,
        platform::TaskHandle task);
    bool isCurrent(const std::string& id, std::int64_t generation) const;
    // Runs `work`; the probes it starts and cancels reach the pool together at its end (a
    // browse result of hundreds of devices, a restart).
    void withProbeBatch(const std::function<void()>& work);
    void cancelProbe(const platform::TaskHandle& task);

    platform::Published<DeviceTable> tcpDevices_ { objectWillChange };
    platform::Published<DeviceTable> udpDevices_ { objectWillChange };
    platform::Published<DeviceTable> manualEntries_ { objectWillChange };
    platform::Published<TextTable> deviceNames_ { objectWillChange };
    platform::Published<TextTable> deviceAddresses_ { objectWillChange };
    platform::Published<StatusTable> deviceProbeStatuses_ { objectWillChange };
    platform::Published<bool> isDiscovering_ { objectWillChange, false };

    std::shared_ptr<platform::ServiceBrowser> tcpBrowser_;
    std::shared_ptr<platform::ServiceBrowser> udpBrowser_;
    std::shared_ptr<DeviceNameProber> prober_;
    std::map<std::string, platform::TaskHandle> proberTasks_;
    std::map<std::string, std::int64_t> deviceProbeGenerations_;
    // The last generation given to each id, kept when the id's probe data go: a result of a
    // probe from before a removal must never match the probe of the entry added again.
    std::map<std::string, std::int64_t> issuedProbeGenerations_;

    platform::Executors executors_;
    platform::ServiceBrowserFactory browserFactory_;
    DeviceNameProberFactory proberFactory_;
    platform::Logger& logger_;
    std::vector<Seconds> retryDelays_;
    std::shared_ptr<platform::ConcurrencyLimit> probeLimit_;
    platform::TaskBatch* probeBatch_ = nullptr; // set while withProbeBatch runs
    const std::string& collationKey(const std::string& name) const;
    std::unique_ptr<icu::Collator> collator_;
    // Each name's key is made once: the list is sorted again at every change of a thousand
    // devices. Names that are gone leave with the next clearing.
    mutable std::unordered_map<std::string, std::string> collationKeys_;
};

} // namespace discovery
