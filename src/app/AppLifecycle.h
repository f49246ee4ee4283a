#pragma once

#include "app/APIServerManager.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/Logger.h"
#include "platform/runtime/Task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

// The application's start-up and activation, free of any toolkit: the window layer calls
// these with the application's long-lived objects, on the main thread.
namespace app {

// The application's state as a whole: a window has focus (active), one is shown but none
// has focus (inactive), or none is shown (background).
enum class ScenePhase { active, inactive, background };

// "active", "inactive", "background".
std::string_view toString(ScenePhase phase);

// The three banner lines; the first output of the process.
void printStartBanner(platform::Logger& logger);

// Run once for each window as its content is shown: hands the registry to the server
// manager, waits for the server start, then starts discovery. Never fails, and runs to the
// end even when its window closes meanwhile.
boost::asio::awaitable<void> runWindowStartUp(std::shared_ptr<APIServerManager> serverManager,
                                              std::shared_ptr<discovery::MDNSServiceDiscovery> mdnsDiscovery,
                                              platform::Logger& logger);

// Called on every change of the scene phase after its first value. On activation it starts
// the server check in a task of its own on `mainExecutor` and returns that task's handle
// without waiting for it; otherwise it only logs and returns an empty handle.
platform::TaskHandle handleScenePhaseChange(ScenePhase oldPhase, ScenePhase newPhase,
                                            std::shared_ptr<APIServerManager> serverManager,
                                            boost::asio::any_io_executor mainExecutor, platform::Logger& logger);

} // namespace app
