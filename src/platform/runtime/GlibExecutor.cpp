#include "platform/runtime/GlibExecutor.h"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace platform {

struct GlibContext::Source {
    GSource base;
    GlibContext* owner;
};

namespace {
gboolean prepare(GSource*, gint* timeout)
{
    *timeout = -1;
    return FALSE;
}
gboolean check(GSource*)
{
    return FALSE;
}
} // namespace

int GlibContext::dispatch(GSource* source, int (*)(void*), void*)
{
    reinterpret_cast<Source*>(source)->owner->runQueued();
    return G_SOURCE_CONTINUE;
}

GlibContext::GlibContext(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default()))
{
    static GSourceFuncs funcs = { prepare, check, &GlibContext::dispatch, nullptr, nullptr, nullptr };
    source_ = g_source_new(&funcs, sizeof(Source));
    reinterpret_cast<Source*>(source_)->owner = this;
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_attach(source_, context_);
}

GlibContext::~GlibContext()
{
    close();
    // Services (timers, strands) may still hold handlers that post here while they shut
    // down; closed_ makes those posts no-ops.
    shutdown();
    destroy();
    g_main_context_unref(context_);
}

void GlibContext::close()
{
    std::vector<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        dropped.swap(queue_);
        // GLib takes its context lock here; it never holds that lock while waiting for ours.
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }
    dropped.clear(); // destroying handlers may post again: dropped, since closed
}

bool GlibContext::isOwnedByCurrentThread() const
{
    return g_main_context_is_owner(context_);
}

void GlibContext::enqueue(std::unique_ptr<Job> job)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return; // destroyed outside the lock, below
        queue_.push_back(std::move(job));
        if (source_)
            g_source_set_ready_time(source_, 0);
    }
    g_main_context_wakeup(context_);
}

void GlibContext::runQueued()
{
    std::vector<std::unique_ptr<Job>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        if (source_)
            g_source_set_ready_time(source_, -1);
    }
    for (auto& job : batch) {
        try {
            job->run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "main-loop handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "main-loop handler failed\n");
        }
        job.reset();
    }
}

} // namespace platform
