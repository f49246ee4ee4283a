#pragma once

#include "discovery/DiscoveredService.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace discovery {

struct ProbedDevice {
    std::string name;
    std::string address; // the address label shown beside the name
};

// Reads a device's AES70 name and address label. Runs off the main thread on the prober's
// own executor; fails with an exception whose what() is the failure's text. A cancelled
// probe ends with boost::asio::error::operation_aborted.
class DeviceNameProber {
public:
    virtual ~DeviceNameProber() = default;
    virtual boost::asio::awaitable<ProbedDevice> probe(DiscoveredService service) = 0;
};

using DeviceNameProberFactory = std::function<std::shared_ptr<DeviceNameProber>()>;

} // namespace discovery
