#pragma once

#include "discovery/DiscoveredService.h"
#include "platform/runtime/CharacterClasses.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unicode/uversion.h>
#include <vector>

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace discovery {
class MDNSServiceDiscovery;
}

namespace appui {

enum class StatusMark { none, pending, success, failure };

// The time of day in the user's locale (short time style). The formatter is costly to make:
// one serves every row of a list.
class TimeOfDayFormat {
public:
    TimeOfDayFormat();
    ~TimeOfDayFormat();
    TimeOfDayFormat(const TimeOfDayFormat&) = delete;
    TimeOfDayFormat& operator=(const TimeOfDayFormat&) = delete;

    std::string text(std::chrono::system_clock::time_point time) const;

private:
    std::unique_ptr<icu::DateFormat> format_;
};

// Everything one row of the device list shows, derived from the registry at each rendering.
struct DeviceRowModel {
    discovery::DiscoveredService service;
    bool selected = false;
    StatusMark statusMark = StatusMark::none;
    std::string title;
    std::string time;
    std::string addressLine;
    std::optional<std::string> endpointLine;

    // Whether two models draw the same row (the record's hidden fields aside).
    bool showsSameAs(const DeviceRowModel& other) const;
};

// Whether every field of two records is equal (records compare by id alone otherwise).
bool sameRecord(const discovery::DiscoveredService& a, const discovery::DiscoveredService& b);

// One row per entry of the registry's merged list, in its order.
std::vector<DeviceRowModel> deviceRows(
    const discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID);
DeviceRowModel deviceRow(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID);
// `previous`, the row's values from the last rendering, lends its time text when the
// discovery time is the same: formatting is the costly part of a row.
DeviceRowModel deviceRow(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID, const TimeOfDayFormat& timeFormat,
    const DeviceRowModel* previous = nullptr);
// Whether `previous` is already what deviceRow would make of the record now. Between two
// renderings of a long list most rows are unchanged, and this tells so without building
// and copying a model for each.
bool rowIsCurrent(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID, const DeviceRowModel& previous);

// One step that turns a keyed list into another: `count` entries removed at `position`, or
// `count` entries inserted at `position`, taken from the new list starting at `source`.
struct ListEdit {
    enum class Kind { remove, insert };
    Kind kind;
    std::size_t position;
    std::size_t count;
    std::size_t source = 0;
    bool operator==(const ListEdit&) const = default;
};

// The edits, applied in order, that turn `oldKeys` into `newKeys` while keeping as many
// entries in place as can be: removals first, back to front, then insertions front to back.
// An entry that changes place is removed and inserted again. Keys may repeat.
std::vector<ListEdit> listEdits(const std::vector<std::string>& oldKeys, const std::vector<std::string>& newKeys);

// The first listed manual entry whose id is the selected one; a browsed device of that id
// is passed over.
std::optional<discovery::DiscoveredService> selectedManualEntry(
    const std::vector<discovery::DiscoveredService>& devices, const std::optional<std::string>& selectedDeviceID);
// Removes that entry, looked up in the registry's list at this moment; tells whether one was.
bool removeSelectedManualEntry(
    discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID);

// A text that came from a device, made fit for one line of a row: control characters and
// line or paragraph separators become U+FFFD, explicit bidirectional controls (embeddings,
// overrides, isolates) are dropped so the text cannot reach beyond itself, a character keeps
// at most `maximumMarksPerCharacter` combining marks, bytes that are not UTF-8 become U+FFFD,
// and a text longer than `maximumDisplayCodePoints` is cut there and ends in "…".
struct OneLineText {
    static constexpr std::size_t maximumDisplayCodePoints = 128;
    static constexpr std::size_t maximumMarksPerCharacter = platform::maximumMarksPerCharacter;
};
std::string oneLineText(std::string_view text);
// The same, set apart from the text around it for the bidirectional algorithm (first strong
// isolate ... pop directional isolate): a right-to-left name cannot reorder what stands
// beside it.
std::string isolatedOneLineText(std::string_view text);

// The time of day in the user's locale (short time style).
std::string timeOfDayText(std::chrono::system_clock::time_point time);

} // namespace appui
