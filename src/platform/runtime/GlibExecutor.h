#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace platform {

// Work queued for the GLib main loop. Holds one GSource on the given main context (the
// default one when none is given); every post wakes the context, and one dispatch runs
// only what was queued when it began, so a flood of posts cannot starve redrawing.
class GlibContext : public boost::asio::execution_context {
public:
    explicit GlibContext(GMainContext* context = nullptr);
    ~GlibContext();
    GlibContext(const GlibContext&) = delete;
    GlibContext& operator=(const GlibContext&) = delete;

    // Drops everything queued and everything posted later. Idempotent.
    void close();
    bool isOwnedByCurrentThread() const;

    class Job {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    void enqueue(std::unique_ptr<Job> job);

private:
    struct Source;
    static int dispatch(GSource* source, int (*)(void*), void*);
    void runQueued();

    GMainContext* context_;
    GSource* source_ = nullptr;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Job>> queue_;
    bool closed_ = false;
};

// The main-thread executor: an Asio executor over a GlibContext. Blocking "possibly" by
// default (dispatch runs inline when already on the main thread); post and defer require
// "never" and always queue.
class GlibExecutor {
public:
    explicit GlibExecutor(GlibContext& context) noexcept
        : context_(&context)
    {
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept
    {
        return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                      : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }
    GlibExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept
    {
        return GlibExecutor(*context_, true);
    }
    GlibExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept
    {
        return GlibExecutor(*context_, false);
    }

    template <typename F> void execute(F&& f) const
    {
        if (!never_ && context_->isOwnedByCurrentThread()) {
            std::forward<F>(f)();
            return;
        }
        struct FunctionJob final : GlibContext::Job {
            explicit FunctionJob(std::decay_t<F> fn)
                : function(std::move(fn))
            {
            }
            void run() override { function(); }
            std::decay_t<F> function;
        };
        context_->enqueue(std::make_unique<FunctionJob>(std::forward<F>(f)));
    }

    friend bool operator==(const GlibExecutor& a, const GlibExecutor& b) noexcept
    {
        return a.context_ == b.context_ && a.never_ == b.never_;
    }
    friend bool operator!=(const GlibExecutor& a, const GlibExecutor& b) noexcept { return !(a == b); }

private:
    GlibExecutor(GlibContext& context, bool never) noexcept
        : context_(&context)
        , never_(never)
    {
    }
    GlibContext* context_;
    bool never_ = false;
};

} // namespace platform
