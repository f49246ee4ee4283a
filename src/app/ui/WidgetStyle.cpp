/*
 * Installs a named CSS provider on the default display at application priority, once per display,
 * and marks it with a data key on the display object.
 */
#include "app/ui/WidgetStyle.h"

#include <gdkmm/display.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace appui {

void ensureStyleSheet(const char* name, const char* css)
{
    auto display = Gdk::Display::get_default();
    if (!display)
        return;
    std::string key = std::string("ostrilo-style-") + name;
    // A second call under the same name finds the key and returns, so providers do not stack; with
    // no default display nothing is installed.
    if (g_object_get_data(G_OBJECT(display->gobj()), key.c_str()))
        return;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(css);
    Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps a reference for as long as it lives.
    g_object_set_data_full(G_OBJECT(display->gobj()), key.c_str(), g_object_ref(provider->gobj()), g_object_unref);
}

} // namespace appui
