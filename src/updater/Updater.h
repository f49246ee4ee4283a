#pragma once

#include "updater/FeedDownload.h"

#include <boost/asio/any_io_executor.hpp>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace updater {

// A release newer than the running one.
struct FoundUpdate {
    std::string version; // as shown to people
    std::string downloadPage; // https address, or empty when the feed gives none
};

// What the user sees of a check they asked for. Called on the main thread, once per check.
class UserDriver {
public:
    virtual ~UserDriver() = default;
    virtual void showUpToDate(const std::string& currentVersion) = 0;
    virtual void showUpdateFound(const FoundUpdate& update) = 0;
    virtual void showUpdaterError(const std::string& message) = 0;
};

class Updater;

// Supplies the feed's address each time a check begins.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual std::string feedURLString(const Updater& updater) const = 0;
};

struct UpdaterOptions {
    boost::asio::any_io_executor mainExecutor; // where the flag changes and the user driver is called
    std::string currentVersion; // the running application's version
    FeedLimits limits {};
    // Empty: the real download, through a FeedClient made on the main thread at each check.
    FeedFetcher fetcher {};
};

// Checks an appcast feed for a newer release when the user asks. It only tells: nothing is
// downloaded or run. One check at a time; the download runs on a thread of its own so the
// main thread never waits for the network.
class Updater {
public:
    Updater(UpdaterOptions options, UpdaterDelegate* delegate, std::shared_ptr<UserDriver> userDriver);
    // Abandons a running check and waits for its thread, which ends within a fraction of a
    // second whatever the network does: a host lookup still waiting is left behind.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Makes checks possible. Until then the can-check flag is false.
    void start();

    // True while started and no check runs.
    bool canCheckForUpdates() const noexcept { return canCheckForUpdates_; }
    // Calls `observer` at once with the current value, then with every change, on the main thread.
    sigc::connection observeCanCheckForUpdates(std::function<void(bool)> observer);

    // Starts a user-driven check; does nothing while the flag is false. Main thread.
    void checkForUpdates();

private:
    struct Outcome;
    void setCanCheckForUpdates(bool value);
    void runCheck(const std::string& feedURL, const FeedFetcher& fetch);
    void finishCheck(const Outcome& outcome);
    Outcome checkFeed(const std::string& feedURL, const FeedFetcher& fetch) const;
    FeedFetcher fetcherForOneCheck() const;

    UpdaterOptions options_;
    UpdaterDelegate* delegate_;
    std::shared_ptr<UserDriver> userDriver_;
    bool started_ = false;
    bool canCheckForUpdates_ = false;
    sigc::signal<void(bool)> canCheckChanged_;
    std::atomic<bool> abandon_ { false };
    std::thread worker_;
    // Handlers posted to the main thread hold this weakly, as the web view's do: once the
    // updater is gone, a finished check's late delivery finds it expired and does nothing.
    std::shared_ptr<Updater*> alive_ = std::make_shared<Updater*>(this);
};

// The updater with its driver, as the application holds it: created once, optionally
// started at once, with the delegate that names the feed.
class StandardUpdaterController {
public:
    StandardUpdaterController(bool startUpdater, UpdaterDelegate* updaterDelegate,
        std::shared_ptr<UserDriver> userDriver, UpdaterOptions options);

    Updater& updater() noexcept { return updater_; }
    const Updater& updater() const noexcept { return updater_; }
    // The menu's action.
    void checkForUpdates() { updater_.checkForUpdates(); }

private:
    Updater updater_;
};

} // namespace updater
