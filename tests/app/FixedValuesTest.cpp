// The fixed durations and counts the application runs with, read from the real defaults:
// every other test passes short values, so only this one notices a changed default.
#include "aes70/Connection.h"
#include "app/APIServerManager.h"
#include "app/server/LocalAPIServer.h"
#include "app/ui/WebViewCoordinator.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "discovery/OCADeviceProber.h"
#include "discovery/Ocp1BonjourTCPConnection.h"
#include "platform/http/HttpServer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Seconds = std::chrono::duration<double>;

// Converts any chrono duration to a double count of seconds, so second and millisecond limits
// share one table: 250ms becomes 0.25 and 10ms becomes 0.010.
template <typename Rep, typename Period> double seconds(std::chrono::duration<Rep, Period> d)
{
    return Seconds(d).count();
}

} // namespace

TEST(FixedValues, DefaultsAreTheDocumentedOnes)
{
    // Each options or dependencies struct is default-constructed, so every value read below is
    // exactly its member initializer and nothing passed in can hide a changed default.
    const discovery::OCADeviceProber::Options prober;
    const aes70::ConnectionOptions library;
    const discovery::MDNSServiceDiscovery::Dependencies registry;
    const app::LocalAPIServer::Dependencies localServer;
    const platform::HttpServer::Options httpServer;
    const app::APIServerManager::Dependencies manager;

    // One row per value. The label becomes the failure message, so a mismatch names the default
    // that moved. Counts are cast to double so they fit in the same table as durations.
    struct Row {
        const char* what;
        double actual;
        double expected;
    };
    // The prober's copies of the library settings are pinned separately from the library's own
    // defaults, so changing one without the other fails here.
    const std::vector<Row> rows = {
        { "probe connect step (s)", seconds(prober.connectLimit), 5.0 },
        { "probe name step (s)", seconds(prober.nameLimit), 5.0 },
        { "transport connect limit (s)", seconds(discovery::Ocp1BonjourTCPConnection::defaultConnectLimit), 4.5 },
        { "prober's transport connect limit (s)", seconds(prober.transportConnectLimit), 4.5 },
        { "library connection time-out (s)", seconds(library.connectionTimeout), 2.0 },
        { "library response time-out (s)", seconds(library.responseTimeout), 5.0 },
        { "library reconnect tries", double(library.reconnectMaxTries), 15.0 },
        { "library reconnect pause (s)", seconds(library.reconnectPause), 0.25 },
        { "library back-off threshold from", double(library.reconnectExponentialBackoffThreshold.first), 3.0 },
        { "library back-off threshold up to", double(library.reconnectExponentialBackoffThreshold.second), 8.0 },
        { "prober's library connection time-out (s)", seconds(prober.connection.connectionTimeout), 2.0 },
        { "prober's library response time-out (s)", seconds(prober.connection.responseTimeout), 5.0 },
        { "prober's library reconnect tries", double(prober.connection.reconnectMaxTries), 15.0 },
        { "prober's library reconnect pause (s)", seconds(prober.connection.reconnectPause), 0.25 },
        { "retry delays", double(registry.retryDelays.size()), 2.0 },
        { "first retry after (s)", seconds(registry.retryDelays.at(0)), 5.0 },
        { "second retry after (s)", seconds(registry.retryDelays.at(1)), 10.0 },
        { "local server request limit (s)", seconds(localServer.requestTimeout), 15.0 },
        { "HTTP server request limit (s)", seconds(httpServer.requestTimeout), 15.0 },
        { "server manager poll (s)", seconds(manager.pollInterval), 0.010 },
        { "server manager wait for listening (s)", seconds(manager.listenTimeout), 5.0 },
        { "page load limit (s)", seconds(appui::WebViewCoordinator::defaultLoadTimeout), 60.0 },
    };
    // EXPECT rather than ASSERT, so a single run reports every row that drifted, not only the
    // first.
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(row.actual, row.expected) << row.what;

    // Enumerated settings cannot go in the table of doubles, so they are compared directly.
    EXPECT_EQ(library.flags, aes70::ConnectionFlags::none);
    EXPECT_EQ(library.batching, aes70::Batching::none);
    // The library rows above already pin the back-off pair at 3 and 8, so this comparison ties the
    // prober's copy to those same values.
    EXPECT_EQ(prober.connection.reconnectExponentialBackoffThreshold, library.reconnectExponentialBackoffThreshold);
}
