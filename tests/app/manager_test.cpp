/*
 * Exercises the Manager, which keeps one tunnel session per stored profile. It runs against a real
 * Store file in a temporary folder, a local HttpServer and the fake cloudflared program, whose
 * behaviour is chosen through environment variables. Each test arranges the store, then builds the
 * manager and watches it two ways: through the synchronous State() and through the states it
 * broadcasts to a Broadcasts collector. Waits recheck State() whenever the collector's ChangeWatch
 * is signalled, up to a fixed limit, instead of sleeping. SetUp and TearDown both wait for
 * background tasks to drain, so that work from one test cannot reach the next.
 */
#include "app/manager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "engine_fixture.hpp"
#include "servers/test_servers.hpp"

namespace kelvam::testing {
namespace {

namespace fake = kelvam::fake_cloudflared;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the stream iterators end at once.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects every broadcast state.
class Broadcasts {
public:
    // The returned callback captures this, so the collector must outlive the manager; the fixture
    // declares broadcasts before manager, so the manager is destroyed first. The state is stored
    // under the lock, and the watch is signalled only after the inner block has released it, so a
    // woken waiter can call count() or last() at once.
    Manager::UpdateCallback callback() {
        return [this](const AppState& state) {
            {
                std::lock_guard lock(mu);
                states.push_back(state);
            }
            watch.callback()();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return states.size();
    }
    AppState last() {
        std::lock_guard lock(mu);
        // Returns a default AppState when nothing has been broadcast yet, so callers that index
        // into Sessions must check the size first.
        return states.empty() ? AppState{} : states.back();
    }
    ChangeWatch watch;

private:
    std::mutex mu;
    std::vector<AppState> states;
};

// Linear search returning a pointer into the given state; the pointer is valid only while that
// AppState lives, and with duplicate IDs the first match wins.
const SessionSnapshot* findSession(const AppState& state, const std::string& id) {
    for (const auto& s : state.Sessions) {
        if (s.ID == id) return &s;
    }
    return nullptr;
}

class ManagerTest : public ::testing::Test {
protected:
    // Waits for leftovers of earlier tests first, then points the fake client at this test's
    // record file and online mode before any manager exists. It opens the store under data/conf,
    // and a failed open stops the test with the store's message.
    void SetUp() override {
        ASSERT_TRUE(WaitBackgroundIdle(15s));
        env.set(fake::kRecordVar, (temp.path() / "record.json").string());
        env.set(fake::kModeVar, std::string(fake::kOnline));
        auto opened = NewStore(storePath().string());
        ASSERT_TRUE(opened) << opened.error().message;
        store = std::move(*opened);
    }
    // Dispose runs before the reset, so children are ended and tasks stopped while the fixture's
    // server and folders still exist; the final wait catches tasks that outlive the manager.
    void TearDown() override {
        if (manager) manager->Dispose();
        manager.reset();
        EXPECT_TRUE(WaitBackgroundIdle(15s));
    }

    fs::path storePath() { return data.path() / "conf" / "profiles.json"; }
    // Fast timings under the temp folder, with the periodic monitor and the post-online refresh
    // pushed an hour away, so that no probe the test did not ask for reaches the server.
    Timings timings() {
        Timings t = FastTimings(temp.path());
        t.monitorFirstDelay = std::chrono::hours(1);  // tests about the monitor set their own
        t.onlineRefreshDelay = std::chrono::hours(1);
        return t;
    }
    // The path defaults to the fake client, and an empty string means no client at all. The update
    // callback is attached only after construction, which is why construction itself is never seen
    // broadcasting.
    void makeManager(Timings t, std::string path = FakeCloudflared()) {
        manager = NewManager(*store, std::move(path), t);
        manager->SetOnUpdate(broadcasts.callback());
    }
    void makeManager() { makeManager(timings()); }
    // Points the profile at the test server.
    void useServer(const std::string& id, std::string port = "") {
        ProfilePatch patch;
        patch.Scheme = "HTTP";
        // An empty port means the test server's own port. Any other text, such as "abc", is stored
        // as given, which lets a test create a profile whose start fails on the port.
        patch.PortText = port.empty() ? std::to_string(server.port()) : port;
        ASSERT_TRUE(store->UpdateProfile(id, patch));
    }
    bool waitFor(const std::function<bool(const AppState&)>& condition) {
        // The condition is evaluated on the manager's live State(), not on a broadcast copy, and
        // is rechecked each time a broadcast signals the watch, for up to 20 s.
        return broadcasts.watch.waitFor([&] { return condition(manager->State()); }, 20s);
    }
    bool waitStatus(const std::string& id, std::string_view status) {
        return waitFor([&](const AppState& s) {
            // A session that is not found keeps the wait going instead of failing it.
            auto* snap = findSession(s, id);
            return snap && snap->Status == status;
        });
    }

    TempFolder temp;
    TempFolder data;
    HttpServer server;
    ScopedEnv env;
    std::unique_ptr<Store> store;
    Broadcasts broadcasts;
    std::unique_ptr<Manager> manager;
};

TEST_F(ManagerTest, StateFollowsTheStoreOrder) {
    // The store starts with one profile, so two additions give three.
    store->AddProfile();
    store->AddProfile();
    StoreState stored = store->State();
    ASSERT_EQ(stored.Profiles.size(), 3u);
    makeManager();
    AppState state = manager->State();
    ASSERT_EQ(state.Sessions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(state.Sessions[i].ID, stored.Profiles[i].ID);
        EXPECT_EQ(state.Sessions[i].Profile, stored.Profiles[i]);
        EXPECT_EQ(state.Sessions[i].Status, "idle");
    }
    EXPECT_EQ(state.SelectedID, stored.SelectedID);
    // This is the version the fake client reports when it is queried.
    EXPECT_EQ(state.CloudflaredVersion, "2026.8.2");
    EXPECT_EQ(state.RunningCount, 0);
    EXPECT_EQ(state.HealthyCount, 0);
    EXPECT_EQ(broadcasts.count(), 0u);  // nothing is broadcast by construction
    // The monitor waits on the scheduler, not on a task thread of its own.
    EXPECT_TRUE(WaitBackgroundIdle(10s));

    // The encoded JSON uses camelCase keys and keeps all three sessions.
    auto json = nlohmann::json::parse(EncodeAppState(state));
    EXPECT_EQ(json["sessions"].size(), 3u);
    EXPECT_EQ(json["cloudflaredVersion"], "2026.8.2");
}

TEST_F(ManagerTest, WithoutCloudflared) {
    std::string id = store->State().Profiles[0].ID;
    useServer(id);
    // With an empty client path, the version shows the not-found text and a start fails soon after
    // with the message asking for a reinstall.
    makeManager(timings(), "");
    EXPECT_EQ(manager->State().CloudflaredVersion, "未找到");
    manager->Start(id);
    ASSERT_TRUE(waitStatus(id, "failed"));
    EXPECT_EQ(findSession(manager->State(), id)->StatusMessage, "应用中未找到 cloudflared.exe，请重新下载安装包");
}

TEST_F(ManagerTest, OperationsBroadcast) {
    makeManager();
    const std::string first = store->State().Profiles[0].ID;

    // Add selects the new profile, appends its session last and broadcasts before it returns.
    auto added = manager->Add();
    ASSERT_TRUE(added);
    AppState state = broadcasts.last();
    ASSERT_EQ(state.Sessions.size(), 2u);
    EXPECT_EQ(state.SelectedID, *added);
    EXPECT_EQ(state.Sessions[1].ID, *added);
    EXPECT_EQ(state.Sessions[1].Status, "idle");

    std::size_t before = broadcasts.count();
    // Selecting an unknown ID still succeeds and broadcasts once, but the selection stays on the
    // added profile.
    ASSERT_TRUE(manager->Select("no-such-id"));
    EXPECT_EQ(broadcasts.count(), before + 1);
    EXPECT_EQ(broadcasts.last().SelectedID, *added);
    ASSERT_TRUE(manager->Select(first));
    EXPECT_EQ(broadcasts.last().SelectedID, first);

    ASSERT_TRUE(manager->AcceptLegal(1));
    EXPECT_EQ(broadcasts.last().LegalAcknowledgementVersion, 1);

    ProfilePatch patch;
    patch.Name = "新名字";
    ASSERT_TRUE(manager->Update(first, patch));
    EXPECT_EQ(findSession(broadcasts.last(), first)->Profile.Name, "新名字");
    before = broadcasts.count();
    ASSERT_TRUE(manager->Update(first, ProfilePatch{}));  // still saved and broadcast
    EXPECT_GT(broadcasts.count(), before);
    EXPECT_EQ(store->State().Profiles[0].Name, "新名字");

    // Unknown identifiers are ignored silently.
    before = broadcasts.count();
    // Update with an unknown ID reports success, and none of these calls broadcasts.
    EXPECT_TRUE(manager->Update("no-such-id", patch));
    manager->Start("no-such-id");
    manager->Stop("no-such-id");
    manager->Refresh("no-such-id");
    manager->ClearActivity("no-such-id");
    EXPECT_EQ(broadcasts.count(), before);

    // Removing every profile leaves the store's default one, with a session.
    ASSERT_TRUE(manager->Remove(*added));
    ASSERT_TRUE(manager->Remove(first));
    state = broadcasts.last();
    ASSERT_EQ(state.Sessions.size(), 1u);
    // The default profile that the store recreates carries this name and becomes the selection.
    EXPECT_EQ(state.Sessions[0].Profile.Name, "默认服务");
    EXPECT_EQ(state.SelectedID, state.Sessions[0].ID);
    EXPECT_EQ(state.Sessions[0].Status, "idle");
}

TEST_F(ManagerTest, RunningSessionCannotBeEditedOrRemoved) {
    // The server never answers and the probe gives up after 1 s, so the session stays preparing
    // long enough for the edits below.
    server.setDefaultReply(Reply::NeverAnswer());
    const std::string id = store->State().Profiles[0].ID;
    useServer(id);
    Timings t = timings();
    t.originProbeTimeout = 1s;
    makeManager(t);
    manager->Start(id);
    ASSERT_TRUE(waitStatus(id, "preparing"));
    // The saved file is copied now and compared byte for byte later, to show that nothing was
    // written.
    const std::string file = readFile(storePath());
    std::size_t before = broadcasts.count();
    ProfilePatch patch;
    patch.Name = "x";
    // Both calls report success but are refused for a running session: no broadcast, no save, the
    // name unchanged and the session kept.
    EXPECT_TRUE(manager->Update(id, patch));
    EXPECT_TRUE(manager->Remove(id));
    EXPECT_EQ(broadcasts.count(), before);
    EXPECT_EQ(readFile(storePath()), file);
    AppState state = manager->State();
    ASSERT_EQ(state.Sessions.size(), 1u);
    // A preparing session already counts as running.
    EXPECT_EQ(state.RunningCount, 1);
    EXPECT_NE(state.Sessions[0].Profile.Name, "x");
    // Stop from preparing has returned the session to idle by the time it returns.
    manager->Stop(id);
    EXPECT_EQ(manager->State().Sessions[0].Status, "idle");
}

TEST_F(ManagerTest, StoreErrorsAreReturnedWithoutBroadcast) {
    store->AddProfile();
    const StoreState stored = store->State();
    makeManager();
    // A file where the store's folder was: every save fails with ENOTDIR.
    const fs::path folder = storePath().parent_path();
    // Removing the folder and writing a file at its path makes every later save fail.
    fs::remove_all(folder);
    std::ofstream(folder) << "x";
    std::size_t before = broadcasts.count();
    auto selected = manager->Select(stored.Profiles[0].ID);
    // Each failing operation returns its error and broadcasts nothing.
    EXPECT_FALSE(selected);
    EXPECT_FALSE(manager->AcceptLegal(1));
    auto added = manager->Add();
    ASSERT_FALSE(added);
    EXPECT_FALSE(added.error().message.empty());
    ProfilePatch patch;
    patch.Name = "y";
    EXPECT_FALSE(manager->Update(stored.Profiles[0].ID, patch));
    EXPECT_EQ(broadcasts.count(), before);
    EXPECT_EQ(manager->State().Sessions.size(), 2u);  // the unsaved profile has no session

    // Once saving works again, a removal gives that profile its session.
    fs::remove(folder);
    ASSERT_TRUE(manager->Remove(stored.Profiles[1].ID));
    AppState state = broadcasts.last();
    // Two sessions remain after the removal: the first stored profile, and second, the profile
    // added during the failed save, which now has an idle session.
    ASSERT_EQ(state.Sessions.size(), 2u);
    EXPECT_EQ(state.Sessions[0].ID, stored.Profiles[0].ID);
    EXPECT_EQ(state.Sessions[1].Status, "idle");
}

TEST_F(ManagerTest, StartAllStopAllAndCounts) {
    store->AddProfile();
    const StoreState stored = store->State();
    const std::string good = stored.Profiles[0].ID;
    const std::string bad = stored.Profiles[1].ID;
    useServer(good);
    // The second profile gets the port text "abc", so its start fails while the first one goes
    // online.
    useServer(bad, "abc");
    makeManager();
    manager->StartAll();
    ASSERT_TRUE(waitStatus(good, "online"));
    ASSERT_TRUE(waitStatus(bad, "failed"));
    AppState state = manager->State();
    // Only the online session counts as running; a failed one does not.
    EXPECT_EQ(state.RunningCount, 1);

    manager->StartAll();  // starts the failed one again, not the online one
    ASSERT_TRUE(waitFor([&](const AppState& s) {
        // The first activity entry of a start appears twice for the failed profile after the
        // second StartAll, while the online profile keeps one.
        return CountMessage(*findSession(s, bad), "正在检查本地服务…") == 2 && findSession(s, bad)->Status == "failed";
    }));
    EXPECT_EQ(CountMessage(*findSession(manager->State(), good), "正在检查本地服务…"), 1);

    manager->Refresh(good);
    // Refresh returns before probing; waiting for LastCheckedAt shows that the probe has finished.
    ASSERT_TRUE(waitFor([&](const AppState& s) { return findSession(s, good)->LastCheckedAt.has_value(); }));

    manager->StopAll();
    state = manager->State();
    // StopAll may already have finished the stop, so the stopping count is checked only while the
    // status still reads stopping.
    if (findSession(state, good)->Status == "stopping") {
        EXPECT_EQ(state.RunningCount, 1);  // a stopping session counts as running
    }
    ASSERT_TRUE(waitStatus(good, "idle"));
    EXPECT_EQ(findSession(manager->State(), bad)->Status, "failed");

    // An idle session whose local service is healthy counts as healthy.
    manager->Refresh(good);
    // After the stop, the good session is idle with a healthy local service, and that is enough to
    // count it in HealthyCount.
    ASSERT_TRUE(waitFor([&](const AppState& s) { return s.HealthyCount == 1; }));

    manager->ClearActivity(good);
    // ClearActivity broadcasts before it returns, so the last broadcast already holds the empty
    // log.
    EXPECT_TRUE(findSession(broadcasts.last(), good)->Activity.empty());
}

TEST_F(ManagerTest, MonitorRefreshesEverySession) {
    useServer(store->State().Profiles[0].ID);
    Timings t = timings();
    // With the first tick at 30 ms and a 100 ms period, the three probes arrive at about 30, 130
    // and 230 ms.
    t.monitorFirstDelay = 30ms;
    t.monitorPeriod = 100ms;
    makeManager(t);
    // One refresh after the first delay, then one per period.
    ASSERT_TRUE(server.waitForRequests(3, 20s));
    EXPECT_TRUE(manager->State().Sessions[0].LastCheckedAt.has_value());
    // Disposing here stops the monitor before TearDown disposes again.
    manager->Dispose();
    ASSERT_TRUE(WaitBackgroundIdle(15s));
}

TEST_F(ManagerTest, DisposeBeforeTheFirstTickMeansNoRefresh) {
    useServer(store->State().Profiles[0].ID);
    Timings t = timings();
    // The first tick is 300 ms away, so disposing right after construction must cancel it; the
    // second Dispose checks that a repeated call is accepted.
    t.monitorFirstDelay = 300ms;
    makeManager(t);
    manager->Dispose();
    manager->Dispose();
    ASSERT_TRUE(WaitBackgroundIdle(15s));
    // No probe reached the server and no session was checked.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(manager->State().Sessions[0].LastCheckedAt.has_value());
}

TEST_F(ManagerTest, DisposeWithTunnelsOnlineLeavesNoChild) {
    store->AddProfile();
    store->AddProfile();
    // Three profiles, all pointed at the same test server.
    for (const auto& p : store->State().Profiles) useServer(p.ID);
    makeManager();
    manager->StartAll();
    ASSERT_TRUE(waitFor([](const AppState& s) {
        return std::all_of(s.Sessions.begin(), s.Sessions.end(),
                           [](const SessionSnapshot& x) { return x.Status == "online"; });
    }));
    // One child process and one runtime folder for each online session.
    ASSERT_EQ(ChildPids().size(), 3u);
    ASSERT_EQ(RuntimeFolders(temp.path()).size(), 3u);
    // Dispose works synchronously: when it returns, the children are gone, the folders are removed
    // and every session reads idle.
    manager->Dispose();
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(RuntimeFolders(temp.path()).empty());
    for (const auto& s : manager->State().Sessions) EXPECT_EQ(s.Status, "idle");
    std::size_t before = broadcasts.count();
    manager->Dispose();  // once only
    EXPECT_EQ(broadcasts.count(), before);
}

TEST_F(ManagerTest, DestroyingTheManagerDisposes) {
    useServer(store->State().Profiles[0].ID);
    makeManager();
    manager->StartAll();
    ASSERT_TRUE(waitStatus(store->State().Profiles[0].ID, "online"));
    // Destroying the manager without calling Dispose still leaves no child behind.
    manager.reset();
    EXPECT_TRUE(ChildPids().empty());
}

TEST_F(ManagerTest, SharedIdentifierIsListedTwice) {
    // A fixed identifier is written twice into the store file by hand, so two profiles share it.
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::string profile = R"({"id":")" + id +
                          R"(","name":"A","provider":"Cloudflare","scheme":"HTTP","host":"127.0.0.1","portText":")" +
                          std::to_string(server.port()) + R"(","skipTLSVerification":false})";
    // The open store is released first, so the new store reads the file written next.
    store.reset();
    {
        std::ofstream out(storePath());
        out << R"({"profiles":[)" << profile << "," << profile << R"(],"selectedId":")" << id
            << R"(","legalAcknowledgementVersion":1})";
    }
    auto opened = NewStore(storePath().string());
    ASSERT_TRUE(opened);
    store = std::move(*opened);
    makeManager();
    manager->Refresh(id);
    // One Refresh with the shared ID checks both sessions, so both become healthy.
    ASSERT_TRUE(waitFor([](const AppState& s) { return s.HealthyCount == 2; }));
    AppState state = manager->State();
    ASSERT_EQ(state.Sessions.size(), 2u);
    // Both entries are kept, in file order, with the same ID.
    EXPECT_EQ(state.Sessions[0].ID, state.Sessions[1].ID);
    EXPECT_EQ(state.LegalAcknowledgementVersion, 1);
}

}  // namespace
}  // namespace kelvam::testing
