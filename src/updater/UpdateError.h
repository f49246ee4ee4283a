#pragma once

#include <stdexcept>

namespace updater {

// A check that could not reach a verdict; what() is the text shown to the user.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace updater
