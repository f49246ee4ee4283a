#pragma once

#include <glib.h>

#include <string>

namespace appui {

// Adds a style sheet to the default display once: the widgets that use it install it
// when they are built, under a name that keeps a second install from stacking another copy.
void ensureStyleSheet(const char* name, const char* css);

// A fixed text of the window, looked up as a translation key; shown as written without
// a catalogue.
inline std::string localized(const char* key)
{
    return g_dgettext("ostrilo-manager", key);
}

} // namespace appui
