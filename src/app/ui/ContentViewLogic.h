#pragma once

#include "discovery/DiscoveredService.h"
#include "discovery/MDNSServiceDiscovery.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace appui {

// Percent-encodes every byte outside the set a script's encodeURIComponent keeps (ASCII
// letters, digits and - _ . ! ~ * ' ( )) as "%" and two upper-case hexadecimal digits. A
// value encoded so is one query component: "&", "=", "+" and ";" inside it cannot split it,
// and the page's URLSearchParams gives the text back exactly.
std::string percentEncodedQueryComponent(std::string_view text);

// The eight-key record the workspace page receives for a device; keys that do not apply
// hold null.
nlohmann::json pageDeviceData(const discovery::DiscoveredService& service);

// One window's selection and what the workspace shows for it. The probe status is read
// live from the registry's table; the record comes from the copy taken at selection.
class ContentViewSelection {
public:
    const std::optional<discovery::DiscoveredService>& selectedService() const noexcept { return selectedService_; }
    std::optional<std::string> selectedDeviceID() const;

    bool selectedDeviceProbeFailed(const discovery::MDNSServiceDiscovery::StatusTable& statuses) const;
    // serverURL + "/manage.html?id=" + the encoded id, or serverURL itself.
    std::string workspaceURL(
        const std::string& serverURL, const discovery::MDNSServiceDiscovery::StatusTable& statuses) const;
    std::optional<nlohmann::json> selectedDeviceData(
        const discovery::MDNSServiceDiscovery::StatusTable& statuses) const;

    // The panel's onSelectDevice and the web view's onClose.
    void select(const discovery::DiscoveredService& service) { selectedService_ = service; }
    void close() { selectedService_.reset(); }

private:
    std::optional<discovery::DiscoveredService> selectedService_;
};

} // namespace appui
