#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

// GTK must be set up on the test thread before any widget exists; the tests run under
// Xvfb with a private session bus (see CMakeLists.txt).
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    gtk_init();
    Gtk::init_gtkmm_internals();
    return RUN_ALL_TESTS();
}
