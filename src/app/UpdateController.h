#pragma once

#include "platform/runtime/Published.h"
#include "updater/Updater.h"

#include <boost/asio/any_io_executor.hpp>
#include <sigc++/signal.h>

#include <memory>
#include <string>

namespace app {

// Starts the application's update checker at launch, names its feed and mirrors its
// can-check flag for the menu command "Check for Updates...". Lives on the main thread.
class UpdateController final : public updater::UpdaterDelegate {
public:
    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        // Shows the outcome of a check the user asked for (the window's dialog).
        std::shared_ptr<updater::UserDriver> userDriver;
        updater::FeedLimits feedLimits {};
        updater::FeedFetcher feedFetcher {}; // empty: the real download
    };

    explicit UpdateController(Dependencies dependencies);
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Fires before each write of `canCheckForUpdates`, also one that changes nothing.
    sigc::signal<void()> objectWillChange;

    bool canCheckForUpdates() const noexcept { return canCheckForUpdates_.get(); }
    // Set once during creation, never empty afterwards.
    updater::StandardUpdaterController* updaterController() const noexcept { return updaterController_.get(); }

    // The feed's address, whatever updater asks.
    std::string feedURLString(const updater::Updater& updater) const override;

    // "https://<update host>/updates/ostriloManager/appcast.xml"; the host is fixed at build time.
    static std::string feedURL();
    // The running application's version, compared with the feed's.
    static std::string applicationVersion();

private:
    platform::Published<bool> canCheckForUpdates_ { objectWillChange, false };
    std::unique_ptr<updater::StandardUpdaterController> updaterController_;
};

} // namespace app
