#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace platform {

// The two executors every core object is given. `main` is the thread that owns all
// registry, window and server-manager state (the GLib main loop in the application, an
// io_context run by the test thread in tests); `general` is the shared thread pool, on
// which I/O objects are created and strands are made.
struct Executors {
    boost::asio::any_io_executor main;
    boost::asio::any_io_executor general;
};

} // namespace platform
