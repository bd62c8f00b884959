// The state push against a page that is slow to draw: states from other
// threads wait for the page, so bridge calls keep settling promptly, and a
// state offered by a bridge call still reaches the page before that call
// settles.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/kelvam/state_push.hpp"
#include "cmd/kelvam/window.hpp"
#include "host_test_support.hpp"

namespace kelvam {
namespace {

using Args = std::vector<std::string>;
using json = nlohmann::json;

TEST(StatePush, ASlowPageIsNotFloodedAndBridgeStatesStillComeFirst) {
    ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
    testing::TempDir data;
    Window::Options options;
    options.title = "FenlorKelvam";
    options.width = 400;
    options.height = 300;
    options.dataFolder = data.path();
    std::shared_ptr<Window> window = Window::Create(options);
    ASSERT_TRUE(window);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto pusher = std::make_shared<StatePusher>(window, closed);

    // Every state carries a number; numbers are taken and offered under one
    // lock, so a later offer always has a higher number. The page must have
    // seen a state at least as new as the one a bridge call offered by the
    // time that call settles (a newer state carries the older one's change).
    std::mutex offerMu;
    long offered = 0;
    auto offer = [&] {
        std::lock_guard lock(offerMu);
        pusher->Offer("{\"n\":" + std::to_string(++offered) + "}");
        return offered;
    };
    // A background thread offers new states without pause until told to stop.
    std::atomic<bool> flooding{false};
    std::thread flood;
    auto stopFlood = [&] {
        flooding = false;
        if (flood.joinable()) flood.join();
    };
    std::vector<std::string> reports;
    ASSERT_TRUE(window->Bind("startFlood", {}, [&](const Args&) -> Result<std::string> {
        flooding = true;
        flood = std::thread([&] {
            while (flooding) offer();
        });
        return "null";
    }));
    ASSERT_TRUE(window->Bind("stopFlood", {}, [&](const Args&) -> Result<std::string> {
        stopFlood();
        return std::to_string(offer());
    }));
    ASSERT_TRUE(window->Bind("select", {}, [&](const Args&) -> Result<std::string> {
        return std::to_string(offer());
    }));
    ASSERT_TRUE(window->Bind("report", {Window::Param::Text}, [&](const Args& a) -> Result<std::string> {
        reports.push_back(a[0]);
        return "null";
    }));
    ASSERT_TRUE(window->Bind("finish", {}, [&](const Args&) -> Result<std::string> {
        window->Terminate();
        return "null";
    }));

    const bool finished = testing::RunPageUntilDone(*window, R"JS(<!DOCTYPE html><html><body><script>
let drawn = 0, newest = 0;
// Drawing one state takes the page 5 ms.
window.__kelvamReceiveState = (s) => {
  const until = performance.now() + 5;
  while (performance.now() < until) {}
  drawn += 1;
  newest = Math.max(newest, s.n);
};
(async () => {
  await startFlood();
  let worst = 0, behind = [];
  for (let k = 0; k < 30; ++k) {
    const began = performance.now();
    const mine = await select();
    worst = Math.max(worst, performance.now() - began);
    if (newest < mine) behind.push([mine, newest]);
    await new Promise((r) => setTimeout(r, 5));
  }
  const last = await stopFlood();
  const began = performance.now();
  while (newest !== last && performance.now() - began < 10000) await new Promise((r) => setTimeout(r, 5));
  report(JSON.stringify({ worst, behind, drawn, newest, last }));
  finish();
})();
</script></body></html>)JS",
                                                    std::chrono::seconds(30));
    stopFlood();
    closed->store(true);
    window->Destroy();
    ASSERT_TRUE(finished);
    ASSERT_EQ(reports.size(), 1u);
    const json r = json::parse(reports[0]);
    EXPECT_EQ(r["behind"], json::array()) << "a bridge call's state reaches the page before the call settles";
    EXPECT_EQ(r["newest"], r["last"]) << "the newest state arrives";
    // Generous: one drawing of 5 ms is all a call should wait behind.
    EXPECT_LT(r["worst"].get<double>(), 500) << r;
    EXPECT_LT(r["drawn"].get<long>(), offered) << "states are coalesced, not all drawn";
}

}  // namespace
}  // namespace kelvam
