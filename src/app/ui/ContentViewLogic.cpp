/*
 * Turns a window's device selection into what the workspace page receives: a manage.html address
 * carrying the percent-encoded device id, and a JSON record of the device. Both fall back when
 * nothing is selected or the status table marks the selected device's probe as failed. The address
 * then becomes the bare server URL, and the record becomes none.
 */
#include "app/ui/ContentViewLogic.h"

#include <chrono>
#include <string_view>

namespace appui {

namespace {

bool isUnreservedInComponent(unsigned char c)
{
    // Plain ASCII ranges are used, so the result does not depend on the C locale the way isalnum
    // would.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos;
}

} // namespace

std::string percentEncodedQueryComponent(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreservedInComponent(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // Example: a space becomes "%20", "a&b" becomes "a%26b", and the UTF-8 bytes of "é"
            // become "%C3%A9".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

nlohmann::json pageDeviceData(const discovery::DiscoveredService& service)
{
    auto manual = service.source.asManual();
    nlohmann::json record = nlohmann::json::object();
    record["id"] = service.id;
    record["name"] = service.name;
    // manualHost and manualPort are null for services whose source is not manual.
    record["isManual"] = manual != nullptr;
    record["manualHost"] = manual ? nlohmann::json(manual->host) : nlohmann::json(nullptr);
    record["manualPort"] = manual ? nlohmann::json(manual->port) : nlohmann::json(nullptr);
    record["type"] = service.type;
    // Starts as an empty object, so the key is present even when the service has no TXT entries.
    record["txtRecord"] = nlohmann::json::object();
    for (const auto& [key, value] : service.txtRecord)
        record["txtRecord"][key] = value;
    // Seconds since the clock's epoch, with a fractional part; for example, 2500 ms gives 2.5.
    record["discoveredAt"] = std::chrono::duration<double>(service.discoveredAt.time_since_epoch()).count();
    return record;
}

std::optional<std::string> ContentViewSelection::selectedDeviceID() const
{
    if (!selectedService_)
        return std::nullopt;
    return selectedService_->id;
}

bool ContentViewSelection::selectedDeviceProbeFailed(const discovery::MDNSServiceDiscovery::StatusTable& statuses) const
{
    if (!selectedService_)
        return false;
    auto found = statuses.find(selectedService_->id);
    // A device absent from the table counts as not failed, so a selection that has not been probed
    // yet still opens manage.html.
    return found != statuses.end() && found->second.kind() == discovery::DeviceProbeStatus::Kind::failure;
}

std::string ContentViewSelection::workspaceURL(
    const std::string& serverURL, const discovery::MDNSServiceDiscovery::StatusTable& statuses) const
{
    if (!selectedService_ || selectedDeviceProbeFailed(statuses))
        return serverURL;
    // Example: the id "a b" appends "/manage.html?id=a%20b" to the server URL.
    return serverURL + "/manage.html?id=" + percentEncodedQueryComponent(selectedService_->id);
}

std::optional<nlohmann::json> ContentViewSelection::selectedDeviceData(
    const discovery::MDNSServiceDiscovery::StatusTable& statuses) const
{
    if (!selectedService_ || selectedDeviceProbeFailed(statuses))
        return std::nullopt;
    // Built from the copy taken in select, not from the registry's current entry for that id.
    return pageDeviceData(*selectedService_);
}

} // namespace appui
