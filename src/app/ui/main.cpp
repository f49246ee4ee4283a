// The application's entry point: the main-thread executor over GLib's default context, the
// shared thread pool, the three long-lived objects' factories, and the GTK application.
#include "app/APIServerManager.h"
#include "app/UpdateController.h"
#include "app/ui/OstriloManagerApp.h"
#include "app/ui/RendererChoice.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "discovery/OCADeviceProber.h"
#include "platform/dnssd/AvahiClientLoop.h"
#include "platform/dnssd/AvahiDnsSdBrowser.h"
#include "platform/dnssd/AvahiDnsSdResolver.h"
#include "platform/runtime/GlibExecutor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <memory>
#include <vector>

namespace {

// Runs the default GLib context until `done` holds or `limit` passes.
void iterateMainContext(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
}

constexpr int poolThreads = 4;
constexpr int backgroundNice = 10;

std::shared_ptr<discovery::MDNSServiceDiscovery> makeRegistry(const platform::Executors& executors)
{
    // The Avahi client connects on first use: without a daemon the browsers wait for one. The
    // address lookups share its thread: they never wait for the daemon there.
    auto avahi = platform::AvahiClientLoop::create();
    return discovery::MDNSServiceDiscovery::create({
        .executors = executors,
        .browserFactory = platform::makeAvahiBrowserFactory(avahi),
        .proberFactory = discovery::OCADeviceProber::factory({
            .executors = executors,
            .logger = &platform::standardLogger(),
            .resolver = std::make_shared<platform::AvahiDnsSdResolver>(avahi),
            .options = {},
        }),
    });
}

// glibc gives every thread that allocates an arena of its own, and the free pages of an arena
// stay with it. Here the threads besides the main one (probes, the Avahi poll thread, GTK's
// helpers) allocate little and seldom, but what they keep (the browser's records, among
// others) lies between what they freed: with one arena per thread, a thousand devices left
// megabytes resident that no thread used. One arena shared by all holds the same work without
// that slack. A setting made through the environment stays as it is.
void keepTheHeapLean()
{
    if (!g_getenv("GLIBC_TUNABLES") && !g_getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 1);
}

// The window's thread comes first. The pool's threads (probes, the HTTP server's sockets) do
// work that can wait a few milliseconds; on a machine with few cores busy with a thousand
// devices arriving, they otherwise take turns with the main thread and stretch a frame of the
// window to several times its length. The Avahi poll thread keeps its priority: the listing
// waits for it.
void lowerThisThreadsPriority()
{
    setpriority(PRIO_PROCESS, id_t(gettid()), backgroundNice);
}

// Each thread of the pool lowers its own priority: every one waits until all have taken one.
// The latch is shared, as the last ones may still be leaving its wait when this returns.
void runInBackground(boost::asio::thread_pool& pool, int threads)
{
    auto all = std::make_shared<std::latch>(threads + 1);
    for (int i = 0; i < threads; ++i) {
        boost::asio::post(pool, [all] {
            lowerThisThreadsPriority();
            all->arrive_and_wait();
        });
    }
    all->arrive_and_wait();
}

} // namespace

int main()
{
    keepTheHeapLean();
    const bool softwareGl = appui::preferCairoOnSoftwareGl();
    appui::WebView::Options webViewOptions;
    webViewOptions.acceleratedContent = !softwareGl;

    platform::GlibContext mainContext;
    boost::asio::thread_pool pool(poolThreads);
    runInBackground(pool, poolThreads);
    platform::Executors executors { platform::GlibExecutor(mainContext), pool.get_executor() };

    Glib::RefPtr<appui::OstriloManagerApp> application;
    application = appui::OstriloManagerApp::create({
        .executors = executors,
        .makeUpdateController =
            [&] {
                return std::make_shared<app::UpdateController>(app::UpdateController::Dependencies {
                    .mainExecutor = executors.main,
                    .userDriver = std::make_shared<appui::UpdateDialogDriver>(application.get()),
                });
            },
        .makeServerManager = [&] { return app::APIServerManager::create({ .executors = executors }); },
        .makeMdnsDiscovery = [&] { return makeRegistry(executors); },
        .webViewOptions = webViewOptions,
    });
    // Nothing is read from the command line.
    int status = application->run();

    // Shut down in the order the runtime needs: tasks cancelled and ended first, then the
    // objects released while both executors still run, then the executors themselves.
    application->shutDown();
    iterateMainContext([] { return false; }, std::chrono::milliseconds(100));
    application.reset();
    iterateMainContext([] { return false; }, std::chrono::milliseconds(300));
    mainContext.close();
    pool.stop();
    pool.join();
    return status;
}
