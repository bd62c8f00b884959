// The native bridge over the real manager and store, in the real browser
// engine: the page calls every member of window.kelVam and checks each
// fulfilment and rejection. Shell services are recorded instead of opening a
// browser; the real clipboard and opener are tested on their own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/manager.hpp"
#include "app/state.hpp"
#include "app/tasks.hpp"
#include "cmd/kelvam/bridge.hpp"
#include "cmd/kelvam/embedded.hpp"
#include "cmd/kelvam/page.hpp"
#include "cmd/kelvam/state_push.hpp"
#include "cmd/kelvam/window.hpp"
#include "core/store.hpp"
#include "host_test_support.hpp"

namespace kelvam {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

// The bridge under test talks to a real store in a temporary folder and a real manager, through a
// small window. The shell services only record their arguments, and the functions report and
// finish are bound next to the bridge's own so that page scripts can hand back results and end the
// loop.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The browser engine needs an X display, so without one the test stops here.
        ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
        std::filesystem::create_directories(storeFolder());
        // A failed open fails the test with the store's own error text.
        auto opened = NewStore(storeFolder() + "/profiles.json");
        ASSERT_TRUE(opened) << opened.error().message;
        store = std::move(*opened);
        Timings timings;
        // Runtime folders go under the temporary data folder, so teardown of that folder covers
        // them.
        timings.runtimeParent = data.path();
        manager = NewManager(*store, "", timings);

        Window::Options options;
        options.title = "FenlorKelvam";
        options.width = 400;
        options.height = 300;
        options.dataFolder = data.path();
        window = Window::Create(options);
        ASSERT_TRUE(window);

        // The first function records each address to open, the second each text to copy; the
        // assertions on opened_ and copied rely on this order.
        ShellServices shell{
            [this](const std::string& a) -> Result<> { opened_.push_back(a); return {}; },
            [this](const std::string& t) -> Result<> { copied.push_back(t); return {}; },
        };
        ASSERT_TRUE(bindNativeAPI(*window, *manager, shell));
        // report collects the one text argument and answers with the JSON text null, which the
        // page receives as null.
        ASSERT_TRUE(window->Bind("report", {Window::Param::Text}, [this](const Args& a) -> Result<std::string> {
            reports.push_back(a[0]);
            return "null";
        }));
        // finish ends the window's loop, so RunPageUntilDone returns before its 60 s deadline.
        ASSERT_TRUE(window->Bind("finish", {}, [this](const Args&) -> Result<std::string> {
            window->Terminate();
            return "null";
        }));
        // The flag is shared by teardown and the update callback. Once it is set, manager updates
        // are no longer offered to the pusher, so nothing is pushed into a destroyed window.
        closed = std::make_shared<std::atomic<bool>>(false);
        auto pusher = std::make_shared<StatePusher>(window, closed);
        manager->SetOnUpdate([c = closed, pusher](const AppState& state) {
            if (!c->load()) pusher->Offer(EncodeAppState(state));
        });
    }

    // The flag is set first, the window is destroyed next and the manager disposed after that;
    // then background work gets up to 10 s to finish.
    void TearDown() override {
        if (closed) closed->store(true);
        if (window) window->Destroy();
        if (manager) manager->Dispose();
        manager.reset();
        WaitBackgroundIdle(std::chrono::seconds(10));
    }

    // The bridge script comes before the test script in one script element, so kelVam exists when
    // the test code runs.
    bool runScript(const std::string& script) {
        const std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body><script>\n" +
                                 BridgeScript() + script + "\n</script></body></html>";
        return testing::RunPageUntilDone(*window, html, std::chrono::seconds(60));
    }

    // The store folder is its own subfolder so that StoreErrorsReachThePageUnchanged can replace
    // it with a file.
    std::string storeFolder() { return data / "store"; }

    testing::TempDir data;
    std::unique_ptr<Store> store;
    std::unique_ptr<Manager> manager;
    std::shared_ptr<Window> window;
    std::shared_ptr<std::atomic<bool>> closed;
    std::vector<std::string> reports;
    std::vector<std::string> opened_;
    std::vector<std::string> copied;
};

// Runs the calls one after another and records {ok, value, state} per call,
// where state is the last pushed state seen when the call settled.
constexpr const char* kPrelude = R"JS(
window.lastState = null;
kelVam.onStateChanged((s) => { window.lastState = s; });
async function attempt(fn) {
  try { const value = await fn(); return { ok: true, value, state: window.lastState }; }
  catch (e) { return { ok: false, value: e, state: window.lastState }; }
}
)JS";

TEST_F(Bridge, EveryFunctionFulfilsOrRejects) {
    // The domain is spliced into the page script and into the expected refusal text.
    const std::string domain = KELVAM_QUICK_TUNNEL_DOMAIN;
    ASSERT_TRUE(runScript(std::string(kPrelude) + R"JS(
(async () => {
  const r = {};
  r.getState = await attempt(() => kelVam.getState());
  const firstId = r.getState.value.sessions[0].id;
  r.addProfile = await attempt(() => kelVam.addProfile());
  const newId = r.addProfile.value;
  r.selectFirst = await attempt(() => kelVam.selectProfile(firstId));
  r.selectNumber = await attempt(() => kelVam.selectProfile(5));
  r.selectNull = await attempt(() => kelVam.selectProfile(null));
  r.updateName = await attempt(() => kelVam.updateProfile(newId, { name: '新服务', unknownKey: 1 }));
  r.updateBadType = await attempt(() => kelVam.updateProfile(newId, { skipTLSVerification: 'yes' }));
  r.updateUndefinedPatch = await attempt(() => kelVam.updateProfile(newId));
  r.updateMissingPatch = await attempt(() => nativeUpdateProfile(newId));
  r.updateNotObject = await attempt(() => kelVam.updateProfile(newId, 'name'));
  r.afterUpdate = await attempt(() => kelVam.getState());
  r.startTunnel = await attempt(() => kelVam.startTunnel('no-such-id'));
  r.stopTunnel = await attempt(() => kelVam.stopTunnel('no-such-id'));
  r.startAll = await attempt(() => kelVam.startAll());
  r.stopAll = await attempt(() => kelVam.stopAll());
  r.refreshHealth = await attempt(() => kelVam.refreshHealth(newId));
  r.clearActivity = await attempt(() => kelVam.clearActivity(newId));
  r.acceptLegal = await attempt(() => kelVam.acceptLegal());
  r.getLegalVersion = await attempt(() => kelVam.getLegalVersion());
  r.removeProfile = await attempt(() => kelVam.removeProfile(newId));
  r.openWebsite = await attempt(() => kelVam.openWebsite());
  r.openServiceContactWebsite = await attempt(() => kelVam.openServiceContactWebsite());
  r.openPublicGood = await attempt(() => kelVam.openPublicUrl('https://abc-def.)JS" + domain + R"JS('));
  r.openPublicBad = await attempt(() => kelVam.openPublicUrl('http://abc-def.)JS" + domain + R"JS('));
  r.copyText = await attempt(() => kelVam.copyText('x'.repeat(3000)));
  r.copyNull = await attempt(() => kelVam.copyText(null));
  r.readPrivacy = await attempt(() => kelVam.readDocument('PRIVACY.md'));
  r.readOther = await attempt(() => kelVam.readDocument('WINDOWS_ACCEPTANCE_TEST.md'));
  r.tooMany = await attempt(() => nativeGetState(1));
  report(JSON.stringify(r));
  finish();
})();
)JS"));
    // finish runs only after report, so exactly one report means the whole script ran.
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    auto ok = [&](const char* key) { return r[key]["ok"].get<bool>(); };

    // The state query answers what a push carries.
    ASSERT_TRUE(ok("getState"));
    EXPECT_EQ(r["getState"]["value"]["sessions"].size(), 1u);
    // A fresh encoding of the manager's state also has one session, like the state the page got
    // back.
    EXPECT_EQ(json::parse(EncodeAppState(manager->State()))["sessions"].size(), 1u);

    ASSERT_TRUE(ok("addProfile"));
    ASSERT_TRUE(r["addProfile"]["value"].is_string());
    const std::string newId = r["addProfile"]["value"];
    EXPECT_EQ(r["addProfile"]["state"]["selectedId"], newId) << "the push came before the call settled";

    const std::string firstId = r["getState"]["value"]["sessions"][0]["id"];
    EXPECT_TRUE(ok("selectFirst"));
    EXPECT_TRUE(r["selectFirst"]["value"].is_null());
    EXPECT_EQ(r["selectFirst"]["state"]["selectedId"], firstId) << "the push came before the call settled";
    // A number is refused as an id, while null is accepted.
    EXPECT_FALSE(ok("selectNumber"));
    EXPECT_TRUE(ok("selectNull")) << "null counts as the empty text";

    EXPECT_TRUE(ok("updateName"));
    // The member passes both parameters, so a left-out patch arrives as null,
    // which is the empty patch; a direct call with one argument is refused.
    EXPECT_TRUE(ok("updateUndefinedPatch"));
    // Each refused call rejects with a text, not an object or null.
    for (const char* key : {"updateBadType", "updateMissingPatch", "updateNotObject", "tooMany"}) {
        EXPECT_FALSE(ok(key)) << key;
        EXPECT_TRUE(r[key]["value"].is_string()) << key;
    }
    const json& sessions = r["afterUpdate"]["value"]["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]["profile"]["name"], "新服务");
    EXPECT_EQ(sessions[1]["profile"]["skipTLSVerification"], false) << "the refused patch changed nothing";

    // Calls on an unknown id, and calls with nothing to do, still fulfil with null.
    for (const char* key : {"startTunnel", "stopTunnel", "startAll", "stopAll", "refreshHealth", "clearActivity",
                            "acceptLegal", "removeProfile", "openWebsite", "openServiceContactWebsite",
                            "openPublicGood", "copyText", "copyNull"}) {
        EXPECT_TRUE(ok(key)) << key << ": " << r[key]["value"];
        EXPECT_TRUE(r[key]["value"].is_null()) << key;
    }
    EXPECT_EQ(r["acceptLegal"]["state"]["legalAcknowledgementVersion"], 1);
    // The version read back is the one just accepted.
    EXPECT_EQ(r["getLegalVersion"]["value"], 1);
    // The removal leaves only the first session in the pushed state.
    EXPECT_EQ(r["removeProfile"]["state"]["sessions"].size(), 1u);

    EXPECT_FALSE(ok("openPublicBad"));
    EXPECT_EQ(r["openPublicBad"]["value"], "只允许打开FenlorKelvam生成的 " + domain + " 地址");
    // Three opens are recorded (the website, the contact website and the good public address); the
    // refused http address never reaches the shell.
    ASSERT_EQ(opened_.size(), 3u);
    EXPECT_EQ(opened_[2], "https://abc-def." + domain);
    ASSERT_EQ(copied.size(), 2u);
    // The 3000-character text arrives cut to its first 2048 characters, and null arrives as the
    // empty text.
    EXPECT_EQ(copied[0], std::string(2048, 'x'));
    EXPECT_EQ(copied[1], "");

    // The privacy text is compared only when the build embeds it.
    if (auto privacy = ReadEmbeddedFile("docs/PRIVACY.md")) {
        EXPECT_TRUE(ok("readPrivacy"));
        EXPECT_EQ(r["readPrivacy"]["value"], *privacy);
    }
    EXPECT_FALSE(ok("readOther"));
    EXPECT_EQ(r["readOther"]["value"], "不允许读取该文档");

    // Stored for good.
    EXPECT_EQ(store->State().LegalAcknowledgementVersion, 1);
}

// Two pages run in sequence: the first learns a session id while saving still works, and the
// second makes a call that must save after the folder has become a file.
TEST_F(Bridge, StoreErrorsReachThePageUnchanged) {
    // The data folder turns into a file: every save fails with the system's
    // own text, which the page receives as the rejection.
    ASSERT_TRUE(runScript(std::string(kPrelude) + R"JS(
(async () => {
  const state = await kelVam.getState();
  report(state.sessions[0].id);
  finish();
})();
)JS"));
    ASSERT_EQ(reports.size(), 1u);
    const std::string id = reports[0];
    // The first page's report is cleared so the second page's report is the only entry.
    reports.clear();
    std::filesystem::remove_all(storeFolder());
    testing::WriteFile(storeFolder(), "not a folder");
    ASSERT_TRUE(runScript(std::string(kPrelude) + "(async () => {\n  const r = await attempt(() => kelVam.selectProfile('" +
                          id + "'));\n  report(JSON.stringify(r));\n  finish();\n})();"));
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_TRUE(r["value"].is_string());
    EXPECT_FALSE(r["value"].get<std::string>().empty());
}

// Only the quit call runs; the test passes when the loop ends through it and a second Dispose
// afterwards causes no failure.
TEST_F(Bridge, QuitDisposesTheManagerAndEndsTheLoop) {
    ASSERT_TRUE(runScript(std::string(kPrelude) + "kelVam.quit();"));
    // The loop ended through quit, not through the deadline; a second Dispose
    // is harmless.
    manager->Dispose();
}

}  // namespace
}  // namespace kelvam
