#include "app/ui/RendererChoice.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace appui {

namespace {

// The renderer string of an OpenGL context on the default display; empty when none can be made.
std::string glRendererName()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !gdk_display_prepare_gl(display, nullptr))
        return {};
    std::unique_ptr<GdkGLContext, decltype(&g_object_unref)> context(
        gdk_display_create_gl_context(display, nullptr), &g_object_unref);
    if (!context || !gdk_gl_context_realize(context.get(), nullptr))
        return {};
    gdk_gl_context_make_current(context.get());
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    std::string renderer = name ? name : "";
    gdk_gl_context_clear_current();
    return renderer;
}

// GDK's debug keys are a list: a choice the user made there is kept.
void keepGdkFromLoadingGl()
{
    const char* debug = g_getenv("GDK_DEBUG");
    const std::string keys = debug && *debug ? std::string(debug) + ",gl-disable" : "gl-disable";
    g_setenv("GDK_DEBUG", keys.c_str(), TRUE);
}

// WebKit asks GDK once whether it can draw with OpenGL, whatever its web views' settings say,
// and warns on standard error when GDK cannot. With GL kept out of GDK that answer is known:
// WebKit is told so beforehand. A value set in the environment is kept.
void keepWebKitFromAskingForGl()
{
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

} // namespace

bool preferCairoOnSoftwareGl()
{
    if (g_getenv("GSK_RENDERER"))
        return false;
    if (!hasGpuDeviceNode("/dev")) {
        keepGdkFromLoadingGl();
        keepWebKitFromAskingForGl();
        g_setenv("GSK_RENDERER", "cairo", TRUE);
        return true;
    }
    // Without a display the application's own start-up reports it.
    if (!gtk_init_check())
        return false;
    if (!isSoftwareGlRenderer(glRendererName()))
        return false;
    g_setenv("GSK_RENDERER", "cairo", TRUE);
    return true;
}

} // namespace appui
