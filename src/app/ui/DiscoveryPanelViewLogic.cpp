/*
 * Turns the discovery registry into what the device panel shows, and works out how to change one
 * keyed list into another. deviceRows calls deviceRow for each entry of the registry's list.
 * deviceRow reads the probe status, the probed name and the probed address kept under the record's
 * id. rowIsCurrent makes the same checks against a row built earlier, so a caller can skip
 * rebuilding it. listEdits pairs old keys with new ones and keeps the longest run already in
 * order. oneLineText cleans text that came from a device before it is shown.
 */
#include "app/ui/DiscoveryPanelViewLogic.h"

#include "discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/CharacterClasses.h"

#include <unicode/datefmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

namespace appui {

namespace {

// An id with no entry in the table has no mark; the return after the switch covers a kind outside
// the three listed.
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

// The probed name, or the record's own.
const std::string& titleFor(
    const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service)
{
    // The result refers either into the registry's name map or to the record itself, so it holds
    // only while both stay unchanged; deviceRow copies it into the model.
    const auto name = registry.deviceNames().find(service.id);
    return name != registry.deviceNames().end() ? name->second : service.name;
}

// Null when the id has no probed address; a pointer rather than a copy lets rowIsCurrent compare
// in place.
const std::string* probedAddress(const discovery::MDNSServiceDiscovery& registry, const std::string& id)
{
    const auto found = registry.deviceAddresses().find(id);
    return found != registry.deviceAddresses().end() ? &found->second : nullptr;
}

// Preference runs probed address, then the manual entry's label, then the service type.
std::string addressLineFor(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service)
{
    if (const auto* address = probedAddress(registry, service.id))
        return *address;
    if (auto label = service.manualAddressLabel())
        return *label;
    return service.type;
}

// An empty selection matches no id.
bool isSelected(const std::optional<std::string>& selectedDeviceID, const std::string& id)
{
    return selectedDeviceID && *selectedDeviceID == id;
}

} // namespace

TimeOfDayFormat::TimeOfDayFormat()
    : format_(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort))
{
}

TimeOfDayFormat::~TimeOfDayFormat() = default;

// With no formatter the text is empty rather than a failure.
std::string TimeOfDayFormat::text(std::chrono::system_clock::time_point time) const
{
    if (!format_)
        return {};
    // UDate counts milliseconds since the epoch as a double: a time 1.5 seconds after the epoch
    // becomes 1500.0.
    auto millis = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(time.time_since_epoch());
    icu::UnicodeString text;
    format_->format(static_cast<UDate>(millis.count()), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool DeviceRowModel::showsSameAs(const DeviceRowModel& other) const
{
    return service.id == other.service.id && selected == other.selected && statusMark == other.statusMark
        && title == other.title && time == other.time && addressLine == other.addressLine
        && endpointLine == other.endpointLine;
}

bool sameRecord(const discovery::DiscoveredService& a, const discovery::DiscoveredService& b)
{
    return a.id == b.id && a.name == b.name && a.type == b.type && a.endpoint == b.endpoint
        && a.txtRecord == b.txtRecord && a.discoveredAt == b.discoveredAt && a.source == b.source;
}

DeviceRowModel deviceRow(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID)
{
    // Makes a new formatter for each call; callers building many rows pass a shared one to the
    // other overload.
    TimeOfDayFormat timeFormat;
    return deviceRow(registry, service, selectedDeviceID, timeFormat);
}

DeviceRowModel deviceRow(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID, const TimeOfDayFormat& timeFormat,
    const DeviceRowModel* previous)
{
    // Only the discovery time decides whether the earlier text is reused; a change of locale in
    // between is not seen.
    bool sameTime = previous && previous->service.discoveredAt == service.discoveredAt;
    return DeviceRowModel {
        .service = service,
        .selected = isSelected(selectedDeviceID, service.id),
        .statusMark = statusMarkFor(registry.deviceProbeStatuses(), service.id),
        .title = titleFor(registry, service),
        .time = sameTime ? previous->time : timeFormat.text(service.discoveredAt),
        .addressLine = addressLineFor(registry, service),
        .endpointLine = service.endpointDisplayName(),
    };
}

bool rowIsCurrent(const discovery::MDNSServiceDiscovery& registry, const discovery::DiscoveredService& service,
    const std::optional<std::string>& selectedDeviceID, const DeviceRowModel& previous)
{
    if (!sameRecord(previous.service, service))
        return false; // the time and the endpoint line follow the record
    if (isSelected(selectedDeviceID, service.id) != previous.selected
        || statusMarkFor(registry.deviceProbeStatuses(), service.id) != previous.statusMark
        || titleFor(registry, service) != previous.title)
        return false;
    // A probed address is compared where it stands, without a copy.
    if (const auto* address = probedAddress(registry, service.id))
        return *address == previous.addressLine;
    // The probed address is absent here, so this compares the manual label or the service type.
    return addressLineFor(registry, service) == previous.addressLine;
}

std::vector<DeviceRowModel> deviceRows(
    const discovery::MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID)
{
    // One formatter serves every row; no earlier rows are passed, so each time is formatted.
    TimeOfDayFormat timeFormat;
    std::vector<DeviceRowModel> rows;
    for (const auto& service : registry.allDevices())
        rows.push_back(deviceRow(registry, service, selectedDeviceID, timeFormat));
    return rows;
}

namespace {

// Positions (into `targets`) of one longest strictly increasing run of values, in order.
std::vector<std::size_t> longestIncreasingRun(const std::vector<std::size_t>& targets)
{
    // tails[k] holds the position of the smallest value that ends a run of length k+1, and
    // previous links each position to the one before it in its run. For targets {2,0,1,3}, tails
    // goes [0], [1], [1,2], [1,2,3], and walking back from 3 gives positions 1,2,3 (values 0,1,3).
    std::vector<std::size_t> tails; // index into targets of the smallest tail of each length
    std::vector<std::size_t> previous(targets.size(), SIZE_MAX);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // A strict comparison makes an equal value replace a tail rather than extend it, so the
        // run is strictly increasing.
        auto at = std::lower_bound(tails.begin(), tails.end(), targets[i],
            [&](std::size_t index, std::size_t value) { return targets[index] < value; });
        if (at != tails.begin())
            previous[i] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<std::size_t> run;
    // SIZE_MAX marks a run's first element; empty targets give an empty run.
    for (auto i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = previous[i])
        run.push_back(i);
    std::reverse(run.begin(), run.end());
    return run;
}

} // namespace

std::vector<ListEdit> listEdits(const std::vector<std::string>& oldKeys, const std::vector<std::string>& newKeys)
{
    // Pair each old entry with the next unclaimed new entry of its key.
    std::unordered_map<std::string_view, std::deque<std::size_t>> newPlaces;
    // A queue per key hands out repeated keys' new positions in order, so the n-th old "a" pairs
    // with the n-th new "a".
    for (std::size_t j = 0; j < newKeys.size(); ++j)
        newPlaces[newKeys[j]].push_back(j);
    std::vector<std::size_t> pairedOld, targets;
    for (std::size_t i = 0; i < oldKeys.size(); ++i) {
        auto found = newPlaces.find(oldKeys[i]);
        // An old entry whose key has no unclaimed new place stays unpaired and is removed below.
        if (found == newPlaces.end() || found->second.empty())
            continue;
        pairedOld.push_back(i);
        targets.push_back(found->second.front());
        found->second.pop_front();
    }
    // The entries that stay are the longest run already in the new order.
    std::vector<bool> keepOld(oldKeys.size(), false), keptNew(newKeys.size(), false);
    for (auto k : longestIncreasingRun(targets)) {
        keepOld[pairedOld[k]] = true;
        keptNew[targets[k]] = true;
    }

    std::vector<ListEdit> edits;
    // Removing back to front keeps the positions of the ranges still to remove valid. For old
    // [a,b,c,d] keeping a and d, this gives one removal at 1 of count 2.
    for (std::size_t end = oldKeys.size(); end > 0;) {
        if (keepOld[end - 1]) {
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && !keepOld[start - 1])
            --start;
        edits.push_back({ ListEdit::Kind::remove, start, end - start });
        end = start;
    }
    // Continuing that example with new [x,a,y,d]: x is inserted at 0 from source 0, and y at 2
    // from source 2.
    for (std::size_t j = 0; j < newKeys.size();) {
        if (keptNew[j]) {
            ++j;
            continue;
        }
        std::size_t start = j;
        while (j < newKeys.size() && !keptNew[j])
            ++j;
        // Every entry before `start` is in place by now, so its position is its new index.
        edits.push_back({ ListEdit::Kind::insert, start, j - start, start });
    }
    return edits;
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
    // The entry is returned by value, so its id stays valid while removeManualEntry changes the
    // registry's list.
    auto entry = selectedManualEntry(registry.allDevices(), selectedDeviceID);
    if (!entry)
        return false;
    registry.removeManualEntry(entry->id);
    return true;
}

namespace {

bool breaksTheLine(UChar32 c)
{
    // The control category covers the C0 and C1 controls, tab and newline among them.
    const auto category = u_charType(c);
    return category == U_CONTROL_CHAR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

bool isExplicitBidiControl(UChar32 c)
{
    // LRE RLE PDF LRO RLO, and LRI RLI FSI PDI.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendUTF8(std::string& out, UChar32 c)
{
    // U8_APPEND reports failure for a surrogate or a value above U+10FFFF; such a character is
    // dropped rather than written.
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, c, failed);
    if (!failed)
        out.append(bytes, std::size_t(length));
}

} // namespace

std::string oneLineText(std::string_view text)
{
    constexpr UChar32 replacement = 0xFFFD;
    std::string out;
    // Four bytes is the longest UTF-8 form of a code point, and the input's own size bounds the
    // output before the ellipsis.
    out.reserve(std::min(text.size(), OneLineText::maximumDisplayCodePoints * 4));
    std::size_t kept = 0;
    platform::MarkBound marks;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's UTF-8 macros take 32-bit lengths, so any bytes past INT32_MAX are not read.
    const auto length = std::int32_t(std::min<std::size_t>(text.size(), INT32_MAX));
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // On a malformed sequence U8_NEXT moves past it and gives a negative value.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            c = replacement;
        if (isExplicitBidiControl(c))
            continue;
        const auto kind = marks.next(char32_t(c));
        // Marks beyond the bound would only pile up over the lines around this one.
        if (kind == platform::MarkBound::Kind::excessMark)
            continue;
        // Cut before a character, never between one and its marks.
        if (kind == platform::MarkBound::Kind::character && kept == OneLineText::maximumDisplayCodePoints) {
            out += "…";
            return out;
        }
        // Controls are replaced only after the length check, so each one counts as a character
        // toward the limit.
        if (breaksTheLine(c))
            c = replacement;
        appendUTF8(out, c);
        ++kept;
    }
    return out;
}

std::string isolatedOneLineText(std::string_view text)
{
    // U+2068 and U+2069 are first strong isolate and pop directional isolate; oneLineText has
    // already dropped any that the text itself held, so they pair.
    return "\u2068" + oneLineText(text) + "\u2069";
}

std::string timeOfDayText(std::chrono::system_clock::time_point time)
{
    // Builds a formatter on every call; many rows should share one TimeOfDayFormat.
    return TimeOfDayFormat().text(time);
}

} // namespace appui
