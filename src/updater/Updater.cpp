/*
 * Runs an update check the user asked for. The main thread clears the can-check flag, reads the
 * feed address and makes a fetcher; a worker thread then downloads and parses the feed and
 * compares versions. The worker posts its Outcome to the main executor, where the user driver is
 * told and the flag is set again, allowing the next check. The destructor raises abandon_ and
 * joins the worker.
 */
#include "updater/Updater.h"

#include "updater/Appcast.h"
#include "updater/UpdateError.h"

#include <boost/asio/post.hpp>

namespace updater {

struct Updater::Outcome {
    enum class Kind { upToDate, updateFound, error };
    // Defaults to error, so an outcome never reports success by accident; kind decides whether
    // update or errorText is meaningful.
    Kind kind = Kind::error;
    FoundUpdate update;
    std::string errorText;
};

Updater::Updater(UpdaterOptions options, UpdaterDelegate* delegate, std::shared_ptr<UserDriver> userDriver)
    : options_(std::move(options))
    , delegate_(delegate)
    , userDriver_(std::move(userDriver))
{
}

Updater::~Updater()
{
    // Set before the join, so a download or lookup in progress throws within its polling interval
    // and the join does not wait for the network.
    abandon_ = true;
    if (worker_.joinable())
        worker_.join();
}

void Updater::start()
{
    // A second call does nothing, so it cannot re-enable the flag while a check runs.
    if (started_)
        return;
    started_ = true;
    setCanCheckForUpdates(true);
}

sigc::connection Updater::observeCanCheckForUpdates(std::function<void(bool)> observer)
{
    // Called once with the current value before it is connected, so the caller needs no separate
    // query.
    observer(canCheckForUpdates_);
    return canCheckChanged_.connect(std::move(observer));
}

void Updater::setCanCheckForUpdates(bool value)
{
    // Emits only on a real change, so observers never get the same value twice in a row.
    if (canCheckForUpdates_ == value)
        return;
    canCheckForUpdates_ = value;
    canCheckChanged_.emit(value);
}

void Updater::checkForUpdates()
{
    if (!canCheckForUpdates_)
        return;
    // Clearing the flag first means later calls are ignored until finishCheck sets it again, so at
    // most one worker exists.
    setCanCheckForUpdates(false);
    // The previous check has delivered its outcome already, so its thread is ending.
    if (worker_.joinable())
        worker_.join();
    // With no delegate, the empty address becomes the "No update feed is configured" error on the
    // worker.
    auto feedURL = delegate_ ? delegate_->feedURLString(*this) : std::string();
    worker_
        = std::thread([this, feedURL = std::move(feedURL), fetch = fetcherForOneCheck()] { runCheck(feedURL, fetch); });
}

// Called while the worker's lambda is built, so on the calling thread. A FeedClient that fails to
// construct becomes a fetcher that throws the same text, so the error reaches the user through the
// usual outcome instead of escaping checkForUpdates.
FeedFetcher Updater::fetcherForOneCheck() const
{
    if (options_.fetcher)
        return options_.fetcher;
    // Made here, on the main thread: see FeedClient.
    std::shared_ptr<FeedClient> client;
    try {
        client = std::make_shared<FeedClient>();
    } catch (const UpdateError& error) {
        return [text = std::string(error.what())](const std::string&, const FeedLimits&,
                   const std::atomic<bool>&) -> std::string { throw UpdateError(text); };
    }
    return [client](const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon) {
        return client->download(url, limits, abandon);
    };
}

void Updater::runCheck(const std::string& feedURL, const FeedFetcher& fetch)
{
    auto outcome = checkFeed(feedURL, fetch);
    // The worker only posts and returns; finishCheck, the user driver and the flag change all run
    // on the main executor.
    boost::asio::post(options_.mainExecutor, [alive = std::weak_ptr<Updater*>(alive_), outcome = std::move(outcome)] {
        if (auto self = alive.lock())
            (*self)->finishCheck(outcome);
    });
}

Updater::Outcome Updater::checkFeed(const std::string& feedURL, const FeedFetcher& fetch) const
{
    Outcome outcome;
    try {
        if (feedURL.empty())
            throw UpdateError("No update feed is configured");
        checkFeedURL(feedURL);
        // Every failure, from the address check, the download or the parse, lands in errorText
        // through the catch below, including exceptions that are not UpdateError.
        auto newest = newestAppcastItem(fetch(feedURL, options_.limits, abandon_));
        // Only a strictly newer version counts: with current version "1.0", a newest item of "1.0"
        // is up to date and "1.0.1" is an update.
        if (compareVersions(newest.comparableVersion(), options_.currentVersion) > 0) {
            outcome.kind = Outcome::Kind::updateFound;
            outcome.update = { newest.displayVersion(), newest.downloadPage };
        } else {
            outcome.kind = Outcome::Kind::upToDate;
        }
    } catch (const std::exception& error) {
        outcome.kind = Outcome::Kind::error;
        outcome.errorText = error.what();
    }
    return outcome;
}

void Updater::finishCheck(const Outcome& outcome)
{
    if (userDriver_) {
        switch (outcome.kind) {
        case Outcome::Kind::upToDate:
            userDriver_->showUpToDate(options_.currentVersion);
            break;
        case Outcome::Kind::updateFound:
            userDriver_->showUpdateFound(outcome.update);
            break;
        case Outcome::Kind::error:
            userDriver_->showUpdaterError(outcome.errorText);
            break;
        }
    }
    // Set last, so the next check can start only after the user has been told the result of this
    // one.
    setCanCheckForUpdates(true);
}

StandardUpdaterController::StandardUpdaterController(
    bool startUpdater, UpdaterDelegate* updaterDelegate, std::shared_ptr<UserDriver> userDriver, UpdaterOptions options)
    : updater_(std::move(options), updaterDelegate, std::move(userDriver))
{
    if (startUpdater)
        updater_.start();
}

} // namespace updater
