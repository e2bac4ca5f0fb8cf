/*
 * Hosts the page in a GTK window with a WebKit view. The page's assets are served from the
 * embedded store over a custom scheme, and page calls arrive as script messages with replies and
 * go to the Dispatcher. Answers, events, timers and file dialogs are all carried onto the GLib
 * main loop. create checks for a display and builds the content policy; run makes the
 * GtkApplication, builds the window on its first activation, blocks until the loop quits, then
 * answers open dialogs and tears down. Impl is the user data of every GLib callback, so it must
 * outlive the loop and every posted task.
 */
#include "host/gtk/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace qd::host {

namespace {

// The custom scheme the page is loaded from; it is registered only once per process, on WebKit's
// default context.
constexpr const char* kScheme = "quendrile";
// A request or navigation counts as the app's own only when its URI starts with this origin.
constexpr const char* kOrigin = "quendrile://app";
// The handler name the page posts to; the detailed signal connected in build_window uses the same
// name.
constexpr const char* kHandler = "quendrile";
// Second copies write their whole message at once; one that stalls is dropped.
constexpr guint kPeerTimeoutSeconds = 5;
constexpr std::size_t kMaxPeers = 8;

// Runs `task` on the GTK main loop, always later (never inside the caller's frame).
void post_later(std::function<void()> task) {
    // GLib carries only a raw pointer, so the task goes on the heap; the destroy notify deletes it
    // whether or not it ran.
    auto* heap = new std::function<void()>(std::move(task));
    // An idle source runs on a later pass of the default main context, even when posted from the
    // main thread, so the task never runs re-entrantly inside its caller.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `task` on the GTK main loop: at once when already there, else queued.
void invoke_on_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // With the default context, GLib runs the function at once when the caller already owns that
    // context and queues it otherwise; the destroy notify frees the task in both cases.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Keeps only what comes before the first ';', so "text/html; charset=utf-8" becomes "text/html"; a
// type without parameters is returned whole.
std::string bare_mime(std::string_view content_type) {
    return std::string(content_type.substr(0, content_type.find(';')));
}

// A page call waiting for its answer. Owned through shared_ptr by the ReplyFn; the WebKit
// reply is released on the main loop whichever thread drops the last reference.
struct PendingReply {
    // Holds its own reference, taken in the constructor and given back from the destructor.
    WebKitScriptMessageReply* reply;
    // The message while its handler runs. Its JavaScript context is WebKit's shared one, which
    // WebKit lets go soon after; answers given later get a fresh value (see deliver_later).
    JSCValue* message = nullptr;

    // The message value is borrowed, not referenced; on_message clears it once the dispatcher call
    // returns.
    PendingReply(WebKitScriptMessageReply* r, JSCValue* m) : reply(webkit_script_message_reply_ref(r)), message(m) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // The last shared_ptr may drop on a worker thread, so the unref is sent to the main loop;
    // copying is deleted so the reference is given back once.
    ~PendingReply() {
        auto* r = reply;
        invoke_on_main([r] { webkit_script_message_reply_unref(r); });
    }
};

// The Window interface over the one GTK window. It does not own the window and is reset by the
// window's destroy handler, so find_window stops returning it.
class MainWindow final : public Window {
public:
    explicit MainWindow(GtkWindow* w) : window_(w) {}
    Status unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    Status show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    Status set_focus() override {
        gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
        return {};
    }
    Status set_title(std::string_view title) override {
        gtk_window_set_title(window_, std::string(title).c_str());
        return {};
    }

private:
    GtkWindow* window_;
};

}  // namespace

struct GtkHost::Impl {
    GtkOptions options;
    std::string csp;

    // Borrowed from run's arguments; valid only while run is running.
    Dispatcher* dispatcher = nullptr;
    const Hooks* hooks = nullptr;
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<MainWindow> main_window;
    // Atomic because emit reads it from any thread, while view itself is touched only on the main
    // loop.
    std::atomic<bool> view_alive{false};

    // Running timers: each a GLib source on the main loop, held here until it ends.
    struct Timer {
        // The callback data of one timer source; the source's destroy notify frees it.
        Impl* impl;
        TimerId id;
        TimerTick tick;
    };
    // Guards both the timers map and last_timer, so start_timer and stop_timer can run off the
    // main loop.
    std::mutex timers_lock;
    // Each entry holds one reference to its source.
    std::map<TimerId, GSource*> timers;
    // Ids count up from 1 and are never reused.
    TimerId last_timer = 0;
    // Drops the source of `id` from the list; its own reference is given back. True when it was
    // there.
    bool forget_timer(TimerId id, bool destroy);

    // File dialogs still open, each answered once: by the user, or as cancelled when the
    // window's loop ends. Main loop only.
    std::map<GtkFileChooserNative*, FileChosenFn> dialogs;
    void open_dialog(FileChoice choice, FileChosenFn done);

    void build_window();
    void on_download(WebKitDownload* download);
    void deliver_later(std::shared_ptr<PendingReply> pending, const std::string& answer);
    void serve_scheme(WebKitURISchemeRequest* request);
    gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
};

// Answers every request on the scheme, so none is left pending. A URI outside the app's origin, or
// a path the store does not have, gets a plain-text 404.
void GtkHost::Impl::serve_scheme(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    // The raw path goes to find, which normalizes it and refuses unsafe forms.
    if (uri && g_str_has_prefix(uri, kOrigin) && path) asset = options.assets.find(path);

    std::string body = asset ? std::move(asset->body) : std::string("Not found.\n");
    const std::string mime = asset ? bare_mime(asset->content_type) : "text/plain";
    const gsize size = body.size();
    // g_bytes_new copies the body, so the local string can go when the function returns.
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // Content-Type is set on the response and again in the header map that replaces its headers.
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references taken above are released once the request has the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Reads `command` (a string) and `args` (any value, turned into JSON; "{}" when missing, undefined
// or null) from the posted object. Returning TRUE tells WebKit the reply will be answered, now or
// later.
gboolean GtkHost::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string command;
    std::string args = "{}";
    if (jsc_value_is_object(value)) {
        JSCValue* c = jsc_value_object_get_property(value, "command");
        if (jsc_value_is_string(c)) {
            gchar* s = jsc_value_to_string(c);
            command = s;
            g_free(s);
        }
        // The property getter returns a new reference even for a missing property, hence the unref
        // in every case.
        g_object_unref(c);
        JSCValue* a = jsc_value_object_get_property(value, "args");
        if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
            gchar* json = jsc_value_to_json(a, 0);
            if (json) args = json;
            g_free(json);
        }
        g_object_unref(a);
    }
    // A message that is not an object, or has no string command, is answered with an error at
    // once.
    if (command.empty()) {
        webkit_script_message_reply_return_error_message(reply, "The call names no command.");
        return TRUE;
    }
    // Keeps the reply alive for as long as the ReplyFn, or any copy of it, exists.
    auto pending = std::make_shared<PendingReply>(reply, value);
    // The ReplyFn may be called on any thread; all reply work is sent to the main loop.
    ReplyFn answer = [this, pending](Reply r) {
        invoke_on_main([this, pending, r = std::move(r)] {
            if (!r) {
                webkit_script_message_reply_return_error_message(pending->reply, r.error().c_str());
            } else if (pending->message) {
                JSCValue* v = jsc_value_new_string(jsc_value_get_context(pending->message), r->c_str());
                webkit_script_message_reply_return_value(pending->reply, v);
                g_object_unref(v);
            } else {
                deliver_later(pending, *r);
            }
        });
    };
    // A command the dispatcher rejects is answered here with an error naming it.
    if (!dispatcher->dispatch(command, args, std::move(answer)))
        webkit_script_message_reply_return_error_message(reply, ("Unknown command: " + command).c_str());
    // From here on the message's context is not used, so any later answer takes the deliver_later
    // path.
    pending->message = nullptr;
    return TRUE;
}

// The answer as a string value in a context WebKit keeps alive: the page's own evaluation of the
// answer's string literal hands back exactly that value, made in the live shared context.
void GtkHost::Impl::deliver_later(std::shared_ptr<PendingReply> pending, const std::string& answer) {
    // The view is null once the window's destroy handler has run.
    if (!view) {
        webkit_script_message_reply_return_error_message(pending->reply, "The window is closed.");
        return;
    }
    // A JSON string literal is also a valid JavaScript expression that evaluates to the same
    // string; invalid UTF-8 is replaced rather than thrown on, and dump(-1) keeps it on one line.
    const std::string literal =
        nlohmann::json(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A heap copy of the shared_ptr keeps the reply alive until the async callback, which takes it
    // back into a unique_ptr so it is freed on every path.
    auto* keep = new std::shared_ptr<PendingReply>(std::move(pending));
    webkit_web_view_evaluate_javascript(
        view, literal.c_str(), static_cast<gssize>(literal.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<PendingReply>> pending(static_cast<std::shared_ptr<PendingReply>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // On success the page-made value goes straight to the reply; on failure WebKit's error
            // message is forwarded.
            if (value) {
                webkit_script_message_reply_return_value((*pending)->reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(
                    (*pending)->reply, error ? error->message : "The answer could not be delivered.");
            }
            if (error) g_error_free(error);
        },
        keep);
}

// Makes the window and web view, wires each signal to this Impl, and loads the page from the app's
// own origin. activate calls it only while no window exists.
void GtkHost::Impl::build_window() {
    window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.width, options.height);
    // Only the minimum size is a hard hint; the default size is just the starting size.
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);

    // The icon comes from the embedded assets; if it is missing or does not decode, the window
    // keeps the default icon.
    if (auto icon = options.assets.find(options.icon_path)) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()),
                                    icon->body.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
        } else {
            // Closed on the failure path too, so the loader is closed before its final unref
            // either way.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme handler and the download signal belong to the process-wide default context, so
    // they are registered only on the first call in the process and bound to the Impl of that
    // call.
    static bool scheme_registered = false;
    if (!scheme_registered) {
        scheme_registered = true;
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Marked secure so WebKit treats the page's origin like an https one.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        // Module scripts are fetched in CORS mode, even from the page's own origin.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        webkit_web_context_register_uri_scheme(
            context, kScheme,
            [](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<Impl*>(self)->serve_scheme(request);
            },
            this, nullptr);
        g_signal_connect(context, "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                             static_cast<Impl*>(self)->on_download(download);
                         }),
                         this);
    }

    // Each view gets a fresh content manager; the handler is registered with replies, to match the
    // detailed signal connected just before.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quendrile",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         return static_cast<Impl*>(self)->on_message(value, reply);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    // The view keeps its own reference to the content manager, so the local one is dropped right
    // after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The page stays on the app's own origin; links elsewhere and new windows go nowhere.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         // New-window requests are always refused.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         // Decisions other than navigations are left to WebKit's defaults.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         const std::string own = std::string(kOrigin) + "/";
                         if (uri && g_str_has_prefix(uri, own.c_str())) return FALSE;
                         // A file the page itself made (a list saved as CSV) leaves as a
                         // download, never as a page shown in the window.
                         const std::string own_blob = "blob:" + own;
                         if (uri && g_str_has_prefix(uri, own_blob.c_str())) {
                             webkit_policy_decision_download(decision);
                             return TRUE;
                         }
                         // Any other navigation, whether another scheme or another host, is
                         // dropped without being opened.
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    // Returning null means no second view is ever created.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    // The crash is only logged; the view is not reloaded.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         log_line(reason == WEBKIT_WEB_PROCESS_CRASHED
                                      ? "ERROR: the page's web process crashed"
                                      : "ERROR: the page's web process ran out of memory");
                     }),
                     nullptr);
    // The pointers are cleared as the window goes, so emit, deliver_later and posted tasks see it
    // as closed; main_window is destroyed with it.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         impl->view_alive = false;
                         impl->view = nullptr;
                         impl->window = nullptr;
                         impl->main_window.reset();
                     }),
                     this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    main_window = std::make_unique<MainWindow>(window);
    view_alive = true;
    // Loaded only after every signal is connected, so the first request is already served by this
    // Impl.
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "/index.html").c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
}

// Where a download goes is the user's choice, asked in the system's own save dialog with the
// name the page gave; the web view writes the file there. Cancelling the dialog drops it.
void GtkHost::Impl::on_download(WebKitDownload* download) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, const gchar* suggested, gpointer self) -> gboolean {
                         auto* impl = static_cast<Impl*>(self);
                         GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                             "Save as", impl->window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
                         GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
                         gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
                         // Falls back to "download" when the page gives no name.
                         gtk_file_chooser_set_current_name(files, suggested && *suggested ? suggested : "download");
                         const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
                         // Starts in the user's Documents folder, or in the home folder when there
                         // is none.
                         gtk_file_chooser_set_current_folder(files, documents ? documents : g_get_home_dir());
                         // This extra reference keeps the download alive until the response
                         // handler runs, which drops it along with the dialog.
                         g_object_ref(d);
                         g_signal_connect(chooser, "response",
                                          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                                              auto* dl = static_cast<WebKitDownload*>(data);
                                              // Only an accept that yields a URI sets a
                                              // destination; any other response, including closing
                                              // the dialog, cancels the download.
                                              gchar* uri = response == GTK_RESPONSE_ACCEPT
                                                               ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                                               : nullptr;
                                              if (uri) {
                                                  // The dialog has asked before replacing a file.
                                                  webkit_download_set_allow_overwrite(dl, TRUE);
                                                  webkit_download_set_destination(dl, uri);
                                                  g_free(uri);
                                              } else {
                                                  webkit_download_cancel(dl);
                                              }
                                              g_object_unref(dl);
                                              g_object_unref(dialog);
                                          }),
                                          d);
                         gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
                         gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
                         return TRUE;  // the destination follows when the dialog answers
                     }),
                     this);
    g_signal_connect(download, "failed",
                     G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                         // WebKit also emits "finished" after a failure, so this mark stops the
                         // finished handler from logging a save.
                         g_object_set_data(G_OBJECT(d), "qd-failed", GINT_TO_POINTER(1));
                         // Cancellations by the user, including one from the dialog, are not
                         // logged as errors.
                         if (error && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             log_line(std::string("ERROR: a download could not be saved: ") + error->message);
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                         if (g_object_get_data(G_OBJECT(d), "qd-failed")) return;
                         if (const gchar* where = webkit_download_get_destination(d))
                             log_line(std::string("saved a download to ") + where);
                     }),
                     nullptr);
}

// Because the entry is removed under the lock, each id is forgotten exactly once. Whichever of
// stop_timer, the destructor or the timer's own last tick comes first drops the reference; the
// others find nothing and get false.
bool GtkHost::Impl::forget_timer(TimerId id, bool destroy) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(timers_lock);
        const auto it = timers.find(id);
        if (it == timers.end()) return false;
        source = it->second;
        timers.erase(it);
    }
    // Thread-safe in GLib: once destroyed, the source is not dispatched again.
    if (destroy) g_source_destroy(source);
    // Gives back the list's reference.
    g_source_unref(source);
    return true;
}

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkHost::~GtkHost() {
    // Ids are copied out under the lock, then forgotten one by one without holding it, since
    // forget_timer takes the lock itself.
    std::vector<TimerId> left;
    {
        std::lock_guard lock(impl_->timers_lock);
        for (const auto& [id, source] : impl_->timers) left.push_back(id);
    }
    for (const TimerId id : left) impl_->forget_timer(id, true);
}

std::expected<std::unique_ptr<GtkHost>, GtkStartError> GtkHost::create(GtkOptions options) {
    auto impl = std::make_unique<Impl>();

    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        const char* wayland = g_getenv("WAYLAND_DISPLAY");
        // Tells a missing display (neither DISPLAY nor WAYLAND_DISPLAY set) apart from one that
        // could not be opened.
        if ((!display || !*display) && (!wayland || !*wayland))
            return std::unexpected(GtkStartError{"no display to open the window on (DISPLAY is not set)", true});
        // Names DISPLAY when it is set, otherwise the Wayland display.
        return std::unexpected(GtkStartError{
            std::string("cannot open the display ") + (display && *display ? display : wayland), true});
    }
    impl->options = std::move(options);
    // Page calls travel as script messages, not over the network, so the policy lets the page
    // connect nowhere.
    impl->csp = std::string(kPageCspBase) + "; connect-src 'none'";
    return std::unique_ptr<GtkHost>(new GtkHost(std::move(impl)));
}

Status GtkHost::run(Dispatcher& dispatcher, const Hooks& hooks) {
    Impl& impl = *impl_;
    impl.dispatcher = &dispatcher;
    impl.hooks = &hooks;
    // Start-up holds the single-instance name already; GApplication must not try uniqueness itself.
    impl.app = gtk_application_new(impl.options.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
    // activate may fire more than once; the window is built only when none exists, and the setup
    // hook is posted so it runs after build_window has returned.
    g_signal_connect(impl.app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->window) return;
                         impl->build_window();
                         if (impl->hooks->on_setup) post_later(impl->hooks->on_setup);
                     }),
                     &impl);
    // Returning G_SOURCE_CONTINUE keeps the handler installed, so each repeated signal asks to
    // quit again; both sources are removed once the loop returns.
    auto quit = +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_CONTINUE;
    };
    guint sigint = g_unix_signal_add(SIGINT, quit, impl.app);
    guint sigterm = g_unix_signal_add(SIGTERM, quit, impl.app);

    // No argv is passed, so GApplication parses no command line of its own.
    const int rc = g_application_run(G_APPLICATION(impl.app), 0, nullptr);

    g_source_remove(sigint);
    g_source_remove(sigterm);
    // Dialogs still open when the loop ends are destroyed and each answered with no file.
    // std::exchange empties the map first, so a late response handler finds nothing.
    for (auto& [dialog, done] : std::exchange(impl.dialogs, {})) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
        done(std::optional<std::string>());
    }
    // Destroying a remaining window also runs its destroy handler, which clears the view pointers.
    if (impl.window) gtk_widget_destroy(GTK_WIDGET(impl.window));
    g_object_unref(impl.app);
    impl.app = nullptr;
    if (rc != 0) return std::unexpected("the desktop application ended with status " + std::to_string(rc));
    return {};
}

Status GtkHost::emit(std::string_view event, std::string json_payload) {
    // Callable from any thread: view_alive is checked now, and view again on the main loop, since
    // the window may close in between.
    if (!impl_->view_alive) return std::unexpected(std::string("the window is closed"));
    // The event name is JSON-encoded into a string literal, while the payload is inserted as given
    // and must already be a JSON value. The guard lets a page without the hook ignore events.
    std::string script = "window.__quendrileEvent && window.__quendrileEvent(" +
                         nlohmann::json(std::string(event)).dump() + ", " + json_payload + ");";
    Impl* impl = impl_.get();
    post_later([impl, script = std::move(script)] {
        if (!impl->view) return;
        // Fire and forget: with no callback, the script's result or error is discarded.
        webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
    return {};
}

void GtkHost::post_to_window(std::function<void()> task) { post_later(std::move(task)); }

TimerId GtkHost::start_timer(std::chrono::milliseconds interval, TimerTick tick) {
    Impl* impl = impl_.get();
    // The interval is clamped to at least 1 ms, so a zero or negative interval ticks every
    // millisecond.
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, interval.count())));
    // Listed before a first tick or a stop_timer can look for it.
    std::lock_guard lock(impl->timers_lock);
    const TimerId id = ++impl->last_timer;
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* timer = static_cast<Impl::Timer*>(data);
            // A tick that returns false ends its own timer.
            if (timer->tick()) return G_SOURCE_CONTINUE;
            timer->impl->forget_timer(timer->id, false);
            return G_SOURCE_REMOVE;
        },
        new Impl::Timer{impl, id, std::move(tick)}, [](gpointer data) { delete static_cast<Impl::Timer*>(data); });
    // Attached to the default context, so ticks run on the main loop.
    g_source_attach(source, nullptr);
    impl->timers.emplace(id, source);  // the list's reference: the one g_timeout_source_new gave
    return id;
}

void GtkHost::stop_timer(TimerId id) { impl_->forget_timer(id, true); }

// Posted, so it can be called from any thread or from inside a callback; it does nothing once run
// has ended and cleared app.
void GtkHost::stop() {
    Impl* impl = impl_.get();
    post_later([impl] {
        if (impl->app) g_application_quit(G_APPLICATION(impl->app));
    });
}

void GtkHost::Impl::open_dialog(FileChoice choice, FileChosenFn done) {
    // Without a window, the choice is answered at once with an error.
    if (!window) {
        done(std::unexpected(std::string("The window is not open.")));
        return;
    }
    const bool save = choice.mode == FileChoice::Mode::Save;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(choice.title.c_str(), window, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Local files only, so gtk_file_chooser_get_filename can give a path.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!choice.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, choice.suggested_name.c_str());
    }
    for (const FileChoice::Filter& f : choice.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.label.c_str());
        // Patterns are split on ';': "*.qscan;*.json" adds "*.qscan", then "*.json", and the last
        // prefix removal is capped at the remaining length, which empties rest.
        std::string_view rest = f.patterns;
        while (!rest.empty()) {
            const std::size_t semi = std::min(rest.find(';'), rest.size());
            gtk_file_filter_add_pattern(filter, std::string(rest.substr(0, semi)).c_str());
            rest.remove_prefix(std::min(semi + 1, rest.size()));
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Listed before the dialog is shown, so both the response handler and run's cleanup can find
    // it.
    dialogs.emplace(dialog, std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         const auto it = impl->dialogs.find(GTK_FILE_CHOOSER_NATIVE(d));
                         // If run's cleanup has already answered this dialog, the response does
                         // nothing.
                         if (it == impl->dialogs.end()) return;
                         FileChosenFn answer = std::move(it->second);
                         impl->dialogs.erase(it);
                         std::optional<std::string> picked;
                         // Cancelling, or accepting without a filename, answers with an empty
                         // optional.
                         if (response == GTK_RESPONSE_ACCEPT)
                             if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 picked = name;
                                 g_free(name);
                             }
                         g_object_unref(d);
                         answer(std::move(picked));
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Always returns true: the dialog opens later on the main loop, and any failure arrives through
// done.
bool GtkHost::choose_file(FileChoice choice, FileChosenFn done) {
    Impl* impl = impl_.get();
    post_later([impl, choice = std::move(choice), done = std::move(done)]() mutable {
        impl->open_dialog(std::move(choice), std::move(done));
    });
    return true;
}

Window* GtkHost::find_window(std::string_view label) {
    // Only the configured label names the window; the result is also null once the window has
    // closed.
    if (label != impl_->options.window_label) return nullptr;
    return impl_->main_window.get();
}

}  // namespace qd::host
