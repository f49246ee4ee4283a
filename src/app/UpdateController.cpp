#include "app/UpdateController.h"

namespace app {

UpdateController::UpdateController(Dependencies dependencies)
{
    updater::UpdaterOptions options{std::move(dependencies.mainExecutor), applicationVersion(), dependencies.feedLimits,
                                    std::move(dependencies.feedFetcher)};
    updaterController_ = std::make_unique<updater::StandardUpdaterController>(
        true, this, std::move(dependencies.userDriver), std::move(options));
    // Delivers the current value during the call, then every change, for as long as the
    // updater (owned here) lives.
    updaterController_->updater().observeCanCheckForUpdates(
        [this](bool canCheck) { canCheckForUpdates_.set(canCheck); });
}

std::string UpdateController::feedURLString(const updater::Updater&) const
{
    return feedURL();
}

std::string UpdateController::feedURL()
{
    return "https://" OSTRILO_UPDATE_HOST "/updates/ostriloManager/appcast.xml";
}

std::string UpdateController::applicationVersion()
{
    return OSTRILO_VERSION;
}

} // namespace app
