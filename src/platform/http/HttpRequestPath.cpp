/*
 * Turns HTTP request targets into values for routing. requestAuthority returns the host part of an
 * absolute-form target. requestPath reduces any target to a percent-decoded path with dot segments
 * resolved, or to an empty string when the target has no path or a bad escape. routeMatches
 * compares a route and a path segment by segment, ignoring ASCII case, with "*" as a wildcard
 * segment.
 */
#include "platform/http/HttpServer.h"

#include <boost/beast/core/string.hpp>

#include <optional>

namespace platform {

namespace {

namespace beast = boost::beast;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; a malformed escape makes the whole target unparseable.
std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two hex digits must follow the '%'. For "a%4" (size 3) at i = 1, i + 2 = 3 is not inside
        // the text, so decoding fails.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For "%2F": 2 * 16 + 15 = 47, which is '/'.
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && beast::iequals(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> splitNonEmpty(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Using <= lets the text after the last slash form a part; empty parts from leading, doubled
    // or trailing slashes are skipped, so "/a//b/" gives ["a", "b"].
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

std::optional<std::string_view> requestAuthority(std::string_view target)
{
    for (std::string_view scheme : { "http://", "https://" }) {
        if (startsWithIgnoringAsciiCase(target, scheme)) {
            auto rest = target.substr(scheme.size());
            return rest.substr(0, rest.find_first_of("/?#"));
        }
    }
    return std::nullopt;
}

std::string requestPath(std::string_view target)
{
    // Absolute form ("http://host/path"): only the path counts.
    for (std::string_view scheme : { "http://", "https://" }) {
        if (startsWithIgnoringAsciiCase(target, scheme)) {
            auto rest = target.substr(scheme.size());
            auto slash = rest.find_first_of("/?#");
            target
                = (slash == std::string_view::npos || rest[slash] != '/') ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    // Authority form (CONNECT host:port) and asterisk form (OPTIONS *) have no path.
    if (target.empty() || target.front() != '/')
        return {};
    // Query and fragment are cut off before decoding, so an encoded "%3F" stays part of the path.
    target = target.substr(0, target.find_first_of("?#"));

    // Segments are decoded one by one before the dot segments are resolved, so an encoded
    // "%2e%2e" is resolved like "..", while an encoded "/" stays inside its segment.
    std::vector<std::string> segments;
    bool trailingSlash = false;
    // Empty segments are kept as segments, so "/a//b" stays "/a//b" and "/a/" ends in an empty
    // segment, which gives its trailing slash.
    std::string_view rest = target.substr(1);
    std::size_t start = 0;
    while (true) {
        auto end = rest.find('/', start);
        bool last = end == std::string_view::npos;
        auto decoded = percentDecoded(rest.substr(start, last ? std::string_view::npos : end - start));
        if (!decoded)
            return {};
        if (*decoded == ".") {
            trailingSlash = last;
        } else if (*decoded == "..") {
            if (!segments.empty())
                segments.pop_back();
            trailingSlash = last;
        } else {
            segments.push_back(std::move(*decoded));
            trailingSlash = false;
        }
        if (last)
            break;
        start = end + 1;
    }

    std::string path;
    for (const auto& segment : segments)
        path += "/" + segment;
    // "/a/.." leaves no segments and gives "/"; "/a/b/.." leaves [a] with a trailing slash and
    // gives "/a/".
    if (path.empty() || trailingSlash)
        path += "/";
    return path;
}

bool routeMatches(std::string_view route, std::string_view path)
{
    auto routeParts = splitNonEmpty(route);
    auto pathParts = splitNonEmpty(path);
    for (std::size_t i = 0; i < routeParts.size(); ++i) {
        if (routeParts[i] == "*") {
            if (i + 1 == routeParts.size())
                return true;
            if (i >= pathParts.size())
                return false;
            continue;
        }
        if (i >= pathParts.size() || !beast::iequals(routeParts[i], pathParts[i]))
            return false;
    }
    // Without a final "*", a path with more or fewer segments than the route does not match.
    return routeParts.size() == pathParts.size();
}

} // namespace platform
