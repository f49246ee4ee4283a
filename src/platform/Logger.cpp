#include "platform/Logger.h"

#include <cstdio>

namespace platform {

namespace {
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}
} // namespace

// Lines carry texts from the network (device names, request paths): a control character in
// them must not start a new line or drive the terminal, so it is written escaped.
std::string escapedLine(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (!isControl(c)) {
            out.push_back(char(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

void Logger::line(std::string_view text)
{
    bool clean = true;
    for (unsigned char c : text)
        clean = clean && !isControl(c);
    std::lock_guard lock(mutex_);
    if (clean)
        writeLine(text);
    else
        writeLine(escapedLine(text));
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
