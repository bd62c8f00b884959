// A person's first session with the program, in the real window: the legal
// notice, a new service edited and published, the address copied, the local
// service failing, stopping, several services at once, deleting, and a second
// start that remembers everything.
#include <cstdio>
#include <string>

#include "cloudflared/fake_cloudflared.hpp"
#include "e2e_fixture.hpp"
#include "servers/test_servers.hpp"

namespace kelvam::e2e {
namespace {

using testing::WaitFor;

// Failed screenshots are non-fatal failures tagged with the name, so a bad capture never cuts the
// journey short.
void shot(ProgramRun& run, const std::string& name) {
    EXPECT_TRUE(run.Screenshot(KELVAM_E2E_SCREENSHOTS, name)) << name;
}

#ifdef KELVAM_CLIPBOARD_READER
// The clipboard as another program reads it; this process serves it meanwhile.
std::string clipboardFromOutside() {
    // The reader's whole output is gathered in 4096-byte chunks until end of stream; when the
    // command cannot be started the text stays empty, which then fails the comparison in step 4.
    std::string text;
    if (FILE* out = ::popen(KELVAM_CLIPBOARD_READER, "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
        ::pclose(out);
    }
    return text;
}
#endif

// Journey adds nothing of its own; the runtime folder, the variables, the stored profiles and the
// tunnel client list all come from EndToEnd.
class Journey : public EndToEnd {};

// Two runs over one stored profile file: the first walks eight steps and quits through the page,
// and the second must show the state at quit from that file alone.
TEST_F(Journey, FromFirstStartToASecondStart) {
    // A copy of the short timings, so the second run below starts with the same changed values as
    // the first.
    Timings timings = ShortTimings(runtimeParent());
    // The public check cannot reach the quick-tunnel domain here; the product's
    // delay before the first one leaves time to see a fresh tunnel as it is.
    timings.onlineRefreshDelay = 2000ms;
    // Slow enough steps that each state of a start is drawn on its own, and a
    // stop that lasts (newest states win on their way to the page, so a short
    // one may never be drawn).
    setVariable("FAKE_CLOUDFLARED_STEP_MS", "150");
    setVariable("FENLOR_CLOUDFLARED_PATH", KELVAM_E2E_STAND_IN_SCRIPT);
    setVariable("KELVAM_E2E_LINGER_SECONDS", "1.5");

    // The plain server stays up for the whole test; the secure one is stopped in step 5, which is
    // why service 1 fails in step 7.
    kelvam::testing::HttpServer web;                   // the services of step 7
    kelvam::testing::HttpServer secure({.tls = true});  // the edited service
    // Each HEAD to the secure service answers 200 only after 300 ms, so the local check lasts long
    // enough for the checking state that step 3 expects to be drawn.
    secure.setReply("HEAD", kelvam::testing::Reply::Status(200).after(300ms));
    const std::string securePort = std::to_string(secure.port());
    const std::string webPort = std::to_string(web.port());
    const std::string address = fake_cloudflared::PublicURL();
    // Set on the steps thread and read after the first Run returns: newId picks the service
    // deleted in step 8, and selectedAtQuit is what the second start must select.
    std::string newId;
    std::string selectedAtQuit;

    ProgramRun first(timings);
    // Run returns once the program has ended. An ASSERT inside the steps only leaves this lambda,
    // which is why fatal failures are checked again after it.
    const int firstStatus = first.Run([&](ProgramRun& run) {
        // Every kFacts query below needs the page helpers, so nothing else is tried until they are
        // in place.
        ASSERT_TRUE(InstallPageHelpers(run));

        // 1. The legal notice.
        {
            SCOPED_TRACE("legal notice");
            json f = run.Value(kFacts);
            // A first start with no acknowledged version shows the notice, and its accept button
            // stays disabled until the checkbox is ticked.
            EXPECT_TRUE(f["legal"].get<bool>());
            EXPECT_TRUE(f["legalAcceptDisabled"].get<bool>());
            EXPECT_EQ(run.Value(Click("legal-accept")), false) << "a disabled button does nothing";
            shot(run, "01-legal-notice");

            // The document opens over the notice. The checks below show that the notice is still
            // there and that the document card is the topmost thing at its centre.
            ASSERT_EQ(run.Value(Click("[data-document=\"PRIVACY.md\"]")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().document", 5s));
            f = run.Value(kFacts);
            EXPECT_EQ(f["document"]["title"], "完整隐私说明");
            EXPECT_GT(f["document"]["length"].get<int>(), 100);
            EXPECT_TRUE(f["legal"].get<bool>()) << "the notice stays behind its document";
            // What a click in the middle of the document would hit is the document.
            EXPECT_EQ(run.Value("(() => { const r = document.querySelector('.document-card').getBoundingClientRect();"
                                " const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                                " return !!(e && e.closest('#document-modal')); })()"),
                      true);
            shot(run, "02-legal-document");
            ASSERT_EQ(run.Value(Click("document-close")), true);
            ASSERT_TRUE(run.WaitUntil("!__e2e.facts().document", 5s));

            // The stored file is polled, not read once, because the page can hide the notice
            // before the save has landed.
            ASSERT_EQ(run.Value(Click("legal-checkbox")), true);
            ASSERT_TRUE(run.WaitUntil("!__e2e.facts().legalAcceptDisabled", 5s));
            ASSERT_EQ(run.Value(Click("legal-accept")), true);
            ASSERT_TRUE(run.WaitUntil("!__e2e.facts().legal", 5s));
            EXPECT_TRUE(WaitFor([&] { return storedProfiles().value("legalAcknowledgementVersion", 0) == 1; }, 5s));
            shot(run, "03-main-window");
        }

        // 2. A new service, edited field by field.
        {
            SCOPED_TRACE("add and edit");
            // The added service gets the next number in its name and becomes the selected one.
            // Both facts are checked in the page and in the stored file.
            ASSERT_EQ(run.Value(Click("add-profile")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().services.length === 2", 5s));
            json f = run.Value(kFacts);
            EXPECT_EQ(f["serviceCount"], "2 个服务");
            EXPECT_EQ(f["services"][1]["name"], "代理服务 2");
            EXPECT_TRUE(f["services"][1]["selected"].get<bool>());
            EXPECT_EQ(f["name"], "代理服务 2");
            newId = f["services"][1]["id"];
            ASSERT_TRUE(WaitFor([&] { return storedProfiles()["selectedId"] == newId; }, 5s));
            ASSERT_EQ(storedProfiles()["profiles"].size(), 2u);

            // The file is read afresh on each call, so every WaitFor below sees the latest save of
            // profile 1.
            auto stored = [&](const char* key) { return storedProfiles()["profiles"][1][key]; };
            // Each field waits for its own save before the next field is typed.
            ASSERT_EQ(run.Value(TypeInto("profile-name", "本地网站")), true);
            EXPECT_TRUE(WaitFor([&] { return stored("name") == "本地网站"; }, 5s));
            ASSERT_EQ(run.Value(TypeInto("profile-host", "localhost")), true);
            EXPECT_TRUE(WaitFor([&] { return stored("host") == "localhost"; }, 5s));
            ASSERT_EQ(run.Value(TypeInto("profile-port", securePort)), true);
            EXPECT_TRUE(WaitFor([&] { return stored("portText") == securePort; }, 5s));
            ASSERT_EQ(run.Value(Click("[data-scheme=\"HTTPS\"]")), true);
            EXPECT_TRUE(WaitFor([&] { return stored("scheme") == "HTTPS"; }, 5s));
            // The local service's certificate is its own.
            ASSERT_EQ(run.Value(Click("skip-tls")), true);
            EXPECT_TRUE(WaitFor([&] { return stored("skipTLSVerification") == true; }, 5s));

            // Only after every save has landed does the page have to show the same values,
            // including the target built as host:port.
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().scheme === 'HTTPS' && __e2e.facts().services[1].name === '本地网站'", 5s));
            f = run.Value(kFacts);
            EXPECT_EQ(f["services"][1]["target"], "localhost:" + securePort);
            EXPECT_EQ(f["host"], "localhost");
            EXPECT_EQ(f["port"], securePort);
            EXPECT_EQ(f["skipTLS"], true);
            shot(run, "04-service-edited");
        }

        // 3. Published, with the confirmation.
        {
            SCOPED_TRACE("start");
            run.Value("__e2e.resetSeen()");
            ASSERT_EQ(run.Value(Click("start-tunnel")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().confirm", 5s));
            EXPECT_EQ(run.Value(kFacts)["confirm"]["title"], "确认发布到公网？");
            shot(run, "05-start-confirmation");
            ASSERT_EQ(run.Value(Click("confirm-accept")), true);
            // The wait ends on running with an https address and a healthy local service, up to 20
            // s; on failure the page facts are printed.
            ASSERT_TRUE(run.WaitUntil("(() => { const f = __e2e.facts(); return f.status === '运行中' &&"
                                      " f.url.startsWith('https://') && f.local.label === '正常'; })()",
                                      20s))
                << run.Value(kFacts).dump(1);
            shot(run, "06-running");
            json f = run.Value(kFacts);
            EXPECT_TRUE(inOrder(texts(f["seen"]), {"未启动", "检查中", "连接中", "运行中"})) << f["seen"];
            EXPECT_EQ(f["url"], address);
            EXPECT_EQ(f["runningCount"], "1 个运行中");
            // The log entries must appear in this order, with the local check naming the secure
            // port.
            EXPECT_TRUE(inOrder(texts(f["activity"], "message"),
                                {"正在检查本地服务…", "本地服务可访问：https://localhost:" + securePort,
                                 "正在启动 Cloudflare Quick Tunnel", "公网 HTTPS 链接已生成",
                                 "已连接 Cloudflare 边缘网络"}))
                << f["activity"].dump(1);
            // The log is scrolled into view for its own screenshot, then the detail pane goes back
            // to the top so that later screenshots start from there.
            run.Value("document.querySelector('.activity-panel').scrollIntoView({ block: 'end' })");
            shot(run, "06-running-activity");
            run.Value("document.getElementById('detail-scroll').scrollTop = 0");
            // One client and one runtime folder, because only one service runs.
            EXPECT_EQ(FolderEntries(runtimeParent()).size(), 1u) << "one runtime folder for the one client";
            EXPECT_EQ(tunnelClients().size(), 1u);
        }

        // 4. The address copied; other addresses are not opened.
        {
            SCOPED_TRACE("copy and open");
            ASSERT_EQ(run.Value(Click("copy-url")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().toast === '公网链接已复制'", 5s));
            shot(run, "07-address-copied");
#ifdef KELVAM_CLIPBOARD_READER
            // The reader is a separate process; the program keeps running on the main thread
            // meanwhile, which lets the copied text be served.
            EXPECT_EQ(clipboardFromOutside(), address);
#endif
            const std::string refusal = "只允许打开FenlorKelvam生成的 " + std::string(KELVAM_QUICK_TUNNEL_DOMAIN) + " 地址";
            // An unrelated site, an http address under the quick-tunnel name, and a file URL must
            // each be refused with the same text.
            for (const std::string& target : {std::string("https://example.com/"),
                                             "http://" + std::string(fake_cloudflared::kDefaultLabel) + ".trycloudflare.com",
                                             std::string("file:///etc/passwd")}) {
                // Evaluate is used instead of Value because a rejection is expected here, and
                // Value would turn it into null.
                auto answer = run.Evaluate("kelVam.openPublicUrl(" + JsText(target) + ")");
                ASSERT_TRUE(answer) << target;
                EXPECT_FALSE(answer->ok) << target;
                EXPECT_EQ(answer->value, refusal) << target;
            }
        }

        // 5. The local service goes down: the next check shows it.
        {
            SCOPED_TRACE("local service down");
            const auto stopped = std::chrono::steady_clock::now();
            secure.stop();
            // The deadline is one monitor period plus one probe timeout plus 3 s of slack, while
            // the time check below allows only 500 ms of slack. For example, a 1 s period and a 2
            // s probe timeout allow 6 s of waiting but pass only within 3.5 s.
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().local.label === '异常'",
                                      timings.monitorPeriod + timings.originProbeTimeout + 3s));
            const auto took = std::chrono::steady_clock::now() - stopped;
            EXPECT_LE(took, timings.monitorPeriod + timings.originProbeTimeout + 500ms);
            json f = run.Value(kFacts);
            EXPECT_EQ(f["local"]["colour"], "red");
            // Only the local label changes; the tunnel keeps its running status.
            EXPECT_EQ(f["status"], "运行中") << "the tunnel itself runs on";
            shot(run, "08-local-service-down");
        }

        // 6. Stopped.
        {
            SCOPED_TRACE("stop");
            run.Value("__e2e.resetSeen()");
            ASSERT_EQ(run.Value(Click("stop-tunnel")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().status === '未启动'", 10s));
            json f = run.Value(kFacts);
            // The stop lasts long enough (the linger variable above) for the stopping state to be
            // drawn before the stopped one.
            EXPECT_TRUE(inOrder(texts(f["seen"]), {"停止中", "未启动"})) << f["seen"];
            EXPECT_EQ(f["url"], "尚未生成公网地址");
            // With no address the copy button is disabled.
            EXPECT_FALSE(f["copyEnabled"].get<bool>());
            EXPECT_EQ(f["runningCount"], "0 个运行中");
            // Stopping removes the runtime folder and ends the client process, both polled because
            // they happen after the page updates.
            EXPECT_TRUE(WaitFor([&] { return FolderEntries(runtimeParent()).empty(); }, 5s));
            EXPECT_TRUE(WaitFor([&] { return tunnelClients().empty(); }, 5s));
            shot(run, "09-stopped");
        }

        // 7. Three services at once; the edited one has no local service now.
        {
            SCOPED_TRACE("start all and stop all");
            // Service 0 is pointed at the plain server so that it can come online.
            const std::string firstId = run.Value(kFacts)["services"][0]["id"];
            ASSERT_EQ(run.Value(Click("[data-profile-id=\"" + firstId + "\"]")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().services[0].selected", 5s));
            ASSERT_EQ(run.Value(TypeInto("profile-port", webPort)), true);
            // A pending field edit gives way to the same field of another
            // service, so the first one is saved before the next is typed.
            ASSERT_TRUE(WaitFor([&] { return storedProfiles()["profiles"][0]["portText"] == webPort; }, 5s));
            // The new third service is selected and given the same port, so two of the three
            // services have a live local service.
            ASSERT_EQ(run.Value(Click("add-profile")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().services.length === 3 && __e2e.facts().services[2].selected", 5s));
            ASSERT_EQ(run.Value(TypeInto("profile-port", webPort)), true);
            // Both saves must have landed before the start, because start-all works from the
            // stored profiles.
            ASSERT_TRUE(WaitFor([&] {
                const json p = storedProfiles()["profiles"];
                return p.size() == 3 && p[0]["portText"] == webPort && p[2]["portText"] == webPort;
            }, 5s));
            json f = run.Value(kFacts);
            EXPECT_EQ(f["services"][2]["name"], "代理服务 3");
            EXPECT_EQ(f["serviceCount"], "3 个服务");

            // Start-all has its own confirmation, with a different title from the single start.
            ASSERT_EQ(run.Value(Click("start-all")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().confirm", 5s));
            EXPECT_EQ(run.Value(kFacts)["confirm"]["title"], "确认全部发布到公网？");
            ASSERT_EQ(run.Value(Click("confirm-accept")), true);
            // Service 1 still targets the secure server stopped in step 5, so it ends in the
            // failed state while 0 and 2 come online.
            ASSERT_TRUE(run.WaitUntil("(() => { const s = __e2e.facts().services; return s[0].online && s[2].online &&"
                                      " s[1].label === '启动失败'; })()",
                                      20s))
                << run.Value(kFacts).dump(1);
            f = run.Value(kFacts);
            EXPECT_EQ(f["runningCount"], "2 个运行中");
            EXPECT_EQ(f["services"][1]["colour"], "red");
            for (int i : {0, 2}) {
                const std::string label = f["services"][i]["label"];
                // The public check cannot reach the quick-tunnel domain here, so a running service
                // may also show the public-abnormal label.
                EXPECT_TRUE(label == "运行中" || label == "公网异常") << label;
            }
            EXPECT_FALSE(f["stopAllDisabled"].get<bool>());
            // Start-all stays enabled while any service is not running.
            EXPECT_FALSE(f["startAllDisabled"].get<bool>()) << "one service is not running";
            EXPECT_EQ(tunnelClients().size(), 2u);
            shot(run, "10-start-all");

            // The wait also rules out any service still in the stopping state, so the labels read
            // below are final.
            ASSERT_EQ(run.Value(Click("stop-all")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().runningCount === '0 个运行中' &&"
                                      " __e2e.facts().services.every((s) => !s.online && s.label !== '停止中')",
                                      10s))
                << run.Value(kFacts).dump(1);
            f = run.Value(kFacts);
            EXPECT_EQ(f["services"][0]["label"], "未启动");
            EXPECT_EQ(f["services"][2]["label"], "未启动");
            EXPECT_TRUE(f["stopAllDisabled"].get<bool>());
            EXPECT_FALSE(f["startAllDisabled"].get<bool>());
            EXPECT_TRUE(WaitFor([&] { return tunnelClients().empty(); }, 5s));
            EXPECT_TRUE(WaitFor([&] { return FolderEntries(runtimeParent()).empty(); }, 5s));
            shot(run, "11-stop-all");
        }

        // 8. One deleted, with the confirmation; then the program quits.
        {
            SCOPED_TRACE("delete and quit");
            // newId is service 1 at this point, the edited one, added second.
            ASSERT_EQ(run.Value(Click("[data-profile-id=\"" + newId + "\"]")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().services[1].selected", 5s));
            ASSERT_EQ(run.Value(Click("delete-profile")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().confirm", 5s));
            EXPECT_EQ(run.Value(kFacts)["confirm"]["title"], "删除这个代理服务？");
            shot(run, "12-delete-confirmation");
            ASSERT_EQ(run.Value(Click("confirm-accept")), true);
            ASSERT_TRUE(run.WaitUntil("__e2e.facts().services.length === 2", 5s));
            ASSERT_TRUE(WaitFor([&] { return storedProfiles()["profiles"].size() == 2; }, 5s));
            for (const auto& p : storedProfiles()["profiles"]) EXPECT_NE(p["id"], newId);
            const json f = run.Value(kFacts);
            EXPECT_EQ(f["serviceCount"], "2 个服务");
            // The service still selected after the delete is remembered for the second start.
            for (const auto& s : f["services"]) {
                if (s["selected"].get<bool>()) selectedAtQuit = s["id"];
            }
            EXPECT_EQ(storedProfiles()["selectedId"], selectedAtQuit);
            shot(run, "13-deleted");
            // Execute is used instead of Value because quitting ends the program, and an answer
            // may never come back.
            run.Execute("kelVam.quit()");
            EXPECT_TRUE(WaitFor([&] { return run.Ended(); }, 15s));
        }
    });
    // A quit through the page must end the program with status 0.
    EXPECT_EQ(firstStatus, 0);
    // A fatal failure in the steps stops the test here, before the second run compares against a
    // journey that did not finish.
    ASSERT_FALSE(HasFatalFailure());
    // The stored file as the first run left it; the second run must show it and leave it
    // unchanged.
    const json atQuit = storedProfiles();

    // A second start: nothing asked again, everything as it was left.
    ProgramRun second(timings);
    // Same timings and the same fixture folders, so the second program reads the file the first
    // one wrote.
    const int secondStatus = second.Run([&](ProgramRun& run) {
        SCOPED_TRACE("second start");
        ASSERT_TRUE(InstallPageHelpers(run));
        const json f = run.Value(kFacts);
        EXPECT_FALSE(f["legal"].get<bool>());
        ASSERT_EQ(f["services"].size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(f["services"][i]["id"], atQuit["profiles"][i]["id"]);
            EXPECT_EQ(f["services"][i]["name"], atQuit["profiles"][i]["name"]);
            // Only the service selected at quit is selected again.
            EXPECT_EQ(f["services"][i]["selected"].get<bool>(), f["services"][i]["id"] == selectedAtQuit);
            // Nothing was running at quit, and nothing starts on its own.
            EXPECT_EQ(f["services"][i]["label"], "未启动");
        }
        // Both remaining services were given webPort in step 7, so whichever one is selected shows
        // it.
        EXPECT_EQ(f["port"], webPort);
        shot(run, "14-second-start");
    });
    EXPECT_EQ(secondStatus, 0);
    // Comparing the whole file shows that the second run saved nothing that differs.
    EXPECT_EQ(storedProfiles(), atQuit) << "a start without changes writes nothing new";
}

}  // namespace
}  // namespace kelvam::e2e
