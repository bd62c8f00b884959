// The window on GTK 3 with a WebKitGTK 4.1 web view.
//
// Calls from the page travel as one script message per call ("kelvam"
// handler) carrying {id, name, args}; the answer goes back by evaluating
// window.__kelvamSettle(id, ok, value) from the dispatch queue, behind every
// task dispatched before it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cmd/kelvam/gtk_display.hpp"
#include "cmd/kelvam/window.hpp"
#include "core/json_text.hpp"

namespace kelvam {

// Initialises GTK at most once and caches the outcome in a function-local static; every later
// call, from the shell or from Window::Create, returns that first result, so a failed start is
// never retried.
bool EnsureGtk() {
    // gtk_init_check may only run on the main thread; the host calls this
    // first from main, before any other thread exists.
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

namespace {

// Must match both the script-message-received::kelvam signal detail and the
// window.webkit.messageHandlers.kelvam lookup in kCallMachinery.
constexpr const char* kHandlerName = "kelvam";

// Installed before any page script: the call machinery the bound functions
// share. The helpers are not enumerable and cannot be replaced by the page.
constexpr const char* kCallMachinery = R"JS((() => {
  const pending = new Map();
  let nextId = 0;
  const post = window.webkit.messageHandlers.kelvam;
  Object.defineProperty(window, '__kelvamCall', { value: (name, args) => new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, { resolve, reject });
    post.postMessage(JSON.stringify({ id: id, name: name, args: args }));
  }) });
  Object.defineProperty(window, '__kelvamSettle', { value: (id, ok, value) => {
    const call = pending.get(id);
    if (!call) { return; }
    pending.delete(id);
    if (ok) { call.resolve(value); } else { call.reject(value); }
  } });
})();
)JS";

// Quotes a text as a JSON string for splicing into script; with ensure_ascii off non-ASCII passes
// through, and the replace handler substitutes invalid UTF-8 instead of throwing.
std::string jsonText(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts only ASCII letters, digits, underscore and dollar, with no digit first: "3d" fails at i
// = 0, "_3d" passes, and any non-ASCII byte fails.
bool validIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// The queue of tasks for the main thread. It outlives the window when a
// dispatching thread still holds it; after close, tasks are dropped.
struct DispatchQueue {
    // Guards every field below; Dispatch takes it on other threads, drain and closeQueue on the
    // main thread.
    std::mutex mu;
    std::deque<Window::Task> tasks;
    // True while one idle source is scheduled, so a burst of Dispatch calls schedules a single
    // drain instead of one per task.
    bool wakePending = false;
    // Set by closeQueue; afterwards Dispatch drops new tasks and a running drain stops before its
    // next task.
    bool closed = false;

    // Runs on the main thread: swaps out the whole queue, clears wakePending so the next Dispatch
    // schedules a fresh drain, then runs the batch without the lock, so a task may dispatch more
    // tasks, which land in a later drain. G_SOURCE_REMOVE makes each source run once.
    static gboolean drain(gpointer data) {
        auto& self = *static_cast<std::shared_ptr<DispatchQueue>*>(data);
        std::deque<Window::Task> batch;
        {
            std::lock_guard lock(self->mu);
            batch.swap(self->tasks);
            self->wakePending = false;
        }
        for (auto& task : batch) {
            {
                std::lock_guard lock(self->mu);
                // An earlier task in the same batch may have destroyed the window; checking before
                // each task stops the rest of the batch.
                if (self->closed) return G_SOURCE_REMOVE;
            }
            task();
        }
        return G_SOURCE_REMOVE;
    }

    // Frees the shared_ptr copy that Dispatch allocated as the idle source's data, ending that
    // source's hold on the queue.
    static void release(gpointer data) {
        delete static_cast<std::shared_ptr<DispatchQueue>*>(data);
    }
};

// enable_shared_from_this lets handleCall capture a weak reference, so a settlement queued after
// the window is released does nothing.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
public:
    // The queue sits in its own shared object so each scheduled idle source can keep it alive even
    // after the window goes.
    GtkWebWindow() : queue(std::make_shared<DispatchQueue>()) {}
    ~GtkWebWindow() override {
        // Destroy has run on the main thread unless the window never got
        // that far; GTK objects must not be touched from here otherwise.
    }

    // Builds the web context, the view, the bridge and then the toplevel; returns false only when
    // the view cannot be made, since the other steps have no failure check.
    bool create(const Options& options) {
        // For dataFolder "/d", data goes to "/d/WebView2" and the cache to "/d/WebView2/Cache".
        const std::string base = options.dataFolder + "/WebView2";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", (base + "/Cache").c_str(),
            nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        contentManager = webkit_user_content_manager_new();
        webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", contentManager, nullptr));
        g_object_unref(context);
        if (webView == nullptr) {
            g_clear_object(&contentManager);
            return false;
        }
        // Takes ownership of the floating reference; Destroy or onDestroyed releases it with
        // g_clear_object.
        g_object_ref_sink(webView);

        WebKitSettings* settings = webkit_web_view_get_settings(webView);
        webkit_settings_set_enable_developer_extras(settings, options.developerTools);
        // Page scripts get no direct clipboard access, so copying has to go through the host's
        // bridge.
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        // The page is a small static interface: drawing it in software keeps
        // the browser process near idle between changes, where accelerated
        // compositing without a GPU (virtual displays, remote sessions) burns
        // a third of a core redrawing it every second.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Returning TRUE suppresses the browser's own context menu.
        g_signal_connect(webView, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer developerTools) -> gboolean {
                             // The flag travels as the signal's user data, so the handler needs no
                             // object pointer; with developer tools on, FALSE lets the default
                             // menu appear.
                             return GPOINTER_TO_INT(developerTools) ? FALSE : TRUE;
                         }),
                         GINT_TO_POINTER(options.developerTools ? 1 : 0));

        // No user data: the decision rests on the request alone.
        g_signal_connect(webView, "decide-policy", G_CALLBACK(&GtkWebWindow::onDecidePolicy), nullptr);

        webkit_user_content_manager_register_script_message_handler(contentManager, kHandlerName);
        g_signal_connect(contentManager, "script-message-received::kelvam",
                         G_CALLBACK(&GtkWebWindow::onScriptMessage), this);
        // Added before any Bind call, so it comes ahead of the per-function scripts that call
        // window.__kelvamCall.
        addUserScript(kCallMachinery);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Keeps a reference of its own so the pointer stays valid until Destroy or onDestroyed
        // clears it.
        g_object_ref_sink(window);
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        // A minimum size is set only when both bounds are positive; 0, the default, for either
        // leaves none.
        if (options.minWidth > 0 && options.minHeight > 0) {
            GdkGeometry hints{};
            hints.min_width = options.minWidth;
            hints.min_height = options.minHeight;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        setIcon(options.iconPNG);
        // Centring uses the requested size, not the size GTK ends up choosing.
        centre(options.width, options.height);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));
        // Connected with this as user data so Destroy can disconnect it by data before destroying
        // the widget itself.
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkWebWindow::onDestroyed), this);

        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(webView));
        gtk_window_present(GTK_WINDOW(window));
        return true;
    }

    // Checks run in order: name syntax, a callable function, a duplicate name, then a live window;
    // only after all pass is the binding recorded and a document-start script added that defines
    // the global as a forwarder to __kelvamCall.
    Result<> Bind(const std::string& name, std::vector<Param> params, Function function) override {
        if (!validIdentifier(name)) {
            return Fail("not a valid function name: " + name);
        }
        if (!function) {
            return Fail("not a function: " + name);
        }
        if (bindings.count(name) != 0) {
            return Fail("already bound: " + name);
        }
        if (contentManager == nullptr) {
            return Fail("the window is gone");
        }
        bindings.emplace(name, Binding{std::move(params), std::move(function)});
        // For name "copy" this yields Object.defineProperty(window, "copy", { value: (...args) =>
        // window.__kelvamCall("copy", args), ... }); unlike the helpers, the global stays writable
        // and configurable.
        addUserScript("Object.defineProperty(window, " + jsonText(name) +
                      ", { value: (...args) => window.__kelvamCall(" + jsonText(name) +
                      ", args), writable: true, configurable: true });\n");
        return {};
    }

    void LoadHTML(const std::string& html) override {
        if (webView != nullptr) {
            webkit_web_view_load_html(webView, html.c_str(), nullptr);
        }
    }

    // Does nothing when the window was never made or is already gone; quitRequested is reset so
    // each run can be quit once.
    void Run() override {
        if (window == nullptr) return;
        running = true;
        quitRequested = false;
        gtk_main();
        running = false;
    }

    // A closed queue drops the task silently, which is how Dispatch after Destroy, or after the
    // user closed the window, turns into a no-op.
    void Dispatch(Task task) override {
        bool wake = false;
        {
            std::lock_guard lock(queue->mu);
            if (queue->closed) return;
            queue->tasks.push_back(std::move(task));
            if (!queue->wakePending) {
                queue->wakePending = true;
                wake = true;
            }
        }
        // Each idle source gets its own shared_ptr copy, freed by DispatchQueue::release, so the
        // queue lives at least as long as a scheduled drain.
        if (wake) {
            // g_idle_add wakes the default main context from any thread.
            g_idle_add_full(G_PRIORITY_HIGH_IDLE, &DispatchQueue::drain,
                            new std::shared_ptr<DispatchQueue>(queue), &DispatchQueue::release);
        }
    }

    // Fire and forget: with no callback, the script's result and any error are discarded.
    void Eval(const std::string& script) override {
        if (webView == nullptr) return;
        webkit_web_view_evaluate_javascript(webView, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // Without a view the completion runs at once, so a caller counting outstanding evaluations,
    // such as StatePusher, is never left waiting.
    void EvalThen(const std::string& script, Task done) override {
        if (webView == nullptr) {
            if (done) done();
            return;
        }
        webkit_web_view_evaluate_javascript(
            webView, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back ownership of the heap Task passed as user data, so it is freed on
                // every path, even when empty.
                std::unique_ptr<Task> task(static_cast<Task*>(data));
                GError* error = nullptr;
                // The value and any error are only released; done runs whether the script
                // succeeded or threw.
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) g_object_unref(value);
                g_clear_error(&error);
                if (*task) (*task)();
            },
            new Task(std::move(done)));
    }

    // Quits gtk_main only while Run is inside it and only once per run; onDestroyed uses the same
    // flag, so the two never both quit.
    void Terminate() override {
        if (running && !quitRequested) {
            quitRequested = true;
            gtk_main_quit();
        }
    }

    // The queue closes first so no queued task or settlement runs against a half-torn window;
    // handlers carrying this are disconnected before gtk_widget_destroy so onDestroyed does not
    // also run. A second call finds every pointer null and only clears the queue and map again.
    void Destroy() override {
        closeQueue();
        if (contentManager != nullptr) {
            g_signal_handlers_disconnect_by_data(contentManager, this);
            // After this, messages from the page no longer reach handleCall.
            webkit_user_content_manager_unregister_script_message_handler(contentManager, kHandlerName);
        }
        if (window != nullptr) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
            // Drops the reference taken by g_object_ref_sink in create.
            g_clear_object(&window);
        }
        g_clear_object(&webView);
        g_clear_object(&contentManager);
        bindings.clear();
    }

private:
    // What Bind records per name: the expected argument kinds in order, and the host function.
    struct Binding {
        std::vector<Param> params;
        Function function;
    };

    // Every script goes to the top frame only and runs at document start, before the page's own
    // scripts.
    void addUserScript(const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager, script);
        webkit_user_script_unref(script);
    }

    // An empty text, or bytes the loader rejects, leave the window without an icon and report
    // nothing.
    void setIcon(const std::string& png) {
        if (png.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
                gtk_window_set_icon(GTK_WINDOW(window), icon);
            }
        } else {
            // The loader is closed on the failure path as well, its error ignored, before the
            // unref below.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    // Asks GTK to centre, then moves the window over the primary monitor, or the first one when
    // none is primary; a 1920x1080 monitor at (0,0) and a 960x640 window give position (480, 220).
    void centre(int width, int height) {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor == nullptr) return;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(GTK_WINDOW(window), area.x + (area.width - width) / 2,
                        area.y + (area.height - height) / 2);
    }

    // Pending tasks are discarded and later Dispatch calls return early; a drain already running
    // stops before its next task.
    void closeQueue() {
        std::lock_guard lock(queue->mu);
        queue->closed = true;
        queue->tasks.clear();
    }

    static void onDestroyed(GtkWidget*, gpointer data) {
        // The user closed the window: GTK has destroyed it and the view.
        auto* self = static_cast<GtkWebWindow*>(data);
        // Closing the queue first keeps queued settlements and pushes from reaching the view whose
        // reference is dropped next.
        self->closeQueue();
        g_clear_object(&self->webView);
        g_clear_object(&self->window);
        // Quits only when Run is inside the loop and Terminate has not already asked.
        if (self->running && !self->quitRequested) {
            self->quitRequested = true;
            gtk_main_quit();
        }
    }

    // The bound functions are meant for the program's own page only, which is
    // loaded from a text (about:blank). Any other document, reached by a link
    // or a script, would get them too, so the view never leaves that page and
    // opens no windows; links go to the user's browser through the bridge.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
        // Requests for a new window, such as window.open, are dropped.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Response and other decisions keep WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string target = uri ? uri : "";
        // Allows exactly about:blank and its fragments such as about:blank#top; about:blankx, any
        // http address and an empty URI are all ignored.
        if (target == "about:blank" || target.rfind("about:blank#", 0) == 0) {
            return FALSE;  // the page itself, or a place within it
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The machinery posts JSON.stringify output, so a non-string value did not come from it
        // and is dropped unanswered.
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        self->handleCall(message);
    }

    // Runs the binding synchronously on the main thread, then queues the settlement rather than
    // evaluating it at once, so tasks the function dispatched reach the page before its promise
    // settles. A malformed envelope is dropped, since without a valid id nothing can be settled.
    void handleCall(const std::string& message) {
        nlohmann::json call;
        try {
            call = nlohmann::json::parse(message);
        } catch (const std::exception&) {
            return;
        }
        // operator[] on a non-const json inserts null for a missing key, so an absent field fails
        // its type test instead of throwing; is_object is tested first so those inserts only ever
        // touch an object.
        if (!call.is_object() || !call["id"].is_number_integer() || !call["name"].is_string() ||
            !call["args"].is_array()) {
            return;
        }
        const long long id = call["id"].get<long long>();
        const std::string name = call["name"].get<std::string>();
        const nlohmann::json& args = call["args"];

        // The parser copes with any depth, but copying or writing a deeply
        // nested argument recurses; such a call is refused, not run.
        Result<std::string> outcome = JSONDepthWithin(message)
                                          ? invoke(name, args)
                                          : Result<std::string>(Fail(name + ": arguments are nested too deeply"));
        // Held weakly, so a settlement that runs after the window is released does nothing.
        std::weak_ptr<GtkWebWindow> weak = weak_from_this();
        // A successful result is already JSON text and goes in as it is; an error message is
        // quoted, e.g. id 7 gives window.__kelvamSettle(7, false, "x: no such function").
        std::string script = "window.__kelvamSettle && window.__kelvamSettle(" + std::to_string(id) + ", " +
                             (outcome ? "true, " + *outcome : "false, " + jsonText(outcome.error().message)) +
                             ");";
        Dispatch([weak, script = std::move(script)] {
            if (auto self = weak.lock()) self->Eval(script);
        });
    }

    // Looks up the binding, checks the argument count, decodes each argument by its declared kind,
    // then calls the function, turning a thrown std::exception into an error prefixed with the
    // name.
    Result<std::string> invoke(const std::string& name, const nlohmann::json& args) {
        auto found = bindings.find(name);
        if (found == bindings.end()) {
            return Fail(name + ": no such function");
        }
        // Copied, so that a function that rebinds or destroys cannot pull the
        // binding away while it runs.
        const Binding binding = found->second;
        // The count must match exactly; a two-parameter binding f called as f("a") fails with "f:
        // expects 2 arguments, got 1".
        if (args.size() != binding.params.size()) {
            return Fail(name + ": expects " + std::to_string(binding.params.size()) + " arguments, got " +
                        std::to_string(args.size()));
        }
        std::vector<std::string> decoded;
        decoded.reserve(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            const nlohmann::json& arg = args[i];
            switch (binding.params[i]) {
            case Param::Text:
                if (arg.is_null()) {
                    decoded.emplace_back();
                } else if (arg.is_string()) {
                    decoded.push_back(arg.get<std::string>());
                } else {
                    // Argument positions in messages count from 1.
                    return Fail(name + ": argument " + std::to_string(i + 1) + " must be a string, got " +
                                arg.type_name());
                }
                break;
            case Param::Object:
                if (arg.is_null()) {
                    decoded.emplace_back("{}");
                } else if (arg.is_object()) {
                    // Objects are serialised again rather than passed as received text; invalid
                    // UTF-8 inside them is replaced instead of throwing.
                    decoded.push_back(arg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                } else {
                    return Fail(name + ": argument " + std::to_string(i + 1) + " must be an object, got " +
                                arg.type_name());
                }
                break;
            }
        }
        try {
            return binding.function(decoded);
        } catch (const std::exception& e) {
            return Fail(name + ": " + e.what());
        }
    }

    std::shared_ptr<DispatchQueue> queue;
    // Keyed by the bound name; Destroy clears it.
    std::map<std::string, Binding> bindings;
    GtkWidget* window = nullptr;
    WebKitWebView* webView = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    // True only while Run is inside gtk_main, so gtk_main_quit is never called outside the loop.
    bool running = false;
    // Set once a quit has been requested for the current run, so Terminate and onDestroyed never
    // both call gtk_main_quit.
    bool quitRequested = false;
};

}  // namespace

// When create fails the partly built window is released without Destroy; contentManager has been
// cleared and no toplevel exists, so nothing GTK-side remains.
std::shared_ptr<Window> Window::Create(const Options& options) {
    if (!EnsureGtk()) {
        return nullptr;
    }
    auto window = std::make_shared<GtkWebWindow>();
    if (!window->create(options)) {
        return nullptr;
    }
    return window;
}

}  // namespace kelvam
