// The window in the real browser engine, in-process: bound functions as the
// page sees them, argument checks, the dispatch queue's order and the state
// push.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/kelvam/page.hpp"
#include "cmd/kelvam/state_push.hpp"
#include "cmd/kelvam/window.hpp"
#include "host_test_support.hpp"

namespace kelvam {
namespace {

using Param = Window::Param;
using Args = std::vector<std::string>;
using json = nlohmann::json;

// One window with a `report(text)` function for the page to send findings
// back and `finish()` to end the loop.
class WindowHarness : public ::testing::Test {
protected:
    // Each test gets a fresh window with its own data folder. report and finish are bound before
    // any page loads, so a test binds its own names after these and cannot reuse them.
    void SetUp() override {
        ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
        Window::Options options;
        options.title = "FenlorKelvam";
        options.width = 400;
        options.height = 300;
        options.dataFolder = data.path();
        window = Window::Create(options);
        ASSERT_TRUE(window);
        // A bound function returns JSON text, and the page's promise resolves with the parsed
        // value; "null" resolves it with null.
        ASSERT_TRUE(window->Bind("report", {Param::Text}, [this](const Args& a) -> Result<std::string> {
            reports.push_back(a[0]);
            return "null";
        }));
        ASSERT_TRUE(window->Bind("finish", {}, [this](const Args&) -> Result<std::string> {
            // Terminate makes Run return, and runPage is blocked in Run.
            window->Terminate();
            return "null";
        }));
    }

    // The window may already be null: DispatchAfterDestroyIsDropped destroys it itself and resets
    // the pointer, so Destroy is not called twice.
    void TearDown() override {
        if (window) window->Destroy();
    }

    // Loads the page and runs the loop until the page calls finish() or the
    // deadline passes.
    void runPage(const std::string& script, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        // The charset meta makes the Han text in test scripts decode as UTF-8.
        const std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body><script>\n" +
                                 script + "\n</script></body></html>";
        window->LoadHTML(html);
        // State shared with the timeout callback, on this stack frame. The source is removed
        // before return unless it has already fired and removed itself, so the callback never sees
        // a dead frame.
        struct Timeout {
            Window* window;
            bool fired = false;
        } timeout{window.get()};
        // GLib takes milliseconds: the default 30 s deadline becomes 30000 ms.
        const guint source = g_timeout_add(static_cast<guint>(deadline.count() * 1000), [](gpointer data) -> gboolean {
            auto* t = static_cast<Timeout*>(data);
            t->fired = true;
            t->window->Terminate();
            return G_SOURCE_REMOVE;
        }, &timeout);
        window->Run();
        // A source that fired has already returned G_SOURCE_REMOVE and is gone, so it is removed
        // only when it did not fire.
        if (!timeout.fired) g_source_remove(source);
        // The reports gathered so far are printed to show how far the page got.
        ASSERT_FALSE(timeout.fired) << "the page did not finish; reports so far: " << ::testing::PrintToString(reports);
    }

    // Members are destroyed in reverse order, so the window is released before the temporary
    // folder it uses.
    testing::TempDir data;
    std::shared_ptr<Window> window;
    // Texts passed to report, in call order.
    std::vector<std::string> reports;
};

// Runs every call in order and reports {ok, value} for each.
constexpr const char* kSettleAll = R"JS(
async function settle(calls) {
  const out = [];
  for (const call of calls) {
    try { out.push({ ok: true, value: await call() }); }
    catch (e) { out.push({ ok: false, value: e }); }
  }
  return out;
}
)JS";

// Indexes 0 to 3 and 6 to 7 fail the check: no argument, two arguments, a number and an object for
// Text; a string and an array for Object. null passes as Text and arrives as "" (index 4). null
// passes as Object and arrives as "{}" (index 8).
TEST_F(WindowHarness, ArgumentsAreCheckedBeforeTheFunctionRuns) {
    std::vector<Args> calls;
    ASSERT_TRUE(window->Bind("takesText", {Param::Text}, [&](const Args& a) -> Result<std::string> {
        calls.push_back(a);
        return json(a[0]).dump();
    }));
    ASSERT_TRUE(window->Bind("takesPatch", {Param::Text, Param::Object}, [&](const Args& a) -> Result<std::string> {
        calls.push_back(a);
        return "null";
    }));
    // A Fail result rejects the page's promise with the message text itself, as r[10] checks.
    ASSERT_TRUE(window->Bind("fails", {}, [&](const Args&) -> Result<std::string> {
        return Fail("无法读取本机配置：坏了");
    }));
    ASSERT_TRUE(window->Bind("answers", {}, [&](const Args&) -> Result<std::string> {
        // The returned text is parsed on the page; the escaped U+2028 must arrive as that
        // character inside a string.
        return R"({"sessions":[],"n":1,"text":"中文\u2028"})";
    }));
    runPage(std::string(kSettleAll) + R"JS(
settle([
  () => takesText(),
  () => takesText('a', 'b'),
  () => takesText(5),
  () => takesText({}),
  () => takesText(null),
  () => takesText('中文 ok'),
  () => takesPatch('id', 'not an object'),
  () => takesPatch('id', [1]),
  () => takesPatch('id', null),
  () => takesPatch('id', { name: 'x', skipTLSVerification: true }),
  () => fails(),
  () => answers(),
]).then(r => { report(JSON.stringify(r)); finish(); });
)JS");
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    ASSERT_EQ(r.size(), 12u);
    // Refused calls reject with a string message and never invoke the function.
    for (int i : {0, 1, 2, 3, 6, 7}) {
        EXPECT_FALSE(r[i]["ok"].get<bool>()) << i;
        EXPECT_TRUE(r[i]["value"].is_string()) << i;
    }
    EXPECT_EQ(r[4], json({{"ok", true}, {"value", ""}}));
    EXPECT_EQ(r[5], json({{"ok", true}, {"value", "中文 ok"}}));
    EXPECT_EQ(r[8], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r[9], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r[10], json({{"ok", false}, {"value", "无法读取本机配置：坏了"}}));
    EXPECT_EQ(r[11]["value"]["text"], "中文\u2028");
    // Only the well-formed calls reached the functions.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], Args{""});
    EXPECT_EQ(calls[1], Args{"中文 ok"});
    EXPECT_EQ(calls[2], (Args{"id", "{}"}));
    EXPECT_EQ(json::parse(calls[3][1]), json({{"name", "x"}, {"skipTLSVerification", true}}));
}

// nested(3000) builds an object 3000 levels deep and is refused before the function runs; depth 10
// passes, so calls ends at exactly 1.
TEST_F(WindowHarness, DeeplyNestedArgumentsAreRefused) {
    int calls = 0;
    ASSERT_TRUE(window->Bind("takesPatch", {Param::Text, Param::Object}, [&](const Args&) -> Result<std::string> {
        ++calls;
        return "null";
    }));
    runPage(std::string(kSettleAll) + R"JS(
function nested(depth) { let o = {}; for (let i = 0; i < depth; i++) o = { a: o }; return o; }
settle([
  () => takesPatch('id', nested(3000)),
  () => takesPatch('id', nested(10)),
]).then(r => { report(JSON.stringify(r)); finish(); });
)JS");
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    EXPECT_FALSE(r[0]["ok"].get<bool>());
    EXPECT_TRUE(r[0]["value"].is_string());
    EXPECT_EQ(r[1], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(calls, 1);
}

TEST_F(WindowHarness, BoundFunctionsExistBeforeAnyPageScript) {
    // Binding an existing name fails, and so does a name containing spaces.
    ASSERT_FALSE(window->Bind("report", {}, [](const Args&) -> Result<std::string> { return "null"; }))
        << "a name is bound once";
    ASSERT_FALSE(window->Bind("not a name", {}, [](const Args&) -> Result<std::string> { return "null"; }));
    // No bridge script is added to this page, so only the two bound names exist and kelVam stays
    // undefined.
    runPage("report(typeof report + ',' + typeof finish + ',' + typeof window.kelVam); finish();");
    EXPECT_EQ(reports, std::vector<std::string>{"function,function,undefined"});
}

TEST_F(WindowHarness, PushDispatchedDuringACallArrivesBeforeItSettles) {
    // The task is queued while the call is still running. The expected order push,settled means
    // the queued task runs before the call's result reaches the page.
    ASSERT_TRUE(window->Bind("select", {}, [&](const Args&) -> Result<std::string> {
        window->Dispatch([&] { window->Eval("window.events.push('push');"); });
        return "null";
    }));
    runPage(R"JS(
window.events = [];
select().then(() => { events.push('settled'); report(events.join(',')); finish(); });
)JS");
    EXPECT_EQ(reports, std::vector<std::string>{"push,settled"});
}

TEST_F(WindowHarness, TasksFromManyThreadsRunInDispatchOrder) {
    std::vector<int> seen;
    std::atomic<int> next{0};
    std::mutex orderMu;
    std::vector<int> dispatched;
    std::vector<std::jthread> threads;
    // Four threads of 500 tasks each: 2000 tasks numbered 0 to 1999.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // The number is taken and dispatched under one lock, so the
                // dispatch order is known.
                std::lock_guard lock(orderMu);
                const int n = next++;
                dispatched.push_back(n);
                // n is captured by value, since the counter moves on. seen is touched only by
                // tasks on the loop, so it needs no lock.
                window->Dispatch([&seen, n] { seen.push_back(n); });
            }
        });
    }
    // All tasks are queued before the loop runs. runPage with an empty script then drains them,
    // and the last task dispatched ends the loop.
    for (auto& t : threads) t.join();
    window->Dispatch([&] { window->Terminate(); });
    runPage("");
    EXPECT_EQ(seen, dispatched);
}

TEST_F(WindowHarness, StatePushesFollowTheClosedFlagAndCoalesce) {
    // The flag is shared with the pusher; offers after it is set are never evaluated.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto pusher = std::make_shared<StatePusher>(window, closed);
    ASSERT_TRUE(window->Bind("selectLikeCall", {}, [&](const Args&) -> Result<std::string> {
        // Offered inside the call, so the page must have drawn -1 before selectLikeCall settles.
        pusher->Offer(R"({"n":-1})");
        return "null";
    }));
    ASSERT_TRUE(window->Bind("flood", {}, [&](const Args&) -> Result<std::string> {
        // 5001 offers from another thread, joined before returning, so all are queued before flood
        // settles. Coalescing keeps the page's evaluations far below that, and 5000 comes last.
        std::thread([pusher] {
            for (int i = 0; i <= 5000; ++i) pusher->Offer("{\"n\":" + std::to_string(i) + "}");
        }).join();
        return "null";
    }));
    ASSERT_TRUE(window->Bind("closeNow", {}, [&](const Args&) -> Result<std::string> {
        // A state offered just before the flag is set is not evaluated either: afterClose must
        // stay empty.
        pusher->Offer(R"({"n":"queued before close"})");
        closed->store(true);
        pusher->Offer(R"({"n":"after close"})");
        return "null";
    }));
    runPage(R"JS(
window.states = [];
window.__kelvamReceiveState = (s) => states.push(s.n);
(async () => {
  await selectLikeCall();
  const afterSelect = states.slice();
  states.length = 0;
  await flood();
  const afterFlood = states.slice();
  states.length = 0;
  await closeNow();
  await new Promise(r => setTimeout(r, 50));
  report(JSON.stringify({ afterSelect, afterFlood, afterClose: states }));
  finish();
})();
)JS");
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    EXPECT_EQ(r["afterSelect"], json::array({-1}));
    // The newest state always arrives, and far fewer evaluations than offers.
    ASSERT_FALSE(r["afterFlood"].empty());
    EXPECT_EQ(r["afterFlood"].back(), 5000);
    // Fewer than 100 evaluations for 5001 offers.
    EXPECT_LT(r["afterFlood"].size(), 100u);
    EXPECT_EQ(r["afterClose"], json::array()) << "nothing is evaluated once the flag is set";
}

TEST_F(WindowHarness, BridgeScriptSubscription) {
    // BridgeScript is prepended, so kelVam and its subscription slot exist for the test script.
    runPage(BridgeScript() + R"JS(
const got = [];
window.__kelvamReceiveState({ n: 0 });   // no subscriber: nothing happens
const first = (s) => got.push('first' + s.n);
const second = (s) => got.push('second' + s.n);
const offFirst = kelVam.onStateChanged(first);
window.__kelvamReceiveState({ n: 1 });
const offSecond = kelVam.onStateChanged(second);
window.__kelvamReceiveState({ n: 2 });
offFirst();                               // an old unsubscribe leaves the newer one
window.__kelvamReceiveState({ n: 3 });
offSecond();
window.__kelvamReceiveState({ n: 4 });
report(JSON.stringify({ got, slot: window.__kelvamStateCallback,
  members: Object.keys(kelVam), getState: typeof kelVam.getState }));
finish();
)JS");
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    // first sees only 1; second sees 2 and 3, because offFirst removes only its own callback; 0
    // and 4 reach no one.
    EXPECT_EQ(r["got"], json::array({"first1", "second2", "second3"}));
    // After the last unsubscribe the callback slot is left null.
    EXPECT_TRUE(r["slot"].is_null());
    // Object.keys follows definition order, so this also fixes the order of the bridge's members.
    EXPECT_EQ(r["members"],
              json::array({"getState", "onStateChanged", "selectProfile", "addProfile", "updateProfile",
                           "removeProfile", "startTunnel", "stopTunnel", "startAll", "stopAll", "refreshHealth",
                           "clearActivity", "acceptLegal", "getLegalVersion", "openWebsite",
                           "openServiceContactWebsite", "openPublicUrl", "copyText", "readDocument", "quit"}));
}

TEST_F(WindowHarness, PageCannotBeLeft) {
    // Another document would get the bound functions; the view stays on the
    // program's page whatever the script tries.
    runPage(R"JS(
window.marker = 'still here';
(async () => {
  const tries = ['https://example.com/', 'data:text/html,<p>x</p>', 'file:///etc/hostname'];
  for (const target of tries) {
    location.href = target;
    await new Promise(r => setTimeout(r, 300));
  }
  window.open('https://example.com/');
  const form = document.createElement('a');
  form.href = 'https://example.com/'; document.body.appendChild(form); form.click();
  await new Promise(r => setTimeout(r, 300));
  location.hash = '#inside';
  await new Promise(r => setTimeout(r, 100));
  report(window.marker + ' ' + location.href);
  finish();
})();
)JS");
    // The page loaded from a string reports about:blank. Navigations, a new window and a link
    // click all leave it in place; only the fragment change takes effect.
    EXPECT_EQ(reports, std::vector<std::string>{"still here about:blank#inside"});
}

// Dispatch and Eval on a destroyed window must do nothing.
TEST_F(WindowHarness, DispatchAfterDestroyIsDropped) {
    window->Destroy();
    bool ran = false;
    window->Dispatch([&] { ran = true; });
    window->Eval("1");
    // 50 ms gives a wrongly queued task time to run before ran is checked.
    testing::WaitFor([] { return false; }, std::chrono::milliseconds(50), true);
    EXPECT_FALSE(ran);
    // Reset here so TearDown finds no window and does not destroy it again.
    window.reset();
}

}  // namespace
}  // namespace kelvam
