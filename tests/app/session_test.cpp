/*
 * Tests tunnelSession, the per-profile state machine that probes the local service, starts the
 * tunnel client, reads its output lines and publishes snapshots. The first part checks pure
 * helpers: the label and health rules, the public-probe verdict and the line splitter. The fixture
 * then drives sessions without a child by feeding output lines directly, next start failures, and
 * finally real runs of the fake cloudflared, whose behaviour is chosen through environment
 * variables and whose record file shows how it was started. Every change in a session calls the
 * watch's callback, and waits recheck the snapshot on each call. TearDown disposes every session
 * and waits for background tasks, so no child or runtime folder leaks into the next test.
 */
#include "app/session.hpp"

#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/tunnel_text.hpp"
#include "engine_fixture.hpp"
#include "servers/test_servers.hpp"

namespace kelvam::testing {
namespace {

namespace fake = kelvam::fake_cloudflared;

// ---- Pure parts ----------------------------------------------------------

TEST(SessionLabels, OverallLabelAndHealthRules) {
    // Each row gives a status, the local and public health, whether a public URL exists, and the
    // expected overall label and healthy flag.
    struct Case {
        std::string_view status, local, pub;
        bool hasURL;
        std::string_view label;
        bool healthy;
    };
    // On an online session, a public fault takes the label before a local one: with both sides
    // unhealthy, the public-fault label is shown. Healthy needs a healthy local side and, once a
    // URL exists, a healthy public side as well; without a URL, as when idle or connecting, the
    // local side alone decides.
    const Case cases[] = {
        {kStatusOnline, kHealthUnhealthy, kHealthUnhealthy, true, "公网异常", false},
        {kStatusOnline, kHealthUnhealthy, kHealthHealthy, true, "本地异常", false},
        {kStatusOnline, kHealthHealthy, kHealthUnhealthy, true, "公网异常", false},
        {kStatusOnline, kHealthHealthy, kHealthHealthy, true, "运行中", true},
        {kStatusOnline, kHealthHealthy, kHealthChecking, true, "运行中", false},
        {kStatusFailed, kHealthUnhealthy, kHealthUnhealthy, false, "启动失败", false},
        {kStatusStopping, kHealthUnhealthy, kHealthUnhealthy, true, "停止中", false},
        {kStatusIdle, kHealthHealthy, kHealthInactive, false, "未启动", true},
        {kStatusPreparing, kHealthUnknown, kHealthChecking, false, "检查中", false},
        {kStatusConnecting, kHealthHealthy, kHealthChecking, false, "连接中", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + std::string(c.local) + "/" + std::string(c.pub));
        EXPECT_EQ(OverallLabel(c.status, c.local, c.pub), c.label);
        EXPECT_EQ(OverallHealthy(c.local, c.pub, c.hasURL), c.healthy);
    }
    // The health labels for the states that carry no fault.
    EXPECT_EQ(HealthLabel(kHealthUnknown), "等待检测");
    EXPECT_EQ(HealthLabel(kHealthChecking), "检测中");
    EXPECT_EQ(HealthLabel(kHealthInactive), "未启动");
}

TEST(SessionLabels, PublicVerdictTable) {
    struct Case {
        ProbeResult result;
        bool edge;
        Health expected;
    };
    // 200 is healthy, and with the edge connected 404 and 401 count as healthy too; 5xx answers
    // are unhealthy with the code in the message. A failed probe keeps its own message unless the
    // edge is connected, in which case a fixed text about the current network replaces it. The
    // verdict leaves the label field empty.
    const Case cases[] = {
        {{true, 200, ""}, false, {"healthy", "", ""}},
        {{true, 404, ""}, true, {"healthy", "", ""}},
        {{true, 401, ""}, true, {"healthy", "", ""}},
        {{true, 502, ""}, true, {"unhealthy", "公网返回 HTTP 502", ""}},
        {{true, 500, ""}, false, {"unhealthy", "公网返回 HTTP 500", ""}},
        {{false, 0, "无法解析域名"}, true, {"unhealthy", "边缘已连接，但当前网络无法访问公网域名", ""}},
        {{false, 0, "无法解析域名"}, false, {"unhealthy", "无法解析域名", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.StatusCode);
        EXPECT_EQ(PublicVerdict(c.result, c.edge), c.expected);
    }
}

// Reads `text` in pieces of at most `chunk` bytes, then fails or ends.
std::vector<std::string> scan(const std::string& text, std::size_t chunk, bool failAtEnd = false) {
    std::size_t offset = 0;
    std::vector<std::string> lines;
    ScanOutputLines(
        [&](char* buffer, std::size_t size) -> Result<std::size_t> {
            if (offset == text.size()) {
                if (failAtEnd) return Fail("Input/output error");
                return 0;
            }
            std::size_t n = std::min({size, chunk, text.size() - offset});
            std::memcpy(buffer, text.data() + offset, n);
            offset += n;
            return n;
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(OutputLines, LineEndingsAndLimits) {
    const std::size_t mib = 1 << 20;
    const std::string fits(mib - 1, 'x');
    const std::string tooLong(mib, 'x');
    using Lines = std::vector<std::string>;
    struct Case {
        std::string name;
        std::string text;
        Lines expected;
        bool failAtEnd = false;
    };
    // LF and CRLF both end a line, a lone CR inside a line stays, and a last line without an
    // ending is still delivered, with a trailing CR dropped. A line is kept only while it is
    // shorter than 1 MiB with any CR counted: mib - 1 bytes plus LF passes and mib - 2 plus CRLF
    // passes, but mib - 1 plus CRLF is too long. A too-long line ends the scan, so the lines after
    // it are lost as well. On a read error the unfinished last piece is dropped.
    const Case cases[] = {
        {"lf crlf and last line", "a\nb\r\n\r\nc", {"a", "b", "", "c"}},
        {"lone cr stays", "a\rb\n", {"a\rb"}},
        {"last line with cr", "a\r", {"a"}},
        {"longest line with lf", fits + "\nnext\n", {fits, "next"}},
        {"too long with lf", "before\n" + tooLong + "\nnext\n", {"before"}},
        {"longest with crlf", std::string(mib - 2, 'y') + "\r\nnext", {std::string(mib - 2, 'y'), "next"}},
        {"too long with crlf", "a\n" + fits + "\r\nnext\n", {"a"}},
        {"longest last line", fits, {fits}},
        {"too long last line", tooLong, {}},
        {"read error keeps complete lines", "a\nb", {"a"}, true},
    };
    for (const auto& c : cases) {
        // Chunks of 7 bytes, 4096 bytes and 2 MiB check that the result does not depend on where
        // the reads split the text, including one read larger than any line.
        for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 21}) {
            SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
            Lines got = scan(c.text, chunk, c.failAtEnd);
            ASSERT_EQ(got.size(), c.expected.size());
            EXPECT_TRUE(got == c.expected);
        }
    }
}

// ---- Sessions without a child --------------------------------------------

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WaitBackgroundIdle(15s));
        // The fake client reads these variables, inherited through the session's environment, to
        // find its record file and its mode.
        env.set(fake::kRecordVar, recordPath());
        env.set(fake::kModeVar, std::string(fake::kOnline));
    }
    void TearDown() override {
        // Disposing first ends children and tasks; the wait then lets background work finish
        // before the sessions are released.
        for (auto& s : sessions) s->dispose();
        EXPECT_TRUE(WaitBackgroundIdle(15s));
        sessions.clear();
    }

    std::shared_ptr<tunnelSession> make(Profile profile, Timings t,
                                        std::optional<std::string> path = std::nullopt) {
        // A nullopt path means the fake client, and an explicit empty string means no client. Each
        // session is kept so that TearDown can dispose it.
        auto s = newTunnelSession(std::move(profile), path ? *path : FakeCloudflared(), watch.callback(), t);
        sessions.push_back(s);
        return s;
    }
    std::shared_ptr<tunnelSession> make(Profile profile) { return make(std::move(profile), timings()); }
    Timings timings() { return FastTimings(temp.path()); }
    std::string recordPath() { return (records.path() / "record.json").string(); }

    bool waitStatus(const std::shared_ptr<tunnelSession>& s, std::string_view status,
                    std::chrono::milliseconds limit = 15s) {
        // The condition is checked on each watch signal, up to the limit.
        return watch.waitFor([&] { return s->snapshot().Status == status; }, limit);
    }
    bool waitMessage(const std::shared_ptr<tunnelSession>& s, const std::string& message) {
        return watch.waitFor([&] { return CountMessage(s->snapshot(), message) > 0; });
    }
    // Waits until the session's child is gone and its runtime folder removed.
    void waitCleanedUp() {
        // Eventually keeps polling; a leftover child or folder is reported but does not stop the
        // test.
        EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << "a child is left";
        EXPECT_TRUE(Eventually([&] { return RuntimeFolders(temp.path()).empty(); })) << "a folder is left";
    }

    TempFolder temp;
    TempFolder records;
    HttpServer server;
    ChangeWatch watch;
    ScopedEnv env;
    std::vector<std::shared_ptr<tunnelSession>> sessions;
};

TEST_F(SessionTest, NewSessionSnapshot) {
    auto s = make(LocalProfile("HTTP", 3000));
    SessionSnapshot snap = s->snapshot();
    EXPECT_EQ(snap.Status, "idle");
    EXPECT_EQ(snap.StatusLabel, "未启动");
    EXPECT_FALSE(snap.IsRunning);
    // A new session has not probed yet, and its public side stays inactive until it is started.
    EXPECT_EQ(snap.LocalHealth, (Health{"unknown", "", "等待检测"}));
    EXPECT_EQ(snap.PublicHealth, (Health{"inactive", "", "未启动"}));
    EXPECT_EQ(snap.OverallLabel, "未启动");
    EXPECT_FALSE(snap.OverallHealthy);
    EXPECT_FALSE(snap.PublicURL || snap.ConnectedAt || snap.LastCheckedAt);
    EXPECT_TRUE(snap.Activity.empty());
    // The snapshot's ID is the profile's ID.
    EXPECT_EQ(snap.ID, snap.Profile.ID);
}

TEST_F(SessionTest, ActivityLogKeepsNewestSixtyAndSkipsRepeats) {
    auto s = make(LocalProfile("HTTP", 3000));
    // Appends 61 entries, 0 to 60: the oldest one is dropped, leaving 1 to 60.
    for (int i = 0; i <= 60; ++i) s->appendActivity(kLevelInfo, std::to_string(i));
    auto log = s->snapshot().Activity;
    ASSERT_EQ(log.size(), 60u);
    EXPECT_EQ(log.front().Message, "1");
    EXPECT_EQ(log.back().Message, "60");
    EXPECT_NE(log[0].ID, log[1].ID);
    // IDs are 36 characters long, and dates are UTC texts that end in Z.
    EXPECT_EQ(log[0].ID.size(), 36u);
    EXPECT_TRUE(log[0].Date.ends_with("Z"));

    int before = watch.count();
    s->appendActivity(kLevelError, "60", true);  // level differs, message equal: skipped
    EXPECT_EQ(watch.count(), before);
    EXPECT_EQ(s->snapshot().Activity.size(), 60u);
    // A different message is logged, so 60 is no longer the newest entry and is logged again: two
    // changes in all.
    s->appendActivity(kLevelInfo, "other", true);
    s->appendActivity(kLevelInfo, "60", true);
    EXPECT_EQ(s->snapshot().Activity.back().Message, "60");
    EXPECT_EQ(watch.count(), before + 2);

    // Clearing the log also signals one change.
    s->clearActivity();
    EXPECT_EQ(watch.count(), before + 3);
    EXPECT_TRUE(s->snapshot().Activity.empty());
}

TEST_F(SessionTest, OutputLinesWithoutChild) {
    Timings t = timings();
    t.onlineRefreshDelay = std::chrono::hours(1);
    auto s = make(LocalProfile("HTTP", 3000), t);
    const std::string edge = "2026-09-07T04:57:10Z INF Registered tunnel connection connIndex=0 ip=198.41.192.67";
    // Each registration line is recognised, but a repeated entry is logged only once while it is
    // still the newest.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(s->handleOutputLine(edge));
    EXPECT_EQ(CountMessage(s->snapshot(), "已连接 Cloudflare 边缘网络"), 1);
    EXPECT_EQ(s->snapshot().Status, "idle");  // no address yet

    // Lines with no known meaning, and empty lines, return false and add nothing.
    EXPECT_FALSE(s->handleOutputLine("2026-09-07T04:57:09Z INF Starting metrics server on 127.0.0.1:41235/metrics"));
    EXPECT_FALSE(s->handleOutputLine(""));
    EXPECT_TRUE(s->handleOutputLine("2026-09-07T04:57:06Z INF Requesting new quick Tunnel on trycloudflare.com..."));
    // After another entry has been logged, the same registration is logged again, which makes two.
    EXPECT_TRUE(s->handleOutputLine(edge));
    EXPECT_EQ(CountMessage(s->snapshot(), "已连接 Cloudflare 边缘网络"), 2);
    EXPECT_EQ(CountMessage(s->snapshot(), "正在申请免费的 trycloudflare.com 域名"), 1);

    // The first address wins and later ones are ignored; the address is cut to scheme and host,
    // and its letter case is kept.
    EXPECT_TRUE(s->handleOutputLine("|  https://First-one.trycloudflare.com/path  |"));
    s->handleOutputLine("|  https://second.trycloudflare.com  |");
    SessionSnapshot snap = s->snapshot();
    // An address plus an earlier registration makes the session online, with the public side
    // checking until a probe runs.
    EXPECT_EQ(snap.Status, "online");
    EXPECT_EQ(snap.PublicURL, "https://First-one.trycloudflare.com");
    EXPECT_EQ(snap.PublicHealth.Kind, "checking");
    EXPECT_TRUE(snap.ConnectedAt.has_value());
    EXPECT_EQ(CountMessage(snap, "公网 HTTPS 链接已生成"), 1);

    const std::string unreachable =
        "2026-09-07T04:58:02Z ERR  error=\"Unable to reach the origin service. The service may be down\" "
        "connIndex=0";
    // The origin-unreachable error marks the public side unhealthy and is logged at error level in
    // its readable form.
    EXPECT_TRUE(s->handleOutputLine(unreachable));
    const std::string warning = "2026-09-07T04:57:09Z WRN ICMP proxy feature is disabled";
    EXPECT_TRUE(s->handleOutputLine(warning));
    snap = s->snapshot();
    EXPECT_EQ(snap.PublicHealth, (Health{"unhealthy", "Cloudflare 无法访问本地服务", "异常"}));
    EXPECT_EQ(snap.OverallLabel, "公网异常");
    ASSERT_GE(snap.Activity.size(), 2u);
    EXPECT_EQ(snap.Activity[snap.Activity.size() - 2].Level, "error");
    EXPECT_EQ(snap.Activity[snap.Activity.size() - 2].Message, ReadableCloudflaredLine(unreachable));
    EXPECT_EQ(snap.Activity.back().Level, "warning");
    // The warning is logged without its time stamp and level marker.
    EXPECT_EQ(snap.Activity.back().Message, "ICMP proxy feature is disabled");
}

TEST_F(SessionTest, EdgeAfterAddressAlsoGoesOnline) {
    Timings t = timings();
    t.onlineRefreshDelay = std::chrono::hours(1);
    auto s = make(LocalProfile("HTTP", 3000), t);
    // An address alone keeps the session idle, and the registration that follows brings it online,
    // so the order of the two lines does not matter.
    s->handleOutputLine("https://abc.trycloudflare.com");
    EXPECT_EQ(s->snapshot().Status, "idle");
    s->handleOutputLine("INF Registered tunnel connection connIndex=1");
    EXPECT_EQ(s->snapshot().Status, "online");
}

TEST_F(SessionTest, FailedSessionIsNotTurnedOnlineByLateLines) {
    // Lines that a timed-out child printed before it was killed still reach
    // the session; they record the facts but do not bring it back online.
    Profile invalid = LocalProfile("HTTP", 3000);
    invalid.PortText = "abc";
    auto s = make(invalid);
    // The invalid port makes the start fail before any child exists.
    s->start();
    ASSERT_TRUE(waitStatus(s, "failed"));
    s->handleOutputLine("https://late.trycloudflare.com");
    s->handleOutputLine("INF Registered tunnel connection connIndex=0");
    SessionSnapshot snap = s->snapshot();
    EXPECT_EQ(snap.Status, "failed");
    EXPECT_FALSE(snap.ConnectedAt.has_value());
    // The late address is still recorded, but the status and the connected time stay as they were.
    EXPECT_EQ(snap.PublicURL, "https://late.trycloudflare.com");
}

TEST_F(SessionTest, StopWithoutChildReturnsToIdleWithOneChange) {
    auto s = make(LocalProfile("HTTP", 3000));
    int before = watch.count();
    // Stopping with no child signals one change and logs nothing.
    s->stop();
    EXPECT_EQ(watch.count(), before + 1);
    EXPECT_EQ(s->snapshot().Status, "idle");
    EXPECT_TRUE(s->snapshot().Activity.empty());
}

TEST_F(SessionTest, DisposedSessionNeverCallsBack) {
    auto s = make(LocalProfile("HTTP", 3000));
    // After dispose, neither logging nor starting calls the change callback.
    s->dispose();
    int before = watch.count();
    s->appendActivity(kLevelInfo, "x");
    s->start();
    EXPECT_TRUE(WaitBackgroundIdle(15s));
    EXPECT_EQ(watch.count(), before);
}

TEST_F(SessionTest, RefreshOfIdleSession) {
    // The auto scheme is resolved by the probe, and an idle session keeps the resolved origin as
    // ActiveOrigin.
    auto s = make(LocalProfile("自动", server.port()));
    // refreshHealth runs synchronously here, so the snapshot taken right after it holds the
    // result.
    s->refreshHealth();
    SessionSnapshot snap = s->snapshot();
    EXPECT_EQ(snap.LocalHealth.Kind, "healthy");
    EXPECT_EQ(snap.PublicHealth.Kind, "inactive");
    EXPECT_EQ(snap.ActiveOrigin, server.url());
    EXPECT_TRUE(snap.LastCheckedAt.has_value());
    EXPECT_TRUE(snap.OverallHealthy);
    EXPECT_EQ(snap.Status, "idle");
    // A refresh logs no activity.
    EXPECT_TRUE(snap.Activity.empty());

    server.stop();
    s->refreshHealth();
    snap = s->snapshot();
    // With the server stopped, the local side becomes unhealthy with this message.
    EXPECT_EQ(snap.LocalHealth, (Health{"unhealthy", "本地服务不可访问", "异常"}));
    EXPECT_FALSE(snap.OverallHealthy);
}

TEST_F(SessionTest, OverlappingRefreshIsDropped) {
    // Each answer takes 300 ms, long enough for the second refresh to arrive while the first is
    // still running.
    server.setDefaultReply(Reply::Status(200).after(300ms));
    auto s = make(LocalProfile("HTTP", server.port()));
    RunBackground([s] { s->refreshHealth(); });
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    s->refreshHealth();  // returns at once: the first one is still running
    EXPECT_FALSE(s->snapshot().LastCheckedAt.has_value());
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    // Only one probe reached the server.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(s->snapshot().LocalHealth.Kind, "healthy");
}

TEST_F(SessionTest, RefreshOfOnlineSessionProbesThePublicAddress) {
    // There is no network here: the quick-tunnel name does not resolve, so an
    // online session whose edge is connected gets the "domain unreachable"
    // verdict, and a local failure marks the public side as well.
    Timings t = timings();
    t.onlineRefreshDelay = std::chrono::hours(1);
    auto s = make(LocalProfile("HTTP", server.port()), t);
    s->handleOutputLine("https://abc.trycloudflare.com");
    s->handleOutputLine("INF Registered tunnel connection connIndex=1");
    ASSERT_EQ(s->snapshot().Status, "online");
    s->refreshHealth();
    SessionSnapshot snap = s->snapshot();
    EXPECT_EQ(snap.LocalHealth.Kind, "healthy");
    EXPECT_EQ(snap.PublicHealth, (Health{"unhealthy", "边缘已连接，但当前网络无法访问公网域名", "异常"}));
    EXPECT_EQ(snap.ActiveOrigin, "");  // not changed while online

    server.stop();
    s->refreshHealth();
    snap = s->snapshot();
    // With the local service down, the public side carries the local failure message.
    EXPECT_EQ(snap.PublicHealth, (Health{"unhealthy", "本地服务不可访问", "异常"}));
    EXPECT_EQ(snap.OverallLabel, "公网异常");
}

// ---- Start failures before a child runs ------------------------------------

TEST_F(SessionTest, FailuresBeforeTheChildStarts) {
    HttpServer stopped;
    // Binding a server and then stopping it gives a port with nothing listening on it at that
    // moment.
    const int deadPort = stopped.port();
    stopped.stop();
    // A plain file used as the runtime parent makes creating a folder below it fail with ENOTDIR.
    const fs::path file = temp.path() / "a-file";
    std::ofstream(file) << "x";

    struct Case {
        std::string name;
        Profile profile;
        std::optional<std::string> path;
        std::string runtimeParent;
        std::string message;  // empty: any non-empty message
        bool prefixOnly = false;
        // probed says whether the local-reachable entry is expected; it is false for the two cases
        // that fail at or before the probe.
        bool probed = true;
    };
    Profile invalid = LocalProfile("HTTP", 3000);
    invalid.PortText = "abc";
    const std::vector<Case> cases = {
        {"invalid port", invalid, std::nullopt, "", "", false, false},
        {"unreachable", LocalProfile("HTTP", deadPort), std::nullopt, "",
         "无法访问本地服务 127.0.0.1:" + std::to_string(deadPort) + "，请确认服务已启动且协议、端口正确", false, false},
        {"no cloudflared", LocalProfile("HTTP", server.port()), std::string(), "",
         "应用中未找到 cloudflared.exe，请重新下载安装包"},
        {"runtime folder", LocalProfile("HTTP", server.port()), std::nullopt, (file / "sub").string(),
         "无法创建临时运行目录：Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timings t = timings();
        if (!c.runtimeParent.empty()) t.runtimeParent = c.runtimeParent;
        auto s = make(c.profile, t, c.path);
        s->start();
        ASSERT_TRUE(waitStatus(s, "failed"));
        SessionSnapshot snap = s->snapshot();
        if (c.message.empty()) {
            EXPECT_FALSE(snap.StatusMessage.empty());
        } else {
            EXPECT_EQ(snap.StatusMessage, c.message);
        }
        // Both health sides take the failure message with the abnormal label.
        EXPECT_EQ(snap.LocalHealth, (Health{"unhealthy", snap.StatusMessage, "异常"}));
        EXPECT_EQ(snap.PublicHealth, (Health{"unhealthy", snap.StatusMessage, "异常"}));
        // Every start logs the local check entry first, and the failure is logged last at error
        // level.
        EXPECT_EQ(snap.Activity.front().Message, "正在检查本地服务…");
        EXPECT_EQ(snap.Activity.back(), (Activity{snap.Activity.back().ID, snap.Activity.back().Date, "error",
                                                  snap.StatusMessage}));
        EXPECT_EQ(CountMessage(snap, "本地服务可访问：" + server.url()), c.probed ? 1 : 0);
        EXPECT_EQ(snap.OverallLabel, "启动失败");
        // No runtime folder survives a failed start.
        EXPECT_TRUE(RuntimeFolders(temp.path()).empty());

        // A new start clears the failure at once (a slow service keeps the
        // session preparing while this is checked).
        if (c.name == "no cloudflared") {
            HttpServer slow;
            slow.setDefaultReply(Reply::Status(200).after(300ms));
            // updateProfile on the failed session points it at a server that answers slowly.
            s->updateProfile(LocalProfile("HTTP", slow.port()));
            s->start();
            snap = s->snapshot();
            EXPECT_EQ(snap.Status, "preparing");
            EXPECT_EQ(snap.StatusMessage, "");
            EXPECT_EQ(snap.PublicHealth.Kind, "checking");
            EXPECT_EQ(snap.LocalHealth.Kind, "unhealthy");  // kept until the probe answers
            ASSERT_TRUE(waitStatus(s, "failed"));
            EXPECT_EQ(CountMessage(s->snapshot(), "正在检查本地服务…"), 2);
            ASSERT_TRUE(WaitBackgroundIdle(15s));
        }
    }
}

TEST_F(SessionTest, ChildThatCannotStart) {
    // A path that does not exist makes the process start itself fail, after the local probe has
    // succeeded.
    auto s = make(LocalProfile("HTTP", server.port()), timings(), (temp.path() / "missing").string());
    s->start();
    ASSERT_TRUE(waitStatus(s, "failed"));
    SessionSnapshot snap = s->snapshot();
    // The failure text starts with a fixed prefix, followed by the system's reason.
    EXPECT_TRUE(snap.StatusMessage.starts_with("启动隧道失败：")) << snap.StatusMessage;
    EXPECT_GT(snap.StatusMessage.size(), std::string("启动隧道失败：").size());
    EXPECT_EQ(snap.LocalHealth.Kind, "healthy");  // failed while connecting
    EXPECT_EQ(CountMessage(snap, "正在启动 Cloudflare Quick Tunnel"), 1);
    EXPECT_TRUE(RuntimeFolders(temp.path()).empty());
}

// ---- Real tunnel client children -------------------------------------------

TEST_F(SessionTest, OnlineAddressFirstThenStop) {
    Timings t = timings();
    t.onlineRefreshDelay = std::chrono::hours(1);
    // Variables with these names in another letter case are replaced.
    env.set("Home", "/wrong").set("no_autoupdate", "false").set("Temp", "/wrong");
    // One registration only: a late one could follow the stop entry.
    env.set(fake::kConnectionsVar, "1");
    auto s = make(LocalProfile("自动", server.port()), t);
    s->start();
    ASSERT_TRUE(waitStatus(s, "online"));
    SessionSnapshot snap = s->snapshot();
    EXPECT_EQ(snap.PublicURL, fake::PublicURL());
    EXPECT_TRUE(snap.ConnectedAt.has_value());
    EXPECT_EQ(snap.PublicHealth.Kind, "checking");
    EXPECT_EQ(snap.LocalHealth.Kind, "healthy");
    EXPECT_EQ(snap.ActiveOrigin, server.url());
    EXPECT_EQ(snap.OverallLabel, "运行中");
    auto messages = Messages(snap);
    // The first five entries of a start, in order: the local check, the protocol detected for the
    // auto scheme, the reachable origin, the tunnel start, and the request for a quick-tunnel
    // address taken from the client's output.
    const std::vector<std::string> opening = {
        "正在检查本地服务…", "已自动识别本地协议为 HTTP", "本地服务可访问：" + server.url(),
        "正在启动 Cloudflare Quick Tunnel", "正在申请免费的 trycloudflare.com 域名"};
    ASSERT_GE(messages.size(), opening.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5), opening);
    EXPECT_EQ(CountMessage(snap, "公网 HTTPS 链接已生成"), 1);
    EXPECT_EQ(CountMessage(snap, "已连接 Cloudflare 边缘网络"), 1);

    // What the child was given.
    auto record = fake::WaitForRecord(recordPath());
    ASSERT_TRUE(record);
    const fs::path dir = record->workingDirectory;
    // The runtime folder is made inside the configured runtime parent and named with a fixed
    // prefix followed only by digits.
    EXPECT_EQ(dir.parent_path(), temp.path());
    const std::string name = dir.filename().string();
    ASSERT_TRUE(name.starts_with("fenlor-kelvam-"));
    // Offset 14 is the length of the prefix just checked, and the size check requires at least one
    // digit after it.
    EXPECT_EQ(name.find_first_not_of("0123456789", 14), std::string::npos);
    EXPECT_GT(name.size(), 14u);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    // The client gets an empty config file in its folder, no auto update, metrics on a free local
    // port, info logging, the resolved origin, and a Host header made of host and port.
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{"tunnel", "--config", (dir / "empty.yml").string(), "--no-autoupdate",
                                        "--metrics", "127.0.0.1:0", "--loglevel", "info", "--url", origin,
                                        "--http-host-header", "127.0.0.1:" + std::to_string(server.port())}));
    const std::pair<std::string, std::string> expectedEnv[] = {
        {"HOME", dir.string()}, {"USERPROFILE", dir.string()}, {"TEMP", temp.path().string()},
        {"TMP", temp.path().string()}, {"NO_AUTOUPDATE", "true"}};
    // Each variable must appear exactly once in any letter case, which shows that the parent's
    // differently cased copies were replaced, not added to.
    for (const auto& [variable, value] : expectedEnv) {
        SCOPED_TRACE(variable);
        int seen = 0;
        for (const auto& entry : record->environment) {
            std::string entryName = entry.substr(0, entry.find('='));
            if (strcasecmp(entryName.c_str(), variable.c_str()) == 0) ++seen;
        }
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(record->Env(variable), value);
    }
    EXPECT_TRUE(record->Env(fake::kRecordVar).has_value());  // the rest is inherited

    struct stat info{};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The folder is open only to its owner, and the config file is readable and writable by the
    // owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "empty.yml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream config(dir / "empty.yml", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "{}\n");

    // A start while running changes nothing.
    int changes = watch.count();
    std::size_t entries = s->snapshot().Activity.size();
    s->start();
    EXPECT_EQ(watch.count(), changes);
    EXPECT_EQ(s->snapshot().Activity.size(), entries);

    // Stop: stopping at once, idle when the exit is handled.
    // (The kill runs on a task of its own, so the exit may already have
    // been handled when stop returns.)
    s->stop();
    snap = s->snapshot();
    if (snap.Status == "stopping") {
        EXPECT_EQ(snap.OverallLabel, "停止中");
        EXPECT_TRUE(snap.IsRunning);
    } else {
        EXPECT_EQ(snap.Status, "idle");
    }
    ASSERT_TRUE(waitStatus(s, "idle"));
    snap = s->snapshot();
    messages = Messages(snap);
    // The stop logs a closing entry and then the stopped entry, clears the address and the
    // connected time, and keeps the local health and the origin.
    EXPECT_EQ(messages[messages.size() - 2], "正在关闭公网隧道…");
    EXPECT_EQ(messages.back(), "隧道已停止，原公网链接已经失效");
    EXPECT_FALSE(snap.PublicURL.has_value());
    EXPECT_FALSE(snap.ConnectedAt.has_value());
    EXPECT_EQ(snap.PublicHealth.Kind, "inactive");
    EXPECT_EQ(snap.LocalHealth.Kind, "healthy");
    EXPECT_EQ(snap.ActiveOrigin, server.url());
    // The runtime folder is deleted once the exit has been handled.
    EXPECT_FALSE(fs::exists(dir));
    waitCleanedUp();
}

TEST_F(SessionTest, OnlineEdgeFirstAndSplitStreams) {
    struct Case {
        std::string_view mode;
        std::string stream;
        bool crlf;
    };
    // The three modes cover the registration before the address on stderr, both streams with CRLF
    // endings written in pieces, and the registration first on stdout.
    const Case cases[] = {{fake::kOnlineEdgeFirst, "stderr", false},
                          {fake::kOnline, "split", true},
                          {fake::kOnlineEdgeFirst, "stdout", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.stream);
        ScopedEnv modeEnv;
        modeEnv.set(fake::kModeVar, std::string(c.mode)).set(fake::kStreamVar, c.stream);
        modeEnv.set(fake::kCrlfVar, c.crlf ? "1" : "0").set(fake::kChunkedVar, c.crlf ? "1" : "0");
        modeEnv.set(fake::kLabelVar, "Label-" + c.stream);
        auto s = make(LocalProfile("HTTP", server.port()));
        s->start();
        ASSERT_TRUE(waitStatus(s, "online"));
        SessionSnapshot snap = s->snapshot();
        EXPECT_EQ(snap.PublicURL, fake::PublicURL("Label-" + c.stream));
        EXPECT_EQ(CountMessage(snap, "公网 HTTPS 链接已生成"), 1);
        // A profile with a fixed scheme logs no detection entry.
        EXPECT_EQ(CountMessage(snap, "已自动识别本地协议为 HTTP"), 0);
        s->dispose();
        // dispose returns with the session already idle.
        EXPECT_EQ(s->snapshot().Status, "idle");
        waitCleanedUp();
        ASSERT_TRUE(WaitBackgroundIdle(15s));
    }
}

TEST_F(SessionTest, NeverOnlineTimesOut) {
    env.set(fake::kModeVar, std::string(fake::kNeverConnect));
    Timings t = timings();
    // The fake never registers, so the 300 ms startup timeout fires and the child is killed.
    t.startupTimeout = 300ms;
    auto s = make(LocalProfile("HTTP", server.port()), t);
    s->start();
    ASSERT_TRUE(waitStatus(s, "failed"));
    waitCleanedUp();
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    SessionSnapshot snap = s->snapshot();
    const std::string timeout = "连接 Cloudflare 超时，请检查网络后重试";
    EXPECT_EQ(snap.Status, "failed");
    EXPECT_EQ(snap.StatusMessage, timeout);
    EXPECT_EQ(snap.PublicHealth.Message, timeout);
    EXPECT_EQ(snap.LocalHealth.Kind, "healthy");
    // The killed child's exit adds nothing.
    EXPECT_EQ(snap.Activity.back().Message, timeout);
    EXPECT_EQ(CountMessage(snap, timeout), 1);
}

TEST_F(SessionTest, ChildEndingByItself) {
    struct Case {
        std::string_view mode;
        std::string status;
        std::string lastMessage;
        std::optional<std::string> lineBefore;  // the unlogged last line, at level error
    };
    const Case cases[] = {
        {fake::kExit0AfterOnline, "idle", "隧道进程已结束", std::nullopt},
        {fake::kExit1AfterOnline, "failed", "cloudflared 异常退出（代码 1）", std::nullopt},
        {fake::kFatalNoNetwork, "failed", "cloudflared 异常退出（代码 1）", std::string(fake::kFatalNoNetworkLine)},
        {fake::kRateLimited, "failed", "cloudflared 异常退出（代码 1）", std::string(fake::kRateLimitedFatalLine)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode));
        ScopedEnv modeEnv;
        modeEnv.set(fake::kModeVar, std::string(c.mode));
        auto s = make(LocalProfile("HTTP", server.port()));
        s->start();
        // The exit message is awaited first, and the final status after it.
        ASSERT_TRUE(waitMessage(s, c.lastMessage));
        ASSERT_TRUE(waitStatus(s, c.status));
        waitCleanedUp();
        SessionSnapshot snap = s->snapshot();
        ASSERT_GE(snap.Activity.size(), 2u);
        EXPECT_EQ(snap.Activity.back().Message, c.lastMessage);
        const Activity& before = snap.Activity[snap.Activity.size() - 2];
        if (c.lineBefore) {
            EXPECT_EQ(before.Level, "error");
            EXPECT_EQ(before.Message, *c.lineBefore);
        }
        // No line is reported twice.
        for (std::size_t i = 1; i < snap.Activity.size(); ++i) {
            EXPECT_NE(snap.Activity[i].Message, snap.Activity[i - 1].Message);
        }
        if (c.mode == fake::kExit1AfterOnline) {
            EXPECT_EQ(before.Level, "error");  // the child's ERR line, logged once
            EXPECT_EQ(snap.StatusMessage, c.lastMessage);
        }
        if (c.mode == fake::kFatalNoNetwork || c.mode == fake::kRateLimited) {
            // The API host in the fatal line is no public address.
            EXPECT_FALSE(snap.PublicURL.has_value());
            EXPECT_EQ(CountMessage(snap, "公网 HTTPS 链接已生成"), 0);
        }
        if (c.status == "idle") {
            EXPECT_FALSE(snap.PublicURL.has_value());
            EXPECT_EQ(snap.PublicHealth.Kind, "inactive");
        }
        ASSERT_TRUE(WaitBackgroundIdle(15s));
    }
}

TEST_F(SessionTest, WarningAndOriginErrorLines) {
    Timings t = timings();
    t.onlineRefreshDelay = std::chrono::hours(1);
    {
        ScopedEnv modeEnv;
        modeEnv.set(fake::kModeVar, std::string(fake::kWarnings));
        auto s = make(LocalProfile("HTTP", server.port()), t);
        s->start();
        // The last line's marker is followed by two blanks, so its text
        // keeps a leading blank; a WRN line with an error= field is an error.
        ASSERT_TRUE(waitMessage(s, " the connection is slow"));
        SessionSnapshot snap = s->snapshot();
        std::vector<std::pair<std::string, std::string>> tail;
        for (const auto& a : snap.Activity) {
            if (a.Level == "warning" || a.Level == "error") tail.emplace_back(a.Level, a.Message);
        }
        // Only these three entries are warnings or errors, in the order of the output.
        EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{
                            {"warning", std::string(fake::kWarningLine.substr(4))},
                            {"error", "cannot create ICMPv4 proxy: ICMP proxy is not implemented"},
                            {"warning", " the connection is slow"}}));
        EXPECT_EQ(s->snapshot().Status, "online");
        s->dispose();
        waitCleanedUp();
        ASSERT_TRUE(WaitBackgroundIdle(15s));
    }
    {
        ScopedEnv modeEnv;
        modeEnv.set(fake::kModeVar, std::string(fake::kOriginUnreachable));
        auto s = make(LocalProfile("HTTP", server.port()), t);
        s->start();
        // The origin-unreachable line sets the public message while the session stays online.
        ASSERT_TRUE(watch.waitFor([&] { return s->snapshot().PublicHealth.Message == "Cloudflare 无法访问本地服务"; }));
        SessionSnapshot snap = s->snapshot();
        EXPECT_EQ(snap.Status, "online");
        EXPECT_EQ(snap.OverallLabel, "公网异常");
        bool logged = false;
        for (const auto& a : snap.Activity) {
            if (a.Level == "error" && a.Message.find("Unable to reach the origin service") != std::string::npos) {
                logged = true;
            }
        }
        EXPECT_TRUE(logged);
    }
}

TEST_F(SessionTest, StopWhilePreparingWinsOverTheProbe) {
    struct Case {
        std::string name;
        Reply reply;
        std::chrono::milliseconds timeout;
    };
    // A late success, and a probe that gives up after 300 ms; in both cases the stop must win.
    const Case cases[] = {{"late success", Reply::Status(200).after(300ms), 5s},
                          {"late failure", Reply::NeverAnswer(), 300ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.setDefaultReply(c.reply);
        Timings t = timings();
        t.originProbeTimeout = c.timeout;
        auto s = make(LocalProfile("HTTP", server.port()), t);
        s->start();
        ASSERT_EQ(s->snapshot().Status, "preparing");
        s->start();  // ignored while preparing
        ASSERT_TRUE(server.waitForRequests(1, 10s));
        s->stop();
        // A stop during preparing takes effect at once.
        EXPECT_EQ(s->snapshot().Status, "idle");
        ASSERT_TRUE(WaitBackgroundIdle(15s));
        SessionSnapshot snap = s->snapshot();
        EXPECT_EQ(snap.Status, "idle");
        // Only the first entry of the start is logged, and the probe's outcome is discarded.
        EXPECT_EQ(Messages(snap), std::vector<std::string>{"正在检查本地服务…"});
        EXPECT_EQ(snap.PublicHealth.Kind, "inactive");
        // No record file means the client never ran.
        EXPECT_FALSE(fs::exists(recordPath()));
        EXPECT_TRUE(RuntimeFolders(temp.path()).empty());
    }
}

TEST_F(SessionTest, ChildSupersededWhileStartingIsReaped) {
    // The stop arrives from the change signal of "正在启动 Cloudflare Quick
    // Tunnel", after the commit and before the child is recorded: the start
    // task must kill that child, wait for it and remove its folder itself.
    auto holder = std::make_shared<std::weak_ptr<tunnelSession>>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto s = newTunnelSession(
        LocalProfile("HTTP", server.port()), FakeCloudflared(),
        [holder, stopped] {
            auto self = holder->lock();
            // The flag limits the stop to one call, and a session that has already been released
            // makes the callback do nothing.
            if (!self || *stopped) return;
            auto log = self->snapshot().Activity;
            if (!log.empty() && log.back().Message == "正在启动 Cloudflare Quick Tunnel") {
                *stopped = true;
                self->stop();
            }
        },
        timings());
    *holder = s;
    sessions.push_back(s);
    s->start();
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(RuntimeFolders(temp.path()).empty());
    SessionSnapshot snap = s->snapshot();
    EXPECT_EQ(snap.Status, "idle");
    // The stop discards the child, so no closing entries follow the start entry.
    EXPECT_EQ(snap.Activity.back().Message, "正在启动 Cloudflare Quick Tunnel");
}

TEST_F(SessionTest, StopWhileConnecting) {
    env.set(fake::kModeVar, std::string(fake::kNeverConnect));
    // The grandchild must be killed together with the child's group.
    env.set(fake::kGrandchildVar, "1");
    auto s = make(LocalProfile("HTTP", server.port()));
    s->start();
    // The request line comes from the readers, which run once the child is
    // recorded.
    ASSERT_TRUE(waitMessage(s, "正在申请免费的 trycloudflare.com 域名"));
    ASSERT_EQ(s->snapshot().Status, "connecting");
    s->stop();
    // Stop changes the status at once, to stopping or to idle.
    EXPECT_NE(s->snapshot().Status, "connecting");
    ASSERT_TRUE(waitStatus(s, "idle"));
    waitCleanedUp();
    auto record = fake::ReadRecord(recordPath());
    ASSERT_TRUE(record);
    ASSERT_GT(record->grandchildPid, 0);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(record->grandchildPid); })) << "the grandchild survived";
    SessionSnapshot snap = s->snapshot();
    auto messages = Messages(snap);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "正在关闭公网隧道…");
    EXPECT_EQ(messages.back(), "隧道已停止，原公网链接已经失效");
    // A stop requested by the user is never logged as an error.
    for (const auto& a : snap.Activity) EXPECT_NE(a.Level, "error");
}

TEST_F(SessionTest, NoTlsVerifyOnlyForResolvedHttpsWithSkip) {
    HttpServer tls({.tls = true});
    struct Case {
        std::string name;
        HttpServer* server;
        std::string scheme;
        bool skip;
        bool expected;
        std::string origin;
    };
    // Only an HTTPS profile with skip set gets the extra flag; an auto scheme that resolves to
    // HTTP, or plain HTTP, does not, even with skip set.
    const Case cases[] = {
        {"https skip", &tls, "HTTPS", true, true, tls.url()},
        {"auto answered on http", &server, "自动", true, false, server.url()},
        {"http skip", &server, "HTTP", true, false, server.url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(recordPath());
        ScopedEnv modeEnv;
        modeEnv.set(fake::kModeVar, std::string(fake::kNeverConnect));
        auto s = make(LocalProfile(c.scheme, c.server->port(), c.skip));
        s->start();
        auto record = fake::WaitForRecord(recordPath());
        ASSERT_TRUE(record);
        auto& args = record->arguments;
        // These are the 12 arguments of the online test, plus the flag at the end when it applies.
        // Index 9 is the origin, right after "--url" at index 8.
        EXPECT_EQ(args.size(), c.expected ? 13u : 12u);
        EXPECT_EQ(args.back() == "--no-tls-verify", c.expected);
        EXPECT_EQ(args[9], c.origin);
        s->dispose();
        waitCleanedUp();
        ASSERT_TRUE(WaitBackgroundIdle(15s));
    }
}

TEST_F(SessionTest, ManyStartStopCyclesLeaveNothingBehind) {
    auto s = make(LocalProfile("HTTP", server.port()));
    // i % 3 chooses where the stop lands: 0 right after start, while preparing; 1 while
    // connecting; 2 once online.
    auto cycle = [&](int i) {
        s->start();
        if (i % 3 == 1) {
            ASSERT_TRUE(watch.waitFor([&] { return s->snapshot().Status == "connecting"; }));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(waitStatus(s, "online"));
        }
        s->stop();
        ASSERT_TRUE(waitStatus(s, "idle"));
    };
    cycle(2);  // warm up the scheduler, the process starter and the server
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    waitCleanedUp();
    // The baselines are taken after the warm-up, so pools that grow once are not counted as leaks.
    const std::size_t threads = ThreadCount();
    const std::size_t descriptors = OpenDescriptors();

    const int cycles = 240;
    for (int i = 0; i < cycles; ++i) {
        cycle(i);
        // An ASSERT inside the lambda only leaves the lambda, so the loop checks for a fatal
        // failure itself.
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(WaitBackgroundIdle(30s));
    waitCleanedUp();
    // The thread and descriptor counts must return to the baseline or below.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadCount() << " > " << threads;
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptors; }))
        << OpenDescriptors() << " > " << descriptors;
    EXPECT_EQ(s->snapshot().Status, "idle");
}

// ---- Version query -----------------------------------------------------------

TEST(CloudflaredVersion, Answers) {
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    // An empty path gives the not-found text, the fake client gives its own version, and a missing
    // program gives a fixed fallback version.
    EXPECT_EQ(installedCloudflaredVersion(""), "未找到");
    EXPECT_EQ(installedCloudflaredVersion(FakeCloudflared()), "2026.8.2");
    EXPECT_EQ(installedCloudflaredVersion("/nonexistent/cloudflared"), "2026.7.3");
    struct Case {
        std::string text;
        std::string exit;
        std::string expected;
    };
    // The version is the first word after "cloudflared version ", or the first word after leading
    // blanks. An empty answer or a nonzero exit gives the fallback, even when the text holds a
    // version.
    const Case cases[] = {
        {"cloudflared version 2026.9.1 (built today)", "0", "2026.9.1"},
        {"  7.1.0 more words", "0", "7.1.0"},
        {"cloudflared version ", "0", "2026.7.3"},
        {"", "0", "2026.7.3"},
        {"cloudflared version 1.0", "2", "2026.7.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedEnv env;
        env.set(fake_cloudflared::kVersionTextVar, c.text).set(fake_cloudflared::kVersionExitVar, c.exit);
        EXPECT_EQ(installedCloudflaredVersion(FakeCloudflared()), c.expected);
    }
    EXPECT_TRUE(WaitBackgroundIdle(15s));
}

TEST(CloudflaredVersion, HangingProgramIsKilled) {
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    ScopedEnv env;
    env.set(fake_cloudflared::kHangVersionVar, "1");
    auto began = std::chrono::steady_clock::now();
    // The query gets a 300 ms limit; after it, the hanging child is killed and the fallback is
    // returned.
    EXPECT_EQ(installedCloudflaredVersion(FakeCloudflared(), 300ms), "2026.7.3");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(WaitBackgroundIdle(15s));
}

}  // namespace
}  // namespace kelvam::testing
