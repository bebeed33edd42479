// The application object of the GTK backend: event loop, asset scheme, page
// bridge operations, events, tray, clipboard and the recorded facilities.

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <random>

#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/tray_icon.h"
#include "shell/page_args.h"
#include "shell/page_call.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell::gtk {
namespace detail {
namespace {

// The token is 32 bytes of kernel randomness written as lower-case hex, so 64 characters. The
// constructor calls this once and bakes the result into the page bridge script.
std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from what it
        // already has: after a first answer of 20 bytes the next call asks for 12 at offset 20. A
        // signal (EINTR) just repeats the call; any other error leaves the loop with got below 32.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof bytes) {
        // Here the kernel call failed part-way or entirely. All 32 bytes are drawn again,
        // including those already filled, so the token comes from one source.
        std::random_device device;  // libstdc++ reads the kernel's source as well
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    return util::hex_lower(bytes, sizeof bytes);
}

// Waiting for the web process from another thread.
struct AsyncWait {
    // One side sleeps on cv until done is true, the GTK thread calls finish. The object is held by
    // shared_ptr on both sides, because after a timeout the waiting side leaves while WebKit's
    // callback may still arrive and write here.
    util::Mutex mutex;
    std::condition_variable cv;
    bool done QM_GUARDED_BY(mutex) = false;
    Result<Json> result = Json();
    std::string png_path;
    GCancellable* cancellable = g_cancellable_new();

    ~AsyncWait() { g_object_unref(cancellable); }
    // The result is stored before done is set, both under the lock, so a waiter that sees done
    // also sees the matching result. A finish that comes before the waiter sleeps is not lost,
    // since the wait tests done first.
    void finish(Result<Json> r) {
        util::MutexLock lock(mutex);
        result = std::move(r);
        done = true;
        cv.notify_all();
    }
};

// Builds one complete answer to a scheme request. An empty policy leaves the
// Content-Security-Policy header out altogether instead of sending an empty one.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             const std::string& content_type, std::string body, const std::string& policy) {
    const gsize size = body.size();
    // g_bytes_new copies the body, so the stream stays valid after this function returns and the
    // string is gone; WebKit reads it later.
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (!policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the stream hold their own references by now; these calls give up only the
    // ones created in this function.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void post_to_gtk(const AliveFlag& alive, std::function<void()> fn) {
    // While the flag is false, work is dropped without a word: callers get no error, so anything
    // that must survive until the shell runs has to be stored elsewhere too, as set_menu does with
    // its menu.
    if (!alive->load()) return;
    // On the GTK thread the function runs at once, inside the caller. Callers therefore have to
    // release mutex_ before posting, because the posted functions take that lock themselves.
    if (util::is_main_thread()) {
        fn();
        return;
    }
    // The flag is tested again when the work runs, since the shell may have stopped between
    // posting and running. The lambda holds its own share of the flag, which makes the test
    // possible even after the application object is gone.
    alive->queue.post([alive, fn = std::move(fn)]() {
        if (alive->load() && util::is_main_thread()) fn();
    });
}

// --- recorded facilities ---------------------------------------------------

Status MemoryAutostart::enable() {
    // The setting lives in this object only: nothing is written to the desktop's own autostart
    // configuration, and is_enabled reports the last call made here.
    util::MutexLock lock(mutex_);
    enabled_ = true;
    return {};
}

Status MemoryAutostart::disable() {
    util::MutexLock lock(mutex_);
    enabled_ = false;
    return {};
}

Result<bool> MemoryAutostart::is_enabled() {
    util::MutexLock lock(mutex_);
    return enabled_;
}

Status RecordedShortcuts::register_shortcut(const std::string& accelerator) {
    util::MutexLock lock(mutex_);
    // Duplicates are found by exact text, so "Ctrl+K" and "ctrl+k" would count as two shortcuts. A
    // refused duplicate leaves the list as it was.
    if (std::find(accelerators_.begin(), accelerators_.end(), accelerator) != accelerators_.end())
        return util::make_error("shortcut " + accelerator + " is already registered");
    accelerators_.push_back(accelerator);
    return {};
}

Status RecordedShortcuts::unregister_all() {
    util::MutexLock lock(mutex_);
    accelerators_.clear();
    return {};
}

std::vector<std::string> RecordedShortcuts::registered() {
    util::MutexLock lock(mutex_);
    // A copy is returned, so the caller can walk the list without the lock while other threads
    // register more.
    return accelerators_;
}

// --- the application -------------------------------------------------------

AppImpl::AppImpl(Builder builder, AppContext context, std::vector<std::string> args)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      args_(std::move(args)),
      token_(random_token()) {
    // The script depends on token_, which the initialiser list has already filled. The states come
    // last because they are handed this object and may use its members.
    bridge_ = bridge_script(token_);
    builder_.apply_states(*this);
}

AppImpl::~AppImpl() {
    // Work that still holds a share of the flag, such as a posted function, an observed channel or
    // a pending exit idle, sees false from here on and leaves this object alone.
    alive_->store(false);
    // After a normal run teardown has already released the context and set the pointer to null, so
    // this releases it only when teardown did not.
    if (web_context_) g_object_unref(web_context_);
    if (title_button_style_) g_object_unref(title_button_style_);
}

template <class R, class F>
R AppImpl::on_gtk(F&& fn) {
    // The caller waits until the function has run on the GTK thread, which is why fn and its
    // captures can be passed by reference. It must not hold mutex_ while it waits, since many of
    // these functions take that lock.
    return alive_->queue.run_sync([&]() -> R {
        // Asked on the GTK thread just before the work, so a call that was queued while the shell
        // stopped ends in an error instead of touching closed windows. R must be constructible
        // from that error.
        if (!running()) return util::make_error("the shell is not running");
        return fn();
    });
}

void AppImpl::run_event(RunEvent event) {
    if (const auto& handler = builder_.handlers().run_event) handler(*this, event);
}

int AppImpl::run() {
    // Must come before anything is posted or checked: post_to_gtk and the blocking calls decide by
    // this mark whether they are on the GTK thread.
    util::mark_main_thread();
    // GTK takes the X11 window class and the Wayland application id from the program name, so it
    // is set before GTK starts. A name that is already set is kept.
    if (!g_get_prgname() && !context_.config.identifier.empty())
        g_set_prgname(context_.config.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "quillmorne: the desktop shell cannot open a display\n");
        return 101;
    }

    // Work posted for the main thread wakes the GTK loop through one idle
    // source at a time.
    struct Wake {
        std::shared_ptr<std::atomic<bool>> pending;
        std::weak_ptr<GtkLoop> loop;  // the queue holds this waker: no cycle
    };
    alive_->queue.set_waker([wake = Wake{wake_pending_, alive_}]() {
        // Only the post that turns pending from false to true adds an idle source. Ten posts in a
        // row before the loop gets its turn therefore cost one source, and its single run_pending
        // drains all ten.
        if (wake.pending->exchange(true)) return;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* w = static_cast<Wake*>(data);
                // Cleared before the queue is drained, not after. Work posted during run_pending
                // then adds a new source; clearing afterwards could swallow that wake-up and leave
                // the work lying until some later post.
                w->pending->store(false);
                // When the queue's owner is gone the lock gives null and the wake-up does nothing.
                // The source's own copy of Wake is deleted by its destroy function once it is
                // removed.
                if (auto loop = w->loop.lock()) loop->queue.run_pending();
                return G_SOURCE_REMOVE;
            },
            new Wake(wake), +[](gpointer data) { delete static_cast<Wake*>(data); });
    });
    alive_->queue.post([] {});  // drains anything queued before the loop existed

    // The web context must exist before the first window is built. The flag goes to true before
    // the windows and the set-up handler, because post_to_gtk drops all work and on_gtk refuses it
    // while the shell is not running.
    setup_web_context();
    alive_->store(true);
    start_key_watch();

    int failure = 101;  // stays so when a step throws
    // A return inside this lambda ends only the start. failure then still holds 101, and the code
    // below tears everything down and returns it; 0 is set only after the Ready event has been
    // handled.
    guarded("start", [&] {
        for (const auto& options : context_.config.windows) {
            if (!options.create_at_start) continue;
            auto created = create_window_here(options);
            if (!created) {
                std::fprintf(stderr, "quillmorne: window %s could not be created: %s\n",
                             options.label.c_str(), created.error().c_str());
                return;
            }
        }
        if (const auto& setup = builder_.handlers().setup) {
            // Starts out as an error and is replaced by what setup returns. A std::exception is
            // turned into a status here so that its text reaches the same message as an ordinary
            // failure.
            Status status = util::make_error("the set-up did not finish");
            try {
                status = setup(*this);
            } catch (const std::exception& e) {
                status = util::make_error(e.what());
            }
            if (!status) {
                std::fprintf(stderr, "quillmorne: error while running the set-up: %s\n",
                             status.error().c_str());
                return;
            }
        }
        run_event(RunEvent{RunEventKind::Ready});
        failure = 0;
    });
    if (failure != 0) {
        teardown();
        return failure;
    }

    // Blocks until on_exit_idle calls gtk_main_quit. An exit asked for during set-up is already
    // waiting as an idle source and ends the loop soon after it starts.
    gtk_main();

    guarded("exit", [&] { teardown(); });
    return exit_code_.load();
}

void AppImpl::teardown() {
    // Remembered before the flag is cleared: closing windows, removing the tray and the Exit event
    // make sense only for a shell that got as far as running.
    const bool was_running = alive_->load();
    if (was_running) {
        std::vector<std::shared_ptr<WindowImpl>> all;
        {
            util::MutexLock lock(mutex_);
            // The windows are copied out and destroyed without the lock, because window_destroyed
            // takes the same lock and erases from this map. The shared pointers also keep each
            // window alive while it is being closed.
            for (auto& [label, window] : windows_) all.push_back(window);
        }
        // Each window is guarded on its own, so an exception from one does not keep the others
        // open.
        for (auto& window : all) guarded("closing a window", [&] { (void)window->destroy(); });
        teardown_app_windows();
        teardown_tray();
        // The Exit event is sent only when exit() was called. A start that failed without such a
        // call ends without it. The flag is still true here, so the handler can use the
        // application.
        if (exit_requested_.load()) {
            guarded("exit event", [&] {
                run_event(RunEvent{RunEventKind::Exit, false, exit_code_.load()});
            });
        }
    }
    // Cleared before the loop below runs, so that sources still pending there see a stopped shell
    // and do nothing. Taking the waker away keeps late posts from adding new idle sources.
    alive_->store(false);
    alive_->queue.set_waker(nullptr);
    // Let WebKit finish with the views it was asked to close.
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    alive_->queue.close();
    {
        util::MutexLock lock(mutex_);
        // The last references held here go before the web context is released, since the windows
        // were built on that context.
        windows_.clear();
    }
    if (web_context_) {
        g_object_unref(web_context_);
        web_context_ = nullptr;
    }
}

void AppImpl::setup_web_context() {
    web_context_ = webkit_web_context_new();
    // The document viewer model is the most sparing of WebKit's cache models.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
            // served turns true only after serve has returned. If serve throws, the request is
            // finished with an error instead, as WebKit would otherwise keep the page waiting for
            // an answer that never comes.
            bool served = false;
            guarded("serving a page asset", [&] {
                static_cast<AppImpl*>(self)->serve(request);
                served = true;
            });
            if (!served) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                    "the asset could not be served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
        },
        this, nullptr);
    // A secure context, so that pages may ask for the microphone; and one
    // that serves module scripts to its own pages.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    refresh_service_trust();
}

void AppImpl::trust_service_authority(const std::string& origin, const std::string& ca_file) {
    // Only remembers the values. The check itself runs in refresh_service_trust, when the web
    // context is set up and again before each new window, so a call made after the start takes
    // effect with the next window.
    service_origin_ = origin;
    service_ca_file_ = ca_file;
}

namespace {

struct TlsCheck {
    GTlsDatabase* database = nullptr;
    std::string host;
};

void on_socket_client_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                            GIOStream* connection, gpointer data) {
    // The client reports several stages of a connection. The database has to be installed at this
    // one, after the TLS connection exists and before its handshake, or the handshake would be
    // verified against the system's authorities.
    if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CLIENT_CONNECTION(connection)) return;
    auto* check = static_cast<TlsCheck*>(data);
    g_tls_connection_set_database(G_TLS_CONNECTION(connection), check->database);
}

}  // namespace

// Connects to the stand-in with its authority as the only trust anchor; a
// handshake that verifies gives the certificate the web context then accepts
// for that host. Nothing is accepted when the check fails.
void AppImpl::refresh_service_trust() {
    // One accepted certificate is enough for the life of the application. A failed attempt leaves
    // service_trusted_ false, so the next window tries again, for example when the service was not
    // yet up at the start.
    if (service_trusted_ || service_origin_.empty() || service_ca_file_.empty() || !web_context_)
        return;
    const std::string prefix = "https://";
    if (service_origin_.rfind(prefix, 0) != 0) return;
    const std::string authority = service_origin_.substr(prefix.size());
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return;
    const std::string host = authority.substr(0, colon);
    const int port = std::atoi(authority.c_str() + colon + 1);
    if (host.empty() || port <= 0 || port > 65535) return;

    GError* error = nullptr;
    TlsCheck check;
    check.host = host;
    check.database = g_tls_file_database_new(service_ca_file_.c_str(), &error);
    if (!check.database) {
        if (error) g_error_free(error);
        return;
    }
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_tls(client, TRUE);
    // The connection is made synchronously on the GTK thread, so a service that does not answer
    // would freeze the interface; a socket operation gives up after 2 seconds.
    g_socket_client_set_timeout(client, 2);
    // check lives on this stack frame. That is enough because the connect below is synchronous and
    // the client is released before the function returns.
    g_signal_connect(client, "event", G_CALLBACK(on_socket_client_event), &check);
    GSocketConnection* connection = g_socket_client_connect_to_host(
        client, host.c_str(), static_cast<guint16>(port), nullptr, &error);
    if (connection) {
        // The client made the handshake while connecting and refused a
        // certificate that does not verify against the authority.
        GIOStream* stream = G_IO_STREAM(connection);
        GTlsConnection* tls = nullptr;
        // With TLS on, GSocketClient hands back a wrapper that looks like a TCP connection; the
        // TLS connection with the peer's certificate is the stream inside it.
        if (G_IS_TCP_WRAPPER_CONNECTION(stream)) {
            GIOStream* base =
                g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(stream));
            if (G_IS_TLS_CONNECTION(base)) tls = G_TLS_CONNECTION(base);
        }
        // Both conditions are needed: no verification errors and a certificate to pass on. The
        // exception registered in the web context is for this one certificate on this one host.
        if (tls && g_tls_connection_get_peer_certificate_errors(tls) == 0) {
            if (GTlsCertificate* peer = g_tls_connection_get_peer_certificate(tls)) {
                webkit_web_context_allow_tls_certificate_for_host(web_context_, peer, host.c_str());
                service_trusted_ = true;
            }
        }
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(connection);
    }
    if (!service_trusted_)
        std::fprintf(stderr, "quillmorne: the service's certificate could not be checked: %s\n",
                     error ? error->message : "no certificate");
    if (error) g_error_free(error);
    g_object_unref(client);
    g_object_unref(check.database);
}

void AppImpl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* request_path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> path;
    // Four cases end in the same 404: an address outside the application's scheme, a path that
    // asset_path_for rejects, a path with no asset, and an asset whose content cannot be read.
    if (uri && is_app_uri(uri) && request_path) path = asset_path_for(request_path);
    const Asset* asset = path ? context_.assets.find(*path) : nullptr;
    std::optional<std::string> body = asset ? context_.assets.read(*path) : std::nullopt;
    if (!body) {
        respond(request, 404, "Not Found", "text/plain", std::string(),
                context_.config.content_security_policy);
        return;
    }
    // The policy is made for each page: hashes that hold for all assets come first, then those
    // listed under this path. A page without an entry of its own gets the common ones alone.
    std::vector<std::string> sources = context_.assets.script_hashes;
    if (auto it = context_.assets.page_hashes.find(*path); it != context_.assets.page_hashes.end())
        sources.insert(sources.end(), it->second.begin(), it->second.end());
    const std::string content_type =
        asset->mime_type.empty() ? "application/octet-stream" : std::string(asset->mime_type);
    respond(request, 200, "OK", content_type, std::move(*body),
            content_security_policy(context_.config.content_security_policy, sources));
}

// --- windows ---------------------------------------------------------------

std::shared_ptr<WindowImpl> AppImpl::find_window(const std::string& label) const {
    // The shared pointer keeps the window object valid after the lock is released, but not open:
    // it may be closed already or be closing, which is why callers ask alive() or view() before
    // they use it.
    util::MutexLock lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> AppImpl::get_window(const std::string& label) { return find_window(label); }

std::vector<std::shared_ptr<Window>> AppImpl::windows() {
    util::MutexLock lock(mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [label, window] : windows_) out.push_back(window);
    return out;
}

void AppImpl::window_destroyed(const std::string& label) {
    util::MutexLock lock(mutex_);
    // Frees the label as well, so that a new window may take it.
    windows_.erase(label);
}

Result<std::shared_ptr<Window>> AppImpl::create_window(const WindowOptions& options) {
    return on_gtk<Result<std::shared_ptr<Window>>>([&] { return create_window_here(options); });
}

WebKitWebView* AppImpl::related_view() const {
    util::MutexLock lock(mutex_);
    // Takes the first window in map order that has a view, is not incognito and was opened with
    // one of the application's own pages. The pointer is borrowed from that window; null means the
    // new view starts without a relative.
    for (const auto& [label, window] : windows_) {
        if (window->view() && !window->options().incognito &&
            is_app_uri(page_uri(window->options().url)))
            return window->view();
    }
    return nullptr;
}

// First loads run one at a time. With windows A, B and C, A starts and the count is 1, while B and
// C are deferred and queued; when A ends the count falls to 0 and B starts, and C follows after B.
void AppImpl::begin_first_load(WindowImpl& window) {
    // Started by show() or when_loaded(), outside the queue of first loads.
    if (window.options().load_when_shown && !window.options().visible) {
        window.defer_load();
        return;
    }
    if (first_loads_running_ > 0) {
        window.defer_load();
        // Queued as a weak pointer, so waiting for its turn does not keep a closed window alive.
        waiting_loads_.push_back(window.weak_from_this());
        return;
    }
    load_now(window);
}

void AppImpl::load_now(WindowImpl& window) {
    ++first_loads_running_;
    window.start_load();
}

void AppImpl::first_load_ended() {
    // The test keeps the count from falling below zero when an end is reported that load_now did
    // not count.
    if (first_loads_running_ > 0) --first_loads_running_;
    // Entries are dropped until one can really start. A window that was closed in the meantime, or
    // is no longer deferred, is skipped, since waiting for it would hold up those behind it.
    // load_now raises the count, which ends the loop.
    while (first_loads_running_ == 0 && !waiting_loads_.empty()) {
        auto next = waiting_loads_.front().lock();
        waiting_loads_.pop_front();
        if (next && next->alive() && next->load_deferred()) load_now(*next);
    }
}

GtkStyleProvider* AppImpl::title_button_style() {
    // Made on first use and then shared by all callers. The pointer is borrowed: the application
    // keeps the reference and releases it in its destructor.
    if (!title_button_style_) {
        // Compact, like the buttons of a title bar: the page lies right next to them.
        title_button_style_ = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            title_button_style_,
            "button { min-width: 14px; min-height: 14px; padding: 1px; margin: 0; }", -1, nullptr);
    }
    return GTK_STYLE_PROVIDER(title_button_style_);
}

Result<std::shared_ptr<Window>> AppImpl::create_window_here(const WindowOptions& options) {
    // Must run on the GTK thread. run() calls it directly during the start, other code comes
    // through create_window. Options are checked before anything is created, so a bad request
    // leaves no trace.
    if (auto ok = page_args::check_window_options(options); !ok)
        return util::make_error(ok.error());
    refresh_service_trust();
    auto window = std::make_shared<WindowImpl>(*this, options);
    {
        util::MutexLock lock(mutex_);
        // Looking for a duplicate and taking the label are one step under the lock. emplace leaves
        // an existing window with that label untouched. The window is registered before it is
        // built, so that code running during the build can already find it.
        if (!windows_.emplace(options.label, window).second)
            return util::make_error("a window with label \"" + util::excerpt(options.label) +
                                    "\" already exists");
    }
    // Only our own pages share the web process; any other page gets its own.
    const bool ours = !options.incognito && is_app_uri(page_uri(options.url));
    window->build(web_context_, ours ? related_view() : nullptr);
    if (options.visible) {
        if (auto shown = window->show(); !shown) return util::make_error(shown.error());
    }
    return std::shared_ptr<Window>(window);
}

// --- events and page calls ----------------------------------------------------

Status AppImpl::emit(const std::string& event, const Json& payload) {
    if (!page_args::is_valid_event_name(event))
        return util::make_error("invalid event name: " + event);
    // The target "*" stands for all windows in deliver_event.
    deliver_event("*", event, payload);
    return {};
}

Status AppImpl::emit_to(const std::string& window_label, const std::string& event,
                        const Json& payload) {
    if (!page_args::is_valid_event_name(event))
        return util::make_error("invalid event name: " + event);
    // A label that matches no window is not an error: the windows are looked up later on the GTK
    // thread, and the sender has its success by then.
    deliver_event(window_label, event, payload);
    return {};
}

void AppImpl::deliver_event(const std::string& target, const std::string& event,
                            const Json& payload) {
    std::function<void(const EmittedEvent&)> observer;
    {
        util::MutexLock lock(mutex_);
        // Copied under the lock and called without it, so the observer may call back into the
        // application. It runs on the sender's thread, before any page gets the event, and also
        // when the shell is not running.
        observer = event_observer_;
    }
    if (observer) observer(EmittedEvent{event, target, payload});
    // Pages get it later; the sender never waits for them.
    post_to_gtk(alive_,
                [this, target, event, script = dispatch_script(event_message(event, payload))]() {
                    // The list is made at delivery, not at sending, so a window created in between
                    // is included and one closed in between is not. The script was built once by
                    // the sender and is reused for each window.
                    std::vector<std::shared_ptr<WindowImpl>> all;
                    {
                        util::MutexLock lock(mutex_);
                        for (auto& [label, window] : windows_) {
                            if (target == "*" || target == label) all.push_back(window);
                        }
                    }
                    for (auto& window : all) window->deliver_event(event, script);
                });
}

void AppImpl::set_event_observer(std::function<void(const EmittedEvent&)> observer) {
    util::MutexLock lock(mutex_);
    event_observer_ = std::move(observer);
}

void AppImpl::set_channel_observer(std::function<void(std::uint64_t, const Json&)> observer) {
    util::MutexLock lock(mutex_);
    channel_observer_ = std::move(observer);
}

void AppImpl::report_channel_message(std::uint64_t channel, const Json& message) {
    std::function<void(std::uint64_t, const Json&)> observer;
    {
        util::MutexLock lock(mutex_);
        observer = channel_observer_;
    }
    // Called outside the lock for the same reason as the event observer: it may set another
    // observer or ask the application something.
    if (observer) observer(channel, message);
}

namespace {

// A channel of a call that came from the driver rather than from a page.
class ObservedChannel final : public Channel {
  public:
    ObservedChannel(AppImpl* app, AliveFlag alive, std::uint64_t id)
        : app_(app), alive_(std::move(alive)), id_(id) {}
    Status send(const Json& message) override {
        // A handler may keep its channel longer than the application lives. The flag is a shared
        // object of its own and is asked before app_, a plain pointer, is used.
        if (!alive_->load()) return util::make_error("the shell is not running");
        app_->report_channel_message(id_, message);
        return {};
    }

  private:
    AppImpl* app_;
    AliveFlag alive_;
    std::uint64_t id_;
};

}  // namespace

void AppImpl::deliver(Invocation call) {
    // A call that brings its own channel_for keeps it. Only calls without one get channels that
    // report to the channel observer under the id found in the argument; an argument that is no
    // channel reference gives null.
    if (!call.channel_for) {
        call.channel_for = [this,
                            alive = alive_](const Json& reference) -> std::shared_ptr<Channel> {
            auto id = page_args::channel_ref(reference);
            if (!id) return nullptr;
            return std::make_shared<ObservedChannel>(this, alive, *id);
        };
    }
    // From the GTK thread the call is routed before deliver returns, from other threads some time
    // later. If the shell is not running it is dropped.
    post_to_gtk(alive_, [this, call = std::move(call)]() mutable { route(std::move(call)); });
}

void AppImpl::route(Invocation call) {
    route_page_call(*this, builder_.handlers(), std::move(call), *this);
}

Result<std::uint64_t> AppImpl::listen(const std::string& window_label, const std::string& event) {
    return on_gtk<Result<std::uint64_t>>([&]() -> Result<std::uint64_t> {
        auto window = find_window(window_label);
        // The window may be in the map and yet be closed already, so both are tested here and in
        // the methods below.
        if (!window || !window->alive()) return util::make_error("no window " + window_label);
        return window->listen(event);
    });
}

Status AppImpl::unlisten(const std::string& window_label, const std::string& event,
                         std::uint64_t id) {
    return on_gtk<Status>([&]() -> Status {
        auto window = find_window(window_label);
        if (!window || !window->alive()) return util::make_error("no window " + window_label);
        window->unlisten(event, id);
        return {};
    });
}

Result<WindowFacts> AppImpl::window_facts(const std::string& label) {
    return on_gtk<Result<WindowFacts>>([&]() -> Result<WindowFacts> {
        auto window = find_window(label);
        if (!window || !window->alive()) return util::make_error("no window " + label);
        // Title and most flags are asked of GTK as they are now. always_on_top and fullscreen come
        // from the window's options, which therefore have to be kept up to date by whoever changes
        // them.
        GtkWindow* w = window->gtk_window();
        const char* title = gtk_window_get_title(w);
        return WindowFacts{title ? title : "",
                           static_cast<bool>(gtk_window_is_maximized(w)),
                           window->options().always_on_top,
                           static_cast<bool>(gtk_window_get_decorated(w)),
                           static_cast<bool>(gtk_window_get_resizable(w)),
                           static_cast<bool>(gtk_window_get_deletable(w)),
                           window->options().fullscreen};
    });
}

Status AppImpl::toggle_maximize(const std::string& label) {
    return on_gtk<Status>([&]() -> Status {
        auto window = find_window(label);
        if (!window || !window->alive()) return util::make_error("no window " + label);
        GtkWindow* w = window->gtk_window();
        // These are requests to the window manager, which acts on them later or not at all. Two
        // calls in quick succession may both read the same old state and ask for the same thing.
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
        return {};
    });
}

Status AppImpl::start_dragging(const std::string& label) {
    return on_gtk<Status>([&]() -> Status {
        auto window = find_window(label);
        if (!window || !window->alive()) return util::make_error("no window " + label);
        return window->start_dragging();
    });
}

// --- application-wide facilities ---------------------------------------------

Status AppImpl::set_activation_policy(ActivationPolicy policy) {
    util::MutexLock lock(mutex_);
    policy_ = policy;  // no Dock here: recorded
    return {};
}

std::optional<ActivationPolicy> AppImpl::activation_policy() const {
    util::MutexLock lock(mutex_);
    return policy_;
}

Status AppImpl::set_menu(const Menu& menu,
                         std::function<void(App&, const std::string& id)> on_menu_event) {
    {
        // Stored first and under the lock, released before the post below, because
        // rebuild_tray_menu takes it again and may run right here. Without a running shell or a
        // tray icon the menu just waits: show_tray_icon reads it when it builds the first tray
        // menu.
        util::MutexLock lock(mutex_);
        menu_ = menu;
        menu_handler_ = std::move(on_menu_event);
    }
    // No global menu bar on this platform: the menu is kept as data and its
    // own items are offered through the tray indicator's menu.
    post_to_gtk(alive_, [this]() { rebuild_tray_menu(); });
    return {};
}

std::optional<Menu> AppImpl::menu() const {
    util::MutexLock lock(mutex_);
    return menu_;
}

Status AppImpl::create_tray(const TrayOptions& options,
                            std::function<void(App&, const TrayEvent&)> on_event) {
    return on_gtk<Status>([&]() -> Status {
        // An earlier tray icon is removed first, together with its picture, so there is at most
        // one indicator and one temporary directory. tray_icon_ then starts as a themed icon name,
        // which stays in use when no picture is given.
        teardown_tray();
        tray_icon_ = "application-x-executable";
        if (!options.png.empty()) {
            GError* error = nullptr;
            // The indicator takes an icon name or a path, not image data, so the picture has to
            // become a file. Mode 0700 keeps other users out of the directory.
            gchar* dir = g_dir_make_tmp("quillmorne-tray-XXXXXX", &error);  // 0700
            if (!dir) {
                std::string why = error ? error->message : "unknown";
                if (error) g_error_free(error);
                return util::make_error("the tray icon could not be stored: " + why);
            }
            // Recorded before the picture is written, so that teardown_tray can remove the
            // directory when writing fails.
            tray_dir_ = dir;
            g_free(dir);
            tray_icon_ = tray_dir_ + "/tray-icon.png";
            // No host here tints a template image for its panel: it is
            // tinted for the dark panels most desktops have.
            std::optional<std::vector<std::uint8_t>> tinted;
            if (options.icon_is_template) tinted = tint_png(options.png, kTemplateTint);
            // If tint_png gives nothing back, the picture is stored as it came rather than failing
            // the whole tray.
            const auto& png = tinted ? *tinted : options.png;
            if (!g_file_set_contents(tray_icon_.c_str(), reinterpret_cast<const gchar*>(png.data()),
                                     static_cast<gssize>(png.size()), &error)) {
                std::string why = error ? error->message : "unknown";
                if (error) g_error_free(error);
                teardown_tray();
                return util::make_error("the tray icon could not be stored: " + why);
            }
        }
        {
            util::MutexLock lock(mutex_);
            tray_options_ = options;
        }
        tray_handler_ = std::move(on_event);
        // The indicator looks for the session bus, and without one it tries
        // to start one: that waits for no page, so it is left until the
        // first page has loaded.
        if (!first_page_loaded_) {
            // Success here means the options, picture and handler are in place. page_finished
            // brings the icon up later, and a failure at that point is only printed, since this
            // caller has gone.
            tray_waiting_ = true;
            return {};
        }
        return show_tray_icon();
    });
}

Status AppImpl::show_tray_icon() {
    // Reached from create_tray when a page has loaded before, otherwise from page_finished. The
    // mark is cleared first, so that a failure is not tried again by itself.
    tray_waiting_ = false;
    TrayOptions options;
    {
        util::MutexLock lock(mutex_);
        if (!tray_options_) return {};
        options = *tray_options_;
    }
    const std::string id =
        context_.config.identifier.empty() ? "quillmorne" : context_.config.identifier;
    AppIndicator* indicator = app_indicator_new(id.c_str(), tray_icon_.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return util::make_error("the tray icon could not be created");
    app_indicator_set_title(indicator, options.tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // indicator_ owns the reference that app_indicator_new returned, until teardown_tray drops it.
    // It has to be set before the menu is built, as rebuild_tray_menu does nothing without it; an
    // indicator without a menu is not shown.
    indicator_ = G_OBJECT(indicator);
    rebuild_tray_menu();
    return {};
}

void AppImpl::page_finished() {
    // Only the first finished page counts. Later calls return here, and from then on create_tray
    // shows its icon directly.
    if (first_page_loaded_) return;
    first_page_loaded_ = true;
    if (!tray_waiting_) return;
    if (auto shown = show_tray_icon(); !shown)
        std::fprintf(stderr, "quillmorne shell: %s\n", shown.error().c_str());
}

namespace {

// Menu entries carry the id they report; the entry that stands for a click
// carries none.
constexpr const char* kEntryId = "quillmorne-id";
constexpr const char* kEntryKind = "quillmorne-kind";  // "menu" or "tray"

void add_separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

void AppImpl::tray_entry_chosen(GtkMenuItem* entry) {
    // Sorts an entry by the data attached to it: "menu" goes to the application menu's handler,
    // "tray" with an id becomes a MenuItem event, and an entry without a kind is the one that
    // stands for a click on the icon.
    const char* kind = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kEntryKind));
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kEntryId));
    if (kind && std::string(kind) == "menu") {
        if (id) menu_event(id);
        return;
    }
    if (!tray_handler_) return;
    TrayEvent event;
    if (kind && std::string(kind) == "tray" && id) {
        event.kind = TrayEventKind::MenuItem;
        event.item = id;
    } else if (auto at = cursor_position()) {  // the click on the icon, at the pointer
        event.x = at->x;
        event.y = at->y;
    }
    tray_handler_(*this, event);
}

void AppImpl::rebuild_tray_menu() {
    // Builds a whole new menu each time instead of changing the old one. set_menu may call this
    // before there is a tray icon, and then nothing needs doing.
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    std::optional<Menu> data;
    TrayOptions options;
    {
        util::MutexLock lock(mutex_);
        // Both are copied under the lock and the widgets are built without it, as GTK may run
        // other code meanwhile.
        data = menu_;
        if (tray_options_) options = *tray_options_;
    }
    // The lambda is called from C code, which an exception must not pass through; guarded stops it
    // here.
    auto chosen = G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
        guarded("tray menu entry", [&] { static_cast<AppImpl*>(self)->tray_entry_chosen(entry); });
    });
    auto add_entry = [&](const std::string& text, bool enabled, const char* kind,
                         const std::string& id) {
        GtkWidget* entry = gtk_menu_item_new_with_label(text.c_str());
        gtk_widget_set_sensitive(entry, enabled);
        if (kind) {
            // The entry gets its own copies of the strings and frees them when it is destroyed.
            // The originals belong to local copies that are gone long before someone picks the
            // entry.
            g_object_set_data_full(G_OBJECT(entry), kEntryKind, g_strdup(kind), g_free);
            g_object_set_data_full(G_OBJECT(entry), kEntryId, g_strdup(id.c_str()), g_free);
        }
        g_signal_connect(entry, "activate", chosen, this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        return entry;
    };

    // The indicator reports no clicks of its own: its first entry stands for
    // a click on the icon, at the pointer.
    std::string click_text = options.click_item_text;
    // An entry needs a visible text, so the first one that is not empty wins: the click text, the
    // tooltip, the product name, and last a fixed word.
    if (click_text.empty()) click_text = options.tooltip;
    if (click_text.empty()) click_text = context_.config.product_name;
    if (click_text.empty()) click_text = "quillmorne";
    GtkWidget* click = add_entry(click_text, true, nullptr, std::string());

    // The separator is added with the first entry that is really shown, so a menu made of
    // predefined items alone leaves no stray line behind the click entry.
    bool separated = false;
    if (data) {
        for (const auto& submenu : data->submenus) {
            for (const auto& item : submenu.items) {
                if (item.predefined)
                    continue;  // standard actions have no meaning without a menu bar
                if (!separated) {
                    add_separator(menu);
                    separated = true;
                }
                // An entry can be picked only if both it and its submenu are enabled, since the
                // flat tray menu has no submenu to grey out.
                add_entry(item.text, item.enabled && submenu.enabled, "menu", item.id);
            }
        }
    }
    // With one menu item "Help" and the tray items "Open", separator, "Quit", the menu reads:
    // click text, line, "Help", line, "Open", line, "Quit". Without its lines, as
    // choose_tray_menu_entry counts, "Quit" has index 3.
    if (!options.menu_items.empty()) add_separator(menu);
    for (const auto& item : options.menu_items) {
        if (item.predefined) {
            if (*item.predefined == PredefinedItem::Separator) add_separator(menu);
            continue;
        }
        add_entry(item.text, item.enabled, "tray", item.id);
    }
    gtk_widget_show_all(menu);
    // The new menu has a floating reference that the indicator takes over, so it is not released
    // here.
    app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(menu));
    // A middle click on the icon activates this entry where the tray host supports it. The target
    // must be an item of the indicator's menu, hence the order.
    app_indicator_set_secondary_activate_target(APP_INDICATOR(indicator_), click);
}

std::vector<TrayMenuEntry> AppImpl::tray_menu_entries() {
    std::vector<TrayMenuEntry> out;
    // Works on the widgets directly and without on_gtk, so it has to be called on the GTK thread.
    // No icon or no menu gives an empty list.
    if (!indicator_) return out;
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator_));
    if (!menu) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) {
        // Separators are left out by the same test as in choose_tray_menu_entry; both must stay
        // alike, or the positions in this list would no longer be the indexes used there.
        if (GTK_IS_SEPARATOR_MENU_ITEM(l->data) || !GTK_IS_MENU_ITEM(l->data)) continue;
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
        out.push_back(
            {text ? text : "", static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(l->data)))});
    }
    // Frees the list's nodes only. The widgets belong to the menu.
    g_list_free(children);
    return out;
}

Status AppImpl::choose_tray_menu_entry(std::size_t index) {
    if (!indicator_) return util::make_error("there is no tray icon");
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator_));
    if (!menu) return util::make_error("the tray icon has no menu");
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkMenuItem* found = nullptr;
    std::size_t at = 0;
    for (GList* l = children; l && !found; l = l->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(l->data) || !GTK_IS_MENU_ITEM(l->data)) continue;
        // The counter moves on for each entry that is no separator, disabled ones included. With
        // the click entry, a line and "Open", index 1 is "Open".
        if (at++ == index) found = GTK_MENU_ITEM(l->data);
    }
    g_list_free(children);
    if (!found) return util::make_error("the tray menu has no entry " + std::to_string(index));
    if (!gtk_widget_is_sensitive(GTK_WIDGET(found)))
        return util::make_error("the tray menu's entry " + std::to_string(index) + " is disabled");
    // What the tray host does when the person picks it.
    gtk_menu_item_activate(found);
    return {};
}

void AppImpl::teardown_tray() {
    tray_waiting_ = false;
    if (indicator_) {
        // Passive takes the icon out of the panel before the reference is dropped, in case
        // something else still holds the indicator.
        app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }
    if (!tray_dir_.empty()) {
        const std::string icon = tray_dir_ + "/tray-icon.png";
        // The picture goes first, because g_rmdir removes only an empty directory. Clearing
        // tray_dir_ makes a second call harmless.
        g_remove(icon.c_str());
        g_rmdir(tray_dir_.c_str());
        tray_dir_.clear();
    }
}

Result<std::vector<Monitor>> AppImpl::monitors() {
    return on_gtk<Result<std::vector<Monitor>>>([&]() -> Result<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        std::vector<Monitor> out;
        // Without a display the loop does not run and the answer is an empty list, whereas
        // primary_monitor reports an error in that case.
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
        return out;
    });
}

Result<Monitor> AppImpl::primary_monitor() {
    return on_gtk<Result<Monitor>>([&]() -> Result<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return util::make_error("no display");
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A desktop may name no primary monitor, as is usual under Wayland; the first one stands
        // in for it.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return util::make_error("no monitor");
        return monitor_info(monitor);
    });
}

Result<Position> AppImpl::cursor_position() {
    return on_gtk<Result<Position>>([&]() -> Result<Position> {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer =
            display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
        if (!pointer) return util::make_error("no pointer");
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        GdkMonitor* monitor =
            gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
        // GDK gives the position in logical pixels, the result is in device pixels. The pointer at
        // (100, 50) on a monitor with scale factor 2 becomes (200, 100). Without a monitor at that
        // point the factor is 1.
        const double scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
        return Position{x * scale, y * scale};
    });
}

Status AppImpl::clipboard_write_text(const std::string& text) {
    return on_gtk<Status>([&]() -> Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        gtk_clipboard_set_can_store(clipboard, nullptr,
                                    0);  // survives the process with a clipboard manager
        return {};
    });
}

Result<std::string> AppImpl::clipboard_read_text() {
    return on_gtk<Result<std::string>>([&]() -> Result<std::string> {
        // GTK runs its main loop while it waits for the clipboard's owner to answer, so other
        // events and posted work may be handled before this line returns. Null means there is no
        // text to be had.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text) return util::make_error("the clipboard holds no text");
        std::string out = text;
        g_free(text);
        return out;
    });
}

Status AppImpl::register_plugin(const std::string& name) {
    if (name.empty()) return util::make_error("a plugin needs a name");
    util::MutexLock lock(mutex_);
    const auto& built = builder_.plugins();
    // A name counts as taken if the builder or an earlier call brought it. Test and insertion
    // share one lock, so two threads cannot both register the same name.
    const bool known = std::any_of(built.begin(), built.end(),
                                   [&](const PluginSpec& p) { return p.name == name; }) ||
                       std::find(plugins_.begin(), plugins_.end(), name) != plugins_.end();
    if (known) return util::make_error("plugin " + name + " is already registered");
    plugins_.push_back(name);
    return {};
}

std::optional<TrayOptions> AppImpl::tray() const {
    util::MutexLock lock(mutex_);
    return tray_options_;
}

std::vector<std::string> AppImpl::plugin_names() const {
    util::MutexLock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& plugin : builder_.plugins()) out.push_back(plugin.name);
    // The builder's plugins come first, then those registered later, each in the order they were
    // added.
    out.insert(out.end(), plugins_.begin(), plugins_.end());
    return out;
}

gboolean AppImpl::on_exit_idle(gpointer data) {
    auto* request = static_cast<std::pair<AppImpl*, AliveFlag>*>(data);
    // The flag is asked before the application pointer is touched. The idle may run in teardown's
    // last loop turns, when the shell has already stopped.
    if (!request->second->load()) return G_SOURCE_REMOVE;  // the app is gone or never ran
    AppImpl* app = request->first;
    guarded("exit request", [&] {
        // The handler is told about the exit but returns no answer, so it cannot stop it; an
        // exception from it does not stop the quit either.
        app->run_event(RunEvent{RunEventKind::ExitRequested, false, app->exit_code_.load()});
    });
    // gtk_main_quit is only valid inside a running gtk_main, so the level is checked first.
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void AppImpl::exit(int code) {
    // The first request wins: after exit(3), a later exit(0) changes nothing and run() returns 3.
    // The method only schedules the end and returns at once.
    if (exit_requested_.exchange(true)) return;
    exit_code_.store(code);
    // An idle of the loop itself, so that an exit asked before the loop
    // started (during set-up) still ends it once it runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT, &AppImpl::on_exit_idle,
        new std::pair<AppImpl*, AliveFlag>(this, alive_),
        +[](gpointer data) { delete static_cast<std::pair<AppImpl*, AliveFlag>*>(data); });
}

void AppImpl::restart() {
    // Set before the exit is asked for, so it is in place by the time run() returns. If an exit is
    // already under way, its code stays and only this mark is added.
    restart_.store(true);
    exit(0);
}

// --- what a person does, played by a driver --------------------------------------

Result<bool> AppImpl::simulate_close_request(const std::string& label) {
    return on_gtk<Result<bool>>([&]() -> Result<bool> {
        auto window = find_window(label);
        if (!window || !window->alive()) return util::make_error("no window " + label);
        window->request_close();
        // True when the window is gone by the time the request returns, false when it is still
        // open.
        return !window->alive();
    });
}

Status AppImpl::simulate_reopen() {
    return on_gtk<Status>([&]() -> Status {
        RunEvent event{RunEventKind::Reopen};
        for (auto& window : windows())
            event.has_visible_windows |= window->is_visible().value_or(false);
        run_event(event);
        return {};
    });
}

Status AppImpl::simulate_tray_event(const TrayEvent& event) {
    return on_gtk<Status>([&]() -> Status {
        // The event goes straight to the handler, past the menu entries. As create_tray sets the
        // handler before the icon appears, this works even while the icon waits for the first
        // page.
        if (!tray_handler_) return util::make_error("there is no tray icon");
        tray_handler_(*this, event);
        return {};
    });
}

Status AppImpl::simulate_menu_event(const std::string& id) {
    return on_gtk<Status>([&]() -> Status {
        std::optional<MenuItem> item;
        {
            util::MutexLock lock(mutex_);
            if (!menu_) return util::make_error("there is no menu");
            for (const auto& submenu : menu_->submenus) {
                for (const auto& entry : submenu.items) {
                    // The first item with this id wins. It is copied so that the lock is released
                    // before menu_event, which takes it again.
                    if (!item && entry.id == id) item = entry;
                }
            }
        }
        // An empty id is refused even if an item without an id matched it above, since such an id
        // names nothing.
        if (!item || id.empty()) return util::make_error("no menu item " + id);
        if (!item->enabled) return util::make_error("menu item " + id + " is disabled");
        // Predefined items act inside the shell; only Quit has an effect here.
        if (item->predefined) {
            if (*item->predefined == PredefinedItem::Quit) exit(0);
            return {};
        }
        menu_event(id);
        return {};
    });
}

void AppImpl::menu_event(const std::string& id) {
    std::function<void(App&, const std::string&)> handler;
    {
        util::MutexLock lock(mutex_);
        // Copied and then called without the lock, because a menu handler may well call set_menu,
        // which needs it.
        handler = menu_handler_;
    }
    if (handler) handler(*this, id);
}

Status AppImpl::simulate_second_launch(const std::vector<std::string>& args,
                                       const std::string& cwd) {
    return on_gtk<Status>([&]() -> Status {
        // Without a handler nothing happens and the call still succeeds.
        if (const auto& handler = builder_.handlers().second_instance) handler(*this, args, cwd);
        return {};
    });
}

Status AppImpl::simulate_page_load(const std::string& webview_label, const PageLoadEvent& event) {
    return on_gtk<Status>([&]() -> Status {
        if (const auto& handler = builder_.handlers().page_load)
            handler(*this, webview_label, event);
        return {};
    });
}

// --- waiting for the web process ---------------------------------------------

Result<Json> AppImpl::evaluate_script(const std::string& window_label,
                                      const std::string& function_body,
                                      std::chrono::milliseconds timeout) {
    // The script's answer arrives through the GTK loop. Waiting for it on that very thread would
    // stop the loop, and the answer could never come before the timeout.
    if (util::is_main_thread())
        return util::make_error("evaluate_script waits for the GTK thread: call it elsewhere");
    auto wait = std::make_shared<AsyncWait>();
    Status started = on_gtk<Status>([&]() -> Status {
        auto window = find_window(window_label);
        if (!window || !window->view())
            return util::make_error("window " + window_label + " not found");
        // JSON text back: WebKit's own value transfer does not keep member order.
        std::string wrapped =
            "return JSON.stringify(await (async () => {\n" + function_body + "\n})());";
        // In the window's page, not in the blank one before its first load.
        window->when_loaded([window, wait, wrapped = std::move(wrapped)]() {
            // The page may finish loading long after this was queued, and the window may have lost
            // its view by then. The waiting thread is told at once instead of being left to its
            // timeout.
            if (!window->view()) {
                wait->finish(util::make_error("window " + window->label() + " is gone"));
                return;
            }
            // This call also awaits promises, so the body may use await itself. The line breaks
            // around it in the wrapper keep a trailing // comment from swallowing the closing
            // brackets.
            webkit_web_view_call_async_javascript_function(
                window->view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr,
                nullptr, nullptr, wait->cancellable,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    // The callback gets its own heap-allocated share of the wait and this holder
                    // deletes it on each way out.
                    std::unique_ptr<std::shared_ptr<AsyncWait>> holder(
                        static_cast<std::shared_ptr<AsyncWait>*>(data));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (!value) {
                        (*holder)->finish(
                            util::make_error(error ? error->message : "the script failed"));
                        if (error) g_error_free(error);
                        return;
                    }
                    // A body that returns nothing makes JSON.stringify give undefined, which is no
                    // string, so the answer stays an empty Json. A body returning {b: 1, a: 2}
                    // arrives as the text {"b":1,"a":2} and is parsed from that.
                    Result<Json> answer = Json();
                    if (jsc_value_is_string(value)) {
                        gchar* json = jsc_value_to_string(value);
                        if (json) answer = util::parse_strict(json);
                        g_free(json);
                    }
                    g_object_unref(value);
                    (*holder)->finish(std::move(answer));
                },
                new std::shared_ptr<AsyncWait>(wait));
        });
        // Success only means that the script is queued for the page; its outcome comes through
        // wait.
        return {};
    });
    if (!started) return util::make_error(started.error());
    util::UniqueLock lock(wait->mutex);
    if (!wait->cv.wait_for(lock.native(), timeout,
                           [&]() QM_REQUIRES(wait->mutex) { return wait->done; })) {
        // The cancelled call still reports back and calls finish, so the lock is let go first. The
        // posted function holds wait, which keeps the cancellable alive until it has run; a late
        // result is stored there and read by no one.
        lock.unlock();
        post_to_gtk(alive_, [wait]() { g_cancellable_cancel(wait->cancellable); });
        return util::make_error("the script did not finish in time");
    }
    return wait->result;
}

void AppImpl::shape_from_page_call(const std::string& command, const std::string& key) {
    // A second call for the same command replaces its key.
    shape_calls_[command] = key;
}

const std::string* AppImpl::shape_key(const std::string& command) const {
    auto it = shape_calls_.find(command);
    // The pointer leads into the map, which keeps the string. Null tells the caller that the
    // command was never entered.
    return it == shape_calls_.end() ? nullptr : &it->second;
}

void AppImpl::keyboard_from_page_call(const std::string& command, const std::string& key) {
    keyboard_calls_[command] = key;
}

const std::string* AppImpl::keyboard_key(const std::string& command) const {
    auto it = keyboard_calls_.find(command);
    return it == keyboard_calls_.end() ? nullptr : &it->second;
}

std::optional<PagePointer> AppImpl::pointer_over(const std::string& window_label) {
    auto answer = on_gtk<Result<PagePointer>>([&]() -> Result<PagePointer> {
        auto window = find_window(window_label);
        if (!window || !window->alive()) return util::make_error("no window");
        auto pointer = window->pointer_over();
        if (!pointer) return util::make_error("not shown");
        return *pointer;
    });
    // A stopped shell, a missing window and a pointer that is not shown all become nullopt; the
    // error texts above go no further.
    if (!answer) return std::nullopt;
    return answer.value();
}

Status AppImpl::post_script(const std::string& window_label, const std::string& script) {
    // Nothing is waited for and nothing is reported: a missing window or a failing script still
    // gives success to the caller. evaluate_script is the one to use when the outcome matters.
    post_to_gtk(alive_, [this, window_label, script]() {
        auto window = find_window(window_label);
        if (!window) return;
        window->when_loaded([window, script]() {
            WebKitWebView* view = window->view();
            if (!view) return;
            // Asked when the script is about to run, not when it was posted, because the view may
            // have moved to another page since. The script runs only in the application's own
            // pages.
            const char* uri = webkit_web_view_get_uri(view);
            if (!uri || !is_app_uri(uri)) return;
            webkit_web_view_evaluate_javascript(view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    });
    return {};
}

Status AppImpl::snapshot_png(const std::string& window_label, const std::string& path,
                             std::chrono::milliseconds timeout) {
    // As in evaluate_script, the picture arrives through the GTK loop, so waiting on that thread
    // would block it. The view is captured as it is now: unlike there, the first load is not
    // waited for.
    if (util::is_main_thread())
        return util::make_error("snapshot_png waits for the GTK thread: call it elsewhere");
    auto wait = std::make_shared<AsyncWait>();
    // The callback may run after a timeout, when the caller's path argument is gone, so the path
    // travels in the shared wait.
    wait->png_path = path;
    Status started = on_gtk<Status>([&]() -> Status {
        auto window = find_window(window_label);
        if (!window || !window->view())
            return util::make_error("window " + window_label + " not found");
        webkit_web_view_get_snapshot(
            window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
            wait->cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<AsyncWait>> holder(
                    static_cast<std::shared_ptr<AsyncWait>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!surface) {
                    (*holder)->finish(util::make_error(error ? error->message : "no snapshot"));
                    if (error) g_error_free(error);
                    return;
                }
                // The file is written on the GTK thread before finish is called, so a caller that
                // gets success finds it complete. A failed write is reported with cairo's own
                // text.
                const cairo_status_t written =
                    cairo_surface_write_to_png(surface, (*holder)->png_path.c_str());
                cairo_surface_destroy(surface);
                if (written != CAIRO_STATUS_SUCCESS)
                    (*holder)->finish(util::make_error(cairo_status_to_string(written)));
                else
                    (*holder)->finish(Json());
            },
            new std::shared_ptr<AsyncWait>(wait));
        return {};
    });
    if (!started) return started;
    util::UniqueLock lock(wait->mutex);
    if (!wait->cv.wait_for(lock.native(), timeout,
                           [&]() QM_REQUIRES(wait->mutex) { return wait->done; })) {
        lock.unlock();
        // Posted so that the cancelling happens on the thread that runs the snapshot. The
        // snapshot's callback then finds no surface and finishes a wait that no one reads any
        // more.
        post_to_gtk(alive_, [wait]() { g_cancellable_cancel(wait->cancellable); });
        return util::make_error("the snapshot did not finish in time");
    }
    if (!wait->result) return util::make_error(wait->result.error());
    return {};
}

}  // namespace detail

std::unique_ptr<GtkApp> build(Builder builder, AppContext context, std::vector<std::string> args) {
    // Needs no display yet: GTK is started by run(), on the thread that calls it.
    return std::make_unique<detail::AppImpl>(std::move(builder), std::move(context),
                                             std::move(args));
}

bool display_available() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset. With neither set GTK is not even asked; with one set,
    // gtk_init_check decides whether the display can really be opened.
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
    return gtk_init_check(nullptr, nullptr);
}

}  // namespace quillmorne::shell::gtk
