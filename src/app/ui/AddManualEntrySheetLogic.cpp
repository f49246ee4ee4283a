/*
 * Trims and parses the manual-entry sheet's text, walking UTF-8 with ICU's macros, and decides
 * whether the form can be submitted. trimmedWhitespace strips tabs and space separators from both
 * ends. parsedPort builds on it to read a signed decimal and keep only 1...65535.
 * AddManualEntryFields uses both, and passes the trimmed host and parsed port to the registry.
 */
#include "app/ui/AddManualEntrySheetLogic.h"

#include "discovery/MDNSServiceDiscovery.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace appui {

namespace {

bool isTrimmedCharacter(UChar32 c)
{
    // Tab is listed on its own because its general category is control, not Zs; line feed and
    // carriage return are not trimmed.
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

// Byte offset just past the code point that ends before `end`, walking back.
std::int32_t previousCodePointStart(std::string_view text, std::int32_t end, UChar32& c)
{
    // U8_PREV moves i back to where the previous code point starts, never below 0, and sets c
    // negative for an ill-formed sequence.
    std::int32_t i = end;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, i, c);
    return i;
}

} // namespace

std::string trimmedWhitespace(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // An ill-formed byte sequence gives c < 0 and stops the scan, so broken UTF-8 at an edge
        // is kept as it is.
        if (c < 0 || !isTrimmedCharacter(c))
            break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        UChar32 c;
        std::int32_t start = previousCodePointStart(text, end, c);
        if (c < 0 || !isTrimmedCharacter(c))
            break;
        end = start;
    }
    // The back loop never passes begin, so the length is never negative. Example: "\t 80 " becomes
    // "80", and text made only of spaces becomes "".
    return std::string(text.substr(std::size_t(begin), std::size_t(end - begin)));
}

std::optional<std::int64_t> parsedPort(std::string_view portText)
{
    std::string text = trimmedWhitespace(portText);
    std::string_view digits = text;
    if (digits.empty())
        return std::nullopt;
    bool negative = false;
    // The sign is dropped from the view; a lone "+" or "-" has no digits and is rejected.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty())
            return std::nullopt;
    }
    std::int64_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        int digit = ch - '0';
        // Accumulated negatively for "-", so the whole signed range is reachable.
        if (negative) {
            // These checks keep value * 10 ± digit inside int64, so a run of twenty nines returns
            // none instead of wrapping.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
    }
    // Example: "+443" gives 443 and "08080" gives 8080, while "0", "-80" and "70000" parse but
    // fall outside the range and give none.
    if (value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

bool AddManualEntryFields::isValid() const
{
    // Only emptiness is checked on the host; any non-empty trimmed text counts as a hostname.
    return !trimmedWhitespace(hostname).empty() && parsedPort().has_value();
}

bool AddManualEntryFields::addEntry(
    discovery::MDNSServiceDiscovery& registry, const std::function<void(bool)>& setPresented) const
{
    // Checks again rather than relying on isValid, so a call with bad fields returns false and
    // touches neither the registry nor setPresented.
    std::string host = trimmedWhitespace(hostname);
    auto port = parsedPort();
    if (!port || host.empty())
        return false;
    // The trimmed host fills both of the first two arguments.
    registry.addManualEntry(host, host, *port, proto);
    setPresented(false);
    return true;
}

} // namespace appui
