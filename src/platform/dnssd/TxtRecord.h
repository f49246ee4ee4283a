#pragma once

#include <map>
#include <string>

namespace platform {

// The key/value pairs of a DNS-SD service's TXT record.
using TxtRecord = std::map<std::string, std::string>;

} // namespace platform
