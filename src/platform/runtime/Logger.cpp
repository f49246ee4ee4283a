#include "platform/runtime/Logger.h"

#include "platform/runtime/CharacterClasses.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace platform {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Characters that change how a terminal or an editor shows the rest of a line, or hide in
// it: C0 and C1 controls (0x9B alone is a CSI), DEL, the Unicode line and paragraph
// separators, and every invisible character (the bidirectional embeddings, overrides,
// isolates and marks that reorder what follows them, zero-width spaces and joiners, the
// byte-order mark, variation selectors, tag characters, fillers).
bool breaksOrHides(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isInvisible(c);
}

// The text and emoji presentation selectors: after an emoji they choose how it is drawn, as in
// the warning sign the log lines begin with.
bool isPresentationSelector(char32_t c)
{
    return c == 0xFE0E || c == 0xFE0F;
}

// Decides along one line, code point by code point, which are written escaped: those that
// break or hide (but one presentation selector right after an emoji), and combining marks
// beyond the bound of their character, which would pile up over the lines around it.
class EscapeRule {
public:
    bool escapes(char32_t c)
    {
        if (breaksOrHides(c)) {
            const bool kept = emojiBefore_ && isPresentationSelector(c);
            emojiBefore_ = false;
            if (!kept)
                marks_.restart(); // a mark after the escape sits on its last letter
            return !kept;
        }
        const auto kind = marks_.next(c);
        emojiBefore_ = kind == MarkBound::Kind::character && u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI);
        return kind == MarkBound::Kind::excessMark;
    }
    // A byte that is not UTF-8, written as its escape.
    void escapedByte()
    {
        emojiBefore_ = false;
        marks_.restart();
    }

private:
    MarkBound marks_;
    bool emojiBefore_ = false;
};

// The code point of the UTF-8 sequence at the start of `text` and its length, or nothing
// when the bytes there are not well-formed (overlong, surrogate, out of range, cut short).
std::optional<std::pair<char32_t, std::size_t>> decodeUTF8(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return std::pair { char32_t(lead), std::size_t(1) };
    std::size_t length;
    char32_t c, minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return std::nullopt;
    return std::pair { c, length };
}

void appendByteEscape(std::string& out, unsigned char b)
{
    out += "\\x";
    out.push_back(hexDigits[b >> 4]);
    out.push_back(hexDigits[b & 0xf]);
}

// \uXXXX, or \UXXXXXXXX past the Basic Multilingual Plane (a tag character, say).
void appendCodePointEscape(std::string& out, char32_t c)
{
    const bool wide = c > 0xFFFF;
    out += wide ? "\\U" : "\\u";
    for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
        out.push_back(hexDigits[(c >> shift) & 0xf]);
}

bool needsEscaping(std::string_view text)
{
    EscapeRule rule;
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = decodeUTF8(text.substr(i));
        if (!decoded || rule.escapes(decoded->first))
            return true;
        i += decoded->second;
    }
    return false;
}

} // namespace

std::string peerText(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    // A character that the bound falls into is left out whole. Where the bytes are not UTF-8
    // the cut stays at the bound: escaping shows them as they are.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t start = limit;
    for (int i = 0; i < 3 && start > 0 && (byte(start) & 0xC0) == 0x80; ++i)
        --start;
    const std::size_t kept = start < limit && byte(start) >= 0xC0 ? start : limit;
    std::string out(text.substr(0, kept));
    out += "…[+";
    out += std::to_string(text.size() - kept);
    out += " bytes]";
    return out;
}

// Lines carry texts from the network (device names, request paths): a control character in
// them must not start a new line or drive the terminal, and an invisible one must not hide
// what the line says, so each is written escaped. Bytes that are not UTF-8 are escaped one by
// one, so a lone 0x9B cannot act as a CSI either.
std::string escapedLine(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    EscapeRule rule;
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = decodeUTF8(text.substr(i));
        if (!decoded) {
            appendByteEscape(out, static_cast<unsigned char>(text[i]));
            rule.escapedByte();
            ++i;
            continue;
        }
        auto [c, length] = *decoded;
        if (!rule.escapes(c))
            out.append(text.substr(i, length));
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x80)
            appendByteEscape(out, static_cast<unsigned char>(c));
        else
            appendCodePointEscape(out, c);
        i += length;
    }
    return out;
}

void Logger::line(std::string_view text)
{
    // Cut and escaped before the lock, so that a long line costs no other thread a wait.
    std::string cut;
    if (text.size() > lineLimit) {
        cut = peerText(text, lineLimit);
        text = cut;
    }
    std::string escaped;
    if (needsEscaping(text)) {
        escaped = escapedLine(text);
        text = escaped;
    }
    std::lock_guard lock(mutex_);
    writeLine(text);
}

void StdoutLogger::writeLine(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Logger& standardLogger()
{
    static StdoutLogger logger;
    return logger;
}

} // namespace platform
