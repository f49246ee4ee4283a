#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace aes70 {

// Every failure of this layer is one of these; what() is the text that reaches the user's
// log line and the device's failure status, so it must say what went wrong on its own.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes from the device that break the OCP.1 format. The connection that got them ends.
class ProtocolError : public Error {
public:
    explicit ProtocolError(const std::string& what)
        : Error("Invalid OCP.1 data: " + what)
    {
    }
};

// The connection is not open (never opened, closed, or closed by the device).
class NotConnectedError : public Error {
public:
    NotConnectedError()
        : Error("Not connected")
    {
    }
};

// The connect did not complete within the options' connection time-out.
class ConnectTimeoutError : public Error {
public:
    ConnectTimeoutError()
        : Error("AES70 connect timed out")
    {
    }
};

// No answer to a command within the options' response time-out.
class ResponseTimeoutError : public Error {
public:
    ResponseTimeoutError()
        : Error("AES70 response timed out")
    {
    }
};

// Keep-alives are on and nothing came from the device for three of their intervals.
class KeepAliveTimeoutError : public Error {
public:
    KeepAliveTimeoutError()
        : Error("AES70 device stopped answering keep-alives")
    {
    }
};

// The device answered a command with a status other than OK.
class StatusError : public Error {
public:
    explicit StatusError(std::uint8_t status);
    std::uint8_t status() const noexcept { return status_; }

private:
    std::uint8_t status_;
};

// The AES70 name of a status code ("BadONo"), or its number when the code is unknown.
std::string statusName(std::uint8_t status);

} // namespace aes70
