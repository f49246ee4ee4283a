// The application's entry point: the main-thread executor over GLib's default context, the
// shared thread pool, the three long-lived objects' factories, and the GTK application.
#include "app/APIServerManager.h"
#include "app/UpdateController.h"
#include "app/ui/OstriloManagerApp.h"
#include "app/ui/RendererChoice.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "discovery/OCADeviceProber.h"
#include "platform/AvahiClientLoop.h"
#include "platform/AvahiDnsSdBrowser.h"
#include "platform/AvahiDnsSdResolver.h"
#include "platform/GlibExecutor.h"

#include <boost/asio/thread_pool.hpp>
#include <glib.h>
#include <malloc.h>

#include <chrono>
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

} // namespace

int main()
{
    keepTheHeapLean();
    const bool softwareGl = appui::preferCairoOnSoftwareGl();
    appui::WebView::Options webViewOptions;
    webViewOptions.acceleratedContent = !softwareGl;

    platform::GlibContext mainContext;
    boost::asio::thread_pool pool(4);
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
