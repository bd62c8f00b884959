/*
 * Keeps one tunnel session per stored profile and carries out the page's operations: each goes to
 * the store first, then to the sessions, and ends with a broadcast of the complete state. The
 * shared managerCore holds the session map, the update callback, the monitor's timer chain and the
 * count of broadcasts under way; sessions and timers reach it through weak pointers. State follows
 * the store's profile order and leaves out profiles that have no session. Destruction disposes
 * first (monitor, then every session) and then closes, so the store is read by no broadcast once
 * the Manager is gone.
 */
#include "app/manager.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/session.hpp"
#include "app/tasks.hpp"

namespace kelvam {
namespace {

// The manager's shared part. Sessions' change callbacks and the monitor's
// timers reach it through weak pointers, so no later work depends on the
// Manager object itself.
//
// Thread contract: every member function may be called from any thread.
// `mu` guards `sessions` and `onUpdate`; it is never held while calling the
// store, a session (except for the snapshot in remove) or the callback.
struct managerCore : std::enable_shared_from_this<managerCore> {
    managerCore(Store& store, std::string cloudflaredPath, std::string cloudflaredVersion,
                Timings timings)
        : store(store),
          cloudflaredPath(std::move(cloudflaredPath)),
          cloudflaredVersion(std::move(cloudflaredVersion)),
          timings(std::move(timings)) {}

    // Shared locks for lookups, copies and reading the callback; exclusive locks for inserting,
    // erasing and replacing the callback.
    std::shared_mutex mu;
    Store& store;
    // Keyed by profile ID.
    std::unordered_map<std::string, std::shared_ptr<tunnelSession>> sessions;
    const std::string cloudflaredPath;
    // Queried once in NewManager and copied unchanged into every state.
    const std::string cloudflaredVersion;
    Manager::UpdateCallback onUpdate;

    // The monitor: a chain of one-shot timers on the shared scheduler, the
    // first after monitorFirstDelay, then one per monitorPeriod. `monitorStop`
    // ends the chain; `tickRunning` lets Dispose wait for a tick under way.
    std::mutex monitorMu;
    std::condition_variable monitorCv;
    bool monitorStop = false;
    bool tickRunning = false;
    TimerHandle monitorTimer;
    // Zero until the first tick; afterwards the target time of the next tick.
    std::chrono::steady_clock::time_point nextTick;

    std::once_flag disposeOnce;
    const Timings timings;

    // Broadcasts under way, so that the manager's destruction can wait for
    // them: a broadcast reads the store, which the host destroys afterwards.
    std::mutex flightMu;
    std::condition_variable flightCv;
    int broadcastsInFlight = 0;
    bool closed = false;

    // Returns a shared_ptr so the session stays alive after the lock is released, even if Remove
    // erases it meanwhile.
    std::shared_ptr<tunnelSession> find(const std::string& id) {
        std::shared_lock lock(mu);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }

    // A copy, so callers can call into sessions without holding `mu`.
    std::vector<std::shared_ptr<tunnelSession>> sessionList() {
        std::shared_lock lock(mu);
        std::vector<std::shared_ptr<tunnelSession>> list;
        list.reserve(sessions.size());
        for (const auto& [id, session] : sessions) list.push_back(session);
        return list;
    }

    // The session is built outside the lock; its change callback holds a weak pointer, so it does
    // nothing once the core is gone. An existing session under the same ID is replaced.
    void createSession(const Profile& profile) {
        std::weak_ptr<managerCore> weak = weak_from_this();
        auto session = newTunnelSession(
            profile, cloudflaredPath,
            [weak] {
                if (auto core = weak.lock()) core->broadcast();
            },
            timings);
        std::unique_lock lock(mu);
        sessions[profile.ID] = std::move(session);
    }

    // Reads the store first, copies the map under a shared lock, then snapshots each session with
    // no lock held. RunningCount and HealthyCount cover only the sessions listed.
    AppState State() {
        StoreState stored = store.State();
        std::unordered_map<std::string, std::shared_ptr<tunnelSession>> copy;
        {
            std::shared_lock lock(mu);
            copy = sessions;
        }
        AppState state;
        state.Sessions.reserve(stored.Profiles.size());
        for (const Profile& profile : stored.Profiles) {
            auto it = copy.find(profile.ID);
            // A profile whose session does not exist yet, such as one added by the store just
            // before createSession runs, is left out of this state.
            if (it == copy.end()) continue;
            state.Sessions.push_back(it->second->snapshot());
            const SessionSnapshot& snapshot = state.Sessions.back();
            if (snapshot.IsRunning) ++state.RunningCount;
            if (snapshot.OverallHealthy) ++state.HealthyCount;
        }
        state.SelectedID = std::move(stored.SelectedID);
        state.LegalAcknowledgementVersion = stored.LegalAcknowledgementVersion;
        state.CloudflaredVersion = cloudflaredVersion;
        return state;
    }

    // Counts itself in flight before anything else so close can wait for it; the callback is
    // copied under the lock and called with no lock held, so SetOnUpdate can replace it meanwhile.
    void broadcast() {
        {
            std::lock_guard lock(flightMu);
            // Once close has run, no new broadcast starts.
            if (closed) return;
            ++broadcastsInFlight;
        }
        Manager::UpdateCallback callback;
        {
            std::shared_lock lock(mu);
            callback = onUpdate;
        }
        if (callback) callback(State());
        {
            std::lock_guard lock(flightMu);
            --broadcastsInFlight;
        }
        flightCv.notify_all();
    }

    // Each refresh runs on its own task, so a slow health check holds up neither the others nor
    // the tick.
    void refreshAll() {
        for (auto& session : sessionList()) {
            RunBackground([session] { session->refreshHealth(); });
        }
    }

    void monitor() {
        std::lock_guard lock(monitorMu);
        armTick(timings.monitorFirstDelay);
    }

    // Caller holds monitorMu.
    void armTick(std::chrono::milliseconds delay) {
        std::weak_ptr<managerCore> weak = weak_from_this();
        monitorTimer = Scheduler::Shared().After(delay, [weak] {
            if (auto core = weak.lock()) core->tick();
        });
    }

    // Runs on the scheduler's thread; refreshAll only starts tasks, so the
    // tick stays short and the period never drifts.
    void tick() {
        {
            std::lock_guard lock(monitorMu);
            if (monitorStop) return;
            tickRunning = true;
        }
        refreshAll();
        {
            std::lock_guard lock(monitorMu);
            tickRunning = false;
            if (!monitorStop) {
                auto now = std::chrono::steady_clock::now();
                // The first tick sets the target from now; later ticks add one period to the
                // previous target. With a 30 s period, a first tick at 10 s sets 40 s; a second
                // tick running at 41 s sets 70 s and waits 29 s.
                if (nextTick == std::chrono::steady_clock::time_point{}) {
                    nextTick = now + timings.monitorPeriod;
                } else {
                    nextTick += timings.monitorPeriod;
                }
                auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
                // A tick that runs past its target gets a zero delay, so the next one fires at
                // once.
                armTick(std::max(delay, std::chrono::milliseconds(0)));
            }
        }
        // Lets dispose's wait see tickRunning turn false.
        monitorCv.notify_all();
    }

    void dispose() {
        // call_once makes later calls return at once. Stopping the monitor under monitorMu and
        // waiting out a running tick means no tick starts refreshes once the sessions are being
        // disposed; a tick that starts later sees monitorStop and returns.
        std::call_once(disposeOnce, [this] {
            {
                std::unique_lock lock(monitorMu);
                monitorStop = true;
                monitorTimer.Cancel();
                monitorCv.wait(lock, [this] { return !tickRunning; });
            }
            // Sessions are disposed outside monitorMu, one after another.
            for (auto& session : sessionList()) session->dispose();
        });
    }

    // Turns away later broadcasts and waits for those under way.
    void close() {
        std::unique_lock lock(flightMu);
        closed = true;
        // Waits until every broadcast that was counted before closed was set has finished.
        flightCv.wait(lock, [this] { return broadcastsInFlight == 0; });
    }
};

}  // namespace

struct Manager::Impl {
    std::shared_ptr<managerCore> core;
};

std::unique_ptr<Manager> NewManager(Store& store, std::string cloudflaredPath, Timings timings) {
    // The version query runs before any session exists and can take up to versionQueryTimeout plus
    // one second.
    std::string version = installedCloudflaredVersion(cloudflaredPath, timings.versionQueryTimeout);
    auto core = std::make_shared<managerCore>(store, std::move(cloudflaredPath), std::move(version),
                                              std::move(timings));
    for (const Profile& profile : store.State().Profiles) core->createSession(profile);
    core->monitor();
    return std::unique_ptr<Manager>(new Manager(std::make_unique<Manager::Impl>(Manager::Impl{std::move(core)})));
}

Manager::Manager(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

Manager::~Manager() {
    if (!impl) return;
    Dispose();
    // Dispose comes before close, so broadcasts caused by sessions stopping are counted and waited
    // for before the store can go away.
    impl->core->close();
}

void Manager::SetOnUpdate(UpdateCallback callback) {
    std::unique_lock lock(impl->core->mu);
    impl->core->onUpdate = std::move(callback);
}

AppState Manager::State() {
    return impl->core->State();
}

Result<> Manager::Select(const std::string& id) {
    auto& core = *impl->core;
    // A store failure is returned without a broadcast.
    if (auto result = core.store.SelectProfile(id); !result) return result;
    core.broadcast();
    return {};
}

Result<std::string> Manager::Add() {
    auto& core = *impl->core;
    auto [profile, error] = core.store.AddProfile();
    // The profile is used only when the store reports no error.
    if (error) return tl::unexpected(*error);
    core.createSession(profile);
    core.broadcast();
    return profile.ID;
}

Result<> Manager::Update(const std::string& id, const ProfilePatch& patch) {
    auto& core = *impl->core;
    auto session = core.find(id);
    // An unknown ID and a running session both return success without any change.
    if (!session) return {};
    // A running tunnel's profile cannot change.
    if (session->snapshot().IsRunning) return {};
    auto updated = core.store.UpdateProfile(id, patch);
    if (!updated) return tl::unexpected(updated.error());
    // The session is told only when the store returns a profile; the state is broadcast either
    // way.
    if (*updated) session->updateProfile(**updated);
    core.broadcast();
    return {};
}

Result<> Manager::Remove(const std::string& id) {
    auto& core = *impl->core;
    std::shared_ptr<tunnelSession> removed;
    {
        std::unique_lock lock(core.mu);
        auto it = core.sessions.find(id);
        if (it != core.sessions.end()) {
            // A running session is left in place and the call succeeds without removing anything.
            if (it->second->snapshot().IsRunning) return {};
            removed = std::move(it->second);
            core.sessions.erase(it);
        }
    }
    // Disposed outside `mu`, and before the store removes the profile.
    if (removed) removed->dispose();
    if (auto result = core.store.RemoveProfile(id); !result) return result;
    // The store adds a default profile when the last one goes, and keeps any
    // profile whose Add failed to save: both need a session.
    for (const Profile& profile : core.store.State().Profiles) {
        if (!core.find(profile.ID)) core.createSession(profile);
    }
    core.broadcast();
    return {};
}

void Manager::Start(const std::string& id) {
    if (auto session = impl->core->find(id)) session->start();
}

void Manager::Stop(const std::string& id) {
    if (auto session = impl->core->find(id)) session->stop();
}

void Manager::StartAll() {
    for (auto& session : impl->core->sessionList()) {
        // Running sessions are skipped here; start checks again under the session's own lock.
        if (!session->snapshot().IsRunning) session->start();
    }
}

void Manager::StopAll() {
    for (auto& session : impl->core->sessionList()) {
        if (session->snapshot().IsRunning) session->stop();
    }
}

void Manager::Refresh(const std::string& id) {
    if (auto session = impl->core->find(id)) {
        // The check runs on a background task, so the caller never waits for it.
        RunBackground([session] { session->refreshHealth(); });
    }
}

void Manager::ClearActivity(const std::string& id) {
    if (auto session = impl->core->find(id)) session->clearActivity();
}

Result<> Manager::AcceptLegal(long long version) {
    auto& core = *impl->core;
    if (auto result = core.store.AcceptLegal(version); !result) return result;
    core.broadcast();
    return {};
}

void Manager::Dispose() {
    impl->core->dispose();
}

}  // namespace kelvam
