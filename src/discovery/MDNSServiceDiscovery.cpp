/*
 * Keeps the device registry on the main thread: two browsers fill the TCP and UDP tables,
 * hand-added entries have a table of their own, and each device's probe task fills the published
 * per-id name, address and status tables. startDiscovery and stopDiscovery wire and unwire the
 * browsers; restartDiscovery also cancels every probe and empties every table except the manual
 * entries. The merged device list is built from the three device tables with repeated names
 * dropped, and sorted by cached ICU collation keys.
 */
#include "discovery/MDNSServiceDiscovery.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace discovery {

std::shared_ptr<MDNSServiceDiscovery> MDNSServiceDiscovery::create(Dependencies dependencies)
{
    // A plain new, as the constructor is private; the registry lives in a shared_ptr so that probe
    // tasks can hold it weakly.
    return std::shared_ptr<MDNSServiceDiscovery>(new MDNSServiceDiscovery(std::move(dependencies)));
}

MDNSServiceDiscovery::MDNSServiceDiscovery(Dependencies dependencies)
    : executors_(std::move(dependencies.executors))
    , browserFactory_(std::move(dependencies.browserFactory))
    , proberFactory_(std::move(dependencies.proberFactory))
    , logger_(*dependencies.logger)
    , retryDelays_(std::move(dependencies.retryDelays))
    , probeLimit_(platform::ConcurrencyLimit::create(dependencies.concurrentProbeLimit))
{
    // With probeAttemptLimit 3 at least two pauses are needed, one before each retry: a list of
    // one throws.
    if (retryDelays_.size() < std::size_t(probeAttemptLimit - 1))
        throw std::invalid_argument("retryDelays needs a pause before every retry of a probe");
    // Under the C locale ICU reports en_US_POSIX, whose collation puts every capital before
    // every small letter; the root collation is the locale-neutral order people expect.
    auto locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX")
        locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    collator_.reset(icu::Collator::createInstance(locale, status));
    // When the locale's collator cannot be made, the root one is tried; when that fails too,
    // collator_ stays empty and names sort by their bytes.
    if (U_FAILURE(status) || !collator_) {
        status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (collator_)
        collator_->setStrength(icu::Collator::SECONDARY); // letter case ignored
}

MDNSServiceDiscovery::~MDNSServiceDiscovery()
{
    // Handlers are left in place: they hold the registry weakly and do nothing once it is gone.
    for (auto& [id, task] : proberTasks_)
        task.cancel();
    if (tcpBrowser_)
        tcpBrowser_->cancel();
    if (udpBrowser_)
        udpBrowser_->cancel();
}

void MDNSServiceDiscovery::startDiscovery()
{
    // A second start only logs: the running browsers are kept.
    if (isDiscovering()) {
        log("⚠️ mDNS discovery already running");
        return;
    }
    log("🔍 Starting mDNS service discovery...");
    startBrowser("_oca._tcp.", BrowserSlot::tcp);
    startBrowser("_oca._udp.", BrowserSlot::udp);
    isDiscovering_.set(true);
    log("✅ mDNS discovery started for _oca._tcp. and _oca._udp.");
}

void MDNSServiceDiscovery::stopDiscovery()
{
    if (!isDiscovering())
        return;
    log("🛑 Stopping mDNS discovery...");
    for (auto slot : { BrowserSlot::tcp, BrowserSlot::udp }) {
        auto& field = browser(slot);
        if (field) {
            // The handlers are cleared before cancel, so the cancelled browser has no handler of
            // the registry left to call.
            field->setStateUpdateHandler(nullptr);
            field->setBrowseResultsChangedHandler(nullptr);
            field->cancel();
        }
        field.reset();
    }
    isDiscovering_.set(false);
    log("✅ mDNS discovery stopped");
}

void MDNSServiceDiscovery::restartDiscovery()
{
    log("🔄 Restarting mDNS discovery...");
    stopDiscovery();
    // All cancellations reach the pool together, and only after the browsers are stopped, so no
    // new browse result can start a probe meanwhile.
    withProbeBatch([this] {
        for (auto& [id, task] : proberTasks_)
            cancelProbe(task);
    });
    proberTasks_.clear();
    deviceProbeGenerations_.clear();
    deviceNames_.set({});
    deviceAddresses_.set({});
    deviceProbeStatuses_.set({});
    tcpDevices_.set({});
    udpDevices_.set({});
    log("🗑️ Cleared all discovered devices");
    startDiscovery();
}

void MDNSServiceDiscovery::addManualEntry(
    const std::string& name, const std::string& host, std::int64_t port, TransportProtocol protocol)
{
    // An endpoint port is 16 bits: a record with any other port would name a device that
    // cannot exist, so nothing is stored.
    if (port < 0 || port > 65535)
        return;
    DiscoveredService record {
        .id = manualDeviceId(host, port, protocol),
        .name = name,
        .type = protocol == TransportProtocol::tcp ? "_oca._tcp." : "_oca._udp.",
        .endpoint = platform::NetworkEndpoint::hostPort(platform::HostName { host, {} }, std::uint16_t(port)),
        .txtRecord = {},
        .discoveredAt = std::chrono::system_clock::now(),
        .source = ServiceSource::manual(host, port),
    };
    // The same host, port and protocol give the same id, so a second add replaces the first entry,
    // name included, and startProbe cancels its running probe.
    manualEntries_.mutate([&](auto& table) { table.insert_or_assign(record.id, record); });
    // The label always exists here, as the record's source is manual.
    deviceAddresses_.mutate([&](auto& table) { table.insert_or_assign(record.id, *record.manualAddressLabel()); });
    startProbe(record);
}

void MDNSServiceDiscovery::removeManualEntry(std::string id)
{
    manualEntries_.mutate([&](auto& table) { table.erase(id); });
    // An unknown id changes no table, but each published table still announces a removal.
    forgetDevice(std::move(id));
}

// Drops the id's probe task and every per-id datum; each published removal is announced
// even when the id is absent.
void MDNSServiceDiscovery::forgetDevice(std::string id)
{
    if (auto task = proberTasks_.find(id); task != proberTasks_.end())
        cancelProbe(task->second);
    proberTasks_.erase(id);
    deviceProbeGenerations_.erase(id);
    deviceNames_.mutate([&](auto& table) { table.erase(id); });
    deviceAddresses_.mutate([&](auto& table) { table.erase(id); });
    deviceProbeStatuses_.mutate([&](auto& table) { table.erase(id); });
}

std::vector<DiscoveredService> MDNSServiceDiscovery::allDevices() const
{
    std::vector<DiscoveredService> list;
    // Each record is copied once from the references the sort produced.
    const auto records = allDeviceRecords();
    list.reserve(records.size());
    for (const auto* s : records)
        list.push_back(*s);
    return list;
}

std::vector<const DiscoveredService*> MDNSServiceDiscovery::allDeviceRecords() const
{
    std::unordered_set<std::string_view> tcpNames, browsedNames;
    for (const auto& [id, s] : tcpDevices())
        tcpNames.insert(s.name);
    browsedNames = tcpNames;
    for (const auto& [id, s] : udpDevices())
        browsedNames.insert(s.name);

    const auto total = tcpDevices().size() + udpDevices().size() + manualEntries().size();
    // The cache is emptied when it holds more than twice the live records plus 64: with 100
    // records that is beyond 264 keys.
    if (collationKeys_.size() > 2 * total + 64)
        collationKeys_.clear();
    // Sorted by reference with each name's collation key: the records are neither moved about
    // nor compared through the collator at every step of the sort.
    std::vector<std::pair<const std::string*, const DiscoveredService*>> keyed;
    keyed.reserve(total);
    // The key pointers stay valid as more keys are added: an unordered_map keeps its elements in
    // place when it rehashes.
    const auto add = [&](const DiscoveredService& s) { keyed.emplace_back(&collationKey(s.name), &s); };
    for (const auto& [id, s] : tcpDevices())
        add(s);
    // A UDP record is dropped when a TCP record has its name; a manual entry is dropped when any
    // browsed record has its name.
    for (const auto& [id, s] : udpDevices())
        if (!tcpNames.contains(s.name))
            add(s);
    for (const auto& [id, s] : manualEntries())
        if (!browsedNames.contains(s.name))
            add(s);
    // Equal keys keep their insertion order: TCP, then UDP, then manual, each in its table's id
    // order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

    std::vector<const DiscoveredService*> list;
    list.reserve(keyed.size());
    for (const auto& [key, s] : keyed)
        list.push_back(s);
    return list;
}

// Bytes that order as the collator orders the names (the name itself without a collator).
const std::string& MDNSServiceDiscovery::collationKey(const std::string& name) const
{
    // A new name gets an empty key in place, filled below; a known name returns its cached key.
    auto [entry, added] = collationKeys_.try_emplace(name);
    if (!added)
        return entry->second;
    auto& key = entry->second;
    if (!collator_)
        return key = name;
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name));
    // getSortKey returns the length it needs, closing zero included; when the first buffer (at
    // least 64 bytes, four per byte of the name) is too short, it is enlarged to that length and
    // the key made again.
    key.assign(std::max<std::size_t>(64, name.size() * 4), '\0');
    auto length = collator_->getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()), std::int32_t(key.size()));
    if (length > std::int32_t(key.size())) {
        key.resize(std::size_t(length));
        length = collator_->getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()), std::int32_t(key.size()));
    }
    // A length of 0 gives an empty key rather than a negative size.
    key.resize(std::size_t(std::max(length, 1)) - 1); // without the closing zero byte
    return key;
}

std::shared_ptr<DeviceNameProber> MDNSServiceDiscovery::prober()
{
    // Made on the first call and kept: every later caller gets the same prober.
    if (!prober_)
        prober_ = proberFactory_();
    return prober_;
}

} // namespace discovery
