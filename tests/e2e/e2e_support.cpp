#include "e2e_support.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "cmd/kelvam/app.hpp"
#include "cmd/kelvam/window.hpp"

namespace kelvam::e2e {
namespace {

constexpr const char* kReportFunction = "__e2eReport";

// Reads the page as a person sees it. `seen` lists the states the selected
// service's detail view has shown, in order (each render is one entry when it
// changed what is shown): a running service's state from its disabled main
// button, any other from its badge.
constexpr const char* kPageHelpers = R"JS(
window.__e2e = (() => {
  const $ = (s) => document.querySelector(s);
  const txt = (s) => { const e = $(s); return e ? e.textContent.trim() : null; };
  const shown = (id) => !document.getElementById(id).classList.contains('hidden');
  const colour = (e) => { const m = e && /state-(\w+)/.exec(e.className); return m ? m[1] : ''; };
  const statusOf = () => {
    const button = $('.tunnel-buttons .primary.wide[disabled]');
    if (button) return button.textContent.replace(/^[●◌]\s*/, '').trim();
    return txt('.status-badge');
  };
  const seen = [];
  const note = () => {
    const s = statusOf();
    if (s !== null && seen[seen.length - 1] !== s) seen.push(s);
  };
  new MutationObserver(note).observe(document.getElementById('detail'),
    { childList: true, subtree: true, characterData: true });
  note();
  const health = (i) => {
    const card = document.querySelectorAll('.health-grid .health-card')[i];
    if (!card) return null;
    return { label: card.querySelector('.health-label').textContent.trim(),
             detail: card.querySelector('.health-detail').textContent.trim(),
             colour: colour(card.querySelector('.health-label')) };
  };
  const value = (id) => { const e = document.getElementById(id); return e ? e.value : null; };
  function facts() {
    return {
      serviceCount: txt('#service-count'),
      runningCount: txt('#running-count'),
      startAllDisabled: $('#start-all').disabled,
      stopAllDisabled: $('#stop-all').disabled,
      services: [...document.querySelectorAll('.service-row')].map((r) => ({
        id: r.getAttribute('data-profile-id'),
        name: r.querySelector('strong').textContent,
        target: r.querySelector('small').textContent,
        label: r.querySelector('.service-state').textContent.trim(),
        colour: colour(r.querySelector('.service-state')),
        selected: r.classList.contains('selected'),
        online: r.querySelector('.service-icon').textContent === '◎',
      })),
      status: statusOf(),
      badge: txt('.status-badge'),
      name: value('profile-name'),
      host: value('profile-host'),
      port: value('profile-port'),
      scheme: txt('#scheme-control button.active'),
      skipTLS: $('#skip-tls') ? $('#skip-tls').checked : null,
      local: health(0),
      public: health(1),
      url: txt('.url-value'),
      copyEnabled: $('#copy-url') ? !$('#copy-url').disabled : false,
      activity: [...document.querySelectorAll('.activity-row')].reverse().map((r) => ({
        level: colour(r), message: r.querySelector('.activity-message').textContent })),
      legal: shown('legal-modal'),
      legalAcceptDisabled: $('#legal-accept').disabled,
      confirm: shown('confirm-modal') ? { title: txt('#confirm-title'), accept: txt('#confirm-accept') } : null,
      document: shown('document-modal')
        ? { title: txt('#document-title'), length: $('#document-content').textContent.length } : null,
      toast: shown('toast') ? txt('#toast') : null,
      seen: seen.slice(),
    };
  }
  return { facts, resetSeen() { seen.length = 0; note(); } };
})();
true
)JS";

}  // namespace

Timings ShortTimings(const std::string& runtimeParent) {
    Timings t;
    t.monitorFirstDelay = 200ms;
    t.monitorPeriod = 1000ms;
    t.startupTimeout = 3000ms;
    t.onlineRefreshDelay = 200ms;
    t.originProbeTimeout = 1000ms;
    t.publicProbeTimeout = 1000ms;
    t.versionQueryTimeout = 3000ms;
    t.outputDrainTimeout = 1000ms;
    t.disposeExitTimeout = 5000ms;
    t.runtimeParent = runtimeParent;
    return t;
}

ProgramRun::ProgramRun(Timings timings) : timings(std::move(timings)) {}

ProgramRun::~ProgramRun() = default;

void ProgramRun::onWindow(const std::shared_ptr<Window>& w) {
    // The answers of page expressions come back through this function.
    (void)w->Bind(kReportFunction, {Window::Param::Text, Window::Param::Text},
                  [this](const std::vector<std::string>& args) -> Result<std::string> {
                      std::lock_guard lock(mu);
                      answers[std::atoll(args[0].c_str())] = args[1];
                      changed.notify_all();
                      return std::string("null");
                  });
    std::lock_guard lock(mu);
    window = w;
    changed.notify_all();
}

int ProgramRun::Run(const std::function<void(ProgramRun&)>& steps) {
    {
        std::lock_guard lock(mu);
        ended = false;
        window.reset();
        answers.clear();
    }
    std::thread driver([this, &steps] {
        steps(*this);
        Terminate();
    });
    ApplicationHooks hooks;
    hooks.timings = timings;
    hooks.onWindow = [this](const std::shared_ptr<Window>& w) { onWindow(w); };
    const int status = RunApplication(hooks);
    {
        std::lock_guard lock(mu);
        ended = true;
        changed.notify_all();
    }
    driver.join();
    std::lock_guard lock(mu);
    window.reset();
    return status;
}

void ProgramRun::dispatch(std::function<void(Window&)> task) {
    std::shared_ptr<Window> w;
    {
        std::unique_lock lock(mu);
        // The window appears early in the start-up; a step may come first.
        changed.wait_for(lock, 30s, [&] { return window != nullptr || ended; });
        if (ended) return;
        w = window;
    }
    if (!w) return;
    std::weak_ptr<Window> weak = w;
    w->Dispatch([weak, task = std::move(task)] {
        if (auto live = weak.lock()) task(*live);
    });
}

void ProgramRun::Execute(const std::string& script) {
    dispatch([script](Window& w) { w.Eval(script); });
}

std::optional<PageValue> ProgramRun::Evaluate(const std::string& expression, std::chrono::milliseconds deadline) {
    long long id = 0;
    {
        std::lock_guard lock(mu);
        id = ++nextQuery;
    }
    const std::string script =
        "(async () => {\n  let r;\n  try { r = { ok: true, value: await (" + expression +
        ") }; }\n  catch (e) { r = { ok: false, value: String(e && e.message !== undefined ? e.message : e) }; }\n"
        "  if (r.value === undefined) r.value = null;\n"
        "  let text;\n  try { text = JSON.stringify(r); } catch (e) { text = '{\"ok\":false,\"value\":\"not JSON\"}'; }\n"
        "  " + std::string(kReportFunction) + "('" + std::to_string(id) + "', text);\n})();";
    Execute(script);
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, deadline, [&] { return answers.count(id) != 0 || ended; })) return std::nullopt;
    auto found = answers.find(id);
    if (found == answers.end()) return std::nullopt;
    const std::string text = std::move(found->second);
    answers.erase(found);
    lock.unlock();
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return PageValue{parsed.value("ok", false), parsed.contains("value") ? parsed["value"] : json()};
}

json ProgramRun::Value(const std::string& expression, std::chrono::milliseconds deadline) {
    auto answer = Evaluate(expression, deadline);
    if (!answer || !answer->ok) return json();
    return answer->value;
}

bool ProgramRun::WaitUntil(const std::string& expression, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!Ended()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        // The page polls on its own; an answer that does not come (the page
        // was still loading) is asked again.
        const auto slice = std::min<std::chrono::milliseconds>(left, 3s);
        const std::string poll =
            "new Promise((resolve) => {\n  const until = performance.now() + " + std::to_string(slice.count()) +
            ";\n  const test = () => { let v = false; try { v = !!(" + expression +
            "); } catch (e) {}\n    if (v || performance.now() >= until) resolve(v); else setTimeout(test, 15); };\n  test();\n})";
        auto answer = Evaluate(poll, slice + 2s);
        if (answer && answer->ok && answer->value == true) return true;
    }
    return false;
}

bool ProgramRun::Screenshot(const std::string& directory, const std::string& name) {
    // Two animation frames: the page has laid out and drawn what it holds.
    if (Value("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))") != true) {
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    const std::string path = directory + "/" + name + ".png";
    struct Pending {
        std::promise<bool> done;
        std::string path;
    };
    auto pending = std::make_shared<Pending>();
    pending->path = path;
    std::future<bool> saved = pending->done.get_future();
    dispatch([pending](Window&) {
        // The program's only top-level window holds the web view.
        WebKitWebView* view = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr && view == nullptr; item = item->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
            if (child != nullptr && WEBKIT_IS_WEB_VIEW(child) && gtk_widget_get_mapped(child)) {
                view = WEBKIT_WEB_VIEW(child);
            }
        }
        g_list_free(toplevels);
        if (view == nullptr) {
            pending->done.set_value(false);
            return;
        }
        auto* holder = new std::shared_ptr<Pending>(pending);
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Pending>> owned(static_cast<std::shared_ptr<Pending>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                bool ok = false;
                if (surface != nullptr) {
                    ok = cairo_surface_write_to_png(surface, (*owned)->path.c_str()) == CAIRO_STATUS_SUCCESS;
                    cairo_surface_destroy(surface);
                }
                g_clear_error(&error);
                (*owned)->done.set_value(ok);
            },
            holder);
    });
    if (saved.wait_for(10s) != std::future_status::ready) return false;
    return saved.get();
}

std::optional<std::chrono::milliseconds> ProgramRun::WindowThreadDelay(std::chrono::milliseconds deadline) {
    auto ran = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    auto when = ran->get_future();
    const auto sent = std::chrono::steady_clock::now();
    dispatch([ran](Window&) { ran->set_value(std::chrono::steady_clock::now()); });
    if (when.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.get() - sent);
}

void ProgramRun::Terminate() {
    dispatch([](Window& w) { w.Terminate(); });
}

bool ProgramRun::Ended() const {
    std::lock_guard lock(mu);
    return ended;
}

bool InstallPageHelpers(ProgramRun& run, std::chrono::milliseconds deadline) {
    // The first state is drawn once the service list has a row.
    if (!run.WaitUntil("window.kelVam && document.querySelector('.service-row')", deadline)) return false;
    return run.Value(std::string("(() => { ") + kPageHelpers + "; return true; })()") == true &&
           run.Value("typeof __e2e === 'object'") == true;
}

std::string JsText(const std::string& text) {
    return json(text).dump();
}

std::string TypeInto(const std::string& id, const std::string& value) {
    return "(() => { const e = document.getElementById(" + JsText(id) +
           "); if (!e || e.disabled) return false; e.focus(); e.value = " + JsText(value) +
           "; e.dispatchEvent(new Event('input', { bubbles: true })); return true; })()";
}

std::string Click(const std::string& idOrSelector) {
    const bool selector = !idOrSelector.empty() && std::string("[.#").find(idOrSelector[0]) != std::string::npos;
    const std::string find = selector ? "document.querySelector(" + JsText(idOrSelector) + ")"
                                      : "document.getElementById(" + JsText(idOrSelector) + ")";
    return "(() => { const e = " + find + "; if (!e || e.disabled) return false; e.click(); return true; })()";
}

std::vector<int> LiveProcesses(const std::string& executable, const std::string& marker) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string base = "/proc/" + std::string(entry->d_name);
        const std::string stat = read(base + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(base + "/exe", ec);
        if (ec || target.string() != executable) continue;
        const std::string environment = read(base + "/environ");
        if (environment.find(marker) == std::string::npos) continue;
        found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace kelvam::e2e
