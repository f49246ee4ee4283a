#pragma once

#include "discovery/DiscoveredService.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace discovery {
class MDNSServiceDiscovery;
}

namespace appui {

// Removes space separators (Unicode Zs) and U+0009 from both ends; line breaks stay, and
// nothing inside the text is touched.
std::string trimmedWhitespace(std::string_view text);

// A decimal port in 1...65535 after trimming, with an optional leading sign; none otherwise.
std::optional<std::int64_t> parsedPort(std::string_view portText);

// The three edit fields of the manual-entry sheet and what they allow. A fresh value per
// presentation, so nothing typed survives a closed sheet.
struct AddManualEntryFields {
    std::string hostname;
    std::string portText = "65000";
    discovery::TransportProtocol proto = discovery::TransportProtocol::tcp;

    std::optional<std::int64_t> parsedPort() const { return appui::parsedPort(portText); }
    bool isValid() const;

    // Hands a valid entry to the registry and closes the sheet; an invalid one changes
    // nothing. Tells whether the entry was added.
    bool addEntry(discovery::MDNSServiceDiscovery& registry, const std::function<void(bool)>& setPresented) const;
    static void cancel(const std::function<void(bool)>& setPresented) { setPresented(false); }
};

} // namespace appui
