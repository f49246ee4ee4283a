/*
 * Turns scene phases into log text, prints the start banner, and drives the two moments at which
 * the server is touched. A window's first display hands the registry to the manager before the
 * first start. Each return to the active phase runs the manager's status check as a detached task
 * on the main executor. No state is kept here; everything lives in the objects passed in.
 */
#include "app/AppLifecycle.h"

#include <string>

namespace app {

std::string_view toString(ScenePhase phase)
{
    switch (phase) {
    case ScenePhase::active:
        return "active";
    case ScenePhase::inactive:
        return "inactive";
    case ScenePhase::background:
        return "background";
    }
    // Reached only for a value outside the three enumerators, e.g. one cast from an integer; the
    // switch itself has no default.
    return "unknown";
}

void printStartBanner(platform::Logger& logger)
{
    const std::string rule(40, '=');
    logger.line(rule);
    logger.line("🟢🟢🟢 APP IS STARTING 🟢🟢🟢");
    logger.line(rule);
}

boost::asio::awaitable<void> runWindowStartUp(std::shared_ptr<APIServerManager> serverManager,
                                              std::shared_ptr<discovery::MDNSServiceDiscovery> mdnsDiscovery,
                                              platform::Logger& logger)
{
    logger.line("🟢 .task modifier called - starting server...");
    // Must come before startServer, which returns at once while no registry is set.
    serverManager->setMdnsDiscovery(mdnsDiscovery);
    // startServer never throws, also when this task is cancelled while it waits, so the
    // two steps below always run.
    co_await serverManager->startServer();
    logger.line("🟢 Starting mDNS discovery...");
    mdnsDiscovery->startDiscovery();
}

platform::TaskHandle handleScenePhaseChange(ScenePhase oldPhase, ScenePhase newPhase,
                                            std::shared_ptr<APIServerManager> serverManager,
                                            boost::asio::any_io_executor mainExecutor, platform::Logger& logger)
{
    logger.line("🔄 ScenePhase changed: " + std::string(toString(oldPhase)) + " → " + std::string(toString(newPhase)));
    switch (newPhase) {
    case ScenePhase::background:
        logger.line("⏸️ App going to background...");
        return {};
    case ScenePhase::inactive:
        logger.line("⏸️ App became inactive...");
        return {};
    case ScenePhase::active:
        logger.line("▶️ App became active!");
        // The manager is moved into the coroutine's own parameter, so the task keeps it alive
        // until the check ends, even after the caller drops its reference.
        return platform::spawnTask(std::move(mainExecutor),
                                   [](std::shared_ptr<APIServerManager> manager) -> boost::asio::awaitable<void> {
                                       co_await manager->checkServerStatus();
                                   }(std::move(serverManager)));
    }
    return {};
}

} // namespace app
