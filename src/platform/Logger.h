#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Progress output is read by people and by scripts that follow a device's road through
// the system, so every line must arrive whole, in order, and at once, even when several
// threads report at the same moment.
class Logger {
public:
    virtual ~Logger() = default;
    void line(std::string_view text);

protected:
    virtual void writeLine(std::string_view text) = 0;

private:
    std::mutex mutex_;
};

// The text with every control character (a line break included), every line separator and
// bidirectional control written as an escape (\n, \x1b, \u0085, \u202e), and
// every byte that is not part of well-formed UTF-8 as \xNN.
std::string escapedLine(std::string_view text);

// Writes to standard output and flushes after every line.
class StdoutLogger final : public Logger {
protected:
    void writeLine(std::string_view text) override;
};

// The process's standard-output logger, shared by every object that is given no other.
Logger& standardLogger();

} // namespace platform
