// The tunnel client misbehaving under the real program: it ends on its own
// while online, prints errors, never connects, or floods its output. The page
// shows what happened and answers bridge calls promptly throughout.
#include <atomic>
#include <string>
#include <thread>

#include "cloudflared/fake_cloudflared.hpp"
#include "e2e_fixture.hpp"
#include "servers/test_servers.hpp"

namespace kelvam::e2e {
namespace {

using testing::WaitFor;

// Generous: this is a check that the window thread is not swamped, not a
// measurement.
constexpr double kResponsiveMs = 1000;

// Round trips of a bridge call, in milliseconds.
constexpr const char* kBridgeLatency =
    "(async () => { const t = performance.now(); await kelVam.getState(); return performance.now() - t; })()";

struct Fault {
    const char* mode;
    // Page expression that holds once the fault has played out.
    const char* settled;
    // Whether the tunnel is still up then (and is stopped by the test).
    bool stillRunning;
    // Lines of output in a flood: bridge calls are timed while it lasts.
    bool flood = false;
    // Warning lines added once the tunnel is online (each one a new state).
    int warnings = 0;
};

class Faults : public EndToEnd {
protected:
    // One profile per fault, all on the local service, notices accepted.
    void writeProfiles(std::size_t count, std::uint16_t port) {
        json profiles = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
            profiles.push_back({{"id", id}, {"name", "故障 " + std::to_string(i + 1)}, {"provider", "Cloudflare"},
                                {"scheme", "HTTP"}, {"host", "127.0.0.1"}, {"portText", std::to_string(port)},
                                {"skipTLSVerification", false}});
        }
        const json state = {{"profiles", profiles}, {"selectedId", profiles[0]["id"]}, {"legalAcknowledgementVersion", 1}};
        testing::WriteFile(profilesPath(), state.dump(2) + "\n");
    }
};

TEST_F(Faults, TheTunnelClientMisbehaves) {
    const Fault faults[] = {
        // Online, then an error line and exit status 1.
        {"exit1-after-online", "__e2e.facts().status === '启动失败'", false},
        // Online, then the edge reports that it cannot reach the origin.
        {"origin-unreachable",
         "__e2e.facts().public.label === '异常' && __e2e.facts().activity.some((a) => a.level === 'red')", true},
        // A fatal line without a level, then exit status 1, before any address.
        {"fatal-no-network", "__e2e.facts().status === '启动失败'", false},
        // Asks for a tunnel and then stays silent: the start-up limit ends it.
        {"never-connect", "__e2e.facts().status === '启动失败'", false},
        // Online, then a long burst of output.
        {"flood", "__e2e.facts().activity.some((a) => a.message.includes('flood finished'))", true, true},
        // Online, then a flood of warnings, each an entry of the log.
        {"online", "__e2e.facts().activity.some((a) => a.message === 'warning 30000 of a flood')", true, true, 30000},
    };
    kelvam::testing::HttpServer web;
    writeProfiles(std::size(faults), web.port());
    setVariable("FAKE_CLOUDFLARED_FLOOD_LINES", "300000");
    // Each step of the client's output is drawn on its own.
    setVariable("FAKE_CLOUDFLARED_STEP_MS", "150");
    setVariable("FENLOR_CLOUDFLARED_PATH", KELVAM_E2E_STAND_IN_SCRIPT);
    const Timings timings = ShortTimings(runtimeParent());

    ProgramRun program(timings);
    program.Run([&](ProgramRun& run) {
        ASSERT_TRUE(InstallPageHelpers(run));
        const json start = run.Value(kFacts);
        ASSERT_EQ(start["services"].size(), std::size(faults));
        ASSERT_FALSE(start["legal"].get<bool>());

        for (std::size_t i = 0; i < std::size(faults); ++i) {
            const Fault& fault = faults[i];
            const std::string name = fault.warnings > 0 ? "warning-flood" : fault.mode;
            SCOPED_TRACE(name);
            setVariable("FAKE_CLOUDFLARED_MODE", fault.mode);
            setVariable("KELVAM_E2E_WARNING_LINES", std::to_string(fault.warnings));
            const std::string id = start["services"][i]["id"];
            ASSERT_EQ(run.Value(Click("[data-profile-id=\"" + id + "\"]")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().services[" + std::to_string(i) + "].selected", 5s));
            run.Value("__e2e.resetSeen()");
            ASSERT_EQ(run.Value(Click("start-tunnel")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().confirm", 5s));
            ASSERT_EQ(run.Value(Click("confirm-accept")), true);

            if (fault.flood) {
                // Bridge calls one after another for as long as the flood lasts.
                ASSERT_TRUE(run.WaitUntil("__e2e.facts().status === '运行中'", 10s)) << run.Value(kFacts).dump(1);
                std::atomic<bool> sampling{true};
                std::chrono::milliseconds worstWindowDelay{0};
                std::thread windowSampler([&] {
                    while (sampling) {
                        auto d = run.WindowThreadDelay();
                        if (d && *d > worstWindowDelay) worstWindowDelay = *d;
                    }
                });
                const json sampled = run.Value(
                    "(async () => { const began = performance.now(); let max = 0, count = 0;"
                    " while (performance.now() - began < 20000) {"
                    "   const t = performance.now(); await kelVam.getState(); max = Math.max(max, performance.now() - t);"
                    "   count += 1;"
                    "   if (" + std::string(fault.settled) + ") break;"
                    "   await new Promise((r) => setTimeout(r, 10)); }"
                    " return { max, count, lasted: performance.now() - began }; })()",
                    30s);
                sampling = false;
                windowSampler.join();
                ASSERT_TRUE(sampled.is_object());
                EXPECT_LT(worstWindowDelay.count(), kResponsiveMs) << "a task waited this long on the window thread";
                EXPECT_LT(sampled["max"].get<double>(), kResponsiveMs) << sampled;
                EXPECT_GE(sampled["count"].get<int>(), 2) << sampled;
                RecordProperty(name, sampled.dump());
            }
            ASSERT_TRUE(run.WaitUntil(fault.settled, timings.startupTimeout + 10s)) << run.Value(kFacts).dump(1);
            for (int sample = 0; sample < 3; ++sample) {
                const json ms = run.Value(kBridgeLatency);
                ASSERT_TRUE(ms.is_number());
                EXPECT_LT(ms.get<double>(), kResponsiveMs);
            }

            json f = run.Value(kFacts);
            const json& activity = f["activity"];
            ASSERT_FALSE(activity.empty());
            const std::string last = activity.back()["message"];
            const std::string mode = fault.mode;
            if (mode == "exit1-after-online") {
                EXPECT_TRUE(inOrder(texts(f["seen"]), {"运行中", "启动失败"})) << f["seen"];
                EXPECT_EQ(last, "cloudflared 异常退出（代码 1）");
                EXPECT_EQ(activity[activity.size() - 2]["level"], "red") << "the client's own error line";
                EXPECT_EQ(f["url"], "尚未生成公网地址");
            } else if (mode == "origin-unreachable") {
                EXPECT_EQ(f["status"], "运行中");
                EXPECT_EQ(f["public"]["colour"], "red");
                EXPECT_EQ(f["url"], fake_cloudflared::PublicURL());
            } else if (mode == "fatal-no-network") {
                EXPECT_EQ(last, "cloudflared 异常退出（代码 1）");
                EXPECT_EQ(activity[activity.size() - 2]["level"], "red");
                EXPECT_NE(activity[activity.size() - 2]["message"].get<std::string>().find("api.trycloudflare.com"),
                          std::string::npos)
                    << activity.dump(1);
                for (const auto& s : f["seen"]) EXPECT_NE(s, "运行中");
            } else if (mode == "never-connect") {
                EXPECT_EQ(last, "连接 Cloudflare 超时，请检查网络后重试");
                EXPECT_TRUE(inOrder(texts(f["seen"]), {"连接中", "启动失败"})) << f["seen"];
            } else if (fault.flood) {
                EXPECT_EQ(f["status"], "运行中");
                for (const auto& a : activity) {
                    EXPECT_EQ(a["message"].get<std::string>().find("Updated to new configuration"), std::string::npos)
                        << "routine lines stay out of the log";
                }
                if (fault.warnings > 0) {
                    EXPECT_EQ(activity.size(), 60u) << "the log keeps its newest entries only";
                }
            }
            EXPECT_EQ(f["runningCount"], fault.stillRunning ? "1 个运行中" : "0 个运行中");

            if (fault.stillRunning) {
                ASSERT_EQ(run.Value(Click("stop-tunnel")), true);
                ASSERT_TRUE(run.WaitUntil("__e2e.facts().status === '未启动'", 10s));
            }
            EXPECT_TRUE(WaitFor([&] { return tunnelClients().empty(); }, 5s));
            EXPECT_TRUE(WaitFor([&] { return FolderEntries(runtimeParent()).empty(); }, 5s));
            // The log is what tells the story here.
            run.Value("document.querySelector('.activity-panel').scrollIntoView({ block: 'end' })");
            EXPECT_TRUE(run.Screenshot(KELVAM_E2E_SCREENSHOTS, "fault-" + name));
            run.Value("document.getElementById('detail-scroll').scrollTop = 0");
        }
    });
}

}  // namespace
}  // namespace kelvam::e2e
