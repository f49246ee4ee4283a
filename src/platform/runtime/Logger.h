#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// How much of one text that a peer supplies (a request path, a Host value, a device name, a
// TXT value, an error text) a log line quotes, in bytes.
inline constexpr std::size_t peerTextLimit = 256;
// How long one line may be before it is cut, in bytes of the text handed in: a bound for
// every line, whatever its parts.
inline constexpr std::size_t lineLimit = 4096;

// `text` whole when it has at most `limit` bytes; otherwise its first `limit` bytes or fewer
// (never half a character) followed by the mark "…[+N bytes]", N being what was left out.
std::string peerText(std::string_view text, std::size_t limit = peerTextLimit);

// Progress output is read by people and by scripts that follow a device's road through
// the system, so every line must arrive whole, in order, and at once, even when several
// threads report at the same moment.
class Logger {
public:
    virtual ~Logger() = default;
    // Writes `text` escaped (see escapedLine) and cut to lineLimit (see peerText).
    void line(std::string_view text);

protected:
    virtual void writeLine(std::string_view text) = 0;

private:
    std::mutex mutex_;
};

// The text with every control character (a line break included), every line or paragraph
// separator and every invisible character (default-ignorable or format: bidirectional
// controls, zero-width spaces and joiners, variation selectors, tag characters) written as an
// escape (\n, \x1b, \u0085, \u202e, \u200d, \U000e0041), but one presentation selector right
// after an emoji ("⚠️"); the combining marks of one character beyond maximumMarksPerCharacter
// escaped as well (\u0301); and every byte that is not part of well-formed UTF-8 as \xNN.
std::string escapedLine(std::string_view text);

// Writes to standard output and flushes after every line.
class StdoutLogger final : public Logger {
protected:
    void writeLine(std::string_view text) override;
};

// The process's standard-output logger, shared by every object that is given no other.
Logger& standardLogger();

} // namespace platform
