// Leaks on purpose, once in each kind of callback through which the toolkit calls our code:
// a GLib main-loop source (plain and through glibmm), a GObject signal emitted by GIO, one
// emitted by a GTK widget, and one emitted by WebKit. Run with the window programs' leak
// suppressions, LeakSanitizer must report every one of them: a suppression that matches a
// library lying under these callbacks would hide a leak in any handler of ours
// (check-leak-suppressions.sh reads the report).

#include <gio/gio.h>
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <vector>

namespace {

// Each one drops a new vector: LeakSanitizer's report names the function that made it.
[[gnu::noinline]] void plantedLeakInIdleHandler()
{
    auto* lost = new std::vector<int>(7);
    (void)lost;
}

[[gnu::noinline]] void plantedLeakInGlibmmTimeout()
{
    auto* lost = new std::vector<int>(7);
    (void)lost;
}

[[gnu::noinline]] void plantedLeakInCancelledHandler()
{
    auto* lost = new std::vector<int>(7);
    (void)lost;
}

[[gnu::noinline]] void plantedLeakInClickedHandler()
{
    auto* lost = new std::vector<int>(7);
    (void)lost;
}

[[gnu::noinline]] void plantedLeakInLoadChangedHandler()
{
    auto* lost = new std::vector<int>(7);
    (void)lost;
}

struct Progress {
    bool idleRan = false;
    bool timeoutRan = false;
    bool cancelled = false;
    bool clicked = false;
    bool loaded = false;
};

template <typename Done> bool iterateUntil(Done done)
{
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return done();
}

gboolean onIdle(gpointer data)
{
    plantedLeakInIdleHandler();
    static_cast<Progress*>(data)->idleRan = true;
    return G_SOURCE_REMOVE;
}

void onCancelled(GCancellable*, gpointer data)
{
    plantedLeakInCancelledHandler();
    static_cast<Progress*>(data)->cancelled = true;
}

void onClicked(GtkButton*, gpointer data)
{
    plantedLeakInClickedHandler();
    static_cast<Progress*>(data)->clicked = true;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    plantedLeakInLoadChangedHandler();
    static_cast<Progress*>(data)->loaded = true;
}

bool leakInMainLoopSources(Progress& progress)
{
    g_idle_add(onIdle, &progress);
    Glib::signal_timeout().connect_once(
        [&progress] {
            plantedLeakInGlibmmTimeout();
            progress.timeoutRan = true;
        },
        1);
    return iterateUntil([&] { return progress.idleRan && progress.timeoutRan; });
}

bool leakInGioSignal(Progress& progress)
{
    GCancellable* cancellable = g_cancellable_new();
    g_signal_connect(cancellable, "cancelled", G_CALLBACK(onCancelled), &progress);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return progress.cancelled;
}

// The button is activated as a key press would: GTK's own code emits "clicked", once the
// button has shown itself pressed for a moment.
bool leakInGtkSignal(GtkWidget* button, Progress& progress)
{
    g_signal_connect(button, "clicked", G_CALLBACK(onClicked), &progress);
    gtk_widget_activate(button);
    return iterateUntil([&] { return progress.clicked; });
}

bool leakInWebKitSignal(GtkWidget* view, Progress& progress)
{
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &progress);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>probe</p>", "about:blank");
    return iterateUntil([&] { return progress.loaded; });
}

// A shown window with a button and a web view, for the signals that GTK and WebKit emit.
bool leakInWidgetSignals(Progress& progress)
{
    GtkWidget* window = gtk_window_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* button = gtk_button_new_with_label("probe");
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 200, 100);
    gtk_box_append(GTK_BOX(box), button);
    gtk_box_append(GTK_BOX(box), view);
    gtk_window_set_child(GTK_WINDOW(window), box);
    gtk_window_present(GTK_WINDOW(window));
    const bool ran = iterateUntil([&] { return gtk_widget_get_mapped(button) != FALSE; })
        && leakInGtkSignal(button, progress) && leakInWebKitSignal(view, progress);
    gtk_window_destroy(GTK_WINDOW(window));
    return ran;
}

} // namespace

int main()
{
    gtk_init();
    Glib::init();
    Progress progress;
    const bool ran = leakInMainLoopSources(progress) && leakInGioSignal(progress) && leakInWidgetSignals(progress);
    if (!ran) {
        std::fprintf(stderr,
            "leak probe: a callback did not run (idle %d, timeout %d, cancelled %d, clicked %d, "
            "loaded %d)\n",
            progress.idleRan, progress.timeoutRan, progress.cancelled, progress.clicked, progress.loaded);
        return 2;
    }
    // What the report must name, for the script that reads it.
    std::printf("planted: plantedLeakInIdleHandler plantedLeakInGlibmmTimeout plantedLeakInCancelledHandler "
                "plantedLeakInClickedHandler plantedLeakInLoadChangedHandler\n");
    std::fflush(stdout);
    return 0;
}
