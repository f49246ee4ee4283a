#include "app/ui/DiscoveryPanelViewLogic.h"

#include "discovery/MDNSServiceDiscovery.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace appui {

namespace {

StatusMark statusMarkFor(const discovery::MDNSServiceDiscovery::StatusTable& statuses, const std::string& id)
{
    auto found = statuses.find(id);
    if (found == statuses.end())
        return StatusMark::none;
    switch (found->second.kind()) {
    case discovery::DeviceProbeStatus::Kind::pending:
        return StatusMark::pending;
    case discovery::DeviceProbeStatus::Kind::success:
        return StatusMark::success;
    case discovery::DeviceProbeStatus::Kind::failure:
        return StatusMark::failure;
    }
    return StatusMark::none;
}

std::string addressLineFor(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service)
{
    auto found = registry.deviceAddresses().find(service.id);
    if (found != registry.deviceAddresses().end())
        return found->second;
    if (auto label = service.manualAddressLabel())
        return *label;
    return service.type;
}

} // namespace

DeviceRowModel deviceRow(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID)
{
    auto name = registry.deviceNames().find(service.id);
    return DeviceRowModel {
        .service = service,
        .selected = selectedDeviceID && *selectedDeviceID == service.id,
        .statusMark = statusMarkFor(registry.deviceProbeStatuses(), service.id),
        .title = name != registry.deviceNames().end() ? name->second : service.name,
        .time = timeOfDayText(service.discoveredAt),
        .addressLine = addressLineFor(registry, service),
        .endpointLine = service.endpointDisplayName(),
    };
}

std::vector<DeviceRowModel> deviceRows(
    const discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID)
{
    std::vector<DeviceRowModel> rows;
    for (const auto& service : registry.allDevices())
        rows.push_back(deviceRow(registry, service, selectedDeviceID));
    return rows;
}

std::optional<discovery::DiscoveredService> selectedManualEntry(
    const std::vector<discovery::DiscoveredService>& devices, const std::optional<std::string>& selectedDeviceID)
{
    if (!selectedDeviceID)
        return std::nullopt;
    for (const auto& device : devices)
        if (device.id == *selectedDeviceID && device.source.asManual())
            return device;
    return std::nullopt;
}

bool removeSelectedManualEntry(
    discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID)
{
    auto entry = selectedManualEntry(registry.allDevices(), selectedDeviceID);
    if (!entry)
        return false;
    registry.removeManualEntry(entry->id);
    return true;
}

std::string timeOfDayText(std::chrono::system_clock::time_point time)
{
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
    if (!format)
        return {};
    auto millis = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(time.time_since_epoch());
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis.count()), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace appui
