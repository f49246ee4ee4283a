/*
 * Builds the device manager around its DeviceName property, passes connection start and end on to
 * it, and checks a GetDeviceName answer, which must hold exactly one string parameter and nothing
 * after it.
 */
#include "aes70/DeviceManager.h"

namespace aes70 {

DeviceManager::DeviceManager(Connection& connection)
    : deviceName(connection, objectNumber, getDeviceName, decodeDeviceName)
{
}

void DeviceManager::connectionStarted() { deviceName.connectionStarted(); }

void DeviceManager::connectionEnded() { deviceName.connectionEnded(); }

std::string decodeDeviceName(const Response& response)
{
    if (response.parameterCount != 1)
        throw ProtocolError(
            "GetDeviceName answer carries " + std::to_string(response.parameterCount) + " parameters instead of 1");
    std::size_t offset = 0;
    auto name = readOcaString(response.parameters, offset);
    // The offset left after reading the name must equal the parameter size; stopping short means
    // bytes follow the string.
    if (offset != response.parameters.size())
        throw ProtocolError("GetDeviceName answer has bytes after the name");
    return name;
}

} // namespace aes70
