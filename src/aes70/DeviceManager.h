#pragma once

#include "aes70/Property.h"

#include <string>

namespace aes70 {

// The device manager, object number 1 of every AES70 device (class 1.3.1). Only its
// DeviceName property (3.4), read with GetDeviceName (method 3.4), is used here.
class DeviceManager {
public:
    static constexpr std::uint32_t objectNumber = 1;
    static constexpr MethodId getDeviceName { 3, 4 };

    explicit DeviceManager(Connection& connection);

    Property<std::string> deviceName;

    // Called by the connection on the library executor.
    void connectionStarted();
    void connectionEnded();
};

// The one OcaString parameter of a GetDeviceName answer. An answer without it, or with more
// bytes than the string, is a format error of that read.
std::string decodeDeviceName(const Response& response);

} // namespace aes70
