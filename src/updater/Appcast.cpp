#include "updater/Appcast.h"

#include "updater/UpdateError.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace updater {

namespace {

constexpr const char* sparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

std::string trimmed(std::string_view text)
{
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// Feeds may bind the Sparkle namespace to any prefix; "sparkle" is what nearly all use and
// what we fall back to when the feed forgot to declare it.
std::string sparklePrefix(pugi::xml_node node)
{
    for (; node; node = node.parent()) {
        for (auto attribute : node.attributes()) {
            std::string_view name = attribute.name();
            if (name.starts_with("xmlns:") && std::string_view(attribute.value()) == sparkleNamespace)
                return std::string(name.substr(6));
        }
    }
    return "sparkle";
}

// Only secure web addresses may reach the dialog's link: anything else (plain http, file:,
// javascript:, custom schemes) in a feed would have the desktop open something that is not
// the maker's download page. A real address is printable ASCII (anything else comes
// percent-encoded); one with other characters (a right-to-left override that shows the end
// of a program's name as a document's, among others) is no address we show.
std::string secureWebAddressOrEmpty(std::string_view text)
{
    auto address = trimmed(text);
    std::string lower(address);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    bool secure = lower.starts_with("https://")
        && std::all_of(address.begin(), address.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    return secure ? address : std::string();
}

// A field longer than any real feed's is refused with the feed: the text would otherwise go
// on to the dialog, where shaping a few hundred kilobytes holds the window for minutes.
std::string boundedField(std::string text, std::size_t maximumBytes, const char* what)
{
    if (text.size() > maximumBytes)
        throw UpdateError(
            std::string("The update feed has a ") + what + " longer than " + std::to_string(maximumBytes) + " bytes");
    return text;
}

AppcastItem readItem(pugi::xml_node item)
{
    auto prefix = sparklePrefix(item) + ":";
    auto enclosure = item.child("enclosure");
    auto pick = [&](const std::string& name) {
        auto fromEnclosure = trimmed(enclosure.attribute(name.c_str()).value());
        return fromEnclosure.empty() ? trimmed(item.child(name.c_str()).text().get()) : fromEnclosure;
    };
    auto link = [](std::string_view text) {
        return secureWebAddressOrEmpty(boundedField(trimmed(text), AppcastItem::maximumLinkBytes, "link"));
    };
    AppcastItem result;
    result.version = boundedField(pick(prefix + "version"), AppcastItem::maximumVersionBytes, "version");
    result.shortVersion
        = boundedField(pick(prefix + "shortVersionString"), AppcastItem::maximumVersionBytes, "version");
    result.downloadPage = link(item.child("link").text().get());
    if (result.downloadPage.empty())
        result.downloadPage = link(enclosure.attribute("url").value());
    return result;
}

enum class PartType { number, period, string };

struct VersionPart {
    PartType type;
    std::string_view text;
};

PartType typeOf(char c)
{
    if (std::isdigit(static_cast<unsigned char>(c)))
        return PartType::number;
    if (c == '.')
        return PartType::period;
    return PartType::string;
}

bool isSeparator(char c)
{
    auto u = static_cast<unsigned char>(c);
    return std::isspace(u) || (std::ispunct(u) && c != '.');
}

std::vector<VersionPart> splitVersion(std::string_view version)
{
    std::vector<VersionPart> parts;
    std::size_t i = 0;
    while (i < version.size()) {
        if (isSeparator(version[i])) {
            ++i;
            continue;
        }
        auto type = typeOf(version[i]);
        std::size_t end = i + 1;
        // Periods stand alone; digits and letters gather into runs.
        while (type != PartType::period && end < version.size() && !isSeparator(version[end])
            && typeOf(version[end]) == type)
            ++end;
        parts.push_back({ type, version.substr(i, end - i) });
        i = end;
    }
    return parts;
}

int compareNumbers(std::string_view a, std::string_view b)
{
    auto stripZeros = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0')
            s.remove_prefix(1);
        return s;
    };
    a = stripZeros(a);
    b = stripZeros(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int comparePart(const VersionPart& a, const VersionPart& b)
{
    if (a.type == b.type) {
        if (a.type == PartType::number)
            return compareNumbers(a.text, b.text);
        int c = a.text.compare(b.text);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // A letter part marks a pre-release, so anything else is newer than it; a number
    // against a period means the other version simply has more components.
    if (b.type == PartType::string)
        return 1;
    if (a.type == PartType::string)
        return -1;
    return a.type == PartType::number ? 1 : -1;
}

} // namespace

int compareVersions(std::string_view a, std::string_view b)
{
    auto partsA = splitVersion(a);
    auto partsB = splitVersion(b);
    auto common = std::min(partsA.size(), partsB.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int c = comparePart(partsA[i], partsB[i]); c != 0)
            return c;
    }
    if (partsA.size() == partsB.size())
        return 0;
    // The longer one is newer ("1.0.1" > "1.0") unless its extra part is a pre-release tag
    // ("1.0b1" < "1.0").
    bool aLonger = partsA.size() > partsB.size();
    const auto& extra = aLonger ? partsA[common] : partsB[common];
    bool longerIsNewer = extra.type != PartType::string;
    return (aLonger == longerIsNewer) ? 1 : -1;
}

AppcastItem newestAppcastItem(std::string_view feed)
{
    pugi::xml_document document;
    auto parsed = document.load_buffer(feed.data(), feed.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed)
        throw UpdateError("The update feed is not valid XML: " + std::string(parsed.description()) + " at offset "
            + std::to_string(parsed.offset));
    std::optional<AppcastItem> newest;
    for (auto item : document.child("rss").child("channel").children("item")) {
        auto candidate = readItem(item);
        if (candidate.comparableVersion().empty())
            continue;
        if (!newest || compareVersions(candidate.comparableVersion(), newest->comparableVersion()) > 0)
            newest = std::move(candidate);
    }
    if (!newest)
        throw UpdateError("The update feed lists no version");
    return *newest;
}

} // namespace updater
