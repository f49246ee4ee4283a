/*
 * Gives the AES70 status codes readable names, falling back to the number for codes past the
 * table, and builds the message text of StatusError from them.
 */
#include "aes70/Ocp1Errors.h"

#include <array>
#include <string_view>

namespace aes70 {

std::string statusName(std::uint8_t status)
{
    static constexpr std::array<std::string_view, 17> names = {
        "OK",
        "ProtocolVersionError",
        "DeviceError",
        "Locked",
        "BadFormat",
        "BadONo",
        "ParameterError",
        "ParameterOutOfRange",
        "NotImplemented",
        "InvalidRequest",
        "ProcessingFailed",
        "BadMethod",
        "PartiallySucceeded",
        "Timeout",
        "BufferOverflow",
        "PermissionDenied",
        "OutOfMemory",
    };
    if (status < names.size())
        return std::string(names[status]);
    return std::to_string(status);
}

// 17 matches the table's size, so known codes read "Device answered with status BadONo (5)" and
// others say unknown with the number.
StatusError::StatusError(std::uint8_t status)
    : Error(status < 17 ? "Device answered with status " + statusName(status) + " (" + std::to_string(status) + ")"
                        : "Device answered with unknown status " + std::to_string(status))
    , status_(status)
{
}

} // namespace aes70
