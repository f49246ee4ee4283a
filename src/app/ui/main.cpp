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
    // The Avahi client connects on first use: without a daemon the browsers wait for one.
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

// glibc's defaults suit a server more than a window that holds a thousand small records:
// - every thread that allocates gets an arena of its own, whose free pages stay with it. The
//   threads besides the main one (probes, the Avahi poll thread, GTK's helpers) allocate
//   little and seldom, and two arenas hold their work without that slack;
// - after a large block is freed, glibc raises the size below which it keeps freed memory
//   (up to 64 MiB), so a thousand devices arriving left megabytes resident. Fixed at its
//   starting values, freed memory goes back to the system.
// A setting made through the environment stays as it is.
void keepTheHeapLean()
{
    if (g_getenv("GLIBC_TUNABLES"))
        return;
    if (!g_getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
    if (!g_getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (!g_getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

} // namespace

int main()
{
    keepTheHeapLean();
    appui::preferCairoOnSoftwareGl();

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
