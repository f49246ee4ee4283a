#pragma once

#include "discovery/DiscoveredService.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace discovery {
class MDNSServiceDiscovery;
}

namespace appui {

enum class StatusMark { none, pending, success, failure };

// Everything one row of the device list shows, derived from the registry at each rendering.
struct DeviceRowModel {
    discovery::DiscoveredService service;
    bool selected = false;
    StatusMark statusMark = StatusMark::none;
    std::string title;
    std::string time;
    std::string addressLine;
    std::optional<std::string> endpointLine;
};

// One row per entry of the registry's merged list, in its order.
std::vector<DeviceRowModel> deviceRows(
    const discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID);
DeviceRowModel deviceRow(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID);

// The first listed manual entry whose id is the selected one; a browsed device of that id
// is passed over.
std::optional<discovery::DiscoveredService> selectedManualEntry(
    const std::vector<discovery::DiscoveredService>& devices, const std::optional<std::string>& selectedDeviceID);
// Removes that entry, looked up in the registry's list at this moment; tells whether one was.
bool removeSelectedManualEntry(
    discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID);

// The time of day in the user's locale (short time style).
std::string timeOfDayText(std::chrono::system_clock::time_point time);

} // namespace appui
