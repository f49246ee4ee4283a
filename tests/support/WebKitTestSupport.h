#pragma once

// Driving a WebKitGTK view from in-process tests on the test thread's GLib loop.

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// Iterates the default GLib context until `done` holds or `timeout` passes; tells which.
inline bool iterateGlibUntil(
    const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// The script's value in the page as text, or "error: ..." when it threw.
inline std::string evaluateScript(WebKitWebView* view, const std::string& script)
{
    struct Result {
        bool done = false;
        std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* asyncResult, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
            if (error) {
                r->text = std::string("error: ") + error->message;
                g_error_free(error);
            } else {
                char* text = jsc_value_to_string(value);
                r->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            r->done = true;
        },
        &result);
    EXPECT_TRUE(iterateGlibUntil([&] { return result.done; }));
    return result.text;
}

} // namespace testsupport
