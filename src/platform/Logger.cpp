#include "platform/Logger.h"

#include <cstdio>

namespace platform {

void Logger::line(std::string_view text)
{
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
