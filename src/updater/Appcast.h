#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

// The release that an appcast feed offers. `version` is the one compared with the running
// application's; `shortVersion` is the one shown to people (either may be empty, not both).
struct AppcastItem {
    // Far beyond any real feed's ("10.24.3 (4521)", a page address with a query).
    static constexpr std::size_t maximumVersionBytes = 64;
    static constexpr std::size_t maximumLinkBytes = 2048;

    std::string version;
    std::string shortVersion;
    std::string downloadPage; // an https address, or empty when the feed gives none we can show

    const std::string& comparableVersion() const { return version.empty() ? shortVersion : version; }
    const std::string& displayVersion() const { return shortVersion.empty() ? version : shortVersion; }
};

// Reads an appcast feed (RSS 2.0 with the Sparkle namespace) and returns its newest item:
// the one with the highest version, wherever it stands in the feed. The version is taken
// from the enclosure's version attributes or from the item's version elements. Throws
// UpdateError when the text is not XML, lists no versioned item, or has a version or link
// longer than the bounds above.
AppcastItem newestAppcastItem(std::string_view feed);

// Orders version texts the way appcast feeds expect: runs of digits compare as numbers,
// "1.0" < "1.0.1", and a trailing letter part marks a pre-release ("1.0b1" < "1.0").
// Negative, zero or positive, like strcmp.
int compareVersions(std::string_view a, std::string_view b);

} // namespace updater
