// The anchor of the desktop figures: the smallest GTK 3 + WebKitGTK program
// that shows one small page in one window. It writes "phase=window" to
// stderr when the page has finished loading, like the desktop program does
// for its main page, and then idles until it is sent SIGTERM or SIGINT.
// Usage: bench_desktop_anchor [width height [hidden views [script|talk]]]: the
// window's size (800x600 by default) and how many hidden windows with the
// same page it keeps in the same web process beside it (none by default; the
// desktop program's shape is 1040 700 2: its main window, the hidden bubble
// and tray menu). With "script" each page also runs a few lines of
// JavaScript, which is what running any script at all costs the web process.
// "talk" is "script" plus one script the program runs in the main page once
// it has loaded (webkit_web_view_evaluate_javascript, no answer asked): what
// a program pays for talking to its page at all. WebKit then keeps a script
// engine for the values passed in each process and drops it about 10 s after
// the last exchange; the drop wakes both processes inside the settled span
// (bench/desktop/talk_pair.sh measures it).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>anchor</title>"
    "<style>body{font-family:sans-serif;margin:2em}</style></head>"
    "<body><h1>Hello</h1><p>One small page.</p><button>OK</button></body></html>";
constexpr const char* kScriptPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>anchor</title>"
    "<style>body{font-family:sans-serif;margin:2em}</style></head>"
    "<body><h1>Hello</h1><p>One small page.</p><button>OK</button>"
    "<script>Promise.resolve(3).then((n) => {"
    "document.querySelector('p').textContent = 'One small page, ' + n + ' views.';"
    "});</script></body></html>";

bool talk = false;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    static bool logged = false;
    if (event != WEBKIT_LOAD_FINISHED || logged) return;
    logged = true;
    if (talk)
        webkit_web_view_evaluate_javascript(view, "document.title", -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    std::fprintf(stderr, "[anchor] phase=window\n");
    std::fflush(stderr);
}

gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // The same renderer choice as the desktop program makes for itself.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const int width = argc >= 3 ? std::atoi(argv[1]) : 800;
    const int height = argc >= 3 ? std::atoi(argv[2]) : 600;
    const int hidden = argc >= 4 ? std::atoi(argv[3]) : 0;
    const std::string_view words = argc >= 5 ? argv[4] : "";
    talk = words == "talk";
    const char* page = words == "script" || talk ? kScriptPage : kPage;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "anchor");
    gtk_window_set_default_size(GTK_WINDOW(window), width > 0 ? width : 800,
                                height > 0 ? height : 600);
    GtkWidget* view = webkit_web_view_new();
    for (int i = 0; i < hidden; ++i) {
        GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* other_view = webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(view));
        gtk_container_add(GTK_CONTAINER(other), other_view);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(other_view), page, nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
