#pragma once

// In-process window tests: GTK on the test thread (under Xvfb), the registry's main
// executor over the same GLib context, a real thread pool beside it.

#include "platform/runtime/Executors.h"
#include "platform/runtime/GlibExecutor.h"
#include "support/WebKitTestSupport.h"

#include <boost/asio/thread_pool.hpp>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace uitest {

inline bool iterateUntil(
    const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    return testsupport::iterateGlibUntil(done, timeout);
}

inline void iterateFor(std::chrono::milliseconds duration)
{
    iterateUntil([] { return false; }, duration);
}

// Iterates until the frame clock of `widget`'s window has finished a frame that began after
// the call: whatever was changed before it has been laid out and drawn then.
inline bool iterateOneFrame(GtkWidget* widget, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (!clock)
        return false;
    bool painted = false;
    const gulong handler
        = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    const bool done = iterateUntil([&] { return painted; }, timeout);
    g_signal_handler_disconnect(clock, handler);
    return done;
}

// The test thread's GLib loop as the main executor, a real pool as the general one.
class GlibRuntime {
public:
    GlibRuntime()
        : pool_(2)
    {
    }
    ~GlibRuntime()
    {
        context_.close();
        pool_.stop();
        pool_.join();
    }
    platform::Executors executors() { return { platform::GlibExecutor(context_), pool_.get_executor() }; }

private:
    platform::GlibContext context_;
    boost::asio::thread_pool pool_;
};

inline std::filesystem::path artifactPath(const std::string& name)
{
    std::filesystem::path dir = OSTRILO_TEST_ARTIFACTS;
    std::filesystem::create_directories(dir);
    return dir / name;
}

inline bool renderWidgetPNG(GtkWidget* widget, const std::string& name)
{
    GtkNative* native = gtk_widget_get_native(widget);
    if (!native || !gtk_widget_get_mapped(widget))
        return false;
    int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0)
        return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(native), node, &bounds);
        saved = gdk_texture_save_to_png(texture, artifactPath(name).c_str());
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return saved;
}

// Renders a shown widget into a PNG file: the test's picture of the component. Waits for
// the widget's next layout and drawing first.
inline bool saveWidgetPNG(GtkWidget* widget, const std::string& name)
{
    bool saved = false;
    iterateUntil([&] { return saved = renderWidgetPNG(widget, name); }, std::chrono::seconds(3));
    return saved;
}

// Real input through the X server (its XTEST extension), as a user's hand gives it: the
// pointer and keys of the private display the tests run on.
inline bool xdotool(const std::string& arguments)
{
    return std::system(("xdotool " + arguments).c_str()) == 0;
}

// The X window of the shown toplevel that holds `widget`, or 0.
inline unsigned long xWindowOf(GtkWidget* widget)
{
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return 0;
    return gdk_x11_surface_get_xid(surface);
}

// Gives the keyboard focus of the display to the toplevel that holds `widget`, then types
// `keys` (xdotool's names: "Escape", "ctrl+q").
inline bool typeKeys(GtkWidget* widget, const std::string& keys)
{
    auto window = xWindowOf(widget);
    return window && xdotool("windowfocus --sync " + std::to_string(window)) && xdotool("key " + keys);
}

// Moves the pointer to the middle of `widget`.
inline bool pointAt(GtkWidget* widget)
{
    GtkNative* native = gtk_widget_get_native(widget);
    auto window = xWindowOf(widget);
    graphene_point_t middle
        = GRAPHENE_POINT_INIT(gtk_widget_get_width(widget) / 2.0f, gtk_widget_get_height(widget) / 2.0f);
    graphene_point_t inNative;
    if (!window || !gtk_widget_compute_point(widget, GTK_WIDGET(native), &middle, &inNative))
        return false;
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    // No --sync: it waits for a motion that never comes when the pointer is there already. The
    // server keeps the order of the events that follow.
    return xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(int(inNative.x + dx)) + " "
        + std::to_string(int(inNative.y + dy)));
}

} // namespace uitest
