#include "cmd/kelvam/app.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/manager.hpp"
#include "app/state.hpp"
#include "app/tasks.hpp"
#include "cmd/kelvam/bridge.hpp"
#include "cmd/kelvam/embedded.hpp"
#include "cmd/kelvam/host_env.hpp"
#include "cmd/kelvam/instance.hpp"
#include "cmd/kelvam/log.hpp"
#include "cmd/kelvam/message.hpp"
#include "cmd/kelvam/page.hpp"
#include "cmd/kelvam/state_push.hpp"
#include "cmd/kelvam/window.hpp"
#include "core/store.hpp"

namespace kelvam {
namespace {

constexpr std::chrono::seconds kBackgroundDrainTimeout{10};

void showError(const std::string& text) {
    showMessage(std::string(kProductName), text, true);
}

// Runs `step` when the scope ends; the shutdown steps are registered in
// reverse so that they run window, manager, instance handle.
template <class F>
struct AtExit {
    F step;
    bool armed = true;
    ~AtExit() {
        if (armed) step();
    }
};
template <class F>
AtExit(F) -> AtExit<F>;

int run(const ApplicationHooks& hooks) {
    // Steps 2-3: the single-instance guard.
    auto guard = acquireSingleInstance();
    if (!guard) {
        showError("无法检查程序运行状态：" + guard.error().message);
        return 0;
    }
    InstanceGuard instance = std::move(*guard);
    if (instance.AlreadyRunning()) {
        showMessage(std::string(kProductName), "FenlorKelvam已经在运行，请切换到现有窗口。", false);
        return 0;
    }

    // Steps 4-7: data folder, log, migration.
    auto dataFolder = applicationDataDirectory();
    if (!dataFolder) {
        showError("无法确定本机配置目录：" + dataFolder.error().message);
        return 0;
    }
    if (auto made = createDataFolder(*dataFolder); !made) {
        showError("无法创建本机配置目录：" + made.error().message);
        return 0;
    }
    configureLogging(*dataFolder);
    const std::string profilePath = *dataFolder + "/profiles.json";
    migrateLegacyProfile(profilePath);

    // Step 8: the store.
    auto store = NewStore(profilePath);
    if (!store) {
        showError("无法读取本机配置：" + store.error().message);
        return 0;
    }

    // Step 9: the manager; disposed of before the instance handle closes.
    std::unique_ptr<Manager> manager = NewManager(**store, locateCloudflared(), hooks.timings.value_or(Timings{}));
    AtExit disposeManager{[&] { manager->Dispose(); }};

    // Steps 10-12: the window.
    Window::Options options;
    options.title = std::string(kProductName);
    options.width = 1080;
    options.height = 760;
    options.minWidth = 980;
    options.minHeight = 680;
    options.dataFolder = *dataFolder;
    if (auto icon = ReadEmbeddedFile("assets/product-logo.png")) options.iconPNG = std::move(*icon);
    std::shared_ptr<Window> window = Window::Create(options);
    if (!window) {
        showError("无法启动 Windows WebView2。请确认正在使用已更新的 Windows 10 或 Windows 11。");
        return 0;
    }
    AtExit destroyWindow{[&] { window->Destroy(); }};

    // Step 13: the bridge. A failure here ends the process at once.
    if (auto bound = bindNativeAPI(*window, *manager); !bound) {
        LogLine(bound.error().message);
        std::_Exit(1);
    }

    // Step 14: the page.
    auto page = assembledPage();
    if (!page) {
        showError("无法加载应用界面：" + page.error().message);
        return 0;
    }

    // Steps 15-16: the state push, then the page.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto pusher = std::make_shared<StatePusher>(window, closed);
    manager->SetOnUpdate([closed, pusher](const AppState& state) {
        if (closed->load()) return;
        std::string json;
        try {
            json = EncodeAppState(state);
        } catch (const std::exception&) {
            return;  // a state that cannot be serialised is dropped
        }
        pusher->Offer(std::move(json));
    });
    if (hooks.onWindow) hooks.onWindow(window);
    window->LoadHTML(*page);

    // Steps 17-18.
    window->Run();
    closed->store(true);
    return 0;
    // Shutdown: destroy the window, dispose of the manager, close the
    // instance handle, in that order (the reverse of their registration).
}

}  // namespace

int RunApplication() {
    return RunApplication(ApplicationHooks{});
}

int RunApplication(const ApplicationHooks& hooks) {
    const int status = run(hooks);
    // Background tasks of the engine (session readers, exit waiters) may
    // still be finishing; let them end before static destruction starts.
    WaitBackgroundIdle(kBackgroundDrainTimeout);
    return status;
}

}  // namespace kelvam
